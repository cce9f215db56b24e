/*
 * Exercises State: its setters, which of them push a snapshot to the OnChange callback, the
 * in-game windows measured by a FakeClock, the per-region character records, and behaviour under
 * concurrent writers. The fixture registers a callback that appends each snapshot under mu_. Take
 * drains the list, so each check sees only the notifications since the previous drain. The two
 * concurrency tests build their own State, one with a fake clock and one with the real clock.
 */
#include "state/state.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace orv::state {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const config::Server kAmericas{1, "Americas", {"192.0.2"}};
const config::Server kEurope{3, "Europe", {"198.18.0"}};

class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    st_.OnChange([this](const state::Snapshot& s) {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    });
  }

  // Notifications delivered since the last call.
  std::vector<state::Snapshot> Take() {
    std::lock_guard lk(mu_);
    // std::exchange returns what seen_ held and leaves it empty, so a bare Take() discards earlier
    // notifications before a check.
    return std::exchange(seen_, {});
  }

  FakeClock clock_;
  // st_ is built from clock_. Members are initialised in declaration order, so clock_ must stay
  // above it.
  State st_{clock_};
  std::mutex mu_;
  std::vector<state::Snapshot> seen_;  // guarded by mu_
};

TEST_F(StateTest, FreshState) {
  state::Snapshot s = st_.Snapshot();
  EXPECT_EQ(s, state::Snapshot{});
  EXPECT_FALSE(s.LastPacket.has_value());
  EXPECT_FALSE(st_.Server().has_value());
  EXPECT_EQ(st_.Location(), state::Location{});
  EXPECT_FALSE(st_.UserObjectID().has_value());
  EXPECT_FALSE(st_.InGame());
  EXPECT_FALSE(st_.OkToUpload());
  EXPECT_TRUE(st_.Characters().empty());
  // Constructing a State and registering the callback pushes nothing.
  EXPECT_TRUE(Take().empty());
}

// Each step runs in order on one state; `notifies` is whether it must push a snapshot.
struct Step {
  const char* what;
  std::function<void(State&, FakeClock&)> run;
  bool notifies;
};

TEST_F(StateTest, WhichChangesNotify) {
  // Packet rules traced by the steps: the first packet notifies, and packets at +2 s and after 11
  // s of silence do not. A gap of 61 s or exactly 60 s notifies, while 60 s minus 1 ms does not.
  // Region and location notify only when their ID changes, not when only the name does.
  // SetUserObjectID never notifies. SetListening notifies even when the value is unchanged.
  // RecordCharacter notifies on every named call and ignores an empty name.
  const std::vector<Step> steps = {
      {"first packet", [](State& s, FakeClock&) { s.MarkPacket(); }, true},
      {"packet 2 s later", [](State& s, FakeClock& c) { c.Advance(seconds(2)); s.MarkPacket(); }, false},
      {"packet after 11 s of silence", [](State& s, FakeClock& c) { c.Advance(seconds(11)); s.MarkPacket(); }, false},
      {"packet after 61 s of silence", [](State& s, FakeClock& c) { c.Advance(seconds(61)); s.MarkPacket(); }, true},
      {"packet exactly 60 s later", [](State& s, FakeClock& c) { c.Advance(seconds(60)); s.MarkPacket(); }, true},
      {"packet just under 60 s later",
       [](State& s, FakeClock& c) { c.Advance(seconds(60) - milliseconds(1)); s.MarkPacket(); }, false},
      {"first region", [](State& s, FakeClock&) { s.SetServer(kAmericas); }, true},
      {"same region ID, other record",
       [](State& s, FakeClock&) { s.SetServer({1, "Americas East", {"10.0.0"}}); }, false},
      {"other region", [](State& s, FakeClock&) { s.SetServer(kEurope); }, true},
      {"encrypted", [](State& s, FakeClock&) { s.SetEncrypted(true); }, true},
      {"encrypted again", [](State& s, FakeClock&) { s.SetEncrypted(true); }, false},
      {"not encrypted", [](State& s, FakeClock&) { s.SetEncrypted(false); }, true},
      {"first location", [](State& s, FakeClock&) { s.SetLocation("3005", "Central"); }, true},
      {"same ID, new name", [](State& s, FakeClock&) { s.SetLocation("3005", "Central City"); }, false},
      {"new location", [](State& s, FakeClock&) { s.SetLocation("7", "Royal"); }, true},
      {"player name", [](State& s, FakeClock&) { s.SetPlayerName("Alice"); }, true},
      {"same player name", [](State& s, FakeClock&) { s.SetPlayerName("Alice"); }, false},
      {"object ID", [](State& s, FakeClock&) { s.SetUserObjectID(42); }, false},
      {"listening", [](State& s, FakeClock&) { s.SetListening(true); }, true},
      {"listening again", [](State& s, FakeClock&) { s.SetListening(true); }, true},
      {"character", [](State& s, FakeClock&) { s.RecordCharacter("Alice", 12); }, true},
      {"same character again", [](State& s, FakeClock&) { s.RecordCharacter("Alice", 12); }, true},
      {"character without name", [](State& s, FakeClock&) { s.RecordCharacter("", 12); }, false},
  };
  for (const Step& step : steps) {
    step.run(st_, clock_);
    // Take runs after every step, so each count covers only that step.
    EXPECT_EQ(Take().size(), step.notifies ? 1u : 0u) << step.what;
  }
}

// The setters that push nothing still store their value: the getters and the next snapshot show
// the later region and location names.
TEST_F(StateTest, SilentChangesAreStillStored) {
  st_.SetServer(kAmericas);
  st_.SetServer({1, "Americas East", {"10.0.0"}});
  st_.SetLocation("3005", "Central");
  st_.SetLocation("3005", "Central City");
  st_.SetUserObjectID(-7);
  Take();

  EXPECT_EQ(st_.Server()->Name, "Americas East");
  EXPECT_EQ(st_.Location(), (state::Location{"3005", "Central City"}));
  EXPECT_EQ(st_.UserObjectID(), std::optional<std::int64_t>(-7));
  // The object ID is also readable through a const LocalPlayer reference bound to the same state.
  const LocalPlayer& local = st_;
  EXPECT_EQ(local.UserObjectID(), std::optional<std::int64_t>(-7));
  EXPECT_EQ(st_.Snapshot().LocationName, "Central City");
  EXPECT_EQ(st_.Snapshot().ServerName, "Americas East");
}

TEST_F(StateTest, NotifiedSnapshotShowsTheChange) {
  st_.SetListening(true);
  clock_.Advance(seconds(1));
  st_.MarkPacket();
  auto got = Take();
  // Each notification carries the state just after its own change. The listening change comes
  // before any packet, so its InGame is false. The packet's snapshot has InGame true and
  // LastPacket equal to the clock's now.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].Listening);
  EXPECT_FALSE(got[0].InGame);
  EXPECT_TRUE(got[1].InGame);
  EXPECT_EQ(got[1].LastPacket, std::optional<WallTime>(clock_.Now()));
}

// Uploads need traffic of the last 10 s; the snapshot shown to the user
// keeps "in game" for 60 s, so that a player standing still does not flicker.
TEST_F(StateTest, OkToUploadFollowsTenSecondsAndTheShownStatusSixty) {
  st_.SetLocation("3005", "Central");
  st_.MarkPacket();
  EXPECT_TRUE(st_.InGame());
  // InGame alone is not enough: OkToUpload also needs a region, and the next test shows it needs a
  // location too.
  EXPECT_FALSE(st_.OkToUpload()) << "no region yet";

  st_.SetServer(kEurope);
  EXPECT_TRUE(st_.OkToUpload());

  clock_.Advance(seconds(10) - milliseconds(1));
  EXPECT_TRUE(st_.InGame());
  EXPECT_TRUE(st_.OkToUpload());
  EXPECT_TRUE(st_.Snapshot().InGame);

  clock_.Advance(milliseconds(1));  // exactly 10 s: traffic is stale
  EXPECT_FALSE(st_.InGame());
  EXPECT_FALSE(st_.OkToUpload());
  EXPECT_TRUE(st_.Snapshot().InGame);

  clock_.Advance(seconds(50) - milliseconds(1));
  EXPECT_TRUE(st_.Snapshot().InGame);
  clock_.Advance(milliseconds(1));  // exactly 60 s: out of game
  EXPECT_FALSE(st_.Snapshot().InGame);
  // The three notifications come from the location, the first packet and the region. Going stale
  // at 10 s and leaving the game at 60 s push nothing; they are seen only when a reader asks.
  EXPECT_EQ(Take().size(), 3u) << "the lapse itself is not pushed";

  // A new packet restores upload at once, with region and location still set.
  st_.MarkPacket();
  EXPECT_TRUE(st_.OkToUpload());
}

TEST_F(StateTest, OkToUploadNeedsALocation) {
  st_.SetServer(kEurope);
  st_.MarkPacket();
  EXPECT_FALSE(st_.OkToUpload());
  st_.SetLocation("3005", "Central");
  EXPECT_TRUE(st_.OkToUpload());
}

TEST_F(StateTest, InGameIgnoresWallClockChanges) {
  st_.MarkPacket();
  // After the clock goes back an hour and then forward two, InGame is still true. The silence is
  // therefore not measured as the difference of Now() values.
  clock_.SetNow(clock_.Now() - std::chrono::hours(1));  // the user sets the clock back
  EXPECT_TRUE(st_.InGame());
  clock_.SetNow(clock_.Now() + std::chrono::hours(2));
  EXPECT_TRUE(st_.InGame());
}

TEST_F(StateTest, CharactersPerRegionNewestFirst) {
  // Trace: Alice 12 is recorded with no region (ServerID 0, empty name) at t0. Alice 13 is
  // recorded in Europe at t0+1 and Bob at t0+2. Newest first, that gives Bob, Alice 13, Alice 12.
  st_.RecordCharacter("Alice", 12);
  clock_.Advance(seconds(1));
  st_.SetServer(kEurope);
  st_.RecordCharacter("Alice", 13);
  clock_.Advance(seconds(1));
  st_.RecordCharacter("Bob", 5);

  auto chars = st_.Characters();
  ASSERT_EQ(chars.size(), 3u);
  EXPECT_EQ(chars[0].Name, "Bob");
  EXPECT_EQ(chars[1], (Character{"Alice", 13, 3, "Europe", clock_.Now() - seconds(1)}));
  EXPECT_EQ(chars[2], (Character{"Alice", 12, 0, "", clock_.Now() - seconds(2)}));

  // A later join in the same region replaces that region's record.
  clock_.Advance(seconds(1));
  // Alice 20 at t0+3 replaces the Europe record of Alice rather than adding one. The count stays
  // 3, and the region-less Alice 12 stays last.
  st_.RecordCharacter("Alice", 20);
  chars = st_.Characters();
  ASSERT_EQ(chars.size(), 3u);
  EXPECT_EQ(chars[0], (Character{"Alice", 20, 3, "Europe", clock_.Now()}));
  EXPECT_EQ(chars[2].ServerID, 0);
}

TEST_F(StateTest, CharactersMadeAtTheSameInstantKeepRecordOrder) {
  st_.SetServer(kEurope);
  // All five records share one instant. A, B, C, D in record order read newest first as D, C, B,
  // A. Re-recording B moves it to the front: B, D, C, A.
  for (const char* name : {"A", "B", "C", "D"}) st_.RecordCharacter(name, 1);
  st_.RecordCharacter("B", 2);
  std::vector<std::string> names;
  for (const auto& c : st_.Characters()) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "D", "C", "A"}));
}

TEST_F(StateTest, ClearedCallbackIsNotCalled) {
  // A null callback clears the one the fixture registered, so later changes call nothing.
  st_.OnChange(nullptr);
  st_.SetListening(true);
  EXPECT_TRUE(Take().empty());
}

// The callback runs with no lock held: it may read and even write the state.
TEST(StateConcurrency, CallbackMayCallBackIntoTheState) {
  FakeClock clock;
  State st(clock);
  int calls = 0;
  // Only SetListening and RecordCharacter notify. SetUserObjectID inside the callback does not
  // notify again, so calls is 2 and the last ID written is 2.
  st.OnChange([&](const state::Snapshot& s) {
    ++calls;
    EXPECT_EQ(st.Snapshot().Listening, s.Listening);
    (void)st.Characters();
    (void)st.OkToUpload();
    st.SetUserObjectID(calls);  // takes the write lock
  });
  st.SetListening(true);
  st.RecordCharacter("Alice", 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(st.UserObjectID(), std::optional<std::int64_t>(2));
}

// Writers on several threads, each snapshot consistent in itself.
TEST(StateConcurrency, SnapshotsAreConsistentUnderConcurrentWriters) {
  State st;  // real clock: only the lock behaviour matters here
  std::atomic<int> bad{0};
  std::atomic<int> calls{0};
  // Each snapshot must pair the ID and name from one write. A location ID is t*kRounds+i with the
  // name "name-" plus that ID. A server ID is t+1 with the name "region-" plus that number.
  st.OnChange([&](const state::Snapshot& s) {
    ++calls;
    // Location ID and name are always written together.
    if (s.LocationName != "name-" + s.LocationID && !s.LocationID.empty()) ++bad;
    if (s.ServerID != 0 && s.ServerName != "region-" + std::to_string(s.ServerID)) ++bad;
    (void)st.Snapshot();
  });

  constexpr int kRounds = 2000;
  {
    // A jthread joins when destroyed, so leaving this block waits for every writer before the
    // checks run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&st, t] {
        for (int i = 0; i < kRounds; ++i) {
          std::string id = std::to_string(t * kRounds + i);
          st.SetLocation(id, "name-" + id);
          st.SetServer({t + 1, "region-" + std::to_string(t + 1), {}});
          st.MarkPacket();
          st.SetEncrypted(i % 2 == 0);
          st.RecordCharacter("c" + std::to_string(t), i);
          (void)st.OkToUpload();
          (void)st.Characters();
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
  // At least two notifications per round per thread. Location IDs are unique across threads and
  // rounds, so every SetLocation changes the ID, and every named RecordCharacter notifies: 4 ×
  // 2000 × 2 = 16000.
  EXPECT_GE(calls.load(), 4 * kRounds * 2);  // every location change and character record
  // Regions change under the writers' feet, so a name may sit under several regions.
  std::set<std::string> names;
  for (const auto& c : st.Characters()) names.insert(c.Name);
  // Exactly four names, c0 to c3, remain.
  EXPECT_EQ(names.size(), 4u);
}

}  // namespace
}  // namespace orv::state
