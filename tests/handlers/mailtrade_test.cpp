/*
 * Tests the mail-trade handler in two layers. The pure helpers come first: tick-to-time
 * conversion, location and 64-bit number parsing, rounding, mail type codes, mail body parsing and
 * UUIDs. Then MailTrade runs on a real database, registered on a Dispatcher, and is driven by
 * synthetic requests and responses. Mail lists store marketplace mails, reading a mail completes
 * it and derives a trade, and a cached order staged by an auction request becomes a trade when a
 * response confirms it. Feed entries appear only after the rows are committed, and a failed write
 * leaves the work to be retried.
 */
#include "handlers/mailtrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "dispatch/dispatch.h"
#include "photon/opcodes_gen.h"
#include "photon/value.h"
#include "state/state.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "store/timetext.h"
#include "support/fake_clock.h"

namespace orv::handlers {
namespace mailtrade {
// Lets gtest print a MailBody in failure messages. Argument-dependent lookup finds it because it
// sits in the same namespace as the type; the fields print in declaration order.
void PrintTo(const MailBody& b, std::ostream* os) {
  *os << "{" << b.PartialAmount << ", " << b.TotalAmount << ", \"" << b.ItemID << "\", " << b.TotalSilver << ", "
      << b.TotalTaxes << ", " << b.UnitSilver << ", " << (b.Parsed ? "parsed" : "unparsed") << "}";
}
}  // namespace mailtrade
namespace {

using namespace std::chrono_literals;
using namespace mailtrade;
using photon::ParameterTable;
using photon::PhotonValue;
using photon::ValueList;
using store::testing::RawDb;
using store::testing::TempDir;

// The int64 extremes feed the overflow cases of the tick, integer and body parsers below.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// ---- Pure helpers ----------------------------------------------------------

TEST(TicksToTime, ConvertsWithoutOverflowAtEveryExtreme) {
  struct Case {
    std::int64_t ticks;
    // The expected text is formatted by store::FormatTime in UTC.
    const char* want;  // nullptr: no representable time
  };
  // Ticks are 100 ns steps from year 1, and 621'355'968'000'000'000 is the Unix epoch. For
  // example, 638'000'000'000'000'000 minus the epoch is 16'644'032'000'000'000 ticks, which is
  // 1'664'403'200 s, giving 2022-09-28T22:13:20Z. The WallTime limits are the epoch plus or minus
  // 92'233'720'368'547'758 ticks, which is int64 nanoseconds expressed as ticks.
  const Case cases[] = {
      {638'000'000'000'000'000, "2022-09-28T22:13:20Z"},
      {638'000'000'000'000'001, "2022-09-28T22:13:20.0000001Z"},
      {621'355'968'000'000'000, "1970-01-01T00:00:00Z"},
      {621'355'967'999'999'999, "1969-12-31T23:59:59.9999999Z"},
      {0, "0001-01-01T00:00:00Z"},  // year 1 is the zero time
      // The last and first 100 ns steps that a WallTime holds, and one beyond each.
      {713'589'688'368'547'758, "2262-04-11T23:47:16.8547758Z"},
      {713'589'688'368'547'759, nullptr},
      {529'122'247'631'452'242, "1677-09-21T00:12:43.1452242Z"},
      {529'122'247'631'452'241, nullptr},
      {1, nullptr},                          // year 1 plus 100 ns
      {3'155'378'975'999'999'999, nullptr},  // 9999-12-31T23:59:59.9999999
      {-1, nullptr},
      {kI64Min, nullptr},
      {kI64Max, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    auto t = TicksToTime(c.ticks);
    // A null expectation means TicksToTime must return no value, so the formatted text is never
    // checked.
    if (!c.want) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(store::FormatTime(*t), c.want);
  }
  // Tick 0 is the one year-1 value that maps to a time: the store's zero sentinel, while tick 1 is
  // out of range.
  EXPECT_EQ(TicksToTime(0), store::kZeroTime);
}

// ResolveLocation trims surrounding whitespace, accepts one optional sign and decimal digits only,
// and must fit in int. Anything else, including empty text, suffixes, fractions, hex and
// 2147483648, yields 0.
TEST(ResolveLocation, ReadsOnlyWholeDecimalIntegers) {
  const std::pair<const char*, int> cases[] = {
      {"3005", 3005}, {" 0301\t", 301},  {"+7", 7},          {"-7", -7},  {"", 0},
      {"   ", 0},     {"3005@island", 0}, {"1.5", 0},         {"0x10", 0}, {"- 5", 0},
      {"+-5", 0},     {"2147483647", 2147483647}, {"2147483648", 0}, {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ResolveLocation(text), want) << '"' << text << '"';
}

// MustAtoi64 trims spaces and covers exactly the int64 range. One past either end, trailing junk
// or a bare sign give nullopt.
TEST(MustAtoi64, AcceptsTheFullRangeAndNothingBeyond) {
  EXPECT_EQ(MustAtoi64(" 9223372036854775807 "), kI64Max);
  EXPECT_EQ(MustAtoi64("-9223372036854775808"), kI64Min);
  EXPECT_EQ(MustAtoi64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(MustAtoi64("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(MustAtoi64("12a"), std::nullopt);
  EXPECT_EQ(MustAtoi64("-"), std::nullopt);
}

TEST(Rounding, HalvesGoAwayFromZero) {
  // 0.49999999999999994 is the largest double below 0.5; adding 0.5 to it in floating point rounds
  // up to 1, so these cases check that RoundAway still gives 0 for it.
  const std::pair<double, double> round[] = {
      {2.5, 3}, {-2.5, -3}, {2.4999, 2}, {-0.5, -1}, {0.0, 0}, {0.49999999999999994, 0}, {-0.49999999999999994, 0},
  };
  for (auto [x, want] : round) EXPECT_EQ(RoundAway(x), want) << x;

  // Raw silver is in ten-thousandths and is rounded to two decimals with halves away from zero.
  // For example, 1'234'567 becomes 123.4567 and then 123.46, 50 becomes 0.005 and then 0.01, and
  // 49 becomes 0.
  const std::pair<double, double> unit[] = {
      {1'234'500, 123.45}, {50, 0.01}, {-50, -0.01}, {49, 0}, {0, 0}, {10'000, 1}, {1'234'567, 123.46},
  };
  for (auto [raw, want] : unit) EXPECT_DOUBLE_EQ(NormalizeUnitSilver(raw), want) << raw;
}

TEST(MailTypes, KnowsTheFiveMarketplaceKinds) {
  EXPECT_EQ(MailTypeCode("MARKETPLACE_SELLORDER_FINISHED_SUMMARY"), 1);
  // Type names match regardless of case and surrounding whitespace.
  EXPECT_EQ(MailTypeCode("  marketplace_buyorder_finished_summary\n"), 2);
  EXPECT_EQ(MailTypeCode("MARKETPLACE_BUYORDER_EXPIRED_SUMMARY"), 3);
  EXPECT_EQ(MailTypeCode("MARKETPLACE_SELLORDER_EXPIRED_SUMMARY"), 4);
  EXPECT_EQ(MailTypeCode("BlackMarket_SellOrder_Expired_Summary"), 5);
  EXPECT_EQ(MailTypeCode("GUILD_INVITATION"), 0);
  EXPECT_EQ(MailTypeCode(""), 0);
  // Sell-order kinds (1, 4, 5) map to auction type 1, buy-order kinds (2, 3) map to 2, and unknown
  // codes map to 0.
  const std::pair<int, int> auction[] = {{1, 1}, {2, 2}, {3, 2}, {4, 1}, {5, 1}, {0, 0}, {6, 0}};
  for (auto [code, want] : auction) EXPECT_EQ(MailAuctionType(code), want) << code;
}

// Types 1 and 2 read amount|item|totalRaw|unitRaw, and the amount fills both counts; for example,
// 1234500000/10000 gives TotalSilver 123'450. Types 3 to 5 read partial|total|raw|item. Type 3
// treats raw/10000 as silver for the total-partial units left, so 700/7 gives unit 100 and
// TotalSilver 3×100 = 300. Types 4 and 5 take raw/10000 as TotalSilver and divide by partial:
// 700/3 gives 233.33. A rejected body compares equal to the default, unparsed MailBody.
TEST(ParseMailBody, ReadsEachTypeAndRejectsBadBodies) {
  struct Case {
    int type;
    const char* body;
    MailBody want;
  };
  const Case cases[] = {
      {1, "10|ITEM_A|1234500000|1234500", {10, 10, "ITEM_A", 123'450, 0, 123.45, true}},
      {2, " 4 |T4_BAG|-200000| 30000 |extra|parts", {4, 4, "T4_BAG", -20, 0, 3.0, true}},
      {3, "3|10|7000000|ITEM_B", {3, 10, "ITEM_B", 300, 0, 100.0, true}},
      {3, "10|10|7000000|ITEM_B", {10, 10, "ITEM_B", 0, 0, 0.0, true}},  // nothing left: unit 0
      {4, "3|10|7000000|ITEM_B", {3, 10, "ITEM_B", 700, 0, 233.33, true}},
      {5, "3|10|7000000|ITEM_B", {3, 10, "ITEM_B", 700, 0, 233.33, true}},
      {4, "0|10|7000000|ITEM_B", {0, 10, "ITEM_B", 700, 0, 0.0, true}},
      {1, "10|ITEM_A|1234500000", {}},          // three parts
      {1, "ten|ITEM_A|1234500000|1234500", {}},  // non-numeric amount
      {1, "10||1234500000|", {}},                // empty number part
      {4, "3|10|7000000.5|ITEM_B", {}},
      {1, "2147483648|ITEM_A|1|1", {}},          // amount beyond int
      {0, "10|ITEM_A|1234500000|1234500", {}},
      {6, "3|10|7000000|ITEM_B", {}},
      // partial x unit far beyond 64 bits: refused, not an undefined cast
      {3, "2147483646|2147483647|9223372036854775807|X", {}},
      // total - partial overflows 32 bits but not the 64-bit difference
      {3, "-2147483648|2147483647|42949672950000|X", {-2147483648, 2147483647, "X", -2147483648, 0, 1.0, true}},
  };
  for (const auto& c : cases) {
    // The trace names the type and body, because the parsed struct alone does not show which case
    // failed.
    SCOPED_TRACE(std::to_string(c.type) + " " + c.body);
    EXPECT_EQ(ParseMailBody(c.type, c.body), c.want);
  }
}

// Checks the RFC 4122 text form: dashes at 8, 13, 18 and 23, lowercase hex elsewhere, version
// digit 4 at index 14, and a variant nibble of 8, 9, a or b at index 19. Checks 64 draws for
// distinctness.
TEST(NewUUID, IsRandomVersion4LowerCaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value()) << id.error().message;
    ASSERT_EQ(id->size(), 36u);
    for (std::size_t j = 0; j < id->size(); ++j) {
      char c = (*id)[j];
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      }
    }
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// ---- The handler on a real database ----------------------------------------

ParameterTable params(std::initializer_list<std::pair<std::uint8_t, PhotonValue>> kv) {
  // Keys are Photon parameter bytes; Set stores each pair in the table the handler reads.
  ParameterTable t;
  for (const auto& [k, v] : kv) t.Set(k, v);
  return t;
}

// strs builds std::string values and longs builds int64 values, matching the value types the
// handler reads from list parameters.
ValueList strs(std::initializer_list<const char*> xs) {
  ValueList out;
  for (const char* x : xs) out.emplace_back(std::string(x));
  return out;
}

ValueList longs(std::initializer_list<std::int64_t> xs) {
  ValueList out;
  for (auto x : xs) out.emplace_back(x);
  return out;
}

// Every cached order shares item, location 3005, quality 3 and amount 9, so tests vary only the
// ID, raw price and side; the price is in ten-thousandths of silver.
market::Order order(std::uint64_t id, std::uint64_t price, std::string_view auction = market::AuctionOffer) {
  market::Order o;
  o.ID = id;
  o.ItemTypeID = "T5_CAPE";
  o.LocationID = "3005";
  o.QualityLevel = 3;
  o.UnitPriceSilver = price;
  o.Amount = 9;
  o.AuctionType = std::string(auction);
  return o;
}

class MailTradeTest : public ::testing::Test {
 protected:
  // The database lives under a data folder in the temp dir so that RawDb can open the same file.
  // The feed sink records each event before forwarding it to onFeed, and Register makes the
  // dispatcher route the tests' requests and responses to mt.
  void SetUp() override {
    path = dir.path() / "data" / "client.db";
    auto opened = store::Store::Open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db = std::move(*opened);
    mt = std::make_unique<MailTrade>(
        st, *db,
        [this](const CaptureEvent& e) {
          feed.push_back(e);
          if (onFeed) onFeed(e);
        },
        clock);
    mt->Register(d);
  }

  // Marking a packet makes the traffic fresh; staging also needs region, location and player name,
  // as shown by StagingNeedsUploadPermissionAndACachedOrder.
  void inGame(const std::string& player = "Aria") {
    st.SetServer(config::Server{2, "Europe", {}});
    st.SetLocation("3005", "Caerleon");
    st.SetPlayerName(player);
    st.MarkPacket();
  }

  // The empty string is the response's debug message; rc is the return code, which the
  // confirmation tests set to 1 as well.
  void respond(photon::OperationCode code, ParameterTable p, std::int16_t rc = 0) {
    d.HandleResponse(code, rc, "", p);
  }
  void request(photon::OperationCode code, ParameterTable p) { d.HandleRequest(code, p); }

  // The list parameters are parallel arrays: 3 holds IDs, 7 locations, 11 type names and 12
  // received ticks. The default ticks are 2022-09-28T22:13:20Z.
  void listMails(std::int64_t id, const char* type, std::int64_t ticks = 638'000'000'000'000'000) {
    respond(photon::op::GetMailInfos,
            params({{3, longs({id})}, {7, strs({"3005"})}, {11, strs({type})}, {12, longs({ticks})}}));
  }
  // Parameter 0 carries the mail ID and 1 its pipe-separated body text.
  void readMail(std::int64_t id, const char* body) {
    respond(photon::op::ReadMail, params({{0, id}, {1, std::string(body)}}));
  }
  std::vector<store::Trade> trades() {
    auto t = db->ListTrades(0);
    EXPECT_TRUE(t.has_value());
    return t.value_or(std::vector<store::Trade>{});
  }
  // GetMail returns an expected optional. A missing row fails the check and returns an empty Mail,
  // so the test continues instead of crashing.
  store::Mail mail(std::int64_t id) {
    auto m = db->GetMail(id);
    EXPECT_TRUE(m.has_value() && m->has_value()) << id;
    return m && *m ? **m : store::Mail{};
  }

  TempDir dir;
  std::filesystem::path path;
  std::unique_ptr<store::Store> db;
  FakeClock clock;
  // State is built from clock, so clock must be declared before it.
  state::State st{clock};
  dispatch::Dispatcher d;
  std::vector<CaptureEvent> feed;
  std::function<void(const CaptureEvent&)> onFeed;
  // Declared last, so it is destroyed first, while the state, dispatcher and store it references
  // still exist.
  std::unique_ptr<MailTrade> mt;
};

TEST_F(MailTradeTest, MailListStoresKnownTypesOnceAndCountsOnlyNewRows) {
  inGame();
  // Four IDs but only three entries in the other arrays. Mail 104 has no type, 102 is not a
  // marketplace kind, and " 0301 " resolves to 301.
  auto list = params({
      {3, longs({101, 102, 103, 104})},
      {7, strs({"3005", " 0301 ", "3005@island"})},
      {11, strs({"  marketplace_sellorder_finished_summary ", "GUILD_INVITE", "MARKETPLACE_BUYORDER_EXPIRED_SUMMARY"})},
      {12, longs({638'000'000'000'000'000, 0, 3'155'378'975'999'999'999})},
  });
  respond(photon::op::GetMailInfos, list);

  auto all = db->ListMails(0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);  // 102 is not a marketplace mail, 104 has no type
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Kind, "mail");
  EXPECT_EQ(feed[0].Detail, "mail summaries");
  EXPECT_EQ(feed[0].Count, 2);
  // A list entry is stamped with the clock's time and counts only the rows it inserted.
  EXPECT_EQ(feed[0].Time, clock.Now());

  store::Mail want;
  want.ID = 101;
  want.OrvaneServerID = 2;
  want.AuctionType = 1;
  want.Type = 1;
  want.RawLocationID = "3005";
  want.LocationID = 3005;
  want.PlayerName = "Aria";
  // The stored time comes from the mail's ticks, not from the clock.
  want.Received = *TicksToTime(638'000'000'000'000'000);
  EXPECT_EQ(mail(101), want);

  store::Mail third = mail(103);
  EXPECT_EQ(third.Type, 3);
  EXPECT_EQ(third.AuctionType, 2);
  EXPECT_EQ(third.RawLocationID, "3005@island");
  EXPECT_EQ(third.LocationID, 0);
  EXPECT_EQ(third.Received, store::kZeroTime);  // year 9999 cannot be held: kept, time unknown

  // The same list again inserts nothing and, with a count of zero, adds no feed entry.
  respond(photon::op::GetMailInfos, list);
  EXPECT_EQ(db->ListMails(0)->size(), 2u);
  EXPECT_EQ(feed.size(), 1u);  // nothing new, no entry
}

TEST_F(MailTradeTest, MailListNeedsRegionAndPlayerName) {
  // Without a region, the mail is not stored.
  listMails(1, "MARKETPLACE_SELLORDER_FINISHED_SUMMARY");  // no region yet
  st.SetServer(config::Server{2, "Europe", {}});
  listMails(2, "MARKETPLACE_SELLORDER_FINISHED_SUMMARY");  // no player name yet
  EXPECT_TRUE(db->ListMails(0)->empty());
  EXPECT_TRUE(feed.empty());

  st.SetPlayerName("Aria");
  listMails(2, "MARKETPLACE_SELLORDER_FINISHED_SUMMARY");
  EXPECT_EQ(db->ListMails(0)->size(), 1u);  // no upload permission needed: not in game, no location
}

TEST_F(MailTradeTest, ReadingAMailCompletesItOnceAndDerivesATrade) {
  inGame();
  listMails(7, "MARKETPLACE_SELLORDER_FINISHED_SUMMARY");
  feed.clear();
  readMail(7, "10|ITEM_A|1234500000|1234500");

  store::Mail m = mail(7);
  EXPECT_TRUE(m.IsSet);
  EXPECT_EQ(m.PartialAmount, 10);
  EXPECT_EQ(m.TotalAmount, 10);
  EXPECT_EQ(m.ItemID, "ITEM_A");
  EXPECT_EQ(m.TotalSilver, 123'450);
  EXPECT_EQ(m.TotalTaxes, 0);
  EXPECT_DOUBLE_EQ(m.UnitSilver, 123.45);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Kind, "mail");
  EXPECT_EQ(feed[0].Detail, "mail price data");
  EXPECT_EQ(feed[0].Count, 1);

  auto ts = trades();
  ASSERT_EQ(ts.size(), 1u);
  const store::Trade& t = ts[0];
  // Trade IDs come from NewUUID: 36 characters with version 4 at index 14.
  EXPECT_EQ(t.ID.size(), 36u);
  EXPECT_EQ(t.ID[14], '4');
  EXPECT_EQ(t.OrvaneServerID, 2);
  EXPECT_EQ(t.Amount, 10);
  // The trade is dated at the mail's received time; Type 1 marks a trade derived from mail, while
  // instant trades use 0.
  EXPECT_EQ(t.DateTime, m.Received);
  EXPECT_EQ(t.ItemID, "ITEM_A");
  EXPECT_EQ(t.LocationID, 3005);
  EXPECT_EQ(t.RawLocationID, "3005");
  EXPECT_EQ(t.Operation, 1);
  EXPECT_EQ(t.PlayerName, "Aria");
  EXPECT_EQ(t.QualityLevel, 0);
  EXPECT_EQ(t.Type, 1);
  EXPECT_DOUBLE_EQ(t.UnitSilver, 123.45);

  readMail(7, "99|ITEM_Z|1|1");  // read again: nothing changes
  EXPECT_EQ(mail(7), m);
  EXPECT_EQ(trades().size(), 1u);
  EXPECT_EQ(feed.size(), 1u);
}

TEST_F(MailTradeTest, ExpiredMailsDeriveTradesByOrderSide) {
  inGame();
  struct Case {
    std::int64_t id;
    const char* type;
    const char* body;
    std::int64_t totalSilver;
    double unit;
    int operation;
    int amount;
  };
  // Buy-order mails give operation 0 and sell-order mails operation 1. The trade amount is the
  // partial count, so a partial of 0 still records a zero-amount trade.
  const Case cases[] = {
      {31, "MARKETPLACE_BUYORDER_EXPIRED_SUMMARY", "3|10|7000000|ITEM_B", 300, 100.0, 0, 3},
      {41, "MARKETPLACE_SELLORDER_EXPIRED_SUMMARY", "3|10|7000000|ITEM_B", 700, 233.33, 1, 3},
      {42, "MARKETPLACE_SELLORDER_EXPIRED_SUMMARY", "0|10|7000000|ITEM_B", 700, 0.0, 1, 0},
      {51, "BLACKMARKET_SELLORDER_EXPIRED_SUMMARY", "2|2|5000000|ITEM_C", 500, 250.0, 1, 2},
  };
  // ListTrades returns every trade so far, so the trade from each case is found as the ID not seen
  // before.
  std::set<std::string> known;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    listMails(c.id, c.type);
    readMail(c.id, c.body);
    store::Mail m = mail(c.id);
    EXPECT_TRUE(m.IsSet);
    EXPECT_EQ(m.TotalSilver, c.totalSilver);
    EXPECT_DOUBLE_EQ(m.UnitSilver, c.unit);

    std::vector<store::Trade> fresh;
    for (auto& t : trades()) {
      if (known.insert(t.ID).second) fresh.push_back(t);
    }
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].Amount, c.amount);
    EXPECT_EQ(fresh[0].Operation, c.operation);
    EXPECT_DOUBLE_EQ(fresh[0].UnitSilver, c.unit);
    EXPECT_EQ(fresh[0].ItemID, m.ItemID);
    EXPECT_EQ(fresh[0].Type, 1);
  }
}

TEST_F(MailTradeTest, UnreadableBodyLeavesTheMailUnreadUntilAGoodOne) {
  inGame();
  listMails(8, "MARKETPLACE_SELLORDER_FINISHED_SUMMARY");
  feed.clear();
  // Every bad read must leave mail 8 unset, so a later good body can still complete it.
  readMail(8, "10|ITEM_A|1234500000");            // three parts
  readMail(8, "ten|ITEM_A|1234500000|1234500");   // non-numeric amount
  respond(photon::op::ReadMail, params({{0, std::int64_t{8}}, {1, std::int64_t{5}}}));  // body not text
  respond(photon::op::ReadMail, params({{1, std::string("10|ITEM_A|1|1")}}));           // no ID
  // A body for an unlisted ID finds no row and so derives no trade.
  readMail(9, "10|ITEM_A|1234500000|1234500");   // a mail that was never listed
  EXPECT_FALSE(mail(8).IsSet);
  EXPECT_TRUE(trades().empty());
  EXPECT_TRUE(feed.empty());

  readMail(8, "10|ITEM_A|1234500000|1234500");
  EXPECT_TRUE(mail(8).IsSet);
  EXPECT_EQ(trades().size(), 1u);
}

TEST_F(MailTradeTest, InstantTradesAreRecordedOnConfirmation) {
  inGame();
  // Order 900 is an offer at 1'234'500, which gives unit 123.45, and 901 is a request at
  // 55'550'000, which gives 5555.0.
  mt->CacheOrders({order(900, 1'234'500), order(901, 55'550'000, market::AuctionRequest)});

  // For a buy, parameter 2 holds the order ID and 1 the amount. The request only stages the trade;
  // the response writes it.
  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{900}}, {1, std::int64_t{4}}}));
  EXPECT_TRUE(trades().empty());  // staged only
  clock.Advance(3s);
  respond(photon::op::AuctionBuyOffer, {});

  auto ts = trades();
  ASSERT_EQ(ts.size(), 1u);
  store::Trade want;
  want.ID = ts[0].ID;
  want.OrvaneServerID = 2;
  want.Amount = 4;
  // The trade keeps the staging time, not the confirmation time.
  want.DateTime = clock.Now() - 3s;  // when it was staged
  want.ItemID = "T5_CAPE";
  want.LocationID = 3005;
  want.RawLocationID = "3005";
  want.Operation = 0;
  want.PlayerName = "Aria";
  want.QualityLevel = 3;
  want.Type = 0;
  want.UnitSilver = 123.45;
  EXPECT_EQ(ts[0], want);
  EXPECT_EQ(ts[0].ID.size(), 36u);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Kind, "trade");
  EXPECT_EQ(feed[0].Detail, "instant trade");
  EXPECT_EQ(feed[0].Count, 4);

  // Selling into a buy order: order ID in 1, amount in 4; any confirming response records it.
  request(photon::op::AuctionSellSpecificItemRequest, params({{1, std::int64_t{901}}, {4, std::int64_t{2}}}));
  // The confirming response has a different opcode from the request and a nonzero code, yet it
  // still records the staged sale.
  respond(photon::op::AuctionBuyOffer, {}, 1);
  ts = trades();
  ASSERT_EQ(ts.size(), 2u);
  // The order of ListTrades is not relied on, so the sale is picked by its amount of 2.
  const auto& sold = ts[0].Amount == 2 ? ts[0] : ts[1];
  EXPECT_EQ(sold.Operation, 1);
  EXPECT_DOUBLE_EQ(sold.UnitSilver, 5555.0);
  EXPECT_NE(ts[0].ID, ts[1].ID);

  // No amount parameter counts as 0; no order ID stages nothing.
  request(photon::op::AuctionSellSpecificItemRequest, params({{4, std::int64_t{2}}}));
  // Without an order ID nothing was staged, so this confirmation writes nothing.
  respond(photon::op::AuctionSellSpecificItemRequest, {});
  EXPECT_EQ(trades().size(), 2u);
  // A buy without an amount stages a trade of 0, which is recorded and reported with Count 0.
  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{900}}}));
  respond(photon::op::AuctionSellSpecificItemRequest, {});
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(feed[2].Count, 0);
}

TEST_F(MailTradeTest, OnlyTheLastStagedTradeIsConfirmed) {
  inGame();
  mt->CacheOrders({order(1, 10'000), order(2, 20'000)});
  respond(photon::op::AuctionBuyOffer, {});  // nothing staged: nothing happens
  EXPECT_TRUE(feed.empty());

  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{1}}, {1, std::int64_t{1}}}));
  // A second request replaces the first in the single staging slot. The first response writes
  // order 2 and empties the slot, so the second response does nothing.
  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{2}}, {1, std::int64_t{2}}}));
  respond(photon::op::AuctionBuyOffer, {});
  respond(photon::op::AuctionBuyOffer, {});
  auto ts = trades();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].Amount, 2);
  // 20'000 raw is 2.0 silver per unit.
  EXPECT_DOUBLE_EQ(ts[0].UnitSilver, 2.0);
  EXPECT_EQ(feed.size(), 1u);
}

TEST_F(MailTradeTest, StagingNeedsUploadPermissionAndACachedOrder) {
  mt->CacheOrders({order(1, 10'000)});
  // Three refusals follow: not in game, traffic older than kInGameWindow, and an order ID never
  // cached.
  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{1}}}));  // not in game
  respond(photon::op::AuctionBuyOffer, {});
  inGame();
  clock.Advance(state::kInGameWindow);  // traffic has gone stale
  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{1}}}));
  respond(photon::op::AuctionBuyOffer, {});
  st.MarkPacket();
  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{77}}}));  // never seen
  respond(photon::op::AuctionBuyOffer, {});
  EXPECT_TRUE(trades().empty());
  EXPECT_TRUE(feed.empty());
}

TEST_F(MailTradeTest, CacheKeepsFirstVersionAndForgetsTheOldestBeyond500) {
  inGame();
  mt->CacheOrders({order(1, 10'000)});
  // A repeated ID keeps the first cached version, so the 990'000 price is ignored.
  mt->CacheOrders({order(1, 990'000)});
  ASSERT_TRUE(mt->LookupOrder(1).has_value());
  EXPECT_EQ(mt->LookupOrder(1)->UnitPriceSilver, 10'000u);

  std::vector<market::Order> more;
  // IDs 2 to kOrderCacheSize+1 push the cache one past capacity, so the oldest entry, order 1, is
  // evicted.
  for (std::uint64_t id = 2; id <= MailTrade::kOrderCacheSize + 1; ++id) more.push_back(order(id, id));
  mt->CacheOrders(more);  // the 501st distinct order
  EXPECT_FALSE(mt->LookupOrder(1).has_value());
  EXPECT_TRUE(mt->LookupOrder(2).has_value());
  EXPECT_TRUE(mt->LookupOrder(501).has_value());

  mt->CacheOrders({order(1, 10'000)});  // back in as the newest, pushing out 2
  EXPECT_TRUE(mt->LookupOrder(1).has_value());
  EXPECT_FALSE(mt->LookupOrder(2).has_value());

  // Order 2 was evicted above, so staging it finds nothing.
  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{2}}}));
  respond(photon::op::AuctionBuyOffer, {});
  EXPECT_TRUE(trades().empty());
}

TEST_F(MailTradeTest, WhatTheFeedReportsIsAlreadyCommitted) {
  inGame();
  // A second connection sees only committed rows.
  RawDb raw(path);
  std::vector<std::string> seen;
  onFeed = [&](const CaptureEvent& e) {
    if (e.Detail == "mail summaries") seen = raw.column("SELECT Id FROM mails ORDER BY Id");
    if (e.Detail == "mail price data") seen = raw.column("SELECT IsSet FROM mails WHERE Id=5");
    if (e.Detail == "instant trade") seen = raw.column("SELECT Amount FROM trades");
  };
  listMails(5, "MARKETPLACE_BUYORDER_FINISHED_SUMMARY");
  EXPECT_EQ(seen, std::vector<std::string>{"5"});
  readMail(5, "1|ITEM|10000|10000");
  EXPECT_EQ(seen, std::vector<std::string>{"1"});
  // Clearing the trade from mail 5 leaves the Amount query showing only the instant trade's 6.
  raw.exec("DELETE FROM trades");
  mt->CacheOrders({order(3, 10'000)});
  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{3}}, {1, std::int64_t{6}}}));
  respond(photon::op::AuctionBuyOffer, {});
  EXPECT_EQ(seen, std::vector<std::string>{"6"});
}

// Every trade write fails (as on a full disk) until the trigger is dropped.
constexpr const char* kFailTradeWrites =
    "CREATE TRIGGER fail_trades BEFORE INSERT ON trades BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";

TEST_F(MailTradeTest, AFailedTradeWriteLosesNoTrade) {
  inGame();
  listMails(1, "MARKETPLACE_SELLORDER_FINISHED_SUMMARY");
  listMails(2, "MARKETPLACE_BUYORDER_EXPIRED_SUMMARY");
  mt->CacheOrders({order(3, 10'000)});
  // Mail 1 is a finished sell, mail 2 an expired buy, and order 3 an instant buy of 6. Each writes
  // one trade.
  auto traffic = [&] {
    readMail(1, "10|ITEM_A|1234500000|1234500");
    readMail(2, "3|10|7000000|ITEM_B");
    request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{3}}, {1, std::int64_t{6}}}));
    respond(photon::op::AuctionBuyOffer, {});
  };
  feed.clear();
  RawDb raw(path);
  raw.exec(kFailTradeWrites);
  traffic();
  EXPECT_TRUE(trades().empty());
  // Completing a mail and inserting its trade succeed or fail together, so a failed trade leaves
  // the mail unread and a later read can retry.
  EXPECT_FALSE(mail(1).IsSet);  // read only together with its trade
  EXPECT_FALSE(mail(2).IsSet);
  EXPECT_TRUE(feed.empty());

  // The same traffic again, with a working disk, records all three.
  raw.exec("DROP TRIGGER fail_trades");
  traffic();
  auto ts = trades();
  ASSERT_EQ(ts.size(), 3u);
  std::multiset<std::string> items;
  for (const auto& t : ts) items.insert(t.ItemID);
  EXPECT_EQ(items, (std::multiset<std::string>{"ITEM_A", "ITEM_B", "T5_CAPE"}));
  EXPECT_TRUE(mail(1).IsSet);
  EXPECT_TRUE(mail(2).IsSet);
  ASSERT_EQ(feed.size(), 3u);
  // Feed entries follow the traffic order, so the instant trade is last.
  EXPECT_EQ(feed[2].Detail, "instant trade");
}

TEST_F(MailTradeTest, AStagedTradeWhoseWriteFailedIsWrittenOnTheNextConfirmation) {
  inGame();
  mt->CacheOrders({order(3, 10'000)});
  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{3}}, {1, std::int64_t{6}}}));
  // The staged time is kept through the failed write and reused when the retry succeeds.
  const WallTime staged = clock.Now();
  RawDb raw(path);
  raw.exec(kFailTradeWrites);
  respond(photon::op::AuctionBuyOffer, {});
  EXPECT_TRUE(trades().empty());
  EXPECT_TRUE(feed.empty());

  raw.exec("DROP TRIGGER fail_trades");
  clock.Advance(5s);
  // The trade still held from the failed write is written by this later confirmation, with no new
  // request.
  respond(photon::op::AuctionBuyOffer, {});
  auto ts = trades();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].Amount, 6);
  EXPECT_EQ(ts[0].DateTime, staged);
  ASSERT_EQ(feed.size(), 1u);
  respond(photon::op::AuctionBuyOffer, {});  // stored: the slot is empty now
  EXPECT_EQ(trades().size(), 1u);
  EXPECT_EQ(feed.size(), 1u);
}

TEST_F(MailTradeTest, DatabaseFailuresAreNeverReportedAsStored) {
  inGame();
  listMails(5, "MARKETPLACE_BUYORDER_FINISHED_SUMMARY");
  mt->CacheOrders({order(3, 10'000)});
  request(photon::op::AuctionBuyOffer, params({{2, std::int64_t{3}}}));
  feed.clear();
  // With the store closed, every write fails; the list, read and confirmation below must then add
  // no feed entries.
  ASSERT_TRUE(db->Close().has_value());

  listMails(6, "MARKETPLACE_BUYORDER_FINISHED_SUMMARY");
  readMail(5, "1|ITEM|10000|10000");
  respond(photon::op::AuctionBuyOffer, {});
  EXPECT_TRUE(feed.empty());
}

}  // namespace
}  // namespace orv::handlers
