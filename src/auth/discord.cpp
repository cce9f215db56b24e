#include "auth/discord.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "keystore/protect.h"
#include "net/webservice.h"
#include "shell/browser.h"

namespace orv::auth {
namespace {

namespace ws = net::webservice;
using json = nlohmann::json;

constexpr std::string_view kClientName = "OrvaneMarketVoruViruva";
// The device flow announces this version, whatever the application's own is.
constexpr std::string_view kClientVersion = "0.1.0";

// Field readers with the service's rules: a missing or null key leaves the
// default, a key of another type is a decoding error (thrown, caught by the caller).
void readString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();
}

void readSeconds(const json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number()) throw json::type_error::create(302, std::string(key) + " is not a number", &*it);
  if (it->is_number_float()) {
    // Clamped first: a float beyond the integer's range has no conversion.
    const double v = it->get<double>();
    out = std::isnan(v) ? 0 : static_cast<std::int64_t>(std::clamp(v, -1e18, 1e18));
    return;
  }
  out = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                                 : it->get<std::int64_t>();
}

// A reply that may carry fields of the wrong type: each field is taken when
// it can be read, the others stay empty.
template <class T>
void readLenient(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const json::exception&) {
  }
}

void objectOnly(const json& j) {
  if (!j.is_object()) throw json::type_error::create(302, "reply is not an object", &j);
}

}  // namespace

void to_json(json& j, const User& u) { j = json{{"id", u.ID}, {"username", u.Username}, {"avatar", u.Avatar}}; }
void from_json(const json& j, User& u) {
  objectOnly(j);
  readString(j, "id", u.ID);
  readString(j, "username", u.Username);
  readString(j, "avatar", u.Avatar);
}

void to_json(json& j, const Verification& v) { j = json{{"server", v.Server}, {"name", v.Name}}; }
void from_json(const json& j, Verification& v) {
  objectOnly(j);
  readString(j, "server", v.Server);
  readString(j, "name", v.Name);
}

void to_json(json& j, const VerifyResult& r) {
  j = json{{"status", r.Status},
           {"server", r.Server},
           {"name", r.Name},
           {"message", r.Message},
           {"verifications", r.Verifications}};
}
void from_json(const json& j, VerifyResult& r) {
  objectOnly(j);
  readString(j, "status", r.Status);
  readString(j, "server", r.Server);
  readString(j, "name", r.Name);
  readString(j, "message", r.Message);
  auto it = j.find("verifications");
  if (it != j.end() && !it->is_null()) r.Verifications = it->get<std::vector<Verification>>();
}

Discord::Discord(std::string authBase, RefreshStore* store, OpenURLFunc openURL, LogFunc logf, Clock* clock,
                 keystore::TokenProtector* protector)
    : authBase_(ws::StripTrailingSlash(authBase)),
      store_(store),
      openURL_(openURL ? std::move(openURL) : OpenURLFunc(shell::OpenURL)),
      logf_(logf ? std::move(logf) : LogFunc([](const std::string&) {})),
      clock_(clock ? clock : &SystemClock()),
      protector_(protector),
      client_(ws::kSignInTimeout) {}

void Discord::SetOnPending(PendingFunc fn) {
  MutexLock lk(mu_);
  onPending_ = std::move(fn);
}

std::pair<auth::User, bool> Discord::User() const {
  MutexLock lk(mu_);
  return {user_, !user_.ID.empty()};
}

Result<json> Discord::post(std::stop_token stop, std::string_view path, const json& body, bool wantReply) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = authBase_ + std::string(path);
  req.headers.push_back({std::string(ws::kHeaderContentType), std::string(ws::kContentTypeJSON)});
  req.body = body.dump();
  auto resp = client_.Do(req, stop);
  if (!resp) return std::unexpected(resp.error());
  if (!resp->Ok()) {
    return Fail(ErrorKind::Remote, "auth: " + std::string(path) + " returned " + std::to_string(resp->status));
  }
  if (!wantReply) return json();
  json reply = json::parse(resp->body, nullptr, false);
  if (reply.is_discarded()) return Fail(ErrorKind::Remote, "auth: " + std::string(path) + " returned invalid JSON");
  return reply;
}

void Discord::Restore(std::stop_token stop) {
  if (!Configured() || store_ == nullptr) return;
  auto stored = store_->Load();
  if (!stored || !stored->has_value() || (*stored)->RefreshToken.empty()) return;
  const StoredAuth& a = **stored;

  // A token that cannot be read back (another user's key, damaged text)
  // leaves the user signed out; the stored row stays as it is.
  auto sealed = keystore::Base64Decode(a.RefreshToken);
  if (!sealed) return;
  auto plain = protector_->Unprotect(*sealed);
  if (!plain || plain->empty()) return;

  {
    MutexLock lk(mu_);
    refresh_ = std::move(*plain);
    user_ = auth::User{a.UserID, a.Username, a.Avatar};
  }
  if (auto fresh = refreshAccess(stop); !fresh) {
    // The program closing, or a sign-in or sign-out meanwhile, is no sign
    // that the stored session has expired.
    if (fresh.error().kind == ErrorKind::Cancelled) return;
    logf_("Discord session expired; logged out.");
    clearSignIn();
    return;
  }
  std::string name;
  {
    MutexLock lk(mu_);
    name = user_.Username;
  }
  logf_("Signed in to Discord as " + name + ".");
}

std::optional<std::string> Discord::Token(std::stop_token stop) {
  if (!Configured()) return std::nullopt;
  bool haveRefresh = false;
  {
    MutexLock lk(mu_);
    if (!accessToken_.empty() && clock_->Monotonic() - accessAt_ < kAccessTokenReuse) return accessToken_;
    haveRefresh = !refresh_.empty();
  }
  if (!haveRefresh) return std::nullopt;
  auto fresh = refreshAccess(stop);
  if (!fresh) return std::nullopt;
  return *fresh;
}

Result<std::string> Discord::refreshAccess(std::stop_token stop) {
  // The service rotates the refresh token on every use: two refreshes at once
  // would send the same token twice, and the loser would sign the user out.
  // One runs; the others wait for it and share its access token.
  std::string refresh;
  std::uint64_t generation = 0;
  {
    MutexLock lk(mu_);
    if (refreshing_) {
      const std::uint64_t before = generation_;
      if (!refreshDone_.wait(lk, stop, [&]() REQUIRES(mu_) { return !refreshing_; })) return Fail(ErrorKind::Cancelled, std::string(net::kCancelledError));
      if (!accessToken_.empty() && clock_->Monotonic() - accessAt_ < kAccessTokenReuse) return accessToken_;
      if (generation_ != before) return Fail(ErrorKind::Cancelled, "auth: the sign-in changed during the refresh");
      return Fail(ErrorKind::Remote, "auth: session refresh failed");
    }
    refresh = refresh_;
    if (refresh.empty()) return Fail("auth: no refresh token");
    generation = generation_;
    refreshing_ = true;
  }
  auto done = [&] {
    {
      MutexLock lk(mu_);
      refreshing_ = false;
    }
    refreshDone_.notify_all();
  };
  auto reply = post(stop, ws::kPathAuthRefresh, json{{"refreshToken", refresh}}, true);
  if (!reply) {
    done();
    return std::unexpected(reply.error());
  }
  std::string access, rotated;
  try {
    objectOnly(*reply);
    readString(*reply, "accessToken", access);
    readString(*reply, "refreshToken", rotated);
  } catch (const json::exception&) {
    done();
    return Fail(ErrorKind::Remote, "auth: " + std::string(ws::kPathAuthRefresh) + " returned invalid JSON");
  }
  bool superseded = false;
  {
    MutexLock lk(mu_);
    // Signed out, or signed in anew, while the reply was on its way: its
    // tokens belong to a sign-in that is gone.
    superseded = generation_ != generation;
    if (!superseded) {
      accessToken_ = access;
      accessAt_ = clock_->Monotonic();
      if (!rotated.empty()) refresh_ = rotated;
    }
  }
  done();
  if (superseded) return Fail(ErrorKind::Cancelled, "auth: the sign-in changed during the refresh");
  persist(generation);
  return access;
}

void Discord::adopt(const std::string& access, const std::string& refresh, const auth::User& user) {
  std::uint64_t generation = 0;
  {
    MutexLock lk(mu_);
    accessToken_ = access;
    accessAt_ = clock_->Monotonic();
    if (!refresh.empty()) refresh_ = refresh;
    user_ = user;
    generation = ++generation_;
  }
  persist(generation);
}

void Discord::persist(std::uint64_t generation) {
  if (store_ == nullptr) return;
  std::string refresh;
  auth::User user;
  {
    MutexLock lk(mu_);
    if (generation_ != generation) return;
    refresh = refresh_;
    user = user_;
  }
  if (refresh.empty()) return;
  auto sealed = protector_->Protect(refresh);
  if (!sealed) {
    // The sign-in still works for this run; it is only not kept. Said once,
    // with the cause (which never holds the token).
    bool first = false;
    {
      MutexLock lk(mu_);
      first = !protectFailureLogged_;
      protectFailureLogged_ = true;
    }
    if (first) logf_("Couldn't protect the Discord sign-in (" + sealed.error().message + "); it won't be kept after you close the program.");
    return;
  }
  std::optional<Error> failed;
  {
    MutexLock storeLock(storeMu_);
    {
      MutexLock lk(mu_);
      if (generation_ != generation) return;
    }
    auto saved = store_->Save(StoredAuth{user.ID, keystore::Base64Encode(*sealed), user.Username, user.Avatar});
    if (!saved) failed = saved.error();
  }
  // As with protection: the sign-in works for this run. Said when saving
  // starts to fail, not again at every renewal while it keeps failing.
  bool report = false;
  {
    MutexLock lk(mu_);
    report = failed && !saveFailing_;
    saveFailing_ = failed.has_value();
  }
  if (report) logf_("Couldn't save the Discord sign-in (" + failed->message + "); it won't be kept after you close the program.");
}

void Discord::clearSignIn() {
  std::optional<Error> failed;
  {
    MutexLock storeLock(storeMu_);
    {
      MutexLock lk(mu_);
      accessToken_.clear();
      refresh_.clear();
      user_ = auth::User{};
      ++generation_;
    }
    if (store_ == nullptr) return;
    if (auto cleared = store_->Clear(); !cleared) failed = cleared.error();
  }
  // The stored sign-in would come back at the next start.
  if (failed) logf_("Couldn't remove the stored Discord sign-in (" + failed->message + ").");
}

Result<void> Discord::Login(std::stop_token stop) {
  if (!Configured()) return Fail("auth: not configured");
  auto start = post(stop, ws::kPathAuthDeviceStart,
                    json{{"client", kClientName}, {"version", kClientVersion}}, true);
  if (!start) return std::unexpected(start.error());

  std::string deviceCode, userCode, url, urlComplete;
  std::int64_t interval = 0, expiresIn = 0;
  try {
    objectOnly(*start);
    readString(*start, "deviceCode", deviceCode);
    readString(*start, "userCode", userCode);
    readString(*start, "verificationUrl", url);
    readString(*start, "verificationUrlComplete", urlComplete);
    readSeconds(*start, "interval", interval);
    readSeconds(*start, "expiresIn", expiresIn);
  } catch (const json::exception&) {
    return Fail(ErrorKind::Remote, "auth: " + std::string(ws::kPathAuthDeviceStart) + " returned invalid JSON");
  }
  if (deviceCode.empty()) return Fail(ErrorKind::Remote, "auth: backend returned no device code");

  if (!openURL_(urlComplete.empty() ? url : urlComplete)) {
    logf_("Couldn't open browser. Visit " + url + " and enter code " + userCode);
  }
  PendingFunc pending;
  {
    MutexLock lk(mu_);
    pending = onPending_;
  }
  if (pending) pending(userCode, url);
  logf_("Waiting for Discord sign-in in your browser\u2026");

  // Device-flow times: the service's values, bounded so that a huge one
  // cannot overflow the clock arithmetic.
  constexpr std::int64_t kMaxSeconds = 366LL * 24 * 3600;
  const auto deadline = clock_->Monotonic() +
                        (expiresIn > 0 ? std::chrono::seconds(std::min(expiresIn, kMaxSeconds)) : kDefaultLoginExpiry);
  Duration every = interval > 0 ? Duration(std::chrono::seconds(std::min(interval, kMaxSeconds)))
                                : Duration(kDefaultPollInterval);

  for (;;) {
    if (!clock_->SleepFor(stop, every)) return Fail(ErrorKind::Cancelled, std::string(net::kCancelledError));
    if (clock_->Monotonic() > deadline) return Fail(ErrorKind::Remote, "auth: login timed out");

    auto reply = post(stop, ws::kPathAuthDevicePoll, json{{"deviceCode", deviceCode}}, true);
    if (!reply) {
      if (stop.stop_requested()) return Fail(ErrorKind::Cancelled, std::string(net::kCancelledError));
      continue;  // a failed poll does not end the flow
    }
    std::string status, access, refresh;
    auth::User user;
    try {
      objectOnly(*reply);
      readString(*reply, "status", status);
      readString(*reply, "accessToken", access);
      readString(*reply, "refreshToken", refresh);
      if (auto it = reply->find("user"); it != reply->end() && !it->is_null()) user = it->get<auth::User>();
    } catch (const json::exception&) {
      continue;  // an unreadable reply counts as a failed poll
    }
    if (status == "complete") {
      adopt(access, refresh, user);
      logf_("Signed in to Discord as " + user.Username + ".");
      return {};
    }
    if (status == "denied") return Fail(ErrorKind::Remote, "auth: login was denied");
    if (status == "expired") return Fail(ErrorKind::Remote, "auth: login request expired");
    if (status == "slow_down") every += kSlowDownStep;
  }
}

Result<void> Discord::Logout(std::stop_token stop) {
  std::string refresh;
  {
    MutexLock lk(mu_);
    refresh = refresh_;
  }
  if (Configured() && !refresh.empty()) {
    (void)post(stop, ws::kPathAuthLogout, json{{"refreshToken", refresh}}, false);
  }
  clearSignIn();
  logf_("Signed out of Discord.");
  return {};
}

Result<VerifyResult> Discord::Verify(std::stop_token stop, int serverId, const std::string& name, std::int64_t fame) {
  auto token = Token(stop);
  if (!token) {
    VerifyResult unauthorized;
    unauthorized.Status = "unauthorized";
    unauthorized.Message = "Sign in with Discord first.";
    return unauthorized;
  }

  net::HttpRequest req;
  req.method = "POST";
  req.url = authBase_ + std::string(ws::kPathAuthVerify);
  req.headers.push_back({std::string(ws::kHeaderContentType), std::string(ws::kContentTypeJSON)});
  req.headers.push_back({std::string(ws::kHeaderAuthorization), ws::BearerValue(*token)});
  req.body = json{{"serverId", serverId}, {"ingameName", name}, {"fame", fame}}.dump();
  auto resp = client_.Do(req, stop);
  if (!resp) return std::unexpected(resp.error());

  // The reply is read whatever the status; what cannot be read stays empty.
  VerifyResult out;
  json body = json::parse(resp->body, nullptr, false);
  if (body.is_object()) {
    readLenient(body, "status", out.Status);
    readLenient(body, "server", out.Server);
    readLenient(body, "name", out.Name);
    readLenient(body, "message", out.Message);
    readLenient(body, "verifications", out.Verifications);
  }
  if (out.Status.empty()) {
    out.Status = "error";
    if (out.Message.empty()) out.Message = "Verification failed (" + std::to_string(resp->status) + ").";
  }
  return out;
}

}  // namespace orv::auth
