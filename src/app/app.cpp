#include "app/app.h"

#include <algorithm>
#include <unistd.h>
#include <filesystem>

#include "auth/authstore.h"
#include "capture/helper.h"
#include "common/fs.h"
#include "common/host.h"
#include "config/paths.h"
#include "engine/engine.h"
#include "handlers/specs.h"
#include "items/service.h"
#include "photon/parser.h"
#include "shell/browser.h"
#include "state/json.h"
#include "state/state.h"
#include "store/json.h"
#include "store/store.h"
#include "trackers/combat.h"
#include "trackers/gathering.h"
#include "trackers/loot.h"
#include "trackers/party.h"

namespace orv::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string selfExecutable() { return host::ProgramPath(); }

// Lends the application's capture backend to the engine, so that both can
// list the devices.
class SharedBackend final : public capture::CaptureBackend {
 public:
  explicit SharedBackend(std::shared_ptr<capture::CaptureBackend> inner) : inner_(std::move(inner)) {}
  Result<std::vector<capture::DeviceInfo>> Devices() override { return inner_->Devices(); }
  std::expected<std::unique_ptr<capture::CaptureHandle>, capture::OpenError> Open(const capture::DeviceInfo& device,
                                                                                  const std::string& filter) override {
    return inner_->Open(device, filter);
  }

 private:
  std::shared_ptr<capture::CaptureBackend> inner_;
};

// The whole of a small file, or "" when it is missing or unreadable.
std::string fs_read(const std::string& path) {
  auto text = orv::fs::ReadFile(path);
  return text && *text ? **text : std::string();
}

std::string folderOf(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

}  // namespace

std::string DataDir(const std::string& cfgPath) { return (fs::path(folderOf(cfgPath)) / "data").string(); }

shell::ShellOptions WindowOptions() {
  shell::ShellOptions o;
  o.title = std::string(kWindowTitle);
  o.width = kWindowWidth;
  o.height = kWindowHeight;
  o.minWidth = kWindowMinWidth;
  o.minHeight = kWindowMinHeight;
  o.bgR = kBackgroundR;
  o.bgG = kBackgroundG;
  o.bgB = kBackgroundB;
  o.bgA = kBackgroundA;
  o.singleInstanceId = std::string(kSingleInstanceID);
  return o;
}

std::unique_ptr<App> App::NewApp(const std::string& cfgPath) { return NewApp(cfgPath, Options{}); }

std::unique_ptr<App> App::NewApp(const std::string& cfgPath, Options opts) {
  return std::unique_ptr<App>(new App(cfgPath, std::move(opts)));
}

App::App(std::string cfgPath, Options opts)
    : cfgPath_(std::move(cfgPath)),
      clock_(opts.clock ? *opts.clock : SystemClock()),
      programPath_(opts.programPath.empty() ? selfExecutable() : opts.programPath),
      downloadDir_(opts.downloadDir),
      captureHelper_(capture::FindCaptureHelper(programPath_)) {
  // 1. The configuration; a load error leaves what the load could read. A
  // first start writes the defaults, so that the file the user is told to
  // edit exists (a failure here shows when the settings are saved).
  std::error_code existsErr;
  const bool firstStart = !fs::exists(cfgPath_, existsErr) && !existsErr;
  cfg_ = config::Load(cfgPath_).config;
  if (firstStart) (void)cfg_.Save(cfgPath_);
  if (opts.configure) opts.configure(cfg_);
  const config::Config cfg = cfg_;

  // 2. The data folder beside config.json.
  const std::string dataDir = DataDir(cfgPath_);
  (void)config::MakeDirs(dataDir);  // a failure shows as the database's own error

  // 3. The item catalog.
  items_ = std::make_unique<items::Service>(cfg.EffectiveItemsURL(), (fs::path(dataDir) / "items.txt").string());

  // 4. The engine.
  engine::Engine::Options engOpts;
  engOpts.clock = &clock_;
  backend_ = opts.backend ? std::shared_ptr<capture::CaptureBackend>(std::move(opts.backend))
                          : std::shared_ptr<capture::CaptureBackend>(capture::NewSystemBackend(captureHelper_));
  engOpts.backend = std::make_unique<SharedBackend>(backend_);
  eng_ = std::make_unique<engine::Engine>(items_.get(), (fs::path(dataDir) / "client.db").string(), cfg,
                                          std::move(engOpts));

  LogFunc logf = [this](const std::string& text) { eng_->Log(text); };
  net::TokenProvider tokens = [this] { return CurrentToken(); };

  // 6. Sign-in: the database keeps the sign-in, the shell opens the browser.
  if (opts.protector) {
    protector_ = opts.protector;
  } else {
    ownProtector_ = keystore::NewUserProtector(folderOf(cfgPath_), logf);
    protector_ = ownProtector_.get();
  }
  authStore_ = std::make_unique<auth::AuthStore>(eng_->Store());
  auth::OpenURLFunc opener = [this](const std::string& url) -> Result<void> {
    openURL(url);
    return {};
  };
  auth_ = std::make_unique<auth::Discord>(cfg.AuthBaseURL, authStore_.get(), opener, logf, &clock_, protector_);
  auth_->SetOnPending([this](const std::string& userCode, const std::string& url) {
    emit("authPending", json{{"userCode", userCode}, {"url", url}});
  });
  eng_->Uploader().SetTokenProvider(tokens);

  // 7. Activity sessions, the synchroniser and their callbacks.
  usersync::SessionManager::Options sessOpts;
  sessOpts.clock = &clock_;
  sessions_ = std::make_unique<usersync::SessionManager>(
      cfg.IngestBaseURL, tokens, [this] { return eng_->State().Snapshot().ServerID; },
      [this] { return eng_->State().Snapshot().PlayerName; }, logf, sessOpts);

  usersync::Snapshots snaps;
  snaps.Gathering = [this] { return json(eng_->Gathering().Snapshot()); };
  snaps.Loot = [this] { return json(eng_->Loot().Snapshot()); };
  snaps.Party = [this] {
    json roster = json::array();
    for (const auto& m : eng_->Party().Snapshot().Members) {
      if (!m.Name.empty()) roster.push_back(m.Name);
    }
    return json{{"roster", std::move(roster)}};
  };
  snaps.ServerID = [this] { return eng_->State().Snapshot().ServerID; };
  snaps.PlayerName = [this] { return eng_->State().Snapshot().PlayerName; };
  usersync::Syncer::Options syncOpts;
  syncOpts.clock = &clock_;
  sync_ = std::make_unique<usersync::Syncer>(
      cfg.IngestBaseURL, eng_->Store(), tokens, [this](std::string_view kind) { return Enabled(kind); },
      std::move(snaps), logf, syncOpts);
  sync_->SetSessions(sessions_.get());

  eng_->Combat().OnDungeonEvent([this](const trackers::DungeonEvent& ev) { sync_->UploadDungeonEvent(ev); });
  eng_->Specs().OnFull([this](const std::string& version, const std::vector<achievements::SpecEntry>& entries) {
    const state::Snapshot snap = eng_->State().Snapshot();
    sync_->UploadSpecs(snap.ServerID, snap.PlayerName, version, entries);
  });

  // 8. The update check.
  updater_ = std::make_unique<update::Checker>(cfg.AuthBaseURL, std::string(kVersion));
}

App::~App() {
  Shutdown();
  eng_->Combat().OnDungeonEvent({});
  eng_->Specs().OnFull({});
  tasks_.StopAndJoin();
}

shell::ShellHooks App::Hooks() {
  shell::ShellHooks h;
  h.startup = [this](shell::Shell& shell) { Startup(shell); };
  h.shutdown = [this] { Shutdown(); };
  h.beforeClose = [this] { return BeforeClose(); };
  h.secondInstance = [this] { OnSecondInstance(); };
  h.log = [this](const std::string& line) { eng_->Log(line); };
  return h;
}

// ---- Shell access --------------------------------------------------------

void App::withShell(const std::function<void(shell::Shell&)>& fn) {
  ReaderMutexLock lk(shellMu_);
  if (shell_ != nullptr) fn(*shell_);
}

void App::emit(const std::string& event, const json& payload) {
  withShell([&](shell::Shell& s) { s.Emit(event, payload); });
}

void App::emitSticky(const std::string& event, const json& payload) {
  withShell([&](shell::Shell& s) { s.EmitSticky(event, payload); });
}

void App::clearSticky(const std::string& event) {
  withShell([&](shell::Shell& s) { s.ClearSticky(event); });
}

void App::openURL(const std::string& url) {
  withShell([&](shell::Shell& s) { s.OpenURL(url); });
}

// ---- Start and stop -------------------------------------------------------

void App::Startup(shell::Shell& shell) {
  {
    MutexLock lk(lifeMu_);
    if (started_ || shutDown_) return;
    started_ = true;
  }
  {
    WriterMutexLock lk(shellMu_);
    shell_ = &shell;
  }

  eng_->OnState([this](const state::Snapshot& snap) { onState(snap); });
  eng_->OnFeed([this](const CaptureEvent& e) {
    json j = e;
    addItemName(j);
    emit("feed", j);
  });
  eng_->OnLog([this](const engine::LogLine& line) { emit("log", json(line)); });
  eng_->OnCaptureError([this](const Error& error) { onCaptureError(error); });

  eng_->Log("Orvane Market Data Client started.");
  // The address without any code ("#<code>"): the log is shown on the page
  // and copied into bug reports; standard output has an address to open.
  if (const std::string web = shell.WebUIAddress(); !web.empty()) {
    eng_->Log("Web UI: " + web.substr(0, web.find('#')));
  }

  // A page that asked for the user before the restore ended learns of it.
  tasks_.Spawn([this](std::stop_token stop) {
    auth_->Restore(stop);
    if (!stop.stop_requested() && auth_->User().second) emit("auth", json(GetUser()));
  });

  shell::TrayMenu menu;
  menu.tooltip = std::string(kWindowTitle);
  menu.items.push_back({"Show Orvane Market", "Open the window", [this] { ShowWindow(); }, false});
  menu.items.push_back({"Toggle Capture", "Start/stop capture", [this] { ToggleCapture(!eng_->Capturing()); }, false});
  menu.items.push_back({"", "", {}, true});
  menu.items.push_back({"Quit", "Exit the data client", [this] { quit(); }, false});
  menu.activateItem = 0;
  auto tray = shell.StartTray(std::move(menu));
  {
    MutexLock lk(trayMu_);
    tray_ = std::move(tray);
  }

  bool startInTray = false;
  {
    MutexLock lk(cfgMu_);
    startInTray = cfg_.StartInTray;
  }
  if (startInTray) {
    if (trayShown()) {
      shell.Hide();
      eng_->Log("Started minimized to the system tray.");
    } else {
      shell.Minimise();
      eng_->Log("Started minimized: no system tray is shown on this desktop.");
    }
  }

  tasks_.Spawn([this](std::stop_token stop) { items_->Load(stop); });

  eng_->Start();
  sync_->Start();
  sessions_->Run();

  MutexLock lk(lifeMu_);
  if (shutDown_) return;
  // Both schedules count from here, however late their threads begin.
  const MonoTime now = clock_.Monotonic();
  updateLoop_ = std::jthread([this, now](std::stop_token stop) { updateLoop(stop, now + kFirstUpdateCheck); });
  statusLoop_ = std::jthread([this, now](std::stop_token stop) { statusLoop(stop, now + kStatusTick); });
}

void App::stopBackground() {
  std::jthread status, update;
  {
    MutexLock lk(lifeMu_);
    status = std::move(statusLoop_);
    update = std::move(updateLoop_);
  }
  if (status.joinable()) {
    status.request_stop();
    status.join();
  }
  if (update.joinable()) {
    update.request_stop();
    update.join();
  }
  tasks_.StopAndJoin();
}

void App::quitTray() {
  std::shared_ptr<shell::Tray> tray;
  {
    MutexLock lk(trayMu_);
    tray = std::move(tray_);
  }
  if (tray) tray->Quit();
}

bool App::trayShown() {
  MutexLock lk(trayMu_);
  return tray_ != nullptr && tray_->Shown();
}

void App::Shutdown() {
  {
    MutexLock lk(lifeMu_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  // The shell context ends for the loops and tasks first.
  stopBackground();
  // 1. The tray icon goes.
  quitTray();
  // 2. Every activity session ends on the account; the end-all request is
  // sent before this goes on.
  sessions_->EndAll("");
  sessions_->Stop();
  // 3. The synchroniser (token renewals may stop now).
  tokenStop_.request_stop();
  sync_->Stop();
  // 4. The engine.
  eng_->Stop();
  WriterMutexLock lk(shellMu_);
  shell_ = nullptr;
}

bool App::BeforeClose() {
  bool closeToTray = false;
  {
    MutexLock lk(cfgMu_);
    closeToTray = cfg_.CloseToTray;
  }
  // Without a tray icon to come back from, the close button closes.
  if (quitting_.load() || !closeToTray || !trayShown()) return false;
  withShell([](shell::Shell& s) { s.Hide(); });
  return true;
}

void App::quit() {
  quitting_.store(true);
  withShell([](shell::Shell& s) { s.Quit(); });
}

void App::ShowWindow() {
  withShell([](shell::Shell& s) {
    s.Show();
    s.Unminimise();
  });
}

void App::OnSecondInstance() {
  withShell([](shell::Shell& s) {
    s.Show();
    s.SetAlwaysOnTop(true);
    s.SetAlwaysOnTop(false);
  });
}

// The capture notices stay until capture listens, so that a page opened
// after the failure still shows them; a later failure keeps the notice its
// kind calls for and forgets the others.
void App::onCaptureError(const Error& error) {
  const std::string& text = error.message;
  const bool npcap = error.Is(ErrorKind::Unavailable);
  const bool permission = capture::CaptureNeedsRights() && error.Is(ErrorKind::PermissionDenied);
  // The stale notice goes before the new one is sent.
  if (!npcap) clearSticky("npcapMissing");
  if (!permission) clearSticky("capturePermission");
  if (npcap) emitSticky("npcapMissing", json(text));
  if (permission) emitSticky("capturePermission", json{{"error", text}, {"program", captureHelper_.empty() ? programPath_ : captureHelper_}});
  if (npcap || permission) captureNoticeKept_.store(true);
}

void App::onState(const state::Snapshot& snap) {
  // Capture runs one start at a time: a start's error is reported before
  // the next start can listen.
  if (snap.Listening && captureNoticeKept_.exchange(false)) {
    clearSticky("npcapMissing");
    clearSticky("capturePermission");
  }
  emitStatus("state", json(snap));
}

bool App::emitStatus(std::string_view event, const json& payload) {
  std::string text = payload.dump();
  MutexLock lk(statusMu_);
  StatusEvent& status = event == "stats" ? lastStats_ : event == "state" ? lastState_ : lastUserStats_;
  if (text == status.last) return false;
  status.last = std::move(text);
  status.pending = payload;
  // One thread sends at a time, without the lock, and then sends the newest
  // payload recorded while it sent (those in between are skipped): no payload
  // overtakes an older one, and the page ends with the one kept as last.
  if (status.sending) return true;
  status.sending = true;
  while (status.pending) {
    json next = std::move(*status.pending);
    status.pending.reset();
    lk.Unlock();
    emit(std::string(event), next);
    lk.Lock();
  }
  status.sending = false;
  return true;
}

// ---- Loops ----------------------------------------------------------------

void App::statusLoop(std::stop_token stop, MonoTime next) {
  // Ticks keep to a fixed rate; after a stall longer than a tick the loop
  // picks up from now instead of catching up in a burst.
  while (clock_.SleepUntil(stop, next)) {
    statusTick();
    next += kStatusTick;
    if (const MonoTime now = clock_.Monotonic(); next + kStatusTick <= now) next = now + kStatusTick;
  }
}

void App::statusTick() {
  const state::Snapshot snap = eng_->State().Snapshot();
  if (snap.ServerID != 0 && lastServerID_ != 0 && snap.ServerID != lastServerID_) sessions_->OnRegionChange();
  if (snap.ServerID != 0) lastServerID_ = snap.ServerID;
  emitStatus("stats", json(eng_->Uploader().Stats()));
  emitStatus("state", json(snap));
  emitStatus("userstats", json(sync_->Stats()));
  statusTicks_.fetch_add(1);
}

void App::updateLoop(std::stop_token stop, MonoTime next) {
  while (clock_.SleepUntil(stop, next)) {
    RunUpdateCheck(stop);
    next += kUpdateInterval;
  }
}

void App::RunUpdateCheck(std::stop_token stop) {
  auto r = updater_->Check(stop);
  if (!r) return;
  {
    MutexLock lk(updateMu_);
    lastUpdate_ = *r;
  }
  // The notice stays for pages opened later, until a check no longer calls
  // for it. A version the user put off with "Later" is not announced again,
  // also after a restart; a required update always is.
  const bool putOff = !r->UpdateRequired && !r->Latest.empty() && r->Latest == putOffVersion();
  if (r->ShouldNotify() && !putOff) {
    emitSticky("update", json(*r));
  } else {
    clearSticky("update");
  }
}

void App::loginTask(std::stop_token stop) {
  auto r = auth_->Login(stop);
  // The program is ending: a sign-in it cut short is no failure to report.
  if (stop.stop_requested() || (!r && r.error().Is(ErrorKind::Cancelled))) return;
  if (!r) {
    eng_->Log("Discord login failed: " + r.error().message);
    emit("authError", json(r.error().message));
    return;
  }
  emit("auth", json(GetUser()));
}

// ---- Account wiring --------------------------------------------------------

net::TokenInfo App::CurrentToken() {
  auto token = auth_->Token(tokenStop_.get_token());
  if (!token) return {};
  return {*token, auth_->User().first.ID, true};
}

bool App::Enabled(std::string_view kind) const {
  bool trades, mails, specs, party, loot, combat, gathering;
  {
    MutexLock lk(cfgMu_);
    trades = cfg_.UploadTrades;
    mails = cfg_.UploadMails;
    specs = cfg_.UploadSpecs;
    party = cfg_.UploadParty;
    loot = cfg_.UploadLoot;
    combat = cfg_.UploadCombat;
    gathering = cfg_.UploadGathering;
  }
  if (kind == "trades") return trades;
  if (kind == "mails") return mails;
  if (kind == "specs") return specs;
  if (kind == "party") return party && sessions_->Any();
  if (kind == "loot") return loot && sessions_->Active("loot");
  if (kind == "dungeon") return combat && sessions_->Active("dungeon");
  if (kind == "gathering") return gathering && sessions_->Active("gathering");
  return false;
}

// ---- Bound methods ----------------------------------------------------------

bool App::AuthEnabled() const { return auth_ && auth_->Configured(); }

void App::ClearLoot() { eng_->Loot().Clear(); }

json App::GetCaptureDiagnostics() {
  json out = json::array();
  for (const auto& d : eng_->CaptureDiagnostics()) {
    out.push_back({{"device", d.Device},
                   {"description", d.Description},
                   {"open", d.Open},
                   {"error", d.Error},
                   {"frames", d.Frames},
                   {"gameDatagrams", d.GameDatagrams},
                   {"lastGameAt", d.LastGameAt ? state::FormatTime(*d.LastGameAt) : std::string()},
                   {"active", d.Active}});
  }
  return out;
}

json App::GetUnknownServers() {
  json out = json::array();
  for (const auto& u : eng_->UnknownServers()) {
    out.push_back({{"prefix", u.Prefix}, {"datagrams", u.Datagrams}, {"lastAt", state::FormatTime(u.LastAt)}});
  }
  return out;
}

json App::GetCombat() { return eng_->Combat().Snapshot(); }

config::Config App::GetConfig() const {
  MutexLock lk(cfgMu_);
  return cfg_;
}

json App::GetDetectedCharacters() { return eng_->State().Characters(); }

std::vector<std::string> App::GetDevices() {
  auto devices = backend_->Devices();
  if (!devices) return {"(error: " + devices.error().message + ")"};
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(d.DisplayName());
  return names;
}

json App::GetFeed() { return withItemNames(eng_->Feed()); }

json App::GetGathering() { return eng_->Gathering().Snapshot(); }

json App::GetLogs() { return eng_->Logs(); }

json App::GetLoot() { return eng_->Loot().Snapshot(); }

json App::GetMails() { return withItemNames(eng_->Mails(kListLimit)); }

json App::GetParty() { return eng_->Party().Snapshot(); }

std::map<std::string, std::int64_t> App::GetSessions() const { return sessions_->StartTimesMillis(); }

state::Snapshot App::GetSnapshot() { return eng_->State().Snapshot(); }

upload::Stats App::GetStats() { return eng_->Uploader().Stats(); }

json App::GetTrades() { return withItemNames(eng_->Trades(kListLimit)); }

// Each row's "itemId" (the item's unique name) gets the catalog's display
// name beside it as "itemName" ("" while the catalog does not know it).
json App::withItemNames(json rows) const {
  if (!rows.is_array()) return rows;
  for (auto& row : rows) addItemName(row);
  return rows;
}

// A row without "itemId" (a feed entry about no item) is left as it is.
void App::addItemName(json& row) const {
  if (!row.is_object()) return;
  const auto it = row.find("itemId");
  if (it == row.end() || !it->is_string()) return;
  row["itemName"] = items_->DisplayNameOf(it->get<std::string>()).value_or("");
}

update::Result App::GetUpdateInfo() const {
  MutexLock lk(updateMu_);
  return lastUpdate_;
}

auth::User App::GetUser() const {
  if (!auth_) return {};
  auto [user, signedIn] = auth_->User();
  return signedIn ? user : auth::User{};
}

usersync::Stats App::GetUserStats() const { return sync_ ? sync_->Stats() : usersync::Stats{}; }

void App::HideToTray() {
  const bool tray = trayShown();
  withShell([tray](shell::Shell& s) {
    if (tray) {
      s.Hide();
    } else {
      s.Minimise();
    }
  });
}

bool App::IsCapturing() const { return eng_->Capturing(); }

bool App::ItemsLoaded() const { return items_->Loaded(); }

std::string App::Login() {
  if (!AuthEnabled()) return "auth not configured";
  tasks_.Spawn([this](std::stop_token stop) { loginTask(stop); });
  return "";
}

void App::Logout() {
  if (!auth_) return;
  (void)auth_->Logout(tokenStop_.get_token());
  emit("auth", json(auth::User{}));
}

bool App::OpenMiniMeter() {
  bool opened = false;
  withShell([&](shell::Shell& s) { opened = s.OpenMiniMeter(); });
  return opened;
}

// The shell opens web addresses only (the page may not make it open files);
// this folder is the program's own, so it is handed to the system directly.
void App::OpenConfigFolder() {
  if (auto r = shell::OpenFolder(folderOf(cfgPath_)); !r) {
    eng_->Log("Couldn't open the configuration folder: " + r.error().message);
  }
}

std::string App::putOffVersion() const {
  auto text = fs_read(putOffPath());
  return text;
}

void App::PutOffUpdate(const std::string& version) {
  if (auto w = orv::fs::WriteFileAtomic(putOffPath(), version); !w) {
    eng_->Log("Couldn't remember the update put off: " + w.error().message);
  }
}

std::string App::putOffPath() const { return (fs::path(DataDir(cfgPath_)) / "update-later").string(); }

void App::OpenNpcapDownload() { openURL(std::string(kNpcapDownloadURL)); }

void App::OpenUpdateDownload() {
  std::string downloadURL;
  {
    MutexLock lk(updateMu_);
    downloadURL = lastUpdate_.DownloadURL;
  }
  std::string authBase;
  {
    MutexLock lk(cfgMu_);
    authBase = cfg_.AuthBaseURL;
  }
  const std::string url = update::DownloadAddress(downloadURL, authBase);
  if (!url.empty()) openURL(url);
}

void App::QuitApp() { quit(); }

void App::ResetCombat() { eng_->Combat().Reset(); }

void App::ResetGathering() { eng_->Gathering().Reset(); }

void App::RetryCapture() { eng_->StartCapture(); }

std::string App::SaveConfig(const config::Config& given) {
  config::Config next = given;
  bool regionsChanged = false;
  {
    MutexLock lk(cfgMu_);
    // Edited regions must be sound before anything is replaced; regions as
    // this run loaded them pass unchanged, whatever form the file gave them.
    regionsChanged = next.Servers != cfg_.Servers;
    if (regionsChanged) {
      if (auto bad = config::ValidateServers(next.Servers)) return bad->message;
    }
    // The web service's addresses and the capture filter stay as this run
    // has them: they are never taken from outside the build.
    next.IngestBaseURL = cfg_.IngestBaseURL;
    next.AuthBaseURL = cfg_.AuthBaseURL;
    next.ItemsURL = cfg_.ItemsURL;
    next.AchievementsURL = cfg_.AchievementsURL;
    next.PacketFilter = cfg_.PacketFilter;
    cfg_ = next;
  }
  // The next datagram already finds its region in the new list; the engine
  // follows the held configuration even when the file cannot be written.
  if (regionsChanged) eng_->SetServers(next.Servers);
  if (auto saved = next.Save(cfgPath_); !saved) return saved.error().message;
  eng_->Log("Configuration saved. Restart to apply capture changes.");
  return "";
}

void App::StartSession(const std::string& kind) {
  sessions_->Start(kind);
  eng_->Log("Started " + kind + " session.");
}

void App::StopSession(const std::string& kind) {
  sessions_->End(kind);
  eng_->Log("Stopped " + kind + " session.");
}

auth::VerifyResult App::SubmitVerification(int serverId, const std::string& name, std::int64_t fame) {
  auth::VerifyResult res;
  if (!AuthEnabled()) {
    res.Status = "error";
    res.Message = "Sign-in is not available.";
    return res;
  }
  auto r = auth_->Verify(tokenStop_.get_token(), serverId, name, fame);
  if (!r) {
    res.Status = "error";
    res.Message = r.error().message;
    return res;
  }
  return std::move(*r);
}

void App::ToggleCapture(bool on) {
  if (on) {
    eng_->StartCapture();
  } else {
    eng_->StopCapture();
  }
}

}  // namespace orv::app
