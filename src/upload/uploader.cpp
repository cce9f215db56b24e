/*
 * Moves market records from producers to the ingest service. The Enqueue methods push jobs into a
 * bounded deque under queueMu_ and wake the single worker that Start creates. The worker pops one
 * job at a time and hands it to send, which posts plain JSON or, when RequirePoW is set, fetches a
 * challenge with getPow, solves it and posts a form. It then updates the atomic counters.
 * Estimated-value batches skip the queue: each runs on its own jthread kept in emvTasks_, which
 * Stop joins and the destructor cancels. Server ID and tokens come from provider functions copied
 * out under fnMu_ on each use.
 */
#include "upload/uploader.h"

#include <nlohmann/json.hpp>

#include "pow/pow.h"

namespace orv::upload {
namespace {

namespace ws = net::webservice;

// The reply to a challenge request is a small JSON object.
constexpr std::size_t kMaxChallengeBytes = 64 * 1024;

std::string statusError(long status) { return "status " + std::to_string(status); }

}  // namespace

void to_json(nlohmann::json& j, const Stats& s) {
  j = nlohmann::json{{"queued", s.Queued},     {"marketOrders", s.MarketOrders}, {"marketHistory", s.MarketHistory},
                     {"goldPrices", s.GoldPrices}, {"emv", s.EMV},                 {"failed", s.Failed}};
}

// Takes the magnitude through unsigned negation, which also holds for the most negative count. The
// do-while writes "0" for zero, and 36 ns becomes "10".
std::string DefaultIdentifier(WallTime now) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const bool negative = ns < 0;
  auto n = negative ? -static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  std::string out;
  do {
    // Digits come out least significant first, so each is inserted at the front.
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  if (negative) out.insert(out.begin(), '-');
  return out;
}

Uploader::Uploader(config::Config cfg, LogFunc log) : Uploader(std::move(cfg), std::move(log), Options{}) {}

// A null log becomes a no-op so log_ can be called without checks; a null clock falls back to the
// system clock.
Uploader::Uploader(config::Config cfg, LogFunc log, Options opts)
    : cfg_(std::move(cfg)),
      log_(log ? std::move(log) : LogFunc([](const std::string&) {})),
      http_(opts.httpTimeout),
      clock_(opts.clock ? opts.clock : &SystemClock()) {}

// The task list is moved out under emvMu_ and destroyed after the lock is released.
Uploader::~Uploader() {
  stopWorker();
  std::list<EmvTask> tasks;
  {
    MutexLock lk(emvMu_);
    tasks.swap(emvTasks_);
  }
  // Each jthread asks its task to stop (aborting its request) and joins.
  tasks.clear();
}

void Uploader::Start() {
  MutexLock lk(lifeMu_);
  // The joinable check under lifeMu_ makes a second Start a no-op while a worker runs.
  if (worker_.joinable()) return;
  worker_ = std::jthread([this](std::stop_token stop) { worker(std::move(stop)); });
}

void Uploader::stopWorker() {
  MutexLock lk(lifeMu_);
  if (!worker_.joinable()) return;
  worker_.request_stop();
  worker_.join();
  worker_ = std::jthread();
}

void Uploader::Stop() {
  // The worker is cancelled, but estimated-value tasks are joined without a stop request.
  stopWorker();
  std::list<EmvTask> tasks;
  {
    MutexLock lk(emvMu_);
    tasks.swap(emvTasks_);
  }
  // Not asked to stop: each post completes or fails on its own, bounded by the
  // client's timeout, and counts and logs its outcome before Stop returns.
  for (auto& t : tasks) t.thread.join();
}

void Uploader::Enqueue(UploadKind kind, Record record) {
  // Counted before the capacity check, so Queued can briefly include a job that is then dropped;
  // the drop path undoes it.
  queued_.fetch_add(1);
  bool fits = false;
  {
    MutexLock lk(queueMu_);
    if (queue_.size() < kQueueCapacity) {
      queue_.push_back(Job{kind, std::move(record)});
      fits = true;
    }
  }
  if (fits) {
    // Notified after the lock is released, so the woken worker can take queueMu_ at once.
    queueCv_.notify_one();
    return;
  }
  log_("Upload queue full; dropping " + topicOf(kind));
  queued_.fetch_sub(1);
  failed_.fetch_add(1);
}

void Uploader::EnqueueMarket(market::Upload u) {
  // An upload without orders is never queued, while histories are queued even when empty.
  if (u.Orders.empty()) return;
  Enqueue(UploadKind::Orders, std::move(u));
}

void Uploader::EnqueueHistories(market::HistoriesUpload h) { Enqueue(UploadKind::Histories, std::move(h)); }

void Uploader::EnqueueGold(market::GoldPriceUpload g) {
  if (g.Prices.empty()) return;
  Enqueue(UploadKind::GoldPrices, std::move(g));
}

void Uploader::SetTokenProvider(net::TokenProvider provider) {
  MutexLock lk(fnMu_);
  tokenFn_ = std::move(provider);
}

Stats Uploader::Stats() const {
  upload::Stats s;
  s.Queued = queued_.load();
  s.MarketOrders = marketOrders_.load();
  s.MarketHistory = marketHistory_.load();
  s.GoldPrices = goldPrices_.load();
  s.EMV = emv_.load();
  s.Failed = failed_.load();
  return s;
}

void Uploader::SetServerSource(std::function<std::int64_t()> source) {
  MutexLock lk(fnMu_);
  serverFn_ = std::move(source);
}

// The source is copied under fnMu_ and called unlocked; without a source the value stored by
// SetServerID is used.
std::int64_t Uploader::serverID() const {
  std::function<std::int64_t()> fn;
  {
    MutexLock lk(fnMu_);
    fn = serverFn_;
  }
  return fn ? fn() : serverID_.load();
}

net::TokenInfo Uploader::tokens() const {
  net::TokenProvider fn;
  {
    MutexLock lk(fnMu_);
    fn = tokenFn_;
  }
  // Without a provider a default TokenInfo is returned.
  return fn ? fn() : net::TokenInfo{};
}

std::string Uploader::identifier() const { return DefaultIdentifier(clock_->Now()); }

void Uploader::worker(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      MutexLock lk(queueMu_);
      // Wakes when a job is queued or a stop is requested; the predicate is checked under
      // queueMu_.
      queueCv_.wait(lk, stop, [&]() REQUIRES(queueMu_) { return !queue_.empty(); });
      if (stop.stop_requested()) return;  // jobs still queued are not sent
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Decremented once the job is taken, before sending, so Queued counts only waiting jobs.
    queued_.fetch_sub(1);
    if (auto r = send(job, stop); !r) {
      // Logged before it is counted: whoever sees the failure counted finds its line.
      log_("Upload failed (" + topicOf(job.kind) + "): " + r.error().message);
      failed_.fetch_add(1);
    } else {
      countSuccess(job.kind);
    }
  }
}

const std::string& Uploader::topicOf(UploadKind kind) const {
  switch (kind) {
    case UploadKind::Orders:
      return cfg_.MarketOrdersTopic;
    case UploadKind::Histories:
      return cfg_.MarketHistoriesTopic;
    case UploadKind::GoldPrices:
      return cfg_.GoldPricesTopic;
  }
  return cfg_.MarketOrdersTopic;  // unreachable: every kind is listed above
}

void Uploader::countSuccess(UploadKind kind) {
  switch (kind) {
    case UploadKind::Orders:
      marketOrders_.fetch_add(1);
      break;
    case UploadKind::Histories:
      marketHistory_.fetch_add(1);
      break;
    case UploadKind::GoldPrices:
      goldPrices_.fetch_add(1);
      break;
  }
}

Result<void> Uploader::send(const Job& job, std::stop_token stop) {
  // std::visit picks the market::ToJSON overload for whichever record the variant holds.
  const std::string body = std::visit([](const auto& rec) { return market::ToJSON(rec); }, job.payload);
  if (!cfg_.RequirePoW) {
    // Without proof of work the URL is IngestBaseURL, then the plain upload prefix, then the
    // kind's topic.
    return post(stop, cfg_.IngestBaseURL + std::string(ws::kPathPlainUploadPrefix) + topicOf(job.kind),
                ws::kContentTypeJSON, body);
  }
  auto challenge = getPow(stop);
  if (!challenge) return Wrap(challenge.error(), "pow challenge: ");
  // The solver reports its own "pow challenge: ..." refusal, or cancellation.
  auto solution = pow::Solve(challenge->Key, challenge->Wanted, stop);
  if (!solution) return std::unexpected(solution.error());

  // The identifier is the signed-in user's ID when there is one, else the clock's time in base 36.
  const net::TokenInfo tok = tokens();
  std::map<std::string, std::string> form{
      {"key", challenge->Key},
      {"solution", *solution},
      {"serverid", std::to_string(serverID())},
      {"natsmsg", body},
      {"identifier", tok.signedIn && !tok.userID.empty() ? tok.userID : identifier()},
  };
  return post(stop, cfg_.IngestBaseURL + std::string(ws::kPathPowUploadPrefix) + topicOf(job.kind),
              ws::kContentTypeForm, net::EncodeForm(form));
}

Result<Request> Uploader::getPow(std::stop_token stop) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = cfg_.IngestBaseURL + std::string(ws::kPathPow);
  req.maxBodyBytes = kMaxChallengeBytes;
  auto res = http_.Do(req, std::move(stop));
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return Fail(ErrorKind::Remote, statusError(res->status));
  const auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(ErrorKind::Remote, "invalid challenge reply");
  Request out;
  // An absent or null field leaves Key or Wanted empty and is passed on to the solver as is; only
  // a non-text value fails.
  for (auto [field, name] : {std::pair{&out.Key, "key"}, std::pair{&out.Wanted, "wanted"}}) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(ErrorKind::Remote, std::string("invalid challenge reply: \"") + name + "\" is not a text");
    *field = it->get<std::string>();
  }
  return out;
}

Result<void> Uploader::post(std::stop_token stop, const std::string& url, std::string_view contentType,
                            std::string body) {
  std::vector<net::HttpHeader> headers{
      {std::string(ws::kHeaderContentType), std::string(contentType)},
      {std::string(ws::kHeaderUserAgent), std::string(ws::kUserAgent)},
  };
  const net::TokenInfo tok = tokens();
  if (tok.signedIn) {
    // Authorization is sent only when signed in, and the user ID header only when that ID is
    // non-empty.
    headers.push_back({std::string(ws::kHeaderAuthorization), ws::BearerValue(tok.accessToken)});
    if (!tok.userID.empty()) headers.push_back({std::string(ws::kHeaderUserId), tok.userID});
  }
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.reply = net::ReplyBody::Discard;  // only the status counts
  auto res = http_.Do(req, std::move(stop));
  if (!res) return std::unexpected(res.error());
  // Anything but 2xx fails, a redirect too: the upload did not arrive.
  if (!res->Ok()) return Fail(ErrorKind::Remote, statusError(res->status));
  return {};
}

void Uploader::UploadEMV(market::EstimatedValueUpload batch) {
  if (batch.Items.empty()) return;
  // The flag is shared by the task and its list entry, so finished tasks can be found without
  // joining each one.
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock lk(emvMu_);
  emvTasks_.remove_if([](const EmvTask& t) { return t.done->load(); });  // joins finished tasks
  emvTasks_.push_back(EmvTask{
      std::jthread([this, done, batch = std::move(batch)](std::stop_token stop) {
        const std::string body = market::ToJSON(batch);
        auto r = post(stop, cfg_.IngestBaseURL + std::string(ws::kPathItemEstimatedMarketValues),
                      ws::kContentTypeJSON, body);
        if (!r) {
          log_("EMV upload failed: " + r.error().message);
          failed_.fetch_add(1);
        } else {
          // Counts entries, not batches; a failed batch adds one to Failed whatever its size.
          emv_.fetch_add(static_cast<std::int64_t>(batch.Items.size()));
        }
        // Set last, after the outcome is logged and counted, so a reaped task has already recorded
        // its result.
        done->store(true);
      }),
      done});
}

}  // namespace orv::upload
