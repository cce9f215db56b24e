// The engine owns and wires the whole data pipeline: session state, Photon
// parser, dispatcher, capture listener, the handlers, the trackers, the
// market uploader and the local database. It keeps the two rolling lists the
// page shows (the capture feed and the log) and forwards state changes, feed
// entries, log lines and capture errors through four optional callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capture/device.h"
#include "capture/packet.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/feed.h"
#include "common/thread_annotations.h"
#include "config/config.h"

namespace orv {
// {"time":RFC 3339,"kind":...,"detail":...,"count":n}
void to_json(nlohmann::json& j, const CaptureEvent& e);
}  // namespace orv

namespace orv::capture {
class Listener;
struct CaptureRun;
}
namespace orv::dispatch {
class Dispatcher;
}
namespace orv::photon {
class Parser;
enum PacketStatus : std::uint8_t;
}  // namespace orv::photon
namespace orv::state {
class State;
struct Snapshot;
}  // namespace orv::state
namespace orv::store {
class Store;
struct Mail;
struct Trade;
}  // namespace orv::store
namespace orv::handlers {
class Market;
class Session;
class MailTrade;
class MarketSink;
class Specs;
}  // namespace orv::handlers
namespace orv::items {
class ItemDB;
}
namespace orv::achievements {
class Service;
}
namespace orv::trackers {
class Party;
class Gathering;
class Combat;
struct EndedEncounter;
class Loot;
}  // namespace orv::trackers
namespace orv::upload {
class Uploader;
}

namespace orv::engine {

// One line of the application log.
struct LogLine {
  WallTime Time;     // "time"
  std::string Text;  // "text"
  bool operator==(const LogLine&) const = default;
};
void to_json(nlohmann::json& j, const LogLine& l);

using LogCallback = std::function<void(const LogLine&)>;
using StateCallback = std::function<void(const state::Snapshot&)>;
using CaptureErrorCallback = std::function<void(const Error& error)>;

inline constexpr std::size_t kFeedLimit = 500;
inline constexpr std::size_t kLogLimit = 1000;

class Engine {
 public:
  struct Options {
    // Source of every time rule and time stamp in the pipeline; must outlive the engine.
    Clock* clock = nullptr;  // null: the system clock
    // The capture devices; null: libpcap.
    std::unique_ptr<capture::CaptureBackend> backend;
    // False: market records and estimated values are built (and fed) as
    // usual but handed to no uploader, so nothing is sent to the ingest service.
    bool upload = true;
    // False: no achievement catalog is downloaded (a replay without a
    // service to talk to stays off the network); character specs then
    // decode without names.
    bool achievements = true;
  };

  // Builds and wires everything. db may be null (no item catalog) and must
  // outlive the engine; an empty dbPath means no database. A database that
  // cannot be opened is logged and left as it is; the engine runs without it.
  Engine(items::ItemDB* db, std::string dbPath, config::Config cfg);
  Engine(items::ItemDB* db, std::string dbPath, config::Config cfg, Options opts);
  // Clears the four callbacks, then stops whatever still runs.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the uploader, the estimated-value flush and, each on a task of its
  // own, the achievement catalog load and the capture; a capture failure is
  // reported through OnCaptureError.
  void Start();
  // Start without the capture: for feeding recorded traffic through Parser()
  // or Inject. StartCapture may follow.
  void StartOffline();
  // Stops capture, an achievement catalog download still under way (nothing
  // is loaded then), the flush (which flushes once more), the uploader
  // (queued jobs are not sent; estimated-value posts under way are waited
  // for, each within its timeout) and closes the database. Later calls do
  // nothing.
  void Stop();

  // Starts the capture on a task of its own and returns at once; a failure
  // is logged as "Capture error: ..." and reported through OnCaptureError,
  // with its kind (PermissionDenied, Unavailable for a missing Npcap).
  // Capturing() is true from here; a StopCapture, also one that follows at
  // once, wins over the start.
  void StartCapture();
  void StopCapture();
  bool Capturing() const;
  // What each capture device of the current (or last) capture run has seen.
  std::vector<capture::DeviceDiagnostics> CaptureDiagnostics() const;
  // The capture's regions from the next datagram on, and the game servers
  // that matched none.
  void SetServers(std::vector<config::Server> servers);
  std::vector<capture::UnknownServer> UnknownServers() const;

  // Processes one datagram payload as if captured, without region detection
  // and without touching the encryption flag.
  photon::PacketStatus Inject(std::span<const std::uint8_t> payload);

  // Decoded messages whose code was accepted.
  std::int64_t PacketsSeen() const { return packetsSeen_.load(); }

  // Copies of the rolling lists, oldest first.
  std::vector<CaptureEvent> Feed() const;
  std::vector<LogLine> Logs() const;
  void Log(const std::string& text);

  // The stored mails and trades, newest first; empty without a database or
  // on a database error (logged).
  std::vector<store::Mail> Mails(int limit);
  std::vector<store::Trade> Trades(int limit);

  // Set before Start; each replaces the previous one, an empty one clears it.
  void OnFeed(FeedFunc fn);
  void OnLog(LogCallback fn);
  void OnState(StateCallback fn);
  void OnCaptureError(CaptureErrorCallback fn);

  // Jobs and estimated-value batches handed to the uploader whose outcome
  // (sent or failed) is not yet counted in its Stats. Approximate only when
  // some estimated-value batches failed while others succeeded: then it stays
  // above zero.
  std::int64_t UploadsPending() const;

  const config::Config& Config() const { return cfg_; }
  state::State& State() { return *state_; }
  upload::Uploader& Uploader() { return *up_; }
  dispatch::Dispatcher& Dispatcher() { return *disp_; }
  photon::Parser& Parser() { return *parser_; }
  handlers::Market& Market() { return *market_; }
  // Null without a database.
  store::Store* Store() { return store_.get(); }
  trackers::Party& Party() { return *party_; }
  trackers::Gathering& Gathering() { return *gathering_; }
  trackers::Combat& Combat() { return *combat_; }
  trackers::Loot& Loot() { return *loot_; }
  // The character specs handler: the application sets its full-specs callback
  // (OnFull) before Start, to upload each decoded set to the account.
  handlers::Specs& Specs() { return *specs_; }
  // The achievement catalog, loaded in the background once Start or
  // StartOffline ran; Loaded() tells when it has identifiers.
  const achievements::Service& SpecsCatalog() const { return *specsSvc_; }

 private:
  class CountingSink;

  void pushFeed(const CaptureEvent& e);
  void trackerFeed(const std::string& kind, const std::string& detail, std::int64_t count, const std::string& item);
  // Keeps an ended encounter in the history (the database exists when this is wired).
  void storeEncounter(const trackers::EndedEncounter& e);
  void runCapture(const capture::CaptureRun& run);

  const config::Config cfg_;
  Clock& clock_;

  // Declared before the parts that log or feed through them, so that they
  // outlive those parts.
  mutable Mutex cbMu_;
  FeedFunc onFeed_ GUARDED_BY(cbMu_);  // copied out, called unlocked
  LogCallback onLog_ GUARDED_BY(cbMu_);
  StateCallback onState_ GUARDED_BY(cbMu_);
  CaptureErrorCallback onCaptureErr_ GUARDED_BY(cbMu_);

  mutable Mutex feedMu_;
  std::deque<CaptureEvent> feed_ GUARDED_BY(feedMu_);  // oldest first, at most kFeedLimit

  mutable Mutex logMu_;
  std::deque<LogLine> logs_ GUARDED_BY(logMu_);  // oldest first, at most kLogLimit

  std::atomic<std::int64_t> packetsSeen_{0};

  // The pipeline, in the order it is built; destroyed in reverse.
  std::unique_ptr<state::State> state_;
  std::unique_ptr<upload::Uploader> up_;
  std::unique_ptr<CountingSink> sink_;
  std::unique_ptr<dispatch::Dispatcher> disp_;
  std::unique_ptr<photon::Parser> parser_;
  std::unique_ptr<handlers::Market> market_;
  std::unique_ptr<handlers::Session> session_;
  std::unique_ptr<trackers::Party> party_;
  std::unique_ptr<trackers::Gathering> gathering_;
  std::unique_ptr<trackers::Combat> combat_;
  std::unique_ptr<trackers::Loot> loot_;
  std::unique_ptr<achievements::Service> specsSvc_;
  std::unique_ptr<handlers::Specs> specs_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<handlers::MailTrade> mailTrade_;
  std::unique_ptr<capture::Listener> listener_;

  Mutex lifeMu_;
  std::jthread captureTask_ GUARDED_BY(lifeMu_);  // the latest capture start task
  std::jthread specsLoad_ GUARDED_BY(lifeMu_);    // the achievement catalog load
  bool stopped_ GUARDED_BY(lifeMu_) = false;
  bool loadAchievements_ = true;  // set once by the constructor
};

}  // namespace orv::engine
