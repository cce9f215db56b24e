// Activity sessions: spans of play that the user opens by hand for one kind
// of activity ("gathering", "dungeon", "loot"), so that what is captured
// meanwhile is filed on the account under the session. Each is mirrored on
// the web service: opened there, kept alive with heartbeats while nothing is
// uploaded, and closed when the user stops it, after 30 minutes without
// activity, when the game region changes (it is then reopened on the new
// server) and at shutdown.
//
// Threads: the page's bound methods, the status loop, the synchroniser and
// the tick loop call in at any time. mu_ guards the running sessions and is
// never held across a web request, a log call or a getter. Start, end and
// heartbeat requests run on tasks of their own (tasks_), so their order on
// the wire is not fixed; Stop() waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.h"
#include "common/feed.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "net/http_client.h"
#include "net/token.h"
#include "net/webservice.h"

namespace orv::usersync {

// The kinds of session the page offers.
inline constexpr std::string_view kKindGathering = "gathering";
inline constexpr std::string_view kKindDungeon = "dungeon";
inline constexpr std::string_view kKindLoot = "loot";

// Time rules of the sessions.
inline constexpr Duration kSessionTick = std::chrono::seconds(30);
inline constexpr Duration kSessionIdleEnd = std::chrono::minutes(30);  // no activity this long: ended
inline constexpr Duration kHeartbeatEvery = std::chrono::minutes(2);   // quiet this long: a heartbeat

class SessionManager {
 public:
  // The current game server id (0 when unknown) and player name ("" when unknown).
  using ServerIDFunc = std::function<int()>;
  using PlayerNameFunc = std::function<std::string()>;

  struct Options {
    Clock* clock = nullptr;  // null: the system clock
    std::chrono::milliseconds httpTimeout = net::webservice::kSessionsTimeout;
  };

  // baseURL is the ingest base URL, used exactly as configured. Absent
  // functions are allowed: no token means signed out, no getters give 0 and
  // "", no log writes nothing.
  SessionManager(std::string baseURL, net::TokenProvider token, ServerIDFunc serverID,
                 PlayerNameFunc playerName, LogFunc log);
  SessionManager(std::string baseURL, net::TokenProvider token, ServerIDFunc serverID,
                 PlayerNameFunc playerName, LogFunc log, Options opts);
  // Stops the tick loop and waits for the request tasks.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Opens a session of the kind at once, locally, and on the account from a
  // task of its own (only when signed in). A running session of the kind is
  // replaced; its server session is not ended.
  void Start(const std::string& kind);
  // Ends the session of the kind, if any; the server is told on a task.
  void End(const std::string& kind);
  // Ends every session of the kind, or every session when kind is "". The
  // end-all request (sent only when one was running) goes out before this returns.
  void EndAll(const std::string& kind = "");
  // For a change of game server between two known ids: ends every session
  // and starts the same kinds again on the new server.
  void OnRegionChange();

  // The web service's id of the running session of the kind; 0 when none
  // runs or the service has not confirmed it (yet).
  std::int64_t CurrentID(const std::string& kind) const;
  // Records activity (an upload) for the running session of the kind.
  void MarkActivity(const std::string& kind);
  bool Active(const std::string& kind) const;
  bool Any() const;
  // When the running session of the kind started; nullopt when none runs.
  std::optional<WallTime> StartedAt(const std::string& kind) const;
  // For the page: "gathering", "dungeon" and "loot", each mapped to the start
  // of its running session in milliseconds since the Unix epoch, 0 when none runs.
  std::map<std::string, std::int64_t> StartTimesMillis() const;

  // Starts the tick loop (every 30 seconds) on its own thread; once.
  void Run();
  // Stops the tick loop, then waits for request tasks still on the wire
  // (each bounded by the client's 10-second timeout).
  void Stop();

  // Ticks completed and request tasks not yet finished (for tests and diagnostics).
  std::uint64_t Ticks() const { return ticks_.load(); }
  std::size_t PendingRequests() const { return tasks_.Running(); }

 private:
  // The analysis cannot tie a field of this record to the manager's lock, so
  // the fields that lock guards say so in a comment.
  struct SessionState {
    std::string kind;
    int serverID = 0;
    std::string player;
    std::int64_t id = 0;     // guarded by mu_: 0 until the service confirms
    WallTime startedAt;
    MonoTime lastActAt;      // guarded by mu_
    MonoTime lastBeat;       // guarded by mu_
  };
  using Record = std::shared_ptr<SessionState>;

  void openOnServer(const Record& rec, std::stop_token stop);
  bool endAllRequest(const std::string& kind, std::stop_token stop);
  void tick();
  // One request: POST baseURL + path with the JSON body; the reply's JSON
  // (when it parses) goes to *reply. False when signed out or on failure.
  bool request(std::string_view path, const std::string& body, nlohmann::json* reply, std::stop_token stop);

  const std::string baseURL_;
  const net::TokenProvider token_;
  const ServerIDFunc serverID_;
  const PlayerNameFunc playerName_;
  const LogFunc log_;
  Clock& clock_;
  const net::HttpClient http_;

  mutable Mutex mu_;
  std::map<std::string, Record> active_ GUARDED_BY(mu_);  // at most one session per kind

  std::atomic<std::uint64_t> ticks_{0};
  Mutex loopMu_;
  std::jthread loop_ GUARDED_BY(loopMu_);  // Run/Stop
  TaskGroup tasks_;    // start, end and heartbeat requests; declared last, joined first
};

}  // namespace orv::usersync
