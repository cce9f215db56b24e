/*
 * Checks ParseItems, which reads lines of the form index, colon, unique name and an optional
 * second colon with a display name into two tables keyed by the index. A parameterized suite runs
 * each ParseCase text through ParseItems and compares both tables whole. Two further tests probe
 * the line length limit kMaxLineBytes.
 */
#include "items/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>

namespace orv::items {
namespace {

using Table = std::unordered_map<std::int64_t, std::string>;

// One input text and the unique and display tables it must yield; name labels the case in test
// output.
struct ParseCase {
  const char* name;
  std::string text;
  Table unique;
  Table display;
};

// googletest finds this overload for the type, so a failing case prints only its name rather than
// its whole text, which can be long.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseItemsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseItemsTest, BuildsTables) {
  const ParseCase& c = GetParam();
  const ItemTables t = ParseItems(c.text);
  EXPECT_EQ(t.unique, c.unique);
  EXPECT_EQ(t.display, c.display);
}

// The last argument turns each case's name into the test's name, so names must stay unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseItemsTest,
    ::testing::Values(
        ParseCase{"BlanksAroundFieldsAndColonInDisplay",
                  "  12 :\t T4_BAG  :  Adept's Bag: Large  \n",
                  {{12, "T4_BAG"}},
                  {{12, "Adept's Bag: Large"}}},
        ParseCase{"NoSecondColonMeansNoDisplayName", "12:T4_BAG\n", {{12, "T4_BAG"}}, {}},
        ParseCase{"IndexAndColonAloneStoresEmptyUniqueName", "12:", {{12, ""}}, {}},
        ParseCase{"EmptyDisplayNameIsStored", "5: U :  ", {{5, "U"}}, {{5, ""}}},
        ParseCase{"BadLinesAreSkippedAndLaterLinesRead",
                  "abc:X\nno colon here\n\n 1.5:Y\n0x10:Z\n7:SEVEN:Seven\n",
                  {{7, "SEVEN"}},
                  {{7, "Seven"}}},
        ParseCase{"CarriageReturnsAreDroppedAndLastLineNeedsNoFeed",
                  "1:A:Alpha\r\n2:B\r\n3:C:Gamma",
                  {{1, "A"}, {2, "B"}, {3, "C"}},
                  {{1, "Alpha"}, {3, "Gamma"}}},
        ParseCase{"SignsLeadingZerosAndInt64Range",
                  "+5:P\n-3:N\n007:Z\n9223372036854775807:MAX\n-9223372036854775808:MIN\n"
                  "9223372036854775808:OVER\n-9223372036854775809:UNDER\n+-1:X\n+:X\n-:X\n1 2:X\n:X\n",
                  {{5, "P"},
                   {-3, "N"},
                   {7, "Z"},
                   {INT64_MAX, "MAX"},
                   {INT64_MIN, "MIN"}},
                  {}},
        ParseCase{"LaterLineReplacesOnlyTheTablesItWrites",
                  "1:A:First\n1:B\n2:C:Old\n2:D:New\n",
                  {{1, "B"}, {2, "D"}},
                  {{1, "First"}, {2, "New"}}},
        ParseCase{"NothingValid", "\n\nhello\nx:y\n", {}, {}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The line is "1:" plus kMaxLineBytes minus 2 x's, so without its feed it is exactly kMaxLineBytes
// long and is still parsed, and the line after it is read too.
TEST(ParseItemsLimit, LineOfExactlyOneMebibyteIsRead) {
  std::string line = "1:";
  line.append(kMaxLineBytes - line.size(), 'x');
  const ItemTables t = ParseItems(line + "\n2:AFTER\n");
  ASSERT_EQ(t.unique.size(), 2u);
  EXPECT_EQ(t.unique.at(1).size(), kMaxLineBytes - 2);
  EXPECT_EQ(t.unique.at(2), "AFTER");
}

// One byte over the limit ends parsing: the two earlier lines are kept, but 4:AFTER is never read.
// The loop runs once with a following line and once with the long line ending the text.
TEST(ParseItemsLimit, LongerLineEndsTheScanKeepingWhatCameBefore) {
  std::string longLine = "3:";
  longLine.append(kMaxLineBytes + 1 - longLine.size(), 'x');
  for (const std::string& tail : {std::string("\n4:AFTER\n"), std::string()}) {
    const ItemTables t = ParseItems("1:A:Alpha\n2:B\n" + longLine + tail);
    EXPECT_EQ(t.unique, (Table{{1, "A"}, {2, "B"}}));
    EXPECT_EQ(t.display, (Table{{1, "Alpha"}}));
  }
}

}  // namespace
}  // namespace orv::items
