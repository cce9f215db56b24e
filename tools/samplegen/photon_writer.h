// Encoding side of the game protocol, for writing sample traffic: Protocol 18
// values with their type codes, parameter tables, the three message kinds,
// and the Photon command layer (reliable and unreliable sends, fragments,
// acknowledgements, pings) packed into datagrams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::samplegen {

using Bytes = std::vector<std::uint8_t>;

// One typed value, already encoded: its type code followed by its bytes.
// Integers take the compact forms a game server writes (zero, one and two
// byte forms, then the zig-zag compressed form).
class Value {
 public:
  static Value Null();
  static Value Bool(bool v);
  static Value Byte(std::uint8_t v);
  static Value Short(std::int16_t v);
  static Value Int(std::int32_t v);
  static Value Long(std::int64_t v);
  static Value Float(float v);
  static Value Double(double v);
  static Value String(std::string_view v);
  static Value ByteArray(const Bytes& v);
  static Value ShortArray(const std::vector<std::int16_t>& v);
  static Value FloatArray(const std::vector<float>& v);
  static Value StringArray(const std::vector<std::string>& v);
  static Value IntArray(const std::vector<std::int32_t>& v);    // compressed int array
  static Value LongArray(const std::vector<std::int64_t>& v);   // compressed long array
  static Value Array(const std::vector<Value>& v);              // each element typed
  static Value ObjectArray(const std::vector<Value>& v);
  static Value Hashtable(const std::vector<std::pair<Value, Value>>& entries);
  // A custom type in its compact form (type code 128 + customType).
  static Value Custom(std::uint8_t customType, const Bytes& payload);

  const Bytes& bytes() const { return b_; }
  std::uint8_t typeCode() const { return b_.front(); }

 private:
  explicit Value(std::uint8_t typeCode) : b_{typeCode} {}
  Bytes b_;
};

// Compressed (base-128, low bits first) unsigned integers and their zig-zag
// signed forms, appended to out.
void PutVarint(Bytes& out, std::uint64_t v);
void PutZigZag32(Bytes& out, std::int32_t v);
void PutZigZag64(Bytes& out, std::int64_t v);

// A parameter table in insertion order. Setting a key again replaces its
// value in place.
class Params {
 public:
  Params& Set(std::uint8_t key, Value v);
  Bytes Encode() const;  // count byte, then key, type code, value per entry
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::uint8_t, Value>> entries_;
};

// Message bodies.
Bytes RequestBody(std::uint8_t code, const Params& p);
Bytes ResponseBody(std::uint8_t code, std::int16_t returnCode, const std::optional<std::string>& debugMessage,
                   const Params& p);
Bytes EventBody(std::uint8_t code, const Params& p);

enum class MessageType : std::uint8_t { Request = 2, Response = 3, Event = 4, EncryptedResponse = 0x83 };

// A message as a command carries it: signal byte, message type, body.
Bytes Message(MessageType type, const Bytes& body);

// Command types of the command layer.
namespace cmd {
inline constexpr std::uint8_t Acknowledge = 1;
inline constexpr std::uint8_t Connect = 2;
inline constexpr std::uint8_t VerifyConnect = 3;
inline constexpr std::uint8_t Disconnect = 4;
inline constexpr std::uint8_t Ping = 5;
inline constexpr std::uint8_t SendReliable = 6;
inline constexpr std::uint8_t SendUnreliable = 7;
inline constexpr std::uint8_t SendFragment = 8;
}  // namespace cmd

inline constexpr std::size_t kCommandHeaderSize = 12;
inline constexpr std::size_t kFragmentHeaderSize = 20;
inline constexpr std::size_t kDatagramHeaderSize = 12;
// The most fragment data one fragment command carries.
inline constexpr std::size_t kFragmentSize = 1200;

// One command: the 12-byte header is written from these fields, with the
// length covering header and payload.
struct Command {
  std::uint8_t type = 0;
  std::uint8_t channel = 0;
  std::uint8_t flags = 0;
  std::uint32_t reliableSeq = 0;
  Bytes payload;

  Bytes Encode() const;
};

Command Reliable(std::uint8_t channel, std::uint32_t seq, Bytes message);
Command Unreliable(std::uint8_t channel, std::uint32_t seq, std::uint32_t unreliableSeq, const Bytes& message);
// The message cut into fragment commands of at most fragmentSize data bytes,
// numbered from firstSeq; every fragment names firstSeq as its start.
std::vector<Command> Fragments(std::uint8_t channel, std::uint32_t firstSeq, const Bytes& message,
                               std::size_t fragmentSize = kFragmentSize);
Command Ack(std::uint8_t channel, std::uint32_t ackedSeq, std::uint32_t ackedSentTime);
Command Ping();

// A datagram: 12-byte header (peer ID, flags, command count, timestamp,
// challenge), then the commands.
Bytes Datagram(std::uint16_t peerID, std::uint32_t timestamp, std::uint32_t challenge,
               const std::vector<Command>& commands, std::uint8_t flags = 0);

// One side of a connection: numbers its reliable and unreliable commands per
// channel, the way a Photon peer does.
class Peer {
 public:
  // The next reliable sequence number of the channel (starting at 1).
  std::uint32_t NextReliable(std::uint8_t channel);
  std::uint32_t NextUnreliable(std::uint8_t channel);
  // Reserves n consecutive reliable numbers; returns the first.
  std::uint32_t ReserveReliable(std::uint8_t channel, std::uint32_t n);

  // Commands carrying the message: one reliable send when it fits in one
  // fragment's worth of bytes, else its fragments.
  std::vector<Command> SendReliable(std::uint8_t channel, const Bytes& message);
  Command SendUnreliable(std::uint8_t channel, const Bytes& message);

 private:
  std::uint32_t reliable_[256] = {};
  std::uint32_t unreliable_[256] = {};
};

}  // namespace orv::samplegen
