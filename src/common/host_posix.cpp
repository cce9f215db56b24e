#include "common/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace orv::host {

std::optional<LocalTm> LocalTime(std::time_t t) {
  LocalTm out;
  if (::localtime_r(&t, &out.tm) == nullptr) return std::nullopt;
  out.utcOffsetSeconds = out.tm.tm_gmtoff;
  return out;
}

std::optional<std::tm> UtcTime(std::time_t t) {
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::string UserConfigDir() {
  // A relative $XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  if (auto home = HomeDir(); !home.empty()) return home + "/.config";
  return {};
}

}  // namespace orv::host
