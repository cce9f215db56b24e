#include "common/host.h"

#include <filesystem>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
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

namespace {

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: a line
// XDG_DOWNLOAD_DIR="$HOME/Downloads" or ="/absolute/path" (the only two forms
// the format allows); empty when absent or in another form.
std::string downloadDirIn(const std::string& text, const std::string& home) {
  std::size_t pos = 0;
  std::string found;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    line = line.substr(1, line.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value.push_back(line[i]);
    }
    if (value.starts_with("$HOME/") || value == "$HOME") {
      if (home.empty()) continue;
      value = home + value.substr(5);
    } else if (!value.starts_with("/")) {
      continue;
    }
    found = value;  // the last line wins, as when the file is sourced
  }
  return found;
}

}  // namespace

std::string DownloadDir() {
  const std::string home = HomeDir();
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = x;
  else if (!home.empty()) config = home + "/.config";
  if (!config.empty()) {
    std::ifstream in(config + "/user-dirs.dirs", std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string dir = downloadDirIn(text, home);
      struct stat st{};
      // XDG sets the download folder to the home folder itself to say "none";
      // either way it has to be a folder that exists.
      if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    }
  }
  return home;
}

std::string UserConfigDir() {
  // A relative $XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  if (auto home = HomeDir(); !home.empty()) return home + "/.config";
  return {};
}

std::string ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace orv::host
