/*
 * Table-driven tests of ParseAchievements. Each case gives an XML text together with the expected
 * identifier list and root version, and one more test reads a document of several megabytes. The
 * cases fix the rules: only direct children of the root named achievement or templateAchievement
 * count, in any letter case and with prefixes dropped. The first id-like attribute decides. The
 * last version attribute on the root wins. Any DOCTYPE yields nothing, while malformed, truncated
 * or over-deep input stops the reading but keeps the identifiers already read.
 */
#include "achievements/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::achievements {
namespace {

using Ids = std::vector<std::string>;

// The name becomes the test-name suffix, so it must stay a valid gtest identifier and be unique
// across kCases.
struct Case {
  const char* name;
  std::string xml;
  Ids ids;
  std::string version;
};

class ParseAchievementsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseAchievementsTest, IdsAndVersion) {
  const Case& c = GetParam();
  const Achievements got = ParseAchievements(c.xml);
  EXPECT_EQ(got.ids, c.ids);
  EXPECT_EQ(got.version, c.version);
}

// Builds the given number of nested empty elements; nested(2) gives "<n><n></n></n>".
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<n>";
  for (int i = 0; i < levels; ++i) s += "</n>";
  return s;
}

// In the nesting cases, r is depth 1 and deep is depth 2. nested(kMaxDepth - 2) therefore reaches
// exactly kMaxDepth levels, and nested(kMaxDepth - 1) goes one past the limit. Every case with a
// DOCTYPE expects no ids and no version, even where an id uses no entity.
const Case kCases[] = {
    {"RootVersionInAnyCaseNotTheDeclaration",
     R"(<?xml version="1.0" encoding="UTF-8"?><Achievements vErSiOn="42"><achievement id="A"/></Achievements>)",
     {"A"},
     "42"},
    {"LastOfTwoVersionAttributesWins", R"(<r Version="1" VERSION="2"><achievement id="A"/></r>)", {"A"}, "2"},
    {"RootWithoutVersion", R"(<whatever><achievement id="A"/></whatever>)", {"A"}, ""},
    {"BothElementNamesCountTogetherInDocumentOrder",
     R"(<r><Achievement id="A"/><TEMPLATEACHIEVEMENT Id="B"/><achievement ID="C"><x/></achievement>)"
     R"(<templateAchievement id="D"/></r>)",
     {"A", "B", "C", "D"},
     ""},
    {"DeeperAndOtherElementsAreIgnored",
     R"(<r><group><achievement id="NESTED"/></group><achievement id="A"><achievement id="DEEPER"/></achievement>)"
     R"(<achievements id="PLURAL"/><other id="OTHER"/><achievement id="B"/></r>)",
     {"A", "B"},
     ""},
    {"RootItselfIsNeverAnAchievement", R"(<achievement id="ROOT" version="3"><achievement id="A"/></achievement>)",
     {"A"},
     "3"},
    {"EmptyOrMissingIdTakesNoPosition",
     R"(<r><achievement id="A"/><achievement id=""/><achievement name="x"/><achievement id="B"/></r>)",
     {"A", "B"},
     ""},
    {"FirstIdAttributeDecides", R"(<r><achievement ID="" id="LATER"/><achievement name="n" Id="A" id="B"/></r>)",
     {"A"},
     ""},
    {"PrefixesAreIgnored",
     R"(<x:Achievements xmlns:x="urn:orvane" x:Version="7"><x:achievement x:id="A"/><y:TemplateAchievement )"
     R"(y:ID="B"/><x:group><x:achievement id="NESTED"/></x:group></x:Achievements>)",
     {"A", "B"},
     "7"},
    {"DefaultNamespaceAndColonOddities",
     R"(<r xmlns="urn:orvane"><achievement xmlns:p="urn:p" p:id="A"/><a:b:achievement id="NOT"/></r>)",
     {"A"},
     ""},
    {"PredefinedEntitiesAndCharacterReferences",
     R"(<r Version="1&amp;2"><achievement id="A&lt;&#66;&#x43;"/></r>)",
     {"A<BC"},
     "1&2"},
    {"TextCommentsAndProcessingInstructionsAreIgnored",
     "\xEF\xBB\xBF<r>text<!-- <achievement id=\"C\"/> --><?pi x?><![CDATA[<achievement id=\"D\"/>]]>"
     "<achievement id=\"A\">body</achievement></r>",
     {"A"},
     ""},
    {"MalformedKeepsWhatCameBefore",
     R"(<r Version="5"><achievement id="A"/><achievement id="B"></wrong><achievement id="C"/></r>)",
     {"A", "B"},
     "5"},
    {"TruncatedKeepsWhatCameBefore", R"(<r><achievement id="A"/><achievement id="B"/><achievement id="C)", {"A", "B"},
     ""},
    {"UnclosedRootKeepsEverything", R"(<r><achievement id="A"/><achievement id="B"/>)", {"A", "B"}, ""},
    {"SecondRootEndsTheReading", R"(<r><achievement id="A"/></r><r><achievement id="B"/></r>)", {"A"}, ""},
    {"UndeclaredEntityEndsTheReading", R"(<r><achievement id="A"/><achievement id="&secret;"/><achievement id="C"/></r>)",
     {"A"},
     ""},
    {"InternalEntitiesAreRefused",
     R"(<!DOCTYPE r [<!ENTITY e "EXPANDED">]><r Version="&e;"><achievement id="&e;"/></r>)",
     {},
     ""},
    {"ExternalEntitiesAreRefused",
     R"(<!DOCTYPE r [<!ENTITY ext SYSTEM "file:///etc/hostname">]><r><achievement id="&ext;"/></r>)",
     {},
     ""},
    {"ExternalDTDIsRefused", R"(<!DOCTYPE r SYSTEM "http://127.0.0.1:9/evil.dtd"><r><achievement id="A"/></r>)", {},
     ""},
    {"ParameterEntitiesAreRefused",
     R"(<!DOCTYPE r [<!ENTITY % p SYSTEM "file:///etc/hostname"> %p;]><r><achievement id="A"/></r>)",
     {},
     ""},
    {"BillionLaughsIsRefused",
     R"(<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
     R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">)"
     R"(<!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">)"
     R"(<!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">]>)"
     R"(<r><achievement id="&h;"/></r>)",
     {},
     ""},
    {"NestingWithinTheLimitIsRead",
     "<r><achievement id=\"A\"/><deep>" + nested(kMaxDepth - 2) + "</deep><achievement id=\"B\"/></r>",
     {"A", "B"},
     ""},
    {"NestingPastTheLimitEndsTheReading",
     "<r><achievement id=\"A\"/><deep>" + nested(kMaxDepth - 1) + "</deep><achievement id=\"B\"/></r>",
     {"A"},
     ""},
    {"EmptyInput", "", {}, ""},
    {"NotXML", "1:T4_BAG:Adept's Bag\n", {}, ""},
};

// The generator turns each case's name into the test's parameter name.
INSTANTIATE_TEST_SUITE_P(Cases, ParseAchievementsTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A document larger than one piece handed to the XML reader keeps every
// identifier, and the index of an identifier is its position.
TEST(ParseAchievements, LargeDocumentKeepsOrder) {
  std::string xml = "<Achievements Version=\"9\">";
  for (int i = 0; i < 60000; ++i) xml += "<Achievement id=\"ACHIEVEMENT_NUMBER_" + std::to_string(i) + "\"/>\n";
  xml += "</Achievements>";
  // 2 << 20 is 2,097,152 bytes. With about 40 fixed bytes per line plus the number, 60000 lines
  // come to roughly 2.69 million bytes.
  ASSERT_GT(xml.size(), std::size_t{2} << 20);
  const Achievements got = ParseAchievements(xml);
  // An ASSERT rather than an EXPECT, so the index checks below never read past the end.
  ASSERT_EQ(got.ids.size(), 60000u);
  EXPECT_EQ(got.ids[0], "ACHIEVEMENT_NUMBER_0");
  EXPECT_EQ(got.ids[59999], "ACHIEVEMENT_NUMBER_59999");
  EXPECT_EQ(got.version, "9");
}

}  // namespace
}  // namespace orv::achievements
