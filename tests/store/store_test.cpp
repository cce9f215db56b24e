/*
 * Tests the SQLite-backed Store from opening to reading records back. Opening creates missing
 * folders and the schema. Numbered upgrades bring older files to schema version 3 once, and a
 * failed upgrade or a file that is not a database is left as it was. Further tests cover the
 * single sign-in record, mails from listing to price data, trades and their Synced flag, list
 * limits, concurrent callers, Close, the JSON keys sent to the page, and the encounter history.
 * StoreTest opens a fresh database per test; RawDb reads or changes the file directly, to set up
 * or check what the Store's own calls cannot.
 */
#include "store/store.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "store/json.h"
#include "store_test_util.h"

namespace orv::store {
namespace {

using namespace std::chrono_literals;
using testing::RawDb;
using testing::TempDir;

// Builds a wall time from Unix seconds plus nanoseconds; at(1738326896, 789'000'000) is stored as
// 2025-01-31T12:34:56.789Z.
WallTime at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return WallTime{std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)};
}

// Fills only the listing fields. The price fields keep their defaults and IsSet stays false until
// SetMailData.
Mail listedMail(std::int64_t id, WallTime received) {
  Mail m;
  m.ID = id;
  m.OrvaneServerID = 2;
  m.AuctionType = 1;
  m.RawLocationID = "3005";
  m.LocationID = 3005;
  m.PlayerName = "Aria";
  m.Received = received;
  m.Type = 1;
  return m;
}

// Every field is fixed except the ID and the time, so a test varies only what it checks.
Trade sampleTrade(std::string id, WallTime when) {
  Trade t;
  t.ID = std::move(id);
  t.OrvaneServerID = 1;
  t.Amount = 7;
  t.DateTime = when;
  t.ItemID = "T4_BAG";
  t.LocationID = 4002;
  t.Operation = 1;
  t.PlayerName = "Aria";
  t.QualityLevel = 2;
  t.RawLocationID = "4002";
  t.SalesTaxesPercent = 0;
  t.Type = 0;
  t.UnitSilver = 123.45;
  return t;
}

// Reduces a list to its IDs, so tests can compare order and membership without comparing whole
// records.
std::vector<std::string> ids(const std::vector<Trade>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.ID);
  return out;
}

std::vector<std::int64_t> ids(const std::vector<Mail>& ms) {
  std::vector<std::int64_t> out;
  for (const auto& m : ms) out.push_back(m.ID);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // Each test gets its own database in a data folder that does not exist yet, so Open must create
  // it.
  void SetUp() override {
    path_ = dir_.path() / "data" / "client.db";
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<Store> store_;
};

// --- opening and the schema ---

TEST(StoreOpen, CreatesMissingFoldersAndFullSchemaInWalMode) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "data" / "client.db";
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE((*s)->Close());

  RawDb raw(path);
  // sqlite_master also lists indexes, so the two idx_ names sit beside the five tables.
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"encounter_participants", "encounters", "idx_mails_received", "idx_trades_dt",
                                          "mails", "trades", "user_auth"}));
  // SQLite keeps WAL mode in the file itself, so a new raw connection reads it back as "wal".
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('mails')"),
            (std::vector<std::string>{"Id", "OrvaneServerId", "AuctionType", "Deleted", "IsSet", "ItemId",
                                      "LocationId", "RawLocationId", "PlayerName", "PartialAmount", "TotalAmount",
                                      "Received", "TaxesPercent", "TotalSilver", "TotalTaxes", "Type", "UnitSilver",
                                      "Synced"}));
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('trades')"),
            (std::vector<std::string>{"Id", "OrvaneServerId", "Amount", "DateTime", "Deleted", "ItemId",
                                      "LocationId", "Operation", "PlayerName", "QualityLevel", "RawLocationId",
                                      "SalesTaxesPercent", "Type", "UnitSilver", "Synced"}));
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('user_auth')"),
            (std::vector<std::string>{"UserId", "RefreshToken", "Username", "Avatar"}));
}

TEST(StoreOpen, UpgradesDatabaseMadeBeforeSyncedColumns) {
  TempDir dir;
  auto path = dir.path() / "client.db";
  {
    RawDb raw(path);
    raw.exec(
        "CREATE TABLE mails (Id INTEGER PRIMARY KEY, OrvaneServerId INTEGER, AuctionType INTEGER, Deleted INTEGER "
        "DEFAULT 0, IsSet INTEGER DEFAULT 0, ItemId TEXT, LocationId INTEGER, RawLocationId TEXT, PlayerName TEXT, "
        "PartialAmount INTEGER, TotalAmount INTEGER, Received TEXT, TaxesPercent REAL, TotalSilver INTEGER, "
        "TotalTaxes INTEGER, Type INTEGER, UnitSilver REAL);"
        "CREATE TABLE trades (Id TEXT PRIMARY KEY, OrvaneServerId INTEGER, Amount INTEGER, DateTime TEXT, Deleted "
        "INTEGER DEFAULT 0, ItemId TEXT, LocationId INTEGER, Operation INTEGER, PlayerName TEXT, QualityLevel "
        "INTEGER, RawLocationId TEXT, SalesTaxesPercent REAL, Type INTEGER, UnitSilver REAL);"
        "INSERT INTO mails VALUES (5, 1, 1, 0, 1, 'T4_BAG', 3005, '3005', 'Aria', 2, 2, '2024-05-01T10:00:00Z', 0, "
        "200, 0, 1, 100);"
        "INSERT INTO trades VALUES ('old-1', 1, 3, '2024-05-01T11:00:00.5Z', 0, 'T5_SWORD', 3005, 0, 'Aria', 1, "
        "'3005', 0, 0, 50.5);");
  }
  // Round 0 upgrades the hand-made file and round 1 reopens the upgraded one; both must read the
  // same rows.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "upgrade" : "reopen");
    auto s = Store::Open(path);
    ASSERT_TRUE(s) << s.error().message;
    // The old rows have no Synced value, so after the upgrade they read as unsynced. Mail 5 has
    // IsSet 1, which makes it eligible.
    auto trades = (*s)->UnsyncedTrades(0);
    ASSERT_TRUE(trades) << trades.error().message;
    ASSERT_EQ(trades->size(), 1u);
    EXPECT_EQ((*trades)[0].ID, "old-1");
    // '2024-05-01T11:00:00.5Z' is 1714561200 seconds plus 500 ms, so the half second survives both
    // the upgrade and the parse.
    EXPECT_EQ((*trades)[0].DateTime, at(1714561200, 500'000'000));
    auto mails = (*s)->UnsyncedMails(0);
    ASSERT_TRUE(mails) << mails.error().message;
    ASSERT_EQ(ids(*mails), std::vector<std::int64_t>{5});
    ASSERT_TRUE((*s)->Close());

    RawDb raw(path);
    EXPECT_EQ(raw.column("SELECT count(*) FROM pragma_table_info('mails') WHERE name='Synced'"),
              std::vector<std::string>{"1"});
    // 14 columns before the upgrade plus Synced gives 15.
    EXPECT_EQ(raw.column("SELECT count(*) FROM pragma_table_info('trades')"), std::vector<std::string>{"15"});
    EXPECT_EQ(raw.column("SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"),
              std::vector<std::string>{"2"});
  }
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each case ends at user_version 3 with both Synced columns and the full set of tables. The second
// round checks that reopening an upgraded file leaves it as it is.
TEST(StoreOpen, SchemaUpgradesAreNumberedAndRunOnce) {
  struct Case {
    const char* name;
    const char* before;  // what the file holds before the first open
  } cases[] = {
      {"new file", ""},
      {"made before the schema carried a version", nullptr},  // the full current schema, version 0
      {"made before the Synced columns",
       "CREATE TABLE mails (Id INTEGER PRIMARY KEY, OrvaneServerId INTEGER, AuctionType INTEGER, Deleted INTEGER "
       "DEFAULT 0, IsSet INTEGER DEFAULT 0, ItemId TEXT, LocationId INTEGER, RawLocationId TEXT, PlayerName TEXT, "
       "PartialAmount INTEGER, TotalAmount INTEGER, Received TEXT, TaxesPercent REAL, TotalSilver INTEGER, "
       "TotalTaxes INTEGER, Type INTEGER, UnitSilver REAL);"
       "CREATE TABLE trades (Id TEXT PRIMARY KEY, OrvaneServerId INTEGER, Amount INTEGER, DateTime TEXT, Deleted "
       "INTEGER DEFAULT 0, ItemId TEXT, LocationId INTEGER, Operation INTEGER, PlayerName TEXT, QualityLevel "
       "INTEGER, RawLocationId TEXT, SalesTaxesPercent REAL, Type INTEGER, UnitSilver REAL);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "client.db";
    // A null "before" opens once to build the full schema, then sets user_version back to 0. The
    // upgrades must then run on tables that already have every column.
    if (!c.before) {
      ASSERT_TRUE(Store::Open(path));
      RawDb(path).exec("PRAGMA user_version=0");
    } else if (*c.before) {
      RawDb(path).exec(c.before);
    }
    for (int round = 0; round < 2; ++round) {
      auto s = Store::Open(path);
      ASSERT_TRUE(s) << s.error().message;
      ASSERT_TRUE((*s)->Close());
      RawDb raw(path);
      EXPECT_EQ(raw.column("PRAGMA user_version"), std::vector<std::string>{"3"});
      EXPECT_EQ(raw.column("SELECT count(*) FROM pragma_table_info('mails') WHERE name='Synced'"),
                std::vector<std::string>{"1"});
      EXPECT_EQ(raw.column("SELECT count(*) FROM pragma_table_info('trades') WHERE name='Synced'"),
                std::vector<std::string>{"1"});
      EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
                (std::vector<std::string>{"encounter_participants", "encounters", "idx_mails_received", "idx_trades_dt",
                                          "mails", "trades", "user_auth"}));
    }
  }
}

// Each case makes Open fail with the given message. The check then compares the schema text,
// user_version and the one trades row with what they were beforehand.
TEST(StoreOpen, DatabaseThatCannotBeUpgradedFailsAndIsLeftAsItWas) {
  constexpr const char* kOldTrades = "CREATE TABLE trades (Id TEXT PRIMARY KEY, DateTime TEXT);"
                                     "INSERT INTO trades VALUES ('t1', '2024-05-01T11:00:00Z');";
  struct Case {
    const char* name;
    std::string before;
    const char* error;
  } cases[] = {
      // The first step fails after creating a table: nothing of it stays.
      {"step 1 fails halfway", std::string(kOldTrades) + "CREATE VIEW mails AS SELECT 1 AS Id;",
       "store: upgrading the database to version 1: views may not be indexed"},
      // The second step fails after adding trades.Synced: the column goes again.
      {"step 2 fails halfway", std::string(kOldTrades) + "CREATE VIEW mails AS SELECT 1 AS Id; PRAGMA user_version=1;",
       "store: upgrading the database to version 2: Cannot add a column to a view"},
      {"written by a newer program", std::string(kOldTrades) + "PRAGMA user_version=4;",
       "store: the database has schema version 4, newer than this program's 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "client.db";
    RawDb(path).exec(c.before);
    // Both are taken with their own RawDb connections before the Store touches the file.
    auto schemaBefore = RawDb(path).column("SELECT sql FROM sqlite_master ORDER BY name");
    auto versionBefore = RawDb(path).column("PRAGMA user_version");

    auto s = Store::Open(path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.error);
    RawDb raw(path);
    EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master ORDER BY name"), schemaBefore);
    EXPECT_EQ(raw.column("PRAGMA user_version"), versionBefore);
    EXPECT_EQ(raw.column("SELECT Id FROM trades"), std::vector<std::string>{"t1"});
  }
}

// The random page is a fixed-seed byte sequence, so a failure repeats on every run.
TEST(StoreOpen, FileThatIsNotADatabaseFailsAndStaysUntouched) {
  std::string random4k;
  std::uint32_t x = 12345;
  for (int i = 0; i < 4096; ++i) {
    x = x * 1103515245u + 12345u;
    random4k.push_back(static_cast<char>(x >> 24));
  }
  std::string textPage;
  while (textPage.size() < 3000) textPage += "garbage\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"five bytes", "hello"},
      {"one header's worth", std::string(100, 'x')},
      {"random page", random4k},
      {"text", textPage},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto path = dir.path() / "client.db";
    { std::ofstream(path, std::ios::binary) << bytes; }
    auto s = Store::Open(path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "file is not a database");
    // The bytes must match after the failed open, so Open must neither write to nor truncate a
    // file it rejects.
    EXPECT_EQ(readFile(path), bytes);
  }
}

// The player's trades and mails are readable by them alone: a new database
// and its side files, and an older database left readable to others.
TEST(StoreOpen, TheDatabaseIsTheUsersAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps the file private through the profile folder's access list, not its mode";
#endif
  // Masks the status down to the permission bits; 0600 is read and write for the owner only.
  const auto mode = [](const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
  };
  TempDir dir;
  const auto path = dir.path() / "data" / "client.db";
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE((*s)->InsertTrade(sampleTrade("t", at(100))));
    EXPECT_EQ(mode(path), 0600u);
    // Side files are checked only where they exist, since which of them are on disk at this point
    // varies.
    for (const char* side : {"-wal", "-shm", "-journal"}) {
      const auto p = path.string() + side;
      if (std::filesystem::exists(p)) EXPECT_EQ(mode(p), 0600u) << side;
    }
  }
  // Loosening the file to 0644 and reopening shows that Open tightens the mode back to 0600 and
  // keeps the stored trade.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  auto again = Store::Open(path);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ((*again)->ListTrades(0)->size(), 1u);
}

TEST(StoreOpen, FolderThatCannotBeCreatedOrPathThatIsAFolderFails) {
  TempDir dir;
  { std::ofstream(dir.path() / "plain-file") << "x"; }
  // A plain file stands where a folder is needed. The error names "create folder " and the file
  // keeps its one byte.
  auto s = Store::Open(dir.path() / "plain-file" / "data" / "client.db");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("create folder "), std::string::npos) << s.error().message;
  EXPECT_EQ(readFile(dir.path() / "plain-file"), "x");

  std::filesystem::create_directories(dir.path() / "folder.db");
  // The path is a folder itself; only a non-empty error is required here.
  auto d = Store::Open(dir.path() / "folder.db");
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().message.empty());
}

// --- sign-in record ---

TEST_F(StoreTest, UserAuthSaveLoadClear) {
  // No saved record is success holding an empty optional, not an error.
  auto none = store_->LoadUserAuth();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // The protected token is opaque text: kept byte for byte.
  UserAuth a{"u1", "AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA+/==", "Aria", ""};
  ASSERT_TRUE(store_->SaveUserAuth(a));
  auto got = store_->LoadUserAuth();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, a);

  a.RefreshToken = "second";
  // Saving again for the same user overwrites the stored token.
  ASSERT_TRUE(store_->SaveUserAuth(a));
  EXPECT_EQ(**store_->LoadUserAuth(), a);

  ASSERT_TRUE(store_->ClearUserAuth());
  EXPECT_FALSE(store_->LoadUserAuth()->has_value());
}

TEST_F(StoreTest, SavingAnotherUsersSignInReplacesTheFirst) {
  ASSERT_TRUE(store_->SaveUserAuth({"u1", "t1", "Aria", "a.png"}));
  UserAuth other{"u2", "t2", "Brom", "b.png"};
  // The table holds one row, so saving a different UserId replaces the first record and the count
  // stays 1.
  ASSERT_TRUE(store_->SaveUserAuth(other));
  EXPECT_EQ(**store_->LoadUserAuth(), other);
  RawDb raw(path_);
  EXPECT_EQ(raw.column("SELECT count(*) FROM user_auth"), std::vector<std::string>{"1"});
}

// --- mails ---

TEST_F(StoreTest, MailLifecycleFromListingToPriceData) {
  Mail m = listedMail(42, at(1738326896, 789'000'000));
  // The name holds quotes and SQL text. It must read back unchanged, and the mails table must
  // still exist at the end.
  m.PlayerName = "O'Brien'); DROP TABLE mails;--";

  // MailIsSet reports existence and the IsSet flag separately; an unknown ID is success with
  // exists false.
  auto st = store_->MailIsSet(42);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exists);
  EXPECT_FALSE(store_->GetMail(42)->has_value());

  auto first = store_->InsertMailInfo(m);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
  st = store_->MailIsSet(42);
  EXPECT_TRUE(st->exists);
  EXPECT_FALSE(st->isSet);

  // Listing fields come back; the rest reads as empty or zero.
  auto got = store_->GetMail(42);
  ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().message);
  EXPECT_EQ(**got, m);

  // By the expected record below, these arguments set PartialAmount 3, TotalAmount 10, ItemID,
  // TotalSilver 300, a zero field, and UnitSilver 100.25, and they mark the mail set.
  ASSERT_TRUE(store_->SetMailData(42, 3, 10, "T4_BAG", 300, 0, 100.25));
  st = store_->MailIsSet(42);
  EXPECT_TRUE(st->exists && st->isSet);

  // Listing again: not inserted, and the price data stays.
  Mail again = listedMail(42, at(1));
  again.PlayerName = "Someone";
  // Listing the same ID again returns false. It changes neither the player name nor the received
  // time, and the price data stays.
  auto second = store_->InsertMailInfo(again);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  Mail want = m;
  want.IsSet = true;
  want.PartialAmount = 3;
  want.TotalAmount = 10;
  want.ItemID = "T4_BAG";
  want.TotalSilver = 300;
  want.UnitSilver = 100.25;
  EXPECT_EQ(**store_->GetMail(42), want);

  RawDb raw(path_);
  // Received is stored as UTC text with milliseconds.
  EXPECT_EQ(raw.column("SELECT Received FROM mails"), std::vector<std::string>{"2025-01-31T12:34:56.789Z"});
  EXPECT_EQ(raw.column("SELECT count(*) FROM sqlite_master WHERE name='mails'"), std::vector<std::string>{"1"});
}

TEST_F(StoreTest, ReadingAMailStoresItsTradeInTheSameTransaction) {
  ASSERT_TRUE(store_->InsertMailInfo(listedMail(7, at(100))));
  const Trade derived = sampleTrade("from-mail-7", at(100));
  auto complete = [&](const Trade& t) { return store_->SetMailDataWithTrade(7, 3, 10, "T4_BAG", 300, 0, 100.25, t); };
  RawDb raw(path_);

  // A trade that cannot be written leaves the mail unread.
  raw.exec("CREATE TRIGGER no_trades BEFORE INSERT ON trades BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = complete(derived);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_FALSE(store_->MailIsSet(7)->isSet);
  EXPECT_EQ(raw.column("SELECT PartialAmount FROM mails"), std::vector<std::string>{"NULL"});
  raw.exec("DROP TRIGGER no_trades");

  auto done = complete(derived);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(*done);
  EXPECT_TRUE(store_->MailIsSet(7)->isSet);
  EXPECT_EQ(ids(*store_->ListTrades(0)), std::vector<std::string>{"from-mail-7"});

  // Once read, and for a mail never listed, nothing more is written.
  for (std::int64_t id : {7, 8}) {
    auto again = store_->SetMailDataWithTrade(id, 9, 9, "OTHER", 1, 0, 1, sampleTrade("second", at(1)));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << id;
  }
  EXPECT_EQ(ids(*store_->ListTrades(0)), std::vector<std::string>{"from-mail-7"});
  EXPECT_EQ((*store_->GetMail(7))->ItemID, "T4_BAG");
}

TEST_F(StoreTest, ZeroAndUnreadableTimesReadAsZeroTime) {
  // kZeroTime is written as 0001-01-01T00:00:00Z.
  ASSERT_TRUE(store_->InsertMailInfo(listedMail(1, kZeroTime)));
  ASSERT_TRUE(store_->InsertMailInfo(listedMail(2, at(100))));
  ASSERT_TRUE(store_->InsertTrade(sampleTrade("t", at(100))));
  {
    RawDb raw(path_);
    EXPECT_EQ(raw.column("SELECT Received FROM mails WHERE Id=1"), std::vector<std::string>{"0001-01-01T00:00:00Z"});
    // Text that does not parse, and an impossible date such as 30 February, read back as kZeroTime
    // instead of failing the list.
    raw.exec("UPDATE mails SET Received='yesterday' WHERE Id=2; UPDATE trades SET DateTime='2025-02-30T00:00:00Z'");
  }
  auto mails = store_->ListMails(0);
  ASSERT_TRUE(mails) << mails.error().message;
  ASSERT_EQ(mails->size(), 2u);
  for (const auto& m : *mails) EXPECT_EQ(m.Received, kZeroTime) << m.ID;
  auto trades = store_->ListTrades(0);
  ASSERT_TRUE(trades);
  ASSERT_EQ(trades->size(), 1u);
  EXPECT_EQ((*trades)[0].DateTime, kZeroTime);
}

TEST_F(StoreTest, ListMailsSkipsDeletedNewestFirst) {
  // Four mails at 1000 to 4000 s, with mail 3 marked deleted directly in the file. Newest first,
  // that is 4, 2, 1, and a limit of 2 keeps 4, 2.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(store_->InsertMailInfo(listedMail(i, at(1000 * i))));
  RawDb(path_).exec("UPDATE mails SET Deleted=1 WHERE Id=3");
  auto all = store_->ListMails(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::int64_t>{4, 2, 1}));
  EXPECT_EQ(ids(*store_->ListMails(2)), (std::vector<std::int64_t>{4, 2}));
}

TEST_F(StoreTest, UnsyncedMailsAreThoseWithPriceDataOldestFirst) {
  ASSERT_TRUE(store_->InsertMailInfo(listedMail(10, at(3000))));
  ASSERT_TRUE(store_->InsertMailInfo(listedMail(11, at(1000))));
  ASSERT_TRUE(store_->InsertMailInfo(listedMail(12, at(2000))));
  ASSERT_TRUE(store_->SetMailData(10, 1, 1, "A", 1, 0, 1));
  ASSERT_TRUE(store_->SetMailData(11, 1, 1, "B", 1, 0, 1));
  // Mail 12 has no price data, so it is not unsynced. Mail 11, received at 1000 s, comes before
  // mail 10 at 3000 s.
  EXPECT_EQ(ids(*store_->UnsyncedMails(0)), (std::vector<std::int64_t>{11, 10}));

  // Marking an empty list succeeds and changes nothing.
  ASSERT_TRUE(store_->MarkMailsSynced({}));
  ASSERT_TRUE(store_->MarkMailsSynced({11}));
  EXPECT_EQ(ids(*store_->UnsyncedMails(0)), (std::vector<std::int64_t>{10}));
  // Synchronised mails stay listed.
  EXPECT_EQ(store_->ListMails(0)->size(), 3u);
}

TEST_F(StoreTest, MailRowWithNullInRequiredColumnFailsTheRead) {
  ASSERT_TRUE(store_->InsertMailInfo(listedMail(1, at(1000))));
  ASSERT_TRUE(store_->InsertMailInfo(listedMail(2, at(2000))));
  RawDb(path_).exec("UPDATE mails SET OrvaneServerId=NULL WHERE Id=1");

  // A NULL in a required column fails the read of that row, and the message names the column.
  auto one = store_->GetMail(1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "store: column OrvaneServerId is NULL");
  EXPECT_TRUE(store_->GetMail(2));
  EXPECT_FALSE(store_->ListMails(0));  // no partial list
}

// --- trades ---

TEST_F(StoreTest, TradeRoundTripAndListing) {
  // Trade a carries 5 ns past the second; comparing whole records shows the nanoseconds survive
  // storage.
  Trade a = sampleTrade("aaaaaaaa-0000-4000-8000-000000000001", at(2000, 5));
  Trade b = sampleTrade("aaaaaaaa-0000-4000-8000-000000000002", at(3000));
  b.Operation = 0;
  b.Type = 1;
  b.QualityLevel = 0;
  b.SalesTaxesPercent = 4.5;
  b.PlayerName = "it's";
  Trade deleted = sampleTrade("aaaaaaaa-0000-4000-8000-000000000003", at(4000));
  deleted.Deleted = true;
  for (const auto* t : {&a, &b, &deleted}) ASSERT_TRUE(store_->InsertTrade(*t));

  auto list = store_->ListTrades(0);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], b);
  // The deleted trade is left out, and the rest come newest first: b at 3000 s, then a at 2000 s.
  EXPECT_EQ((*list)[1], a);
  EXPECT_EQ(ids(*store_->ListTrades(1)), std::vector<std::string>{b.ID});
  // Deletion hides a trade from the list, not from synchronisation.
  EXPECT_EQ(ids(*store_->UnsyncedTrades(0)), (std::vector<std::string>{a.ID, b.ID, deleted.ID}));
}

TEST_F(StoreTest, MarkingTradesSyncedAndReinsertingMakesThemUnsyncedAgain) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_->InsertTrade(sampleTrade("t" + std::to_string(i), at(100 + i))));
  // An empty list marks nothing, so all five stay unsynced.
  ASSERT_TRUE(store_->MarkTradesSynced({}));
  EXPECT_EQ(store_->UnsyncedTrades(0)->size(), 5u);

  ASSERT_TRUE(store_->MarkTradesSynced({"t0", "t2", "t4"}));
  EXPECT_EQ(ids(*store_->UnsyncedTrades(0)), (std::vector<std::string>{"t1", "t3"}));

  Trade changed = sampleTrade("t2", at(50));
  changed.Amount = 99;
  // Inserting an existing ID replaces that row and clears its Synced mark. At 50 s it becomes the
  // oldest unsynced trade, and the list still holds five, not six.
  ASSERT_TRUE(store_->InsertTrade(changed));
  auto unsynced = store_->UnsyncedTrades(0);
  ASSERT_EQ(ids(*unsynced), (std::vector<std::string>{"t2", "t1", "t3"}));
  EXPECT_EQ((*unsynced)[0], changed);
  EXPECT_EQ(store_->ListTrades(0)->size(), 5u);
}

TEST_F(StoreTest, TradeRowWithNullColumnFailsTheList) {
  ASSERT_TRUE(store_->InsertTrade(sampleTrade("t", at(100))));
  RawDb(path_).exec("UPDATE trades SET ItemId=NULL");
  auto list = store_->ListTrades(0);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "store: column ItemId is NULL");
  EXPECT_FALSE(store_->UnsyncedTrades(0));
}

TEST_F(StoreTest, LimitsNotAboveZeroUseTheDefaults) {
  for (int i = 0; i < 1001; ++i) {
    ASSERT_TRUE(store_->InsertTrade(sampleTrade("t" + std::to_string(i), at(i))));
    ASSERT_TRUE(store_->InsertMailInfo(listedMail(i + 1, at(i))));
  }
  // A limit of zero or below falls back to a default: 1000 for mail and trade lists, 500 for
  // unsynced trades. A positive limit is used as given, even one above the default, so 1500
  // returns all 1001.
  EXPECT_EQ(store_->ListMails(0)->size(), 1000u);
  EXPECT_EQ(store_->ListTrades(-5)->size(), 1000u);
  EXPECT_EQ(store_->UnsyncedTrades(0)->size(), 500u);
  EXPECT_EQ(store_->UnsyncedTrades(-1)->size(), 500u);
  EXPECT_EQ(store_->UnsyncedTrades(700)->size(), 700u);
  EXPECT_EQ(store_->ListTrades(1500)->size(), 1001u);
}

// --- connection ---

TEST_F(StoreTest, ConcurrentCallersAreSerialised) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Trade IDs "t-i" and mail IDs t*50+i+1 are unique across threads, so every call must succeed
    // and the totals come to 200 each.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!store_->InsertTrade(sampleTrade(std::to_string(t) + "-" + std::to_string(i), at(i)))) ++failures;
        if (!store_->InsertMailInfo(listedMail(t * kEach + i + 1, at(i)))) ++failures;
        if (!store_->ListTrades(10)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 200 is below the default limit of 1000, so ListTrades(0) returns every row.
  EXPECT_EQ(store_->ListTrades(0)->size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(store_->ListMails(0)->size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(StoreTest, ClosedStoreReportsClosed) {
  ASSERT_TRUE(store_->InsertTrade(sampleTrade("kept", at(1))));
  ASSERT_TRUE(store_->Close());
  // A second Close also succeeds. After it, each call fails with "store: closed" instead of
  // touching the file.
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(store_->InsertTrade(sampleTrade("x", at(1))).error().message, "store: closed");
  EXPECT_EQ(store_->ListMails(0).error().message, "store: closed");
  EXPECT_EQ(store_->LoadUserAuth().error().message, "store: closed");
  EXPECT_EQ(store_->MarkTradesSynced({"kept"}).error().message, "store: closed");

  // The trade written before closing is on disk for a new Store.
  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ids(*(*reopened)->ListTrades(0)), std::vector<std::string>{"kept"});
}

// --- JSON for the page ---

TEST(StoreJson, RecordsUseLowerCamelKeysAndStoredTimeText) {
  Mail m = listedMail(7, at(1738326896, 789'000'000));
  m.IsSet = true;
  m.UnitSilver = 1.5;
  nlohmann::json jm = m;
  EXPECT_EQ(jm.size(), 17u);
  EXPECT_EQ(jm["id"], 7);
  EXPECT_EQ(jm["orvaneServerId"], 2);
  EXPECT_EQ(jm["isSet"], true);
  EXPECT_EQ(jm["deleted"], false);
  EXPECT_EQ(jm["rawLocationId"], "3005");
  // Time fields use the database's own text: milliseconds for the mail, and none for a trade on a
  // whole second.
  EXPECT_EQ(jm["received"], "2025-01-31T12:34:56.789Z");
  EXPECT_EQ(jm["unitSilver"], 1.5);

  Trade t = sampleTrade("id-1", at(1738326896));
  nlohmann::json jt = t;
  EXPECT_EQ(jt.size(), 14u);
  EXPECT_EQ(jt["dateTime"], "2025-01-31T12:34:56Z");
  EXPECT_EQ(jt["salesTaxesPercent"], 0.0);
  EXPECT_EQ(jt["qualityLevel"], 2);
  EXPECT_EQ(jt["itemId"], "T4_BAG");
}

// --- the encounter history ---

StoredEncounter encounterIn(std::string zone, std::int64_t startSecs, std::vector<EncounterParticipant> parts) {
  StoredEncounter e;
  // Every encounter starts 250 ms past its second, so the fraction must survive storage.
  e.StartedAt = at(startSecs, 250000000);
  e.DurationSeconds = 42;
  e.Zone = std::move(zone);
  e.Fame = 1200;
  e.Silver = 340;
  e.Participants = std::move(parts);
  return e;
}

TEST_F(StoreTest, StoredEncounterReadsBackWhole) {
  auto e = encounterIn("Lymhurst — Grove", 1700000000,
                       {{"Aria", 900, 10, true}, {"Mob 17", 300, 0, false}, {"entity:5", 0, 250, false}});
  // InsertEncounter returns the new ID, which is copied into e so the whole record can be
  // compared. Vector equality means participants come back in insert order.
  auto id = store_->InsertEncounter(e);
  ASSERT_TRUE(id) << id.error().message;
  e.ID = *id;
  auto got = store_->GetEncounter(*id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, e);

  auto page = store_->ListEncounters(0, 10, "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0], (EncounterSummary{*id, e.StartedAt, 42, "Lymhurst — Grove", 1200, 1200, 340, "Aria"}));

  // An ID that was never used is success with an empty result, not an error.
  auto missing = store_->GetEncounter(*id + 1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(StoreTest, EncounterHistoryPagesNewestFirstAndFilters) {
  const char* zones[] = {"Martlock", "Bridgewatch", "martlock outskirts", "Caerleon"};
  // Encounters at 1700000000+i give newest first Caerleon, martlock outskirts, Bridgewatch,
  // Martlock. Only Bridgewatch has the participant named with _ and %, and only Caerleon has Zed.
  for (int i = 0; i < 4; ++i) {
    std::vector<EncounterParticipant> parts{{i == 3 ? "Zed" : "Aria", 10 * (i + 1), 0, false}};
    if (i == 1) parts.push_back({"Bo_r%", 5, 0, false});
    ASSERT_TRUE(store_->InsertEncounter(encounterIn(zones[i], 1700000000 + i, parts)));
  }
  auto zonesOf = [](const EncounterPage& p) {
    std::vector<std::string> out;
    for (const auto& it : p.Items) out.push_back(it.Zone);
    return out;
  };
  struct Case {
    const char* filter;
    std::int64_t offset;
    int limit;
    std::int64_t total;
    std::vector<std::string> zones;
  } cases[] = {
      {"", 0, 10, 4, {"Caerleon", "martlock outskirts", "Bridgewatch", "Martlock"}},
      {"", 1, 2, 4, {"martlock outskirts", "Bridgewatch"}},
      {"", -3, 1, 4, {"Caerleon"}},
      {"MARTLOCK", 0, 10, 2, {"martlock outskirts", "Martlock"}},  // zone, either case
      {"zed", 0, 10, 1, {"Caerleon"}},                               // a participant's name
      {"r%", 0, 10, 1, {"Bridgewatch"}},                              // wildcards are plain text
      {"_", 0, 10, 1, {"Bridgewatch"}},
      {"nobody", 0, 10, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto page = store_->ListEncounters(c.offset, c.limit, c.filter);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->Total, c.total);
    EXPECT_EQ(zonesOf(*page), c.zones);
  }
}

TEST_F(StoreTest, EncounterHistoryKeepsTheNewestAndDeletesOne) {
  std::int64_t first = 0, last = 0;
  // Three more than the cap are inserted, so the three oldest must go. IDs rise by one per insert
  // here, so first to first+2 are gone and first+3 stays.
  for (std::int64_t i = 0; i < Store::kEncounterKeep + 3; ++i) {
    auto id = store_->InsertEncounter(encounterIn("z" + std::to_string(i), i, {{"Aria", i, 0, false}}));
    ASSERT_TRUE(id);
    if (i == 0) first = *id;
    last = *id;
  }
  auto page = store_->ListEncounters(0, 1, "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, Store::kEncounterKeep);
  EXPECT_EQ(page->Items.at(0).ID, last);
  EXPECT_FALSE(*store_->GetEncounter(first + 2));
  EXPECT_TRUE(*store_->GetEncounter(first + 3));
  RawDb raw(path_);
  // One participant per encounter, so the participant count equals the cap: pruning removes
  // participants too.
  EXPECT_EQ(raw.column("SELECT count(*) FROM encounter_participants"),
            std::vector<std::string>{std::to_string(Store::kEncounterKeep)});

  // Deleting returns true and removes the participants with the encounter. A second delete of the
  // same ID succeeds but returns false.
  auto del = store_->DeleteEncounter(last);
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  EXPECT_FALSE(*store_->GetEncounter(last));
  EXPECT_EQ(raw.column("SELECT count(*) FROM encounter_participants WHERE EncounterId=" + std::to_string(last)),
            std::vector<std::string>{"0"});
  auto again = store_->DeleteEncounter(last);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace orv::store
