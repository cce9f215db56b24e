/*
 * Exercises Service, which downloads an item catalog from a URL into memory and keeps a cache file
 * beside a ".meta" side file. The side file holds an ETag line and a Last-Modified line, which
 * decide the conditional headers of the next request. A download that fails, or that is not
 * modified, falls back to the cache text, and only a successful download rewrites both files. Each
 * fixture test runs against a local CatalogServer that records the headers of every request. The
 * ServiceEMV tests need no server or cache because they use empty arguments.
 */
#include "items/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/catalog_server.h"

namespace orv::items {
namespace {

namespace fs = std::filesystem;

using orv::testing::CatalogServer;

// An HTTP date that stands for a Last-Modified value; a Service writes it as the second line of
// the side file.
constexpr const char* kLM = "Wed, 21 Oct 2015 07:28:00 GMT";

class ServiceTest : public ::testing::Test {
 protected:
  // mkdtemp gives each test its own folder. The "data" folder is left for Service to create, so
  // the cache path's parent does not exist at first.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "items-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    cache_ = (dir_ / "data" / "items.txt").string();
    meta_ = cache_ + ".meta";
  }
  // Removes the whole tree, including any temporary files a failed test left behind.
  void TearDown() override { fs::remove_all(dir_); }

  // Creates parent folders first; binary mode keeps "\r\n" and other bytes exactly as given.
  static void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Returns nullopt when the file cannot be opened, so a missing file is told apart from an empty
  // one.
  static std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Files in the cache folder other than the cache and its side file.
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / "data")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) {
      const std::string p = e.path().string();
      if (p != cache_ && p != meta_) out.push_back(e.path().filename().string());
    }
    return out;
  }
  // A URL on which nothing listens.
  static std::string DeadURL() { return CatalogServer::DeadURL(); }

  fs::path dir_;
  std::string cache_;
  std::string meta_;
  CatalogServer server_;
};

// With no side file, the first request carries neither conditional header. The side file is then
// the ETag, one feed and the date, with no feed at the end.
TEST_F(ServiceTest, FirstRunDownloadsWithoutConditionsAndWritesCache) {
  const std::string body = "1:T4_BAG:Adept's Bag\n2:T5_CAPE\n";
  server_.Reply(200, body, "\"v1\"", kLM);
  Service svc(server_.URL(), cache_);
  EXPECT_FALSE(svc.Loaded());
  svc.Load();

  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(svc.UniqueName(1), "T4_BAG");
  EXPECT_EQ(svc.DisplayName(1), "Adept's Bag");
  EXPECT_EQ(svc.UniqueName(2), "T5_CAPE");
  EXPECT_EQ(svc.DisplayName(2), std::nullopt);
  EXPECT_EQ(svc.UniqueName(3), std::nullopt);

  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].ifNoneMatch.has_value());
  EXPECT_FALSE(reqs[0].ifModifiedSince.has_value());
  EXPECT_EQ(ReadFile(cache_), body);
  EXPECT_EQ(ReadFile(meta_), std::string("\"v1\"\n") + kLM);
  EXPECT_TRUE(StrayFiles().empty());
}

// Stored trades and mails name their item by its unique name.
TEST_F(ServiceTest, DisplayNameOfAUniqueNameFallsBackFromTheEnchantment) {
  server_.Reply(200, "1:T4_BAG:Adept's Bag\n2:T5_CAPE\n3:T4_BAG@1:Adept's Bag (enchanted)\n", "\"v1\"", kLM);
  Service svc(server_.URL(), cache_);
  EXPECT_EQ(svc.DisplayNameOf("T4_BAG"), std::nullopt) << "nothing before the catalog loads";
  svc.Load();
  // "T4_BAG@2" is not listed itself, so it falls back to the name before '@'. "T9_NONE@1" has no
  // base to fall back to, and an empty name finds nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"T4_BAG", "Adept's Bag"},
      {"T4_BAG@1", "Adept's Bag (enchanted)"},
      {"T4_BAG@2", "Adept's Bag"},
      {"T5_CAPE", std::nullopt},  // listed without a display name
      {"T9_NONE@1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [unique, want] : cases) EXPECT_EQ(svc.DisplayNameOf(unique), want) << unique;
}

// A reply without ETag or Last-Modified still writes a side file: two empty lines, which is a
// single feed.
TEST_F(ServiceTest, ReplyWithoutValidatorsWritesSideFileWithSingleLineFeed) {
  server_.Reply(200, "1:A\n");
  Service svc(server_.URL(), cache_);
  svc.Load();
  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(ReadFile(meta_), "\n");
}

// The first line of the side file gives If-None-Match and the second gives If-Modified-Since; an
// empty or absent line sends no header. In the third case, blanks and the "\r" are trimmed, so
// both headers carry exact values.
TEST_F(ServiceTest, SideFileDecidesConditionalHeaders) {
  struct Case {
    std::string meta;
    std::optional<std::string> ifNoneMatch;
    std::optional<std::string> ifModifiedSince;
  };
  const std::vector<Case> cases = {
      {"\"v1\"", "\"v1\"", std::nullopt},
      {"\n" + std::string(kLM), std::nullopt, kLM},
      {"  \"v1\" \r\n  " + std::string(kLM) + " \n", "\"v1\"", kLM},
      {"\n", std::nullopt, std::nullopt},
  };
  server_.Reply(200, "1:A\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    // Rewritten each round because the 200 reply below has no validators and leaves the side file
    // as "\n".
    WriteFile(meta_, c.meta);
    const auto before = server_.Requests().size();
    // A fresh Service each round, so each Load reads the side file anew.
    Service(server_.URL(), cache_).Load();
    const auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().ifNoneMatch, c.ifNoneMatch);
    EXPECT_EQ(reqs.back().ifModifiedSince, c.ifModifiedSince);
  }
}

TEST_F(ServiceTest, NotModifiedLoadsCacheAndLeavesFilesAlone) {
  // The server's validators below equal those in the side file, and the test expects the cached
  // text rather than FRESH, so this reply counts as not modified.
  WriteFile(cache_, "9:CACHED:Cached Item\n");
  WriteFile(meta_, std::string("\"v1\"\n") + kLM);
  // Kept to show that the cache file is not rewritten even with the same contents.
  const auto mtime = fs::last_write_time(cache_);
  server_.Reply(200, "9:FRESH\n", "\"v1\"", kLM);

  Service svc(server_.URL(), cache_);
  svc.Load();
  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(svc.UniqueName(9), "CACHED");
  EXPECT_EQ(svc.DisplayName(9), "Cached Item");
  EXPECT_EQ(ReadFile(cache_), "9:CACHED:Cached Item\n");
  EXPECT_EQ(ReadFile(meta_), std::string("\"v1\"\n") + kLM);
  EXPECT_EQ(fs::last_write_time(cache_), mtime);
}

// Not modified, yet there is no cache text to load, so the catalog stays empty instead of using
// the FRESH body.
TEST_F(ServiceTest, NotModifiedWithCacheFileDeletedStaysEmpty) {
  WriteFile(meta_, "\"v1\"\n");
  server_.Reply(200, "9:FRESH\n", "\"v1\"");
  Service svc(server_.URL(), cache_);
  svc.Load();
  EXPECT_FALSE(svc.Loaded());
  EXPECT_EQ(svc.UniqueName(9), std::nullopt);
}

// Every failed download falls back to the cache and leaves both cache files
// as they were.
TEST_F(ServiceTest, FailedDownloadsFallBackToCache) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // Only status 200 with at least one valid line is accepted. A 201, or a 200 whose body parses to
  // nothing, also keeps the cache, and the "new" validators offered are not stored.
  const std::vector<Case> cases = {
      {"not found", 404, "1:FRESH\n"},
      {"server error", 500, "1:FRESH\n"},
      {"other success status", 201, "1:FRESH\n"},
      {"no valid line", 200, "<html>maintenance</html>\n\nnope\n"},
      {"empty body", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(cache_, "1:CACHED\n");
    WriteFile(meta_, "\"old\"\n");
    server_.Reply(c.status, c.body, "\"new\"", kLM);
    Service svc(server_.URL(), cache_);
    svc.Load();
    EXPECT_TRUE(svc.Loaded());
    EXPECT_EQ(svc.UniqueName(1), "CACHED");
    EXPECT_EQ(ReadFile(cache_), "1:CACHED\n");
    EXPECT_EQ(ReadFile(meta_), "\"old\"\n");
  }
}

TEST_F(ServiceTest, UnreachableServerFallsBackToCache) {
  WriteFile(cache_, "1:CACHED\n");
  Service svc(DeadURL(), cache_);
  svc.Load();
  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(svc.UniqueName(1), "CACHED");
}

TEST_F(ServiceTest, NothingUsableLeavesCatalogEmpty) {
  struct Case {
    const char* name;
    std::string cacheText;  // empty: no cache file
    std::string cachePath;
  };
  const std::vector<Case> cases = {
      {"no cache file", "", cache_},
      {"cache without a valid line", "junk\n", cache_},
      {"no cache path", "1:CACHED\n", ""},
  };
  // Every case gets a failing server, so the outcome depends only on the cache.
  server_.Reply(500, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so that a file from an earlier case cannot satisfy a case with no cache file.
    fs::remove(cache_);
    if (!c.cacheText.empty()) WriteFile(cache_, c.cacheText);
    Service svc(server_.URL(), c.cachePath);
    svc.Load();
    EXPECT_FALSE(svc.Loaded());
    EXPECT_EQ(svc.UniqueName(1), std::nullopt);
  }
}

// A URL that trims to empty makes Load do nothing: it neither reads the cache nor sends any
// request.
TEST_F(ServiceTest, EmptyURLLoadsNothingNotEvenTheCache) {
  WriteFile(cache_, "1:CACHED\n");
  for (const char* url : {"", "  \t\n"}) {
    Service svc(url, cache_);
    svc.Load();
    EXPECT_FALSE(svc.Loaded());
    EXPECT_EQ(svc.UniqueName(1), std::nullopt);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// Both arguments are trimmed of blanks before use, and the missing folders a/b are created. An
// ETag without a date writes the side file as the ETag and one feed.
TEST_F(ServiceTest, ArgumentsAreTrimmedAndCacheFoldersCreated) {
  const std::string nested = (dir_ / "a" / "b" / "items.txt").string();
  server_.Reply(200, "1:A\n", "\"v1\"");
  Service svc("  " + server_.URL() + " \n", "\t" + nested + "  ");
  svc.Load();
  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(ReadFile(nested), "1:A\n");
  EXPECT_EQ(ReadFile(nested + ".meta"), "\"v1\"\n");
}

TEST_F(ServiceTest, BodyOverSizeLimitCountsAsFailedDownload) {
  WriteFile(cache_, "1:CACHED\n");
  WriteFile(meta_, "\"old\"\n");
  std::string body = "1:BIG\n";
  const std::string line = "2:FILLER_ITEM_NAME_WITH_SOME_LENGTH:Filler\n";
  while (body.size() <= kMaxBodyBytes) body += line;
  server_.Reply(200, std::move(body), "\"new\"");

  Service svc(server_.URL(), cache_);
  svc.Load();
  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(svc.UniqueName(1), "CACHED");
  EXPECT_EQ(ReadFile(cache_), "1:CACHED\n");
  EXPECT_EQ(ReadFile(meta_), "\"old\"\n");
}

// "blocker" is a file, so the cache folder cannot be made. The download is still loaded from
// memory, and no cache file appears.
TEST_F(ServiceTest, CacheFolderThatCannotBeCreatedStillUsesDownload) {
  WriteFile((dir_ / "blocker").string(), "a file, not a folder");
  const std::string path = (dir_ / "blocker" / "data" / "items.txt").string();
  server_.Reply(200, "1:A\n", "\"v1\"");
  Service svc(server_.URL(), path);
  svc.Load();
  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(svc.UniqueName(1), "A");
  EXPECT_FALSE(fs::exists(path));
}

// A cache text that cannot be replaced keeps its own validators, so that the
// next start does not hear "not modified" for a text it never stored.
TEST_F(ServiceTest, FailedCacheWriteKeepsOldValidatorsAndLeavesNoTempFile) {
  fs::create_directories(cache_);  // a folder where the file should go: rename fails
  WriteFile(meta_, "\"old\"\n");
  server_.Reply(200, "1:A\n", "\"v2\"");
  Service svc(server_.URL(), cache_);
  svc.Load();
  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(svc.UniqueName(1), "A");
  // The side file keeps "old" because the new text was never stored; storing "v2" would make later
  // not-modified replies point at text that is absent.
  EXPECT_EQ(ReadFile(meta_), "\"old\"\n");
  EXPECT_TRUE(StrayFiles().empty());
}

// The old cache is much longer than the new text, so any leftover tail from writing in place would
// show in the comparison below.
TEST_F(ServiceTest, NewDownloadReplacesCacheWhole) {
  WriteFile(cache_, std::string(100000, '#') + "\n1:OLD\n");
  WriteFile(meta_, "\"old\"\n");
  server_.Reply(200, "1:NEW\n", "\"v2\"", kLM);
  Service svc(server_.URL(), cache_);
  svc.Load();
  EXPECT_EQ(svc.UniqueName(1), "NEW");
  EXPECT_EQ(ReadFile(cache_), "1:NEW\n");
  EXPECT_EQ(ReadFile(meta_), std::string("\"v2\"\n") + kLM);
  EXPECT_EQ(server_.Requests().back().ifNoneMatch, "\"old\"");
  EXPECT_TRUE(StrayFiles().empty());
}

// Hold keeps the request open. The test waits until the server has recorded the request, then asks
// Load to stop. Load must return with nothing loaded, not even the cache, and Release is called
// only after join.
TEST_F(ServiceTest, StopRequestAbandonsDownloadAndLoadsNothing) {
  WriteFile(cache_, "1:CACHED\n");
  server_.Reply(200, "1:FRESH\n");
  server_.Hold();
  Service svc(server_.URL(), cache_);
  std::stop_source stop;
  std::thread loader([&] { svc.Load(stop.get_token()); });
  while (server_.Requests().empty()) std::this_thread::yield();
  stop.request_stop();
  loader.join();
  server_.Release();
  EXPECT_FALSE(svc.Loaded());
  EXPECT_EQ(ReadFile(cache_), "1:CACHED\n");
}

// EMV looks for the exact quality first, then falls back to quality 1 only: quality 2 gets quality
// 1's 100, and quality 1 never borrows quality 3's 700.
TEST(ServiceEMV, QualityOneIsTheOnlyFallback) {
  Service svc("", "");
  EXPECT_EQ(svc.EMV(5, 1), std::nullopt);
  svc.SetEMV(5, 3, 700);
  EXPECT_EQ(svc.EMV(5, 1), std::nullopt);  // no fallback towards higher qualities
  EXPECT_EQ(svc.EMV(5, 3), 700);
  svc.SetEMV(5, 1, 100);
  EXPECT_EQ(svc.EMV(5, 2), 100);
  EXPECT_EQ(svc.EMV(5, 3), 700);
  EXPECT_EQ(svc.EMV(6, 1), std::nullopt);
}

// A zero or negative value leaves the stored value in place, so it cannot clear an entry or create
// one.
TEST(ServiceEMV, NonPositiveValuesAreIgnoredAndLaterValuesReplace) {
  Service svc("", "");
  svc.SetEMV(5, 1, 100);
  svc.SetEMV(5, 1, 0);
  svc.SetEMV(5, 1, -3);
  EXPECT_EQ(svc.EMV(5, 1), 100);
  svc.SetEMV(5, 1, 250);
  EXPECT_EQ(svc.EMV(5, 1), 250);
  svc.SetEMV(7, 2, 0);
  EXPECT_EQ(svc.EMV(7, 2), std::nullopt);
}

// A value set before Load is still there afterwards and serves quality 4 through the quality 1
// fallback.
TEST_F(ServiceTest, EstimatedValuesSurviveCatalogLoad) {
  server_.Reply(200, "5:T4_ORE\n");
  Service svc(server_.URL(), cache_);
  svc.SetEMV(5, 1, 42);
  svc.Load();
  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(svc.EMV(5, 4), 42);
}

// Readers on other threads never see Loaded() before the tables it vouches for.
TEST_F(ServiceTest, ReadersSeeTablesOnceLoaded) {
  // 20000 lines make Load last long enough for the readers to overlap it. Reader r asks for index
  // 20000 minus r, which is among the last lines of the body.
  std::string body;
  for (int i = 1; i <= 20000; ++i) body += std::to_string(i) + ":ITEM_" + std::to_string(i) + "\n";
  server_.Reply(200, body);
  Service svc(server_.URL(), cache_);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        // Loaded is read before the name. A true Loaded followed by a missing name counts as a
        // miss, and SetEMV runs at the same time to exercise writes alongside Load.
        const bool loaded = svc.Loaded();
        const auto name = svc.UniqueName(20000 - r);
        svc.SetEMV(r + 1, 1, 10);
        if (loaded && !name) misses.fetch_add(1);
      }
    });
  }
  svc.Load();
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_TRUE(svc.Loaded());
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(svc.UniqueName(20000), "ITEM_20000");
}

}  // namespace
}  // namespace orv::items
