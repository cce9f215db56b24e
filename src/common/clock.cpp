/*
 * Implements the real Clock over the system and steady clocks. One-shot timers sit in a multimap
 * ordered by due time and guarded by mu_. A single jthread, started by the first AfterFunc, runs
 * them in due order and releases the lock while each callback runs, so a callback may add or
 * cancel timers. The destructor stops and joins that thread, and timers still pending never run.
 */
#include "common/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace orv {
namespace {

// Real clock: one timer thread, started on first use, serving every AfterFunc.
class RealClock final : public Clock {
 public:
  ~RealClock() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  std::uint64_t AfterFunc(Duration d, std::function<void()> fn) override {
    MutexLock lk(mu_);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    auto id = nextId_++;
    // Equal due times are allowed; the multimap keeps them in insertion order, so they fire in the
    // order they were added.
    timers_.emplace(Monotonic() + d, Timer{id, std::move(fn)});
    cv_.notify_all();
    return id;
  }

  bool Cancel(std::uint64_t id) override {
    MutexLock lk(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.id == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

  bool SleepFor(std::stop_token stop, Duration d) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    auto deadline = std::chrono::steady_clock::now() + d;
    // The predicate is always false, so the wait ends only at the deadline or on a stop request,
    // and a spurious wakeup just waits again.
    cv.wait_until(lk, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }

 private:
  struct Timer {
    std::uint64_t id;
    std::function<void()> fn;
  };

  void run(std::stop_token st) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    while (!st.stop_requested()) {
      if (timers_.empty()) {
        cv_.wait(lk, st, [&]() REQUIRES(mu_) { return !timers_.empty(); });
        continue;
      }
      auto due = timers_.begin()->first;
      if (Monotonic() < due) {
        // Wakes early when a timer due before this one is added, then loops to take it first.
        cv_.wait_until(lk, st, due, [&]() REQUIRES(mu_) { return !timers_.empty() && timers_.begin()->first < due; });
        continue;
      }
      // Moved out and erased before unlocking, so a Cancel from then on returns false.
      auto fn = std::move(timers_.begin()->second.fn);
      timers_.erase(timers_.begin());
      lk.Unlock();
      fn();
      lk.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable_any cv_;  // waited on with mu_
  std::multimap<MonoTime, Timer> timers_ GUARDED_BY(mu_);
  std::uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::jthread thread_;  // started under mu_, joined by the destructor
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace orv
