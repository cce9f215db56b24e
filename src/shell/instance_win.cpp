// The single-instance lock of Windows: a named mutex in the user's session
// marks the running instance (the system removes it when that process ends,
// however it ends), and a named pipe, which only this user may open, takes
// "show" from later starts and answers with one line. Both names carry the
// user's SID; a later start checks that the pipe's server runs as this user.
// The mutex alone is the lock: when the pipe's name is taken, the first start
// runs without it.
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "common/utf16_win.h"
#include "shell/instance.h"
#include "shell/process_user_win.h"

namespace orv::shell {
namespace {

constexpr auto kConnectPatience = std::chrono::seconds(10);
constexpr DWORD kReplyTimeoutMs = 30000;
constexpr DWORD kRequestTimeoutMs = 2000;
constexpr std::size_t kMaxRequest = 64;
constexpr std::size_t kMaxReply = 4096;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = o.h;
      o.h = nullptr;
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

// A security descriptor that lets this user (and the system) alone in.
struct UserOnly {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  explicit UserOnly(const std::string& sid) {
    const std::wstring text = L"D:P(A;;GA;;;" + win::Widen(sid) + L")(A;;GA;;;SY)";
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      sa.lpSecurityDescriptor = sd;
    }
  }
  ~UserOnly() {
    if (sd != nullptr) ::LocalFree(sd);
  }
  UserOnly(const UserOnly&) = delete;
  UserOnly& operator=(const UserOnly&) = delete;
  bool Ok() const { return sd != nullptr; }
};

// Waits for an overlapped operation on h; false on a timeout (the
// operation is then cancelled) or a failure.
bool finish(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD timeoutMs, DWORD& moved, HANDLE stop = nullptr) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (!started) {
    HANDLE waits[2] = {ov.hEvent, stop};
    const DWORD r = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, timeoutMs);
    if (r != WAIT_OBJECT_0) {
      ::CancelIoEx(h, &ov);
      ::GetOverlappedResult(h, &ov, &moved, TRUE);
      return false;
    }
  }
  return ::GetOverlappedResult(h, &ov, &moved, FALSE) != 0;
}

// Reads one line (without its newline) of at most `limit` bytes.
bool readLine(HANDLE h, std::size_t limit, DWORD timeoutMs, std::string& line) {
  line.clear();
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[256];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ::ResetEvent(event.h);
    DWORD n = 0;
    const BOOL started = ::ReadFile(h, buf, sizeof buf, &n, &ov);
    if (!finish(h, ov, started, static_cast<DWORD>(left.count()), n) || n == 0) return false;
    line.append(buf, n);
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return line.size() <= limit;
    }
    if (line.size() > limit) return false;
  }
}

bool writeAll(HANDLE h, std::string_view data, DWORD timeoutMs) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ::ResetEvent(event.h);
    DWORD n = 0;
    const BOOL started = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, &ov);
    if (!finish(h, ov, started, timeoutMs, n) || n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// A short, stable text for a test's own lock folder.
std::string hashText(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

class WinInstanceLock final : public InstanceLock {
 public:
  WinInstanceLock(Handle mutex, Handle pipe, Handle stop) : mutex_(std::move(mutex)), pipe_(std::move(pipe)), stop_(std::move(stop)) {}
  ~WinInstanceLock() override { StopServing(); }

  const std::string& Dir() const override { return dir_; }

  void Serve(std::function<void()> onSecond, std::function<std::string()> reply) override {
    if (server_.joinable() || !pipe_) return;
    onSecond_ = std::move(onSecond);
    reply_ = std::move(reply);
    server_ = std::jthread([this] { serve(); });
  }

  void StopServing() override {
    if (server_.joinable()) {
      ::SetEvent(stop_.h);
      server_.join();
    }
    // Later starts now find no pipe and wait for the mutex to go.
    pipe_.reset();
  }

 private:
  void serve() {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    while (true) {
      OVERLAPPED ov{};
      ov.hEvent = event.h;
      ::ResetEvent(event.h);
      DWORD n = 0;
      BOOL connected = ::ConnectNamedPipe(pipe_.h, &ov);
      if (!connected && ::GetLastError() == ERROR_PIPE_CONNECTED) connected = TRUE;
      if (!connected) {
        if (::GetLastError() != ERROR_IO_PENDING) return;
        HANDLE waits[2] = {event.h, stop_.h};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe_.h, &ov);
          ::GetOverlappedResult(pipe_.h, &ov, &n, TRUE);
          return;
        }
        if (!::GetOverlappedResult(pipe_.h, &ov, &n, FALSE)) {
          ::DisconnectNamedPipe(pipe_.h);
          continue;
        }
      }
      answer();
      ::DisconnectNamedPipe(pipe_.h);
      if (::WaitForSingleObject(stop_.h, 0) == WAIT_OBJECT_0) return;
    }
  }

  void answer() {
    // Only this user may open the pipe; the client's user is checked as well.
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe_.h, &pid) || !ProcessIsThisUser(pid)) return;
    std::string request;
    if (!readLine(pipe_.h, kMaxRequest, kRequestTimeoutMs, request) || request != "show") return;
    if (onSecond_) onSecond_();
    writeAll(pipe_.h, (reply_ ? reply_() : std::string()) + "\n", kRequestTimeoutMs);
    ::FlushFileBuffers(pipe_.h);
  }

  const std::string dir_;
  Handle mutex_;  // held for the life of the instance
  Handle pipe_;
  Handle stop_;  // a manual-reset event that ends the serving thread
  std::function<void()> onSecond_;
  std::function<std::string()> reply_;
  std::jthread server_;
};

// Asks the instance behind the pipe to show itself; its answer line, or an
// error when nobody answers there (yet).
Result<std::string> askRunning(const std::wstring& pipeName) {
  Handle pipe;
  for (int tries = 0; tries < 3 && !pipe; ++tries) {
    pipe = Handle(::CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    if (::GetLastError() != ERROR_PIPE_BUSY) return Fail(ErrorKind::IO, "shell: no running instance answers");
    ::WaitNamedPipeW(pipeName.c_str(), 2000);
  }
  if (!pipe) return Fail(ErrorKind::IO, "shell: the running instance is busy");
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe.h, &pid) || !ProcessIsThisUser(pid))
    return Fail(ErrorKind::IO, "shell: the single-instance pipe belongs to another user");
  // The running instance may bring its window to the front.
  ::AllowSetForegroundWindow(pid);
  if (!writeAll(pipe.h, "show\n", kRequestTimeoutMs)) return Fail(ErrorKind::IO, "shell: cannot ask the running instance");
  std::string reply;
  if (readLine(pipe.h, kMaxReply, kReplyTimeoutMs, reply)) return reply;
  // Slow or ending: start no copy either way (an ending one lets its mutex
  // go, and the next try takes it).
  return Fail(ErrorKind::IO, "shell: the running instance closed the connection");
}

}  // namespace

Result<InstanceClaim> ClaimInstance(const std::string& runtimeDir, const std::string& id) {
  if (id.empty() || id.find_first_of("\\/") != std::string::npos)
    return Fail(ErrorKind::IO, "shell: bad single-instance id: " + id);
  const std::string sid = ThisUserSid();
  if (sid.empty()) return Fail(ErrorKind::IO, "shell: cannot tell this user's account");
  const std::string base = id + (runtimeDir.empty() ? std::string() : "-" + hashText(runtimeDir)) + "-" + sid;
  const std::wstring mutexName = L"Local\\" + win::Widen(base);
  const std::wstring pipeName = L"\\\\.\\pipe\\" + win::Widen(base);
  UserOnly security(sid);
  if (!security.Ok()) return Fail(ErrorKind::IO, "shell: cannot make the single-instance lock private");

  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (true) {
    Handle mutex(::CreateMutexW(&security.sa, FALSE, mutexName.c_str()));
    if (!mutex) {
      return Fail(ErrorKind::IO, "shell: cannot create the single-instance lock: " + win::ErrorText(::GetLastError()));
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      // The first: the mutex is the lock. The pipe's name can be known to
      // every user of the machine, and another process may have made a pipe
      // of that name first: this one then runs without it, and later starts
      // cannot ask it to show itself (they find the other process's pipe,
      // and refuse it when it is another user's).
      Handle pipe(::CreateNamedPipeW(pipeName.c_str(),
                                     PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     4096, 4096, 0, &security.sa));
      std::string warning;
      if (!pipe) {
        warning = "shell: cannot create the single-instance pipe (" + win::ErrorText(::GetLastError()) +
                  "): a later start cannot show this one";
      }
      Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!stop) return Fail(ErrorKind::IO, "shell: cannot create an event");
      return InstanceClaim{std::make_unique<WinInstanceLock>(std::move(mutex), std::move(pipe), std::move(stop)),
                           {},
                           std::move(warning)};
    }
    mutex.reset();
    if (auto reply = askRunning(pipeName); reply) return InstanceClaim{nullptr, *reply};
    if (std::chrono::steady_clock::now() > deadline)
      return Fail(ErrorKind::IO, "shell: another instance is running but does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace orv::shell
