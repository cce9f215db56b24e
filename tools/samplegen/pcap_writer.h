// Writing UDP datagrams as an Ethernet capture file through libpcap's dump
// functions: each payload is wrapped in Ethernet, IPv4 and UDP headers with
// correct lengths and checksums.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "photon_writer.h"

namespace orv::samplegen {

using Mac = std::array<std::uint8_t, 6>;

struct Endpoint {
  Mac mac{};
  std::uint32_t ip = 0;  // host byte order
  std::uint16_t port = 0;
  std::uint8_t ttl = 64;
};

// "a.b.c.d" in host byte order.
constexpr std::uint32_t IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// One Ethernet II frame with an IPv4 header (no options, don't-fragment set)
// and a UDP header around the payload.
Bytes UdpFrame(const Endpoint& src, const Endpoint& dst, std::uint16_t ipID, const Bytes& payload);

// The Internet checksum (RFC 1071) over data, starting from a partial sum.
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t n, std::uint32_t sum = 0);

class PcapWriter {
 public:
  static constexpr int kSnapLen = 65535;

  // Creates (or replaces) the file; link type Ethernet.
  static Result<PcapWriter> Create(const std::string& path);
  PcapWriter(PcapWriter&& o) noexcept;
  PcapWriter& operator=(PcapWriter&&) = delete;
  PcapWriter(const PcapWriter&) = delete;
  ~PcapWriter();

  // Appends one frame stamped with the time in microseconds since the Unix epoch.
  void Write(std::int64_t unixMicros, const Bytes& frame);
  // Flushes and closes; the error of a failed flush.
  Result<void> Close();

 private:
  PcapWriter(pcap_t* p, pcap_dumper_t* d) : pcap_(p), dumper_(d) {}
  pcap_t* pcap_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
};

}  // namespace orv::samplegen
