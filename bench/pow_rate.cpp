// The proof-of-work solver's hash rate on this system, without a benchmark
// library (the Windows build has none): solves challenges of 20 bits and
// prints the attempts per second. The solver counts up from 0, so a counter
// c took c + 1 attempts.
//   pow_rate [CHALLENGES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pow/pow.h"

int main(int argc, char** argv) {
  const int challenges = argc > 1 ? std::atoi(argv[1]) : 16;
  const std::string wanted(20, '0');
  double attempts = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < challenges; ++i) {
    // A 36-character key, the length of the service's keys (two blocks in all).
    char key[40];
    std::snprintf(key, sizeof key, "%08x-0000-4000-8000-%012x", i, i * 7919);
    auto counter = orv::pow::Solve(key, wanted);
    if (!counter) {
      std::fprintf(stderr, "pow_rate: %s\n", counter.error().message.c_str());
      return 1;
    }
    attempts += static_cast<double>(std::strtoull(counter->c_str(), nullptr, 16)) + 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("pow_rate: %d challenges of 20 bits, %.0f attempts in %.2f s: %.2f M attempts/s\n", challenges,
              attempts, seconds, attempts / seconds / 1e6);
  return 0;
}
