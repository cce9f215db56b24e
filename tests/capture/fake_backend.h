// A capture backend in memory: devices with scripted open results and
// handles whose frames the test pushes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/device.h"

namespace orv::capture::testing {

// Shared between the backend, its handles and the test.
struct FakeWorld {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DeviceInfo> devices;                 // guarded by mu
  std::optional<Error> devicesError;               // guarded by mu
  std::map<std::string, OpenError> openFailures;   // guarded by mu: by device name
  std::vector<std::string> opened;                 // guarded by mu: names, in open order
  std::vector<std::string> filters;                // guarded by mu
  int openHandles = 0;                             // guarded by mu
  int readersInside = 0;                           // guarded by mu: threads inside Read
  bool closedWhileReading = false;                 // guarded by mu
  std::function<void(const std::string&)> onOpen;  // called unlocked before each open
  std::function<void()> onDevices;                 // called unlocked before each enumeration
};

class FakeHandle final : public CaptureHandle {
 public:
  FakeHandle(std::shared_ptr<FakeWorld> w, std::string name, int linkType)
      : w_(std::move(w)), name_(std::move(name)), linkType_(linkType) {}
  ~FakeHandle() override {
    std::lock_guard lk(w_->mu);
    if (inside_) w_->closedWhileReading = true;
    --w_->openHandles;
    w_->cv.notify_all();
  }
  int LinkType() const override { return linkType_; }
  ReadResult Read() override {
    std::unique_lock lk(w_->mu);
    inside_ = true;
    ++w_->readersInside;
    w_->cv.notify_all();
    w_->cv.wait(lk, [&] { return broken_ || !frames_.empty(); });
    --w_->readersInside;
    inside_ = false;
    w_->cv.notify_all();
    if (broken_) {
      broken_ = false;
      return {ReadStatus::End, {}};
    }
    current_ = std::move(frames_.front());
    frames_.pop_front();
    return {ReadStatus::Frame, current_};
  }
  void BreakLoop() override {
    std::lock_guard lk(w_->mu);
    broken_ = true;
    w_->cv.notify_all();
  }
  void Push(std::vector<std::uint8_t> frame) {
    std::lock_guard lk(w_->mu);
    frames_.push_back(std::move(frame));
    w_->cv.notify_all();
  }
  const std::string& name() const { return name_; }
  // Every pushed frame has been read and handled: the reader waits in Read again.
  bool Idle() const {
    std::lock_guard lk(w_->mu);
    return frames_.empty() && inside_;
  }

 private:
  std::shared_ptr<FakeWorld> w_;
  std::string name_;
  int linkType_;
  bool inside_ = false;                             // guarded by w_->mu
  bool broken_ = false;                             // guarded by w_->mu
  std::deque<std::vector<std::uint8_t>> frames_;    // guarded by w_->mu
  std::vector<std::uint8_t> current_;               // the reader's last frame
};

class FakeBackend final : public CaptureBackend {
 public:
  FakeBackend(std::shared_ptr<FakeWorld> w, std::function<void(FakeHandle*)> created)
      : w_(std::move(w)), created_(std::move(created)) {}
  Result<std::vector<DeviceInfo>> Devices() override {
    std::function<void()> hook;
    {
      std::lock_guard lk(w_->mu);
      hook = w_->onDevices;
    }
    if (hook) hook();
    std::lock_guard lk(w_->mu);
    if (w_->devicesError) return std::unexpected(*w_->devicesError);
    return w_->devices;
  }
  std::expected<std::unique_ptr<CaptureHandle>, OpenError> Open(const DeviceInfo& d,
                                                                const std::string& filter) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(w_->mu);
      hook = w_->onOpen;
    }
    if (hook) hook(d.Name);
    std::lock_guard lk(w_->mu);
    if (auto it = w_->openFailures.find(d.Name); it != w_->openFailures.end()) return std::unexpected(it->second);
    w_->opened.push_back(d.Name);
    w_->filters.push_back(filter);
    ++w_->openHandles;
    auto h = std::make_unique<FakeHandle>(w_, d.Name, 1);
    if (created_) created_(h.get());
    return h;
  }

 private:
  std::shared_ptr<FakeWorld> w_;
  std::function<void(FakeHandle*)> created_;
};

}  // namespace orv::capture::testing
