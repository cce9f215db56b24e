/*
 * Tests HttpClient against a loopback httplib server run by LocalServer. Requests must carry their
 * headers and bodies. Any HTTP status comes back as a response. Transport failures, timeouts,
 * cancellation, oversized bodies and refused redirects come back as errors whose messages read
 * "http: METHOD URL: reason". Posts are not redirected, reply bodies are read only as far as the
 * request's ReplyBody and maxBodyBytes allow, TLS peers must be trusted through a given PEM file,
 * and redirects may not go from https to http. The last test covers QueryEscape and EncodeForm.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/webservice.h"
#include "support/temp_dir.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using orv::testing::TempDir;

// A loopback server with the routes the client tests need. /slow holds the
// request until the test releases it (or 10 s pass).
class LocalServer {
 public:
  // A server passed in, as the TLS tests do, gets the same routes. own_ records whether this
  // object allocated srv_, and the destructor deletes srv_ only in that case.
  explicit LocalServer(httplib::Server* srv = nullptr) : own_(srv == nullptr), srv_(srv ? srv : new httplib::Server) {
    srv_->Get("/echo", [](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    srv_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    srv_->Put("/echo", [](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    srv_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100'000, 'b'), "text/plain");
    });
    // Redirects to /echo with status 201, so a GET that follows the redirect ends with 201 and an
    // X-Reply header.
    srv_->Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo?status=201"); });
    srv_->Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      // Redirects to whatever the url parameter names, so a test can choose the scheme and port of
      // the target.
      res.set_redirect(req.get_param_value("url"));
    });
    // A post answered with a redirect to /landing, which counts its visitors.
    srv_->Post("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      // The status comes from the code parameter; std::stoi throws if the parameter is missing.
      res.set_redirect("/landing", std::stoi(req.get_param_value("code")));
    });
    // Counts visitors under mu_, so a test can show that no redirect was followed, neither as a
    // GET nor as a POST.
    auto landing = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      ++landings_;
      res.set_content("landed", "text/plain");
    };
    srv_->Get("/landing", landing);
    srv_->Post("/landing", landing);
    // 8 MiB of zeros, which the server compresses to a few kilobytes for a
    // client that asks for gzip.
    auto bomb = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        // Records each /bomb request's Accept-Encoding, or an empty string when it has none, so
        // tests can see whether compression was asked for.
        acceptEncoding_.push_back(req.get_header_value("Accept-Encoding"));
      }
      // 8 << 20 is 8,388,608 bytes; httplib compresses it only when the client's Accept-Encoding
      // allows it.
      res.set_content(std::string(8 << 20, '\0'), "text/plain");
    };
    srv_->Get("/bomb", bomb);
    srv_->Post("/bomb", bomb);
    srv_->Post("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100'000, 'b'), "text/plain");
    });
    srv_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu_);
      ++waiting_;
      cv_.notify_all();
      // The handler marks itself waiting and notifies, then blocks until Release or 10 s pass, so
      // timeouts and cancellation fall in the middle of a request.
      cv_.wait_for(lk, 10s, [&] { return released_; });
      res.set_content("late", "text/plain");
    });
    // The port is fixed before the listener thread starts, so url() is valid as soon as the
    // constructor returns.
    port_ = srv_->bind_to_any_port("127.0.0.1");
    // Listens on its own thread; the constructor then spins until is_running, so no test request
    // races the startup.
    thread_ = std::jthread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::yield();
  }
  ~LocalServer() {
    // Releases first, so a /slow handler that is still waiting does not keep stop() and the join
    // waiting for up to 10 s.
    Release();
    srv_->stop();
    thread_.join();
    if (own_) delete srv_;
  }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void WaitForSlowRequest() {
    std::unique_lock lk(mu_);
    // Returns once a /slow handler has counted itself, which means the request has reached the
    // server.
    cv_.wait(lk, [&] { return waiting_ > 0; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int landings() {
    std::lock_guard lk(mu_);
    return landings_;
  }
  std::vector<std::string> acceptEncoding() {
    std::lock_guard lk(mu_);
    return acceptEncoding_;
  }

 private:
  static void echo(const httplib::Request& req, httplib::Response& res) {
    // The status parameter picks the reply code. The body is method|X-Custom|Content-Type|body
    // with absent fields left empty; a GET with X-Custom abc and no body gives "GET|abc||".
    res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
    res.set_header("X-Reply", "yes");
    // A 204 reply is sent without content.
    if (res.status != 204) {
      res.set_content(req.method + "|" + req.get_header_value("X-Custom") + "|" + req.get_header_value("Content-Type") +
                          "|" + req.body,
                      "text/plain");
    }
  }

  bool own_;
  httplib::Server* srv_;
  int port_ = 0;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;  // with mu_
  int waiting_ = 0;             // guarded by mu_
  bool released_ = false;       // guarded by mu_
  int landings_ = 0;            // guarded by mu_
  std::vector<std::string> acceptEncoding_;  // guarded by mu_: of each /bomb request
};

TEST(HttpClient, SendsHeadersAndBodyAndReturnsStatusHeadersAndBody) {
  LocalServer srv;
  HttpClient client(5s);

  auto get = client.Get(srv.url("/echo"), {{"X-Custom", "abc"}});
  ASSERT_TRUE(get.has_value()) << get.error().message;
  EXPECT_EQ(get->status, 200);
  EXPECT_TRUE(get->Ok());
  EXPECT_EQ(get->body, "GET|abc||");
  // Header lookup ignores case and gives an empty string for a header that is absent.
  EXPECT_EQ(get->Header("x-reply"), "yes");
  EXPECT_EQ(get->Header("X-REPLY"), "yes");
  EXPECT_EQ(get->Header("missing"), "");

  auto post = client.Post(srv.url("/echo"), "a=1&b=2",
                          {{"Content-Type", std::string(webservice::kContentTypeForm)}, {"X-Custom", "z"}});
  ASSERT_TRUE(post.has_value()) << post.error().message;
  EXPECT_EQ(post->body, "POST|z|application/x-www-form-urlencoded|a=1&b=2");

  HttpRequest put;
  put.method = "PUT";
  put.url = srv.url("/echo");
  put.body = "{}";
  put.headers = {{"Content-Type", "application/json"}};
  auto putRes = client.Do(put);
  ASSERT_TRUE(putRes.has_value()) << putRes.error().message;
  EXPECT_EQ(putRes->body, "PUT||application/json|{}");

  // The GET follows /moved to /echo, and the status and headers returned are those of the final
  // hop.
  auto moved = client.Get(srv.url("/moved"));
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(moved->status, 201);
  EXPECT_EQ(moved->Header("X-Reply"), "yes");
}

TEST(HttpClient, AnyHttpStatusIsAResponseNotAnError) {
  LocalServer srv;
  HttpClient client(5s);
  // None of these statuses is an error, and Ok() is true only below 300, so 204 and 299 are Ok and
  // 400 to 503 are not.
  for (long status : {204L, 299L, 400L, 404L, 429L, 500L, 503L}) {
    auto r = client.Post(srv.url("/echo?status=" + std::to_string(status)), "x");
    ASSERT_TRUE(r.has_value()) << status << ": " << r.error().message;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->Ok(), status < 300) << status;
  }
}

TEST(HttpClient, TransportFailuresAreErrors) {
  HttpClient client(5s);
  // A port that was just free: nothing listens there.
  int freePort = 0;
  {
    // Binds to port 0 so the kernel picks a free loopback port, reads that port back, then closes
    // the socket so a connection to it is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    freePort = ntohs(addr.sin_port);
    close(fd);
  }
  auto refused = client.Get("http://127.0.0.1:" + std::to_string(freePort) + "/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("http: GET http://127.0.0.1:")) << refused.error().message;

  // A scheme the client does not handle fails with no response.
  auto badScheme = client.Get("file:///etc/passwd");
  EXPECT_FALSE(badScheme.has_value());
}

TEST(HttpClient, OverallTimeoutEndsASlowReply) {
  LocalServer srv;
  HttpClient client(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Get(srv.url("/slow"));
  ASSERT_FALSE(r.has_value());
  // The 300 ms given to the client bounds the whole request, and the message names that limit in
  // milliseconds.
  EXPECT_EQ(r.error().message, "http: GET " + srv.url("/slow") + ": timed out after 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // well before the server would answer
}

TEST(HttpClient, StopTokenCancelsARequestInFlightAndBeforeItStarts) {
  LocalServer srv;
  HttpClient client(30s);
  std::stop_source stop;
  Result<HttpResponse> got;
  // The call runs on its own thread; the stop comes only after the server holds the request, so it
  // interrupts a request in flight.
  std::jthread caller([&] { got = client.Get(srv.url("/slow"), {}, stop.get_token()); });
  srv.WaitForSlowRequest();
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, kCancelledError);
  EXPECT_TRUE(got.error().Is(ErrorKind::Cancelled));

  // The token is already stopped here, so the call returns the same cancellation error without
  // reaching /echo.
  auto again = client.Get(srv.url("/echo"), {}, stop.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, kCancelledError);
}

TEST(HttpClient, APostIsNeverRedirected) {
  LocalServer srv;
  HttpClient client(5s);
  for (int code : {301, 302, 303, 307, 308}) {
    // Each redirect status comes back as the response itself, and Ok() is false because the status
    // is at least 300.
    auto r = client.Post(srv.url("/redirect?code=" + std::to_string(code)), "payload");
    ASSERT_TRUE(r.has_value()) << code << ": " << r.error().message;
    EXPECT_EQ(r->status, code);
    EXPECT_FALSE(r->Ok()) << code;
  }
  EXPECT_EQ(srv.landings(), 0);  // neither as a GET nor as a repeated POST
  // The restriction applies only to posts: a GET to /moved still ends at 201.
  EXPECT_EQ(client.Get(srv.url("/moved"))->status, 201);  // a GET still follows
}

TEST(HttpClient, RepliesAreReadNoFurtherThanTheCallerUses) {
  LocalServer srv;
  HttpClient client(5s);
  HttpRequest post;
  post.method = "POST";
  post.body = "x";

  // An unused body: no compression asked for, nothing kept.
  post.reply = ReplyBody::Discard;
  // With Discard, the status is kept and the body is dropped, even for the 100,000-byte /big
  // reply.
  for (const char* path : {"/bomb", "/big"}) {
    post.url = srv.url(path);
    auto r = client.Do(post);
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
  }
  // Only /bomb records Accept-Encoding, so one empty entry shows that the discarding post asked
  // for no compression.
  EXPECT_EQ(srv.acceptEncoding(), std::vector<std::string>{""});

  // A kept post reply is limited to 64 KiB, inflated bytes counted.
  post.reply = ReplyBody::Keep;
  // Keep on a post with no limit of its own fails at 65536 bytes: /big is 100,000 bytes, and /bomb
  // goes past the limit once inflated even though its compressed form is small.
  for (const char* path : {"/bomb", "/big"}) {
    post.url = srv.url(path);
    auto r = client.Do(post);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().message, "http: POST " + post.url + ": reply body exceeds 65536 bytes");
  }
  // The second /bomb request, the one that keeps its reply, asked for gzip.
  ASSERT_EQ(srv.acceptEncoding().size(), 2u);
  EXPECT_NE(srv.acceptEncoding()[1].find("gzip"), std::string::npos);
  // A GET with a limit of its own may take a compressed reply, up to that limit.
  HttpRequest get;
  get.url = srv.url("/bomb");
  // A limit of exactly 8,388,608 bytes admits the inflated /bomb body in full.
  get.maxBodyBytes = 8 << 20;
  auto inflated = client.Do(get);
  ASSERT_TRUE(inflated.has_value()) << inflated.error().message;
  EXPECT_EQ(inflated->body, std::string(8 << 20, '\0'));
  EXPECT_NE(srv.acceptEncoding().back().find("gzip"), std::string::npos);
}

TEST(HttpClient, BodyLimitAbandonsOversizedReplies) {
  LocalServer srv;
  HttpClient client(5s);
  HttpRequest req;
  req.url = srv.url("/big");
  // 1000 is below the 100,000-byte body, so the request fails; the later limit of exactly 100,000
  // succeeds, which shows the limit is inclusive.
  req.maxBodyBytes = 1000;
  auto r = client.Do(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "http: GET " + req.url + ": reply body exceeds 1000 bytes");
  req.maxBodyBytes = 100'000;
  auto exact = client.Do(req);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 100'000u);
}

// A self-signed certificate for 127.0.0.1 that no trust store knows.
struct SelfSigned {
  // Each instance makes a fresh 2048-bit RSA key; the constructor fills in cert, and the
  // destructor frees both.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  SelfSigned() {
    // The value 2 stands for an X.509 v3 certificate, the version that carries the extensions
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour before now to one hour after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // The issuer is the same name as the subject, so the certificate signs itself.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signed with its own key over SHA-256.
    X509_sign(cert, key, EVP_sha256());
  }
  // The certificate as a PEM file, for a client that is told to trust it.
  std::string writePem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    return path;
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(HttpClient, VerifiesTlsPeers) {
  SelfSigned id;
  auto* tls = new httplib::SSLServer(id.cert, id.key);
  ASSERT_TRUE(tls->is_valid());
  LocalServer srv(tls);
  HttpClient client(5s);
  // The client has not been told to trust this certificate, so the handshake fails and the error
  // message names the URL.
  auto r = client.Get(srv.url("/echo", "https"));
  ASSERT_FALSE(r.has_value()) << "an unknown certificate was accepted";
  EXPECT_TRUE(r.error().message.starts_with("http: GET https://127.0.0.1:")) << r.error().message;
}

TEST(HttpClient, RedirectsNeverLeaveHttps) {
  SelfSigned id;
  auto* tls = new httplib::SSLServer(id.cert, id.key);
  ASSERT_TRUE(tls->is_valid());
  LocalServer secure(tls);
  LocalServer plain;
  TempDir dir;
  // The second argument points the client at the written PEM file, so this certificate is trusted.
  HttpClient client(5s, id.writePem((dir.path() / "ca.pem").string()));
  // Trusted, and followed within https.
  auto within = client.Get(secure.url("/to?url=" + QueryEscape(secure.url("/echo?status=201", "https")), "https"));
  ASSERT_TRUE(within) << within.error().message;
  EXPECT_EQ(within->status, 201);
  // A downgrade to plain http is refused, whatever the target answers.
  const std::string from = secure.url("/to?url=" + QueryEscape(plain.url("/echo")), "https");
  auto down = client.Get(from);
  ASSERT_FALSE(down) << "followed to " << plain.url("/echo") << " with status " << down->status;
  // The downgrade is an error rather than a response, and the message names the https URL the
  // request started from.
  EXPECT_EQ(down.error().message, "http: GET " + from + ": refused a redirect from https to http");
  // Plain http may still be redirected (to either).
  auto fromPlain = client.Get(plain.url("/to?url=" + QueryEscape(secure.url("/echo?status=202", "https"))));
  ASSERT_TRUE(fromPlain) << fromPlain.error().message;
  EXPECT_EQ(fromPlain->status, 202);
}

TEST(FormEncoding, EscapesLikeTheStandardFormSyntaxInNameOrder) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"}, {"a b", "a+b"},     {"a+b", "a%2Bb"},   {"&=?/#%", "%26%3D%3F%2F%23%25"},
      {"\"{}\":[]", "%22%7B%7D%22%3A%5B%5D"}, {"\xC3\xA9", "%C3%A9"}, {"", ""},
  };
  // Letters, digits and -_.~ stay as they are, a space becomes +, and every other byte, including
  // + itself and each byte of a UTF-8 sequence, becomes %XX in uppercase hex.
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;

  // Pairs come out sorted by name whatever the input order, values are escaped as QueryEscape
  // does, and an empty list gives an empty string.
  EXPECT_EQ(EncodeForm({{"solution", "00f"}, {"key", "k 1"}, {"identifier", "u&1"}}),
            "identifier=u%261&key=k+1&solution=00f");
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace orv::net
