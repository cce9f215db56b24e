#include "capture/listener.h"

#include <chrono>
#include <string_view>

#include "common/text.h"
#include "state/state.h"

namespace orv::capture {
namespace {

// libpcap's pseudo-device that sees the traffic of every interface: opened
// beside the real ones it would hand each datagram to the parser twice.
constexpr std::string_view kAllInterfacesDevice = "any";

}  // namespace

Listener::Listener(config::Config cfg, state::State& st, photon::Parser& parser, LogFunc logf,
                   std::unique_ptr<CaptureBackend> backend, Clock& clock)
    : cfg_(std::move(cfg)),
      st_(st),
      logf_(std::move(logf)),
      backend_(backend ? std::move(backend) : NewPcapBackend()),
      clock_(clock),
      processor_(cfg_.Servers, st, parser) {}

Listener::~Listener() { Stop(); }

void Listener::log(const std::string& line) const {
  if (logf_) logf_(line);
}

Result<std::vector<std::string>> Listener::Devices() {
  auto devices = backend_->Devices();
  if (!devices) return std::unexpected(devices.error());
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(d.DisplayName());
  return names;
}

Result<void> Listener::Start() {
  auto run = Prepare();
  if (!run) return {};
  return Open(*run);
}

std::optional<CaptureRun> Listener::Prepare() {
  std::lock_guard lk(mu_);
  if (running_) return std::nullopt;
  running_ = true;
  narrowed_ = false;
  activeName_.clear();
  runStop_ = std::stop_source();
  ++runID_;
  opening_ = true;
  runReaders_ = 0;
  runEnded_ = 0;
  return CaptureRun{runID_, runStop_.get_token()};
}

Result<void> Listener::Open(const CaptureRun& runInfo) {
  const std::stop_token& run = runInfo.stop;
  if (run.stop_requested()) return {};  // stopped before it began

  if (cfg_.NetworkStartDelaySecs > 0 &&
      !clock_.SleepFor(run, std::chrono::seconds(cfg_.NetworkStartDelaySecs))) {
    return {};  // stopped while waiting
  }

  auto devices = backend_->Devices();
  if (!devices) {
    markStopped(run);
    return std::unexpected(devices.error());
  }

  const std::string_view wanted = TrimSpace(cfg_.CaptureDevice);
  int opened = 0;
  bool denied = false;
  for (const auto& dev : *devices) {
    if (run.stop_requested()) return {};
    if (wanted.empty() ? dev.Name == kAllInterfacesDevice
                       : dev.Description.find(wanted) == std::string::npos &&
                             dev.Name.find(wanted) == std::string::npos) {
      continue;
    }
    auto handle = backend_->Open(dev, cfg_.PacketFilter);
    if (!handle) {
      denied = denied || handle.error().PermissionDenied;
      continue;
    }
    std::lock_guard lk(mu_);
    if (run.stop_requested()) return {};  // the handle closes as it goes out of scope; no reader yet
    auto reader = std::make_unique<Reader>();
    reader->handle = std::move(*handle);
    CaptureHandle& h = *reader->handle;
    reader->thread = std::jthread([this, &h, runID = runInfo.id, id = ++nextReader_,
                                   device = dev.DisplayName()](std::stop_token stop) {
      readLoop(stop, h, runID, id, device);
    });
    readers_.push_back(std::move(reader));
    ++runReaders_;
    ++opened;
  }

  if (opened > 0) {
    bool ended;
    {
      std::lock_guard lk(mu_);
      if (run.stop_requested()) return {};
      listening_ = true;
      ++listeningVersion_;
      opening_ = false;
      ended = runEnded_ == runReaders_;  // every reader gave up while the others opened
      if (ended) endRunLocked();
    }
    log("Listening for Orvane market traffic on " + std::to_string(opened) + " device(s).");
    publishListening();
    if (ended) announceEnded();
    return {};
  }

  markStopped(run);
  if (run.stop_requested()) return {};
  if (denied) {
    log("No capture devices could be opened (permission denied: run as root or grant the program cap_net_raw and "
        "cap_net_admin).");
    return Fail("capture: permission denied opening the capture devices");
  }
  log("No capture devices could be opened (is Npcap installed?).");
  return {};
}

void Listener::markStopped(const std::stop_token& run) {
  {
    std::lock_guard lk(mu_);
    if (run.stop_requested()) return;  // Stop ended this run already
    running_ = false;
    listening_ = false;
    ++listeningVersion_;
  }
  publishListening();
}

void Listener::Stop() {
  std::vector<std::unique_ptr<Reader>> taken;
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    running_ = false;
    listening_ = false;
    ++listeningVersion_;
    runStop_.request_stop();
    taken.swap(readers_);
  }
  for (auto& r : taken) {
    r->thread.request_stop();
    r->handle->BreakLoop();
  }
  for (auto& r : taken) {
    r->thread.join();
    r->handle.reset();
  }
  publishListening();
  log("Stopped listening.");
}

bool Listener::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::string Listener::ActiveDevice() const {
  std::lock_guard lk(mu_);
  return activeName_;
}

void Listener::publishListening() {
  for (;;) {
    bool value;
    std::uint64_t version;
    {
      std::lock_guard lk(mu_);
      value = listening_;
      version = listeningVersion_;
    }
    st_.SetListening(value);
    std::lock_guard lk(mu_);
    if (listeningVersion_ == version) return;
  }
}

bool Listener::admit(std::uint64_t reader, const std::string& device) {
  const MonoTime now = clock_.Monotonic();
  std::string previous;
  bool switched = false;
  {
    std::lock_guard lk(mu_);
    if (narrowed_ && activeReader_ != reader) {
      if (now - activeLast_ < kDeviceSilence) return false;  // a copy, or traffic the chosen device does not carry
      switched = true;
      previous = activeName_;
    }
    narrowed_ = true;
    activeReader_ = reader;
    activeLast_ = now;
    activeName_ = device;
  }
  if (switched) {
    log("Switched capture to " + device + ": no game traffic on " + previous + " for " +
        std::to_string(kDeviceSilence.count()) + " seconds.");
  }
  return true;
}

void Listener::endRunLocked() {
  running_ = false;
  listening_ = false;
  ++listeningVersion_;
}

void Listener::announceEnded() {
  log("Stopped listening: the capture device(s) closed.");
  publishListening();
}

void Listener::readerEnded(std::uint64_t run) {
  {
    std::lock_guard lk(mu_);
    if (run != runID_ || !running_) return;
    ++runEnded_;
    if (opening_ || runEnded_ < runReaders_) return;
    endRunLocked();
  }
  announceEnded();
}

void Listener::readLoop(std::stop_token stop, CaptureHandle& handle, std::uint64_t run, std::uint64_t reader,
                        const std::string& device) {
  const int linkType = handle.LinkType();
  while (!stop.stop_requested()) {
    auto r = handle.Read();
    if (r.Status == ReadStatus::End) break;
    if (r.Status == ReadStatus::Timeout) continue;
    auto d = DecodeFrame(linkType, r.Data);
    if (!d || d->Payload.empty() || !admit(reader, device)) continue;
    processor_.ProcessDatagram(*d);
  }
  if (!stop.stop_requested()) readerEnded(run);  // a read error or the device went away, not a Stop
}

}  // namespace orv::capture
