// Moved to support/wait.h; kept while callers move over.
#pragma once

#include "support/wait.h"

namespace orv::capture::testing {
using orv::testing::eventually;
}  // namespace orv::capture::testing
