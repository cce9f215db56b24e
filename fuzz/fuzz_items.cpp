// Fuzz entry for the item catalog text (items.txt): any bytes parse into
// tables whose names are trimmed and whose display names have a unique name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "items/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv::items;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ItemTables t = ParseItems(text);
  for (const auto& [index, name] : t.display) {
    if (!t.unique.contains(index) || TrimSpace(name) != name) std::abort();
  }
  for (const auto& [index, name] : t.unique) {
    if (TrimSpace(name) != name) std::abort();
  }
  return 0;
}
