/*
 * Tests the helpers the trackers share: reading integers and strings from Photon values and
 * parameter tables, turning GUID values into string keys, naming and pricing items with fallbacks,
 * saturating arithmetic, and the Callbacks holder behind the trackers' feed and change
 * notifications.
 */
#include "trackers/trackers.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "fixtures.h"

namespace orv::trackers {
namespace {

using namespace testing;
using photon::CustomData;

TEST(Helpers, IntegerKindsReadAsInt64AndEverythingElseAsZero) {
  // Only integer kinds widen to int64; doubles, floats, bools, text, lists and empty values all
  // read as 0.
  EXPECT_EQ(ValueInt64(PhotonValue(std::uint8_t{200})), 200);
  EXPECT_EQ(ValueInt64(PhotonValue(std::int16_t{-3})), -3);
  EXPECT_EQ(ValueInt64(PhotonValue(std::int32_t{-70000})), -70000);
  EXPECT_EQ(ValueInt64(PhotonValue(std::int64_t{1} << 40)), std::int64_t{1} << 40);
  EXPECT_EQ(ValueInt64(PhotonValue(1.9)), 0);
  EXPECT_EQ(ValueInt64(PhotonValue(2.5f)), 0);
  EXPECT_EQ(ValueInt64(PhotonValue(true)), 0);
  EXPECT_EQ(ValueInt64(Text("5")), 0);
  EXPECT_EQ(ValueInt64(List({PhotonValue(std::int32_t{5})})), 0);
  EXPECT_EQ(ValueInt64(PhotonValue()), 0);

  auto p = Params({{1, PhotonValue(std::int32_t{7})}, {2, Text("x")}, {3, PhotonValue(std::int32_t{9})}});
  // A missing key or a value of the wrong kind reads as 0 for integers and "" for strings.
  EXPECT_EQ(ParamInt64(p, 1), 7);
  EXPECT_EQ(ParamInt64(p, 2), 0);
  EXPECT_EQ(ParamInt64(p, 4), 0);
  EXPECT_EQ(ParamString(p, 2), "x");
  EXPECT_EQ(ParamString(p, 3), "");
  EXPECT_EQ(ParamString(p, 4), "");
}

TEST(Helpers, Itoa) {
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(Itoa(-42), "-42");
  // int64 minimum has no positive counterpart in int64, so it checks the edge of the formatting.
  EXPECT_EQ(Itoa(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(Helpers, GuidKeys) {
  // Byte values become lowercase hex with leading zeros kept; custom data keeps only its payload
  // bytes, text passes through, and other kinds give "".
  EXPECT_EQ(GuidKey(Guid({0x00, 0xab, 0x0f, 0xf0})), "00ab0ff0");
  EXPECT_EQ(GuidKey(PhotonValue(CustomData{9, {0xde, 0xad}})), "dead");
  EXPECT_EQ(GuidKey(Text("Some-Guid")), "Some-Guid");
  EXPECT_EQ(GuidKey(PhotonValue(std::int32_t{5})), "");
  EXPECT_EQ(GuidKey(PhotonValue()), "");

  // The integer and the empty text yield no key and are dropped; a value that is not a list gives
  // no keys at all.
  auto keys = GuidKeys(List({Guid({0x01}), PhotonValue(std::int32_t{3}), Text(""), Text("t"),
                             PhotonValue(CustomData{1, {0xff}})}));
  EXPECT_EQ(keys, (std::vector<std::string>{"01", "t", "ff"}));
  EXPECT_TRUE(GuidKeys(Guid({0x01})).empty());
  EXPECT_TRUE(GuidKeys(PhotonValue()).empty());
}

TEST(Helpers, ItemNameAndValueFallBack) {
  FakeItems items;
  items.Set(1, "Oak Log", "T4_WOOD");
  items.Set(2, "", "T5_WOOD");
  items.Set(3, "", "");
  items.SetEMV(1, 1, 120);
  items.SetEMV(1, 3, 300);
  // Names fall back from display name to unique name to "item:" plus the index, even for 0 and
  // negatives.
  EXPECT_EQ(ItemName(items, 1), "Oak Log");
  EXPECT_EQ(ItemName(items, 2), "T5_WOOD");
  EXPECT_EQ(ItemName(items, 3), "item:3");
  EXPECT_EQ(ItemName(items, 0), "item:0");
  EXPECT_EQ(ItemName(items, -7), "item:-7");
  EXPECT_EQ(ItemValue(items, 1, 3), 300);
  // No estimate at quality 2, so the quality-1 estimate of 120 is used; with no estimate at all
  // the value is 0.
  EXPECT_EQ(ItemValue(items, 1, 2), 120);
  EXPECT_EQ(ItemValue(items, 2, 1), 0);

  EXPECT_EQ(ItemName(NopItems(), 17), "item:17");
  EXPECT_EQ(ItemValue(NopItems(), 17, 1), 0);
}

TEST(Helpers, SaturatingArithmetic) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(MulSat(6, -7), -42);
  EXPECT_EQ(MulSat(kMax / 2, 3), kMax);
  EXPECT_EQ(MulSat(kMax / 2, -3), kMin);
  // kMin × -1 would be kMax + 1, so it saturates to kMax.
  EXPECT_EQ(MulSat(kMin, -1), kMax);
  EXPECT_EQ(AddSat(kMax, 1), kMax);
  EXPECT_EQ(AddSat(kMin, -1), kMin);
  EXPECT_EQ(AddSat(2, -5), -3);
}

TEST(Callbacks, AbsentCallbacksDoNothingAndReplacingWorks) {
  Callbacks cb;
  cb.Feed("k", "d", 1);  // nothing registered: no effect
  cb.Change();
  int a = 0, b = 0;
  cb.OnChange([&] { ++a; });
  cb.Change();
  cb.OnChange([&] { ++b; });
  cb.Change();
  cb.OnChange(nullptr);
  cb.Change();
  // Each OnChange replaces the earlier callback, and nullptr clears it, so each counter fires
  // once.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

TEST(Callbacks, ACallbackMayReplaceItself) {
  // The callback runs outside the lock, so registering from inside it must not deadlock.
  Callbacks cb;
  int calls = 0;
  cb.OnChange([&] {
    ++calls;
    cb.OnChange(nullptr);
  });
  cb.Change();
  cb.Change();
  // The second Change finds the callback cleared by the first.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orv::trackers
