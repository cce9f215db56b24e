// orvane-dataclient: the desktop program. It loads the user's configuration,
// builds the application and runs it in the desktop shell (a window with a
// tray icon, or, without a display, the web UI on loopback, whose address it
// prints) until the user quits or a SIGINT or SIGTERM arrives (on Windows
// Ctrl+C in its console). A second start shows the running one and exits.
//
// One option: --web-ui serves the page on loopback and prints its address,
// opening no window even where one could be shown.
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "config/paths.h"
#include "shell/frontend_assets.h"
#include "shell/shell.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  orv::shell::RestrictLibrarySearch();
  orv::shell::AttachParentConsole();
  bool webUI = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--web-ui") == 0) {
      webUI = true;
    } else {
      std::fprintf(stderr, "orvane-dataclient: unknown option %s\nusage: orvane-dataclient [--web-ui]\n", argv[i]);
      return 2;
    }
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
