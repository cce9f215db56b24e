// Opens a URL in the user's default browser, or a folder in the file
// manager, without waiting for it. Linux: xdg-open, the URL its one argument
// (no shell), the child reaped in the background so that no zombie stays.
// Windows: ShellExecuteW, http(s) only for a URL, Explorer for a folder.
#pragma once

#include <string>

#include "common/error.h"

namespace orv::shell {

// Fails when the opener cannot be started (xdg-open not found or not
// executable) or, on Windows, for an address that is not http(s).
Result<void> OpenURL(const std::string& url);

// Opens the folder `path` (the program's own, never one the page names).
// Linux: its file:// address through xdg-open. Windows: Explorer; fails for
// a path that is not a folder.
Result<void> OpenFolder(const std::string& path);

}  // namespace orv::shell
