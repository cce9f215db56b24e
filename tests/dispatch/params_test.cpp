/*
 * Tests the typed readers over PhotonValue. Int64, Int and Uint64 accept any integer kind and
 * nothing else, String takes only the string kind, and the list readers keep the matching elements
 * and skip the rest. The single-value readers return an empty optional on a kind mismatch, and so
 * does Strings for a non-list. StringMatrix and the integer slice readers return an empty vector
 * instead.
 */
#include "dispatch/params.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace orv::dispatch {
namespace {

using photon::Box;
using photon::Bytes;
using photon::BoolList;
using photon::CustomData;
using photon::EventData;
using photon::Null;
using photon::Table;
using photon::ValueList;

// Short helpers that build the string and list values used in the cases.
PhotonValue S(const char* s) { return PhotonValue(std::string(s)); }
PhotonValue L(ValueList v) { return PhotonValue(std::move(v)); }

struct IntCase {
  const char* name;
  PhotonValue value;
  std::optional<std::int64_t> want;
};

TEST(Params, Int64AcceptsEveryIntegerKindAndNothingElse) {
  // Small kinds widen according to their signedness: uint8 255 stays 255 and int16 -1 stays -1.
  // Floats are refused even when whole, as with 3.0, and a string of digits is not parsed.
  const IntCase cases[] = {
      {"uint8 255 zero-extended", PhotonValue(std::uint8_t{255}), 255},
      {"int16 -1 sign-extended", PhotonValue(std::int16_t{-1}), -1},
      {"int32 min", PhotonValue(std::numeric_limits<std::int32_t>::min()), std::numeric_limits<std::int32_t>::min()},
      {"int64 max", PhotonValue(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max()},
      {"null", PhotonValue(), std::nullopt},
      {"bool", PhotonValue(true), std::nullopt},
      {"float32", PhotonValue(3.0f), std::nullopt},
      {"float64 3.0", PhotonValue(3.0), std::nullopt},
      {"string \"12\"", S("12"), std::nullopt},
      {"bytes", PhotonValue(Bytes{1}), std::nullopt},
      {"list of one int", L({PhotonValue(std::int32_t{1})}), std::nullopt},
      {"custom", PhotonValue(CustomData{1, {2}}), std::nullopt},
      {"table", PhotonValue(Table{}), std::nullopt},
      {"nested event", PhotonValue(Box<EventData>(EventData{})), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Int64(c.value), c.want) << c.name;
    EXPECT_EQ(Int(c.value), c.want) << c.name;
    // Uint64 is checked only for presence, because it reinterprets negative values, as the next
    // test shows.
    EXPECT_EQ(Uint64(c.value).has_value(), c.want.has_value()) << c.name;
  }
}

TEST(Params, Uint64ReinterpretsNegativeValues) {
  // Negative values are sign-extended to 64 bits and then read as unsigned: -1 gives 2^64-1 and -2
  // gives 2^64-2.
  EXPECT_EQ(Uint64(PhotonValue(std::int32_t{-1})), std::optional<std::uint64_t>(18446744073709551615ULL));
  EXPECT_EQ(Uint64(PhotonValue(std::int16_t{-2})), std::optional<std::uint64_t>(18446744073709551614ULL));
  EXPECT_EQ(Uint64(PhotonValue(std::uint8_t{200})), std::optional<std::uint64_t>(200));
}

TEST(Params, StringTakesOnlyTheStringKind) {
  EXPECT_EQ(String(S("")), std::optional<std::string>(""));
  EXPECT_EQ(String(S("T4_BAG")), std::optional<std::string>("T4_BAG"));
  EXPECT_EQ(String(PhotonValue(std::int32_t{12})), std::nullopt);
  EXPECT_EQ(String(PhotonValue(Bytes{'a'})), std::nullopt);
  EXPECT_EQ(String(PhotonValue()), std::nullopt);
}

TEST(Params, StringsKeepsStringElementsOfAList) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Strings(L({S("a"), PhotonValue(std::int32_t{5}), S("b")})), std::optional<V>(V{"a", "b"}));
  // Nested lists are not strings, so they are skipped, and the result is present but empty.
  EXPECT_EQ(Strings(L({L({S("a")}), L({})})), std::optional<V>(V{})) << "present but empty";
  EXPECT_EQ(Strings(L({})), std::optional<V>(V{}));
  EXPECT_EQ(Strings(PhotonValue(std::int32_t{1})), std::nullopt);
  EXPECT_EQ(Strings(S("a")), std::nullopt);
  EXPECT_EQ(Strings(PhotonValue()), std::nullopt);
}

TEST(Params, StringMatrixFlattensInnerLists) {
  using V = std::vector<std::string>;
  // Only lists inside the outer list are read. A bare string at the outer level, like "d", is
  // dropped, and non-strings inside the inner lists are skipped.
  EXPECT_EQ(StringMatrix(L({L({S("a"), S("b")}), L({S("c"), PhotonValue(std::int32_t{9})}), S("d")})),
            (V{"a", "b", "c"}));
  EXPECT_EQ(StringMatrix(L({S("d")})), V{});
  EXPECT_EQ(StringMatrix(S("abc")), V{});
  EXPECT_EQ(StringMatrix(PhotonValue()), V{});
}

TEST(Params, IntegerSlicesSkipWhatIsNotAnInteger) {
  const PhotonValue mixed = L({PhotonValue(std::int32_t{1}), S("x"), PhotonValue(std::int64_t{3}), PhotonValue(2.0),
                               PhotonValue(std::uint8_t{255}), PhotonValue(std::int16_t{-1})});
  EXPECT_EQ(Int64Slice(mixed), (std::vector<std::int64_t>{1, 3, 255, -1}));
  // The -1 element becomes the largest value of each unsigned type, while the string and the float
  // are skipped.
  EXPECT_EQ(Uint64Slice(mixed), (std::vector<std::uint64_t>{1, 3, 255, 18446744073709551615ULL}));
  EXPECT_EQ(Uint32Slice(mixed), (std::vector<std::uint32_t>{1, 3, 255, 4294967295U}));
  // Uint32Slice keeps the low 32 bits: 4294967297 is 2^32+1, so it becomes 1.
  EXPECT_EQ(Uint32Slice(L({PhotonValue(std::int64_t{4294967297})})), (std::vector<std::uint32_t>{1}));
}

TEST(Params, IntegerSlicesOfNonListsAreEmpty) {
  // Byte arrays and bool lists are their own kinds rather than value lists, so the slice readers
  // return nothing for them.
  const PhotonValue others[] = {PhotonValue(Bytes{1, 2, 3}), PhotonValue(BoolList{true, false}),
                                PhotonValue(std::int32_t{4}), PhotonValue(Null{}), S("123")};
  for (const auto& v : others) {
    EXPECT_TRUE(Int64Slice(v).empty());
    EXPECT_TRUE(Uint64Slice(v).empty());
    EXPECT_TRUE(Uint32Slice(v).empty());
  }
}

}  // namespace
}  // namespace orv::dispatch
