// The gathering tracker: what the local player harvests and fishes during
// a run, per item with its estimated value, plus elapsed time and silver per
// hour. A run starts at the first gain and restarts after 30 idle minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "dispatch/dispatch.h"
#include "items/views.h"
#include "state/state.h"
#include "trackers/trackers.h"

namespace orv::trackers {

// A run's total for one item; also the snapshot row.
struct GatherItem {
  std::int64_t ItemID = 0;  // "itemId"
  std::string Name;         // "name"
  std::int64_t Amount = 0;  // "amount"
  std::int64_t Value = 0;   // "value": whole silver
  std::string Source;       // "source": "gathering" or "fishing"
  std::string Code{};       // "itemCode": the unique name, "" when the catalog does not know it

  bool operator==(const GatherItem&) const = default;
};

struct GatherSnapshot {
  bool Active = false;              // "active"
  std::int64_t ElapsedSeconds = 0;  // "elapsedSeconds"
  std::int64_t TotalAmount = 0;     // "totalAmount"
  std::int64_t TotalValue = 0;      // "totalValue"
  std::int64_t SilverPerHour = 0;   // "silverPerHour"
  std::vector<GatherItem> Items;    // "items": highest value first

  bool operator==(const GatherSnapshot&) const = default;
};

void to_json(nlohmann::json& j, const GatherItem& g);
void to_json(nlohmann::json& j, const GatherSnapshot& s);

class Gathering {
 public:
  // A gain more than this after the previous one starts a new run.
  static constexpr Duration kIdleLimit = std::chrono::minutes(30);

  // `info` (NopItems() when there is no catalog), `local` (may be null: every
  // harvest then counts) and `clock` must outlive the tracker.
  Gathering(const items::ItemInfo& info, const state::LocalPlayer* local, Clock& clock = SystemClock());
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;

  // Registers HarvestFinished (61), then RewardGranted (265).
  void Register(dispatch::Dispatcher& d);

  GatherSnapshot Snapshot() const;
  // Ends the run and drops its items.
  void Reset();

  void OnChange(ChangeCallback fn) { cb_.OnChange(std::move(fn)); }
  void OnFeed(FeedCallback fn) { cb_.OnFeed(std::move(fn)); }

 private:
  bool isLocal(std::int64_t objectID) const;
  void onHarvest(const ParameterTable& params);
  void onReward(const ParameterTable& params);
  void record(std::int64_t item, std::int64_t quality, std::int64_t amount, const char* source);

  const items::ItemInfo& info_;
  const state::LocalPlayer* local_;
  Clock& clock_;

  mutable Mutex mu_;
  MonoTime started_ GUARDED_BY(mu_){};  // start of the current run
  MonoTime lastAt_ GUARDED_BY(mu_){};  // time of the latest gain
  bool active_ GUARDED_BY(mu_) = false;
  std::map<std::int64_t, GatherItem> items_ GUARDED_BY(mu_);  // by item index
  Callbacks cb_;                           // locks itself
};

}  // namespace orv::trackers
