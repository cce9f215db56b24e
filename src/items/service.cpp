#include "items/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "items/parse.h"
#include "platform/http_client.h"

namespace orv::items {

namespace {

struct CacheMeta {
  std::string etag;
  std::string lastModified;
};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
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

// Creates dir and its missing parents with mode 0755.
bool makeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes data to a temporary file beside path and renames it over path, so
// that path holds either the old or the whole new content, never a part.
bool writeFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  while (ok && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::size_t Service::EmvKeyHash::operator()(const EmvKey& k) const noexcept {
  const auto h1 = std::hash<std::int64_t>{}(k.id);
  const auto h2 = std::hash<std::int64_t>{}(k.quality);
  return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
}

Service::Service(std::string_view itemsURL, std::string_view cachePath)
    : itemsURL_(TrimSpace(itemsURL)), cachePath_(TrimSpace(cachePath)) {}

void Service::Load(std::stop_token stop) {
  if (itemsURL_.empty()) return;
  const CacheMeta meta = readCacheMeta(cachePath_);

  platform::HttpRequest req;
  req.method = "GET";
  req.url = itemsURL_;
  if (!meta.etag.empty()) req.headers.push_back({"If-None-Match", meta.etag});
  if (!meta.lastModified.empty()) req.headers.push_back({"If-Modified-Since", meta.lastModified});
  req.maxBodyBytes = kMaxBodyBytes;

  const platform::HttpClient client(kDownloadTimeout);
  auto res = client.Do(req, stop);
  if (stop.stop_requested()) return;
  if (res && res->status == 200 && parse(res->body)) {
    writeCache(res->body, res->header("ETag"), res->header("Last-Modified"));
    return;
  }
  loadCacheFile();
}

void Service::loadCacheFile() {
  if (cachePath_.empty()) return;
  if (auto text = readFile(cachePath_)) parse(*text);
}

bool Service::parse(std::string_view text) {
  ItemTables fresh = ParseItems(text);
  if (fresh.unique.empty()) return false;
  {
    std::unique_lock lock(mu_);
    unique_.swap(fresh.unique);
    display_.swap(fresh.display);
  }
  loaded_.store(true, std::memory_order_release);
  return true;  // the old tables are freed here, outside the lock
}

void Service::writeCache(std::string_view body, const std::string& etag, const std::string& lastModified) const {
  if (cachePath_.empty()) return;
  const auto slash = cachePath_.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeDirs(cachePath_.substr(0, slash))) return;
  // When the text cannot be replaced the old text stays, and so do its
  // validators: new ones beside the old text would make the next start hear
  // "not modified" and keep the stale text for good.
  if (!writeFileAtomic(cachePath_, body)) return;
  writeFileAtomic(cachePath_ + ".meta", etag + "\n" + lastModified);
}

std::optional<std::string> Service::UniqueName(std::int64_t index) const {
  std::shared_lock lock(mu_);
  if (auto it = unique_.find(index); it != unique_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Service::DisplayName(std::int64_t index) const {
  std::shared_lock lock(mu_);
  if (auto it = display_.find(index); it != display_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::int64_t> Service::EMV(std::int64_t index, std::int64_t quality) const {
  std::shared_lock lock(mu_);
  if (auto it = emv_.find({index, quality}); it != emv_.end()) return it->second;
  if (quality != 1) {
    if (auto it = emv_.find({index, 1}); it != emv_.end()) return it->second;
  }
  return std::nullopt;
}

void Service::SetEMV(std::int64_t index, std::int64_t quality, std::int64_t value) {
  if (value <= 0) return;
  std::unique_lock lock(mu_);
  emv_[{index, quality}] = value;
}

}  // namespace orv::items
