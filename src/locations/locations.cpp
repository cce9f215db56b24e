/*
 * Maps a raw location id to a city name through a fixed table built once from the city-name
 * constants, so each derived name (portals, the black market) follows the constant it is built
 * from. Resolve tries the trimmed id as is, then the part before an '@', then the id without
 * leading zeros; for example "0301" misses, has no '@', and resolves as "301" to the portal name.
 */
#include "locations/locations.h"

#include "common/text.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace orv::locations {
namespace {

// The city names, kept together so that the derived names follow them.
constexpr std::string_view kRoyal1 = "Silverhaven";
constexpr std::string_view kRoyal2 = "Ironvale";
constexpr std::string_view kRoyal3 = "Emberfall";
constexpr std::string_view kRoyal4 = "Thornwick";
constexpr std::string_view kRoyal5 = "Frostmere";
constexpr std::string_view kCentral = "Crownreach";
constexpr std::string_view kSixth = "Duskport";

// Built on first call; a function-local static is initialised exactly once, even with concurrent
// callers.
const std::unordered_map<std::string, std::string>& table() {
  static const std::unordered_map<std::string, std::string> t = [] {
    auto portal = [](std::string_view city) { return std::string(city) + " Portal"; };
    return std::unordered_map<std::string, std::string>{
        {"7", std::string(kRoyal1)},
        {"0007", std::string(kRoyal1)},
        {"1002", std::string(kRoyal2)},
        {"2004", std::string(kRoyal3)},
        {"3008", std::string(kRoyal4)},
        {"4002", std::string(kRoyal5)},
        {"3005", std::string(kCentral)},
        {"3003", std::string(kCentral) + " Black Market"},
        {"5003", std::string(kSixth)},
        {"301", portal(kRoyal1)},
        {"1301", portal(kRoyal2)},
        {"2301", portal(kRoyal3)},
        {"3301", portal(kRoyal4)},
        {"4301", portal(kRoyal5)},
    };
  }();
  return t;
}

// The key type is std::string, so the view is copied to look it up.
const std::string* find(std::string_view id) {
  const auto& t = table();
  auto it = t.find(std::string(id));
  return it == t.end() ? nullptr : &it->second;
}


}  // namespace

Resolved Resolve(std::string_view raw) {
  std::string_view id = TrimSpace(raw);
  if (id.empty()) return {};
  if (const auto* name = find(id)) return {*name, true};
  // at > 0 means an id that starts with '@' skips this step instead of looking up an empty prefix.
  if (auto at = id.find('@'); at != std::string_view::npos && at > 0) {
    if (const auto* name = find(id.substr(0, at))) return {*name, true};
  }
  // For an id of only zeros, find_first_not_of gives npos and min clamps it to the size, so "000"
  // becomes empty and is then tried as "0".
  std::string_view unpadded = id.substr(std::min(id.find_first_not_of('0'), id.size()));
  if (unpadded.empty()) unpadded = "0";
  if (const auto* name = find(unpadded)) return {*name, true};
  // Unknown ids come back trimmed, with the second field false.
  return {std::string(id), false};
}

}  // namespace orv::locations
