// The Windows shell: the web UI on Winsock (one-time codes, key, Host and
// Origin, the event stream, the peers it lets in), the single instance (named
// mutex and pipe), Edge found through App Paths and handed an address with a
// code that opens the page once, the program's first steps (library search,
// an elevated start), and the program itself started as a user would:
// --web-ui prints its address on standard output, a second start answers
// with a fresh one and exits 0, the page's "Open configuration folder" opens
// it, QuitApp ends it, and --help and --version answer.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/host.h"
#include "common/utf16_win.h"
#include "shell/frontend_assets.h"
#include "shell/instance.h"
#include "shell/process_user_win.h"
#include "shell/shell.h"
#include "shell/shell_win.h"
#include "shell/startup.h"
#include "shell/startup_win.h"
#include "shell/webui.h"
#include "support/temp_dir.h"

namespace orv::shell {
namespace {

using nlohmann::json;

std::filesystem::path selfPath() {
  wchar_t buf[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(buf);
}

// Reads the event stream until `want` arrives or the time is up.
bool waitForEvent(int port, const std::string& token, const std::string& want, WebUIServer& server,
                  const std::function<void()>& emit) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(10));
  std::string got;
  std::atomic<bool> emitted{false};
  std::thread emitter([&] {
    for (int i = 0; i < 100 && server.EventClients() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    emit();
    emitted = true;
  });
  cli.Get("/api/events?token=" + token, [&](const char* data, std::size_t len) {
    got.append(data, len);
    return got.find(want) == std::string::npos;
  });
  emitter.join();
  return got.find(want) != std::string::npos;
}

// The code of "http://127.0.0.1:<port>/#<code>" exchanged as the page does:
// the key, or empty when refused.
std::string exchangeCode(int port, const std::string& address) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Post("/session", {{"X-Orvane-Code", address.substr(address.find('#') + 1)}}, "", "text/plain");
  if (!res || res->status != 200) return {};
  return json::parse(res->body).value("token", "");
}

// 127.0.0.1:port, for raw sockets.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

TEST(WindowsWebUI, ServesThePageAndGuardsTheMethodsAndEvents) {
  Bindings bindings;
  bindings["Echo"] = [](const json& args) -> Result<json> { return args; };
  std::vector<std::string> logged;
  auto server =
      WebUIServer::Bind(FrontendAssets(), bindings, 0, {}, [&](const std::string& l) { logged.push_back(l); });
  ASSERT_TRUE(server.has_value()) << server.error().message;
  (*server)->Start();
  const int port = (*server)->Port();
  const std::string token = (*server)->Token();
  EXPECT_EQ((*server)->Address(), "http://127.0.0.1:" + std::to_string(port) + "/");

  httplib::Client cli("127.0.0.1", port);
  auto page = cli.Get("/");
  ASSERT_TRUE(page) << "the server answers a Windows client of this user";
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  // An address's code gives the key once.
  const std::string address = (*server)->NewAddress(kBrowserCodeLifetime);
  EXPECT_EQ(address.find(token), std::string::npos);
  EXPECT_EQ(exchangeCode(port, address), token);
  EXPECT_EQ(exchangeCode(port, address), "");
  ASSERT_EQ(logged.size(), 1u) << "a second use is logged";

  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"with the token", {{"X-Orvane-Token", token}}, 200},
      {"without a token", {}, 401},
      {"with another token", {{"X-Orvane-Token", std::string(token.size(), '0')}}, 401},
      {"from another origin", {{"X-Orvane-Token", token}, {"Origin", "http://evil.example"}}, 403},
      {"for another host", {{"X-Orvane-Token", token}, {"Host", "evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    auto res = cli.Post("/api/Echo", c.headers, "[1,\"two\"]", "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 200) EXPECT_EQ(res->body, "[1,\"two\"]");
  }

  EXPECT_TRUE(waitForEvent(port, token, "event: hello\ndata: {\"n\":1}", **server,
                           [&] { (*server)->Emit("hello", json{{"n", 1}}); }));
  httplib::Client noToken("127.0.0.1", port);
  auto refused = noToken.Get("/api/events?token=nope");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  (*server)->Stop();
}

// Clients that reset or close their connection right after connecting leave
// no owner in the system's table of connections: looking for their peers
// must not hold up anyone else's call.
TEST(WindowsWebUI, ConnectionsResetAtOnceHoldUpNoCall) {
  Bindings bindings;
  bindings["Echo"] = [](const json& args) -> Result<json> { return args; };
  auto server = WebUIServer::Bind(FrontendAssets(), bindings, 0);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  (*server)->Start();
  const int port = (*server)->Port();
  const std::string token = exchangeCode(port, (*server)->NewAddress());
  ASSERT_EQ(token.size(), 32u);

  sockaddr_in addr = loopback(port);
  for (int i = 0; i < 40; ++i) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (i % 2 == 0) {
      linger reset{1, 0};
      ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    }
    ::closesocket(s);
  }
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(30));
  const auto start = std::chrono::steady_clock::now();
  auto res = cli.Post("/api/Echo", {{"X-Orvane-Token", token}}, "[1]", "application/json");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[1]");
  // Milliseconds when no lookup waits; two seconds leave room for Wine on a
  // loaded machine (waiting a fifth of a second for each closed one took
  // four).
  EXPECT_LT(took, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  (*server)->Stop();
}

// Bodies trickling in where none is read (POST /x, GET /) are refused at
// once: forty of them leave the keyed calls their answers.
TEST(WindowsWebUI, SlowBodiesWithoutTheKeyHoldNoThread) {
  Bindings bindings;
  bindings["Echo"] = [](const json& args) -> Result<json> { return args; };
  auto server =
      WebUIServer::Bind(FrontendAssets(), bindings, 0, WebUILimits{.requestDeadline = std::chrono::seconds(60)});
  ASSERT_TRUE(server.has_value()) << server.error().message;
  (*server)->Start();
  const int port = (*server)->Port();
  const std::string token = exchangeCode(port, (*server)->NewAddress());
  ASSERT_EQ(token.size(), 32u);

  sockaddr_in addr = loopback(port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<SOCKET> slow;
  for (int i = 0; i < 40; ++i) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head =
        std::string(i % 2 ? "GET / " : "POST /x ") + "HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n[";
    ::send(s, head.data(), static_cast<int>(head.size()), 0);
    slow.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (SOCKET s : slow) ::send(s, "1", 1, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 3; ++i) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(std::chrono::seconds(10));
    const auto start = std::chrono::steady_clock::now();
    auto res = cli.Post("/api/Echo", {{"X-Orvane-Token", token}}, "[1]", "application/json");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(res) << "call " << i;
    if (res) EXPECT_EQ(res->body, "[1]");
    // Milliseconds when nothing holds the workers; a second leaves room for
    // Wine on a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(1)) << "call " << i;
  }
  stop = true;
  trickle.join();
  for (SOCKET s : slow) ::closesocket(s);
  (*server)->Stop();
}

// What decides whether a peer may talk to the web UI: its integrity level
// against this program's, and whether the app window's browser started it.
TEST(WindowsPeers, IntegrityLevelsAndParentsAreRead) {
  const DWORD self = ::GetCurrentProcessId();
  const auto level = ProcessIntegrity(self);
  ASSERT_TRUE(level.has_value()) << "this process's integrity level";
  EXPECT_GE(*level, static_cast<DWORD>(SECURITY_MANDATORY_LOW_RID));
  EXPECT_TRUE(IntegrityAtLeastThisProcess(self));

  // A child, held before it runs.
  const auto exe = selfPath();
  std::wstring cmd = L"\"" + exe.wstring() + L"\" --gtest_list_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
  EXPECT_TRUE(IsChildOf(pi.dwProcessId, self));
  EXPECT_FALSE(IsChildOf(self, pi.dwProcessId));
  EXPECT_FALSE(IsChildOf(pi.dwProcessId, pi.dwProcessId));
  EXPECT_EQ(ProcessIntegrity(pi.dwProcessId), level) << "a child runs at its parent's level";
  EXPECT_TRUE(IntegrityAtLeastThisProcess(pi.dwProcessId));
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_FALSE(IsChildOf(pi.dwProcessId, self)) << "a process that ended is nobody's child";
}

TEST(WindowsInstance, ALaterStartAsksTheRunningOneAndGetsItsAnswer) {
  testing::TempDir dir;
  const std::string id = "orvane-test-instance";
  auto first = ClaimInstance(dir.path().string(), id);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_NE(first->lock, nullptr);
  std::atomic<int> shown{0};
  first->lock->Serve([&] { ++shown; }, "Web UI: http://127.0.0.1:1/#abc");

  for (int i = 1; i <= 2; ++i) {
    auto later = ClaimInstance(dir.path().string(), id);
    ASSERT_TRUE(later.has_value()) << later.error().message;
    EXPECT_EQ(later->lock, nullptr);
    EXPECT_EQ(later->otherReply, "Web UI: http://127.0.0.1:1/#abc");
    EXPECT_EQ(shown.load(), i);
  }

  testing::TempDir otherDir;
  auto other = ClaimInstance(otherDir.path().string(), id);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->lock, nullptr) << "another lock name is another instance";

  first->lock.reset();
  auto next = ClaimInstance(dir.path().string(), id);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_NE(next->lock, nullptr) << "the lock comes free when its instance ends";
}

// The pipe's name is the lock's id and the user's SID, which every user can
// read: another one may make a pipe of that name first. The mutex is the
// lock all the same; the start runs without the "show" channel and says so.
TEST(WindowsInstance, APipeTakenFirstLeavesTheLockWithoutItsShowChannel) {
  const std::string id = "orvane-test-taken-" + std::to_string(::GetCurrentProcessId());
  const std::wstring name = L"\\\\.\\pipe\\" + win::Widen(id + "-" + ThisUserSid());
  HANDLE taken = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(taken, INVALID_HANDLE_VALUE);
  auto first = ClaimInstance("", id);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_NE(first->lock, nullptr) << "the mutex is the lock";
  EXPECT_NE(first->warning.find("single-instance pipe"), std::string::npos) << first->warning;
  first->lock->Serve([] {}, "");
  first->lock->StopServing();
  ::CloseHandle(taken);

  testing::TempDir dir;
  auto usual = ClaimInstance(dir.path().string(), id);
  ASSERT_TRUE(usual.has_value()) << usual.error().message;
  EXPECT_EQ(usual->warning, "") << "a pipe of its own: no warning";
}

// The machine's App Paths only: the user's may be written by any program of
// the user, whatever its integrity (a way to have an elevated start run it).
TEST(WindowsShell, FindsTheBrowserThroughTheMachinesAppPathsOnly) {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\orvane-test-browser.exe";
  auto setPath = [&](HKEY root, const std::wstring& value) {
    HKEY k = nullptr;
    if (::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS)
      return false;
    ::RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(k);
    return true;
  };
  EXPECT_EQ(FindAppPath(L"orvane-test-browser.exe"), L"");
  const std::wstring self = selfPath().wstring();
  ASSERT_TRUE(setPath(HKEY_CURRENT_USER, L"\"" + self + L"\""));
  EXPECT_EQ(FindAppPath(L"orvane-test-browser.exe"), L"") << "the user's entry is not read";
  ::RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
  if (!setPath(HKEY_LOCAL_MACHINE, L"\"" + self + L"\"")) GTEST_SKIP() << "the machine's registry is not writable here";
  EXPECT_EQ(FindAppPath(L"orvane-test-browser.exe"), self);
  setPath(HKEY_LOCAL_MACHINE, self + L".missing");
  EXPECT_EQ(FindAppPath(L"orvane-test-browser.exe"), L"") << "a registered file that is gone is no browser";
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
}

std::string readFile(const std::filesystem::path& p) {
  std::string out;
  if (FILE* f = ::_wfopen(p.c_str(), L"rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The address after --app= on the n-th line of the browser's launches.
std::string appAddress(const std::string& launches, int n) {
  std::size_t pos = 0;
  for (int i = 0; i < n && pos != std::string::npos; ++i) {
    pos = launches.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return {};
  const std::string line = launches.substr(pos, launches.find('\n', pos) - pos);
  const std::size_t at = line.find("--app=\"");
  if (at == std::string::npos) return {};
  const std::size_t from = at + 7;
  return line.substr(from, line.find('"', from) - from);
}

template <class F>
bool eventually(F f, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

// The shell as the user meets it: the page opens in the app window; closing
// that window leaves the program in the tray; the tray's Show opens it again
// and its Quit ends the program, closing the window. (A stand-in for Edge
// notes each start; the tray's menu is driven through its window.)
TEST(WindowsShell, TheAppWindowClosesToTheTrayAndTheTrayShowsAndQuits) {
  testing::TempDir lockDir;
  ShellOptions options;
  options.title = "test";
  options.width = 800;
  options.height = 600;
  options.assets = FrontendAssets();
  options.singleInstanceId = "orvane-test-window-" + std::to_string(::GetCurrentProcessId());
  options.runtimeDir = lockDir.path().string();
  options.browserProgram = (selfPath().parent_path() / "fake_browser.exe").string();
  const auto profile = std::filesystem::path(win::Widen(host::UserConfigDir())).parent_path() / "Local" /
                       win::Widen(options.singleInstanceId) / "window";
  std::filesystem::remove_all(profile.parent_path());

  Shell* shell = nullptr;
  std::atomic<bool> quitting{false};
  std::atomic<int> closesAsked{0}, shutdowns{0};
  ShellHooks hooks;
  hooks.startup = [&](Shell& s) {
    shell = &s;
    TrayMenu menu;
    menu.tooltip = "test";
    menu.items.push_back({"Show", "", [&] { shell->Show(); }, false});
    menu.items.push_back({"", "", {}, true});
    menu.items.push_back({"Quit", "", [&] {
                            quitting = true;
                            shell->Quit();
                          }, false});
    static std::shared_ptr<Tray> tray;
    tray = s.StartTray(std::move(menu));
  };
  hooks.beforeClose = [&] {
    ++closesAsked;
    return !quitting.load();  // closing to the tray
  };
  hooks.shutdown = [&] { ++shutdowns; };
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    auto r = RunShell(options, {}, hooks);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    ended = true;
  });

  const auto launches = profile / "launches.txt";
  ASSERT_TRUE(eventually([&] { return lines(readFile(launches)) == 1; })) << "the page opens in an app window";
  EXPECT_NE(readFile(launches).find("--app=\"http://127.0.0.1:"), std::string::npos) << readFile(launches);
  // Its address carries a code that opens the page once, never the key.
  const std::string firstAddress = appAddress(readFile(launches), 0);
  ASSERT_FALSE(firstAddress.empty()) << readFile(launches);
  const int port = std::stoi(firstAddress.substr(17));
  const std::string key = exchangeCode(port, firstAddress);
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(readFile(launches).find(key), std::string::npos);
  EXPECT_EQ(exchangeCode(port, firstAddress), "") << "a code opens the page once";
  HWND page = nullptr;
  ASSERT_TRUE(eventually([&] { return (page = ::FindWindowW(L"OrvaneFakeAppWindow", nullptr)) != nullptr; }));
  // A window that ends at once handed itself to a running browser: the user
  // closes this one a little later.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ::PostMessageW(page, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return closesAsked.load() == 1; })) << "closing the window asks the hook";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ended.load()) << "the program stays in the tray";

  HWND tray = ::FindWindowW(L"OrvaneMarketTrayWindow", nullptr);
  ASSERT_NE(tray, nullptr);
  ::PostMessageW(tray, WM_COMMAND, 1, 0);  // Show
  ASSERT_TRUE(eventually([&] { return lines(readFile(launches)) == 2; })) << "Show opens the window again";
  ASSERT_TRUE(eventually([&] { return ::FindWindowW(L"OrvaneFakeAppWindow", nullptr) != nullptr; }));
  // With a code of its own.
  const std::string secondAddress = appAddress(readFile(launches), 1);
  EXPECT_NE(secondAddress, firstAddress);
  EXPECT_EQ(exchangeCode(port, secondAddress), key);
  EXPECT_EQ(readFile(launches).find(key), std::string::npos);

  ::PostMessageW(tray, WM_COMMAND, 3, 0);  // Quit
  ASSERT_TRUE(eventually([&] { return ended.load(); })) << "Quit ends the program";
  runner.join();
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_TRUE(eventually([&] { return ::FindWindowW(L"OrvaneFakeAppWindow", nullptr) == nullptr; }))
      << "the app window goes with the program";
  std::filesystem::remove_all(profile.parent_path());
}

// After RestrictLibrarySearch, a library dropped beside the program is not
// found by its bare name (it was before); the system's still are.
TEST(WindowsStartup, LibrariesByNameComeFromSystem32Only) {
  const auto dir = selfPath().parent_path();
  const std::wstring name = L"orvane-planted-" + std::to_wstring(::GetCurrentProcessId()) + L".dll";
  std::error_code ec;
  std::filesystem::copy_file(dir / L"planted" / L"wpcap.dll", dir / name, ec);
  ASSERT_FALSE(ec) << ec.message();
  HMODULE before = ::LoadLibraryW(name.c_str());
  EXPECT_NE(before, nullptr) << "the system's usual search looks beside the program";
  if (before != nullptr) ::FreeLibrary(before);

  RestrictLibrarySearch();
  HMODULE after = ::LoadLibraryW(name.c_str());
  EXPECT_EQ(after, nullptr) << "found beside the program";
  if (after != nullptr) ::FreeLibrary(after);
  HMODULE system = ::LoadLibraryW(L"winhttp.dll");
  EXPECT_NE(system, nullptr);
  if (system != nullptr) ::FreeLibrary(system);
  std::filesystem::remove(dir / name, ec);
}

// An elevated start (the installer's "Run", "Run as administrator") hands
// over to the user at the desktop, or stops. Wine runs every program
// elevated, the desktop's shell too: the program then runs on (as it does
// in the program's tests below).
TEST(WindowsStartup, AnElevatedStartHandsOverToTheDesktopsUserOrStops) {
  using enum DesktopShell;
  struct Case {
    StartRights rights;
    ElevatedStart want;
    const char* why;
  };
  const Case cases[] = {
      {{false, false, NotElevated, false}, ElevatedStart::Run, "not elevated"},
      {{false, false, Missing, true}, ElevatedStart::Run, "not elevated, in a console"},
      {{true, false, NotElevated, false}, ElevatedStart::Run, "no sign-in without elevation (UAC off)"},
      {{true, true, NotElevated, false}, ElevatedStart::StartAgain, "the installer's Run"},
      {{true, true, NotElevated, true}, ElevatedStart::Refuse, "--web-ui: a new start would have no console"},
      {{true, true, Missing, false}, ElevatedStart::Refuse, "no desktop shell to start it through"},
      {{true, true, Elevated, false}, ElevatedStart::Run, "the desktop runs elevated: a new start would be too"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideElevatedStart(c.rights), c.want) << c.why;
}

// The desktop's shell starts a program (the stand-in browser) as its own.
TEST(WindowsStartup, TheDesktopsShellStartsTheProgram) {
  testing::TempDir dir;
  const auto profile = dir.path() / "profile";
  auto started = StartThroughDesktopShell((selfPath().parent_path() / "fake_browser.exe").wstring(),
                                          L"--user-data-dir=\"" + profile.wstring() + L"\" --from-shell");
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const auto launches = profile / "launches.txt";
  ASSERT_TRUE(eventually([&] { return lines(readFile(launches)) == 1; })) << "nothing started";
  EXPECT_NE(readFile(launches).find("--from-shell"), std::string::npos) << readFile(launches);
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] { return (window = ::FindWindowW(L"OrvaneFakeAppWindow", nullptr)) != nullptr; }));
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return ::FindWindowW(L"OrvaneFakeAppWindow", nullptr) == nullptr; }));
}

// The program, its output read through a pipe.
class Program {
 public:
  explicit Program(const std::wstring& args) {
    const auto exe = selfPath().parent_path() / "orvane-dataclient-loopback.exe";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    ::CreatePipe(&read_, &write_, &sa, 0);
    ::SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_;
    si.hStdError = write_;
    si.hStdInput = nullptr;
    std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
    started_ = ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_) != 0;
    ::CloseHandle(write_);
    write_ = nullptr;
  }
  ~Program() {
    if (pi_.hProcess != nullptr) {
      if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi_.hProcess, 9);
      ::CloseHandle(pi_.hProcess);
      ::CloseHandle(pi_.hThread);
    }
    if (read_ != nullptr) ::CloseHandle(read_);
  }

  bool started() const { return started_; }
  // The first line of its output.
  std::string Line() {
    std::string out;
    char c;
    DWORD n = 0;
    while (::ReadFile(read_, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
      if (c != '\r') out += c;
    }
    return out;
  }
  // The rest of its output, to its end.
  std::string Rest() {
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(read_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    std::erase(out, '\r');
    return out;
  }
  // Its exit status, or -1 when it still runs after `ms`.
  int Wait(DWORD ms) {
    if (::WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<int>(code);
  }

 private:
  HANDLE read_ = nullptr, write_ = nullptr;
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

TEST(WindowsProgram, ServesTheWebUIRunsOnceAndQuitsFromThePage) {
  Program first(L"--web-ui");
  ASSERT_TRUE(first.started());
  const std::string line = first.Line();
  ASSERT_TRUE(line.starts_with("Web UI: http://127.0.0.1:")) << line;
  const std::string address = line.substr(8);
  const int port = std::stoi(address.substr(17));
  const std::string token = exchangeCode(port, address);
  ASSERT_EQ(token.size(), 32u) << "the printed address's code gives the key";

  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(20));
  auto cfg = cli.Post("/api/GetConfig", {{"X-Orvane-Token", token}}, "[]", "application/json");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->status, 200);
  EXPECT_TRUE(json::parse(cfg->body).contains("closeToTray"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(win::Widen(host::UserConfigDir())) /
                                      "OrvaneMarketVoruViruva" / "data"))
      << "the data folder lies beside config.json in the roaming application data";
  // "Open configuration folder": Explorer shows the folder (under Wine, a
  // window titled with its name).
  auto opened = cli.Post("/api/OpenConfigFolder", {{"X-Orvane-Token", token}}, "[]", "application/json");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  HWND folder = nullptr;
  EXPECT_TRUE(eventually([&] { return (folder = ::FindWindowW(nullptr, L"OrvaneMarketVoruViruva")) != nullptr; }))
      << "the configuration folder did not open";
  if (folder != nullptr) ::PostMessageW(folder, WM_CLOSE, 0, 0);

  Program second(L"--web-ui");
  ASSERT_TRUE(second.started());
  const std::string again = second.Line();
  EXPECT_EQ(again.substr(0, again.find('#')), line.substr(0, line.find('#')))
      << "a second start answers with the running one's address";
  EXPECT_EQ(exchangeCode(port, again.substr(8)), token) << "with a fresh code";
  EXPECT_EQ(second.Wait(30000), 0);

  Program bad(L"--no-such-option");
  EXPECT_EQ(bad.Wait(30000), 2);

  auto quit = cli.Post("/api/QuitApp", {{"X-Orvane-Token", token}}, "[]", "application/json");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  EXPECT_EQ(first.Wait(60000), 0) << "QuitApp ends the program in order";
}

// --help and --version answer on standard output, as command-line programs
// do, and the program ends without starting.
TEST(WindowsProgram, AnswersHelpAndVersion) {
  Program help(L"--help");
  ASSERT_TRUE(help.started());
  const std::string text = help.Rest();
  EXPECT_EQ(help.Wait(30000), 0);
  EXPECT_TRUE(text.starts_with("usage: orvane-dataclient [--web-ui]")) << text;
  const std::string folder = host::UserConfigDir() + "\\OrvaneMarketVoruViruva";
  for (const std::string& want :
       {std::string("--web-ui"), std::string("--version"), "Configuration: " + folder + "\\config.json",
        "Data:          " + folder + "\\data"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  Program version(L"--version");
  ASSERT_TRUE(version.started());
  const std::string versionLine = version.Rest();
  EXPECT_TRUE(std::regex_match(versionLine, std::regex("orvane-dataclient [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << versionLine;
  EXPECT_EQ(version.Wait(30000), 0);
}

}  // namespace
}  // namespace orv::shell
