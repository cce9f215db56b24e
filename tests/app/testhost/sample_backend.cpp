/*
 * Stands in for a live capture in the test host. A capture file's frames reach readers through a
 * shared SampleWorld: each SampleHandle registers itself in the world's handle set while it
 * exists, and Feed reads the whole file and then queues every frame on every registered handle. A
 * reader thread blocks in Read until a frame or a BreakLoop arrives. The world's mutex guards the
 * handle set and the listing error, and each handle's own mutex guards its queue, so Feed holds
 * the world lock while it takes each handle lock in turn.
 */
#include "sample_backend.h"

#include <pcap/pcap.h>

namespace orv::testhost {

namespace {
// The sample's frames are Ethernet; the handles say so from the start.
constexpr int kLinkEthernet = DLT_EN10MB;

// The kind a real backend gives a listing failure with this text (the host's
// commands take only a text).
ErrorKind kindOf(const std::string& text) {
  // "wpcap" is tested first, so a text naming both words is Unavailable.
  if (text.find("wpcap") != std::string::npos) return ErrorKind::Unavailable;
  if (text.find("permission") != std::string::npos) return ErrorKind::PermissionDenied;
  return ErrorKind::IO;
}
}  // namespace

Result<std::size_t> SampleWorld::Feed(const std::string& pcapPath) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // On failure libpcap writes its reason into errbuf, and that reason goes into the returned text.
  pcap_t* p = pcap_open_offline(pcapPath.c_str(), errbuf);
  if (p == nullptr) return Fail("cannot read " + pcapPath + ": " + errbuf);
  std::vector<std::vector<std::uint8_t>> frames;
  const int linkType = pcap_datalink(p);
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &hdr, &data) == 1) frames.emplace_back(data, data + hdr->caplen);
  pcap_close(p);
  // The handle is closed before either failure return, so an unreadable or non-Ethernet file
  // leaves nothing open.
  if (linkType != kLinkEthernet) return Fail(pcapPath + ": not an Ethernet capture");

  std::lock_guard lk(mu_);
  // A readable file with no open handle is still an error, and its frames are dropped.
  if (handles_.empty()) return Fail("no capture device is open (is capture running?)");
  for (SampleHandle* h : handles_) {
    for (const auto& f : frames) h->Push(f);
  }
  // The count is per handle: two open handles and a 40-frame file each get 40 frames, and Feed
  // gives 40.
  return frames.size();
}

void SampleWorld::SetDevicesError(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  devicesError_ = std::move(text);
}

std::size_t SampleWorld::OpenHandles() const {
  std::lock_guard lk(mu_);
  return handles_.size();
}

bool SampleWorld::WaitForOpenHandle(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // The stop-token wait returns the predicate's value, so a stop before any handle opens gives
  // false.
  return opened_.wait(lk, stop, [&] { return !handles_.empty(); });
}

SampleHandle::SampleHandle(std::shared_ptr<SampleWorld> world, int linkType)
    : world_(std::move(world)), linkType_(linkType) {
  {
    std::lock_guard lk(world_->mu_);
    world_->handles_.insert(this);
  }
  // Notifying after the lock is released lets the woken waiter take mu_ at once and see the new
  // handle.
  world_->opened_.notify_all();
}

SampleHandle::~SampleHandle() {
  std::lock_guard lk(world_->mu_);
  // Removal takes the world lock, so a Feed in progress never pushes to a handle being destroyed.
  world_->handles_.erase(this);
}

capture::ReadResult SampleHandle::Read() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return broken_ || !frames_.empty(); });
  if (broken_) {
    // Clearing the flag makes one break end exactly one Read; later Reads wait for frames again,
    // and frames still queued are kept.
    broken_ = false;
    return {capture::ReadStatus::End, {}};
  }
  // The frame stays in current_ until the next Read replaces it.
  current_ = std::move(frames_.front());
  frames_.pop_front();
  return {capture::ReadStatus::Frame, current_};
}

void SampleHandle::BreakLoop() {
  {
    std::lock_guard lk(mu_);
    broken_ = true;
  }
  cv_.notify_all();
}

void SampleHandle::Push(std::vector<std::uint8_t> frame) {
  {
    std::lock_guard lk(mu_);
    frames_.push_back(std::move(frame));
  }
  cv_.notify_all();
}

Result<std::vector<capture::DeviceInfo>> SampleBackend::Devices() {
  {
    std::lock_guard lk(world_->mu_);
    // The kind comes from kindOf, so a text naming "wpcap" fails as Unavailable.
    if (world_->devicesError_) return Fail(kindOf(*world_->devicesError_), *world_->devicesError_);
  }
  // A monitor device as libpcap lists it on a machine with Bluetooth: it
  // opens, but cannot take the game's filter.
  return std::vector<capture::DeviceInfo>{
      {"any", "Sample capture (all devices)"}, {"lo", ""}, {"bluetooth-monitor", "Bluetooth Linux Monitor"}};
}

std::expected<std::unique_ptr<capture::CaptureHandle>, capture::OpenError> SampleBackend::Open(
    const capture::DeviceInfo& device, const std::string&) {
  // Only this name is refused; the filter is ignored, and any other name, listed or not, gets an
  // Ethernet handle.
  if (device.Name == "bluetooth-monitor") {
    return std::unexpected(capture::OpenError{"Bluetooth link-layer type filtering not implemented", false});
  }
  return std::make_unique<SampleHandle>(world_, kLinkEthernet);
}

}  // namespace orv::testhost
