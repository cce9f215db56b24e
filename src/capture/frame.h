// Takes a captured link-layer frame apart down to its UDP datagram: the link
// types a Linux or Windows capture shows (Ethernet with 802.1Q/QinQ tags,
// Linux cooked v1/v2, raw IP, BSD null/loopback), then IPv4 or IPv6 and UDP.
// Pure functions over the caller's bytes; nothing is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orv::capture {

// Link-layer type numbers as libpcap reports them (DLT_*) and as pcap files
// store them (LINKTYPE_*); where the two differ both are accepted.
namespace linktype {
inline constexpr int Null = 0;         // DLT_NULL: 4-byte address family, host byte order
inline constexpr int Ethernet = 1;     // DLT_EN10MB
inline constexpr int RawDlt = 12;      // DLT_RAW on most systems
inline constexpr int RawDltBsd = 14;   // DLT_RAW on OpenBSD
inline constexpr int Raw = 101;        // LINKTYPE_RAW
inline constexpr int Loop = 108;       // DLT_LOOP: 4-byte address family, network byte order
inline constexpr int LinuxSll = 113;   // DLT_LINUX_SLL
inline constexpr int IPv4 = 228;       // LINKTYPE_IPV4
inline constexpr int IPv6 = 229;       // LINKTYPE_IPV6
inline constexpr int LinuxSll2 = 276;  // DLT_LINUX_SLL2
}  // namespace linktype

// One UDP datagram found in a frame. Payload points into the frame's bytes.
struct Datagram {
  std::span<const std::uint8_t> Payload;
  // The IPv4 source address in host byte order; empty for IPv6.
  std::optional<std::uint32_t> SourceIPv4;
  std::uint16_t SourcePort = 0;
  std::uint16_t DestPort = 0;
  // Whether the port is either end's.
  bool HasPort(std::uint16_t port) const { return SourcePort == port || DestPort == port; }
};

// The datagram carried by a frame of the given link type, or nothing when the
// frame is not UDP over IP, is truncated, malformed, or a fragment that does
// not hold the whole datagram.
std::optional<Datagram> DecodeFrame(int linkType, std::span<const std::uint8_t> frame);

// "a.b.c.d" for an address in host byte order.
std::string FormatIPv4(std::uint32_t addr);

}  // namespace orv::capture
