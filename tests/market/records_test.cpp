/*
 * Checks the market record types against their JSON wire form. ToJSON must write every field under
 * fixed keys in declaration order, escape text and replace invalid UTF-8. DecodeOrder must read an
 * order row with case-insensitive keys, treat null as empty, and reject rows whose values do not
 * fit the field types. The expected strings are exact, so any change to a key name, key order or
 * number formatting fails here.
 */
#include "market/records.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::market {
namespace {

TEST(MarketRecordsJSON, KeysInFieldOrderAndEveryFieldWritten) {
  // Values follow the aggregate's field order, and the expected JSON keys come out in that same
  // order.
  Order o{42, "T4_BAG", "T4_BAG", "3005", 2, 1, 1234500, 7, "offer", "2025-02-01T10:00:00"};
  EXPECT_EQ(ToJSON(Upload{{o}}),
            R"({"Orders":[{"Id":42,"ItemTypeId":"T4_BAG","ItemGroupTypeId":"T4_BAG","LocationId":"3005",)"
            R"("QualityLevel":2,"EnchantmentLevel":1,"UnitPriceSilver":1234500,"Amount":7,"AuctionType":"offer",)"
            R"("Expires":"2025-02-01T10:00:00"}]})");
  // A default Order still writes all ten keys, with zeros and empty strings, so a reader can count
  // on every key being present.
  EXPECT_EQ(ToJSON(Order{}),
            R"({"Id":0,"ItemTypeId":"","ItemGroupTypeId":"","LocationId":"","QualityLevel":0,"EnchantmentLevel":0,)"
            R"("UnitPriceSilver":0,"Amount":0,"AuctionType":"","Expires":""})");
  // An empty upload writes an empty array, not null and not a missing key.
  EXPECT_EQ(ToJSON(Upload{}), R"({"Orders":[]})");

  // 18000000000000000000 is above the int64 maximum, so SilverAmount must be written as an
  // unsigned 64-bit integer, with no overflow and no exponent form.
  HistoriesUpload h{901, "4002", 3, 1, {{200, 18000000000000000000ULL, 638700000000000000ULL}}};
  EXPECT_EQ(ToJSON(h), R"({"OrvaneId":901,"LocationId":"4002","QualityLevel":3,"Timescale":1,)"
                       R"("MarketHistories":[{"ItemAmount":200,"SilverAmount":18000000000000000000,)"
                       R"("Timestamp":638700000000000000}]})");
  HistoriesUpload empty;
  // Timescale is signed, so -2 must come out as a negative number.
  empty.Timescale = -2;
  EXPECT_EQ(ToJSON(empty),
            R"({"OrvaneId":0,"LocationId":"","QualityLevel":0,"Timescale":-2,"MarketHistories":[]})");

  // 4000000000 is above INT32_MAX, so Prices are wider than int; Timestamps are signed, so -1
  // stays -1.
  EXPECT_EQ(ToJSON(GoldPriceUpload{{4000000000u, 5}, {-1, 9}}), R"({"Prices":[4000000000,5],"Timestamps":[-1,9]})");
  EXPECT_EQ(ToJSON(GoldPriceUpload{}), R"({"Prices":[],"Timestamps":[]})");

  // Unlike the other uploads, this one uses camelCase keys, and the field order is serverId then
  // items.
  EXPECT_EQ(ToJSON(EstimatedValueUpload{3, {{"T5_ORE", 540, 2, "2025-01-31"}}}),
            R"({"serverId":3,"items":[{"itemUniqueName":"T5_ORE","emv":540,"quality":2,"day":"2025-01-31"}]})");
}

TEST(MarketRecordsJSON, TextIsEscapedAndInvalidUtf8Replaced) {
  Order o;
  o.Expires = "a\"b\\c\n";
  // The explicit length of 2 keeps the 0xFF byte, which is never valid UTF-8 on its own; the
  // output keeps x and replaces that byte with three bytes.
  o.ItemTypeID = std::string("x\xff", 2);
  const std::string j = ToJSON(o);
  EXPECT_NE(j.find(R"("Expires":"a\"b\\c\n")"), std::string::npos) << j;
  EXPECT_NE(j.find("\"ItemTypeId\":\"x\xEF\xBF\xBD\""), std::string::npos) << j;
}

TEST(MarketRecordsDecodeOrder, ReadsRowsKeysIgnoringCase) {
  // Key case is ignored, and the values at the top of each range (255, 2^64-1, 2^32-1) fix the
  // widths of QualityLevel, UnitPriceSilver and Amount. Unknown keys are skipped even when their
  // values are arrays or objects.
  auto o = DecodeOrder(R"({"id":7,"ITEMTYPEID":"T4_BAG","ItemGroupTypeId":"G","LocationId":"3005","QualityLevel":255,)"
                       R"("enchantmentlevel":3,"UnitPriceSilver":18446744073709551615,"Amount":4294967295,)"
                       R"("AuctionType":"request","Expires":"2025","Unknown":[1,2],"Other":{"x":1}})");
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_EQ(*o, (Order{7, "T4_BAG", "G", "3005", 255, 3, 18446744073709551615ULL, 4294967295u, "request", "2025"}));

  // A null string field decodes as an empty string, not as an error.
  auto partial = DecodeOrder(R"({"Id":1,"LocationId":null,"AuctionType":null})");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->LocationID, "");
  EXPECT_EQ(partial->AuctionType, "");
}

TEST(MarketRecordsDecodeOrder, RejectsRowsThatDoNotFit) {
  // Each row fails for one reason: malformed JSON, a top-level value that is not an object, a
  // number one past its field's range or negative for an unsigned field, a fraction, or a value of
  // the wrong JSON type.
  const char* bad[] = {
      "{not json",
      "[1,2]",
      "\"row\"",
      R"({"QualityLevel":256})",
      R"({"EnchantmentLevel":-1})",
      R"({"Amount":4294967296})",
      R"({"Id":-5})",
      R"({"Id":18446744073709551616})",
      R"({"UnitPriceSilver":1.5})",
      R"({"Id":"7"})",
      R"({"ItemTypeId":12})",
      R"({"AuctionType":true})",
  };
  for (const char* row : bad) {
    auto o = DecodeOrder(row);
    EXPECT_FALSE(o.has_value()) << row;
    if (!o) {
      // Every rejection carries the same prefix, so the message shows which decoder failed.
      EXPECT_TRUE(o.error().message.starts_with("market: order")) << o.error().message;
    }
  }
}

}  // namespace
}  // namespace orv::market
