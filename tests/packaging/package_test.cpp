// The Debian package as a player meets it, on this machine, as root: built
// with CPack, installed with apt, the capture rights on the installed
// program; then a fresh unprivileged user starts it (web UI, no display)
// capturing on "lo" and game datagrams reach it; removing the package leaves
// that user's configuration and database where they were.
#include <pwd.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kPackage = ORV_PACKAGE_NAME;
const std::string kAppId = ORV_APP_ID;
const std::string kProgram = "/usr/bin/orvane-dataclient";
const std::string kHelper = "/usr/lib/orvane-dataclient/orvane-capture";
constexpr int kLoopbackServerId = 7;

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a shell command line (fixed text and paths of this test) to its end.
Outcome sh(const std::string& command, std::vector<std::string> env = {}) {
  ChildProcess p({"/bin/sh", "-c", command + " 2>&1"}, std::move(env));
  if (!p.Started()) return {};
  Outcome o;
  o.status = p.Wait(std::chrono::seconds(600));
  for (const auto& l : p.Lines()) o.output += l + "\n";
  return o;
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

bool packageInstalled() {
  return sh("dpkg-query -W -f='${Status}' " + kPackage).output.find("install ok installed") != std::string::npos;
}

// The first datagram of the hexadecimal sample: a zone join response.
std::vector<std::uint8_t> sampleDatagram() {
  std::ifstream in(ORV_HELLO_HEX);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string hex;
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  return {};
}

void sendToGamePort(const std::vector<std::uint8_t>& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5056);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// The web UI of the running program, as a page script would call it: the
// printed address's one-time code exchanged for the key, then calls with it.
class WebUi {
 public:
  WebUi(int port, const std::string& code) : client_("127.0.0.1", port) {
    client_.set_read_timeout(10, 0);
    auto res = client_.Post("/session", {{"X-Orvane-Code", code}}, "", "text/plain");
    if (res && res->status == 200) token_ = json::parse(res->body, nullptr, false).value("token", "");
  }
  std::optional<json> Call(const std::string& method, const json& args = json::array()) {
    auto res = client_.Post(("/api/" + method).c_str(), {{"X-Orvane-Token", token_}}, args.dump(),
                            "application/json");
    if (!res || res->status != 200) return std::nullopt;
    return json::parse(res->body, nullptr, false);
  }

 private:
  httplib::Client client_;
  std::string token_;
};

// Polls the running program until `cond` holds; a bounded wait on another
// process, never a wait for a time rule.
// The installed program works in a process of its own; wait for its outcome.
template <class Cond>
bool eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return orv::testing::eventually(cond, limit);
}

class DebianPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs a package and adds a user: needs root; not root, skipped";
    for (const char* tool : {"/usr/bin/dpkg", "/usr/bin/apt-get", "/usr/sbin/useradd", "/usr/sbin/runuser"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not available here; skipped";
    }
    if (packageInstalled()) {
      GTEST_SKIP() << kPackage << " is installed on this machine already; the test would replace it; skipped";
    }
    user_ = "orvpkg" + std::to_string(::getpid());
    if (::getpwnam(user_.c_str()) != nullptr) GTEST_SKIP() << "a user " << user_ << " exists already; skipped";
  }

  void TearDown() override {
    if (installedByUs_ && packageInstalled()) sh("apt-get purge -y -q " + kPackage, {"DEBIAN_FRONTEND=noninteractive"});
    if (userAdded_) sh("userdel --remove " + user_);
  }

  std::string user_;
  bool installedByUs_ = false;
  bool userAdded_ = false;
};

TEST_F(DebianPackage, InstallsCapturesAsAUserAndRemovesCleanly) {
  TempDir work;

  // Build.
  const std::string out = (work.path() / "out").string();
  Outcome built = sh(std::string(ORV_CPACK) + " --config " + shellQuoted(ORV_CPACK_CONFIG) + " -B " + shellQuoted(out));
  ASSERT_EQ(built.status, 0) << built.output;
  std::string deb;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb") deb = e.path().string();
  ASSERT_FALSE(deb.empty()) << built.output;
  std::cout << "package " << fs::path(deb).filename().string() << ": " << fs::file_size(deb) << " bytes\n";

  Outcome control = sh("dpkg-deb --field " + shellQuoted(deb) + " Package Version Depends");
  ASSERT_EQ(control.status, 0) << control.output;
  EXPECT_NE(control.output.find("Package: " + kPackage), std::string::npos) << control.output;
  EXPECT_NE(control.output.find(std::string("Version: ") + ORV_APP_VERSION), std::string::npos) << control.output;
  // The libraries come from the binary (libc and the GUI stack), plus setcap.
  for (const char* dep : {"libcap2-bin", "libc6", "libwebkit2gtk-4.1", "libpcap0.8"})
    EXPECT_NE(control.output.find(dep), std::string::npos) << "Depends lacks " << dep << ":\n" << control.output;

  Outcome contents = sh("dpkg-deb --contents " + shellQuoted(deb));
  ASSERT_EQ(contents.status, 0) << contents.output;
  for (const std::string& file : std::vector<std::string>{
           "./usr/bin/orvane-dataclient", "./usr/share/applications/" + kAppId + ".desktop",
        "./usr/share/metainfo/" + kAppId + ".metainfo.xml",
        "./usr/share/icons/hicolor/scalable/apps/" + kAppId + ".svg",
        "./usr/share/icons/hicolor/256x256/apps/" + kAppId + ".png", "./usr/lib/orvane-dataclient/" ORV_SHELL_MODULE,
        "./usr/lib/orvane-dataclient/orvane-capture"}) {
    EXPECT_NE(contents.output.find(" " + file + "\n"), std::string::npos) << "missing " << file << ":\n"
                                                                           << contents.output;
  }
  EXPECT_EQ(contents.output.find("-tests"), std::string::npos) << "test programs in the package:\n"
                                                               << contents.output;

  // A fresh user, who installs the package with sudo.
  Outcome added = sh("useradd --create-home --user-group --shell /bin/sh " + user_);
  ASSERT_EQ(added.status, 0) << added.output;
  userAdded_ = true;

  // Install.
  installedByUs_ = true;
  auto started = std::chrono::steady_clock::now();
  Outcome installed = sh("apt-get install -y -q --no-install-recommends " + shellQuoted(deb),
                         {"DEBIAN_FRONTEND=noninteractive", "SUDO_USER=" + user_});
  ASSERT_EQ(installed.status, 0) << installed.output;
  std::cout << "apt-get install: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  if (installed.output.find("cannot hold file capabilities") != std::string::npos) {
    GTEST_SKIP() << "the file system here cannot hold file capabilities; postinst said:\n" << installed.output;
  }
  // The capture right goes to the helper alone; the desktop program, which
  // loads GUI libraries, holds none. Only root and the group's members may
  // run the helper; the installing user joined the group.
  Outcome caps = sh("getcap " + kHelper + " " + kProgram);
  EXPECT_EQ(caps.output, kHelper + " cap_net_raw=ep\n");
  Outcome owner = sh("stat -c '%U:%G %a' " + kHelper);
  EXPECT_EQ(owner.output, "root:orvane-capture 750\n");
  EXPECT_NE(installed.output.find(user_ + " may now capture the game's traffic as a member of the group orvane-capture;"),
            std::string::npos)
      << installed.output;
  EXPECT_NE(sh("id -nG " + user_).output.find("orvane-capture"), std::string::npos);
  Outcome stranger = sh("/usr/sbin/runuser -u nobody -- " + kHelper + " lo");
  EXPECT_NE(stranger.status, 0) << "nobody ran the helper: " << stranger.output;
  EXPECT_NE(stranger.output.find("Permission denied"), std::string::npos) << stranger.output;

  // The user's configuration captures on the loopback device and takes
  // 127.0.0.x for a game server.
  const passwd* pw = ::getpwnam(user_.c_str());
  ASSERT_NE(pw, nullptr);
  const fs::path home = pw->pw_dir;
  const fs::path cfgDir = home / ".config" / "OrvaneMarketVoruViruva";
  fs::create_directories(cfgDir);
  // Its own runtime folder (for the single-instance lock), removed with the
  // home folder.
  const fs::path runtime = home / ".run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  json cfg = {{"captureDevice", "lo"},
              {"networkStartDelaySecs", 0},
              {"servers", json::array({{{"id", kLoopbackServerId}, {"name", "Loopback"}, {"hostIps", {"127.0.0"}}}})}};
  std::ofstream(cfgDir / "config.json") << cfg.dump(2);
  ASSERT_EQ(sh("chown -R " + user_ + ":" + user_ + " " + shellQuoted((home / ".config").string()) + " " +
               shellQuoted(runtime.string()))
                .status,
            0);

  {
    ChildProcess app({"/usr/sbin/runuser", "-u", user_, "--", "/usr/bin/env", "-i", "HOME=" + home.string(),
                      "XDG_CONFIG_HOME=" + (home / ".config").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                      "PATH=/usr/bin:/bin", kProgram});
    ASSERT_TRUE(app.Started());
    auto line = app.WaitForPrefix("Web UI: ");
    ASSERT_TRUE(line) << "no web UI line";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(Web UI: http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32}))")))
        << *line;
    WebUi ui(std::stoi(m[1]), m[2]);

    json snap;
    ASSERT_TRUE(eventually([&] {
      auto s = ui.Call("GetSnapshot");
      if (s) snap = *s;
      return s && snap.value("listening", false);
    })) << "capture did not start as " << user_ << ": " << snap.dump() << "\n"
        << ui.Call("GetLogs").value_or(json()).dump(1);

    const auto datagram = sampleDatagram();
    ASSERT_FALSE(datagram.empty());
    EXPECT_TRUE(eventually([&] {
      sendToGamePort(datagram);
      auto s = ui.Call("GetSnapshot");
      if (s) snap = *s;
      return s && snap.value("inGame", false) && snap.value("serverId", 0) == kLoopbackServerId;
    })) << "the session did not go alive: " << snap.dump();

    // The capture diagnostics count the game datagrams on "lo", the device
    // that feeds the parser. Sent a little apart: the loopback device drops
    // what comes in one burst.
    auto loopback = [&]() -> json {
      auto list = ui.Call("GetCaptureDiagnostics");
      if (!list || !list->is_array()) return nullptr;
      for (const auto& d : *list)
        if (d.is_object() && d.value("device", "") == "lo") return d;
      return nullptr;
    };
    json lo = loopback();
    ASSERT_TRUE(lo.is_object()) << ui.Call("GetCaptureDiagnostics").value_or(json()).dump();
    const std::uint64_t counted = lo.value("gameDatagrams", std::uint64_t{0});
    constexpr int kPaced = 50;
    for (int i = 0; i < kPaced; ++i) {
      sendToGamePort(datagram);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(eventually([&] {
      lo = loopback();
      return lo.is_object() && lo.value("gameDatagrams", std::uint64_t{0}) >= counted + kPaced;
    })) << "sent " << kPaced << " more after " << counted << ": " << lo.dump();
    std::cout << "capture diagnostics of lo: " << lo.dump() << "\n";
    std::set<std::string> keys;
    for (const auto& [key, value] : lo.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"device", "description", "open", "error", "frames", "gameDatagrams",
                                           "lastGameAt", "active"}));
    EXPECT_EQ(lo.value("open", false), true) << lo.dump();
    EXPECT_EQ(lo.value("active", false), true) << lo.dump();
    EXPECT_EQ(lo.value("error", "?"), "") << lo.dump();
    EXPECT_GE(lo.value("frames", std::uint64_t{0}), lo.value("gameDatagrams", std::uint64_t{0})) << lo.dump();
    EXPECT_TRUE(std::regex_match(lo.value("lastGameAt", ""),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))")))
        << lo.dump();

    auto quit = ui.Call("QuitApp");
    EXPECT_TRUE(quit);
    EXPECT_EQ(app.Wait(), 0);
  }

  const fs::path db = cfgDir / "data" / "client.db";
  ASSERT_TRUE(fs::exists(db)) << "the program made no database";

  // Remove, configuration files of the package included: the user's own
  // files stay.
  Outcome removed = sh("apt-get purge -y -q " + kPackage, {"DEBIAN_FRONTEND=noninteractive"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(packageInstalled());
  for (const std::string& gone : std::vector<std::string>{kProgram, "/usr/share/applications/" + kAppId + ".desktop",
                                  "/usr/share/icons/hicolor/256x256/apps/" + kAppId + ".png"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::exists(cfgDir / "config.json"));
  EXPECT_TRUE(fs::exists(db));
}

}  // namespace
}  // namespace orv::testing
