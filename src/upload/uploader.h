// The uploader sends market records to the ingest service: orders, price
// histories and gold prices through one bounded queue (256 jobs) and one
// worker that fetches and solves a proof-of-work challenge per job;
// estimated values bypass the queue as plain JSON on a task per batch.
// It counts what it queued, sent and lost (Stats).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/feed.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "market/records.h"
#include "net/http_client.h"
#include "net/token.h"
#include "net/webservice.h"
#include "upload/kind.h"

namespace orv::upload {

// The dashboard counters; each is read on its own (not one snapshot).
struct Stats {
  std::int64_t Queued = 0;         // "queued": accepted, not yet taken by the worker
  std::int64_t MarketOrders = 0;   // "marketOrders"
  std::int64_t MarketHistory = 0;  // "marketHistory"
  std::int64_t GoldPrices = 0;     // "goldPrices"
  std::int64_t EMV = 0;            // "emv": entries, not batches
  std::int64_t Failed = 0;         // "failed"
  bool operator==(const Stats&) const = default;
};
void to_json(nlohmann::json& j, const Stats& s);


// The proof-of-work challenge as the ingest service sends it.
struct Request {
  std::string Key;     // "key"
  std::string Wanted;  // "wanted"
};

// Any record the queue carries.
using Record = std::variant<market::Upload, market::HistoriesUpload, market::GoldPriceUpload>;

inline constexpr std::size_t kQueueCapacity = 256;

class Uploader {
 public:
  struct Options {
    // The HTTP client's overall timeout (the ingest convention; tests shorten it).
    std::chrono::milliseconds httpTimeout = net::webservice::kUploaderTimeout;
    // Source of the default identifier's time.
    Clock* clock = nullptr;  // null: the system clock
  };

  Uploader(config::Config cfg, LogFunc log);
  Uploader(config::Config cfg, LogFunc log, Options opts);
  // Stops the worker and aborts the estimated-value posts still under way.
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Starts the worker (once; a second call while running does nothing).
  void Start();
  // Cancels the worker and waits until it has ended (a request in flight is
  // aborted; jobs still queued are not sent), then waits for the
  // estimated-value posts under way: they end on their own, within the HTTP
  // client's timeout.
  void Stop();

  // Queues one job under the kind's topic without blocking; a full queue
  // drops it (logged, counted failed).
  void Enqueue(UploadKind kind, Record record);
  void EnqueueMarket(market::Upload u);           // orders topic; nothing when no orders
  void EnqueueHistories(market::HistoriesUpload h);  // histories topic
  void EnqueueGold(market::GoldPriceUpload g);    // gold topic; nothing when no prices

  // Posts one batch of estimated values on a task of its own; returns at once.
  void UploadEMV(market::EstimatedValueUpload batch);

  void SetServerID(std::int64_t id) { serverID_.store(id); }
  // Where each job's game server ID is read when the job is sent (the
  // session state's current server), so that it cannot lag behind or be set
  // back by notifications delivered late. Without a source, SetServerID's
  // value is used. Called on the worker thread; must be safe for that.
  void SetServerSource(std::function<std::int64_t()> source);
  void SetTokenProvider(net::TokenProvider provider);
  upload::Stats Stats() const;

  const config::Config& Config() const { return cfg_; }

 private:
  struct Job {
    UploadKind kind = UploadKind::Orders;
    Record payload;
  };
  struct EmvTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void stopWorker();
  void worker(std::stop_token stop);
  Result<void> send(const Job& job, std::stop_token stop);
  Result<Request> getPow(std::stop_token stop);
  Result<void> post(std::stop_token stop, const std::string& url, std::string_view contentType, std::string body);
  // The configured topic of a kind: the text the ingest service files the job under.
  const std::string& topicOf(UploadKind kind) const;
  void countSuccess(UploadKind kind);
  std::string identifier() const;
  net::TokenInfo tokens() const;
  std::int64_t serverID() const;

  const config::Config cfg_;
  const LogFunc log_;
  const net::HttpClient http_;
  Clock* const clock_;

  std::atomic<std::int64_t> queued_{0}, marketOrders_{0}, marketHistory_{0}, goldPrices_{0}, emv_{0}, failed_{0};
  std::atomic<std::int64_t> serverID_{0};

  mutable Mutex fnMu_;  // guards the two provider functions
  net::TokenProvider tokenFn_ GUARDED_BY(fnMu_);  // copied out, called unlocked
  std::function<std::int64_t()> serverFn_ GUARDED_BY(fnMu_);  // copied out, called unlocked

  Mutex queueMu_;
  std::condition_variable_any queueCv_;       // with queueMu_: a job arrived
  std::deque<Job> queue_ GUARDED_BY(queueMu_);  // at most kQueueCapacity

  Mutex lifeMu_;
  std::jthread worker_ GUARDED_BY(lifeMu_);  // Start/Stop

  Mutex emvMu_;
  std::list<EmvTask> emvTasks_ GUARDED_BY(emvMu_);  // finished ones are reaped on the next batch
};

// The current Unix time in nanoseconds written in base 36 (0-9, a-z).
std::string DefaultIdentifier(WallTime now);

}  // namespace orv::upload
