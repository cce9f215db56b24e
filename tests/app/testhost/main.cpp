// orvane-testhost: the real application object behind the web UI (or the
// window), for browser tests of the page. It runs with a configuration folder
// of its own, points the web service addresses at a given (or an in-process)
// fake web service, and captures from a stand-in device whose traffic is a
// capture file fed on command, so that the page shows real data.
//
//   orvane-testhost [options]
//     --service URL      the web service (ingest and sign-in) the application
//                        talks to; default: a fake web service started in this
//                        process, printed as "Fake service: <URL>"
//     --config-dir DIR   folder of config.json and data/ (created if missing);
//                        default: a new temporary folder, removed at exit
//     --runtime-dir DIR  folder of the single-instance lock; default: DIR/run
//     --pcap FILE        the capture that "feed" plays (default: the sample
//                        session of the source tree)
//     --feed             feed the capture once, as soon as capture runs
//     --port N           the web UI's port on 127.0.0.1 (default: a free port)
//     --window           open the window when a display can be opened
//                        (default: always the web UI)
//     --devices-error T  listing the capture devices fails with the text T,
//                        so capture cannot start (see "capture-error")
//     --trace-calls      print "call <Method>" for every bound call of the page
//
// Files exported with "Export CSV" go to DIR/Downloads.
//
// Printed on standard output, one line each: "Config dir: DIR", "Fake
// service: URL" (in-process service only), then the shell's
// "Web UI: http://127.0.0.1:<port>/#<code>" (a one-time code, which the page
// exchanges for the web UI's key).
//
// Commands on standard input, one per line; each answers one line, "ok ..."
// or "error <command>: <text>":
//     feed               play the capture file into the open capture device
//                        ("ok feed <frames>")
//     capture-error T    stop capture, make device listing fail with T and
//                        start capture again: the start fails with T (T with
//                        "wpcap" raises the Npcap notice, with "permission" the
//                        capture-permission notice)
//     capture-ok         clear the failure and start capture again
//     advance S          move the program's clock S seconds forward (timers
//                        and waits already running keep real time), so that
//                        idle rules such as the meter's encounter gap pass
//                        without waiting ("ok advance")
//     check-update       run one update check now (the service's reply is set
//                        with POST /debug/version on the fake service)
//     mini               open the mini meter window, as its button does
//     web-ui             a fresh address of the web UI, with a code of its
//                        own ("ok web-ui http://127.0.0.1:<port>/#<code>"),
//                        as a later start of the program prints one
//     hide | show        hide the window (as the page's tray button does), or
//                        show it (as the tray's first item does)
//     quit               quit as the page's QuitApp does
// SIGINT and SIGTERM end the program with status 0, as QuitApp does.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "common/clock.h"
#include "config/paths.h"
#include "fake_service.h"
#include "engine/engine.h"
#include "keystore/protect.h"
#include "sample_backend.h"
#include "shell/frontend_assets.h"
#include "shell/shell.h"
#include "state/state.h"
#include "store/store.h"

#ifndef ORV_SAMPLE_PCAP
#error "ORV_SAMPLE_PCAP must be defined by the build"
#endif

namespace {

namespace fs = std::filesystem;
using orv::testhost::SampleWorld;

struct HostOptions {
  std::string service;
  std::string configDir;
  std::string runtimeDir;
  std::string pcap = ORV_SAMPLE_PCAP;
  bool feedOnStart = false;
  int port = 0;
  bool window = false;
  std::optional<std::string> devicesError;
  bool traceCalls = false;
};

void usage() {
  std::cerr << "usage: orvane-testhost [--service URL] [--config-dir DIR] [--runtime-dir DIR] [--pcap FILE] [--feed]\n"
               "                       [--port N] [--window] [--devices-error TEXT] [--trace-calls]\n"
               "stdin commands: feed | advance SECONDS | capture-error TEXT | capture-ok | check-update | mini | web-ui |"
               " hide | show | quit\n";
}

bool parse(int argc, char** argv, HostOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--feed") {
      o.feedOnStart = true;
    } else if (arg == "--window") {
      o.window = true;
    } else if (arg == "--trace-calls") {
      o.traceCalls = true;
    } else if (arg == "--service" && value(o.service)) {
      while (o.service.ends_with('/')) o.service.pop_back();
    } else if (arg == "--config-dir" && value(o.configDir)) {
    } else if (arg == "--runtime-dir" && value(o.runtimeDir)) {
    } else if (arg == "--pcap" && value(o.pcap)) {
    } else if (arg == "--devices-error" && value(v)) {
      o.devicesError = v;
    } else if (arg == "--port" && value(v)) {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0 || n > 65535) return false;
      o.port = static_cast<int>(n);
    } else {
      return false;
    }
  }
  return true;
}

// The system clock, moved forward on command: wall and monotonic time both
// read ahead by the shift. Timers and waits run on the system clock, a wait
// for a deadline as the time left to it when the wait begins.
class ShiftedClock final : public orv::Clock {
 public:
  orv::WallTime Now() const override { return orv::SystemClock().Now() + shift(); }
  orv::MonoTime Monotonic() const override { return orv::SystemClock().Monotonic() + shift(); }
  std::uint64_t AfterFunc(orv::Duration d, std::function<void()> fn) override {
    return orv::SystemClock().AfterFunc(d, std::move(fn));
  }
  bool Cancel(std::uint64_t id) override { return orv::SystemClock().Cancel(id); }
  bool SleepFor(std::stop_token stop, orv::Duration d) override { return orv::SystemClock().SleepFor(stop, d); }
  bool SleepUntil(std::stop_token stop, orv::MonoTime deadline) override {
    return orv::SystemClock().SleepFor(stop, deadline - Monotonic());
  }
  void Advance(orv::Duration d) { shift_.fetch_add(d.count()); }

 private:
  orv::Duration shift() const { return orv::Duration(shift_.load()); }
  std::atomic<orv::Duration::rep> shift_{0};
};

// Reads commands from standard input until it closes or the host ends.
class Commands {
 public:
  Commands(orv::app::App& app, SampleWorld& world, ShiftedClock& clock, std::string pcap, bool feedOnStart,
           std::function<std::string()> newAddress)
      : app_(app), world_(world), clock_(clock), pcap_(std::move(pcap)), newAddress_(std::move(newAddress)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    reader_ = std::jthread([this, feedOnStart](std::stop_token stop) {
      if (feedOnStart && world_.WaitForOpenHandle(stop)) run("feed");
      readLoop(stop);
    });
  }
  ~Commands() {
    reader_.request_stop();
    if (wake_[1] >= 0) {
      char c = 0;
      [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
    reader_ = {};
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  void readLoop(std::stop_token stop) {
    std::string pending;
    char buf[4096];
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stop.stop_requested() || (fds[1].revents & POLLIN)) return;
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return;  // closed: no more commands
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) run(line);
      }
    }
  }

  void reply(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }

  void run(const std::string& line) {
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (cmd == "feed") {
      auto fed = world_.Feed(pcap_);
      reply(fed ? "ok feed " + std::to_string(*fed) : "error feed: " + fed.error().message);
    } else if (cmd == "advance" && !arg.empty()) {
      int secs = 0;
      auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), secs);
      if (ec != std::errc() || end != arg.data() + arg.size() || secs < 0) {
        reply("error advance: not a whole number of seconds: " + arg);
        return;
      }
      clock_.Advance(std::chrono::seconds(secs));
      reply("ok advance");
    } else if (cmd == "capture-error" && !arg.empty()) {
      app_.Engine().StopCapture();
      world_.SetDevicesError(arg);
      app_.RetryCapture();
      reply("ok capture-error");
    } else if (cmd == "capture-ok") {
      world_.SetDevicesError(std::nullopt);
      app_.RetryCapture();
      reply("ok capture-ok");
    } else if (cmd == "check-update") {
      app_.RunUpdateCheck({});
      reply("ok check-update");
    } else if (cmd == "mini") {
      reply(app_.OpenMiniMeter() ? "ok mini" : "error mini: no window to open it in");
    } else if (cmd == "web-ui") {
      const std::string address = newAddress_();
      reply(address.empty() ? "error web-ui: no web UI runs" : "ok web-ui " + address);
    } else if (cmd == "hide") {
      app_.HideToTray();
      reply("ok hide");
    } else if (cmd == "show") {
      app_.ShowWindow();
      reply("ok show");
    } else if (cmd == "quit") {
      reply("ok quit");
      app_.QuitApp();
    } else {
      reply("error " + cmd + ": unknown command or missing argument");
    }
  }

  orv::app::App& app_;
  SampleWorld& world_;
  ShiftedClock& clock_;
  const std::string pcap_;
  const std::function<std::string()> newAddress_;
  int wake_[2] = {-1, -1};
  std::jthread reader_;  // last: stopped first
};

}  // namespace

int main(int argc, char** argv) {
  HostOptions opts;
  if (!parse(argc, argv, opts)) {
    usage();
    return 2;
  }

  // The configuration folder.
  bool ownDir = false;
  if (opts.configDir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "orvane-testhost-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("orvane-testhost: mkdtemp");
      return 1;
    }
    opts.configDir = tmpl;
    ownDir = true;
  } else if (auto made = orv::config::MakeDirs(opts.configDir); !made) {
    std::cerr << "orvane-testhost: " << opts.configDir << ": " << made.error().message << "\n";
    return 1;
  }
  opts.configDir = fs::absolute(opts.configDir).string();
  if (opts.runtimeDir.empty()) opts.runtimeDir = (fs::path(opts.configDir) / "run").string();
  if (auto made = orv::config::MakeDirs(opts.runtimeDir, 0700); !made) {
    std::cerr << "orvane-testhost: " << opts.runtimeDir << ": " << made.error().message << "\n";
    return 1;
  }
  std::cout << "Config dir: " << opts.configDir << std::endl;

  // The web service.
  std::unique_ptr<orv::fake::FakeService> service;
  if (opts.service.empty()) {
    service = std::make_unique<orv::fake::FakeService>();
    if (auto started = service->Start(); !started) {
      std::cerr << "orvane-testhost: " << started.error().message << "\n";
      return 1;
    }
    opts.service = service->baseURL();
    std::cout << "Fake service: " << opts.service << std::endl;
  }

  auto world = std::make_shared<SampleWorld>();
  world->SetDevicesError(opts.devicesError);

  // The sign-in is protected with a key file of this folder only, never the
  // desktop's keyring.
  std::vector<std::unique_ptr<orv::keystore::KeyStore>> keyStores;
  keyStores.push_back(std::make_unique<orv::keystore::FileKeyStore>((fs::path(opts.configDir) / "token.key").string()));
  orv::keystore::AesGcmProtector protector(std::move(keyStores));

  ShiftedClock clock;  // outlives the application
  orv::app::App::Options appOpts;
  appOpts.clock = &clock;
  appOpts.backend = std::make_unique<orv::testhost::SampleBackend>(world);
  appOpts.protector = &protector;
  // "Export CSV" writes into the configuration folder, never the user's own.
  appOpts.downloadDir = (fs::path(opts.configDir) / "Downloads").string();
  (void)orv::config::MakeDirs(appOpts.downloadDir);
  const std::string serviceURL = opts.service;
  appOpts.configure = [serviceURL](orv::config::Config& c) {
    c.IngestBaseURL = serviceURL;
    c.AuthBaseURL = serviceURL;
    c.ItemsURL.clear();
    c.AchievementsURL.clear();
    c.NetworkStartDelaySecs = 0;  // the stand-in device is there at once
  };
  int status = 0;
  {
    auto app = orv::app::App::NewApp((fs::path(opts.configDir) / "config.json").string(), std::move(appOpts));

    orv::shell::ShellOptions shellOpts = orv::app::WindowOptions();
    shellOpts.assets = orv::shell::FrontendAssets();
    shellOpts.runtimeDir = opts.runtimeDir;
    shellOpts.forceWebUI = !opts.window;
    shellOpts.webUIPort = opts.port;

    orv::shell::Bindings bindings = app->Bindings();
    if (opts.traceCalls) {
      for (auto& entry : bindings) {
        entry.second = [name = entry.first, inner = std::move(entry.second)](const nlohmann::json& args) {
          std::fprintf(stdout, "call %s\n", name.c_str());
          std::fflush(stdout);
          return inner(args);
        };
      }
    }
    // The running shell, for "web-ui": from the end of the startup hook to
    // the start of the shutdown hook.
    std::mutex shellMu;
    orv::shell::Shell* shell = nullptr;
    orv::shell::ShellHooks hooks = app->Hooks();
    hooks.startup = [&, inner = hooks.startup](orv::shell::Shell& s) {
      inner(s);
      std::lock_guard lk(shellMu);
      shell = &s;
    };
    hooks.shutdown = [&, inner = hooks.shutdown] {
      {
        std::lock_guard lk(shellMu);
        shell = nullptr;
      }
      inner();
    };
    Commands commands(*app, *world, clock, opts.pcap, opts.feedOnStart, [&] {
      std::lock_guard lk(shellMu);
      return shell != nullptr ? shell->NewWebUIAddress() : std::string();
    });
    auto ran = orv::shell::RunShell(shellOpts, std::move(bindings), std::move(hooks));
    if (!ran) {
      std::cerr << "orvane-testhost: " << ran.error().message << "\n";
      status = 1;
    }
  }
  if (service) service->Stop();
  if (ownDir) {
    std::error_code ec;
    fs::remove_all(opts.configDir, ec);
  }
  return status;
}
