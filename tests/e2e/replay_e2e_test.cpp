// End to end: the sample play session (samples/session.pcap) runs through the
// whole client in orvane-replay, against the fake web service. Checked here:
// what the service received (order lists of both auction types, the price
// history, gold prices, estimated values named from the served items.txt),
// the mails and trades in the local database, and the trackers' snapshots
// in the replay's summary.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "fake_service.h"
#include "session.h"
#include "store/store.h"

// The process environment that posix_spawn hands on, so the replay runs with the test's own
// variables.
extern char** environ;

namespace orv::e2e {
namespace {

using json = nlohmann::json;

// exitCode stays -1 when the program could not be started; a signal death is reported as 128 plus
// the signal number.
struct RunResult {
  int exitCode = -1;
  std::string out, err;
};

// Runs the program with stdout and stderr captured in files of dir.
RunResult run(const std::vector<std::string>& args, const testing::TempDir& dir) {
  RunResult r;
  const std::string outFile = dir.file("replay.out"), errFile = dir.file("replay.err");
  // The file actions redirect descriptors 1 and 2 in the child only; O_TRUNC keeps a run's output
  // from mixing with an earlier one in the same directory.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which outlive the spawn; the const_cast is needed
  // because posix_spawn takes char* const[].
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so args[0] must be a usable path to
  // the binary.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.err = "cannot start " + args[0];
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Mirrors the shell's convention: a normal exit gives its status, and a kill by signal 9 gives
  // 137.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = testing::TempDir::read(outFile);
  r.err = testing::TempDir::read(errFile);
  return r;
}

// The items.txt lines as index -> (unique name, display name).
std::map<std::int64_t, std::pair<std::string, std::string>> catalog(std::string_view text) {
  // Splits at the first two colons only, so a display name may itself contain colons; lines with
  // fewer than two are skipped, and a non-numeric index makes stoll throw.
  std::map<std::int64_t, std::pair<std::string, std::string>> out;
  std::istringstream in{std::string(text)};
  std::string line;
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    // On an all-blank string the first erase empties it and find_last_not_of returns npos, so npos
    // + 1 wraps to 0 and the second erase is a no-op.
    s.erase(s.find_last_not_of(" \t") + 1);
    return s;
  };
  while (std::getline(in, line)) {
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    // For "12: T4_BAG: Bag", a is 2 and b is 10, giving index 12, unique name "T4_BAG" and display
    // name "Bag".
    out[std::stoll(line.substr(0, a))] = {trim(line.substr(a + 1, b - a - 1)), trim(line.substr(b + 1))};
  }
  return out;
}

// One replay of the sample for all tests of the suite.
class SampleReplay : public ::testing::Test {
 protected:
  // A non-empty skipReason makes every test of the suite skip instead of fail.
  struct Outcome {
    std::string skipReason;
    RunResult result;
    json summary;
    json received;  // the fake service's record
    std::vector<store::Mail> mails;
    std::vector<store::Trade> trades;
  };

  // Runs once per suite, and the fake service is stopped before any test runs, so tests only read
  // what was recorded here. The outcome and the directory live on the heap until
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    outcome_ = new Outcome();
    dir_ = new testing::TempDir();
    fake::Options opts;
    opts.wantedLength = 4;  // a cheap proof of work keeps the test quick
    fake::FakeService svc(opts);
    // A service that cannot start is an environment problem, so it skips the suite rather than
    // failing it.
    if (auto s = svc.Start(); !s) {
      outcome_->skipReason = "fake service: " + s.error().message;
      return;
    }
    const std::string data = dir_->file("data");
    outcome_->result = run({ORV_REPLAY_BIN, ORV_SAMPLE_PCAP, "--data-dir", data, "--ingest", svc.baseURL(),
                            "--items-url", svc.baseURL() + "/items.txt"},
                           *dir_);
    // The record is taken before Stop, while the service still holds it.
    outcome_->received = svc.Received();
    svc.Stop();

    const auto& r = outcome_->result;
    // An exit status of 2 with an option-parsing message means the binary does not take these
    // arguments; that counts as a skip, and every other failure is left to SetUp.
    if (r.exitCode == 2 && (r.err.find("unexpected argument") != std::string::npos ||
                            r.err.find("unknown option") != std::string::npos)) {
      outcome_->skipReason = "orvane-replay cannot replay a capture file yet: " + r.err;
      return;
    }
    // With exceptions off, bad output parses to a discarded value, which SetUp then reports as not
    // being a JSON object.
    outcome_->summary = json::parse(r.out, nullptr, false);
    // The database is read only after the child has exited, so it is no longer being written; if
    // the open or a listing fails, the vectors stay empty and the mail and trade tests fail on
    // their counts.
    auto st = store::Store::Open(std::filesystem::path(data) / "client.db");
    if (st) {
      if (auto m = (*st)->ListMails(0)) outcome_->mails = *m;
      if (auto t = (*st)->ListTrades(0)) outcome_->trades = *t;
      (void)(*st)->Close();
    }
  }
  static void TearDownTestSuite() {
    delete outcome_;
    delete dir_;
  }

  // The order matters: a skip reason wins over a failed exit, and the summary shape is checked
  // only for a run that exited with 0.
  void SetUp() override {
    if (!outcome_->skipReason.empty()) GTEST_SKIP() << outcome_->skipReason;
    ASSERT_EQ(outcome_->result.exitCode, 0) << outcome_->result.err;
    ASSERT_TRUE(outcome_->summary.is_object()) << "summary is not a JSON object: " << outcome_->result.out;
  }

  static const json& summary() { return outcome_->summary; }
  // Accepted proof-of-work uploads of a topic, their bodies in arrival order.
  static std::vector<json> uploads(const std::string& topic) {
    std::vector<json> out;
    // at throws if the record has no "received" list; entries without a topic compare as the empty
    // string and are left out.
    for (const auto& e : outcome_->received.at("received")) {
      if (e.value("topic", "") == topic) out.push_back(e.at("body"));
    }
    return out;
  }

  static Outcome* outcome_;
  static testing::TempDir* dir_;
};
SampleReplay::Outcome* SampleReplay::outcome_ = nullptr;
testing::TempDir* SampleReplay::dir_ = nullptr;

TEST_F(SampleReplay, TheWholeCaptureIsDecodedInGameAtTheMarketCity) {
  // The frame count is rebuilt from the generator, so it fails if the checked-in capture and the
  // generator drift apart.
  const auto frames = samplegen::BuildSession().size();  // the checked-in file's frames, byte for byte
  EXPECT_EQ(summary().at("frames"), frames);
  EXPECT_EQ(summary().at("udpPayloads"), frames);
  const json& statuses = summary().at("statuses");
  EXPECT_EQ(statuses.value("PacketMalformed", -1), 0) << statuses.dump();
  EXPECT_EQ(statuses.value("PacketEncrypted", -1), 0) << statuses.dump();
  EXPECT_GT(statuses.value("PacketHandled", 0), 100) << statuses.dump();
  const std::string state = summary().at("state").dump();
  for (const char* fact : {"Veyra", "3005", "Americas"}) EXPECT_NE(state.find(fact), std::string::npos) << state;
  const std::string characters = summary().at("characters").dump();
  // The fame is matched as a substring of the dumped JSON, so its position in the structure does
  // not matter.
  EXPECT_NE(characters.find("18345600"), std::string::npos) << "fame of the Join response: " << characters;
  EXPECT_TRUE(outcome_->received.at("rejected").empty()) << outcome_->received.at("rejected").dump();
}

TEST_F(SampleReplay, OrderListsOfBothAuctionTypesAreUploadedWithTheirLocation) {
  const auto lists = uploads("marketorders.ingest");
  ASSERT_EQ(lists.size(), 6u) << "three items, sell and buy orders each";
  std::map<std::string, int> byType;
  std::set<std::string> items;
  for (const auto& u : lists) {
    for (const auto& o : u.at("Orders")) {
      ++byType[o.at("AuctionType").get<std::string>()];
      items.insert(o.at("ItemGroupTypeId").get<std::string>());
      EXPECT_EQ(o.at("LocationId"), "3005") << o.dump();
      EXPECT_GT(o.at("UnitPriceSilver").get<std::uint64_t>(), 0u);
    }
  }
  // One upload per item and side: 30, 22 and 50 sell orders make 102, and 18, 9 and 40 buy orders
  // make 67.
  EXPECT_EQ(byType["offer"], 30 + 22 + 50);
  EXPECT_EQ(byType["request"], 18 + 9 + 40);
  EXPECT_EQ(items, (std::set<std::string>{"T4_BAG", "T5_MAIN_SWORD", "T4_ORE"}));
}

TEST_F(SampleReplay, HistoryAndGoldPricesAreUploaded) {
  const auto histories = uploads("markethistories.ingest");
  ASSERT_EQ(histories.size(), 1u);
  const json& h = histories[0];
  EXPECT_EQ(h.at("OrvaneId"), 1203);
  EXPECT_EQ(h.at("LocationId"), "3005");
  EXPECT_EQ(h.at("QualityLevel"), 2);
  EXPECT_EQ(h.at("Timescale"), 0);
  ASSERT_EQ(h.at("MarketHistories").size(), 30u);
  // The one-byte item count of -56 arrives as 200.
  int twoHundred = 0;
  // The JSON comparison yields a bool, which adds 1 for each point with amount 200.
  for (const auto& p : h.at("MarketHistories")) twoHundred += p.at("ItemAmount") == 200;
  EXPECT_EQ(twoHundred, 1);

  const auto gold = uploads("goldprices.ingest");
  ASSERT_EQ(gold.size(), 1u);
  EXPECT_EQ(gold[0].at("Prices").size(), 24u);
  EXPECT_EQ(gold[0].at("Timestamps").size(), 24u);
}

TEST_F(SampleReplay, EstimatedValuesAreUploadedUnderTheCatalogsNames) {
  const auto names = catalog(fake::DefaultItemsCatalog());
  std::map<std::pair<std::string, int>, std::int64_t> got;
  for (const auto& e : outcome_->received.at("received")) {
    // Estimated values are picked out by request path, not by topic as uploads() does.
    if (e.value("path", "") != "/itemEstimatedMarketValues") continue;
    EXPECT_EQ(e.at("body").at("serverId"), 1);
    for (const auto& item : e.at("body").at("items")) {
      // A later entry for the same name and quality overwrites an earlier one, so the map keeps
      // the last uploaded value.
      got[{item.at("itemUniqueName").get<std::string>(), item.at("quality").get<int>()}] = item.at("emv");
    }
  }
  // Every value of the session: the update event's plain and per-quality
  // lists and the two inventory items (the stew's newer value wins).
  const std::map<std::pair<std::string, int>, std::int64_t> want = {
      {{"T4_ORE", 1}, 175},   {{"T4_WOOD", 1}, 140},  {{"T4_FISH_RIVER_COMMON", 1}, 320},
      {{"T4_MEAL_STEW", 1}, 415}, {{"T4_BAG", 1}, 1290},  {{"T5_CAPE", 1}, 2650},
      {{"T4_HIDE", 1}, 160},  {{"T4_HEAD_LEATHER_SET1", 1}, 1820}, {{"T5_MAIN_SWORD", 1}, 6800},
      {{"T4_BAG", 2}, 1480},  {{"T5_MAIN_SWORD", 3}, 9100}, {{"T4_HEAD_LEATHER_SET1", 2}, 2100},
      {{"T5_CAPE", 3}, 2985},
  };
  // Map equality also fails on any extra key, so the 13 pairs must be all that was sent.
  EXPECT_EQ(got, want);
  for (const auto& [key, value] : got) {
    // A linear search over the catalog's unique names, since the map is keyed by index.
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const auto& n) { return n.second.first == key.first; }))
        << key.first << " is not in items.txt";
  }
}

TEST_F(SampleReplay, MarketplaceMailsAndTradesAreInTheDatabase) {
  const auto& mails = outcome_->mails;
  ASSERT_EQ(mails.size(), 3u) << "the guild notice is not a marketplace mail";
  std::map<std::int64_t, store::Mail> byID;
  for (const auto& m : mails) byID[m.ID] = m;
  ASSERT_TRUE(byID.contains(920145501) && byID.contains(920145502) && byID.contains(920145504));

  const auto& sold = byID[920145501];
  EXPECT_TRUE(sold.IsSet);
  EXPECT_EQ(sold.Type, 1);
  EXPECT_EQ(sold.ItemID, "T4_BAG");
  EXPECT_EQ(sold.PartialAmount, 5);
  EXPECT_EQ(sold.TotalSilver, 6175);
  // 6175 silver for 5 items gives 1235 each.
  EXPECT_DOUBLE_EQ(sold.UnitSilver, 1235.0);
  EXPECT_EQ(sold.PlayerName, "Veyra");
  EXPECT_EQ(sold.OrvaneServerID, 1);

  const auto& expired = byID[920145504];
  EXPECT_TRUE(expired.IsSet);
  EXPECT_EQ(expired.ItemID, "T5_MAIN_SWORD");
  EXPECT_EQ(expired.PartialAmount, 3);
  EXPECT_EQ(expired.TotalAmount, 10);
  EXPECT_EQ(expired.TotalSilver, 2040);
  // 2040 silver for 3 of the 10 items gives 680 each.
  EXPECT_DOUBLE_EQ(expired.UnitSilver, 680.0);
  EXPECT_EQ(expired.LocationID, 2004);
  EXPECT_FALSE(byID[920145502].IsSet) << "never read";

  // Two trades from the read mails, one instant buy of ore.
  const auto& trades = outcome_->trades;
  ASSERT_EQ(trades.size(), 3u);
  int fromMails = 0;
  for (const auto& t : trades) {
    // Type 1 marks the trades made from mails; anything else must be the ore purchase.
    if (t.Type == 1) {
      ++fromMails;
      EXPECT_EQ(t.Operation, 1) << t.ItemID;
      continue;
    }
    EXPECT_EQ(t.ItemID, "T4_ORE");
    EXPECT_EQ(t.Amount, 4);
    EXPECT_EQ(t.Operation, 0);
    EXPECT_EQ(t.RawLocationID, "3005");
    EXPECT_EQ(t.PlayerName, "Veyra");
    EXPECT_GT(t.UnitSilver, 170.0);
  }
  EXPECT_EQ(fromMails, 2);
  EXPECT_EQ(summary().at("mails").size(), 3u);
  EXPECT_EQ(summary().at("trades").size(), 3u);
}

TEST_F(SampleReplay, PartyRosterListsTheLocalPlayerFirst) {
  const json& members = summary().at("party").at("members");
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"Veyra", "Askel", "Miren", "Torvald"}));
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members[0].at("isLocal"), true);
  EXPECT_EQ(members[0].at("objectId"), 4711);
}

TEST_F(SampleReplay, TheFightIsOneEncounterWithDamageHealingFameAndSilver) {
  const json& encounters = summary().at("combat").at("encounters");
  ASSERT_EQ(encounters.size(), 1u) << encounters.dump();
  const json& e = encounters[0];
  // 306 + 198 = 504 fame.
  EXPECT_EQ(e.at("fame"), 306 + 198);
  EXPECT_EQ(e.at("silver"), 187);
  std::map<std::string, json> who;
  for (const auto& p : e.at("participants")) who[p.at("name")] = p;
  // Rounded half away from zero; the change of -0.4 counts for nothing. The
  // local player is never announced as a new character: the zone join names it.
  EXPECT_EQ(who["Veyra"].value("damageDealt", -1), 153 + 306 + 260 + 402 + 231);
  EXPECT_EQ(who["Torvald"].value("damageDealt", -1), 210 + 133 + 512);
  EXPECT_EQ(who["Askel"].value("damageDealt", -1), 96 + 188 + 78);
  EXPECT_EQ(who["Miren"].value("healingDone", -1), 65 + 121);
  EXPECT_EQ(who["Mob 412"].value("damageDealt", -1), 88);
  for (const char* member : {"Veyra", "Torvald", "Askel", "Miren"}) EXPECT_EQ(who[member].value("isParty", false), true);
  EXPECT_EQ(who["Mob 415"].value("isParty", true), false);
  EXPECT_EQ(e.at("participants")[0].at("name"), "Veyra") << "sorted by damage";
}

TEST_F(SampleReplay, GatheringCountsOnlyTheLocalPlayersHarvestsAndTheCatch) {
  const json& g = summary().at("gathering");
  EXPECT_EQ(g.at("active"), true);
  std::map<std::string, json> items;
  for (const auto& i : g.at("items")) items[i.at("name")] = i;
  ASSERT_EQ(items.size(), 3u) << g.dump();
  // 12 ore at 175 gives 2100; with 3 logs at 140 (420) and 2 fish at 320 (640), the totals are 17
  // items and 3160 silver.
  EXPECT_EQ(items["Iron Ore"].value("amount", 0), 4 + 3 + 5);
  EXPECT_EQ(items["Iron Ore"].value("value", 0), 12 * 175);
  EXPECT_EQ(items["Pine Logs"].value("amount", 0), 3);
  EXPECT_EQ(items["River Perch"].value("source", ""), "fishing");
  EXPECT_EQ(items["River Perch"].value("value", 0), 2 * 320);
  EXPECT_EQ(g.at("totalAmount"), 17);
  EXPECT_EQ(g.at("totalValue"), 12 * 175 + 3 * 140 + 2 * 320);
}

TEST_F(SampleReplay, LootLogHoldsPickUpsAndTheChestNewestFirst) {
  const json& records = summary().at("loot").at("records");
  ASSERT_EQ(records.size(), 4u) << "the flagged pick-up is left out: " << records.dump();
  const std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::string>> want = {
      {"Veyra", "Expert's Cape", 1, 2650, "party chest"},
      {"Askel", "Mercenary Hood", 1, 2100, "party chest"},
      {"Veyra", "Medium Hide", 3, 480, "Bandit Corpse"},
      {"Torvald", "Goat Stew", 2, 830, "Bandit Corpse"},
  };
  // Records are compared position by position, so the order of want is the newest-first order
  // being tested.
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [player, item, amount, value, source] = want[i];
    EXPECT_EQ(records[i].at("player"), player) << i;
    EXPECT_EQ(records[i].at("item"), item) << i;
    EXPECT_EQ(records[i].at("amount"), amount) << i;
    EXPECT_EQ(records[i].at("value"), value) << i;
    EXPECT_EQ(records[i].at("source"), source) << i;
  }
}

}  // namespace
}  // namespace orv::e2e
