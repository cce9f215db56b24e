// The application object: owns the configuration it holds, the item catalog,
// the engine, the sign-in client, the activity sessions, the account
// synchroniser and the update check for the life of the program; turns the
// engine's callbacks and its own timers into page events; and offers the
// bound methods the page calls. It talks to the desktop shell only through
// shell::Shell, which exists from the startup hook until the shutdown hook
// returns.
//
// Threads: bound methods run on shell worker threads, engine callbacks on the
// threads that raised them; the status loop, the update loop and one task per
// sign-in, restore and catalog load run beside them. shellMu_ guards the
// shell pointer (held only while a call into the shell is made; the shell
// never calls back on that thread), cfgMu_ the configuration held here,
// updateMu_ the last update result, trayMu_ the tray; none is held across a
// web request or while the engine, the sessions or the synchroniser run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/discord.h"
#include "capture/device.h"
#include "common/clock.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "engine/engine.h"
#include "items/service.h"
#include "keystore/protect.h"
#include "shell/shell.h"
#include "update/update.h"
#include "upload/uploader.h"
#include "usersync/session.h"
#include "usersync/usersync.h"

namespace orv::auth {
class AuthStore;
}
namespace orv::engine {
class Engine;
}
namespace orv::items {
class Service;
}
namespace orv::state {
struct Snapshot;
}

namespace orv::app {

inline constexpr std::string_view kVersion = "0.9.1";

// The window.
inline constexpr std::string_view kWindowTitle = "Orvane Market — Data Client";
inline constexpr int kWindowWidth = 1200, kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 960, kWindowMinHeight = 620;
inline constexpr std::uint8_t kBackgroundR = 22, kBackgroundG = 22, kBackgroundB = 22, kBackgroundA = 255;
inline constexpr std::string_view kSingleInstanceID = "orvanemarket-dataclient-1a2b3c";

// Where "Download Npcap" leads (the capture library of the Windows build).
inline constexpr std::string_view kNpcapDownloadURL = "https://npcap.com/#download";

// Timers.
inline constexpr Duration kStatusTick = std::chrono::seconds(1);
inline constexpr Duration kFirstUpdateCheck = std::chrono::seconds(5);
inline constexpr Duration kUpdateInterval = std::chrono::hours(24);

// Stored mails and trades handed to the page.
inline constexpr int kListLimit = 1000;

// The data folder beside config.json and its files.
std::string DataDir(const std::string& cfgPath);

// The window values and the single-instance lock id (assets, runtime folder
// and web UI choices are the caller's).
shell::ShellOptions WindowOptions();

class App {
 public:
  struct Options {
    // Source of every timer and time rule; must outlive the App. Null: the system clock.
    Clock* clock = nullptr;
    // The capture devices; null: libpcap.
    std::unique_ptr<capture::CaptureBackend> backend;
    // Applied to the loaded configuration before anything is built. The
    // web service's addresses are fixed at build time and never taken from
    // config.json; tests and the test host point them elsewhere here.
    std::function<void(config::Config&)> configure;
    // Protects the stored sign-in; must outlive the App. Null: the Secret
    // Service, else the key file "token.key" beside config.json.
    keystore::TokenProtector* protector = nullptr;
    // The running program's path (its capture helper lies beside it, and the
    // capture-permission notice names the helper, else the program); empty:
    // /proc/self/exe.
    std::string programPath;
    // Where "Export CSV" writes; empty: the user's download folder (XDG's,
    // else the home folder).
    std::string downloadDir;
  };

  // Loads the configuration (a load error is not reported: what the load
  // returns is used), builds the item catalog, the engine, sign-in, sessions,
  // the synchroniser and the update check, and wires them.
  static std::unique_ptr<App> NewApp(const std::string& cfgPath);
  static std::unique_ptr<App> NewApp(const std::string& cfgPath, Options opts);

  // Stops whatever still runs (as Shutdown does, without the account's end-all
  // when Shutdown already ran).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's hooks, bound to this object.
  shell::ShellHooks Hooks();
  // One entry per bound method: the JSON array of arguments in, the JSON
  // result out; arguments that do not fit give an error.
  shell::Bindings Bindings();

  // Hooks.
  void Startup(shell::Shell& shell);
  void Shutdown();
  bool BeforeClose();
  void OnSecondInstance();

  // Bound methods.
  bool AuthEnabled() const;
  void ClearLoot();
  nlohmann::json GetCaptureDiagnostics();
  nlohmann::json GetCombat();
  // Game servers of no configured region: [{"prefix","datagrams","lastAt"}], busiest first.
  nlohmann::json GetUnknownServers();
  config::Config GetConfig() const;
  nlohmann::json GetDetectedCharacters();
  std::vector<std::string> GetDevices();
  nlohmann::json GetFeed();
  nlohmann::json GetGathering();
  nlohmann::json GetLogs();
  nlohmann::json GetLoot();
  nlohmann::json GetMails();
  nlohmann::json GetParty();
  std::map<std::string, std::int64_t> GetSessions() const;
  state::Snapshot GetSnapshot();
  upload::Stats GetStats();
  nlohmann::json GetTrades();
  update::Result GetUpdateInfo() const;
  auth::User GetUser() const;
  usersync::Stats GetUserStats() const;
  void HideToTray();
  bool IsCapturing() const;
  bool ItemsLoaded() const;
  std::string Login();
  void Logout();
  // The mini meter in a small window of its own; false where there is no
  // window (the web UI's page opens a browser window instead).
  bool OpenMiniMeter();
  // Opens the folder that holds config.json in the file manager.
  void OpenConfigFolder();
  void OpenNpcapDownload();
  void OpenUpdateDownload();
  // "Later" on the update notice: the version is not announced again, also
  // after a restart (kept in the data folder as "update-later").
  void PutOffUpdate(const std::string& version);
  void QuitApp();
  void ResetCombat();
  void ResetGathering();
  void RetryCapture();
  std::string SaveConfig(const config::Config& cfg);
  void StartSession(const std::string& kind);
  void StopSession(const std::string& kind);
  auth::VerifyResult SubmitVerification(int serverId, const std::string& name, std::int64_t fame);
  void ToggleCapture(bool on);
  // The encounter history (newest first, filter on zone or participant name),
  // one stored encounter in the live meter's shape, and its removal.
  Result<nlohmann::json> GetEncounterHistory(std::int64_t offset, int limit, const std::string& filter);
  Result<nlohmann::json> GetStoredEncounter(std::int64_t id);
  Result<void> DeleteStoredEncounter(std::int64_t id);
  // Writes "trades", "mails", "loot" or "encounter" (id: a stored one, 0 the
  // live meter's newest) as a new CSV file in the download folder:
  // {"path": ...}.
  Result<nlohmann::json> ExportCsv(const std::string& kind, std::int64_t id);

  // (access token, user id, true) when signed in with a valid token.
  net::TokenInfo CurrentToken();
  // Whether the synchroniser may send a kind now (reads the configuration held here).
  bool Enabled(std::string_view kind) const;
  // Shows the window and un-minimises it.
  void ShowWindow();
  // One update check: on success keeps the result and, when it is worth
  // announcing, emits "update". Failures are silent.
  void RunUpdateCheck(std::stop_token stop);

  engine::Engine& Engine() { return *eng_; }
  const std::string& ConfigPath() const { return cfgPath_; }
  // Status loop ticks done so far.
  std::uint64_t StatusTicks() const { return statusTicks_.load(); }

 private:
  App(std::string cfgPath, Options opts);

  // Quit from the tray or the page.
  void quit();

  void emit(const std::string& event, const nlohmann::json& payload);
  // A notice that holds until forgotten: a page that connects later still
  // gets it (see shell::Shell::EmitSticky).
  void emitSticky(const std::string& event, const nlohmann::json& payload);
  void clearSticky(const std::string& event);
  // Runs fn with the shell when it exists.
  void withShell(const std::function<void(shell::Shell&)>& fn);
  void openURL(const std::string& url);
  void onCaptureError(const Error& error);
  // Each state change: once capture listens, the capture notices no longer hold.
  void onState(const state::Snapshot& snap);
  // The loops run from their first deadline on.
  void statusLoop(std::stop_token stop, MonoTime next);
  void statusTick();
  // Sends a status event ("stats", "state", "userstats") when its payload
  // differs from the one last recorded under that name; true when it does.
  // No lock is held while the shell takes it.
  bool emitStatus(std::string_view event, const nlohmann::json& payload);
  void updateLoop(std::stop_token stop, MonoTime next);
  void loginTask(std::stop_token stop);
  void quitTray();
  std::string putOffPath() const;
  nlohmann::json withItemNames(nlohmann::json rows) const;
  void addItemName(nlohmann::json& row) const;
  std::string putOffVersion() const;
  // Whether a tray host shows the icon; a window hidden without one could
  // not be brought back.
  bool trayShown();
  // Stops the loops and tasks; a later call finds nothing left to stop.
  void stopBackground();

  const std::string cfgPath_;
  Clock& clock_;
  const std::string programPath_;
  const std::string downloadDir_;  // empty: asked of the system at each export
  // The capture helper beside the program, or empty: what the capture rights go to.
  const std::string captureHelper_;

  mutable Mutex cfgMu_;
  config::Config cfg_ GUARDED_BY(cfgMu_);

  // The capture devices, shared with the engine's listener (device listing).
  std::shared_ptr<capture::CaptureBackend> backend_;
  std::unique_ptr<keystore::TokenProtector> ownProtector_;  // when none was given
  keystore::TokenProtector* protector_ = nullptr;
  std::unique_ptr<items::Service> items_;
  std::unique_ptr<engine::Engine> eng_;
  std::unique_ptr<auth::AuthStore> authStore_;
  std::unique_ptr<auth::Discord> auth_;
  std::unique_ptr<usersync::SessionManager> sessions_;
  std::unique_ptr<usersync::Syncer> sync_;
  std::unique_ptr<update::Checker> updater_;

  mutable Mutex updateMu_;
  update::Result lastUpdate_ GUARDED_BY(updateMu_);

  std::atomic<bool> quitting_{false};
  // A capture notice is kept in the shell: set after a capture error kept
  // one, taken by the first state change that shows capture listening.
  std::atomic<bool> captureNoticeKept_{false};

  mutable SharedMutex shellMu_;
  shell::Shell* shell_ GUARDED_BY(shellMu_) = nullptr;  // set by Startup, cleared at the end of Shutdown

  Mutex trayMu_;
  std::shared_ptr<shell::Tray> tray_ GUARDED_BY(trayMu_);  // quit once, then dropped

  int lastServerID_ = 0;  // the status loop's alone

  // The status events as last sent. A page holds what it was sent and reads
  // the whole status itself when it loads or reconnects, so an unchanged
  // payload is not sent again.
  struct StatusEvent {
    std::string last;                       // the payload recorded last, as text
    std::optional<nlohmann::json> pending;  // recorded, not yet handed to the shell
    bool sending = false;                   // a thread is handing payloads to the shell
  };
  Mutex statusMu_;
  StatusEvent lastStats_ GUARDED_BY(statusMu_);
  StatusEvent lastState_ GUARDED_BY(statusMu_);
  StatusEvent lastUserStats_ GUARDED_BY(statusMu_);
  std::atomic<std::uint64_t> statusTicks_{0};

  // Sign-in token renewals stop only after the account's sessions are ended.
  std::stop_source tokenStop_;

  Mutex lifeMu_;
  bool started_ GUARDED_BY(lifeMu_) = false;
  bool shutDown_ GUARDED_BY(lifeMu_) = false;
  std::jthread statusLoop_ GUARDED_BY(lifeMu_);
  std::jthread updateLoop_ GUARDED_BY(lifeMu_);
  TaskGroup tasks_;  // restore, catalog load and sign-in tasks
};

}  // namespace orv::app
