/*
 * Checks CSV output: Field quotes text and puts a quote mark before a leading formula sign, and
 * Writer joins typed fields into CRLF-ended records.
 */
#include "common/csv.h"

#include <gtest/gtest.h>

namespace orv::csv {
namespace {

TEST(Csv, FieldsAreQuotedAsRfc4180AndFormulasNeutralised) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@cmd", "'@cmd"},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},  // both rules
      {"a=b", "a=b"},                                                       // only a leading sign counts
      {"Ærin — Lymhurst", "Ærin — Lymhurst"},                               // UTF-8 stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(Field(c.in), c.out) << c.in;
}

TEST(Csv, WriterEndsRecordsWithCrlfAndWritesNumbersAsNumbers) {
  Writer w;
  w.Row({std::string("Name"), std::string("Damage"), std::string("DPS")});
  // The text "-Bo" gets a leading quote mark, while the integer -5 is written plain; 12.345 comes
  // out as 12.35.
  w.Row({std::string("-Bo"), std::int64_t{-5}, 12.345});
  // A NaN double is written as an empty field, which leaves the trailing comma.
  w.Row({std::string("x"), std::int64_t{0}, 0.0 / 0.0});
  EXPECT_EQ(w.Text(), "Name,Damage,DPS\r\n'-Bo,-5,12.35\r\nx,0,\r\n");
  EXPECT_EQ(w.Rows(), 3u);
}

}  // namespace
}  // namespace orv::csv
