// Replaying a pcap or pcapng capture through the whole client: every frame
// goes through the same per-frame processing as a live reading thread, into
// an engine whose clock follows the frames' own time stamps, so that the
// capture's traffic counts as fresh exactly as it did when it was recorded.
#pragma once

#include <cstdio>

#include "replay/options.h"

namespace orv::replay {

// How long the end of a replay waits for the uploads still under way.
inline constexpr int kUploadWaitSeconds = 30;

// Returns the process exit status; errors go to err, one line each.
int RunCapture(const Options& opts, std::FILE* out, std::FILE* err);

}  // namespace orv::replay
