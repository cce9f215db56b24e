// orvane-dataclient: the desktop program. It loads the user's configuration,
// builds the application and runs it in the desktop shell (a window with a
// tray icon, or, without a display, the web UI on loopback, whose address it
// prints) until the user quits or a SIGINT or SIGTERM arrives (on Windows
// Ctrl+C in its console). A second start shows the running one and exits.
//
// Options: --web-ui serves the page on loopback and prints its address,
// opening no window even where one could be shown; --help and --version
// print what they say and exit.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "config/paths.h"
#include "shell/frontend_assets.h"
#include "shell/shell.h"
#include "shell/startup.h"

namespace {

constexpr char kUsage[] = "usage: orvane-dataclient [--web-ui]\n       orvane-dataclient --help | --version\n";

// A path as the system writes it (backslashes on Windows).
std::string shownPath(std::string path) {
  if (std::filesystem::path::preferred_separator == '\\') std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

void printHelp() {
  const std::string dir = shownPath(orv::config::ConfigDirPath());
  const char sep = std::filesystem::path::preferred_separator == '\\' ? '\\' : '/';
  std::printf(
      "%s\n"
      "Orvane Market Data Client %.*s: runs beside the game, reads its market traffic,\n"
      "uploads public market data and keeps your own trades and mails. It opens its window\n"
      "and a tray icon (without a display it serves the page as --web-ui does); started\n"
      "again, it shows the running one.\n"
      "\n"
      "Options:\n"
      "  --web-ui     serve the page on 127.0.0.1 and print its address; open no window\n"
      "  -h, --help   print this help and exit\n"
      "  --version    print the version and exit\n"
      "\n"
      "Configuration: %s%cconfig.json\n"
      "Data:          %s%cdata (the local database and the catalogs)\n",
      kUsage, static_cast<int>(orv::app::kVersion.size()), orv::app::kVersion.data(), dir.c_str(), sep, dir.c_str(),
      sep);
}

}  // namespace

int main(int argc, char** argv) {
  orv::shell::RestrictLibrarySearch();
  orv::shell::AttachParentConsole();
  bool webUI = false, help = false, version = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--web-ui") == 0) {
      webUI = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      help = true;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      version = true;
    } else {
      std::fprintf(stderr, "orvane-dataclient: unknown option %s\n%sTry 'orvane-dataclient --help'.\n", argv[i],
                   kUsage);
      return 2;
    }
  }
  if (help) {
    printHelp();
    return 0;
  }
  if (version) {
    std::printf("orvane-dataclient %.*s\n", static_cast<int>(orv::app::kVersion.size()), orv::app::kVersion.data());
    return 0;
  }
  // An administrator's start hands over to the user's, or stops here.
  auto goOn = orv::shell::LeaveElevation(webUI);
  if (!goOn) {
    std::fprintf(stderr, "orvane-dataclient: %s\n", goOn.error().message.c_str());
    return 1;
  }
  if (!*goOn) return 0;

  auto app = orv::app::App::NewApp(orv::config::ConfigPath());
  orv::shell::ShellOptions options = orv::app::WindowOptions();
  options.assets = orv::shell::FrontendAssets();
  options.forceWebUI = webUI;
  auto ran = orv::shell::RunShell(options, app->Bindings(), app->Hooks());
  if (!ran) {
    std::fprintf(stderr, "orvane-dataclient: %s\n", ran.error().message.c_str());
    return 1;
  }
  return 0;
}
