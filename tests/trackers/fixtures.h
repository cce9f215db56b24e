// Test helpers for the trackers: building parameter tables, a catalog with
// set names and values, and a recorder of feed and change callbacks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "items/views.h"
#include "photon/value.h"
#include "trackers/trackers.h"

namespace orv::trackers::testing {

using photon::ParameterTable;
using photon::PhotonValue;
using photon::ValueList;

inline ParameterTable Params(std::initializer_list<std::pair<std::uint8_t, PhotonValue>> entries) {
  ParameterTable t;
  for (const auto& [k, v] : entries) t.Set(k, v);
  return t;
}

inline PhotonValue Guid(std::initializer_list<std::uint8_t> bytes) { return photon::Bytes(bytes); }

inline PhotonValue List(std::initializer_list<PhotonValue> items) { return ValueList(items); }

inline PhotonValue Text(const char* s) { return std::string(s); }

// A catalog whose entries tests set directly; EMV falls back to quality 1
// like the real one.
class FakeItems final : public items::ItemInfo {
 public:
  void Set(std::int64_t index, std::string display, std::string unique = {}) {
    std::lock_guard lk(mu_);
    names_[index] = {std::move(display), std::move(unique)};
  }
  void SetEMV(std::int64_t index, std::int64_t quality, std::int64_t value) {
    std::lock_guard lk(mu_);
    emv_[{index, quality}] = value;
  }
  std::optional<std::string> UniqueName(std::int64_t index) const override {
    std::lock_guard lk(mu_);
    auto it = names_.find(index);
    if (it == names_.end()) return std::nullopt;
    return it->second.second;
  }
  std::optional<std::string> DisplayName(std::int64_t index) const override {
    std::lock_guard lk(mu_);
    auto it = names_.find(index);
    if (it == names_.end()) return std::nullopt;
    return it->second.first;
  }
  std::optional<std::int64_t> EMV(std::int64_t index, std::int64_t quality) const override {
    std::lock_guard lk(mu_);
    if (auto it = emv_.find({index, quality}); it != emv_.end()) return it->second;
    if (auto it = emv_.find({index, 1}); it != emv_.end()) return it->second;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, std::pair<std::string, std::string>> names_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> emv_;
};

// Records the callbacks of one tracker in the order they came: a feed entry
// as "feed <kind>|<detail>|<count>" (and "|<item>" when it names an item), a
// change as "change".
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::tuple<std::string, std::string, std::int64_t>> feeds;

  template <class Tracker>
  void Attach(Tracker& t) {
    t.OnFeed([this](const std::string& kind, const std::string& detail, std::int64_t count, const std::string& item) {
      feeds.emplace_back(kind, detail, count);
      calls.push_back("feed " + kind + "|" + detail + "|" + std::to_string(count) + (item.empty() ? "" : "|" + item));
    });
    t.OnChange([this] { calls.push_back("change"); });
  }
};

}  // namespace orv::trackers::testing
