// The peer's owner from the kernel's socket table (/proc/net/tcp): a
// connection to 127.0.0.1 has both of its ends in it, each with the user
// that created the socket.
#include "shell/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orv::shell {
namespace {

constexpr std::string_view kTimeWait = "06";

// "AABBCCDD:PPPP": the address as the kernel stores it (network order,
// printed as a native number) and the port in host order.
std::string tableAddress(const sockaddr_in& a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(a.sin_port)));
  return buf;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> OwnerInSocketTable(std::string_view table, std::string_view local,
                                                std::string_view remote) {
  // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
  std::size_t pos = 0;
  while (pos < table.size()) {
    std::size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    const auto f = fields(table.substr(pos, end - pos));
    pos = end + 1;
    if (f.size() < 8 || f[1] != local || f[2] != remote || f[3] == kTimeWait) continue;
    std::uint32_t uid = 0;
    const auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || p != f[7].data() + f[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> LoopbackPeerOwner(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0 || self.sin_family != AF_INET) {
    return std::nullopt;
  }
  n = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // The peer's socket: its local end is our remote one.
  return OwnerInSocketTable(text.str(), tableAddress(peer), tableAddress(self));
}

}  // namespace orv::shell
