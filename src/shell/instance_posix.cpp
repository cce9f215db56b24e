#include "shell/instance.h"

#include "common/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace orv::shell {
namespace {

// How long a later start waits for the running instance: for its socket to
// appear (it may be starting up) and for its answer.
constexpr auto kConnectPatience = std::chrono::seconds(10);
constexpr int kReplyTimeoutSeconds = 30;
// A request is one short line ("show").
constexpr std::size_t kMaxRequest = 64;

std::string errnoText() { return std::strerror(errno); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail(ErrorKind::IO, "shell: runtime folder path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Writes all of `data`; false on error.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class ReadResult { Line, Closed, Timeout };

// Reads one line (without its newline) of at most `limit` bytes, waiting at
// most `timeoutMs` in all for it.
ReadResult readLine(int fd, std::size_t limit, int timeoutMs, std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  line.clear();
  char buf[256];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadResult::Timeout;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return ReadResult::Timeout;
    if (r < 0) return ReadResult::Closed;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadResult::Closed;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return line.size() <= limit ? ReadResult::Line : ReadResult::Closed;
    }
    if (line.size() > limit) return ReadResult::Closed;
  }
}

// Asks the instance behind `path` to show itself; gives its answer line, or
// an error when nobody listens there.
Result<std::string> askRunning(const std::string& path) {
  auto addr = socketAddress(path);
  if (!addr) return std::unexpected(addr.error());
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return Fail(ErrorKind::IO, "shell: socket: " + errnoText());
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return Fail(ErrorKind::IO, "shell: connect: " + errnoText());
  if (!writeAll(s.fd, "show\n")) return Fail(ErrorKind::IO, "shell: send: " + errnoText());
  std::string reply;
  switch (readLine(s.fd, 4096, kReplyTimeoutSeconds * 1000, reply)) {
    case ReadResult::Line:
      return reply;
    case ReadResult::Timeout:
      // Slow, but running: start no copy.
      return std::string();
    case ReadResult::Closed:
      break;
  }
  // It stopped answering: it is ending, and its lock comes free soon.
  return Fail(ErrorKind::IO, "shell: the running instance closed the connection");
}

}  // namespace

class PosixInstanceLock final : public InstanceLock {
 public:
  PosixInstanceLock(std::string dir, std::string socketPath, int lockFd, int listenFd, int stopFd)
      : dir_(std::move(dir)), socketPath_(std::move(socketPath)), lockFd_(lockFd), listenFd_(listenFd), stopFd_(stopFd) {}
  ~PosixInstanceLock() override;
  PosixInstanceLock(const PosixInstanceLock&) = delete;
  PosixInstanceLock& operator=(const PosixInstanceLock&) = delete;

  const std::string& Dir() const override { return dir_; }
  void Serve(std::function<void()> onSecond, std::function<std::string()> reply) override;
  void StopServing() override;

 private:
  void serve(std::stop_token stop);

  std::string dir_;
  std::string socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd that wakes the serving thread
  std::function<void()> onSecond_;
  std::function<std::string()> reply_;
  std::jthread server_;
};

Result<void> EnsurePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(ErrorKind::IO, "shell: cannot create " + path + ": " + errnoText());
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrorKind::IO, "shell: cannot read " + path + ": " + errnoText());
  if (!S_ISDIR(st.st_mode)) return Fail(ErrorKind::IO, "shell: not a folder: " + path);
  if (st.st_uid != ::geteuid()) return Fail(ErrorKind::IO, "shell: folder belongs to another user: " + path);
  if ((st.st_mode & 0022) != 0) return Fail(ErrorKind::IO, "shell: folder is writable by others: " + path);
  return {};
}

Result<std::string> RuntimeDir(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  // Not a shared temporary folder, where another user could create the
  // name first: the user's own cache folder.
  std::string cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else if (const std::string home = host::HomeDir(); !home.empty() && home[0] == '/') {
    cache = home + "/.cache";
  } else {
    return Fail(ErrorKind::IO, "shell: no runtime folder (neither XDG_RUNTIME_DIR nor a home folder is set)");
  }
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrorKind::IO, "shell: cannot create " + cache + ": " + errnoText());
  }
  std::string dir = cache + "/orvane-dataclient";
  if (auto ok = EnsurePrivateDir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

Result<InstanceClaim> ClaimInstance(const std::string& runtimeDir, const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..")
    return Fail(ErrorKind::IO, "shell: bad single-instance id: " + id);
  auto base = RuntimeDir(runtimeDir);
  if (!base) return std::unexpected(base.error());
  std::string dir = *base + "/" + id;
  if (auto ok = EnsurePrivateDir(dir); !ok) return std::unexpected(ok.error());
  std::string lockPath = dir + "/instance.lock";
  std::string sockPath = dir + "/instance.sock";
  auto addr = socketAddress(sockPath);
  if (!addr) return std::unexpected(addr.error());

  Fd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lockFd.fd < 0) return Fail(ErrorKind::IO, "shell: cannot open " + lockPath + ": " + errnoText());

  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (true) {
    if (::flock(lockFd.fd, LOCK_EX | LOCK_NB) == 0) break;  // we are the first
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(ErrorKind::IO, "shell: cannot lock " + lockPath + ": " + errnoText());
    // Another instance holds the lock; it binds its socket right after
    // taking it, so a failed connect means it is still starting (or just
    // ending, in which case the lock comes free).
    if (auto reply = askRunning(sockPath); reply) return InstanceClaim{nullptr, *reply};
    if (std::chrono::steady_clock::now() > deadline)
      return Fail(ErrorKind::IO, "shell: another instance is running but does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // A socket file left by an instance that crashed is replaced.
  ::unlink(sockPath.c_str());
  Fd listenFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listenFd.fd < 0) return Fail(ErrorKind::IO, "shell: socket: " + errnoText());
  if (::bind(listenFd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return Fail(ErrorKind::IO, "shell: cannot bind " + sockPath + ": " + errnoText());
  ::chmod(sockPath.c_str(), 0600);
  if (::listen(listenFd.fd, 8) != 0) return Fail(ErrorKind::IO, "shell: listen: " + errnoText());
  Fd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stopFd.fd < 0) return Fail(ErrorKind::IO, "shell: eventfd: " + errnoText());

  return InstanceClaim{
      std::make_unique<PosixInstanceLock>(dir, sockPath, lockFd.release(), listenFd.release(), stopFd.release()), {}};
}

void PosixInstanceLock::Serve(std::function<void()> onSecond, std::function<std::string()> reply) {
  if (server_.joinable()) return;
  onSecond_ = std::move(onSecond);
  reply_ = std::move(reply);
  server_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

void PosixInstanceLock::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
    Fd conn(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) continue;
    // The folder is private already; the peer's user is checked as well.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) continue;
    std::string request;
    if (readLine(conn.fd, kMaxRequest, 2000, request) != ReadResult::Line || request != "show") continue;
    if (onSecond_) onSecond_();
    writeAll(conn.fd, (reply_ ? reply_() : std::string()) + "\n");
  }
}

void PosixInstanceLock::StopServing() {
  if (server_.joinable()) {
    server_.request_stop();
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    server_.join();
  }
  if (listenFd_ >= 0) {
    // Later starts now find nobody listening and wait for the lock.
    ::unlink(socketPath_.c_str());
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

PosixInstanceLock::~PosixInstanceLock() {
  StopServing();
  for (int fd : {stopFd_, lockFd_})
    if (fd >= 0) ::close(fd);
}

}  // namespace orv::shell
