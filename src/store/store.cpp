#include "store/store.h"

#include "common/fs.h"

#include <sqlite3.h>

#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orv::store {
namespace {

namespace fs = std::filesystem;

using Param = std::variant<std::int64_t, double, std::string_view>;

// While another connection holds a lock, SQLite retries for up to 5000 ms before a statement fails
// as busy.
constexpr int kBusyTimeoutMs = 5000;

// The tables as first released; later steps change them.
constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS user_auth (
  UserId TEXT PRIMARY KEY,
  RefreshToken TEXT NOT NULL,
  Username TEXT,
  Avatar TEXT
);
CREATE TABLE IF NOT EXISTS mails (
  Id INTEGER PRIMARY KEY,
  OrvaneServerId INTEGER,
  AuctionType INTEGER,
  Deleted INTEGER DEFAULT 0,
  IsSet INTEGER DEFAULT 0,
  ItemId TEXT,
  LocationId INTEGER,
  RawLocationId TEXT,
  PlayerName TEXT,
  PartialAmount INTEGER,
  TotalAmount INTEGER,
  Received TEXT,
  TaxesPercent REAL,
  TotalSilver INTEGER,
  TotalTaxes INTEGER,
  Type INTEGER,
  UnitSilver REAL
);
CREATE INDEX IF NOT EXISTS idx_mails_received ON mails(OrvaneServerId, LocationId, AuctionType, Deleted, Received);
CREATE TABLE IF NOT EXISTS trades (
  Id TEXT PRIMARY KEY,
  OrvaneServerId INTEGER,
  Amount INTEGER,
  DateTime TEXT,
  Deleted INTEGER DEFAULT 0,
  ItemId TEXT,
  LocationId INTEGER,
  Operation INTEGER,
  PlayerName TEXT,
  QualityLevel INTEGER,
  RawLocationId TEXT,
  SalesTaxesPercent REAL,
  Type INTEGER,
  UnitSilver REAL
);
CREATE INDEX IF NOT EXISTS idx_trades_dt ON trades(OrvaneServerId, LocationId, Deleted, DateTime);
)sql";

// The column order here fixes the indexes scanMail reads, 0 for Id through 16 for UnitSilver. Both
// must change together.
#define ORV_MAIL_COLUMNS                                                                                     \
  "SELECT Id,OrvaneServerId,AuctionType,Deleted,IsSet,ItemId,LocationId,RawLocationId,PlayerName,PartialAmount," \
  "TotalAmount,Received,TaxesPercent,TotalSilver,TotalTaxes,Type,UnitSilver"
// The column order here fixes the indexes scanTrade reads, 0 for Id through 13 for UnitSilver.
#define ORV_TRADE_COLUMNS                                                                                   \
  "SELECT Id,OrvaneServerId,Amount,DateTime,Deleted,ItemId,LocationId,Operation,PlayerName,QualityLevel," \
  "RawLocationId,SalesTaxesPercent,Type,UnitSilver"

constexpr const char* kGetMail = ORV_MAIL_COLUMNS " FROM mails WHERE Id=?";
constexpr const char* kListMails = ORV_MAIL_COLUMNS " FROM mails WHERE Deleted=0 ORDER BY Received DESC LIMIT ?";
// Only filled-in mails (IsSet=1) are offered for syncing, oldest first. The Synced column comes
// from upgrade step 2.
constexpr const char* kUnsyncedMails =
    ORV_MAIL_COLUMNS " FROM mails WHERE Synced=0 AND IsSet=1 ORDER BY Received LIMIT ?";
constexpr const char* kListTrades = ORV_TRADE_COLUMNS " FROM trades WHERE Deleted=0 ORDER BY DateTime DESC LIMIT ?";
// Unsynced trades come oldest first by DateTime text. The RFC 3339 text sorts in time order when
// formatted the same way.
constexpr const char* kUnsyncedTrades = ORV_TRADE_COLUMNS " FROM trades WHERE Synced=0 ORDER BY DateTime LIMIT ?";

#undef ORV_MAIL_COLUMNS
#undef ORV_TRADE_COLUMNS

// sqlite3_errmsg reports the connection's latest error, so this must run right after the failing
// call, before any other call on db.
std::unexpected<Error> dbFail(sqlite3* db) { return Fail(ErrorKind::IO, sqlite3_errmsg(db)); }

// A prepared statement with its parameters bound; finalized on destruction.
class Stmt {
 public:
  // The moved-from object keeps a null statement, and finalizing a null statement does nothing.
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }

  static Result<Stmt> prepare(sqlite3* db, std::string_view sql, std::span<const Param> params) {
    sqlite3_stmt* s = nullptr;
    // The size is passed explicitly, so a string_view without a trailing NUL is read only up to
    // its length.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
      return dbFail(db);
    }
    // Owning the statement from here means every early return below finalizes it.
    Stmt st(db, s);
    // SQLite parameters are numbered from 1, so params[0] binds to the first ?.
    int i = 1;
    for (const auto& p : params) {
      int rc;
      if (auto* n = std::get_if<std::int64_t>(&p)) {
        rc = sqlite3_bind_int64(s, i, *n);
      } else if (auto* d = std::get_if<double>(&p)) {
        rc = sqlite3_bind_double(s, i, *d);
      } else {
        auto text = std::get<std::string_view>(p);
        // A null data pointer would bind SQL NULL; an empty text stays text.
        rc = sqlite3_bind_text64(s, i, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) return dbFail(db);
      ++i;
    }
    return st;
  }

  // true when a row is ready, false when the statement has finished.
  Result<bool> step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as busy after the timeout or a constraint failure, becomes an error
    // with the connection's message.
    return dbFail(db_);
  }

  sqlite3_stmt* get() const { return s_; }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  sqlite3* db_;
  sqlite3_stmt* s_;
};

Result<void> exec(sqlite3* db, std::string_view sql, std::span<const Param> params = {}) {
  auto st = Stmt::prepare(db, sql, params);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// Reads the columns of the current row. A NULL where a value is required
// records the first such error; the caller checks `err` after reading.
struct Row {
  sqlite3_stmt* s;
  std::optional<Error> err;

  bool isNull(int i) const { return sqlite3_column_type(s, i) == SQLITE_NULL; }
  // Only the first NULL is kept in err. Later required columns still read as zero or empty, so the
  // scan can finish and report that first column.
  bool required(int i) {
    if (!isNull(i)) return true;
    if (!err) err = Error(std::string("store: column ") + sqlite3_column_name(s, i) + " is NULL");
    return false;
  }
  std::int64_t int64(int i) { return required(i) ? sqlite3_column_int64(s, i) : 0; }
  // The null forms read NULL as 0 or empty without recording an error. They are for columns that
  // can legitimately be empty.
  std::int64_t nullInt64(int i) { return isNull(i) ? 0 : sqlite3_column_int64(s, i); }
  double real(int i) { return required(i) ? sqlite3_column_double(s, i) : 0; }
  double nullReal(int i) { return isNull(i) ? 0 : sqlite3_column_double(s, i); }
  std::string nullText(int i) {
    if (isNull(i)) return {};
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    // sqlite3_column_bytes, called after sqlite3_column_text, gives the UTF-8 length, so text
    // holding NUL bytes is kept whole.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
  std::string text(int i) { return required(i) ? nullText(i) : std::string(); }
  WallTime time(int i) {
    // A NULL time records an error through text. Non-NULL text that does not parse does not.
    auto t = ParseTime(text(i));
    return t ? *t : kZeroTime;  // an unreadable stored time reads as the zero time
  }
};

// The nullable columns are the ones InsertMailInfo leaves unset (item, amounts, silver, taxes),
// which stay NULL until SetMailData fills them. Id, server, auction type, location, Received and
// Type are required.
Result<Mail> scanMail(sqlite3_stmt* s) {
  Row r{s, std::nullopt};
  Mail m;
  m.ID = r.int64(0);
  m.OrvaneServerID = static_cast<int>(r.int64(1));
  m.AuctionType = static_cast<int>(r.int64(2));
  m.Deleted = r.int64(3) != 0;
  m.IsSet = r.int64(4) != 0;
  m.ItemID = r.nullText(5);
  m.LocationID = static_cast<int>(r.int64(6));
  m.RawLocationID = r.nullText(7);
  m.PlayerName = r.nullText(8);
  m.PartialAmount = static_cast<int>(r.nullInt64(9));
  m.TotalAmount = static_cast<int>(r.nullInt64(10));
  m.Received = r.time(11);
  m.TaxesPercent = r.nullReal(12);
  m.TotalSilver = r.nullInt64(13);
  m.TotalTaxes = r.nullInt64(14);
  m.Type = static_cast<int>(r.int64(15));
  m.UnitSilver = r.nullReal(16);
  if (r.err) return std::unexpected(*r.err);
  return m;
}

// Every column is required, since insertTrade binds all fourteen.
Result<Trade> scanTrade(sqlite3_stmt* s) {
  Row r{s, std::nullopt};
  Trade t;
  t.ID = r.text(0);
  t.OrvaneServerID = static_cast<int>(r.int64(1));
  t.Amount = static_cast<int>(r.int64(2));
  t.DateTime = r.time(3);
  t.Deleted = r.int64(4) != 0;
  t.ItemID = r.text(5);
  t.LocationID = static_cast<int>(r.int64(6));
  t.Operation = static_cast<int>(r.int64(7));
  t.PlayerName = r.text(8);
  t.QualityLevel = static_cast<int>(r.int64(9));
  t.RawLocationID = r.text(10);
  t.SalesTaxesPercent = r.real(11);
  t.Type = static_cast<int>(r.int64(12));
  t.UnitSilver = r.real(13);
  if (r.err) return std::unexpected(*r.err);
  return t;
}

// Runs a query and reads every row; the first row that cannot be read, or an
// error that ends the iteration, fails the whole call.
template <class T>
Result<std::vector<T>> queryList(sqlite3* db, const char* sql, std::int64_t limit, Result<T> (*scan)(sqlite3_stmt*)) {
  // The limit is the statement's only parameter.
  const Param params[] = {limit};
  auto st = Stmt::prepare(db, sql, params);
  if (!st) return std::unexpected(st.error());
  std::vector<T> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto v = scan(st->get());
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

// With OR REPLACE, a trade whose Id already exists replaces the old row. Synced is not in the
// column list, so the new row takes its default of 0 and is offered for syncing again.
Result<void> insertTrade(sqlite3* db, const Trade& t) {
  std::string dateTime = FormatTime(t.DateTime);
  const Param params[] = {t.ID,
                          std::int64_t{t.OrvaneServerID},
                          std::int64_t{t.Amount},
                          dateTime,
                          std::int64_t{t.Deleted ? 1 : 0},
                          t.ItemID,
                          std::int64_t{t.LocationID},
                          std::int64_t{t.Operation},
                          t.PlayerName,
                          std::int64_t{t.QualityLevel},
                          t.RawLocationID,
                          t.SalesTaxesPercent,
                          std::int64_t{t.Type},
                          t.UnitSilver};
  return exec(db,
              "INSERT OR REPLACE INTO trades "
              "(Id,OrvaneServerId,Amount,DateTime,Deleted,ItemId,LocationId,Operation,PlayerName,QualityLevel,"
              "RawLocationId,SalesTaxesPercent,Type,UnitSilver) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
              params);
}

// Runs body inside one write transaction: committed when body and the commit
// succeed, rolled back otherwise.
template <class T, class Body>
Result<T> inTransaction(sqlite3* db, Body body) {
  // IMMEDIATE takes the write lock at the start. A competing writer therefore waits here under the
  // busy timeout, instead of the body failing partway through.
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  Result<T> r = body();
  if (r) {
    if (auto c = exec(db, "COMMIT"); !c) r = std::unexpected(c.error());
  }
  // The rollback's own result is ignored, so the caller sees the error that caused it.
  if (!r) (void)exec(db, "ROLLBACK");
  return r;
}

// table is one of the store's own table names, never outside input.
Result<void> markSynced(sqlite3* db, std::string_view table, std::span<const Param> ids) {
  // With no ids, no statement is run.
  if (ids.empty()) return {};
  std::string sql = "UPDATE " + std::string(table) + " SET Synced=1 WHERE Id IN (";
  // One placeholder per id: three ids give "IN (?,?,?)".
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  return exec(db, sql, ids);
}

Result<void> configure(sqlite3* db) {
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return dbFail(db);
  // Reading the mode back also reads the file header: a file that is not a
  // database fails here, before anything could be written to it.
  if (auto r = exec(db, "PRAGMA journal_mode=WAL"); !r) return r;
  // In WAL mode a commit has appended its frames to the WAL file with write()
  // before the statement returns, so once the store reports a row as stored it
  // is in the operating system's cache and survives the process being killed.
  // NORMAL skips only the fsync at each commit: a power loss may drop the last
  // few commits (never corrupt the file), which costs far less than an fsync
  // per mail on the capture thread, and the rows also reach the account.
  return exec(db, "PRAGMA synchronous=NORMAL");
}

// sqlite3_exec runs every ;-separated statement in the text. Stmt::prepare compiles only the
// first, which is why the multi-table scripts go through here.
Result<void> execScript(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  // The message from sqlite3_exec is preferred when given. It was allocated by SQLite and must be
  // released with sqlite3_free.
  std::string text = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return Fail(ErrorKind::IO, text);
}

Result<std::int64_t> userVersion(sqlite3* db) {
  auto st = Stmt::prepare(db, "PRAGMA user_version", {});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // A new database reports 0. A missing row is also taken as 0.
  return *row ? sqlite3_column_int64(st->get(), 0) : 0;
}

Result<bool> hasColumn(sqlite3* db, std::string_view table, std::string_view column) {
  const Param params[] = {table, column};
  auto st = Stmt::prepare(db, "SELECT count(*) FROM pragma_table_info(?) WHERE name=? COLLATE NOCASE", params);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row && sqlite3_column_int64(st->get(), 0) > 0;
}

// Databases from before the sync to the account get the Synced columns, every
// old row reading as not synchronised. Databases that already have them
// (made before the schema carried a version) are left as they are.
Result<void> addSyncedColumns(sqlite3* db) {
  for (const char* table : {"trades", "mails"}) {
    auto has = hasColumn(db, table, "Synced");
    if (!has) return std::unexpected(has.error());
    if (*has) continue;
    // SQLite fills the new column with its default for existing rows, so every old row reads
    // Synced=0.
    if (auto r = exec(db, "ALTER TABLE " + std::string(table) + " ADD COLUMN Synced INTEGER DEFAULT 0"); !r) return r;
  }
  return {};
}

Result<void> createTables(sqlite3* db) { return execScript(db, kCreateTables); }

// The combat meter's finished encounters; participants are kept in the
// meter's order (Position 0 dealt the most damage).
Result<void> addEncounterTables(sqlite3* db) {
  // Both tables use IF NOT EXISTS, so running the step on a file that already has them changes
  // nothing.
  return execScript(db, R"sql(
CREATE TABLE IF NOT EXISTS encounters (
  Id INTEGER PRIMARY KEY AUTOINCREMENT,
  StartedAt TEXT NOT NULL,
  DurationSeconds INTEGER NOT NULL,
  Zone TEXT NOT NULL,
  Damage INTEGER NOT NULL,
  Fame INTEGER NOT NULL,
  Silver INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS encounter_participants (
  EncounterId INTEGER NOT NULL,
  Position INTEGER NOT NULL,
  Name TEXT NOT NULL,
  Damage INTEGER NOT NULL,
  Healing INTEGER NOT NULL,
  IsParty INTEGER NOT NULL,
  PRIMARY KEY (EncounterId, Position)
);
)sql");
}

// The schema's history: step n brings a database from user_version n-1 to n,
// in one transaction together with the new version number, so that a failed
// step leaves the database exactly as it was. Released steps never change;
// a change of the schema is a new step at the end.
constexpr Result<void> (*kUpgradeSteps[])(sqlite3*) = {
    createTables,      // 1
    addSyncedColumns,  // 2
    addEncounterTables,  // 3
};
// This equals the number of steps, currently 3, which is the version a fully upgraded database
// reports.
constexpr std::int64_t kSchemaVersion = std::size(kUpgradeSteps);

// Each loop runs at most one step, in its own transaction. A new file goes from 0 to 1, 2 and 3 in
// three transactions; a fourth finds version 3, returns false and ends the loop.
Result<void> migrate(sqlite3* db) {
  for (;;) {
    std::int64_t reached = 0;
    // The version is read inside the step's transaction: another program
    // upgrading the same file meanwhile is seen, not repeated.
    auto r = inTransaction<bool>(db, [&]() -> Result<bool> {
      auto v = userVersion(db);
      if (!v) return std::unexpected(v.error());
      reached = *v;
      if (*v > kSchemaVersion) {
        return Fail(ErrorKind::IO, "store: the database has schema version " + std::to_string(*v) +
                    ", newer than this program's " + std::to_string(kSchemaVersion));
      }
      if (*v == kSchemaVersion) return false;
      // The version read is used as the array index: version 1 runs kUpgradeSteps[1],
      // addSyncedColumns, to reach 2.
      if (auto step = kUpgradeSteps[*v](db); !step) return std::unexpected(step.error());
      if (auto set = exec(db, "PRAGMA user_version=" + std::to_string(*v + 1)); !set) {
        return std::unexpected(set.error());
      }
      return true;
    });
    if (!r) {
      // The newer-version error passes through as it is. Any other failure is prefixed with the
      // version it was trying to reach.
      if (reached > kSchemaVersion) return std::unexpected(r.error());
      return Fail(ErrorKind::IO, "store: upgrading the database to version " + std::to_string(reached + 1) + ": " +
                  r.error().message);
    }
    if (!*r) return {};
  }
}

// Returned by every method called after Close has succeeded.
std::unexpected<Error> closed() { return Fail(ErrorKind::IO, "store: closed"); }

// The history's filter: the zone or any participant's name contains the
// text, ASCII letters in either case (instr, so that % and _ match only
// themselves).
constexpr const char* kEncounterFilter =
    " WHERE (?1 = '' OR instr(lower(e.Zone), lower(?1)) > 0 OR EXISTS (SELECT 1 FROM encounter_participants p "
    "WHERE p.EncounterId = e.Id AND instr(lower(p.Name), lower(?1)) > 0))";

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const fs::path& path) {
  auto dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = orv::fs::MakeDirs(dir.string()); !made) return std::unexpected(made.error());
  }
  // The player's trades and mails are theirs alone; SQLite gives its side
  // files (journal, WAL) the database's permissions.
  if (auto priv = orv::fs::MakePrivateFile(path.string()); !priv) return std::unexpected(priv.error());
  sqlite3* db = nullptr;
  // SQLite takes UTF-8 names on every system.
  const std::u8string name = path.u8string();
  // SQLITE_OPEN_NOMUTEX drops SQLite's own locking of the connection. Calls are serialized instead
  // by each Store method taking mu_.
  int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // sqlite3_open_v2 can hand back a handle even on failure, and that handle carries the message.
  // Without a handle, the text comes from the result code.
  Result<void> ready = rc == SQLITE_OK ? configure(db) : Fail(ErrorKind::IO, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  if (ready) ready = migrate(db);
  if (!ready) {
    // Closes the handle on any failure, including one from open itself. Closing a null handle does
    // nothing.
    sqlite3_close_v2(db);
    return std::unexpected(ready.error());
  }
  return std::unique_ptr<Store>(new Store(db));
}

Store::~Store() {
  // sqlite3_close_v2 defers closing while statements remain. If Close failed and left db_ set, the
  // connection is closed here.
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Store::Close() {
  MutexLock lk(mu_);
  if (!db_) return {};
  // sqlite3_close fails while statements are unfinalized. db_ then stays set, so the caller can
  // retry, and the destructor still closes it.
  if (sqlite3_close(db_) != SQLITE_OK) return dbFail(db_);
  db_ = nullptr;
  return {};
}

Result<void> Store::SaveUserAuth(const UserAuth& a) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  sqlite3* const db = db_;  // the lambda runs under this lock
  // The table holds one sign-in: a different user's row is removed in the same
  // transaction, or LoadUserAuth could return the older one after a restart.
  return inTransaction<void>(db, [&]() -> Result<void> {
    const Param other[] = {a.UserID};
    const Param params[] = {a.UserID, a.RefreshToken, a.Username, a.Avatar};
    if (auto r = exec(db, "DELETE FROM user_auth WHERE UserId<>?", other); !r) return r;
    return exec(db, "INSERT OR REPLACE INTO user_auth (UserId, RefreshToken, Username, Avatar) VALUES (?,?,?,?)",
                params);
  });
}

Result<std::optional<UserAuth>> Store::LoadUserAuth() {
  MutexLock lk(mu_);
  if (!db_) return closed();
  // Only one row is expected, because SaveUserAuth removes every other user.
  auto st = Stmt::prepare(db_, "SELECT UserId, RefreshToken, Username, Avatar FROM user_auth LIMIT 1", {});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // An empty table gives an empty optional, not an error.
  if (!*row) return std::optional<UserAuth>();
  Row r{st->get(), std::nullopt};
  UserAuth a;
  // UserId and RefreshToken are required; a NULL in either fails the load.
  a.UserID = r.text(0);
  a.RefreshToken = r.text(1);
  a.Username = r.nullText(2);
  a.Avatar = r.nullText(3);
  if (r.err) return std::unexpected(*r.err);
  return a;
}

Result<void> Store::ClearUserAuth() {
  MutexLock lk(mu_);
  if (!db_) return closed();
  return exec(db_, "DELETE FROM user_auth");
}

Result<bool> Store::InsertMailInfo(const Mail& m) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  std::string received = FormatTime(m.Received);
  const Param params[] = {m.ID,
                          std::int64_t{m.OrvaneServerID},
                          std::int64_t{m.AuctionType},
                          m.RawLocationID,
                          std::int64_t{m.LocationID},
                          m.PlayerName,
                          received,
                          std::int64_t{m.Type}};
  // OR IGNORE leaves an existing mail untouched. A new row starts with IsSet=0, Deleted=0 and
  // TaxesPercent 0, and its item and amount columns stay NULL.
  auto r = exec(db_,
                "INSERT OR IGNORE INTO mails (Id, OrvaneServerId, AuctionType, Deleted, IsSet, RawLocationId, "
                "LocationId, PlayerName, Received, Type, TaxesPercent) VALUES (?,?,?,0,0,?,?,?,?,?,0)",
                params);
  if (!r) return std::unexpected(r.error());
  // True only when this call added the row, so a mail seen twice is reported as new once.
  return sqlite3_changes(db_) > 0;
}

Result<MailStatus> Store::MailIsSet(std::int64_t id) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  const Param params[] = {id};
  auto st = Stmt::prepare(db_, "SELECT IsSet FROM mails WHERE Id=?", params);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // A mail with no row gives a default MailStatus. A found mail gives one built from true and its
  // IsSet flag.
  if (!*row) return MailStatus{};
  Row r{st->get(), std::nullopt};
  bool isSet = r.int64(0) != 0;
  if (r.err) return std::unexpected(*r.err);
  return MailStatus{true, isSet};
}

Result<void> Store::SetMailData(std::int64_t id, int partialAmount, int totalAmount, const std::string& itemID,
                                std::int64_t totalSilver, std::int64_t totalTaxes, double unitSilver) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  const Param params[] = {std::int64_t{partialAmount}, std::int64_t{totalAmount}, itemID, totalSilver, totalTaxes,
                          unitSilver, id};
  // Unlike SetMailDataWithTrade, this overwrites an already-set mail. An unknown id changes
  // nothing and still succeeds.
  return exec(db_,
              "UPDATE mails SET IsSet=1, PartialAmount=?, TotalAmount=?, ItemId=?, TotalSilver=?, TotalTaxes=?, "
              "UnitSilver=? WHERE Id=?",
              params);
}

Result<bool> Store::SetMailDataWithTrade(std::int64_t id, int partialAmount, int totalAmount,
                                         const std::string& itemID, std::int64_t totalSilver,
                                         std::int64_t totalTaxes, double unitSilver, const Trade& trade) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  sqlite3* const db = db_;  // the lambda runs under this lock
  // The mail update and the trade insert share one transaction. If the trade fails, the mail also
  // stays unset.
  return inTransaction<bool>(db, [&]() -> Result<bool> {
    const Param params[] = {std::int64_t{partialAmount}, std::int64_t{totalAmount}, itemID, totalSilver, totalTaxes,
                            unitSilver, id};
    auto r = exec(db,
                  "UPDATE mails SET IsSet=1, PartialAmount=?, TotalAmount=?, ItemId=?, TotalSilver=?, TotalTaxes=?, "
                  "UnitSilver=? WHERE Id=? AND IsSet=0",
                  params);
    if (!r) return std::unexpected(r.error());
    if (sqlite3_changes(db) == 0) return false;  // missing or read already: no second trade
    if (auto t = insertTrade(db, trade); !t) return std::unexpected(t.error());
    return true;
  });
}

Result<std::optional<Mail>> Store::GetMail(std::int64_t id) {
  MutexLock lk(mu_);
  // There is no Deleted filter, so deleted mails are returned too.
  if (!db_) return closed();
  const Param params[] = {id};
  auto st = Stmt::prepare(db_, kGetMail, params);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Mail>();
  auto m = scanMail(st->get());
  if (!m) return std::unexpected(m.error());
  return std::optional<Mail>(std::move(*m));
}

Result<std::vector<Mail>> Store::ListMails(int limit) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  // A limit of zero or less falls back to the default.
  return queryList<Mail>(db_, kListMails, limit > 0 ? limit : kDefaultListLimit, scanMail);
}

Result<std::vector<Mail>> Store::UnsyncedMails(int limit) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  return queryList<Mail>(db_, kUnsyncedMails, limit > 0 ? limit : kDefaultUnsyncedLimit, scanMail);
}

Result<void> Store::MarkMailsSynced(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  // The ids are converted before the lock is taken, keeping the locked section short.
  std::vector<Param> params(ids.begin(), ids.end());
  MutexLock lk(mu_);
  if (!db_) return closed();
  return markSynced(db_, "mails", params);
}

Result<void> Store::InsertTrade(const Trade& t) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  return insertTrade(db_, t);
}

Result<std::vector<Trade>> Store::ListTrades(int limit) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  return queryList<Trade>(db_, kListTrades, limit > 0 ? limit : kDefaultListLimit, scanTrade);
}

Result<std::vector<Trade>> Store::UnsyncedTrades(int limit) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  return queryList<Trade>(db_, kUnsyncedTrades, limit > 0 ? limit : kDefaultUnsyncedLimit, scanTrade);
}

Result<void> Store::MarkTradesSynced(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::vector<Param> params;
  params.reserve(ids.size());
  // The views point into ids, which outlives the statement that binds them.
  for (const auto& id : ids) params.emplace_back(std::string_view(id));
  MutexLock lk(mu_);
  if (!db_) return closed();
  return markSynced(db_, "trades", params);
}

Result<std::int64_t> Store::InsertEncounter(const StoredEncounter& e) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  sqlite3* const db = db_;  // the lambda runs under this lock
  std::int64_t damage = 0;
  // The stored Damage is the participants' sum, clamped at the int64 maximum. For example, a sum
  // that has reached max-5 plus 10 gives max rather than overflowing.
  for (const auto& p : e.Participants) {
    damage = p.Damage > std::numeric_limits<std::int64_t>::max() - damage ? std::numeric_limits<std::int64_t>::max()
                                                                         : damage + p.Damage;
  }
  const std::string started = FormatTime(e.StartedAt);
  return inTransaction<std::int64_t>(db, [&]() -> Result<std::int64_t> {
    const Param enc[] = {std::string_view(started), e.DurationSeconds, std::string_view(e.Zone), damage, e.Fame,
                         e.Silver};
    if (auto r = exec(db,
                      "INSERT INTO encounters (StartedAt, DurationSeconds, Zone, Damage, Fame, Silver) "
                      "VALUES (?,?,?,?,?,?)",
                      enc);
        !r) {
      return std::unexpected(r.error());
    }
    // The lock is held, so the last inserted rowid is this encounter's Id.
    const std::int64_t id = sqlite3_last_insert_rowid(db);
    std::int64_t pos = 0;
    for (const auto& p : e.Participants) {
      // Position follows the order of e.Participants, with the first one at 0.
      const Param part[] = {id, pos++, std::string_view(p.Name), p.Damage, p.Healing, std::int64_t{p.IsParty ? 1 : 0}};
      if (auto r = exec(db,
                        "INSERT INTO encounter_participants (EncounterId, Position, Name, Damage, Healing, IsParty) "
                        "VALUES (?,?,?,?,?,?)",
                        part);
          !r) {
        return std::unexpected(r.error());
      }
    }
    // OFFSET kEncounterKeep skips the newest kEncounterKeep Ids by descending Id; LIMIT -1 takes
    // all the rest, which are deleted.
    const Param keep[] = {kEncounterKeep};
    // Participants are pruned first, because the subquery finds them through encounters rows that
    // the next statement removes.
    if (auto r = exec(db,
                      "DELETE FROM encounter_participants WHERE EncounterId IN "
                      "(SELECT Id FROM encounters ORDER BY Id DESC LIMIT -1 OFFSET ?)",
                      keep);
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = exec(db, "DELETE FROM encounters WHERE Id IN (SELECT Id FROM encounters ORDER BY Id DESC LIMIT -1 OFFSET ?)",
                      keep);
        !r) {
      return std::unexpected(r.error());
    }
    return id;
  });
}

// Offset is clamped to at least 0, and limit to 1..kEncounterPageMax with a default of 50. Total
// counts every match of the filter, while Items holds one page.
Result<EncounterPage> Store::ListEncounters(std::int64_t offset, int limit, const std::string& filter) {
  if (offset < 0) offset = 0;
  if (limit <= 0) limit = 50;
  if (limit > kEncounterPageMax) limit = kEncounterPageMax;
  MutexLock lk(mu_);
  if (!db_) return closed();
  EncounterPage page;
  {
    // The filter binds once as ?1 and is used three times in kEncounterFilter. An empty filter
    // matches every encounter.
    const Param params[] = {std::string_view(filter)};
    auto st = Stmt::prepare(db_, std::string("SELECT count(*) FROM encounters e") + kEncounterFilter, params);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // count(*) always returns a row, so the fallback to 0 is only defensive.
    page.Total = *row ? sqlite3_column_int64(st->get(), 0) : 0;
  }
  // These bind to ?1, ?2 and ?3, so the filter's ?1 and the page's ?2 and ?3 share one list.
  const Param params[] = {std::string_view(filter), std::int64_t{limit}, offset};
  auto st = Stmt::prepare(db_,
                          std::string("SELECT e.Id, e.StartedAt, e.DurationSeconds, e.Zone, e.Damage, e.Fame, e.Silver, "
                                      "(SELECT Name FROM encounter_participants t WHERE t.EncounterId = e.Id "
                                      "ORDER BY t.Position LIMIT 1) FROM encounters e") +
                              kEncounterFilter + " ORDER BY e.Id DESC LIMIT ?2 OFFSET ?3",
                          params);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Row r{st->get(), std::nullopt};
    EncounterSummary s;
    s.ID = r.int64(0);
    s.StartedAt = r.time(1);
    s.DurationSeconds = r.int64(2);
    s.Zone = r.text(3);
    s.Damage = r.int64(4);
    s.Fame = r.int64(5);
    s.Silver = r.int64(6);
    // Top is the name at Position 0. It is NULL, and so read as empty, when the encounter has no
    // participants.
    s.Top = r.nullText(7);
    if (r.err) return std::unexpected(*r.err);
    page.Items.push_back(std::move(s));
  }
  return page;
}

Result<std::optional<StoredEncounter>> Store::GetEncounter(std::int64_t id) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  // The same id parameter serves both statements.
  const Param params[] = {id};
  StoredEncounter e;
  {
    auto st = Stmt::prepare(db_, "SELECT Id, StartedAt, DurationSeconds, Zone, Fame, Silver FROM encounters WHERE Id=?",
                            params);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // An unknown id gives an empty optional; its participants are not queried.
    if (!*row) return std::optional<StoredEncounter>();
    Row r{st->get(), std::nullopt};
    e.ID = r.int64(0);
    e.StartedAt = r.time(1);
    e.DurationSeconds = r.int64(2);
    e.Zone = r.text(3);
    e.Fame = r.int64(4);
    e.Silver = r.int64(5);
    if (r.err) return std::unexpected(*r.err);
  }
  auto st = Stmt::prepare(db_,
                          "SELECT Name, Damage, Healing, IsParty FROM encounter_participants WHERE EncounterId=? "
                          "ORDER BY Position",
                          params);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Row r{st->get(), std::nullopt};
    EncounterParticipant p;
    p.Name = r.text(0);
    p.Damage = r.int64(1);
    p.Healing = r.int64(2);
    p.IsParty = r.int64(3) != 0;
    if (r.err) return std::unexpected(*r.err);
    e.Participants.push_back(std::move(p));
  }
  return std::optional<StoredEncounter>(std::move(e));
}

Result<bool> Store::DeleteEncounter(std::int64_t id) {
  MutexLock lk(mu_);
  if (!db_) return closed();
  sqlite3* const db = db_;  // the lambda runs under this lock
  return inTransaction<bool>(db, [&]() -> Result<bool> {
    const Param params[] = {id};
    // Participants go first. Together with the encounter delete, this runs in one transaction.
    if (auto r = exec(db, "DELETE FROM encounter_participants WHERE EncounterId=?", params); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = exec(db, "DELETE FROM encounters WHERE Id=?", params); !r) return std::unexpected(r.error());
    // sqlite3_changes counts only the encounters delete, so the result is true exactly when an
    // encounter with this id existed.
    return sqlite3_changes(db) > 0;
  });
}

}  // namespace orv::store
