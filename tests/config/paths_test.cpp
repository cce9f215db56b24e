/*
 * Tests where the config file and data folder live. ConfigPath and DataDir derive them from
 * XDG_CONFIG_HOME, falling back to HOME, and create the folders but never the file, while MakeDirs
 * builds nested folders. EnvGuard members save and restore both variables, so each test can change
 * them freely.
 */
#include "config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace orv::config {
namespace {

using orv::testing::TempDir;

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
 public:
  // Saving the old value up front lets the destructor restore it whatever Set or Unset did in
  // between.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void Set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
  void Unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class PathsTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so dir_ goes first and the two variables are restored
  // after it.
  EnvGuard xdg_{"XDG_CONFIG_HOME"};
  EnvGuard home_{"HOME"};
  TempDir dir_;
};

TEST_F(PathsTest, UsesXdgConfigHomeAndCreatesFolders) {
  xdg_.Set(dir_.file("xdg"));
  home_.Set(dir_.file("home"));
  std::string folder = dir_.file("xdg") + "/OrvaneMarketVoruViruva";
  // The app folder sits directly under XDG_CONFIG_HOME, and asking for the path creates it.
  EXPECT_EQ(ConfigPath(), folder + "/config.json");
  EXPECT_TRUE(isDir(folder));
  EXPECT_FALSE(std::filesystem::exists(folder + "/config.json"));  // start-up never writes the file
  EXPECT_EQ(DataDir(), folder + "/data");
  EXPECT_TRUE(isDir(folder + "/data"));
}

TEST_F(PathsTest, FallsBackToHomeDotConfig) {
  home_.Set(dir_.file("home"));
  // An empty or relative XDG_CONFIG_HOME is treated like an unset one and falls back to
  // HOME/.config.
  for (const char* xdg : {"", "relative/dir"}) {
    SCOPED_TRACE(xdg);
    xdg_.Set(xdg);
    EXPECT_EQ(ConfigPath(), dir_.file("home") + "/.config/OrvaneMarketVoruViruva/config.json");
  }
  xdg_.Unset();
  EXPECT_EQ(ConfigPath(), dir_.file("home") + "/.config/OrvaneMarketVoruViruva/config.json");
}

TEST_F(PathsTest, UncreatableFolderIsIgnored) {
  std::string blocker = dir_.write("blocker", "x");
  xdg_.Set(blocker);
  // When a file blocks the folder, ConfigPath still returns the path rather than failing.
  EXPECT_EQ(ConfigPath(), blocker + "/OrvaneMarketVoruViruva/config.json");
}

TEST(MakeDirs, CreatesParentsAndRejectsFiles) {
  TempDir dir;
  // Doubled and trailing slashes must both be accepted.
  std::string deep = dir.file("a//b/c/");
  ASSERT_TRUE(MakeDirs(deep, 0755));
  EXPECT_TRUE(isDir(dir.file("a/b/c")));
  EXPECT_TRUE(MakeDirs(deep, 0755));  // already there

  std::string file = dir.write("f", "x");
  auto r = MakeDirs(file + "/sub", 0755);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("config: create folder"), std::string::npos);
}

}  // namespace
}  // namespace orv::config
