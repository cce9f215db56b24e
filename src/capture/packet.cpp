#include "capture/packet.h"

#include "state/state.h"

namespace orv::capture {

const config::Server* DetectServer(const std::vector<config::Server>& servers, std::string_view address) {
  for (const auto& server : servers) {
    for (const auto& prefix : server.HostIPs) {
      if (address.starts_with(prefix)) return &server;
    }
  }
  return nullptr;
}

PacketProcessor::PacketProcessor(std::vector<config::Server> servers, state::State& st, photon::Parser& parser)
    : servers_(std::move(servers)), st_(st), parser_(parser) {}

bool PacketProcessor::ProcessFrame(int linkType, std::span<const std::uint8_t> frame) {
  auto d = DecodeFrame(linkType, frame);
  return d && ProcessDatagram(*d);
}

bool PacketProcessor::ProcessDatagram(const Datagram& d, const std::function<void()>& onGamePacket) {
  if (d.Payload.empty()) return false;
  st_.MarkPacket();
  if (onGamePacket) onGamePacket();
  if (d.SourceIPv4) {
    if (const auto* server = DetectServer(servers_, FormatIPv4(*d.SourceIPv4))) st_.SetServer(*server);
  }
  switch (parser_.ReceivePacket(d.Payload)) {
    case photon::PacketHandled:
      st_.SetEncrypted(false);
      break;
    case photon::PacketEncrypted:
      st_.SetEncrypted(true);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace orv::capture
