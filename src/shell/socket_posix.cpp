/*
 * Implements the socket layer on POSIX with poll, eventfd and non-blocking IPv4 TCP sockets on
 * loopback. ListenLoopback makes the listener, Accept takes connections from it, and Recv, Send,
 * WaitFor and Poll move data and wait, with event bits mapped to and from poll flags. Calls
 * interrupted by a signal are retried, and a would-block result is reported as kWouldBlock rather
 * than kError. Waker is an eventfd a poll loop watches, so another thread can interrupt that loop.
 */
#include "shell/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "shell/peer.h"

namespace orv::shell::sock {
namespace {

short toPoll(short events) {
  short out = 0;
  if ((events & kReadable) != 0) out |= POLLIN;
  if ((events & kWritable) != 0) out |= POLLOUT;
  return out;
}

short fromPoll(short revents) {
  short out = 0;
  if ((revents & POLLIN) != 0) out |= kReadable;
  if ((revents & POLLOUT) != 0) out |= kWritable;
  // Error, hang-up and invalid-descriptor bits all become kFailed; poll reports these even when
  // they were not asked for.
  if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) out |= kFailed;
  return out;
}

}  // namespace

int Poll(std::vector<PollEntry>& entries, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(entries.size());
  for (const auto& e : entries) fds.push_back({e.socket, toPoll(e.events), 0});
  int r;
  do {
    // A retry after a signal starts the full timeout again.
    r = ::poll(fds.data(), fds.size(), timeoutMs);
  } while (r < 0 && errno == EINTR);
  // On timeout (0) or error every entry's found is set to zero, so no bits from an earlier call
  // remain.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].found = r > 0 ? fromPoll(fds[i].revents) : 0;
  return r < 0 ? -1 : r;
}

bool WaitFor(Socket s, short events, int timeoutMs) {
  pollfd p{s, toPoll(events), 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // Also true when the socket only failed or hung up, since poll counts those; false on timeout
    // or error.
    return r > 0;
  }
}

std::ptrdiff_t Recv(Socket s, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t r = ::recv(s, buf, size, 0);
    // Zero means the peer closed its end.
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kError;
  }
}

std::ptrdiff_t Send(Socket s, const char* buf, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
    const ssize_t w = ::send(s, buf, size, MSG_NOSIGNAL);
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kError;
  }
}

void SendQuietly(Socket s, std::string_view text) {
  // MSG_DONTWAIT keeps this from blocking even on a blocking socket; a short write or failure is
  // dropped.
  [[maybe_unused]] auto n = ::send(s, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

Result<Socket> ListenLoopback(int port, int& bound) {
  auto cannotListen = [port] {
    return Fail(ErrorKind::IO, port == 0 ? std::string("shell: cannot listen on 127.0.0.1")
                                         : "shell: cannot listen on 127.0.0.1:" + std::to_string(port));
  };
  // Checked before the 16-bit cast, which would turn 70000 into 4464.
  if (port < 0 || port > 65535) return cannotListen();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return cannotListen();
  // SO_REUSEADDR only, so that a restart finds its port free of old
  // connections; never SO_REUSEPORT, which would let another program bind
  // the same port and take a share of the requests.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return cannotListen();
  }
  // With port 0 the kernel picks a free port, which getsockname has read back into addr.
  bound = ntohs(addr.sin_port);
  return fd;
}

Socket Accept(Socket listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // ECONNABORTED is a connection that went away while queued; another may still be waiting.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return kInvalid;  // EAGAIN, or out of descriptors: the rest wait in the backlog
  }
}

void ShutdownWrite(Socket s) { ::shutdown(s, SHUT_WR); }

void Close(Socket s) {
  if (s != kInvalid) ::close(s);
}

bool Address(Socket s, bool local, std::string& ip, int& port) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  const int r = local ? ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n)
                      : ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &n);
  if (r != 0 || a.sin_family != AF_INET) return false;
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  ip = buf;
  port = ntohs(a.sin_port);
  return true;
}

// Both ends of a loopback connection are in the kernel's table as soon as
// it is accepted: the answer is never Unknown.
std::vector<PeerVerdict> CheckPeers(const std::vector<Socket>& sockets, const std::vector<std::uint32_t>&) {
  std::vector<PeerVerdict> out;
  out.reserve(sockets.size());
  for (Socket s : sockets) {
    const auto owner = LoopbackPeerOwner(s);
    // No owner found counts as Refused, and uid 0 is let in beside this user; verdicts keep the
    // order of the sockets.
    out.push_back(owner && (*owner == ::geteuid() || *owner == 0) ? PeerVerdict::Allowed : PeerVerdict::Refused);
  }
  return out;
}

Waker::Waker() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) handle_ = fd;
}

Waker::~Waker() { Close(handle_); }

void Waker::Wake() {
  std::uint64_t one = 1;
  // Each write adds to the eventfd counter, so several wakes before a Clear make one readable
  // state.
  [[maybe_unused]] auto n = ::write(handle_, &one, sizeof one);
}

void Waker::Clear() {
  std::uint64_t count = 0;
  // One read returns the counter and resets it to zero; being non-blocking, it fails at once
  // instead of waiting when nothing is pending.
  [[maybe_unused]] auto n = ::read(handle_, &count, sizeof count);
}

}  // namespace orv::shell::sock
