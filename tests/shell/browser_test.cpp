// The browser opener: xdg-open gets the URL as its one argument, without a
// shell, and no child is left as a zombie.
#include "shell/browser.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace orv::shell {
namespace {

using orv::testing::eventually;
using orv::testing::TempDir;

// Child processes of this one, running or exited and not collected.
int children() {
  int count = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  const std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (std::to_string(ppid) == me) ++count;
  }
  ::closedir(d);
  return count;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // A stand-in xdg-open that writes each argument on its own line into
    // runs/<its pid>, complete when the file appears.
    std::filesystem::create_directory(dir_.file("runs"));
    script_ = dir_.write("xdg-open",
                         "#!/bin/sh\n"
                         "out=\"$(dirname \"$0\")/runs/$$\"\n"
                         ": > \"$out.tmp\"\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
                         "mv \"$out.tmp\" \"$out\"\n");
    ::chmod(script_.c_str(), 0755);
    ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("runs"))) {
      if (e.path().extension() != ".tmp") out.push_back(e.path().string());
    }
    return out;
  }
  // The arguments of the one run, once it has finished writing them.
  std::string argsOfOnlyRun() {
    if (!eventually([&] { return runs().size() == 1; })) return "<xdg-open never ran>";
    const std::string path = runs().front();
    std::string args = TempDir::read(path);
    std::filesystem::remove(path);
    return args;
  }

  TempDir dir_;
  std::string script_;
  std::string oldPath_;
};

TEST_F(BrowserTest, PassesTheUrlAsOneArgumentWithoutAShell) {
  const std::string urls[] = {
      "https://example.test/device?code=AB CD&x=1",
      "https://example.test/$(touch pwned);`id`|cat>x",
  };
  for (const auto& url : urls) {
    ASSERT_TRUE(OpenURL(url));
    EXPECT_EQ(argsOfOnlyRun(), url + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("pwned")));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(BrowserTest, LeavesNoZombie) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(OpenURL("https://example.test/" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return runs().size() == 5; }));
  // Every run has finished; an uncollected one would stay as a zombie.
  EXPECT_TRUE(eventually([] { return children() == 0; })) << children() << " children left";
}

TEST_F(BrowserTest, ReportsWhatCannotStart) {
  ::setenv("PATH", dir_.file("empty").c_str(), 1);
  auto r = OpenURL("https://example.test/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("xdg-open"), std::string::npos);
  ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  EXPECT_FALSE(OpenURL(""));
  EXPECT_FALSE(OpenURL("--help"));
}

}  // namespace
}  // namespace orv::shell
