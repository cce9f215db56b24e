// The desktop shell of Windows. The page is served by the web UI on loopback
// (the same protocol, key and Host/Origin checks as everywhere) and shown in
// an app window of the system's Edge (msedge.exe --app=<address>, found
// through the registry's App Paths, with a profile of the program's own so
// that the process started is the window's), or in the default browser when
// Edge is absent. The address handed over carries a one-time code that
// expires soon, never the page's key: any program can read a command line,
// and the browser keeps the addresses it opened. Each opening of the window
// gets a fresh code. A notification-area icon (Shell_NotifyIconW) carries the
// tray menu. Closing the app window asks the before-close hook: the program
// stays in the tray or ends. The program is a GUI program: its output goes to
// the console it was started from, when there is one.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/utf16_win.h"
#include "shell/browser.h"
#include "shell/shell_core.h"
#include "shell/shell_win.h"
#include "shell/startup.h"
#include "shell/webui.h"

namespace orv::shell {
namespace {

constexpr wchar_t kTrayClass[] = L"OrvaneMarketTrayWindow";
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kTrayQuit = WM_APP + 2;
constexpr UINT kTrayId = 1;
// A window process that ends this soon after its start handed the window to
// an Edge that already ran: that end is no close.
constexpr auto kHandOver = std::chrono::seconds(2);
constexpr DWORD kCloseWaitMs = 3000;

// ---- The app window -------------------------------------------------------------

std::wstring localAppData() {
  wchar_t* path = nullptr;
  std::wstring out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &path)) && path != nullptr) {
    out = path;
  }
  ::CoTaskMemFree(path);
  return out;
}

// A command-line argument as CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

struct WindowSearch {
  DWORD pid;
  std::vector<HWND> found;
};

// The top-level windows of a process.
std::vector<HWND> windowsOf(DWORD pid) {
  WindowSearch search{pid, {}};
  ::EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<WindowSearch*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        if (owner == s->pid && ::GetWindow(hwnd, GW_OWNER) == nullptr) s->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The page in a window of its own: an Edge app window whose process is
// watched, or a tab of the default browser, which is not.
class AppWindow {
 public:
  // `address` gives a fresh address each time the window opens; `trust`
  // tells the server which process is the window's browser (true once it
  // runs, false before its handle is let go), whose children it lets in.
  AppWindow(std::wstring program, std::wstring profileDir, std::function<std::string()> address, int width, int height,
            std::function<void()> onClosed, std::function<void(DWORD pid, bool trusted)> trust)
      : program_(std::move(program)),
        profileDir_(std::move(profileDir)),
        address_(std::move(address)),
        width_(width),
        height_(height),
        onClosed_(std::move(onClosed)),
        trust_(std::move(trust)) {}
  ~AppWindow() { Close(); }

  // Shows the window: brings a running one forward, else opens it.
  void Show() {
    std::unique_lock lk(mu_);
    if (process_ != nullptr && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      const DWORD pid = ::GetProcessId(process_);
      lk.unlock();
      ::AllowSetForegroundWindow(pid);
      for (HWND w : windowsOf(pid)) {
        if (!::IsWindowVisible(w) && ::GetWindowTextLengthW(w) == 0) continue;
        ::ShowWindow(w, ::IsIconic(w) ? SW_RESTORE : SW_SHOW);
        ::SetForegroundWindow(w);
      }
      return;
    }
    open(lk);
  }

  void Hide() { forEachWindow([](HWND w) { ::ShowWindow(w, SW_HIDE); }); }
  void Minimise() { forEachWindow([](HWND w) { ::ShowWindow(w, SW_MINIMIZE); }); }
  void Unminimise() {
    forEachWindow([](HWND w) {
      if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
    });
  }
  void SetAlwaysOnTop(bool on) {
    forEachWindow([on](HWND w) {
      ::SetWindowPos(w, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    });
  }

  // Closes the window for good (the program ends): asked politely, then
  // ended. Its end is no user's close.
  void Close() {
    HANDLE process = nullptr;
    std::jthread watcher;
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      process = process_;
      process_ = nullptr;
      watcher = std::move(watcher_);
    }
    if (process != nullptr) {
      for (HWND w : windowsOf(::GetProcessId(process))) ::PostMessageW(w, WM_CLOSE, 0, 0);
      if (::WaitForSingleObject(process, kCloseWaitMs) == WAIT_TIMEOUT) ::TerminateProcess(process, 0);
    }
    if (watcher.joinable()) watcher.join();
    if (process != nullptr) {
      trust_(::GetProcessId(process), false);
      ::CloseHandle(process);
    }
  }

 private:
  template <class F>
  void forEachWindow(F f) {
    DWORD pid = 0;
    {
      std::lock_guard lk(mu_);
      if (process_ == nullptr) return;
      pid = ::GetProcessId(process_);
    }
    for (HWND w : windowsOf(pid)) f(w);
  }

  void open(std::unique_lock<std::mutex>& lk) {
    if (closing_) return;
    const std::string address = address_();
    if (program_.empty()) {
      lk.unlock();
      (void)OpenURL(address);  // the default browser; its closing is not seen
      return;
    }
    if (process_ != nullptr) {
      // The last window ended: its watcher is done with it.
      std::jthread old = std::move(watcher_);
      HANDLE done = process_;
      process_ = nullptr;
      lk.unlock();
      if (old.joinable()) old.join();
      trust_(::GetProcessId(done), false);
      ::CloseHandle(done);
      lk.lock();
    }
    std::wstring cmd = quoteArg(program_) + L" --app=" + quoteArg(win::Widen(address)) + L" --window-size=" +
                       std::to_wstring(width_) + L"," + std::to_wstring(height_) + L" --no-first-run";
    if (!profileDir_.empty()) cmd += L" --user-data-dir=" + quoteArg(profileDir_);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program_.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      lk.unlock();
      (void)OpenURL(address);
      return;
    }
    ::CloseHandle(pi.hThread);
    trust_(pi.dwProcessId, true);
    process_ = pi.hProcess;
    HANDLE watched = pi.hProcess;
    const auto started = std::chrono::steady_clock::now();
    watcher_ = std::jthread([this, watched, started] {
      ::WaitForSingleObject(watched, INFINITE);
      bool closedByUser = false;
      {
        std::lock_guard lk(mu_);
        closedByUser = !closing_ && process_ == watched && std::chrono::steady_clock::now() - started >= kHandOver;
      }
      if (closedByUser && onClosed_) onClosed_();
    });
  }

  const std::wstring program_;
  const std::wstring profileDir_;
  const std::function<std::string()> address_;
  const int width_, height_;
  const std::function<void()> onClosed_;
  const std::function<void(DWORD, bool)> trust_;

  std::mutex mu_;
  HANDLE process_ = nullptr;  // guarded by mu_: the window's process, while it may run
  std::jthread watcher_;      // guarded by mu_: waits for process_ to end
  bool closing_ = false;      // guarded by mu_: the program ends
};

// ---- The notification-area icon ---------------------------------------------------

class Win32Tray final : public Tray {
 public:
  explicit Win32Tray(TrayMenu menu) : menu_(std::move(menu)), actions_(1) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::jthread([this, &ready] { run(ready); });
    started.wait();
  }
  ~Win32Tray() override { Quit(); }

  void Quit() override {
    std::call_once(quitOnce_, [this] {
      if (hwnd_ != nullptr) ::PostMessageW(hwnd_, kTrayQuit, 0, 0);
      if (thread_.joinable()) thread_.join();
      actions_.Stop();
    });
  }

  bool Shown() const override { return shown_.load(); }

 private:
  void run(std::promise<void>& ready) {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32Tray::proc;
    wc.hInstance = inst;
    wc.lpszClassName = kTrayClass;
    ::RegisterClassExW(&wc);  // a second tray finds it registered
    hwnd_ = ::CreateWindowExW(0, kTrayClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
    if (hwnd_ == nullptr) {
      ready.set_value();
      return;
    }
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    addIcon();
    ready.set_value();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    NOTIFYICONDATAW nid = iconData();
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    shown_.store(false);
    ::DestroyWindow(hwnd_);
  }

  NOTIFYICONDATAW iconData() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayId;
    return nid;
  }

  void addIcon() {
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (nid.hIcon == nullptr) nid.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    const std::wstring tip = win::Widen(menu_.tooltip).substr(0, std::size(nid.szTip) - 1);
    std::copy(tip.begin(), tip.end(), nid.szTip);
    shown_.store(::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE);
  }

  void showMenu() {
    HMENU m = ::CreatePopupMenu();
    for (std::size_t i = 0; i < menu_.items.size(); ++i) {
      const auto& item = menu_.items[i];
      if (item.separator) {
        ::AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
      } else {
        ::AppendMenuW(m, MF_STRING, i + 1, win::Widen(item.label).c_str());
      }
    }
    POINT pt;
    ::GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only if the window is
    // in front.
    ::SetForegroundWindow(hwnd_);
    const UINT chosen = ::TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr);
    ::PostMessageW(hwnd_, WM_NULL, 0, 0);
    ::DestroyMenu(m);
    if (chosen > 0) run(static_cast<std::size_t>(chosen - 1));
  }

  // Actions run on a worker thread: one may end the program, which then
  // removes this icon.
  void run(std::size_t index) {
    if (index >= menu_.items.size() || !menu_.items[index].action) return;
    actions_.Submit(menu_.items[index].action);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kTrayMessage) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
          run(static_cast<std::size_t>(menu_.activateItem));
          return 0;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu();
          return 0;
      }
      return 0;
    }
    if (msg == WM_COMMAND) {
      // A menu item by its number (what the menu itself gives as well).
      if (LOWORD(wp) > 0) run(static_cast<std::size_t>(LOWORD(wp) - 1));
      return 0;
    }
    if (msg == kTrayQuit) {
      ::PostQuitMessage(0);
      return 0;
    }
    if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
      // Explorer restarted: the icon is added again.
      addIcon();
      return 0;
    }
    return ::DefWindowProcW(hwnd_, msg, wp, lp);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32Tray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
  }

  const TrayMenu menu_;
  WorkerPool actions_;
  HWND hwnd_ = nullptr;  // the tray thread's; set before the constructor returns
  UINT taskbarCreated_ = 0;
  std::atomic<bool> shown_{false};
  std::once_flag quitOnce_;
  std::jthread thread_;
};

// ---- The shell --------------------------------------------------------------------

class WinShell final : public Shell {
 public:
  WinShell(WebUIServer& server, const ShellHooks& hooks, AppWindow* window)
      : server_(server), hooks_(hooks), window_(window) {}

  void Emit(const std::string& event, const nlohmann::json& payload) override { server_.Emit(event, payload); }
  void EmitSticky(const std::string& event, const nlohmann::json& payload) override {
    server_.EmitSticky(event, payload);
  }
  void ClearSticky(const std::string& event) override { server_.ClearSticky(event); }

  void Show() override {
    if (window_ == nullptr) return;
    if (!started_.load()) {
      hiddenAtStart_.store(false);
      return;
    }
    window_->Show();
  }
  void Hide() override {
    if (window_ == nullptr) return;
    if (!started_.load()) {
      hiddenAtStart_.store(true);
      return;
    }
    window_->Hide();
  }
  void Minimise() override {
    if (window_ != nullptr) window_->Minimise();
  }
  void Unminimise() override {
    if (window_ != nullptr) window_->Unminimise();
  }
  void SetAlwaysOnTop(bool on) override {
    if (window_ != nullptr) window_->SetAlwaysOnTop(on);
  }
  void Quit() override {
    if (hooks_.beforeClose && hooks_.beforeClose()) return;
    End();
  }
  void OpenURL(const std::string& url) override {
    if (IsWebAddress(url)) (void)shell::OpenURL(url);
  }
  std::shared_ptr<Tray> StartTray(TrayMenu menu) override {
    if (window_ == nullptr) return std::make_shared<NoTray>();
    return std::make_shared<Win32Tray>(std::move(menu));
  }
  std::string WebUIAddress() const override { return window_ == nullptr ? server_.Address() : std::string(); }
  std::string NewWebUIAddress() override { return window_ == nullptr ? server_.NewAddress() : std::string(); }

  // After the startup hook: the window opens unless the hook hid it.
  void Started() {
    started_.store(true);
    if (window_ != nullptr && !hiddenAtStart_.load()) window_->Show();
  }
  // The user closed the app window.
  void Closed() {
    if (hooks_.beforeClose && hooks_.beforeClose()) return;
    End();
  }
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void WaitForEnd() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
  }

 private:
  class NoTray final : public Tray {
   public:
    void Quit() override {}
    bool Shown() const override { return false; }
  };

  WebUIServer& server_;
  const ShellHooks& hooks_;
  AppWindow* const window_;  // null: the web UI alone
  std::atomic<bool> started_{false};
  std::atomic<bool> hiddenAtStart_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;  // guarded by mu_
};

// Serves the page and shows it in an app window, with a tray icon. (The web
// UI alone, --web-ui, runs as on every system.)
Result<void> runWindows(const ShellOptions& options, const Bindings& bindings, const ShellHooks& hooks,
                        InstanceLock& lock) {
  auto server = WebUIServer::Bind(options.assets, bindings, options.webUIPort, {}, hooks.log);
  if (!server) return std::unexpected(server.error());
  WinShell* shellRef = nullptr;
  std::unique_ptr<AppWindow> window;
  {
    std::wstring program = options.browserProgram.empty() ? FindAppPath(L"msedge.exe")
                                                          : win::Widen(options.browserProgram);
    std::wstring profile;
    if (!program.empty()) {
      const std::wstring base = localAppData();
      if (!base.empty()) {
        profile = base + L"\\" + win::Widen(options.singleInstanceId);
        ::CreateDirectoryW(profile.c_str(), nullptr);
        profile += L"\\window";
      }
    }
    WebUIServer* web = server->get();
    window = std::make_unique<AppWindow>(
        std::move(program), std::move(profile), [web] { return web->NewAddress(kBrowserCodeLifetime); }, options.width,
        options.height,
        [&shellRef] {
          if (shellRef != nullptr) shellRef->Closed();
        },
        [web](DWORD pid, bool trusted) {
          if (trusted)
            web->TrustChildrenOf(pid);
          else
            web->ForgetChildrenOf(pid);
        });
  }
  WinShell shell(**server, hooks, window.get());
  shellRef = &shell;
  QuitSignals signals([&shell] { shell.End(); });
  if (hooks.startup) hooks.startup(shell);
  (*server)->Start();
  shell.Started();
  lock.Serve(hooks.secondInstance, "");
  shell.WaitForEnd();
  lock.StopServing();
  if (hooks.shutdown) hooks.shutdown();
  if (window) window->Close();
  shellRef = nullptr;
  (*server)->Stop();
  return {};
}

class WinBackend final : public WindowBackend {
 public:
  bool OpenDisplay() override { return true; }
  Result<void> Run(const ShellOptions& options, const Bindings& bindings, const ShellHooks& hooks,
                   InstanceLock& lock) override {
    return runWindows(options, bindings, hooks, lock);
  }
};

}  // namespace

std::wstring FindAppPath(const std::wstring& exe) {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe;
  // The machine's entry only: the user's (HKCU) may be written by any
  // program of the user, whatever its integrity.
  wchar_t buf[2 * MAX_PATH] = {};
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return {};
  std::wstring path = buf;
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (!path.empty() && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return path;
  return {};
}

Result<ShellExit> RunShell(const ShellOptions& options, Bindings bindings, ShellHooks hooks) {
  AttachParentConsole();
  static WinBackend backend;
  return RunShellWith(options, std::move(bindings), std::move(hooks), [] { return &backend; });
}

}  // namespace orv::shell
