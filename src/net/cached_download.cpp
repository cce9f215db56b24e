#include "net/cached_download.h"

#include <optional>
#include <utility>

#include "common/fs.h"
#include "common/text.h"
#include "net/http_client.h"

namespace orv::net {

namespace {

struct CacheMeta {
  std::string etag;
  std::string lastModified;
};

// The file's content; nothing when it is missing or cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  auto r = fs::ReadFile(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The side file holds the ETag, a line feed and the Last-Modified value.
CacheMeta readCacheMeta(const std::string& cachePath) {
  if (cachePath.empty()) return {};
  auto text = readFile(cachePath + ".meta");
  if (!text) return {};
  std::string_view s = *text;
  const auto lf = s.find('\n');
  CacheMeta m;
  m.etag = std::string(TrimSpace(s.substr(0, lf)));
  if (lf != std::string_view::npos) m.lastModified = std::string(TrimSpace(s.substr(lf + 1)));
  return m;
}

}  // namespace

CachedDownload::CachedDownload(std::string url, std::string cachePath, std::chrono::milliseconds timeout,
                               std::size_t maxBodyBytes)
    : url_(std::move(url)), cachePath_(std::move(cachePath)), timeout_(timeout), maxBodyBytes_(maxBodyBytes) {}

CachedDownload::Outcome CachedDownload::Fetch(const Accept& accept, std::stop_token stop) const {
  if (url_.empty()) return Outcome::Disabled;
  const CacheMeta meta = readCacheMeta(cachePath_);

  HttpRequest req;
  req.method = "GET";
  req.url = url_;
  if (!meta.etag.empty()) req.headers.push_back({"If-None-Match", meta.etag});
  if (!meta.lastModified.empty()) req.headers.push_back({"If-Modified-Since", meta.lastModified});
  req.maxBodyBytes = maxBodyBytes_;

  const HttpClient client(timeout_);
  auto res = client.Do(req, stop);
  // A stop request means the program is shutting down: take nothing in.
  if (stop.stop_requested()) return Outcome::Cancelled;
  if (res && res->status == 200 && accept(res->body)) {
    writeCache(res->body, res->Header("ETag"), res->Header("Last-Modified"));
    return Outcome::Downloaded;
  }
  res = {};  // a refused body is not kept while the cache is read

  if (cachePath_.empty()) return Outcome::Nothing;
  auto text = readFile(cachePath_);
  if (!text) return Outcome::Nothing;
  return accept(*text) ? Outcome::FromCache : Outcome::Nothing;
}

void CachedDownload::writeCache(std::string_view body, const std::string& etag,
                                const std::string& lastModified) const {
  if (cachePath_.empty()) return;
  const auto slash = cachePath_.rfind('/');
  if (slash != std::string::npos && slash > 0 && !fs::MakeDirs(cachePath_.substr(0, slash), 0755)) return;
  // When the text cannot be replaced the old text stays, and so do its
  // validators: new ones beside the old text would make the next start hear
  // "not modified" and keep the stale text for good.
  if (!fs::WriteFileAtomic(cachePath_, body)) return;
  (void)fs::WriteFileAtomic(cachePath_ + ".meta", etag + "\n" + lastModified);
}

}  // namespace orv::net
