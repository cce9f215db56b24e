// Replaying pcap and pcapng captures through the whole client with the built
// orvane-replay binary.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capture/builders.h"
#include "fake_service.h"
#include "photon/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace orv::photon::wire;
using orv::capture::testing::ip;
using orv::capture::testing::udpFrame;
using Bytes = std::vector<std::uint8_t>;

// Holds the exit status, which is -1 when the shell did not exit normally, and the run's captured
// stdout and stderr.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A recorded frame: seconds and nanoseconds since the epoch, and the bytes.
struct Rec {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  Bytes data;
};

constexpr std::int64_t kT0 = 1'577'934'245;  // 2020-01-02T03:04:05Z: the capture is years old

// Builds one reliable response message whose parameter 2 is the player and parameter 8 the
// location. The summary reports both, so tests change the location to see which join came last.
Bytes joinPayload(const std::string& player, const std::string& location) {
  W body = responseBody(2, 0, tNull(),
                        params({{0, tInt(77)}, {2, tString(player)}, {8, tString(location)}, {253, tShort(2)}}));
  return datagram({reliable(message(3, body))}).vec();
}

Bytes newCharacterPayload() {
  return datagram({reliable(message(4, eventBody(29, params({{1, tString("Bram")}, {252, tShort(29)}}))))}).vec();
}

// Builds a response carrying one market order as a JSON row in a string array; the upload tests
// see it as the "offers" feed entry.
Bytes offersPayload() {
  const std::string row =
      R"({"Id":4242,"ItemTypeId":"T4_BAG","ItemGroupTypeId":"T4_BAG","QualityLevel":1,"EnchantmentLevel":0,)"
      R"("UnitPriceSilver":150000,"Amount":3,"AuctionType":"offer","Expires":"2020-02-01T00:00:00"})";
  W rows = W{71}.varint(1).str(row);  // a string array of one row
  W body = responseBody(81, 0, tNull(), params({{0, rows}, {253, tShort(81)}}));
  return datagram({reliable(message(3, body))}).vec();
}

// Estimated market values: item 1 at 150 silver (in ten-thousandths).
Bytes emvPayload() {
  // Each array holds one element: id 1, and 1,500,000, which is 150 silver at ten-thousandths per
  // unit.
  W ids = W{74}.varint(1).zigzag(1);
  W values = W{74}.varint(1).zigzag(1'500'000);
  W body = eventBody(208, params({{0, ids}, {1, values}, {252, tShort(464)}}));
  return datagram({reliable(message(4, body))}).vec();
}

// Builds a broadcast Ethernet frame with EtherType 0x0806 (ARP) and 28 zero bytes. It is not UDP,
// so the replay counts it as a frame but not as a UDP payload.
Bytes arpFrame() {
  Bytes b(12, 0xFF);
  b.push_back(0x08);
  b.push_back(0x06);
  b.resize(b.size() + 28, 0);
  return b;
}

// The sample: a Join from a European address, an ARP frame, an event with an
// acknowledgement-only datagram after it, an encrypted datagram.
std::vector<Rec> sample(std::uint32_t src = ip(198, 18, 0, 7)) {
  // The frames come at kT0 + 0.25 s, + 0.5 s, + 1 s, + 2 s and + 3 s. The first time is the
  // session feed entry's 03:04:05.25, and the last gives lastPacket 03:04:08.
  return {
      {kT0, 250'000'000, udpFrame(src, joinPayload("Alice", "3005"))},
      {kT0, 500'000'000, arpFrame()},
      {kT0 + 1, 0, udpFrame(src, newCharacterPayload())},
      {kT0 + 2, 0, udpFrame(src, datagram({ack()}).vec())},
      {kT0 + 3, 0, udpFrame(src, datagram({reliable(W{0xF3, 0x83, 1, 2, 3})}).vec())},
  };
}

void writePcap(const std::string& path, const std::vector<Rec>& recs) {
  // The dead handle opens no device. It only supplies the link type, snapshot length and
  // nanosecond timestamp precision written into the file header.
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65536, PCAP_TSTAMP_PRECISION_NANO);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(d, nullptr) << pcap_geterr(dead);
  for (const Rec& r : recs) {
    pcap_pkthdr h{};
    h.ts.tv_sec = r.sec;
    h.ts.tv_usec = r.nsec;  // nanoseconds in a nanosecond file
    // caplen equals len, so every frame is stored whole.
    h.caplen = h.len = static_cast<bpf_u_int32>(r.data.size());
    pcap_dump(reinterpret_cast<u_char*>(d), &h, r.data.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
}

// pcapng written by hand: a section header, one Ethernet interface with the
// default microsecond resolution, one enhanced packet block per frame.
void writePcapng(const std::string& path, const std::vector<Rec>& recs) {
  std::string out;
  // Fields are appended in host byte order; the byte-order magic, written the same way, lets a
  // reader tell which order that is.
  auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  // Section header block: type, total length, magic, version 1.0, section length -1 as two words,
  // then the length again. That is 4+4+4+2+2+4+4+4 = 28 bytes.
  u32(0x0A0D0D0A);
  u32(28);
  u32(0x1A2B3C4D);
  u16(1);
  u16(0);
  u32(0xFFFFFFFF);
  u32(0xFFFFFFFF);  // section length unknown
  // Interface block: type, total length, link type, reserved, snapshot length, then the length
  // again. That is 4+4+2+2+4+4 = 20 bytes.
  u32(28);
  u32(1);
  u32(20);
  u16(1);  // LINKTYPE_ETHERNET
  u16(0);
  u32(65536);
  u32(20);
  for (const Rec& r : recs) {
    // Nanoseconds are truncated to microseconds, so 250,000,000 ns gives 250,000 us and the .25 s
    // survives in both formats.
    const std::uint64_t us = static_cast<std::uint64_t>(r.sec) * 1'000'000 + static_cast<std::uint64_t>(r.nsec / 1000);
    // Rounds the data up to a multiple of four: 50 bytes become 52.
    const std::uint32_t padded = static_cast<std::uint32_t>((r.data.size() + 3) & ~std::size_t{3});
    // The 32 is eight 32-bit words around the data: type, length, interface, two timestamp halves,
    // captured and original lengths, and the trailing length. 50 data bytes give 84.
    const std::uint32_t len = 32 + padded;
    u32(6);
    u32(len);
    u32(0);
    // The 64-bit timestamp is written high word first.
    u32(static_cast<std::uint32_t>(us >> 32));
    u32(static_cast<std::uint32_t>(us));
    u32(static_cast<std::uint32_t>(r.data.size()));
    u32(static_cast<std::uint32_t>(r.data.size()));
    out.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    out.append(padded - r.data.size(), '\0');
    u32(len);
  }
  std::ofstream(path, std::ios::binary) << out;
}

class ReplayCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The directory name includes the test name and process id, and it is cleared first, so
    // leftovers from an earlier run of the same test cannot leak in.
    dir_ = ::testing::TempDir() + "replay_capture_" + info->name() + "_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Runs with TZ=UTC so that the times read back in a fixed zone.
  ToolRun run(const std::string& args) {
    // TZ=UTC applies only to the tool. Paths are single-quoted, so none may contain a quote, and
    // output goes to files that are read back afterwards.
    const std::string cmd = std::string("TZ=UTC '") + ORV_REPLAY_BIN + "' " + args + " >'" + path("stdout") +
                            "' 2>'" + path("stderr") + "'";
    const int raw = std::system(cmd.c_str());
    ToolRun r;
    // A run ended by a signal reports -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(path("stdout"));
    r.err = slurp(path("stderr"));
    return r;
  }

  nlohmann::json summary(const std::string& args) {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // find('\n') equal to size-1 rules out both extra lines and a missing final newline. Empty
    // output gets past this check, since npos equals 0 - 1, but then fails the object check.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    // Parsing without exceptions turns bad output into a failed expectation instead of a thrown
    // error.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.out;
    return j;
  }

  std::string dir_;
};

// Both files carry the same five frames, so every count must match. pcapng's microsecond
// timestamps still give 03:04:05.25.
TEST_F(ReplayCapture, PcapAndPcapngReplayThroughTheWholeClient) {
  writePcap(path("s.pcap"), sample());
  writePcapng(path("s.pcapng"), sample());
  for (const char* file : {"s.pcap", "s.pcapng"}) {
    SCOPED_TRACE(file);
    nlohmann::json j = summary("'" + path(file) + "'");
    for (const char* key : {"frames", "udpPayloads", "statuses", "state", "characters", "messages", "stats", "feed",
                            "logs", "mails", "trades", "party", "combat", "gathering", "loot"}) {
      EXPECT_TRUE(j.contains(key)) << key;
    }
    // Of the five frames, four are UDP, because the ARP frame is not.
    EXPECT_EQ(j["frames"], 5);
    EXPECT_EQ(j["udpPayloads"], 4);
    EXPECT_EQ(j["statuses"], (nlohmann::json{{"PacketIgnored", 1},
                                             {"PacketHandled", 2},
                                             {"PacketEncrypted", 1},
                                             {"PacketMalformed", 0},
                                             {"PacketDisconnect", 0}}));
    EXPECT_EQ(j["messages"], 2);
    // The engine saw the capture's own time: the traffic is fresh, the
    // region is the default Europe, the encrypted datagram set the flag.
    const auto& st = j["state"];
    EXPECT_EQ(st["serverId"], 3);
    EXPECT_EQ(st["serverName"], "Europe");
    EXPECT_EQ(st["locationId"], "3005");
    EXPECT_EQ(st["playerName"], "Alice");
    EXPECT_EQ(st["inGame"], true);
    EXPECT_EQ(st["hasEncryptedData"], true);
    EXPECT_EQ(st["lastPacket"], "2020-01-02T03:04:08Z");
    ASSERT_EQ(j["characters"].size(), 1u);
    EXPECT_EQ(j["characters"][0]["name"], "Alice");
    ASSERT_EQ(j["feed"].size(), 1u);
    EXPECT_EQ(j["feed"][0]["kind"], "session");
    EXPECT_EQ(j["feed"][0]["time"], "2020-01-02T03:04:05.25Z");
    EXPECT_EQ(j["party"]["members"].size(), 1u);
    EXPECT_EQ(j["stats"]["marketOrders"], 0);
    EXPECT_EQ(j["mails"], nlohmann::json::array());
    EXPECT_EQ(j["trades"], nlohmann::json::array());
  }
}

TEST_F(ReplayCapture, ALargeCaptureIsReplayedWholeAndInOrder) {
  // Far more than the file reader reads ahead at a time: every frame counts,
  // and the last join decides the location, so none is lost or reordered.
  constexpr int kFrames = 40000;  // about 4.5 MB: several batches, the reader waiting for room
  std::vector<Rec> recs;
  for (int i = 0; i < kFrames; ++i) {
    // i / 100 and (i % 100) * 10 ms put 100 frames in each second, 10 ms apart. The last, i =
    // 39999, falls at kT0 + 399.99 s = 03:10:44.99, and its location is 10000 + 39999 = 49999.
    recs.push_back({kT0 + i / 100, (i % 100) * 10'000'000,
                    udpFrame(ip(185, 218, 131, 20), joinPayload("Alice", std::to_string(10000 + i)))});
  }
  writePcap(path("big.pcap"), recs);
  // Guards the premise that the file is over 4 MB.
  ASSERT_GT(fs::file_size(path("big.pcap")), 4'000'000u);
  nlohmann::json j = summary("'" + path("big.pcap") + "'");
  EXPECT_EQ(j["frames"], kFrames);
  EXPECT_EQ(j["udpPayloads"], kFrames);
  EXPECT_EQ(j["messages"], kFrames);
  EXPECT_EQ(j["state"]["locationId"], std::to_string(10000 + kFrames - 1));
  EXPECT_EQ(j["state"]["lastPacket"], "2020-01-02T03:10:44.99Z");
}

TEST_F(ReplayCapture, DumpPrintsTheLinesOfTheHexForm) {
  auto recs = sample();
  writePcap(path("s.pcap"), recs);
  std::string hex;
  for (const Rec& r : recs) {
    // 0x0800 is the IPv4 EtherType. Offset 42 is where the payload starts after a 14-byte Ethernet
    // header, a 20-byte option-free IPv4 header and an 8-byte UDP header. Each payload becomes one
    // line of lowercase hex.
    if (r.data.size() <= 42 || r.data[12] != 0x08 || r.data[13] != 0x00) continue;  // UDP frames only
    for (std::size_t i = 42; i < r.data.size(); ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", r.data[i]);
      hex += b;
    }
    hex += '\n';
  }
  std::ofstream(path("s.hex")) << hex;
  ToolRun fromHex = run("--dump --hex '" + path("s.hex") + "'");
  ToolRun fromPcap = run("--dump '" + path("s.pcap") + "'");
  EXPECT_EQ(fromPcap.status, 0) << fromPcap.err;
  // Dumping the hex file and the pcap must print the same text.
  EXPECT_EQ(fromPcap.out, fromHex.out);
  EXPECT_NE(fromPcap.out.find(R"("name":"Join")"), std::string::npos) << fromPcap.out;
}

TEST_F(ReplayCapture, ConfigRegionsDecideTheRegion) {
  writePcap(path("s.pcap"), sample(ip(10, 9, 8, 7)));
  std::ofstream(path("config.json")) << R"({"servers":[{"id":7,"name":"Test","hostIps":["10.9.8"]}]})";
  nlohmann::json withConfig = summary("--config '" + path("config.json") + "' '" + path("s.pcap") + "'");
  EXPECT_EQ(withConfig["state"]["serverId"], 7);
  EXPECT_EQ(withConfig["state"]["serverName"], "Test");
  nlohmann::json defaults = summary("'" + path("s.pcap") + "'");
  EXPECT_EQ(defaults["state"]["serverId"], 0) << "10.9.8.7 is in no default region";
}

// The capture ends 2 s after the values arrive, before any 8-second flush:
// only the flush on stop sends them, and the replay waits for it.
TEST_F(ReplayCapture, OrdersAndEstimatedValuesAreUploaded) {
  orv::fake::Options fo;
  fo.wantedLength = 4;
  // The catalog has one line, for item 1, the id the estimated values use.
  fo.itemsText = "1: T4_BAG: Adept's Bag\n";
  orv::fake::FakeService svc(fo);
  ASSERT_TRUE(svc.Start());
  const auto src = ip(198, 18, 0, 7);
  // The join is at kT0, the values at + 1 s and the offers at + 3 s. The values enter the feed
  // only when flushed, so they come after the offers.
  writePcap(path("m.pcap"), {
                                {kT0, 0, udpFrame(src, joinPayload("Alice", "3005"))},
                                {kT0 + 1, 0, udpFrame(src, emvPayload())},
                                {kT0 + 3, 0, udpFrame(src, offersPayload())},
                            });
  // The trailing slash makes --ingest a base URL on the fake service; --data-dir places client.db
  // and items.txt in the test directory, where they are checked below.
  nlohmann::json j = summary("--ingest " + svc.baseURL() + "/ --items-url " + svc.baseURL() +
                             "/items.txt --data-dir '" + path("data") + "' '" + path("m.pcap") + "'");
  EXPECT_EQ(j["stats"]["marketOrders"], 1) << j["logs"].dump();
  EXPECT_EQ(j["stats"]["emv"], 1) << j["logs"].dump();
  EXPECT_EQ(j["stats"]["failed"], 0);
  EXPECT_EQ(j["stats"]["queued"], 0);
  ASSERT_EQ(j["feed"].size(), 3u);
  EXPECT_EQ(j["feed"][1]["kind"], "offers");
  EXPECT_EQ(j["feed"][2]["kind"], "emv");
  EXPECT_EQ(j["feed"][2]["time"], "2020-01-02T03:04:08Z") << "flushed at the capture's last moment";
  // Two uploads are received: the orders and the estimated values.
  EXPECT_EQ(svc.Received()["received"].size(), 2u) << svc.Received().dump();
  EXPECT_TRUE(fs::exists(path("data/client.db")));
  EXPECT_TRUE(fs::exists(path("data/items.txt")));
  svc.Stop();
}

// An old capture's order lists must not reach the configured (production)
// ingest service: without --ingest the replay sends nothing anywhere.
TEST_F(ReplayCapture, WithoutIngestNothingIsUploaded) {
  orv::fake::Options fo;
  fo.wantedLength = 4;
  fo.itemsText = "1: T4_BAG: Adept's Bag\n";
  orv::fake::FakeService svc(fo);
  ASSERT_TRUE(svc.Start());
  // The config names the fake service as the ingest base, so any upload would reach it and appear
  // in its requests.
  std::ofstream(path("config.json")) << R"({"ingestBaseUrl":")" << svc.baseURL() << R"("})";
  const auto src = ip(198, 18, 0, 7);
  writePcap(path("m.pcap"), {
                                {kT0, 0, udpFrame(src, joinPayload("Alice", "3005"))},
                                {kT0 + 1, 0, udpFrame(src, emvPayload())},
                                {kT0 + 3, 0, udpFrame(src, offersPayload())},
                            });
  nlohmann::json j = summary("--config '" + path("config.json") + "' --items-url " + svc.baseURL() +
                             "/items.txt '" + path("m.pcap") + "'");
  ASSERT_EQ(j["feed"].size(), 3u) << j["feed"].dump();  // the market data was decoded
  EXPECT_EQ(j["feed"][1]["kind"], "offers");
  EXPECT_EQ(j["stats"], (nlohmann::json{{"queued", 0}, {"marketOrders", 0}, {"marketHistory", 0},
                                        {"goldPrices", 0}, {"emv", 0}, {"failed", 0}}));
  // Only the item catalog was fetched.
  EXPECT_EQ(svc.Received()["requests"], (nlohmann::json{{{"method", "GET"}, {"path", "/items.txt"}}}))
      << svc.Received().dump();
  // The help text must state the rule this test checks.
  EXPECT_NE(run("--help").out.find("Nothing is uploaded unless --ingest URL is given"), std::string::npos);
  svc.Stop();
}

TEST_F(ReplayCapture, UnusableInputExitsWithStatusTwo) {
  std::ofstream(path("garbage.pcap")) << "this is not a capture file at all";
  writePcap(path("ok.pcap"), sample());
  const std::string full = slurp(path("ok.pcap"));
  // Dropping the last 10 bytes ends the file inside the last frame.
  std::ofstream(path("cut.pcap"), std::ios::binary) << full.substr(0, full.size() - 10);
  std::ofstream(path("bad.json")) << "{not json";
  const struct {
    std::string args;
    std::string errStart;
  } cases[] = {
      {"'" + path("missing.pcap") + "'", "orvane-replay: cannot read " + path("missing.pcap") + ": "},
      {"'" + dir_ + "'", "orvane-replay: cannot read " + dir_ + ": Is a directory"},
      {"'" + path("garbage.pcap") + "'", "orvane-replay: cannot read " + path("garbage.pcap") + ": "},
      {"'" + path("cut.pcap") + "'", "orvane-replay: " + path("cut.pcap") + ": "},
      {"--config '" + path("nope.json") + "' '" + path("ok.pcap") + "'",
       "orvane-replay: cannot read " + path("nope.json") + ": No such file or directory"},
      {"--config '" + path("bad.json") + "' '" + path("ok.pcap") + "'", "orvane-replay: " + path("bad.json") + ": "},
  };
  for (const auto& c : cases) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    // Where an expected text ends in ": ", only that prefix is fixed; the system or parser message
    // after it is not checked.
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << c.args << "\n" << r.err;
  }
}

}  // namespace
