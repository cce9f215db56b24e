/*
 * Implements the same socket layer on Windows with Winsock: WSAPoll for waiting, ioctlsocket for
 * non-blocking mode, and sockets kept from being inherited by started processes. startup runs
 * WSAStartup once, from ListenLoopback and the Waker constructor. CheckPeers reads the system's
 * TCP connection table to find the process at the other end of each accepted connection and judges
 * it by user, integrity level and parent. Waker is a UDP socket connected to itself, whose queued
 * datagrams make its handle readable.
 */
#include "shell/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <mutex>

#include "shell/process_user_win.h"

namespace orv::shell::sock {
namespace {

void startup() {
  // call_once makes concurrent first calls run WSAStartup a single time; its result is not
  // checked.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

short toPoll(short events) {
  short out = 0;
  if ((events & kReadable) != 0) out |= POLLRDNORM;
  if ((events & kWritable) != 0) out |= POLLWRNORM;
  return out;
}

short fromPoll(short revents) {
  short out = 0;
  // Priority-band data counts as readable too.
  if ((revents & (POLLRDNORM | POLLRDBAND)) != 0) out |= kReadable;
  if ((revents & POLLWRNORM) != 0) out |= kWritable;
  if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) out |= kFailed;
  return out;
}

// Reads the thread's last Winsock error, so it must follow the failing call with no other Winsock
// call between.
bool wouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

void setNonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

bool endpoint(SOCKET s, bool local, sockaddr_in& a) {
  int n = sizeof a;
  const int r = local ? ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n)
                      : ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &n);
  // False when the call fails or the address is not IPv4.
  return r == 0 && a.sin_family == AF_INET;
}

}  // namespace

int Poll(std::vector<PollEntry>& entries, int timeoutMs) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(entries.size());
  for (const auto& e : entries) fds.push_back({static_cast<SOCKET>(e.socket), toPoll(e.events), 0});
  const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].found = r > 0 ? fromPoll(fds[i].revents) : 0;
  // Timeout and SOCKET_ERROR both leave every found at zero; SOCKET_ERROR becomes -1.
  return r == SOCKET_ERROR ? -1 : r;
}

bool WaitFor(Socket s, short events, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(s), toPoll(events), 0};
  return ::WSAPoll(&p, 1, timeoutMs) > 0;
}

std::ptrdiff_t Recv(Socket s, char* buf, std::size_t size) {
  // The length is capped at 1 << 30 (1073741824) bytes to fit recv's int: from a 3 GiB buffer at
  // most 1 GiB is read per call.
  const int r = ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (r >= 0) return r;
  return wouldBlock() ? kWouldBlock : kError;
}

std::ptrdiff_t Send(Socket s, const char* buf, std::size_t size) {
  // Same cap as Recv: with 2 GiB to send, at most 1 GiB goes per call and the caller sees a short
  // count.
  const int w = ::send(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (w >= 0) return w;
  return wouldBlock() ? kWouldBlock : kError;
}

// Every accepted socket is non-blocking already: a send never waits.
void SendQuietly(Socket s, std::string_view text) {
  ::send(static_cast<SOCKET>(s), text.data(), static_cast<int>(text.size()), 0);
}

Result<Socket> ListenLoopback(int port, int& bound) {
  startup();
  auto cannotListen = [port] {
    return Fail(ErrorKind::IO, port == 0 ? std::string("shell: cannot listen on 127.0.0.1")
                                         : "shell: cannot listen on 127.0.0.1:" + std::to_string(port));
  };
  if (port < 0 || port > 65535) return cannotListen();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the listener out of child processes.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return cannotListen();
  // No other socket may bind this port as well, whatever its options.
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return cannotListen();
  }
  // Non-blocking once listen succeeded, so Accept returns kInvalid instead of waiting when nothing
  // is queued.
  setNonBlocking(s);
  bound = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

Socket Accept(Socket listener) {
  for (;;) {
    SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // Accepted sockets are given non-blocking mode and no inheritance here, one by one.
      setNonBlocking(s);
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      return static_cast<Socket>(s);
    }
    if (::WSAGetLastError() == WSAECONNRESET) continue;  // gone before it was taken
    // WSAEWOULDBLOCK when none is queued, or any other failure.
    return kInvalid;
  }
}

void ShutdownWrite(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }

void Close(Socket s) {
  if (s != kInvalid) ::closesocket(static_cast<SOCKET>(s));
}

bool Address(Socket s, bool local, std::string& ip, int& port) {
  sockaddr_in a{};
  if (!endpoint(static_cast<SOCKET>(s), local, a)) return false;
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  ip = buf;
  port = ntohs(a.sin_port);
  return true;
}

// The connection table names the process that owns each end; that
// process's user and integrity level are compared with this one's. The
// table is read once for all the sockets asked about, and never waited for:
// a connection just accepted may reach it (or its owner be known there: Wine
// gives 0 for a while) a moment later, and one whose peer reset at once
// never does.
std::vector<PeerVerdict> CheckPeers(const std::vector<Socket>& sockets,
                                    const std::vector<std::uint32_t>& trustedParents) {
  // Every socket starts Refused, so an early return refuses all of them.
  std::vector<PeerVerdict> out(sockets.size(), PeerVerdict::Refused);
  if (sockets.empty()) return out;
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // Up to four tries: the first offers 4096 bytes; when that is too small the call writes the size
  // it needs, and the next try offers that plus 4096 (10000 needed gives 14096), room for
  // connections added meanwhile.
  for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    buf.resize(size + 4096);
    size = static_cast<DWORD>(buf.size());
    rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (rc != NO_ERROR) return out;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    sockaddr_in self{}, peer{};
    if (!endpoint(static_cast<SOCKET>(sockets[i]), true, self) ||
        !endpoint(static_cast<SOCKET>(sockets[i]), false, peer) || (ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
      continue;
    }
    DWORD pid = 0;
    // Table addresses and ports are in network byte order, ports in the low 16 bits, so they
    // compare with the sockaddr fields unconverted.
    for (DWORD r = 0; r < table->dwNumEntries; ++r) {
      const MIB_TCPROW_OWNER_PID& row = table->table[r];
      // The peer's socket: its local end is our remote one.
      if (row.dwLocalAddr == peer.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
          row.dwRemoteAddr == self.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == self.sin_port) {
        pid = row.dwOwningPid;
        break;
      }
    }
    if (pid == 0) {
      out[i] = PeerVerdict::Unknown;
      continue;
    }
    // A process of another user leaves the verdict Refused.
    if (!ProcessIsThisUser(pid)) continue;
    // Allowed when the peer's integrity is at least this process's, or IsChildOf answers true for
    // any trusted parent.
    if (IntegrityAtLeastThisProcess(pid) ||
        std::any_of(trustedParents.begin(), trustedParents.end(),
                    [pid](std::uint32_t parent) { return IsChildOf(pid, parent); })) {
      out[i] = PeerVerdict::Allowed;
    }
  }
  return out;
}

// A UDP socket that sends itself one datagram.
Waker::Waker() {
  startup();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    // On any failure handle_ keeps its initial value.
    return;
  }
  // Non-blocking so that Clear's read loop ends once the queue is empty.
  setNonBlocking(s);
  handle_ = static_cast<Socket>(s);
}

Waker::~Waker() { Close(handle_); }

void Waker::Wake() {
  const char one = 1;
  ::send(static_cast<SOCKET>(handle_), &one, 1, 0);
}

void Waker::Clear() {
  char buf[64];
  // Reads until recv fails with would-block, taking every wake queued so far, since each is its
  // own datagram.
  while (::recv(static_cast<SOCKET>(handle_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace orv::shell::sock
