// The web UI as the page and scripts use it: the page without a key, the
// one-time codes exchanged for the key, the bound methods behind the key, the
// Host and Origin checks, what is read of a request and for how long, the
// event stream (order, several clients, kept events for late clients, a
// stalled client), and how the run ends.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/instance.h"
#include "shell/peer.h"
#include "shell/shell_core.h"
#include "shell/webui.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace orv::shell {
Assets ShellTestAssets();

namespace {

using nlohmann::json;
using orv::testing::TempDir;

// Reads a Server-Sent Events stream on a thread of its own and keeps the
// events it got, in order.
class EventReader {
 public:
  struct Event {
    std::string name;
    std::string data;
  };

  EventReader(int port, std::string target, httplib::Headers headers = {}) : cli_("127.0.0.1", port) {
    // Idle streams are normal; the reader ends when the server ends the
    // stream or the reader is destroyed.
    cli_.set_read_timeout(std::chrono::seconds(120));
    thread_ = std::thread([this, target = std::move(target), headers = std::move(headers)] {
      auto res = cli_.Get(target, headers, [&](const char* data, std::size_t len) {
        std::lock_guard lk(mu_);
        buf_.append(data, len);
        std::size_t end;
        while ((end = buf_.find("\n\n")) != std::string::npos) {
          std::string block = buf_.substr(0, end);
          buf_.erase(0, end + 2);
          if (block.rfind(':', 0) == 0) {
            connected_ = true;
            continue;
          }
          Event ev;
          std::size_t pos = 0;
          while (pos <= block.size()) {
            auto nl = block.find('\n', pos);
            std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (line.rfind("event: ", 0) == 0) ev.name = line.substr(7);
            if (line.rfind("data: ", 0) == 0) ev.data = line.substr(6);
            if (nl == std::string::npos) break;
            pos = nl + 1;
          }
          events_.push_back(ev);
        }
        cv_.notify_all();
        return true;
      });
      std::lock_guard lk(mu_);
      status_ = res ? res->status : -1;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventReader() {
    cli_.stop();
    thread_.join();
  }

  // Bounded waits for the stream to open, for n events, for its end.
  bool WaitConnected() { return wait([&] { return connected_ || ended_; }) && connected_; }
  bool WaitEvents(std::size_t n) { return wait([&] { return events_.size() >= n || ended_; }) && events_.size() >= n; }
  bool WaitEnded() { return wait([&] { return ended_; }); }

  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  int Status() {
    std::lock_guard lk(mu_);
    return status_;
  }

 private:
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;             // guarded by mu_
  std::vector<Event> events_;   // guarded by mu_
  bool connected_ = false;      // guarded by mu_
  bool ended_ = false;          // guarded by mu_
  int status_ = 0;              // guarded by mu_
  httplib::Client cli_;
  std::thread thread_;
};

int connectLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A connection that sends bytes as given and reads the answer as it comes.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(connectLoopback(port)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Ok() const { return fd_ >= 0; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The status of the answer; 0 when the connection ended without one, -1
  // when nothing came within the wait.
  int Status(std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::smatch m;
    if (!std::regex_search(got, m, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) return 0;
    return std::stoi(m[1]);
  }

 private:
  int fd_;
};

class WebUITest : public ::testing::Test {
 protected:
  void Start(WebUILimits limits = {}) {
    options_.assets = ShellTestAssets();
    options_.singleInstanceId = "orvane-webui-test";
    options_.runtimeDir = dir_.path().string();
    options_.forceWebUI = true;

    Bindings bindings;
    bindings["Add"] = [](const json& args) -> Result<json> {
      if (args.size() != 2) return Fail("Add takes two numbers");
      return args[0].get<int>() + args[1].get<int>();
    };
    bindings["Echo"] = [](const json& args) -> Result<json> { return args; };
    bindings["Nothing"] = [](const json&) -> Result<json> { return nullptr; };
    bindings["Refuse"] = [](const json&) -> Result<json> { return Fail("refused: bad input"); };
    bindings["QuitApp"] = [this](const json&) -> Result<json> {
      shell_->Quit();
      return nullptr;
    };

    ShellHooks hooks;
    hooks.startup = [this](Shell& s) {
      std::lock_guard lk(mu_);
      shell_ = &s;
      record("startup");
      cv_.notify_all();
    };
    hooks.shutdown = [this] {
      std::lock_guard lk(mu_);
      record("shutdown");
    };
    hooks.beforeClose = [this] {
      std::lock_guard lk(mu_);
      record("before-close");
      return keepRunning_.load();
    };
    hooks.secondInstance = [this] {
      std::lock_guard lk(mu_);
      record("second-instance");
    };
    hooks.log = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      record("log " + line);
    };
    runner_ = std::thread([this, bindings = std::move(bindings), hooks = std::move(hooks), limits] {
      auto r = RunShellWith(options_, bindings, hooks, nullptr, limits);
      std::lock_guard lk(mu_);
      result_ = std::move(r);
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(30), [&] { return shell_ != nullptr || done_; }));
    ASSERT_NE(shell_, nullptr) << (result_ && !*result_ ? result_->error().message : "");
    std::smatch m;
    std::string address = shell_->WebUIAddress();
    ASSERT_TRUE(std::regex_match(address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) << address;
    port_ = std::stoi(m[1]);
    // The page's key, as the page gets it: a fresh address's code, exchanged.
    lk.unlock();
    auto key = Exchange(Code(shell_->NewWebUIAddress()));
    ASSERT_TRUE(key) << "the code of a fresh address is not taken";
    ASSERT_EQ(key->status, 200) << key->body;
    token_ = json::parse(key->body).at("token");
    ASSERT_TRUE(std::regex_match(token_, std::regex("[0-9a-f]{32}"))) << token_;
  }

  // The code of an address "http://127.0.0.1:<port>/#<code>".
  static std::string Code(const std::string& address) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(address, m, std::regex(R"(http://127\.0\.0\.1:\d+/#([0-9a-f]{32}))"))) << address;
    return m.size() > 1 ? m[1].str() : std::string();
  }
  // The page's exchange of a code for the key.
  httplib::Result Exchange(const std::string& code, httplib::Headers headers = {}) {
    httplib::Client cli("127.0.0.1", port_);
    headers.emplace("X-Orvane-Code", code);
    return cli.Post("/session", headers, "", "text/plain");
  }

  void TearDown() override {
    if (!runner_.joinable()) return;
    bool done;
    {
      std::lock_guard lk(mu_);
      done = done_;
    }
    if (!done) {
      keepRunning_ = false;
      shell_->Quit();
    }
    runner_.join();
  }

  // Waits for RunShellWith to return.
  bool WaitDone() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return done_; });
  }

  void record(const std::string& what) { log_.push_back(what); }  // under mu_
  std::vector<std::string> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  httplib::Result Post(const std::string& method, const std::string& body, httplib::Headers headers) {
    httplib::Client cli("127.0.0.1", port_);
    return cli.Post(("/api/" + method).c_str(), headers, body, "application/json");
  }
  httplib::Result Call(const std::string& method, const std::string& body) {
    return Post(method, body, {{"X-Orvane-Token", token_}});
  }

  TempDir dir_;
  ShellOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  Shell* shell_ = nullptr;                  // guarded by mu_ until set
  std::vector<std::string> log_;            // guarded by mu_
  std::optional<Result<ShellExit>> result_;  // guarded by mu_
  bool done_ = false;                       // guarded by mu_
  std::atomic<bool> keepRunning_{false};
  std::thread runner_;
  int port_ = 0;
  std::string token_;
};

TEST_F(WebUITest, PageIsServedWithoutTokenUnderItsPolicy) {
  Start();
  httplib::Client cli("127.0.0.1", port_);
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* contains;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "Shell test page"},
      {"/index.html", 200, "text/html; charset=utf-8", "Shell test page"},
      {"/assets/bridge.js", 200, "text/javascript; charset=utf-8", "messageHandlers"},
      {"/assets/page.css", 200, "text/css; charset=utf-8", "background"},
      {"/assets/missing.js", 404, nullptr, nullptr},
      {"/../index.html", 404, nullptr, nullptr},
      {"/api/Add", 404, nullptr, nullptr},  // methods are POST only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    if (c.type != nullptr) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    }
    if (c.contains != nullptr) {
      EXPECT_NE(res->body.find(c.contains), std::string::npos);
    }
  }
  std::string policy(kContentSecurityPolicy);
  for (const char* part : {"default-src 'none'", "script-src 'self';", "style-src 'self';", "img-src 'self' https:;",
                           "frame-ancestors 'none'"})
    EXPECT_NE(policy.find(part), std::string::npos) << part;
}

// An address's code opens the page once: the exchange gives the key, a
// second one is refused and logged, and nothing else gets the key.
TEST_F(WebUITest, CodesAreExchangedForTheKeyOnce) {
  Start();
  const std::string code = Code(shell_->NewWebUIAddress());
  const std::string other = Code(shell_->NewWebUIAddress());
  ASSERT_NE(code, other);
  ASSERT_NE(code, token_) << "the key itself is never in an address";

  auto first = Exchange(code);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(json::parse(first->body), (json{{"token", token_}}));
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");

  auto again = Exchange(code);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(again->body.find(token_), std::string::npos);
  const auto logged = Log();
  ASSERT_EQ(std::count_if(logged.begin(), logged.end(), [](const std::string& l) { return l.starts_with("log "); }), 1);
  EXPECT_NE(logged.back().find("opened already"), std::string::npos) << logged.back();

  std::string wrong = other;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  httplib::Client cli("127.0.0.1", port_);
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
  } refused[] = {
      {"unknown code", [&] { return Exchange(wrong); }},
      {"the key as a code", [&] { return Exchange(token_); }},
      {"no code", [&] { return cli.Post("/session", "", "text/plain"); }},
      {"another origin", [&] { return Exchange(other, {{"Origin", "http://attacker.example"}}); }},
      {"with a body", [&] {
         return cli.Post("/session", {{"X-Orvane-Code", other}}, "x", "text/plain");
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = c.send();
    ASSERT_TRUE(res);
    EXPECT_NE(res->status, 200);
    EXPECT_EQ(res->body.find(token_), std::string::npos);
  }
  // The other code, untouched by the refusals, still opens the page.
  auto later = Exchange(other);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST(OneTimeCodesTest, CodesAreValidOnceAndCodesWithALifetimeExpire) {
  FakeClock clock;
  OneTimeCodes codes(clock);
  using Use = OneTimeCodes::Use;
  auto printed = codes.Mint(std::nullopt);
  auto handed = codes.Mint(std::chrono::seconds(60));
  auto late = codes.Mint(std::chrono::seconds(60));
  ASSERT_TRUE(printed && handed && late);
  EXPECT_TRUE(std::regex_match(*printed, std::regex("[0-9a-f]{32}")));

  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(codes.Redeem(*handed), Use::Accepted);
  EXPECT_EQ(codes.Redeem(*handed), Use::Reused);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(codes.Redeem(*late), Use::Expired);
  EXPECT_EQ(codes.Redeem(*late), Use::Unknown);
  clock.Advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(codes.Redeem(*printed), Use::Accepted);  // a printed code waits for its use
  EXPECT_EQ(codes.Redeem(*printed), Use::Reused);
  EXPECT_EQ(codes.Redeem(std::string(32, '0')), Use::Unknown);
  EXPECT_EQ(codes.Redeem(""), Use::Unknown);

  // Unused codes are bounded: the oldest goes first.
  std::vector<std::string> many;
  for (std::size_t i = 0; i < OneTimeCodes::kMaxOpen + 1; ++i) many.push_back(*codes.Mint(std::nullopt));
  EXPECT_EQ(codes.Redeem(many.front()), Use::Unknown);
  for (std::size_t i = 1; i < many.size(); ++i) EXPECT_EQ(codes.Redeem(many[i]), Use::Accepted) << i;
}

TEST_F(WebUITest, MethodsAnswerOnlyWithTheToken) {
  Start();
  std::string wrong = token_;
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::optional<std::string> token;
    const char* method;
    std::string body;
    int status;
    std::string response;  // JSON for 200, a part of the text otherwise
  } cases[] = {
      {"no token", std::nullopt, "Add", "[2,3]", 401, "token"},
      {"wrong token", wrong, "Add", "[2,3]", 401, "token"},
      {"empty token", "", "Add", "[2,3]", 401, "token"},
      {"unknown method without token", std::nullopt, "Missing", "[]", 401, "token"},
      {"result", token_, "Add", "[2,3]", 200, "5"},
      {"result echoed", token_, "Echo", R"(["ünï", {"a": [1, null]}, 1.5])", 200, R"(["ünï", {"a": [1, null]}, 1.5])"},
      {"no result", token_, "Nothing", "[]", 200, "null"},
      {"no body", token_, "Nothing", "", 200, "null"},
      {"unknown method", token_, "Missing", "[]", 404, "unknown method"},
      {"not an array", token_, "Add", R"({"a":1})", 400, "JSON array"},
      {"not JSON", token_, "Add", "[2,", 400, "JSON array"},
      {"wrong type", token_, "Add", R"(["x", 1])", 400, "arguments do not fit"},
      {"wrong count", token_, "Add", "[1]", 400, "Add takes two numbers"},
      {"method refuses", token_, "Refuse", "[]", 400, "refused: bad input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (c.token) headers.emplace("X-Orvane-Token", *c.token);
    auto res = Post(c.method, c.body, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(res->body), json::parse(c.response));
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    } else {
      EXPECT_NE(res->body.find(c.response), std::string::npos) << res->body;
    }
  }
}

TEST_F(WebUITest, ForeignHostOrOriginIsRefusedWhateverTheToken) {
  Start();
  std::string port = std::to_string(port_);
  std::string otherPort = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, std::nullopt, 200},
      {"localhost:" + port, std::nullopt, 200},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"127.0.0.1:" + port, "http://localhost:" + port, 200},
      {"localhost:" + port, "http://localhost:" + port, 200},
      {"attacker.example:" + port, std::nullopt, 403},  // DNS rebinding
      {"127.0.0.1:" + otherPort, std::nullopt, 403},
      {"127.0.0.1", std::nullopt, 403},
      {"127.0.0.1:" + port, "http://attacker.example", 403},  // cross-site
      {"127.0.0.1:" + port, "https://127.0.0.1:" + port, 403},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + otherPort, 403},
      {"127.0.0.1:" + port, "null", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin.value_or("(no origin)"));
    httplib::Headers headers{{"Host", c.host}};
    if (c.origin) headers.emplace("Origin", *c.origin);
    httplib::Client cli("127.0.0.1", port_);
    auto page = cli.Get("/", headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.status);
    headers.emplace("X-Orvane-Token", token_);
    auto call = cli.Post("/api/Add", headers, "[1,1]", "application/json");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, c.status);
    if (c.status == 403) {
      auto events = cli.Get("/api/events?token=" + token_, headers);
      ASSERT_TRUE(events);
      EXPECT_EQ(events->status, 403);
    }
  }
}

TEST_F(WebUITest, RequestsAreRefusedBeforeTheirBodyIsRead) {
  Start();
  const std::string h = "Host: " + host() + "\r\n";
  const std::string tok = "X-Orvane-Token: " + token_ + "\r\n";
  // Only heads are sent: each answer must come without the body, which
  // never arrives.
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"chunked, no token", "POST /api/Add HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n", 411},
      {"chunked, token", "POST /api/Add HTTP/1.1\r\n" + h + tok + "Transfer-Encoding: chunked\r\n\r\n", 411},
      {"chunked GET", "GET / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n", 411},
      {"no length, token", "POST /api/Add HTTP/1.1\r\n" + h + tok + "\r\n", 411},
      {"no token", "POST /api/Add HTTP/1.1\r\n" + h + "Content-Length: 100\r\n\r\n", 401},
      {"foreign host", "POST /api/Add HTTP/1.1\r\nHost: attacker.example\r\n" + tok + "Content-Length: 100\r\n\r\n",
       403},
      {"too long", "POST /api/Add HTTP/1.1\r\n" + h + tok + "Content-Length: 2000000\r\n\r\n", 413},
      // A body is read for a call with the key only.
      {"body to a page", "GET / HTTP/1.1\r\n" + h + tok + "Content-Length: 100\r\n\r\n", 413},
      {"body to no method", "POST /x HTTP/1.1\r\n" + h + tok + "Content-Length: 100\r\n\r\n", 413},
      {"body to the exchange", "POST /session HTTP/1.1\r\n" + h + "X-Orvane-Code: " + std::string(32, 'a') +
                                   "\r\nContent-Length: 100\r\n\r\n",
       413},
      {"two lengths", "POST /api/Add HTTP/1.1\r\n" + h + tok + "Content-Length: 5\r\nContent-Length: 9\r\n\r\n", 400},
      {"bad length", "POST /api/Add HTTP/1.1\r\n" + h + tok + "Content-Length: -5\r\n\r\n", 400},
      // Heads are bounded whole, not only per line.
      {"long header line", "GET / HTTP/1.1\r\n" + h + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"many header lines", [&] {
         std::string head = "GET / HTTP/1.1\r\n" + h;
         for (int i = 0; i < 300; ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(60, 'b') + "\r\n";
         return head + "\r\n";
       }(),
       431},
      {"long request line", "GET /" + std::string(20000, 'c') + " HTTP/1.1\r\n" + h + "\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Ok());
    // An oversized head may be cut off by the server while it is sent.
    conn.Send(c.head);
    EXPECT_EQ(conn.Status(), c.status);
  }
  // A whole call with its length still works.
  RawConnection conn(port_);
  ASSERT_TRUE(conn.Send("POST /api/Add HTTP/1.1\r\n" + h + tok + "Content-Length: 5\r\n\r\n[2,3]"));
  EXPECT_EQ(conn.Status(), 200);
}

TEST_F(WebUITest, SlowHeadsHoldNoThreadAndEndAtTheirDeadline) {
  // Forty connections that send a header line now and then, as long as
  // they may: calls with the token are answered meanwhile.
  Start(WebUILimits{.requestDeadline = std::chrono::seconds(60)});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->Ok());
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));
  }
  std::jthread trickle([&](std::stop_token stop) {
    for (int n = 0; !stop.stop_requested(); ++n) {
      for (auto& c : slow) c->Send("X-Slow-" + std::to_string(n) + ": 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 5; ++i) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(std::chrono::seconds(5));
    auto res = cli.Post("/api/Add", {{"X-Orvane-Token", token_}}, "[1,2]", "application/json");
    ASSERT_TRUE(res) << "call " << i << " got no answer beside the slow connections";
    EXPECT_EQ(res->body, "3");
  }
  trickle.request_stop();
  trickle.join();
  // Every slow connection is still open: it was never dropped for the call.
  for (auto& c : slow) EXPECT_EQ(c->Status(std::chrono::milliseconds(0)), -1);
}

// Bodies that trickle in, a byte now and then, sent where no body is read:
// to a path that takes none, or beside a head that asks for nothing. They
// are refused at once, so calls with the token keep their answers.
TEST_F(WebUITest, SlowBodiesWithoutTheTokenHoldNoThread) {
  Start(WebUILimits{.requestDeadline = std::chrono::seconds(60)});
  const std::string h = "Host: " + host() + "\r\n";
  const std::string heads[] = {
      "POST /x HTTP/1.1\r\n" + h + "Content-Length: 100000\r\n\r\n",
      "GET / HTTP/1.1\r\n" + h + "Content-Length: 100000\r\n\r\n",
      "GET /api/events?token=" + token_ + " HTTP/1.1\r\n" + h + "Content-Length: 100000\r\n\r\n",
      "POST /api/Add HTTP/1.1\r\n" + h + "X-Orvane-Token: " + std::string(32, '0') +
          "\r\nContent-Length: 100000\r\n\r\n",
  };
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->Ok());
    ASSERT_TRUE(slow.back()->Send(heads[i % std::size(heads)] + "["));
  }
  // A byte every 100 ms on each, for as long as the calls below take
  // (sends to a connection the server has closed fail, and are ignored).
  std::jthread trickle([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (auto& c : slow) c->Send("1");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 5; ++i) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(std::chrono::seconds(5));
    const auto start = std::chrono::steady_clock::now();
    auto res = cli.Post("/api/Add", {{"X-Orvane-Token", token_}}, "[1,2]", "application/json");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res) << "call " << i << " got no answer beside the slow bodies";
    EXPECT_EQ(res->body, "3");
    // Answered in a few milliseconds when nothing holds the workers; a
    // second leaves room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(1)) << "call " << i;
  }
  trickle.request_stop();
  trickle.join();
  // Each was answered without its body.
  for (std::size_t i = 0; i < slow.size(); ++i) {
    EXPECT_EQ(slow[i]->Status(), i % std::size(heads) == 3 ? 401 : 413) << heads[i % std::size(heads)];
  }
}

// A call with the token whose body trickles in ends at the connection's
// deadline, however often a byte arrives.
TEST_F(WebUITest, BodyThatMissesTheRequestDeadlineEndsTheConnection) {
  Start(WebUILimits{.requestDeadline = std::chrono::milliseconds(300)});
  RawConnection conn(port_);
  ASSERT_TRUE(conn.Send("POST /api/Echo HTTP/1.1\r\nHost: " + host() + "\r\nX-Orvane-Token: " + token_ +
                        "\r\nContent-Length: 100000\r\n\r\n["));
  int status = -1;
  // A byte every 50 ms, for ten seconds at most: the connection must end
  // long before.
  for (int i = 0; i < 200 && status == -1; ++i) {
    conn.Send("1");
    status = conn.Status(std::chrono::milliseconds(50));
  }
  EXPECT_NE(status, -1) << "the body was still read after ten seconds";
  EXPECT_NE(status, 200);
}

TEST_F(WebUITest, HeadThatMissesItsDeadlineIsAnsweredAndClosed) {
  Start(WebUILimits{.requestDeadline = std::chrono::milliseconds(300)});
  RawConnection conn(port_);
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));
  EXPECT_EQ(conn.Status(std::chrono::seconds(10)), 408);
  EXPECT_EQ(conn.Status(std::chrono::seconds(10)), 0);  // and then closed
}

TEST_F(WebUITest, PortCannotBeShared) {
  Start();
  // What another program of the user would do to take a share of the calls.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(s);
}

TEST_F(WebUITest, ConnectionsOfOtherUsersAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Start();
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The user nobody; only async-signal-safe calls from here.
    char answer = 'x';
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      const int s = connectLoopback(port_);
      answer = 'c';
      if (s >= 0 && ::send(s, request.data(), request.size(), MSG_NOSIGNAL) >= 0) {
        char buf[64];
        pollfd p{s, POLLIN, 0};
        answer = ::poll(&p, 1, 10000) <= 0 ? 't' : (::recv(s, buf, sizeof buf, 0) > 0 ? 'a' : 'n');
      }
    }
    [[maybe_unused]] auto n = ::write(out[1], &answer, 1);
    ::_exit(0);
  }
  ::close(out[1]);
  char answer = 0;
  ASSERT_EQ(::read(out[0], &answer, 1), 1);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(answer, 'n') << "a: answered, t: left open, c: no connection, x: could not become nobody";
  // This user's own calls go on.
  EXPECT_EQ(Call("Add", "[1,2]")->body, "3");
}

TEST(PeerOwnerTest, OwnerIsReadFromTheSocketTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:1F90 06 00000000:00000000 03:00001000 00000000     0        0 0 3 0\n"
      "   2: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000    65534        0 2 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0 20 4 30 10 -1\n"
      "   4: 0100007F:C351 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  12ab        0 3 1 0 20 4 30 10 -1\n";
  struct Case {
    const char* local;
    const char* remote;
    std::optional<std::uint32_t> owner;
  } cases[] = {
      {"0100007F:C350", "0100007F:1F90", 65534},  // the TIME_WAIT entry before it is passed over
      {"0100007F:1F90", "0100007F:C350", 1000},
      {"0100007F:C352", "0100007F:1F90", std::nullopt},  // not in the table
      {"0100007F:C351", "0100007F:1F90", std::nullopt},  // damaged uid
      {"0100007F:1F90", "00000000:0000", 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(OwnerInSocketTable(table, c.local, c.remote), c.owner) << c.local;
}

TEST(PeerOwnerTest, LoopbackPeerIsThisUser) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int c = connectLoopback(ntohs(addr.sin_port));
  ASSERT_GE(c, 0);
  const int a = ::accept(l, nullptr, nullptr);
  ASSERT_GE(a, 0);
  EXPECT_EQ(LoopbackPeerOwner(a), ::getuid());
  EXPECT_EQ(LoopbackPeerOwner(c), ::getuid());
  EXPECT_EQ(LoopbackPeerOwner(l), std::nullopt);  // no peer
  for (int fd : {a, c, l}) ::close(fd);
}

TEST_F(WebUITest, EventsReachEveryClientInOrder) {
  Start();
  {
    EventReader wrong(port_, "/api/events?token=" + std::string(32, '0'));
    EXPECT_TRUE(wrong.WaitEnded());
    EXPECT_EQ(wrong.Status(), 401);
  }
  EventReader a(port_, "/api/events?token=" + token_);
  EventReader b(port_, "/api/events?token=" + token_, {{"Origin", "http://localhost:" + std::to_string(port_)}});
  ASSERT_TRUE(a.WaitConnected());
  ASSERT_TRUE(b.WaitConnected());

  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) shell_->Emit(i % 2 ? "state" : "stats", {{"n", i}});
  shell_->Emit("log", {{"text", "line one\nline two"}, {"bad", std::string("\xff")}});
  shell_->Emit("none", nullptr);
  for (auto* reader : {&a, &b}) {
    ASSERT_TRUE(reader->WaitEvents(kCount + 2));
    auto events = reader->Events();
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(events[i].name, i % 2 ? "state" : "stats");
      ASSERT_EQ(json::parse(events[i].data), (json{{"n", i}}));
    }
    auto log = json::parse(events[kCount].data);
    EXPECT_EQ(log["text"], "line one\nline two");  // one data line, newline escaped
    EXPECT_EQ(log["bad"], "\xEF\xBF\xBD");         // invalid UTF-8 replaced, not fatal
    EXPECT_EQ(events[kCount + 1].name, "none");
    EXPECT_EQ(events[kCount + 1].data, "null");
  }
}

// A page opened after a notice still gets it, first, while the notice is
// kept; a page connected throughout gets each event once.
TEST_F(WebUITest, StickyEventsReachClientsThatConnectLater) {
  Start();
  const std::string target = "/api/events?token=" + token_;
  EventReader early(port_, target);
  ASSERT_TRUE(early.WaitConnected());

  shell_->EmitSticky("capturePermission", {{"error", "denied"}});
  shell_->EmitSticky("update", {{"latest", "1.0.0"}});
  shell_->Emit("state", {{"n", 1}});
  shell_->EmitSticky("update", {{"latest", "2.0.0"}});  // replaces the kept one

  using Seen = std::vector<std::pair<std::string, json>>;
  auto seen = [](EventReader& r, std::size_t n) {
    Seen out;
    if (!r.WaitEvents(n)) return out;
    for (const auto& e : r.Events()) out.emplace_back(e.name, json::parse(e.data));
    return out;
  };
  EventReader late(port_, target);
  ASSERT_TRUE(late.WaitConnected());
  shell_->Emit("state", {{"n", 2}});

  shell_->ClearSticky("capturePermission");
  shell_->ClearSticky("never-kept");
  EventReader after(port_, target);
  ASSERT_TRUE(after.WaitConnected());
  shell_->Emit("state", {{"n", 3}});

  // Each stream's whole content: events come in order, so once "end" is in,
  // any event sent twice would be in too.
  shell_->Emit("end", nullptr);
  const std::pair<std::string, json> permission{"capturePermission", {{"error", "denied"}}};
  const std::pair<std::string, json> update2{"update", {{"latest", "2.0.0"}}};
  const std::pair<std::string, json> end{"end", nullptr};
  const Seen wantEarly{permission, {"update", {{"latest", "1.0.0"}}}, {"state", {{"n", 1}}}, update2,
                       {"state", {{"n", 2}}}, {"state", {{"n", 3}}}, end};
  EXPECT_EQ(seen(early, wantEarly.size()), wantEarly);
  const Seen wantLate{permission, update2, {"state", {{"n", 2}}}, {"state", {{"n", 3}}}, end};
  EXPECT_EQ(seen(late, wantLate.size()), wantLate);
  const Seen wantAfter{update2, {"state", {{"n", 3}}}, end};
  EXPECT_EQ(seen(after, wantAfter.size()), wantAfter);
}

TEST_F(WebUITest, StalledEventClientIsDroppedAndHoldsNothingUp) {
  Start(WebUILimits{.queueEvents = 16, .queueBytes = 256 * 1024, .maxEventClients = 4});
  // A client that asks for the stream and never reads it, with a small
  // receive buffer so that the server's writes stall soon.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  int small = 4096;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /api/events?token=" + token_ + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  ASSERT_EQ(::send(s, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));

  EventReader reader(port_, "/api/events?token=" + token_);
  ASSERT_TRUE(reader.WaitConnected());

  // Far more than the stalled client's socket buffers hold. Emit returns at
  // once every time (a blocked Emit would hang here); the reading client
  // keeps up and gets every event.
  constexpr int kCount = 600;
  const std::string filler(16 * 1024, 'x');
  for (int i = 0; i < kCount; ++i) {
    shell_->Emit("big", {{"n", i}, {"filler", filler}});
    ASSERT_TRUE(reader.WaitEvents(static_cast<std::size_t>(i) + 1)) << "event " << i;
  }
  auto events = reader.Events();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(json::parse(events[i].data)["n"], i);

  // Calls are still answered.
  auto res = Call("Add", "[20,22]");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "42");

  // The stalled client was dropped: reading now, it gets a part of the
  // events and then the end of the stream.
  std::string got;
  char buf[65536];
  while (true) {
    pollfd p{s, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0) << "the stalled client was never dropped";
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  std::size_t seen = 0;
  for (std::size_t pos = 0; (pos = got.find("event: big", pos)) != std::string::npos; ++pos) ++seen;
  EXPECT_LT(seen, static_cast<std::size_t>(kCount));
}

TEST_F(WebUITest, TooManyEventClientsAreTurnedAway) {
  Start(WebUILimits{.queueEvents = 16, .queueBytes = 1 << 20, .maxEventClients = 2});
  EventReader a(port_, "/api/events?token=" + token_);
  EventReader b(port_, "/api/events?token=" + token_);
  ASSERT_TRUE(a.WaitConnected() && b.WaitConnected());
  EventReader c(port_, "/api/events?token=" + token_);
  ASSERT_TRUE(c.WaitEnded());
  EXPECT_EQ(c.Status(), 503);
  // The open streams and the calls are unaffected.
  EXPECT_EQ(Call("Add", "[1,2]")->body, "3");
}

TEST_F(WebUITest, QuitEndsTheRunAfterTheShutdownHook) {
  Start();
  EventReader reader(port_, "/api/events?token=" + token_);
  ASSERT_TRUE(reader.WaitConnected());

  // The before-close hook may keep the program running.
  keepRunning_ = true;
  auto kept = Call("QuitApp", "[]");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(Call("Add", "[1,2]")->body, "3");

  keepRunning_ = false;
  auto quit = Call("QuitApp", "[]");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->body, "null");
  ASSERT_TRUE(WaitDone());
  {
    std::lock_guard lk(mu_);
    ASSERT_TRUE(*result_) << (*result_).error().message;
    EXPECT_EQ(**result_, ShellExit::Quit);
  }
  EXPECT_EQ(Log(), (std::vector<std::string>{"startup", "before-close", "before-close", "shutdown"}));
  EXPECT_TRUE(reader.WaitEnded());  // the event stream ends with the run
  httplib::Client cli("127.0.0.1", port_);
  EXPECT_FALSE(cli.Get("/"));  // nothing listens any more
}

TEST_F(WebUITest, SignalsEndTheRunWithoutAskingBeforeClose) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    if (runner_.joinable()) {
      runner_.join();
      std::lock_guard lk(mu_);
      shell_ = nullptr;
      done_ = false;
      log_.clear();
    }
    Start();
    keepRunning_ = true;  // a close would be refused; a signal is not a close
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(WaitDone());
    {
      std::lock_guard lk(mu_);
      ASSERT_TRUE(*result_);
      EXPECT_EQ(**result_, ShellExit::Quit);
    }
    EXPECT_EQ(Log(), (std::vector<std::string>{"startup", "shutdown"}));
  }
}

TEST_F(WebUITest, SecondRunAsksTheFirstAndReturns) {
  Start();
  auto second = RunShellWith(options_, {}, {}, nullptr);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, ShellExit::AlreadyRunning);
  EXPECT_EQ(Log(), (std::vector<std::string>{"startup", "second-instance"}));
  // Each later start is answered with an address of its own, which opens
  // the page once.
  std::vector<std::string> codes;
  for (int i = 0; i < 2; ++i) {
    auto later = ClaimInstance(options_.runtimeDir, options_.singleInstanceId);
    ASSERT_TRUE(later) << later.error().message;
    ASSERT_EQ(later->lock, nullptr);
    ASSERT_TRUE(later->otherReply.starts_with("Web UI: ")) << later->otherReply;
    codes.push_back(Code(later->otherReply.substr(8)));
  }
  EXPECT_NE(codes[0], codes[1]);
  for (const auto& code : codes) EXPECT_EQ(Exchange(code)->status, 200);
}

TEST(ShellCoreTest, OnlyWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool open;
  } cases[] = {
      {"https://discord.com/activate", true}, {"http://127.0.0.1:8080/x", true}, {"HTTPS://EXAMPLE.COM", true},
      {"https://", false},                    {"file:///etc/passwd", false},     {"javascript:alert(1)", false},
      {"-https://x", false},                  {"", false},                       {"ftp://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebAddress(c.url), c.open) << c.url;
}

TEST(ShellCoreTest, TokensAreFreshRandomHex) {
  auto a = NewToken(), b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace orv::shell
