// Live capture of the game's UDP traffic: opens every matching capture
// device with the configured filter and reads each on its own thread,
// passing every frame through the shared PacketProcessor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture/device.h"
#include "capture/packet.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/feed.h"
#include "config/config.h"
#include "photon/parser.h"

namespace orv::state {
class State;
}

namespace orv::capture {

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
  // Waits the configured start delay, then opens the devices. Succeeds also
  // when no device could be opened (logged), except when permission was
  // denied: then the error says so. A Stop meanwhile wins: what was opened is
  // closed and Start returns without error.
  Result<void> Start();
  // Wakes and joins every reading thread, then closes the devices.
  void Stop();
  bool Running() const;
  // The device on which the first game packet of this run arrived.
  std::string ActiveDevice() const;

 private:
  struct Reader {
    std::unique_ptr<CaptureHandle> handle;
    std::jthread thread;  // reads handle; joined before handle is closed
  };

  void readLoop(std::stop_token stop, CaptureHandle& handle, const std::string& device);
  void noteActive(const std::string& device);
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

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Reader>> readers_;  // guarded by mu_
  bool running_ = false;                          // guarded by mu_
  bool listening_ = false;                        // guarded by mu_: what the state should show
  std::uint64_t listeningVersion_ = 0;            // guarded by mu_: bumped on each change of listening_
  std::stop_source runStop_;                      // guarded by mu_: the current run's stop signal
  bool narrowed_ = false;                         // guarded by mu_: a game packet was seen this run
  std::string activeName_;                        // guarded by mu_
};

}  // namespace orv::capture
