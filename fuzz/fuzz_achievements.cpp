// Fuzz entry for the achievements.xml parse: any bytes as a downloaded
// document. Every identifier taken must be non-empty, and the reading must
// stay within the input's own cost (no DTD, no entity expansion, bounded depth).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "achievements/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orv::achievements::Achievements got =
      orv::achievements::ParseAchievements(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t bytes = got.version.size();
  for (const auto& id : got.ids) {
    if (id.empty()) std::abort();
    bytes += id.size();
  }
  // What was taken in came from the input's own attribute values: no entity
  // expanded it. Re-encoding to UTF-8 may at most double it (Latin-1).
  if (bytes > 2 * size) std::abort();
  return 0;
}
