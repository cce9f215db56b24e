/*
 * Checks DecodeFrame, which takes a capture link type and one frame's bytes and yields the UDP
 * payload, both ports and, for IPv4, the source address. Small builders wrap a fixed payload layer
 * by layer: udp makes the UDP header, ipv4 or ipv6 the network header, and ethernet, sll, sll2 or
 * family the link header in front. A table of cases pairs each frame with whether it must decode
 * and what it must yield. One test runs every case, another cuts each decodable frame at every
 * length, and a last one checks FormatIPv4.
 */
#include "capture/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orv::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Takes the first operand by value, so builders can nest calls such as cat(cat(b, options), l4)
// without changing their inputs.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Expected payload of most cases; it is not empty, so the truncation test has bytes to lose.
const Bytes kPayload = {0x00, 0x01, 0x02, 0x03, 0xF3, 0x07};

// UDP header from port 40000 to 5056 with a zero checksum; its length counts the 8 header bytes
// plus the payload, 14 for kPayload.
Bytes udp(const Bytes& payload) {
  Bytes b;
  put16(b, 40000);
  put16(b, 5056);
  put16(b, static_cast<std::uint16_t>(8 + payload.size()));
  put16(b, 0);
  return cat(b, payload);
}

// Knobs for ipv4. Options must be a whole number of 4-byte words, because the header length is
// computed with integer division; the defaults give an unfragmented UDP packet.
struct V4 {
  Bytes options;
  std::uint16_t flagsAndOffset = 0x4000;  // don't fragment
  std::uint8_t protocol = 17;
};

// 10.1.2.3 as the source.
Bytes ipv4(const Bytes& l4, const V4& o = {}) {
  Bytes b;
  // Version 4 and the header length in 4-byte words: no options give 0x45, and the 8 option bytes
  // of the options case give 0x47.
  b.push_back(static_cast<std::uint8_t>(0x40 | (5 + o.options.size() / 4)));
  b.push_back(0);
  // Total length covers header, options and layer-4 bytes: 20 + 0 + 14 = 34 for udp(kPayload).
  put16(b, static_cast<std::uint16_t>(20 + o.options.size() + l4.size()));
  put16(b, 0x1234);
  put16(b, o.flagsAndOffset);
  b.push_back(64);
  b.push_back(o.protocol);
  // Header checksum stays zero, and the decodable cases still expect a result.
  put16(b, 0);
  for (std::uint8_t x : {10, 1, 2, 3, 192, 168, 0, 2}) b.push_back(x);
  return cat(cat(b, o.options), l4);
}

// ext: (header type, raw bytes of the extension header without its next-header byte)
Bytes ipv6(const Bytes& l4, const std::vector<std::pair<std::uint8_t, Bytes>>& ext = {}) {
  Bytes chain;
  std::uint8_t first = 17;
  // Build back to front so each header names the next.
  std::uint8_t next = 17;
  // Walking the list in reverse, each header starts with the type of the header after it: for {{0,
  // a}, {60, b}}, b is prefixed with 17 (UDP), a with 60, and the fixed header names 0.
  for (auto it = ext.rbegin(); it != ext.rend(); ++it) {
    Bytes h{next};
    h = cat(h, it->second);
    chain = cat(h, chain);
    next = it->first;
  }
  // With no extension headers the loop does nothing, and the fixed header names UDP directly.
  first = next;
  Bytes body = cat(chain, l4);
  Bytes b{0x60, 0, 0, 0};
  // Payload length counts the extension chain and the UDP datagram, not the 40-byte fixed header.
  put16(b, static_cast<std::uint16_t>(body.size()));
  b.push_back(first);
  b.push_back(64);
  // 32 address bytes and no IPv4 source, so IPv6 cases expect no SourceIPv4.
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return cat(b, body);
}

// 12 address bytes, then each tag's protocol identifier followed by a tag control word, and the
// EtherType last: tags {0x88A8, 0x8100} with 0x0800 give 88A8 0064 8100 0064 0800.
Bytes ethernet(std::uint16_t type, const Bytes& body, const std::vector<std::uint16_t>& tags = {}) {
  Bytes b(12, 0xAA);
  std::vector<std::uint16_t> types = tags;
  types.push_back(type);
  put16(b, types[0]);
  for (std::size_t i = 1; i < types.size(); ++i) {
    put16(b, 0x0064);  // priority/VLAN ID
    put16(b, types[i]);
  }
  return cat(b, body);
}

// 16-byte Linux cooked header with the protocol in its last two bytes.
Bytes sll(std::uint16_t type, const Bytes& body) {
  Bytes b{0, 0, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0};
  put16(b, type);
  return cat(b, body);
}

// 20-byte second-version cooked header: the protocol first, then 18 bytes of other fields.
Bytes sll2(std::uint16_t type, const Bytes& body) {
  Bytes b;
  put16(b, type);
  for (std::uint8_t x : {0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0}) b.push_back(x);
  return cat(b, body);
}

// 4-byte address family in front of the packet, in either byte order, for the Null and Loop link
// types. The cases use family 2 for IPv4 and 10, 23 or 30 for IPv6.
Bytes family(std::uint32_t f, bool bigEndian, const Bytes& body) {
  Bytes b = bigEndian ? Bytes{static_cast<std::uint8_t>(f >> 24), static_cast<std::uint8_t>(f >> 16),
                              static_cast<std::uint8_t>(f >> 8), static_cast<std::uint8_t>(f)}
                      : Bytes{static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(f >> 8),
                              static_cast<std::uint8_t>(f >> 16), static_cast<std::uint8_t>(f >> 24)};
  return cat(b, body);
}

// The first octet sits in the high byte, matching the source address ipv4 writes.
constexpr std::uint32_t kSource = (10u << 24) | (1u << 16) | (2u << 8) | 3u;

// One table row: the frame, whether DecodeFrame must return a value, whether that value must hold
// an IPv4 source, and the payload it must yield.
struct Case {
  std::string name;
  int linkType;
  Bytes frame;
  bool decodes;
  bool hasIPv4 = false;
  Bytes payload = kPayload;
};

std::vector<Case> cases() {
  const Bytes v4 = ipv4(udp(kPayload));
  const Bytes v6 = ipv6(udp(kPayload));
  const Bytes opts = {0x01, 0x01, 0x01, 0x00, 0x94, 0x04, 0x00, 0x00};  // NOPs, EOL, router alert
  // A one-byte payload gives 14 + 20 + 9 = 43 bytes. Resizing to 60 adds 17 bytes of 0xEE, which
  // the decoder must drop by going by the IP total length, so the result is {0x42}.
  Bytes padded = ethernet(0x0800, ipv4(udp({0x42})));
  padded.resize(60, 0xEE);  // minimum Ethernet frame: padding after the IP packet
  // Dropping the last byte leaves the IP total length one byte beyond what was captured.
  Bytes v4Truncated = ethernet(0x0800, v4);
  v4Truncated.pop_back();
  Bytes v6Truncated = ethernet(0x86DD, v6);
  v6Truncated.pop_back();
  Bytes udpLong = ipv4(udp(kPayload));
  // Byte 25 is the low byte of the UDP length, which becomes 15 while the IP packet has only 14
  // bytes after its header.
  udpLong[20 + 5] += 1;  // UDP length one beyond the IP packet
  Bytes badIhl = ipv4(udp(kPayload));
  // A header length of 4 words is 16 bytes, below the 20-byte minimum.
  badIhl[0] = 0x44;
  Bytes hugeIhl = ipv4(udp(kPayload));
  // A header length of 15 words is 60 bytes, more than the whole 34-byte packet.
  hugeIhl[0] = 0x4F;
  // IPv4 0x2000 sets more-fragments and 0x0010 a nonzero offset. In the IPv6 fragment bytes, the
  // two after the reserved one hold offset and flag: 0x0001 is a first fragment, 0x0008 is offset
  // 1, and all zero is a whole packet that decodes. Ethernet type 0x0040 is below 0x0600, so it is
  // a length. Truncated headers are one byte short: 13, 15 and 19 bytes.
  return {
      {"ethernet", linktype::Ethernet, ethernet(0x0800, v4), true, true},
      {"ethernet ipv6", linktype::Ethernet, ethernet(0x86DD, v6), true},
      {"vlan", linktype::Ethernet, ethernet(0x0800, v4, {0x8100}), true, true},
      {"qinq", linktype::Ethernet, ethernet(0x0800, v4, {0x88A8, 0x8100}), true, true},
      {"old qinq", linktype::Ethernet, ethernet(0x86DD, v6, {0x9100, 0x8100}), true},
      {"too many tags", linktype::Ethernet, ethernet(0x0800, v4, {0x8100, 0x8100, 0x8100, 0x8100, 0x8100}), false},
      {"ethernet padding", linktype::Ethernet, padded, true, true, {0x42}},
      {"arp", linktype::Ethernet, ethernet(0x0806, Bytes(28, 0)), false},
      {"802.3 length field", linktype::Ethernet, ethernet(0x0040, v4), false},
      {"sll", linktype::LinuxSll, sll(0x0800, v4), true, true},
      {"sll ipv6", linktype::LinuxSll, sll(0x86DD, v6), true},
      {"sll vlan", linktype::LinuxSll, sll(0x8100, cat({0, 5, 0x08, 0x00}, v4)), true, true},
      {"sll2", linktype::LinuxSll2, sll2(0x0800, v4), true, true},
      {"sll2 ipv6", linktype::LinuxSll2, sll2(0x86DD, v6), true},
      {"raw ipv4 (DLT_RAW)", linktype::RawDlt, v4, true, true},
      {"raw ipv6 (DLT_RAW)", linktype::RawDlt, v6, true},
      {"raw (OpenBSD DLT_RAW)", linktype::RawDltBsd, v4, true, true},
      {"raw (LINKTYPE_RAW)", linktype::Raw, v6, true},
      {"LINKTYPE_IPV4", linktype::IPv4, v4, true, true},
      {"LINKTYPE_IPV6", linktype::IPv6, v6, true},
      {"LINKTYPE_IPV4 holding ipv6", linktype::IPv4, v6, false},
      {"null little endian", linktype::Null, family(2, false, v4), true, true},
      {"null big endian", linktype::Null, family(2, true, v4), true, true},
      {"null ipv6 windows", linktype::Null, family(23, false, v6), true},
      {"null ipv6 macos", linktype::Null, family(30, false, v6), true},
      {"null unknown family", linktype::Null, family(7, false, v4), false},
      {"loop", linktype::Loop, family(2, true, v4), true, true},
      {"loop ipv6 linux", linktype::Loop, family(10, true, v6), true},
      {"ipv4 options", linktype::RawDlt, ipv4(udp(kPayload), {.options = opts, .flagsAndOffset = 0x4000, .protocol = 17}), true, true},
      {"ipv4 first fragment", linktype::RawDlt, ipv4(udp(kPayload), {.options = {}, .flagsAndOffset = 0x2000, .protocol = 17}), false},
      {"ipv4 later fragment", linktype::RawDlt, ipv4(udp(kPayload), {.options = {}, .flagsAndOffset = 0x0010, .protocol = 17}), false},
      {"ipv4 tcp", linktype::RawDlt, ipv4(udp(kPayload), {.options = {}, .flagsAndOffset = 0x4000, .protocol = 6}), false},
      {"ipv4 header length below 20", linktype::RawDlt, badIhl, false},
      {"ipv4 header beyond the packet", linktype::RawDlt, hugeIhl, false},
      {"udp length beyond ip", linktype::RawDlt, udpLong, false},
      {"empty udp payload", linktype::RawDlt, ipv4(udp({})), true, true, {}},
      {"ipv6 hop-by-hop + destination", linktype::RawDlt,
       ipv6(udp(kPayload), {{0, {0, 1, 4, 0, 0, 0, 0}}, {60, {1, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}), true},
      {"ipv6 routing", linktype::RawDlt, ipv6(udp(kPayload), {{43, {0, 0, 0, 0, 0, 0, 0}}}), true},
      {"ipv6 atomic fragment", linktype::RawDlt, ipv6(udp(kPayload), {{44, {0, 0, 0, 0, 0, 0, 1}}}), true},
      {"ipv6 first fragment", linktype::RawDlt, ipv6(udp(kPayload), {{44, {0, 0, 1, 0, 0, 0, 1}}}), false},
      {"ipv6 later fragment", linktype::RawDlt, ipv6(udp(kPayload), {{44, {0, 0, 0x08, 0, 0, 0, 1}}}), false},
      {"ipv6 authentication header", linktype::RawDlt, ipv6(udp(kPayload), {{51, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}),
       true},
      {"ipv6 esp", linktype::RawDlt, ipv6(udp(kPayload), {{50, {0, 0, 0, 0, 0, 0, 0}}}), false},
      {"ipv6 extension beyond packet", linktype::RawDlt, ipv6(udp(kPayload), {{0, {200, 0, 0, 0, 0, 0}}}), false},
      {"truncated ipv4", linktype::Ethernet, v4Truncated, false},
      {"truncated ipv6", linktype::Ethernet, v6Truncated, false},
      {"truncated ethernet header", linktype::Ethernet, Bytes(13, 0), false},
      {"truncated sll", linktype::LinuxSll, Bytes(15, 0), false},
      {"truncated sll2", linktype::LinuxSll2, Bytes(19, 0), false},
      {"truncated null", linktype::Null, Bytes{2, 0, 0}, false},
      {"truncated vlan tag", linktype::Ethernet, ethernet(0x8100, {0, 1}), false},
      {"truncated udp header", linktype::RawDlt, ipv4(Bytes{0x9C, 0x40, 0x13}), false},
      {"empty raw frame", linktype::RawDlt, {}, false},
      {"ip version 5", linktype::RawDlt, cat({0x50}, Bytes(39, 0)), false},
      {"unknown link type", 147, ethernet(0x0800, v4), false},
  };
}

TEST(DecodeFrame, LinkTypesAndLayers) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto d = DecodeFrame(c.linkType, c.frame);
    ASSERT_EQ(d.has_value(), c.decodes);
    // Only decodable cases go on to the field checks.
    if (!d) continue;
    EXPECT_EQ(Bytes(d->Payload.begin(), d->Payload.end()), c.payload);
    EXPECT_EQ(d->SourcePort, 40000);  // every case's datagram goes from 40000 to 5056
    EXPECT_EQ(d->DestPort, 5056);
    // IPv6 frames must not report an IPv4 source.
    ASSERT_EQ(d->SourceIPv4.has_value(), c.hasIPv4);
    if (c.hasIPv4) {
      EXPECT_EQ(*d->SourceIPv4, kSource);
    }
  }
}

TEST(DecodeFrame, EveryTruncationOfAGoodFrameIsIgnored) {
  // Cutting a frame anywhere never reads beyond the captured bytes nor
  // yields a shortened payload.
  for (const auto& c : cases()) {
    // Only frames that decode with a non-empty payload are cut, so every prefix has payload bytes
    // to lose.
    if (!c.decodes || c.payload.empty()) continue;
    SCOPED_TRACE(c.name);
    for (std::size_t n = 0; n < c.frame.size(); ++n) {
      // n runs from 0 to one short of the full size, so every proper prefix, the empty one
      // included, is tried.
      auto d = DecodeFrame(c.linkType, std::span(c.frame).first(n));
      // A prefix may still decode, as when the padded Ethernet frame is cut inside its 17 padding
      // bytes, but then it must yield the whole payload.
      if (d) {
        EXPECT_EQ(d->Payload.size(), c.payload.size()) << "cut at " << n;
      }
    }
  }
}

// Covers an ordinary address, all ones and all zeros, the extremes of each octet.
TEST(FormatIPv4, DottedDecimal) {
  EXPECT_EQ(FormatIPv4(kSource), "10.1.2.3");
  EXPECT_EQ(FormatIPv4(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(FormatIPv4(0), "0.0.0.0");
}

}  // namespace
}  // namespace orv::capture
