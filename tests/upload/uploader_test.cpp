/*
 * Tests the upload worker against an in-process fake ingest service and a fake clock. Each test
 * sets up the fake's faults, delays or difficulty, then builds an Uploader through start() and
 * enqueues records. It polls Stats() with eventually() until the worker thread is done, then
 * inspects what the fake recorded. The fake lists accepted uploads under "received" and every
 * request line under "requests", so tests check both the bytes sent and the exact sequence of
 * calls. A second, redirecting fake checks that redirect replies count as failures and are never
 * followed.
 */
#include "upload/uploader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "fake_service.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace orv::upload {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

using orv::testing::eventually;

// Collects log lines written from the uploader's worker thread; lines() returns a copy taken under
// the lock, so a test can read while the worker is still appending.
class LogSink {
 public:
  // The callback captures this, so the sink must outlive every uploader given it; in the fixture
  // up is declared after logs and is therefore destroyed first.
  LogFunc func() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The second order's item id holds a quote, ampersand, equals sign and plus, so both JSON escaping
// and URL-encoding of the body are exercised.
market::Upload twoOrders() {
  market::Order a{11, "T4_BAG", "T4_BAG", "3005", 1, 0, 1234500, 3, "offer", "2025-02-01T00:00:00"};
  market::Order b = a;
  b.ID = 12;
  b.ItemTypeID = "T5_CAPE \"&=+\"";
  b.AuctionType = "request";
  return {{a, b}};
}

class UploaderTest : public ::testing::Test {
 protected:
  // cfg is filled here but read only when start() builds the uploader, so a test may change cfg
  // between SetUp and start().
  void SetUp() override {
    ASSERT_TRUE(fake.Start().has_value());
    cfg = config::Default();
    cfg.IngestBaseURL = fake.baseURL();
  }
  // Stopping the uploader first ends its worker before the fake, clock and sink it points at are
  // destroyed.
  void TearDown() override {
    if (up) up->Stop();
  }
  Uploader& start() {
    Uploader::Options opts;
    opts.httpTimeout = 10s;
    opts.clock = &clock;
    up = std::make_unique<Uploader>(cfg, logs.func(), opts);
    up->Start();
    return *up;
  }
  json received() { return fake.Received()["received"]; }
  // Every request the fake saw, accepted or refused, as "METHOD path" in arrival order.
  std::vector<std::string> requestLines() {
    std::vector<std::string> out;
    const json all = fake.Received();
    for (const auto& r : all["requests"]) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
  }

  fake::FakeService fake;  // declared first: outlives the uploader
  FakeClock clock;
  config::Config cfg;
  LogSink logs;
  std::unique_ptr<Uploader> up;
};

TEST_F(UploaderTest, WithoutProofOfWorkPostsTheRecordJsonToTheTopic) {
  // With proof of work off there is no challenge: a single POST straight to the topic path.
  cfg.RequirePoW = false;
  auto& u = start();
  u.EnqueueMarket(twoOrders());
  ASSERT_TRUE(eventually([&] { return u.Stats().MarketOrders == 1; }));

  const json rec = received();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["path"], "/marketorders.ingest");
  // The body is exactly market::ToJSON of the record; a batch of two orders is one upload and
  // counts once.
  EXPECT_EQ(rec[0]["rawBody"], market::ToJSON(twoOrders()));
  EXPECT_EQ(rec[0]["headers"], (json{{"Content-Type", "application/json"}, {"User-Agent", "OrvaneMarketVoruViruva"}}));
  EXPECT_EQ(requestLines(), std::vector<std::string>{"POST /marketorders.ingest"});
  // Stats fields are, in order, Queued, MarketOrders, MarketHistory, GoldPrices, EMV and Failed,
  // as the JSON check in a later test shows.
  EXPECT_EQ(u.Stats(), (Stats{0, 1, 0, 0, 0, 0}));
}

TEST_F(UploaderTest, WithProofOfWorkFetchesAChallengeAndPostsTheFiveFieldForm) {
  // The default config requires proof of work, so the uploader first GETs /pow and then posts the
  // form to /pow/<topic>.
  auto& u = start();
  u.SetServerID(3);
  market::HistoriesUpload h{901, "4002", 2, 1, {{200, 15000000, 638700000000000000ULL}}};
  u.EnqueueHistories(h);
  ASSERT_TRUE(eventually([&] { return u.Stats().MarketHistory == 1; }));

  // The fake service records the upload only when the key was issued, is used
  // once and the solution has the wanted zero bits.
  const json rec = received();
  ASSERT_EQ(rec.size(), 1u) << fake.Received().dump();
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"GET /pow", "POST /pow/markethistories.ingest"}));
  const json& form = rec[0]["form"];
  EXPECT_EQ(form.size(), 5u);
  EXPECT_EQ(form["natsmsg"], market::ToJSON(h));  // the same bytes as the plain upload
  EXPECT_EQ(form["serverid"], "3");
  EXPECT_TRUE(std::regex_match(form["solution"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  // No token provider is set, so the identifier falls back to the base-36 time taken from the fake
  // clock.
  EXPECT_EQ(form["identifier"], DefaultIdentifier(clock.Now()));

  // Fields in ascending name order, URL-encoded.
  const std::string raw = rec[0]["rawBody"];
  // The anchored pattern fixes the field order; natsmsg matching [^&=]+ shows that the & and =
  // inside the record were percent-encoded.
  EXPECT_TRUE(std::regex_match(raw, std::regex("identifier=[0-9a-z]+&key=[0-9a-f]+&natsmsg=[^&=]+&serverid=3&"
                                               "solution=[0-9a-f]{16}")))
      << raw;
  EXPECT_NE(raw.find("natsmsg=%7B%22OrvaneId%22%3A901%2C"), std::string::npos) << raw;
  EXPECT_EQ(rec[0]["headers"], (json{{"Content-Type", "application/x-www-form-urlencoded"},
                                     {"User-Agent", "OrvaneMarketVoruViruva"}}));
}

TEST_F(UploaderTest, SignedInUploadsCarryTheUserAndSignedOutOnesDoNot) {
  auto& u = start();
  struct Case {
    net::TokenInfo tok;
    bool bearer;
    bool userHeader;
    std::string identifier;  // empty: the base-36 time
  } cases[] = {
      {{"t0k", "u1", true}, true, true, "u1"},
      {{"t0k", "", true}, true, false, ""},
      {{"stale", "u1", false}, false, false, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    u.SetTokenProvider([tok = c.tok] { return tok; });
    u.EnqueueMarket(twoOrders());
    // Each iteration waits for its own count, so received()[i] is the upload made for case i.
    ASSERT_TRUE(eventually([&] { return u.Stats().MarketOrders == static_cast<std::int64_t>(i + 1); })) << i;
    const json rec = received()[i];
    const json& h = rec["headers"];
    EXPECT_EQ(h.contains("Authorization"), c.bearer) << i;
    if (c.bearer) {
      EXPECT_EQ(h["Authorization"], "Bearer t0k") << i;
    }
    EXPECT_EQ(h.contains("X-User-Id"), c.userHeader) << i;
    if (c.userHeader) {
      EXPECT_EQ(h["X-User-Id"], "u1") << i;
    }
    EXPECT_EQ(rec["form"]["identifier"], c.identifier.empty() ? DefaultIdentifier(clock.Now()) : c.identifier) << i;
  }
}

TEST_F(UploaderTest, TheServerIsReadWhenTheJobIsSent) {
  // The delay keeps the job parked after it is dequeued. Queued dropping to 0 shows the worker has
  // taken it before the source value changes.
  fake.SetDelay("/pow", 60s);  // holds the first job in its challenge
  auto& u = start();
  std::atomic<std::int64_t> current{2};
  u.SetServerID(9);  // a source, when set, wins
  u.SetServerSource([&] { return current.load(); });
  u.EnqueueMarket(twoOrders());
  ASSERT_TRUE(eventually([&] { return u.Stats().Queued == 0; }));  // taken, waiting for its challenge
  current = 5;  // the region changed while the job waited
  fake.SetDelay("/pow", 0ms);
  ASSERT_TRUE(eventually([&] { return u.Stats().MarketOrders == 1; }));
  // "5" rather than "2" or "9" shows two things: the server id is read when the form is built
  // after the challenge, not at enqueue, and a source wins over SetServerID.
  EXPECT_EQ(received()[0]["form"]["serverid"], "5");
}

TEST(UploaderIdentifier, IsTheUnixTimeInNanosecondsInBase36) {
  // Nanoseconds since the epoch written in lower-case base 36: 35 ns is the last single digit "z"
  // and 36 ns carries to "10".
  EXPECT_EQ(DefaultIdentifier(WallTime{}), "0");
  EXPECT_EQ(DefaultIdentifier(WallTime(35ns)), "z");
  EXPECT_EQ(DefaultIdentifier(WallTime(36ns)), "10");
  EXPECT_EQ(DefaultIdentifier(WallTime(std::chrono::seconds(1'800'000'000))), "dobiqwe988w0");
}

TEST_F(UploaderTest, ChallengeRefusedWith429FailsTheJobWithoutUploading) {
  // A refused challenge fails the job before any POST; the log names the topic, then "pow
  // challenge:", then the status.
  fake.SetFault("/pow", 429);
  auto& u = start();
  // Gold records go to the gold-prices topic, named in the log.
  u.EnqueueGold({{5000, 5100}, {1, 2}});
  ASSERT_TRUE(eventually([&] { return u.Stats().Failed == 1; }));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"Upload failed (goldprices.ingest): pow challenge: status 429"});
  EXPECT_EQ(requestLines(), std::vector<std::string>{"GET /pow"});
  EXPECT_EQ(u.Stats(), (Stats{0, 0, 0, 0, 0, 1}));
}

TEST_F(UploaderTest, UploadStatusDecidesSuccess) {
  auto& u = start();
  const struct {
    int status;
    bool ok;
  } cases[] = {{204, true}, {400, false}, {500, false}, {299, true}, {300, false}};
  std::int64_t sent = 0, failed = 0;
  for (const auto& c : cases) {
    fake.SetFault("/pow/marketorders.ingest", c.status);
    u.EnqueueMarket(twoOrders());
    // Running totals let each iteration wait for the outcome of its own upload before the next
    // fault is set.
    c.ok ? ++sent : ++failed;
    ASSERT_TRUE(eventually([&] { return u.Stats().MarketOrders == sent && u.Stats().Failed == failed; }))
        << c.status;
    if (!c.ok) {
      EXPECT_EQ(logs.lines().back(), "Upload failed (marketorders.ingest): status " + std::to_string(c.status));
    }
  }
  EXPECT_EQ(logs.lines().size(), 3u);
}

TEST_F(UploaderTest, FullQueueDropsTheJobAndStopAbortsTheOneInFlight) {
  // With the worker stuck in a challenge, the queue fills to kQueueCapacity (256, as Stats shows).
  // The next enqueue is dropped, counted as failed and logged.
  fake.SetDelay("/pow", 60s);  // holds the worker in its first challenge
  auto& u = start();
  u.EnqueueMarket(twoOrders());
  ASSERT_TRUE(eventually([&] { return u.Stats().Queued == 0; }));  // the worker took it

  for (std::size_t i = 0; i < kQueueCapacity; ++i) u.EnqueueMarket(twoOrders());
  EXPECT_EQ(u.Stats(), (Stats{256, 0, 0, 0, 0, 0}));
  u.EnqueueMarket(twoOrders());
  EXPECT_EQ(u.Stats(), (Stats{256, 0, 0, 0, 0, 1}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"Upload queue full; dropping marketorders.ingest"});

  // Stop cancels only the in-flight challenge, raising Failed to 2. The 256 queued jobs are
  // neither sent nor counted as failed.
  u.Stop();  // aborts the challenge request at once; queued jobs are not sent
  EXPECT_EQ(u.Stats().Failed, 2);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[1], "Upload failed (marketorders.ingest): pow challenge: http: request cancelled");
  EXPECT_TRUE(received().empty());
}

TEST_F(UploaderTest, CountsSuccessPerKindUnderTheConfiguredTopicsAndSkipsEmptyRecords) {
  cfg.GoldPricesTopic = "other.ingest";
  auto& u = start();
  // Empty market and gold records are skipped at enqueue. An empty histories record is still sent,
  // as the second path shows.
  u.EnqueueMarket({});     // no orders: nothing queued
  u.EnqueueGold({});       // no prices: nothing queued
  u.EnqueueMarket(twoOrders());
  u.EnqueueHistories({});
  u.EnqueueGold({{1}, {2}});
  // Enqueue bypasses the empty check: the empty order batch is the fourth upload and counts as a
  // second MarketOrders.
  u.Enqueue(UploadKind::Orders, market::Upload{});  // queued as it is
  ASSERT_TRUE(eventually([&] { return received().size() == 4; }));
  // A separate wait on Stats is needed because the fake records an upload before the worker
  // updates its counters.
  ASSERT_TRUE(eventually([&] { return u.Stats() == Stats{0, 2, 1, 1, 0, 0}; })) << json(u.Stats()).dump();
  std::vector<std::string> paths;
  for (const auto& r : received()) paths.push_back(r["path"].get<std::string>());
  // The gold upload goes to the configured topic path but is still counted under GoldPrices.
  EXPECT_EQ(paths, (std::vector<std::string>{"/pow/marketorders.ingest", "/pow/markethistories.ingest",
                                             "/pow/other.ingest", "/pow/marketorders.ingest"}));
  EXPECT_EQ(json(u.Stats()), (json{{"queued", 0}, {"marketOrders", 2}, {"marketHistory", 1}, {"goldPrices", 1},
                                   {"emv", 0}, {"failed", 0}}));
}

TEST_F(UploaderTest, ChallengesTooHardOrInterruptedFailTheJob) {
  // A wanted length of 41 is refused before any solving starts, and only one GET is made.
  fake.SetWantedLength(41);
  auto& u = start();
  u.EnqueueMarket(twoOrders());
  ASSERT_TRUE(eventually([&] { return u.Stats().Failed == 1; }));
  EXPECT_EQ(logs.lines().back(), "Upload failed (marketorders.ingest): pow challenge: difficulty 41 too high");

  fake.SetWantedLength(40);  // far beyond what a test can wait for
  u.EnqueueMarket(twoOrders());
  // Two request lines means the second GET /pow was answered and no POST followed; the uploader is
  // now solving a 40-bit challenge that Stop must interrupt.
  ASSERT_TRUE(eventually([&] { return requestLines().size() == 2; }));  // second challenge handed out
  u.Stop();
  EXPECT_EQ(u.Stats().Failed, 2);
  EXPECT_TRUE(logs.lines().back().ends_with("http: request cancelled")) << logs.lines().back();
}

TEST_F(UploaderTest, EstimatedValuesArePostedAsJsonAndCountedPerEntry) {
  // Estimated values skip the challenge even with proof of work on; they are posted as plain JSON
  // and counted per item, so 500 items make EMV 500.
  auto& u = start();  // proof of work on: it does not apply to estimated values
  market::EstimatedValueUpload batch{3, {}};
  for (int i = 0; i < 500; ++i) batch.Items.push_back({"T4_ITEM_" + std::to_string(i), 100 + i, 1, "2025-01-31"});
  u.UploadEMV(batch);
  // An empty batch posts nothing, so only one request is received.
  u.UploadEMV({3, {}});  // empty: nothing posted
  ASSERT_TRUE(eventually([&] { return u.Stats().EMV == 500; }));
  const json rec = received();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["path"], "/itemEstimatedMarketValues");
  EXPECT_EQ(rec[0]["rawBody"], market::ToJSON(batch));
  EXPECT_EQ(rec[0]["headers"]["Content-Type"], "application/json");

  fake.SetFault("/itemEstimatedMarketValues", 500);
  // A failed EMV upload adds 1 to Failed, leaves EMV at 500 and logs with its own "EMV upload
  // failed:" prefix.
  u.UploadEMV(batch);
  ASSERT_TRUE(eventually([&] { return u.Stats().Failed == 1; }));
  EXPECT_EQ(u.Stats().EMV, 500);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"EMV upload failed: status 500"});
}

// An ingest service that answers every upload with a redirect to /landing
// and counts what reaches /landing.
class RedirectingService {
 public:
  RedirectingService() {
    srv_.Get("/pow", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"key":"k1","wanted":""})", "application/json");
    });
    // The negative lookahead matches every POST path except /landing. Each upload's
    // Accept-Encoding is recorded and answered with a redirect carrying the current code.
    srv_.Post(R"(/(?!landing).*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      acceptEncoding_.push_back(req.get_header_value("Accept-Encoding"));
      res.set_redirect("/landing", code_);
    });
    // Serves both GET and POST, so any redirect that is followed, whatever method it uses, shows
    // up in landings_.
    auto landing = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      ++landings_;
      res.set_content("welcome", "text/plain");
    };
    srv_.Get("/landing", landing);
    srv_.Post("/landing", landing);
    // Binding before listening fixes the port for baseURL(); the constructor spins until the
    // server runs, so the first request cannot race the listener.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  // stop() ends listen_after_bind, letting the join return.
  ~RedirectingService() {
    srv_.stop();
    thread_.join();
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetCode(int code) {
    std::lock_guard lk(mu_);
    code_ = code;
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
  httplib::Server srv_;
  int port_ = 0;
  std::jthread thread_;
  std::mutex mu_;
  int code_ = 302;                           // guarded by mu_
  int landings_ = 0;                         // guarded by mu_
  std::vector<std::string> acceptEncoding_;  // guarded by mu_
};

TEST(UploaderRedirects, AnUploadAnsweredWithARedirectFails) {
  RedirectingService svc;
  LogSink logs;
  FakeClock clock;
  // Each mode builds a fresh uploader, so Failed starts at 0 again; both modes share one sink and
  // one service.
  for (bool pow : {true, false}) {
    std::int64_t failed = 0;
    config::Config cfg = config::Default();
    cfg.IngestBaseURL = svc.baseURL();
    cfg.RequirePoW = pow;
    // Aggregate Options in the same order start() sets them: HTTP timeout, then clock.
    Uploader u(cfg, logs.func(), Uploader::Options{10s, &clock});
    u.Start();
    for (int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(std::to_string(code) + (pow ? " with proof of work" : " plain"));
      svc.SetCode(code);
      u.EnqueueMarket(twoOrders());
      ++failed;
      ASSERT_TRUE(eventually([&] { return u.Stats().Failed == failed; }));
      // A redirect is reported with its own status code, as if it were an error reply.
      EXPECT_EQ(logs.lines().back(), "Upload failed (marketorders.ingest): status " + std::to_string(code));
      u.UploadEMV({3, {{"T4_BAG", 100, 1, "2025-01-31"}}});
      ++failed;
      ASSERT_TRUE(eventually([&] { return u.Stats().Failed == failed; }));
      EXPECT_EQ(logs.lines().back(), "EMV upload failed: status " + std::to_string(code));
      EXPECT_EQ(u.Stats().MarketOrders, 0);
      EXPECT_EQ(u.Stats().EMV, 0);
    }
  }
  EXPECT_EQ(svc.landings(), 0);
  // The reply of an upload is not read: no compressed reply is asked for.
  EXPECT_EQ(svc.acceptEncoding(), std::vector<std::string>(20, ""));
}

}  // namespace
}  // namespace orv::upload
