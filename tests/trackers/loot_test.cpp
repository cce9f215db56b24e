/*
 * Tests the loot tracker, which turns grabbed-loot and party-chest events into a log of records,
 * newest first, with names and values taken from the catalog. The fixture registers one tracker
 * with a dispatcher and attaches a recorder; Event forwards a code and parameter table straight to
 * the dispatcher. Tests cover skipped events, pairing of the party-chest lists by position, the
 * 500-record cap, clearing and the JSON keys.
 */
#include "trackers/loot.h"

#include <gtest/gtest.h>

#include "dispatch/dispatch.h"
#include "fixtures.h"
#include "photon/evcodes_gen.h"
#include "state/json.h"
#include "support/fake_clock.h"

namespace orv::trackers {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace ev = photon::ev;

PhotonValue I(std::int64_t v) { return PhotonValue(v); }

class LootTest : public ::testing::Test {
 protected:
  LootTest() {
    // Index 10 has estimates at qualities 1 and 2, so a party-chest quality of 2 prices it at 250;
    // index 12 has only a unique name and is worth 40.
    items.Set(10, "Bag", "T4_BAG");
    items.Set(12, "", "T4_CAPE");
    items.SetEMV(10, 1, 100);
    items.SetEMV(10, 2, 250);
    items.SetEMV(12, 1, 40);
    loot.Register(disp);
    rec.Attach(loot);
  }

  void Event(photon::EventCode code, ParameterTable p) { disp.HandleEvent(code, p); }

  FakeClock clock;
  FakeItems items;
  dispatch::Dispatcher disp;
  Loot loot{items, clock};
  Recorder rec;
};

TEST_F(LootTest, GrabbedLoot) {
  // Key 3 is a flag that, when true, skips the event; keys 4 and 5 carry the item and amount.
  Event(ev::OtherGrabbedLoot, Params({{3, PhotonValue(true)}, {4, I(10)}, {5, I(1)}}));  // flagged: skipped
  Event(ev::OtherGrabbedLoot, Params({{4, I(0)}, {5, I(1)}}));                           // no item: skipped
  EXPECT_TRUE(loot.Snapshot().Records.empty());

  auto t0 = clock.Now();
  // Key 1 is the source and key 2 the looter: 3 bags at 100 each give a value of 300.
  Event(ev::OtherGrabbedLoot,
        Params({{1, Text("mob")}, {2, Text("Ann")}, {3, PhotonValue(false)}, {4, I(10)}, {5, I(3)}}));
  clock.Advance(1s);
  // An int16 item is still read; with no amount the record has amount 0 and value 0, and the
  // looter reads as "Unknown".
  Event(ev::OtherGrabbedLoot, Params({{4, PhotonValue(std::int16_t{12})}}));  // no looter, no amount, no flag
  auto s = loot.Snapshot();
  ASSERT_EQ(s.Records.size(), 2u);
  EXPECT_EQ(s.Records[0], (LootRecord{t0 + 1s, "Unknown", "T4_CAPE", 0, 0, "", "T4_CAPE"}));
  EXPECT_EQ(s.Records[1], (LootRecord{t0, "Ann", "Bag", 3, 300, "mob", "T4_BAG"}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"feed loot|Ann: Bag|3|T4_BAG", "change",
                                                 "feed loot|Unknown: T4_CAPE|0|T4_CAPE", "change"}));
}

TEST_F(LootTest, PartyChestMatchesListsByPosition) {
  // Items, qualities and amounts pair by position: the bag gets quality 2 and amount 5 (5 × 250 =
  // 1250), item 0 is skipped, and the cape, past the end of the shorter lists, gets amount 1 at
  // 40. The bag is recorded first, so it is the older record.
  Event(ev::PartyLootItems, Params({{2, List({I(10), I(0), I(12)})},
                                    {4, List({PhotonValue(std::uint8_t{2})})},
                                    {9, List({I(5)})}}));
  auto s = loot.Snapshot();
  ASSERT_EQ(s.Records.size(), 2u);
  EXPECT_EQ(s.Records[1], (LootRecord{clock.Now(), "Party", "Bag", 5, 1250, "party chest", "T4_BAG"}));
  EXPECT_EQ(s.Records[0], (LootRecord{clock.Now(), "Party", "T4_CAPE", 1, 40, "party chest", "T4_CAPE"}));

  // Names are matched after non-text elements are dropped; an empty name reads as "Party";
  // quality 0 reads as 1; an unknown item is named by its index.
  loot.Clear();
  // After I(1) is dropped the names are "Bob" and "": item 10 gets "Bob", item 99 gets "" and so
  // "Party", and item 12 has no name left. Quality 0 reads as 1, so Bob's bag is worth 100.
  Event(ev::PartyLootItems, Params({{2, List({I(10), I(99), I(12)})},
                                    {4, List({I(0)})},
                                    {10, List({I(1), Text("Bob"), Text("")})}}));
  s = loot.Snapshot();
  ASSERT_EQ(s.Records.size(), 3u);
  EXPECT_EQ(s.Records[2].Player, "Bob");
  EXPECT_EQ(s.Records[2].Value, 100);
  EXPECT_EQ(s.Records[1].Player, "Party");
  EXPECT_EQ(s.Records[1].Item, "item:99");
  EXPECT_EQ(s.Records[1].Code, "");
  EXPECT_EQ(s.Records[0].Player, "Party");
}

TEST_F(LootTest, LogRollsAtFiveHundredAndClears) {
  // Amounts 1 to 501: the oldest record, amount 1, is dropped, leaving 501 first and 2 last.
  for (int i = 1; i <= 501; ++i) Event(ev::OtherGrabbedLoot, Params({{4, I(10)}, {5, I(i)}}));
  auto s = loot.Snapshot();
  ASSERT_EQ(s.Records.size(), 500u);
  EXPECT_EQ(s.Records.front().Amount, 501);
  EXPECT_EQ(s.Records.back().Amount, 2);

  rec.calls.clear();
  loot.Clear();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change"}));
  EXPECT_TRUE(loot.Snapshot().Records.empty());
}

TEST_F(LootTest, CallbacksRunWithTheLockReleased) {
  std::size_t seen = 0;
  loot.OnFeed([&](const std::string&, const std::string&, std::int64_t, const std::string&) {
    seen += loot.Snapshot().Records.size();
  });
  loot.OnChange([&] { seen += 10 * loot.Snapshot().Records.size(); });
  Event(ev::OtherGrabbedLoot, Params({{4, I(10)}}));
  // 11 = 1 record seen by the feed callback plus 10 × 1 from the change callback.
  EXPECT_EQ(seen, 11u);
}

TEST(LootJson, Keys) {
  // The 250 milliseconds must survive formatting; they show up as ".25" in the time text.
  WallTime t{std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250)};
  LootSnapshot s{{{t, "Ann", "Bag", 2, 200, "party chest", "T4_BAG"}}};
  nlohmann::json j = s;
  ASSERT_EQ(j["records"].size(), 1u);
  auto r = j["records"][0];
  EXPECT_EQ(r["player"], "Ann");
  EXPECT_EQ(r["item"], "Bag");
  EXPECT_EQ(r["amount"], 2);
  EXPECT_EQ(r["value"], 200);
  EXPECT_EQ(r["source"], "party chest");
  EXPECT_EQ(r["itemCode"], "T4_BAG");
  EXPECT_EQ(r["time"], state::FormatTime(t));
  EXPECT_NE(r["time"].get<std::string>().find(".25"), std::string::npos);
  // Seven keys: the six checked above plus "time".
  EXPECT_EQ(r.size(), 7u);
}

}  // namespace
}  // namespace orv::trackers
