// A small program on the real shell with the test page, for the window and
// process tests. It reports hooks and calls as lines on stdout and takes
// commands on stdin:
//   emit <event> <json>   hide   show   close   quit   tray <tooltip>   tray-shown   tray-quit
// Options: --runtime <dir> (required), --web, --hidden, --close-to-tray,
// --notice-at-start (a kept "notice" event emitted by the startup hook).
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "shell/shell.h"

namespace orv::shell {
Assets ShellTestAssets();
}

namespace {

using orv::shell::Shell;
using nlohmann::json;

// Serialises lines written from hooks, bindings and the command thread; each line is flushed, so a
// test reading stdout sees it at once.
std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::recursive_mutex shellMu;  // recursive: a hook may run inside a shell call
Shell* shell = nullptr;  // guarded by shellMu; set from startup to shutdown
std::shared_ptr<orv::shell::Tray> tray;  // guarded by shellMu
// Set before a quit that must go through; beforeClose reads it to tell a quit from a plain close.
std::atomic<bool> quitting{false};

template <class F>
void withShell(F f) {
  // f runs only while the shell is set, so commands that arrive before startup or after shutdown
  // do nothing.
  std::lock_guard lk(shellMu);
  if (shell != nullptr) f(*shell);
}

void readCommands() {
  std::string line;
  // The first word is the command and the rest of the line its argument; unknown commands are
  // ignored, and the loop ends at end of input.
  while (std::getline(std::cin, line)) {
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "emit") {
      auto sp2 = rest.find(' ');
      std::string name = rest.substr(0, sp2);
      // Without a payload the event carries JSON null; parsing without exceptions turns malformed
      // JSON into a discarded value instead of throwing.
      json payload = sp2 == std::string::npos ? json() : json::parse(rest.substr(sp2 + 1), nullptr, false);
      withShell([&](Shell& s) { s.Emit(name, payload); });
    } else if (cmd == "hide") {
      withShell([](Shell& s) { s.Hide(); });
    } else if (cmd == "show") {
      withShell([](Shell& s) { s.Show(); });
    } else if (cmd == "close") {
      withShell([](Shell& s) { s.Quit(); });  // a close the before-close hook may refuse
    } else if (cmd == "quit") {
      quitting = true;
      withShell([](Shell& s) { s.Quit(); });
    } else if (cmd == "tray") {
      withShell([&](Shell& s) {
        orv::shell::TrayMenu menu;
        menu.tooltip = rest;
        menu.items.push_back({"Show", "Open the window", [] { withShell([](Shell& sh) { sh.Show(); }); }});
        // A separator entry: no label, no action, the last field set.
        menu.items.push_back({"", "", nullptr, true});
        menu.items.push_back({"Quit", "Exit", [] {
                                quitting = true;
                                withShell([](Shell& sh) { sh.Quit(); });
                              }});
        // The tray pointer is kept under shellMu, so tray-shown, tray-quit and shutdown see it.
        tray = s.StartTray(std::move(menu));
        say("tray started");
      });
    } else if (cmd == "tray-shown") {
      std::lock_guard lk(shellMu);
      say(std::string("tray shown ") + (tray && tray->Shown() ? "yes" : "no"));
    } else if (cmd == "tray-quit") {
      std::lock_guard lk(shellMu);
      if (tray) tray->Quit();
      say("tray removed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  orv::shell::ShellOptions options;
  options.title = "Shell Test — Window";
  options.width = 1000;
  options.height = 700;
  options.minWidth = 640;
  options.minHeight = 480;
  options.bgR = 22;
  options.bgG = 22;
  options.bgB = 22;
  options.bgA = 255;
  options.assets = orv::shell::ShellTestAssets();
  options.singleInstanceId = "orvane-shell-testapp";
  bool hidden = false, closeToTray = false, noticeAtStart = false;
  // --runtime consumes the next argument; unknown arguments are ignored.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runtime" && i + 1 < argc)
      options.runtimeDir = argv[++i];
    else if (a == "--web")
      options.forceWebUI = true;
    else if (a == "--hidden")
      hidden = true;
    else if (a == "--close-to-tray")
      closeToTray = true;
    else if (a == "--notice-at-start")
      noticeAtStart = true;
  }

  orv::shell::Bindings bindings;
  bindings["Hello"] = [](const json& args) -> orv::Result<json> {
    say("call Hello " + args.dump());
    return json("hi " + args.at(0).get<std::string>());
  };
  bindings["Add"] = [](const json& args) -> orv::Result<json> {
    if (args.size() != 2) return orv::Fail("Add takes two numbers");
    return args[0].get<int>() + args[1].get<int>();
  };
  bindings["Record"] = [](const json& args) -> orv::Result<json> {
    say("record " + args.at(0).get<std::string>() + " " + args.at(1).dump());
    return nullptr;
  };
  // Sets quitting first, so a close-to-tray beforeClose lets this quit through instead of hiding
  // the window.
  bindings["QuitApp"] = [](const json&) -> orv::Result<json> {
    quitting = true;
    withShell([](Shell& s) { s.Quit(); });
    return nullptr;
  };

  orv::shell::ShellHooks hooks;
  hooks.startup = [hidden, noticeAtStart](Shell& s) {
    {
      std::lock_guard lk(shellMu);
      // Published under shellMu before anything else, so commands that withShell runs can reach
      // the shell.
      shell = &s;
    }
    say("startup");
    // Prints the address only when WebUIAddress is non-empty.
    if (auto addr = s.WebUIAddress(); !addr.empty()) say("address " + addr);
    if (hidden) s.Hide();
    if (noticeAtStart) s.EmitSticky("notice", json{{"kept", true}});
    // The reader starts last, so the shell pointer is already set when its first command arrives.
    std::thread(readCommands).detach();
  };
  hooks.shutdown = [] {
    say("shutdown");
    std::lock_guard lk(shellMu);
    if (tray) tray->Quit();
    // Cleared after the tray is removed, so later commands and tray actions find no shell.
    shell = nullptr;
  };
  hooks.beforeClose = [closeToTray] {
    say("before-close");
    // Returning true refuses the close and only hides the window; after a quit, or without
    // --close-to-tray, the close goes ahead.
    if (closeToTray && !quitting) {
      withShell([](Shell& s) { s.Hide(); });
      return true;
    }
    return false;
  };
  hooks.secondInstance = [] {
    say("second-instance");
    withShell([](Shell& s) {
      s.Show();
      s.Unminimise();
      // Turning always-on-top on and then off again lifts the window to the front without keeping
      // it there.
      s.SetAlwaysOnTop(true);
      s.SetAlwaysOnTop(false);
    });
  };

  auto result = orv::shell::RunShell(options, std::move(bindings), std::move(hooks));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  // AlreadyRunning means another instance held the lock and this run only contacted it.
  say(*result == orv::shell::ShellExit::AlreadyRunning ? "exit already-running" : "exit quit");
  return 0;
}
