// Captures for real on the loopback device; needs root (or the capture
// capabilities), which CI has.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/builders.h"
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

TEST(LiveCapture, LoopbackDatagramsReachTheParser) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root; not running as root, skipped";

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
  Listener l(cfg, st, parser, [&](const std::string& line) { logs.push_back(line); }, nullptr, clock);

  ASSERT_TRUE(l.Start());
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
}

}  // namespace
}  // namespace orv::capture
