/*
 * Holds ByteCoverage's calloc'd bitmap and marks byte ranges in it one 64-bit word at a time,
 * counting only the bits that were not already set.
 */
#include "photon/coverage.h"

#include <bit>
#include <cstdlib>

namespace orv::photon {

void ByteCoverage::Free::operator()(std::uint64_t* p) const { std::free(p); }

ByteCoverage::ByteCoverage(std::size_t length)
    : bits_(static_cast<std::uint64_t*>(std::calloc(length / 64 + 1, sizeof(std::uint64_t)))) {}

std::size_t ByteCoverage::Mark(std::size_t begin, std::size_t end) {
  std::size_t added = 0;
  while (begin < end) {
    const std::size_t word = begin / 64;
    const std::size_t lo = begin % 64;
    const std::size_t hi = std::min<std::size_t>(64, lo + (end - begin));
    // Selects bits lo to hi-1 of the word; for example, Mark(60, 70) sets bits 60-63 of word 0,
    // then bits 0-5 of word 1.
    const std::uint64_t mask = (hi == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1) & (~std::uint64_t{0} << lo);
    added += static_cast<std::size_t>(std::popcount(mask & ~bits_[word]));
    bits_[word] |= mask;
    ++work_;
    begin += hi - lo;
  }
  return added;
}

}  // namespace orv::photon
