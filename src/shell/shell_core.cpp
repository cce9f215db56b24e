/*
 * Holds the shell's platform-independent core: asset lookup, the http(s) address check, the
 * calling convention that turns a bound method's result into a status code and text, a small
 * worker pool, and the web UI's run loop. RunShellWith claims the single-instance lock first; when
 * another instance holds it, it prints that instance's reply and returns. Otherwise it runs the
 * window backend if one opens a display, else the web UI, where WebShell ties the server to the
 * hooks and blocks until End is called by an accepted Quit or a quit signal.
 */
#include "shell/shell_core.h"

#include <cctype>
#include <cstdio>

#include "shell/browser.h"
#include "shell/webui.h"

namespace orv::shell {

const Asset* FindAsset(Assets assets, std::string_view path) {
  for (const auto& a : assets)
    if (a.path == path && !a.path.empty()) return &a;
  return nullptr;
}

bool IsWebAddress(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string head = lower(url.substr(0, 8));
  return (head.starts_with("https://") && url.size() > 8) || (head.starts_with("http://") && url.size() > 7);
}

std::string DumpJson(const nlohmann::json& value) {
  // Compact output with non-ASCII escaped; invalid UTF-8 is replaced instead of throwing.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

CallOutcome CallBindingWithBody(const Bindings& bindings, std::string_view method, std::string_view argsJson) {
  // The method is checked before the body is parsed, so an unknown method gives 404 even with a
  // malformed body.
  if (bindings.find(method) == bindings.end()) return {404, "unknown method: " + std::string(method)};
  // No body at all counts as no arguments.
  nlohmann::json args = nlohmann::json::array();
  if (argsJson.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    // Parsing does not throw; invalid JSON comes back discarded. Valid JSON that is not an array
    // passes here and gets its 400 from CallBinding.
    args = nlohmann::json::parse(argsJson, nullptr, false);
    if (args.is_discarded()) return {400, "arguments must be a JSON array"};
  }
  return CallBinding(bindings, method, args);
}

CallOutcome CallBinding(const Bindings& bindings, std::string_view method, const nlohmann::json& args) {
  auto it = bindings.find(method);
  // A name bound to an empty function is reported as unknown too.
  if (it == bindings.end() || !it->second) return {404, "unknown method: " + std::string(method)};
  if (!args.is_array()) return {400, "arguments must be a JSON array"};
  try {
    auto result = it->second(args);
    if (!result) return {400, result.error().message};
    return {200, DumpJson(*result)};
  } catch (const nlohmann::json::exception& e) {
    // A method reading an argument of the wrong type.
    return {400, std::string("arguments do not fit: ") + e.what()};
  } catch (const std::exception& e) {
    // Any other exception becomes a 500 carrying its text.
    return {500, std::string("internal error: ") + e.what()};
  }
}

WorkerPool::WorkerPool(int threads) {
  // Each jthread passes its own stop token to work, which Stop requests.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this](std::stop_token st) { work(st); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> task) {
  {
    MutexLock lk(mu_);
    // After Stop, submitted tasks are dropped without notice.
    if (stopped_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  {
    MutexLock lk(mu_);
    stopped_ = true;
    // Queued tasks are discarded; tasks already running finish.
    tasks_.clear();
  }
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  // Destroying the jthreads joins them, so Stop waits for running tasks to return.
  threads_.clear();  // joins
}

void WorkerPool::work(std::stop_token stop) {
  while (true) {
    std::function<void()> task;
    {
      MutexLock lk(mu_);
      // The wait returns false once stop is requested and the queue is empty, which Stop ensures
      // by clearing it first.
      if (!cv_.wait(lk, stop, [&]() REQUIRES(mu_) { return !tasks_.empty(); })) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs outside the lock, so other workers can take tasks at the same time.
    task();
  }
}

namespace {

class NoTray final : public Tray {
 public:
  void Quit() override {}
  bool Shown() const override { return false; }
};

// The shell of the web UI: events go to the event streams, window calls do
// nothing, and the program ends when Quit is let through or on a signal.
class WebShell final : public Shell {
 public:
  WebShell(WebUIServer& server, const ShellHooks& hooks) : server_(server), hooks_(hooks) {}

  void Emit(const std::string& event, const nlohmann::json& payload) override { server_.Emit(event, payload); }
  void EmitSticky(const std::string& event, const nlohmann::json& payload) override {
    server_.EmitSticky(event, payload);
  }
  void ClearSticky(const std::string& event) override { server_.ClearSticky(event); }
  void Show() override {}
  void Hide() override {}
  void Minimise() override {}
  void Unminimise() override {}
  void SetAlwaysOnTop(bool) override {}
  void Quit() override {
    // A true answer from the hook keeps the web UI running.
    if (hooks_.beforeClose && hooks_.beforeClose()) return;
    End();
  }
  void OpenURL(const std::string& url) override {
    // Anything but an http(s) address is ignored, and the open's result is discarded.
    if (IsWebAddress(url)) (void)shell::OpenURL(url);
  }
  std::shared_ptr<Tray> StartTray(TrayMenu) override { return std::make_shared<NoTray>(); }
  std::string WebUIAddress() const override { return server_.Address(); }
  std::string NewWebUIAddress() override { return server_.NewAddress(); }

  void End() {
    // Notified under the lock: the waiter destroys this shell soon after.
    MutexLock lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void WaitForEnd() {
    MutexLock lk(mu_);
    // The predicate guards against spurious wakeups and against End having run before the wait
    // began.
    cv_.wait(lk, [&]() REQUIRES(mu_) { return ended_; });
  }

 private:
  WebUIServer& server_;
  const ShellHooks& hooks_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool ended_ GUARDED_BY(mu_) = false;
};

Result<void> runWebUI(const ShellOptions& options, const Bindings& bindings, const ShellHooks& hooks,
                      InstanceLock& lock, WebUILimits limits) {
  auto server = WebUIServer::Bind(options.assets, bindings, options.webUIPort, limits, hooks.log);
  if (!server) return std::unexpected(server.error());
  WebShell shell(**server, hooks);
  // A signal calls End directly, so beforeClose is not asked.
  QuitSignals signals([&shell] { shell.End(); });
  if (hooks.startup) hooks.startup(shell);
  (*server)->Start();
  // The printed address opens the page once, whenever that is (the user
  // reads it from the terminal); each later start prints a fresh one.
  std::string line = "Web UI: " + (*server)->NewAddress();
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  // Each later start is answered with a fresh one-time code, built on the serving thread.
  lock.Serve(hooks.secondInstance, [&server] { return "Web UI: " + (*server)->NewAddress(); });
  shell.WaitForEnd();
  // Later starts stop being answered before the shutdown hook runs; the server stops last, so the
  // hook's Emit calls still reach it.
  lock.StopServing();
  if (hooks.shutdown) hooks.shutdown();
  (*server)->Stop();
  return {};
}

}  // namespace

Result<ShellExit> RunShellWith(const ShellOptions& options, Bindings bindings, ShellHooks hooks,
                               const std::function<WindowBackend*()>& windowFactory, WebUILimits limits) {
  auto claim = ClaimInstance(options.runtimeDir, options.singleInstanceId);
  if (!claim) return std::unexpected(claim.error());
  if (!claim->lock) {
    // A window instance answers an empty line, and nothing is printed for it.
    if (!claim->otherReply.empty()) {
      std::fprintf(stdout, "%s\n", claim->otherReply.c_str());
      std::fflush(stdout);
    }
    return ShellExit::AlreadyRunning;
  }
  // The warning is only printed; the instance runs on holding the mutex alone.
  if (!claim->warning.empty()) std::fprintf(stderr, "%s\n", claim->warning.c_str());
  Result<void> ran;
  // The factory is called only when set and the web UI is not forced; a backend that cannot open a
  // display falls back to the web UI.
  WindowBackend* window = !options.forceWebUI && windowFactory ? windowFactory() : nullptr;
  if (window != nullptr && window->OpenDisplay())
    ran = window->Run(options, bindings, hooks, *claim->lock);
  else
    ran = runWebUI(options, bindings, hooks, *claim->lock, limits);
  if (!ran) return std::unexpected(ran.error());
  return ShellExit::Quit;
}

}  // namespace orv::shell
