/*
 * Exercises CachedDownload, which fetches a document from a URL and offers the text to a caller's
 * accept function. If the download fails, is refused, is over the size limit or is not modified,
 * it falls back to a cache file. An accepted download replaces the cache, and its validators are
 * kept in a .meta file beside it, so the next run asks conditionally and can be answered with 304.
 * A CatalogServer serves the document over HTTP and a TempDir holds the cache. An empty URL
 * disables the fetch, and a stop request cancels it.
 */
#include "net/cached_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/catalog_server.h"
#include "support/temp_dir.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using Outcome = CachedDownload::Outcome;
using orv::testing::CatalogServer;
using orv::testing::TempDir;

// Records every text offered and takes those that start with "ok".
struct Taker {
  std::vector<std::string> offered;
  CachedDownload::Accept fn() {
    return [this](std::string_view text) {
      offered.emplace_back(text);
      // The "ok" prefix lets each case decide whether the download, the cache, or neither is
      // taken.
      return text.starts_with("ok");
    };
  }
};

class CachedDownloadTest : public ::testing::Test {
 protected:
  std::string cache() const { return dir_.file("cache/doc.xml"); }
  void writeCache(const std::string& text) const {
    std::filesystem::create_directories(dir_.path() / "cache");
    dir_.write("cache/doc.xml", text);
  }

  TempDir dir_;
  // Serves only /doc.xml; each case sets the next reply with Reply before fetching.
  CatalogServer server_{"/doc.xml"};
};

// Which texts reach accept(), and what the outcome says, for each way the
// download can go.
TEST_F(CachedDownloadTest, OutcomesAndTheTextsOffered) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string cacheText;  // empty: no cache file
    Outcome want;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"download taken", 200, "ok fresh", "ok cached", Outcome::Downloaded, {"ok fresh"}},
      {"download refused, cache taken", 200, "junk", "ok cached", Outcome::FromCache, {"junk", "ok cached"}},
      {"not modified", 304, "", "ok cached", Outcome::FromCache, {"ok cached"}},
      {"server error", 503, "ok but an error page", "ok cached", Outcome::FromCache, {"ok cached"}},
      {"body over the limit", 200, "ok " + std::string(64, 'x'), "ok cached", Outcome::FromCache, {"ok cached"}},
      {"nothing usable", 200, "junk", "junk too", Outcome::Nothing, {"junk", "junk too"}},
      {"no cache file", 500, "", "", Outcome::Nothing, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no cache file, so nothing accepted in an earlier case carries into the
    // next.
    std::filesystem::remove_all(dir_.path() / "cache");
    if (!c.cacheText.empty()) writeCache(c.cacheText);
    server_.Reply(c.status, c.body);
    Taker taker;
    // The limit is 32 bytes: "ok " plus 64 x's is 67 bytes, over the limit, so that body is never
    // offered; the other bodies fit.
    const CachedDownload dl(server_.URL(), cache(), 10s, 32);
    EXPECT_EQ(dl.Fetch(taker.fn()), c.want);
    EXPECT_EQ(taker.offered, c.offered);
    // Only a taken download may rewrite the cache; every other outcome must leave the file exactly
    // as it was written.
    if (c.want != Outcome::Downloaded && !c.cacheText.empty()) {
      EXPECT_EQ(TempDir::read(cache()), c.cacheText);
    }
  }
}

TEST_F(CachedDownloadTest, AcceptedDownloadIsCachedWithItsValidators) {
  server_.Reply(200, "ok v2", "\"v2\"", "Sat, 14 Jun 2025 18:00:00 GMT");
  Taker taker;
  // A limit of 0 is passed here and in the later tests, and the bodies are still taken.
  EXPECT_EQ(CachedDownload(server_.URL(), cache(), 10s, 0).Fetch(taker.fn()), Outcome::Downloaded);
  EXPECT_EQ(TempDir::read(cache()), "ok v2");
  // The meta file holds the ETag and the Last-Modified value on two lines, with the ETag's quotes
  // kept.
  EXPECT_EQ(TempDir::read(cache() + ".meta"), "\"v2\"\nSat, 14 Jun 2025 18:00:00 GMT");

  // The next run asks conditionally and is served from the cache.
  Taker again;
  EXPECT_EQ(CachedDownload(server_.URL(), cache(), 10s, 0).Fetch(again.fn()), Outcome::FromCache);
  EXPECT_EQ(again.offered, std::vector<std::string>{"ok v2"});
  // The stored ETag is sent back unchanged as If-None-Match.
  EXPECT_EQ(server_.Requests().back().ifNoneMatch, "\"v2\"");
}

TEST_F(CachedDownloadTest, WithoutURLNothingIsFetchedOrRead) {
  writeCache("ok cached");
  Taker taker;
  // An empty URL returns Disabled before the cache is read, even though the file exists.
  EXPECT_EQ(CachedDownload("", cache(), 10s, 0).Fetch(taker.fn()), Outcome::Disabled);
  EXPECT_TRUE(taker.offered.empty());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CachedDownloadTest, WithoutCachePathADownloadIsUsedAndNothingWritten) {
  server_.Reply(200, "ok fresh", "\"v1\"");
  Taker taker;
  EXPECT_EQ(CachedDownload(server_.URL(), "", 10s, 0).Fetch(taker.fn()), Outcome::Downloaded);
  // With no cache path, nothing at all is created in the temp dir, not even a cache folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  server_.Reply(500, "");
  // With no cache to fall back to, a failed download gives Nothing.
  EXPECT_EQ(CachedDownload(server_.URL(), "", 10s, 0).Fetch(taker.fn()), Outcome::Nothing);
}

TEST_F(CachedDownloadTest, UnreachableServerFallsBackToCache) {
  writeCache("ok cached");
  Taker taker;
  EXPECT_EQ(CachedDownload(CatalogServer::DeadURL("/doc.xml"), cache(), 10s, 0).Fetch(taker.fn()),
            Outcome::FromCache);
  EXPECT_EQ(taker.offered, std::vector<std::string>{"ok cached"});
}

TEST_F(CachedDownloadTest, StopRequestTakesNothingInNotEvenTheCache) {
  writeCache("ok cached");
  server_.Reply(200, "ok fresh");
  // Hold keeps the request open, so the stop arrives while the download is still in flight.
  server_.Hold();
  Taker taker;
  std::stop_source stop;
  Outcome got = Outcome::Nothing;
  std::thread fetcher([&] { got = CachedDownload(server_.URL(), cache(), 10s, 0).Fetch(taker.fn(), stop.get_token()); });
  while (server_.Requests().empty()) std::this_thread::yield();
  stop.request_stop();
  fetcher.join();
  // Released only after the join, so the fetcher returned because of the stop and not because of a
  // reply.
  server_.Release();
  EXPECT_EQ(got, Outcome::Cancelled);
  EXPECT_TRUE(taker.offered.empty());
  // Cancelled means the cache is neither offered nor changed.
  EXPECT_EQ(TempDir::read(cache()), "ok cached");
}

}  // namespace
}  // namespace orv::net
