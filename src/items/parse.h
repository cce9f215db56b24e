// The items.txt text format: one "index:unique name[:display name]" per line.
// ParseItems turns a catalog text into fresh name tables without touching any
// shared state; the catalog service swaps them in.
#pragma once

#include "common/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orv::items {

// The longest line the parser accepts (bytes before the line feed); the scan
// stops at the first longer line and keeps what it took in before it.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

struct ItemTables {
  std::unordered_map<std::int64_t, std::string> unique;   // index -> unique name
  std::unordered_map<std::int64_t, std::string> display;  // index -> display name
};

// Parses a catalog text. Lines end at "\n" (a "\r" before it is dropped);
// lines without a colon or with a first field that is not a signed 64-bit
// decimal are skipped; a later line for the same index replaces the earlier.
ItemTables ParseItems(std::string_view text);

using orv::TrimSpace;

}  // namespace orv::items
