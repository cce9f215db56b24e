// The account synchroniser copies the signed-in user's own data to the
// account on the web service: trades and marketplace mails from the local
// database (at most 500 of each per pass), snapshots of the gathering, loot
// and party trackers while a matching activity session runs (each sent only
// when its body changed), dungeon results and character specs as they occur.
// A loop runs one pass 12 seconds after Start and then every 60 seconds.
//
// Threads: the loop thread runs the passes one after another; dungeon and
// specs uploads run on tasks of their own beside it (tasks_). Counters are
// atomic. mu_ guards lastSig_ only and is released during requests. Stop()
// aborts every request in flight and waits for the loop and the tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "achievements/views.h"
#include "common/clock.h"
#include "common/feed.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "net/http_client.h"
#include "net/token.h"
#include "net/webservice.h"
#include "store/store.h"
#include "trackers/combat.h"
#include "usersync/session.h"

namespace orv::usersync {

inline constexpr Duration kSyncFirstPass = std::chrono::seconds(12);  // after Start
inline constexpr Duration kSyncInterval = std::chrono::seconds(60);
inline constexpr int kSyncBatch = 500;  // trades and mails per pass, each

// The account sync counters shown on the dashboard, read one by one.
struct Stats {
  std::int64_t Trades = 0;     // "trades"
  std::int64_t Mails = 0;      // "mails"
  std::int64_t Gathering = 0;  // "gathering"
  std::int64_t Dungeon = 0;    // "dungeon"
  std::int64_t Loot = 0;       // "loot"
  std::int64_t Party = 0;      // "party"
  std::int64_t Specs = 0;      // "specs"
  bool operator==(const Stats&) const = default;
};
void to_json(nlohmann::json& j, const Stats& s);

// One decoded character spec, as the specs handler hands it over.
using SpecEntry = achievements::SpecEntry;

// Where the snapshots come from. Each function may be absent. Gathering,
// Loot and Party give the value to send (the tracker's snapshot as JSON; for
// the party, {"roster": [names...]}); they are called on the loop thread.
struct Snapshots {
  std::function<nlohmann::json()> Gathering;
  std::function<nlohmann::json()> Loot;
  std::function<nlohmann::json()> Party;
  std::function<int()> ServerID;             // the current game server id
  std::function<std::string()> PlayerName;   // the current player name
};

// Whether a kind ("trades", "mails", "specs", "party", "loot", "dungeon",
// "gathering") may be sent now. Called on the loop thread and on upload tasks.
using EnabledFunc = std::function<bool(std::string_view kind)>;

class Syncer {
 public:
  struct Options {
    Clock* clock = nullptr;  // null: the system clock
    std::chrono::milliseconds httpTimeout = net::webservice::kSyncTimeout;
  };

  // baseURL is the ingest base URL (a trailing "/" is dropped). store may be
  // null (trades and mails are then skipped). An absent token means signed
  // out, an absent enabled sends nothing, an absent log writes nothing.
  Syncer(std::string baseURL, store::Store* store, net::TokenProvider token, EnabledFunc enabled,
         Snapshots snaps, LogFunc log);
  Syncer(std::string baseURL, store::Store* store, net::TokenProvider token, EnabledFunc enabled,
         Snapshots snaps, LogFunc log, Options opts);
  ~Syncer();  // Stop()
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // The session manager that tags snapshots and dungeon results with session
  // ids and hears of successful uploads. May stay unset; must outlive the
  // syncer's work (stop the syncer first).
  void SetSessions(SessionManager* manager);

  // Starts the loop (once; again after Stop).
  void Start();
  // Stops the loop and the upload tasks, aborting their requests, and waits for them.
  void Stop();

  usersync::Stats Stats() const;

  // Sends one dungeon result on a task of its own and returns at once.
  // Nothing is sent for fame 0 or less, when "dungeon" is not enabled, when
  // signed out, or after Stop. Fit for the combat tracker's dungeon callback.
  void UploadDungeonEvent(std::int64_t fame, std::int64_t silver, WallTime at);
  void UploadDungeonEvent(const trackers::DungeonEvent& ev) { UploadDungeonEvent(ev.Fame, ev.Silver, ev.At); }

  // Sends the character's specs on a task of its own and returns at once.
  // Nothing is sent for an empty list or player name, when "specs" is not
  // enabled, when signed out, or after Stop. The application passes the
  // server and player of the session state and the specs handler's catalog
  // version and entries.
  void UploadSpecs(int serverId, std::string playerName, std::string achievementsVersion,
                   std::vector<SpecEntry> specs);

  // Passes completed and upload tasks not yet finished (for tests and diagnostics).
  std::uint64_t Passes() const { return passes_.load(); }
  std::size_t PendingUploads() const { return tasks_.Running(); }

 private:
  void loop(std::stop_token stop);
  void pass(std::stop_token stop);
  void syncTrades(std::stop_token stop);
  void syncMails(std::stop_token stop);
  void syncSnapshot(const std::string& kind, const std::function<nlohmann::json()>& source,
                    std::stop_token stop);
  bool enabled(std::string_view kind) const;
  net::TokenInfo tokens() const;
  // POST baseURL + path with the JSON body; true on a 2xx reply.
  bool post(std::string_view path, const std::string& body, std::stop_token stop);
  std::atomic<std::int64_t>& counter(std::string_view kind);

  const std::string baseURL_;
  store::Store* const store_;
  const net::TokenProvider token_;
  const EnabledFunc enabled_;
  const Snapshots snaps_;
  const LogFunc log_;
  Clock& clock_;
  const net::HttpClient http_;
  std::atomic<SessionManager*> sessions_{nullptr};

  std::atomic<std::int64_t> trades_{0}, mails_{0}, gathering_{0}, dungeon_{0}, loot_{0}, party_{0}, specs_{0};
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<bool> stopped_{false};  // set by Stop, cleared by Start: uploads refused meanwhile

  Mutex mu_;
  std::map<std::string, std::string> lastSig_ GUARDED_BY(mu_);  // kind -> signature of the last accepted body

  Mutex loopMu_;
  std::jthread loop_ GUARDED_BY(loopMu_);  // Start/Stop
  TaskGroup tasks_;    // dungeon and specs uploads; declared last, joined first
};

// The snapshot signature: the first 8 bytes of the body's SHA-256 as 16
// lower-case hexadecimal digits.
std::string Signature(std::string_view body);

// A time as the account endpoints take it: UTC, RFC 3339 to the second
// (2024-05-01T12:34:56Z).
std::string AccountTime(WallTime t);

}  // namespace orv::usersync
