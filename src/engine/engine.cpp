#include "engine/engine.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "achievements/service.h"
#include "capture/listener.h"
#include "dispatch/dispatch.h"
#include "handlers/mailtrade.h"
#include "handlers/market.h"
#include "handlers/session.h"
#include "handlers/specs.h"
#include "items/views.h"
#include "achievements/service.h"
#include "photon/parser.h"
#include "state/json.h"
#include "state/state.h"
#include "store/store.h"
#include "trackers/combat.h"
#include "trackers/gathering.h"
#include "trackers/loot.h"
#include "trackers/party.h"
#include "upload/uploader.h"

namespace orv {

void to_json(nlohmann::json& j, const CaptureEvent& e) {
  j = nlohmann::json::object();
  j["time"] = state::FormatTime(e.Time);
  j["kind"] = e.Kind;
  j["detail"] = e.Detail;
  j["count"] = e.Count;
  if (!e.Item.empty()) j["itemId"] = e.Item;
}

}  // namespace orv

namespace orv::engine {

void to_json(nlohmann::json& j, const LogLine& l) {
  j = nlohmann::json::object();
  j["time"] = state::FormatTime(l.Time);
  j["text"] = l.Text;
}

// The market handler's way to the uploader: passes everything on and counts
// what it handed over, so that the engine can tell when the uploader is done.
class Engine::CountingSink final : public handlers::MarketSink {
 public:
  // send false: records are dropped here and the uploader never sees them.
  CountingSink(upload::Uploader& up, bool send) : up_(up), inner_(up), send_(send) {}

  void Enqueue(upload::UploadKind kind, handlers::MarketRecord record) override {
    if (!send_) return;
    jobs_.fetch_add(1);
    inner_.Enqueue(kind, std::move(record));
  }
  void UploadEMV(market::EstimatedValueUpload batch) override {
    if (batch.Items.empty() || !send_) return;  // the uploader sends nothing for it
    batches_.fetch_add(1);
    entries_.fetch_add(static_cast<std::int64_t>(batch.Items.size()));
    inner_.UploadEMV(std::move(batch));
  }

  std::int64_t pending() const {
    const upload::Stats s = up_.Stats();
    const std::int64_t batches = batches_.load();
    const std::int64_t handed = jobs_.load() + batches;
    // Every job ends as one success of its topic or one failure; every batch
    // as its entries counted in EMV or one failure. When every entry handed
    // over was counted, every batch succeeded.
    std::int64_t settled = s.MarketOrders + s.MarketHistory + s.GoldPrices + s.Failed;
    if (s.EMV >= entries_.load()) settled += batches;
    return handed > settled ? handed - settled : 0;
  }

 private:
  upload::Uploader& up_;
  handlers::UploaderSink inner_;
  const bool send_;
  std::atomic<std::int64_t> jobs_{0};
  std::atomic<std::int64_t> batches_{0};
  std::atomic<std::int64_t> entries_{0};
};

Engine::Engine(items::ItemDB* db, std::string dbPath, config::Config cfg)
    : Engine(db, std::move(dbPath), std::move(cfg), Options{}) {}

Engine::Engine(items::ItemDB* db, std::string dbPath, config::Config cfg, Options opts)
    : cfg_(std::move(cfg)), clock_(opts.clock ? *opts.clock : SystemClock()), loadAchievements_(opts.achievements) {
  LogFunc logf = [this](const std::string& text) { Log(text); };
  FeedFunc feed = [this](const CaptureEvent& e) { pushFeed(e); };

  // 1. The session state.
  state_ = std::make_unique<state::State>(clock_);

  // 2. The uploader.
  upload::Uploader::Options upOpts;
  upOpts.clock = &clock_;
  up_ = std::make_unique<upload::Uploader>(cfg_, logf, upOpts);
  sink_ = std::make_unique<CountingSink>(*up_, opts.upload);

  // 3. The dispatcher, counting every message it receives.
  disp_ = std::make_unique<dispatch::Dispatcher>();
  // The dispatcher runs under the parser's lock, so there is one writer at a
  // time: a plain load and store count, without a locked add per message.
  disp_->OnAny([this] {
    packetsSeen_.store(packetsSeen_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  });

  // 4. The parser.
  parser_ = std::make_unique<photon::Parser>(disp_.get());

  // 5. The item views: without a catalog the market handler gets no namer
  // and no value sink, and the trackers a view that knows no item.
  const items::ItemInfo& info = db != nullptr ? static_cast<const items::ItemInfo&>(*db) : trackers::NopItems();

  // 6. The market handler.
  market_ = std::make_unique<handlers::Market>(*state_, *sink_, db, feed, clock_);
  if (db != nullptr) {
    market_->SetEMVSink([db](std::int64_t index, std::int64_t quality, std::int64_t silver) {
      db->SetEMV(index, quality, silver);
    });
  }
  market_->Register(*disp_);

  // 7. The zone join handler.
  session_ = std::make_unique<handlers::Session>(*state_, feed, clock_);
  session_->Register(*disp_);

  // 8, 9. The trackers, registered in this order: for the Join response the
  // join handler runs before the party tracker, for event 29 the party
  // tracker before the combat tracker.
  party_ = std::make_unique<trackers::Party>();
  gathering_ = std::make_unique<trackers::Gathering>(info, state_.get(), clock_);
  combat_ = std::make_unique<trackers::Combat>(party_.get(), clock_);
  combat_->SetZoneSource([st = state_.get()] {
    auto loc = st->Location();
    return loc.Name.empty() ? loc.ID : loc.Name;
  });
  loot_ = std::make_unique<trackers::Loot>(info, clock_);
  party_->Register(*disp_);
  gathering_->Register(*disp_);
  combat_->Register(*disp_);
  loot_->Register(*disp_);

  // 10. The achievement catalog (cached as "achievements.xml" in the
  // database's folder; no cache without a database) and the character specs
  // handler on it, registered for the full achievement info event.
  const std::string specsCache =
      dbPath.empty() ? std::string() : (std::filesystem::path(dbPath).parent_path() / "achievements.xml").string();
  specsSvc_ = std::make_unique<achievements::Service>(cfg_.EffectiveAchievementsURL(), specsCache);
  specs_ = std::make_unique<handlers::Specs>(specsSvc_.get());
  specs_->Register(*disp_);

  // 11. One feed for the trackers, stamped here.
  auto trackerFeedFn = [this](const std::string& kind, const std::string& detail, std::int64_t count,
                              const std::string& item) { trackerFeed(kind, detail, count, item); };
  party_->OnFeed(trackerFeedFn);
  gathering_->OnFeed(trackerFeedFn);
  combat_->OnFeed(trackerFeedFn);
  loot_->OnFeed(trackerFeedFn);

  // 12. The local database and the mail and trade handler.
  if (!dbPath.empty()) {
    auto opened = store::Store::Open(dbPath);
    if (!opened) {
      Log("Persistence disabled (db open failed): " + opened.error().message);
    } else {
      store_ = std::move(*opened);
      mailTrade_ = std::make_unique<handlers::MailTrade>(*state_, *store_, feed, clock_);
      mailTrade_->Register(*disp_);
      market_->OnOrders([mt = mailTrade_.get()](const std::vector<market::Order>& orders) { mt->CacheOrders(orders); });
      // Every encounter that ends joins the history.
      combat_->OnEncounterEnd([this](const trackers::EndedEncounter& e) { storeEncounter(e); });
    }
  }

  // 13. The capture listener.
  listener_ = std::make_unique<capture::Listener>(cfg_, *state_, *parser_, logf, std::move(opts.backend), clock_);

  // 14. The uploader reads the session's server when it sends a job (a
  // notification can arrive late or out of order); state changes reach the
  // application.
  up_->SetServerSource([st = state_.get()]() -> std::int64_t {
    auto server = st->Server();
    return server ? server->ID : 0;
  });
  state_->OnChange([this](const state::Snapshot& snap) {
    StateCallback cb;
    {
      MutexLock lk(cbMu_);
      cb = onState_;
    }
    if (cb) cb(snap);
  });
}

Engine::~Engine() {
  // Whoever set the callbacks is going away with the engine: nothing that the
  // shutdown below logs, feeds or changes reaches it any more.
  {
    MutexLock lk(cbMu_);
    onFeed_ = nullptr;
    onLog_ = nullptr;
    onState_ = nullptr;
    onCaptureErr_ = nullptr;
  }
  Stop();
  state_->OnChange({});
  // The listener goes first: nothing is read or decoded after this.
  listener_.reset();
}

void Engine::Start() {
  StartOffline();
  StartCapture();
}

void Engine::StartOffline() {
  up_->Start();
  market_->Start();
  MutexLock lk(lifeMu_);
  if (stopped_ || specsLoad_.joinable() || !loadAchievements_) return;
  specsLoad_ = std::jthread([svc = specsSvc_.get()](std::stop_token stop) { svc->Load(stop); });
}

void Engine::Stop() {
  std::jthread task;
  std::jthread specsLoad;
  {
    MutexLock lk(lifeMu_);
    if (stopped_) return;
    stopped_ = true;
    task = std::move(captureTask_);
    specsLoad = std::move(specsLoad_);
  }
  listener_->Stop();  // also ends a start still in progress, or one whose task has not begun
  if (task.joinable()) task.join();
  if (specsLoad.joinable()) {
    specsLoad.request_stop();  // abandons a download under way
    specsLoad.join();
  }
  market_->Stop();
  market_->Wait();  // the final flush hands its values to the uploader first
  up_->Stop();
  combat_->EndActive();  // the fight under way is kept too
  if (store_) {
    if (auto r = store_->Close(); !r) Log("Database close error: " + r.error().message);
  }
}

void Engine::StartCapture() {
  MutexLock lk(lifeMu_);
  if (stopped_) return;
  // Capture counts as started from here, so that a StopCapture that follows
  // at once ends this start even before its task reaches the devices.
  auto run = listener_->Prepare();
  if (!run) return;  // running, or a start is under way
  // The task first lets the start of an earlier, stopped run end; the caller
  // waits for neither.
  captureTask_ = std::jthread([this, previous = std::move(captureTask_), run = *run]() mutable {
    if (previous.joinable()) previous.join();
    runCapture(run);
  });
}

void Engine::runCapture(const capture::CaptureRun& run) {
  auto r = listener_->Open(run);
  if (r) return;
  const Error& err = r.error();
  Log("Capture error: " + err.message);
  CaptureErrorCallback cb;
  {
    MutexLock lk(cbMu_);
    cb = onCaptureErr_;
  }
  if (cb) cb(err);
}

void Engine::StopCapture() { listener_->Stop(); }

bool Engine::Capturing() const { return listener_->Running(); }

std::vector<capture::DeviceDiagnostics> Engine::CaptureDiagnostics() const { return listener_->Diagnostics(); }

void Engine::SetServers(std::vector<config::Server> servers) { listener_->SetServers(std::move(servers)); }

std::vector<capture::UnknownServer> Engine::UnknownServers() const { return listener_->UnknownServers(); }

photon::PacketStatus Engine::Inject(std::span<const std::uint8_t> payload) {
  state_->MarkPacket();
  return parser_->ReceivePacket(payload);
}

std::vector<CaptureEvent> Engine::Feed() const {
  MutexLock lk(feedMu_);
  return {feed_.begin(), feed_.end()};
}

std::vector<LogLine> Engine::Logs() const {
  MutexLock lk(logMu_);
  return {logs_.begin(), logs_.end()};
}

void Engine::Log(const std::string& text) {
  LogLine line{clock_.Now(), text};
  {
    MutexLock lk(logMu_);
    logs_.push_back(line);
    while (logs_.size() > kLogLimit) logs_.pop_front();
  }
  LogCallback cb;
  {
    MutexLock lk(cbMu_);
    cb = onLog_;
  }
  if (cb) cb(line);
}

void Engine::pushFeed(const CaptureEvent& e) {
  {
    MutexLock lk(feedMu_);
    feed_.push_back(e);
    while (feed_.size() > kFeedLimit) feed_.pop_front();
  }
  FeedFunc cb;
  {
    MutexLock lk(cbMu_);
    cb = onFeed_;
  }
  if (cb) cb(e);
}

void Engine::trackerFeed(const std::string& kind, const std::string& detail, std::int64_t count,
                         const std::string& item) {
  pushFeed(CaptureEvent{clock_.Now(), kind, detail, count, item});
}

void Engine::storeEncounter(const trackers::EndedEncounter& e) {
  store::StoredEncounter rec;
  rec.StartedAt = e.StartedAt;
  rec.DurationSeconds = e.Meter.DurationSeconds;
  rec.Zone = e.Zone;
  rec.Fame = e.Meter.Fame;
  rec.Silver = e.Meter.Silver;
  rec.Participants.reserve(e.Meter.Participants.size());
  for (const auto& p : e.Meter.Participants) {
    rec.Participants.push_back(store::EncounterParticipant{p.Name, p.DamageDealt, p.HealingDone, p.IsParty});
  }
  if (auto r = store_->InsertEncounter(rec); !r) Log("Encounter not stored: " + r.error().message);
}

std::vector<store::Mail> Engine::Mails(int limit) {
  if (!store_) return {};
  auto r = store_->ListMails(limit);
  if (!r) {
    Log("ListMails error: " + r.error().message);
    return {};
  }
  return std::move(*r);
}

std::vector<store::Trade> Engine::Trades(int limit) {
  if (!store_) return {};
  auto r = store_->ListTrades(limit);
  if (!r) {
    Log("ListTrades error: " + r.error().message);
    return {};
  }
  return std::move(*r);
}

void Engine::OnFeed(FeedFunc fn) {
  MutexLock lk(cbMu_);
  onFeed_ = std::move(fn);
}

void Engine::OnLog(LogCallback fn) {
  MutexLock lk(cbMu_);
  onLog_ = std::move(fn);
}

void Engine::OnState(StateCallback fn) {
  MutexLock lk(cbMu_);
  onState_ = std::move(fn);
}

void Engine::OnCaptureError(CaptureErrorCallback fn) {
  MutexLock lk(cbMu_);
  onCaptureErr_ = std::move(fn);
}

std::int64_t Engine::UploadsPending() const { return sink_->pending(); }

}  // namespace orv::engine
