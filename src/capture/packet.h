// The processing of one captured frame, shared by live capture and the
// replay of capture files: decode it to its UDP datagram, mark the session
// alive, detect the server region from the IPv4 source address, hand the
// payload to the Photon parser and keep the encryption flag current.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture/frame.h"
#include "config/config.h"
#include "photon/parser.h"

namespace orv::state {
class State;
}

namespace orv::capture {

// The first region, in configuration order, one of whose address prefixes
// the dotted address text begins with, the prefix ending on an octet
// boundary ("192.0.2" takes 192.0.2.7 but not 192.0.25.7); nullptr when none
// does. An empty prefix matches nothing.
const config::Server* DetectServer(const std::vector<config::Server>& servers, std::string_view address);

// Safe to use from several threads at once: the state and the parser lock
// themselves and the region list is constant.
class PacketProcessor {
 public:
  PacketProcessor(std::vector<config::Server> servers, state::State& st, photon::Parser& parser);

  // Decodes the frame and processes its datagram. False when the frame held
  // no UDP datagram with a payload (nothing was touched).
  bool ProcessFrame(int linkType, std::span<const std::uint8_t> frame);

  // The steps after decoding. onGamePacket, when given, runs once the session
  // has been marked alive, before the parser sees the payload. Returns the
  // parser's status, or nothing when the datagram had no payload.
  std::optional<photon::PacketStatus> ProcessDatagram(const Datagram& d,
                                                      const std::function<void()>& onGamePacket = {});

 private:
  // The region of a source address, found again only when the address
  // differs from the last one looked up.
  const config::Server* serverOf(std::uint32_t source);

  const std::vector<config::Server> servers_;  // constant after construction
  // The last lookup, packed: source address << 32 | 1 << 31 | region index + 1
  // (0 for none); 0 before the first. Shared by the capture threads, no lock.
  std::atomic<std::uint64_t> lastLookup_{0};
  state::State& st_;
  photon::Parser& parser_;
};

}  // namespace orv::capture
