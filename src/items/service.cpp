/*
 * Holds the item catalog and the estimated market values behind one reader-writer lock. Load hands
 * each fetched or cached text to parse, which builds fresh tables outside the lock and swaps them
 * in under the writer lock; lookups take the reader lock. Estimated values live in emv_, which
 * parse never touches, so they survive a catalog reload.
 */
#include "items/service.h"

#include <mutex>
#include <utility>

#include "items/parse.h"

namespace orv::items {

std::size_t Service::EmvKeyHash::operator()(const EmvKey& k) const noexcept {
  const auto h1 = std::hash<std::int64_t>{}(k.id);
  const auto h2 = std::hash<std::int64_t>{}(k.quality);
  // Mixes the two hashes so that swapping id and quality yields a different hash.
  return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
}

Service::Service(std::string_view itemsURL, std::string_view cachePath)
    : download_(std::string(TrimSpace(itemsURL)), std::string(TrimSpace(cachePath)), kDownloadTimeout,
                kMaxBodyBytes) {}

void Service::Load(std::stop_token stop) {
  // parse returns false for a text with no entry, which leaves the current tables in place.
  download_.Fetch([this](std::string_view text) { return parse(text); }, stop);
}

bool Service::parse(std::string_view text) {
  ItemTables fresh = ParseItems(text);
  if (fresh.unique.empty()) return false;
  std::unordered_map<std::string, std::string> byUnique;
  byUnique.reserve(fresh.display.size());
  // Only items with a non-empty display name enter byUnique; for a unique name listed under two
  // indexes, emplace keeps whichever comes first in the map's iteration order.
  for (const auto& [index, unique] : fresh.unique) {
    if (auto it = fresh.display.find(index); it != fresh.display.end() && !it->second.empty()) {
      byUnique.emplace(unique, it->second);
    }
  }
  {
    WriterMutexLock lock(mu_);
    // Swapping gives the old tables to the locals, so they are freed after the lock is released.
    unique_.swap(fresh.unique);
    display_.swap(fresh.display);
    byUnique_.swap(byUnique);
  }
  // The release store pairs with the acquire load in Loaded, so a caller that sees true also sees
  // the new tables.
  loaded_.store(true, std::memory_order_release);
  return true;  // the old tables are freed here, outside the lock
}

std::optional<std::string> Service::UniqueName(std::int64_t index) const {
  ReaderMutexLock lock(mu_);
  if (auto it = unique_.find(index); it != unique_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Service::DisplayName(std::int64_t index) const {
  ReaderMutexLock lock(mu_);
  if (auto it = display_.find(index); it != display_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Service::DisplayNameOf(std::string_view uniqueName) const {
  ReaderMutexLock lock(mu_);
  // The exact name is tried first; "T4_ORE@2" falls back to "T4_ORE" only when the exact name is
  // missing.
  auto it = byUnique_.find(std::string(uniqueName));
  // An enchanted item ("@n") is named as the plain one.
  if (const auto at = uniqueName.find('@'); it == byUnique_.end() && at != std::string_view::npos) {
    it = byUnique_.find(std::string(uniqueName.substr(0, at)));
  }
  if (it != byUnique_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::int64_t> Service::EMV(std::int64_t index, std::int64_t quality) const {
  ReaderMutexLock lock(mu_);
  if (auto it = emv_.find({index, quality}); it != emv_.end()) return it->second;
  // A quality without its own value falls back to the quality 1 value.
  if (quality != 1) {
    if (auto it = emv_.find({index, 1}); it != emv_.end()) return it->second;
  }
  return std::nullopt;
}

void Service::SetEMV(std::int64_t index, std::int64_t quality, std::int64_t value) {
  // A non-positive value is ignored, and the value already stored for the pair is kept.
  if (value <= 0) return;
  WriterMutexLock lock(mu_);
  emv_[{index, quality}] = value;
}

}  // namespace orv::items
