/*
 * Tests the combat tracker by sending game events through a dispatcher and reading the results
 * from Snapshot, which lists encounters newest first. The fixture registers a Party and a Combat
 * on one dispatcher, both timed by a FakeClock, so idle gaps and delayed timers move only when a
 * test advances the clock. The recorder attached to the tracker collects its change and feed
 * notifications as strings. The cases trace how health changes become per-entity damage and
 * healing, how fame and silver open encounters and are paired into delayed dungeon events, how
 * entities get names and party flags, and how history, reset, end-of-encounter reports and JSON
 * output behave.
 */
#include "trackers/combat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "common/clock.h"
#include "dispatch/dispatch.h"
#include "fixtures.h"
#include "photon/evcodes_gen.h"
#include "state/json.h"
#include "photon/opcodes_gen.h"
#include "photon/parser.h"
#include "photon/wire.h"
#include "support/fake_clock.h"

namespace orv::trackers {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace ev = photon::ev;

PhotonValue I(std::int64_t v) { return PhotonValue(v); }
PhotonValue F(double v) { return PhotonValue(v); }

class CombatTest : public ::testing::Test {
 protected:
  CombatTest() {
    party.Register(disp);  // the engine's order: party first
    combat.Register(disp);
    rec.Attach(combat);
  }

  void Event(photon::EventCode code, ParameterTable p) { disp.HandleEvent(code, p); }
  // Health changes go in key 2 with the causing entity in key 6. A negative change counts as
  // damage and a positive one as healing.
  void Health(std::int64_t causer, PhotonValue change) { Event(ev::HealthUpdate, Params({{2, change}, {6, I(causer)}})); }
  // Raw fame is counted in ten-thousandths and the two keys are summed first: 35000 gives 3, and
  // 15000 plus 5000 gives 2.
  void Fame(std::int64_t raw2, std::int64_t raw10 = 0) { Event(ev::UpdateFame, Params({{2, I(raw2)}, {10, I(raw10)}})); }
  // Silver uses the same ten-thousandth units in key 3, so 123456 gives 12.
  void Silver(std::int64_t raw) { Event(ev::TakeSilver, Params({{3, I(raw)}})); }
  void Name(std::int64_t id, const char* name) { Event(ev::NewCharacter, Params({{0, I(id)}, {1, Text(name)}})); }
  void Mob(std::int64_t id, std::int64_t type) { Event(ev::NewMob, Params({{0, I(id)}, {1, I(type)}})); }
  // Installing the dungeon callback is what enables fame and silver pairing. Without it no timer
  // is started and no silver is remembered.
  void CollectDungeon() {
    combat.OnDungeonEvent([this](const DungeonEvent& e) { dungeon.push_back(e); });
  }

  std::vector<CombatEncounter> Encs() { return combat.Snapshot().Encounters; }
  std::vector<std::int64_t> Numbers() {
    std::vector<std::int64_t> out;
    for (const auto& e : Encs()) out.push_back(e.Number);
    return out;
  }

  FakeClock clock;
  dispatch::Dispatcher disp;
  Party party;
  Combat combat{&party, clock};
  Recorder rec;
  std::vector<DungeonEvent> dungeon;
};

TEST_F(CombatTest, IdleGapSplitsEncounters) {
  EXPECT_TRUE(Encs().empty());
  Health(1, F(-10));
  clock.Advance(7s);
  Health(1, F(-10));  // exactly 7 s: same encounter
  ASSERT_EQ(Numbers(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(Encs()[0].Participants[0].DamageDealt, 20);
  EXPECT_TRUE(Encs()[0].Active);

  // The second hit is 7.1 s after the last counted change, which exceeds the 7 s gap. Encounter 2
  // opens and encounter 1 closes with a duration of 7 s, measured from its first hit to its last.
  clock.Advance(7100ms);
  Health(1, F(-5));
  auto encs = Encs();
  ASSERT_EQ(Numbers(), (std::vector<std::int64_t>{2, 1}));  // newest first
  EXPECT_TRUE(encs[0].Active);
  EXPECT_FALSE(encs[1].Active);
  EXPECT_EQ(encs[1].DurationSeconds, 7);
  EXPECT_EQ(encs[0].Participants[0].DamageDealt, 5);
}

// Fame at 0 s and 5 s gives encounter 1 a total of 2 + 1 = 3. The silver at 8 s is more than 7 s
// after the only activity that set the time, so it opens encounter 2 with 50000 / 10000 = 5
// silver.
TEST_F(CombatTest, FameAndSilverOpenEncountersButDoNotExtendThem) {
  Fame(20000);  // opens encounter 1 at t=0 without moving lastAt
  clock.Advance(5s);
  Fame(10000);
  clock.Advance(3s);  // 8 s after the last activity that moved lastAt
  Silver(50000);
  auto encs = Encs();
  ASSERT_EQ(encs.size(), 2u);
  EXPECT_EQ(encs[1].Fame, 3);
  EXPECT_EQ(encs[0].Silver, 5);
  EXPECT_EQ(encs[0].Fame, 0);
}

// Each case runs on its own tracker. Magnitudes round half away from zero: -0.5 gives 1, 2.5 gives
// 3. Magnitudes below one half, zero, text, null, NaN and infinities create no encounter. Float,
// int32 and int16 changes count as well, and -1e300 clamps to the int64 maximum.
TEST_F(CombatTest, HealthChangeRounding) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    PhotonValue change;
    std::int64_t damage, healing;
    bool counted;
  } cases[] = {
      {F(-0.4), 0, 0, false},
      {F(0.49), 0, 0, false},
      {F(0), 0, 0, false},
      {F(-0.5), 1, 0, true},
      {F(2.5), 0, 3, true},
      {F(-1.49), 1, 0, true},
      {F(1.5), 0, 2, true},
      {F(-0.49999999999999994), 0, 0, false},  // the largest double below one half
      {F(-4503599627370497.0), 4503599627370497, 0, true},  // whole from 2^52 on
      {PhotonValue(-7.5f), 8, 0, true},
      {PhotonValue(std::int32_t{-12}), 12, 0, true},
      {PhotonValue(std::int16_t{4}), 0, 4, true},
      {Text("-50"), 0, 0, false},
      {PhotonValue(), 0, 0, false},
      {F(std::nan("")), 0, 0, false},
      {F(-inf), 0, 0, false},
      {F(-1e300), std::numeric_limits<std::int64_t>::max(), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.change.v.index()) + " " + std::to_string(c.damage));
    // A tracker without a party and with its own dispatcher keeps the cases from adding into one
    // shared encounter.
    Combat fresh(nullptr, clock);
    dispatch::Dispatcher d;
    fresh.Register(d);
    auto p = Params({{2, c.change}, {6, I(9)}});
    d.HandleEvent(ev::HealthUpdate, p);
    auto encs = fresh.Snapshot().Encounters;
    if (!c.counted) {
      EXPECT_TRUE(encs.empty());
      continue;
    }
    ASSERT_EQ(encs.size(), 1u);
    ASSERT_EQ(encs[0].Participants.size(), 1u);
    EXPECT_EQ(encs[0].Participants[0].DamageDealt, c.damage);
    EXPECT_EQ(encs[0].Participants[0].HealingDone, c.healing);
  }
}

// The ignored -0.4 change does not refresh the last activity time. The third hit is therefore 10 s
// after the first counted one and opens encounter 2.
TEST_F(CombatTest, IgnoredChangesDoNotExtendTheEncounter) {
  Health(1, F(-3));
  clock.Advance(5s);
  Health(1, F(-0.4));
  clock.Advance(5s);  // 10 s after the last counted change
  Health(1, F(-3));
  EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{2, 1}));
}

// Each change is 9e18. Their sum, 1.8e19, is beyond the int64 maximum of about 9.22e18, so the
// total stops at the maximum.
TEST_F(CombatTest, DamageAndHealingSumsSaturate) {
  Health(1, F(-9e18));
  Health(1, F(-9e18));
  EXPECT_EQ(Encs()[0].Participants[0].DamageDealt, std::numeric_limits<std::int64_t>::max());
}

TEST_F(CombatTest, BatchPairsChangesWithCausersAfterDrops) {
  rec.calls.clear();
  // The text change and the text causer are dropped before pairing; the
  // fourth usable change has no causer and goes to entity 0.
  Event(ev::HealthUpdates,
        Params({{2, List({F(-10), Text("x"), PhotonValue(-20.0f), F(4), I(-1)})},
                {6, List({I(7), Text("y"), PhotonValue(std::int32_t{8}), PhotonValue(std::uint8_t{9})})}}));
  // After the drops the changes are -10, -20, 4, -1 and the causers are 7, 8, 9. The pairs are 7
  // with 10 damage, 8 with 20 damage, 9 with 4 healing, and entity 0 with 1 damage.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change"}));  // once per batch
  auto encs = Encs();
  ASSERT_EQ(encs.size(), 1u);
  const auto& ps = encs[0].Participants;
  // Participants are ordered by damage dealt, highest first: 20, 10 and 1, then the healer with no
  // damage.
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0].Name, "entity:8");
  EXPECT_EQ(ps[0].DamageDealt, 20);
  EXPECT_EQ(ps[1].Name, "entity:7");
  EXPECT_EQ(ps[1].DamageDealt, 10);
  EXPECT_EQ(ps[2].Name, "entity:0");
  EXPECT_EQ(ps[2].DamageDealt, 1);
  EXPECT_EQ(ps[3].Name, "entity:9");
  EXPECT_EQ(ps[3].HealingDone, 4);

  // A batch without a usable list still notifies and changes nothing.
  rec.calls.clear();
  // Scalars in place of lists are not a usable batch, yet the tracker still sends one change
  // notification.
  Event(ev::HealthUpdates, Params({{2, F(-5)}, {6, I(1)}}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change"}));
  EXPECT_EQ(Encs()[0].Participants.size(), 4u);
}

TEST_F(CombatTest, ManyCausersKeepTheirOwnSums) {
  // Thousands of distinct causers (0 and negative ids among them), each hit
  // a different number of times, spread over batches.
  constexpr int kCausers = 3000;
  // Index 50 maps to entity 0 and lower indices to negative ids, so the sums must not rely on ids
  // being positive.
  auto idOf = [](int i) { return static_cast<std::int64_t>(i - 50) * 7919; };
  photon::ValueList changes, causers;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kCausers; ++i) {
      if (round == 2 && i % 2 == 1) continue;  // odd causers hit twice, even ones three times
      changes.push_back(F(-(i + 1)));
      causers.push_back(I(idOf(i)));
      if (changes.size() == 64) {
        Event(ev::HealthUpdates, Params({{2, PhotonValue(changes)}, {6, PhotonValue(causers)}}));
        changes.clear();
        causers.clear();
      }
    }
  }
  // The three rounds push 3000 + 3000 + 1500 = 7500 pairs. That is 117 full batches of 64 and a
  // final batch of 12, sent here.
  Event(ev::HealthUpdates, Params({{2, PhotonValue(changes)}, {6, PhotonValue(causers)}}));
  const auto encs = Encs();
  ASSERT_EQ(encs.size(), 1u);
  ASSERT_EQ(encs[0].Participants.size(), static_cast<std::size_t>(kCausers));
  std::map<std::string, std::int64_t> damage;
  for (const auto& p : encs[0].Participants) damage[p.Name] = p.DamageDealt;
  for (int i = 0; i < kCausers; ++i) {
    const std::int64_t want = (i + 1) * (i % 2 == 1 ? 2 : 3);
    ASSERT_EQ(damage["entity:" + std::to_string(idOf(i))], want) << i;
  }
}

TEST_F(CombatTest, BatchFromTheWire) {
  // Typed arrays as the game sends them: 69 float array, 74 compressed int64 array.
  using namespace photon::wire;
  W changes{69};
  changes.varint(3).f32(-100.0f).f32(-50.4f).f32(25.0f);
  W causers{74};
  causers.varint(2).zigzag(5000000000LL).zigzag(42);
  // Key 252 carries the event code, so the parser reports HealthUpdates. The causer 5000000000
  // needs more than 32 bits, which shows the int64 array keeps its full width.
  auto dgram = datagram({reliable(message(4, eventBody(1, params({{2, changes}, {6, causers},
                                                                  {252, tShort(ev::HealthUpdates)}}))))});
  photon::Parser parser(&disp);
  ASSERT_EQ(parser.ReceivePacket(dgram.span()), photon::PacketHandled);
  auto ps = Encs().at(0).Participants;
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].Name, "entity:5000000000");
  EXPECT_EQ(ps[0].DamageDealt, 100);
  EXPECT_EQ(ps[1].Name, "entity:42");
  // -50.4 rounds to 50. The third change, 25, has no causer and is credited to entity 0 as
  // healing.
  EXPECT_EQ(ps[1].DamageDealt, 50);
  EXPECT_EQ(ps[2].Name, "entity:0");
  EXPECT_EQ(ps[2].HealingDone, 25);
}

TEST_F(CombatTest, EntityNames) {
  Name(10, "Ann");
  Mob(10, 300);  // a character's name stays
  Mob(20, 300);
  Mob(20, 301);  // a second sighting does not rename
  Name(20, "Bob");  // a character does
  Event(ev::NewMob, Params({{0, I(30)}}));  // no type
  Name(0, "Nobody");                        // ID 0 is never named
  Mob(0, 5);
  Event(ev::NewCharacter, Params({{0, I(40)}}));  // no name
  Mob(40, 7);
  // Entity id plus one is the damage, so the participants sort as 40, 30, 20, 10, 0. A NewMob
  // without a type still names its entity, as type 0, and a NewCharacter without a name leaves the
  // entity free for a later mob name.
  for (std::int64_t id : {10, 20, 30, 0, 40}) Health(id, F(-(id + 1)));
  std::vector<std::string> names;
  auto encs = Encs();
  for (const auto& p : encs.at(0).Participants) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Mob 7", "Mob 0", "Bob", "Ann", "entity:0"}));
  EXPECT_EQ(rec.calls.size(), 5u);  // one change per health event, none for names
}

// The game announces every character but the player's own, so without the
// zone join the player's row reads "entity:<id>".
TEST_F(CombatTest, LocalPlayerIsNamedFromTheZoneJoin) {
  // Simulates the zone-join response: key 0 is the player's object id, key 2 the name, and key 1 a
  // Guid.
  auto join = [&](ParameterTable p) { disp.HandleResponse(photon::op::Join, 0, "", p); };
  auto label = [&](std::size_t enc, std::int64_t damage) -> std::string {
    auto encs = Encs();
    for (const auto& p : encs.at(enc).Participants)
      if (p.DamageDealt == damage) return p.Name;
    return "missing";
  };
  Health(4711, F(-11));
  EXPECT_EQ(label(0, 11), "entity:4711");

  join(Params({{0, I(4711)}, {1, Guid({0xaa})}, {2, Text("Veyra")}}));
  // The join renames rows already counted under that object id, not only later ones.
  EXPECT_EQ(label(0, 11), "Veyra");  // rows already counted take the name too
  Mob(4711, 3);                      // a later mob sighting does not rename
  EXPECT_EQ(label(0, 11), "Veyra");
  // The local player is flagged as party from the join alone, with no party event.
  EXPECT_TRUE(Encs().at(0).Participants.at(0).IsParty);

  join(Params({{0, I(4711)}, {2, Text("")}}));  // no name: the label stays
  join(Params({{2, Text("Ghost")}}));           // no object ID: entity 0 stays unnamed
  Health(0, F(-1));
  EXPECT_EQ(label(0, 11), "Veyra");
  EXPECT_EQ(label(0, 1), "entity:0");

  // A new zone gives the player a new object ID; the earlier fight keeps its label.
  clock.Advance(8s);
  // Eight seconds exceeds the gap, so the hit below opens encounter 2. The earlier row, now at
  // index 1, keeps the name it was given.
  join(Params({{0, I(900)}, {2, Text("Veyra")}}));
  Health(900, F(-22));
  EXPECT_EQ(label(0, 22), "Veyra");
  EXPECT_EQ(label(1, 11), "Veyra");
}

TEST_F(CombatTest, SnapshotDurationDpsAndOrder) {
  Health(1, F(-30));
  clock.Advance(300ms);
  Health(2, F(-60));
  Health(3, F(10));
  auto e = Encs().at(0);
  // Duration is in whole seconds with a minimum of one. The DPS divisor is also at least one
  // second, so 60 damage in 0.3 s reads as 60 DPS.
  EXPECT_EQ(e.DurationSeconds, 1);  // at least one second
  ASSERT_EQ(e.Participants.size(), 3u);
  EXPECT_EQ(e.Participants[0].Name, "entity:2");
  EXPECT_DOUBLE_EQ(e.Participants[0].DPS, 60.0);
  EXPECT_EQ(e.Participants[2].Name, "entity:3");
  EXPECT_DOUBLE_EQ(e.Participants[2].DPS, 0.0);

  clock.Advance(4200ms);  // 4.5 s after the start
  Health(1, F(-15));
  e = Encs().at(0);
  // Past one second, the duration truncates 4.5 s to 4, while DPS divides by the exact 4.5 s: 60 /
  // 4.5 and 45 / 4.5.
  EXPECT_EQ(e.DurationSeconds, 4);
  EXPECT_DOUBLE_EQ(e.Participants[0].DPS, 60.0 / 4.5);
  EXPECT_EQ(e.Participants[1].Name, "entity:1");
  EXPECT_DOUBLE_EQ(e.Participants[1].DPS, 45.0 / 4.5);
}

TEST_F(CombatTest, PartyFlags) {
  Event(ev::NewCharacter, Params({{0, I(100)}, {1, Text("Me")}}));
  auto join = Params({{0, I(100)}, {1, Guid({0xaa})}, {2, Text("Me")}});
  disp.HandleResponse(photon::op::Join, 0, "", join);
  // PartyJoined lists member Guids in key 5. A later NewCharacter whose key 7 matches one of them
  // is flagged as party.
  Event(ev::PartyJoined, Params({{5, List({Guid({0x01})})}, {6, List({Text("Ann")})}}));
  Event(ev::NewCharacter, Params({{0, I(200)}, {1, Text("Ann")}, {7, Guid({0x01})}}));
  Health(100, F(-3));
  Health(200, F(-2));
  Health(300, F(-1));
  auto ps = Encs().at(0).Participants;
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].Name, "Me");
  EXPECT_TRUE(ps[0].IsParty);  // the local player, in a party or not
  EXPECT_EQ(ps[1].Name, "Ann");
  EXPECT_TRUE(ps[1].IsParty);
  EXPECT_FALSE(ps[2].IsParty);

  Combat alone(nullptr, clock);
  dispatch::Dispatcher d;
  alone.Register(d);
  auto p = Params({{2, F(-1)}, {6, I(100)}});
  d.HandleEvent(ev::HealthUpdate, p);
  // Without a Party, even an entity that matches the fixture's local player is not flagged.
  EXPECT_FALSE(alone.Snapshot().Encounters.at(0).Participants.at(0).IsParty);
}

TEST_F(CombatTest, HistoryKeepsNewestFifty) {
  // 51 encounters, each separated by 8 s. The history keeps the newest 50, so encounter 1 is
  // dropped and numbers 2 through 51 remain.
  for (int i = 0; i < 51; ++i) {
    Health(1, F(-1));
    clock.Advance(8s);
  }
  auto nums = Numbers();
  ASSERT_EQ(nums.size(), 50u);
  EXPECT_EQ(nums.front(), 51);
  EXPECT_EQ(nums.back(), 2);
  EXPECT_TRUE(Encs()[0].Active);
}

TEST_F(CombatTest, ResetRestartsNumberingAndKeepsNames) {
  Name(5, "Ann");
  Health(5, F(-1));
  clock.Advance(8s);
  Health(5, F(-1));
  rec.calls.clear();
  combat.Reset();
  // Reset sends exactly one change notification. The next encounter is numbered 1 again, while
  // names learned earlier survive.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change"}));
  EXPECT_TRUE(Encs().empty());
  Health(5, F(-4));
  auto encs = Encs();
  ASSERT_EQ(encs.size(), 1u);
  EXPECT_EQ(encs[0].Number, 1);
  EXPECT_TRUE(encs[0].Active);
  EXPECT_EQ(encs[0].Participants.at(0).Name, "Ann");
  EXPECT_EQ(encs[0].Participants.at(0).DamageDealt, 4);
}

TEST_F(CombatTest, FameProducesOneDungeonEventTwoSecondsLater) {
  CollectDungeon();
  auto at = clock.Now();
  Fame(35000, 0);
  // Besides the change, fame sends one feed line whose text carries the whole amount, 35000 /
  // 10000 = 3.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change", "feed dungeon|fame +3|3"}));
  EXPECT_EQ(Encs().at(0).Fame, 3);
  clock.Advance(1999ms);
  EXPECT_TRUE(dungeon.empty());
  clock.Advance(1ms);
  ASSERT_EQ(dungeon.size(), 1u);
  // The dungeon event fires exactly 2000 ms after the fame, with no silver to pair and the time of
  // the fame itself.
  EXPECT_EQ(dungeon[0], (DungeonEvent{3, 0, at}));

  Fame(15000, 5000);  // both amounts count
  clock.Advance(2s);
  ASSERT_EQ(dungeon.size(), 2u);
  EXPECT_EQ(dungeon[1].Fame, 2);
}

// Amounts below one unit are dropped before anything happens: 9999 gives 0, and -50000 + 40000 is
// negative. There is no notification, no encounter and no timer, and the dropped silver is not
// kept for later pairing.
TEST_F(CombatTest, AmountsBelowOneUnitAreIgnored) {
  CollectDungeon();
  Fame(9999);
  Fame(-50000, 40000);
  Silver(9999);
  Silver(-20000);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(Encs().empty());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  Fame(10000);  // no silver hit was kept for it
  clock.Advance(2s);
  ASSERT_EQ(dungeon.size(), 1u);
  EXPECT_EQ(dungeon[0].Silver, 0);
}

TEST_F(CombatTest, HugeFameAmountsSaturate) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  Fame(max, max);
  // The sum of two int64 maxima saturates at the maximum before the division by 10000.
  EXPECT_EQ(Encs().at(0).Fame, max / 10000);
}

TEST_F(CombatTest, SilverFeedsAndAddsToEncounter) {
  Silver(123456);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change", "feed dungeon|silver +12|12"}));
  EXPECT_EQ(Encs().at(0).Silver, 12);
}

TEST_F(CombatTest, PairingPicksTheClosestSilver) {
  CollectDungeon();
  // Each fame waits 2 s and then takes the closest unused silver. F1 resolves at 3.5 s and takes B
  // (0.5 s away) over A (1.5 s away). F2 resolves at 3.8 s, finds B taken, and takes A.
  Silver(100000);  // A: 10 at t=0
  clock.Advance(1500ms);
  Fame(10000);  // F1 at t=1.5
  clock.Advance(300ms);
  Fame(20000);  // F2 at t=1.8
  clock.Advance(200ms);
  Silver(200000);  // B: 20 at t=2.0
  clock.Advance(2s);
  ASSERT_EQ(dungeon.size(), 2u);
  EXPECT_EQ(dungeon[0].Silver, 20);  // F1: B is 0.5 s away, A 1.5 s
  EXPECT_EQ(dungeon[1].Silver, 10);  // F2: B is taken; A is 1.8 s away and still pending
}

TEST_F(CombatTest, PairingWindowAndTies) {
  CollectDungeon();
  struct Case {
    const char* name;
    std::vector<std::pair<Duration, char>> steps;  // wait, then 's' (silver 10, then 20...) or 'f'
    std::vector<std::int64_t> silver;              // per dungeon event, in order
  } cases[] = {
      {"equal distance: the earliest wins", {{0s, 's'}, {1s, 'f'}, {1s, 's'}}, {10}},
      {"exactly 2 s before", {{0s, 's'}, {2s, 'f'}}, {10}},
      {"more than 2 s before", {{0s, 's'}, {2001ms, 'f'}}, {0}},
      {"silver after the fame", {{0s, 'f'}, {1900ms, 's'}}, {10}},
      {"one silver, two fame", {{0s, 's'}, {500ms, 'f'}, {500ms, 'f'}}, {10, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dungeon.clear();
    // Silver amounts restart at 10 for every case, so the expected values refer only to that
    // case's steps.
    std::int64_t next = 10;
    for (const auto& [wait, what] : c.steps) {
      clock.Advance(wait);
      if (what == 's') {
        Silver(next * 10000);
        next += 10;
      } else {
        Fame(10000);
      }
    }
    clock.Advance(10s);  // resolves everything and lets leftovers expire
    std::vector<std::int64_t> got;
    for (const auto& e : dungeon) got.push_back(e.Silver);
    EXPECT_EQ(got, c.silver);
  }
}

TEST_F(CombatTest, WithoutDungeonCallbackNothingIsPairedOrKept) {
  // These arrive before any dungeon callback exists, so neither a timer nor the silver is kept.
  Silver(100000);
  Fame(10000);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  CollectDungeon();
  Fame(10000);  // the earlier silver was not kept
  clock.Advance(2s);
  ASSERT_EQ(dungeon.size(), 1u);
  EXPECT_EQ(dungeon[0].Silver, 0);
}

TEST_F(CombatTest, PendingTimerOutlivingTheTrackerDoesNothing) {
  auto owned = std::make_unique<Combat>(nullptr, clock);
  dispatch::Dispatcher d;
  owned->Register(d);
  int calls = 0;
  owned->OnDungeonEvent([&calls](const DungeonEvent&) { ++calls; });
  auto p = Params({{2, I(10000)}});
  d.HandleEvent(ev::UpdateFame, p);
  ASSERT_EQ(clock.PendingTimers(), 1u);
  // The Combat is destroyed while its 2 s fame timer is still pending. When the clock passes the
  // deadline, the callback must not run.
  owned.reset();
  clock.Advance(2s);
  EXPECT_EQ(calls, 0);
}

TEST_F(CombatTest, CallbacksRunWithLocksReleased) {
  // Each callback calls back into the tracker; a lock held across it would deadlock.
  std::size_t seen = 0;
  combat.OnChange([&] { seen = combat.Snapshot().Encounters.size(); });
  // The feed callback resets the tracker while the fame that triggered it is still being handled.
  combat.OnFeed([&](const std::string&, const std::string&, std::int64_t, const std::string&) { combat.Reset(); });
  combat.OnDungeonEvent([&](const DungeonEvent&) {
    Silver(10000);
    seen = 99;
  });
  Health(1, F(-1));
  EXPECT_EQ(seen, 1u);
  Fame(10000);
  clock.Advance(2s);
  // The value 99 proves the dungeon callback ran 2 s later and could itself send silver into the
  // tracker.
  EXPECT_EQ(seen, 99u);
}

TEST_F(CombatTest, EveryEncounterThatEndsIsReportedOnceWithWhereAndWhenItBegan) {
  std::string zone = "Lymhurst";
  std::vector<EndedEncounter> ended;
  Combat tracker{&party, clock};
  // The zone is read when an encounter opens, so changing it later does not change that
  // encounter's report.
  tracker.SetZoneSource([&] { return zone; });
  dispatch::Dispatcher d;
  tracker.Register(d);
  // The callback reads the tracker: it runs with the lock released.
  tracker.OnEncounterEnd([&](const EndedEncounter& e) {
    ended.push_back(e);
    (void)tracker.Snapshot();
  });
  auto health = [&](std::int64_t causer, double change) {
    auto p = Params({{2, F(change)}, {6, I(causer)}});
    d.HandleEvent(ev::HealthUpdate, p);
  };
  const WallTime start = clock.Now();
  health(1, -30);
  health(2, -50);
  clock.Advance(3s);
  health(1, 12);
  zone = "Martlock";  // the zone at the end does not matter
  clock.Advance(8s);
  EXPECT_TRUE(ended.empty());
  // An encounter ends only when later activity arrives after the gap. Advancing the clock alone
  // reports nothing.
  health(1, -7);  // past the gap: the first encounter ends
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Zone, "Lymhurst");
  EXPECT_EQ(ended[0].StartedAt, start);
  EXPECT_FALSE(ended[0].Meter.Active);
  // The first encounter lasted from 0 s to 3 s. Entity 2 sorts first with 50 damage, and entity 1
  // follows with 30 damage and 12 healing.
  EXPECT_EQ(ended[0].Meter.DurationSeconds, 3);
  ASSERT_EQ(ended[0].Meter.Participants.size(), 2u);
  EXPECT_EQ(ended[0].Meter.Participants[0].Name, "entity:2");
  EXPECT_EQ(ended[0].Meter.Participants[1].HealingDone, 12);

  tracker.EndActive();  // the program stops
  // With no active encounter left, the second EndActive reports nothing.
  tracker.EndActive();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1].Zone, "Martlock");
  EXPECT_EQ(ended[1].Meter.Participants.at(0).DamageDealt, 7);

  clock.Advance(1s);
  health(1, -4);  // after the end, activity opens a new encounter
  // Reset reports the open encounter once; the next Reset has nothing left to report.
  tracker.Reset();
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[2].Meter.Participants.at(0).DamageDealt, 4);
  tracker.Reset();
  EXPECT_EQ(ended.size(), 3u);
}

TEST_F(CombatTest, JsonKeys) {
  Name(1, "Ann");
  Health(1, F(-10));
  Fame(20000);
  Silver(30000);
  nlohmann::json j = combat.Snapshot();
  // Fame 20000 and silver 30000 become 2 and 3. The duration and the DPS divisor both take their
  // one-second minimum. The zone is empty because this tracker has no zone source.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"encounters":[{"number":1,"durationSeconds":1,"active":true,
      "fame":2,"silver":3,"participants":[{"name":"Ann","damageDealt":10,"healingDone":0,"dps":10.0,
      "isParty":false}],"zone":"","startedAt":")" + state::FormatTime(clock.Now()) + R"("}]})"));

  // The 750 ms do not appear in the expected text, so the time is written to whole seconds.
  DungeonEvent e{5, 7, WallTime(std::chrono::seconds(1'800'000'000)) + 750ms};
  EXPECT_EQ(nlohmann::json(e), nlohmann::json::parse(R"({"fame":5,"silver":7,"at":"2027-01-15T08:00:00Z"})"));
}

}  // namespace
}  // namespace orv::trackers
