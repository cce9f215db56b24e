// JSON form of the stored records as the page receives them: lowerCamelCase
// keys, times in the stored RFC 3339 text form, booleans as true/false.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "store/store.h"

namespace orv::store {

void to_json(nlohmann::json& j, const Mail& m);
void to_json(nlohmann::json& j, const Trade& t);

}  // namespace orv::store
