// Turns the payload of one captured UDP datagram into decoded Photon
// messages: walks the commands, reassembles fragments, decodes bodies and
// hands each message, with its code, to the Handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "photon/coverage.h"
#include "photon/evcodes_gen.h"
#include "photon/opcodes_gen.h"
#include "photon/protocol18.h"
#include "photon/value.h"

namespace orv::photon {

class Reader;

enum PacketStatus : std::uint8_t {
  PacketIgnored = 0,
  PacketHandled = 1,
  PacketEncrypted = 2,
  PacketMalformed = 4,
  PacketDisconnect = 5,
};

// "PacketIgnored", "PacketHandled", ...; "PacketUnknown" for other values.
std::string_view PacketStatusName(PacketStatus s);

// The integer kinds (uint8, int16, int32, int64) as their low 16 bits, signed.
inline std::optional<std::int16_t> ToInt16(const PhotonValue& v) {
  const auto low16 = [](auto x) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(x)); };
  switch (v.ValueKind()) {
    case Kind::Uint8: return low16(*std::get_if<std::uint8_t>(&v.v));
    case Kind::Int16: return *std::get_if<std::int16_t>(&v.v);
    case Kind::Int32: return low16(*std::get_if<std::int32_t>(&v.v));
    case Kind::Int64: return low16(*std::get_if<std::int64_t>(&v.v));
    default: return std::nullopt;
  }
}
// The event code of parameter 252 when it is known; an unknown code whose low
// four bits are 1 is also tried shifted right by four bits.
std::optional<EventCode> ParseEventCode(const ParameterTable& params);
// The operation code of parameter 253 when it is known.
std::optional<OperationCode> ParseOperationCode(const ParameterTable& params);

// Limits on messages under reassembly: how many at once (the oldest is
// dropped when another starts) and how long one may be.
inline constexpr std::size_t kMaxPendingMessages = 64;
inline constexpr std::int32_t kMaxMessageLength = 4 * 1024 * 1024;

// Receives the decoded messages. The table is the receiver's for the call:
// it may change it or move values (or the whole table) out to keep them; the
// parser reuses what is left for the next message.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void HandleEvent(EventCode code, ParameterTable& params) = 0;
  virtual void HandleRequest(OperationCode code, ParameterTable& params) = 0;
  virtual void HandleResponse(OperationCode code, std::int16_t returnCode, const std::string& debugMessage,
                              ParameterTable& params) = 0;
  // The message about to be handled had count bytes after its parameters.
  // Readers of this protocol ignore them, and so does the parser; this is
  // called only when there are some, just before that message's Handle call.
  virtual void NoteTrailingBytes(std::size_t count) { (void)count; }
};

// Diagnostic hook: kind ("request", "response", "event"), raw code byte,
// return code (0 for requests and events), parameters.
using Inspector =
    std::function<void(std::string_view kind, std::uint8_t code, std::int16_t returnCode, const ParameterTable& params)>;

class Parser {
 public:
  explicit Parser(Handler* handler);  // handler may be null: messages are dropped

  // Decodes one UDP payload, calling the handler synchronously for every
  // complete message in command order. Serialised by the parser's lock.
  PacketStatus ReceivePacket(std::span<const std::uint8_t> payload);
  void SetInspector(Inspector inspect);

  // Messages under reassembly (for tests and diagnostics).
  std::size_t PendingCount() const;

 private:
  // A message under reassembly: its buffer and the bytes filled so far.
  struct Segment {
    Segment(std::int32_t startSeq, std::size_t length);
    std::int32_t start = 0;                                 // start sequence number
    struct Free {
      void operator()(std::uint8_t* p) const;
    };
    // totalLength zero bytes, from calloc: pages no fragment reached stay untouched.
    std::unique_ptr<std::uint8_t[], Free> payload;
    std::size_t totalLength = 0;
    ByteCoverage filled;
    std::int64_t bytesWritten = 0;                          // distinct bytes received
  };

  PacketStatus command(Reader& r) REQUIRES(mu_);
  PacketStatus message(Reader& r, std::size_t n) REQUIRES(mu_);
  PacketStatus fragment(Reader& r, std::size_t n) REQUIRES(mu_);
  void deliver(std::uint8_t type, std::span<const std::uint8_t> body) REQUIRES(mu_);

  mutable Mutex mu_;  // held for each whole ReceivePacket call
  Handler* handler_;       // set at construction
  Inspector inspect_ GUARDED_BY(mu_);
  std::vector<Segment> pending_ GUARDED_BY(mu_);  // in order of arrival of the first fragment
  // The message being delivered, decoded into storage reused from message to
  // message, so that steady traffic decodes without allocating.
  ParameterTable params_ GUARDED_BY(mu_);
  std::string debug_ GUARDED_BY(mu_);
  ValuePool pool_ GUARDED_BY(mu_);
};

}  // namespace orv::photon
