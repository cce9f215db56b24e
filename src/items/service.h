// The item catalog: item index -> unique and display names, downloaded once
// per run (conditionally, by ETag and Last-Modified) and cached in a file
// beside the local database, plus the estimated market values learnt from
// the traffic (memory only). Lookups are safe from any thread while Load runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/thread_annotations.h"
#include "items/views.h"
#include "net/cached_download.h"
#include "net/webservice.h"

namespace orv::items {

// Overall timeout of the catalog download.
inline constexpr std::chrono::milliseconds kDownloadTimeout = net::webservice::kItemCatalogTimeout;
// A downloaded body larger than this counts as a failed download.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

class Service final : public ItemDB {
 public:
  // Both arguments are trimmed of white space. An empty itemsURL disables
  // loading (even from the cache); an empty cachePath disables the cache
  // (its side file is cachePath + ".meta"). Nothing is read or fetched here.
  Service(std::string_view itemsURL, std::string_view cachePath);

  // Downloads the catalog, or falls back to the cache file when the download
  // fails, is not modified (304) or yields no entry. Blocks for up to the
  // download timeout; silent on every failure. Run it on a background task.
  // A stop request (program shutdown) abandons the download and loads nothing.
  void Load(std::stop_token stop = {});

  // True once a catalog text with at least one entry has been taken in.
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }

  std::optional<std::string> UniqueName(std::int64_t index) const override;
  std::optional<std::string> DisplayName(std::int64_t index) const override;
  std::optional<std::int64_t> EMV(std::int64_t index, std::int64_t quality) const override;
  void SetEMV(std::int64_t index, std::int64_t quality, std::int64_t value) override;
  // The display name of an item given by its unique name ("T4_ORE"); an
  // enchantment suffix ("@1") falls back to the plain item. Nothing when the
  // catalog does not know it or gives it no display name.
  std::optional<std::string> DisplayNameOf(std::string_view uniqueName) const;

 private:
  struct EmvKey {
    std::int64_t id;
    std::int64_t quality;
    bool operator==(const EmvKey&) const = default;
  };
  struct EmvKeyHash {
    std::size_t operator()(const EmvKey& k) const noexcept;
  };

  // Parses text and, when it has at least one entry, swaps the name tables.
  bool parse(std::string_view text);

  const net::CachedDownload download_;  // the trimmed URL and cache path

  mutable SharedMutex mu_;
  std::unordered_map<std::int64_t, std::string> unique_ GUARDED_BY(mu_);
  std::unordered_map<std::int64_t, std::string> display_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> byUnique_ GUARDED_BY(mu_);  // unique -> display
  std::unordered_map<EmvKey, std::int64_t, EmvKeyHash> emv_ GUARDED_BY(mu_);
  std::atomic<bool> loaded_{false};  // set after the swap, never cleared
};

}  // namespace orv::items
