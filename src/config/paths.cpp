/*
 * Builds the program's folder paths from the user's configuration folder, or "." when the system
 * gives none. ConfigDirPath only joins names, while ConfigDir, ConfigPath and DataDir create the
 * folders on every call and ignore any failure to do so.
 */
#include "config/paths.h"

#include "common/fs.h"
#include "common/host.h"

namespace orv::config {
namespace {

constexpr const char* kAppFolder = "OrvaneMarketVoruViruva";

// The user's configuration folder of the system; "." when there is none.
std::string userConfigBase() {
  if (auto dir = host::UserConfigDir(); !dir.empty()) return dir;
  return ".";
}

}  // namespace

Result<void> MakeDirs(const std::string& dir, unsigned mode) {
  // The error keeps its message, prefixed with "config: ".
  if (auto made = fs::MakeDirs(dir, mode); !made) return Wrap(made.error(), "config: ");
  return {};
}

std::string ConfigDirPath() { return userConfigBase() + "/" + kAppFolder; }

std::string ConfigDir() {
  std::string dir = ConfigDirPath();
  (void)MakeDirs(dir, 0755);
  return dir;
}

std::string ConfigPath() { return ConfigDir() + "/config.json"; }

std::string DataDir() {
  std::string dir = ConfigDir() + "/data";
  (void)MakeDirs(dir, 0755);
  return dir;
}

}  // namespace orv::config
