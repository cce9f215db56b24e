// The WinHTTP client against a loopback server of the test's own (Winsock):
// the rules the libcurl client keeps on Linux.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;

// Answers each connection on a thread of its own: /ok, /redirect (302 to
// /ok), /big (100 000 bytes), /slow (held until the server ends), /echo
// (the method, the User-Agent and the body). Counts the requests per path.
class LoopbackServer {
 public:
  // Binds to loopback with port zero, so the system picks a free port, which getsockname then
  // reads back. The acceptor starts only after port_ is set.
  LoopbackServer() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    int len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters. Setting ending_ and notifying releases any /slow handler. Closing the
  // listener makes accept fail, so acceptLoop returns. Joining the acceptor first means workers_
  // no longer grows while it is walked.
  ~LoopbackServer() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    ::closesocket(listener_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::WSACleanup();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Counts recorded request lines equal to the text, such as "GET /ok". It takes mu_ because
  // handlers append concurrently.
  int hits(const std::string& line) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : requests_) n += r == line ? 1 : 0;
    return n;
  }

 private:
  // Each connection gets its own thread, so a held /slow reply does not block the others. The loop
  // ends when the closed listener makes accept fail.
  void acceptLoop() {
    for (;;) {
      SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads until the blank line that ends the headers, since they may arrive in pieces. A
  // connection closed before that is dropped unrecorded.
  void serve(SOCKET c) {
    std::string in;
    char buf[4096];
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::closesocket(c);
      in.append(buf, n);
    }
    const std::string head = in.substr(0, headEnd);
    std::string body = in.substr(headEnd + 4);
    // A lowered copy lets header names match in any case. Offsets found in it index the original
    // head, which has the same length.
    const std::string lower = [&] {
      std::string s = head;
      for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    }();
    std::size_t length = 0;
    // 15 is the length of "content-length:", and std::stoul skips the spaces after it.
    if (auto p = lower.find("content-length:"); p != std::string::npos) length = std::stoul(head.substr(p + 15));
    // Reads the rest of the body up to the stated length, stopping early if the peer closes.
    while (body.size() < length) {
      const int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, n);
    }
    std::string agent;
    // Searching with the leading line break matches only a header at the start of a line. Leading
    // spaces of the value are trimmed.
    if (auto p = lower.find("\r\nuser-agent:"); p != std::string::npos) {
      const auto end = head.find("\r\n", p + 2);
      agent = head.substr(p + 14, end == std::string::npos ? std::string::npos : end - p - 14);
      while (!agent.empty() && agent.front() == ' ') agent.erase(0, 1);
    }
    // From "POST /echo HTTP/1.1" the method is "POST". The path runs from index 5 to the next
    // space at 10, giving "/echo".
    const std::string method = head.substr(0, head.find(' '));
    const std::string path = head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
    {
      // The request is recorded before the reply, so hits counts it once the client has its
      // answer.
      std::lock_guard lock(mu_);
      requests_.push_back(method + " " + path);
    }
    std::string reply;
    // Each reply states its length and closes the connection, so the client knows exactly where
    // the body ends.
    auto ok = [](const std::string& content) {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Test: yes\r\nContent-Length: " +
             std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content;
    };
    if (path == "/ok") {
      reply = ok("hello");
    } else if (path == "/redirect") {
      reply = "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (path == "/big") {
      reply = ok(std::string(100'000, 'b'));
    } else if (path == "/echo") {
      reply = ok(method + " ua=" + agent + " body=" + body);
    } else if (path == "/slow") {
      // Holds the reply until the destructor sets ending_ or 10 seconds pass. wait_for releases
      // mu_ while waiting, so other handlers and hits can proceed.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [this] { return ending_; });
      reply = ok("late");
    } else {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
    ::shutdown(c, SD_SEND);
    ::closesocket(c);
  }

  // mu_ guards requests_, ending_ and the appends to workers_, which the acceptor, the handlers
  // and the test thread share.
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

TEST(WinHttpClient, ReturnsStatusHeadersAndBodyAndSendsOnlyTheCallersUserAgent) {
  LoopbackServer srv;
  HttpClient client(5s);
  auto r = client.Get(srv.url("/ok"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // Header lookup ignores case, and the headers map holds names in lower case.
  EXPECT_EQ(r->Header("X-TEST"), "yes");
  EXPECT_EQ(r->headers.count("x-test"), 1u);

  // With no User-Agent given, the server sees none, as the empty "ua=" shows. A value from the
  // caller is passed through unchanged.
  auto plain = client.Post(srv.url("/echo"), "{}");
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->body, "POST ua= body={}");
  auto named = client.Post(srv.url("/echo"), "x=1", {{"User-Agent", "OrvaneMarketVoruViruva"}});
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(named->body, "POST ua=OrvaneMarketVoruViruva body=x=1");

  // A 404 comes back as a reply, not as an error.
  auto missing = client.Get(srv.url("/nothing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

TEST(WinHttpClient, FollowsRedirectsForGetButNeverTurnsAPostIntoAGet) {
  LoopbackServer srv;
  HttpClient client(5s);
  auto get = client.Get(srv.url("/redirect"));
  ASSERT_TRUE(get.has_value()) << get.error().message;
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");

  // A POST's 302 is returned as it is. The single GET /ok hit comes from the GET above, so the
  // POST was never followed.
  auto post = client.Post(srv.url("/redirect"), "payload");
  ASSERT_TRUE(post.has_value()) << post.error().message;
  EXPECT_EQ(post->status, 302);
  EXPECT_FALSE(post->Ok());
  EXPECT_EQ(srv.hits("GET /ok"), 1);  // the GET's redirect only
}

TEST(WinHttpClient, AbandonsRepliesOverTheirLimit) {
  LoopbackServer srv;
  HttpClient client(5s);
  HttpRequest capped;
  capped.url = srv.url("/big");
  // A 1000-byte cap on a 100 000-byte reply fails the request.
  capped.maxBodyBytes = 1000;
  auto r = client.Do(capped);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("reply body exceeds 1000 bytes"), std::string::npos) << r.error().message;

  // Without a cap the whole body arrives.
  HttpRequest unlimited;
  unlimited.url = srv.url("/big");
  auto whole = client.Do(unlimited);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->body.size(), 100'000u);

  HttpRequest discarded;
  discarded.url = srv.url("/big");
  // Discard keeps the status but drops the body.
  discarded.reply = ReplyBody::Discard;
  auto status = client.Do(discarded);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->status, 200);
  EXPECT_TRUE(status->body.empty());
}

TEST(WinHttpClient, OverallTimeoutAndStopTokenEndASlowReply) {
  LoopbackServer srv;
  {
    // /slow is held for up to 10 seconds, so only the 300 ms overall limit can end this call. The
    // 5 s bound shows that it did.
    HttpClient client(300ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Get(srv.url("/slow"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("timed out after 300 ms"), std::string::npos) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    HttpClient client(30s);
    std::stop_source stop;
    // Stops the request from another thread after 200 ms, while the server still holds the reply.
    // The 30 s limit keeps the timeout out of play.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    auto r = client.Get(srv.url("/slow"), {}, stop.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled)) << r.error().message;

    // A token that is already stopped fails with the exact cancelled message.
    std::stop_source already;
    already.request_stop();
    auto before = client.Get(srv.url("/ok"), {}, already.get_token());
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().message, kCancelledError);
  }
}

TEST(WinHttpClient, TransportFailuresAreErrors) {
  HttpClient client(2s);
  // Nothing listens on port 1, so the connection is refused. The message starts with the method
  // and the URL.
  auto refused = client.Get("http://127.0.0.1:1/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("http: GET http://127.0.0.1:1/: ", 0), 0u) << refused.error().message;
  // A non-HTTP scheme is refused too.
  auto notHttp = client.Get("ftp://127.0.0.1/x");
  ASSERT_FALSE(notHttp.has_value());
}

}  // namespace
}  // namespace orv::net
