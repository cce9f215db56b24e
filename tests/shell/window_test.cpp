// The real shell in its own process, as a user meets it: the web UI on a
// machine without a display (also opened in headless Chromium), and the
// window under Xvfb with screenshots kept in the build folder. A second start
// shows the first and exits 0; SIGTERM and SIGINT end the program with 0; a
// crashed instance does not block the next start.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/child_process.h"
#include "support/fake_system_tray.h"  // last: Xlib macros

namespace orv::testing {
namespace {

namespace fs = std::filesystem;

const std::string kApp = SHELL_TESTAPP;
const std::string kShotDir = SHOT_DIR;
constexpr char kTitle[] = "Shell Test — Window";

bool onPath(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a command to its end and gives its output.
std::string run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  ChildProcess p(std::move(argv), std::move(env));
  p.Wait();
  std::string out;
  for (const auto& l : p.Lines()) out += l + "\n";
  return out;
}

// The environment of a machine without a display or session bus.
const std::vector<std::string> kHeadless = {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="};

std::vector<std::string> appArgs(const TempDir& runtime, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{kApp, "--runtime", runtime.path().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

int countPrefix(ChildProcess& p, const std::string& prefix) {
  int n = 0;
  for (const auto& l : p.Lines()) n += l.rfind(prefix, 0) == 0;
  return n;
}

bool hasLine(ChildProcess& p, const std::string& line) {
  for (const auto& l : p.Lines())
    if (l == line) return true;
  return false;
}

// Events sent through the program (from its command thread) reach both of
// the page's handlers in order, with their payloads intact. The page may
// still be connecting its event stream: probes go first until one arrives.
void expectEventsReachThePage(ChildProcess& app) {
  bool connected = false;
  for (int attempt = 0; attempt < 60 && !connected; ++attempt) {
    app.Send(R"(emit ping {"n":-1,"probe":true})");
    connected = app.WaitForLine([](const std::string& l) { return l.find("\"probe\":true") != std::string::npos; },
                                nullptr, std::chrono::seconds(1))
                    .has_value();
  }
  ASSERT_TRUE(connected) << "no event reached the page";
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) app.Send("emit ping {\"n\":" + std::to_string(i) + "}");
  app.Send("emit ping {\"n\":" + std::to_string(kEvents) + ",\"last\":true,\"text\":\"<b>ü</b>\\u2028\"}");
  ASSERT_TRUE(app.WaitForPrefix("record second-handler"));
  std::vector<int> seen;
  for (const auto& l : app.Lines()) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"(^record event \{.*"n":(\d+))"))) seen.push_back(std::stoi(m[1]));
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents + 1));
  for (int i = 0; i <= kEvents; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(hasLine(app, R"(record second-handler {"last":true,"n":40,"text":"<b>ü</b>)"
                           "\u2028\"}"));
}

TEST(ShellProcessTest, WebUIWithoutDisplayPrintsOneLineAndAnswersLaterStarts) {
  TempDir runtime;
  ChildProcess first(appArgs(runtime), kHeadless);
  ASSERT_TRUE(first.Started());
  auto line = first.WaitForPrefix("Web UI: ");
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(Web UI: http://127\.0\.0\.1:\d+/#[0-9a-f]{32})"))) << *line;
  std::string url = line->substr(std::string("Web UI: ").size());
  // The web UI runs without the desktop libraries in memory.
  std::string maps = run({"/bin/cat", "/proc/" + std::to_string(first.Pid()) + "/maps"});
  EXPECT_NE(maps.find("libc.so"), std::string::npos);
  EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(maps.find("libgtk-3"), std::string::npos);

  // A later start prints the running instance's address, with a one-time
  // code of its own, and exits 0.
  ChildProcess second(appArgs(runtime), kHeadless);
  EXPECT_EQ(second.Wait(), 0);
  const auto lines = second.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find('#')), line->substr(0, line->find('#')));
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Web UI: http://127\.0\.0\.1:\d+/#[0-9a-f]{32})"))) << lines[0];
  EXPECT_NE(lines[0], *line);
  EXPECT_EQ(lines[1], "exit already-running");
  ASSERT_TRUE(first.WaitForLine([](const std::string& l) { return l == "second-instance"; }));

  // The page in a browser: calls and events through the bridge, inline
  // script refused.
  if (onPath("chromium")) {
    TempDir profile;
    ChildProcess browser({"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--user-data-dir=" + profile.path().string(), url},
                         kHeadless);
    ASSERT_TRUE(first.WaitForPrefix("record ready"));
    EXPECT_TRUE(hasLine(first, "record hello-result \"hi page\""));
    EXPECT_TRUE(hasLine(first, "record inline-script false"));
    EXPECT_EQ(countPrefix(first, "record add-error \"arguments do not fit"), 1);
    expectEventsReachThePage(first);
    browser.Signal(SIGTERM);
    browser.Wait();
  }

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(countPrefix(first, "Web UI: "), 1);
  EXPECT_TRUE(hasLine(first, "shutdown"));
}

TEST(ShellProcessTest, SignalsEndWithStatusZeroAndACrashLeavesNoLock) {
  TempDir runtime;
  std::set<std::string> tokens;
  struct Case {
    int signal;
    int status;
    bool shutdown;
  } cases[] = {{SIGTERM, 0, true}, {SIGKILL, 128 + SIGKILL, false}, {SIGINT, 0, true}, {SIGKILL, 137, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    // Each start follows the previous one's end, a crash included.
    ChildProcess app(appArgs(runtime), kHeadless);
    auto line = app.WaitForPrefix("Web UI: ");
    ASSERT_TRUE(line) << "no start after the previous run";
    tokens.insert(line->substr(line->find('#')));
    app.Signal(c.signal);
    EXPECT_EQ(app.Wait(), c.status);
    EXPECT_EQ(hasLine(app, "shutdown"), c.shutdown);
  }
  EXPECT_EQ(tokens.size(), std::size(cases));  // a new token each run
}

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<Xvfb>();
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
  }
  void TearDown() override { xvfb_.reset(); }

  std::vector<std::string> env() const {
    return {"DISPLAY=" + xvfb_->Display(), "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="};
  }
  std::string x(std::vector<std::string> argv) { return run(std::move(argv), env()); }

  // Keeps a screenshot of the whole screen in the build folder; gives the
  // colour of one pixel of it.
  std::string screenshot(const std::string& name, int px, int py) {
    std::string path = kShotDir + "/" + name;
    x({"/usr/bin/import", "-display", xvfb_->Display(), "-window", "root", path});
    EXPECT_TRUE(fs::exists(path));
    return run({"/usr/bin/convert", path, "-format", "%[pixel:p{" + std::to_string(px) + "," + std::to_string(py) + "}]",
                "info:"});
  }

  std::unique_ptr<Xvfb> xvfb_;
};

TEST_F(ShellWindowTest, WindowShowsThePageAndCarriesCallsAndEvents) {
  TempDir runtime;
  ChildProcess app(appArgs(runtime), env());
  // The page's first bound call, then its results.
  ASSERT_TRUE(app.WaitForPrefix("call Hello"));
  ASSERT_TRUE(app.WaitForPrefix("record ready"));
  EXPECT_TRUE(hasLine(app, "record hello-result \"hi page\""));
  EXPECT_EQ(countPrefix(app, "record add-error \"arguments do not fit"), 1);
  EXPECT_TRUE(hasLine(app, "record inline-script false"));  // the policy holds in the window too
  EXPECT_TRUE(hasLine(app, "record ready \"visible\""));
  EXPECT_EQ(countPrefix(app, "Web UI:"), 0);

  // Title, size and minimum size reach the window; the page is drawn (its
  // blue background, not the window's dark one).
  std::string info = x({"/usr/bin/xwininfo", "-display", xvfb_->Display(), "-name", kTitle});
  EXPECT_NE(info.find("Width: 1000"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 700"), std::string::npos) << info;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(info, id, std::regex("Window id: (0x[0-9a-f]+)"))) << info;
  std::string hints = x({"/usr/bin/xprop", "-display", xvfb_->Display(), "-id", id[1], "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 640 by 480"), std::string::npos) << hints;
  // The page's logo is the window's icon.
  std::string icon = x({"/usr/bin/xprop", "-display", xvfb_->Display(), "-notype", "-len", "8", "-id", id[1], "_NET_WM_ICON"});
  EXPECT_NE(icon.find("Icon (256 x 256)"), std::string::npos) << icon.substr(0, 200);
  EXPECT_EQ(screenshot("shell-window.png", 500, 350), "srgb(42,122,226)\n");

  expectEventsReachThePage(app);

  // A tray without a session bus or tray host: the program runs on.
  app.Send("tray Shell Test");
  ASSERT_TRUE(app.WaitForPrefix("tray started"));

  // Hidden, then shown by a second start, which exits 0.
  app.Send("hide");
  ASSERT_TRUE(app.WaitForLine([](const std::string& l) { return l == "record visibility \"hidden\""; }));
  // The tray (set up on the window's thread before the hide) has the logo,
  // drawn for the indicator in the private folder.
  EXPECT_TRUE(fs::exists(runtime.path() / "orvane-shell-testapp" / "orvane-tray.png"));
  // Nothing shows its icon.
  app.Send("tray-shown");
  ASSERT_TRUE(app.WaitForPrefix("tray shown "));
  EXPECT_TRUE(hasLine(app, "tray shown no"));
  ChildProcess second(appArgs(runtime), env());
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.Lines(), std::vector<std::string>{"exit already-running"});
  ASSERT_TRUE(app.WaitForPrefix("second-instance"));
  ASSERT_TRUE(app.WaitForLine([](const std::string& l) { return l == "record visibility \"visible\""; }));
  EXPECT_EQ(screenshot("shell-window-shown.png", 500, 350), "srgb(42,122,226)\n");

  app.Send("tray-quit");
  ASSERT_TRUE(app.WaitForPrefix("tray removed"));
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(), 0);
  EXPECT_TRUE(hasLine(app, "shutdown"));
  EXPECT_TRUE(hasLine(app, "exit quit"));
  EXPECT_FALSE(hasLine(app, "before-close"));  // a signal is not a close
}

TEST_F(ShellWindowTest, ATrayOnAnXSystemTrayIsShown) {
  FakeSystemTray systemTray(xvfb_->Display());
  ASSERT_TRUE(systemTray.Owned());
  TempDir runtime;
  ChildProcess app(appArgs(runtime), env());
  ASSERT_TRUE(app.WaitForPrefix("record ready"));
  app.Send("tray Shell Test");
  ASSERT_TRUE(app.WaitForPrefix("tray started"));
  // The tray is set up on the window's thread before the hide is carried out.
  app.Send("hide");
  ASSERT_TRUE(app.WaitForLine([](const std::string& l) { return l == "record visibility \"hidden\""; }));
  app.Send("tray-shown");
  ASSERT_TRUE(app.WaitForPrefix("tray shown "));
  EXPECT_TRUE(hasLine(app, "tray shown yes"));
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(), 0);
}

// A notice the program raises while the page is still loading (a capture
// that cannot start at once) reaches the page once it has loaded.
TEST_F(ShellWindowTest, AKeptNoticeSentBeforeThePageLoadsReachesIt) {
  TempDir runtime;
  ChildProcess app(appArgs(runtime, {"--notice-at-start"}), env());
  ASSERT_TRUE(app.WaitForPrefix("record notice"));
  EXPECT_TRUE(hasLine(app, R"(record notice {"kept":true})"));
  ASSERT_TRUE(app.WaitForPrefix("record ready"));
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(), 0);
  EXPECT_EQ(countPrefix(app, "record notice"), 1);
}

TEST_F(ShellWindowTest, HiddenStartAndACloseTheHookRefuses) {
  TempDir runtime;
  ChildProcess app(appArgs(runtime, {"--hidden", "--close-to-tray"}), env());
  ASSERT_TRUE(app.WaitForPrefix("record ready"));
  EXPECT_TRUE(hasLine(app, "record ready \"hidden\""));
  EXPECT_EQ(x({"/usr/bin/xwininfo", "-display", xvfb_->Display(), "-name", kTitle}).find("IsViewable"),
            std::string::npos);

  app.Send("show");
  ASSERT_TRUE(app.WaitForLine([](const std::string& l) { return l == "record visibility \"visible\""; }));
  // A close the before-close hook refuses hides the window; the program
  // runs on.
  app.Send("close");
  ASSERT_TRUE(app.WaitForLine([](const std::string& l) { return l == "record visibility \"hidden\""; }));
  EXPECT_TRUE(hasLine(app, "before-close"));
  EXPECT_FALSE(hasLine(app, "shutdown"));
  // A quit passes the hook and ends the program.
  app.Send("quit");
  EXPECT_EQ(app.Wait(), 0);
  EXPECT_EQ(countPrefix(app, "before-close"), 2);
  EXPECT_TRUE(hasLine(app, "shutdown"));
}

}  // namespace
}  // namespace orv::testing
