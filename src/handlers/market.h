// The market handler: turns the marketplace traffic (order lists, price
// histories, gold prices, estimated market values) into market records and
// hands them to the uploader; estimated values are collected and flushed by a
// background task every 8 seconds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/feed.h"
#include "common/thread_annotations.h"
#include "dispatch/dispatch.h"
#include "items/views.h"
#include "market/records.h"
#include "photon/value.h"
#include "state/state.h"
#include "upload/kind.h"

namespace orv::upload {
class Uploader;
}

namespace orv::handlers {

// Any record that goes through the upload queue (the same type as upload::Record).
using MarketRecord = std::variant<market::Upload, market::HistoriesUpload, market::GoldPriceUpload>;

// Where the market handler hands its records: the uploader in production
// (UploaderSink), a recording double in tests. Both operations never block.
class MarketSink {
 public:
  virtual ~MarketSink() = default;
  // Queues one record of a kind (the uploader sends it under the kind's topic).
  virtual void Enqueue(upload::UploadKind kind, MarketRecord record) = 0;
  // Posts one batch of estimated values on a task of its own.
  virtual void UploadEMV(market::EstimatedValueUpload batch) = 0;
};

// The uploader seen as a MarketSink.
class UploaderSink final : public MarketSink {
 public:
  explicit UploaderSink(upload::Uploader& up) : up_(up) {}
  void Enqueue(upload::UploadKind kind, MarketRecord record) override;
  void UploadEMV(market::EstimatedValueUpload batch) override;

 private:
  upload::Uploader& up_;
};

class Market {
 public:
  // Receives every accepted list of orders (the mail and trade handler's cache).
  using OrdersObserver = std::function<void(const std::vector<market::Order>& orders)>;
  // Receives every recorded estimated value: item index, quality (at least 1), whole silver.
  using EMVSink = std::function<void(std::int64_t index, std::int64_t quality, std::int64_t silver)>;

  static constexpr std::size_t kRingSize = 8192;
  static constexpr std::size_t kEMVBatch = 500;
  static constexpr std::size_t kEMVUploadedLimit = 50'000;
  // Distinct (item, quality) pairs waiting for a flush. The catalog holds some
  // ten thousand items; while no server or catalog is known, values pile up,
  // and a hostile event could name any number of pairs. Once full, values of
  // pairs already waiting are still updated and new pairs are dropped.
  static constexpr std::size_t kEMVPendingLimit = 65'536;
  static constexpr Duration kFlushPeriod = std::chrono::seconds(8);

  // `st`, `up` and `namer` (may be null: estimated values are then never
  // flushed) must outlive the handler. An empty feed does nothing.
  Market(state::State& st, MarketSink& up, const items::ItemNamer* namer, FeedFunc feed,
         Clock& clock = SystemClock());
  // Production form: the handler wraps the uploader in its own UploaderSink.
  Market(state::State& st, upload::Uploader& up, const items::ItemNamer* namer, FeedFunc feed,
         Clock& clock = SystemClock());
  Market(const Market&) = delete;
  Market& operator=(const Market&) = delete;
  // Stops the flush task and waits for its final flush.
  ~Market();

  // Each keeps one function; a later call replaces it, an empty one clears it.
  void OnOrders(OrdersObserver obs);
  void SetEMVSink(EMVSink sink);

  // Registers every handler function with the dispatcher.
  void Register(dispatch::Dispatcher& d);

  // Starts the flush task (no-op while it runs). Stop() only asks it to end
  // and returns at once; the task flushes once more before it ends. Wait()
  // blocks until the task has ended.
  void Start();
  void Stop();
  void Wait();

  // One flush pass of the pending estimated values (the task's work).
  void FlushEMV();

 private:
  struct HistoryInfo {
    std::uint8_t quality = 0;
    market::Timescale timescale = 0;
    std::uint32_t orvaneID = 0;
    std::string locationID;
  };
  struct EmvKey {
    std::int64_t id = 0;
    std::int64_t quality = 0;
    auto operator<=>(const EmvKey&) const = default;
  };

  void handleOrders(const photon::PhotonValue& value, std::string_view auctionType, std::string_view kind);
  void handleHistoryRequest(const photon::ParameterTable& p);
  void handleHistoryResponse(const photon::ParameterTable& p);
  void handleGold(const photon::ParameterTable& p);
  void handleEMV(const photon::ParameterTable& p);
  void handleItemEMV(const photon::ParameterTable& p);
  void recordEMV(std::int64_t index, std::int64_t quality, std::int64_t raw);
  void pushFeed(std::string kind, std::string detail, std::int64_t count);
  void run(std::stop_token stop);

  Market(state::State& st, std::unique_ptr<MarketSink> own, const items::ItemNamer* namer, FeedFunc feed,
         Clock& clock);

  state::State& st_;
  std::unique_ptr<MarketSink> ownSink_;  // set by the Uploader constructor
  MarketSink& up_;
  const items::ItemNamer* namer_;
  FeedFunc feed_;
  Clock& clock_;

  Mutex cbMu_;
  OrdersObserver tradeObs_ GUARDED_BY(cbMu_);
  EMVSink emvSink_ GUARDED_BY(cbMu_);

  Mutex mu_;
  std::unique_ptr<std::array<std::optional<HistoryInfo>, kRingSize>> historyRing_ GUARDED_BY(mu_);

  Mutex emvMu_;
  std::map<EmvKey, std::int64_t> emvPending_ GUARDED_BY(emvMu_);
  std::unordered_set<std::string> emvUploaded_ GUARDED_BY(emvMu_);

  Mutex taskMu_;
  std::stop_source emvCancel_ GUARDED_BY(taskMu_);  // stops the running flush task
  std::jthread task_ GUARDED_BY(taskMu_);  // the flush task, moved out to be joined
};

}  // namespace orv::handlers
