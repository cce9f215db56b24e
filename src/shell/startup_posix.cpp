// The program's first steps elsewhere than Windows: nothing to do (the
// capture helper, not the program, holds the right to capture).
#include "shell/startup.h"

namespace orv::shell {

void RestrictLibrarySearch() {}
void AttachParentConsole() {}
Result<bool> LeaveElevation(bool /*webUI*/) { return true; }

}  // namespace orv::shell
