#include "capture/packet.h"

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

PacketProcessor::PacketProcessor(std::vector<config::Server> servers, state::State& st, photon::Parser& parser)
    : servers_(std::move(servers)), st_(st), parser_(parser) {}

bool PacketProcessor::ProcessFrame(int linkType, std::span<const std::uint8_t> frame) {
  auto d = DecodeFrame(linkType, frame);
  return d && ProcessDatagram(*d).has_value();
}

const config::Server* PacketProcessor::serverOf(std::uint32_t source) {
  constexpr std::uint64_t kValid = std::uint64_t{1} << 31;
  const std::uint64_t last = lastLookup_.load(std::memory_order_relaxed);
  if ((last & kValid) != 0 && (last >> 32) == source) {
    const auto index = last & (kValid - 1);
    return index == 0 ? nullptr : &servers_[index - 1];
  }
  const config::Server* found = DetectServer(servers_, FormatIPv4(source));
  const std::uint64_t index = found == nullptr ? 0 : static_cast<std::uint64_t>(found - servers_.data()) + 1;
  lastLookup_.store((std::uint64_t{source} << 32) | kValid | index, std::memory_order_relaxed);
  return found;
}

std::optional<photon::PacketStatus> PacketProcessor::ProcessDatagram(const Datagram& d,
                                                                     const std::function<void()>& onGamePacket) {
  if (d.Payload.empty()) return std::nullopt;
  st_.MarkPacketFrom(d.SourceIPv4 ? serverOf(*d.SourceIPv4) : nullptr);
  if (onGamePacket) onGamePacket();
  const photon::PacketStatus status = parser_.ReceivePacket(d.Payload);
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
