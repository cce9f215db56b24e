// The party tracker: the roster of the player's current party, the local
// player's identity from the zone join, and whether an in-world object
// belongs to the party (asked by the combat meter).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread_annotations.h"
#include "dispatch/dispatch.h"
#include "trackers/trackers.h"

namespace orv::trackers {

struct PartyMember {
  std::int64_t ObjectID = 0;  // "objectId"
  std::string Name;           // "name"
  bool IsLocal = false;       // "isLocal"

  bool operator==(const PartyMember&) const = default;
};

// The local player first (when named), then the named members by name.
struct PartySnapshot {
  std::vector<PartyMember> Members;  // "members"

  bool operator==(const PartySnapshot&) const = default;
};

void to_json(nlohmann::json& j, const PartyMember& m);
void to_json(nlohmann::json& j, const PartySnapshot& s);

class Party {
 public:
  Party() = default;
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;

  // Registers events 29, 231, 233, 235, 232, 243, 244, then the Join response.
  // The party must outlive the dispatcher's use of it.
  void Register(dispatch::Dispatcher& d);

  // True for the local player's object ID and for any member's known object ID.
  bool IsPartyMember(std::int64_t objectID) const;
  PartySnapshot Snapshot() const;

  void OnChange(ChangeCallback fn) { cb_.OnChange(std::move(fn)); }
  void OnFeed(FeedCallback fn) { cb_.OnFeed(std::move(fn)); }

 private:
  // Never modified once made; a change stores a new entry.
  struct PartyEntry {
    std::int64_t objectID = 0;  // 0 while not seen
    std::string name;           // empty while not seen
  };

  void onJoin(const ParameterTable& params);
  void onNewCharacter(const ParameterTable& params);
  void onPartyJoined(const ParameterTable& params);
  void onPlayerJoined(const ParameterTable& params);
  void onPlayerLeft(const ParameterTable& params);
  void onDisbanded(const ParameterTable& params);
  void onClusterJoined(const ParameterTable& params);
  void onSetRole(const ParameterTable& params);
  // Adds key to members from known (or empty) unless it is local or present.
  void addFromKnownLocked(const std::string& key) REQUIRES(mu_);

  mutable SharedMutex mu_;
  std::map<std::string, PartyEntry> members_ GUARDED_BY(mu_);  // the current roster by GUID key
  std::map<std::string, PartyEntry> known_ GUARDED_BY(mu_);  // every player seen with a GUID; only grows
  std::string localGuid_ GUARDED_BY(mu_);
  std::string localName_ GUARDED_BY(mu_);
  std::int64_t localObj_ GUARDED_BY(mu_) = 0;
  Callbacks cb_;                               // locks itself
};

}  // namespace orv::trackers
