/*
 * Exercises the App end to end. Each test builds one App through make(), which passes in a fake
 * clock, a fake capture backend over a shared FakeWorld, a key protector, a download folder and a
 * configure hook that points ingest and sign-in at the in-process FakeService. Tests drive the App
 * through its Bindings map, its direct methods and engine events, then check what the
 * RecordingShell saw: window calls, emitted events and sticky notices. The helpers eventually,
 * tick and advanceUntil wait for the App's threads, which run against the fake clock. TearDown
 * prints the logs and service traffic on failure and destroys the App while the service still
 * answers.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "achievements/service.h"
#include "auth/authstore.h"
#include "capture/builders.h"
#include "capture/fake_backend.h"
#include "engine/engine.h"
#include "items/service.h"
#include "support/wait.h"
#include "config/json.h"
#include "fake_service.h"
#include "keystore/protect.h"
#include "photon/evcodes_gen.h"
#include "recording_shell.h"
#include "state/json.h"
#include "state/state.h"
#include "store/store.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "trackers/fixtures.h"

namespace orv::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using orv::testing::eventually;
using testing::RecordingShell;

// The log line written on a move between two known servers; the region test counts how often it
// appears.
constexpr const char* kRegionChanged = "Region changed — restarted active sessions on the new server.";

// One application against the in-process fake web service, a fake capture
// backend, a fake clock and a recording shell.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake service must be listening before make() reads its base URL.
    ASSERT_TRUE(svc_.Start());
    // "any" is listed but not opened: every other device is, one by one.
  world_->devices = {{"any", "All devices"}, {"lo", ""}};
    std::vector<std::unique_ptr<keystore::KeyStore>> stores;
    // The key lives in a file under the test folder; storeSignIn encrypts with this same
    // protector, so the App can decrypt the token it restores.
    stores.push_back(std::make_unique<keystore::FileKeyStore>(dir_.file("token.key")));
    protector_ = std::make_unique<keystore::AesGcmProtector>(std::move(stores));
  }
  void TearDown() override {
    // Only on failure: the engine log and the service's accepted and rejected requests go to
    // stderr.
    if (HasFailure() && app_) {
      for (const auto& l : app_->Engine().Logs()) std::fprintf(stderr, "log: %s\n", l.Text.c_str());
      std::fprintf(stderr, "service: %s\n", svc_.Received()["requests"].dump().c_str());
      std::fprintf(stderr, "rejected: %s\n", svc_.Received()["rejected"].dump().c_str());
    }
    app_.reset();  // shuts down first: the service must still answer
  }

  std::string cfgPath() const { return dir_.file("config.json"); }
  // Creates the folder on every call, so it exists both when the App is built and when a test
  // builds export paths.
  std::string downloads() const {
    fs::create_directories(dir_.file("Downloads"));
    return dir_.file("Downloads");
  }

  App& make(std::function<void(config::Config&)> more = {}) {
    App::Options o;
    o.clock = &clock_;
    // Each handle the fake backend opens is appended to handles_ in opening order; startListening
    // reads that list.
    o.backend = std::make_unique<capture::testing::FakeBackend>(
        world_, [this](capture::testing::FakeHandle* h) { handles_.push_back(h); });
    o.protector = protector_.get();
    o.downloadDir = downloads();
    const std::string base = svc_.baseURL();
    // Applied to the configuration the App loads. Ingest and sign-in point at the fake service and
    // the network start delay is removed; the test's own setter runs last, so it can override any
    // of these.
    o.configure = [base, more](config::Config& c) {
      c.IngestBaseURL = base;
      c.AuthBaseURL = base;
      c.NetworkStartDelaySecs = 0;
      if (more) more(c);
    };
    // NewApp reads or creates the configuration at cfgPath; app_ owns the App, so TearDown decides
    // when it shuts down.
    app_ = App::NewApp(cfgPath(), std::move(o));
    return *app_;
  }

  // A sign-in kept from an earlier run; the start restores it.
  void storeSignIn(App& app, const std::string& userID = "412345678901234567") {
    // The refresh token is issued by the fake service, so the App's restore can exchange it. It is
    // stored encrypted and then Base64-encoded, with a fixed username and avatar.
    const std::string refresh = svc_.IssueRefreshToken(userID);
    auth::AuthStore store(app.Engine().Store());
    ASSERT_TRUE(store.Save({userID, keystore::Base64Encode(protector_->Protect(refresh).value()), "keeper", "av"}));
  }

  void start(App& app) { app.Startup(shell_); }

  // Starts the application and waits for its capture: the one handle it
  // opened, or nullptr.
  capture::testing::FakeHandle* startListening(App& app) {
    start(app);
    // Gives nullptr if capture never reports Listening, or if the backend opened any number of
    // handles other than one.
    if (!eventually([&] { return app.GetSnapshot().Listening; })) return nullptr;
    std::lock_guard lk(world_->mu);
    return handles_.size() == 1 ? handles_[0] : nullptr;
  }

  // A game datagram from 100.64.9.<last>, handled when this returns true.
  static bool fromLabServer(capture::testing::FakeHandle* lo, std::uint8_t last) {
    // The frame goes to the game server port from source port 50000; the tests treat the handle
    // going Idle as the datagram having been handled.
    lo->Push(capture::testing::udpFrame(capture::testing::ip(100, 64, 9, last), capture::testing::ackDatagram(),
                                        capture::kGameServerPort, 50000));
    return eventually([&] { return lo->Idle(); });
  }

  void startSignedIn(App& app) {
    storeSignIn(app);
    start(app);
    // The restore counts as done once GetUser gives a non-empty ID.
    ASSERT_TRUE(eventually([&] { return !app.GetUser().ID.empty(); }));
  }

  // Moves the clock one second and waits for that status tick.
  void tick() {
    // The counter is read before the clock moves, so a tick that was already counted can't satisfy
    // the wait.
    const std::uint64_t before = app_->StatusTicks();
    clock_.Advance(1s);
    ASSERT_TRUE(eventually([&] { return app_->StatusTicks() > before; }));
  }

  // Moves the clock a step at a time until pred holds, giving the threads
  // woken by each step a moment to act; false after 60 steps.
  bool advanceUntil(const std::function<bool()>& pred, Duration step) {
    for (int i = 0; i < 60; ++i) {
      if (pred()) return true;
      clock_.Advance(step);
      // Each step gets up to 200ms for the threads it woke; after 60 steps a last check decides.
      if (eventually(pred, 200ms)) return true;
    }
    return pred();
  }

  // A missing name or an error result fails the test and returns null, so the caller still has a
  // value to compare.
  json call(App& app, const std::string& method, json args = json::array()) {
    auto b = app.Bindings();
    auto it = b.find(method);
    EXPECT_NE(it, b.end()) << method;
    if (it == b.end()) return nullptr;
    auto r = it->second(args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message);
    return r ? *r : json();
  }

  std::size_t requestsTo(const std::string& path) const {
    std::size_t n = 0;
    const json got = svc_.Received();
    // Adding the bool adds 0 or 1 per request whose path matches.
    for (const auto& r : got["requests"]) n += r["path"] == path;
    return n;
  }
  std::vector<json> receivedAt(const std::string& path) const {
    std::vector<json> out;
    const json got = svc_.Received();
    // Bodies are returned in the order the service kept them, and only for entries at the given
    // path.
    for (const auto& r : got["received"]) {
      if (r["path"] == path) out.push_back(r["body"]);
    }
    return out;
  }
  std::size_t logsStarting(App& app, const std::string& prefix) {
    std::size_t n = 0;
    // Counts log lines that start with the prefix; logsWith below needs the whole text to match.
    for (const auto& l : app.Engine().Logs()) n += l.Text.starts_with(prefix);
    return n;
  }
  std::size_t logsWith(App& app, const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : app.Engine().Logs()) n += l.Text == text;
    return n;
  }

  orv::testing::TempDir dir_;
  fake::FakeService svc_;
  FakeClock clock_;
  // Shared with the fake backend, so tests can change devices, listing errors and open failures
  // while capture runs; its mu also guards handles_.
  std::shared_ptr<capture::testing::FakeWorld> world_ = std::make_shared<capture::testing::FakeWorld>();
  std::vector<capture::testing::FakeHandle*> handles_;  // guarded by world_->mu: opened by the capture, in order
  std::unique_ptr<keystore::AesGcmProtector> protector_;
  RecordingShell shell_;
  // Declared last, so it would be destroyed before the shell, protector, clock and service it uses
  // even without TearDown's reset.
  std::unique_ptr<App> app_;
};

// ---- Bound methods ------------------------------------------------------------

TEST_F(AppTest, BindsEveryMethodOfThePageAndEachAnswersInItsShape) {
  App& app = make();
  // The complete set of binding names: adding or removing a binding fails this test until the list
  // changes too.
  const std::set<std::string> want = {
      "AuthEnabled",   "ClearLoot",       "GetCaptureDiagnostics", "GetCombat",    "GetConfig",         "GetDetectedCharacters",
      "GetDevices",    "GetFeed",         "GetGathering", "GetLogs",           "GetLoot",
      "GetMails",      "GetParty",        "GetSessions",  "GetSnapshot",       "GetStats",
      "GetTrades",     "GetUpdateInfo",   "GetUser",      "GetUserStats",      "HideToTray",
      "IsCapturing",   "ItemsLoaded",     "Login",        "Logout",            "OpenNpcapDownload",
      "OpenUpdateDownload", "QuitApp",    "ResetCombat",  "ResetGathering",    "RetryCapture",
      "SaveConfig",    "StartSession",    "StopSession",  "SubmitVerification", "ToggleCapture",
      "DeleteStoredEncounter", "ExportCsv", "GetEncounterHistory", "GetStoredEncounter", "GetUnknownServers",
      "OpenMiniMeter", "OpenConfigFolder", "PutOffUpdate"};
  std::set<std::string> got;
  for (const auto& [name, fn] : app.Bindings()) got.insert(name);
  EXPECT_EQ(got, want);

  // Top-level keys of an object, used where only the shape of an answer matters.
  auto keys = [](const json& j) {
    std::set<std::string> k;
    for (const auto& [key, v] : j.items()) k.insert(key);
    return k;
  };
  EXPECT_EQ(call(app, "AuthEnabled"), true);
  EXPECT_EQ(call(app, "IsCapturing"), false);
  EXPECT_EQ(call(app, "ItemsLoaded"), false);
  // Devices are listed by description, falling back to the device name when the description is
  // empty: "All devices" for any, "lo" for lo.
  EXPECT_EQ(call(app, "GetDevices"), json({"All devices", "lo"}));
  EXPECT_EQ(call(app, "GetCaptureDiagnostics"), json::array());  // nothing captured yet
  EXPECT_EQ(call(app, "GetUnknownServers"), json::array());
  // The arguments are offset, page size and filter text; an empty store answers a total of 0 and
  // no items.
  EXPECT_EQ(call(app, "GetEncounterHistory", {0, 20, ""}), json({{"total", 0}, {"items", json::array()}}));
  EXPECT_EQ(call(app, "OpenMiniMeter"), false);  // no shell yet
  EXPECT_EQ(call(app, "GetFeed"), json::array());
  EXPECT_EQ(call(app, "GetMails"), json::array());
  EXPECT_EQ(call(app, "GetTrades"), json::array());
  EXPECT_EQ(call(app, "GetDetectedCharacters"), json::array());
  // All three session kinds are present, each at 0 while not running.
  EXPECT_EQ(call(app, "GetSessions"), json({{"gathering", 0}, {"dungeon", 0}, {"loot", 0}}));
  EXPECT_EQ(call(app, "GetUser"), json({{"id", ""}, {"username", ""}, {"avatar", ""}}));
  EXPECT_EQ(call(app, "GetUserStats"), json({{"trades", 0}, {"mails", 0}, {"gathering", 0}, {"dungeon", 0},
                                             {"loot", 0}, {"party", 0}, {"specs", 0}}));
  EXPECT_EQ(call(app, "GetUpdateInfo"),
            json({{"latest", ""}, {"minSupported", ""}, {"downloadUrl", ""}, {"available", false}, {"notes", ""},
                  {"current", ""}, {"upToDate", false}, {"updateRequired", false}}));
  EXPECT_EQ(keys(call(app, "GetStats")),
            (std::set<std::string>{"queued", "marketOrders", "marketHistory", "goldPrices", "emv", "failed"}));
  EXPECT_EQ(keys(call(app, "GetSnapshot")),
            (std::set<std::string>{"serverId", "serverName", "locationId", "locationName", "playerName", "inGame",
                                   "hasEncryptedData", "lastPacket", "listening"}));
  // GetConfig answers exactly the keys of the default configuration's JSON.
  EXPECT_EQ(keys(call(app, "GetConfig")), keys(json(config::ToJSON(config::Default()))));
  EXPECT_EQ(call(app, "GetConfig")["ingestBaseUrl"], svc_.baseURL());
  EXPECT_TRUE(call(app, "GetLogs").is_array());
  for (const char* snapshot : {"GetCombat", "GetGathering", "GetLoot", "GetParty"}) {
    EXPECT_TRUE(call(app, snapshot).is_object()) << snapshot;
  }
  for (const char* action : {"ClearLoot", "ResetCombat", "ResetGathering", "HideToTray", "OpenNpcapDownload"}) {
    EXPECT_EQ(call(app, action), nullptr) << action;
  }
  // Before the shell exists, window and browser calls are skipped.
  EXPECT_TRUE(shell_.Calls().empty());

  // Window and browser calls reach the shell only after start.
  start(app);
  ASSERT_TRUE(eventually([&] { return app.IsCapturing(); }));
  // Stopping takes effect before the call returns, while restarting completes on another task,
  // hence eventually.
  EXPECT_EQ(call(app, "ToggleCapture", {false}), nullptr);
  EXPECT_FALSE(app.IsCapturing());
  EXPECT_EQ(call(app, "RetryCapture"), nullptr);
  EXPECT_TRUE(eventually([&] { return app.IsCapturing(); }));
  call(app, "OpenNpcapDownload");
  call(app, "HideToTray");
  auto calls = shell_.Calls();
  // end()[-2] and end()[-1] are the last two shell calls: the download page opened, then the
  // window hidden.
  EXPECT_EQ(calls.end()[-2], "OpenURL https://npcap.com/#download");
  EXPECT_EQ(calls.end()[-1], "Hide");
}

TEST_F(AppTest, ArgumentsThatDoNotFitAreRefused) {
  App& app = make();
  struct Case {
    const char* method;
    json args;
    std::string error;
  };
  // Each case pairs a binding and its arguments with the exact refusal text. The cases cover
  // argument count, a non-array argument list, each position's type, the allowed session kinds,
  // whole numbers (a string and 1.5 are refused), range (4294967296, one past the largest unsigned
  // 32-bit value, is refused) and a bad field inside a configuration object.
  const Case cases[] = {
      {"GetStats", json::array({1}), "takes 0 arguments (got 1)"},
      {"GetStats", json::object(), "arguments must be a JSON array (got object)"},
      {"ToggleCapture", json::array(), "takes 1 argument (got 0)"},
      {"ToggleCapture", json::array({"yes"}), "argument 1 must be a boolean (got string)"},
      {"StartSession", json::array({3}), "argument 1 must be a string (got number)"},
      {"StartSession", json::array({"fishing"}),
       "argument 1 must be \"gathering\", \"dungeon\" or \"loot\" (got \"fishing\")"},
      {"StopSession", json::array({nullptr}), "argument 1 must be a string (got null)"},
      {"SubmitVerification", json::array({1, "Veyra"}), "takes 3 arguments (got 2)"},
      {"SubmitVerification", json::array({"1", "Veyra", 5}), "argument 1 must be a whole number (got string)"},
      {"SubmitVerification", json::array({1, "Veyra", 1.5}), "argument 3 must be a whole number (got number)"},
      {"SubmitVerification", json::array({4294967296LL, "Veyra", 5}),
       "argument 1 must be a whole number in range (got number)"},
      {"SubmitVerification", json::array({1, 2, 5}), "argument 2 must be a string (got number)"},
      {"SaveConfig", json::array({"x"}), "argument 1 must be a configuration object (got string)"},
      {"SaveConfig", json::array({{{"closeToTray", "no"}}}),
       "config: \"closeToTray\" must be a boolean (got string)"},
  };
  auto b = app.Bindings();
  for (const Case& c : cases) {
    auto r = b.at(c.method)(c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.error().message, c.error) << c.method << " " << c.args.dump();
  }
  // Refused calls changed nothing.
  EXPECT_TRUE(app.GetConfig().CloseToTray);
  EXPECT_TRUE(config::Load(cfgPath()).config.CloseToTray);
  EXPECT_EQ(app.GetSessions().at("gathering"), 0);
}

TEST_F(AppTest, SaveConfigReplacesTheHeldConfigurationAndWritesTheFile) {
  App& app = make();
  start(app);
  // Starts from GetConfig's answer, so every key is present and only the edited keys differ.
  json sent = call(app, "GetConfig");
  sent["closeToTray"] = false;
  sent["captureDevice"] = "lo";
  sent["uploadLoot"] = false;
  // The web service's addresses, the catalogs' and the capture filter stay
  // what the build set, whatever the page sends.
  const json before = sent;
  // These five keys are overwritten with a foreign address; both the held and the written values
  // must still equal the originals afterwards.
  const char* kept[] = {"ingestBaseUrl", "authBaseUrl", "itemsUrl", "achievementsUrl", "packetFilter"};
  for (const char* key : kept) sent[key] = "http://elsewhere.test/x";
  // SaveConfig answers an empty string on success and an error text otherwise.
  EXPECT_EQ(call(app, "SaveConfig", {sent}), "");

  const config::Config held = app.GetConfig();
  EXPECT_FALSE(held.CloseToTray);
  EXPECT_EQ(held.CaptureDevice, "lo");
  EXPECT_EQ(held.IngestBaseURL, svc_.baseURL());
  auto onDisk = config::Unmarshal(orv::testing::TempDir::read(cfgPath()), config::Default());
  ASSERT_FALSE(onDisk.error);
  EXPECT_EQ(onDisk.config.CaptureDevice, "lo");
  EXPECT_FALSE(onDisk.config.UploadLoot);
  EXPECT_EQ(logsWith(app, "Configuration saved. Restart to apply capture changes."), 1u);
  // The tray rule reads the saved value at once.
  EXPECT_FALSE(app.BeforeClose());
  // Other keys passed through unchanged.
  json again = call(app, "GetConfig");
  for (const char* key : kept) {
    EXPECT_EQ(again[key], before[key]) << key;
    EXPECT_EQ(json::parse(orv::testing::TempDir::read(cfgPath()))[key], before[key]) << key;
    // Putting the kept keys back in the sent object lets one comparison show that every other key
    // came back exactly as sent.
    sent[key] = before[key];
  }
  EXPECT_EQ(again, sent);
}

TEST_F(AppTest, SaveConfigGivesTheWriteErrorAndKeepsTheNewValues) {
  // The configuration's folder is a file: nothing can be written below it.
  const std::string blocked = dir_.write("blocked", "x");
  // Built without make(), so the configuration path can sit below a file; no configure hook or
  // download folder is set.
  App::Options o;
  o.clock = &clock_;
  // A null callback: the handles this backend opens are not recorded.
  o.backend = std::make_unique<capture::testing::FakeBackend>(world_, nullptr);
  o.protector = protector_.get();
  app_ = App::NewApp(blocked + "/config.json", std::move(o));
  config::Config c = app_->GetConfig();
  c.StartInTray = true;
  // The write error comes back as text starting "config: ", yet the held configuration already has
  // the new value.
  const std::string err = app_->SaveConfig(c);
  EXPECT_TRUE(err.starts_with("config: ")) << err;
  EXPECT_TRUE(app_->GetConfig().StartInTray);
}

TEST_F(AppTest, SessionsAlwaysListTheThreeKindsWithTheirStartInMilliseconds) {
  App& app = make();
  start(app);
  call(app, "StartSession", {"dungeon"});
  // Nothing moved the clock since the start, so the session's start equals Now, counted in
  // milliseconds since the epoch.
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(call(app, "GetSessions"), json({{"gathering", 0}, {"dungeon", nowMs}, {"loot", 0}}));
  EXPECT_EQ(logsWith(app, "Started dungeon session."), 1u);
  call(app, "StopSession", {"dungeon"});
  // Stopping sets the kind back to 0.
  EXPECT_EQ(call(app, "GetSessions"), json({{"gathering", 0}, {"dungeon", 0}, {"loot", 0}}));
  EXPECT_EQ(logsWith(app, "Stopped dungeon session."), 1u);
}

// ---- Start, events and the status loop -------------------------------------------

TEST_F(AppTest, StartupWiresTheEngineEventsWithTheirPayloads) {
  // The web UI address carries a key after '#'; the tests below require the page's log to show the
  // address without it.
  shell_.webUI = "http://127.0.0.1:1234/#00ff";
  App& app = make();
  start(app);
  // Capture counts as started at once; the devices open on a task of their own.
  ASSERT_TRUE(eventually([&] { return app.IsCapturing() && app.GetSnapshot().Listening; }));
  // The tray is the first thing the shell is asked for.
  EXPECT_EQ(shell_.Calls().front(), "StartTray");

  // "log": every line with its time; the start and the web UI address come first.
  auto logs = shell_.Payloads("log");
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0]["text"], "Orvane Market Data Client started.");
  // The log that the page shows (and a bug report copies) holds the
  // address without its key; standard output has the whole line.
  EXPECT_EQ(logs[1]["text"], "Web UI: http://127.0.0.1:1234/");
  // No line of the page's log contains the key text.
  for (const auto& line : call(app, "GetLogs")) EXPECT_EQ(line["text"].get<std::string>().find("00ff"), std::string::npos);
  EXPECT_EQ(logs[0]["time"], state::FormatTime(clock_.Now()));
  // What the shell refuses that the user should know of (an address of the
  // web UI opened twice) goes to the same log.
  app.Hooks().log("Web UI: refused an address that was opened already.");
  EXPECT_EQ(logsWith(app, "Web UI: refused an address that was opened already."), 1u);

  // "state": each change of the session state.
  app.Engine().State().SetPlayerName("Veyra");
  // The state event can arrive on another thread, so the test waits for it.
  ASSERT_TRUE(shell_.WaitFor([](const auto& evs) {
    return std::any_of(evs.begin(), evs.end(),
                       [](const auto& e) { return e.name == "state" && e.payload["playerName"] == "Veyra"; });
  }));
  EXPECT_EQ(shell_.Payloads("state").back()["listening"], true);

  // "feed": an entry of a tracker, stamped by the engine.
  photon::ParameterTable fame;
  // Parameter 2 holds the fame scaled up: 1230000 shows as "fame +123" with count 123, a factor of
  // 10000.
  fame.Set(2, photon::PhotonValue(std::int64_t{1230000}));
  app.Engine().Dispatcher().HandleEvent(photon::ev::UpdateFame, fame);
  auto feed = shell_.Payloads("feed");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0], json({{"time", state::FormatTime(clock_.Now())}, {"kind", "dungeon"}, {"detail", "fame +123"},
                           {"count", 123}}));
}

TEST_F(AppTest, StartInTrayHidesTheWindowAndSaysSo) {
  App& app = make([](config::Config& c) { c.StartInTray = true; });
  start(app);
  auto calls = shell_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Hide"), calls.end());
  EXPECT_EQ(logsWith(app, "Started minimized to the system tray."), 1u);
}

TEST_F(AppTest, StatusLoopSendsStatsStateAndUserstatsInThisOrderWhenTheyChange) {
  App& app = make();
  start(app);
  ASSERT_TRUE(eventually([&] { return app.IsCapturing(); }));
  // Waits for the state event sent once listening starts, so Clear below removes it and the first
  // tick sees no pending state.
  ASSERT_TRUE(shell_.WaitFor([](const auto& evs) {
    return std::any_of(evs.begin(), evs.end(),
                       [](const auto& e) { return e.name == "state" && e.payload["listening"] == true; });
  }));
  // Keeps only the three status event names, in the order they were emitted.
  auto statusEvents = [&] {
    std::vector<std::string> names;
    for (const auto& e : shell_.Events()) {
      if (e.name == "stats" || e.name == "state" || e.name == "userstats") names.push_back(e.name);
    }
    return names;
  };
  // The first tick sends the counters, which nothing sent before; the state
  // is the one the change above sent already.
  shell_.Clear();
  tick();
  EXPECT_EQ(statusEvents(), (std::vector<std::string>{"stats", "userstats"}));
  // The stats payload is the uploader's Stats converted to JSON.
  EXPECT_EQ(shell_.Payloads("stats")[0], json(app.Engine().Uploader().Stats()));
  EXPECT_EQ(shell_.Payloads("userstats")[0]["trades"], 0);

  // Nothing changed: nothing is sent again.
  shell_.Clear();
  tick();
  tick();
  EXPECT_TRUE(statusEvents().empty());

  // A change the state reports at once is sent once, not again by the tick.
  app.Engine().State().MarkPacket();
  tick();
  EXPECT_EQ(statusEvents(), (std::vector<std::string>{"state"}));
  // Exactly one state event: the one MarkPacket sent, with inGame true; the tick that followed
  // added none.
  EXPECT_EQ(shell_.Payloads("state")[0]["inGame"], true);

  // A change that only time makes (no packet for a while) is sent by the tick.
  shell_.Clear();
  // One tick per second from zero through kShownInGameWindow inclusive: a window of N seconds
  // takes N+1 ticks.
  for (auto waited = 0s; waited <= state::kShownInGameWindow; waited += 1s) tick();
  // inGame turns false once; later ticks see no further change and send nothing.
  ASSERT_EQ(statusEvents(), (std::vector<std::string>{"state"}));
  EXPECT_EQ(shell_.Payloads("state")[0]["inGame"], false);
}

// The shell may take its time with an event. A status changed meanwhile is
// neither held up by it nor sent before it.
TEST_F(AppTest, AStatusChangedWhileTheShellTakesTheLastOneIsSentAfterItWithoutWaiting) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Blocks only on the state event carrying "First": it signals entered, then waits up to 20
  // seconds for release.
  shell_.onEmit = [&](const std::string& name, const json& payload) {
    if (name != "state" || payload["playerName"] != "First") return;
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return release; });
  };
  App& app = make();
  start(app);
  ASSERT_TRUE(eventually([&] { return app.IsCapturing(); }));

  // A jthread is joined even if an assertion below returns early; the 20-second wait bounds that
  // join.
  std::jthread first([&] { app.Engine().State().SetPlayerName("First"); });
  {
    std::unique_lock lk(mu);
    // Waits until the shell is inside the first emission.
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return entered; }));
  }
  // The second change runs on its own thread and must finish while the first emission is still
  // blocked.
  auto second = std::async(std::launch::async, [&] { app.Engine().State().SetPlayerName("Second"); });
  EXPECT_EQ(second.wait_for(20s), std::future_status::ready) << "the second change waited for the shell";
  {
    std::lock_guard lk(mu);
    // release is set under the lock, so the waiting predicate sees it when woken.
    release = true;
  }
  cv.notify_all();
  first.join();

  ASSERT_TRUE(shell_.WaitFor([](const auto& evs) {
    return std::any_of(evs.begin(), evs.end(),
                       [](const auto& e) { return e.name == "state" && e.payload["playerName"] == "Second"; });
  }));
  std::vector<std::string> names;
  for (const auto& p : shell_.Payloads("state")) {
    // Skips state events without a player name; the order shows that the second name was sent
    // after the first.
    if (p["playerName"] != "") names.push_back(p["playerName"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));
}

TEST_F(AppTest, RegionChangesOnlyBetweenTwoKnownServers) {
  App& app = make();
  start(app);
  call(app, "StartSession", {"loot"});  // runs locally: nobody is signed in
  struct Step {
    int server;
    std::size_t changes;  // region changes so far
  };
  // Each step sets a server and gives the region changes expected so far. Server 0 never counts as
  // a change: 7 after 0 and 8 after 0 add nothing, 8 after 7 makes the first change and 9 after 8
  // the second.
  const Step steps[] = {{0, 0}, {7, 0}, {7, 0}, {8, 1}, {0, 1}, {8, 1}, {9, 2}};
  for (const Step& s : steps) {
    app.Engine().State().SetServer({s.server, "Region " + std::to_string(s.server), {}});
    tick();
    EXPECT_EQ(logsWith(app, kRegionChanged), s.changes) << "after server " << s.server;
  }
  // The loot session is still running after the restarts, as its non-zero start shows.
  EXPECT_EQ(app.GetSessions().at("loot") > 0, true);
}

// ---- Capture errors --------------------------------------------------------------

// The notice follows the error's kind; its text is only shown.
TEST_F(AppTest, CaptureErrorsRaiseTheNoticeTheirKindCallsFor) {
  App& app = make();
  start(app);
  ASSERT_TRUE(eventually([&] { return app.IsCapturing(); }));
  struct Case {
    ErrorKind kind;
    std::string text;
    bool npcap, permission;
  };
  // The kind alone picks the notice: Unavailable raises npcapMissing with the text,
  // PermissionDenied raises capturePermission with the text and program path, and IO raises
  // neither, even when its text mentions permission or a library file.
  const Case cases[] = {
      {ErrorKind::Unavailable, "couldn't load the capture library", true, false},
      {ErrorKind::PermissionDenied, "capture: refused", false, true},
      {ErrorKind::IO, "wpcap.dll: permission denied", false, false},
      {ErrorKind::IO, "no such device", false, false},
  };
  // The program path that the permission notice carries is this test binary's, read through
  // /proc/self/exe.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  std::vector<json> wantNpcap, wantPermission;
  for (const Case& c : cases) {
    // Capture is stopped first, so the retry below starts it again with the new listing error.
    app.ToggleCapture(false);
    {
      std::lock_guard lk(world_->mu);
      world_->devicesError = Error(c.kind, c.text);
    }
    app.RetryCapture();
    // Each error is logged once, as "Capture error: " followed by its text.
    ASSERT_TRUE(eventually([&] { return logsWith(app, "Capture error: " + c.text) == 1; })) << c.text;
    if (c.npcap) wantNpcap.push_back(json(c.text));
    if (c.permission) wantPermission.push_back(json{{"error", c.text}, {"program", program}});
  }
  EXPECT_TRUE(fs::path(program).is_absolute());
  // A device list that fails shows its error as the one entry.
  EXPECT_EQ(call(app, "GetDevices"), json({"(error: no such device)"}));

  // The listener's own refusal, from devices the system would not open. Each
  // capture start waits for the one before, so once this notice is in, every
  // earlier one is too.
  {
    std::lock_guard lk(world_->mu);
    world_->devicesError.reset();
    // With lo failing to open, the listener raises its own permission error, with a fixed message
    // rather than the device's text.
    world_->openFailures["lo"] = {"You don't have permission to capture on that device", true};
  }
  app.RetryCapture();
  wantPermission.push_back(json{{"error", "capture: permission denied opening the capture devices"}, {"program", program}});
  // Waits for the count of permission notices; per the comment above, all earlier notices have
  // arrived by then.
  ASSERT_TRUE(shell_.WaitForCount("capturePermission", wantPermission.size()));
  EXPECT_EQ(shell_.Payloads("npcapMissing"), wantNpcap);
  EXPECT_EQ(shell_.Payloads("capturePermission"), wantPermission);
}

// The capture notices stay kept for pages that connect later while they
// hold: a failure keeps the one its kind calls for and forgets the others, and
// a start that listens forgets them all.
TEST_F(AppTest, CaptureNoticesAreKeptUntilCaptureListens) {
  world_->openFailures["lo"] = {"You don't have permission to capture on that device", true};
  App& app = make();
  start(app);
  // The open failure at start raises one permission notice, which stays as the only sticky notice.
  ASSERT_TRUE(shell_.WaitForCount("capturePermission", 1));
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  const json permission{{"error", "capture: permission denied opening the capture devices"}, {"program", program}};
  EXPECT_EQ(shell_.Sticky(), (std::map<std::string, json>{{"capturePermission", permission}}));

  {
    std::lock_guard lk(world_->mu);
    world_->devicesError = Error(ErrorKind::Unavailable, "wpcap.dll could not be loaded");
  }
  app.RetryCapture();
  ASSERT_TRUE(shell_.WaitForCount("npcapMissing", 1));
  // A failure of another kind replaces the sticky permission notice with npcapMissing and its
  // text.
  EXPECT_EQ(shell_.Sticky(), (std::map<std::string, json>{{"npcapMissing", json("wpcap.dll could not be loaded")}}));

  {
    std::lock_guard lk(world_->mu);
    world_->devicesError.reset();
    world_->openFailures.clear();
  }
  app.RetryCapture();
  ASSERT_TRUE(eventually([&] { return app.GetSnapshot().Listening; }));
  // A start that listens clears every sticky notice.
  EXPECT_TRUE(eventually([&] { return shell_.Sticky().empty(); }));
}

TEST_F(AppTest, CaptureDiagnosticsListEachDeviceTriedWithWhatItSaw) {
  world_->devices = {{"any", "All devices"}, {"lo", ""}, {"eth9", "Gone"}};
  // eth9 fails to open, so it is listed with its error and zero counts; "any" is never tried, so
  // it is not listed.
  world_->openFailures["eth9"] = {"eth9: No such device exists", false};
  App& app = make();
  capture::testing::FakeHandle* lo = startListening(app);
  ASSERT_NE(lo, nullptr);
  lo->Push(capture::testing::udpFrame(capture::testing::ip(5, 45, 18, 7), capture::testing::ackDatagram()));
  ASSERT_TRUE(eventually([&] { return lo->Idle(); }));
  EXPECT_EQ(call(app, "GetCaptureDiagnostics"),
            json::parse(R"([
              {"device": "lo", "description": "", "open": true, "error": "", "frames": 1, "gameDatagrams": 1,
               "lastGameAt": ")" + state::FormatTime(clock_.Now()) + R"(", "active": true},
              {"device": "eth9", "description": "Gone", "open": false, "error": "eth9: No such device exists",
               "frames": 0, "gameDatagrams": 0, "lastGameAt": "", "active": false}
            ])"));
}

// ---- Encounter history, export, regions ------------------------------------------

// A hit of `damage` by entity 1, named as a character.
void hit(App& app, std::int64_t damage) {
  // Entity 1 is registered with its name first, so the hit below is credited to a named character.
  auto named = trackers::testing::Params({{0, photon::PhotonValue(std::int64_t{1})}, {1, trackers::testing::Text("Aria")}});
  app.Engine().Dispatcher().HandleEvent(photon::ev::NewCharacter, named);
  // The damage goes as a negative health change in parameter 2, with parameter 6 naming entity 1.
  auto p = trackers::testing::Params({{2, photon::PhotonValue(static_cast<double>(-damage))}, {6, photon::PhotonValue(std::int64_t{1})}});
  app.Engine().Dispatcher().HandleEvent(photon::ev::HealthUpdate, p);
}

TEST_F(AppTest, EncounterHistorySurvivesARestartAndIsFilteredAndDeleted) {
  {
    App& app = make();
    app.Engine().State().SetLocation("3005", "Lymhurst");
    hit(app, 120);
    // Two hits three seconds apart in the first zone give 150 damage over 3 seconds.
    clock_.Advance(3s);
    hit(app, 30);
    app.Engine().State().SetLocation("4002", "Martlock");
    // A new location and ten seconds of quiet make the next hit start a new encounter, which
    // stores the first one.
    clock_.Advance(10s);
    hit(app, 5);  // a new encounter: the first is stored
    json page = call(app, "GetEncounterHistory", {0, 20, ""});
    ASSERT_EQ(page["total"], 1) << page.dump();
    const json& it = page["items"][0];
    EXPECT_EQ(it["zone"], "Lymhurst");
    EXPECT_EQ(it["damage"], 150);
    EXPECT_EQ(it["durationSeconds"], 3);
    EXPECT_EQ(it["top"], "Aria");
    EXPECT_EQ(it["fame"], 0);
    EXPECT_TRUE(it["startedAt"].get<std::string>().ends_with("Z"));
  }
  app_.reset();  // the program ends: the fight under way is kept too

  App& app = make();
  json page = call(app, "GetEncounterHistory", {0, 20, ""});
  // Two stored encounters: the first, plus the one still in progress at shutdown.
  ASSERT_EQ(page["total"], 2);
  EXPECT_EQ(page["items"][0]["zone"], "Martlock");  // newest first
  // The filter matches parts of the zone or of a participant's name, ignoring case: the lower-case
  // zone fragment matches one encounter and the upper-cased name matches both.
  EXPECT_EQ(call(app, "GetEncounterHistory", {0, 20, "lymh"})["total"], 1);
  EXPECT_EQ(call(app, "GetEncounterHistory", {0, 20, "ARIA"})["total"], 2);
  // Offset 1 skips the newest, leaving one item.
  EXPECT_EQ(call(app, "GetEncounterHistory", {1, 20, ""})["items"].size(), 1u);

  const std::int64_t id = page["items"][1]["id"];
  json enc = call(app, "GetStoredEncounter", {id});
  // dps 50.0 is the 150 damage over the 3 seconds; number and id are the same value.
  EXPECT_EQ(enc, json::parse(R"({"number": )" + std::to_string(id) + R"(, "id": )" + std::to_string(id) +
                             R"(, "durationSeconds": 3, "active": false, "fame": 0, "silver": 0, "zone": "Lymhurst",
                             "startedAt": ")" + page["items"][1]["startedAt"].get<std::string>() + R"(",
                             "participants": [{"name": "Aria", "damageDealt": 150, "healingDone": 0, "dps": 50.0,
                                               "isParty": false}]})"));
  EXPECT_EQ(call(app, "DeleteStoredEncounter", {id}), nullptr);
  EXPECT_EQ(call(app, "GetEncounterHistory", {0, 20, ""})["total"], 1);
  auto gone = app.Bindings().at("GetStoredEncounter")(json::array({id}));
  ASSERT_FALSE(gone);
  // Once deleted, the id is answered with the history error.
  EXPECT_EQ(gone.error().message, "history: no stored encounter " + std::to_string(id));
}

TEST_F(AppTest, ExportWritesNewCsvFilesIntoTheDownloadFolder) {
  App& app = make();
  store::Trade t;
  t.ID = "t1";
  t.DateTime = WallTime(std::chrono::seconds(1'800'000'000));
  // A value starting with '=' and a name with a comma and quotes: the expected row shows the first
  // with an apostrophe in front and the second with its quotes doubled, each inside quotes.
  t.ItemID = "=HYPERLINK(\"http://x\")";
  t.PlayerName = "Bo, the \"Bold\"";
  t.Amount = 3;
  // The expected row shows 1250.5 written as 1250.50 and Operation 1 written as "sell".
  t.UnitSilver = 1250.5;
  t.Operation = 1;
  ASSERT_TRUE(app.Engine().Store()->InsertTrade(t));

  json first = call(app, "ExportCsv", {"trades", 0});
  json second = call(app, "ExportCsv", {"trades", 0});
  const std::string stem = downloads() + "/orvane-trades-";
  ASSERT_TRUE(first["path"].get<std::string>().starts_with(stem)) << first.dump();
  // A second export of the same kind gets " (2)" before the extension instead of replacing the
  // first file.
  EXPECT_TRUE(second["path"].get<std::string>().ends_with(" (2).csv")) << second.dump();
  EXPECT_EQ(orv::testing::TempDir::read(first["path"]),
            "Time,Operation,Type,Item,Quality,Quantity,Unit silver,Location,Player,Server\r\n"
            "2027-01-15T08:00:00Z,sell,instant,\"'=HYPERLINK(\"\"http://x\"\")\",0,3,1250.50,,"
            "\"Bo, the \"\"Bold\"\"\",0\r\n");
  EXPECT_EQ(orv::testing::TempDir::read(second["path"]), orv::testing::TempDir::read(first["path"]));
  EXPECT_EQ(logsWith(app, "Exported 1 row(s) to " + first["path"].get<std::string>() + "."), 1u);

  hit(app, 40);
  // Kind "encounter" with id 0 exports the fight in progress.
  json live = call(app, "ExportCsv", {"encounter", 0});
  EXPECT_EQ(orv::testing::TempDir::read(live["path"]), "Name,Damage,Healing,DPS,Party\r\nAria,40,0,40.00,no\r\n");
  EXPECT_EQ(call(app, "ExportCsv", {"mails", 0}).contains("path"), true);
  EXPECT_EQ(call(app, "ExportCsv", {"loot", 0}).contains("path"), true);

  auto b = app.Bindings();
  // An unknown kind is refused with the list of accepted kinds; an unknown stored id gets the
  // history error.
  EXPECT_EQ(b.at("ExportCsv")(json::array({"orders", 0})).error().message,
            "export: unknown kind \"orders\" (trades, mails, loot or encounter)");
  EXPECT_EQ(b.at("ExportCsv")(json::array({"encounter", 99})).error().message, "history: no stored encounter 99");
}

TEST_F(AppTest, RegionsSavedFromThePageTakeTheNextDatagramAndABadPrefixLosesNothing) {
  App& app = make();
  capture::testing::FakeHandle* lo = startListening(app);
  ASSERT_NE(lo, nullptr);
  auto fromServer = [&](std::uint8_t last) { ASSERT_TRUE(fromLabServer(lo, last)); };
  // Two datagrams from a prefix that no region lists are counted under that three-number prefix.
  fromServer(1);
  fromServer(2);
  EXPECT_EQ(call(app, "GetUnknownServers"),
            json::parse(R"([{"prefix": "100.64.9", "datagrams": 2, "lastAt": ")" + state::FormatTime(clock_.Now()) +
                        R"("}])"));

  // A bad prefix refuses the whole save: nothing held or written changes.
  json sent = call(app, "GetConfig");
  sent["closeToTray"] = false;
  // A host entry with only two numbers is not a valid prefix; the error names the region's id and
  // name.
  sent["servers"].push_back({{"id", 9}, {"name", "Lab"}, {"hostIps", {"100.64"}}});
  const std::string err = call(app, "SaveConfig", {sent});
  EXPECT_EQ(err, "config: region 9 (\"Lab\"): \"100.64\" is not an address prefix (three numbers 0-255 with dots, "
                 "like 100.64.9)");
  EXPECT_TRUE(app.GetConfig().CloseToTray);
  EXPECT_EQ(app.GetConfig().Servers, config::DefaultServers());
  EXPECT_TRUE(config::Load(cfgPath()).config.CloseToTray);  // the file is as the first start wrote it

  // With three numbers the save goes through and the region is appended to the defaults.
  sent["servers"].back()["hostIps"] = {"100.64.9"};
  EXPECT_EQ(call(app, "SaveConfig", {sent}), "");
  EXPECT_EQ(app.GetConfig().Servers.back(), (config::Server{9, "Lab", {"100.64.9"}}));
  auto onDisk = config::Unmarshal(orv::testing::TempDir::read(cfgPath()), config::Default());
  EXPECT_EQ(onDisk.config.Servers.back().HostIPs, std::vector<std::string>{"100.64.9"});
  // The prefix now belongs to a region, so the unknown list is empty.
  EXPECT_EQ(call(app, "GetUnknownServers"), json::array());  // it has a region now
  fromServer(3);
  // The next datagram from that prefix is matched to region 9.
  EXPECT_EQ(app.GetSnapshot().ServerID, 9);
  EXPECT_EQ(app.GetSnapshot().ServerName, "Lab");
}

// A region saved while the file cannot be written is held, as every other
// key is, and so is used for the next datagram; saving again writes it.
TEST_F(AppTest, RegionsHeldAfterAFailedWriteAreTheOnesTheCaptureUses) {
  App& app = make();
  capture::testing::FakeHandle* lo = startListening(app);
  ASSERT_NE(lo, nullptr);
  fs::remove(cfgPath());
  fs::create_directory(cfgPath());  // a folder where the file goes: the write fails

  json sent = call(app, "GetConfig");
  sent["servers"].push_back({{"id", 9}, {"name", "Lab"}, {"hostIps", {"100.64.9"}}});
  // The write fails, and the save answers a non-empty error.
  EXPECT_NE(call(app, "SaveConfig", {sent}), "");
  EXPECT_EQ(app.GetConfig().Servers.back(), (config::Server{9, "Lab", {"100.64.9"}}));
  // The capture already matches datagrams against the held regions, though the file has no region
  // 9.
  ASSERT_TRUE(fromLabServer(lo, 1));
  EXPECT_EQ(app.GetSnapshot().ServerID, 9);

  // With the folder gone, the same save writes the file.
  fs::remove(cfgPath());
  EXPECT_EQ(call(app, "SaveConfig", {sent}), "");
  EXPECT_EQ(config::Load(cfgPath()).config.Servers.back().HostIPs, std::vector<std::string>{"100.64.9"});
}

// ---- Window, tray and quitting ---------------------------------------------------

TEST_F(AppTest, BeforeCloseHidesToTheTrayUnlessQuittingOrSwitchedOffOrNoTrayIsShown) {
  struct Case {
    bool closeToTray, quit, trayShown;
    bool keep;
  };
  // Fields: closeToTray, quit requested, tray shown and the expected answer. Only the first case,
  // with close-to-tray on, no quit and a tray shown, keeps the window by hiding it.
  for (const Case& c : {Case{true, false, true, true}, Case{false, false, true, false}, Case{true, true, true, false},
                        Case{true, false, false, false}}) {
    shell_.Clear();
    shell_.trayShown = c.trayShown;
    // Each case builds a new App; the previous one is destroyed first, so only one exists at a
    // time.
    app_.reset();
    App& app = make([&](config::Config& cfg) { cfg.CloseToTray = c.closeToTray; });
    start(app);
    // Cleared after start, so only the calls from QuitApp and BeforeClose are compared.
    shell_.Clear();
    if (c.quit) app.QuitApp();
    EXPECT_EQ(app.BeforeClose(), c.keep) << c.closeToTray << c.quit << c.trayShown;
    std::vector<std::string> want;
    // QuitApp records "Quit"; keeping the window records "Hide".
    if (c.quit) want.push_back("Quit");
    if (c.keep) want.push_back("Hide");
    EXPECT_EQ(shell_.Calls(), want) << c.closeToTray << c.quit << c.trayShown;
  }
}

// A desktop without a tray host: hiding the window would leave no way back
// to it, so the window is minimised instead.
TEST_F(AppTest, WithoutATrayShownTheWindowIsMinimisedInsteadOfHidden) {
  shell_.trayShown = false;
  App& app = make([](config::Config& c) { c.StartInTray = true; });
  start(app);
  auto calls = shell_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Minimise"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Hide"), 0);
  EXPECT_EQ(logsWith(app, "Started minimized: no system tray is shown on this desktop."), 1u);
  EXPECT_EQ(logsWith(app, "Started minimized to the system tray."), 0u);
  shell_.Clear();
  call(app, "HideToTray");
  // HideToTray also minimises when no tray is shown.
  EXPECT_EQ(shell_.Calls(), std::vector<std::string>{"Minimise"});
}

TEST_F(AppTest, WindowComesToTheFrontOnShowAndOnASecondStart) {
  App& app = make();
  start(app);
  shell_.Clear();
  app.ShowWindow();
  app.OnSecondInstance();
  // ShowWindow sends Show then Unminimise; a second start sends Show, then turns AlwaysOnTop on
  // and straight off again.
  EXPECT_EQ(shell_.Calls(),
            (std::vector<std::string>{"Show", "Unminimise", "Show", "AlwaysOnTop on", "AlwaysOnTop off"}));
}

TEST_F(AppTest, TrayMenuShowsTogglesCaptureAndQuits) {
  App& app = make();
  start(app);
  ASSERT_TRUE(eventually([&] { return app.IsCapturing(); }));
  const shell::TrayMenu menu = shell_.Menu();
  EXPECT_EQ(menu.tooltip, "Orvane Market — Data Client");
  ASSERT_EQ(menu.items.size(), 4u);
  // Activating the tray icon runs item 0, the Show item.
  EXPECT_EQ(menu.activateItem, 0);
  struct Item {
    std::string label, tooltip;
    bool separator;
  };
  const Item want[] = {{"Show Orvane Market", "Open the window", false},
                       {"Toggle Capture", "Start/stop capture", false},
                       {"", "", true},
                       {"Quit", "Exit the data client", false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(menu.items[i].label, want[i].label);
    EXPECT_EQ(menu.items[i].tooltip, want[i].tooltip);
    EXPECT_EQ(menu.items[i].separator, want[i].separator);
  }
  shell_.Clear();
  menu.items[0].action();
  EXPECT_EQ(shell_.Calls(), (std::vector<std::string>{"Show", "Unminimise"}));
  // The toggle stops capture at once; starting again completes on another task, hence eventually.
  menu.items[1].action();
  EXPECT_FALSE(app.IsCapturing());
  menu.items[1].action();
  EXPECT_TRUE(eventually([&] { return app.IsCapturing(); }));
  shell_.Clear();
  menu.items[3].action();
  EXPECT_EQ(shell_.Calls(), (std::vector<std::string>{"Quit"}));
  EXPECT_FALSE(app.BeforeClose());  // closeToTray is on, but the quit goes through
}

TEST_F(AppTest, ShutdownRemovesTheTrayThenEndsEverySessionOnceBeforeGoingOn) {
  App& app = make();
  startSignedIn(app);
  call(app, "StartSession", {"gathering"});
  call(app, "StartSession", {"loot"});
  // Both sessions must be open on the account before shutdown.
  ASSERT_TRUE(eventually([&] { return logsStarting(app, "Opened ") == 2; }));
  std::size_t endAllAtTrayQuit = 99;
  // Records how many end-all requests had arrived when the tray was removed; 99 stays only if the
  // tray is never removed.
  shell_.onTrayQuit = [&] { endAllAtTrayQuit = requestsTo("/user/session/end-all"); };

  app.Shutdown();

  // None had arrived: the tray goes before the sessions end.
  EXPECT_EQ(endAllAtTrayQuit, 0u);
  EXPECT_EQ(requestsTo("/user/session/end-all"), 1u);
  const auto endAll = receivedAt("/user/session/end-all");
  ASSERT_EQ(endAll.size(), 1u);
  // An empty body ends every kind of session in one request.
  EXPECT_EQ(endAll[0], json::object());  // every kind
  for (const auto& s : svc_.UserSessions()) EXPECT_FALSE(s["open"].get<bool>()) << s.dump();
  EXPECT_FALSE(app.IsCapturing());
  // The shell is gone for the application: nothing more reaches it.
  const std::size_t events = shell_.Events().size();
  app.Engine().Log("after the end");
  // A second Shutdown does nothing: the tray is removed once, and no further event reaches the
  // shell.
  app.Shutdown();  // once only
  EXPECT_EQ(shell_.Events().size(), events);
  auto calls = shell_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "TrayQuit"), 1);
}

// ---- Sign-in -----------------------------------------------------------------------

TEST_F(AppTest, WithoutSignInConfiguredLoginAndVerificationSayNotAvailable) {
  // With no sign-in address, sign-in is reported as off and no request under /auth/ is made.
  App& app = make([](config::Config& c) { c.AuthBaseURL.clear(); });
  start(app);
  EXPECT_EQ(call(app, "AuthEnabled"), false);
  EXPECT_EQ(call(app, "Login"), "auth not configured");
  EXPECT_EQ(call(app, "SubmitVerification", {1, "Veyra", 1200}),
            json({{"status", "error"}, {"server", ""}, {"name", ""}, {"message", "Sign-in is not available."},
                  {"verifications", json::array()}}));
  EXPECT_EQ(call(app, "GetUser")["id"], "");
  const json got = svc_.Received();
  for (const auto& r : got["requests"]) {
    EXPECT_FALSE(r["path"].get<std::string>().starts_with("/auth/")) << r.dump();
  }
}

TEST_F(AppTest, VerificationNeedsASignedInUser) {
  App& app = make();
  start(app);
  // Arguments are a server id, a character name and a number; without a signed-in user the answer
  // has status unauthorized.
  auto r = call(app, "SubmitVerification", {1, "Veyra", 1200});
  EXPECT_EQ(r["status"], "unauthorized");
  EXPECT_EQ(r["message"], "Sign in with Discord first.");
}

TEST_F(AppTest, LoginRunsTheDeviceFlowAndReportsEachStep) {
  fake::AuthOptions auth;
  // The App polls at this interval on the fake clock; the first poll answers pending and the
  // second completes.
  auth.interval = 1;
  auth.polls = {"pending", "complete"};
  svc_.SetAuth(auth);
  App& app = make();
  start(app);
  EXPECT_EQ(call(app, "Login"), "");
  ASSERT_TRUE(shell_.WaitForCount("authPending", 1));
  const json pending = shell_.Payloads("authPending")[0];
  EXPECT_FALSE(pending["userCode"].get<std::string>().empty());
  EXPECT_TRUE(pending["url"].get<std::string>().starts_with("http"));
  // The last shell call opens the sign-in page in the browser.
  EXPECT_TRUE(shell_.Calls().back().starts_with("OpenURL ")) << shell_.Calls().back();
  // The clock moves a second at a time until the polling delivers the auth event.
  ASSERT_TRUE(advanceUntil([&] { return shell_.Count("auth") > 0; }, 1s));
  EXPECT_EQ(shell_.Payloads("auth")[0], json({{"id", auth.userId}, {"username", auth.username}, {"avatar", auth.avatar}}));
  EXPECT_EQ(call(app, "GetUser")["id"], auth.userId);

  call(app, "Logout");
  // Logout sends an auth event with empty fields.
  EXPECT_EQ(shell_.Payloads("auth").back(), json({{"id", ""}, {"username", ""}, {"avatar", ""}}));
  EXPECT_EQ(call(app, "GetUser")["id"], "");
}

// The page may ask for the user before the stored sign-in is restored: the
// restore tells it (and nothing is sent when there was none to restore).
TEST_F(AppTest, ARestoredSignInIsSentToThePage) {
  App& app = make();
  storeSignIn(app);
  start(app);
  // The stored sign-in is restored after start and sent to the page as one auth event.
  ASSERT_TRUE(shell_.WaitForCount("auth", 1));
  EXPECT_EQ(shell_.Payloads("auth")[0], json({{"id", "412345678901234567"}, {"username", "keeper"}, {"avatar", "av"}}));
  EXPECT_EQ(call(app, "GetUser")["id"], "412345678901234567");
}

TEST_F(AppTest, AFailedLoginIsLoggedAndSentAsAnError) {
  fake::AuthOptions auth;
  auth.interval = 1;
  auth.polls = {"denied"};
  svc_.SetAuth(auth);
  App& app = make();
  start(app);
  call(app, "Login");
  ASSERT_TRUE(advanceUntil([&] { return shell_.Count("authError") > 0; }, 1s));
  // A denied poll sends the error text as authError, logs it once and sends no auth event.
  EXPECT_EQ(shell_.Payloads("authError"), std::vector<json>{json("auth: login was denied")});
  EXPECT_EQ(logsWith(app, "Discord login failed: auth: login was denied"), 1u);
  EXPECT_EQ(shell_.Count("auth"), 0u);
}

// ---- Account wiring ------------------------------------------------------------------

TEST_F(AppTest, EnabledFollowsTheSwitchesAndTheRunningSessions) {
  App& app = make();
  struct Case {
    std::string kind;
    // A pointer to the config switch the kind follows.
    bool config::Config::*flag;
    const char* session;  // the session it needs; "*" any; nullptr none
  };
  const Case cases[] = {
      {"trades", &config::Config::UploadTrades, nullptr},
      {"mails", &config::Config::UploadMails, nullptr},
      {"specs", &config::Config::UploadSpecs, nullptr},
      {"party", &config::Config::UploadParty, "*"},
      {"loot", &config::Config::UploadLoot, "loot"},
      {"dungeon", &config::Config::UploadCombat, "dungeon"},
      {"gathering", &config::Config::UploadGathering, "gathering"},
  };
  for (const Case& c : cases) {
    // A session kind the case doesn't need: dungeon when the case needs loot, loot otherwise.
    const std::string other = c.session && std::string(c.session) == "loot" ? "dungeon" : "loot";
    for (bool on : {true, false}) {
      config::Config cfg = app.GetConfig();
      // For each kind, one switch is set and saved, then Enabled is checked with no session, with
      // another kind's session and with the kind's own session.
      cfg.*c.flag = on;
      ASSERT_EQ(app.SaveConfig(cfg), "");
      // No session.
      EXPECT_EQ(app.Enabled(c.kind), on && !c.session) << c.kind << on;
      // Another kind's session.
      app.StartSession(other);
      EXPECT_EQ(app.Enabled(c.kind), on && (!c.session || std::string(c.session) == "*")) << c.kind << on;
      app.StopSession(other);
      if (c.session && std::string(c.session) != "*") {
        app.StartSession(c.session);
        EXPECT_EQ(app.Enabled(c.kind), on) << c.kind << on;
        app.StopSession(c.session);
      }
    }
  }
  // An unknown kind is never enabled.
  EXPECT_FALSE(app.Enabled("fishing"));
}

TEST_F(AppTest, DungeonResultsAndFullSpecsReachTheAccount) {
  App& app = make();
  startSignedIn(app);
  call(app, "StartSession", {"dungeon"});
  // Results go to the account only once its dungeon session is open.
  ASSERT_TRUE(eventually([&] { return logsWith(app, "Opened dungeon session #1 on your account.") == 1; }));
  app.Engine().State().SetServer({1, "Americas", {}});
  app.Engine().State().SetPlayerName("Veyra");

  // A fame gain is paired with its silver after two seconds.
  photon::ParameterTable fame;
  // 4560000 is sent as fame 456, the same factor of 10000 as the feed.
  fame.Set(2, photon::PhotonValue(std::int64_t{4560000}));
  app.Engine().Dispatcher().HandleEvent(photon::ev::UpdateFame, fame);
  // The fame is paired with its silver after two seconds, so moving the clock exactly two seconds
  // sends it.
  clock_.Advance(2s);
  ASSERT_TRUE(eventually([&] { return receivedAt("/user/dungeon").size() == 1; }));
  const json dungeon = receivedAt("/user/dungeon")[0];
  EXPECT_EQ(dungeon["fame"], 456);
  EXPECT_EQ(dungeon["serverId"], 1);
  EXPECT_EQ(dungeon["playerName"], "Veyra");
  // The result carries the id of the account session the service opened.
  EXPECT_EQ(dungeon["sessionId"], svc_.UserSessions()[0]["id"]);

  // The character's specs, once the achievement catalog has loaded.
  ASSERT_TRUE(eventually([&] { return app.Engine().SpecsCatalog().Loaded(); }));
  photon::ParameterTable specs;
  // Parameter 2 lists one entry and parameter 3 holds its level, 7, as a byte.
  specs.Set(2, photon::ValueList({photon::PhotonValue(std::int32_t{4})}));
  specs.Set(3, photon::Bytes{7});
  app.Engine().Dispatcher().HandleEvent(photon::ev::FullAchievementInfo, specs);
  ASSERT_TRUE(eventually([&] { return receivedAt("/user/specs").size() == 1; }));
  const json sent = receivedAt("/user/specs")[0];
  EXPECT_EQ(sent["serverId"], 1);
  EXPECT_EQ(sent["playerName"], "Veyra");
  // Each spec upload carries the version of the loaded catalog.
  EXPECT_EQ(sent["achievementsVersion"], app.Engine().SpecsCatalog().Version());
  ASSERT_EQ(sent["specs"].size(), 1u);
  EXPECT_EQ(sent["specs"][0]["level"], 7);
}

// ---- First start --------------------------------------------------------------------

TEST_F(AppTest, AFirstStartWithoutConfigUsesTheDefaultsAndMakesTheDataFiles) {
  ASSERT_FALSE(fs::exists(cfgPath()));
  App& app = make();
  config::Config want = config::Default();
  // The held configuration is the default plus the configure hook's three changes.
  want.IngestBaseURL = want.AuthBaseURL = svc_.baseURL();
  want.NetworkStartDelaySecs = 0;
  EXPECT_EQ(app.GetConfig(), want);
  // The database file exists once the App is built, before it starts.
  EXPECT_TRUE(fs::exists(dir_.file("data/client.db")));
  start(app);
  ASSERT_TRUE(eventually([&] { return app.ItemsLoaded(); }));
  // The catalog is taken in first, then written to its cache.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir_.file("data/items.txt.meta")); }));
  EXPECT_TRUE(fs::exists(dir_.file("data/items.txt")));
  // The first start writes the defaults, so that the file to edit exists.
  auto written = config::Load(cfgPath());
  ASSERT_TRUE(fs::exists(cfgPath()));
  // The file holds the plain defaults, without the configure hook's values.
  EXPECT_EQ(written.config, config::Default());
}

// ---- Update loop --------------------------------------------------------------------

TEST_F(AppTest, UpdateLoopChecksAfterFiveSecondsThenDaily) {
  svc_.SetVersionReply({{"latest", "1.0.0"}, {"available", true}, {"upToDate", false}, {"downloadUrl", "/dl/linux"}});
  App& app = make();
  start(app);
  // The first check comes five seconds after start, reached here in two steps of the fake clock.
  clock_.Advance(4s);
  clock_.Advance(1s);
  ASSERT_TRUE(shell_.WaitForCount("update", 1));
  EXPECT_EQ(svc_.VersionChecks().size(), 1u);
  const json first = shell_.Payloads("update")[0];
  EXPECT_EQ(first["latest"], "1.0.0");
  EXPECT_EQ(first["current"], "0.9.1");  // the reply had none
  EXPECT_EQ(call(app, "GetUpdateInfo"), first);
  EXPECT_EQ(shell_.Sticky().at("update"), first);  // kept for a page opened later
  call(app, "OpenUpdateDownload");
  // A relative download address is joined to the service's base URL.
  EXPECT_EQ(shell_.Calls().back(), "OpenURL " + svc_.baseURL() + "/dl/linux");

  // A failed check changes nothing and tells nobody; the next day's reply is
  // up to date (kept, not announced); the day after, a required update.
  svc_.SetVersionReply(json::object(), 404);
  clock_.Advance(24h);
  ASSERT_TRUE(eventually([&] { return svc_.VersionChecks().size() == 2; }));
  // After the failed check the kept update notice is unchanged and no event is sent.
  EXPECT_EQ(shell_.Sticky().at("update"), first);
  svc_.SetVersionReply({{"latest", "1.0.0"}, {"available", true}, {"upToDate", true}, {"downloadUrl", ""}});
  clock_.Advance(24h);
  // An up-to-date reply updates the held info and clears the sticky notice, without a new update
  // event.
  ASSERT_TRUE(eventually([&] { return app.GetUpdateInfo().UpToDate; }));
  EXPECT_EQ(svc_.VersionChecks().size(), 3u);
  EXPECT_TRUE(eventually([&] { return !shell_.Sticky().contains("update"); }));  // no longer called for
  call(app, "OpenUpdateDownload");
  EXPECT_EQ(shell_.Calls().back(), "OpenURL " + svc_.baseURL());  // no address: the service itself
  svc_.SetVersionReply({{"latest", "2.0.0"}, {"updateRequired", true}, {"upToDate", true}});
  clock_.Advance(24h);
  // A required update sends a second update event, which becomes the new sticky notice.
  ASSERT_TRUE(shell_.WaitForCount("update", 2));
  const auto updates = shell_.Payloads("update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1]["latest"], "2.0.0");
  EXPECT_EQ(updates[1]["updateRequired"], true);
  EXPECT_EQ(svc_.VersionChecks().size(), 4u);
  EXPECT_EQ(shell_.Sticky().at("update"), updates[1]);
}

}  // namespace
}  // namespace orv::app
