// Hash rate of the proof-of-work solver against OpenSSL's one-shot SHA256()
// on messages of the same length, in one run, with their ratio at the end.
//   ./bench/bench_pow [--benchmark_min_time=2]
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <string>

#include "pow/pow.h"

namespace {

// Challenge keys of the lengths the ingest service hands out (the fake
// service's are 32 characters); the message is "orv^" + 16 + "^" + key.
std::string keyFor(std::int64_t length, std::int64_t n) {
  std::string k = std::to_string(n);
  k.resize(static_cast<std::size_t>(length), 'k');
  return k;
}

std::size_t messageLength(std::int64_t keyLength) {
  return orv::pow::kHashPrefix.size() + orv::pow::kCounterLen + 1 + static_cast<std::size_t>(keyLength);
}

void BM_Solve(benchmark::State& state) {
  const std::string wanted(16, '0');  // 65,536 attempts on average
  std::int64_t attempts = 0, n = 0;
  for (auto _ : state) {
    auto s = orv::pow::Solve(keyFor(state.range(0), n++), wanted);
    if (!s) {
      state.SkipWithError("solve failed");
      return;
    }
    attempts += static_cast<std::int64_t>(std::stoull(*s, nullptr, 16)) + 1;
  }
  state.counters["hashes_per_second"] = benchmark::Counter(static_cast<double>(attempts), benchmark::Counter::kIsRate);
  state.counters["message_bytes"] = static_cast<double>(messageLength(state.range(0)));
}

void BM_SHA256OneShot(benchmark::State& state) {
  std::string msg = std::string(orv::pow::kHashPrefix) + std::string(16, '0') + "^" + keyFor(state.range(0), 1);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.counters["hashes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["message_bytes"] = static_cast<double>(msg.size());
}

BENCHMARK(BM_Solve)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA256OneShot)->Arg(16)->Arg(32)->Arg(64);

// Prints as usual and keeps each run's rate for the closing ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("hashes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int key : {16, 32, 64}) {
    auto find = [&](const std::string& prefix) {
      for (const auto& [name, rate] : reporter.rates) {
        if (name.rfind(prefix, 0) == 0) return rate;
      }
      return 0.0;
    };
    const double s = find("BM_Solve/" + std::to_string(key));
    const double o = find("BM_SHA256OneShot/" + std::to_string(key));
    if (s > 0 && o > 0) {
      std::printf("key %d bytes (message %zu bytes): solver %.2f M hashes/s, SHA256() %.2f M hashes/s, ratio %.2f\n",
                  key, messageLength(key), s / 1e6, o / 1e6, s / o);
    }
  }
  benchmark::Shutdown();
  return 0;
}
