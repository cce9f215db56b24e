// What the operating system says about time zones and the user, behind one
// small interface, so that the rest of the code stays the same on every system.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace orv::host {

// A calendar time in the local time zone, with that zone's offset from UTC
// at that instant.
struct LocalTm {
  std::tm tm{};
  long utcOffsetSeconds = 0;
};

// Empty when the system cannot convert the instant.
std::optional<LocalTm> LocalTime(std::time_t t);
std::optional<std::tm> UtcTime(std::time_t t);

// $HOME, else the account's home folder; empty when neither is known.
// (Windows: the user's profile folder.)
std::string HomeDir();

// The user's download folder: XDG's (XDG_DOWNLOAD_DIR in user-dirs.dirs of
// the configuration folder) when it names a folder that exists, else the
// home folder; empty when neither is known.
std::string DownloadDir();

// The running program's own file; empty when it cannot be told.
std::string ProgramPath();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else
// ~/.config; on Windows the roaming application-data folder (%APPDATA%).
// Empty when none is known.
std::string UserConfigDir();

}  // namespace orv::host
