// SIGINT and SIGTERM as a request to quit: the handler only writes to a
// pipe; a thread of its own reads it and calls the callback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "shell/shell_core.h"

namespace orv::shell {

namespace {

// The write end of the pipe the signal handler writes to (one QuitSignals
// at a time).
std::atomic<int> gSignalFd{-1};

extern "C" void onQuitSignal(int) {
  int saved = errno;
  int fd = gSignalFd.load();
  if (fd >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
  errno = saved;
}

struct SavedActions {
  struct sigaction intAction{}, termAction{};
};
SavedActions gSaved;

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  int readFd = fds[0];
  wakeFd_ = fds[1];
  gSignalFd.store(fds[1]);
  struct sigaction sa{};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gSaved.intAction);
  ::sigaction(SIGTERM, &sa, &gSaved.termAction);
  // Unblock them here, in case the program started with them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  watcher_ = std::jthread([this, readFd](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{readFd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      char buf[16];
      ssize_t n = ::read(readFd, buf, sizeof buf);
      if (stop.stop_requested()) break;
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == 1) Deliver();
    }
    ::close(readFd);
  });
}

QuitSignals::~QuitSignals() {
  if (wakeFd_ < 0) return;
  ::sigaction(SIGINT, &gSaved.intAction, nullptr);
  ::sigaction(SIGTERM, &gSaved.termAction, nullptr);
  gSignalFd.store(-1);
  watcher_.request_stop();
  char c = 0;
  [[maybe_unused]] auto n = ::write(wakeFd_, &c, 1);
  watcher_ = {};  // joins
  ::close(wakeFd_);
}

void QuitSignals::Deliver() {
  if (onSignal_) onSignal_();
}

}  // namespace orv::shell
