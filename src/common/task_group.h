// A set of background tasks that belong to one object, so that none outlives
// it: each task is a std::jthread whose stop token aborts its web request.
// Finished tasks are reaped when the next one is spawned.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/thread_annotations.h"

namespace orv {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { StopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; a task may spawn further tasks into its own group.
  void Spawn(std::function<void(std::stop_token)> fn);
  // Waits until every task, including tasks spawned meanwhile, has ended.
  void Join();
  // Asks every task to stop (aborting its request), then waits as Join does.
  void StopAndJoin();
  // Tasks that have not finished yet.
  std::size_t Running() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void drain(bool stop);

  mutable Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);  // joined outside it
};

}  // namespace orv
