#include "replay/capture_replay.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/frame.h"
#include "capture/packet.h"
#include "common/clock.h"
#include "config/config.h"
#include "config/paths.h"
#include "engine/engine.h"
#include "items/service.h"
#include "photon/parser.h"
#include "replay/dump.h"
#include "replay/frames.h"
#include "state/json.h"
#include "state/state.h"
#include "store/json.h"
#include "store/store.h"
#include "support/fake_clock.h"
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
    summary["stats"] = eng.Uploader().Stats();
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
