/*
 * Runs live capture. Prepare claims a run under mu_ and returns its id and stop token. Open waits
 * the start delay, opens the matching devices and starts one jthread per handle running readLoop.
 * Readers count what they read, pass datagrams with a payload through admit so that one device
 * feeds the shared processor, and call readerEnded when they stop on their own; the last one to
 * stop ends the run. Stop requests the run's stop, breaks and joins the readers, then waits for
 * any start announcement. Hint timers reach the listener only through hintTarget_, so a timer that
 * fires after destruction does nothing.
 */
#include "capture/listener.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "state/state.h"

namespace orv::capture {
namespace {

// libpcap's pseudo-device that sees the traffic of every interface: opened
// beside the real ones it would hand each datagram to the parser twice.
constexpr std::string_view kAllInterfacesDevice = "any";

// Devices left out when every device is captured: "any" (each datagram would
// come twice), and the netfilter devices, which are no interfaces. Opening
// "nfqueue" binds the firewall's queue 0 and lets every packet queued there
// through, past the firewall's own program.
bool leftOutOfAll(std::string_view name) {
  return name == kAllInterfacesDevice || name == "nfqueue" || name.starts_with("nfqueue:") || name == "nflog" ||
         name.starts_with("nflog:");
}

// Relaxed is enough because each counter is read only for its own value and publishes no other
// data.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Adds one to a counter that only the calling thread writes: a plain load and
// store, without the locked read-modify-write that nobody else needs.
void bump(std::atomic<std::uint64_t>& counter) { counter.store(counter.load(kRelaxed) + 1, kRelaxed); }

// The error shown for a device whose reader stopped without a Stop.
constexpr std::string_view kDeviceEnded = "capture ended: read error or the device went away";

}  // namespace

Listener::Listener(config::Config cfg, state::State& st, photon::Parser& parser, LogFunc logf,
                   std::unique_ptr<CaptureBackend> backend, Clock& clock)
    : cfg_(std::move(cfg)),
      st_(st),
      logf_(std::move(logf)),
      backend_(backend ? std::move(backend) : NewPcapBackend()),
      clock_(clock),
      processor_(cfg_.Servers, st, parser, clock) {
  // Timers armed later reach the listener only through this pointer, which is set once every
  // member exists.
  hintTarget_->self = this;
}

Listener::~Listener() {
  {
    // Clearing self before Stop means a hint check already running finishes first, and any later
    // timer finds null and returns.
    MutexLock lk(hintTarget_->mu);  // waits for a hint check under way
    hintTarget_->self = nullptr;
  }
  Stop();
  std::uint64_t timer;
  {
    // Stop returns early when the run ended on its own, and endRunLocked leaves hintTimer_ set, so
    // the timer is read again here.
    MutexLock lk(mu_);
    timer = hintTimer_;
  }
  if (timer != 0) clock_.Cancel(timer);  // of a run that ended on its own
}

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
  // When capture is running or starting already, Start succeeds without doing anything.
  if (!run) return {};
  return Open(*run);
}

std::optional<CaptureRun> Listener::Prepare() {
  MutexLock lk(mu_);
  if (running_) return std::nullopt;
  running_ = true;
  narrowed_ = false;
  activeName_.clear();
  devices_.clear();
  quietHinted_ = false;
  // The previous source may already have been requested, so each run gets a fresh one.
  runStop_ = std::stop_source();
  // A new id makes readerEnded, addDevice and checkHints ignore readers and timers left from
  // earlier runs.
  ++runID_;
  // While opening_ is true, readerEnded only counts an ending reader, because Open may still add
  // readers to the run.
  opening_ = true;
  runReaders_ = 0;
  runEnded_ = 0;
  return CaptureRun{runID_, runStop_.get_token()};
}

Result<void> Listener::Open(const CaptureRun& runInfo) {
  const std::stop_token& run = runInfo.stop;
  if (run.stop_requested()) return {};  // stopped before it began

  // A false return from SleepFor is treated as a Stop during the wait.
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
    // With no device configured, every device except those in leftOutOfAll is opened. Otherwise a
    // substring of either the name or the description selects it, so "eth" selects both "eth0" and
    // "veth1".
    if (wanted.empty() ? leftOutOfAll(dev.Name)
                       : dev.Description.find(wanted) == std::string::npos &&
                             dev.Name.find(wanted) == std::string::npos) {
      continue;
    }
    auto handle = backend_->Open(dev, cfg_.PacketFilter);
    if (!handle) {
      // Failed devices are recorded as closed with reader 0 and fresh counters, so Diagnostics can
      // show their error.
      denied = denied || handle.error().PermissionDenied;
      addDevice(runInfo, DeviceEntry{dev, false, handle.error().Message, 0, std::make_shared<Counters>()});
      continue;
    }
    // Stop requests the run's stop under mu_, so either it sees this reader in readers_ or this
    // check returns before the thread starts.
    MutexLock lk(mu_);
    if (run.stop_requested()) return {};  // the handle closes as it goes out of scope; no reader yet
    const std::uint64_t id = ++nextReader_;
    auto counters = std::make_shared<Counters>();
    devices_.push_back(DeviceEntry{dev, true, "", id, counters});
    auto reader = std::make_unique<Reader>();
    reader->handle = std::move(*handle);
    CaptureHandle& h = *reader->handle;
    // h is captured by reference. It lives in the Reader, and Stop joins the thread before
    // resetting the handle.
    reader->thread = std::jthread([this, &h, runID = runInfo.id, id, device = dev.DisplayName(),
                                   counters = std::move(counters)](std::stop_token stop) {
      readLoop(stop, h, runID, id, device, *counters);
    });
    readers_.push_back(std::move(reader));
    ++runReaders_;
    ++opened;
  }

  if (opened > 0) {
    bool ended;
    {
      MutexLock lk(mu_);
      if (run.stop_requested()) return {};
      listening_ = true;
      ++listeningVersion_;
      opening_ = false;
      // readerEnded defers to this point while opening_ is true. If every reader has already
      // ended, the run ends here.
      ended = runEnded_ == runReaders_;  // every reader gave up while the others opened
      if (ended) endRunLocked();
      // Keeps a concurrent Stop from logging "Stopped listening" before the "Listening" line
      // below.
      announcing_ = true;
    }
    if (!ended) armHints(runInfo.id);
    log("Listening for Orvane market traffic on " + std::to_string(opened) + " device(s).");
    publishListening();
    if (ended) announceEnded();
    {
      MutexLock lk(mu_);
      announcing_ = false;
    }
    // Wakes a Stop waiting on announced_.
    announced_.notify_all();
    return {};
  }

  // Nothing opened. If a Stop came meanwhile it has already reset the flags, and Open returns
  // without error.
  markStopped(run);
  if (run.stop_requested()) return {};
  if (denied) {
    log("No capture devices could be opened (permission denied: run as root or grant the capture helper "
        "orvane-capture cap_net_raw).");
    return Fail(ErrorKind::PermissionDenied, "capture: permission denied opening the capture devices");
  }
  log("No capture devices could be opened (is Npcap installed?).");
  return {};
}

void Listener::markStopped(const std::stop_token& run) {
  {
    MutexLock lk(mu_);
    // Stop has already reset the flags and publishes them itself.
    if (run.stop_requested()) return;  // Stop ended this run already
    running_ = false;
    listening_ = false;
    ++listeningVersion_;
  }
  publishListening();
}

void Listener::Stop() {
  std::vector<std::unique_ptr<Reader>> taken;
  std::uint64_t timer;
  {
    MutexLock lk(mu_);
    if (!running_) return;
    running_ = false;
    listening_ = false;
    ++listeningVersion_;
    runStop_.request_stop();
    // All held readers are taken, including those of earlier runs that ended on their own. They
    // are joined outside mu_ because a reader locks mu_ in admit and readerEnded, and joining
    // under the lock would deadlock.
    taken.swap(readers_);
    timer = std::exchange(hintTimer_, 0);
    for (auto& d : devices_) d.open = false;
  }
  if (timer != 0) clock_.Cancel(timer);
  for (auto& r : taken) {
    // The stop is requested before BreakLoop, so a Read that returns End because of the break sees
    // the stop and skips readerEnded.
    r->thread.request_stop();
    r->handle->BreakLoop();
  }
  for (auto& r : taken) {
    r->thread.join();
    // The handle is reset only after the join, since the thread reads it until it exits.
    r->handle.reset();
  }
  {
    MutexLock lk(mu_);
    announced_.wait(lk, [&]() REQUIRES(mu_) { return !announcing_; });
  }
  publishListening();
  log("Stopped listening.");
}

bool Listener::Running() const {
  MutexLock lk(mu_);
  return running_;
}

std::string Listener::ActiveDevice() const {
  MutexLock lk(mu_);
  return activeName_;
}

std::vector<DeviceDiagnostics> Listener::Diagnostics() const {
  // Both clocks are read before taking the lock.
  const WallTime wallNow = clock_.Now();
  const MonoTime monoNow = clock_.Monotonic();
  MutexLock lk(mu_);
  std::vector<DeviceDiagnostics> out;
  out.reserve(devices_.size());
  for (const auto& d : devices_) {
    DeviceDiagnostics x;
    x.Device = d.info.Name;
    x.Description = d.info.Description;
    x.Open = d.open;
    x.Error = d.error;
    x.Frames = d.counters->frames.load(kRelaxed);
    x.GameDatagrams = d.counters->gameDatagrams.load(kRelaxed);
    if (const std::int64_t at = d.counters->lastGameMono.load(kRelaxed); at != 0) {
      // The elapsed monotonic time is subtracted from the wall time now. If monoNow is 500 s and
      // the last game datagram was at 470 s, LastAt is the wall time 30 s ago.
      x.LastGameAt = wallNow - std::chrono::duration_cast<WallTime::duration>(
                                   monoNow - MonoTime(std::chrono::duration_cast<MonoTime::duration>(
                                                 std::chrono::nanoseconds(at))));
    }
    // Failed entries never match, since reader ids start at 1 and they carry 0.
    x.Active = d.open && narrowed_ && d.reader == activeReader_;
    out.push_back(std::move(x));
  }
  return out;
}

void Listener::addDevice(const CaptureRun& run, DeviceEntry entry) {
  MutexLock lk(mu_);
  // A Stop, or a newer run, makes the entry stale, so it is dropped.
  if (run.id != runID_ || run.stop.stop_requested()) return;
  devices_.push_back(std::move(entry));
}

void Listener::armHints(std::uint64_t run) {
  // The lambda holds the shared HintTarget rather than this, so it stays valid after the listener
  // is gone.
  const std::uint64_t timer = clock_.AfterFunc(kHintAfter, [target = hintTarget_, run] {
    MutexLock lk(target->mu);
    if (target->self) target->self->checkHints(run);
  });
  MutexLock lk(mu_);
  if (run == runID_ && running_) hintTimer_ = timer;  // else a stale timer: its check does nothing
}

void Listener::checkHints(std::uint64_t run) {
  std::string line;
  bool nothingYet;
  {
    MutexLock lk(mu_);
    if (run != runID_ || !running_) return;
    // The timer has fired, so there is nothing left for Stop to cancel.
    hintTimer_ = 0;
    std::uint64_t frames = 0, game = 0;
    int open = 0;
    for (const auto& d : devices_) {
      frames += d.counters->frames.load(kRelaxed);
      game += d.counters->gameDatagrams.load(kRelaxed);
      open += d.open ? 1 : 0;
    }
    // Any game traffic means no hint and no further check.
    if (game > 0) return;
    nothingYet = frames == 0;
    // Frames without game traffic: this hint is logged once and no further check is armed.
    // Example: at 60 s with no frames the quiet hint is logged and a check is re-armed; at 120 s
    // with 300 frames and 0 game datagrams this line is logged and checking stops.
    if (!nothingYet) {
      line = "Capturing on " + std::to_string(open) +
             " adapter(s), but no game traffic yet. Is the game running? Traffic through a VPN or tunnel shows only "
             "on that adapter: pick it under Settings if it is not captured.";
    } else if (!quietHinted_) {
      quietHinted_ = true;
      line = "No network traffic seen on any adapter for " + std::to_string(kHintAfter.count()) +
             " seconds: check the adapter selected under Settings.";
    }
  }
  if (!line.empty()) log(line);
  // Nothing at all yet: once traffic comes, the other hint may still be due.
  if (nothingYet) armHints(run);
}

void Listener::publishListening() {
  // SetListening runs outside mu_. If listeningVersion_ moved meanwhile, the loop publishes again,
  // so the state ends at the latest value.
  for (;;) {
    bool value;
    std::uint64_t version;
    {
      MutexLock lk(mu_);
      value = listening_;
      version = listeningVersion_;
    }
    st_.SetListening(value);
    MutexLock lk(mu_);
    if (listeningVersion_ == version) return;
  }
}

bool Listener::admit(std::uint64_t reader, const std::string& device, MonoTime now) {
  std::string previous;
  bool switched = false;
  {
    MutexLock lk(mu_);
    // A different reader is refused while the chosen one carried something within kDeviceSilence.
    // Example: chosen last at t=100 s; another reader is refused at 105 s and takes over at 111 s.
    if (narrowed_ && activeReader_ != reader) {
      if (now - activeLast_ < kDeviceSilence) return false;  // a copy, or traffic the chosen device does not carry
      switched = true;
      previous = activeName_;
    }
    narrowed_ = true;
    activeReader_ = reader;
    // Every admitted datagram from the active reader refreshes activeLast_, which restarts the
    // silence window.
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

void Listener::readerEnded(std::uint64_t run, std::uint64_t reader) {
  {
    MutexLock lk(mu_);
    // Readers of an earlier run, or of a stopped one, change nothing.
    if (run != runID_ || !running_) return;
    for (auto& d : devices_) {
      if (d.reader != reader) continue;
      d.open = false;
      d.error = kDeviceEnded;
    }
    ++runEnded_;
    // The run ends only when Open has finished and the last of its readers has ended. The log line
    // and publish happen outside the lock.
    if (opening_ || runEnded_ < runReaders_) return;
    endRunLocked();
  }
  announceEnded();
}

void Listener::readLoop(std::stop_token stop, CaptureHandle& handle, std::uint64_t run, std::uint64_t reader,
                        const std::string& device, Counters& counters) {
  // The link type is read once per handle.
  const int linkType = handle.LinkType();
  while (!stop.stop_requested()) {
    auto r = handle.Read();
    if (r.Status == ReadStatus::End) break;
    // A timeout only loops back so the stop token is checked again.
    if (r.Status == ReadStatus::Timeout) continue;
    // Every non-timeout read counts as a frame, including those DecodeFrame rejects.
    bump(counters.frames);
    auto d = DecodeFrame(linkType, r.Data);
    if (!d) continue;
    const bool game = d->HasPort(kGamePort);
    if (!game && d->Payload.empty()) continue;
    const MonoTime now = clock_.Monotonic();
    if (game) {
      bump(counters.gameDatagrams);
      counters.lastGameMono.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                                  kRelaxed);
    }
    // A game datagram with an empty payload is counted above but never reaches admit or the
    // processor.
    if (d->Payload.empty() || !admit(reader, device, now)) continue;
    processor_.ProcessDatagram(*d);
  }
  // When the stop was requested, Stop ended the loop and does the cleanup itself.
  if (!stop.stop_requested()) readerEnded(run, reader);  // a read error or the device went away, not a Stop
}

}  // namespace orv::capture
