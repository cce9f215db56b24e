// Byte builders for hand-made Photon datagrams and Protocol 18 bodies, so
// that test fixtures read as the wire format does.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace orv::photon::wire {

// W is an append-only byte buffer: every appender pushes onto the end of b_ and returns *this, so
// a whole frame can be written as one chain of calls.
class W {
 public:
  W() = default;
  // Braced construction such as W{9} or W{code, v} picks this constructor, so those bytes come
  // first, before anything chained after them.
  W(std::initializer_list<std::uint8_t> b) : b_(b) {}

  W& u8(std::uint8_t x) { b_.push_back(x); return *this; }
  W& raw(std::initializer_list<std::uint8_t> b) { b_.insert(b_.end(), b); return *this; }
  W& add(const W& o) { b_.insert(b_.end(), o.b_.begin(), o.b_.end()); return *this; }
  W& bytes(std::span<const std::uint8_t> b) { b_.insert(b_.end(), b.begin(), b.end()); return *this; }
  // Low byte first; le16(0x1234) appends 34 12, and le32/le64 build on it by writing the low half
  // before the high half.
  W& le16(std::uint16_t x) { return u8(x & 0xFF).u8(x >> 8); }
  W& le32(std::uint32_t x) { return le16(x & 0xFFFF).le16(x >> 16); }
  W& le64(std::uint64_t x) { return le32(x & 0xFFFFFFFF).le32(x >> 32); }
  // The float's bit pattern is copied out with memcpy and then written little-endian like any
  // 32-bit integer.
  W& f32(float f) { std::uint32_t u; std::memcpy(&u, &f, 4); return le32(u); }
  W& f64(double d) { std::uint64_t u; std::memcpy(&u, &d, 8); return le64(u); }
  // Most significant byte first; a negative value goes out as its two's-complement bits, so -1
  // appends FF FF FF FF.
  W& be32(std::int32_t x) {
    auto u = static_cast<std::uint32_t>(x);
    return u8(u >> 24).u8((u >> 16) & 0xFF).u8((u >> 8) & 0xFF).u8(u & 0xFF);
  }
  // Seven bits per byte, lowest group first, with the high bit set on every byte but the last: 300
  // appends AC 02, and any value below 0x80 is one byte.
  W& varint(std::uint64_t x) {
    while (x >= 0x80) { u8(static_cast<std::uint8_t>(x | 0x80)); x >>= 7; }
    return u8(static_cast<std::uint8_t>(x));
  }
  // Zigzag maps small magnitudes of either sign to small unsigned values (0→0, -1→1, 1→2, -2→3),
  // so they stay short as a varint.
  W& zigzag(std::int64_t x) { return varint((static_cast<std::uint64_t>(x) << 1) ^ static_cast<std::uint64_t>(x >> 63)); }
  W& str(std::string_view s) {  // compressed length, then the bytes
    varint(s.size());
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }

  std::size_t size() const { return b_.size(); }
  const std::vector<std::uint8_t>& vec() const { return b_; }
  std::span<const std::uint8_t> span() const { return b_; }
  // Implicit, so a W can be passed wherever a byte span is taken, e.g. as fragment's data or to
  // bytes().
  operator std::span<const std::uint8_t>() const { return b_; }  // NOLINT(implicit)

 private:
  std::vector<std::uint8_t> b_;
};

// --- typed values (type code + value) ---
inline W tInt(std::int32_t v) { return W{9}.zigzag(v); }
// Type code, then the value's two's-complement bits, low byte first.
inline W tShort(std::int16_t v) { return W{4}.le16(static_cast<std::uint16_t>(v)); }
inline W tByte(std::uint8_t v) { return W{3, v}; }
inline W tFloat(float v) { return W{5}.f32(v); }
inline W tString(std::string_view s) { return W{7}.str(s); }
// Type code, varint byte count, then the raw bytes.
inline W tBytes(std::span<const std::uint8_t> b) { return W{67}.varint(b.size()).bytes(b); }
inline W tNull() { return W{8}; }

// --- bodies ---
struct Param {
  std::uint8_t key;
  W value;  // typed
};
// One count byte, then for each parameter its key byte followed by its typed value; the count
// keeps only the low 8 bits of the list size.
inline W params(std::initializer_list<Param> ps) {
  W w;
  w.u8(static_cast<std::uint8_t>(ps.size()));
  for (const auto& p : ps) w.u8(p.key).add(p.value);
  return w;
}
inline W eventBody(std::uint8_t code, const W& table) { return W{code}.add(table); }
inline W requestBody(std::uint8_t code, const W& table) { return W{code}.add(table); }
// Code, 16-bit return code low byte first, the typed debug value, then the parameter table.
inline W responseBody(std::uint8_t code, std::int16_t ret, const W& debug, const W& table) {
  return W{code}.le16(static_cast<std::uint16_t>(ret)).add(debug).add(table);
}

// --- commands and datagrams ---
inline W message(std::uint8_t type, const W& body) { return W{0xF3, type}.add(body); }
// Twelve bytes: type, three zero bytes, the big-endian length, then a big-endian 1; callers pass a
// length that includes these twelve bytes.
inline W commandHeader(std::uint8_t type, std::int32_t length) {
  return W{type, 0, 0, 0}.be32(length).be32(1);
}
// Length is the 12 header bytes plus the message.
inline W reliable(const W& msg) { return commandHeader(6, 12 + static_cast<std::int32_t>(msg.size())).add(msg); }
inline W unreliable(const W& msg) {
  // 16 counts the header and the extra 4-byte field written before the message.
  return commandHeader(7, 16 + static_cast<std::int32_t>(msg.size())).be32(7).add(msg);
}
inline W fragment(std::int32_t start, std::int32_t count, std::int32_t number, std::int32_t total, std::int32_t offset,
                  std::span<const std::uint8_t> data) {
  // 32 counts the header and the five 4-byte fields that come before the data.
  return commandHeader(8, 32 + static_cast<std::int32_t>(data.size()))
      .be32(start).be32(count).be32(number).be32(total).be32(offset).bytes(data);
}
// 20 counts the header and the two 4-byte fields after it.
inline W ack() { return commandHeader(1, 20).be32(1).be32(2); }
inline W disconnect() { return commandHeader(4, 12); }

// Twelve header bytes (two fixed bytes, flags, command count, two big-endian fields), then each
// command appended in the given order; the count is the list size cut to 8 bits.
inline W datagram(std::initializer_list<W> commands, std::uint8_t flags = 0) {
  W w{0x00, 0x01, flags, static_cast<std::uint8_t>(commands.size())};
  w.be32(12345).be32(0x0BADF00D);
  for (const auto& c : commands) w.add(c);
  return w;
}
// A datagram header that claims `count` commands, followed by the given ones.
inline W datagramClaiming(std::uint8_t count, std::initializer_list<W> commands) {
  // The count byte is taken as given, so it may disagree with how many commands follow.
  W w{0x00, 0x01, 0x00, count};
  w.be32(1).be32(2);
  for (const auto& c : commands) w.add(c);
  return w;
}

}  // namespace orv::photon::wire
