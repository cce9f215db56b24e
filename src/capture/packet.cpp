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

std::optional<photon::PacketStatus> PacketProcessor::ProcessDatagram(const Datagram& d,
                                                                     const std::function<void()>& onGamePacket) {
  if (d.Payload.empty()) return std::nullopt;
  st_.MarkPacket();
  if (onGamePacket) onGamePacket();
  if (d.SourceIPv4) {
    if (const auto* server = DetectServer(servers_, FormatIPv4(*d.SourceIPv4))) st_.SetServer(*server);
  }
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
