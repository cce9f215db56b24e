// The bound methods over the player's kept records: the encounter history
// and the CSV export.
#include <algorithm>
#include <climits>
#include <ctime>

#include "common/csv.h"
#include "common/fs.h"
#include "common/host.h"
#include "engine/engine.h"
#include "state/state.h"
#include "trackers/combat.h"
#include "trackers/loot.h"

#include "app/app.h"
#include "store/store.h"
#include "store/timetext.h"

namespace orv::app {
namespace {

using json = nlohmann::json;

// Shared by the history methods when the engine has no store; the error is reported as an IO
// failure.
std::unexpected<Error> noDatabase() { return Fail(ErrorKind::IO, "history: the database is not open"); }

// "20261217-113324", local time: the export's file name.
std::string fileStamp(WallTime t) {
  // Floors the time to whole seconds before converting it to local time. If host::LocalTime gives
  // nothing, the file stem ends in "export" instead of a timestamp.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const auto tm = host::LocalTime(static_cast<std::time_t>(secs));
  if (!tm) return "export";
  char buf[32];
  // strftime returns 0 when the text does not fit. The 15-character stamp, such as
  // "20261217-113324", fits easily in 32 bytes.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm->tm);
  return std::string(buf, n);
}

// Writes one header row, then one row per participant, with the party flag as "yes" or "no".
// ExportCsv subtracts this header row when it logs the row count.
void meterRows(csv::Writer& w, const std::vector<trackers::CombatParticipant>& parts) {
  w.Row({std::string("Name"), std::string("Damage"), std::string("Healing"), std::string("DPS"),
         std::string("Party")});
  for (const auto& p : parts) {
    w.Row({p.Name, p.DamageDealt, p.HealingDone, p.DPS, std::string(p.IsParty ? "yes" : "no")});
  }
}

}  // namespace

// Passes offset, limit and filter to the store unchanged. "total" comes from the store's page, so
// it can be larger than the number of items returned.
Result<json> App::GetEncounterHistory(std::int64_t offset, int limit, const std::string& filter) {
  auto* db = eng_->Store();
  if (db == nullptr) return noDatabase();
  auto page = db->ListEncounters(offset, limit, filter);
  if (!page) return std::unexpected(page.error());
  json items = json::array();
  for (const auto& e : page->Items) {
    items.push_back({{"id", e.ID},
                     {"startedAt", store::FormatTime(e.StartedAt)},
                     {"durationSeconds", e.DurationSeconds},
                     {"zone", e.Zone},
                     {"damage", e.Damage},
                     {"fame", e.Fame},
                     {"silver", e.Silver},
                     {"top", e.Top}});
  }
  return json{{"total", page->Total}, {"items", std::move(items)}};
}

// The live meter's encounter shape ("number" is the stored ID), with the
// start time and the zone beside it.
Result<json> App::GetStoredEncounter(std::int64_t id) {
  auto* db = eng_->Store();
  if (db == nullptr) return noDatabase();
  auto e = db->GetEncounter(id);
  if (!e) return std::unexpected(e.error());
  // There are two failures: the store's own error is passed through, while an empty result becomes
  // NotFound with the ID in the message.
  if (!*e) return Fail(ErrorKind::NotFound, "history: no stored encounter " + std::to_string(id));
  const auto& enc = **e;
  // The duration is floored at 1 second, so a 0-second encounter with 500 damage gives 500 DPS
  // instead of dividing by zero. With 10 seconds it gives 50.
  const double duration = static_cast<double>(std::max<std::int64_t>(1, enc.DurationSeconds));
  json parts = json::array();
  for (const auto& p : enc.Participants) {
    parts.push_back({{"name", p.Name},
                     {"damageDealt", p.Damage},
                     {"healingDone", p.Healing},
                     {"dps", static_cast<double>(p.Damage) / duration},
                     {"isParty", p.IsParty}});
  }
  // A stored encounter is reported as not active, and its ID is given both as "number" and as
  // "id".
  return json{{"number", enc.ID},         {"durationSeconds", enc.DurationSeconds},
              {"active", false},          {"fame", enc.Fame},
              {"silver", enc.Silver},     {"participants", std::move(parts)},
              {"id", enc.ID},             {"startedAt", store::FormatTime(enc.StartedAt)},
              {"zone", enc.Zone}};
}

Result<void> App::DeleteStoredEncounter(std::int64_t id) {
  auto* db = eng_->Store();
  if (db == nullptr) return noDatabase();
  auto r = db->DeleteEncounter(id);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<json> App::ExportCsv(const std::string& kind, std::int64_t id) {
  csv::Writer w;
  std::string stem = "orvane-" + kind;
  if (kind == "trades") {
    auto* db = eng_->Store();
    if (db == nullptr) return Fail(ErrorKind::IO, "export: the database is not open");
    // INT_MAX is passed as the limit so the export asks the store for every trade.
    auto trades = db->ListTrades(INT_MAX);
    if (!trades) return std::unexpected(trades.error());
    w.Row({std::string("Time"), std::string("Operation"), std::string("Type"), std::string("Item"),
           std::string("Quality"), std::string("Quantity"), std::string("Unit silver"), std::string("Location"),
           std::string("Player"), std::string("Server")});
    for (const auto& t : *trades) {
      // Operation 0 is written as "buy" and any other value as "sell". Type 0 is written as
      // "instant" and any other value as "order".
      w.Row({store::FormatTime(t.DateTime), std::string(t.Operation == 0 ? "buy" : "sell"),
             std::string(t.Type == 0 ? "instant" : "order"), t.ItemID, std::int64_t{t.QualityLevel},
             std::int64_t{t.Amount}, t.UnitSilver, t.RawLocationID, t.PlayerName, std::int64_t{t.OrvaneServerID}});
    }
  } else if (kind == "mails") {
    auto* db = eng_->Store();
    if (db == nullptr) return Fail(ErrorKind::IO, "export: the database is not open");
    auto mails = db->ListMails(INT_MAX);
    if (!mails) return std::unexpected(mails.error());
    w.Row({std::string("Received"), std::string("Side"), std::string("Item"), std::string("Filled"),
           std::string("Ordered"), std::string("Unit silver"), std::string("Total silver"), std::string("Taxes"),
           std::string("Location"), std::string("Player"), std::string("Server")});
    for (const auto& m : *mails) {
      // AuctionType 1 is written as "sold" and any other value as "bought".
      w.Row({store::FormatTime(m.Received), std::string(m.AuctionType == 1 ? "sold" : "bought"), m.ItemID,
             std::int64_t{m.PartialAmount}, std::int64_t{m.TotalAmount}, m.UnitSilver, m.TotalSilver, m.TotalTaxes,
             m.RawLocationID, m.PlayerName, std::int64_t{m.OrvaneServerID}});
    }
  } else if (kind == "loot") {
    // Loot comes from the live tracker's snapshot, so this kind does not need the database.
    auto snap = eng_->Loot().Snapshot();
    w.Row({std::string("Time"), std::string("Player"), std::string("Item"), std::string("Amount"),
           std::string("Value"), std::string("Source")});
    for (const auto& r : snap.Records) {
      w.Row({store::FormatTime(r.Time), r.Player, r.Item, r.Amount, r.Value, r.Source});
    }
  } else if (kind == "encounter") {
    // An id of 0 selects the live meter: the first encounter in the combat snapshot. If the
    // snapshot has no encounters, the call fails with NotFound.
    if (id == 0) {
      auto snap = eng_->Combat().Snapshot();
      if (snap.Encounters.empty()) return Fail(ErrorKind::NotFound, "export: no encounter yet");
      meterRows(w, snap.Encounters.front().Participants);
    } else {
      // Reuses GetStoredEncounter's JSON and reads the participants back from it, so the DPS is
      // the recomputed damage divided by duration. Only this path adds the ID to the stem, as in
      // "orvane-encounter-42-…".
      auto stored = GetStoredEncounter(id);
      if (!stored) return std::unexpected(stored.error());
      std::vector<trackers::CombatParticipant> parts;
      for (const auto& p : (*stored)["participants"]) {
        parts.push_back({p["name"].get<std::string>(), p["damageDealt"].get<std::int64_t>(),
                         p["healingDone"].get<std::int64_t>(), p["dps"].get<double>(), p["isParty"].get<bool>()});
      }
      meterRows(w, parts);
      stem += "-" + std::to_string(id);
    }
  } else {
    // An unknown kind fails before any folder lookup or file write.
    return Fail("export: unknown kind \"" + kind + "\" (trades, mails, loot or encounter)");
  }

  // downloadDir_ takes precedence when it is set; otherwise the host's download folder is used.
  const std::string dir = downloadDir_.empty() ? host::DownloadDir() : downloadDir_;
  if (dir.empty()) return Fail(ErrorKind::IO, "export: no download or home folder");
  auto path = fs::WriteNewFile(dir, stem + "-" + fileStamp(clock_.Now()), ".csv", w.Text());
  if (!path) return Fail(ErrorKind::IO, "export: " + path.error().message);
  // Rows() - 1 leaves out the header row that every branch writes.
  eng_->Log("Exported " + std::to_string(w.Rows() - 1) + " row(s) to " + *path + ".");
  return json{{"path", *path}};
}

}  // namespace orv::app
