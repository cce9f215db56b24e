#include "handlers/specs.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>

#include "dispatch/params.h"
#include "photon/evcodes_gen.h"

namespace orv::handlers {

namespace {

constexpr std::uint8_t kParamMaxed = 1;    // indexes reported at level 100
constexpr std::uint8_t kParamIndexes = 2;  // achievement indexes
constexpr std::uint8_t kParamLevels = 3;   // one level byte per index of kParamIndexes

constexpr std::int64_t kMaxedLevel = 100;

// The level bytes: a byte array as it arrives; for a list, the low 8 bits of
// each integer element (others dropped); nothing for any other value.
std::vector<std::uint8_t> levelBytes(const photon::PhotonValue& v) {
  if (const auto* bytes = v.Get<photon::Bytes>()) return *bytes;
  std::vector<std::uint8_t> out;
  if (const auto* list = v.Get<photon::ValueList>()) {
    out.reserve(list->size());
    for (const auto& e : *list) {
      if (auto i = dispatch::Int64(e)) out.push_back(static_cast<std::uint8_t>(*i & 0xFF));
    }
  }
  return out;
}

}  // namespace

Specs::Specs(const achievements::SpecResolver* res) : res_(res) {}

void Specs::Register(dispatch::Dispatcher& d) {
  d.OnEvent(photon::ev::FullAchievementInfo, [this](photon::ParameterTable& params) { handleFull(params); });
}

void Specs::OnFull(FullSpecsFunc fn) {
  MutexLock lock(mu_);
  onFull_ = std::move(fn);
}

void Specs::handleFull(photon::ParameterTable& params) {
  FullSpecsFunc cb;
  {
    MutexLock lock(mu_);
    cb = onFull_;
  }
  if (res_ == nullptr || !cb) return;

  const std::vector<std::int64_t> indexes = dispatch::Int64Slice(params.Get(kParamIndexes));
  const std::vector<std::int64_t> maxed = dispatch::Int64Slice(params.Get(kParamMaxed));
  const std::vector<std::uint8_t> levels = levelBytes(params.Get(kParamLevels));

  std::map<std::int64_t, std::int64_t> levelByIndex;
  for (std::size_t i = 0; i < indexes.size() && i < levels.size(); ++i) levelByIndex[indexes[i]] = levels[i];
  for (std::int64_t index : maxed) levelByIndex[index] = kMaxedLevel;

  std::vector<achievements::SpecEntry> entries;
  for (const auto& [index, level] : levelByIndex) {
    if (level <= 0) continue;
    if (auto id = res_->IDByIndex(index)) entries.push_back({std::move(*id), level});
  }
  if (entries.empty()) return;
  // By identifier in byte order; the level decides between equal identifiers
  // (a catalog that lists one twice).
  std::sort(entries.begin(), entries.end(), [](const achievements::SpecEntry& a, const achievements::SpecEntry& b) {
    return std::tie(a.ID, a.Level) < std::tie(b.ID, b.Level);
  });
  cb(res_->Version(), entries);
}

}  // namespace orv::handlers
