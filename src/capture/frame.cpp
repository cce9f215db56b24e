#include "capture/frame.h"

namespace orv::capture {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherIPv6 = 0x86DD;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88A8;
constexpr std::uint16_t kEtherQinQOld = 0x9100;
constexpr int kMaxVlanTags = 4;
constexpr int kMaxIPv6ExtHeaders = 8;
constexpr std::uint8_t kProtoUdp = 17;

std::uint16_t be16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

// The UDP datagram of an IP packet's payload. udp is bounded by the IP
// packet's own length, so link-layer padding never reaches the payload.
std::optional<Datagram> decodeUdp(Bytes udp, std::optional<std::uint32_t> source) {
  if (udp.size() < 8) return std::nullopt;
  std::size_t len = be16(udp, 4);
  if (len == 0) len = udp.size();  // length left to the IP layer (jumbograms, segmentation offload)
  if (len < 8 || len > udp.size()) return std::nullopt;
  return Datagram{udp.subspan(8, len - 8), source, be16(udp, 0), be16(udp, 2)};
}

std::optional<Datagram> decodeIPv4(Bytes p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  std::size_t headerLen = std::size_t{p[0] & 0x0Fu} * 4;
  if (headerLen < 20 || headerLen > p.size()) return std::nullopt;
  std::size_t total = be16(p, 2);
  if (total == 0) total = p.size();  // segmentation offload leaves the length unset
  if (total < headerLen || total > p.size()) return std::nullopt;
  std::uint16_t frag = be16(p, 6);
  bool moreFragments = (frag & 0x2000) != 0;
  std::uint16_t offset = frag & 0x1FFF;
  // A fragment never holds the whole datagram: the rest would be missing.
  if (offset != 0 || moreFragments) return std::nullopt;
  if (p[9] != kProtoUdp) return std::nullopt;
  return decodeUdp(p.subspan(headerLen, total - headerLen), be32(p, 12));
}

std::optional<Datagram> decodeIPv6(Bytes p) {
  if (p.size() < 40 || (p[0] >> 4) != 6) return std::nullopt;
  std::size_t payloadLen = be16(p, 4);
  Bytes rest = p.subspan(40);
  if (payloadLen != 0) {  // 0: a jumbogram or offload; take what was captured
    if (payloadLen > rest.size()) return std::nullopt;
    rest = rest.first(payloadLen);
  }
  std::uint8_t next = p[6];
  for (int i = 0; i <= kMaxIPv6ExtHeaders; ++i) {
    switch (next) {
      case kProtoUdp:
        return decodeUdp(rest, std::nullopt);
      case 0:    // hop-by-hop options
      case 43:   // routing
      case 60:   // destination options
      case 135:  // mobility
      case 139:  // host identity
      case 140: {  // shim6
        if (rest.size() < 8) return std::nullopt;
        std::size_t len = (std::size_t{rest[1]} + 1) * 8;
        if (len > rest.size()) return std::nullopt;
        next = rest[0];
        rest = rest.subspan(len);
        break;
      }
      case 44: {  // fragment
        if (rest.size() < 8) return std::nullopt;
        std::uint16_t frag = be16(rest, 2);
        if ((frag & 0xFFF8) != 0 || (frag & 1) != 0) return std::nullopt;  // not the whole datagram
        next = rest[0];
        rest = rest.subspan(8);
        break;
      }
      case 51: {  // authentication header
        if (rest.size() < 8) return std::nullopt;
        std::size_t len = (std::size_t{rest[1]} + 2) * 4;
        if (len > rest.size()) return std::nullopt;
        next = rest[0];
        rest = rest.subspan(len);
        break;
      }
      default:  // ESP, no next header, other transports
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Datagram> decodeByEtherType(std::uint16_t type, Bytes rest) {
  for (int tags = 0; type == kEtherVlan || type == kEtherQinQ || type == kEtherQinQOld; ++tags) {
    if (tags == kMaxVlanTags || rest.size() < 4) return std::nullopt;
    type = be16(rest, 2);
    rest = rest.subspan(4);
  }
  if (type == kEtherIPv4) return decodeIPv4(rest);
  if (type == kEtherIPv6) return decodeIPv6(rest);
  return std::nullopt;
}

// The IP packet after a 4-byte address family; the family's byte order is
// that of the capturing machine, so its value only confirms the IP version.
std::optional<Datagram> decodeNullFamily(Bytes f) {
  if (f.size() < 4) return std::nullopt;
  std::uint32_t family = f[0] == 0 && f[1] == 0 ? be32(f, 0)
                                                 : (std::uint32_t{f[3]} << 24) | (std::uint32_t{f[2]} << 16) |
                                                       (std::uint32_t{f[1]} << 8) | std::uint32_t{f[0]};
  Bytes ip = f.subspan(4);
  switch (family) {
    case 2:  // AF_INET everywhere
      return decodeIPv4(ip);
    case 10:  // AF_INET6: Linux
    case 23:  // Windows
    case 24:  // NetBSD, OpenBSD
    case 28:  // FreeBSD
    case 30:  // macOS
      return decodeIPv6(ip);
    default:
      return std::nullopt;
  }
}

std::optional<Datagram> decodeRawIP(Bytes ip) {
  if (ip.empty()) return std::nullopt;
  switch (ip[0] >> 4) {
    case 4:
      return decodeIPv4(ip);
    case 6:
      return decodeIPv6(ip);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Datagram> DecodeFrame(int linkType, std::span<const std::uint8_t> frame) {
  switch (linkType) {
    case linktype::Ethernet:
      if (frame.size() < 14) return std::nullopt;
      return decodeByEtherType(be16(frame, 12), frame.subspan(14));
    case linktype::LinuxSll:
      if (frame.size() < 16) return std::nullopt;
      return decodeByEtherType(be16(frame, 14), frame.subspan(16));
    case linktype::LinuxSll2:
      if (frame.size() < 20) return std::nullopt;
      return decodeByEtherType(be16(frame, 0), frame.subspan(20));
    case linktype::Null:
    case linktype::Loop:
      return decodeNullFamily(frame);
    case linktype::RawDlt:
    case linktype::RawDltBsd:
    case linktype::Raw:
      return decodeRawIP(frame);
    case linktype::IPv4:
      return decodeIPv4(frame);
    case linktype::IPv6:
      return decodeIPv6(frame);
    default:
      return std::nullopt;
  }
}

std::string FormatIPv4(std::uint32_t addr) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((addr >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

}  // namespace orv::capture
