// The per-user single-instance lock. Linux: in the folder <runtime>/<id>
// (mode 0700) a lock file held with flock by the running instance, which the
// kernel releases when the process ends however it ends, and a Unix socket on
// which the running instance answers later starts. Windows: a named mutex of
// the user's session and a named pipe that only the user may open.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace orv::shell {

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
  virtual ~InstanceLock() = default;

  // The folder that holds the lock (private to the user); empty where the
  // lock is no file.
  virtual const std::string& Dir() const = 0;

  // Starts answering later starts on a thread of its own: for each, runs
  // onSecond, then sends what `reply` gives (one line, may be empty). Once
  // only.
  virtual void Serve(std::function<void()> onSecond, std::function<std::string()> reply) = 0;
  // The same answer to every later start.
  void Serve(std::function<void()> onSecond, std::string reply) {
    Serve(std::move(onSecond), [reply = std::move(reply)] { return reply; });
  }
  // Stops answering (when the program starts to end): later starts wait
  // for the lock to come free. Idempotent.
  virtual void StopServing() = 0;
};

// The outcome of claiming the lock: `lock` when this process is the first,
// else null and `otherReply` holds what the running instance answered (its
// "Web UI:" line, or empty). `warning`, with a lock: why later starts cannot
// reach this one (empty when they can).
struct InstanceClaim {
  std::unique_ptr<InstanceLock> lock;
  std::string otherReply;
  std::string warning{};
};

// Takes the lock `id` in the user's runtime folder `runtimeDir` (see
// RuntimeDir; on Windows a non-empty runtimeDir names a lock of its own, for
// tests), or asks the instance holding it to show itself. A socket left
// behind by a crashed instance is replaced.
Result<InstanceClaim> ClaimInstance(const std::string& runtimeDir, const std::string& id);

}  // namespace orv::shell
