// Which bytes of a message under reassembly have arrived, so that a
// retransmitted fragment is not counted twice: one bit per byte, so that
// marking a fragment costs in proportion to its length whatever order the
// fragments arrive in (one-byte fragments in reverse order included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orv::photon {

class ByteCoverage {
 public:
  // length bytes, none marked; the bits come from calloc, so that the pages
  // of a large message that no fragment reached stay untouched.
  explicit ByteCoverage(std::size_t length);
  // False when the bookkeeping could not be allocated.
  bool Ok() const { return bits_ != nullptr; }
  // Marks [begin, end) (within the length) and returns how many of those
  // bytes were not marked before.
  std::size_t Mark(std::size_t begin, std::size_t end);
  // Bitmap words read and written so far (for tests of the cost).
  std::uint64_t Work() const { return work_; }

 private:
  struct Free {
    void operator()(std::uint64_t* p) const;
  };
  std::unique_ptr<std::uint64_t[], Free> bits_;
  std::uint64_t work_ = 0;
};

}  // namespace orv::photon
