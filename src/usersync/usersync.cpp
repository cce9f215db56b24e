/*
 * Copies the signed-in user's data to the account on the web service. A loop thread waits for the
 * first-pass delay and then runs one pass per interval. Each pass posts unsynced trades and mails
 * from the store in batches, then any tracker snapshot whose body has changed. Dungeon results and
 * specs go out on tasks spawned into tasks_. Every upload goes through post(), which reads the
 * token at send time and counts only a 2xx reply as success; counters, synced marks, signatures
 * and session activity are updated only after that success.
 */
#include "usersync/usersync.h"

#include <optional>
#include <utility>

#include "common/crypto.h"
#include "store/timetext.h"

namespace orv::usersync {

namespace ws = net::webservice;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The keys are the same kind strings that counter() maps to each field.
void to_json(json& j, const Stats& s) {
  j = json{{"trades", s.Trades}, {"mails", s.Mails}, {"gathering", s.Gathering}, {"dungeon", s.Dungeon},
           {"loot", s.Loot},     {"party", s.Party}, {"specs", s.Specs}};
}

std::string Signature(std::string_view body) {
  const crypto::Sha256Digest digest = crypto::Sha256(body);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  // Each of the first 8 digest bytes becomes two digits, high nibble first, so a byte 0x3A gives
  // "3a" and the result always has 16 characters.
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string AccountTime(WallTime t) {
  // The zero time is formatted as it is. Any other time is floored to whole seconds, so 12:34:56.9
  // becomes 12:34:56, and times before the epoch round downwards.
  if (t == store::kZeroTime) return store::FormatTime(t);
  return store::FormatTime(std::chrono::floor<std::chrono::seconds>(t));
}

namespace {

// ordered_json keeps insertion order, so the keys are written in the order set here. An Operation
// of 1 gives "sell" and any other value gives "buy"; a Type of 1 gives "order" and any other value
// gives "instant".
ojson tradeRecord(const store::Trade& t) {
  ojson j;
  j["id"] = t.ID;
  j["serverId"] = t.OrvaneServerID;
  j["itemId"] = t.ItemID;
  j["quality"] = t.QualityLevel;
  j["locationId"] = t.RawLocationID;
  j["operation"] = t.Operation == 1 ? "sell" : "buy";
  j["tradeType"] = t.Type == 1 ? "order" : "instant";
  j["amount"] = t.Amount;
  j["unitSilver"] = t.UnitSilver;
  j["salesTaxPct"] = t.SalesTaxesPercent;
  j["tradedAt"] = AccountTime(t.DateTime);
  j["playerName"] = t.PlayerName;
  j["deleted"] = t.Deleted;
  return j;
}

ojson mailRecord(const store::Mail& m) {
  ojson j;
  j["id"] = m.ID;
  j["serverId"] = m.OrvaneServerID;
  j["auctionType"] = m.AuctionType;
  j["itemId"] = m.ItemID;
  j["locationId"] = m.RawLocationID;
  j["partialAmount"] = m.PartialAmount;
  j["totalAmount"] = m.TotalAmount;
  j["receivedAt"] = AccountTime(m.Received);
  j["taxesPct"] = m.TaxesPercent;
  j["totalSilver"] = m.TotalSilver;
  j["totalTaxes"] = m.TotalTaxes;
  j["unitSilver"] = m.UnitSilver;
  j["type"] = m.Type;
  j["playerName"] = m.PlayerName;
  j["deleted"] = m.Deleted;
  return j;
}

// Encodes without throwing: nullopt when the value cannot be written (text
// that is not UTF-8).
template <class J>
std::optional<std::string> encode(const J& j) {
  try {
    return j.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Encodes a batch of stored records: text that is not UTF-8 is written as
// U+FFFD, so that one damaged record never holds back the ones after it.
std::string encodeRecords(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

Syncer::Syncer(std::string baseURL, store::Store* store, net::TokenProvider token, EnabledFunc enabled,
               Snapshots snaps, LogFunc log)
    : Syncer(std::move(baseURL), store, std::move(token), std::move(enabled), std::move(snaps), std::move(log),
             Options{}) {}

Syncer::Syncer(std::string baseURL, store::Store* store, net::TokenProvider token, EnabledFunc enabled,
               Snapshots snaps, LogFunc log, Options opts)
    : baseURL_(ws::StripTrailingSlash(baseURL)),
      store_(store),
      token_(std::move(token)),
      enabled_(std::move(enabled)),
      snaps_(std::move(snaps)),
      log_(log ? std::move(log) : LogFunc([](const std::string&) {})),
      clock_(opts.clock ? *opts.clock : SystemClock()),
      http_(opts.httpTimeout) {}

// Stopping here ensures that neither the loop thread nor any task outlives the members it uses.
Syncer::~Syncer() { Stop(); }

// Stored atomically, so the loop thread and the upload tasks can read it without mu_.
void Syncer::SetSessions(SessionManager* manager) { sessions_.store(manager); }

void Syncer::Start() {
  MutexLock lk(loopMu_);
  // A second Start while the loop runs does nothing; loopMu_ serialises this check with Stop.
  if (loop_.joinable()) return;
  // Cleared before the thread starts, so uploads are accepted again after a Stop.
  stopped_.store(false);
  loop_ = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
}

void Syncer::Stop() {
  // Set before joining, so UploadDungeonEvent and UploadSpecs spawn no new task while the loop
  // winds down.
  stopped_.store(true);
  {
    MutexLock lk(loopMu_);
    if (loop_.joinable()) {
      // The stop token reaches both the clock sleep and each request, so the join does not wait
      // out a full interval or timeout.
      loop_.request_stop();
      loop_.join();
    }
    // Leaves an empty jthread behind, so a later Start sees nothing joinable and starts a new
    // loop.
    loop_ = std::jthread();
  }
  tasks_.StopAndJoin();
}

Stats Syncer::Stats() const {
  // Each counter is loaded separately, so a concurrent upload can show up in some fields and not
  // in others.
  usersync::Stats s;
  s.Trades = trades_.load();
  s.Mails = mails_.load();
  s.Gathering = gathering_.load();
  s.Dungeon = dungeon_.load();
  s.Loot = loot_.load();
  s.Party = party_.load();
  s.Specs = specs_.load();
  return s;
}

std::atomic<std::int64_t>& Syncer::counter(std::string_view kind) {
  if (kind == "trades") return trades_;
  if (kind == "mails") return mails_;
  if (kind == "gathering") return gathering_;
  if (kind == "dungeon") return dungeon_;
  if (kind == "loot") return loot_;
  if (kind == "party") return party_;
  // Any kind not matched above falls through to specs_.
  return specs_;
}

void Syncer::loop(std::stop_token stop) {
  // SleepFor returns false once stop is requested, so a Stop during the first 12 seconds ends the
  // loop without running a pass.
  if (!clock_.SleepFor(stop, kSyncFirstPass)) return;
  do {
    pass(stop);
    // Counted even when the pass sent nothing, for example while signed out.
    passes_.fetch_add(1);
  } while (clock_.SleepFor(stop, kSyncInterval));
}

void Syncer::pass(std::stop_token stop) {
  // Sign-in is checked once per pass, and each kind is also gated by enabled(). The kinds run one
  // after another, so a slow request delays the ones after it.
  if (!tokens().signedIn) return;
  if (store_) {
    if (enabled("trades")) syncTrades(stop);
    if (enabled("mails")) syncMails(stop);
  }
  if (enabled("loot") && snaps_.Loot) syncSnapshot("loot", snaps_.Loot, stop);
  if (enabled("party") && snaps_.Party) syncSnapshot("party", snaps_.Party, stop);
  if (enabled("gathering") && snaps_.Gathering) syncSnapshot("gathering", snaps_.Gathering, stop);
}

void Syncer::syncTrades(std::stop_token stop) {
  auto trades = store_->UnsyncedTrades(kSyncBatch);
  // A failed read (nullopt) and an empty batch both end quietly.
  if (!trades || trades->empty()) return;
  ojson list = ojson::array();
  std::vector<std::string> ids;
  ids.reserve(trades->size());
  for (const auto& t : *trades) {
    list.push_back(tradeRecord(t));
    ids.push_back(t.ID);
  }
  // The replacing encoder never throws on bad text, so the batch is always sent.
  const std::string body = encodeRecords(ojson{{"trades", std::move(list)}});
  // On failure nothing is marked, so the same rows, up to kSyncBatch (500), are read and sent
  // again on the next pass.
  if (!post(ws::kPathUserTrades, body, stop)) return;
  // If marking fails after an accepted post, the rows stay unsynced and are posted again on the
  // next pass.
  if (!store_->MarkTradesSynced(ids)) return;
  trades_.fetch_add(static_cast<std::int64_t>(ids.size()));
  log_("Synced " + std::to_string(ids.size()) + " trade(s) to your account.");
}

void Syncer::syncMails(std::stop_token stop) {
  auto mails = store_->UnsyncedMails(kSyncBatch);
  if (!mails || mails->empty()) return;
  ojson list = ojson::array();
  std::vector<std::int64_t> ids;
  ids.reserve(mails->size());
  for (const auto& m : *mails) {
    list.push_back(mailRecord(m));
    ids.push_back(m.ID);
  }
  const std::string body = encodeRecords(ojson{{"mails", std::move(list)}});
  // The same rules apply as for trades: the rows are marked synced only after the server accepts
  // them.
  if (!post(ws::kPathUserMails, body, stop)) return;
  if (!store_->MarkMailsSynced(ids)) return;
  mails_.fetch_add(static_cast<std::int64_t>(ids.size()));
  log_("Synced " + std::to_string(ids.size()) + " mail(s) to your account.");
}

void Syncer::syncSnapshot(const std::string& kind, const std::function<json()>& source, std::stop_token stop) {
  json value;
  try {
    // A source that throws skips this kind for this pass only.
    value = source();
  } catch (const std::exception&) {
    return;
  }
  auto body = encode(value);
  if (!body) return;
  SessionManager* sessions = sessions_.load();
  // The value is 0 when no manager is set or its session is not confirmed; an id of 0 adds no
  // "sessionId" key.
  const std::int64_t sessionId = sessions ? sessions->CurrentID(kind) : 0;
  // Only an object is tagged; any other value is sent as the source returned it.
  if ((snaps_.ServerID || snaps_.PlayerName || sessionId != 0) && value.is_object()) {
    // nlohmann::json keeps object keys sorted, so this encoding is in
    // alphabetical key order.
    if (snaps_.ServerID) value["serverId"] = snaps_.ServerID();
    if (snaps_.PlayerName) value["playerName"] = snaps_.PlayerName();
    if (sessionId != 0) value["sessionId"] = sessionId;
    // If the tagged value cannot be encoded, the untagged body is sent instead.
    if (auto again = encode(value)) body = std::move(again);
  }
  // The signature covers the tags too, so a new session id or player resends unchanged tracker
  // data.
  const std::string sig = Signature(*body);
  {
    MutexLock lk(mu_);
    // An unchanged body is not sent again. The lock is released before the request, so mu_ is
    // never held on the wire.
    if (const auto it = lastSig_.find(kind); it != lastSig_.end() && it->second == sig) return;
  }
  if (!post("/user/" + kind, *body, stop)) return;
  {
    MutexLock lk(mu_);
    // Recorded only after a 2xx reply, so a failed post is retried with the same body on the next
    // pass.
    lastSig_[kind] = sig;
  }
  counter(kind).fetch_add(1);
  if (sessions) sessions->MarkActivity(kind);
}

void Syncer::UploadDungeonEvent(std::int64_t fame, std::int64_t silver, WallTime at) {
  // Fame and stopped_ are checked on the caller's thread. Enabled and sign-in are checked on the
  // task at send time.
  if (fame <= 0 || stopped_.load()) return;
  tasks_.Spawn([this, fame, silver, at](std::stop_token stop) {
    if (!enabled("dungeon") || !tokens().signedIn) return;
    ojson body = {{"fame", fame}, {"silver", silver}, {"at", AccountTime(at)}};
    if (snaps_.ServerID) body["serverId"] = snaps_.ServerID();
    if (snaps_.PlayerName) body["playerName"] = snaps_.PlayerName();
    SessionManager* sessions = sessions_.load();
    if (const std::int64_t id = sessions ? sessions->CurrentID("dungeon") : 0; id != 0) body["sessionId"] = id;
    const auto text = encode(body);
    if (!text || !post(ws::kPathUserDungeon, *text, stop)) return;
    dungeon_.fetch_add(1);
    if (sessions) sessions->MarkActivity("dungeon");
  });
}

void Syncer::UploadSpecs(int serverId, std::string playerName, std::string achievementsVersion,
                         std::vector<SpecEntry> specs) {
  if (specs.empty() || playerName.empty() || stopped_.load()) return;
  // The strings and the list are moved into the task, so the caller's copies are consumed.
  tasks_.Spawn([this, serverId, playerName = std::move(playerName),
                achievementsVersion = std::move(achievementsVersion),
                specs = std::move(specs)](std::stop_token stop) {
    if (!enabled("specs") || !tokens().signedIn) return;
    ojson list = ojson::array();
    for (const auto& e : specs) list.push_back(ojson{{"id", e.ID}, {"level", e.Level}});
    const ojson body = {{"serverId", serverId},
                        {"playerName", playerName},
                        {"achievementsVersion", achievementsVersion},
                        {"specs", std::move(list)}};
    const auto text = encode(body);
    if (!text || !post(ws::kPathUserSpecs, *text, stop)) return;
    specs_.fetch_add(1);
    // The count in the message is the number of spec entries that were sent.
    log_("Synced " + std::to_string(specs.size()) + " character spec(s) for " + playerName + " to your account.");
  });
}

// Without an enabled function, every kind is refused.
bool Syncer::enabled(std::string_view kind) const { return enabled_ && enabled_(kind); }

net::TokenInfo Syncer::tokens() const { return token_ ? token_() : net::TokenInfo{}; }

bool Syncer::post(std::string_view path, const std::string& body, std::stop_token stop) {
  // The token is read for each request, so a sign-out between two uploads stops the second one.
  const net::TokenInfo tok = tokens();
  if (!tok.signedIn) return false;
  net::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + std::string(path);
  req.headers = {{std::string(ws::kHeaderContentType), std::string(ws::kContentTypeJSON)},
                 {std::string(ws::kHeaderAuthorization), ws::BearerValue(tok.accessToken)},
                 {std::string(ws::kHeaderUserAgent), std::string(ws::kUserAgent)}};
  req.body = body;
  req.reply = net::ReplyBody::Discard;  // only the status counts
  auto res = http_.Do(req, stop);
  if (!res) return false;  // transport failures are not logged
  if (!res->Ok()) {
    // The log line names the path and the status, for example "User sync /user/loot -> 401".
    log_("User sync " + std::string(path) + " -> " + std::to_string(res->status));
    return false;
  }
  return true;
}

}  // namespace orv::usersync
