// Which Windows account a process runs as: the single-instance pipe and the
// web UI answer programs of this user only.
#pragma once

#include <windows.h>

#include <string>

namespace orv::win {

// This process's user as a SID string ("S-1-5-21-..."); empty when unknown.
std::string ThisUserSid();

// Whether the process runs as this process's user or as the system's own
// account (LocalSystem). False when it cannot be told.
bool ProcessIsThisUser(DWORD pid);

}  // namespace orv::win
