// Heap allocations made by the parser on the hot path of a fight, counted by
// replacing operator new in this test program (hence a program of its own).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "photon/parser.h"
#include "photon/protocol18.h"
#include "photon/wire.h"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

// The replacements pair malloc with free; g++ cannot see that the library's
// operator new is replaced and warns about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orv::photon {
namespace {

using namespace wire;

class Sink final : public Handler {
 public:
  void HandleEvent(EventCode, ParameterTable& params) override { values += params.size(); }
  void HandleRequest(OperationCode, ParameterTable& params) override { values += params.size(); }
  void HandleResponse(OperationCode, std::int16_t, const std::string&, ParameterTable& params) override {
    values += params.size();
  }
  std::size_t values = 0;
};

// Allocations per datagram once the parser has seen the traffic before.
double allocationsPerDatagram(const std::vector<W>& datagrams) {
  Sink sink;
  Parser parser(&sink);
  for (const auto& d : datagrams) parser.ReceivePacket(d.span());  // warm up
  gAllocations = 0;
  gCounting = true;
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    for (const auto& d : datagrams) parser.ReceivePacket(d.span());
  }
  gCounting = false;
  return static_cast<double>(gAllocations.load()) / (kRounds * static_cast<double>(datagrams.size()));
}

W healthBatch(int k) {
  W changes{69}, causers{74};
  changes.varint(8);
  causers.varint(8);
  for (int c = 0; c < 8; ++c) {
    changes.f32(-10.5f - static_cast<float>(k + c));
    causers.zigzag(400000 + 37 * ((k + c) % 100));
  }
  return reliable(message(4, eventBody(1, params({{0, W{10}.zigzag(400000 + k)}, {2, changes}, {6, causers},
                                                    {252, tShort(ev::HealthUpdates)}}))));
}

W healthSingle(int k) {
  return reliable(message(4, eventBody(1, params({{0, tInt(400000 + k)}, {1, tInt(1800000 + k)},
                                                    {2, tFloat(-12.5f)}, {3, tInt(52000)}, {4, tByte(2)},
                                                    {6, tInt(400037)}, {252, tShort(ev::HealthUpdate)}}))));
}

W move(int k) {
  return unreliable(message(4, eventBody(3, params({{0, tInt(200000 + k)},
                                                     {1, tBytes(std::vector<std::uint8_t>(29, static_cast<std::uint8_t>(k)))}}))));
}

TEST(ParserAllocations, NonePerEventOnTheHealthPathOnceWarm) {
  std::vector<W> datagrams;
  for (int k = 0; k < 32; ++k) {
    datagrams.push_back(datagram({healthBatch(k), healthBatch(k + 1), healthSingle(k), move(k)}));
  }
  EXPECT_EQ(allocationsPerDatagram(datagrams), 0.0);
}

TEST(ParserAllocations, ListsOfStringsReuseTheirStorage) {
  std::vector<W> datagrams;
  for (int k = 0; k < 8; ++k) {
    W rows{71};
    rows.varint(3);
    for (int r = 0; r < 3; ++r) rows.str(std::string(40 + r, static_cast<char>('a' + k)));
    datagrams.push_back(datagram({reliable(message(3, responseBody(81, 0, tString(std::string(30, 'd')),
                                                                    params({{0, rows}, {253, tShort(op::AuctionGetOffers)}}))))}));
  }
  EXPECT_EQ(allocationsPerDatagram(datagrams), 0.0);
}

TEST(ValuePool, KeepsOnlyBoundedContainers) {
  ValuePool pool;
  PhotonValue big(ValueList(ValuePool::kMaxKeptCapacity + 1, PhotonValue(std::int32_t{1})));
  pool.Recycle(big);
  EXPECT_TRUE(big.IsNull());
  EXPECT_EQ(pool.Kept(), 0u);  // too large to keep: freed

  for (std::size_t i = 0; i < ValuePool::kMaxKept + 10; ++i) {
    PhotonValue v(ValueList{std::string(32, 'x'), Bytes(8, 1)});
    pool.Recycle(v);
  }
  EXPECT_EQ(pool.Kept(), 3 * ValuePool::kMaxKept);  // lists, strings and byte strings, each up to the limit
  ValueList l = pool.TakeList();
  EXPECT_TRUE(l.empty());
  EXPECT_GE(l.capacity(), 2u);
}

}  // namespace
}  // namespace orv::photon
