// One run of orvane-replay: reads the input named by the options, feeds each
// payload to a Photon parser and writes the dump lines.
#pragma once

#include <cstdio>

#include "replay/options.h"

namespace orv::replay {

// Returns the process exit status; errors go to err as one line.
int Run(const Options& opts, std::FILE* out, std::FILE* err);

}  // namespace orv::replay
