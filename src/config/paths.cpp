#include "config/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orv::config {
namespace {

constexpr const char* kAppFolder = "OrvaneMarketVoruViruva";

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

// The user's configuration folder after the XDG rules; "." when there is none.
std::string userConfigBase() {
  // A relative $XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  if (auto home = homeDir(); !home.empty()) return home + "/.config";
  return ".";
}

}  // namespace

Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Fail("config: create folder: empty path");
  std::string partial;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial.back() == '/') continue;  // root or repeated '/'
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Fail("config: create folder " + partial + ": " + std::strerror(err));
  }
  return {};
}

std::string configDir() {
  std::string dir = userConfigBase() + "/" + kAppFolder;
  (void)MakeDirs(dir, 0755);
  return dir;
}

std::string configPath() { return configDir() + "/config.json"; }

std::string dataDir() {
  std::string dir = configDir() + "/data";
  (void)MakeDirs(dir, 0755);
  return dir;
}

}  // namespace orv::config
