// What the specs handler needs from the achievement catalog, and the entries
// it produces, so that the handler depends on the view rather than on the
// catalog service behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orv::achievements {

// One decoded character spec: an achievement identifier and its level (1 to
// 255, or 100 for a maxed one).
struct SpecEntry {
  std::string ID;      // "id"
  std::int64_t Level;  // "level"
  bool operator==(const SpecEntry&) const = default;
};
// {"id": ..., "level": ...}, as the account's specs endpoint takes them.
void to_json(nlohmann::json& j, const SpecEntry& e);

// Achievement identifiers by index. Implementations must be safe to call from
// the packet thread while the catalog loads, and must not call back.
class SpecResolver {
 public:
  virtual ~SpecResolver() = default;
  // The identifier at the index; nothing for a negative index or one past the
  // end (every index while the catalog is not loaded).
  virtual std::optional<std::string> IDByIndex(std::int64_t index) const = 0;
  // The catalog's version as the document states it; may be empty.
  virtual std::string Version() const = 0;
};

}  // namespace orv::achievements
