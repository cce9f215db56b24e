// The page and its files (everything under frontend/), embedded in the
// program by the build.
#pragma once

#include "shell/shell.h"

namespace orv::shell {

Assets FrontendAssets();

}  // namespace orv::shell
