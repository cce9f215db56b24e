// The processing of one captured frame, shared by live capture and the
// replay of capture files: decode it to its UDP datagram, mark the session
// alive, detect the server region from the IPv4 source address, hand the
// payload to the Photon parser and keep the encryption flag current.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/frame.h"
#include "common/clock.h"
#include "common/thread_annotations.h"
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

// Game traffic from servers of no configured region, per three-octet prefix.
struct UnknownServer {
  std::string Prefix;         // "100.64.9"
  std::uint64_t Datagrams = 0;
  WallTime LastAt;
  bool operator==(const UnknownServer&) const = default;
};

// The game's server port: datagrams sent from it come from a game server.
inline constexpr std::uint16_t kGameServerPort = 5056;
// Prefixes kept in the unknown-server count; past it the one seen longest
// ago makes room (the source address comes off the wire).
inline constexpr std::size_t kUnknownServersMax = 64;

// Safe to use from several threads at once: the state and the parser lock
// themselves, the region list is swapped whole (SetServers) and each datagram
// reads the one in force when it arrives.
class PacketProcessor {
 public:
  PacketProcessor(std::vector<config::Server> servers, state::State& st, photon::Parser& parser,
                  Clock& clock = SystemClock());

  // The regions from now on (a saved configuration).
  void SetServers(std::vector<config::Server> servers);
  // Busiest first (most datagrams; the later seen first among equals).
  std::vector<UnknownServer> UnknownServers() const;

  // Decodes the frame and processes its datagram. False when the frame held
  // no UDP datagram with a payload (nothing was touched).
  bool ProcessFrame(int linkType, std::span<const std::uint8_t> frame);

  // The steps after decoding. onGamePacket, when given, runs once the session
  // has been marked alive, before the parser sees the payload. Returns the
  // parser's status, or nothing when the datagram had no payload.
  std::optional<photon::PacketStatus> ProcessDatagram(const Datagram& d,
                                                      const std::function<void()>& onGamePacket = {});

 private:
  // One region list with the last lookup made in it.
  struct Regions {
    std::vector<config::Server> servers;
    // The last lookup, packed: source address << 32 | 1 << 31 | region index
    // + 1 (0 for none); 0 before the first. Shared by the capture threads.
    std::atomic<std::uint64_t> lastLookup{0};
  };

  // The region of a source address, found again only when the address
  // differs from the last one looked up.
  const config::Server* serverOf(Regions& r, std::uint32_t source);
  void countUnknown(std::uint32_t source);

  // The lists set so far stay until the processor goes (saves are rare and
  // small), so a datagram never finds its list freed under it: reading the
  // current one is one atomic load.
  std::atomic<Regions*> current_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Regions>> lists_ GUARDED_BY(mu_);
  std::map<std::uint32_t, UnknownServer> unknown_ GUARDED_BY(mu_);  // by address >> 8
  state::State& st_;
  photon::Parser& parser_;
  Clock& clock_;
};

}  // namespace orv::capture
