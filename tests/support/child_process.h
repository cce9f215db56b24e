// A child process for tests: started with arguments and extra environment,
// its stdout collected line by line on a thread, its stdin writable. Waits
// are bounded waits on a condition, never sleeps for a fixed time.
// Xvfb runs an X server of its own for one test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orv::testing {

class ChildProcess {
 public:
  // env: "NAME=value" entries added to (or replacing) this process's
  // environment; "NAME=" with nothing after removes NAME.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& add : env)
        if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
      if (!replaced) envs.push_back(entry);
    }
    for (const auto& add : env)
      if (add.back() != '=') envs.push_back(add);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char chunk[4096];
      while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          {
            std::lock_guard lk(mu_);
            lines_.push_back(buf.substr(0, nl));
          }
          cv_.notify_all();
          buf.erase(0, nl + 1);
        }
      }
      ::close(fd);
      {
        std::lock_guard lk(mu_);
        if (!buf.empty()) lines_.push_back(buf);
        eof_ = true;
      }
      cv_.notify_all();
    });
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(stdin_, l.data(), l.size());
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The first line (from `from` on) for which `match` holds, once it has
  // been printed; nullopt when the output ends or `limit` passes first.
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                         std::size_t* index = nullptr,
                                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    std::size_t i = index != nullptr ? *index : 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          if (index != nullptr) *index = i + 1;
          return lines_[i];
        }
      }
      if (eof_) return std::nullopt;
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && i == lines_.size()) return std::nullopt;
    }
  }
  std::optional<std::string> WaitForPrefix(const std::string& prefix, std::size_t* index = nullptr) {
    return WaitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, index);
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Waits for the process to end and for its output to be read; gives its
  // exit status, or 128 + signal, or -1 when it is still running after
  // `limit`.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (status_) return *status_;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int r;
      while ((r = ::poll(&p, 1, static_cast<int>(limit.count() * 1000))) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
      if (r == 0) return -1;
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Its last lines may still be in the pipe: wait for the end of the
    // output (bounded, since a child of the child may hold the pipe open).
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return eof_; });
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool eof_ = false;                // guarded by mu_
};

// An X server of its own for one test, on a free display.
class Xvfb {
 public:
  Xvfb() : server_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}) {
    if (auto n = server_.WaitForLine([](const std::string& l) { return !l.empty(); })) display_ = ":" + *n;
  }
  ~Xvfb() {
    server_.Signal(SIGTERM);
    server_.Wait();
  }
  const std::string& Display() const { return display_; }

 private:
  ChildProcess server_;
  std::string display_;
};

}  // namespace orv::testing
