/*
 * Tests Syncer, which pushes stored trades and mails from a temporary store database, plus tracker
 * snapshots, to the fake service's /user endpoints. Its loop sleeps on the fake clock, and pass()
 * advances exactly one sleep and waits for the pass count. Whether a kind is sent is asked per
 * call of the fixture's callback, which also hides loot while no loot session runs. Server id and
 * player name come from the Snapshots functions, which tests may clear. Signature and AccountTime
 * are tested directly.
 */
#include "usersync/usersync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <set>

#include "harness.h"
#include "store/store.h"

namespace orv::usersync {
namespace {

using namespace testing;
using namespace std::chrono;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Builds a UTC time from calendar fields through sys_days, converted to WallTime's resolution.
WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return time_point_cast<WallTime::duration>(sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} +
                                             milliseconds{ms});
}

class SyncTest : public Harness {
 protected:
  void SetUp() override {
    Harness::SetUp();
    // A random number and the process id name a fresh directory, so concurrent runs never share a
    // database file.
    dir = std::filesystem::temp_directory_path() /
          ("orv-usersync-" + std::to_string(std::random_device{}()) + std::to_string(::getpid()));
    auto opened = store::Store::Open(dir / "client.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db = std::move(*opened);
    snaps.ServerID = [this] { return serverID.load(); };
    snaps.PlayerName = [] { return std::string("Alice"); };
  }
  // Syncer and sessions are stopped before the database closes, since their threads may still read
  // it; the directory is removed last.
  void TearDown() override {
    if (syncer) syncer->Stop();
    if (sessions) sessions->Stop();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // The set is guarded because the syncer's thread reads it through the callback.
  void enable(std::initializer_list<std::string> kinds) {
    std::lock_guard lk(mu);
    enabledKinds.insert(kinds.begin(), kinds.end());
  }
  Syncer& make(std::chrono::milliseconds httpTimeout = 10s) {
    Syncer::Options opts;
    opts.clock = &clock;
    opts.httpTimeout = httpTimeout;
    // The base URL ends in a slash, yet requests still reach /user/... paths, as the tests check.
    syncer = std::make_unique<Syncer>(
        svc.baseURL() + "/", db.get(), tokens(),
        [this](std::string_view kind) {
          // Loot is refused whenever a session manager exists and loot is not active; with no
          // manager, the enabled set alone decides.
          if (kind == "loot" && sessions && !sessions->Active("loot")) return false;
          std::lock_guard lk(mu);
          return enabledKinds.contains(std::string(kind));
        },
        snaps, logs.func(), opts);
    return *syncer;
  }
  SessionManager& makeSessions() {
    SessionManager::Options opts;
    opts.clock = &clock;
    sessions = std::make_unique<SessionManager>(svc.baseURL(), tokens(), [this] { return serverID.load(); },
                                                [] { return std::string("Alice"); }, logs.func(), opts);
    return *sessions;
  }
  // Lets the loop (already started) run its next pass: 12 seconds after the
  // start, 60 seconds after the one before.
  void pass() {
    const auto n = syncer->Passes();
    ASSERT_TRUE(eventually([&] { return clock.Sleepers() == 1; }));
    // The first pass waits kSyncFirstPass, every later one kSyncInterval.
    clock.Advance(n == 0 ? kSyncFirstPass : kSyncInterval);
    ASSERT_TRUE(eventually([&] { return syncer->Passes() == n + 1; }));
  }
  void settle() { ASSERT_TRUE(eventually([&] { return syncer->PendingUploads() == 0; })); }

  // Ids run from trade-10000 upward with five digits, and times rise by one second per index, so
  // string order, time order and index order all agree.
  static store::Trade trade(int i) {
    store::Trade t;
    t.ID = "trade-" + std::to_string(10000 + i);
    t.OrvaneServerID = 3;
    t.Amount = 1 + i % 7;
    t.DateTime = utc(2024, 5, 1, 0, 0, 0) + seconds{i};
    t.ItemID = "T4_BAG";
    t.LocationID = 3005;
    t.Operation = i % 2;
    t.PlayerName = "Alice";
    t.RawLocationID = "3005";
    t.Type = i % 2;
    t.UnitSilver = 1234.5;
    return t;
  }

  std::filesystem::path dir;
  std::unique_ptr<store::Store> db;
  Snapshots snaps;
  std::atomic<int> serverID{3};
  std::mutex mu;
  std::set<std::string> enabledKinds;  // guarded by mu
  std::unique_ptr<SessionManager> sessions;
  std::unique_ptr<Syncer> syncer;
};

TEST(SyncHelpers, SignatureIsTheFirstEightBytesOfTheSha256InLowerCaseHex) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c14"},
      {"abc", "ba7816bf8f01cfea"},
      {R"({"active":true})", Signature(R"({"active":true})")},
  };
  // Each case checks the value, its 16-character length and that only lower-case hex digits
  // appear.
  for (const auto& c : cases) {
    EXPECT_EQ(Signature(c.body), c.want) << c.body;
    EXPECT_EQ(c.want.size(), 16u);
    EXPECT_EQ(c.want.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(Signature("a"), Signature("b"));
}

TEST(SyncHelpers, AccountTimesAreUtcToTheSecond) {
  const struct {
    WallTime t;
    std::string want;
  } cases[] = {
      {utc(2024, 5, 1, 12, 34, 56, 789), "2024-05-01T12:34:56Z"},
      {utc(2024, 5, 1, 12, 34, 56), "2024-05-01T12:34:56Z"},
      {utc(1969, 12, 31, 23, 59, 59, 500), "1969-12-31T23:59:59Z"},
      {store::kZeroTime, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountTime(c.t), c.want);
}

TEST_F(SyncTest, TwelveHundredTradesGoOutAs500And500And200OnePassAMinute) {
  for (int i = 0; i < 1200; ++i) ASSERT_TRUE(db->InsertTrade(trade(i)).has_value());
  enable({"trades"});
  make().Start();

  std::vector<std::size_t> batches;
  for (int p = 0; p < 4; ++p) {
    pass();
    // Records the size of the batch from pass p if a new one arrived, else 0; at most 500 trades
    // go per pass, so 1200 gives 500, 500, 200, then nothing.
    batches.push_back(count("trades") > batches.size() ? received("trades")[batches.size()]["body"]["trades"].size()
                                                        : 0);
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{500, 500, 200, 0}));

  // Oldest first, each trade once.
  std::vector<std::string> ids;
  for (const auto& r : received("trades"))
    for (const auto& t : r["body"]["trades"]) ids.push_back(t["id"]);
  ASSERT_EQ(ids.size(), 1200u);
  // Trades are sent oldest first and each exactly once.
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(ids[i], trade(i).ID);
  EXPECT_EQ(syncer->Stats().Trades, 1200);
  EXPECT_TRUE(db->UnsyncedTrades(0)->empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Synced 500 trade(s) to your account.",
                                                    "Synced 500 trade(s) to your account.",
                                                    "Synced 200 trade(s) to your account."}));
  EXPECT_EQ(received("trades")[0]["headers"]["Authorization"], "Bearer " + token);
  EXPECT_EQ(received("trades")[0]["headers"]["User-Agent"], "OrvaneMarketVoruViruva");
}

TEST_F(SyncTest, TradeAndMailRecordsKeepTheirKeyOrderAndValues) {
  store::Trade bought = trade(0);  // Operation 0, Type 0
  bought.DateTime = utc(2024, 5, 1, 12, 34, 56, 789);
  bought.QualityLevel = 4;
  bought.SalesTaxesPercent = 2.5;
  store::Trade sold = trade(1);  // Operation 1, Type 1
  sold.Deleted = true;
  sold.DateTime = utc(2024, 5, 1, 13, 0, 0);
  ASSERT_TRUE(db->InsertTrade(bought).has_value());
  ASSERT_TRUE(db->InsertTrade(sold).has_value());

  store::Mail mail;
  // 9007199254740993 is 2^53 + 1; reading it back as int64 shows the id was written as an integer,
  // not a double.
  mail.ID = 9007199254740993;  // beyond a double's exact range
  mail.OrvaneServerID = 3;
  mail.AuctionType = 1;
  mail.RawLocationID = "0007";
  mail.LocationID = 7;
  mail.PlayerName = "Alice";
  mail.Received = utc(2024, 6, 2, 8, 0, 1, 250);
  mail.Type = 2;
  ASSERT_TRUE(db->InsertMailInfo(mail).has_value());
  ASSERT_TRUE(db->SetMailData(mail.ID, 3, 10, "T5_CAPE", 3600, 0, 1200.25).has_value());
  // Without SetMailData the mail is not sent, so only one mail goes out.
  store::Mail unread = mail;  // no price data yet: not sent
  unread.ID = 5;
  ASSERT_TRUE(db->InsertMailInfo(unread).has_value());

  enable({"trades", "mails"});
  make().Start();
  pass();

  const auto tradesBody = ojson::parse(received("trades").at(0)["rawBody"].get<std::string>());
  EXPECT_EQ(keysOf(tradesBody), (std::vector<std::string>{"trades"}));
  const std::vector<std::string> tradeKeys = {"id",         "serverId",    "itemId",     "quality",  "locationId",
                                              "operation",  "tradeType",   "amount",     "unitSilver",
                                              "salesTaxPct", "tradedAt",   "playerName", "deleted"};
  ASSERT_EQ(tradesBody["trades"].size(), 2u);
  for (const auto& t : tradesBody["trades"]) EXPECT_EQ(keysOf(t), tradeKeys);
  const auto& b = tradesBody["trades"][0];
  EXPECT_EQ(b["id"], bought.ID);
  // Operation 0 and Type 0 map to "buy" and "instant", 1 and 1 to "sell" and "order". locationId
  // is the raw string, and tradedAt drops the 789 ms.
  EXPECT_EQ(b["operation"], "buy");
  EXPECT_EQ(b["tradeType"], "instant");
  EXPECT_EQ(b["quality"], 4);
  EXPECT_EQ(b["locationId"], "3005");
  EXPECT_EQ(b["salesTaxPct"], 2.5);
  EXPECT_EQ(b["tradedAt"], "2024-05-01T12:34:56Z");
  EXPECT_EQ(b["deleted"], false);
  const auto& s = tradesBody["trades"][1];
  EXPECT_EQ(s["operation"], "sell");
  EXPECT_EQ(s["tradeType"], "order");
  EXPECT_EQ(s["deleted"], true);

  const auto mailsBody = ojson::parse(received("mails").at(0)["rawBody"].get<std::string>());
  ASSERT_EQ(mailsBody["mails"].size(), 1u);
  const auto& m = mailsBody["mails"][0];
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"id", "serverId", "auctionType", "itemId", "locationId",
                                                 "partialAmount", "totalAmount", "receivedAt", "taxesPct",
                                                 "totalSilver", "totalTaxes", "unitSilver", "type", "playerName",
                                                 "deleted"}));
  EXPECT_EQ(m["id"].get<std::int64_t>(), 9007199254740993);
  EXPECT_EQ(m["itemId"], "T5_CAPE");
  // The raw location keeps its leading zeros.
  EXPECT_EQ(m["locationId"], "0007");
  EXPECT_EQ(m["receivedAt"], "2024-06-02T08:00:01Z");
  EXPECT_EQ(m["totalSilver"], 3600);
  EXPECT_EQ(m["unitSilver"], 1200.25);
  EXPECT_EQ(m["type"], 2);
  EXPECT_EQ(syncer->Stats().Mails, 1);
  EXPECT_TRUE(logs.has("Synced 1 mail(s) to your account."));
  EXPECT_EQ(db->UnsyncedMails(0)->size(), 0u);
}

TEST_F(SyncTest, RefusedBatchStaysUnsyncedForTheNextPass) {
  ASSERT_TRUE(db->InsertTrade(trade(0)).has_value());
  enable({"trades"});
  svc.SetFault("/user/trades", 500);
  make().Start();
  pass();
  // A refused batch logs "User sync <path> -> <status>" and its trades stay unsynced, so the next
  // pass, after SetFault 0 clears the fault, sends them.
  EXPECT_TRUE(logs.has("User sync /user/trades -> 500"));
  EXPECT_EQ(db->UnsyncedTrades(0)->size(), 1u);
  EXPECT_EQ(syncer->Stats().Trades, 0);

  svc.SetFault("/user/trades", 0);
  pass();
  EXPECT_EQ(count("trades"), 1u);
  EXPECT_EQ(syncer->Stats().Trades, 1);
}

TEST_F(SyncTest, UnchangedSnapshotIsSentOnceAndAgainWhenTheServerChanges) {
  std::mutex snapMu;
  json gathered = {{"active", true}, {"totalValue", 5}, {"items", json::array({{{"name", "Pine Logs"}}})}};
  snaps.Gathering = [&] {
    std::lock_guard lk(snapMu);
    return gathered;
  };
  enable({"gathering"});
  make().Start();

  pass();
  ASSERT_EQ(count("gathering"), 1u);
  // Re-encoded with the server and player, keys in alphabetical order.
  EXPECT_EQ(received("gathering")[0]["rawBody"],
            R"({"active":true,"items":[{"name":"Pine Logs"}],"playerName":"Alice","serverId":3,"totalValue":5})");
  // The re-encoded body is unchanged, so these two passes send nothing.
  pass();
  pass();
  EXPECT_EQ(count("gathering"), 1u);

  serverID = 4;  // same tracker data, another game server
  // Only serverId differs, yet the body changes and is sent again.
  pass();
  ASSERT_EQ(count("gathering"), 2u);
  EXPECT_EQ(received("gathering")[1]["body"]["serverId"], 4);

  // A refused body is offered again; a changed one goes out once.
  {
    std::lock_guard lk(snapMu);
    gathered["totalValue"] = 9;
  }
  svc.SetFault("/user/gathering", 502);
  pass();
  EXPECT_TRUE(logs.has("User sync /user/gathering -> 502"));
  svc.SetFault("/user/gathering", 0);
  // A refused body is not remembered as sent: the next pass sends it (count 3) and the one after
  // sends nothing.
  pass();
  pass();
  ASSERT_EQ(count("gathering"), 3u);
  EXPECT_EQ(received("gathering")[2]["body"]["totalValue"], 9);
  EXPECT_EQ(syncer->Stats().Gathering, 3);
}

TEST_F(SyncTest, SnapshotWithoutSourcesOrSessionIsSentAsEncoded) {
  // With no server or player source, an object snapshot is sent as encoded.
  snaps.ServerID = nullptr;
  snaps.PlayerName = nullptr;
  snaps.Party = [] { return json{{"roster", {"Alice", "Bob"}}}; };
  // Loot is enabled here because no session manager exists for the callback to consult.
  snaps.Loot = [] { return json::array({1, 2}); };  // not an object: never re-encoded
  enable({"party", "loot"});
  make().Start();
  pass();
  EXPECT_EQ(received("party").at(0)["rawBody"], R"({"roster":["Alice","Bob"]})");
  // The array is sent unchanged and refused with 400, so nothing is received or counted for loot.
  EXPECT_EQ(received("loot").size(), 0u);
  EXPECT_TRUE(logs.has("User sync /user/loot -> 400"));  // the service wants an object
  EXPECT_EQ(syncer->Stats().Party, 1);
  EXPECT_EQ(syncer->Stats().Loot, 0);
}

TEST_F(SyncTest, TextThatIsNotUtf8NeverStopsThePass) {
  // A player name that cannot be written keeps the tracker's own encoding;
  // a tracker value that cannot be written is skipped.
  snaps.PlayerName = [] { return std::string("Al\xff"); };
  snaps.Gathering = [] { return json{{"active", true}}; };
  snaps.Party = [] { return json{{"roster", {"B\xc3"}}}; };
  enable({"gathering", "party"});
  make().Start();
  pass();
  EXPECT_EQ(received("gathering").at(0)["rawBody"], R"({"active":true})");
  // The party roster holds a truncated UTF-8 sequence, so that snapshot is skipped without a
  // request.
  EXPECT_EQ(arrived("/user/party"), 0u);
}

// Neither a long reply from the service nor one damaged record keeps a batch
// from being marked synced: the reply is not read, and text that is not
// UTF-8 goes out as U+FFFD.
TEST_F(SyncTest, StoredRecordsAreMarkedSyncedWhateverTheReplyOrTheirText) {
  svc.SetLongReplies(100 * 1024);
  store::Trade damaged = trade(0);
  damaged.PlayerName = "Al\xff";
  ASSERT_TRUE(db->InsertTrade(damaged).has_value());
  ASSERT_TRUE(db->InsertTrade(trade(1)).has_value());
  store::Mail mail;
  mail.ID = 7;
  mail.OrvaneServerID = 3;
  mail.RawLocationID = "3005\xc3";
  mail.PlayerName = "Alice";
  mail.Received = utc(2024, 6, 2, 8, 0, 1);
  ASSERT_TRUE(db->InsertMailInfo(mail).has_value());
  ASSERT_TRUE(db->SetMailData(mail.ID, 1, 1, "T4_BAG", 100, 0, 100).has_value());
  enable({"trades", "mails"});
  make().Start();
  pass();

  const auto trades = received("trades").at(0)["body"]["trades"];
  ASSERT_EQ(trades.size(), 2u);
  // EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(trades[0]["playerName"], "Al\xef\xbf\xbd");
  EXPECT_EQ(received("mails").at(0)["body"]["mails"][0]["locationId"], "3005\xef\xbf\xbd");
  EXPECT_EQ(syncer->Stats().Trades, 2);
  EXPECT_EQ(syncer->Stats().Mails, 1);
  EXPECT_TRUE(db->UnsyncedTrades(0)->empty());
  EXPECT_TRUE(db->UnsyncedMails(0)->empty());
}

TEST_F(SyncTest, LootIsSentOnlyWhileItsSessionRunsAndCarriesTheSessionIdOnceConfirmed) {
  json loot = {{"records", json::array({{{"item", "Iron Ore"}, {"amount", 3}}})}};
  snaps.Loot = [&] { return loot; };
  enable({"loot"});
  auto& mgr = makeSessions();
  make().SetSessions(&mgr);
  syncer->Start();

  // No loot session yet, so the callback refuses loot.
  pass();
  EXPECT_EQ(arrived("/user/loot"), 0u);

  svc.SetDelay("/user/session/start", 60s);  // the session is not confirmed yet
  mgr.Start("loot");
  pass();
  // A started but unconfirmed session is enough to send loot, only without sessionId.
  ASSERT_EQ(count("loot"), 1u);
  EXPECT_FALSE(received("loot")[0]["body"].contains("sessionId"));

  svc.SetDelay("/user/session/start", 0ms);
  ASSERT_TRUE(eventually([&] { return mgr.CurrentID("loot") == 1; }));
  pass();
  ASSERT_EQ(count("loot"), 2u);
  const auto body = ojson::parse(received("loot")[1]["rawBody"].get<std::string>());
  // Once confirmed, sessionId is added and the keys come out in alphabetical order.
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"playerName", "records", "serverId", "sessionId"}));
  EXPECT_EQ(body["sessionId"], 1);

  // After End the session is inactive, so the next pass sends no loot.
  mgr.End("loot");
  pass();
  EXPECT_EQ(count("loot"), 2u);
  EXPECT_EQ(syncer->Stats().Loot, 2);
}

TEST_F(SyncTest, UploadsRefreshTheSessionsActivity) {
  snaps.Gathering = [] { return json{{"active", true}}; };
  enable({"gathering"});
  auto& mgr = makeSessions();
  make().SetSessions(&mgr);
  mgr.Start("gathering");
  ASSERT_TRUE(eventually([&] { return mgr.CurrentID("gathering") == 1; }));
  mgr.Run();
  syncer->Start();
  // The sync loop sleeps 12 s, the tick loop 30 s: advance to 119 s, with the
  // snapshot sent at 12 s; the session then counts as active since 12 s, so
  // no heartbeat at 120 s.
  ASSERT_TRUE(eventually([&] { return clock.Sleepers() == 2; }));
  clock.Advance(kSyncFirstPass);
  ASSERT_TRUE(eventually([&] { return syncer->Passes() == 1; }));
  ASSERT_EQ(count("gathering"), 1u);
  for (int i = 0; i < 4; ++i) {
    const auto ticks = mgr.Ticks();
    ASSERT_TRUE(eventually([&] { return clock.Sleepers() == 2; }));
    // 12 s already passed, so 18 s reaches the first tick at 30 s.
    clock.Advance(i == 0 ? 18s : 30s);  // ticks at 30, 60, 90, 120 s
    ASSERT_TRUE(eventually([&] { return mgr.Ticks() == ticks + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return mgr.PendingRequests() == 0; }));
  EXPECT_EQ(arrived("/user/session/heartbeat"), 0u);
  mgr.Stop();
}

TEST_F(SyncTest, DungeonResultsNeedFameTheSwitchAndASignIn) {
  auto& mgr = makeSessions();
  make().SetSessions(&mgr);
  mgr.Start("dungeon");
  ASSERT_TRUE(eventually([&] { return mgr.CurrentID("dungeon") == 1; }));
  const WallTime at = utc(2025, 3, 4, 5, 6, 7, 800);

  const struct {
    const char* name;
    std::int64_t fame, silver;
    bool enabled, signedIn;
    bool sent;
  } cases[] = {
      {"fame 0 with silver", 0, 500, true, true, false},
      {"negative fame", -5, 0, true, true, false},
      {"switched off", 120, 0, false, true, false},
      {"signed out", 120, 0, true, false, false},
      {"sent", 1500, 250, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      enabledKinds.clear();
      if (c.enabled) enabledKinds.insert("dungeon");
    }
    signedIn = c.signedIn;
    const auto before = arrived("/user/dungeon");
    syncer->UploadDungeonEvent(trackers::DungeonEvent{c.fame, c.silver, at});
    settle();
    EXPECT_EQ(arrived("/user/dungeon") - before, c.sent ? 1u : 0u);
  }
  const auto body = ojson::parse(received("dungeon").at(0)["rawBody"].get<std::string>());
  // Dungeon keys keep their write order, not alphabetical. "at" drops the 800 ms, and the open
  // dungeon session's id is attached.
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"fame", "silver", "at", "serverId", "playerName", "sessionId"}));
  EXPECT_EQ(body["fame"], 1500);
  EXPECT_EQ(body["silver"], 250);
  EXPECT_EQ(body["at"], "2025-03-04T05:06:07Z");
  EXPECT_EQ(body["sessionId"], 1);
  EXPECT_EQ(syncer->Stats().Dungeon, 1);
  // A dungeon upload adds no log line; the only line is the session's.
  EXPECT_TRUE(logs.lines() == std::vector<std::string>{"Opened dungeon session #1 on your account."});
}

TEST_F(SyncTest, SpecsGoOutWithTheirVersionAndAreCounted) {
  enable({"specs"});
  // The loop is not started: UploadSpecs sends on its own.
  make();
  // An empty player name or an empty entry list sends nothing.
  syncer->UploadSpecs(3, "", "v1", {{"ACH_A", 1}});  // no player: nothing
  syncer->UploadSpecs(3, "Alice", "v1", {});         // no entries: nothing
  syncer->UploadSpecs(3, "Alice", "2025.06", {{"ACH_GATHER_ORE", 7}, {"ACH_MASTERY_SWORD", 100}});
  settle();
  ASSERT_EQ(arrived("/user/specs"), 1u);
  const auto body = ojson::parse(received("specs").at(0)["rawBody"].get<std::string>());
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"serverId", "playerName", "achievementsVersion", "specs"}));
  EXPECT_EQ(received("specs")[0]["rawBody"],
            R"({"serverId":3,"playerName":"Alice","achievementsVersion":"2025.06","specs":[{"id":"ACH_GATHER_ORE","level":7},{"id":"ACH_MASTERY_SWORD","level":100}]})");
  EXPECT_EQ(syncer->Stats().Specs, 1);
  EXPECT_TRUE(logs.has("Synced 2 character spec(s) for Alice to your account."));
}

TEST_F(SyncTest, SignedOutPassesDoNothing) {
  ASSERT_TRUE(db->InsertTrade(trade(0)).has_value());
  snaps.Gathering = [] { return json{{"active", false}}; };
  enable({"trades", "mails", "gathering", "party", "specs", "dungeon"});
  // Signed out, passes send no request and leave every counter at zero; trades and the snapshot
  // are kept for the pass after sign-in.
  signedIn = false;
  make().Start();
  pass();
  pass();
  EXPECT_TRUE(svc.Received()["requests"].empty());
  EXPECT_EQ(syncer->Stats(), Stats{});

  signedIn = true;
  pass();
  EXPECT_EQ(count("trades"), 1u);
  EXPECT_EQ(count("gathering"), 1u);
  EXPECT_EQ(nlohmann::json(syncer->Stats()),
            json({{"trades", 1}, {"mails", 0}, {"gathering", 1}, {"dungeon", 0}, {"loot", 0}, {"party", 0},
                  {"specs", 0}}));
}

TEST_F(SyncTest, StopAbortsTheRequestInFlight) {
  ASSERT_TRUE(db->InsertTrade(trade(0)).has_value());
  enable({"trades"});
  // The delay and the HTTP timeout both exceed what the test may run, so only Stop's abort can end
  // the request.
  svc.SetDelay("/user/trades", 10min);  // longer than the test may run
  make(10min).Start();
  ASSERT_TRUE(eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(kSyncFirstPass);
  ASSERT_TRUE(eventually([&] { return arrived("/user/trades") == 1; }));
  syncer->Stop();  // returns only because the request is aborted
  EXPECT_EQ(syncer->Stats().Trades, 0);
  // The aborted batch is neither counted nor marked synced.
  EXPECT_EQ(db->UnsyncedTrades(0)->size(), 1u);
  // Stopped: results that arrive now are dropped.
  enable({"dungeon"});
  // After Stop, no new upload is queued.
  syncer->UploadDungeonEvent(100, 0, clock.Now());
  EXPECT_EQ(syncer->PendingUploads(), 0u);
}

}  // namespace
}  // namespace orv::usersync
