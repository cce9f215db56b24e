// Turns the payload of one captured UDP datagram into decoded Photon
// messages: walks the commands, reassembles fragments, decodes bodies and
// hands each message, with its code, to the Handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "photon/value.h"

namespace orv::photon {

enum PacketStatus : std::uint8_t {
  PacketIgnored = 0,
  PacketHandled = 1,
  PacketEncrypted = 2,
  PacketMalformed = 4,
  PacketDisconnect = 5,
};

// "PacketIgnored", "PacketHandled", ...
std::string_view PacketStatusName(PacketStatus s);

// Receives the decoded messages. The table belongs to the receiver.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void HandleEvent(EventCode code, ParameterTable& params) = 0;
  virtual void HandleRequest(OperationCode code, ParameterTable& params) = 0;
  virtual void HandleResponse(OperationCode code, std::int16_t returnCode, const std::string& debugMessage,
                              ParameterTable& params) = 0;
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
  // Implementation-defined members follow (reassembly table etc.).
  mutable std::mutex mu_;  // held for each whole ReceivePacket call
  Handler* handler_;       // set at construction
  Inspector inspect_;      // guarded by mu_
};

}  // namespace orv::photon
