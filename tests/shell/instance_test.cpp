// The single-instance lock: a later start reaches the running one, a crashed
// instance leaves nothing that blocks the next, and the lock's folder is
// private to the user.
#include "shell/instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orv::shell {
namespace {

using orv::testing::TempDir;
namespace fs = std::filesystem;

// The lock's folder is <runtime dir>/<id>, where instance.sock lives.
constexpr char kId[] = "orvane-test-instance";

TEST(InstanceTest, LaterStartReachesTheRunningInstanceAndGetsItsLine) {
  // The running instance's answer: its web UI line, or nothing for a window.
  for (std::string reply : {"Web UI: http://127.0.0.1:4711/#00112233445566778899aabbccddeeff", ""}) {
    SCOPED_TRACE(reply);
    TempDir dir;
    auto first = ClaimInstance(dir.path().string(), kId);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_NE(first->lock, nullptr);
    std::atomic<int> shown{0};
    // Serve takes a hook run for each later start and the line sent back to it.
    first->lock->Serve([&] { ++shown; }, reply);

    // Two later starts check that the hook runs once per start and that every start gets the same
    // reply.
    for (int start = 1; start <= 2; ++start) {
      auto later = ClaimInstance(dir.path().string(), kId);
      ASSERT_TRUE(later) << later.error().message;
      EXPECT_EQ(later->lock, nullptr);
      EXPECT_EQ(later->otherReply, reply);
      EXPECT_EQ(shown, start);  // the hook has run by the time the answer comes
    }
  }
}

TEST(InstanceTest, IdsAndRuntimeFoldersAreSeparateLocks) {
  TempDir a, b;
  auto first = ClaimInstance(a.path().string(), kId);
  // Each claim has its own id or runtime folder, so all three must get a lock of their own.
  auto otherId = ClaimInstance(a.path().string(), std::string(kId) + "-2");
  auto otherUserFolder = ClaimInstance(b.path().string(), kId);
  ASSERT_TRUE(first && otherId && otherUserFolder);
  EXPECT_NE(first->lock, nullptr);
  EXPECT_NE(otherId->lock, nullptr);
  EXPECT_NE(otherUserFolder->lock, nullptr);
  struct stat st{};
  ASSERT_EQ(::stat(first->lock->Dir().c_str(), &st), 0);
  // The folder holding the lock must be owner-only, mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(InstanceTest, StartDuringTheFirstsStartupWaitsForItsAnswer) {
  TempDir dir;
  auto first = ClaimInstance(dir.path().string(), kId);
  ASSERT_TRUE(first && first->lock);
  // The first holds the lock but does not answer yet (its startup runs).
  auto later = std::async(std::launch::async, [&] { return ClaimInstance(dir.path().string(), kId); });
  first->lock->Serve([] {}, "Web UI: late");
  auto claim = later.get();
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_EQ(claim->lock, nullptr);
  EXPECT_EQ(claim->otherReply, "Web UI: late");
}

TEST(InstanceTest, StartWhileTheFirstEndsBecomesTheNextInstance) {
  TempDir dir;
  auto first = ClaimInstance(dir.path().string(), kId);
  ASSERT_TRUE(first && first->lock);
  first->lock->Serve([] {}, "");
  first->lock->StopServing();  // the first's shutdown has begun
  // Launched after StopServing but before the lock is released; the claim must wait and then take
  // the lock itself once reset frees it.
  auto later = std::async(std::launch::async, [&] { return ClaimInstance(dir.path().string(), kId); });
  first->lock.reset();  // ... and ends
  auto claim = later.get();
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_NE(claim->lock, nullptr);
}

TEST(InstanceTest, CrashedInstanceDoesNotBlockTheNextStart) {
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Takes the lock and dies without any clean-up.
    auto claim = ClaimInstance(dir.path().string(), kId);
    // Exit codes 3 and 4 mean the claim or the kill failed; both make WIFSIGNALED false and fail
    // the test.
    if (!claim || !claim->lock) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not take the lock";
  // SIGKILL leaves the socket file in place, so the next claim has to cope with a stale one.
  ASSERT_TRUE(fs::exists(dir.path() / kId / "instance.sock"));  // left behind

  auto next = ClaimInstance(dir.path().string(), kId);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_NE(next->lock, nullptr);
  next->lock->Serve([] {}, "Web UI: fresh");
  auto later = ClaimInstance(dir.path().string(), kId);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->otherReply, "Web UI: fresh");
}

TEST(InstanceTest, LockFolderMustBePrivate) {
  TempDir dir;
  auto path = [&](const char* name) { return (dir.path() / name).string(); };
  fs::create_directory(path("open"));
  fs::permissions(path("open"), fs::perms::all);
  fs::create_directory(path("group"));
  fs::permissions(path("group"), fs::perms::owner_all | fs::perms::group_all);
  fs::create_directory(path("target"));
  fs::permissions(path("target"), fs::perms::owner_all);
  fs::create_directory_symlink(path("target"), path("link"));
  dir.write("file", "x");

  // Accepted folders are made owner-only; a symlink counts as not a folder, even one that points
  // at a private folder, as do regular files, and group or world write access is refused.
  struct Case {
    const char* name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"new", nullptr},
      {"target", nullptr},
      {"open", "writable by others"},
      {"group", "writable by others"},
      {"link", "not a folder"},
      {"file", "not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EnsurePrivateDir(path(c.name));
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
      EXPECT_EQ(fs::status(path(c.name)).permissions() & fs::perms::all, fs::perms::owner_all);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  // Only root can chown to uid 65534; a folder owned by another user must be refused even with
  // owner-only mode.
  if (::geteuid() == 0) {
    fs::create_directory(path("theirs"));
    fs::permissions(path("theirs"), fs::perms::owner_all);
    ASSERT_EQ(::chown(path("theirs").c_str(), 65534, 65534), 0);
    auto r = EnsurePrivateDir(path("theirs"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("another user"), std::string::npos);
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the old value, if any, for the destructor; a null value unsets the variable. name_ keeps
  // the pointer, so name must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back the old value, or unsets the variable when there was none before.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InstanceTest, RuntimeFolderComesFromOptionsThenXdgThenTheUsersCache) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  // Another user's folder where a shared temporary folder would be used
  // stops nothing.
  fs::create_directories(tmp.path() / ("orvane-" + std::to_string(::geteuid())));
  // A world-writable folder named for this user in TMPDIR must not stop RuntimeDir from finding a
  // folder.
  fs::permissions(tmp.path() / ("orvane-" + std::to_string(::geteuid())), fs::perms::all);
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(RuntimeDir("/given"), "/given");
    // A set XDG_RUNTIME_DIR is used when no folder is given.
    EXPECT_EQ(RuntimeDir(""), "/run/user/4242");
  }
  const std::string home = (tmp.path() / "home").string();
  const std::string cache = (tmp.path() / "cache").string();
  fs::create_directories(home);
  ScopedEnv homeEnv("HOME", home.c_str());
  struct Case {
    const char* runtime;
    const char* cache;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, home + "/.cache/orvane-dataclient"},
      {"", "relative/cache", home + "/.cache/orvane-dataclient"},
      {"relative/dir", cache.c_str(), cache + "/orvane-dataclient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv cacheEnv("XDG_CACHE_HOME", c.cache);
    auto dir = RuntimeDir("");
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, c.want);
    EXPECT_EQ(fs::status(c.want).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST(InstanceTest, BadIdIsRefused) {
  TempDir dir;
  // Empty ids, ids with a slash, and "." or ".." are refused.
  for (const char* id : {"", "a/b", "..", "."}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(ClaimInstance(dir.path().string(), id));
  }
}

}  // namespace
}  // namespace orv::shell
