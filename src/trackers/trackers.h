// What the activity trackers share: reading message parameters leniently
// (a missing or mistyped value reads as 0, empty text or an empty list),
// GUID keys, item names and values from the catalog view, and the two
// optional callbacks every tracker offers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "items/views.h"
#include "photon/value.h"

namespace orv::trackers {

using photon::ParameterTable;
using photon::PhotonValue;

// Receives (kind, detail, count, item) of one feed entry; the engine stamps the
// time. item: the unique name of the item the entry is about, "" for none.
using FeedCallback = std::function<void(const std::string& kind, const std::string& detail, std::int64_t count,
                                        const std::string& item)>;
// Called after every change of a tracker's content.
using ChangeCallback = std::function<void()>;

// Any integer kind as a signed 64-bit value (8-bit zero-extended, wider ones
// sign-extended); 0 for everything else.
std::int64_t ValueInt64(const PhotonValue& v);
// ValueInt64 of the parameter at key; 0 when absent.
std::int64_t ParamInt64(const ParameterTable& params, std::uint8_t key);
// The parameter at key when it is text; empty otherwise.
std::string ParamString(const ParameterTable& params, std::uint8_t key);
// Decimal form, "-" first when negative.
std::string Itoa(std::int64_t n);

// A player's GUID as a map key: bytes (or a custom value's bytes, type code
// ignored) as lower-case hex; text unchanged; empty for anything else.
std::string GuidKey(const PhotonValue& v);
// GuidKey of each element of a list, empty keys dropped; empty for non-lists.
std::vector<std::string> GuidKeys(const PhotonValue& v);
// The text elements of a list, in order, others dropped; empty for non-lists.
std::vector<std::string> Texts(const PhotonValue& v);

// Display name, else unique name, else "item:<index>".
std::string ItemName(const items::ItemInfo& info, std::int64_t index);
// The unique name ("T4_ORE"), or "" when the catalog does not know the index.
std::string ItemCode(const items::ItemInfo& info, std::int64_t index);
// The catalog's estimate in whole silver; 0 when it has none.
std::int64_t ItemValue(const items::ItemInfo& info, std::int64_t index, std::int64_t quality);
// A catalog that knows no item, for when the engine has none.
const items::ItemInfo& NopItems();

// Sums and products of game amounts, clamped to the int64 range instead of
// overflowing (the amounts come straight off the wire).
inline std::int64_t AddSat(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
std::int64_t MulSat(std::int64_t a, std::int64_t b);

// The feed and change callbacks of one tracker. Either may be absent; calling
// an absent one does nothing. Callers invoke them with their own lock released.
class Callbacks {
 public:
  void OnFeed(FeedCallback fn);
  void OnChange(ChangeCallback fn);
  void Feed(const std::string& kind, const std::string& detail, std::int64_t count,
            const std::string& item = {}) const;
  void Change() const;

 private:
  // The callbacks are read with one atomic load per call (Change runs for
  // every combat message); each function set stays alive until the Callbacks
  // end, so a call that read the old one can finish after a replacement.
  Mutex mu_;
  std::atomic<const FeedCallback*> feed_{nullptr};      // written under mu_
  std::atomic<const ChangeCallback*> change_{nullptr};  // written under mu_
  std::vector<std::shared_ptr<const void>> kept_ GUARDED_BY(mu_);
};

}  // namespace orv::trackers
