// The fake web service's /auth/* (device flow, refresh, logout, verify).
// Replies follow AuthOptions; every request is recorded, tokens included
// (this is a test tool), for GET /debug/received.
#include <random>
#include <stdexcept>
#include <vector>

#include "common/thread_annotations.h"
#include "fake_service.h"

namespace orv::fake {
namespace {

using json = nlohmann::json;

// Draws n hex digits from a per-thread Mersenne Twister seeded once from std::random_device, so
// handler threads never share generator state; each character takes the low 4 bits of a fresh
// draw, e.g. n = 32 gives the 32 characters after "rt-" in a refresh token.
std::string randomHex(std::size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(n, '0');
  for (auto& c : s) c = kHex[rng() & 0xF];
  return s;
}

// Handlers write "return answer(...)" to reply and leave the lambda in one step; the body goes out
// as compact JSON.
void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// A body that is not an object, lacks the key or holds a non-string there (a numeric "deviceCode",
// say) all read as "", so callers treat missing and mistyped fields alike.
std::string field(const json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

}  // namespace

// Swaps all sign-in options at once; deviceCodes_ keeps its counters, so a new polls list is
// indexed from the count each code already reached.
void FakeService::SetAuth(AuthOptions auth) {
  MutexLock lk(mu_);
  opts_.auth = std::move(auth);
}

// The token is made outside the lock and then mapped to userId; /auth/refresh with rotation and
// /auth/logout are what remove it.
std::string FakeService::IssueRefreshToken(const std::string& userId) {
  std::string token = "rt-" + randomHex(32);
  MutexLock lk(mu_);
  refreshTokens_[token] = userId;
  return token;
}

// Only the token's presence counts; the user it maps to is not consulted.
bool FakeService::RefreshTokenValid(const std::string& token) const {
  MutexLock lk(mu_);
  return refreshTokens_.contains(token);
}

// Each POST handler copies what it needs from opts_.auth under mu_ and builds its reply after the
// lock is released, so IssueAccessToken and IssueRefreshToken, which take mu_ themselves, are
// always called unlocked.
void FakeService::addAuthRoutes() {
  // Reads the JSON body and records the request; a body that is not JSON
  // object is answered 400 and the handler stops.
  auto begin = [this](const httplib::Request& req, httplib::Response& res, json& body) {
    // With exceptions off, bad JSON parses to a discarded value, which is not an object, so
    // malformed and non-object bodies both go to reject and land in rejected_, not received_.
    body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      reject(req, res, "body is not a JSON object");
      return false;
    }
    json headers = json::object();
    for (const char* name : {"Authorization", "Content-Type"}) {
      if (req.has_header(name)) headers[name] = req.get_header_value(name);
    }
    Record({{"method", req.method}, {"path", req.path}, {"headers", headers}, {"body", body}});
    return true;
  };

  srv_.Post("/auth/device/start", [this, begin](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!begin(req, res, body)) return;
    // User code: 8 hex digits uppercased with a dash after the fourth, e.g. "a1b2c3d4" becomes
    // "A1B2-C3D4".
    const std::string deviceCode = "dc-" + randomHex(24);
    std::string userCode = randomHex(8);
    for (auto& c : userCode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    userCode.insert(4, "-");
    AuthOptions auth;
    {
      // The code is registered with 0 polls even when startReply replaces the reply, so polling
      // with it still works.
      MutexLock lk(mu_);
      auth = opts_.auth;
      deviceCodes_[deviceCode] = 0;
    }
    // A custom startReply goes out verbatim; the generated codes are not in it.
    if (!auth.startReply.is_null()) return answer(res, 200, auth.startReply);
    const std::string url = baseURL() + "/device";
    answer(res, 200,
           {{"deviceCode", deviceCode},
            {"userCode", userCode},
            {"verificationUrl", url},
            {"verificationUrlComplete", url + "?user_code=" + userCode},
            {"interval", auth.interval},
            {"expiresIn", auth.expiresIn}});
  });

  srv_.Post("/auth/device/poll", [this, begin](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!begin(req, res, body)) return;
    const std::string deviceCode = field(body, "deviceCode");
    std::string reply;
    AuthOptions auth;
    {
      MutexLock lk(mu_);
      auto it = deviceCodes_.find(deviceCode);
      if (it == deviceCodes_.end()) return answer(res, 400, {{"error", "unknown device code"}});
      auth = opts_.auth;
      // Read-then-increment makes the first poll use polls[0], and the index is clamped so the
      // last entry repeats: with {"pending", "complete"}, poll 0 is pending and every later one
      // complete. An empty list answers "pending" forever.
      const std::size_t n = static_cast<std::size_t>(it->second++);
      reply = auth.polls.empty() ? "pending" : auth.polls[std::min(n, auth.polls.size() - 1)];
      // These replies end the flow, so a further poll with the same code gets 400 "unknown device
      // code".
      if (reply == "complete" || reply == "complete-no-refresh" || reply == "denied" || reply == "expired") {
        deviceCodes_.erase(it);  // the flow is over
      }
    }
    if (reply == "error") return answer(res, 500, {{"error", "injected failure"}});
    if (reply == "garbage") {
      res.status = 200;
      res.set_content("<html>not json</html>", "application/json");
      return;
    }
    if (reply == "cut") {
      // Promise a body, then close the connection without sending it.
      res.set_content_provider(64, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (reply == "complete" || reply == "complete-no-refresh") {
      // "complete-no-refresh" sends "refreshToken": "" and stores none; both completions map a
      // fresh access token to auth.userId.
      const std::string refresh = reply == "complete" ? IssueRefreshToken(auth.userId) : "";
      return answer(res, 200,
                    {{"status", "complete"},
                     {"accessToken", IssueAccessToken(auth.userId)},
                     {"refreshToken", refresh},
                     {"user", {{"id", auth.userId}, {"username", auth.username}, {"avatar", auth.avatar}}}});
    }
    // Any other reply, e.g. "pending", "slow_down", "denied" or "expired", is sent as {"status":
    // reply}; an empty string sends {}.
    json out = json::object();
    if (!reply.empty()) out["status"] = reply;
    answer(res, 200, out);
  });

  // The page the device flow sends the user to; the fake approves by itself.
  srv_.Get("/device", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>Sign-in</title><p>This test service approves every sign-in. "
        "You can close this page and return to the program.</p>",
        "text/html; charset=utf-8");
  });

  srv_.Post("/auth/refresh", [this, begin](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!begin(req, res, body)) return;
    const std::string old = field(body, "refreshToken");
    std::string userId;
    bool rotate = true;
    {
      MutexLock lk(mu_);
      auto it = refreshTokens_.find(old);
      // A missing or non-string refreshToken reads as "" and gets the same 401 as an unknown one.
      if (old.empty() || it == refreshTokens_.end()) {
        return answer(res, 401, {{"error", "unknown refresh token"}});
      }
      userId = it->second;
      // With rotation the old token is erased before its successor is issued, so each token works
      // once; without it the reply has only accessToken and the old token stays valid.
      rotate = opts_.auth.rotateRefresh;
      if (rotate) refreshTokens_.erase(it);
    }
    json out = {{"accessToken", IssueAccessToken(userId)}};
    if (rotate) out["refreshToken"] = IssueRefreshToken(userId);
    answer(res, 200, out);
  });

  srv_.Post("/auth/logout", [this, begin](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!begin(req, res, body)) return;
    {
      MutexLock lk(mu_);
      // Erasing an unknown or empty token is a no-op, so logout always answers 200, and the
      // caller's access tokens stay valid.
      refreshTokens_.erase(field(body, "refreshToken"));
    }
    answer(res, 200, json::object());
  });

  srv_.Post("/auth/verify", [this, begin](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!begin(req, res, body)) return;
    // Only a current access token passes; the configured status and reply are not consulted for an
    // unauthorized caller.
    if (BearerUser(req).empty()) {
      return answer(res, 401, {{"status", "unauthorized"}, {"message", "Sign in first."}});
    }
    int status = 200;
    json reply;
    {
      MutexLock lk(mu_);
      // verifyStatus applies to the default reply too, e.g. 500 with a null verifyReply sends the
      // "verified" body with status 500.
      status = opts_.auth.verifyStatus;
      reply = opts_.auth.verifyReply;
    }
    if (reply.is_null()) {
      // serverId is dumped as JSON text whatever its type: the number 7 becomes "7", while a
      // string keeps its JSON quotes.
      const std::string server = body.contains("serverId") ? body["serverId"].dump() : "";
      const std::string name = field(body, "ingameName");
      reply = {{"status", "verified"},
               {"server", server},
               {"name", name},
               {"message", "Character verified."},
               {"verifications", json::array({{{"server", server}, {"name", name}}})}};
    }
    answer(res, status, reply);
  });

  // Changes the sign-in side at run time, for tests that drive a program
  // from outside: a JSON object with any of "interval", "expiresIn",
  // "polls", "startReply", "userId", "username", "avatar", "rotateRefresh",
  // "verifyStatus" and "verifyReply"; the keys not given keep their value.
  srv_.Post("/debug/auth", [this](const httplib::Request& req, httplib::Response& res) {
    // Not routed through begin, so this request is not recorded in received_. Changes go into a
    // copy that replaces the options only when every key applies; an unknown key or a mistyped
    // value (json get throws a std::exception subclass) leaves them untouched and answers 400.
    const json body = json::parse(req.body, nullptr, false);
    AuthOptions auth;
    {
      MutexLock lk(mu_);
      auth = opts_.auth;
    }
    try {
      if (!body.is_object()) throw std::invalid_argument("not a JSON object");
      for (const auto& [key, value] : body.items()) {
        if (key == "interval") auth.interval = value.get<int>();
        else if (key == "expiresIn") auth.expiresIn = value.get<int>();
        else if (key == "polls") auth.polls = value.get<std::vector<std::string>>();
        else if (key == "startReply") auth.startReply = value;
        else if (key == "userId") auth.userId = value.get<std::string>();
        else if (key == "username") auth.username = value.get<std::string>();
        else if (key == "avatar") auth.avatar = value.get<std::string>();
        else if (key == "rotateRefresh") auth.rotateRefresh = value.get<bool>();
        else if (key == "verifyStatus") auth.verifyStatus = value.get<int>();
        else if (key == "verifyReply") auth.verifyReply = value;
        else throw std::invalid_argument("unknown key " + key);
      }
    } catch (const std::exception& e) {
      return answer(res, 400, {{"error", std::string("want an object of sign-in options: ") + e.what()}});
    }
    SetAuth(std::move(auth));
    answer(res, 200, {{"ok", true}});
  });
}

}  // namespace orv::fake
