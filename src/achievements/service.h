// The achievement catalog: achievement index -> identifier, and the catalog's
// version, downloaded once per run (conditionally, by ETag and Last-Modified)
// as an XML document and cached in a file beside the local database. Lookups
// are safe from any thread while Load runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "achievements/views.h"
#include "common/thread_annotations.h"
#include "net/cached_download.h"
#include "net/webservice.h"

namespace orv::achievements {

// Overall timeout of the catalog download.
inline constexpr std::chrono::milliseconds kDownloadTimeout = net::webservice::kAchievementCatalogTimeout;
// A downloaded body larger than this counts as a failed download.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

class Service final : public SpecResolver {
 public:
  // Both arguments are trimmed of white space. An empty url disables loading
  // (even from the cache); an empty cachePath disables the cache (its side
  // file is cachePath + ".meta"). Nothing is read or fetched here.
  Service(std::string_view url, std::string_view cachePath);

  // Downloads the document, or falls back to the cache file when the
  // download fails, is not modified (304) or yields no identifier. Blocks for
  // up to the download timeout; silent on every failure. Run it on a
  // background task; a stop request abandons the download and loads nothing.
  void Load(std::stop_token stop = {});

  // True once a document with at least one identifier has been taken in.
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }

  std::optional<std::string> IDByIndex(std::int64_t index) const override;
  std::string Version() const override;

 private:
  // Parses text and, when it has at least one identifier, swaps it in.
  bool parse(std::string_view text);

  const net::CachedDownload download_;  // the trimmed URL and cache path

  mutable SharedMutex mu_;
  std::vector<std::string> ids_ GUARDED_BY(mu_);  // index -> identifier
  std::string version_ GUARDED_BY(mu_);
  std::atomic<bool> loaded_{false};  // set after the swap, never cleared
};

}  // namespace orv::achievements
