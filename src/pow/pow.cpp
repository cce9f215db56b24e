/*
 * Platform-independent helpers that both Solve searches share: a leading-zero-bit test on a
 * digest, and a counter kept as ASCII hexadecimal so that each attempt changes only the digits
 * that carry.
 */
#include "pow/pow.h"

namespace orv::pow {

bool LeadingZeroBits(const unsigned char* digest, int n) {
  const int whole = n / 8;
  for (int i = 0; i < whole; ++i) {
    if (digest[i] != 0) return false;
  }
  const int rest = n % 8;
  if (rest == 0) return true;
  // For rest 3, 0xFF << 5 is 0x1FE0, which the cast cuts to 0xE0, the byte's top three bits.
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (digest[whole] & mask) == 0;
}

void WriteCounterHex(std::uint64_t counter, char* out16) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = static_cast<int>(kCounterLen) - 1; i >= 0; --i) {
    out16[i] = kHex[counter & 0xF];
    counter >>= 4;
  }
}

void IncrementHexAsciiInPlace(char* hex16) {
  for (int i = static_cast<int>(kCounterLen) - 1; i >= 0; --i) {
    char& c = hex16[i];
    if (c == 'f') {
      c = '0';  // carry on to the left
      continue;
    }
    // In ASCII, 'a' does not follow '9', so that step is taken by hand.
    c = (c == '9') ? 'a' : static_cast<char>(c + 1);
    return;
  }
}

}  // namespace orv::pow
