// One run of orvane-replay: a hex file's payloads go through a Photon parser
// into dump lines; a capture file goes through the whole client
// (capture_replay.h).
#pragma once

#include <cstdio>

#include "replay/options.h"

namespace orv::replay {

// Returns the process exit status; errors go to err as one line.
int Run(const Options& opts, std::FILE* out, std::FILE* err);

}  // namespace orv::replay
