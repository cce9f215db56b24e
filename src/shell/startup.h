// What the program does before its shell runs. On Windows: libraries loaded
// at run time come from System32 only; a GUI program's output goes to the
// console it was started from; and a start with an administrator's rights
// (the installer's "Run", "Run as administrator") hands over to a start
// without them, since the program keeps its configuration, database and
// sign-in in the account it runs as and reads what that account may write.
// Elsewhere each does nothing.
#pragma once

#include "common/error.h"

namespace orv::shell {

// Windows: LoadLibrary by a bare name searches System32 alone, never the
// program's folder nor the current one. Call it first.
void RestrictLibrarySearch();

// Windows: standard output and error go to the console of the process that
// started this one when they lead nowhere (a GUI program has no console of
// its own); output redirected to a file or a pipe stays there.
void AttachParentConsole();

// Windows: when this process runs elevated while the desktop's shell runs
// without elevation, starts the program again through that shell (as the
// user at the desktop, without elevation) and answers false: this process
// then ends. True: this process goes on (it is not elevated, or the user
// has no sign-in without elevation, or the whole desktop runs elevated).
// An error, with the text to show (shown in a message box too when `webUI`
// is off), when neither can be done; with `webUI` set an elevated start is
// refused rather than started again (that start would have no console for
// the address).
Result<bool> LeaveElevation(bool webUI);

}  // namespace orv::shell
