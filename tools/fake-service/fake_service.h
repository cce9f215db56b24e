// A stand-in for the project's web service on 127.0.0.1, for tests and
// demos: hands out proof-of-work challenges, checks and records uploads,
// reports what arrived at GET /debug/received, and injects faults (a status
// or a delay for a path). Tests run it in-process; orvane-fake-service wraps it.
// It also serves a small item catalog at GET /items.txt and an achievement
// catalog at GET /achievements.xml, each with an ETag and a Last-Modified
// date, answering 304 to a matching conditional request.
// Further endpoints are added as routes on server() before Start().
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace orv::fake {

// The catalog served at /items.txt unless Options say otherwise: the items
// of the sample session (samples/session.pcap) and a few more, in the
// items.txt form "index: unique name: display name".
std::string_view DefaultItemsCatalog();
inline constexpr std::string_view kItemsLastModified = "Sat, 14 Jun 2025 18:00:00 GMT";

// The catalog served at /achievements.xml unless Options say otherwise: an
// achievements.xml naming every achievement index of the sample session's
// character specs.
std::string_view DefaultAchievementsCatalog();
inline constexpr std::string_view kAchievementsLastModified = "Sat, 14 Jun 2025 18:00:00 GMT";

// The sign-in side (/auth/*): what the device flow answers and how
// /auth/verify replies.
struct AuthOptions {
  int interval = 5;     // "interval" of /auth/device/start, seconds
  int expiresIn = 600;  // "expiresIn" of /auth/device/start, seconds
  // Replies of /auth/device/poll, one per poll of a device code; the last one
  // repeats. "pending", "slow_down", "complete", "complete-no-refresh" (an
  // empty "refreshToken"), "denied", "expired", "" (no status), "error" (500),
  // "cut" (the connection closes mid-reply), "garbage" (not JSON).
  std::vector<std::string> polls = {"pending", "complete"};
  nlohmann::json startReply;  // non-null: /auth/device/start answers this instead
  // The account a completed sign-in belongs to.
  std::string userId = "412345678901234567";
  std::string username = "orvane-tester";
  std::string avatar = "a1b2c3d4";
  bool rotateRefresh = true;  // /auth/refresh hands out a new refresh token (the old one dies)
  // /auth/verify for a signed-in caller: this status and reply; a null reply
  // answers "verified" for the character asked about.
  int verifyStatus = 200;
  nlohmann::json verifyReply;
};

struct Options {
  int port = 0;            // 0: any free port
  int wantedLength = 16;   // characters of each challenge's "wanted" (= zero bits)
  std::string itemsText = std::string(DefaultItemsCatalog());  // body of GET /items.txt
  std::string achievementsXml = std::string(DefaultAchievementsCatalog());  // body of GET /achievements.xml
  std::map<std::string, int> faultStatus;                     // path -> status answered instead
  std::map<std::string, std::chrono::milliseconds> delays;  // path -> wait before answering
  AuthOptions auth;                                         // the sign-in side
  // GET /client/version: this reply with this status; a null reply answers
  // that the version asked about is the latest and up to date.
  nlohmann::json versionReply;
  int versionStatus = 200;
  // POST /user/session/start hands out this id, then the next ones in turn.
  std::int64_t firstSessionId = 1;
};

class FakeService {
 public:
  explicit FakeService(Options opts = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own until Stop().
  Result<void> Start();
  // Wakes delayed requests, stops serving and joins the thread.
  void Stop();

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Fault injection at run time. A status of 0, or a delay of zero, clears it;
  // requests already waiting on a delay are released when it changes.
  void SetFault(const std::string& path, int status);
  void SetDelay(const std::string& path, std::chrono::milliseconds delay);
  void SetWantedLength(int n);
  // The reply of GET /client/version from now on (also POST /debug/version
  // with {"reply": ..., "status": n}).
  void SetVersionReply(nlohmann::json reply, int status = 200);
  // Every GET /client/version so far: {"current": query value, "headers": {name: value}}.
  nlohmann::json VersionChecks() const;
  // The id the next POST /user/session/start hands out (later ones count up
  // from it); 0 makes every start answer "sessionId" 0 and open nothing,
  // until set again.
  void SetNextSessionId(std::int64_t id);
  // Accepted account data and session ends and heartbeats are answered with
  // a "note" of this many characters beside "ok" (0: the short reply).
  void SetLongReplies(std::size_t characters);
  // The activity sessions opened so far, in id order: {"id", "user", "kind",
  // "serverId", "playerName", "open", "heartbeats"} (also GET /debug/sessions).
  nlohmann::json UserSessions() const;

  // {"received": [...], "rejected": [...], "requests": [...]}: accepted
  // uploads, refused ones with the reason, and the method and path of
  // every request, each in arrival order.
  nlohmann::json Received() const;
  void Reset();
  // Waits until at least n uploads have been accepted; false on timeout.
  bool WaitForReceived(std::size_t n, std::chrono::milliseconds timeout) const;

  // For routes added by other endpoints: record an accepted upload entry.
  void Record(nlohmann::json entry);
  httplib::Server& server() { return srv_; }

  // The account side's access tokens: handed out by the sign-in routes, or by
  // a test directly. Each maps to the user id it was issued for.
  std::string IssueAccessToken(const std::string& userId);
  // Every access token issued so far stops being valid.
  void RevokeAccessTokens();
  // The user id of the request's "Authorization: Bearer <token>" when the
  // token is current; empty when the header is absent or the token unknown.
  std::string BearerUser(const httplib::Request& req) const;
  // The sign-in side's replies from now on (device codes already handed out
  // keep the poll count they reached).
  void SetAuth(AuthOptions auth);
  // A refresh token for the user, as a completed sign-in hands out.
  std::string IssueRefreshToken(const std::string& userId);
  // Whether /auth/refresh would accept the token now.
  bool RefreshTokenValid(const std::string& token) const;

 private:
  void addRoutes();
  // Route groups, one source file each.
  void addAuthRoutes();         // auth_routes.cpp: /auth/*
  void addUserRoutes();         // user_routes.cpp: /user/*
  void addAchievementRoutes();  // achievement_routes.cpp: /achievements.xml
  void addVersionRoutes();      // version_routes.cpp: /client/version
  httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res);
  void handlePowGet(httplib::Response& res);
  void handlePowPost(const httplib::Request& req, httplib::Response& res);
  void handleJsonPost(const httplib::Request& req, httplib::Response& res, const std::string& topic);
  void handleItems(const httplib::Request& req, httplib::Response& res) const;
  void reject(const httplib::Request& req, httplib::Response& res, const std::string& reason);

  Options opts_ GUARDED_BY(mu_);  // faults, delays and wanted length change at run time
  httplib::Server srv_;
  std::jthread thread_;
  int port_ = 0;

  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;   // with mu_: record arrivals, delay changes, stop
  bool stopping_ GUARDED_BY(mu_) = false;
  std::uint64_t delayGeneration_ GUARDED_BY(mu_) = 0;  // bumped when delays change
  std::map<std::string, int> issued_ GUARDED_BY(mu_);  // challenge key -> zero bits wanted
  nlohmann::json received_ GUARDED_BY(mu_) = nlohmann::json::array();
  nlohmann::json rejected_ GUARDED_BY(mu_) = nlohmann::json::array();
  nlohmann::json requests_ GUARDED_BY(mu_) = nlohmann::json::array();
  std::map<std::string, std::string> accessTokens_ GUARDED_BY(mu_);  // token -> user id
  std::map<std::string, int> deviceCodes_ GUARDED_BY(mu_);  // device code -> polls so far
  std::map<std::string, std::string> refreshTokens_ GUARDED_BY(mu_);  // token -> user id
  nlohmann::json versionChecks_ GUARDED_BY(mu_) = nlohmann::json::array();
  std::int64_t nextSessionId_ GUARDED_BY(mu_) = 1;
  std::size_t longReplies_ GUARDED_BY(mu_) = 0;
  std::map<std::int64_t, nlohmann::json> userSessions_ GUARDED_BY(mu_);  // id -> session (as UserSessions)
};

}  // namespace orv::fake
