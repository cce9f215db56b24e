// The local database: the player's marketplace mails, own trades and the
// stored sign-in, in one SQLite file that outlives the program. One
// connection serves every caller; each call's statement (with its row
// iteration) runs to its end before the next one starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "store/timetext.h"

struct sqlite3;

namespace orv::store {

// One marketplace mail of the player (the row of table mails without Synced).
struct Mail {
  std::int64_t ID = 0;
  int OrvaneServerID = 0;
  int AuctionType = 0;  // 1 sell order, 2 buy order
  bool Deleted = false;
  bool IsSet = false;   // price data has been read
  std::string ItemID;
  int LocationID = 0;
  std::string RawLocationID;
  std::string PlayerName;
  int PartialAmount = 0;
  int TotalAmount = 0;
  WallTime Received = kZeroTime;
  double TaxesPercent = 0;
  std::int64_t TotalSilver = 0;
  std::int64_t TotalTaxes = 0;
  int Type = 0;
  double UnitSilver = 0;
  bool operator==(const Mail&) const = default;
};

// One completed trade of the player (the row of table trades without Synced).
struct Trade {
  std::string ID;  // UUID text
  int OrvaneServerID = 0;
  int Amount = 0;
  WallTime DateTime = kZeroTime;
  bool Deleted = false;
  std::string ItemID;
  int LocationID = 0;
  int Operation = 0;  // 1 the player sold, 0 bought
  std::string PlayerName;
  int QualityLevel = 0;
  std::string RawLocationID;
  double SalesTaxesPercent = 0;
  int Type = 0;  // 0 instant trade, 1 derived from a mail
  double UnitSilver = 0;
  bool operator==(const Trade&) const = default;
};

// The stored sign-in. RefreshToken is the already-protected text produced by
// the sign-in layer; the store keeps it byte for byte and never reads it.
struct UserAuth {
  std::string UserID;
  std::string RefreshToken;
  std::string Username;
  std::string Avatar;
  bool operator==(const UserAuth&) const = default;
};

// One participant of a stored encounter.
struct EncounterParticipant {
  std::string Name;
  std::int64_t Damage = 0;
  std::int64_t Healing = 0;
  bool IsParty = false;
  bool operator==(const EncounterParticipant&) const = default;
};

// A finished encounter of the combat meter, kept after the program closes.
struct StoredEncounter {
  std::int64_t ID = 0;  // given by InsertEncounter
  WallTime StartedAt = kZeroTime;
  std::int64_t DurationSeconds = 0;
  std::string Zone;
  std::int64_t Fame = 0;
  std::int64_t Silver = 0;
  std::vector<EncounterParticipant> Participants;  // by damage, highest first
  bool operator==(const StoredEncounter&) const = default;
};

// One line of the encounter history.
struct EncounterSummary {
  std::int64_t ID = 0;
  WallTime StartedAt = kZeroTime;
  std::int64_t DurationSeconds = 0;
  std::string Zone;
  std::int64_t Damage = 0;  // of every participant
  std::int64_t Fame = 0;
  std::int64_t Silver = 0;
  std::string Top;  // the participant with the most damage; empty when none
  bool operator==(const EncounterSummary&) const = default;
};

struct EncounterPage {
  std::int64_t Total = 0;  // matching encounters, on every page
  std::vector<EncounterSummary> Items;
};

struct MailStatus {
  bool exists = false;
  bool isSet = false;
};

class Store {
 public:
  static constexpr int kDefaultListLimit = 1000;
  static constexpr int kDefaultUnsyncedLimit = 500;

  // Creates the folder of path when missing, opens (or creates) the database
  // and brings its schema up to date through numbered upgrade steps (PRAGMA
  // user_version), each in a transaction of its own. A file that is not a
  // database, one whose upgrade fails, and one written by a newer version of
  // the program are errors; the file is left as it was.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls fail with "store: closed".
  Result<void> Close();

  Result<void> SaveUserAuth(const UserAuth& a);
  // nullopt when nothing is stored.
  Result<std::optional<UserAuth>> LoadUserAuth();
  Result<void> ClearUserAuth();

  // Adds the mail's listing fields; false (row untouched) when the ID exists.
  Result<bool> InsertMailInfo(const Mail& m);
  Result<MailStatus> MailIsSet(std::int64_t id);
  Result<void> SetMailData(std::int64_t id, int partialAmount, int totalAmount, const std::string& itemID,
                           std::int64_t totalSilver, std::int64_t totalTaxes, double unitSilver);
  // Reading a mail: sets its price data and inserts the trade derived from it
  // in one transaction, so that both are stored or neither. Only a stored
  // mail whose price data is not yet set is completed; false (nothing
  // written) otherwise.
  Result<bool> SetMailDataWithTrade(std::int64_t id, int partialAmount, int totalAmount, const std::string& itemID,
                                    std::int64_t totalSilver, std::int64_t totalTaxes, double unitSilver,
                                    const Trade& trade);
  Result<std::optional<Mail>> GetMail(std::int64_t id);
  // Not deleted, newest first. A limit <= 0 means 1000.
  Result<std::vector<Mail>> ListMails(int limit);
  // Price data set and not yet synchronised, oldest first. A limit <= 0 means 500.
  Result<std::vector<Mail>> UnsyncedMails(int limit);
  Result<void> MarkMailsSynced(const std::vector<std::int64_t>& ids);

  // Writes the whole row, replacing a trade with the same ID (which makes it
  // unsynchronised again).
  Result<void> InsertTrade(const Trade& t);
  // Not deleted, newest first. A limit <= 0 means 1000.
  Result<std::vector<Trade>> ListTrades(int limit);
  // Not yet synchronised, oldest first. A limit <= 0 means 500.
  Result<std::vector<Trade>> UnsyncedTrades(int limit);
  Result<void> MarkTradesSynced(const std::vector<std::string>& ids);

  // The encounter history keeps the newest kEncounterKeep; storing one more
  // drops the oldest in the same transaction. Returns the new encounter's ID.
  static constexpr std::int64_t kEncounterKeep = 2000;
  static constexpr int kEncounterPageMax = 200;
  Result<std::int64_t> InsertEncounter(const StoredEncounter& e);
  // Newest first. filter (may be empty) matches the zone or a participant's
  // name, ignoring the case of ASCII letters. offset < 0 counts as 0; a limit
  // <= 0 means 50, one above kEncounterPageMax is cut to it.
  Result<EncounterPage> ListEncounters(std::int64_t offset, int limit, const std::string& filter);
  Result<std::optional<StoredEncounter>> GetEncounter(std::int64_t id);
  // false when no encounter had that ID.
  Result<bool> DeleteEncounter(std::int64_t id);

 private:
  explicit Store(sqlite3* db) : db_(db) {}

  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);  // null once closed
};

}  // namespace orv::store
