// Where the program keeps its files: the configuration folder
// "OrvaneMarketVoruViruva" in the user's XDG configuration folder, holding
// "config.json" and the data folder "data".
#pragma once

#include <string>

#include "common/error.h"

namespace orv::config {

// The program's configuration folder, created (0755) if missing; a failure to
// create it is ignored. Based on $XDG_CONFIG_HOME (when absolute), else
// $HOME/.config (or the account's home folder), else ".".
std::string ConfigDir();

// ConfigDir() without creating it (for the program's --help).
std::string ConfigDirPath();

// ConfigDir() + "/config.json".
std::string ConfigPath();

// ConfigDir() + "/data", created (0755) if missing; a failure is ignored.
std::string DataDir();

// Creates dir and every missing parent with the given permissions; an
// existing folder is success, an existing non-folder is an error.
Result<void> MakeDirs(const std::string& dir, unsigned mode = 0755);

}  // namespace orv::config
