// Moved to support/temp_dir.h; kept while callers move over.
#pragma once

#include "support/temp_dir.h"
