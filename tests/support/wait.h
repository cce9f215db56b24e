// Bounded waits on a condition that another thread makes true. Time rules
// are tested on the fake clock; this waits only for work done elsewhere.
#pragma once

#include <chrono>
#include <thread>

namespace orv::testing {

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A short nap rather than a spin: the thread it waits for needs the core.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace orv::testing
