/*
 * Encodes typed values, parameter tables and messages, wraps messages in commands and commands in
 * datagrams. Value factories pick the shortest type code for each number and write little-endian
 * payloads. Containers hold a varint count followed by elements that are already encoded. A
 * command has a header of type, channel, flags, a zero byte, and a big-endian length and reliable
 * sequence. Peer keeps per-channel reliable and unreliable counters, so sequence numbers rise in
 * the order messages are sent.
 */
#include "photon_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace orv::samplegen {
namespace {

// Type codes written by this encoder.
namespace tc {
constexpr std::uint8_t Null = 8;
constexpr std::uint8_t Byte = 3;
constexpr std::uint8_t Short = 4;
constexpr std::uint8_t Float = 5;
constexpr std::uint8_t Double = 6;
constexpr std::uint8_t String = 7;
constexpr std::uint8_t CompressedInt = 9;
constexpr std::uint8_t CompressedLong = 10;
constexpr std::uint8_t Int1 = 11;
constexpr std::uint8_t Int1Neg = 12;
constexpr std::uint8_t Int2 = 13;
constexpr std::uint8_t Int2Neg = 14;
constexpr std::uint8_t Long1 = 15;
constexpr std::uint8_t Long1Neg = 16;
constexpr std::uint8_t Long2 = 17;
constexpr std::uint8_t Long2Neg = 18;
constexpr std::uint8_t Hashtable = 21;
constexpr std::uint8_t ObjectArray = 23;
constexpr std::uint8_t False = 27;
constexpr std::uint8_t True = 28;
constexpr std::uint8_t ShortZero = 29;
constexpr std::uint8_t IntZero = 30;
constexpr std::uint8_t LongZero = 31;
constexpr std::uint8_t FloatZero = 32;
constexpr std::uint8_t DoubleZero = 33;
constexpr std::uint8_t ByteZero = 34;
constexpr std::uint8_t Array = 64;
constexpr std::uint8_t ByteArray = 67;
constexpr std::uint8_t ShortArray = 68;
constexpr std::uint8_t FloatArray = 69;
constexpr std::uint8_t StringArray = 71;
constexpr std::uint8_t IntArray = 73;
constexpr std::uint8_t LongArray = 74;
constexpr std::uint8_t CustomBase = 128;
}  // namespace tc

// Value payloads are little-endian; the big-endian helpers below serve command and datagram
// headers.
void putLE16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putLE32(Bytes& out, std::uint32_t v) {
  putLE16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  putLE16(out, static_cast<std::uint16_t>(v >> 16));
}
void putLE64(Bytes& out, std::uint64_t v) {
  putLE32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
  putLE32(out, static_cast<std::uint32_t>(v >> 32));
}
void putBE32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
}
void putBE16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
// Floats go by their bit pattern, so -0.0 and NaN bits come back exactly.
void putFloat(Bytes& out, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  putLE32(out, u);
}
void putDouble(Bytes& out, double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  putLE64(out, u);
}
// A string is its varint byte length followed by the raw bytes, with no terminator.
void putString(Bytes& out, std::string_view s) {
  PutVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last; e.g.
// 300 becomes AC 02.
void PutVarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// ZigZag keeps small magnitudes short: 0→0, -1→1, 1→2, -2→3; v >> 31 is all ones for a negative v
// and zero otherwise.
void PutZigZag32(Bytes& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  PutVarint(out, (u << 1) ^ static_cast<std::uint32_t>(v >> 31));
}

void PutZigZag64(Bytes& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  PutVarint(out, (u << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

Value Value::Null() { return Value(tc::Null); }

Value Value::Bool(bool v) { return Value(v ? tc::True : tc::False); }

Value Value::Byte(std::uint8_t v) {
  // Zero has its own type code and no payload byte, as in the other zero cases below.
  if (v == 0) return Value(tc::ByteZero);
  Value r(tc::Byte);
  r.b_.push_back(v);
  return r;
}

Value Value::Short(std::int16_t v) {
  if (v == 0) return Value(tc::ShortZero);
  Value r(tc::Short);
  putLE16(r.b_, static_cast<std::uint16_t>(v));
  return r;
}

Value Value::Int(std::int32_t v) {
  if (v == 0) return Value(tc::IntZero);
  // Taken in 64 bits so that the magnitude of the smallest int32 fits.
  const std::int64_t mag = v < 0 ? -static_cast<std::int64_t>(v) : v;
  // e.g. -200 gives Int1Neg and the byte 0xC8; 70000 is too big for both short forms and is
  // written as a zigzag varint.
  if (mag <= 0xFF) {
    Value r(v < 0 ? tc::Int1Neg : tc::Int1);
    r.b_.push_back(static_cast<std::uint8_t>(mag));
    return r;
  }
  if (mag <= 0xFFFF) {
    Value r(v < 0 ? tc::Int2Neg : tc::Int2);
    putLE16(r.b_, static_cast<std::uint16_t>(mag));
    return r;
  }
  Value r(tc::CompressedInt);
  PutZigZag32(r.b_, v);
  return r;
}

Value Value::Long(std::int64_t v) {
  if (v == 0) return Value(tc::LongZero);
  // The smallest int64 has no positive magnitude, so it goes straight to the zigzag form.
  if (v != std::numeric_limits<std::int64_t>::min()) {
    const std::int64_t mag = v < 0 ? -v : v;
    if (mag <= 0xFF) {
      Value r(v < 0 ? tc::Long1Neg : tc::Long1);
      r.b_.push_back(static_cast<std::uint8_t>(mag));
      return r;
    }
    if (mag <= 0xFFFF) {
      Value r(v < 0 ? tc::Long2Neg : tc::Long2);
      putLE16(r.b_, static_cast<std::uint16_t>(mag));
      return r;
    }
  }
  Value r(tc::CompressedLong);
  PutZigZag64(r.b_, v);
  return r;
}

Value Value::Float(float v) {
  // Only +0.0 takes the zero code; -0.0 is written in full so that its sign bit survives.
  if (v == 0.0f && !std::signbit(v)) return Value(tc::FloatZero);
  Value r(tc::Float);
  putFloat(r.b_, v);
  return r;
}

Value Value::Double(double v) {
  if (v == 0.0 && !std::signbit(v)) return Value(tc::DoubleZero);
  Value r(tc::Double);
  putDouble(r.b_, v);
  return r;
}

Value Value::String(std::string_view v) {
  Value r(tc::String);
  putString(r.b_, v);
  return r;
}

Value Value::ByteArray(const Bytes& v) {
  Value r(tc::ByteArray);
  PutVarint(r.b_, v.size());
  append(r.b_, v);
  return r;
}

Value Value::ShortArray(const std::vector<std::int16_t>& v) {
  Value r(tc::ShortArray);
  PutVarint(r.b_, v.size());
  for (auto x : v) putLE16(r.b_, static_cast<std::uint16_t>(x));
  return r;
}

Value Value::FloatArray(const std::vector<float>& v) {
  Value r(tc::FloatArray);
  PutVarint(r.b_, v.size());
  for (auto x : v) putFloat(r.b_, x);
  return r;
}

Value Value::StringArray(const std::vector<std::string>& v) {
  Value r(tc::StringArray);
  PutVarint(r.b_, v.size());
  for (const auto& s : v) putString(r.b_, s);
  return r;
}

Value Value::IntArray(const std::vector<std::int32_t>& v) {
  Value r(tc::IntArray);
  PutVarint(r.b_, v.size());
  for (auto x : v) PutZigZag32(r.b_, x);
  return r;
}

Value Value::LongArray(const std::vector<std::int64_t>& v) {
  Value r(tc::LongArray);
  PutVarint(r.b_, v.size());
  for (auto x : v) PutZigZag64(r.b_, x);
  return r;
}

Value Value::Array(const std::vector<Value>& v) {
  Value r(tc::Array);
  PutVarint(r.b_, v.size());
  // Each element brings its own type code; Array and ObjectArray differ here only in the leading
  // code.
  for (const auto& x : v) append(r.b_, x.bytes());
  return r;
}

Value Value::ObjectArray(const std::vector<Value>& v) {
  Value r(tc::ObjectArray);
  PutVarint(r.b_, v.size());
  for (const auto& x : v) append(r.b_, x.bytes());
  return r;
}

Value Value::Hashtable(const std::vector<std::pair<Value, Value>>& entries) {
  Value r(tc::Hashtable);
  PutVarint(r.b_, entries.size());
  for (const auto& [k, v] : entries) {
    append(r.b_, k.bytes());
    append(r.b_, v.bytes());
  }
  return r;
}

Value Value::Custom(std::uint8_t customType, const Bytes& payload) {
  // The type byte is CustomBase plus customType, so customType 1 is written as 129.
  Value r(static_cast<std::uint8_t>(tc::CustomBase + customType));
  PutVarint(r.b_, payload.size());
  append(r.b_, payload);
  return r;
}

// Setting a key again replaces its value and keeps its first position; a new key goes to the end,
// and Encode writes entries in this order.
Params& Params::Set(std::uint8_t key, Value v) {
  for (auto& [k, old] : entries_) {
    if (k == key) {
      old = std::move(v);
      return *this;
    }
  }
  entries_.emplace_back(key, std::move(v));
  return *this;
}

Bytes Params::Encode() const {
  Bytes out;
  // The entry count takes one byte.
  out.push_back(static_cast<std::uint8_t>(entries_.size()));
  for (const auto& [k, v] : entries_) {
    out.push_back(k);
    append(out, v.bytes());
  }
  return out;
}

Bytes RequestBody(std::uint8_t code, const Params& p) {
  Bytes out{code};
  append(out, p.Encode());
  return out;
}

Bytes ResponseBody(std::uint8_t code, std::int16_t returnCode, const std::optional<std::string>& debugMessage,
                   const Params& p) {
  Bytes out{code};
  putLE16(out, static_cast<std::uint16_t>(returnCode));
  // A missing debug message is written as a Null value, so a typed value always comes before the
  // parameter table.
  append(out, debugMessage ? Value::String(*debugMessage).bytes() : Value::Null().bytes());
  append(out, p.Encode());
  return out;
}

Bytes EventBody(std::uint8_t code, const Params& p) {
  Bytes out{code};
  append(out, p.Encode());
  return out;
}

Bytes Message(MessageType type, const Bytes& body) {
  // Every message starts with the byte 0xF3 and then the message type.
  Bytes out{0xF3, static_cast<std::uint8_t>(type)};
  append(out, body);
  return out;
}

Bytes Command::Encode() const {
  Bytes out{type, channel, flags, 0};
  // The length covers the header as well as the payload.
  putBE32(out, static_cast<std::uint32_t>(kCommandHeaderSize + payload.size()));
  putBE32(out, reliableSeq);
  append(out, payload);
  return out;
}

Command Reliable(std::uint8_t channel, std::uint32_t seq, Bytes message) {
  // Reliable commands carry flags 1; unreliable, acknowledge and fragment-free control commands
  // here use the values given at their own construction.
  return Command{cmd::SendReliable, channel, 1, seq, std::move(message)};
}

Command Unreliable(std::uint8_t channel, std::uint32_t seq, std::uint32_t unreliableSeq, const Bytes& message) {
  // The header carries the channel's current reliable sequence, and the unreliable number comes as
  // the first four bytes of the payload.
  Command c{cmd::SendUnreliable, channel, 0, seq, {}};
  putBE32(c.payload, unreliableSeq);
  append(c.payload, message);
  return c;
}

std::vector<Command> Fragments(std::uint8_t channel, std::uint32_t firstSeq, const Bytes& message,
                               std::size_t fragmentSize) {
  std::vector<Command> out;
  // Size 0 yields no commands instead of dividing by zero; an empty message also yields none,
  // since its count is 0.
  if (fragmentSize == 0) return out;
  // Rounds up: 2500 bytes in 1000-byte pieces gives count 3, offsets 0, 1000 and 2000, and a last
  // piece of 500.
  const std::size_t count = (message.size() + fragmentSize - 1) / fragmentSize;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i * fragmentSize;
    const std::size_t n = std::min(fragmentSize, message.size() - offset);
    // Each fragment takes reliable sequence firstSeq + i, while its payload header holds firstSeq,
    // shared by all pieces, then the count, index, total length and offset.
    Command c{cmd::SendFragment, channel, 1, firstSeq + static_cast<std::uint32_t>(i), {}};
    putBE32(c.payload, firstSeq);
    putBE32(c.payload, static_cast<std::uint32_t>(count));
    putBE32(c.payload, static_cast<std::uint32_t>(i));
    putBE32(c.payload, static_cast<std::uint32_t>(message.size()));
    putBE32(c.payload, static_cast<std::uint32_t>(offset));
    c.payload.insert(c.payload.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                     message.begin() + static_cast<std::ptrdiff_t>(offset + n));
    out.push_back(std::move(c));
  }
  return out;
}

Command Ack(std::uint8_t channel, std::uint32_t ackedSeq, std::uint32_t ackedSentTime) {
  Command c{cmd::Acknowledge, channel, 0, 0, {}};
  putBE32(c.payload, ackedSeq);
  putBE32(c.payload, ackedSentTime);
  return c;
}

// Ping goes on channel 0xFF with flags 1 and no payload.
Command Ping() { return Command{cmd::Ping, 0xFF, 1, 0, {}}; }

Bytes Datagram(std::uint16_t peerID, std::uint32_t timestamp, std::uint32_t challenge,
               const std::vector<Command>& commands, std::uint8_t flags) {
  Bytes out;
  putBE16(out, peerID);
  out.push_back(flags);
  // The command count takes one byte, after a big-endian peer ID and the flags; timestamp and
  // challenge follow, 12 bytes in all before the commands.
  out.push_back(static_cast<std::uint8_t>(commands.size()));
  putBE32(out, timestamp);
  putBE32(out, challenge);
  for (const auto& c : commands) append(out, c.Encode());
  return out;
}

// Pre-increment, so the first reliable sequence on a channel is 1.
std::uint32_t Peer::NextReliable(std::uint8_t channel) { return ++reliable_[channel]; }

std::uint32_t Peer::NextUnreliable(std::uint8_t channel) { return ++unreliable_[channel]; }

// Reserves n numbers in a row and returns the first; e.g. counter 4 and n 3 return 5 and leave the
// counter at 7, so the next NextReliable gives 8.
std::uint32_t Peer::ReserveReliable(std::uint8_t channel, std::uint32_t n) {
  const std::uint32_t first = reliable_[channel] + 1;
  reliable_[channel] += n;
  return first;
}

std::vector<Command> Peer::SendReliable(std::uint8_t channel, const Bytes& message) {
  // A message that fits in kFragmentSize goes as one reliable command; a larger one is split, with
  // the count worked out as Fragments does, so the reserved range matches the fragments'
  // sequences.
  if (message.size() <= kFragmentSize) return {Reliable(channel, NextReliable(channel), message)};
  const auto count = static_cast<std::uint32_t>((message.size() + kFragmentSize - 1) / kFragmentSize);
  return Fragments(channel, ReserveReliable(channel, count), message);
}

Command Peer::SendUnreliable(std::uint8_t channel, const Bytes& message) {
  // Unreliable sends leave the reliable counter as it is and reuse its latest value.
  return Unreliable(channel, reliable_[channel], NextUnreliable(channel), message);
}

}  // namespace orv::samplegen
