#include "shell/browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace orv::shell {
namespace {

// A file:// address of a local path (made absolute, with every byte outside
// the unreserved set percent-encoded).
std::string fileURL(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  const std::string p = ec ? path : abs.lexically_normal().string();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<void> OpenURL(const std::string& url) {
  if (url.empty()) return Fail("browser: no URL to open");
  // xdg-open would read a leading "-" as an option.
  if (url.front() == '-') return Fail("browser: not a URL: " + url);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return Fail(ErrorKind::IO, "browser: cannot start xdg-open");
  // The child starts with default signal handling and nothing blocked,
  // whatever this process has set up for its own threads.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrorKind::IO, "browser: cannot start xdg-open: " + std::string(std::strerror(rc)));

  // Nobody waits for the browser; a small thread collects the exit status
  // so that no zombie is left behind.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<void> OpenFolder(const std::string& path) { return OpenURL(fileURL(path)); }

}  // namespace orv::shell
