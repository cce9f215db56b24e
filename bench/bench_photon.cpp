// Decoding speed of realistic traffic: a fragmented market-order response and
// a stream of small combat and movement events. Reports bytes/s, messages/s
// and heap allocations per decoded message (operator new is counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "photon/parser.h"
#include "photon/wire.h"

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

// Out of line, so that the compiler does not pair malloc and free across inlined calls.
[[gnu::noinline]] void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace orv::photon;
using namespace orv::photon::wire;

class Counter final : public Handler {
 public:
  void HandleEvent(EventCode code, ParameterTable& params) override { note(code, params); }
  void HandleRequest(OperationCode code, ParameterTable& params) override { note(code, params); }
  void HandleResponse(OperationCode code, std::int16_t, const std::string&, ParameterTable& params) override {
    note(code, params);
  }
  std::uint64_t messages = 0;

 private:
  void note(std::int16_t code, const ParameterTable& params) {
    ++messages;
    benchmark::DoNotOptimize(code + params.size());
  }
};

// Operation 81 shaped: parameter 0 a string array of about 60 kB of JSON
// order rows, parameter 253 the code, split into 1,200-byte fragments.
std::vector<W> marketOrderDatagrams() {
  W rows{71};
  std::vector<std::string> json;
  std::size_t total = 0;
  for (int i = 0; total < 60000; ++i) {
    json.push_back(R"({"Id":)" + std::to_string(11000000000 + i) +
                   R"(,"UnitPriceSilver":)" + std::to_string(1500000 + 137 * i) +
                   R"(,"TotalPriceSilver":)" + std::to_string(1500000 + 137 * i) +
                   R"(,"Amount":1,"Tier":4,"IsFinished":false,"AuctionType":"offer","HasBuyerFetched":false,)"
                   R"("HasSellerFetched":false,"SellerCharacterId":"","SellerName":"Trader)" +
                   std::to_string(i % 97) +
                   R"(","BuyerCharacterId":"","BuyerName":"","ItemTypeId":"T4_2H_BOW@1","ItemGroupTypeId":"T4_2H_BOW",)"
                   R"("EnchantmentLevel":1,"QualityLevel":2,"Expires":"2025-01-20T10:11:12.0000000"})");
    total += json.back().size();
  }
  rows.varint(json.size());
  for (const auto& r : json) rows.str(r);
  W msg = message(3, responseBody(81, 0, tNull(), params({{0, rows}, {253, tShort(op::AuctionGetOffers)}})));
  constexpr std::size_t kChunk = 1200;
  const auto count = static_cast<std::int32_t>((msg.size() + kChunk - 1) / kChunk);
  std::vector<W> out;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::size_t off = i * kChunk;
    const std::size_t len = std::min(kChunk, msg.size() - off);
    out.push_back(datagram({fragment(4242, count, i, static_cast<std::int32_t>(msg.size()),
                                     static_cast<std::int32_t>(off), msg.span().subspan(off, len))}));
  }
  return out;
}

// HealthUpdate-like events with a few int and float parameters and Move
// events with a bytes parameter, four commands per datagram.
std::vector<W> smallEventDatagrams(std::size_t* messages) {
  std::vector<W> out;
  *messages = 0;
  for (int d = 0; d < 64; ++d) {
    W health = message(4, eventBody(1, params({{0, tInt(100000 + d)}, {1, tInt(1800000 + d)},
                                                {2, tFloat(-125.5f)}, {3, tInt(d * 7)}, {4, tByte(2)},
                                                {6, tInt(4321)}, {252, tShort(ev::HealthUpdate)}})));
    W move = message(4, eventBody(3, params({{0, tInt(200000 + d)},
                                              {1, tBytes(std::vector<std::uint8_t>(29, static_cast<std::uint8_t>(d)))}})));
    out.push_back(datagram({reliable(health), unreliable(move), unreliable(move), reliable(health)}));
    *messages += 4;
  }
  return out;
}

void run(benchmark::State& state, const std::vector<W>& datagrams, std::size_t messagesPerPass) {
  Counter counter;
  Parser parser(&counter);
  std::size_t bytes = 0;
  for (const auto& d : datagrams) bytes += d.size();
  const std::uint64_t allocBefore = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    for (const auto& d : datagrams) benchmark::DoNotOptimize(parser.ReceivePacket(d.span()));
  }
  const std::uint64_t allocs = gAllocations.load(std::memory_order_relaxed) - allocBefore;
  if (counter.messages != messagesPerPass * state.iterations()) state.SkipWithError("messages were lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(counter.messages), benchmark::Counter::kIsRate);
  state.counters["allocs/message"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::uint64_t>(counter.messages, 1));
}

void BM_MarketOrderResponse(benchmark::State& state) {
  static const std::vector<W> datagrams = marketOrderDatagrams();
  run(state, datagrams, 1);
  state.counters["fragments"] = static_cast<double>(datagrams.size());
}
BENCHMARK(BM_MarketOrderResponse);

void BM_SmallEventStream(benchmark::State& state) {
  static std::size_t messages = 0;
  static const std::vector<W> datagrams = smallEventDatagrams(&messages);
  run(state, datagrams, messages);
}
BENCHMARK(BM_SmallEventStream);

}  // namespace

BENCHMARK_MAIN();
