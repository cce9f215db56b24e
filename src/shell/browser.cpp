#include "shell/browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace orv::shell {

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

}  // namespace orv::shell
