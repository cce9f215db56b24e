/*
 * Turns captured marketplace traffic into upload records and hands them to a MarketSink. Register
 * binds each operation and event code to a handler; order lists, price histories and gold prices
 * are decoded and enqueued at once. Price histories need two steps: the outgoing request stores
 * its item, quality, timescale and location in a ring slot chosen by its sequence number, and the
 * matching response takes that slot back. Estimated values collect in emvPending_ and are sent by
 * FlushEMV, which the task started by Start runs every kFlushPeriod and once more after Stop.
 * Observer callbacks are copied under cbMu_ and called without it.
 */
#include "handlers/market.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "dispatch/params.h"
#include "photon/evcodes_gen.h"
#include "photon/opcodes_gen.h"
#include "upload/uploader.h"

namespace orv::handlers {

using dispatch::Int64;
using dispatch::Int64Slice;
using dispatch::Uint32Slice;
using dispatch::Uint64Slice;
using photon::ParameterTable;
using photon::PhotonValue;

namespace {

// The UTC calendar date of t as YYYY-MM-DD.
std::string utcDay(WallTime t) {
  // Flooring to whole days before the conversion gives the calendar day rather than a rounded one;
  // the 16-byte buffer holds a four-digit year, month, day and the terminator.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

// Keeps MarketRecord and the uploader's record type identical, so UploaderSink forwards records
// without converting them.
static_assert(std::is_same_v<MarketRecord, upload::Record>);

void UploaderSink::Enqueue(upload::UploadKind kind, MarketRecord record) { up_.Enqueue(kind, std::move(record)); }

void UploaderSink::UploadEMV(market::EstimatedValueUpload batch) { up_.UploadEMV(std::move(batch)); }

// The wrapping sink is owned by the handler; the private constructor binds up_ to it, which works
// because ownSink_ is declared, and so initialised, before up_.
Market::Market(state::State& st, upload::Uploader& up, const items::ItemNamer* namer, FeedFunc feed, Clock& clock)
    : Market(st, std::make_unique<UploaderSink>(up), namer, std::move(feed), clock) {}

Market::Market(state::State& st, std::unique_ptr<MarketSink> own, const items::ItemNamer* namer, FeedFunc feed,
               Clock& clock)
    : st_(st),
      ownSink_(std::move(own)),
      up_(*ownSink_),
      namer_(namer),
      feed_(feed ? std::move(feed) : FeedFunc([](const CaptureEvent&) {})),
      clock_(clock),
      historyRing_(std::make_unique<std::array<std::optional<HistoryInfo>, kRingSize>>()) {}

Market::Market(state::State& st, MarketSink& up, const items::ItemNamer* namer, FeedFunc feed, Clock& clock)
    : st_(st),
      up_(up),
      namer_(namer),
      feed_(feed ? std::move(feed) : FeedFunc([](const CaptureEvent&) {})),
      clock_(clock),
      historyRing_(std::make_unique<std::array<std::optional<HistoryInfo>, kRingSize>>()) {}

// Stop comes first so that run leaves its loop; Wait then joins after the final flush.
Market::~Market() {
  Stop();
  Wait();
}

void Market::OnOrders(OrdersObserver obs) {
  MutexLock lk(cbMu_);
  tradeObs_ = std::move(obs);
}

void Market::SetEMVSink(EMVSink sink) {
  MutexLock lk(cbMu_);
  emvSink_ = std::move(sink);
}

void Market::Register(dispatch::Dispatcher& d) {
  namespace op = photon::op;
  namespace ev = photon::ev;
  // Offers and requests carry their rows in parameter 0; loadout offers carry them in parameter 1.
  d.OnResponse(op::AuctionGetOffers, [this](std::int16_t, const std::string&, ParameterTable& p) {
    handleOrders(p.Get(0), market::AuctionOffer, "offers");
  });
  d.OnResponse(op::AuctionGetRequests, [this](std::int16_t, const std::string&, ParameterTable& p) {
    handleOrders(p.Get(0), market::AuctionRequest, "requests");
  });
  d.OnResponse(op::AuctionGetLoadoutOffers, [this](std::int16_t, const std::string&, ParameterTable& p) {
    handleOrders(p.Get(1), market::AuctionOffer, "offers");
  });
  // The request is observed as well as the response, because only the request names the item the
  // returned history belongs to.
  d.OnRequest(op::AuctionGetItemAverageStats, [this](ParameterTable& p) { handleHistoryRequest(p); });
  d.OnResponse(op::AuctionGetItemAverageStats,
               [this](std::int16_t, const std::string&, ParameterTable& p) { handleHistoryResponse(p); });
  d.OnResponse(op::GoldMarketGetAverageInfo,
               [this](std::int16_t, const std::string&, ParameterTable& p) { handleGold(p); });
  d.OnEvent(ev::EstimatedMarketValueUpdate, [this](ParameterTable& p) { handleEMV(p); });
  // All seven item events share one handler, which reads the same parameter keys from each.
  for (photon::EventCode code : {ev::NewSimpleItem, ev::NewEquipmentItem, ev::NewFurnitureItem, ev::NewJournalItem,
                                 ev::NewLaborerItem, ev::NewKillTrophyItem, ev::NewSiegeBannerItem}) {
    d.OnEvent(code, [this](ParameterTable& p) { handleItemEMV(p); });
  }
}

void Market::handleOrders(const PhotonValue& value, std::string_view auctionType, std::string_view kind) {
  // Nothing is decoded while the state says uploading is not allowed.
  if (!st_.OkToUpload()) return;
  auto rows = dispatch::Strings(value);
  if (!rows) return;
  const std::string location = st_.Location().ID;

  std::vector<market::Order> orders;
  orders.reserve(rows->size());
  for (const std::string& row : *rows) {
    auto order = market::DecodeOrder(row);
    if (!order) continue;  // a row that does not decode, or does not fit, is skipped whole
    // Rows without their own location or auction type take the current location and the type
    // implied by the operation.
    if (order->LocationID.empty()) order->LocationID = location;
    if (order->AuctionType.empty()) order->AuctionType = auctionType;
    orders.push_back(std::move(*order));
  }
  // An all-bad or empty list reaches neither the observer, the sink nor the feed.
  if (orders.empty()) return;

  st_.SetEncrypted(false);
  // The observer is copied and called outside cbMu_, so a long callback or a call to OnOrders from
  // inside it cannot hold up or deadlock the lock.
  OrdersObserver obs;
  {
    MutexLock lk(cbMu_);
    obs = tradeObs_;
  }
  if (obs) obs(orders);
  // The count is taken before the orders are moved into the upload record.
  const auto count = static_cast<std::int64_t>(orders.size());
  up_.Enqueue(upload::UploadKind::Orders, market::Upload{std::move(orders)});
  pushFeed(std::string(kind), std::string(auctionType) + " orders", count);
}

void Market::handleHistoryRequest(const ParameterTable& p) {
  // Parameter 255 is the sequence number that the response repeats; a request without one cannot
  // be matched and is not stored.
  auto seq = Int64(p.Get(255));
  if (!seq) return;
  HistoryInfo info;
  // Missing fields become 0, and the casts keep only the low bits, e.g. a quality of 300 is stored
  // as 44.
  info.orvaneID = static_cast<std::uint32_t>(Int64(p.Get(1)).value_or(0));
  info.quality = static_cast<std::uint8_t>(Int64(p.Get(2)).value_or(0));
  info.timescale = Int64(p.Get(3)).value_or(0);
  info.locationID = st_.Location().ID;

  // The slot is seq & 8191, a modulo because kRingSize is a power of two: sequence 8193 reuses
  // slot 1 and replaces any unanswered request 1 there, and -1 maps to slot 8191.
  MutexLock lk(mu_);
  (*historyRing_)[static_cast<std::uint64_t>(*seq) & (kRingSize - 1)] = std::move(info);
}

void Market::handleHistoryResponse(const ParameterTable& p) {
  if (!st_.OkToUpload()) return;
  auto seq = Int64(p.Get(255));
  if (!seq) return;
  std::optional<HistoryInfo> info;
  {
    MutexLock lk(mu_);
    // Swapping empties the slot, so a second response with the same sequence finds nothing and
    // stops at the check below.
    info.swap((*historyRing_)[static_cast<std::uint64_t>(*seq) & (kRingSize - 1)]);
  }
  if (!info) return;

  const auto amounts = Int64Slice(p.Get(0));
  const auto silver = Uint64Slice(p.Get(1));
  const auto stamps = Uint64Slice(p.Get(2));
  // Only as many entries as the shortest of the three lists are used; the rest are dropped.
  const std::size_t n = std::min({amounts.size(), silver.size(), stamps.size()});
  if (n == 0) return;

  market::HistoriesUpload up;
  up.OrvaneID = info->orvaneID;
  up.LocationID = std::move(info->locationID);
  up.QualityLevel = info->quality;
  up.Timescale = info->timescale;
  up.MarketHistories.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The game sends small amounts as a signed byte.
    const std::int64_t amount = amounts[i] < 0 ? amounts[i] + 256 : amounts[i];
    // With the adjustment above, an amount of -56 is uploaded as 200.
    up.MarketHistories.push_back({static_cast<std::uint64_t>(amount), silver[i], stamps[i]});
  }
  up_.Enqueue(upload::UploadKind::Histories, std::move(up));
  pushFeed("history", "item history", static_cast<std::int64_t>(n));
}

void Market::handleGold(const ParameterTable& p) {
  market::GoldPriceUpload gold;
  gold.Prices = Uint32Slice(p.Get(0));
  gold.Timestamps = Int64Slice(p.Get(1));
  // The response is dropped whole unless there is at least one price and exactly one timestamp per
  // price.
  if (gold.Prices.empty() || gold.Prices.size() != gold.Timestamps.size()) return;
  const auto count = static_cast<std::int64_t>(gold.Prices.size());
  up_.Enqueue(upload::UploadKind::GoldPrices, std::move(gold));
  pushFeed("gold", "gold prices", count);
}

void Market::handleEMV(const ParameterTable& p) {
  // Parameters 0 and 1 pair items with values at quality 1; parameters 2 to 4 add an explicit
  // quality. Each pass stops at its shortest list.
  const auto ids = Int64Slice(p.Get(0));
  const auto values = Int64Slice(p.Get(1));
  for (std::size_t i = 0, n = std::min(ids.size(), values.size()); i < n; ++i) recordEMV(ids[i], 1, values[i]);

  const auto qids = Int64Slice(p.Get(2));
  const auto qualities = Int64Slice(p.Get(3));
  const auto qvalues = Int64Slice(p.Get(4));
  for (std::size_t i = 0, n = std::min({qids.size(), qualities.size(), qvalues.size()}); i < n; ++i) {
    recordEMV(qids[i], qualities[i], qvalues[i]);
  }
}

void Market::handleItemEMV(const ParameterTable& p) {
  // A missing index becomes 0 and is then dropped by recordEMV; a missing or non-positive quality
  // becomes 1.
  const std::int64_t index = Int64(p.Get(1)).value_or(0);
  const std::int64_t raw = Int64(p.Get(4)).value_or(0);
  std::int64_t quality = Int64(p.Get(6)).value_or(1);
  if (quality <= 0) quality = 1;
  recordEMV(index, quality, raw);
}

void Market::recordEMV(std::int64_t index, std::int64_t quality, std::int64_t raw) {
  if (index <= 0) return;
  // For example, a raw value of 125000 gives 12 silver, and 9999 gives 0, which is dropped.
  const std::int64_t silver = raw / 10'000;  // ten-thousandths to whole silver, truncated
  if (silver <= 0) return;
  if (quality <= 0) quality = 1;

  // The sink sees every accepted value, even one the full pending map does not keep.
  EMVSink sink;
  {
    MutexLock lk(cbMu_);
    sink = emvSink_;
  }
  if (sink) sink(index, quality, silver);

  MutexLock lk(emvMu_);
  const EmvKey key{index, quality};
  // A pair already waiting takes the latest value; a new pair is kept only while the map is below
  // kEMVPendingLimit.
  if (auto it = emvPending_.find(key); it != emvPending_.end()) {
    it->second = silver;
  } else if (emvPending_.size() < kEMVPendingLimit) {
    emvPending_.emplace(key, silver);
  }
}

void Market::FlushEMV() {
  // Returning before the swap leaves every pending value in place for a later pass.
  const auto server = st_.Server();
  if (!server || namer_ == nullptr) return;  // pending values wait for a later pass

  std::map<EmvKey, std::int64_t> pending;
  {
    MutexLock lk(emvMu_);
    // After the swap, values recorded during this pass go into the emptied map for the next one.
    pending.swap(emvPending_);
  }
  if (pending.empty()) return;

  const std::string day = utcDay(clock_.Now());
  const std::string prefix = std::to_string(server->ID) + "/";
  std::vector<market::EstimatedValueEntry> entries;
  {
    // Held for the whole pass, the catalog lookups included.
    MutexLock lk(emvMu_);
    // Clearing the whole set once over the limit means values sent before it may be sent again.
    if (emvUploaded_.size() > kEMVUploadedLimit) emvUploaded_.clear();
    for (const auto& [k, silver] : pending) {
      // The key joins server, item, quality, day and value, e.g. "7/1234/2/<day>/12": the same
      // value on the same day is skipped, while a new value or a new day is sent again.
      std::string key = prefix + std::to_string(k.id) + "/" + std::to_string(k.quality) + "/" + day + "/" +
                        std::to_string(silver);
      if (emvUploaded_.contains(key)) continue;
      // An item without a unique name is skipped; the swapped-out map no longer holds it, so it
      // returns only if recorded again.
      auto name = namer_->UniqueName(k.id);
      if (!name || name->empty()) continue;
      emvUploaded_.insert(std::move(key));
      entries.push_back({std::move(*name), silver, k.quality, day});
    }
  }
  if (entries.empty()) return;

  // Entries go in batches of kEMVBatch: 1200 entries make batches of 500, 500 and 200.
  for (std::size_t start = 0; start < entries.size(); start += kEMVBatch) {
    const std::size_t end = std::min(entries.size(), start + kEMVBatch);
    market::EstimatedValueUpload batch;
    batch.ServerID = server->ID;
    batch.Items.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(start)),
                       std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end)));
    up_.UploadEMV(std::move(batch));
  }
  pushFeed("emv", "estimated values", static_cast<std::int64_t>(entries.size()));
}

void Market::pushFeed(std::string kind, std::string detail, std::int64_t count) {
  feed_(CaptureEvent{clock_.Now(), std::move(kind), std::move(detail), count});
}

void Market::Start() {
  MutexLock lk(taskMu_);
  if (task_.joinable()) {
    if (!emvCancel_.stop_requested()) return;  // already running
    task_.join();                              // a stopped task finishes its final flush first
  }
  // A stop_source that has been stopped cannot be reset, so each start gets a fresh one, and the
  // task is given this source's token.
  emvCancel_ = std::stop_source();
  task_ = std::jthread([this, stop = emvCancel_.get_token()] { run(stop); });
}

void Market::Stop() {
  MutexLock lk(taskMu_);
  // Only requests the stop; the task ends after its next wake-up and final flush.
  emvCancel_.request_stop();
}

// The task is moved out under taskMu_ and joined without it, so Start and Stop are not blocked
// during the final flush.
void Market::Wait() {
  std::jthread task;
  {
    MutexLock lk(taskMu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

// Flushes after each period for which SleepFor returns true; once it returns false, the loop ends.
void Market::run(std::stop_token stop) {
  while (clock_.SleepFor(stop, kFlushPeriod)) FlushEMV();
  FlushEMV();  // the final flush after cancellation
}

}  // namespace orv::handlers
