// JSON form of the configuration for callers that already hold parsed JSON
// (the settings page sends and receives the record as a JSON object).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "common/error.h"
#include "config/config.h"

namespace orv::config {

// The record as an ordered JSON object: every key, in field order.
nlohmann::ordered_json ToJSON(const Config& cfg);

// Decodes the object `j` over `cfg` with the same key rules as the file:
// present keys replace, absent keys and nulls keep, unknown keys are ignored,
// and a key of the wrong type keeps its value and is reported.
std::optional<Error> DecodeOver(const nlohmann::json& j, Config& cfg);

}  // namespace orv::config
