/*
 * Counts what the local player harvests and fishes into one run, keyed by item index, and values
 * each gain with the catalog's estimate. Register routes the two events to onHarvest and onReward.
 * Those handlers filter the message and pass the item, quality 1 and the amount to record. record
 * starts or restarts the run under mu_, adds to the item's totals, then fires the feed and change
 * callbacks after releasing the lock. Snapshot copies the rows, sums them and derives silver per
 * hour from monotonic elapsed time.
 */
#include "trackers/gathering.h"

#include <algorithm>

#include "photon/evcodes_gen.h"

namespace orv::trackers {

void to_json(nlohmann::json& j, const GatherItem& g) {
  j = nlohmann::json{{"itemId", g.ItemID}, {"name", g.Name},     {"amount", g.Amount},
                     {"value", g.Value},   {"source", g.Source}, {"itemCode", g.Code}};
}

void to_json(nlohmann::json& j, const GatherSnapshot& s) {
  j = nlohmann::json::object();
  j["active"] = s.Active;
  j["elapsedSeconds"] = s.ElapsedSeconds;
  j["totalAmount"] = s.TotalAmount;
  j["totalValue"] = s.TotalValue;
  j["silverPerHour"] = s.SilverPerHour;
  j["items"] = s.Items;
}

Gathering::Gathering(const items::ItemInfo& info, const state::LocalPlayer* local, Clock& clock)
    : info_(info), local_(local), clock_(clock) {}

void Gathering::Register(dispatch::Dispatcher& d) {
  d.OnEvent(photon::ev::HarvestFinished, [this](ParameterTable& p) { onHarvest(p); });
  d.OnEvent(photon::ev::RewardGranted, [this](ParameterTable& p) { onReward(p); });
}

// Every object counts when there is no local-player source, or while UserObjectID yields no ID.
bool Gathering::isLocal(std::int64_t objectID) const {
  if (local_ == nullptr) return true;
  auto id = local_->UserObjectID();
  return !id || *id == objectID;
}

void Gathering::onHarvest(const ParameterTable& params) {
  if (!isLocal(ParamInt64(params, 0))) return;
  auto item = ParamInt64(params, 4);
  // The amount is parameters 5, 6 and 7 added with AddSat; a harvest whose item index or total is
  // 0 or less is dropped.
  auto amount = AddSat(AddSat(ParamInt64(params, 5), ParamInt64(params, 6)), ParamInt64(params, 7));
  if (item > 0 && amount > 0) record(item, 1, amount, "gathering");
}

void Gathering::onReward(const ParameterTable& params) {
  auto item = ValueInt64(params.Get(1));
  auto amount = ValueInt64(params.Get(3));
  if (item > 0 && amount > 0) record(item, 1, amount, "fishing");
}

void Gathering::record(std::int64_t item, std::int64_t quality, std::int64_t amount, const char* source) {
  std::string name, code;
  {
    MutexLock lk(mu_);
    auto now = clock_.Monotonic();
    // A run starts at the first gain, or anew when the gap since the last gain exceeds kIdleLimit:
    // gains at minute 0 and minute 31 leave a run holding only the second.
    if (!active_ || now - lastAt_ > kIdleLimit) {
      started_ = now;
      items_.clear();
      active_ = true;
    }
    lastAt_ = now;
    auto unit = ItemValue(info_, item, quality);
    auto it = items_.find(item);
    if (it == items_.end()) {
      // The first gain of an item fixes its Name, Code and Source for the run.
      it = items_.emplace(item, GatherItem{item, ItemName(info_, item), 0, 0, source, ItemCode(info_, item)}).first;
    }
    it->second.Amount = AddSat(it->second.Amount, amount);
    it->second.Value = AddSat(it->second.Value, MulSat(amount, unit));
    name = it->second.Name;
    code = it->second.Code;
  }
  cb_.Feed("gather", name, amount, code);
  cb_.Change();
}

GatherSnapshot Gathering::Snapshot() const {
  GatherSnapshot s;
  MutexLock lk(mu_);
  if (!active_) return s;
  s.Active = true;
  // Elapsed time runs to now, not to the last gain, so the rate keeps falling while idle.
  auto elapsed = clock_.Monotonic() - started_;
  s.ElapsedSeconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  s.Items.reserve(items_.size());
  for (const auto& [index, g] : items_) {
    s.Items.push_back(g);
    s.TotalAmount = AddSat(s.TotalAmount, g.Amount);
    s.TotalValue = AddSat(s.TotalValue, g.Value);
  }
  double hours = std::chrono::duration<double, std::ratio<3600>>(elapsed).count();
  if (hours > 0) {
    // Clamped: a huge value over a tiny elapsed time must not overflow the conversion.
    double perHour = static_cast<double>(s.TotalValue) / hours;
    constexpr double kLimit = 9.2e18;
    s.SilverPerHour = static_cast<std::int64_t>(std::clamp(perHour, -kLimit, kLimit));
  }
  // Stable, so items of equal value keep item-index order.
  std::ranges::stable_sort(s.Items, std::ranges::greater{}, &GatherItem::Value);
  return s;
}

void Gathering::Reset() {
  {
    MutexLock lk(mu_);
    active_ = false;
    items_.clear();
  }
  cb_.Change();
}

}  // namespace orv::trackers
