// orvane-dataclient: the desktop program. It takes no command-line options:
// it loads the user's configuration, builds the application and runs it in
// the desktop shell (a window with a tray icon, or, without a display, the
// web UI on loopback, whose address it prints) until the user quits or a
// SIGINT or SIGTERM arrives. A second start shows the running one and exits.
#include <cstdio>

#include "app/app.h"
#include "config/paths.h"
#include "shell/frontend_assets.h"
#include "shell/shell.h"

int main() {
  auto app = orv::app::App::NewApp(orv::config::configPath());

  orv::platform::ShellOptions options = orv::app::WindowOptions();
  options.assets = orv::platform::FrontendAssets();
  auto ran = orv::platform::RunShell(options, app->Bindings(), app->Hooks());
  if (!ran) {
    std::fprintf(stderr, "orvane-dataclient: %s\n", ran.error().message.c_str());
    return 1;
  }
  return 0;
}
