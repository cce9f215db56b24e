// The sign-in client: a device-code sign-in against the project's web
// service (a Discord account behind it), the access token renewed on demand
// from a refresh token that is kept across runs, protected for the user, in
// the local database, and the verification of an in-game character.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/feed.h"
#include "common/thread_annotations.h"
#include "net/http_client.h"

namespace orv::keystore {
class TokenProtector;
}

namespace orv::auth {

// The signed-in account. Signed in when ID is not empty.
struct User {
  std::string ID;        // "id"
  std::string Username;  // "username"
  std::string Avatar;    // "avatar": the provider's avatar hash or a URL
  bool operator==(const User&) const = default;
};
void to_json(nlohmann::json& j, const User& u);
void from_json(const nlohmann::json& j, User& u);

struct Verification {
  std::string Server;  // "server"
  std::string Name;    // "name"
  bool operator==(const Verification&) const = default;
};
void to_json(nlohmann::json& j, const Verification& v);
void from_json(const nlohmann::json& j, Verification& v);

// The web service's answer to a character verification. The client itself
// produces only the statuses "unauthorized" and "error".
struct VerifyResult {
  std::string Status;                        // "status"
  std::string Server;                        // "server"
  std::string Name;                          // "name"
  std::string Message;                       // "message"
  std::vector<Verification> Verifications;  // "verifications"
  bool operator==(const VerifyResult&) const = default;
};
void to_json(nlohmann::json& j, const VerifyResult& r);
void from_json(const nlohmann::json& j, VerifyResult& r);

// A stored sign-in; RefreshToken is the protected (sealed, Base64) form.
struct StoredAuth {
  std::string UserID;
  std::string RefreshToken;
  std::string Username;
  std::string Avatar;
  bool operator==(const StoredAuth&) const = default;
};

// Where the sign-in is kept across runs. Load gives nullopt when nothing is stored.
class RefreshStore {
 public:
  virtual ~RefreshStore() = default;
  virtual Result<std::optional<StoredAuth>> Load() = 0;
  virtual Result<void> Save(const StoredAuth& a) = 0;
  virtual Result<void> Clear() = 0;
};

// Opens a URL in a browser; an error when it could not.
using OpenURLFunc = std::function<Result<void>(const std::string& url)>;
// Called with (user code, verification URL) when a device code arrives.
using PendingFunc = std::function<void(const std::string& userCode, const std::string& url)>;

// An access token is reused for this long after it was obtained.
inline constexpr std::chrono::seconds kAccessTokenReuse{840};
// Device flow defaults when the service gives 0 or less.
inline constexpr std::chrono::seconds kDefaultPollInterval{5};
inline constexpr std::chrono::seconds kDefaultLoginExpiry{600};
inline constexpr std::chrono::seconds kSlowDownStep{2};

class Discord {
 public:
  // authBase loses trailing "/" (empty: sign-in not configured). store may be
  // null. An empty openURL becomes the default browser opener, an empty logf
  // does nothing. clock null: the system clock. protector seals the refresh
  // token at rest and must not be null. store, clock and protector must
  // outlive the client.
  Discord(std::string authBase, RefreshStore* store, OpenURLFunc openURL, LogFunc logf, Clock* clock,
          keystore::TokenProtector* protector);

  Discord(const Discord&) = delete;
  Discord& operator=(const Discord&) = delete;

  bool Configured() const { return !authBase_.empty(); }
  void SetOnPending(PendingFunc fn);

  // Restores the stored sign-in and renews its access token; a failed renewal
  // signs out and deletes the stored sign-in. Run once, in its own task.
  void Restore(std::stop_token stop);

  // The signed-in user and whether one is signed in.
  std::pair<auth::User, bool> User() const;

  // An access token: the current one while younger than 14 minutes, else a
  // freshly renewed one; nullopt when signed out or the renewal failed.
  std::optional<std::string> Token(std::stop_token stop);

  // The device-code sign-in; blocks until it completes, fails or stop fires.
  Result<void> Login(std::stop_token stop);

  // Signs out (telling the service when a refresh token is held); always succeeds.
  Result<void> Logout(std::stop_token stop);

  // Asks the service to verify an in-game character. Service-side failures
  // come back inside the result; only a request that could not be sent is an error.
  Result<VerifyResult> Verify(std::stop_token stop, int serverId, const std::string& name, std::int64_t fame);

 private:
  Result<nlohmann::json> post(std::stop_token stop, std::string_view path, const nlohmann::json& body,
                              bool wantReply);
  Result<std::string> refreshAccess(std::stop_token stop);
  void adopt(const std::string& access, const std::string& refresh, const auth::User& user);
  // Stores the sign-in held, unless a sign-in or sign-out after `generation` replaced it.
  void persist(std::uint64_t generation) EXCLUDES(storeMu_, mu_);
  void clearSignIn() EXCLUDES(storeMu_, mu_);

  const std::string authBase_;
  RefreshStore* const store_;
  const OpenURLFunc openURL_;
  const LogFunc logf_;
  Clock* const clock_;
  keystore::TokenProtector* const protector_;
  const net::HttpClient client_;

  // Orders writes of the stored sign-in (taken before mu_), so that a sign-out
  // is never followed by the save of the sign-in it ended.
  Mutex storeMu_;
  mutable Mutex mu_;  // guards the fields below; never held across a network call or callback
  std::condition_variable_any refreshDone_;  // with mu_: a refresh under way has ended
  // A refresh is under way; others wait for its token (the service rotates the refresh token).
  bool refreshing_ GUARDED_BY(mu_) = false;
  PendingFunc onPending_ GUARDED_BY(mu_);
  std::string accessToken_ GUARDED_BY(mu_);
  MonoTime accessAt_ GUARDED_BY(mu_){};
  std::string refresh_ GUARDED_BY(mu_);  // in the clear, in memory only
  auth::User user_ GUARDED_BY(mu_);
  // Counts sign-ins and sign-outs: a refresh begun under an earlier one drops its result.
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool protectFailureLogged_ GUARDED_BY(mu_) = false;
  bool saveFailing_ GUARDED_BY(mu_) = false;  // the latest save failed (and was logged)
};

}  // namespace orv::auth
