// A read cursor over one immutable byte buffer (a datagram or a reassembled
// message). Every read checks the remaining length first and leaves the
// position unchanged when it fails. Also keeps what decoding one message may
// cost: how deeply its values nest (so that a hostile message cannot exhaust
// the stack) and how many values it may hold (so that it cannot exhaust
// memory), and counts the table-index probes made for its tables.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <string_view>

#include "common/error.h"

namespace orv::photon {

inline constexpr std::string_view kErrEndOfBuffer = "photon: unexpected end of buffer";

// The shared "photon: unexpected end of buffer" error.
std::unexpected<Error> EndOfBuffer();

// Applies f to the value of a successful result; passes an error on.
template <class T, class F>
auto MapResult(Result<T>&& r, F&& f) -> Result<std::invoke_result_t<F, T>> {
  if (!r) return std::unexpected(std::move(r.error()));
  return f(std::move(*r));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t Position() const { return pos_; }
  std::size_t Remaining() const { return data_.size() - pos_; }

  Result<std::uint8_t> ReadByte() {
    if (pos_ >= data_.size()) return EndOfBuffer();
    return data_[pos_++];
  }

  // The next n bytes, as a view into the buffer.
  Result<std::span<const std::uint8_t>> ReadBytes(std::size_t n) {
    if (n > Remaining()) return EndOfBuffer();
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // The same reads without an error value, for the decoder's inner loops:
  // false (position unchanged) when too few bytes remain.
  bool Take(std::uint8_t& out) {
    if (pos_ >= data_.size()) return false;
    out = data_[pos_++];
    return true;
  }
  bool Take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (n > Remaining()) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // The unread bytes, for decoding a run that is known to be there; move
  // past what was used with Advance().
  const std::uint8_t* Cursor() const { return data_.data() + pos_; }
  void Advance(std::size_t n) { pos_ += n; }

  template <class T>
    requires std::is_integral_v<T>
  bool TakeLE(T& out) {
    if (Remaining() < sizeof(T)) return false;
    std::memcpy(&out, data_.data() + pos_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) out = std::byteswap(out);
    pos_ += sizeof(T);
    return true;
  }

  Result<void> Skip(std::size_t n) {
    if (n > Remaining()) return EndOfBuffer();
    pos_ += n;
    return {};
  }

  // Fixed-width big-endian numbers (packet and command headers).
  Result<std::int32_t> ReadInt32BE() {
    if (Remaining() < 4) return EndOfBuffer();
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += 4;
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
  }

  // Nesting of lists, tables and nested messages. EnterNested() is false
  // (and changes nothing) once the limit would be passed.
  bool EnterNested() {
    if (depth_ >= kMaxNesting) return false;
    ++depth_;
    return true;
  }
  void LeaveNested() { --depth_; }
  int Depth() const { return depth_; }

  // Charges n decoded values (list elements, table keys and values,
  // parameters) against this message's budget; false (and nothing charged)
  // once the budget would be exceeded.
  bool Charge(std::uint64_t n) {
    if (n > valuesLeft_) return false;
    valuesLeft_ -= static_cast<std::size_t>(n);
    return true;
  }
  std::size_t ValuesLeft() const { return valuesLeft_; }

  // Probes made in the key indexes of this message's tables.
  void AddProbes(std::uint64_t n) { probes_ += n; }
  std::uint64_t Probes() const { return probes_; }

  static constexpr int kMaxNesting = 32;
  // At most this many values per message: about 10 MB of decoded values,
  // where one 4 MiB message of one-byte elements would otherwise become
  // some 240 MB. Real messages hold a few thousand at most.
  static constexpr std::size_t kMaxValues = std::size_t{1} << 18;

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t valuesLeft_ = kMaxValues;
  std::uint64_t probes_ = 0;
};

}  // namespace orv::photon
