// The combat tracker: a damage meter split into encounters by idle time, with
// the fame and silver earned in each, and dungeon results that pair each fame
// gain with the silver gained around the same moment.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "dispatch/dispatch.h"
#include "trackers/party.h"
#include "trackers/trackers.h"

namespace orv::trackers {

struct CombatParticipant {
  std::string Name;              // "name"
  std::int64_t DamageDealt = 0;  // "damageDealt"
  std::int64_t HealingDone = 0;  // "healingDone"
  double DPS = 0;                // "dps"
  bool IsParty = false;          // "isParty"

  bool operator==(const CombatParticipant&) const = default;
};

struct CombatEncounter {
  std::int64_t Number = 0;           // "number"
  std::int64_t DurationSeconds = 0;  // "durationSeconds"
  bool Active = false;               // "active"
  std::int64_t Fame = 0;             // "fame"
  std::int64_t Silver = 0;           // "silver"
  std::vector<CombatParticipant> Participants;  // "participants": by damage, highest first
  std::string Zone;                  // "zone": where it began ("" when unknown)
  WallTime StartedAt;                // "startedAt": its first activity

  bool operator==(const CombatEncounter&) const = default;
};

// Encounters newest first.
struct CombatSnapshot {
  std::vector<CombatEncounter> Encounters;  // "encounters"

  bool operator==(const CombatSnapshot&) const = default;
};

// One fame gain with the silver paired to it.
struct DungeonEvent {
  std::int64_t Fame = 0;    // "fame"
  std::int64_t Silver = 0;  // "silver"
  WallTime At;              // "at": when the fame arrived (UTC, RFC 3339 to the second)

  bool operator==(const DungeonEvent&) const = default;
};

void to_json(nlohmann::json& j, const CombatParticipant& p);
void to_json(nlohmann::json& j, const CombatEncounter& e);
void to_json(nlohmann::json& j, const CombatSnapshot& s);
void to_json(nlohmann::json& j, const DungeonEvent& e);

using DungeonCallback = std::function<void(const DungeonEvent&)>;

// An encounter that has ended: a newer one replaced it, the meter was reset
// or the program stops.
struct EndedEncounter {
  WallTime StartedAt;        // wall time of its first activity
  std::string Zone;          // where it began (the zone source's answer then)
  CombatEncounter Meter;     // as the snapshot shows it, Active false
};
using EncounterEndCallback = std::function<void(const EndedEncounter&)>;

// Timing rules of the meter and the pairing.
inline constexpr Duration kEncounterGap = std::chrono::seconds(7);
inline constexpr std::size_t kEncounterHistory = 50;
inline constexpr Duration kPairingWindow = std::chrono::seconds(2);
inline constexpr Duration kPendingLifetime = 2 * kPairingWindow;
inline constexpr std::int64_t kCurrencyScale = 10000;

class Combat {
 public:
  // party may be null (no one is flagged); both must outlive the tracker's use.
  explicit Combat(const Party* party, Clock& clock = SystemClock());
  Combat(const Combat&) = delete;
  Combat& operator=(const Combat&) = delete;

  // Registers events 29, 123, 6, 7, 82, 62, in this order, then the Join
  // response (the game never announces the local player as a new character,
  // so the player's own row is named from the zone join).
  void Register(dispatch::Dispatcher& d);

  CombatSnapshot Snapshot() const;
  // Forgets the encounters; names and pending silver stay.
  void Reset();

  // While none is set, fame is not paired and silver is not kept for pairing.
  // Called on a timer thread, 2 s after each fame gain.
  void OnDungeonEvent(DungeonCallback fn);
  // Set once, before Register: called with every encounter that ends, on the
  // thread of the message that ended it, no lock held.
  void OnEncounterEnd(EncounterEndCallback fn);
  // Set once, before Register: names the zone when an encounter opens. It is
  // called with the tracker's lock held (lock order: combat, then state).
  void SetZoneSource(std::function<std::string()> fn);
  // Ends the active encounter now (the program stops) and reports it.
  void EndActive();
  void OnChange(ChangeCallback fn) { cb_.OnChange(std::move(fn)); }
  void OnFeed(FeedCallback fn) { cb_.OnFeed(std::move(fn)); }

 private:
  struct EntityAgg {
    std::int64_t damage = 0;
    std::int64_t healing = 0;
  };
  // Damage and healing per causer: open addressing with linear probing, the
  // id hashed by multiplying with a random odd number of the process (ids
  // come off the wire), grown at three quarters full. Every health change
  // finds its row here.
  class EntityTable {
   public:
    inline EntityAgg& operator[](std::int64_t id);  // defined where it is used, in combat.cpp
    std::size_t size() const { return used_; }
    template <class F>
    void forEach(F&& f) const {
      for (const Slot& s : slots_) {
        if (s.used) f(s.id, s.agg);
      }
    }

   private:
    struct Slot {
      std::int64_t id = 0;
      EntityAgg agg;
      bool used = false;
    };
    void grow();
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    unsigned shift_ = 64;  // 64 - log2(slots_.size())
  };
  struct Encounter {
    std::int64_t number = 0;
    MonoTime started;
    MonoTime lastAt;
    WallTime startedWall;
    std::string zone;
    bool ended = false;
    std::int64_t fame = 0;
    std::int64_t silver = 0;
    EntityTable byEntity;
  };
  struct SilverHit {
    MonoTime at;
    std::int64_t amount = 0;
    bool paired = false;
  };
  // The pairing side lives apart, so that a timer still pending when the
  // tracker goes away finds it gone instead of touching freed memory.
  struct Pairing {
    Mutex mu;
    std::vector<SilverHit> pendSilver GUARDED_BY(mu);  // in arrival order
    std::shared_ptr<const DungeonCallback> onDungeon GUARDED_BY(mu);
  };

  void onNewCharacter(const ParameterTable& params);
  void onNewMob(const ParameterTable& params);
  void onJoin(const ParameterTable& params);
  void onHealth(const ParameterTable& params);
  void onHealthBatch(const ParameterTable& params);
  void onFame(const ParameterTable& params);
  void onSilver(const ParameterTable& params);

  Encounter& ensureEncounterLocked(MonoTime now) REQUIRES(mu_);
  CombatEncounter meterLocked(const Encounter& e) const REQUIRES(mu_);
  // Ends the active encounter, keeping its record for delivery when someone listens.
  void endActiveLocked() REQUIRES(mu_);
  // Hands the ended encounters to the callback; called with mu_ released.
  void deliverEnded(std::vector<EndedEncounter> ended);
  std::vector<EndedEncounter> takeEndedLocked() REQUIRES(mu_) {
    std::vector<EndedEncounter> out;
    if (!ended_.empty()) out.swap(ended_);
    return out;
  }
  void applyHealthLocked(Encounter*& e, std::int64_t causer, MonoTime now, double change) REQUIRES(mu_);
  static void resolveFame(Pairing& p, std::int64_t fame, MonoTime at, WallTime atWall);
  static void prunePendSilver(std::vector<SilverHit>& pend, MonoTime now);

  const Party* party_;  // set at construction
  Clock& clock_;

  mutable Mutex mu_;
  std::unordered_map<std::int64_t, std::string> names_ GUARDED_BY(mu_);  // never cleared
  std::deque<Encounter> encs_ GUARDED_BY(mu_);  // oldest first, at most 50
  Encounter* active_ GUARDED_BY(mu_) = nullptr;  // always encs_.back() when set
  std::int64_t nextNum_ GUARDED_BY(mu_) = 1;
  std::vector<EndedEncounter> ended_ GUARDED_BY(mu_);  // waiting for delivery
  std::shared_ptr<const EncounterEndCallback> onEnd_ GUARDED_BY(mu_);
  std::function<std::string()> zoneOf_;                 // set before Register

  std::shared_ptr<Pairing> pair_;  // set at construction; locks itself (never together with mu_)
  Callbacks cb_;                   // locks itself
};

}  // namespace orv::trackers
