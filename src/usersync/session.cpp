/*
 * Tracks one session per activity kind on the user's account and mirrors it to the web service.
 * Start stores a new shared SessionState in active_ under mu_ and opens it on the server from a
 * spawned task. End, EndAll and the idle check in tick remove records and send end requests. tick
 * also sends heartbeats for confirmed, quiet sessions. Every server call goes through request,
 * which does nothing unless the token provider reports a sign-in. A task compares its record
 * pointer with active_ to learn whether its session was ended or replaced meanwhile. Run starts
 * the tick loop; Stop ends it and joins the spawned tasks.
 */
#include "usersync/session.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::usersync {

namespace ws = net::webservice;
using ojson = nlohmann::ordered_json;

namespace {

// The body's text; nullopt when it cannot be written (a kind or player name
// that is not UTF-8), and the request is then given up.
std::optional<std::string> encode(const ojson& body) {
  try {
    return body.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

SessionManager::SessionManager(std::string baseURL, net::TokenProvider token, ServerIDFunc serverID,
                               PlayerNameFunc playerName, LogFunc log)
    : SessionManager(std::move(baseURL), std::move(token), std::move(serverID), std::move(playerName),
                     std::move(log), Options{}) {}

SessionManager::SessionManager(std::string baseURL, net::TokenProvider token, ServerIDFunc serverID,
                               PlayerNameFunc playerName, LogFunc log, Options opts)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      serverID_(std::move(serverID)),
      playerName_(std::move(playerName)),
      log_(log ? std::move(log) : LogFunc([](const std::string&) {})),
      clock_(opts.clock ? *opts.clock : SystemClock()),
      http_(opts.httpTimeout) {}

SessionManager::~SessionManager() { Stop(); }

void SessionManager::Start(const std::string& kind) {
  // A new record replaces any earlier one for the kind; the earlier open task then finds itself no
  // longer current.
  auto rec = std::make_shared<SessionState>();
  rec->kind = kind;
  // Server and player are sampled once here; OnRegionChange restarts sessions to pick up a new
  // server.
  rec->serverID = serverID_ ? serverID_() : 0;
  rec->player = playerName_ ? playerName_() : std::string();
  rec->startedAt = clock_.Now();
  // Both stamps start now, so no heartbeat is due until kHeartbeatEvery has passed.
  rec->lastActAt = rec->lastBeat = clock_.Monotonic();
  {
    MutexLock lk(mu_);
    active_[kind] = rec;
  }
  tasks_.Spawn([this, rec](std::stop_token stop) { openOnServer(rec, std::move(stop)); });
}

void SessionManager::openOnServer(const Record& rec, std::stop_token stop) {
  ojson body = {{"kind", rec->kind}, {"serverId", rec->serverID}};
  if (!rec->player.empty()) body["playerName"] = rec->player;
  const auto text = encode(body);
  nlohmann::json reply;
  // Failed encoding, no sign-in or a failed request leaves rec->id at 0, which End treats as
  // unconfirmed.
  if (!text || !request(ws::kPathUserSessionStart, *text, &reply, stop)) return;
  std::int64_t id = 0;
  if (reply.is_object()) {
    const auto it = reply.find("sessionId");
    if (it != reply.end() && it->is_number_integer()) id = it->get<std::int64_t>();
  }
  // A reply that is not an object, lacks an integer sessionId, or gives 0 counts as not opened.
  if (id == 0) return;
  bool current = false;
  {
    MutexLock lk(mu_);
    const auto it = active_.find(rec->kind);
    // Pointer identity, not the kind alone, tells whether this record is still the active one.
    if (it != active_.end() && it->second == rec) {
      rec->id = id;
      current = true;
    }
  }
  if (current) {
    log_("Opened " + rec->kind + " session #" + std::to_string(id) + " on your account.");
    return;
  }
  // Ended or replaced while the start was on its way: close what the
  // service just opened (this task is already off the caller's thread).
  request(ws::kPathUserSessionEnd, ojson{{"sessionId", id}}.dump(), nullptr, stop);
}

void SessionManager::End(const std::string& kind) {
  Record rec;
  std::int64_t id = 0;
  {
    MutexLock lk(mu_);
    const auto it = active_.find(kind);
    if (it == active_.end()) return;
    rec = it->second;
    id = rec->id;
    active_.erase(it);
  }
  // A confirmed session is closed by its ID; otherwise the kind's sessions are closed with an
  // end-all request.
  if (id != 0) {
    tasks_.Spawn([this, kind, id](std::stop_token stop) {
      if (request(ws::kPathUserSessionEnd, ojson{{"sessionId", id}}.dump(), nullptr, stop)) {
        log_("Closed " + kind + " session #" + std::to_string(id) + ".");
      }
    });
  } else {
    // Not confirmed (yet): a start still on its way is closed too.
    tasks_.Spawn([this, kind](std::stop_token stop) { endAllRequest(kind, stop); });
  }
}

void SessionManager::EndAll(const std::string& kind) {
  bool removed = false;
  {
    MutexLock lk(mu_);
    for (auto it = active_.begin(); it != active_.end();) {
      if (kind.empty() || it->first == kind) {
        it = active_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  // Sent on the caller's thread with no stop token, and only when a record was removed; an empty
  // kind closes every kind.
  if (removed) endAllRequest(kind, {});
}

bool SessionManager::endAllRequest(const std::string& kind, std::stop_token stop) {
  // Body {} closes all kinds; {"kind":kind} closes only that kind.
  const auto text = encode(kind.empty() ? ojson::object() : ojson{{"kind", kind}});
  if (!text || !request(ws::kPathUserSessionEndAll, *text, nullptr, stop)) return false;
  log_(kind.empty() ? std::string("Closed all sessions on your account.")
                    : "Closed " + kind + " session(s) on your account.");
  return true;
}

void SessionManager::OnRegionChange() {
  std::vector<std::string> kinds;
  {
    MutexLock lk(mu_);
    for (const auto& [kind, rec] : active_) kinds.push_back(kind);
  }
  if (kinds.empty()) return;
  // All kinds are ended synchronously before Start samples the new server ID for each.
  EndAll("");
  for (const auto& kind : kinds) Start(kind);
  log_("Region changed \u2014 restarted active sessions on the new server.");
}

std::int64_t SessionManager::CurrentID(const std::string& kind) const {
  MutexLock lk(mu_);
  const auto it = active_.find(kind);
  // 0 both for an unknown kind and for a session the service has not confirmed.
  return it == active_.end() ? 0 : it->second->id;
}

void SessionManager::MarkActivity(const std::string& kind) {
  const MonoTime now = clock_.Monotonic();
  MutexLock lk(mu_);
  const auto it = active_.find(kind);
  if (it == active_.end()) return;
  it->second->lastActAt = now;
  // Activity also resets the heartbeat stamp, so heartbeats go out only while the session is
  // quiet.
  it->second->lastBeat = now;
}

bool SessionManager::Active(const std::string& kind) const {
  MutexLock lk(mu_);
  return active_.contains(kind);
}

bool SessionManager::Any() const {
  MutexLock lk(mu_);
  return !active_.empty();
}

std::optional<WallTime> SessionManager::StartedAt(const std::string& kind) const {
  MutexLock lk(mu_);
  const auto it = active_.find(kind);
  if (it == active_.end()) return std::nullopt;
  return it->second->startedAt;
}

std::map<std::string, std::int64_t> SessionManager::StartTimesMillis() const {
  std::map<std::string, std::int64_t> out;
  // Always returns these three kinds, with 0 for any that is inactive.
  for (std::string_view kind : {kKindGathering, kKindDungeon, kKindLoot}) {
    const auto at = StartedAt(std::string(kind));
    out[std::string(kind)] =
        at ? std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count() : 0;
  }
  return out;
}

void SessionManager::Run() {
  MutexLock lk(loopMu_);
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) {
    // The loop runs while SleepFor returns true and ends once it returns false.
    while (clock_.SleepFor(stop, kSessionTick)) {
      tick();
      ticks_.fetch_add(1);
    }
  });
}

void SessionManager::Stop() {
  {
    MutexLock lk(loopMu_);
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    loop_ = std::jthread();
  }
  // The loop is stopped first, so tick spawns no new tasks while the others are joined.
  tasks_.Join();
}

void SessionManager::tick() {
  const MonoTime now = clock_.Monotonic();
  std::vector<std::string> idle;
  std::vector<std::int64_t> beats;
  {
    MutexLock lk(mu_);
    for (const auto& [kind, rec] : active_) {
      const auto quiet = now - rec->lastActAt;
      if (quiet >= kSessionIdleEnd) {
        idle.push_back(kind);
      } else if (rec->id != 0 && quiet >= kHeartbeatEvery && now - rec->lastBeat >= kHeartbeatEvery) {
        rec->lastBeat = now;
        beats.push_back(rec->id);
      }
    }
  }
  const auto idleMinutes = std::chrono::duration_cast<std::chrono::minutes>(kSessionIdleEnd).count();
  // End and the spawns run after mu_ is released, because End locks mu_ itself.
  for (const auto& kind : idle) {
    log_("Ending idle " + kind + " session (no activity for " + std::to_string(idleMinutes) + " min).");
    End(kind);
  }
  for (const auto id : beats) {
    tasks_.Spawn([this, id](std::stop_token stop) {
      request(ws::kPathUserSessionHeartbeat, ojson{{"sessionId", id}}.dump(), nullptr, stop);
    });
  }
}

bool SessionManager::request(std::string_view path, const std::string& body, nlohmann::json* reply,
                             std::stop_token stop) {
  // Without a provider or a sign-in the call returns false without logging.
  const net::TokenInfo tok = token_ ? token_() : net::TokenInfo{};
  if (!tok.signedIn) return false;
  net::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + std::string(path);
  req.headers = {{std::string(ws::kHeaderContentType), std::string(ws::kContentTypeJSON)},
                 {std::string(ws::kHeaderAuthorization), ws::BearerValue(tok.accessToken)},
                 {std::string(ws::kHeaderUserAgent), std::string(ws::kUserAgent)}};
  req.body = body;
  // The reply body is kept only when the caller asks for it.
  if (reply == nullptr) req.reply = net::ReplyBody::Discard;  // only the status counts
  auto res = http_.Do(req, stop);
  if (!res) {
    log_("Session " + std::string(path) + " failed: " + res.error().message);
    return false;
  }
  if (!res->Ok()) {
    log_("Session " + std::string(path) + " -> " + std::to_string(res->status));
    return false;
  }
  // Parsing with exceptions off turns a malformed body into a discarded value, which openOnServer
  // reads as no session ID.
  if (reply) *reply = nlohmann::json::parse(res->body, nullptr, false);  // a bad reply reads as discarded
  return true;
}

}  // namespace orv::usersync
