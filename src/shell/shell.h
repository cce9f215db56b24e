// The desktop shell the application runs in: a window hosting the embedded
// page (GTK and WebKitGTK) when a display can be opened, else the same page
// served on loopback (the web UI). Both share one table of bound methods and
// one event channel to the page, a tray icon where there is a desktop, and a
// per-user single-instance lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orv::shell {

// One file of the embedded page: its path below the page root without a
// leading slash ("index.html", "assets/views/trades.js"), its MIME type and bytes.
struct Asset {
  std::string_view path;
  std::string_view mime;
  std::span<const unsigned char> bytes;
};
using Assets = std::span<const Asset>;

// The asset with this path, or nullptr.
const Asset* FindAsset(Assets assets, std::string_view path);

struct ShellOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  std::uint8_t bgR = 0, bgG = 0, bgB = 0, bgA = 255;
  // The page: "index.html" is the start page, "assets/logo.svg" (when
  // present) the window and tray icon.
  Assets assets;
  // Names the single-instance lock; one program per id and user.
  std::string singleInstanceId;
  // Where the lock lives. Empty: $XDG_RUNTIME_DIR, else a 0700 folder under
  // the temp folder named with the user id. Tests give their own.
  std::string runtimeDir;
  // Serve the web UI even when a display could be opened.
  bool forceWebUI = false;
  // The web UI's port on 127.0.0.1; 0: a free port.
  int webUIPort = 0;
  // Windows: the program that shows the page in an app window (called with
  // --app=<address>); empty: Edge, as the registry's App Paths name it.
  // Tests give their own.
  std::string browserProgram;
};

// A bound method: takes the JSON array of the page's arguments and gives the
// JSON result (null for none). An error means the arguments do not fit; its
// text goes back to the page. Runs on a shell worker thread, possibly at the
// same time as other bound methods.
using BoundMethod = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;
using Bindings = std::map<std::string, BoundMethod, std::less<>>;

// A tray menu entry: a separator, or a labelled item whose action runs on a
// shell worker thread when it is clicked.
struct TrayItem {
  std::string label;
  std::string tooltip;
  std::function<void()> action;
  bool separator = false;
};

struct TrayMenu {
  std::string tooltip;
  std::vector<TrayItem> items;
  // The item a click on the icon itself triggers (the secondary activation
  // of an indicator; a left click where the tray tells clicks apart).
  int activateItem = 0;
};

// A tray icon started by Shell::StartTray. Quit removes it; it is idempotent,
// callable from any thread, and harmless after the shell has ended.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void Quit() = 0;
  // Whether a tray host shows the icon, so that a window hidden to the tray
  // can be brought back from it. Any thread.
  virtual bool Shown() const = 0;
};

// What the application may ask of the running shell. Every method may be
// called from any thread and never waits for the window's thread. The
// reference handed to the startup hook stays valid until the shutdown hook
// returns; nothing may call it after that.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends a named event with one JSON payload to the page (every connected
  // page in the web UI). Events arrive in the order they were emitted.
  virtual void Emit(const std::string& event, const nlohmann::json& payload) = 0;
  // A notice that holds until cleared: emitted like Emit, and this latest
  // payload of the event is kept and sent again until ClearSticky(event): in
  // the web UI to each page that connects to the event stream later, before
  // any live event; in a window each time its page has loaded (an event sent
  // before the page subscribed would be lost).
  virtual void EmitSticky(const std::string& event, const nlohmann::json& payload) { Emit(event, payload); }
  virtual void ClearSticky(const std::string& /*event*/) {}
  // Window operations; they do nothing in the web UI.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimise() = 0;
  virtual void Unminimise() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  // Asks to end the program: the before-close hook may still keep it running
  // (and hide the window). Otherwise the shutdown hook runs and RunShell
  // returns.
  virtual void Quit() = 0;
  // Opens an http(s) address in the user's default browser.
  virtual void OpenURL(const std::string& url) = 0;
  // Opens (or brings forward) a small second window showing the page at
  // "#mini", kept above other windows where the window manager allows.
  // False where there is no window (the web UI: the page opens one itself).
  virtual bool OpenMiniMeter() { return false; }
  // Shows a tray icon with this menu where there is a desktop with a tray;
  // otherwise returns a tray that does nothing. The icon is the page's logo.
  virtual std::shared_ptr<Tray> StartTray(TrayMenu menu) = 0;
  // The web UI's address without a code ("http://127.0.0.1:<port>/"), or
  // empty in a window.
  virtual std::string WebUIAddress() const { return {}; }
  // The web UI's address with a fresh one-time code, valid until its first
  // use ("http://127.0.0.1:<port>/#<code>"; the page exchanges the code for
  // its key), or empty in a window.
  virtual std::string NewWebUIAddress() { return {}; }
};

struct ShellHooks {
  // After the window exists (not yet shown) or the web UI is bound, before
  // the page loads; on the window's thread. Hide() here starts hidden.
  std::function<void(Shell&)> startup;
  // Once, when the program ends (Quit let through, window closed for good,
  // SIGINT or SIGTERM); the shell still takes calls while it runs.
  std::function<void()> shutdown;
  // When the window is closed or Quit is called: true keeps the program
  // running (the hook usually hides the window). Not asked on signals.
  std::function<bool()> beforeClose;
  // When the program is started again by the same user.
  std::function<void()> secondInstance;
  // A line for the program's log: what the shell refused that the user
  // should know of (an address of the web UI opened a second time). Any
  // thread. Unset: standard error.
  std::function<void(const std::string&)> log;
};

enum class ShellExit {
  Quit,            // ran and ended normally
  AlreadyRunning,  // another instance runs; it was asked to show itself
};

// Takes the single-instance lock and runs the window (or, when no display can
// be opened or forceWebUI is set, the web UI, whose "Web UI: <address>" line,
// with a one-time code valid until its first use, is printed on stdout) until
// the program should end, then runs the shutdown hook and returns. SIGINT and
// SIGTERM end it like an accepted Quit. A second start asks the running
// instance to show itself, prints the "Web UI:" line that instance answers
// (with a fresh code) when it has one, and returns AlreadyRunning. Both results
// mean exit status 0; an error (no lock folder, port taken) means status 1.
Result<ShellExit> RunShell(const ShellOptions& options, Bindings bindings, ShellHooks hooks);

}  // namespace orv::shell
