// The program in its own process, as a user meets it. The builds under test
// talk to a fake web service on a fixed loopback port (a test build of the
// program is linked with that address as its web service), never to the
// network:
//  - the window under Xvfb: the test host with sample traffic (the page's
//    calls traced) and the real program, screenshots kept in the build
//    folder; a second start shows the first window and exits 0; SIGTERM ends
//    the program with status 0;
//  - the web UI without a display;
//  - as root: capture on "lo" of game datagrams sent over UDP, a web-UI client
//    that signs in, and the trades and mails arriving at the account.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pcap/pcap.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "capture/frame.h"
#include "support/wait.h"
#include "support/temp_dir.h"
#include "fake_service.h"
#include "support/child_process.h"
#include "support/fake_system_tray.h"  // last: Xlib macros

namespace orv::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using orv::testing::eventually;
using orv::testing::ChildProcess;
using orv::testing::Xvfb;
using orv::testing::FakeSystemTray;
using orv::testing::TempDir;

const std::string kProgram = ORV_LOOPBACK_PROGRAM;
const std::string kHost = ORV_TESTHOST;
const std::string kShotDir = ORV_SHOT_DIR;
const std::string kSamplePcap = ORV_SAMPLE_PCAP;
constexpr int kServicePort = ORV_LOOPBACK_PORT;
constexpr char kTitle[] = "Orvane Market — Data Client";

bool onPath(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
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

// The fake web service where the test build of the program expects it.
class LoopbackService {
 public:
  LoopbackService() : svc_(options()) { started_ = svc_.Start().has_value(); }
  bool started() const { return started_; }
  fake::FakeService& operator*() { return svc_; }
  fake::FakeService* operator->() { return &svc_; }

 private:
  static fake::Options options() {
    fake::Options o;
    o.port = kServicePort;
    o.auth.interval = 1;  // the device flow completes on the second poll, a second apart
    return o;
  }
  fake::FakeService svc_;
  bool started_ = false;
};

// A user's folders: configuration (XDG_CONFIG_HOME), runtime (XDG_RUNTIME_DIR,
// 0700) and home, all temporary; no session bus, no browser.
class UserFolders {
 public:
  UserFolders() {
    fs::create_directories(config());
    fs::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
  }
  std::string config() const { return (dir_.path() / "config").string(); }
  std::string runtime() const { return (dir_.path() / "run").string(); }
  std::string appFolder() const { return config() + "/OrvaneMarketVoruViruva"; }
  void writeConfig(const json& j) const {
    fs::create_directories(appFolder());
    std::ofstream(appFolder() + "/config.json") << j.dump(2);
  }
  std::vector<std::string> env(const std::string& display = "") const {
    return {"XDG_CONFIG_HOME=" + config(), "XDG_RUNTIME_DIR=" + runtime(), "HOME=" + dir_.path().string(),
            "DISPLAY=" + display, "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "BROWSER=/bin/true"};
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

std::size_t requestsTo(fake::FakeService& svc, const std::string& path) {
  const json got = svc.Received();
  std::size_t n = 0;
  for (const auto& r : got["requests"]) n += r["path"] == path;
  return n;
}

std::vector<json> receivedAt(fake::FakeService& svc, const std::string& path) {
  const json got = svc.Received();
  std::vector<json> out;
  for (const auto& r : got["received"]) {
    if (r["path"] == path) out.push_back(r["body"]);
  }
  return out;
}

// ---- The web UI ---------------------------------------------------------------

// A client of the web UI as a page script is: the printed address's
// one-time code exchanged for the key, then calls with the key.
class WebUIClient {
 public:
  explicit WebUIClient(const std::string& line) {
    std::smatch m;
    std::regex re(R"(^Web UI: http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32})$)");
    if (!std::regex_match(line, m, re)) return;
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    auto res = c.Post("/session", {{"X-Orvane-Code", m[2].str()}}, "", "text/plain");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (!res || res->status != 200) return;
    token_ = json::parse(res->body, nullptr, false).value("token", "");
    port_ = std::stoi(m[1]);
  }
  bool valid() const { return port_ > 0; }
  // The method's JSON result; null (and a test failure) when it fails.
  json Call(const std::string& method, json args = json::array()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    auto res = c.Post(("/api/" + method).c_str(), {{"X-Orvane-Token", token_}}, args.dump(), "application/json");
    EXPECT_TRUE(res) << method;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << method << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }
  int GetStatus(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get(path.c_str());
    return res ? res->status : 0;
  }

 private:
  int port_ = 0;
  std::string token_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.started()) GTEST_SKIP() << "port " << kServicePort << " is taken: cannot play the web service";
  }
  LoopbackService service_;
};

TEST_F(ProgramTest, WithoutADisplayTheProgramServesItsWebUIAndEndsOnSigterm) {
  UserFolders user;
  // Capture needs no traffic here: the loopback device alone, no delay.
  user.writeConfig({{"captureDevice", "lo"}, {"networkStartDelaySecs", 0}});
  ChildProcess program({kProgram}, user.env());
  auto line = program.WaitForPrefix("Web UI: ");
  ASSERT_TRUE(line) << "no web UI line";
  WebUIClient ui(*line);
  ASSERT_TRUE(ui.valid()) << *line;
  EXPECT_EQ(ui.GetStatus("/"), 200);
  EXPECT_EQ(ui.Call("GetConfig")["captureDevice"], "lo");
  EXPECT_EQ(ui.Call("GetConfig")["ingestBaseUrl"], "http://127.0.0.1:" + std::to_string(kServicePort));
  EXPECT_EQ(ui.Call("AuthEnabled"), true);
  // The log says where the page is, once, without the code that standard
  // output carries (a log is copied into bug reports).
  const json logs = ui.Call("GetLogs");
  const std::string withoutKey = line->substr(0, line->find('#'));
  ASSERT_NE(withoutKey, *line);
  int webLines = 0;
  for (const auto& l : logs) {
    webLines += l["text"] == withoutKey;
    EXPECT_EQ(l["text"].get<std::string>().find('#'), std::string::npos) << l["text"];
  }
  EXPECT_EQ(webLines, 1) << logs.dump();
  // The catalogs come from the fake service, and the data files are made.
  EXPECT_TRUE(eventually([&] { return ui.Call("ItemsLoaded") == true; }, 30s));
  EXPECT_TRUE(fs::exists(user.appFolder() + "/data/client.db"));

  // A second start prints the first one's address with a fresh code, which
  // opens the page (the first one's code is spent), and exits 0.
  ChildProcess second({kProgram}, user.env());
  EXPECT_EQ(second.Wait(), 0);
  const auto again = second.Lines();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].substr(0, again[0].find('#')), withoutKey);
  EXPECT_NE(again[0], *line);
  EXPECT_TRUE(WebUIClient(again[0]).valid()) << again[0];

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  const auto lines = program.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Web UI: "); }),
            1);
}

// --help and --version answer on standard output and end the program
// without starting it (nothing is made in the user's folders); an unknown
// option is refused with status 2.
TEST(ProgramOptions, HelpAndVersionAnswerAndUnknownOptionsAreRefused) {
  UserFolders user;
  ChildProcess help({kProgram, "--help"}, user.env());
  EXPECT_EQ(help.Wait(), 0);
  std::string text;
  for (const auto& l : help.Lines()) text += l + "\n";
  EXPECT_TRUE(text.starts_with("usage: orvane-dataclient [--web-ui]\n")) << text;
  for (const std::string& want :
       {std::string("--web-ui"), std::string("--version"), "Configuration: " + user.appFolder() + "/config.json",
        "Data:          " + user.appFolder() + "/data"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  EXPECT_FALSE(fs::exists(user.appFolder())) << "--help made the configuration folder";

  ChildProcess version({kProgram, "--version"}, user.env());
  EXPECT_EQ(version.Wait(), 0);
  const auto lines = version.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(orvane-dataclient [0-9]+\.[0-9]+\.[0-9]+)"))) << lines[0];

  ChildProcess unknown({kProgram, "--no-such-option"}, user.env());
  EXPECT_EQ(unknown.Wait(), 2);
  EXPECT_TRUE(unknown.Lines().empty()) << "the refusal goes to standard error";
}

// ---- The window ---------------------------------------------------------------------

class ProgramWindowTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"Xvfb", "xwininfo", "import"}) {
      if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    xvfb_ = std::make_unique<Xvfb>();
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
  }
  void TearDown() override { xvfb_.reset(); }

  // The program's main window. Without a tray host the tray icon falls back
  // to a small window of its own that carries the same title, so the window
  // is found by title and size, not by title alone.
  std::string windowInfo() {
    const std::string tree = run({"/usr/bin/xwininfo", "-display", xvfb_->Display(), "-root", "-tree"});
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (line.find(std::string("\"") + kTitle + "\"") == std::string::npos) continue;
      if (!std::regex_search(line, m, std::regex(R"(^\s*(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)\+)"))) continue;
      if (std::stoi(m[2]) < 100 || std::stoi(m[3]) < 100) continue;
      return run({"/usr/bin/xwininfo", "-display", xvfb_->Display(), "-id", m[1]});
    }
    return "";
  }
  bool viewable() { return windowInfo().find("IsViewable") != std::string::npos; }
  // Keeps a screenshot of the whole screen in the build folder. The drawn
  // page has hundreds of colours (text, cards, the logo); a window that
  // stayed blank or black has a handful.
  void screenshot(const std::string& name) {
    const std::string path = kShotDir + "/" + name;
    run({"/usr/bin/import", "-display", xvfb_->Display(), "-window", "root", path});
    ASSERT_TRUE(fs::exists(path)) << path;
    const std::string colours = run({"/usr/bin/convert", path, "-format", "%k", "info:"});
    EXPECT_GT(std::atoi(colours.c_str()), 100) << name << " looks blank (" << colours << " colours)";
  }

  std::unique_ptr<Xvfb> xvfb_;
};

TEST_F(ProgramWindowTest, TheWindowShowsTheDashboardWithSampleTrafficAndRunsOnce) {
  UserFolders user;
  const std::string service = "http://127.0.0.1:" + std::to_string(kServicePort);
  auto hostArgs = [&] {
    return std::vector<std::string>{kHost,          "--window",       "--trace-calls",
                                    "--service",    service,          "--config-dir",
                                    user.appFolder(), "--runtime-dir", user.runtime()};
  };
  // A desktop with a tray, where the window can hide to it.
  FakeSystemTray tray(xvfb_->Display());
  ASSERT_TRUE(tray.Owned());
  ChildProcess host(hostArgs(), user.env(xvfb_->Display()));
  // The page's modules ran from the app: scheme: their start sequence calls
  // the program and ends with its sessions; then the sample plays.
  ASSERT_TRUE(host.WaitForLine([](const std::string& l) { return l == "call GetSnapshot"; })) << "the page never called";
  ASSERT_TRUE(host.WaitForLine([](const std::string& l) { return l == "call GetSessions"; }));
  const auto lines = host.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Web UI:"); }), 0);
  std::size_t at = 0;
  host.Send("feed");
  ASSERT_TRUE(host.WaitForPrefix("ok feed", &at));
  // The dashboard redraws on each event; two more ticks of the page's
  // one-second timer and the counts are drawn.
  ASSERT_TRUE(eventually([&] { return requestsTo(*service_, "/pow/marketorders.ingest") >= 1; }, 60s));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(host.WaitForLine([](const std::string& l) { return l == "call GetSessions"; }, &at));

  // Title, size and minimum size.
  const std::string info = windowInfo();
  EXPECT_NE(info.find("Width: 1200"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(info, id, std::regex("Window id: (0x[0-9a-f]+)"))) << info;
  const std::string hints = run({"/usr/bin/xprop", "-display", xvfb_->Display(), "-id", id[1], "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 960 by 620"), std::string::npos) << hints;
  screenshot("app-window-dashboard.png");

  // Hidden to the tray, then shown by a second start, which exits 0.
  host.Send("hide");
  ASSERT_TRUE(host.WaitForPrefix("ok hide", &at));
  ASSERT_TRUE(eventually([&] { return !viewable(); }, 30s));
  ChildProcess second(hostArgs(), user.env(xvfb_->Display()));
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_TRUE(eventually([&] { return viewable(); }, 30s)) << "the first window did not come back";
  screenshot("app-window-second-start.png");

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(ProgramWindowTest, TheRealProgramOpensItsWindowRunsOnceAndEndsOnSigterm) {
  UserFolders user;
  user.writeConfig({{"captureDevice", "lo"}, {"networkStartDelaySecs", 0}});
  ChildProcess program({kProgram}, user.env(xvfb_->Display()));
  ASSERT_TRUE(eventually([&] { return viewable(); }, 60s)) << "no window";
  // It reached the web service: the catalogs are asked for at start.
  ASSERT_TRUE(eventually([&] { return requestsTo(*service_, "/items.txt") >= 1; }, 60s));
  ASSERT_TRUE(eventually([&] { return requestsTo(*service_, "/client/version") >= 1; }, 60s));
  screenshot("app-window-program.png");

  ChildProcess second({kProgram}, user.env(xvfb_->Display()));
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_TRUE(second.Lines().empty());  // a window has no web UI line to print

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_FALSE(viewable());
}

TEST_F(ProgramWindowTest, WithWebUIItServesThePageAndOpensNoWindowThoughADisplayExists) {
  UserFolders user;
  user.writeConfig({{"captureDevice", "lo"}, {"networkStartDelaySecs", 0}});
  ChildProcess program({kProgram, "--web-ui"}, user.env(xvfb_->Display()));
  auto line = program.WaitForPrefix("Web UI: ");
  ASSERT_TRUE(line) << "no web UI line";
  WebUIClient ui(*line);
  ASSERT_TRUE(ui.valid()) << *line;
  EXPECT_EQ(ui.GetStatus("/"), 200);
  EXPECT_EQ(ui.Call("GetConfig")["captureDevice"], "lo");
  EXPECT_EQ(windowInfo(), "") << "no window on the display";

  ChildProcess bad({kProgram, "--no-such-option"}, user.env());
  EXPECT_EQ(bad.Wait(), 2);

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

// ---- Capture on loopback (root) --------------------------------------------------------

// The UDP payloads of the sample capture, in order.
std::vector<std::vector<std::uint8_t>> samplePayloads() {
  std::vector<std::vector<std::uint8_t>> out;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(kSamplePcap.c_str(), errbuf);
  if (p == nullptr) return out;
  const int link = pcap_datalink(p);
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &hdr, &data) == 1) {
    auto d = capture::DecodeFrame(link, {data, hdr->caplen});
    if (d && !d->Payload.empty()) out.emplace_back(d->Payload.begin(), d->Payload.end());
  }
  pcap_close(p);
  return out;
}

TEST_F(ProgramTest, AsRootCapturesGameTrafficOnLoopbackAndSyncsTradesAndMails) {
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on \"lo\" needs root";
  UserFolders user;
  user.writeConfig({{"captureDevice", "lo"},
                    {"networkStartDelaySecs", 0},
                    {"servers", json::array({{{"id", 7}, {"name", "Loopback"}, {"hostIps", {"127.0.0"}}}})}});
  ChildProcess program({kProgram}, user.env());
  auto line = program.WaitForPrefix("Web UI: ");
  ASSERT_TRUE(line);
  WebUIClient ui(*line);
  ASSERT_TRUE(ui.valid()) << *line;

  // Sign in from the page.
  EXPECT_EQ(ui.Call("Login"), "");
  ASSERT_TRUE(eventually([&] { return ui.Call("GetUser")["id"] != ""; }, 60s)) << "the sign-in did not complete";
  ASSERT_TRUE(eventually([&] { return ui.Call("IsCapturing") == true && ui.Call("GetSnapshot")["listening"] == true; }, 60s));

  // The game's datagrams, from 127.0.0.1 to port 5056.
  const auto payloads = samplePayloads();
  ASSERT_GT(payloads.size(), 100u);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5056);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const auto& p : payloads) {
    ASSERT_EQ(::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(p.size()));
    // At the pace of a game session, not as one burst: the loopback device
    // drops a burst of datagrams before any capture sees them.
    std::this_thread::sleep_for(2ms);
  }
  ::close(fd);

  // The page sees the region, the character and the records.
  ASSERT_TRUE(eventually([&] { return ui.Call("GetSnapshot")["serverId"] == 7; }, 30s));
  ASSERT_TRUE(eventually([&] { return !ui.Call("GetTrades").empty() && !ui.Call("GetMails").empty(); }, 30s))
      << "trades " << ui.Call("GetTrades").dump() << "\nmails " << ui.Call("GetMails").dump() << "\nlog "
      << ui.Call("GetLogs").dump(1) << "\nfeed " << ui.Call("GetFeed").dump();
  const std::size_t trades = ui.Call("GetTrades").size();

  // The synchroniser's pass (12 s after start, then every minute) sends them.
  ASSERT_TRUE(eventually([&] { return !receivedAt(*service_, "/user/trades").empty(); }, 90s));
  ASSERT_TRUE(eventually([&] { return !receivedAt(*service_, "/user/mails").empty(); }, 90s));
  auto sentTrades = [&] {
    std::size_t n = 0;
    for (const auto& body : receivedAt(*service_, "/user/trades")) n += body["trades"].size();
    return n;
  };
  EXPECT_TRUE(eventually([&] { return sentTrades() == trades; }, 90s)) << sentTrades() << " of " << trades;
  EXPECT_EQ(receivedAt(*service_, "/user/trades")[0]["trades"][0]["serverId"], 7);
  EXPECT_FALSE(receivedAt(*service_, "/user/mails")[0]["mails"].empty());
  EXPECT_GE(ui.Call("GetUserStats")["trades"].get<int>(), 1);
  // Market data went to the ingest service too.
  EXPECT_GE(requestsTo(*service_, "/pow"), 1u);

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
}  // namespace orv::app
