// Fuzz entry for the datagram decoder. An input is a series of datagrams,
// each preceded by its length (2 bytes, big-endian; a length past the end
// takes what is left), fed in order to one fresh Parser, so that reassembly
// across datagrams is exercised and every input replays the same way.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "photon/evcodes_gen.h"
#include "photon/opcodes_gen.h"
#include "photon/parser.h"

namespace {

using namespace orv::photon;

// Reads every part of a value, so that a bad object is noticed by the sanitizers.
std::size_t touch(const PhotonValue& v);

std::size_t touch(const ParameterTable& t) {
  std::size_t n = 0;
  for (const auto& [k, v] : t.Entries()) n += k + touch(v);
  return n;
}

std::size_t touch(const Table& t) {
  std::size_t n = 0;
  for (const auto& [k, v] : t.entries) n += touch(k) + touch(v);
  return n;
}

std::size_t touch(const PhotonValue& v) {
  return std::visit(
      [](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
          std::size_t n = x.size();
          for (auto c : x) n += static_cast<std::uint8_t>(c);
          return n;
        } else if constexpr (std::is_same_v<T, BoolList>) {
          std::size_t n = 0;
          for (bool b : x) n += b;
          return n;
        } else if constexpr (std::is_same_v<T, ValueList>) {
          std::size_t n = 0;
          for (const auto& e : x) n += touch(e);
          return n;
        } else if constexpr (std::is_same_v<T, CustomData>) {
          return x.TypeCode + x.Data.size();
        } else if constexpr (std::is_same_v<T, CustomList>) {
          std::size_t n = 0;
          for (const auto& c : x) n += c.TypeCode + c.Data.size();
          return n;
        } else if constexpr (std::is_same_v<T, Table>) {
          return touch(x);
        } else if constexpr (std::is_same_v<T, TableList>) {
          std::size_t n = 0;
          for (const auto& t : x) n += touch(t);
          return n;
        } else if constexpr (std::is_same_v<T, Box<OperationRequest>> || std::is_same_v<T, Box<EventData>>) {
          return static_cast<std::size_t>(x->code) + touch(x->params);
        } else if constexpr (std::is_same_v<T, Box<OperationResponse>>) {
          return static_cast<std::size_t>(x->code) + x->debugMessage.size() + touch(x->params);
        } else if constexpr (std::is_same_v<T, Null>) {
          return 0;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return std::isfinite(x) ? 1 : 0;  // any finite value, negative and huge ones too
        } else {
          return static_cast<std::size_t>(x);
        }
      },
      v.v);
}

class Toucher final : public Handler {
 public:
  void HandleEvent(EventCode code, ParameterTable& params) override {
    sink += EventCodeString(code).size() + touch(params);
  }
  void HandleRequest(OperationCode code, ParameterTable& params) override {
    sink += OperationCodeString(code).size() + touch(params);
  }
  void HandleResponse(OperationCode code, std::int16_t returnCode, const std::string& debugMessage,
                      ParameterTable& params) override {
    sink += OperationCodeString(code).size() + static_cast<std::size_t>(returnCode) + debugMessage.size() +
            touch(params);
  }
  std::size_t sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Toucher handler;
  Parser parser(&handler);
  parser.SetInspector([&](std::string_view kind, std::uint8_t code, std::int16_t, const ParameterTable& p) {
    handler.sink += kind.size() + code + p.size();
  });
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t len = (std::size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    const std::size_t n = len < in.size() ? len : in.size();
    const PacketStatus s = parser.ReceivePacket(in.first(n));
    handler.sink += PacketStatusName(s).size();
    in = in.subspan(n);
  }
  volatile std::size_t keep = handler.sink + parser.PendingCount();
  (void)keep;
  return 0;
}
