// The proof of work that guards each queued market upload: find a 16-digit
// hexadecimal counter whose SHA-256 digest of "orv^" + counter + "^" + key
// begins with as many zero bits as the challenge's `wanted` has characters.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::pow {

// The hash prefix the ingest service expects in front of the counter.
inline constexpr std::string_view kHashPrefix = "orv^";
inline constexpr std::size_t kCounterLen = 16;
// Challenges asking for more zero bits than this fail without being tried.
inline constexpr int kMaxDifficultyBits = 40;

// Solves the challenge: returns the 16 counter characters. Fails with
// "pow challenge: difficulty %d too high" for more than kMaxDifficultyBits
// bits, and with the cancelled-request error once stop is requested.
Result<std::string> Solve(std::string_view key, std::string_view wanted, std::stop_token stop = {});

// Whether the first n bits of the digest are zero (most significant bit of
// the first byte first). The digest must hold at least ceil(n/8) bytes.
bool LeadingZeroBits(const unsigned char* digest, int n);

// Writes counter as sixteen lower-case hexadecimal digits, most significant first.
void WriteCounterHex(std::uint64_t counter, char* out16);

// Adds one to the sixteen hexadecimal digits in place; all f wrap to all 0.
void IncrementHexAsciiInPlace(char* hex16);

}  // namespace orv::pow
