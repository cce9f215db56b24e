// Read-only views of the item catalog, so that handlers and trackers depend
// on what they read rather than on the catalog service that serves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::items {

// The market handler's view: an item's unique name by its numeric index.
// Implementations must be safe to call from several threads and must not call
// back into their caller (the market handler holds its own lock meanwhile).
class ItemNamer {
 public:
  virtual ~ItemNamer() = default;
  // The unique name, or nothing when the index is unknown.
  virtual std::optional<std::string> UniqueName(std::int64_t index) const = 0;
};

// The trackers' view: names and estimated market values of items. Same
// threading rules as ItemNamer; callers may hold their own lock meanwhile.
class ItemInfo : public ItemNamer {
 public:
  // The display name, or nothing when the index has none.
  virtual std::optional<std::string> DisplayName(std::int64_t index) const = 0;
  // The estimated value in whole silver for (index, quality), falling back to
  // quality 1; nothing when neither is known.
  virtual std::optional<std::int64_t> EMV(std::int64_t index, std::int64_t quality) const = 0;
};

// The engine's view: everything the trackers read, plus the sink through
// which the market handler stores estimated values (values <= 0 are ignored).
class ItemDB : public ItemInfo {
 public:
  virtual void SetEMV(std::int64_t index, std::int64_t quality, std::int64_t value) = 0;
};

}  // namespace orv::items
