// Opens a URL in the user's default browser through xdg-open: the URL is its
// one argument (no shell), the call does not wait for the browser, and the
// child is reaped in the background so that no zombie stays.
#pragma once

#include <string>

#include "common/error.h"

namespace orv::platform {

// Fails only when xdg-open cannot be started (not found, not executable).
Result<void> OpenURL(const std::string& url);

}  // namespace orv::platform
