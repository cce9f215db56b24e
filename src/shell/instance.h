// The per-user single-instance lock: in the folder <runtime>/<id> (mode 0700)
// a lock file held with flock by the running instance, which the kernel
// releases when the process ends however it ends, and a Unix socket on which
// the running instance answers later starts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace orv::platform {

// The user's runtime folder: `configured` when not empty, else
// $XDG_RUNTIME_DIR, else <cache folder>/orvane-dataclient ($XDG_CACHE_HOME, or
// ~/.cache), created with mode 0700 (never a shared temporary folder, where
// another user could take the name first).
// A folder that is not a directory of this user, or that others may write,
// is refused.
Result<std::string> RuntimeDir(const std::string& configured);

// Creates `path` (mode 0700) when missing and checks that it is a directory
// owned by this user that others cannot write.
Result<void> EnsurePrivateDir(const std::string& path);

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The folder that holds the lock (private to the user).
  const std::string& Dir() const { return dir_; }

  // Starts answering later starts on a thread of its own: for each, runs
  // onSecond, then sends `reply` (one line, may be empty). Once only.
  void Serve(std::function<void()> onSecond, std::string reply);
  // Stops answering (when the program starts to end): later starts wait
  // for the lock to come free. Idempotent.
  void StopServing();

 private:
  friend struct InstanceAccess;
  InstanceLock() = default;
  void serve(std::stop_token stop);

  std::string dir_;
  std::string socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd that wakes the serving thread
  std::function<void()> onSecond_;
  std::string reply_;
  std::jthread server_;
};

// The outcome of claiming the lock: `lock` when this process is the first,
// else null and `otherReply` holds what the running instance answered (its
// "Web UI:" line, or empty).
struct InstanceClaim {
  std::unique_ptr<InstanceLock> lock;
  std::string otherReply;
};

// Takes the lock `id` in the user's runtime folder `runtimeDir` (see
// RuntimeDir), or asks the instance holding it to show itself. A socket left
// behind by a crashed instance is replaced.
Result<InstanceClaim> ClaimInstance(const std::string& runtimeDir, const std::string& id);

}  // namespace orv::platform
