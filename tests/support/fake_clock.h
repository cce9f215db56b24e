// A clock for tests (and for replaying a recording, whose time stamps drive
// it): it moves only when told to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>

#include "common/clock.h"
#include "common/thread_annotations.h"

namespace orv {

// A clock that only moves when a test says so. Advance() fires the timers that
// fall due, in deadline order, on the calling thread, with no lock held, and
// wakes only the sleepers whose deadline has come (a replay advances it once
// per frame, so a sleeper far from its deadline must not be woken each time).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'800'000'000)));
  WallTime Now() const override;
  MonoTime Monotonic() const override;
  std::uint64_t AfterFunc(Duration d, std::function<void()> fn) override;
  bool Cancel(std::uint64_t id) override;
  bool SleepFor(std::stop_token stop, Duration d) override;
  bool SleepUntil(std::stop_token stop, MonoTime deadline) override;

  void Advance(Duration d);
  void SetNow(WallTime t);       // moves wall time only (a user changing the clock)
  std::size_t PendingTimers() const;
  std::size_t Sleepers() const;  // threads blocked in SleepFor or SleepUntil right now
  // How many times Advance has woken a sleeper, since construction.
  std::uint64_t SleeperWakeups() const;

 private:
  struct Timer {
    std::uint64_t id;
    std::function<void()> fn;
  };
  // One thread in SleepFor or SleepUntil, on its own stack; listed until it is woken.
  struct Sleeper {
    std::condition_variable_any cv;
    bool woken = false;  // guarded by mu_
  };
  void wakeDueLocked() REQUIRES(mu_);
  // Moves both times forward to the monotonic offset `to`.
  void moveToLocked(Duration to) REQUIRES(mu_);
  // Waits until elapsed_ reaches deadline (an elapsed_ value) or stop.
  bool sleepLocked(MutexLock& lk, std::stop_token stop, Duration deadline) REQUIRES(mu_);

  mutable Mutex mu_;
  // Written under mu_; Now and Monotonic, which run on every frame, read
  // them without it.
  std::atomic<WallTime> wall_;
  std::atomic<Duration> elapsed_{Duration(0)};  // monotonic offset
  std::uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::multimap<Duration, Timer> timers_ GUARDED_BY(mu_);      // keyed by elapsed_ deadline
  std::multimap<Duration, Sleeper*> waiting_ GUARDED_BY(mu_);  // sleepers not yet woken, by deadline
  std::size_t sleepers_ GUARDED_BY(mu_) = 0;
  std::uint64_t wakeups_ GUARDED_BY(mu_) = 0;
};

}  // namespace orv
