// Who is at the other end of a loopback connection: the kernel knows the
// user that owns the peer's socket. The web UI serves its own user only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orv::shell {

// The user id owning the socket at the other end of the connected TCP
// socket fd, when that socket is on this machine; nullopt when it cannot
// be told (not loopback, the peer already gone, no socket table).
std::optional<std::uint32_t> LoopbackPeerOwner(int fd);

// The owner in a socket table of the form of Linux's /proc/net/tcp of the
// socket whose local end is `local` and whose remote end is `remote`, both
// written as that table writes them ("0100007F:1F90"). Connections in
// TIME_WAIT have no owner and are passed over.
std::optional<std::uint32_t> OwnerInSocketTable(std::string_view table, std::string_view local,
                                                std::string_view remote);

}  // namespace orv::shell
