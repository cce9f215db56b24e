/*
 * Builds a combat meter from dispatched game messages: health changes are summed per causing
 * entity into the current encounter, and fame and silver gains are added to it. An encounter opens
 * on activity and ends once activity comes more than kEncounterGap after its last health change.
 * All meter state is guarded by mu_. Ended encounters are queued under the lock and handed to the
 * end callback only after the lock is released. A separate Pairing object, with its own mutex and
 * reached from timers through a weak pointer, matches each fame gain with the nearest silver gain
 * inside kPairingWindow and reports them together as a DungeonEvent.
 */
#include "trackers/combat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <random>

#include "common/host.h"
#include "dispatch/params.h"
#include "photon/evcodes_gen.h"
#include "photon/opcodes_gen.h"
#include "state/json.h"

namespace orv::trackers {

namespace {

// UTC, to the second: "2027-01-15T08:00:00Z".
std::string utcSeconds(WallTime t) {
  // Floors to whole seconds, so any fraction is dropped and times before the epoch round down.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  const auto tm = host::UtcTime(tt);
  // A time the host cannot convert is written as the zero-time text.
  if (!tm) return "0001-01-01T00:00:00Z";
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &*tm);
  return std::string(buf, n);
}

// A health change as a number: floating point as is, any integer kind converted.
inline std::optional<double> toFloat(const PhotonValue& v) {
  // Any other kind that is not an integer yields nullopt. onHealth then treats the change as 0,
  // and onHealthBatch skips it.
  switch (v.ValueKind()) {
    case photon::Kind::Float32: return static_cast<double>(*std::get_if<float>(&v.v));
    case photon::Kind::Float64: return *std::get_if<double>(&v.v);
    default:
      if (auto i = dispatch::Int64(v)) return static_cast<double>(*i);
      return std::nullopt;
  }
}

// The multiplier of the causer hash: odd, random per process.
const std::uint64_t kEntityHashMul = [] {
  std::random_device rd;
  // Two random_device draws are combined into 64 bits. Forcing the value odd makes multiplication
  // by it a bijection modulo 2^64.
  return ((std::uint64_t{rd()} << 32) ^ rd()) | 1;
}();

// |change| rounded half away from zero; nothing for a change too small to
// count or one that is not a finite number.
inline std::optional<std::int64_t> healthAmount(double change) {
  // Zero, NaN and infinities count for nothing.
  if (change == 0 || !std::isfinite(change)) return std::nullopt;
  const double mag = std::fabs(change);
  // Half away from zero, without a library call or a branch on the fraction;
  // from 2^52 on every double is a whole number already.
  if (mag < 4503599627370496.0) {
    const auto whole = static_cast<std::int64_t>(mag);
    // Example: -12.5 has magnitude 12.5, whole part 12 and fraction 0.5, so the result is 13; 0.4
    // rounds to 0 and is dropped below.
    const std::int64_t rounded = whole + static_cast<std::int64_t>(mag - static_cast<double>(whole) >= 0.5);
    if (rounded < 1) return std::nullopt;
    return rounded;
  }
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  // The maximum of int64 converts to the double 2^63, so this comparison clamps every value the
  // cast below could not hold.
  if (mag >= kMax) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(mag);
}

}  // namespace

void to_json(nlohmann::json& j, const CombatParticipant& p) {
  j = nlohmann::json{{"name", p.Name},
                     {"damageDealt", p.DamageDealt},
                     {"healingDone", p.HealingDone},
                     {"dps", p.DPS},
                     {"isParty", p.IsParty}};
}

void to_json(nlohmann::json& j, const CombatEncounter& e) {
  j = nlohmann::json{{"number", e.Number}, {"durationSeconds", e.DurationSeconds},
                     {"active", e.Active}, {"fame", e.Fame},
                     {"silver", e.Silver}, {"participants", e.Participants},
                     {"zone", e.Zone},     {"startedAt", state::FormatTime(e.StartedAt)}};
}

void to_json(nlohmann::json& j, const CombatSnapshot& s) {
  j = nlohmann::json::object();
  j["encounters"] = s.Encounters;
}

void to_json(nlohmann::json& j, const DungeonEvent& e) {
  j = nlohmann::json{{"fame", e.Fame}, {"silver", e.Silver}, {"at", utcSeconds(e.At)}};
}

inline Combat::EntityAgg& Combat::EntityTable::operator[](std::int64_t id) {
  // Open addressing with linear probing, kept at most three quarters full, so the probe always
  // reaches a free slot. An empty table grows to 16 slots. The check also runs on lookups of
  // existing IDs: with 16 slots and 12 used, (12+1)*4 = 52 > 48 doubles the table. The mask is
  // read after any growth.
  if ((used_ + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t mask = slots_.size() - 1;
  // The start slot is the top log2(size) bits of the product, given by shift_.
  for (std::size_t i = (static_cast<std::uint64_t>(id) * kEntityHashMul) >> shift_;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.used && s.id == id) return s.agg;
    if (!s.used) {
      s.used = true;
      s.id = id;
      ++used_;
      return s.agg;
    }
  }
}

void Combat::EntityTable::grow() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 16 : slots_.size() * 2));
  // For 16 slots, shift_ is 60, leaving 4 index bits.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
  used_ = 0;
  for (const Slot& s : old) {
    // Reinsertion counts used_ again. The new table is at most 3/8 full, so this never grows it
    // again.
    if (s.used) (*this)[s.id] = s.agg;
  }
}

// pair_ is shared so that pending fame timers can hold it weakly and do nothing once this object
// is gone.
Combat::Combat(const Party* party, Clock& clock)
    : party_(party), clock_(clock), pair_(std::make_shared<Pairing>()) {}

void Combat::Register(dispatch::Dispatcher& d) {
  namespace ev = photon::ev;
  d.OnEvent(ev::NewCharacter, [this](ParameterTable& p) { onNewCharacter(p); });
  d.OnEvent(ev::NewMob, [this](ParameterTable& p) { onNewMob(p); });
  d.OnEvent(ev::HealthUpdate, [this](ParameterTable& p) { onHealth(p); });
  d.OnEvent(ev::HealthUpdates, [this](ParameterTable& p) { onHealthBatch(p); });
  d.OnEvent(ev::UpdateFame, [this](ParameterTable& p) { onFame(p); });
  d.OnEvent(ev::TakeSilver, [this](ParameterTable& p) { onSilver(p); });
  // The response's code and message are ignored; only the parameters are used.
  d.OnResponse(photon::op::Join,
               [this](std::int16_t, const std::string&, ParameterTable& p) { onJoin(p); });
}

void Combat::OnDungeonEvent(DungeonCallback fn) {
  // Held as a shared pointer to const so that readers copy it under the lock and call it outside.
  // An empty fn stops both the queuing of silver hits and the scheduling of fame timers.
  auto p = fn ? std::make_shared<const DungeonCallback>(std::move(fn)) : nullptr;
  MutexLock lk(pair_->mu);
  pair_->onDungeon = std::move(p);
}

void Combat::onNewCharacter(const ParameterTable& params) {
  auto id = ParamInt64(params, 0);
  auto name = ParamString(params, 1);
  // A zero ID or an empty name is ignored; otherwise the name replaces any earlier one.
  if (id == 0 || name.empty()) return;
  MutexLock lk(mu_);
  names_[id] = std::move(name);
}

void Combat::onNewMob(const ParameterTable& params) {
  auto id = ParamInt64(params, 0);
  if (id == 0) return;
  MutexLock lk(mu_);
  // A mob only gets a placeholder name when the ID has none yet, so it never overwrites a known
  // name.
  if (names_.contains(id)) return;
  names_.emplace(id, "Mob " + Itoa(ParamInt64(params, 1)));
}

// The local player's object ID and name, as a character sighting would give
// them; the name replaces whatever the ID was called before.
void Combat::onJoin(const ParameterTable& params) {
  auto id = ParamInt64(params, 0);
  auto name = ParamString(params, 2);
  if (id == 0 || name.empty()) return;
  MutexLock lk(mu_);
  names_[id] = std::move(name);
}

void Combat::OnEncounterEnd(EncounterEndCallback fn) {
  auto p = fn ? std::make_shared<const EncounterEndCallback>(std::move(fn)) : nullptr;
  MutexLock lk(mu_);
  // While no callback is set, endActiveLocked records nothing. Encounters that end before a
  // callback is set are therefore never delivered.
  onEnd_ = std::move(p);
}

// Called once for each new encounter to record its zone; when no source is set, Zone stays empty.
void Combat::SetZoneSource(std::function<std::string()> fn) { zoneOf_ = std::move(fn); }

void Combat::endActiveLocked() {
  // The ended flag makes this idempotent, so an encounter is reported at most once. Its meter is
  // taken at this moment.
  if (active_ == nullptr || active_->ended) return;
  active_->ended = true;
  if (onEnd_ == nullptr) return;
  EndedEncounter rec{active_->startedWall, active_->zone, meterLocked(*active_)};
  ended_.push_back(std::move(rec));
}

void Combat::deliverEnded(std::vector<EndedEncounter> ended) {
  if (ended.empty()) return;
  // The callback is copied under mu_ and run without holding it.
  std::shared_ptr<const EncounterEndCallback> fn;
  {
    MutexLock lk(mu_);
    fn = onEnd_;
  }
  if (!fn) return;
  for (const auto& e : ended) (*fn)(e);
}

void Combat::EndActive() {
  std::vector<EndedEncounter> ended;
  {
    MutexLock lk(mu_);
    endActiveLocked();
    // The ended encounter stays in encs_ as history.
    active_ = nullptr;  // later activity opens a new encounter
    ended = takeEndedLocked();
  }
  deliverEnded(std::move(ended));
}

Combat::Encounter& Combat::ensureEncounterLocked(MonoTime now) {
  // Only a health change moves lastAt on an existing encounter. Fame and silver add to it but do
  // not keep it open.
  if (active_ != nullptr && now - active_->lastAt <= kEncounterGap) return *active_;
  endActiveLocked();
  Encounter& e = encs_.emplace_back();
  e.number = nextNum_++;
  e.started = e.lastAt = now;
  e.startedWall = clock_.Now();
  if (zoneOf_) e.zone = zoneOf_();
  if (encs_.size() > kEncounterHistory) encs_.pop_front();  // never the new one
  active_ = &encs_.back();
  return *active_;
}

// A change that counts opens or extends the encounter; e caches it for the
// other changes of the same message.
inline void Combat::applyHealthLocked(Encounter*& e, std::int64_t causer, MonoTime now, double change) {
  auto amount = healthAmount(change);
  if (!amount) return;
  // Only the first counting change of a message touches lastAt; every change in the message shares
  // the same now.
  if (e == nullptr) {
    e = &ensureEncounterLocked(now);
    e->lastAt = now;
  }
  EntityAgg& agg = e->byEntity[causer];
  // A negative change is damage credited to the causer, and a positive one is healing. Both
  // saturate instead of overflowing.
  if (change < 0) {
    agg.damage = AddSat(agg.damage, *amount);
  } else {
    agg.healing = AddSat(agg.healing, *amount);
  }
}

void Combat::onHealth(const ParameterTable& params) {
  // A change that is not a number becomes 0, which healthAmount ignores; listeners are still
  // notified.
  double change = toFloat(params.Get(2)).value_or(0);
  auto causer = ParamInt64(params, 6);
  auto now = clock_.Monotonic();
  std::vector<EndedEncounter> ended;
  {
    MutexLock lk(mu_);
    Encounter* e = nullptr;
    applyHealthLocked(e, causer, now, change);
    ended = takeEndedLocked();
  }
  deliverEnded(std::move(ended));
  cb_.Change();
}

// Walks both lists in place: the i-th change that is a number pairs with the
// i-th causer that is an integer (entity 0 once the causers run out).
void Combat::onHealthBatch(const ParameterTable& params) {
  // Example: changes [-10, "x", 5] with causers [7, null, 9]: -10 goes to 7, "x" is skipped
  // without using a causer, and 5 skips null and goes to 9.
  const auto* changes = params.Get(2).Get<photon::ValueList>();
  const auto* causers = params.Get(6).Get<photon::ValueList>();
  std::vector<EndedEncounter> ended;
  if (changes != nullptr && !changes->empty()) {
    auto now = clock_.Monotonic();
    // Value-initialised iterators compare equal, so without causers every change goes to entity 0.
    auto next = causers != nullptr ? causers->begin() : photon::ValueList::const_iterator{};
    auto end = causers != nullptr ? causers->end() : photon::ValueList::const_iterator{};
    // One lock for the whole batch keeps a message in a single encounter.
    MutexLock lk(mu_);
    Encounter* e = nullptr;
    for (const PhotonValue& v : *changes) {
      auto change = toFloat(v);
      if (!change) continue;
      std::int64_t causer = 0;
      while (next != end) {
        auto id = dispatch::Int64(*next++);
        if (id) {
          causer = *id;
          break;
        }
      }
      applyHealthLocked(e, causer, now, *change);
    }
    ended = takeEndedLocked();
  }
  deliverEnded(std::move(ended));
  cb_.Change();
}

void Combat::onFame(const ParameterTable& params) {
  // Integer division drops the remainder, so a total below one kCurrencyScale unit is ignored.
  auto fame = AddSat(ParamInt64(params, 2), ParamInt64(params, 10)) / kCurrencyScale;
  if (fame <= 0) return;
  auto now = clock_.Monotonic();
  auto wall = clock_.Now();
  std::vector<EndedEncounter> ended;
  {
    MutexLock lk(mu_);
    Encounter& e = ensureEncounterLocked(now);
    e.fame = AddSat(e.fame, fame);
    ended = takeEndedLocked();
  }
  deliverEnded(std::move(ended));
  cb_.Change();
  cb_.Feed("dungeon", "fame +" + Itoa(fame), fame);

  bool pairingOn = false;
  {
    MutexLock lk(pair_->mu);
    pairingOn = pair_->onDungeon != nullptr;
  }
  if (!pairingOn) return;
  // The timer runs after the window has passed, so silver arriving up to kPairingWindow after the
  // fame can still pair with it.
  clock_.AfterFunc(kPairingWindow, [weak = std::weak_ptr<Pairing>(pair_), fame, now, wall] {
    if (auto p = weak.lock()) resolveFame(*p, fame, now, wall);
  });
}

void Combat::onSilver(const ParameterTable& params) {
  auto silver = ParamInt64(params, 3) / kCurrencyScale;
  if (silver <= 0) return;
  auto now = clock_.Monotonic();
  std::vector<EndedEncounter> ended;
  {
    MutexLock lk(mu_);
    Encounter& e = ensureEncounterLocked(now);
    e.silver = AddSat(e.silver, silver);
    ended = takeEndedLocked();
  }
  deliverEnded(std::move(ended));
  cb_.Change();
  cb_.Feed("dungeon", "silver +" + Itoa(silver), silver);

  MutexLock lk(pair_->mu);
  if (pair_->onDungeon == nullptr) return;
  // Silver is queued only while a dungeon callback is set. Pruning here keeps the queue from
  // growing while no fame arrives.
  pair_->pendSilver.push_back(SilverHit{now, silver, false});
  prunePendSilver(pair_->pendSilver, now);
}

// Picks the unpaired hit nearest in time on either side, within the window; on a tie, the earlier
// entry in the list wins. Example: fame at 10s with hits at 9s and 12s picks 9s. With no match,
// the event is still reported with silver 0.
void Combat::resolveFame(Pairing& p, std::int64_t fame, MonoTime at, WallTime atWall) {
  std::int64_t silver = 0;
  std::shared_ptr<const DungeonCallback> fn;
  {
    MutexLock lk(p.mu);
    SilverHit* best = nullptr;
    Duration bestDiff{};
    for (SilverHit& h : p.pendSilver) {
      if (h.paired) continue;
      Duration diff = h.at > at ? h.at - at : at - h.at;
      if (diff > kPairingWindow) continue;
      if (best == nullptr || diff < bestDiff) {
        best = &h;
        bestDiff = diff;
      }
    }
    if (best != nullptr) {
      silver = best->amount;
      best->paired = true;
    }
    // Pruning is measured from the fame's time, not from when the timer fires.
    prunePendSilver(p.pendSilver, at);
    fn = p.onDungeon;
  }
  if (fn) (*fn)(DungeonEvent{fame, silver, atWall});
}

void Combat::prunePendSilver(std::vector<SilverHit>& pend, MonoTime now) {
  // A hit stamped after now gives a negative age and is kept.
  std::erase_if(pend, [now](const SilverHit& h) { return h.paired || now - h.at > kPendingLifetime; });
}

CombatEncounter Combat::meterLocked(const Encounter& e) const {
  // The duration is at least one second, so DPS never divides by zero: 600 damage in 0.3s counts
  // as 1s, giving 600 DPS. DurationSeconds truncates the real value.
  double duration = std::max(1.0, std::chrono::duration<double>(e.lastAt - e.started).count());
  CombatEncounter ce;
  ce.Number = e.number;
  ce.DurationSeconds = static_cast<std::int64_t>(duration);
  // Only the current encounter counts as active, and only until it ends.
  ce.Active = &e == active_ && !e.ended;
  ce.Fame = e.fame;
  ce.Silver = e.silver;
  ce.Zone = e.zone;
  ce.StartedAt = e.startedWall;
  ce.Participants.reserve(e.byEntity.size());
  const auto* names = &names_;  // read in the callback, which runs under this lock
  e.byEntity.forEach([&](std::int64_t id, const EntityAgg& agg) {
    if (agg.damage == 0 && agg.healing == 0) return;
    CombatParticipant& p = ce.Participants.emplace_back();
    auto name = names->find(id);
    // An entity without a usable name appears as "entity:" followed by its ID.
    p.Name = name != names->end() && !name->second.empty() ? name->second : "entity:" + Itoa(id);
    p.DamageDealt = agg.damage;
    p.HealingDone = agg.healing;
    p.DPS = static_cast<double>(agg.damage) / duration;
    p.IsParty = party_ != nullptr && party_->IsPartyMember(id);
  });
  // Equal damage falls back to the name so that the order does not flicker.
  std::sort(ce.Participants.begin(), ce.Participants.end(),
            [](const CombatParticipant& a, const CombatParticipant& b) {
              if (a.DamageDealt != b.DamageDealt) return a.DamageDealt > b.DamageDealt;
              return a.Name < b.Name;
            });
  return ce;
}

CombatSnapshot Combat::Snapshot() const {
  CombatSnapshot out;
  MutexLock lk(mu_);
  out.Encounters.reserve(encs_.size());
  // Newest first; each meter is rebuilt on every call.
  for (auto it = encs_.rbegin(); it != encs_.rend(); ++it) out.Encounters.push_back(meterLocked(*it));
  return out;
}

void Combat::Reset() {
  std::vector<EndedEncounter> ended;
  {
    MutexLock lk(mu_);
    // The active encounter is ended first, so its end callback still fires before the history is
    // cleared. Numbering restarts at 1, and pairing state is left alone.
    endActiveLocked();
    ended = takeEndedLocked();
    encs_.clear();
    active_ = nullptr;
    nextNum_ = 1;
  }
  deliverEnded(std::move(ended));
  cb_.Change();
}

}  // namespace orv::trackers
