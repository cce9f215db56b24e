/*
 * Drives the market handler through a dispatcher with hand-built parameter tables, and checks what
 * reaches its outlets: queued upload records, estimated-value batches, observer callbacks and the
 * capture feed. The fixture wires a fake clock, the session state, a recording sink and a small
 * item namer into one Market. Upload permission comes from a known server and location plus a
 * recent packet, which permitUploads sets up. Estimated values collect in the handler until
 * FlushEMV or the background task sends them, so most value tests call FlushEMV themselves before
 * reading the recorder. Task tests synchronise through the fake clock's sleeper count and the
 * recorder's condition variable.
 */
#include "handlers/market.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "dispatch/dispatch.h"
#include "photon/value.h"
#include "state/state.h"
#include "support/fake_clock.h"
#include "upload/uploader.h"

namespace orv::handlers {
namespace {

using namespace std::chrono_literals;
using photon::ParameterTable;
using photon::PhotonValue;
using photon::ValueList;

// Records every call of the market handler's outlets; safe across threads.
struct Recorder final : MarketSink {
  void Enqueue(upload::UploadKind kind, MarketRecord record) override {
    // Each outlet appends under mu and wakes WaitUntil, because the flush task calls UploadEMV
    // from its own thread while the test thread waits.
    std::lock_guard lk(mu);
    queued.emplace_back(kind, std::move(record));
    cv.notify_all();
  }
  void UploadEMV(market::EstimatedValueUpload batch) override {
    std::lock_guard lk(mu);
    emv.push_back(std::move(batch));
    cv.notify_all();
  }

  void Feed(const CaptureEvent& e) {
    std::lock_guard lk(mu);
    feed.push_back(e);
    cv.notify_all();
  }
  // Waits (bounded, as a safety net only) until pred holds under the lock.
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lk(mu);
    // Returns pred's final value; false after 10 s means the expected call never came, so the
    // caller's ASSERT fails instead of hanging the run.
    return cv.wait_for(lk, 10s, pred);
  }
  // The EMV entries of all batches, by "name/quality".
  std::map<std::string, std::int64_t> EMVByItem() {
    std::lock_guard lk(mu);
    std::map<std::string, std::int64_t> out;
    // A key that appears in several batches keeps the value from the latest batch, so the map
    // shows only the last upload of each item and quality.
    for (const auto& b : emv)
      for (const auto& e : b.Items) out[e.ItemUniqueName + "/" + std::to_string(e.Quality)] = e.EMV;
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<upload::UploadKind, MarketRecord>> queued;  // guarded by mu
  std::vector<market::EstimatedValueUpload> emv;                    // guarded by mu
  std::vector<CaptureEvent> feed;                                   // guarded by mu
};

// Indexes from 100,000 up get a generated name, so bulk tests need no table; other indexes come
// from names, where a missing index yields nullopt.
struct Namer final : items::ItemNamer {
  std::optional<std::string> UniqueName(std::int64_t index) const override {
    if (index >= 100'000) return "T_" + std::to_string(index);  // a large generated catalog
    auto it = names.find(index);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  // Tests edit this table directly; index 14 maps to an empty name to show that such values are
  // dropped at flush.
  std::map<std::int64_t, std::string> names{{12, "T4_BAG"}, {13, "T5_CAPE"}, {14, ""}};
};

ParameterTable params(std::initializer_list<std::pair<std::uint8_t, PhotonValue>> kv) {
  ParameterTable t;
  for (const auto& [k, v] : kv) t.Set(k, v);
  return t;
}

template <class T>
PhotonValue list(std::initializer_list<T> xs) {
  ValueList out;
  for (const auto& x : xs) out.emplace_back(x);
  return out;
}

// Order rows are JSON texts carried in a list of strings.
PhotonValue rows(std::initializer_list<std::string> xs) { return list<std::string>(xs); }

// Noon by default keeps a test day away from either UTC midnight; the per-day test passes 23:59
// instead.
WallTime utc(std::chrono::sys_days day, Duration since_midnight = 12h) {
  return std::chrono::time_point_cast<WallTime::duration>(day + since_midnight);
}

class MarketTest : public ::testing::Test {
 protected:
  // Every helper below reaches the handler only through d, so registration runs before each test
  // body.
  void SetUp() override { market.Register(d); }

  // As the permission test shows, uploads need a server, a location and a recent packet; advancing
  // the clock 10 s after MarkPacket withdraws the permission again.
  void permitUploads() {
    st.SetServer(config::Server{3, "Europe", {}});
    st.SetLocation("3005", "Caerleon");
    st.MarkPacket();
  }
  // Responses carry return code 0 and an empty debug message.
  void respond(photon::OperationCode code, ParameterTable p) { d.HandleResponse(code, 0, "", p); }
  void request(photon::OperationCode code, ParameterTable p) { d.HandleRequest(code, p); }
  void event(photon::EventCode code, ParameterTable p) { d.HandleEvent(code, p); }
  // Waits until the flush task sleeps on the clock.
  bool waitForSleeper() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;  // safety net only
    // Requires exactly one sleeper: a second task started by mistake would show up as two, and the
    // clock is advanced only once the task waits on it.
    while (clock.Sleepers() != 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // EMV event carrying (index, quality, raw) triples in its quality lists.
  void emvEvent(std::int64_t index, std::int64_t quality, std::int64_t raw) {
    // Parameters 2, 3 and 4 are the index, quality and raw value lists; raw values are in
    // ten-thousandths of silver, so 54,000,000 is recorded as 5,400.
    event(464, params({{2, list<std::int64_t>({index})}, {3, list<std::int64_t>({quality})},
                       {4, list<std::int64_t>({raw})}}));
  }
  template <class T>
  std::vector<T> queuedOf() {
    // Picks the queued records of one alternative of the record variant, in queue order.
    std::vector<T> out;
    for (const auto& q : rec.queued)
      if (const auto* r = std::get_if<T>(&q.second)) out.push_back(*r);
    return out;
  }

  // The clock starts at noon UTC.
  FakeClock clock{utc(std::chrono::sys_days{std::chrono::year{2025} / 1 / 31})};
  state::State st{clock};
  Recorder rec;
  Namer namer;
  dispatch::Dispatcher d;
  // Members are built in declaration order, so market, declared last, finds the clock, state,
  // recorder and namer it refers to already alive, and is destroyed before them.
  Market market{st, rec, &namer, [this](const CaptureEvent& e) { rec.Feed(e); }, clock};
};

// ---- order lists ----

TEST_F(MarketTest, OffersSkipMalformedRowsAndReachObserverUploadAndFeed) {
  permitUploads();
  // The flag is set first so the test can see an accepted order response clear it.
  st.SetEncrypted(true);
  std::vector<market::Order> observed;
  market.OnOrders([&](const std::vector<market::Order>& o) { observed = o; });

  // Row 1 lacks a location and type; row 2 is cut off and skipped; row 3 uses lower-case keys,
  // which are still matched, and brings its own location and type.
  respond(81, params({{0, rows({R"({"Id":1,"ItemTypeId":"T4_BAG","UnitPriceSilver":50000,"Amount":3})",
                                R"({"Id":2,"ItemTypeId":)",
                                R"({"id":3,"itemtypeid":"T5_CAPE","LocationId":"4002","AuctionType":"request"})"})}}));

  ASSERT_EQ(rec.queued.size(), 1u);
  EXPECT_EQ(rec.queued[0].first, upload::UploadKind::Orders);
  const auto& up = std::get<market::Upload>(rec.queued[0].second);
  ASSERT_EQ(up.Orders.size(), 2u);
  EXPECT_EQ(up.Orders[0].ID, 1u);
  EXPECT_EQ(up.Orders[0].LocationID, "3005");   // filled from the session
  EXPECT_EQ(up.Orders[0].AuctionType, "offer");  // filled from the response kind
  EXPECT_EQ(up.Orders[0].UnitPriceSilver, 50000u);
  EXPECT_EQ(up.Orders[1].ID, 3u);
  EXPECT_EQ(up.Orders[1].ItemTypeID, "T5_CAPE");
  EXPECT_EQ(up.Orders[1].LocationID, "4002");
  EXPECT_EQ(up.Orders[1].AuctionType, "request");  // the row's own type is kept
  // The observer receives exactly the accepted orders, in row order.
  EXPECT_EQ(observed, up.Orders);
  ASSERT_EQ(rec.feed.size(), 1u);
  EXPECT_EQ(rec.feed[0].Kind, "offers");
  EXPECT_EQ(rec.feed[0].Detail, "offer orders");
  EXPECT_EQ(rec.feed[0].Count, 2);
  EXPECT_FALSE(st.Snapshot().HasEncryptedData);
}

TEST_F(MarketTest, EachOrderResponseReadsItsParameterWithItsTypeAndKind) {
  permitUploads();
  struct Case {
    photon::OperationCode code;
    std::uint8_t key;
    std::string type, kind;
  };
  // 81 and 82 read key 0 and default to offer and request; 454 reads key 1 and defaults to offer.
  // The feed kind is the plural and the detail is the type plus " orders".
  for (const Case& c : {Case{81, 0, "offer", "offers"}, Case{82, 0, "request", "requests"},
                        Case{454, 1, "offer", "offers"}}) {
    SCOPED_TRACE(c.code);
    rec.queued.clear();
    rec.feed.clear();
    // The other key carries a row too; only the documented one is read.
    respond(c.code, params({{c.key, rows({R"({"Id":7})"})}, {std::uint8_t(1 - c.key), rows({R"({"Id":8})"})}}));
    ASSERT_EQ(rec.queued.size(), 1u);
    const auto& orders = std::get<market::Upload>(rec.queued[0].second).Orders;
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].ID, 7u);
    EXPECT_EQ(orders[0].AuctionType, c.type);
    ASSERT_EQ(rec.feed.size(), 1u);
    EXPECT_EQ(rec.feed[0].Kind, c.kind);
    EXPECT_EQ(rec.feed[0].Detail, c.type + " orders");
  }
}

TEST_F(MarketTest, RowWithAValueThatDoesNotFitItsFieldIsSkippedWhole) {
  permitUploads();
  const std::string good = R"({"Id":9,"QualityLevel":5})";
  // Each bad row breaks one rule: quality 300 and an amount of 2^32 overflow their fields,
  // negative id and enchantment, a text or fractional id, a numeric item type, a JSON array, null
  // and empty text. The good row after it is still accepted.
  for (const std::string bad : {R"({"Id":1,"QualityLevel":300})", R"({"Id":-1})", R"({"Id":1,"Amount":4294967296})",
                                R"({"Id":1,"EnchantmentLevel":-1})", R"({"Id":"1"})", R"({"Id":1.5})",
                                R"({"Id":1,"ItemTypeId":5})", R"([1,2])", "null", ""}) {
    SCOPED_TRACE(bad);
    rec.queued.clear();
    respond(81, params({{0, rows({bad, good})}}));
    ASSERT_EQ(rec.queued.size(), 1u);
    const auto& orders = std::get<market::Upload>(rec.queued[0].second).Orders;
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].ID, 9u);
  }
}

TEST_F(MarketTest, NoAcceptedOrderMeansNoUploadNoObserverNoFeed) {
  permitUploads();
  st.SetEncrypted(true);
  bool observed = false;
  market.OnOrders([&](const std::vector<market::Order>&) { observed = true; });
  // Four ways to accept nothing: no row parses, the list holds integers, the value is one text
  // rather than a list, and the key is missing.
  respond(81, params({{0, rows({"{bad"})}}));
  respond(81, params({{0, list<std::int64_t>({1, 2})}}));  // a list without texts
  respond(81, params({{0, PhotonValue(std::string(R"({"Id":1})"))}}));  // not a list
  respond(81, params({}));
  EXPECT_TRUE(rec.queued.empty());
  EXPECT_TRUE(rec.feed.empty());
  EXPECT_FALSE(observed);
  // With no order accepted, the encrypted-data flag set above stays set.
  EXPECT_TRUE(st.Snapshot().HasEncryptedData);
}

// ---- upload permission ----

TEST_F(MarketTest, WithoutUploadPermissionOnlyRequestsGoldAndValuesAreHandled) {
  // A location and server are known, but no traffic yet.
  st.SetServer(config::Server{3, "Europe", {}});
  st.SetLocation("3005", "Caerleon");
  respond(81, params({{0, rows({R"({"Id":1})"})}}));
  // The request is stored even without permission; the response right after it is neither uploaded
  // nor allowed to consume the stored request, as the retry below shows.
  request(95, params({{255, std::int64_t{40}}, {1, std::int32_t{77}}}));
  respond(95, params({{255, std::int64_t{40}}, {0, list<std::int64_t>({1})}, {1, list<std::int64_t>({2})},
                      {2, list<std::int64_t>({3})}}));
  EXPECT_TRUE(rec.queued.empty());

  // Gold prices and estimated values need no upload permission: both go out here.
  respond(250, params({{0, list<std::int32_t>({10})}, {1, list<std::int64_t>({20})}}));
  emvEvent(12, 1, 54'000'000);
  market.FlushEMV();
  EXPECT_EQ(queuedOf<market::GoldPriceUpload>().size(), 1u);
  EXPECT_EQ(rec.EMVByItem().size(), 1u);

  // The request stored while not permitted is answered once traffic flows.
  st.MarkPacket();
  respond(95, params({{255, std::int64_t{40}}, {0, list<std::int64_t>({1})}, {1, list<std::int64_t>({2})},
                      {2, list<std::int64_t>({3})}}));
  auto hist = queuedOf<market::HistoriesUpload>();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].OrvaneID, 77u);

  // Stale traffic withdraws the permission again.
  clock.Advance(10s);
  respond(81, params({{0, rows({R"({"Id":1})"})}}));
  EXPECT_TRUE(queuedOf<market::Upload>().empty());
}

// ---- price histories ----

TEST_F(MarketTest, HistoryResponseUsesItsRequestOnceAndTheShortestList) {
  permitUploads();
  // Request keys: 255 sequence number, 1 id, 2 quality, 3 timescale. The location is taken from
  // the state at request time, before the change below.
  request(95, params({{255, std::int64_t{5}}, {1, std::int32_t{1234}}, {2, std::uint8_t{3}}, {3, std::int16_t{2}}}));
  st.SetLocation("4002", "Bridgewatch");  // the request's location is kept

  ValueList amounts, silver, stamps;
  // The first amount, -56, is expected back as 200, which is -56 + 256.
  for (int i = 0; i < 10; ++i) amounts.emplace_back(std::int64_t{i == 0 ? -56 : i});
  for (int i = 0; i < 8; ++i) silver.emplace_back(std::int64_t{1000 + i});
  for (int i = 0; i < 9; ++i) stamps.emplace_back(std::int64_t{500 + i});
  auto response = params({{255, std::int64_t{5}}, {0, amounts}, {1, silver}, {2, stamps}});
  // Lists of 10, 8 and 9 points yield 8 histories, because pairing stops at the shortest list.
  respond(95, response);
  respond(95, response);  // the slot was emptied by the first

  auto hist = queuedOf<market::HistoriesUpload>();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(rec.queued[0].first, upload::UploadKind::Histories);
  EXPECT_EQ(hist[0].OrvaneID, 1234u);
  EXPECT_EQ(hist[0].LocationID, "3005");
  EXPECT_EQ(hist[0].QualityLevel, 3);
  EXPECT_EQ(hist[0].Timescale, 2);
  ASSERT_EQ(hist[0].MarketHistories.size(), 8u);
  // Each History holds amount, silver and timestamp from the same position in the three lists.
  EXPECT_EQ(hist[0].MarketHistories[0], (market::History{200, 1000, 500}));
  EXPECT_EQ(hist[0].MarketHistories[7], (market::History{7, 1007, 507}));
  ASSERT_EQ(rec.feed.size(), 1u);
  EXPECT_EQ(rec.feed[0].Kind, "history");
  EXPECT_EQ(rec.feed[0].Detail, "item history");
  EXPECT_EQ(rec.feed[0].Count, 8);
}

TEST_F(MarketTest, HistoryRingSlotsAreSharedAndUnmatchedResponsesDropped) {
  permitUploads();
  // Each response carries one point, so a matched response yields exactly one history.
  auto points = [](std::int64_t seq) {
    return params({{255, seq}, {0, list<std::int64_t>({1})}, {1, list<std::int64_t>({2})},
                   {2, list<std::int64_t>({3})}});
  };
  respond(95, points(6));  // nothing was asked
  request(95, params({{255, std::int64_t{5}}, {1, std::int32_t{1}}}));
  // 8197 is 5 + 8192; storing it overwrites the request for 5, so the response for 5 finds another
  // sequence number in that slot and is dropped.
  request(95, params({{255, std::int64_t{8197}}, {1, std::int32_t{2}}}));  // same slot as 5
  request(95, params({{1, std::int32_t{3}}}));                              // no sequence number: ignored
  respond(95, points(5));
  respond(95, points(8197));
  respond(95, params({{255, std::int64_t{9}}}));  // no points

  auto hist = queuedOf<market::HistoriesUpload>();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].OrvaneID, 2u);  // the later request replaced the earlier
}

// ---- gold prices ----

TEST_F(MarketTest, GoldPricesNeedEqualNonEmptyLists) {
  // Five prices against four timestamps, then two empty lists: neither is uploaded. This test
  // never sets up upload permission.
  respond(250, params({{0, list<std::int32_t>({1, 2, 3, 4, 5})}, {1, list<std::int64_t>({1, 2, 3, 4})}}));
  respond(250, params({{0, list<std::int32_t>({})}, {1, list<std::int64_t>({})}}));
  EXPECT_TRUE(rec.queued.empty());

  // Prices are cut to 32 bits: 4294967297 is 2^32 + 1 and arrives as 1. Timestamps keep their
  // sign.
  respond(250, params({{0, list<std::int64_t>({4294967297, 7})}, {1, list<std::int64_t>({-1, 9})}}));
  ASSERT_EQ(rec.queued.size(), 1u);
  EXPECT_EQ(rec.queued[0].first, upload::UploadKind::GoldPrices);
  const auto& gold = std::get<market::GoldPriceUpload>(rec.queued[0].second);
  EXPECT_EQ(gold.Prices, (std::vector<std::uint32_t>{1, 7}));
  EXPECT_EQ(gold.Timestamps, (std::vector<std::int64_t>{-1, 9}));
  ASSERT_EQ(rec.feed.size(), 1u);
  EXPECT_EQ(rec.feed[0].Kind, "gold");
  EXPECT_EQ(rec.feed[0].Detail, "gold prices");
  EXPECT_EQ(rec.feed[0].Count, 2);
}

// ---- estimated values ----

TEST_F(MarketTest, ValuesAreRecordedInWholeSilverWithQualityAtLeastOne) {
  st.SetServer(config::Server{3, "Europe", {}});
  std::vector<std::array<std::int64_t, 3>> sunk;
  // The sink sees every accepted value at once, including values whose item has no name. That is
  // why it counts 8 while only four reach the flush.
  market.SetEMVSink([&](std::int64_t i, std::int64_t q, std::int64_t v) { sunk.push_back({i, q, v}); });

  emvEvent(12, 2, 9'999);        // below one silver: ignored
  emvEvent(0, 2, 54'000'000);    // no item: ignored
  emvEvent(13, 0, 54'000'000);   // quality 0 becomes 1
  emvEvent(12, 2, 10'000'000);
  emvEvent(12, 2, 54'000'000);   // replaces the earlier value of the same item and quality
  // Unqualified list: quality 1; the longer list's extra element is ignored.
  event(464, params({{0, list<std::int64_t>({12, 13})}, {1, list<std::int64_t>({30'000})}}));
  // New-item events: parameters 1, 4 and 6; a missing quality is 1.
  event(32, params({{1, std::int32_t{12}}, {4, std::int64_t{70'000}}, {6, std::uint8_t{4}}}));
  // Gives T5_CAPE quality 1 the value 8, replacing the 5,400 from the quality-0 event above.
  event(30, params({{1, std::int32_t{13}}, {4, std::int64_t{80'000}}}));
  event(31, params({{1, std::int32_t{14}}, {4, std::int64_t{80'000}}}));  // known index, empty name
  event(36, params({{1, std::int32_t{99}}, {4, std::int64_t{80'000}}}));  // unknown index

  EXPECT_EQ(sunk.size(), 8u);
  // The first accepted value comes from the quality-0 event: 54,000,000 raw is 5,400 silver at
  // quality 1.
  EXPECT_EQ(sunk[0], (std::array<std::int64_t, 3>{13, 1, 5'400}));
  market.FlushEMV();
  EXPECT_EQ(rec.EMVByItem(), (std::map<std::string, std::int64_t>{
                                 {"T4_BAG/1", 3}, {"T4_BAG/2", 5'400}, {"T4_BAG/4", 7}, {"T5_CAPE/1", 8}}));
  // Values whose item has no name are dropped, not retried.
  rec.emv.clear();
  namer.names[99] = "T8_LATE";
  market.FlushEMV();
  EXPECT_TRUE(rec.emv.empty());
}

TEST_F(MarketTest, SameValueIsUploadedOncePerUtcDay) {
  // Starts one minute before UTC midnight, so the later 2 minute advance crosses into the next
  // day.
  clock.SetNow(utc(std::chrono::sys_days{std::chrono::year{2025} / 1 / 31}, 23h + 59min));
  st.SetServer(config::Server{3, "Europe", {}});

  emvEvent(12, 2, 5'400'000);
  market.FlushEMV();
  ASSERT_EQ(rec.emv.size(), 1u);
  EXPECT_EQ(rec.emv[0].ServerID, 3);
  // 5,400,000 raw becomes 540 silver, stamped with the current UTC day as text.
  EXPECT_EQ(rec.emv[0].Items, (std::vector<market::EstimatedValueEntry>{{"T4_BAG", 540, 2, "2025-01-31"}}));

  emvEvent(12, 2, 5'400'000);  // same day, same value
  market.FlushEMV();
  EXPECT_EQ(rec.emv.size(), 1u);

  emvEvent(12, 2, 5'500'000);  // a changed value
  market.FlushEMV();
  ASSERT_EQ(rec.emv.size(), 2u);
  EXPECT_EQ(rec.emv[1].Items[0].EMV, 550);

  clock.Advance(2min);  // past midnight UTC
  emvEvent(12, 2, 5'400'000);
  market.FlushEMV();
  ASSERT_EQ(rec.emv.size(), 3u);
  EXPECT_EQ(rec.emv[2].Items[0].Day, "2025-02-01");
  // The same 540 was sent the day before, but the day is part of what counts as already sent, so
  // it goes again.
  EXPECT_EQ(rec.emv[2].Items[0].EMV, 540);
}

TEST_F(MarketTest, FlushSendsBatchesOfFiveHundredAndOneFeedEntry) {
  st.SetServer(config::Server{2, "Asia", {}});
  // Indexes from 100,000 take generated names, giving 1,234 distinct items, split as 500 + 500 +
  // 234.
  for (std::int64_t i = 0; i < 1'234; ++i) emvEvent(100'000 + i, 1, 20'000);
  market.FlushEMV();

  ASSERT_EQ(rec.emv.size(), 3u);
  EXPECT_EQ(rec.emv[0].Items.size(), 500u);
  EXPECT_EQ(rec.emv[1].Items.size(), 500u);
  EXPECT_EQ(rec.emv[2].Items.size(), 234u);
  for (const auto& b : rec.emv) EXPECT_EQ(b.ServerID, 2);
  EXPECT_EQ(rec.EMVByItem().size(), 1'234u);
  // One feed entry per flush, counting every item across all batches.
  ASSERT_EQ(rec.feed.size(), 1u);
  EXPECT_EQ(rec.feed[0].Kind, "emv");
  EXPECT_EQ(rec.feed[0].Detail, "estimated values");
  EXPECT_EQ(rec.feed[0].Count, 1'234);
}

TEST_F(MarketTest, UploadedKeysAreForgottenOnceTheyExceedTheBound) {
  st.SetServer(config::Server{2, "Asia", {}});
  auto flushAll = [&] {
    // Indexes 100,000 to 150,000 inclusive give 50,001 distinct keys.
    for (std::int64_t i = 0; i <= 50'000; ++i) emvEvent(100'000 + i, 1, 20'000);
    market.FlushEMV();
  };
  flushAll();  // 50,001 keys remembered
  rec.emv.clear();
  flushAll();  // the set is emptied first, so every value goes again
  std::size_t sent = 0;
  for (const auto& b : rec.emv) sent += b.Items.size();
  // Matching the first pass's count shows that no unchanged key was held back as already sent.
  EXPECT_EQ(sent, 50'001u);
}

TEST_F(MarketTest, ValuesAccumulateUntilTheServerIsKnown) {
  emvEvent(12, 2, 1'000'000);
  emvEvent(12, 2, 2'000'000);
  emvEvent(13, 1, 3'000'000);
  // With no server known, the flush keeps the pending values and sends neither a batch nor a feed
  // entry. The second value for T4_BAG quality 2 replaces the first, giving 200 later.
  market.FlushEMV();
  EXPECT_TRUE(rec.emv.empty());
  EXPECT_TRUE(rec.feed.empty());

  st.SetServer(config::Server{1, "Americas", {}});
  market.FlushEMV();
  EXPECT_EQ(rec.EMVByItem(), (std::map<std::string, std::int64_t>{{"T4_BAG/2", 200}, {"T5_CAPE/1", 300}}));
}

TEST_F(MarketTest, PendingValuesAreBounded) {
  // No server yet: a hostile event naming ever new items cannot grow the
  // table without limit; pairs already waiting still take new values.
  emvEvent(12, 2, 1'000'000);
  ValueList ids, qualities, raws;
  // Adds limit + 1,000 new pairs while (12,2) already waits. (12,2) takes one place, so offsets 0
  // to limit - 2 fill the table and offset limit - 1 is the first one refused.
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(Market::kEMVPendingLimit) + 1'000; ++i) {
    ids.emplace_back(100'000 + i);
    qualities.emplace_back(std::int64_t{1});
    raws.emplace_back(std::int64_t{20'000});
  }
  event(464, params({{2, ids}, {3, qualities}, {4, raws}}));
  // (12,2) is already in the full table, so its value still changes, to 300.
  emvEvent(12, 2, 3'000'000);

  st.SetServer(config::Server{1, "Americas", {}});
  market.FlushEMV();
  auto sent = rec.EMVByItem();
  EXPECT_EQ(sent.size(), Market::kEMVPendingLimit);
  EXPECT_EQ(sent["T4_BAG/2"], 300);
  EXPECT_FALSE(sent.contains("T_" + std::to_string(100'000 + Market::kEMVPendingLimit - 1)));

  // A flush empties the table: new pairs are taken again.
  rec.emv.clear();
  emvEvent(13, 1, 4'000'000);
  market.FlushEMV();
  EXPECT_EQ(rec.EMVByItem(), (std::map<std::string, std::int64_t>{{"T5_CAPE/1", 400}}));
}

TEST(MarketNoNamer, ValuesAreKeptButNeverFlushed) {
  FakeClock clock;
  state::State st{clock};
  st.SetServer(config::Server{1, "Americas", {}});
  Recorder rec;
  // Without a namer no value gets a name, so the flush sends nothing. A null feed callback is
  // accepted.
  Market market{st, rec, nullptr, nullptr, clock};  // no namer, no feed
  dispatch::Dispatcher d;
  market.Register(d);
  auto p = params({{1, std::int32_t{12}}, {4, std::int64_t{70'000}}});
  // With a namer, event 32 with index 12 and raw 70,000 would give T4_BAG quality 1 the value 7.
  d.HandleEvent(32, p);
  market.FlushEMV();
  EXPECT_TRUE(rec.emv.empty());
}

TEST(MarketWithUploader, RecordsReachTheUploadersQueue) {
  FakeClock clock;
  state::State st{clock};
  st.SetServer(config::Server{3, "Europe", {}});
  st.SetLocation("3005", "Caerleon");
  st.MarkPacket();
  upload::Uploader up(config::Default(), nullptr);  // not started: jobs stay queued
  Market market{st, up, nullptr, nullptr, clock};
  dispatch::Dispatcher d;
  market.Register(d);
  auto orders = params({{0, rows({R"({"Id":1})"})}});
  d.HandleResponse(81, 0, "", orders);
  auto gold = params({{0, list<std::int32_t>({10})}, {1, list<std::int64_t>({20})}});
  d.HandleResponse(250, 0, "", gold);
  // One orders record and one gold-price record.
  EXPECT_EQ(up.Stats().Queued, 2);
}

// ---- the flush task ----

TEST_F(MarketTest, TaskFlushesEveryEightSecondsAndOnceMoreWhenStopped) {
  st.SetServer(config::Server{3, "Europe", {}});
  market.Start();
  // waitForSleeper demands exactly one sleeper, so a second task from this call would make it
  // fail.
  market.Start();  // already running: no second task
  ASSERT_TRUE(waitForSleeper());

  emvEvent(12, 2, 1'000'000);
  // 7 s is short of the 8 s period.
  clock.Advance(7s);
  EXPECT_TRUE(rec.EMVByItem().empty());
  clock.Advance(1s);
  // The flush runs on the task's thread, so the test waits on the recorder's condition variable
  // instead of checking at once.
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.emv.size() == 1; }));

  emvEvent(13, 1, 2'000'000);
  market.Stop();  // returns at once; the final flush runs on the task
  // Wait returns once the task has ended; its final flush sent the value added after the last
  // period.
  market.Wait();
  EXPECT_EQ(rec.EMVByItem(), (std::map<std::string, std::int64_t>{{"T4_BAG/2", 100}, {"T5_CAPE/1", 200}}));

  // It can be started again after a stop.
  market.Start();
  ASSERT_TRUE(waitForSleeper());
  market.Stop();
  market.Wait();
}

}  // namespace
}  // namespace orv::handlers
