/*
 * Checks FakeClock's manual time: timers fire in deadline order during Advance, each seeing its
 * own deadline as the time, and may schedule more timers. Sleeping threads wake at their deadline
 * or on a stop request, and SleeperWakeups counts only real wakes. A last test checks that
 * SystemClock runs AfterFunc callbacks on another thread.
 */
#include "common/clock.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace orv {
namespace {

TEST(FakeClock, TimersFireInDeadlineOrderWithTimeAtTheirDeadline) {
  FakeClock clock;
  auto start = clock.Monotonic();
  std::vector<std::pair<int, Duration>> fired;
  clock.AfterFunc(2s, [&] { fired.push_back({2, clock.Monotonic() - start}); });
  clock.AfterFunc(1s, [&] { fired.push_back({1, clock.Monotonic() - start}); });
  auto cancelled = clock.AfterFunc(1500ms, [&] { fired.push_back({0, 0s}); });
  EXPECT_TRUE(clock.Cancel(cancelled));
  // Cancel succeeds only once; the second call finds no timer and returns false.
  EXPECT_FALSE(clock.Cancel(cancelled));

  // 999 ms falls just short of the earliest deadline of 1 s, so nothing fires.
  clock.Advance(999ms);
  EXPECT_TRUE(fired.empty());
  // One advance fires both timers. Each reads its own deadline, 1 s and 2 s, not the final 5999
  // ms.
  clock.Advance(5s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(fired[1], std::make_pair(2, Duration(2s)));
  EXPECT_EQ(clock.Monotonic() - start, Duration(5999ms));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClock, TimerMayScheduleAnotherThatFallsInTheSameAdvance) {
  FakeClock clock;
  int count = 0;
  std::function<void()> tick = [&] {
    // The timer schedules itself again; the runs at 1 s, 2 s and 3 s all fit in the one 10 s
    // advance.
    if (++count < 3) clock.AfterFunc(1s, tick);
  };
  clock.AfterFunc(1s, tick);
  clock.Advance(10s);
  EXPECT_EQ(count, 3);
}

TEST(FakeClock, SleepForWakesOnAdvanceAndOnStop) {
  FakeClock clock;
  std::atomic<int> result{-1};
  // SleepFor returns true when the deadline is reached and false when stopped; -1 shows the thread
  // has not returned yet.
  std::jthread sleeper([&](std::stop_token st) { result = clock.SleepFor(st, 10s) ? 1 : 0; });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(9s);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);

  std::jthread stopped([&](std::stop_token st) { result = clock.SleepFor(st, 10s) ? 1 : 0; });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  // Stopping before the 10 s pass makes SleepFor return false.
  stopped.request_stop();
  stopped.join();
  EXPECT_EQ(result.load(), 0);
}

// A loop at a fixed rate reads the clock, works, then waits for its next
// deadline: time that moved meanwhile is not waited for again.
TEST(FakeClock, SleepUntilWaitsForTheDeadlineNotForADuration) {
  FakeClock clock;
  const MonoTime deadline = clock.Monotonic() + 1s;
  clock.Advance(1s);  // moves before the wait begins
  EXPECT_TRUE(clock.SleepUntil({}, deadline));
  // A deadline already reached, or one in the past, returns true at once without waiting.
  EXPECT_TRUE(clock.SleepUntil({}, deadline - 5s));

  std::atomic<int> result{-1};
  // The deadline is start + 3 s, and the clock is already at start + 1 s. One more second leaves
  // it asleep; the second one wakes it.
  std::jthread sleeper([&](std::stop_token st) { result = clock.SleepUntil(st, deadline + 2s) ? 1 : 0; });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(1s);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);

  std::jthread stopped([&](std::stop_token st) { result = clock.SleepUntil(st, deadline + 1h) ? 1 : 0; });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  stopped.request_stop();
  stopped.join();
  EXPECT_EQ(result.load(), 0);
}

// A replay advances the clock once per frame: a sleeper far from its
// deadline must not be woken for every step.
TEST(FakeClock, AdvanceWakesOnlyTheSleepersWhoseDeadlineHasCome) {
  FakeClock clock;
  std::atomic<int> early{-1}, middle{-1}, late{-1};
  std::jthread a([&](std::stop_token st) { early = clock.SleepFor(st, 1s) ? 1 : 0; });
  std::jthread b([&](std::stop_token st) { middle = clock.SleepFor(st, 5s) ? 1 : 0; });
  std::jthread c([&](std::stop_token st) { late = clock.SleepFor(st, 60s) ? 1 : 0; });
  while (clock.Sleepers() < 3) std::this_thread::yield();

  // 10,000 steps of 1 ms make 10 s, which reaches the 1 s and 5 s deadlines but not 60 s.
  for (int i = 0; i < 10'000; ++i) clock.Advance(1ms);
  a.join();
  b.join();
  EXPECT_EQ(early.load(), 1);
  EXPECT_EQ(middle.load(), 1);
  // Two wakes in all, one per sleeper that came due, not one per Advance call.
  EXPECT_EQ(clock.SleeperWakeups(), 2u);
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_EQ(late.load(), -1);

  c.request_stop();
  c.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(clock.SleeperWakeups(), 2u);  // a stop wakes its own sleeper, nobody else
}

// Timers firing inside one Advance wake the sleepers due at each timer's
// deadline, before the timers after it run.
TEST(FakeClock, SleeperDueBeforeATimerIsAwakeWhenTheTimerRuns) {
  FakeClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool woke = false;
  std::jthread s([&](std::stop_token st) {
    clock.SleepFor(st, 1s);
    std::lock_guard lk(m);
    woke = true;
    cv.notify_all();
  });
  while (clock.Sleepers() < 1) std::this_thread::yield();
  bool sawAwake = false;
  // The timer at 2 s waits up to 30 s for the flag. It sees it only if the sleeper due at 1 s was
  // woken before this timer ran; otherwise the timer would block the advance.
  clock.AfterFunc(2s, [&] {
    std::unique_lock lk(m);
    sawAwake = cv.wait_for(lk, 30s, [&] { return woke; });
  });
  clock.Advance(3s);
  EXPECT_TRUE(sawAwake);
  EXPECT_EQ(clock.SleeperWakeups(), 1u);
}

TEST(SystemClock, AfterFuncRunsOnTheTimerThread) {
  std::atomic<bool> ran{false};
  std::mutex m;
  std::condition_variable cv;
  // A temporary SystemClock is used; its callback runs on the timer thread, so the test waits on
  // the condition variable for up to 5 s.
  SystemClock().AfterFunc(1ms, [&] {
    std::lock_guard lk(m);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lk(m);
  EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return ran.load(); }));
}

}  // namespace
}  // namespace orv
