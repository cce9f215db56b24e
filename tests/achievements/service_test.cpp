/*
 * Tests the achievements catalog service. A Service is built from a URL and a cache path. Load()
 * downloads the catalog, sending the ETag and Last-Modified values stored in a ".meta" file beside
 * the cache, and falls back to the cached XML when the download can't be used. The tests then read
 * Loaded(), Version() and IDByIndex(), and they check both cache files on disk. A local
 * CatalogServer scripts each reply and records each request's conditional headers, so every test
 * can check what was sent as well as what was loaded.
 */
#include "achievements/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/catalog_server.h"
#include "support/temp_dir.h"

namespace orv::achievements {
namespace {

namespace fs = std::filesystem;
using orv::testing::CatalogServer;
using orv::testing::TempDir;

// Last-Modified value that the scripted server returns; the meta file keeps it on the line after
// the ETag, and it comes back as If-Modified-Since.
constexpr const char* kLM = "Sat, 14 Jun 2025 18:00:00 GMT";
// Fresh catalog with one Achievement and one TemplateAchievement element; both element names yield
// identifiers, in document order.
constexpr const char* kFresh =
    R"(<Achievements Version="12"><Achievement id="FRESH_A"/><TemplateAchievement id="FRESH_B"/></Achievements>)";
// Cached catalog with a lower Version attribute and its own identifier, so each test can tell
// which document ended up loaded.
constexpr const char* kCached = R"(<Achievements Version="11"><Achievement id="CACHED_A"/></Achievements>)";

class SpecsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are the paths the service itself reads and writes; the meta path is the cache path
    // with ".meta" appended.
    cache_ = dir_.file("data/achievements.xml");
    meta_ = cache_ + ".meta";
  }
  void writeCache(const std::string& text, const std::string& meta) const {
    // The data folder is created first because some tests remove it between cases.
    fs::create_directories(dir_.path() / "data");
    dir_.write("data/achievements.xml", text);
    dir_.write("data/achievements.xml.meta", meta);
  }
  static std::vector<std::string> ids(const Service& svc) {
    std::vector<std::string> out;
    // Walks indices from zero until IDByIndex gives nullopt, so the result is every identifier in
    // index order.
    for (std::int64_t i = 0; auto id = svc.IDByIndex(i); ++i) out.push_back(*id);
    return out;
  }

  TempDir dir_;
  std::string cache_, meta_;
  CatalogServer server_{"/achievements.xml"};
};

TEST_F(SpecsServiceTest, DownloadIsTakenInAndCached) {
  server_.Reply(200, kFresh, "\"a1\"", kLM);
  // The URL is padded with spaces and a newline, yet the download still succeeds below, so
  // surrounding whitespace is ignored.
  Service svc("  " + server_.URL() + "\n", cache_);
  EXPECT_FALSE(svc.Loaded());
  EXPECT_EQ(svc.IDByIndex(0), std::nullopt);
  EXPECT_EQ(svc.Version(), "");
  svc.Load();

  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(ids(svc), (std::vector<std::string>{"FRESH_A", "FRESH_B"}));
  EXPECT_EQ(svc.Version(), "12");
  // Negative, one-past-the-end and extreme indices all give nullopt; with two identifiers, 2 is
  // the first index past the end.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{2}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(svc.IDByIndex(bad), std::nullopt) << bad;
  }
  // No cache existed, so the first request carries no If-None-Match header.
  EXPECT_FALSE(server_.Requests()[0].ifNoneMatch.has_value());
  EXPECT_EQ(TempDir::read(cache_), kFresh);
  // The meta file holds the quoted ETag, a newline, then Last-Modified.
  EXPECT_EQ(TempDir::read(meta_), std::string("\"a1\"\n") + kLM);
}

TEST_F(SpecsServiceTest, NotModifiedLoadsTheCache) {
  writeCache(kCached, std::string("\"a1\"\n") + kLM);
  // The reply's ETag equals the stored one, and the expectations below require the cached catalog,
  // not this fresh body, to be loaded.
  server_.Reply(200, kFresh, "\"a1\"", kLM);
  Service svc(server_.URL(), cache_);
  svc.Load();
  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(ids(svc), std::vector<std::string>{"CACHED_A"});
  EXPECT_EQ(svc.Version(), "11");
  EXPECT_EQ(server_.Requests()[0].ifNoneMatch, "\"a1\"");
  EXPECT_EQ(server_.Requests()[0].ifModifiedSince, kLM);
  EXPECT_EQ(TempDir::read(cache_), kCached);
}

// Every failed download falls back to the cache and leaves both cache files
// as they were.
TEST_F(SpecsServiceTest, FailedDownloadsFallBackToTheCache) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // Each case is a download that can't be used: an HTTP error status, XML with no identifier
  // element, XML broken before its first identifier, a document type declaration with an entity,
  // and plain text of another catalog's format.
  const std::vector<Case> cases = {
      {"not found", 404, kFresh},
      {"server error", 500, kFresh},
      {"no identifier", 200, R"(<Achievements Version="12"><Other id="X"/></Achievements>)"},
      {"malformed before the first identifier", 200, R"(<Achievements Version="12"><<Achievement id="X"/>)"},
      {"document type declaration", 200, R"(<!DOCTYPE a [<!ENTITY x "X">]><a><achievement id="&x;"/></a>)"},
      {"items text", 200, "1:T4_BAG:Adept's Bag\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored ETag differs from the reply's, and the test checks below that neither file
    // changes.
    writeCache(kCached, "\"old\"\n");
    server_.Reply(c.status, c.body, "\"new\"", kLM);
    Service svc(server_.URL(), cache_);
    svc.Load();
    EXPECT_TRUE(svc.Loaded());
    EXPECT_EQ(ids(svc), std::vector<std::string>{"CACHED_A"});
    EXPECT_EQ(svc.Version(), "11");
    EXPECT_EQ(TempDir::read(cache_), kCached);
    EXPECT_EQ(TempDir::read(meta_), "\"old\"\n");
  }
}

TEST_F(SpecsServiceTest, BodyOverTheSizeLimitCountsAsAFailedDownload) {
  writeCache(kCached, "\"old\"\n");
  std::string body = "<Achievements Version=\"99\"><Achievement id=\"BIG\"/>";
  // Spaces pad the body to one byte past kMaxBodyBytes before the closing tag, so only its size
  // makes the body unusable.
  body.resize(kMaxBodyBytes + 1, ' ');
  body += "</Achievements>";
  server_.Reply(200, std::move(body), "\"new\"");
  Service svc(server_.URL(), cache_);
  svc.Load();
  EXPECT_EQ(ids(svc), std::vector<std::string>{"CACHED_A"});
  EXPECT_EQ(TempDir::read(cache_), kCached);
  EXPECT_EQ(TempDir::read(meta_), "\"old\"\n");
}

TEST_F(SpecsServiceTest, MalformedDownloadKeepsTheIdentifiersBeforeTheError) {
  writeCache(kCached, "\"old\"\n");
  // The mismatched closing tag comes after two identifiers; those two are kept, along with the
  // Version, and the whole body still replaces the cache file.
  const std::string body = R"(<Achievements Version="13"><Achievement id="A"/><Achievement id="B"></Oops>)";
  server_.Reply(200, body, "\"new\"");
  Service svc(server_.URL(), cache_);
  svc.Load();
  EXPECT_EQ(ids(svc), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(svc.Version(), "13");
  EXPECT_EQ(TempDir::read(cache_), body);
}

TEST_F(SpecsServiceTest, NothingUsableLeavesTheCatalogEmpty) {
  struct Case {
    const char* name;
    std::string url;
    std::string cacheText;  // empty: no cache file
    std::string cachePath;
  };
  // The last case gives a URL of only whitespace, and the cache file is then left unread even
  // though it exists.
  const std::vector<Case> cases = {
      {"no cache file", server_.URL(), "", cache_},
      {"cache without an identifier", server_.URL(), "<a/>", cache_},
      {"no cache path", server_.URL(), kCached, ""},
      {"unreachable server, no cache file", CatalogServer::DeadURL("/achievements.xml"), "", cache_},
      {"no URL: the cache is not read either", " \t", kCached, cache_},
  };
  // Every case that reaches the server gets a 503 with an empty body, so no download is usable.
  server_.Reply(503, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no data folder, so a cache exists only when the case writes one.
    fs::remove_all(dir_.path() / "data");
    if (!c.cacheText.empty()) writeCache(c.cacheText, "");
    Service svc(c.url, c.cachePath);
    svc.Load();
    EXPECT_FALSE(svc.Loaded());
    EXPECT_EQ(svc.IDByIndex(0), std::nullopt);
    EXPECT_EQ(svc.Version(), "");
  }
}

TEST_F(SpecsServiceTest, StopRequestAbandonsTheDownload) {
  writeCache(kCached, "");
  server_.Reply(200, kFresh);
  // Hold keeps the server from answering, so Load stays in the download until the stop is
  // requested.
  server_.Hold();
  Service svc(server_.URL(), cache_);
  std::stop_source stop;
  std::thread loader([&] { svc.Load(stop.get_token()); });
  while (server_.Requests().empty()) std::this_thread::yield();
  stop.request_stop();
  loader.join();
  server_.Release();
  // A cache file exists, yet a stopped load leaves nothing loaded, so no fallback to the cache
  // happens after a stop.
  EXPECT_FALSE(svc.Loaded());
}

TEST(SpecEntryJson, KeysOfTheAccountEndpoint) {
  // A SpecEntry converts to an object with keys "id" and "level", in that order, as a list for the
  // account endpoint.
  const nlohmann::json j = std::vector<SpecEntry>{{"ACH_A", 100}, {"ACH_B", 7}};
  EXPECT_EQ(j.dump(), R"([{"id":"ACH_A","level":100},{"id":"ACH_B","level":7}])");
}

}  // namespace
}  // namespace orv::achievements
