// The few socket calls the web UI makes, the same on every system: a
// loopback listener that no other program can share, non-blocking accepts,
// reads and writes that never raise a signal, waiting on several sockets at
// once, a waker that ends such a wait, and who is at the other end of a
// loopback connection. BSD sockets on Linux, Winsock on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orv::shell::sock {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
#else
using Socket = int;
#endif
inline constexpr Socket kInvalid = static_cast<Socket>(-1);

// What a wait asks for and what it found.
inline constexpr short kReadable = 1;
inline constexpr short kWritable = 2;
inline constexpr short kFailed = 4;  // an error or a hang-up (found only)

struct PollEntry {
  Socket socket = kInvalid;
  short events = 0;
  short found = 0;
};

// Waits at most timeoutMs (-1: without end) until one entry is ready; fills
// `found`. Returns how many are ready, 0 on a timeout, -1 on an error.
int Poll(std::vector<PollEntry>& entries, int timeoutMs);
// Whether s becomes ready for `events` within timeoutMs.
bool WaitFor(Socket s, short events, int timeoutMs);

// Results of Recv and Send below zero.
inline constexpr std::ptrdiff_t kWouldBlock = -2;
inline constexpr std::ptrdiff_t kError = -1;

// One read or write (interruptions retried): the bytes moved (0 from Recv:
// the peer closed), kWouldBlock or kError.
std::ptrdiff_t Recv(Socket s, char* buf, std::size_t size);
std::ptrdiff_t Send(Socket s, const char* buf, std::size_t size);
// Sends what fits at once, without waiting; failures are ignored.
void SendQuietly(Socket s, std::string_view text);

// A non-blocking listening socket on 127.0.0.1:port (0: a free port) that
// no other socket may bind as well; `bound` gets the port.
Result<Socket> ListenLoopback(int port, int& bound);
// The next waiting connection, non-blocking, or kInvalid when none waits
// (or none can be taken now).
Socket Accept(Socket listener);
void ShutdownWrite(Socket s);
void Close(Socket s);

// The IPv4 address and port of one end of a connected socket.
bool Address(Socket s, bool local, std::string& ip, int& port);

// Who is at the other end of each loopback connection, found in one look at
// the system's table of connections. Allowed: a program of this user (or of
// the system's own account, which could read this program's memory anyway);
// on Windows only at this program's integrity level or above, or a child of
// one of `trustedParents`. Refused: any other, or one that cannot be told.
// Unknown: the table does not name the peer yet (Windows lists a connection
// just accepted, or its owner, a moment later; one whose peer reset it never
// appears): look again later. Never waits.
enum class PeerVerdict { Allowed, Refused, Unknown };
std::vector<PeerVerdict> CheckPeers(const std::vector<Socket>& sockets,
                                    const std::vector<std::uint32_t>& trustedParents);

// Ends a Poll from another thread: its handle is polled for kReadable.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool Ok() const { return handle_ != kInvalid; }
  Socket Handle() const { return handle_; }
  void Wake();
  // Takes back every Wake so far: the handle is no longer readable.
  void Clear();

 private:
  Socket handle_ = kInvalid;
};

}  // namespace orv::shell::sock
