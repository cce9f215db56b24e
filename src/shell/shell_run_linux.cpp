// RunShell: the window module (GTK and WebKitGTK) is loaded only when a
// display is configured; without one the program serves the web UI and never
// maps the desktop libraries.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "shell/shell_core.h"

#ifndef ORV_SHELL_MODULE_DIR
#define ORV_SHELL_MODULE_DIR ""
#endif

namespace orv::shell {
namespace {

constexpr char kModuleName[] = "orvane-shell-gtk.so";
constexpr char kEntryPoint[] = "orv_shell_gtk_backend";

bool displayConfigured() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && v[0] != '\0') return true;
  }
  return false;
}

// The module beside the program, in its installed library folder, else
// where the build put it.
WindowBackend* loadWindowModule() {
  std::vector<std::string> candidates;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back((exe.parent_path() / kModuleName).string());
    // An installed program: /usr/bin/orvane-dataclient and /usr/lib/orvane-dataclient/.
    candidates.push_back((exe.parent_path().parent_path() / "lib" / "orvane-dataclient" / kModuleName).string());
  }
  if (ORV_SHELL_MODULE_DIR[0] != '\0') candidates.push_back(std::string(ORV_SHELL_MODULE_DIR) + "/" + kModuleName);
  std::string why = "not found";
  for (const auto& path : candidates) {
    if (::access(path.c_str(), R_OK) != 0) continue;
    // Kept loaded for the life of the process: GTK cannot be unloaded.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      why = ::dlerror();
      continue;
    }
    auto entry = reinterpret_cast<WindowBackend* (*)()>(::dlsym(handle, kEntryPoint));
    if (entry != nullptr) return entry();
    why = path + ": no entry point";
  }
  std::fprintf(stderr, "shell: cannot load the window (%s); serving the web UI instead\n", why.c_str());
  return nullptr;
}

}  // namespace

Result<ShellExit> RunShell(const ShellOptions& options, Bindings bindings, ShellHooks hooks) {
  return RunShellWith(options, std::move(bindings), std::move(hooks), [] {
    return displayConfigured() ? loadWindowModule() : nullptr;
  });
}

}  // namespace orv::shell
