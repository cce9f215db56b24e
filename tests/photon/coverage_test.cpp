#include "photon/coverage.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::photon {
namespace {

TEST(ByteCoverage, CountsEveryByteOnce) {
  struct Step {
    std::size_t begin, end, want;
  };
  const std::vector<Step> steps = {
      {10, 20, 10}, {10, 20, 0},    // a retransmission adds nothing
      {15, 30, 10}, {0, 5, 5},      // overlapping the end; a gap before
      {4, 11, 5},   {60, 200, 140}, // bridging a gap; across word boundaries
      {63, 65, 0},  {30, 60, 30},   // inside; closing the last gap below 200
      {199, 200, 0}, {7, 7, 0},     // the last byte again; an empty range
      {0, 256, 56},                 // everything
  };
  ByteCoverage c(256);
  std::size_t total = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "[" << s.begin << ", " << s.end << ")");
    const std::size_t got = c.Mark(s.begin, s.end);
    EXPECT_EQ(got, s.want);
    total += got;
  }
  EXPECT_EQ(total, 256u);
}

TEST(ByteCoverage, OneByteFragmentsInReverseOrderCostLinearWork) {
  // Every other byte first, then the rest, each from the end backwards: a
  // sorted list of ranges shifts all of them on every insert at its front.
  constexpr std::size_t kLength = 120'000;
  ByteCoverage c(kLength);
  std::size_t total = 0;
  for (std::size_t k = 0; k < kLength / 2; ++k) {
    const std::size_t byte = kLength - 1 - 2 * k;
    total += c.Mark(byte, byte + 1);
  }
  for (std::size_t k = 0; k < kLength / 2; ++k) {
    const std::size_t byte = kLength - 2 - 2 * k;
    total += c.Mark(byte, byte + 1);
  }
  EXPECT_EQ(total, kLength);
  EXPECT_LT(c.Work(), 4 * kLength);
}

}  // namespace
}  // namespace orv::photon
