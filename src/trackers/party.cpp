/*
 * Maintains the party roster from game events, keyed by the string GuidKey makes of each GUID.
 * known_ remembers every named player seen, so events that carry only GUIDs can fill in names.
 * members_ holds the current roster, and the Join response records the local player's object ID,
 * GUID and name. Writers lock mu_ exclusively and fire the change callback after unlocking;
 * IsPartyMember and Snapshot take it shared.
 */
#include "trackers/party.h"

#include <algorithm>
#include <mutex>

#include "photon/evcodes_gen.h"
#include "photon/opcodes_gen.h"

namespace orv::trackers {

void to_json(nlohmann::json& j, const PartyMember& m) {
  j = nlohmann::json{{"objectId", m.ObjectID}, {"name", m.Name}, {"isLocal", m.IsLocal}};
}

void to_json(nlohmann::json& j, const PartySnapshot& s) {
  j = nlohmann::json::object();
  j["members"] = s.Members;
}

void Party::Register(dispatch::Dispatcher& d) {
  namespace ev = photon::ev;
  d.OnEvent(ev::NewCharacter, [this](ParameterTable& p) { onNewCharacter(p); });
  d.OnEvent(ev::PartyJoined, [this](ParameterTable& p) { onPartyJoined(p); });
  d.OnEvent(ev::PartyPlayerJoined, [this](ParameterTable& p) { onPlayerJoined(p); });
  d.OnEvent(ev::PartyPlayerLeft, [this](ParameterTable& p) { onPlayerLeft(p); });
  d.OnEvent(ev::PartyDisbanded, [this](ParameterTable& p) { onDisbanded(p); });
  d.OnEvent(ev::PartyOnClusterPartyJoined, [this](ParameterTable& p) { onClusterJoined(p); });
  d.OnEvent(ev::PartySetRoleFlag, [this](ParameterTable& p) { onSetRole(p); });
  d.OnResponse(photon::op::Join,
               [this](std::int16_t, const std::string&, ParameterTable& p) { onJoin(p); });
}

// Each Join overwrites the local identity as received, with no check for empty values.
void Party::onJoin(const ParameterTable& params) {
  auto obj = ParamInt64(params, 0);
  auto guid = GuidKey(params.Get(1));
  auto name = ParamString(params, 2);
  {
    WriterMutexLock lk(mu_);
    localObj_ = obj;
    localGuid_ = std::move(guid);
    localName_ = std::move(name);
  }
  cb_.Change();
}

void Party::onNewCharacter(const ParameterTable& params) {
  auto key = GuidKey(params.Get(7));
  auto name = ParamString(params, 1);
  if (key.empty() || name.empty()) return;
  PartyEntry e{ParamInt64(params, 0), std::move(name)};
  WriterMutexLock lk(mu_);
  // Only refreshes a member already on the roster and never adds one; known_ always takes the new
  // object ID so a later roster event can reuse it.
  if (auto it = members_.find(key); it != members_.end()) it->second = e;
  known_[key] = std::move(e);
}

void Party::onPartyJoined(const ParameterTable& params) {
  auto keys = GuidKeys(params.Get(5));
  auto names = Texts(params.Get(6));
  {
    WriterMutexLock lk(mu_);
    members_.clear();
    // GUIDs and names pair by position up to the shorter array; the roster is rebuilt, so anyone
    // absent here drops out, and entries start with object ID 0.
    for (std::size_t i = 0; i < keys.size() && i < names.size(); ++i) {
      if (keys[i].empty() || names[i].empty()) continue;
      PartyEntry e{0, names[i]};
      members_[keys[i]] = e;
      known_[keys[i]] = std::move(e);
    }
  }
  cb_.Change();
}

void Party::onPlayerJoined(const ParameterTable& params) {
  auto key = GuidKey(params.Get(1));
  auto name = ParamString(params, 2);
  if (key.empty() || name.empty()) return;
  {
    WriterMutexLock lk(mu_);
    PartyEntry e{0, name};
    members_[key] = e;
    known_[key] = std::move(e);
  }
  cb_.Feed("party", name + " joined the party", 1);
  cb_.Change();
}

void Party::onPlayerLeft(const ParameterTable& params) {
  auto key = GuidKey(params.Get(1));
  if (key.empty()) return;
  {
    WriterMutexLock lk(mu_);
    // The player stays in known_, so a later cluster join or role flag can restore the name.
    members_.erase(key);
  }
  cb_.Change();
}

void Party::onDisbanded(const ParameterTable&) {
  {
    WriterMutexLock lk(mu_);
    members_.clear();
  }
  cb_.Change();
}

void Party::addFromKnownLocked(const std::string& key) {
  // The local GUID is skipped because Snapshot lists the local player separately; an unknown key
  // gets an empty entry that Snapshot hides until it is named.
  if (key.empty() || key == localGuid_ || members_.contains(key)) return;
  auto it = known_.find(key);
  members_[key] = it != known_.end() ? it->second : PartyEntry{};
}

void Party::onClusterJoined(const ParameterTable& params) {
  auto keys = GuidKeys(params.Get(0));
  {
    WriterMutexLock lk(mu_);
    for (const auto& key : keys) addFromKnownLocked(key);
  }
  cb_.Change();
}

void Party::onSetRole(const ParameterTable& params) {
  auto key = GuidKey(params.Get(1));
  if (key.empty()) return;
  {
    WriterMutexLock lk(mu_);
    // A role change for the local player returns before the change callback fires.
    if (key == localGuid_) return;
    addFromKnownLocked(key);
  }
  cb_.Change();
}

bool Party::IsPartyMember(std::int64_t objectID) const {
  ReaderMutexLock lk(mu_);
  // Unseen members, and the local player before Join, hold 0, so an objectID of 0 also matches
  // then.
  if (objectID == localObj_) return true;
  return std::ranges::any_of(members_, [&](const auto& kv) { return kv.second.objectID == objectID; });
}

PartySnapshot Party::Snapshot() const {
  PartySnapshot s;
  std::vector<PartyMember> others;
  {
    ReaderMutexLock lk(mu_);
    if (!localName_.empty()) s.Members.push_back({localObj_, localName_, true});
    for (const auto& [key, e] : members_) {
      if (e.name.empty() || e.name == localName_) continue;
      others.push_back({e.objectID, e.name, false});
    }
  }
  std::ranges::sort(others, {}, &PartyMember::Name);
  s.Members.insert(s.Members.end(), others.begin(), others.end());
  return s;
}

}  // namespace orv::trackers
