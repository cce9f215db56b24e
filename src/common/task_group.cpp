/*
 * Keeps the group's threads in tasks_ under mu_. Spawn adds a thread and moves finished ones out;
 * drain empties the list batch by batch and joins outside the lock, so tasks may call Spawn while
 * they are being joined.
 */
#include "common/task_group.h"

#include <utility>

namespace orv {

void TaskGroup::Spawn(std::function<void(std::stop_token)> fn) {
  // Shared by the thread and its list entry. It is set only after fn returns, so a set flag means
  // the thread is about to end and joining it waits only briefly.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  {
    MutexLock lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      // Destroying finished at the end of Spawn joins these threads.
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                            fn(std::move(stop));
                            done->store(true);
                          }),
                          done});
  }
  // finished tasks are joined here, outside the lock (they have returned already)
}

void TaskGroup::drain(bool stop) {
  for (;;) {
    std::list<Task> batch;
    {
      MutexLock lk(mu_);
      if (tasks_.empty()) return;
      // Swapping the list out under the lock lets tasks spawned during the join land in the now
      // empty tasks_, and the next round picks them up. The loop ends only when a round finds the
      // list empty.
      batch.swap(tasks_);
    }
    if (stop) {
      for (auto& t : batch) t.thread.request_stop();
    }
    for (auto& t : batch) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

void TaskGroup::Join() { drain(false); }

void TaskGroup::StopAndJoin() { drain(true); }

std::size_t TaskGroup::Running() const {
  MutexLock lk(mu_);
  std::size_t n = 0;
  // A task whose flag is set but that has not been reaped yet is not counted.
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace orv
