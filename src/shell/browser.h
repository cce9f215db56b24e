// Opens a URL in the user's default browser without waiting for it. Linux:
// xdg-open, the URL its one argument (no shell), the child reaped in the
// background so that no zombie stays. Windows: ShellExecuteW, http(s) only.
#pragma once

#include <string>

#include "common/error.h"

namespace orv::shell {

// Fails when the opener cannot be started (xdg-open not found or not
// executable) or, on Windows, for an address that is not http(s).
Result<void> OpenURL(const std::string& url);

}  // namespace orv::shell
