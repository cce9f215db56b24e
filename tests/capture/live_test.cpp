// Captures for real on the loopback device; needs root (or the capture
// capabilities), which CI has.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "capture/builders.h"
#include "capture/helper.h"
#include "capture/listener.h"
#include "capture/recorder.h"
#include "state/state.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace orv::capture {
namespace {

using namespace orv::capture::testing;
using orv::testing::eventually;

class UdpSender {
 public:
  UdpSender() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpSender() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  void Send(const Bytes& payload, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

// In the program itself (with the rights, as root), and through the capture
// helper (as a program without them captures). The devices are opened on a
// thread that ends at once, as the program's start task does; stopping ends
// the helper.
TEST(LiveCapture, LoopbackDatagramsReachTheParserInTheProgramAndThroughTheHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root; not running as root, skipped";

  for (const bool helper : {false, true}) {
    SCOPED_TRACE(helper ? "through the helper" : "in the program");
    FakeClock clock;
    state::State st{clock};
    Recorder recorder;
    photon::Parser parser{&recorder};
    config::Config cfg = config::Default();
    cfg.CaptureDevice = "lo";
    cfg.PacketFilter = "udp port 5056";
    cfg.NetworkStartDelaySecs = 0;
    cfg.Servers = {{7, "Loopback", {"127.0.0"}}};
    std::vector<std::string> logs;
    Listener l(cfg, st, parser, [&](const std::string& line) { logs.push_back(line); },
               helper ? NewHelperBackend(ORV_CAPTURE_HELPER) : nullptr, clock);

    Result<void> started = Fail("not started");
    std::thread([&] { started = l.Start(); }).join();
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(l.Running()) << (logs.empty() ? "" : logs.back());
    EXPECT_TRUE(st.Snapshot().Listening);

    UdpSender sender;
    ASSERT_TRUE(sender.Ok());
    // Keep sending until the capture shows them: the reader may still be
    // getting ready for its first read. Other ports stay outside the filter.
    bool seen = eventually([&] {
      sender.Send(eventDatagram(29), 5057);
      sender.Send(eventDatagram(29), 5056);
      return !recorder.events().empty();
    });
    l.Stop();

    ASSERT_TRUE(seen) << "no datagram captured on lo";
    for (auto code : recorder.events()) EXPECT_EQ(code, 29);
    EXPECT_TRUE(st.InGame());
    ASSERT_TRUE(st.Server());
    EXPECT_EQ(st.Server()->ID, 7);
    EXPECT_EQ(l.ActiveDevice(), "lo");
    EXPECT_FALSE(st.Snapshot().Listening);
    EXPECT_FALSE(l.Running());
    // The helper was waited for: no child is left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// CapEff and CapPrm of every thread of process pid, as "<tid> <eff> <prm>".
std::vector<std::string> threadCapabilities(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(dir + "/" + e->d_name + "/status");
    std::string line, eff, prm;
    while (std::getline(status, line)) {
      if (line.starts_with("CapEff:")) eff = line.substr(7);
      if (line.starts_with("CapPrm:")) prm = line.substr(7);
    }
    std::erase(eff, '\t');
    std::erase(prm, '\t');
    out.push_back(std::string(e->d_name) + " " + eff + " " + prm);
  }
  ::closedir(d);
  return out;
}

TEST(CaptureHelper, HoldsNoCapabilityInAnyThreadOnceTheDeviceIsOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper needs the capture right; not running as root, skipped";
  int out[2], in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  std::string program = ORV_CAPTURE_HELPER, device = "lo";
  char* argv[] = {program.data(), device.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  // "ORVC", 'O' and the link type: the device is open, the helper runs.
  char head[9];
  std::size_t got = 0;
  while (got < sizeof head) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 15000), 0);
    const ssize_t n = ::read(out[0], head + got, sizeof head - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(std::string(head, 5), "ORVCO");
  // Its threads (the watcher of its standard input among them) start after
  // the drop; wait until it has them all.
  std::vector<std::string> caps;
  ASSERT_TRUE(eventually([&] { return (caps = threadCapabilities(pid)).size() >= 2; }));
  for (const auto& t : caps) {
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d+ 0+ 0+)"))) << "thread, CapEff, CapPrm: " << t;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool noNewPrivs = false;
  while (std::getline(status, line)) noNewPrivs |= line == "NoNewPrivs:\t1";
  EXPECT_TRUE(noNewPrivs);
  ::close(in[1]);  // the helper ends with its standard input
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ::close(out[0]);
}

TEST(CaptureHelper, RefusesOtherFiltersAndReportsWhyADeviceDidNotOpen) {
  struct Case {
    std::string helper, device, filter, error;
  } cases[] = {
      {ORV_CAPTURE_HELPER, "lo", "tcp", "capture helper: it captures only with the filter \"udp port 5056\""},
      // Only network devices that libpcap lists, by their exact name.
      {ORV_CAPTURE_HELPER, "any", "udp port 5056", "capture helper: \"any\" is not a network device it may capture on"},
      {ORV_CAPTURE_HELPER, "nfqueue", "udp port 5056",
       "capture helper: \"nfqueue\" is not a network device it may capture on"},
      {ORV_CAPTURE_HELPER, "nflog:5", "udp port 5056",
       "capture helper: \"nflog:5\" is not a network device it may capture on"},
      {ORV_CAPTURE_HELPER, "dbus-system", "udp port 5056",
       "capture helper: \"dbus-system\" is not a network device it may capture on"},
      {ORV_CAPTURE_HELPER, "dbus://unix:path=/tmp/x", "udp port 5056",
       "capture helper: \"dbus://unix:path=/tmp/x\" is not a network device it may capture on"},
      {ORV_CAPTURE_HELPER, "usbmon0", "udp port 5056",
       "capture helper: \"usbmon0\" is not a network device it may capture on"},
      {ORV_CAPTURE_HELPER, "orv-none0", "udp port 5056",
       "capture helper: \"orv-none0\" is not a network device it may capture on"},
      {"/nonexistent/orvane-capture", "lo", "udp port 5056",
       "capture helper /nonexistent/orvane-capture: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper + " " + c.device + " " + c.filter);
    auto opened = NewHelperBackend(c.helper)->Open(DeviceInfo{c.device, ""}, c.filter);
    ASSERT_FALSE(opened);
    if (c.error.empty()) {
      EXPECT_FALSE(opened.error().Message.empty());
      EXPECT_EQ(opened.error().Message.find("gave no answer"), std::string::npos) << opened.error().Message;
    } else {
      EXPECT_EQ(opened.error().Message, c.error);
    }
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace orv::capture
