/*
 * Tests the fake ingest service both in process and as a separate program. The in-process tests
 * fetch proof-of-work challenges and post forms and JSON uploads. They then check, through
 * /debug/received or Received(), which requests were kept and which were rejected, and with what
 * reason. They also switch per-path faults and delays on and off. The program tests fork and exec
 * the built binary, take the address from its first stdout line, and check its exit status on
 * SIGTERM and on bad options.
 */
#include "fake_service.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "net/http_client.h"
#include "pow/pow.h"

namespace orv::fake {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using net::EncodeForm;
using net::HttpClient;

const std::vector<net::HttpHeader> kForm{{"Content-Type", "application/x-www-form-urlencoded"}};

struct Challenge {
  std::string key;
  std::string wanted;
  std::string solution;    // satisfies
  std::string unsolved;    // does not
};

// Builds two answers to a fresh challenge: the solution that pow::Solve finds, and one that fails.
// The failing one counts up in hex from sixteen zeros, hashing the same prefix^key message shape,
// until LeadingZeroBits, given the wanted string's length, rejects the digest.
Challenge challenge(const HttpClient& http, const FakeService& svc) {
  auto r = http.Get(svc.baseURL() + "/pow");
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  const json j = json::parse(r->body);
  Challenge c{j["key"], j["wanted"], "", "0000000000000000"};
  c.solution = *pow::Solve(c.key, c.wanted);
  for (;; pow::IncrementHexAsciiInPlace(c.unsolved.data())) {
    const std::string msg = std::string(pow::kHashPrefix) + c.unsolved + "^" + c.key;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), d);
    if (!pow::LeadingZeroBits(d, static_cast<int>(c.wanted.size()))) break;
  }
  return c;
}

// Reads the record over HTTP, so the debug endpoint itself is tested rather than Received().
json debugReceived(const HttpClient& http, const FakeService& svc) {
  auto r = http.Get(svc.baseURL() + "/debug/received");
  EXPECT_TRUE(r.has_value());
  return json::parse(r->body);
}

// The cases are posted in order, and the order matters. The first two rejections leave a's key
// usable, the third case spends it, and so the fourth case fails as a reused key.
TEST(FakeService, AcceptsOnlySolvedSingleUseChallengesWithJsonMessages) {
  Options opts;
  // With 10 the wanted string has ten characters, which is checked below.
  opts.wantedLength = 10;
  FakeService svc(opts);
  ASSERT_TRUE(svc.Start().has_value());
  HttpClient http(5s);

  // b and c are each spent only by their own case, so those rejections come from the check under
  // test and not from a used key.
  const Challenge a = challenge(http, svc), b = challenge(http, svc), c = challenge(http, svc);
  EXPECT_EQ(a.wanted.size(), 10u);
  EXPECT_NE(a.key, b.key);
  const struct {
    std::map<std::string, std::string> form;
    int status;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {{{"key", "nope"}, {"solution", a.solution}, {"natsmsg", "{}"}}, 400, "unknown or used key"},
      {{{"key", a.key}, {"solution", a.solution}}, 400, "missing field natsmsg"},
      {{{"key", a.key}, {"solution", a.solution}, {"natsmsg", R"({"Orders":[]})"}, {"identifier", "u1"},
        {"serverid", "3"}},
       200, nullptr},
      {{{"key", a.key}, {"solution", a.solution}, {"natsmsg", "{}"}}, 400, "unknown or used key"},
      {{{"key", b.key}, {"solution", b.unsolved}, {"natsmsg", "{}"}}, 400, "solution does not meet difficulty"},
      {{{"key", c.key}, {"solution", c.solution}, {"natsmsg", "{oops"}}, 400, "natsmsg is not JSON"},
  };
  // The reasons of the rejected cases, in posting order, to compare with the service's rejected
  // list.
  std::vector<std::string> wantReasons;
  for (const auto& t : cases) {
    auto r = http.Post(svc.baseURL() + "/pow/marketorders.ingest", EncodeForm(t.form), kForm);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, t.status) << r->body;
    if (t.reason) wantReasons.push_back(t.reason);
  }

  // Only the accepted post is recorded; its topic is the path after /pow/, and natsmsg is stored
  // parsed.
  const json all = debugReceived(http, svc);
  ASSERT_EQ(all["received"].size(), 1u);
  const json& rec = all["received"][0];
  EXPECT_EQ(rec["path"], "/pow/marketorders.ingest");
  EXPECT_EQ(rec["topic"], "marketorders.ingest");
  EXPECT_EQ(rec["body"], json::parse(R"({"Orders":[]})"));
  EXPECT_EQ(rec["form"]["identifier"], "u1");
  std::vector<std::string> reasons;
  for (const auto& rj : all["rejected"]) reasons.push_back(rj["reason"]);
  EXPECT_EQ(reasons, wantReasons);
}

// JSON uploads need no challenge. A body that does not parse gets 400, and the faulted post is not
// recorded either, so exactly two entries remain.
TEST(FakeService, RecordsJsonUploadsWithHeadersAndInjectsFaults) {
  FakeService svc;
  ASSERT_TRUE(svc.Start().has_value());
  HttpClient http(5s);
  const std::vector<net::HttpHeader> headers{
      {"Content-Type", "application/json"}, {"Authorization", "Bearer t"}, {"X-User-Id", "u1"}, {"User-Agent", "ua"}};

  auto ok = http.Post(svc.baseURL() + "/goldprices.ingest", R"({"Prices":[1]})", headers);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  auto emv = http.Post(svc.baseURL() + "/itemEstimatedMarketValues", R"({"serverId":1,"items":[]})", headers);
  ASSERT_TRUE(emv.has_value());
  EXPECT_EQ(emv->status, 200);
  auto notJson = http.Post(svc.baseURL() + "/goldprices.ingest", "nope", headers);
  ASSERT_TRUE(notJson.has_value());
  EXPECT_EQ(notJson->status, 400);

  // A fault makes the path answer with that status; setting 0 clears it before the delay checks.
  svc.SetFault("/goldprices.ingest", 503);
  auto faulted = http.Post(svc.baseURL() + "/goldprices.ingest", "{}", headers);
  ASSERT_TRUE(faulted.has_value());
  EXPECT_EQ(faulted->status, 503);
  svc.SetFault("/goldprices.ingest", 0);

  // A delayed path holds its request until the delay is lifted.
  svc.SetDelay("/pow", 60s);
  HttpClient quick(200ms);
  // No value here means the 200 ms client timed out, not that the service answered.
  EXPECT_FALSE(quick.Get(svc.baseURL() + "/pow").has_value());
  svc.SetDelay("/pow", 0ms);
  auto released = http.Get(svc.baseURL() + "/pow");
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->status, 200);

  const json all = svc.Received();
  ASSERT_EQ(all["received"].size(), 2u);
  EXPECT_EQ(all["received"][0]["topic"], "goldprices.ingest");
  EXPECT_EQ(all["received"][0]["body"], json::parse(R"({"Prices":[1]})"));
  EXPECT_EQ(all["received"][0]["headers"], (json{{"Content-Type", "application/json"},
                                                 {"Authorization", "Bearer t"},
                                                 {"X-User-Id", "u1"},
                                                 {"User-Agent", "ua"}}));
  EXPECT_EQ(all["received"][1]["topic"], "itemEstimatedMarketValues");
  // Reset empties the record.
  svc.Reset();
  EXPECT_TRUE(svc.Received()["received"].empty());
}

// The program prints its address first, honours its fault options and ends on SIGTERM.
TEST(FakeServiceProgram, PrintsItsAddressServesAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's stdout goes into the pipe; status 127 marks a failed exec.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // Port 0 lets the system choose a free port, which the first output line then reports; the
    // fault option must make /pow answer 429.
    execl(ORV_FAKE_SERVICE_BIN, ORV_FAKE_SERVICE_BIN, "--port", "0", "--fault", "/pow=429", "--wanted", "4",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its write end so that, once the child exits, the read side can reach end of
  // file.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  const std::string first(line);
  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  const std::string base = first.substr(0, first.size() - 1).substr(std::string("listening on ").size());

  HttpClient http(5s);
  auto pow = http.Get(base + "/pow");
  ASSERT_TRUE(pow.has_value());
  EXPECT_EQ(pow->status, 429);
  auto dbg = http.Get(base + "/debug/received");
  ASSERT_TRUE(dbg.has_value());
  // Nothing is recorded; the faulted /pow request is not listed as received.
  EXPECT_EQ(json::parse(dbg->body)["received"], json::array());

  // SIGTERM must end the program with exit status 0, not by the signal.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(f);
}

TEST(FakeServiceProgram, RejectsBadOptions) {
  // Each bad option must make the program exit with status 2. "--fault" is followed by "nope",
  // which lacks the path=status form used above, and stderr is sent to /dev/null.
  for (const char* bad : {"--port=x", "--fault"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      freopen("/dev/null", "w", stderr);
      execl(ORV_FAKE_SERVICE_BIN, ORV_FAKE_SERVICE_BIN, bad, "nope", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
  }
}

}  // namespace
}  // namespace orv::fake
