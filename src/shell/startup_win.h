// The parts of LeaveElevation (startup.h), for its tests.
#pragma once

#include <string>

#include "common/error.h"

namespace orv::shell {

// How the desktop's shell (Explorer) runs: none found, elevated like this
// process (UAC off for the session, or no UAC at all), or without elevation.
enum class DesktopShell { Missing, Elevated, NotElevated };

struct StartRights {
  bool elevated = false;    // this process runs with an administrator's rights
  bool splitToken = false;  // ...and the sign-in has a token without them (UAC)
  DesktopShell shell = DesktopShell::Missing;
  bool webUI = false;  // --web-ui: the address goes to this process's console
};

enum class ElevatedStart { Run, StartAgain, Refuse };

// What a start with these rights does: run on, start again through the
// desktop's shell, or refuse.
ElevatedStart DecideElevatedStart(const StartRights& rights);

// Starts `program` with `arguments` through the desktop's shell, which runs
// it as the user at the desktop with the shell's own rights.
Result<void> StartThroughDesktopShell(const std::wstring& program, const std::wstring& arguments);

}  // namespace orv::shell
