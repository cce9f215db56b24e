#include "fake_service.h"

#include <openssl/sha.h>

#include <random>

#include "pow/pow.h"

namespace orv::fake {
namespace {

using json = nlohmann::json;

// Maps a hex digit of either case to 0-15 and anything else to -1, which callers treat as a
// malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one URL-encoded form component; false on a malformed escape.
bool unescape(std::string_view in, std::string& out) {
  // '+' becomes a space and %XY one byte, e.g. "a+b%2Fc" decodes to "a b/c"; a '%' with fewer than
  // two characters after it fails.
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// Splits on '&', then at the first '='. Empty pairs (from "&&" or a trailing '&') are skipped, a
// pair with no '=' gets an empty value, a repeated name keeps its last value, and any bad escape
// fails the whole form: "key=ab&solution=1+2" gives key "ab" and solution "1 2".
bool parseForm(std::string_view body, std::map<std::string, std::string>& fields) {
  while (!body.empty()) {
    const auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string name, value;
    if (!unescape(pair.substr(0, eq), name)) return false;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), value)) return false;
    fields[name] = value;
  }
  return true;
}

// 32 hex characters from a per-thread generator; used both as a proof-of-work key and as the
// random part of access tokens.
std::string randomKey() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(32, '0');
  for (auto& c : key) c = kHex[rng() & 0xF];
  return key;
}

// Only these four headers are copied into recorded entries; all others are dropped.
json headersOfInterest(const httplib::Request& req) {
  json h = json::object();
  for (const char* name : {"Authorization", "X-User-Id", "User-Agent", "Content-Type"}) {
    if (req.has_header(name)) h[name] = req.get_header_value(name);
  }
  return h;
}

void answerJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// A strong entity tag from the content: the first 8 bytes of its SHA-256.
std::string entityTag(const std::string& body) {
  // The 8 bytes become 16 lowercase hex digits inside double quotes, so identical catalog text
  // always yields the same tag.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int i = 0; i < 8; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 0xF]);
  }
  return tag + "\"";
}

// Whether an If-None-Match value names the tag: "*" or one of a comma
// separated list, weak tags compared weakly.
bool tagMatches(std::string_view header, std::string_view tag) {
  // Each comma-separated entry is trimmed of spaces and tabs and stripped of a "W/" prefix before
  // comparing, so W/"x" matches the tag "x"; an empty header matches nothing.
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view one = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == tag) return true;
  }
  return false;
}

constexpr std::string_view kItemsCatalog =
    "418: T4_ORE: Iron Ore\n"
    "419: T5_ORE: Titan Ore\n"
    "512: T4_WOOD: Pine Logs\n"
    "873: T4_FISH_RIVER_COMMON: River Perch\n"
    "902: T4_MEAL_STEW: Goat Stew\n"
    "1203: T4_BAG: Adept's Bag\n"
    "1204: T4_BAG@1: Adept's Bag\n"
    "1507: T5_CAPE: Expert's Cape\n"
    "1600: T4_HIDE: Medium Hide\n"
    "2204: T4_HEAD_LEATHER_SET1: Mercenary Hood\n"
    "2417: T5_MAIN_SWORD: Expert's Broadsword\n"
    "3001: UNIQUE_HIDEOUT: Hideout Construction Kit\n";

}  // namespace

std::string_view DefaultItemsCatalog() { return kItemsCatalog; }

FakeService::FakeService(Options opts) : opts_(std::move(opts)) {
  // Handlers run on up to 32 pool threads, so requests held in preRoute by a delay do not block
  // others until the pool is full.
  srv_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The hook runs before every route, including ones added later through server().
  srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return preRoute(req, res); });
  addRoutes();
  addAuthRoutes();
  addUserRoutes();
  addAchievementRoutes();
  addVersionRoutes();
}

FakeService::~FakeService() { Stop(); }

Result<void> FakeService::Start() {
  int wanted;
  {
    MutexLock lk(mu_);
    wanted = opts_.port;
  }
  // Port 0 lets the system pick a free port; a failed bind yields -1. port_ is set only after
  // binding succeeds, so baseURL() is meaningful once Start returns.
  const int port = wanted == 0 ? srv_.bind_to_any_port("127.0.0.1")
                               : (srv_.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (port <= 0) return Fail("fake service: cannot listen on 127.0.0.1:" + std::to_string(wanted));
  port_ = port;
  thread_ = std::jthread([this] { srv_.listen_after_bind(); });
  // This httplib has no readiness wait; the socket already accepts, the
  // accept loop is up within moments.
  while (!srv_.is_running()) std::this_thread::yield();
  return {};
}

// stopping_ is set under mu_ and announced on cv_ before srv_.stop(), so requests waiting on a
// delay in preRoute wake and finish instead of holding the pool; the joinable check lets the
// destructor call Stop again after an explicit Stop.
void FakeService::Stop() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  srv_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeService::SetFault(const std::string& path, int status) {
  MutexLock lk(mu_);
  // Status 0 removes the fault, so the path reaches its route again.
  if (status == 0) {
    opts_.faultStatus.erase(path);
  } else {
    opts_.faultStatus[path] = status;
  }
}

void FakeService::SetDelay(const std::string& path, std::chrono::milliseconds delay) {
  {
    MutexLock lk(mu_);
    if (delay.count() <= 0) {
      opts_.delays.erase(path);
    } else {
      opts_.delays[path] = delay;
    }
    // Every waiter in preRoute compares against the generation it saw, so any delay change, even
    // on another path, releases all of them early.
    ++delayGeneration_;
  }
  cv_.notify_all();
}

void FakeService::SetWantedLength(int n) {
  MutexLock lk(mu_);
  opts_.wantedLength = n;
}

json FakeService::Received() const {
  MutexLock lk(mu_);
  return {{"received", received_}, {"rejected", rejected_}, {"requests", requests_}};
}

void FakeService::Reset() {
  MutexLock lk(mu_);
  received_ = json::array();
  rejected_ = json::array();
  requests_ = json::array();
}

bool FakeService::WaitForReceived(std::size_t n, std::chrono::milliseconds timeout) const {
  MutexLock lk(mu_);
  // The predicate is checked under mu_ before sleeping, so an upload recorded just before the call
  // is not missed; false means fewer than n arrived within the timeout.
  return cv_.wait_for(lk, timeout, [&]() REQUIRES(mu_) { return received_.size() >= n; });
}

std::string FakeService::IssueAccessToken(const std::string& userId) {
  // "at-" plus 32 hex digits; the token stays valid until RevokeAccessTokens clears the map.
  std::string token = "at-" + randomKey();
  MutexLock lk(mu_);
  accessTokens_[token] = userId;
  return token;
}

void FakeService::RevokeAccessTokens() {
  MutexLock lk(mu_);
  accessTokens_.clear();
}

std::string FakeService::BearerUser(const httplib::Request& req) const {
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix match is case-sensitive and the rest must equal a stored token exactly; the lock is
  // taken only after the header check.
  if (!auth.starts_with(kBearer)) return {};
  MutexLock lk(mu_);
  const auto it = accessTokens_.find(auth.substr(kBearer.size()));
  return it == accessTokens_.end() ? std::string() : it->second;
}

void FakeService::Record(json entry) {
  {
    MutexLock lk(mu_);
    received_.push_back(std::move(entry));
  }
  cv_.notify_all();
}

// mu_ is held throughout, except while wait_until sleeps. Every request is logged to requests_,
// even one later faulted or unmatched. A delay ends at its deadline, on Stop, or when any delay
// changes; a fault then answers in place of the route, so the handler never runs or records, and
// 204 and 304 get no body.
httplib::Server::HandlerResponse FakeService::preRoute(const httplib::Request& req, httplib::Response& res) {
  MutexLock lk(mu_);
  requests_.push_back({{"method", req.method}, {"path", req.path}});
  if (auto d = opts_.delays.find(req.path); d != opts_.delays.end()) {
    const auto gen = delayGeneration_;
    const auto deadline = std::chrono::steady_clock::now() + d->second;
    cv_.wait_until(lk, deadline, [&]() REQUIRES(mu_) { return stopping_ || delayGeneration_ != gen; });
  }
  if (auto f = opts_.faultStatus.find(req.path); f != opts_.faultStatus.end()) {
    res.status = f->second;
    if (res.status != 204 && res.status != 304) res.set_content("injected fault", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void FakeService::addRoutes() {
  srv_.Get("/pow", [this](const httplib::Request&, httplib::Response& res) { handlePowGet(res); });
  // The form is read here, not by the server: this httplib refuses form
  // bodies over 8 KiB with 413, and an order list of 50 rows is larger.
  srv_.Post(R"(/pow/([^/]+))",
            [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
              // The body arrives through the content reader in chunks and is appended to a copy of
              // the request, so handlePowPost sees the whole form however large.
              httplib::Request full = req;
              read([&](const char* data, std::size_t n) {
                full.body.append(data, n);
                return true;
              });
              handlePowPost(full, res);
            });
  srv_.Post("/itemEstimatedMarketValues", [this](const httplib::Request& req, httplib::Response& res) {
    handleJsonPost(req, res, "itemEstimatedMarketValues");
  });
  // Any other single-segment POST records its JSON body with that segment as topic; multi-segment
  // paths such as /auth/refresh never match here.
  srv_.Post(R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    handleJsonPost(req, res, req.matches[1].str());
  });
  srv_.Get("/items.txt", [this](const httplib::Request& req, httplib::Response& res) { handleItems(req, res); });
  srv_.Get("/debug/received", [this](const httplib::Request&, httplib::Response& res) {
    answerJson(res, 200, Received());
  });
  srv_.Post("/debug/reset", [this](const httplib::Request&, httplib::Response& res) {
    Reset();
    answerJson(res, 200, {{"ok", true}});
  });
}

void FakeService::handlePowGet(httplib::Response& res) {
  // The difficulty is stored with the key at issue time, so a later SetWantedLength does not
  // change keys already handed out; "wanted" is that many '0' characters, e.g. 16 gives sixteen
  // zeros.
  const std::string key = randomKey();
  int bits = 0;
  {
    MutexLock lk(mu_);
    bits = opts_.wantedLength;
    issued_[key] = bits;
  }
  answerJson(res, 200, {{"key", key}, {"wanted", std::string(static_cast<std::size_t>(bits), '0')}});
}

void FakeService::handleItems(const httplib::Request& req, httplib::Response& res) const {
  // The catalog is fixed at construction; the options around it are not.
  std::string text;
  {
    MutexLock lk(mu_);
    text = opts_.itemsText;
  }
  // The tag is recomputed on each request from the current itemsText.
  const std::string tag = entityTag(text);
  res.set_header("ETag", tag);
  res.set_header("Last-Modified", std::string(kItemsLastModified));
  // If-None-Match wins over If-Modified-Since; a date matches when it is the
  // one this service handed out (clients send it back unchanged).
  const bool notModified = req.has_header("If-None-Match")
                               ? tagMatches(req.get_header_value("If-None-Match"), tag)
                               : req.get_header_value("If-Modified-Since") == kItemsLastModified;
  // A 304 sends no body but keeps the ETag and Last-Modified headers set above.
  if (notModified) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_content(text, "text/plain; charset=utf-8");
}

// Refusals land in rejected_, never received_, so WaitForReceived does not count them.
void FakeService::reject(const httplib::Request& req, httplib::Response& res, const std::string& reason) {
  {
    MutexLock lk(mu_);
    rejected_.push_back({{"method", req.method}, {"path", req.path}, {"reason", reason}});
  }
  answerJson(res, 400, {{"error", reason}});
}

void FakeService::handlePowPost(const httplib::Request& req, httplib::Response& res) {
  const std::string topic = req.matches[1].str();
  std::map<std::string, std::string> form;
  if (!parseForm(req.body, form)) return reject(req, res, "malformed form");
  // Each of the three fields must be present; empty values pass this check.
  for (const char* field : {"key", "solution", "natsmsg"}) {
    if (!form.contains(field)) return reject(req, res, std::string("missing field ") + field);
  }
  int bits = 0;
  {
    MutexLock lk(mu_);
    // Lookup and erase share one lock, so two uploads with the same key cannot both pass; the
    // refusal is written inline because reject would take mu_ again. The key is spent even if the
    // difficulty or JSON check below fails.
    auto it = issued_.find(form["key"]);
    if (it == issued_.end()) {
      rejected_.push_back({{"method", req.method}, {"path", req.path}, {"reason", "unknown or used key"}});
      answerJson(res, 400, {{"error", "unknown or used key"}});
      return;
    }
    bits = it->second;
    issued_.erase(it);  // a key is good for one upload
  }
  // The hashed message is pow::kHashPrefix, the solution, "^" and the key; a difficulty above 256
  // bits, longer than a SHA-256 digest, is refused outright.
  const std::string msg = std::string(pow::kHashPrefix) + form["solution"] + "^" + form["key"];
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest);
  if (bits > 256 || !pow::LeadingZeroBits(digest, bits)) return reject(req, res, "solution does not meet difficulty");
  // natsmsg may be any JSON value, not only an object.
  json body = json::parse(form["natsmsg"], nullptr, false);
  if (body.is_discarded()) return reject(req, res, "natsmsg is not JSON");

  json formJson = json::object();
  // The record keeps every form field as a string next to the raw body and the parsed natsmsg.
  for (const auto& [k, v] : form) formJson[k] = v;
  Record({{"method", req.method},
          {"path", req.path},
          {"topic", topic},
          {"pow", true},
          {"headers", headersOfInterest(req)},
          {"form", formJson},
          {"rawBody", req.body},
          {"body", std::move(body)}});
  answerJson(res, 200, {{"ok", true}});
}

void FakeService::handleJsonPost(const httplib::Request& req, httplib::Response& res, const std::string& topic) {
  // Any JSON value is accepted, arrays and numbers included, and is recorded with "pow" false.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return reject(req, res, "body is not JSON");
  Record({{"method", req.method},
          {"path", req.path},
          {"topic", topic},
          {"pow", false},
          {"headers", headersOfInterest(req)},
          {"rawBody", req.body},
          {"body", std::move(body)}});
  answerJson(res, 200, {{"ok", true}});
}

}  // namespace orv::fake
