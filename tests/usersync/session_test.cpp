/*
 * Tests SessionManager against the fake service, with a fake clock driving its tick loop. Start
 * posts session/start in the background and adopts the returned id. End closes a confirmed session
 * by id, or sends an end-all for its kind when no id is known. Run starts a loop that ticks every
 * kSessionTick, sending heartbeats and ending idle sessions. Tests wait for PendingRequests() to
 * reach zero to know background requests are done, and for a clock sleeper before moving time.
 */
#include "usersync/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "harness.h"

namespace orv::usersync {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class SessionTest : public Harness {
 protected:
  // The server id is read from an atomic on every start, so a test can change it; the player name
  // is always "Alice".
  void SetUp() override {
    Harness::SetUp();
    SessionManager::Options opts;
    opts.clock = &clock;
    mgr = std::make_unique<SessionManager>(
        svc.baseURL(), tokens(), [this] { return serverID.load(); },
        [this] { return std::string("Alice"); }, logs.func(), opts);
  }
  void TearDown() override { mgr->Stop(); }

  // Runs one tick of the loop (started with mgr->Run()) and waits for the
  // requests it started.
  void tick() {
    // Waiting for the single sleeper first means the loop is parked on the fake clock when time
    // moves. The second wait needs both the new tick and its requests to be finished.
    const auto n = mgr->Ticks();
    ASSERT_TRUE(eventually([&] { return clock.Sleepers() == 1; }));
    clock.Advance(kSessionTick);
    ASSERT_TRUE(eventually([&] { return mgr->Ticks() == n + 1 && mgr->PendingRequests() == 0; }));
  }
  void settle() { ASSERT_TRUE(eventually([&] { return mgr->PendingRequests() == 0; })); }

  std::atomic<int> serverID{3};
  std::unique_ptr<SessionManager> mgr;
};

// The fake hands out ids from 1. The start body has the keys kind, serverId and playerName, in
// that order.
TEST_F(SessionTest, StartSendsKindServerAndPlayerAndAdoptsTheId) {
  mgr->Start("gathering");
  ASSERT_TRUE(eventually([&] { return mgr->CurrentID("gathering") == 1; }));
  settle();  // the id is adopted just before the log line is written
  const json start = received("session/start").at(0);
  EXPECT_EQ(start["rawBody"], R"({"kind":"gathering","serverId":3,"playerName":"Alice"})");
  EXPECT_EQ(start["headers"]["Authorization"], "Bearer " + token);
  EXPECT_EQ(start["headers"]["User-Agent"], "OrvaneMarketVoruViruva");
  EXPECT_EQ(start["headers"]["Content-Type"], "application/json");
  EXPECT_TRUE(logs.has("Opened gathering session #1 on your account."));
  EXPECT_TRUE(mgr->Active("gathering"));
  EXPECT_TRUE(mgr->Any());
  EXPECT_FALSE(mgr->Active("loot"));
  EXPECT_EQ(mgr->StartedAt("gathering"), clock.Now());

  // Stopping a confirmed session closes it by id.
  mgr->End("gathering");
  settle();
  // A confirmed session is closed with session/end and its id; no end-all is sent.
  EXPECT_EQ(received("session/end").at(0)["body"], json({{"sessionId", 1}}));
  EXPECT_TRUE(logs.has("Closed gathering session #1."));
  EXPECT_FALSE(mgr->Any());
  EXPECT_EQ(count("session/end-all"), 0u);
}

// Ending before the start reply arrives: no id is known yet, so End sends an end-all for the kind
// and drops the local record at once.
TEST_F(SessionTest, EndBeforeTheStartReplyClosesBothWays) {
  svc.SetDelay("/user/session/start", 60s);  // held until released below
  mgr->Start("loot");
  ASSERT_TRUE(eventually([&] { return arrived("/user/session/start") == 1; }));

  mgr->End("loot");
  ASSERT_TRUE(eventually([&] { return count("session/end-all") == 1; }));
  EXPECT_EQ(received("session/end-all")[0]["body"], json({{"kind", "loot"}}));
  EXPECT_FALSE(mgr->Active("loot"));
  EXPECT_TRUE(eventually([&] { return logs.has("Closed loot session(s) on your account."); }));

  // The start reply arrives late: the session it opened is closed at once.
  svc.SetDelay("/user/session/start", 0ms);
  // The late reply's id 1 is closed by id at once and never logged as opened; the fake ends with
  // one closed session.
  ASSERT_TRUE(eventually([&] { return count("session/end") == 1; }));
  settle();
  EXPECT_EQ(received("session/end")[0]["body"], json({{"sessionId", 1}}));
  EXPECT_EQ(mgr->CurrentID("loot"), 0);
  EXPECT_FALSE(logs.hasPrefix("Opened"));
  const json sessions = svc.UserSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["open"], false);
}

// A second start for the same kind replaces the record. The first reply is stale and its session
// is closed by id, without an end-all.
TEST_F(SessionTest, StartingAgainReplacesTheRecordAndTheStaleReplyClosesItsSession) {
  svc.SetDelay("/user/session/start", 60s);  // both starts wait until released
  mgr->Start("dungeon");
  mgr->Start("dungeon");
  ASSERT_TRUE(eventually([&] { return arrived("/user/session/start") == 2; }));
  svc.SetDelay("/user/session/start", 0ms);
  ASSERT_TRUE(eventually([&] { return count("session/end") == 1; }));
  settle();
  // Only the second record adopts its id; the first one's server session is
  // closed by id, whichever reply came first.
  const auto current = mgr->CurrentID("dungeon");
  EXPECT_NE(current, 0);
  const auto closed = received("session/end")[0]["body"]["sessionId"].get<std::int64_t>();
  EXPECT_NE(closed, current);
  EXPECT_EQ(count("session/end-all"), 0u);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Opened dungeon session #" + std::to_string(current) +
                                                    " on your account."}));
}

TEST_F(SessionTest, HeartbeatsWhileQuietThenIdleEnd) {
  mgr->Start("gathering");
  ASSERT_TRUE(eventually([&] { return mgr->CurrentID("gathering") == 1; }));
  mgr->Run();

  // Start counts as activity at 0 s, so beats go out at 120 and 240. The activity at 300 moves the
  // next beat to 420, then one every 120 s through 1980. The session ends at 2100, 30 minutes
  // after 300.
  std::vector<int> beatsAt;  // seconds since the start at which a heartbeat went out
  int endedAt = 0;
  // The loop stops at the first tick that finds the session gone, or at 2400 s.
  for (int t = 30; t <= 2400 && endedAt == 0; t += 30) {
    const auto before = count("session/heartbeat");
    tick();
    if (count("session/heartbeat") > before) beatsAt.push_back(t);
    if (t == 300) mgr->MarkActivity("gathering");  // an upload after the tick at 5 min
    if (!mgr->Active("gathering")) endedAt = t;
  }

  std::vector<int> want = {120, 240};
  for (int t = 420; t < 2100; t += 120) want.push_back(t);
  EXPECT_EQ(beatsAt, want);
  EXPECT_EQ(endedAt, 2100);  // the first tick 30 minutes after the last activity
  for (const auto& hb : received("session/heartbeat")) EXPECT_EQ(hb["body"], json({{"sessionId", 1}}));
  EXPECT_TRUE(logs.has("Ending idle gathering session (no activity for 30 min)."));
  ASSERT_EQ(count("session/end"), 1u);
  EXPECT_TRUE(logs.has("Closed gathering session #1."));
  // The fake counted the same number of heartbeats for session 1.
  EXPECT_EQ(svc.UserSessions()[0]["heartbeats"], static_cast<int>(want.size()));
}

TEST_F(SessionTest, UnconfirmedSessionGetsNoHeartbeat) {
  // The start reply carries no id, so the session stays unconfirmed with CurrentID 0.
  svc.SetNextSessionId(0);  // the service answers without a session id
  mgr->Start("loot");
  settle();
  EXPECT_EQ(mgr->CurrentID("loot"), 0);
  mgr->Run();
  // Eight ticks make 240 s, past two heartbeat intervals, yet no heartbeat goes out for an
  // unconfirmed session.
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_EQ(arrived("/user/session/heartbeat"), 0u);
  EXPECT_TRUE(mgr->Active("loot"));
}

TEST_F(SessionTest, RegionChangeEndsAllThenRestartsOnTheNewServer) {
  mgr->Start("gathering");
  mgr->Start("loot");
  ASSERT_TRUE(eventually([&] { return mgr->CurrentID("gathering") != 0 && mgr->CurrentID("loot") != 0; }));

  // The first two starts took ids 1 and 2. A region change sends an end-all with an empty body,
  // then restarts each active kind with serverId 5, so the new ids are at least 3.
  serverID = 5;
  mgr->OnRegionChange();
  ASSERT_TRUE(eventually([&] { return count("session/start") == 4; }));
  settle();

  const json all = svc.Received()["received"];
  std::vector<std::string> order;
  for (const auto& r : all) order.push_back(r["topic"]);
  ASSERT_EQ(order, (std::vector<std::string>{"session/start", "session/start", "session/end-all", "session/start",
                                             "session/start"}));
  EXPECT_EQ(all[2]["body"], json::object());
  EXPECT_EQ(all[3]["body"]["serverId"], 5);
  EXPECT_EQ(all[4]["body"]["serverId"], 5);
  std::set<std::string> kinds = {all[3]["body"]["kind"], all[4]["body"]["kind"]};
  EXPECT_EQ(kinds, (std::set<std::string>{"gathering", "loot"}));
  EXPECT_TRUE(logs.has("Closed all sessions on your account."));
  EXPECT_TRUE(logs.has("Region changed \u2014 restarted active sessions on the new server."));
  EXPECT_GE(mgr->CurrentID("gathering"), 3);
  EXPECT_GE(mgr->CurrentID("loot"), 3);
  int open = 0;
  for (const auto& s : svc.UserSessions()) open += s["open"].get<bool>() ? 1 : 0;
  EXPECT_EQ(open, 2);
}

TEST_F(SessionTest, RegionChangeWithoutSessionsAndEndAllWithNothingRunningSendNothing) {
  // With nothing active, neither a region change nor an end-all, for all kinds or for one, sends a
  // request or logs.
  mgr->OnRegionChange();
  mgr->EndAll("");
  mgr->EndAll("loot");
  settle();
  EXPECT_TRUE(svc.Received()["requests"].empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SessionTest, EndAllIsSentBeforeItReturns) {
  mgr->Start("gathering");
  mgr->Start("dungeon");
  settle();
  mgr->EndAll("dungeon");
  // Counted without waiting: EndAll sends on the calling thread. With a kind it ends only that
  // kind, so gathering stays active.
  ASSERT_EQ(count("session/end-all"), 1u);  // no wait: sent on the calling thread
  EXPECT_EQ(received("session/end-all")[0]["body"], json({{"kind", "dungeon"}}));
  EXPECT_TRUE(mgr->Active("gathering"));
  mgr->EndAll();
  ASSERT_EQ(count("session/end-all"), 2u);
  // With no kind the body is an empty object and every session ends.
  EXPECT_EQ(received("session/end-all")[1]["rawBody"], "{}");
  EXPECT_FALSE(mgr->Any());
}

TEST_F(SessionTest, StartWhileSignedOutRunsLocally) {
  // Signed out, Start sends nothing but still records the kind and its start time locally, with id
  // 0.
  signedIn = false;
  mgr->Start("dungeon");
  settle();
  EXPECT_EQ(arrived("/user/session/start"), 0u);
  EXPECT_TRUE(mgr->Active("dungeon"));
  EXPECT_EQ(mgr->CurrentID("dungeon"), 0);
  const auto startedAt = mgr->StartedAt("dungeon");
  ASSERT_TRUE(startedAt.has_value());
  EXPECT_EQ(*startedAt, clock.Now());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  // StartTimesMillis lists all three kinds; inactive ones map to 0, the active one to the fake
  // clock's epoch milliseconds.
  EXPECT_EQ(mgr->StartTimesMillis(),
            (std::map<std::string, std::int64_t>{{"dungeon", ms}, {"gathering", 0}, {"loot", 0}}));
  EXPECT_FALSE(mgr->StartedAt("loot").has_value());

  // Signed in by the time it ends: the end goes out as an end-all for its kind.
  signedIn = true;
  // The session never got an id, so its end is sent as an end-all for the kind even though a token
  // is now present.
  mgr->End("dungeon");
  settle();
  EXPECT_EQ(received("session/end-all").at(0)["body"], json({{"kind", "dungeon"}}));
  EXPECT_EQ(count("session/start"), 0u);
}

TEST_F(SessionTest, FailedRequestsAreLoggedAndLeaveTheSessionUnconfirmed) {
  svc.SetFault("/user/session/start", 503);
  mgr->Start("loot");
  settle();
  // A refused request logs "Session <path> -> <status>" and leaves the session active but
  // unconfirmed.
  EXPECT_TRUE(logs.has("Session /user/session/start -> 503"));
  EXPECT_TRUE(mgr->Active("loot"));
  EXPECT_EQ(mgr->CurrentID("loot"), 0);

  // A transport failure names the path and the cause.
  SessionManager::Options opts;
  opts.clock = &clock;
  // A service that was started and then stopped gives a URL whose requests fail in transport. Null
  // server and player sources are accepted here.
  fake::FakeService gone;
  ASSERT_TRUE(gone.Start().has_value());
  const std::string url = gone.baseURL();
  gone.Stop();
  SessionManager offline(url, tokens(), nullptr, nullptr, logs.func(), opts);
  offline.Start("gathering");
  offline.Stop();
  // Stop waits for requests on the wire, so the failure line is already written when it returns.
  EXPECT_TRUE(logs.hasPrefix("Session /user/session/start failed: "));
  EXPECT_EQ(offline.CurrentID("gathering"), 0);
}

TEST_F(SessionTest, AnEndAnsweredAtLengthIsAnEnd) {
  mgr->Start("gathering");
  ASSERT_TRUE(eventually([&] { return mgr->CurrentID("gathering") == 1; }));
  settle();
  // A 100 KiB reply to the end still counts as a clean close, with no error logged.
  svc.SetLongReplies(100 * 1024);
  mgr->End("gathering");
  settle();
  EXPECT_EQ(count("session/end"), 1u);
  EXPECT_FALSE(logs.hasPrefix("Session /user/session/end"));
  EXPECT_TRUE(logs.has("Closed gathering session #1."));
}

TEST_F(SessionTest, PlayerNameThatIsNotUtf8GivesUpTheStart) {
  SessionManager::Options opts;
  opts.clock = &clock;
  // The raw 0xff byte makes the name invalid UTF-8: the start request is never sent, while the
  // session stays active locally.
  SessionManager odd(svc.baseURL(), tokens(), nullptr, [] { return std::string("Al\xff"); }, logs.func(), opts);
  odd.Start("loot");
  odd.Stop();
  EXPECT_EQ(arrived("/user/session/start"), 0u);
  EXPECT_TRUE(odd.Active("loot"));
  EXPECT_EQ(odd.CurrentID("loot"), 0);
}

TEST_F(SessionTest, StopWaitsForRequestsOnTheWire) {
  svc.SetDelay("/user/session/start", 60s);
  mgr->Start("gathering");
  ASSERT_TRUE(eventually([&] { return arrived("/user/session/start") == 1; }));
  // The release runs alongside Stop, which returns only after the held start reply arrives and its
  // id is adopted and logged.
  std::jthread release([this] { svc.SetDelay("/user/session/start", 0ms); });
  mgr->Stop();
  EXPECT_EQ(mgr->PendingRequests(), 0u);
  EXPECT_TRUE(logs.has("Opened gathering session #1 on your account."));
}

}  // namespace
}  // namespace orv::usersync
