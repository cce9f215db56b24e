// The libpcap binding of POSIX systems: waits in poll() on the capture
// descriptor (a Windows build binds Npcap and its events instead).
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>


#include "capture/device.h"

namespace orv::capture {
namespace {

constexpr int kSnapLen = 65536;
constexpr int kBufferBytes = 4 << 20;  // holds a burst of game traffic while the reader is busy

// Reads without blocking inside libpcap and waits in poll() on the capture
// descriptor and on an eventfd of its own: pcap_breakloop alone does not
// wake a reader on every kind of device (netfilter queues, for one).
class PcapHandle final : public CaptureHandle {
 public:
  PcapHandle(pcap_t* p, int wake) : p_(p), wake_(wake), fd_(pcap_get_selectable_fd(p)), linkType_(pcap_datalink(p)) {}
  ~PcapHandle() override {
    pcap_close(p_);
    close(wake_);
  }
  PcapHandle(const PcapHandle&) = delete;
  PcapHandle& operator=(const PcapHandle&) = delete;

  int LinkType() const override { return linkType_; }

  ReadResult Read() override {
    for (;;) {
      pcap_pkthdr* hdr = nullptr;
      const u_char* data = nullptr;
      int r = pcap_next_ex(p_, &hdr, &data);
      if (r == 1) return {ReadStatus::Frame, std::span<const std::uint8_t>(data, hdr->caplen)};
      if (r < 0) return {ReadStatus::End, {}};  // -2 after pcap_breakloop, -1 on a read error
      pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return {ReadStatus::End, {}};
      if (fds[0].revents != 0) return {ReadStatus::End, {}};
      if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) return {ReadStatus::End, {}};
    }
  }

  void BreakLoop() override {
    pcap_breakloop(p_);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

 private:
  pcap_t* p_;      // owned; closed only after the reader has finished
  const int wake_;  // eventfd, readable once BreakLoop was called
  const int fd_;    // the capture descriptor
  const int linkType_;
};

std::unexpected<OpenError> failure(pcap_t* p, int status) {
  OpenError err;
  err.PermissionDenied = status == PCAP_ERROR_PERM_DENIED || status == PCAP_ERROR_PROMISC_PERM_DENIED;
  err.Message = p != nullptr ? pcap_geterr(p) : "capture: cannot open device";
  if (err.Message.empty()) err.Message = pcap_statustostr(status);
  if (p != nullptr) pcap_close(p);
  return std::unexpected(std::move(err));
}

class PcapBackend final : public CaptureBackend {
 public:
  Result<std::vector<DeviceInfo>> Devices() override {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    if (pcap_findalldevs(&all, errbuf) != 0) return Fail(ErrorKind::IO, errbuf);
    std::vector<DeviceInfo> out;
    for (pcap_if_t* d = all; d != nullptr; d = d->next) {
      out.push_back({d->name != nullptr ? d->name : "", d->description != nullptr ? d->description : ""});
    }
    pcap_freealldevs(all);
    return out;
  }

  std::expected<std::unique_ptr<CaptureHandle>, OpenError> Open(const DeviceInfo& device,
                                                                const std::string& filter) override {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_create(device.Name.c_str(), errbuf);
    if (p == nullptr) return std::unexpected(OpenError{errbuf, false});
    pcap_set_snaplen(p, kSnapLen);
    pcap_set_promisc(p, 0);
    pcap_set_timeout(p, 0);
    pcap_set_immediate_mode(p, 1);
    pcap_set_buffer_size(p, kBufferBytes);
    if (int st = pcap_activate(p); st < 0) return failure(p, st);
    bpf_program prog{};
    if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) return failure(p, PCAP_ERROR);
    int st = pcap_setfilter(p, &prog);
    pcap_freecode(&prog);
    if (st != 0) return failure(p, PCAP_ERROR);
    if (pcap_get_selectable_fd(p) < 0 || pcap_setnonblock(p, 1, errbuf) != 0) return failure(p, PCAP_ERROR);
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return failure(p, PCAP_ERROR);
    return std::make_unique<PcapHandle>(p, wake);
  }
};

}  // namespace

std::unique_ptr<CaptureBackend> NewPcapBackend() { return std::make_unique<PcapBackend>(); }

}  // namespace orv::capture
