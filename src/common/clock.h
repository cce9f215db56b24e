// The one source of time for every rule that depends on it (freshness
// windows, flush periods, one-shot timers). Production code uses
// SystemClock(); tests use FakeClock (tests/support/fake_clock.h) and move
// time by hand, so that no test sleeps for a rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace orv {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for timestamps shown or stored).
  virtual WallTime Now() const = 0;
  // Monotonic time (for intervals and freshness rules).
  virtual MonoTime Monotonic() const = 0;
  // Runs fn once, on a timer thread, after d. The returned id can cancel it.
  virtual std::uint64_t AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Cancels a timer that has not fired yet; false when it already ran or is unknown.
  virtual bool Cancel(std::uint64_t id) = 0;
  // Waits d or until stop is requested; false when stopped.
  virtual bool SleepFor(std::stop_token stop, Duration d) = 0;
  // Waits until Monotonic() reaches deadline or stop is requested; false when
  // stopped. For loops that keep a fixed rate: time that passes between
  // reading the clock and beginning to wait is not waited for again.
  virtual bool SleepUntil(std::stop_token stop, MonoTime deadline) { return SleepFor(stop, deadline - Monotonic()); }
};

// The process-wide real clock.
Clock& SystemClock();

}  // namespace orv
