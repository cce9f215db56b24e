// Which Windows account a process runs as: the single-instance pipe and the
// web UI answer programs of this user only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace orv::shell {

// This process's user as a SID string ("S-1-5-21-..."); empty when unknown.
std::string ThisUserSid();

// Whether the process runs as this process's user or as the system's own
// account (LocalSystem). False when it cannot be told.
bool ProcessIsThisUser(DWORD pid);

// The mandatory integrity level of a process, as the RID of its label
// (SECURITY_MANDATORY_LOW_RID, ..._MEDIUM_RID, ...); nullopt when it cannot
// be read.
std::optional<DWORD> ProcessIntegrity(DWORD pid);
// Whether the process runs at this process's integrity level or above: a
// process below it (a sandbox, a low-integrity browser tab) must not reach
// what this one offers its user. False when either level cannot be read.
bool IntegrityAtLeastThisProcess(DWORD pid);
// Whether `parent` started the process `pid` (and was not replaced under
// the same id by a later process since).
bool IsChildOf(DWORD pid, DWORD parent);

}  // namespace orv::shell
