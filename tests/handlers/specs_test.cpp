/*
 * Checks the specs handler, which turns a full achievement info event into (identifier, level)
 * entries sorted by identifier. It passes them, with the catalog's version, to the OnFull
 * callback. Parameter 2 lists indexes and parameter 3 gives their levels by position, as bytes or
 * an integer list; parameter 1 lists maxed indexes, which get level 100. Each index is resolved
 * through the catalog, and unknown, level-0 and unpaired non-maxed indexes are dropped. A catalog,
 * a callback and at least one known entry are all needed before the callback runs.
 */
#include "handlers/specs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "photon/evcodes_gen.h"

namespace orv::handlers {
namespace {

using photon::Bytes;
using photon::ParameterTable;
using photon::PhotonValue;
using photon::ValueList;
using achievements::SpecEntry;
using Entries = std::vector<SpecEntry>;

// A catalog with fixed identifiers; empty ones stand for unknown indexes.
class FakeCatalog final : public achievements::SpecResolver {
 public:
  FakeCatalog(std::vector<std::string> ids, std::string version) : ids_(std::move(ids)), version_(std::move(version)) {}
  // Empty slots, negative indexes and indexes past the end all resolve to nullopt.
  std::optional<std::string> IDByIndex(std::int64_t index) const override {
    if (index < 0 || static_cast<std::size_t>(index) >= ids_.size() || ids_[index].empty()) return std::nullopt;
    return ids_[index];
  }
  std::string Version() const override { return version_; }

 private:
  std::vector<std::string> ids_;
  std::string version_;
};

// Index 4 sorts after index 9, so the order of the entries is the handler's.
const FakeCatalog kCatalog({"", "ACH_ONE", "ACH_TWO", "", "ZETA_AXE_MASTERY", "", "", "", "", "ALPHA_ORE_SPEC",
                            "MID_FISHING"},
                           "2025.06");

// Keeps each element's own integer type, so the tests can mix int16, int32 and int64.
ValueList ints(std::initializer_list<PhotonValue> v) { return ValueList(v); }

struct Call {
  std::string version;
  Entries entries;
};

class SpecsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_.Register(dispatcher_);
    // Copies each call's version and entries for the assertions.
    handler_.OnFull([this](const std::string& version, const Entries& entries) { calls_.push_back({version, entries}); });
  }
  void fire(ParameterTable p) { dispatcher_.HandleEvent(photon::ev::FullAchievementInfo, p); }

  dispatch::Dispatcher dispatcher_;
  Specs handler_{&kCatalog};
  std::vector<Call> calls_;
};

TEST_F(SpecsTest, MaxedIndexesGetLevel100AndEntriesAreSortedByIdentifier) {
  ParameterTable p;
  p.Set(2, ints({std::int32_t{4}, std::int32_t{9}}));
  // Index 4 pairs with level 0 but is maxed, so it gets 100 instead of being dropped; index 9
  // pairs with 7.
  p.Set(3, Bytes{0, 7});
  p.Set(1, ints({std::int32_t{4}}));
  fire(std::move(p));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].version, "2025.06");
  EXPECT_EQ(calls_[0].entries, (Entries{{"ALPHA_ORE_SPEC", 7}, {"ZETA_AXE_MASTERY", 100}}));
}

TEST_F(SpecsTest, ParameterForms) {
  struct Case {
    const char* name;
    PhotonValue maxed, indexes, levels;
    Entries want;  // empty: no callback
  };
  const PhotonValue none;
  // In the list case, 263 keeps 7 (263 - 256), -1 becomes 255 and 256 becomes 0. The text is
  // removed before pairing, so 1 gets 7, 2 gets 255, and 9 gets 0 and is dropped. In the drop
  // case, only index 2 with 9 survives; maxed 3 is an empty slot and 99 is past the end.
  const std::vector<Case> cases = {
      {"levels shorter than indexes: the rest only when maxed", ints({std::int64_t{10}}),
       ints({std::int16_t{1}, std::int16_t{2}, std::int16_t{10}, std::int16_t{9}}), Bytes{5},
       {{"ACH_ONE", 5}, {"MID_FISHING", 100}}},
      {"levels as a list: low 8 bits of integers, others dropped", none,
       ints({std::uint8_t{1}, std::int32_t{2}, std::int64_t{9}}),
       ints({std::int32_t{263}, std::string("x"), std::int16_t{-1}, std::int64_t{256}}),
       {{"ACH_ONE", 7}, {"ACH_TWO", 255}}},
      {"non-integer indexes are dropped before pairing", none,
       ints({std::int32_t{1}, std::string("2"), 1.5, std::int32_t{2}}), Bytes{3, 4}, {{"ACH_ONE", 3}, {"ACH_TWO", 4}}},
      {"levels of another kind: only maxed indexes", ints({std::int32_t{2}}), ints({std::int32_t{1}}),
       std::int32_t{9}, {{"ACH_TWO", 100}}},
      {"level 0, unknown, negative and past-the-end indexes are dropped", ints({std::int64_t{3}, std::int64_t{99}}),
       ints({std::int32_t{1}, std::int32_t{0}, std::int32_t{-4}, std::int32_t{11}, std::int32_t{2}}),
       Bytes{0, 6, 6, 6, 9}, {{"ACH_TWO", 9}}},
      {"a later duplicate index replaces the earlier level", none, ints({std::int32_t{1}, std::int32_t{1}}),
       Bytes{4, 8}, {{"ACH_ONE", 8}}},
      {"indexes as a byte array are not a list", none, Bytes{1, 2}, Bytes{5, 5}, {}},
      {"nothing known: no callback", ints({std::int32_t{3}}), ints({std::int32_t{5}}), Bytes{9}, {}},
      {"no parameters: no callback", none, none, none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    ParameterTable p;
    // A null case value means the parameter is left out of the table.
    if (!c.maxed.IsNull()) p.Set(1, c.maxed);
    if (!c.indexes.IsNull()) p.Set(2, c.indexes);
    if (!c.levels.IsNull()) p.Set(3, c.levels);
    fire(std::move(p));
    if (c.want.empty()) {
      EXPECT_TRUE(calls_.empty());
    } else {
      ASSERT_EQ(calls_.size(), 1u);
      EXPECT_EQ(calls_[0].entries, c.want);
    }
  }
}

ParameterTable knownSet() {
  ParameterTable p;
  p.Set(2, ints({std::int32_t{1}}));
  p.Set(3, Bytes{5});
  return p;
}

TEST_F(SpecsTest, WithoutCatalogCallbackOrLoadedCatalogNothingIsCalled) {
  // No callback.
  handler_.OnFull({});
  fire(knownSet());
  EXPECT_TRUE(calls_.empty());

  // No catalog, or one that has not loaded yet.
  const FakeCatalog notLoaded({}, "");
  // With a null resolver, or one that resolves no index, index 1 cannot be named, so the callback
  // is never called.
  for (const achievements::SpecResolver* res : {static_cast<const achievements::SpecResolver*>(nullptr),
                                         static_cast<const achievements::SpecResolver*>(&notLoaded)}) {
    dispatch::Dispatcher d;
    Specs h(res);
    h.Register(d);
    int called = 0;
    h.OnFull([&](const std::string&, const Entries&) { ++called; });
    ParameterTable p = knownSet();
    d.HandleEvent(photon::ev::FullAchievementInfo, p);
    EXPECT_EQ(called, 0);
  }
}

TEST_F(SpecsTest, EachEventCallsOnceAndOnlyEvent151IsHandled) {
  fire(knownSet());
  fire(knownSet());
  ParameterTable other = knownSet();
  // The next event code is not registered by the handler, so only the two fires count.
  dispatcher_.HandleEvent(photon::ev::FullAchievementInfo + 1, other);
  EXPECT_EQ(calls_.size(), 2u);
}

}  // namespace
}  // namespace orv::handlers
