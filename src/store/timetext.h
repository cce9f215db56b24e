// The text form of times kept in the database and handed to the page: UTC
// RFC 3339 with "Z" and up to nine fractional digits, trailing zeros dropped
// (2025-01-31T12:34:56.789Z; no fraction when it is zero).
#pragma once

#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace orv::store {

// The "zero time" (0001-01-01T00:00:00Z): a time that was never set or that
// could not be read back. WallTime cannot reach year 1, so its minimum stands
// for it; FormatTime writes it as year 1 and ParseTime reads year 1 back as it.
inline constexpr WallTime kZeroTime = WallTime::min();

std::string FormatTime(WallTime t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]" followed by "Z" or "+HH:MM"/"-HH:MM".
// Fails on any other text and on times outside the range WallTime can hold
// (roughly years 1678 to 2261), except the zero time itself.
Result<WallTime> ParseTime(std::string_view text);

}  // namespace orv::store
