/*
 * Tests the gathering tracker by sending harvest and fishing events through a dispatcher and
 * reading its snapshots. The fixture builds one tracker over a fake catalog, a fake local player
 * and a fake clock, registers it with the dispatcher and attaches a recorder, so tests can check
 * both totals and the order of feed and change callbacks. Harvest and Fish build the parameter
 * tables the tracker reads, so each test moves time with the clock and produces gains only through
 * these helpers or direct dispatcher calls.
 */
#include "trackers/gathering.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "dispatch/dispatch.h"
#include "fixtures.h"
#include "photon/evcodes_gen.h"
#include "support/fake_clock.h"

namespace orv::trackers {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace ev = photon::ev;

// Wraps an integer as an int64 Photon value so parameter tables can be written inline.
PhotonValue I(std::int64_t v) { return PhotonValue(v); }

// Tests set or clear id directly: while it is empty, harvests by any object count, and once set
// only harvests by that object do.
struct FakeLocal final : state::LocalPlayer {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> UserObjectID() const override { return id; }
};

class GatheringTest : public ::testing::Test {
 protected:
  // Index 10 has a display name and an estimate of 50 at quality 1. Index 20 has only a unique
  // name and no estimate, so it is named "T3_FISH" and is worth 0 until a test adds one.
  GatheringTest() {
    items.Set(10, "Birch Log");
    items.Set(20, "", "T3_FISH");
    items.SetEMV(10, 1, 50);
    g.Register(disp);
    rec.Attach(g);
  }

  // Key 0 is the harvesting object and key 4 the item; keys 5, 6 and 7 are summed into the amount,
  // so (3, 1, 0) adds 4.
  void Harvest(std::int64_t obj, std::int64_t item, std::int64_t a5, std::int64_t a6 = 0,
               std::int64_t a7 = 0) {
    auto p = Params({{0, I(obj)}, {4, I(item)}, {5, I(a5)}, {6, I(a6)}, {7, I(a7)}});
    disp.HandleEvent(ev::HarvestFinished, p);
  }
  void Fish(std::int64_t item, std::int64_t amount) {
    // The item goes in as int32 and the amount as int16, so the reward path must accept integer
    // kinds narrower than int64.
    auto p = Params({{1, PhotonValue(std::int32_t(item))}, {3, PhotonValue(std::int16_t(amount))}});
    disp.HandleEvent(ev::RewardGranted, p);
  }

  FakeClock clock;
  FakeItems items;
  FakeLocal local;
  dispatch::Dispatcher disp;
  // Declared after clock, items and local so those members already exist when g is built from
  // them.
  Gathering g{items, &local, clock};
  Recorder rec;
};

TEST_F(GatheringTest, HarvestSumsAmountsAndFeedsBeforeChange) {
  // Only this harvest counts: 3 + 1 + 0 = 4 logs at 50 each gives a value of 200, and its feed is
  // recorded before its change.
  Harvest(1, 10, 3, 1, 0);
  Harvest(1, 10, 0, 0, 0);   // sums to 0: ignored
  Harvest(1, 0, 5);          // no item: ignored
  Harvest(1, 10, -2, 1, 0);  // negative sum: ignored
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"feed gather|Birch Log|4", "change"}));
  auto s = g.Snapshot();
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0], (GatherItem{10, "Birch Log", 4, 200, "gathering"}));
  EXPECT_EQ(s.TotalAmount, 4);
  EXPECT_EQ(s.TotalValue, 200);
}

TEST_F(GatheringTest, OnlyTheLocalPlayersHarvestsCountOnceKnown) {
  // Harvests before the ID is known, by 77, and by 5 all add 1, while the one by 77 after the ID
  // is set adds nothing: 2 logs plus 2 fish make 4.
  Harvest(77, 10, 1);  // no zone join yet: counts whoever harvested
  local.id = 5;
  Harvest(77, 10, 1);  // another player: ignored
  Harvest(5, 10, 1);
  Fish(20, 2);         // fishing has no player check
  auto s = g.Snapshot();
  EXPECT_EQ(s.TotalAmount, 4);
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[0].Amount, 2);  // Birch Log, worth 100
  EXPECT_EQ(s.Items[1], (GatherItem{20, "T3_FISH", 2, 0, "fishing", "T3_FISH"}));

  // A tracker with no local player view counts every harvest. It shares disp, so g sees the next
  // harvest too, but only noView's total is checked.
  Gathering noView{items, nullptr, clock};
  noView.Register(disp);
  Harvest(77, 10, 1);
  EXPECT_EQ(noView.Snapshot().TotalAmount, 1);
}

TEST_F(GatheringTest, IdleGapOver30MinutesStartsANewRun) {
  Harvest(1, 10, 1);
  // ElapsedSeconds runs from the first gain of the run, not the last.
  clock.Advance(29min);
  Harvest(1, 20, 1);
  auto s = g.Snapshot();
  EXPECT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.ElapsedSeconds, 29 * 60);

  clock.Advance(30min);
  EXPECT_EQ(g.Snapshot().ElapsedSeconds, 59 * 60);  // idle time counts; the run stays active
  EXPECT_TRUE(g.Snapshot().Active);
  // The last gain was at 29 minutes and the clock is now at 60, a 31-minute gap, so the next
  // harvest starts a run with only its own 3 logs and zero elapsed time.
  clock.Advance(1min);                              // 31 minutes after the last gain
  Harvest(1, 10, 3);
  s = g.Snapshot();
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].Amount, 3);
  EXPECT_EQ(s.ElapsedSeconds, 0);
}

TEST_F(GatheringTest, ValueIsFixedAtTheMomentOfTheGain) {
  Fish(20, 2);  // no estimate yet
  items.SetEMV(20, 1, 30);
  // Two fish at no estimate add 0, this one adds 30 and the harvest below adds 30: 4 fish worth 60
  // in one entry.
  Fish(20, 1);
  Harvest(1, 20, 1);  // harvested after fishing: same entry, source stays "fishing"
  auto s = g.Snapshot();
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0], (GatherItem{20, "T3_FISH", 4, 60, "fishing", "T3_FISH"}));
}

TEST_F(GatheringTest, SilverPerHourAndOrdering) {
  items.SetEMV(20, 1, 10);
  Fish(20, 100);      // 1000 silver
  Harvest(1, 30, 7);  // unknown item: "item:30", value 0
  Harvest(1, 10, 0, 0, 0);
  clock.Advance(30min);
  auto s = g.Snapshot();
  EXPECT_EQ(s.TotalValue, 1000);
  // 1000 silver over half an hour is 2000 per hour; the zero-sum harvest adds nothing.
  EXPECT_EQ(s.SilverPerHour, 2000);
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[0].Name, "T3_FISH");
  EXPECT_EQ(s.Items[1], (GatherItem{30, "item:30", 7, 0, "gathering"}));

  // At the very moment of the first gain the elapsed time is 0: no rate.
  Gathering fresh{items, &local, clock};
  // fresh shares disp, so the fish below also reaches g.
  fresh.Register(disp);
  Fish(20, 1);
  EXPECT_EQ(fresh.Snapshot().SilverPerHour, 0);
}

TEST_F(GatheringTest, ResetEndsTheRun) {
  Harvest(1, 10, 2);
  rec.calls.clear();
  g.Reset();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change"}));
  EXPECT_EQ(g.Snapshot(), GatherSnapshot{});
  clock.Advance(5min);
  Harvest(1, 10, 1);
  auto s = g.Snapshot();
  EXPECT_EQ(s.TotalAmount, 1);
  EXPECT_EQ(s.ElapsedSeconds, 0);
}

TEST_F(GatheringTest, HugeAmountsSaturateInsteadOfWrapping) {
  items.SetEMV(20, 1, 1'000'000);
  // 2^62 fish at 1,000,000 each overflows int64, so the value saturates at its maximum; the clock
  // moves 1ns so the rate has a nonzero elapsed time.
  auto p = Params({{1, I(20)}, {3, I(std::int64_t{1} << 62)}});
  disp.HandleEvent(ev::RewardGranted, p);
  clock.Advance(1ns);
  auto s = g.Snapshot();
  EXPECT_EQ(s.TotalValue, std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(s.SilverPerHour, 0);
}

TEST_F(GatheringTest, CallbacksRunWithTheLockReleased) {
  std::int64_t seen = 0;
  g.OnFeed([&](const std::string&, const std::string&, std::int64_t, const std::string&) {
    seen += g.Snapshot().TotalAmount;
  });
  g.OnChange([&] { seen += 10 * g.Snapshot().TotalAmount; });
  Harvest(1, 10, 1);
  // 11 = 1 from the feed callback plus 10 × 1 from the change callback; each reads Snapshot from
  // inside the callback.
  EXPECT_EQ(seen, 11);
}

TEST(GatheringJson, Keys) {
  // Checks the camelCase key names; the item's code key is "itemCode".
  GatherSnapshot s{true, 60, 4, 200, 12000, {{10, "Birch Log", 4, 200, "gathering", "T3_WOOD"}}};
  nlohmann::json j = s;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"active":true,"elapsedSeconds":60,"totalAmount":4,
      "totalValue":200,"silverPerHour":12000,
      "items":[{"itemId":10,"name":"Birch Log","amount":4,"value":200,"source":"gathering","itemCode":"T3_WOOD"}]})"));
}

}  // namespace
}  // namespace orv::trackers
