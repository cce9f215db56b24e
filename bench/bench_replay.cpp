// The whole replay path on a big fight: a capture of 300,000 datagrams with
// 7.5 million health changes (about 100 MB) is written to a scratch folder at
// start, then replayed through orvane-replay's code (frame decoding, session
// state, parser, dispatcher, trackers, the engine on a clock that follows the
// frames) and read bare with libpcap. BM_ReplayBigFight reports
// "vsBareRead": the bare read's wall time over the replay's (1 means the
// replay costs nothing beyond reading the file; the goal is at least 0.5),
// "vsBareReadCPU", the same with the process's CPU time, and "us/datagram"
// and "cpu_us/datagram", the replay's wall and CPU time per datagram (on a
// shared machine the CPU figures are the steadier ones).
// BM_ReplayObjectArrays does the same with a second capture whose health
// batches are object arrays (each element with its own type code, 10 to 40
// changes a batch), the form the game also sends; its goal is at least 0.4
// (and at most 0.8 us a datagram).
//   bench_replay [--benchmark_filter=...]   ORV_REPLAY_DATAGRAMS=N for smaller captures
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pcap_writer.h"
#include "photon_writer.h"
#include "replay/capture_replay.h"

namespace {

namespace fs = std::filesystem;
using namespace orv::samplegen;

constexpr std::uint8_t kEvHealthUpdate = 6;
constexpr std::uint8_t kEvHealthUpdates = 7;
constexpr std::uint8_t kEvNewCharacter = 29;
constexpr int kEntities = 100;
constexpr int kBatchesPerDatagram = 3;
constexpr int kChangesPerBatch = 8;  // typed arrays: 3 x 8 + 1 single = 25 changes per datagram
constexpr int kMinObjectChanges = 10;  // object arrays: 10 to 40 changes a batch
constexpr int kMaxObjectChanges = 40;
constexpr std::int64_t kFrameGapMicros = 3'333;  // 300 datagrams a second

std::int64_t entityId(int i) { return 400'000 + 37 * i; }

struct Capture {
  std::string path;
  std::size_t datagrams = 0;
  std::uint64_t changes = 0;
  std::uintmax_t bytes = 0;
};

Bytes eventMessage(std::uint8_t code, Params p) {
  p.Set(252, Value::Short(code));
  return Message(MessageType::Event, EventBody(1, p));
}

// How a capture's health batches are written.
enum class BatchForm {
  TypedArrays,   // a float array of changes and a compressed long array of causers
  ObjectArrays,  // object arrays, each element a typed float or long
};

// The scratch folder and the capture in it, removed at exit.
class ScratchCapture {
 public:
  explicit ScratchCapture(BatchForm form) : form_(form) {
    std::string tmpl = (fs::temp_directory_path() / "orv-bench-replay-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = tmpl;
    const char* env = std::getenv("ORV_REPLAY_DATAGRAMS");
    write(env != nullptr ? static_cast<std::size_t>(std::strtoull(env, nullptr, 10)) : 300'000);
  }
  ~ScratchCapture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const Capture& capture() const { return cap_; }

 private:
  void write(std::size_t datagrams) {
    cap_.path = (fs::path(dir_) / (form_ == BatchForm::TypedArrays ? "bigfight.pcap" : "bigfight-objects.pcap")).string();
    auto w = PcapWriter::Create(cap_.path);
    if (!w) {
      std::fprintf(stderr, "%s\n", w.error().message.c_str());
      std::exit(1);
    }
    const Endpoint server{{0x02, 0, 0, 0, 0, 1}, IPv4(192, 0, 2, 41), 5056};
    const Endpoint client{{0x02, 0, 0, 0, 0, 2}, IPv4(10, 0, 0, 23), 50'123};
    std::int64_t t = 1'749'925'800LL * 1'000'000;
    std::uint16_t ipID = 0;
    Peer peer;
    auto send = [&](std::vector<Command> cmds) {
      w->Write(t, UdpFrame(server, client, ipID++, Datagram(0, static_cast<std::uint32_t>(t / 1000), 0, cmds)));
      t += kFrameGapMicros;
    };
    for (int i = 0; i < kEntities; ++i) {
      Params p;
      p.Set(0, Value::Long(entityId(i))).Set(1, Value::String("Fighter" + std::to_string(i)));
      send({Reliable(0, peer.NextReliable(0), eventMessage(kEvNewCharacter, p))});
    }
    int k = 0;
    std::uint32_t rng = 12345;  // the same capture on every run
    for (std::size_t d = 0; d < datagrams; ++d) {
      std::vector<Command> cmds;
      for (int b = 0; b < kBatchesPerDatagram; ++b) {
        int n = kChangesPerBatch;
        if (form_ == BatchForm::ObjectArrays) {
          rng = rng * 1'103'515'245u + 12'345u;
          n = kMinObjectChanges + static_cast<int>((rng >> 16) % (kMaxObjectChanges - kMinObjectChanges + 1));
        }
        std::vector<float> changes;
        std::vector<std::int64_t> causers;
        for (int c = 0; c < n; ++c, ++k) {
          changes.push_back(k % 5 == 0 ? 35.5f : -(10.0f + static_cast<float>(k % 300) * 0.7f));
          causers.push_back(entityId(k % kEntities));
        }
        Params p;
        p.Set(0, Value::Long(entityId(k % kEntities)));
        if (form_ == BatchForm::TypedArrays) {
          p.Set(2, Value::FloatArray(changes)).Set(6, Value::LongArray(causers));
        } else {
          std::vector<Value> changeValues;
          std::vector<Value> causerValues;
          for (float c : changes) changeValues.push_back(Value::Float(c));
          for (std::int64_t c : causers) causerValues.push_back(Value::Long(c));
          p.Set(2, Value::ObjectArray(changeValues)).Set(6, Value::ObjectArray(causerValues));
        }
        cmds.push_back(Reliable(0, peer.NextReliable(0), eventMessage(kEvHealthUpdates, p)));
        cap_.changes += static_cast<std::uint64_t>(n);
      }
      Params single;
      single.Set(0, Value::Long(entityId((k + 1) % kEntities)))
          .Set(1, Value::Int(1'800'000 + k % 1000))
          .Set(2, Value::Float(-(10.0f + static_cast<float>(k % 300) * 0.7f)))
          .Set(3, Value::Int(52'000))
          .Set(6, Value::Long(entityId(k % kEntities)));
      ++k;
      cmds.push_back(Reliable(0, peer.NextReliable(0), eventMessage(kEvHealthUpdate, single)));
      send(std::move(cmds));
      cap_.changes += 1;
    }
    if (auto closed = w->Close(); !closed) {
      std::fprintf(stderr, "%s\n", closed.error().message.c_str());
      std::exit(1);
    }
    cap_.datagrams = datagrams + kEntities;
    cap_.bytes = fs::file_size(cap_.path);
  }

  BatchForm form_;
  std::string dir_;
  Capture cap_;
};

const Capture& bigFight() {
  static ScratchCapture scratch(BatchForm::TypedArrays);
  return scratch.capture();
}

const Capture& bigFightObjects() {
  static ScratchCapture scratch(BatchForm::ObjectArrays);
  return scratch.capture();
}

// Every frame read with libpcap and its bytes summed: the floor of any replay.
std::uint64_t bareRead(const std::string& path) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (p == nullptr) return 0;
  std::uint64_t sum = 0;
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &hdr, &data) == 1) sum += hdr->caplen + data[hdr->caplen - 1];
  pcap_close(p);
  return sum;
}

// Wall-clock and process CPU seconds that fn takes (the engine's threads count too).
struct Cost {
  double wall = 0;
  double cpu = 0;
  Cost& operator+=(const Cost& o) {
    wall += o.wall;
    cpu += o.cpu;
    return *this;
  }
};

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Cost costOf(auto fn) {
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = processCpuSeconds();
  fn();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          processCpuSeconds() - cpuStart};
}

void BM_BarePcapRead(benchmark::State& state) {
  const Capture& cap = bigFight();
  for (auto _ : state) benchmark::DoNotOptimize(bareRead(cap.path));
  state.SetBytesProcessed(static_cast<std::int64_t>(cap.bytes * state.iterations()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(cap.datagrams * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarePcapRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void replayCapture(benchmark::State& state, const Capture& cap) {
  orv::replay::Options opts;
  opts.captureFile = cap.path;
  opts.ingestURL = "http://127.0.0.1:9";  // nothing leaves the machine, whatever the capture holds
  std::FILE* sink = std::fopen("/dev/null", "w");
  Cost replay;
  for (auto _ : state) {
    int rc = 0;
    replay += costOf([&] { rc = orv::replay::RunCapture(opts, sink, sink); });
    if (rc != orv::replay::kExitOk) state.SkipWithError("the replay failed");
  }
  std::fclose(sink);
  Cost bare;
  constexpr int kBareRuns = 3;
  for (int i = 0; i < kBareRuns; ++i) bare += costOf([&] { benchmark::DoNotOptimize(bareRead(cap.path)); });
  const auto runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(cap.bytes * state.iterations()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(cap.datagrams * state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["changes/s"] =
      benchmark::Counter(static_cast<double>(cap.changes * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["vsBareRead"] = (bare.wall / kBareRuns) / (replay.wall / runs);
  state.counters["vsBareReadCPU"] = (bare.cpu / kBareRuns) / (replay.cpu / runs);
  state.counters["MB"] = static_cast<double>(cap.bytes) / 1e6;
  state.counters["us/datagram"] = replay.wall / runs / static_cast<double>(cap.datagrams) * 1e6;
  state.counters["cpu_us/datagram"] = replay.cpu / runs / static_cast<double>(cap.datagrams) * 1e6;
}

void BM_ReplayBigFight(benchmark::State& state) { replayCapture(state, bigFight()); }
BENCHMARK(BM_ReplayBigFight)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

void BM_ReplayObjectArrays(benchmark::State& state) { replayCapture(state, bigFightObjects()); }
BENCHMARK(BM_ReplayObjectArrays)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
