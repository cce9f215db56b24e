// Live capture of the game's UDP traffic: opens every matching capture
// device with the configured filter and reads each on its own thread. Once
// game traffic has been seen on a device, only that device's datagrams go
// through the shared PacketProcessor (a bridge and the card enslaved to it
// see every datagram twice); the others stay open, and capture moves to
// another one when the chosen device has carried nothing for kDeviceSilence
// while the other carries game traffic. Each device's reader counts what it
// sees, for Diagnostics and for the hints logged when no game traffic comes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture/device.h"
#include "capture/packet.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/feed.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "photon/parser.h"

namespace orv::state {
class State;
}

namespace orv::capture {

// How long the chosen device may carry no game datagram before another
// device that carries game traffic takes its place.
inline constexpr std::chrono::seconds kDeviceSilence{10};

// The game server's UDP port: a datagram with it at either end is game traffic.
inline constexpr std::uint16_t kGamePort = 5056;
// How long capture runs without game traffic before a hint is logged (and
// again, while nothing at all arrives, for the second hint).
inline constexpr std::chrono::seconds kHintAfter{60};

// One start of capture, from Listener::Prepare to the end of its Open.
struct CaptureRun {
  std::uint64_t id = 0;
  std::stop_token stop;  // requested by the Stop that ends the run
};

class Listener {
 public:
  // backend: nullptr for libpcap. clock: serves the network start delay.
  Listener(config::Config cfg, state::State& st, photon::Parser& parser, LogFunc logf,
           std::unique_ptr<CaptureBackend> backend = nullptr, Clock& clock = SystemClock());
  ~Listener();  // stops capture
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The display names of all capture devices, in the library's order.
  Result<std::vector<std::string>> Devices();
  // Prepare, then Open.
  Result<void> Start();
  // Marks capture as started, at once: from here on Running() is true and a
  // Stop ends this run, also before Open has begun. Nothing when capture is
  // running (or starting) already.
  std::optional<CaptureRun> Prepare();
  // Waits the configured start delay, then opens the devices of the run.
  // Succeeds also when no device could be opened (logged), except when
  // permission was denied: then the error, of kind PermissionDenied, says so. A Stop before or meanwhile
  // wins: what was opened is closed and Open returns without error. At most
  // one Open runs at a time.
  Result<void> Open(const CaptureRun& run);
  // Wakes and joins every reading thread, then closes the devices.
  void Stop();
  // Started and not stopped; false also once every device of the run has
  // stopped delivering (a read error, a device that went away).
  bool Running() const;
  // The device whose datagrams reach the parser, empty until game traffic
  // has been seen in this run.
  std::string ActiveDevice() const;
  // The devices the current (or last) run tried to open, in the library's
  // order, with what each has seen. Empty before the first start.
  std::vector<DeviceDiagnostics> Diagnostics() const;
  // The regions from the next datagram on; the game servers that matched none.
  void SetServers(std::vector<config::Server> servers) { processor_.SetServers(std::move(servers)); }
  std::vector<UnknownServer> UnknownServers() const { return processor_.UnknownServers(); }

 private:
  // Written by one reader alone with relaxed atomics, read by Diagnostics and
  // the hints without a lock.
  struct Counters {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> gameDatagrams{0};
    // The monotonic clock's reading at the last one (the wall time is worked
    // out when asked, so that a datagram costs one clock reading); 0: none yet.
    std::atomic<std::int64_t> lastGameMono{0};
  };
  struct DeviceEntry {
    DeviceInfo info;
    bool open = false;
    std::string error;
    std::uint64_t reader = 0;           // its reader, when it opened
    std::shared_ptr<Counters> counters;  // shared with that reader
  };
  struct Reader {
    std::unique_ptr<CaptureHandle> handle;
    std::jthread thread;  // reads handle; joined before handle is closed
  };

  void readLoop(std::stop_token stop, CaptureHandle& handle, std::uint64_t run, std::uint64_t reader,
                const std::string& device, Counters& counters);
  // Records a device the run tried, unless that run is over.
  void addDevice(const CaptureRun& run, DeviceEntry entry);
  // Schedules the run's next hint check, kHintAfter from now.
  void armHints(std::uint64_t run);
  // Logs the hint that fits what the run has seen, each at most once per run;
  // checks again later while nothing at all arrives.
  void checkHints(std::uint64_t run);
  // Whether a game datagram read from this reader goes to the parser: the
  // first reader with game traffic is chosen, another one takes over after
  // kDeviceSilence of nothing on the chosen one.
  bool admit(std::uint64_t reader, const std::string& device, MonoTime now);
  // A reader of the run ended without a Stop; the run ends with the last one.
  void readerEnded(std::uint64_t run, std::uint64_t reader);
  void endRunLocked() REQUIRES(mu_);  // the run is over
  void announceEnded() EXCLUDES(mu_);  // after endRunLocked
  // Ends a run that opened nothing, unless a Stop already ended it.
  void markStopped(const std::stop_token& run);
  // Brings the state's listening flag to listening_, retrying when a
  // concurrent Start or Stop changed it meanwhile.
  void publishListening();
  void log(const std::string& line) const;

  const config::Config cfg_;
  state::State& st_;
  LogFunc logf_;
  std::unique_ptr<CaptureBackend> backend_;
  Clock& clock_;
  PacketProcessor processor_;

  mutable Mutex mu_;
  // Readers of this run, and those of earlier runs that ended on their own
  // (joined by the next Stop or the destructor).
  std::vector<std::unique_ptr<Reader>> readers_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool listening_ GUARDED_BY(mu_) = false;  // what the state should show
  std::uint64_t listeningVersion_ GUARDED_BY(mu_) = 0;  // bumped on each change of listening_
  std::stop_source runStop_ GUARDED_BY(mu_);  // the current run's stop signal
  std::uint64_t runID_ GUARDED_BY(mu_) = 0;  // the current run
  bool opening_ GUARDED_BY(mu_) = false;  // Open still adds readers to the run
  // A start is logging that it listens; Stop waits for that line before it
  // logs its own, so that the log never says a stopped capture started.
  bool announcing_ GUARDED_BY(mu_) = false;
  std::condition_variable_any announced_;  // with mu_: announcing_ went false
  int runReaders_ GUARDED_BY(mu_) = 0;  // readers started in the run
  int runEnded_ GUARDED_BY(mu_) = 0;  // of those, ended on their own
  std::uint64_t nextReader_ GUARDED_BY(mu_) = 0;
  bool narrowed_ GUARDED_BY(mu_) = false;  // a game packet was seen this run
  std::uint64_t activeReader_ GUARDED_BY(mu_) = 0;  // valid when narrowed_
  MonoTime activeLast_ GUARDED_BY(mu_){};  // its last game datagram
  std::string activeName_ GUARDED_BY(mu_);
  std::vector<DeviceEntry> devices_ GUARDED_BY(mu_);  // the devices of the current or last run
  std::uint64_t hintTimer_ GUARDED_BY(mu_) = 0;  // the pending hint check; 0: none
  bool quietHinted_ GUARDED_BY(mu_) = false;  // the no-traffic hint was logged this run

  // The hint timers' way back to the listener: mu is held while a check
  // runs, and self is cleared (under mu) when the listener goes away.
  struct HintTarget {
    Mutex mu;
    Listener* self GUARDED_BY(mu) = nullptr;
  };
  const std::shared_ptr<HintTarget> hintTarget_ = std::make_shared<HintTarget>();
};

}  // namespace orv::capture
