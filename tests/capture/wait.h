// Bounded waits on a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace orv::capture::testing {

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace orv::capture::testing
