/*
 * Keeps a bounded log of loot. onGrabbed and onPartyLoot turn each pick-up into a LootRecord
 * stamped with wall-clock time and priced from the catalog. add appends it under mu_, drops the
 * oldest past kMaxRecords, then reports it to the feed and change callbacks with the lock
 * released. Snapshot hands back the log newest first.
 */
#include "trackers/loot.h"

#include "dispatch/params.h"
#include "photon/evcodes_gen.h"
#include "state/json.h"

namespace orv::trackers {

void to_json(nlohmann::json& j, const LootRecord& r) {
  j = nlohmann::json{{"time", state::FormatTime(r.Time)}, {"player", r.Player}, {"item", r.Item},
                     {"amount", r.Amount}, {"value", r.Value}, {"source", r.Source},
                     {"itemCode", r.Code}};
}

void to_json(nlohmann::json& j, const LootSnapshot& s) {
  j = nlohmann::json::object();
  j["records"] = s.Records;
}

Loot::Loot(const items::ItemInfo& info, Clock& clock) : info_(info), clock_(clock) {}

void Loot::Register(dispatch::Dispatcher& d) {
  d.OnEvent(photon::ev::OtherGrabbedLoot, [this](ParameterTable& p) { onGrabbed(p); });
  d.OnEvent(photon::ev::PartyLootItems, [this](ParameterTable& p) { onPartyLoot(p); });
}

void Loot::onGrabbed(const ParameterTable& params) {
  // When parameter 3 holds a bool true the whole event is skipped; a missing or non-bool value
  // lets it through.
  if (const auto* flag = params.Get(3).Get<bool>(); flag && *flag) return;
  auto item = ValueInt64(params.Get(4));
  if (item <= 0) return;
  auto amount = ParamInt64(params, 5);
  auto player = ParamString(params, 2);
  if (player.empty()) player = kUnknownPlayer;
  auto when = clock_.Now();
  // Single pick-ups are always valued at quality 1; Source is the string in parameter 1.
  auto unit = ItemValue(info_, item, 1);
  add({when, std::move(player), ItemName(info_, item), amount, MulSat(amount, unit), ParamString(params, 1),
       ItemCode(info_, item)});
}

void Loot::onPartyLoot(const ParameterTable& params) {
  auto itemList = dispatch::Int64Slice(params.Get(2));
  auto qualities = dispatch::Int64Slice(params.Get(4));
  auto amounts = dispatch::Int64Slice(params.Get(9));
  auto names = Texts(params.Get(10));
  for (std::size_t i = 0; i < itemList.size(); ++i) {
    auto item = itemList[i];
    if (item <= 0) continue;
    // The arrays are read in parallel by position, and a row beyond a shorter array falls back to
    // quality 1, amount 1 or kPartyPlayer: three items with two amounts give the third amount 1.
    std::int64_t quality = i < qualities.size() && qualities[i] > 0 ? qualities[i] : 1;
    std::int64_t amount = i < amounts.size() ? amounts[i] : 1;
    std::string player = i < names.size() && !names[i].empty() ? names[i] : kPartyPlayer;
    auto when = clock_.Now();
    auto unit = ItemValue(info_, item, quality);
    add({when, std::move(player), ItemName(info_, item), amount, MulSat(amount, unit), kChestSource,
         ItemCode(info_, item)});
  }
}

void Loot::add(LootRecord r) {
  // The feed values are copied first because r is moved into the deque.
  auto detail = r.Player + ": " + r.Item;
  auto amount = r.Amount;
  auto code = r.Code;
  {
    MutexLock lk(mu_);
    records_.push_back(std::move(r));
    while (records_.size() > kMaxRecords) records_.pop_front();
  }
  cb_.Feed("loot", detail, amount, code);
  cb_.Change();
}

LootSnapshot Loot::Snapshot() const {
  LootSnapshot s;
  MutexLock lk(mu_);
  s.Records.assign(records_.rbegin(), records_.rend());
  return s;
}

void Loot::Clear() {
  {
    MutexLock lk(mu_);
    records_.clear();
  }
  cb_.Change();
}

}  // namespace orv::trackers
