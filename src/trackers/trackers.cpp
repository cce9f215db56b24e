/*
 * Shared helpers for the trackers. Lenient readers give 0, an empty string or an empty list when a
 * parameter is absent or of another type. Also here are GUID-to-key conversion, catalog lookups
 * with fallbacks and a saturating multiply. Callbacks lets message threads call the current feed
 * and change handlers without locking.
 */
#include "trackers/trackers.h"

#include <limits>
#include <optional>

#include "dispatch/params.h"

namespace orv::trackers {

// 0 stands for both absent and non-integer values, which is why callers test for values above 0.
std::int64_t ValueInt64(const PhotonValue& v) { return dispatch::Int64(v).value_or(0); }

std::int64_t ParamInt64(const ParameterTable& params, std::uint8_t key) { return ValueInt64(params.Get(key)); }

std::string ParamString(const ParameterTable& params, std::uint8_t key) {
  if (const auto* s = params.Get(key).Get<std::string>()) return *s;
  return {};
}

std::string Itoa(std::int64_t n) { return std::to_string(n); }

namespace {

// Each byte becomes two lowercase hex digits, high nibble first: bytes 0x0a, 0xff give "0aff".
std::string hex(const photon::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace

// Bytes and custom data are hex-encoded, strings pass through, and any other type gives an empty
// key, which callers treat as absent.
std::string GuidKey(const PhotonValue& v) {
  if (const auto* b = v.Get<photon::Bytes>()) return hex(*b);
  if (const auto* c = v.Get<photon::CustomData>()) return hex(c->Data);
  if (const auto* s = v.Get<std::string>()) return *s;
  return {};
}

std::vector<std::string> GuidKeys(const PhotonValue& v) {
  std::vector<std::string> out;
  if (const auto* list = v.Get<photon::ValueList>()) {
    for (const auto& e : *list) {
      auto key = GuidKey(e);
      if (!key.empty()) out.push_back(std::move(key));
    }
  }
  return out;
}

std::vector<std::string> Texts(const PhotonValue& v) {
  return dispatch::Strings(v).value_or(std::vector<std::string>{});
}

std::string ItemName(const items::ItemInfo& info, std::int64_t index) {
  // Falls back from display name to unique name to "item:" plus the index, e.g. "item:42" for an
  // index the catalog lacks.
  if (auto name = info.DisplayName(index); name && !name->empty()) return *name;
  if (auto name = info.UniqueName(index); name && !name->empty()) return *name;
  return "item:" + Itoa(index);
}

std::string ItemCode(const items::ItemInfo& info, std::int64_t index) {
  return info.UniqueName(index).value_or("");
}

std::int64_t ItemValue(const items::ItemInfo& info, std::int64_t index, std::int64_t quality) {
  return info.EMV(index, quality).value_or(0);
}

namespace {

class EmptyCatalog final : public items::ItemInfo {
 public:
  std::optional<std::string> UniqueName(std::int64_t) const override { return std::nullopt; }
  std::optional<std::string> DisplayName(std::int64_t) const override { return std::nullopt; }
  std::optional<std::int64_t> EMV(std::int64_t, std::int64_t) const override { return std::nullopt; }
};

}  // namespace

const items::ItemInfo& NopItems() {
  static const EmptyCatalog nop;
  return nop;
}

std::int64_t MulSat(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  // On overflow, equal signs give the maximum and unlike signs the minimum, e.g. MulSat(-2^62, 4)
  // gives the int64 minimum.
  return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
}

void Callbacks::OnFeed(FeedCallback fn) {
  // The handler lives in kept_ for the object's lifetime and only its pointer is swapped
  // atomically, so a Feed still running a replaced handler never sees it freed; an empty function
  // disables feeding.
  auto p = fn ? std::make_shared<const FeedCallback>(std::move(fn)) : nullptr;
  MutexLock lk(mu_);
  feed_.store(p.get(), std::memory_order_release);
  if (p) kept_.push_back(std::move(p));
}

void Callbacks::OnChange(ChangeCallback fn) {
  auto p = fn ? std::make_shared<const ChangeCallback>(std::move(fn)) : nullptr;
  MutexLock lk(mu_);
  change_.store(p.get(), std::memory_order_release);
  if (p) kept_.push_back(std::move(p));
}

void Callbacks::Feed(const std::string& kind, const std::string& detail, std::int64_t count,
                     const std::string& item) const {
  if (const FeedCallback* fn = feed_.load(std::memory_order_acquire)) (*fn)(kind, detail, count, item);
}

void Callbacks::Change() const {
  if (const ChangeCallback* fn = change_.load(std::memory_order_acquire)) (*fn)();
}

}  // namespace orv::trackers
