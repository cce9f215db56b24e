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
  EXPECT_EQ(iN(PhotonValue(std::uint8_t{200})), 200);
  EXPECT_EQ(iN(PhotonValue(std::int16_t{-3})), -3);
  EXPECT_EQ(iN(PhotonValue(std::int32_t{-70000})), -70000);
  EXPECT_EQ(iN(PhotonValue(std::int64_t{1} << 40)), std::int64_t{1} << 40);
  EXPECT_EQ(iN(PhotonValue(1.9)), 0);
  EXPECT_EQ(iN(PhotonValue(2.5f)), 0);
  EXPECT_EQ(iN(PhotonValue(true)), 0);
  EXPECT_EQ(iN(Text("5")), 0);
  EXPECT_EQ(iN(List({PhotonValue(std::int32_t{5})})), 0);
  EXPECT_EQ(iN(PhotonValue()), 0);

  auto p = Params({{1, PhotonValue(std::int32_t{7})}, {2, Text("x")}, {3, PhotonValue(std::int32_t{9})}});
  EXPECT_EQ(i64(p, 1), 7);
  EXPECT_EQ(i64(p, 2), 0);
  EXPECT_EQ(i64(p, 4), 0);
  EXPECT_EQ(str(p, 2), "x");
  EXPECT_EQ(str(p, 3), "");
  EXPECT_EQ(str(p, 4), "");
}

TEST(Helpers, Itoa) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(-42), "-42");
  EXPECT_EQ(itoa(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(Helpers, GuidKeys) {
  EXPECT_EQ(guidKey(Guid({0x00, 0xab, 0x0f, 0xf0})), "00ab0ff0");
  EXPECT_EQ(guidKey(PhotonValue(CustomData{9, {0xde, 0xad}})), "dead");
  EXPECT_EQ(guidKey(Text("Some-Guid")), "Some-Guid");
  EXPECT_EQ(guidKey(PhotonValue(std::int32_t{5})), "");
  EXPECT_EQ(guidKey(PhotonValue()), "");

  auto keys = guidKeys(List({Guid({0x01}), PhotonValue(std::int32_t{3}), Text(""), Text("t"),
                             PhotonValue(CustomData{1, {0xff}})}));
  EXPECT_EQ(keys, (std::vector<std::string>{"01", "t", "ff"}));
  EXPECT_TRUE(guidKeys(Guid({0x01})).empty());
  EXPECT_TRUE(guidKeys(PhotonValue()).empty());
}

TEST(Helpers, ItemNameAndValueFallBack) {
  FakeItems items;
  items.Set(1, "Oak Log", "T4_WOOD");
  items.Set(2, "", "T5_WOOD");
  items.Set(3, "", "");
  items.SetEMV(1, 1, 120);
  items.SetEMV(1, 3, 300);
  EXPECT_EQ(itemName(items, 1), "Oak Log");
  EXPECT_EQ(itemName(items, 2), "T5_WOOD");
  EXPECT_EQ(itemName(items, 3), "item:3");
  EXPECT_EQ(itemName(items, 0), "item:0");
  EXPECT_EQ(itemName(items, -7), "item:-7");
  EXPECT_EQ(itemValue(items, 1, 3), 300);
  EXPECT_EQ(itemValue(items, 1, 2), 120);
  EXPECT_EQ(itemValue(items, 2, 1), 0);

  EXPECT_EQ(itemName(nopItems(), 17), "item:17");
  EXPECT_EQ(itemValue(nopItems(), 17, 1), 0);
}

TEST(Helpers, SaturatingArithmetic) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(mulSat(6, -7), -42);
  EXPECT_EQ(mulSat(kMax / 2, 3), kMax);
  EXPECT_EQ(mulSat(kMax / 2, -3), kMin);
  EXPECT_EQ(mulSat(kMin, -1), kMax);
  EXPECT_EQ(addSat(kMax, 1), kMax);
  EXPECT_EQ(addSat(kMin, -1), kMin);
  EXPECT_EQ(addSat(2, -5), -3);
}

TEST(Callbacks, AbsentCallbacksDoNothingAndReplacingWorks) {
  Callbacks cb;
  cb.feed("k", "d", 1);  // nothing registered: no effect
  cb.change();
  int a = 0, b = 0;
  cb.OnChange([&] { ++a; });
  cb.change();
  cb.OnChange([&] { ++b; });
  cb.change();
  cb.OnChange(nullptr);
  cb.change();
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
  cb.change();
  cb.change();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orv::trackers
