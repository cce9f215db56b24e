/*
 * Tests for the Engine, built with a fake clock and a fake capture backend whose shared FakeWorld
 * lets a test script device lists, errors and blocking. Traffic is made with the photon wire
 * builders and either injected straight into the engine or pushed through a fake device handle,
 * then checked through the snapshots, the feed, the logs and the callbacks. Some tests cover the
 * limits of the feed and log lists and how the database behaves when it is missing, closed or
 * unusable. Others cover the ordering between StartCapture, StopCapture and Stop across the
 * engine's background start task, so they poll with eventually instead of expecting results at
 * once.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "capture/builders.h"
#include "capture/fake_backend.h"
#include "photon/parser.h"
#include "state/state.h"
#include "store/store.h"
#include "support/wait.h"
#include "photon/wire.h"
#include "state/json.h"
#include "support/fake_clock.h"
#include "support/wait.h"
#include "trackers/party.h"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using namespace orv::photon::wire;
using orv::testing::eventually;
using capture::testing::FakeBackend;
using capture::testing::FakeWorld;

// With no start delay, capture begins as soon as Start is called; port 9 on loopback gives uploads
// an address that leads nowhere.
config::Config testConfig() {
  config::Config cfg = config::Default();
  cfg.NetworkStartDelaySecs = 0;
  cfg.IngestBaseURL = "http://127.0.0.1:9";  // nothing is sent in these tests
  return cfg;
}

// A Join response naming the player and the zone.
W joinDatagram(const std::string& player, const std::string& location) {
  // Parameter 2 carries the player name and 8 the location, as the later tests read them back as
  // PlayerName and LocationID.
  W body = responseBody(2, 0, tNull(),
                        params({{0, tInt(77)}, {2, tString(player)}, {8, tString(location)}, {253, tShort(2)}}));
  return datagram({reliable(message(3, body))});
}

W eventDatagram(std::int16_t code) {
  // The code goes both into the event body's code byte and into parameter 252.
  return datagram({reliable(message(4, eventBody(static_cast<std::uint8_t>(code), params({{252, tShort(code)}}))))});
}

// Binary mode, so the byte-for-byte comparison of the notes file is exact.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and tests apart, and the remove_all clears
    // anything a crashed earlier run left behind.
    dir_ = fs::temp_directory_path() / ("orv-engine-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An empty dbPath means no database at all. The world is shared so a test can script it and
  // inspect it afterwards, and the handle callback is null because these tests never push frames.
  std::unique_ptr<Engine> make(std::string dbPath = {}, std::shared_ptr<FakeWorld> world = nullptr) {
    Engine::Options opts;
    opts.clock = &clock_;
    if (!world) world = std::make_shared<FakeWorld>();
    opts.backend = std::make_unique<FakeBackend>(world, nullptr);
    return std::make_unique<Engine>(nullptr, std::move(dbPath), testConfig(), std::move(opts));
  }

  FakeClock clock_;
  fs::path dir_;
};

TEST_F(EngineTest, FeedKeepsTheLast500OldestFirst) {
  auto e = make();
  std::atomic<int> forwarded{0};
  e->OnFeed([&](const CaptureEvent&) { ++forwarded; });
  const WallTime start = clock_.Now();
  W d = joinDatagram("Alice", "3005");
  // The first push happens at start, before any advance, so the 501 pushes carry times from start
  // to start+500s; the oldest is dropped, leaving start+1s to start+500s.
  for (int i = 0; i < 501; ++i) {
    ASSERT_EQ(e->Inject(d), photon::PacketHandled);
    clock_.Advance(std::chrono::seconds(1));
  }
  auto feed = e->Feed();
  ASSERT_EQ(feed.size(), 500u);
  EXPECT_EQ(feed.front().Time, start + std::chrono::seconds(1));  // the second one pushed
  EXPECT_EQ(feed.back().Time, start + std::chrono::seconds(500));
  EXPECT_EQ(feed.front().Kind, "session");
  EXPECT_EQ(forwarded.load(), 501);
}

TEST_F(EngineTest, LogKeepsTheLast1000AndForwardsEachLine) {
  auto e = make();
  std::vector<std::string> seen;
  e->OnLog([&](const LogLine& l) {
    seen.push_back(l.Text);
    EXPECT_FALSE(e->Logs().empty());  // the list is not locked while the callback runs
  });
  for (int i = 0; i < 1001; ++i) e->Log("line " + std::to_string(i));
  auto logs = e->Logs();
  ASSERT_EQ(logs.size(), 1000u);
  EXPECT_EQ(logs.front().Text, "line 1");
  EXPECT_EQ(logs.back().Text, "line 1000");
  EXPECT_EQ(logs.front().Time, clock_.Now());
  EXPECT_EQ(seen.size(), 1001u);
}

TEST_F(EngineTest, WithoutDatabaseListsAreEmptyAndNothingIsLogged) {
  auto e = make();
  EXPECT_TRUE(e->Mails(1000).empty());
  EXPECT_TRUE(e->Trades(1000).empty());
  EXPECT_EQ(e->Store(), nullptr);
  EXPECT_TRUE(e->Logs().empty());
}

TEST_F(EngineTest, DatabaseIsCreatedAndListingErrorsAreLogged) {
  const fs::path db = dir_ / "data" / "client.db";
  auto e = make(db.string());
  ASSERT_NE(e->Store(), nullptr);
  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(e->Mails(1000).empty());
  EXPECT_TRUE(e->Logs().empty());
  // Once the store is closed, each failed listing logs exactly one line, in call order, and still
  // returns an empty list.
  e->Stop();  // closes the database
  EXPECT_TRUE(e->Mails(10).empty());
  EXPECT_TRUE(e->Trades(10).empty());
  auto logs = e->Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].Text.starts_with("ListMails error: ")) << logs[0].Text;
  EXPECT_TRUE(logs[1].Text.starts_with("ListTrades error: ")) << logs[1].Text;
}

TEST_F(EngineTest, UnusableDatabaseIsLoggedAndLeftAlone) {
  const fs::path notDb = dir_ / "notes.db";
  const std::string content = "these are my notes, not a database\n" + std::string(5000, 'x');
  std::ofstream(notDb, std::ios::binary) << content;
  const fs::path folder = dir_ / "folder.db";
  fs::create_directories(folder);

  // Both a file that is not a database and a directory must leave the engine without a store and
  // with one log line.
  for (const fs::path& path : {notDb, folder}) {
    SCOPED_TRACE(path.string());
    {
      auto e = make(path.string());
      EXPECT_EQ(e->Store(), nullptr);
      auto logs = e->Logs();
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_TRUE(logs[0].Text.starts_with("Persistence disabled (db open failed): ")) << logs[0].Text;
      EXPECT_TRUE(e->Mails(1000).empty());
      EXPECT_TRUE(e->Trades(1000).empty());
      EXPECT_EQ(e->Logs().size(), 1u);
      // The rest of the pipeline works.
      EXPECT_EQ(e->Inject(joinDatagram("Alice", "3005")), photon::PacketHandled);
      EXPECT_EQ(e->State().Snapshot().PlayerName, "Alice");
      e->Start();
      e->Stop();
    }
    // Checked after the engine is destroyed, so teardown did not remove the path either.
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_EQ(slurp(notDb), content);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  // No side files with these suffixes may appear next to the notes file.
  for (const char* side : {"notes.db-wal", "notes.db-shm", "notes.db-journal"}) EXPECT_FALSE(fs::exists(dir_ / side));
}

TEST_F(EngineTest, CaptureStartFailureIsLoggedAndReportedOnce) {
  auto world = std::make_shared<FakeWorld>();
  // Makes device enumeration fail, so the start task reports an error instead of capturing.
  world->devicesError = Error(ErrorKind::Unavailable, "no devices here");
  auto e = make({}, world);
  std::mutex mu;
  std::vector<Error> errors;
  e->OnCaptureError([&](const Error& err) {
    std::lock_guard lk(mu);
    errors.push_back(err);
  });
  e->Start();
  // The error arrives from the start task on another thread, hence the polling.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !errors.empty();
  }));
  e->Stop();
  EXPECT_EQ(errors, std::vector<Error>{Error(ErrorKind::Unavailable, "no devices here")});  // the kind kept
  int captureLines = 0;
  for (const auto& l : e->Logs()) {
    if (l.Text.starts_with("Capture error: ")) {
      ++captureLines;
      EXPECT_EQ(l.Text, "Capture error: no devices here");
    }
  }
  EXPECT_EQ(captureLines, 1);
  EXPECT_FALSE(e->Capturing());
}

TEST_F(EngineTest, CaptureStopsAndStartsAgainWhileTheRestRuns) {
  auto world = std::make_shared<FakeWorld>();
  world->devices = {{"eth0", ""}};
  // Written by the backend on the capture thread when it opens the device, and read here once
  // Capturing is true.
  std::atomic<capture::testing::FakeHandle*> handle{nullptr};
  Engine::Options opts;
  opts.clock = &clock_;
  opts.backend = std::make_unique<FakeBackend>(world, [&](capture::testing::FakeHandle* h) { handle = h; });
  Engine e(nullptr, {}, testConfig(), std::move(opts));
  std::atomic<int> listeningChanges{0};
  e.OnState([&](const state::Snapshot&) { ++listeningChanges; });

  e.Start();
  ASSERT_TRUE(eventually([&] { return e.Capturing() && e.State().Snapshot().Listening; }));
  // A frame read from the device goes through the whole pipeline.
  handle.load()->Push(capture::testing::udpFrame(capture::testing::ip(5, 188, 125, 1),
                                                 eventDatagram(photon::ev::NewCharacter).vec()));
  // PacketsSeen reaching 1 shows that the pushed frame passed through decoding and into the
  // handlers.
  ASSERT_TRUE(eventually([&] { return e.PacketsSeen() == 1; }));

  e.StopCapture();
  EXPECT_FALSE(e.Capturing());
  EXPECT_FALSE(e.State().Snapshot().Listening);
  e.StartCapture();
  auto listeningLines = [&] {
    int n = 0;
    for (const auto& l : e.Logs()) n += l.Text.starts_with("Listening for Orvane market traffic on 1 device");
    return n;
  };
  // Two listening lines, one for the first start and one for the restart.
  ASSERT_TRUE(eventually([&] { return listeningLines() == 2; }));
  EXPECT_TRUE(e.Capturing());
  e.Stop();
  EXPECT_FALSE(e.Capturing());
  EXPECT_GT(listeningChanges.load(), 0);
}

TEST_F(EngineTest, StopCaptureRightAfterStartCaptureWins) {
  auto world = std::make_shared<FakeWorld>();
  world->devices = {{"eth0", ""}};
  // The start task usually has not reached the devices when the stop comes.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto e = make({}, world);
    e->StartCapture();
    e->StopCapture();
    EXPECT_FALSE(e->Capturing());
    const std::size_t atStop = e->Logs().size();
    e->Stop();  // lets the start task finish
    const auto logs = e->Logs();
    for (std::size_t k = atStop; k < logs.size(); ++k) {
      EXPECT_FALSE(logs[k].Text.starts_with("Listening for") || logs[k].Text == "Stopped listening.")
          << "capture started after the stop: " << logs[k].Text;
    }
    std::lock_guard lk(world->mu);
    // A handle the late start task may have opened must be closed again by the time Stop returns.
    EXPECT_EQ(world->openHandles, 0);
  }
}

TEST_F(EngineTest, StartCaptureNeverWaitsForAnEarlierStart) {
  auto world = std::make_shared<FakeWorld>();
  world->devices = {{"eth0", ""}};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;    // guarded by gateMu
  int enumerations = 0; // guarded by gateMu
  // Each enumeration counts itself, wakes the waiting test, then blocks until release opens the
  // gate.
  world->onDevices = [&] {
    std::unique_lock lk(gateMu);
    ++enumerations;
    gateCv.notify_all();
    gateCv.wait_for(lk, std::chrono::seconds(30), [&] { return open; });  // the bound only guards a hang
  };
  auto release = [&] {
    std::lock_guard lk(gateMu);
    open = true;
    gateCv.notify_all();
  };
  auto e = make({}, world);
  e->StartCapture();  // its task waits in the device enumeration
  {
    std::unique_lock lk(gateMu);
    // Waits until the first start task is blocked inside the enumeration before stopping it.
    gateCv.wait(lk, [&] { return enumerations == 1; });
  }
  e->StopCapture();
  std::atomic<bool> returned{false};
  // The second start runs on its own thread, so if it blocked on the gated first task the test
  // body could still observe that and release the gate.
  std::thread page([&] {
    e->StartCapture();  // the user presses Start again while the first start is still under way
    returned = true;
  });
  const bool atOnce = eventually([&] { return returned.load(); });
  // Released only after the measurement, since releasing earlier would let a waiting StartCapture
  // return and hide the wait.
  release();
  page.join();
  EXPECT_TRUE(atOnce) << "StartCapture waited for the earlier start task";
  EXPECT_TRUE(e->Capturing());
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : e->Logs()) {
      if (l.Text.starts_with("Listening for Orvane market traffic on 1 device")) return true;
    }
    return false;
  }));
  e->Stop();
  std::lock_guard lk(gateMu);
  // The first task was already inside the enumeration and the second enumerates afresh, which
  // makes two.
  EXPECT_EQ(enumerations, 2);
}

TEST_F(EngineTest, InjectCountsMessagesAndMarksTheSessionAlive) {
  auto e = make();
  std::vector<state::Snapshot> states;
  e->OnState([&](const state::Snapshot& s) { states.push_back(s); });
  EXPECT_FALSE(e->State().InGame());
  EXPECT_EQ(e->Inject(eventDatagram(photon::ev::NewCharacter)), photon::PacketHandled);
  EXPECT_EQ(e->PacketsSeen(), 1);
  EXPECT_TRUE(e->State().InGame());
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.back().InGame);

  // An acknowledgement carries no message; an encrypted datagram does not
  // touch the flag when injected.
  EXPECT_EQ(e->Inject(datagram({ack()})), photon::PacketIgnored);
  EXPECT_EQ(e->Inject(datagram({reliable(W{0xF3, 0x83, 1, 2, 3})})), photon::PacketEncrypted);
  EXPECT_FALSE(e->State().Snapshot().HasEncryptedData);
  EXPECT_EQ(e->PacketsSeen(), 1);
}

TEST_F(EngineTest, JoinReachesTheJoinHandlerBeforeThePartyTracker) {
  auto e = make();
  std::vector<std::string> nameSeenByParty;
  // The callback reads the player name at the moment the party changes, so seeing "Alice" proves
  // the join handler had already updated the state.
  e->Party().OnChange([&] { nameSeenByParty.push_back(e->State().Snapshot().PlayerName); });
  EXPECT_EQ(e->Inject(joinDatagram("Alice", "3005")), photon::PacketHandled);
  EXPECT_EQ(nameSeenByParty, std::vector<std::string>{"Alice"});
  EXPECT_EQ(e->Party().Snapshot().Members.size(), 1u);
  EXPECT_EQ(e->State().Snapshot().LocationID, "3005");
  ASSERT_EQ(e->Feed().size(), 1u);
  EXPECT_EQ(e->Feed()[0].Kind, "session");
}

TEST(EngineJson, LogLineAndCaptureEvent) {
  // 1,800,000,000 seconds plus 250 ms, so the formatted time must keep the fractional ".25".
  const WallTime t = WallTime(std::chrono::seconds(1'800'000'000)) + std::chrono::milliseconds(250);
  nlohmann::json log = LogLine{t, "Stopped listening."};
  EXPECT_EQ(log["text"], "Stopped listening.");
  // A log line serializes to exactly two keys, time and text.
  EXPECT_EQ(log.size(), 2u);
  nlohmann::json ev = CaptureEvent{t, "offers", "12 sell orders", 12};
  EXPECT_EQ(ev["kind"], "offers");
  EXPECT_EQ(ev["detail"], "12 sell orders");
  EXPECT_EQ(ev["count"], 12);
  EXPECT_EQ(ev.size(), 4u);
  // An entry about one item names it by its unique name.
  nlohmann::json loot = CaptureEvent{t, "loot", "Ann: Bag", 2, "T4_BAG"};
  EXPECT_EQ(loot["itemId"], "T4_BAG");
  EXPECT_EQ(loot.size(), 5u);
  for (const auto& j : {log, ev}) {
    const std::string time = j["time"];
    EXPECT_EQ(time, state::FormatTime(t));
    EXPECT_NE(time.find(".25"), std::string::npos) << time;
  }
}

}  // namespace
}  // namespace orv::engine
