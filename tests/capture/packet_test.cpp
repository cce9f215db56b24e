/*
 * Checks how captured frames turn into game state. DetectServer picks a configured region by
 * address prefix. PacketProcessor decodes each frame, marks the state as in game, and sets or
 * keeps the region from the source address. It then feeds the datagram to a parser whose handler,
 * a Recorder, keeps the event codes. The fixture shares one FakeClock, State, Recorder and Parser,
 * so each test sees every effect of the frames it sends. Unknown server prefixes, their bound and
 * the encryption flag are checked through the same processor.
 */
#include "capture/packet.h"

#include <gtest/gtest.h>

#include "capture/builders.h"
#include "capture/recorder.h"
#include "state/state.h"
#include "support/fake_clock.h"

namespace orv::capture {
namespace {

using namespace orv::capture::testing;

// Americas has two prefixes, so a region is found by any of its prefixes; the prefixes are shared
// by every test through the fixture.
std::vector<config::Server> regions() {
  return {{1, "Americas", {"5.188.125", "5.45.187"}}, {2, "Asia", {"47.245.0"}}, {3, "Europe", {"5.45.18"}}};
}

TEST(DetectServer, FirstMatchingPrefixInConfigurationOrder) {
  const auto servers = regions();
  struct Case {
    const char* address;
    int id;  // 0: none
  } cases[] = {
      {"5.188.125.17", 1},
      {"5.45.187.3", 1},
      {"47.245.0.200", 2},
      {"5.45.18.9", 3},
      {"5.45.180.9", 0},  // a prefix ends on an octet boundary: 5.45.18 is not 5.45.180
      {"5.188.1250.1", 0},
      {"192.168.0.2", 0},
      {"5.188.12.1", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    const auto* s = DetectServer(servers, c.address);
    // A null result is mapped to 0, so a miss is compared with the case's id of 0.
    EXPECT_EQ(s ? s->ID : 0, c.id) << c.address;
  }
  // With no servers configured, no address can match.
  EXPECT_EQ(DetectServer({}, "5.188.125.17"), nullptr);
  // An empty prefix, or one written with its trailing dot.
  const std::vector<config::Server> empty{{7, "Empty", {""}}};
  EXPECT_EQ(DetectServer(empty, "5.188.125.17"), nullptr);
  const std::vector<config::Server> withDot{{8, "Dotted", {"5.188."}}};
  const auto* dotted = DetectServer(withDot, "5.188.125.17");
  EXPECT_EQ(dotted ? dotted->ID : 0, 8);
}

// Members are built in declaration order: st needs clock, parser needs recorder, and proc needs
// st, parser and clock, so reordering these fields would hand them unbuilt objects.
class ProcessorTest : public ::testing::Test {
 protected:
  FakeClock clock;
  state::State st{clock};
  Recorder recorder;
  photon::Parser parser{&recorder};
  PacketProcessor proc{regions(), st, parser, clock};
};

TEST_F(ProcessorTest, GameDatagramMarksAliveDetectsRegionAndReachesParser) {
  EXPECT_TRUE(proc.ProcessFrame(linktype::Ethernet, udpFrame(ip(47, 245, 0, 9), eventDatagram(29))));
  EXPECT_TRUE(st.InGame());
  ASSERT_TRUE(st.Server());
  EXPECT_EQ(st.Server()->ID, 2);
  EXPECT_EQ(recorder.events(), std::vector<photon::EventCode>{29});

  // Traffic from another region switches at once; an unknown address keeps it.
  proc.ProcessFrame(linktype::Ethernet, udpFrame(ip(5, 188, 125, 1), eventDatagram(30)));
  EXPECT_EQ(st.Server()->ID, 1);
  proc.ProcessFrame(linktype::Ethernet, udpFrame(ip(192, 168, 0, 2), eventDatagram(31)));
  EXPECT_EQ(st.Server()->ID, 1);
  // Back and forth, and the same address twice in a row, switch each time.
  const struct {
    std::uint32_t source;
    int id;
  } steps[] = {{ip(47, 245, 0, 9), 2}, {ip(47, 245, 0, 9), 2}, {ip(5, 188, 125, 1), 1},
               {ip(192, 168, 0, 2), 1}, {ip(192, 168, 0, 2), 1}, {ip(47, 245, 0, 9), 2}};
  // Each step checks the region right after its own frame, so a repeated address or an unknown one
  // in between is seen on its own.
  for (const auto& s : steps) {
    proc.ProcessFrame(linktype::Ethernet, udpFrame(s.source, eventDatagram(31)));
    EXPECT_EQ(st.Server()->ID, s.id);
  }
  // Unknown addresses still reach the parser: 1 + 2 + 6 frames give 9 events.
  EXPECT_EQ(recorder.events().size(), 9u);
}

TEST_F(ProcessorTest, ServersOfNoRegionAreCountedPerPrefixBusiestFirst) {
  auto fromServer = [&](std::uint32_t src) {
    // The source port is the game port and the destination 50000, so the frame counts as coming
    // from a server, and its source address is the one counted.
    proc.ProcessFrame(linktype::Ethernet, udpFrame(src, eventDatagram(29), kGameServerPort, 50000));
  };
  fromServer(ip(100, 64, 9, 1));
  // 100.64.9 is seen at start and again at t2; its entry keeps the later time, t2.
  clock.Advance(std::chrono::seconds(2));
  fromServer(ip(100, 64, 9, 200));  // the same prefix
  fromServer(ip(100, 64, 10, 1));
  fromServer(ip(47, 245, 0, 9));     // a known region: not counted
  // The player's own datagrams (to the game port) come from the player's address.
  proc.ProcessFrame(linktype::Ethernet, udpFrame(ip(192, 168, 1, 5), eventDatagram(29), 40000, kGameServerPort));
  const WallTime t2 = clock.Now();
  // Busiest first: "100.64.9" with 2 datagrams comes before "100.64.10" with 1. 47.245.0 is
  // missing because it has a region, and 192.168.1 is missing because that frame went to the game
  // port.
  EXPECT_EQ(proc.UnknownServers(),
            (std::vector<UnknownServer>{{"100.64.9", 2, t2}, {"100.64.10", 1, t2}}));

  // A region added now takes the next datagram of its prefix.
  auto withLab = regions();
  withLab.push_back({7, "Lab", {"100.64.9"}});
  proc.SetServers(withLab);
  fromServer(ip(100, 64, 9, 1));
  ASSERT_TRUE(st.Server());
  EXPECT_EQ(st.Server()->ID, 7);
  EXPECT_EQ(proc.UnknownServers(), (std::vector<UnknownServer>{{"100.64.10", 1, t2}}));  // it has a region now
  // A removed one no longer matches, also for the address looked up last.
  proc.SetServers({{7, "Lab", {"100.64.9"}}});
  fromServer(ip(47, 245, 0, 9));
  EXPECT_EQ(st.Server()->ID, 7);
}

TEST_F(ProcessorTest, UnknownServerCountIsBounded) {
  // Each prefix is 10.(i>>8).(i&255), so every iteration gives a new prefix; for example i = 300
  // gives "10.1.44". The 1 ms step makes each one more recent than the last.
  for (std::uint32_t i = 0; i < kUnknownServersMax + 10; ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    proc.ProcessFrame(linktype::Ethernet,
                      udpFrame(ip(10, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1),
                               eventDatagram(29), kGameServerPort, 50000));
  }
  auto got = proc.UnknownServers();
  ASSERT_EQ(got.size(), kUnknownServersMax);
  // The ones seen longest ago made room.
  for (const auto& u : got) EXPECT_NE(u.Prefix, "10.0.0");
  // Every count is 1, so the newest prefix comes first. The expected string assumes
  // kUnknownServersMax + 9 is below 256, so the last prefix's third octet is i itself.
  EXPECT_EQ(got.front().Prefix, "10.0." + std::to_string(kUnknownServersMax + 9));
}

TEST_F(ProcessorTest, EmptyPayloadAndNonUdpFramesTouchNothing) {
  // The first frame is UDP with an empty payload, the second is 60 zero bytes that do not decode
  // as UDP, and the third is an empty frame; each returns false.
  EXPECT_FALSE(proc.ProcessFrame(linktype::Ethernet, udpFrame(ip(47, 245, 0, 9), {})));
  EXPECT_FALSE(proc.ProcessFrame(linktype::Ethernet, Bytes(60, 0)));
  EXPECT_FALSE(proc.ProcessFrame(linktype::Ethernet, {}));
  EXPECT_FALSE(st.InGame());
  EXPECT_FALSE(st.Server());
  EXPECT_FALSE(st.Snapshot().LastPacket);
}

TEST_F(ProcessorTest, IPv6DatagramIsProcessedWithoutRegionDetection) {
  Bytes payload = eventDatagram(29);
  // This builds an IPv6 header by hand: 0x60 sets version 6, then come the payload length, next
  // header 17 (UDP), hop limit 64 and 32 bytes of source and destination address. The UDP header
  // after it has ports 40000 and 5056, a length and a zero checksum.
  Bytes v6{0x60, 0, 0, 0};
  put16(v6, static_cast<std::uint16_t>(8 + payload.size()));
  v6.push_back(17);
  v6.push_back(64);
  for (int i = 0; i < 32; ++i) v6.push_back(47);  // "47.47..." would match nothing anyway
  put16(v6, 40000);
  put16(v6, 5056);
  put16(v6, static_cast<std::uint16_t>(8 + payload.size()));
  put16(v6, 0);
  v6.insert(v6.end(), payload.begin(), payload.end());
  PacketProcessor anyRegion({{9, "Everywhere", {""}}}, st, parser);  // an empty prefix matches every IPv4 text
  EXPECT_TRUE(anyRegion.ProcessFrame(linktype::IPv6, v6));
  EXPECT_TRUE(st.InGame());
  // The datagram still counts as game traffic, but no region is set from an IPv6 source.
  EXPECT_FALSE(st.Server());
  EXPECT_EQ(recorder.events().size(), 1u);
}

TEST_F(ProcessorTest, EncryptionFlagFollowsTheDecisivePackets) {
  const auto src = ip(5, 45, 18, 1);
  struct Step {
    Bytes datagram;
    bool encryptedAfter;
  } steps[] = {
      {encryptedDatagram(), true},
      {ackDatagram(), true},  // acknowledgement only: unchanged
      {Bytes(5, 0), true},    // malformed: unchanged
      {eventDatagram(29), false},
      {ackDatagram(), false},
      {encryptedDatagram(), true},
  };
  int i = 0;
  for (const auto& s : steps) {
    proc.ProcessFrame(linktype::Ethernet, udpFrame(src, s.datagram));
    EXPECT_EQ(st.Snapshot().HasEncryptedData, s.encryptedAfter) << "step " << i;
    ++i;
  }
}

TEST_F(ProcessorTest, GamePacketHookRunsAfterMarkingAlive) {
  // An acknowledgement-only datagram: the parser ignores it, yet the hook still runs.
  const Bytes frame = udpFrame(ip(5, 45, 18, 1), ackDatagram());
  auto d = DecodeFrame(linktype::Ethernet, frame);
  ASSERT_TRUE(d);
  bool aliveInHook = false;
  // The hook samples InGame while ProcessDatagram is still running, which proves alive was marked
  // before the hook was called.
  EXPECT_EQ(proc.ProcessDatagram(*d, [&] { aliveInHook = st.InGame(); }), photon::PacketIgnored);
  EXPECT_TRUE(aliveInHook);
}

}  // namespace
}  // namespace orv::capture
