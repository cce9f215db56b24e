// The replay tool's dump format: one JSON object per line for every decoded
// message and for the status of every datagram. Scripts read this format, so
// key order and value shapes are kept stable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "photon/parser.h"
#include "photon/value.h"

namespace orv::replay {

// A quoted JSON string; bytes that are not valid UTF-8 become U+FFFD (one per
// maximal ill-formed subsequence).
void AppendJsonString(std::string& out, std::string_view bytes);
// Shortest text that reads back as the same float/double; NaN and the
// infinities as the strings "NaN", "Infinity", "-Infinity".
void AppendFloat32(std::string& out, float x);
void AppendFloat64(std::string& out, double x);
// A value in its tagged form, e.g. {"int16":5}, {"list":[...]}, null, true.
void AppendValue(std::string& out, const photon::PhotonValue& v);
// {"<key>":value,...} in the table's entry order.
void AppendParams(std::string& out, const photon::ParameterTable& params);

std::string ValueJson(const photon::PhotonValue& v);

// {"datagram":N,"status":"PacketHandled"}
std::string StatusLine(std::uint64_t datagram, photon::PacketStatus status);

// Writes one line per delivered message through emit (without the newline),
// stamped with the number of the datagram being replayed.
class DumpHandler final : public photon::Handler {
 public:
  using Emit = std::function<void(std::string_view line)>;
  explicit DumpHandler(Emit emit) : emit_(std::move(emit)) {}

  void SetDatagram(std::uint64_t n) { datagram_ = n; }

  void HandleEvent(photon::EventCode code, photon::ParameterTable& params) override;
  void HandleRequest(photon::OperationCode code, photon::ParameterTable& params) override;
  void HandleResponse(photon::OperationCode code, std::int16_t returnCode, const std::string& debugMessage,
                      photon::ParameterTable& params) override;
  // Shown on the message's line as "trailingBytes" (only when not zero).
  void NoteTrailingBytes(std::size_t count) override { trailing_ = count; }

 private:
  void begin(std::string_view type, std::int16_t code, std::string_view name);
  void end();

  Emit emit_;
  std::uint64_t datagram_ = 0;
  std::size_t trailing_ = 0;  // of the message being written
  std::string line_;  // reused buffer
};

}  // namespace orv::replay
