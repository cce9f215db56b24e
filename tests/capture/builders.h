// Hand-built game datagrams and the frames that carry them.
#pragma once

#include <cstdint>
#include <vector>

namespace orv::capture::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// A Photon datagram header; flags 1 marks the whole datagram encrypted.
inline Bytes photonHeader(std::uint8_t flags, std::uint8_t commands) {
  Bytes b{0x00, 0x01, flags, commands};
  put32(b, 0x01020304);  // timestamp
  put32(b, 0x0A0B0C0D);  // challenge
  return b;
}

// One reliable command carrying an event whose parameter 252 holds the code.
inline Bytes reliableEvent(std::int16_t code) {
  Bytes msg{0xF3, 4, /*code byte*/ 1, /*params*/ 1, 252, /*int16*/ 4, static_cast<std::uint8_t>(code & 0xFF),
            static_cast<std::uint8_t>((code >> 8) & 0xFF)};
  Bytes cmd{6, 0, 1, 0};
  put32(cmd, static_cast<std::uint32_t>(12 + msg.size()));
  put32(cmd, 1);
  cmd.insert(cmd.end(), msg.begin(), msg.end());
  return cmd;
}

// An acknowledgement command (nothing for the upper layers).
inline Bytes ack() {
  Bytes cmd{1, 0, 0, 0};
  put32(cmd, 20);
  put32(cmd, 0);
  put32(cmd, 1);
  put32(cmd, 0);
  return cmd;
}

inline Bytes eventDatagram(std::int16_t code) {
  Bytes b = photonHeader(0, 1);
  Bytes c = reliableEvent(code);
  b.insert(b.end(), c.begin(), c.end());
  return b;
}
inline Bytes encryptedDatagram() {
  Bytes b = photonHeader(1, 0);
  b.resize(b.size() + 16, 0x5A);
  return b;
}
inline Bytes ackDatagram() {
  Bytes b = photonHeader(0, 1);
  Bytes c = ack();
  b.insert(b.end(), c.begin(), c.end());
  return b;
}

// Ethernet + IPv4 (from src) + UDP, by default from port 40000 to 5056.
inline Bytes udpFrame(std::uint32_t src, const Bytes& payload, std::uint16_t srcPort = 40000,
                      std::uint16_t dstPort = 5056) {
  Bytes b(12, 0);
  put16(b, 0x0800);
  b.push_back(0x45);
  b.push_back(0);
  put16(b, static_cast<std::uint16_t>(28 + payload.size()));
  put32(b, 0x00004000);
  b.push_back(64);
  b.push_back(17);
  put16(b, 0);
  put32(b, src);
  put32(b, 0xC0A80002);
  put16(b, srcPort);
  put16(b, dstPort);
  put16(b, static_cast<std::uint16_t>(8 + payload.size()));
  put16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

}  // namespace orv::capture::testing
