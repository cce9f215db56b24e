// A capture backend for the test host: the device "any" (and a second,
// named one, plus a Bluetooth monitor that never opens, as on a laptop),
// whose open handles receive the frames of a capture file when
// the host is told to feed them. Opening or listing can be made to fail with
// a given text, as a missing capture library or missing rights would.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "capture/device.h"
#include "common/error.h"

namespace orv::testhost {

class SampleHandle;

// Shared by the backend (owned by the application) and the host's commands.
class SampleWorld {
 public:
  // Reads every frame of the capture file and pushes it to each open handle.
  // Gives the number of frames per handle, or an error (unreadable file, no
  // capture device open).
  Result<std::size_t> Feed(const std::string& pcapPath);

  // A listing error makes the capture start fail with this text; nullopt
  // clears it. Its kind is the one a real backend gives such a failure: a
  // text naming "wpcap" is Npcap missing (Unavailable), one naming
  // "permission" a refusal (PermissionDenied), any other IO.
  void SetDevicesError(std::optional<std::string> text);
  std::size_t OpenHandles() const;
  // Waits until a capture device is open; false when stop came first.
  bool WaitForOpenHandle(std::stop_token stop);

 private:
  friend class SampleBackend;
  friend class SampleHandle;

  mutable std::mutex mu_;
  std::condition_variable_any opened_;       // with mu_: a handle was registered
  std::optional<std::string> devicesError_;  // guarded by mu_
  std::set<SampleHandle*> handles_;          // guarded by mu_
};

class SampleHandle final : public capture::CaptureHandle {
 public:
  SampleHandle(std::shared_ptr<SampleWorld> world, int linkType);
  ~SampleHandle() override;
  int LinkType() const override { return linkType_; }
  capture::ReadResult Read() override;
  void BreakLoop() override;
  void Push(std::vector<std::uint8_t> frame);

 private:
  std::shared_ptr<SampleWorld> world_;
  const int linkType_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> frames_;  // guarded by mu_
  bool broken_ = false;                           // guarded by mu_
  std::vector<std::uint8_t> current_;             // the reader's last frame
};

class SampleBackend final : public capture::CaptureBackend {
 public:
  explicit SampleBackend(std::shared_ptr<SampleWorld> world) : world_(std::move(world)) {}
  Result<std::vector<capture::DeviceInfo>> Devices() override;
  std::expected<std::unique_ptr<capture::CaptureHandle>, capture::OpenError> Open(const capture::DeviceInfo& device,
                                                                                  const std::string& filter) override;

 private:
  std::shared_ptr<SampleWorld> world_;
};

}  // namespace orv::testhost
