// Command line of orvane-replay, parsed into a plain record.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::replay {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // output could not be written
inline constexpr int kExitUsage = 2;    // bad options or unusable input

inline constexpr std::string_view kUsage = "usage: orvane-replay --dump --hex FILE   (FILE '-' reads standard input)";

struct Options {
  bool help = false;
  bool dump = false;     // print every message and datagram status as JSON lines
  std::string hexFile;   // one hexadecimal UDP payload per line; "-" is standard input
};

// args excludes the program name. Errors are one-line texts for the user.
Result<Options> ParseOptions(std::span<const std::string_view> args);

}  // namespace orv::replay
