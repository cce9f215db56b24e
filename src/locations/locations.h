// The market locations the client knows: the game's location IDs of the
// cities, their black market and portal towns, with their display names.
// The table is constant and safe to read from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orv::locations {

struct Resolved {
  std::string Name;    // the display name; the trimmed ID when not known
  bool Known = false;  // whether the ID names a known market location
};

// Looks a location ID up: white space around it is ignored; an ID such as
// "3005@island" resolves by the part before the at sign, and "0301" by the
// ID without its leading zeros.
Resolved Resolve(std::string_view id);

}  // namespace orv::locations
