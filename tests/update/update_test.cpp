/*
 * Tests the update checker against a local fake service: the request it sends, how a reply decodes
 * into a Result, which failures become errors and of what kind, cancellation through a stop token,
 * and how a download address is resolved against a base. CheckerTest starts the fake service
 * before each test, and the service records every version check with its query value and headers
 * so tests can inspect what was sent.
 */
#include "update/update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_service.h"

namespace orv::update {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class CheckerTest : public ::testing::Test {
 protected:
  // ASSERT stops the test here if the service fails to start, before any use of its base URL.
  void SetUp() override { ASSERT_TRUE(svc_.Start()); }
  fake::FakeService svc_;
};

// Required always notifies; otherwise a notice is due only when an update is available and the
// client is not up to date.
TEST(ShouldNotify, RequiredAlwaysAvailableOnlyWhenNotUpToDate) {
  struct Case {
    bool available, upToDate, required, want;
  };
  for (const Case& c : std::initializer_list<Case>{{false, false, false, false},
                                                   {true, false, false, true},
                                                   {true, true, false, false},
                                                   {false, true, false, false},
                                                   {false, false, true, true},
                                                   {true, true, true, true},
                                                   {false, true, true, true}}) {
    Result r;
    r.Available = c.available;
    r.UpToDate = c.upToDate;
    r.UpdateRequired = c.required;
    EXPECT_EQ(r.ShouldNotify(), c.want) << c.available << c.upToDate << c.required;
  }
}

TEST_F(CheckerTest, AsksWithVersionAndNoStoreOnlyAndDecodesEveryKey) {
  svc_.SetVersionReply({{"latest", "1.2.0"},
                        {"minSupported", "0.9.0"},
                        {"downloadUrl", "https://example.test/dl"},
                        {"available", true},
                        {"notes", "Faster <b>uploads</b>"},
                        {"current", "0.9.0"},
                        {"upToDate", false},
                        {"updateRequired", true}});
  // Trailing slashes are trimmed from the base, so "//" leaves exactly the service's URL.
  Checker c(svc_.baseURL() + "//", "0.9.1");
  EXPECT_EQ(c.BaseURL(), svc_.baseURL());
  auto r = c.Check();
  ASSERT_TRUE(r) << r.error().message;
  // Fields in order: latest, minSupported, downloadUrl, available, notes, current, upToDate,
  // updateRequired. The reply's "current" of 0.9.0 wins over the 0.9.1 sent, and the notes are
  // kept as given.
  EXPECT_EQ(*r, (Result{"1.2.0", "0.9.0", "https://example.test/dl", true, "Faster <b>uploads</b>", "0.9.0", false, true}));

  const json checks = svc_.VersionChecks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["current"], "0.9.1");
  const json& h = checks[0]["headers"];
  // Only Cache-Control: no-store is sent; the loop checks that none of the other named headers
  // appear.
  EXPECT_EQ(h.value("Cache-Control", ""), "no-store");
  for (const char* absent : {"Authorization", "User-Agent", "X-User-Id", "Content-Type"}) {
    EXPECT_FALSE(h.contains(absent)) << absent;
  }
}

TEST_F(CheckerTest, ReplyWithoutCurrentCarriesOurVersion) {
  // With no "current" in the reply, Current is filled with the version sent, and the JSON form
  // carries it too.
  svc_.SetVersionReply({{"latest", "1.0.0"}, {"available", true}});
  auto r = Checker(svc_.baseURL(), "0.9.1").Check();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Current, "0.9.1");
  EXPECT_TRUE(r->ShouldNotify());
  EXPECT_EQ(json(*r)["current"], "0.9.1");
}

TEST_F(CheckerTest, VersionIsEscapedForTheQuery) {
  // Space, plus, ampersand and equals would change the query unless escaped; the service must read
  // back the exact string.
  auto r = Checker(svc_.baseURL(), "1.0 beta+x&y=1").Check();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(svc_.VersionChecks()[0]["current"], "1.0 beta+x&y=1");
}

TEST_F(CheckerTest, FailuresAreErrors) {
  struct Case {
    const char* name;
    json reply;
    int status;
    std::string want;
    orv::ErrorKind kind;
  };
  // 404 maps to NotFound and any other non-200 status, including 201, to Remote; a bad body shape
  // is Remote with a message naming the key and the JSON type found.
  const Case cases[] = {
      {"not found", json::object(), 404, "status 404", orv::ErrorKind::NotFound},
      {"server error", json::object(), 500, "status 500", orv::ErrorKind::Remote},
      {"created is not 200", json::object(), 201, "status 201", orv::ErrorKind::Remote},
      {"not an object", json::array({1, 2}), 200, "update: reply must be a JSON object (got array)", orv::ErrorKind::Remote},
      {"wrong type", {{"available", "yes"}}, 200, "update: \"available\" must be a boolean (got string)", orv::ErrorKind::Remote},
  };
  for (const Case& c : cases) {
    svc_.SetVersionReply(c.reply, c.status);
    auto r = Checker(svc_.baseURL(), "0.9.1").Check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

TEST(DecodeReply, NullsAndAbsentKeysStayEmptyBadJsonFails) {
  // A null or absent key leaves its default, unknown keys are ignored, and a bare null decodes to
  // an empty Result; only unparsable text fails.
  auto r = DecodeReply(R"({"latest":null,"available":true,"extra":{"x":1}})");
  ASSERT_TRUE(r);
  Result want;
  want.Available = true;
  EXPECT_EQ(*r, want);
  EXPECT_TRUE(DecodeReply("null"));
  auto bad = DecodeReply("{\"latest\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "update: reply is not valid JSON");
}

TEST(CheckerTransport, ConnectionRefusedIsReturnedAsIs) {
  int port = 0;
  {
    fake::FakeService gone;
    ASSERT_TRUE(gone.Start());
    port = gone.port();
  }
  auto r = Checker("http://127.0.0.1:" + std::to_string(port), "0.9.1").Check();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(CheckerTest, StopAbandonsTheRequest) {
  svc_.SetDelay("/client/version", 30s);
  std::stop_source stop;
  std::jthread stopper([&] {
    while (svc_.Received()["requests"].empty()) std::this_thread::yield();
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto r = Checker(svc_.baseURL(), "0.9.1").Check(stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, net::kCancelledError);
  EXPECT_TRUE(r.error().Is(orv::ErrorKind::Cancelled));
  // Well under the 30-second delay, so Check returned on the stop rather than on the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  svc_.SetDelay("/client/version", 0ms);
}

TEST(DownloadAddress, PathsJoinTheAuthBaseWebAddressesStay) {
  struct Case {
    std::string url, base, want;
  };
  // An empty address gives the base; paths join the base with one slash whatever slashes either
  // side has; only http and https addresses are kept whole, and any other scheme is joined as a
  // path.
  const Case cases[] = {
      {"", "https://api.test/", "https://api.test/"},
      {"/download/linux", "https://api.test/", "https://api.test/download/linux"},
      {"download", "https://api.test", "https://api.test/download"},
      {"//dl", "https://api.test//", "https://api.test/dl"},
      {"abc", "https://api.test", "https://api.test/abc"},
      {"https://cdn.test/orvane.tar.gz", "https://api.test", "https://cdn.test/orvane.tar.gz"},
      {"http://cdn.test/x", "https://api.test", "http://cdn.test/x"},
      // Only web addresses are opened as given.
      {"httpx://handler", "https://api.test", "https://api.test/httpx://handler"},
      {"file:///etc/passwd", "https://api.test", "https://api.test/file:///etc/passwd"},
  };
  for (const Case& c : cases) EXPECT_EQ(DownloadAddress(c.url, c.base), c.want) << c.url;
}

}  // namespace
}  // namespace orv::update
