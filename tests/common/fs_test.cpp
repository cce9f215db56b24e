/*
 * Tests the file helpers in fs and the time and download-folder helpers in host, each against a
 * fresh TempDir so that no case touches real user files. The fs cases pin down how results are
 * shaped. ReadFile's outer result fails only on a real read error, while an empty inner optional
 * marks a missing file. The writers and MakeDirs report errors that start with a verb and the
 * path, followed by the system's error text. The host cases check that the local and UTC views of
 * one instant agree, and that DownloadDir picks a folder from the XDG user-dirs file or falls back
 * to HOME.
 */
#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/host.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

using orv::testing::TempDir;

TEST(Fs, ReadFileTellsAMissingFileFromAnUnreadableOne) {
  TempDir dir;
  // A missing file is not an error: the outer result succeeds and holds an empty optional, so
  // callers can tell absence from failure.
  auto missing = fs::ReadFile(dir.file("none"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  const std::string big(100'000, 'x');  // more than one read
  auto read = fs::ReadFile(dir.write("big", big));
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, big);

  // Reading a directory fails at the read call, so the message is "read <path>: " followed by the
  // system text for that failure, and the error is classed as IO.
  auto folder = fs::ReadFile(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "read " + dir.path().string() + ": Is a directory");
  EXPECT_TRUE(folder.error().Is(ErrorKind::IO));
}

TEST(Fs, WriteFileAtomicReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.write("cfg.json", "old");
  // The explicit 0600 mode must end up on the final file; the stat check below confirms it after
  // masking out the file-type bits.
  ASSERT_TRUE(fs::WriteFileAtomic(path, "new content", 0600));
  EXPECT_EQ(TempDir::read(path), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry in the folder shows that no scratch file from the atomic write is left
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A folder in the way: an error that names the path, the old file kept.
  const std::string blocked = dir.file("sub");
  // Creating sub/x makes sub a non-empty directory, so a file cannot replace it.
  std::filesystem::create_directories(std::filesystem::path(blocked) / "x");
  auto r = fs::WriteFileAtomic(blocked, "data");
  ASSERT_FALSE(r);
  // rfind starting at position 0 is a prefix test: it returns 0 only when the message begins with
  // the given text.
  EXPECT_EQ(r.error().message.rfind("write " + blocked + ": ", 0), 0u) << r.error().message;
  // Two entries, cfg.json and the blocking directory, so the failed write left no scratch file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // A missing parent folder makes the write fail rather than being created, and the error carries
  // the system's text for it.
  auto noFolder = fs::WriteFileAtomic(dir.file("missing/cfg.json"), "data");
  ASSERT_FALSE(noFolder);
  EXPECT_NE(noFolder.error().message.find("No such file or directory"), std::string::npos);
}

TEST(Fs, MakeDirsCreatesParentsAndRefusesAFileInTheWay) {
  TempDir dir;
  // The doubled slash checks that empty path components are tolerated.
  const std::string deep = dir.file("a//b/c");
  ASSERT_TRUE(fs::MakeDirs(deep, 0700));
  // A trailing slash on a folder that already exists still succeeds.
  ASSERT_TRUE(fs::MakeDirs(deep + "/"));  // existing: success
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c"));

  const std::string file = dir.write("plain", "x");
  // The message names the blocking file, not the full path that was asked for.
  auto r = fs::MakeDirs(file + "/inner");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "create folder " + file + ": Not a directory");
  // An empty path is refused with its own message and no system text.
  EXPECT_EQ(fs::MakeDirs("").error().message, "create folder: empty path");
}

TEST(Host, LocalAndUtcTimeOfOneInstant) {
  const std::time_t t = 1'800'000'000;  // 2027-01-15T08:00:00Z
  auto utc = host::UtcTime(t);
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->tm_year + 1900, 2027);
  EXPECT_EQ(utc->tm_hour, 8);
  auto local = host::LocalTime(t);
  ASSERT_TRUE(local);
  // Local time minus its offset is the UTC time.
  const long localSecs = local->tm.tm_hour * 3600L + local->tm.tm_min * 60L;
  const long utcSecs = utc->tm_hour * 3600L + utc->tm_min * 60L;
  EXPECT_EQ(((localSecs - local->utcOffsetSeconds - utcSecs) % 86400 + 86400) % 86400, 0);
}

TEST(Fs, WriteNewFileNeverReplacesAFile) {
  TempDir dir;
  const std::string d = dir.path().string();
  // The first file takes the plain name, base followed by the extension.
  auto first = fs::WriteNewFile(d, "orvane-loot", ".csv", "one");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, dir.file("orvane-loot.csv"));
  auto second = fs::WriteNewFile(d, "orvane-loot", ".csv", "two");
  ASSERT_TRUE(second);
  // A taken name gets " (2)" put before the extension; the numbering starts at 2.
  EXPECT_EQ(*second, dir.file("orvane-loot (2).csv"));
  // A link in the way is a taken name too: it is neither followed nor replaced.
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("orvane-loot (3).csv"));
  // " (3)" is taken by a dangling symlink, so the next free number is 4.
  auto third = fs::WriteNewFile(d, "orvane-loot", ".csv", "three");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, dir.file("orvane-loot (4).csv"));
  // The link target still does not exist, so writing did not go through the link.
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
  EXPECT_EQ(TempDir::read(*first), "one");
  EXPECT_EQ(TempDir::read(*second), "two");

  // When the folder is missing, the error names the full path that would have been created.
  auto missing = fs::WriteNewFile(dir.file("no/such"), "x", ".csv", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "create " + dir.file("no/such/x.csv") + ": No such file or directory");
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Saving the old value, if there is one, lets the destructor tell a variable that was unset from
  // one set to an empty string.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Restores the saved value, or unsets the variable when it had none before.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// HOME and XDG_CONFIG_HOME both point into the temp folder, so each case changes only the contents
// of user-dirs.dirs.
TEST(Host, DownloadDirIsXdgsWhenItExistsElseHome) {
  TempDir dir;
  const std::string home = dir.path().string();
  ScopedEnv h("HOME", home);
  ScopedEnv x("XDG_CONFIG_HOME", dir.file("cfg"));
  std::filesystem::create_directories(dir.path() / "cfg");
  std::filesystem::create_directories(dir.path() / "Téléchargements");
  std::filesystem::create_directories(dir.path() / "abs");
  // Only a quoted path to a folder that exists is taken. A missing folder, a relative path or an
  // unquoted value all fall back to HOME.
  struct Case {
    const char* name;
    std::string file;  // user-dirs.dirs; empty: none
    std::string want;
  } cases[] = {
      {"no file", "", home},
      {"under home", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n",
       home + "/Téléchargements"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"" + home + "/abs\"\n", home + "/abs"},
      {"missing folder", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n", home},
      {"relative path", "XDG_DOWNLOAD_DIR=\"abs\"\n", home},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/abs\n", home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before each case so one case's text cannot leak into the next; remove
    // just returns false when there is nothing to remove.
    std::filesystem::remove(dir.path() / "cfg" / "user-dirs.dirs");
    if (!c.file.empty()) dir.write("cfg/user-dirs.dirs", c.file);
    EXPECT_EQ(host::DownloadDir(), c.want);
  }
}

}  // namespace
}  // namespace orv
