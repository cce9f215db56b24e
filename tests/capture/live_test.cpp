// Captures for real on the loopback device; needs root (or the capture
// capabilities), which CI has.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "capture/builders.h"
#include "capture/helper.h"
#include "capture/listener.h"
#include "capture/recorder.h"
#include "support/wait.h"
#include "state/state.h"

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
  bool ok() const { return fd_ >= 0; }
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
    ASSERT_TRUE(sender.ok());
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

TEST(CaptureHelper, RefusesOtherFiltersAndReportsWhyADeviceDidNotOpen) {
  struct Case {
    std::string helper, device, filter, error;
  } cases[] = {
      {ORV_CAPTURE_HELPER, "lo", "tcp", "capture helper: it captures only with the filter \"udp port 5056\""},
      {"/nonexistent/orvane-capture", "lo", "udp port 5056",
       "capture helper /nonexistent/orvane-capture: No such file or directory"},
      // The library's own reason (no such device, or no permission).
      {ORV_CAPTURE_HELPER, "orv-none0", "udp port 5056", ""},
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
