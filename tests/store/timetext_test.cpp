/*
 * Tests that FormatTime writes a WallTime as UTC text with trailing fraction zeros trimmed, and
 * that ParseTime reads that text back to the same instant. Other tests check that numeric offsets
 * are converted to UTC and that malformed or out-of-range text is rejected.
 */
#include "store/timetext.h"

#include <gtest/gtest.h>

namespace orv::store {
namespace {

// A negative second count with positive nanoseconds lands before the epoch: at(-1, 500'000'000) is
// half a second before 1970, written 23:59:59.5Z.
WallTime at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return WallTime{std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)};
}

TEST(TimeText, FormatsUtcWithTrimmedFraction) {
  const std::vector<std::pair<WallTime, std::string>> cases = {
      {at(1738326896, 789'000'000), "2025-01-31T12:34:56.789Z"},
      {at(1738326896), "2025-01-31T12:34:56Z"},
      {at(1738326896, 1), "2025-01-31T12:34:56.000000001Z"},
      {at(1738326896, 123'456'700), "2025-01-31T12:34:56.1234567Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
      {at(951'782'400), "2000-02-29T00:00:00Z"},
      {kZeroTime, "0001-01-01T00:00:00Z"},
      {WallTime::min() + std::chrono::nanoseconds(1), "1677-09-21T00:12:43.145224193Z"},
      {WallTime::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  // Every case must round-trip, including the extremes one nanosecond inside WallTime's range and
  // kZeroTime.
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(FormatTime(t), text);
    auto back = ParseTime(text);
    // ASSERT rather than EXPECT, so a failed parse is never dereferenced.
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(TimeText, ParsesOffsetsIntoUtc) {
  const std::vector<std::pair<std::string, WallTime>> cases = {
      {"2025-01-31T14:34:56.789+02:00", at(1738326896, 789'000'000)},
      {"2025-01-31T07:04:56-05:30", at(1738326896)},
      {"2025-01-31T12:34:56+00:00", at(1738326896)},
      {"2025-01-31T12:34:56.100Z", at(1738326896, 100'000'000)},
  };
  // Offsets are subtracted: 14:34:56+02:00 becomes 12:34:56Z.
  for (const auto& [text, want] : cases) {
    auto t = ParseTime(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message;
    EXPECT_EQ(*t, want) << text;
  }
}

TEST(TimeText, RejectsMalformedAndUnrepresentableTimes) {
  for (const char* text : {"", "2025-01-31", "2025-01-31T12:34:56", "2025-01-31 12:34:56Z", "2025-1-31T12:34:56Z",
                           "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2025-01-31T24:00:00Z",
                           "2025-01-31T12:60:00Z", "2025-01-31T12:34:60Z", "2025-01-31T12:34:56.Z",
                           "2025-01-31T12:34:56.1234567891Z", "2025-01-31T12:34:56Zjunk", "2025-01-31T12:34:56+0200",
                           "2025-01-31T12:34:56+24:00", "yesterday", "3000-01-01T00:00:00Z",
                           "1500-01-01T00:00:00Z", "0001-01-01T00:00:00.5Z"}) {
    // Year-0001 text parses only as exactly kZeroTime, so adding a fraction to it fails.
    EXPECT_FALSE(ParseTime(text)) << text;
  }
}

}  // namespace
}  // namespace orv::store
