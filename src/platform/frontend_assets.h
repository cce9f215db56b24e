// The page and its files (everything under frontend/), embedded in the
// program by the build.
#pragma once

#include "platform/shell.h"

namespace orv::platform {

Assets FrontendAssets();

}  // namespace orv::platform
