// The parts of the desktop shell that need no GTK: calling bound methods,
// the page's security policy, a small worker pool, the quit signals, and the
// run sequence that takes the single-instance lock and picks the window or the
// web UI. The GTK window plugs in as a WindowBackend.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "shell/instance.h"
#include "shell/shell.h"

namespace orv::shell {

// The page may run only its own scripts and styles, load https images (the
// avatars) and talk only to its own origin; no framing, plugins or forms.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https:; "
    "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

// Whether the shell opens this address in a browser: http and https only.
bool IsWebAddress(std::string_view url);

// JSON text safe to embed in a script: ASCII only, invalid UTF-8 replaced.
std::string DumpJson(const nlohmann::json& value);

// The outcome of one call from the page: 200 with the result's JSON, 404 for
// an unknown method, 400 when the arguments are not a JSON array or do not
// fit (the body is then the error text), 500 when the method failed in an
// unexpected way. The body form takes the arguments as JSON text (none at
// all: no arguments).
struct CallOutcome {
  int status = 200;
  std::string body;
};
CallOutcome CallBindingWithBody(const Bindings& bindings, std::string_view method, std::string_view argsJson);
CallOutcome CallBinding(const Bindings& bindings, std::string_view method, const nlohmann::json& args);

// Runs tasks on a few threads in the order given. Stop() drops tasks not yet
// started and joins the threads once the running ones have finished.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  void Stop();

 private:
  void work(std::stop_token stop);

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;
};

// While it lives, SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and the
// closing of the program's console) call onSignal (once per signal, on a
// thread of its own) instead of ending the process. One at a time.
class QuitSignals {
 public:
  explicit QuitSignals(std::function<void()> onSignal);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Calls onSignal (the signal's thread).
  void Deliver();

 private:
  std::function<void()> onSignal_;
  int wakeFd_ = -1;  // written by ~QuitSignals to end the watcher
  std::jthread watcher_;
};

// A window implementation. OpenDisplay is asked first; when it gives false
// the web UI runs instead. Run shows the window until the program ends, runs
// the shutdown hook and returns; it starts serving second starts on `lock`
// once the startup hook has run.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual bool OpenDisplay() = 0;
  virtual Result<void> Run(const ShellOptions& options, const Bindings& bindings, const ShellHooks& hooks,
                           InstanceLock& lock) = 0;
};

// Web-UI limits, small in tests.
struct WebUILimits {
  std::size_t queueEvents = 1024;           // events waiting for one client
  std::size_t queueBytes = 8 * 1024 * 1024;  // bytes waiting for one client
  int maxEventClients = 8;
  // A connection's request (line, headers and body) must arrive within this
  // time of its accept; until its head is in it holds no thread.
  std::chrono::milliseconds requestDeadline{3000};
  // What the one-time codes' lifetimes are measured on; null: the system's
  // clock.
  Clock* clock = nullptr;
};

// RunShell with the window given: `window` is asked for it once the lock is
// taken (null, or giving nullptr: the web UI).
Result<ShellExit> RunShellWith(const ShellOptions& options, Bindings bindings, ShellHooks hooks,
                               const std::function<WindowBackend*()>& window, WebUILimits limits = {});

}  // namespace orv::shell
