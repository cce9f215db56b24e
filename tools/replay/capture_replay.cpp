#include "replay/capture_replay.h"

#include <pcap/pcap.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/frame.h"
#include "capture/packet.h"
#include "common/clock.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "config/paths.h"
#include "engine/engine.h"
#include "items/service.h"
#include "photon/parser.h"
#include "replay/dump.h"
#include "state/json.h"
#include "store/json.h"
#include "trackers/combat.h"
#include "trackers/gathering.h"
#include "trackers/loot.h"
#include "trackers/party.h"
#include "upload/uploader.h"

namespace orv::replay {
namespace {

namespace fs = std::filesystem;

constexpr std::array kStatuses{photon::PacketIgnored, photon::PacketHandled, photon::PacketEncrypted,
                               photon::PacketMalformed, photon::PacketDisconnect};

struct PcapCloser {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapPtr = std::unique_ptr<pcap_t, PcapCloser>;

// One frame as read from the file; Data is valid until the next read.
struct Frame {
  WallTime Time;
  std::span<const std::uint8_t> Data;
};

// Reads frames one after another; a read error is kept for the caller.
class CaptureFile {
 public:
  static Result<CaptureFile> Open(const std::string& path) {
    if (std::error_code ec; fs::is_directory(path, ec)) return Fail("cannot read " + path + ": Is a directory");
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (p == nullptr) return Fail("cannot read " + path + ": " + errbuf);
    return CaptureFile(PcapPtr(p));
  }

  int LinkType() const { return pcap_datalink(p_.get()); }

  // The next frame, or nothing at the end of the file or on a read error.
  std::optional<Frame> Next() {
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(p_.get(), &hdr, &data);
    if (rc == 1) {
      const auto t = WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::seconds(hdr->ts.tv_sec) + std::chrono::nanoseconds(hdr->ts.tv_usec)));
      return Frame{t, {data, hdr->caplen}};
    }
    if (rc != PCAP_ERROR_BREAK) error_ = pcap_geterr(p_.get());
    return std::nullopt;
  }

  const std::string& ReadError() const { return error_; }

 private:
  explicit CaptureFile(PcapPtr p) : p_(std::move(p)) {}
  PcapPtr p_;
  std::string error_;
};

// Frames read ahead on a thread of their own, in batches, so that reading
// the file overlaps with processing the frames read before. Frames come out
// in file order; a read error ends them and is kept for the caller.
class FrameFeed {
 public:
  explicit FrameFeed(CaptureFile file)
      : file_(std::move(file)), reader_([this](std::stop_token stop) { read(std::move(stop)); }) {}
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;
  ~FrameFeed() {
    reader_.request_stop();
    reader_.join();
  }

  // The next frame, or nothing at the end; Data is valid until the next call.
  std::optional<Frame> Next() {
    if (index_ == current_.frames.size() && !nextBatch()) return std::nullopt;
    const Meta& m = current_.frames[index_++];
    return Frame{m.time, {current_.bytes.data() + m.offset, m.length}};
  }

  // Once Next has returned nothing: the read error, or "" at the end of the file.
  std::string ReadError() const {
    MutexLock lk(mu_);
    return error_;
  }

 private:
  struct Meta {
    WallTime time;
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::vector<Meta> frames;
  };
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  static constexpr std::size_t kBatchesAhead = 4;

  bool nextBatch() {
    MutexLock lk(mu_);
    current_.bytes.clear();
    current_.frames.clear();
    spare_.push_back(std::move(current_));
    index_ = 0;
    cv_.notify_all();
    cv_.wait(lk, [&]() REQUIRES(mu_) { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      current_ = Batch();
      return false;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return true;
  }

  void read(std::stop_token stop) {
    Batch batch;
    for (;;) {
      std::optional<Frame> f = file_.Next();
      if (f) {
        batch.frames.push_back(Meta{f->Time, batch.bytes.size(), f->Data.size()});
        batch.bytes.insert(batch.bytes.end(), f->Data.begin(), f->Data.end());
        if (batch.bytes.size() < kBatchBytes) continue;
      }
      MutexLock lk(mu_);
      if (!batch.frames.empty()) {
        cv_.wait(lk, stop, [&]() REQUIRES(mu_) { return ready_.size() < kBatchesAhead; });
        if (stop.stop_requested()) return;
        ready_.push_back(std::move(batch));
        batch = Batch();
        if (!spare_.empty()) {
          batch = std::move(spare_.back());
          spare_.pop_back();
        }
        cv_.notify_all();
      }
      if (!f) {
        error_ = file_.ReadError();
        done_ = true;
        cv_.notify_all();
        return;
      }
    }
  }

  CaptureFile file_;  // used by the reading thread only, once it runs

  mutable Mutex mu_;
  std::condition_variable_any cv_;  // with mu_: a batch is ready, taken, or reading ended
  std::deque<Batch> ready_ GUARDED_BY(mu_);
  std::vector<Batch> spare_ GUARDED_BY(mu_);  // emptied batches, their storage reused
  bool done_ GUARDED_BY(mu_) = false;
  std::string error_ GUARDED_BY(mu_);

  Batch current_;  // the consumer's; so is index_
  std::size_t index_ = 0;

  std::jthread reader_;  // last: starts once the rest is built
};

// Waits in real time until the engine has no upload under way, at most
// until the deadline.
void waitForUploads(const engine::Engine& e, std::chrono::steady_clock::time_point deadline) {
  while (e.UploadsPending() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<config::Config> loadConfig(const Options& opts) {
  if (opts.configFile.empty()) return config::Default();
  std::error_code ec;
  if (!fs::exists(opts.configFile, ec)) return Fail("cannot read " + opts.configFile + ": No such file or directory");
  config::LoadResult r = config::Load(opts.configFile);
  if (r.error) return Fail(opts.configFile + ": " + r.error->message);
  return r.config;
}

}  // namespace

int RunCapture(const Options& opts, std::FILE* out, std::FILE* err) {
  auto fail = [err](const std::string& msg) {
    std::fprintf(err, "orvane-replay: %s\n", msg.c_str());
    return kExitUsage;
  };

  auto cfg = loadConfig(opts);
  if (!cfg) return fail(cfg.error().message);
  if (!opts.ingestURL.empty()) {
    std::string url = opts.ingestURL;
    while (url.ends_with('/')) url.pop_back();
    cfg->IngestBaseURL = url;
  }

  auto file = CaptureFile::Open(opts.captureFile);
  if (!file) return fail(file.error().message);
  const int linkType = file->LinkType();
  FrameFeed feed(std::move(*file));
  std::optional<Frame> frame = feed.Next();

  // The item catalog, loaded before the replay starts.
  std::unique_ptr<items::Service> catalog;
  if (!opts.itemsURL.empty()) {
    const std::string cache = opts.dataDir.empty() ? std::string() : (fs::path(opts.dataDir) / "items.txt").string();
    if (!opts.dataDir.empty()) {
      if (auto made = config::MakeDirs(opts.dataDir); !made) return fail(opts.dataDir + ": " + made.error().message);
    }
    catalog = std::make_unique<items::Service>(opts.itemsURL, cache);
    catalog->Load();
    if (!catalog->Loaded()) std::fprintf(err, "orvane-replay: no item catalog could be loaded from %s\n", opts.itemsURL.c_str());
  }

  // The engine's clock starts at the first frame and follows the frames.
  FakeClock clock(frame ? frame->Time : SystemClock().Now());
  engine::Engine::Options engineOpts;
  engineOpts.clock = &clock;
  // A recorded capture holds old order lists: they go to an ingest service
  // only when one is named for the run, never to the configured one.
  engineOpts.upload = !opts.ingestURL.empty();
  // Nor is the achievement catalog fetched from the configured service.
  engineOpts.achievements = !opts.ingestURL.empty();
  const std::string dbPath = opts.dataDir.empty() ? std::string() : (fs::path(opts.dataDir) / "client.db").string();
  engine::Engine eng(catalog.get(), dbPath, *cfg, std::move(engineOpts));
  eng.StartOffline();

  capture::PacketProcessor processor(cfg->Servers, eng.State(), eng.Parser());

  // With --dump, a second parser fed the same payloads prints each message
  // as it is delivered; its decoding matches the engine's.
  auto emit = [out](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
  };
  DumpHandler dumper(emit);
  photon::Parser dumpParser(&dumper);

  std::uint64_t frames = 0;
  std::uint64_t payloads = 0;
  std::array<std::uint64_t, kStatuses.size()> statusCounts{};

  for (; frame; frame = feed.Next()) {
    ++frames;
    if (const auto ahead = frame->Time - clock.Now(); ahead > Duration::zero()) clock.Advance(ahead);
    auto d = capture::DecodeFrame(linkType, frame->Data);
    if (!d || d->Payload.empty()) continue;
    ++payloads;
    if (opts.dump) {
      dumper.SetDatagram(payloads);
      emit(StatusLine(payloads, dumpParser.ReceivePacket(d->Payload)));
    }
    const auto status = processor.ProcessDatagram(*d);
    for (std::size_t i = 0; i < kStatuses.size(); ++i) {
      if (status && kStatuses[i] == *status) ++statusCounts[i];
    }
  }
  const std::string readError = feed.ReadError();

  // Let the uploads under way finish, then stop; the flush on stop hands the
  // last estimated values over, which are waited for as well.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kUploadWaitSeconds);
  waitForUploads(eng, deadline);
  auto mails = eng.Mails(1'000'000);
  auto trades = eng.Trades(1'000'000);
  eng.Stop();
  waitForUploads(eng, deadline);

  if (!opts.dump) {
    nlohmann::json statuses = nlohmann::json::object();
    for (std::size_t i = 0; i < kStatuses.size(); ++i) {
      statuses[std::string(photon::PacketStatusName(kStatuses[i]))] = statusCounts[i];
    }
    nlohmann::json summary = nlohmann::json::object();
    summary["frames"] = frames;
    summary["udpPayloads"] = payloads;
    summary["statuses"] = std::move(statuses);
    summary["state"] = eng.State().Snapshot();
    summary["characters"] = eng.State().Characters();
    summary["messages"] = eng.PacketsSeen();
    summary["stats"] = eng.Up().Stats();
    summary["feed"] = eng.Feed();
    summary["logs"] = eng.Logs();
    summary["mails"] = mails;
    summary["trades"] = trades;
    summary["party"] = eng.Party().Snapshot();
    summary["combat"] = eng.Combat().Snapshot();
    summary["gathering"] = eng.Gathering().Snapshot();
    summary["loot"] = eng.Loot().Snapshot();
    emit(summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fprintf(err, "orvane-replay: cannot write the output\n");
    return kExitFailure;
  }
  if (!readError.empty()) return fail(opts.captureFile + ": " + readError);
  return kExitOk;
}

}  // namespace orv::replay
