/*
 * Maps datagrams to the configured servers and hands their payloads to the parser. SetServers
 * publishes a new Regions list through current_ with release ordering. ProcessDatagram loads it
 * with acquire and without mu_. Old lists stay in lists_, so a pointer a reader still holds
 * remains valid. Sources from the game server port that match no server are tallied per prefix in
 * unknown_ under mu_, bounded by kUnknownServersMax.
 */
#include "capture/packet.h"

#include <algorithm>

#include "state/state.h"

namespace orv::capture {

const config::Server* DetectServer(const std::vector<config::Server>& servers, std::string_view address) {
  for (const auto& server : servers) {
    for (const auto& prefix : server.HostIPs) {
      if (prefix.empty() || !address.starts_with(prefix)) continue;
      if (prefix.ends_with('.') || address.size() == prefix.size() || address[prefix.size()] == '.') return &server;
    }
  }
  return nullptr;
}

PacketProcessor::PacketProcessor(std::vector<config::Server> servers, state::State& st, photon::Parser& parser,
                                 Clock& clock)
    : st_(st), parser_(parser), clock_(clock) {
  SetServers(std::move(servers));
}

void PacketProcessor::SetServers(std::vector<config::Server> servers) {
  auto list = std::make_unique<Regions>();
  list->servers = std::move(servers);
  MutexLock lk(mu_);
  // Prefixes that now have a region are no longer unknown.
  std::erase_if(unknown_, [&](const auto& kv) { return DetectServer(list->servers, kv.second.Prefix + ".0") != nullptr; });
  // The release store pairs with the acquire load in ProcessDatagram, so the servers are complete
  // before the pointer is seen.
  current_.store(list.get(), std::memory_order_release);
  lists_.push_back(std::move(list));
}

std::vector<UnknownServer> PacketProcessor::UnknownServers() const {
  std::vector<UnknownServer> out;
  {
    MutexLock lk(mu_);
    out.reserve(unknown_.size());
    for (const auto& [key, u] : unknown_) out.push_back(u);
  }
  // Entries are ordered by most datagrams first; ties put the most recently seen first.
  std::sort(out.begin(), out.end(), [](const UnknownServer& a, const UnknownServer& b) {
    if (a.Datagrams != b.Datagrams) return a.Datagrams > b.Datagrams;
    return a.LastAt > b.LastAt;
  });
  return out;
}

void PacketProcessor::countUnknown(std::uint32_t source) {
  // Dropping the low eight bits makes addresses that differ only there share one entry, whose
  // Prefix is the formatted address without its last part.
  const std::uint32_t key = source >> 8;
  const WallTime now = clock_.Now();
  MutexLock lk(mu_);
  auto it = unknown_.find(key);
  if (it == unknown_.end()) {
    // At the limit, a linear scan evicts the entry with the oldest LastAt.
    if (unknown_.size() >= kUnknownServersMax) {
      auto oldest = unknown_.begin();
      for (auto i = unknown_.begin(); i != unknown_.end(); ++i) {
        if (i->second.LastAt < oldest->second.LastAt) oldest = i;
      }
      unknown_.erase(oldest);
    }
    const std::string address = FormatIPv4(source);
    it = unknown_.emplace(key, UnknownServer{address.substr(0, address.rfind('.')), 0, now}).first;
  }
  ++it->second.Datagrams;
  it->second.LastAt = now;
}

bool PacketProcessor::ProcessFrame(int linkType, std::span<const std::uint8_t> frame) {
  auto d = DecodeFrame(linkType, frame);
  return d && ProcessDatagram(*d).has_value();
}

const config::Server* PacketProcessor::serverOf(Regions& r, std::uint32_t source) {
  // The last lookup is packed into one word: the source in the high 32 bits, bit 31 as a valid
  // flag, and the low bits holding the server's index plus one (0 for no server). A match on
  // servers[2] stores 3. Because it is a single word, source and index cannot tear, so relaxed
  // ordering suffices.
  constexpr std::uint64_t kValid = std::uint64_t{1} << 31;
  const std::uint64_t last = r.lastLookup.load(std::memory_order_relaxed);
  if ((last & kValid) != 0 && (last >> 32) == source) {
    const auto index = last & (kValid - 1);
    return index == 0 ? nullptr : &r.servers[index - 1];
  }
  const config::Server* found = DetectServer(r.servers, FormatIPv4(source));
  const std::uint64_t index = found == nullptr ? 0 : static_cast<std::uint64_t>(found - r.servers.data()) + 1;
  r.lastLookup.store((std::uint64_t{source} << 32) | kValid | index, std::memory_order_relaxed);
  return found;
}

std::optional<photon::PacketStatus> PacketProcessor::ProcessDatagram(const Datagram& d,
                                                                     const std::function<void()>& onGamePacket) {
  // Empty payloads return nullopt and mark nothing.
  if (d.Payload.empty()) return std::nullopt;
  const config::Server* from = nullptr;
  if (d.SourceIPv4) {
    from = serverOf(*current_.load(std::memory_order_acquire), *d.SourceIPv4);
    // Only what a game server sent counts: the player's own datagrams come
    // from the player's address.
    if (from == nullptr && d.SourcePort == kGameServerPort) countUnknown(*d.SourceIPv4);
  }
  // Called also with null, for a datagram without IPv4 or from an unmatched source.
  st_.MarkPacketFrom(from);
  if (onGamePacket) onGamePacket();
  const photon::PacketStatus status = parser_.ReceivePacket(d.Payload);
  // Only PacketHandled and PacketEncrypted change the encrypted flag; other statuses leave it as
  // it was.
  switch (status) {
    case photon::PacketHandled:
      st_.SetEncrypted(false);
      break;
    case photon::PacketEncrypted:
      st_.SetEncrypted(true);
      break;
    default:
      break;
  }
  return status;
}

}  // namespace orv::capture
