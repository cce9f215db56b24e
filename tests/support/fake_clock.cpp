/*
 * Runs a clock that moves only when Advance is called. Advance moves a monotonic offset and the
 * wall time forward together. On the way it runs due timers in deadline order, releasing the lock
 * around each callback, and wakes only the sleepers whose deadline has been reached. Each sleeper
 * lives on its own thread's stack, is listed in a deadline-ordered map while it waits, and blocks
 * on its own condition until it is woken or stopped.
 */
#include "support/fake_clock.h"

#include <utility>

namespace orv {

FakeClock::FakeClock(WallTime start) : wall_(start) {}

WallTime FakeClock::Now() const { return wall_.load(); }

MonoTime FakeClock::Monotonic() const {
  // Monotonic time is the elapsed offset plus one hour, so a fresh clock already reads one hour;
  // after Advance(5s) it reads 3605 s.
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(elapsed_.load() + std::chrono::hours(1)));
}

std::uint64_t FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  MutexLock lk(mu_);
  auto id = nextId_++;
  // Equal deadlines keep insertion order in the multimap, so such timers fire in the order they
  // were added. A zero or negative d is due at the next Advance, even Advance(0), because the fire
  // test is deadline <= target.
  timers_.emplace(elapsed_.load() + d, Timer{id, std::move(fn)});
  return id;
}

bool FakeClock::Cancel(std::uint64_t id) {
  MutexLock lk(mu_);
  // A linear scan is needed because timers are keyed by deadline, not id. It returns false for an
  // id that already fired, was cancelled or never existed.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

bool FakeClock::SleepFor(std::stop_token stop, Duration d) {
  MutexLock lk(mu_);
  return sleepLocked(lk, std::move(stop), elapsed_.load() + d);
}

bool FakeClock::SleepUntil(std::stop_token stop, MonoTime deadline) {
  MutexLock lk(mu_);
  // Monotonic() reads elapsed_ plus one hour.
  return sleepLocked(lk, std::move(stop), deadline.time_since_epoch() - std::chrono::hours(1));
}

// The sleeper is registered before the wait, and Advance needs mu_, so a wake cannot slip in
// between the check and the wait. The function returns false only when stop was requested, even if
// the deadline had also come.
bool FakeClock::sleepLocked(MutexLock& lk, std::stop_token stop, Duration deadline) {
  Sleeper self;
  const auto entry = waiting_.emplace(deadline, &self);
  ++sleepers_;
  self.cv.wait(lk, stop, [&]() REQUIRES(mu_) { return elapsed_.load() >= deadline; });
  --sleepers_;
  if (!self.woken) waiting_.erase(entry);  // stopped, or already due when it began
  return !stop.stop_requested();
}

// Sleepers are woken earliest deadline first. Each one is taken out of waiting_ and marked woken
// so that its own thread does not erase the entry a second time.
void FakeClock::wakeDueLocked() {
  while (!waiting_.empty() && waiting_.begin()->first <= elapsed_.load()) {
    Sleeper* s = waiting_.begin()->second;
    waiting_.erase(waiting_.begin());
    s->woken = true;
    s->cv.notify_one();
    ++wakeups_;
  }
}

void FakeClock::Advance(Duration d) {
  MutexLock lk(mu_);
  const auto target = elapsed_.load() + d;
  // Fire due timers one at a time, with time standing at each one's deadline.
  while (!timers_.empty() && timers_.begin()->first <= target) {
    moveToLocked(timers_.begin()->first);
    // The callback is moved out and its entry erased before the lock is dropped, so neither Cancel
    // nor a later pass can find it again. A callback that calls AfterFunc with a deadline at or
    // before target still fires in this same Advance: from 0, Advance(10s) with a 3 s timer adding
    // AfterFunc(2s) also fires the new timer at 5 s.
    auto fn = std::move(timers_.begin()->second.fn);
    timers_.erase(timers_.begin());
    wakeDueLocked();
    lk.Unlock();
    fn();
    lk.Lock();
  }
  // Time ends at the full target whether or not any timer fell due.
  moveToLocked(target);
  wakeDueLocked();
}

void FakeClock::moveToLocked(Duration to) {
  // Written under mu_ only, read without it: release stores are enough.
  const Duration from = elapsed_.load(std::memory_order_relaxed);
  // Wall time moves by the same step as elapsed_, so a jump made earlier by SetNow is kept. From
  // wall T at offset 0, moving to 5 s gives T+5s.
  wall_.store(wall_.load(std::memory_order_relaxed) + std::chrono::duration_cast<WallTime::duration>(to - from),
              std::memory_order_release);
  elapsed_.store(to, std::memory_order_release);
}

void FakeClock::SetNow(WallTime t) {
  MutexLock lk(mu_);
  // elapsed_, timers and sleepers stay as they are, so Monotonic does not jump.
  wall_.store(t);
}

std::size_t FakeClock::PendingTimers() const {
  MutexLock lk(mu_);
  return timers_.size();
}

std::size_t FakeClock::Sleepers() const {
  MutexLock lk(mu_);
  return sleepers_;
}

std::uint64_t FakeClock::SleeperWakeups() const {
  MutexLock lk(mu_);
  return wakeups_;
}

}  // namespace orv
