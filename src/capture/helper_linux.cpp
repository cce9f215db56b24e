// The capture helper and its client on Linux: the helper is started
// with posix_spawn and speaks through a pipe.
#include "capture/helper.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orv::capture {
namespace {

constexpr char kMagic[4] = {'O', 'R', 'V', 'C'};
constexpr std::uint32_t kMaxFrame = 1u << 20;   // a frame is at most the snapshot length
constexpr std::uint32_t kMaxMessage = 4096;
constexpr int kAnswerTimeoutMs = 15000;          // the helper's first answer: opened, or why not
constexpr std::size_t kReadChunk = 256 * 1024;

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t getU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes, waiting at most timeoutMs in all.
bool readExact(int fd, std::uint8_t* p, std::size_t n, int timeoutMs) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Ends a helper that is no longer wanted and waits for it.
void endHelper(pid_t pid) {
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// One device captured by a helper: its frames come through the pipe.
class HelperHandle final : public CaptureHandle {
 public:
  HelperHandle(pid_t pid, int in, int keep, int wake, int linkType)
      : pid_(pid), in_(in), keep_(keep), wake_(wake), linkType_(linkType) {}
  ~HelperHandle() override {
    ::close(keep_);
    endHelper(pid_);
    ::close(in_);
    ::close(wake_);
  }
  HelperHandle(const HelperHandle&) = delete;
  HelperHandle& operator=(const HelperHandle&) = delete;

  int LinkType() const override { return linkType_; }

  ReadResult Read() override {
    start_ += consumed_;  // the frame handed out last is done with
    consumed_ = 0;
    for (;;) {
      const std::size_t avail = end_ - start_;
      std::size_t need = 4;
      if (avail >= 4) {
        const std::uint32_t len = getU32(buf_.data() + start_);
        if (len > kMaxFrame) return {ReadStatus::End, {}};
        if (avail >= 4 + len) {
          consumed_ = 4 + len;
          return {ReadStatus::Frame, std::span<const std::uint8_t>(buf_.data() + start_ + 4, len)};
        }
        need = 4 + len;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, avail);
        start_ = 0;
        end_ = avail;
      }
      buf_.resize(std::max({buf_.size(), need, end_ + kReadChunk}));
      pollfd fds[2] = {{wake_, POLLIN, 0}, {in_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return {ReadStatus::End, {}};
      }
      if (fds[0].revents != 0) return {ReadStatus::End, {}};
      if (fds[1].revents == 0) continue;
      const ssize_t r = ::read(in_, buf_.data() + end_, buf_.size() - end_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {ReadStatus::End, {}};  // the helper ended
      end_ += static_cast<std::size_t>(r);
    }
  }

  void BreakLoop() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  const pid_t pid_;
  const int in_;    // the read end of the helper's standard output
  const int keep_;  // the write end of the helper's standard input: the helper ends when it closes
  const int wake_;  // eventfd, readable once BreakLoop was called
  const int linkType_;
  // The reader's alone: bytes received, [start_, end_) not yet handed out.
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;
};

std::unexpected<OpenError> openFailure(std::string message, bool denied = false) {
  return std::unexpected(OpenError{std::move(message), denied});
}

std::expected<std::unique_ptr<CaptureHandle>, OpenError> openThroughHelper(const std::string& helper,
                                                                           const DeviceInfo& device,
                                                                           const std::string& filter) {
  if (filter != kHelperFilter) return openFailure("capture helper: it captures only with the filter \"" +
                                                  std::string(kHelperFilter) + "\"");
  // fds: the helper's output; life: its input, held open by this program
  // for as long as it wants the helper (and by nothing else).
  int fds[2], life[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return openFailure(std::string("capture helper: pipe: ") + std::strerror(errno));
  if (::pipe2(life, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return openFailure(std::string("capture helper: pipe: ") + std::strerror(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, life[0], STDIN_FILENO);
  std::string program = helper, name = device.Name;
  char* argv[] = {program.data(), name.data(), nullptr};
  char* envp[] = {nullptr};  // the helper needs nothing from the environment
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(life[0]);
  if (rc != 0) {
    ::close(fds[0]);
    ::close(life[1]);
    return openFailure("capture helper " + helper + ": " + std::strerror(rc));
  }
  const int in = fds[0];
  const int keep = life[1];
  auto fail = [&](std::string message, bool denied = false) {
    ::close(keep);
    endHelper(pid);
    ::close(in);
    return openFailure(std::move(message), denied);
  };
  std::uint8_t head[5];
  if (!readExact(in, head, sizeof head, kAnswerTimeoutMs) || std::memcmp(head, kMagic, 4) != 0) {
    return fail("capture helper " + helper + " gave no answer");
  }
  if (head[4] == 'E') {
    std::uint8_t info[5];
    if (!readExact(in, info, sizeof info, kAnswerTimeoutMs)) return fail("capture helper " + helper + " gave no answer");
    const std::uint32_t len = std::min(getU32(info + 1), kMaxMessage);
    std::string message(len, '\0');
    if (!readExact(in, reinterpret_cast<std::uint8_t*>(message.data()), len, kAnswerTimeoutMs)) {
      return fail("capture helper " + helper + " gave no answer");
    }
    return fail(std::move(message), info[0] != 0);
  }
  std::uint8_t link[4];
  if (head[4] != 'O' || !readExact(in, link, sizeof link, kAnswerTimeoutMs)) {
    return fail("capture helper " + helper + " gave no answer");
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return fail(std::string("capture helper: eventfd: ") + std::strerror(errno));
  return std::make_unique<HelperHandle>(pid, in, keep, wake, static_cast<int>(getU32(link)));
}

class SystemBackend final : public CaptureBackend {
 public:
  SystemBackend(std::string helper, bool helperOnly)
      : pcap_(NewPcapBackend()), helper_(std::move(helper)), helperOnly_(helperOnly) {}

  Result<std::vector<DeviceInfo>> Devices() override { return pcap_->Devices(); }

  std::expected<std::unique_ptr<CaptureHandle>, OpenError> Open(const DeviceInfo& device,
                                                                const std::string& filter) override {
    if (helperOnly_) return openThroughHelper(helper_, device, filter);
    auto direct = pcap_->Open(device, filter);
    if (direct || !direct.error().PermissionDenied || helper_.empty() || filter != kHelperFilter) return direct;
    return openThroughHelper(helper_, device, filter);
  }

 private:
  const std::unique_ptr<CaptureBackend> pcap_;
  const std::string helper_;
  const bool helperOnly_;
};

// Gives up every capability once the device is open (what the helper does
// after that needs none) and can gain none again: no new privileges through
// exec, no ambient set. Capabilities belong to each thread, so this runs
// while the helper has one thread only. Checked with capget: false when
// anything is still held.
bool dropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  __user_cap_header_struct check{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[2] = {};
  if (::syscall(SYS_capget, &check, held) != 0) return false;
  for (const auto& d : held) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return false;
  }
  return true;
}

// libpcap opens more than network interfaces under a name: "any" (every
// interface at once), netfilter queues and logs, USB and Bluetooth
// monitors, D-Bus buses (whose names can make libpcap start a program).
bool isPseudoDevice(std::string_view name) {
  if (name == "any" || name == "nflog" || name == "nfqueue") return true;
  for (std::string_view prefix : {"dbus", "usbmon", "bluetooth", "nflog:", "nfqueue:"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The device the helper may open: a network interface as libpcap lists it,
// by its exact name.
std::optional<std::string> refusedDevice(CaptureBackend& pcap, const std::string& name) {
  const std::string refused = "capture helper: \"" + name + "\" is not a network device it may capture on";
  if (isPseudoDevice(name)) return refused;
  auto devices = pcap.Devices();
  if (!devices) return "capture helper: cannot list the devices: " + devices.error().message;
  for (const auto& d : *devices) {
    if (d.Name == name) return std::nullopt;
  }
  return refused;
}

}  // namespace

bool CaptureNeedsRights() { return true; }

std::string FindCaptureHelper(const std::string& programPath) {
  namespace sfs = std::filesystem;
  if (programPath.empty()) return {};
  const sfs::path dir = sfs::path(programPath).parent_path();
  for (const sfs::path& p : {dir / kHelperName, dir / ".." / "lib" / "orvane-dataclient" / kHelperName}) {
    if (::access(p.c_str(), X_OK) == 0) return p.lexically_normal().string();
  }
  return {};
}

std::unique_ptr<CaptureBackend> NewSystemBackend(std::string helperPath) {
  return std::make_unique<SystemBackend>(std::move(helperPath), false);
}

std::unique_ptr<CaptureBackend> NewHelperBackend(std::string helperPath) {
  return std::make_unique<SystemBackend>(std::move(helperPath), true);
}

int RunCaptureHelper(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <device>\n", argc > 0 ? argv[0] : "orvane-capture");
    return 2;
  }
  std::vector<std::uint8_t> out(kMagic, kMagic + 4);
  auto fail = [&](const std::string& message, bool denied) {
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(message.size(), kMaxMessage));
    out.push_back('E');
    out.push_back(denied ? 1 : 0);
    putU32(out, len);
    out.insert(out.end(), message.begin(), message.begin() + len);
    (void)writeAll(STDOUT_FILENO, out.data(), out.size());
    return 1;
  };
  // Everything up to the drop of the capabilities runs on this one thread:
  // a thread started earlier would keep them.
  auto pcap = NewPcapBackend();
  std::expected<std::unique_ptr<CaptureHandle>, OpenError> handle;
  if (auto refused = refusedDevice(*pcap, argv[1])) {
    handle = std::unexpected(OpenError{*refused, false});
  } else {
    handle = pcap->Open(DeviceInfo{argv[1], ""}, std::string(kHelperFilter));
  }
  if (!dropCapabilities()) {
    handle = {};
    return fail("capture helper: cannot give up its capture rights", false);
  }
  if (!handle) return fail(handle.error().Message, handle.error().PermissionDenied);
  // Never outlives the program that reads it: its standard input stays open
  // for as long as the program wants it (and closes when the program ends).
  std::thread([] {
    for (;;) {
      char c;
      const ssize_t r = ::read(STDIN_FILENO, &c, 1);
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
      ::_exit(0);
    }
  }).detach();
  out.push_back('O');
  putU32(out, static_cast<std::uint32_t>((*handle)->LinkType()));
  if (!writeAll(STDOUT_FILENO, out.data(), out.size())) return 0;
  for (;;) {
    const ReadResult r = (*handle)->Read();
    if (r.Status == ReadStatus::End) return 0;
    if (r.Status != ReadStatus::Frame) continue;
    out.clear();
    putU32(out, static_cast<std::uint32_t>(r.Data.size()));
    out.insert(out.end(), r.Data.begin(), r.Data.end());
    if (!writeAll(STDOUT_FILENO, out.data(), out.size())) return 0;  // the program has gone
  }
}

}  // namespace orv::capture
