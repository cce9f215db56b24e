// Capture through a small privileged helper program: the desktop program
// itself holds no capture rights (a process that loads a GUI toolkit can be
// made to run code chosen by its user), only the helper does. The helper
// opens one device with the game's filter and writes what it captures to its
// standard output; the program reads it as one more capture handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "capture/device.h"
#include "config/config.h"

namespace orv::capture {

// The only filter the helper captures with: the game's traffic.
inline constexpr std::string_view kHelperFilter = config::kPacketFilter;
inline constexpr std::string_view kHelperName = "orvane-capture";

// Whether capturing is a right the user may lack and be told how to get
// (Linux: the helper's group); false where the capture library is all there
// is to install (Windows: Npcap).
bool CaptureNeedsRights();

// The helper beside the program (a build), or in the program's library folder
// (an installation); empty when there is none.
std::string FindCaptureHelper(const std::string& programPath);

// The system's capture: devices are listed by the program itself; a device
// opens in the program when it has the rights (run as root), else through
// the helper (when helperPath is not empty).
std::unique_ptr<CaptureBackend> NewSystemBackend(std::string helperPath);

// Opens every device through the helper only (for tests of the helper).
std::unique_ptr<CaptureBackend> NewHelperBackend(std::string helperPath);

// The helper program: `orvane-capture <device>`. Writes "ORVC", then either
// 'O' and the link type (4 bytes), or 'E', a permission flag byte, the
// message's length (4 bytes) and the message; then each frame as its length
// (4 bytes) and its bytes. Numbers are little-endian. Returns the exit status.
int RunCaptureHelper(int argc, char** argv);

}  // namespace orv::capture
