// JSON form of the session state for the page: Snapshot and Character with
// their lowerCamelCase keys, times as RFC 3339 text in the local zone.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/clock.h"
#include "state/state.h"

namespace orv::state {

// What a missing time is written as: year 1, January 1, midnight UTC.
inline constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";

// RFC 3339 with the local zone offset ("Z" for UTC) and as many fractional
// digits as needed, up to nine: "2027-01-15T08:00:00.25+01:00".
std::string FormatTime(WallTime t);

template <class BasicJson>
void to_json(BasicJson& j, const Snapshot& s) {
  j = BasicJson::object();
  j["serverId"] = s.ServerID;
  j["serverName"] = s.ServerName;
  j["locationId"] = s.LocationID;
  j["locationName"] = s.LocationName;
  j["playerName"] = s.PlayerName;
  j["inGame"] = s.InGame;
  j["hasEncryptedData"] = s.HasEncryptedData;
  j["lastPacket"] = s.LastPacket ? FormatTime(*s.LastPacket) : std::string(kZeroTimeText);
  j["listening"] = s.Listening;
}

template <class BasicJson>
void to_json(BasicJson& j, const Character& c) {
  j = BasicJson::object();
  j["name"] = c.Name;
  j["fame"] = c.Fame;
  j["serverId"] = c.ServerID;
  j["serverName"] = c.ServerName;
  j["at"] = FormatTime(c.At);
}

}  // namespace orv::state
