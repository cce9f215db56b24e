// The combat meter on the hottest path of a big fight: 100 entities trading
// blows, sent as HealthUpdates batches (and single HealthUpdate events) in
// real Photon datagrams, through Parser::ReceivePacket, the Dispatcher and
// the Combat tracker, wired as the engine wires them. Reports events/s,
// health changes/s and heap allocations per event (operator new is counted);
// the decode-only run is the floor the tracker adds to.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "dispatch/dispatch.h"
#include "photon/parser.h"
#include "photon/wire.h"
#include "trackers/combat.h"
#include "trackers/party.h"

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

// The replacements below pair malloc with free; g++ cannot see that the
// library's operator new is replaced and warns about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace orv;
using namespace orv::photon::wire;
namespace ev = orv::photon::ev;

constexpr int kEntities = 100;
constexpr int kChangesPerBatch = 8;
constexpr int kEventsPerDatagram = 4;
constexpr int kDatagrams = 256;

std::int64_t entityId(int i) { return 400000 + 37 * i; }

// Datagrams of four HealthUpdates events, each a batch of eight changes
// (float array 69) with their causers (compressed int64 array 74).
std::vector<W> batchDatagrams() {
  std::vector<W> out;
  int k = 0;
  for (int d = 0; d < kDatagrams; ++d) {
    std::vector<W> cmds;
    for (int e = 0; e < kEventsPerDatagram; ++e) {
      W changes{69};
      W causers{74};
      changes.varint(kChangesPerBatch);
      causers.varint(kChangesPerBatch);
      for (int c = 0; c < kChangesPerBatch; ++c, ++k) {
        changes.f32(k % 5 == 0 ? 35.5f : -(10.0f + static_cast<float>(k % 300) * 0.7f));
        causers.zigzag(entityId(k % kEntities));
      }
      cmds.push_back(reliable(message(4, eventBody(1, params({{0, tInt(static_cast<std::int32_t>(entityId(k % kEntities)))},
                                                              {2, changes}, {6, causers},
                                                              {252, tShort(ev::HealthUpdates)}})))));
    }
    out.push_back(datagram({cmds[0], cmds[1], cmds[2], cmds[3]}));
  }
  return out;
}

// The same fight as single HealthUpdate events, four per datagram.
std::vector<W> singleDatagrams() {
  std::vector<W> out;
  int k = 0;
  for (int d = 0; d < kDatagrams; ++d) {
    std::vector<W> cmds;
    for (int e = 0; e < kEventsPerDatagram; ++e, ++k) {
      cmds.push_back(reliable(message(
          4, eventBody(1, params({{0, tInt(static_cast<std::int32_t>(entityId((k + 1) % kEntities)))},
                                  {1, tInt(1800000 + k)}, {2, tFloat(-(10.0f + static_cast<float>(k % 300) * 0.7f))},
                                  {3, tInt(52000)}, {4, tByte(2)},
                                  {6, tInt(static_cast<std::int32_t>(entityId(k % kEntities)))},
                                  {252, tShort(ev::HealthUpdate)}})))));
    }
    out.push_back(datagram({cmds[0], cmds[1], cmds[2], cmds[3]}));
  }
  return out;
}

// The engine's wiring of the parts that see these events.
struct Pipeline {
  explicit Pipeline(bool withTrackers) {
    disp.OnAny([this] { messages.fetch_add(1, std::memory_order_relaxed); });
    if (withTrackers) {
      party.Register(disp);
      combat.Register(disp);
      for (int i = 0; i < kEntities; ++i) {
        auto p = photon::ParameterTable();
        p.Set(0, static_cast<std::int64_t>(entityId(i)));
        p.Set(1, std::string("Fighter") + std::to_string(i));
        disp.HandleEvent(ev::NewCharacter, p);
      }
      messages = 0;
    }
  }
  dispatch::Dispatcher disp;
  photon::Parser parser{&disp};
  trackers::Party party;
  trackers::Combat combat{&party};
  std::atomic<std::uint64_t> messages{0};
};

void run(benchmark::State& state, const std::vector<W>& datagrams, bool withTrackers, int changesPerEvent) {
  Pipeline p(withTrackers);
  const std::uint64_t eventsPerPass = static_cast<std::uint64_t>(kDatagrams) * kEventsPerDatagram;
  const std::uint64_t allocBefore = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    for (const auto& d : datagrams) benchmark::DoNotOptimize(p.parser.ReceivePacket(d.span()));
  }
  const std::uint64_t allocs = gAllocations.load(std::memory_order_relaxed) - allocBefore;
  const std::uint64_t events = p.messages.load();
  if (events != eventsPerPass * state.iterations()) state.SkipWithError("events were lost");
  if (withTrackers) {
    auto snap = p.combat.Snapshot();
    if (snap.Encounters.empty() || snap.Encounters[0].Participants.size() != kEntities) {
      state.SkipWithError("the meter did not count every entity");
    }
  }
  const auto n = static_cast<double>(events);
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["events/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["changes/s"] = benchmark::Counter(n * changesPerEvent, benchmark::Counter::kIsRate);
  state.counters["allocs/event"] = static_cast<double>(allocs) / std::max(n, 1.0);
}

const std::vector<W>& batches() {
  static const std::vector<W> d = batchDatagrams();
  return d;
}
const std::vector<W>& singles() {
  static const std::vector<W> d = singleDatagrams();
  return d;
}

void BM_FightBatches(benchmark::State& state) { run(state, batches(), true, kChangesPerBatch); }
BENCHMARK(BM_FightBatches);

void BM_FightBatchesDecodeOnly(benchmark::State& state) { run(state, batches(), false, kChangesPerBatch); }
BENCHMARK(BM_FightBatchesDecodeOnly);

void BM_FightSingles(benchmark::State& state) { run(state, singles(), true, 1); }
BENCHMARK(BM_FightSingles);

void BM_FightSinglesDecodeOnly(benchmark::State& state) { run(state, singles(), false, 1); }
BENCHMARK(BM_FightSinglesDecodeOnly);

// What the page pays per refresh in such a fight.
void BM_SnapshotHundredEntities(benchmark::State& state) {
  Pipeline p(true);
  for (const auto& d : batches()) p.parser.ReceivePacket(d.span());
  for (auto _ : state) benchmark::DoNotOptimize(p.combat.Snapshot());
}
BENCHMARK(BM_SnapshotHundredEntities);

}  // namespace

BENCHMARK_MAIN();
