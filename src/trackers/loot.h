// The loot tracker: a rolling log of the items picked up around the local
// player and handed out from party loot chests, with names and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "dispatch/dispatch.h"
#include "items/views.h"
#include "trackers/trackers.h"

namespace orv::trackers {

struct LootRecord {
  WallTime Time;            // "time": when the program saw the pick-up
  std::string Player;       // "player"
  std::string Item;         // "item": the item's name
  std::int64_t Amount = 0;  // "amount"
  std::int64_t Value = 0;   // "value": amount x unit estimate, whole silver
  std::string Source;       // "source"
  std::string Code{};       // "itemCode": the item's unique name, "" when the catalog does not know it

  bool operator==(const LootRecord&) const = default;
};

struct LootSnapshot {
  std::vector<LootRecord> Records;  // "records": newest first

  bool operator==(const LootSnapshot&) const = default;
};

// "time" is RFC 3339 with fractional seconds and the local UTC offset.
void to_json(nlohmann::json& j, const LootRecord& r);
void to_json(nlohmann::json& j, const LootSnapshot& s);

class Loot {
 public:
  static constexpr std::size_t kMaxRecords = 500;
  static constexpr const char* kUnknownPlayer = "Unknown";
  static constexpr const char* kPartyPlayer = "Party";
  static constexpr const char* kChestSource = "party chest";

  // `info` (NopItems() when there is no catalog) and `clock` must outlive the tracker.
  explicit Loot(const items::ItemInfo& info, Clock& clock = SystemClock());
  Loot(const Loot&) = delete;
  Loot& operator=(const Loot&) = delete;

  // Registers OtherGrabbedLoot (277), then PartyLootItems (300).
  void Register(dispatch::Dispatcher& d);

  LootSnapshot Snapshot() const;
  void Clear();

  void OnChange(ChangeCallback fn) { cb_.OnChange(std::move(fn)); }
  void OnFeed(FeedCallback fn) { cb_.OnFeed(std::move(fn)); }

 private:
  void onGrabbed(const ParameterTable& params);
  void onPartyLoot(const ParameterTable& params);
  void add(LootRecord r);

  const items::ItemInfo& info_;
  Clock& clock_;

  mutable Mutex mu_;
  std::deque<LootRecord> records_ GUARDED_BY(mu_);  // oldest first, at most kMaxRecords
  Callbacks cb_;                    // locks itself
};

}  // namespace orv::trackers
