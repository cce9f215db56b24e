// Reading a message parameter whatever integer width or list form the game
// chose for it on the wire. None of these fails: an unusable value gives an
// empty optional or an empty list. Pass params.Get(key) (absent reads as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "photon/value.h"

namespace orv::dispatch {

using photon::PhotonValue;

// Any integer kind (uint8 zero-extended, int16/int32/int64 sign-extended);
// every other kind, null included, is empty. Inline: the trackers call it for
// every element of a health batch.
inline std::optional<std::int64_t> Int64(const PhotonValue& v) {
  switch (v.ValueKind()) {
    case photon::Kind::Uint8: return static_cast<std::int64_t>(*v.Get<std::uint8_t>());
    case photon::Kind::Int16: return static_cast<std::int64_t>(*v.Get<std::int16_t>());
    case photon::Kind::Int32: return static_cast<std::int64_t>(*v.Get<std::int32_t>());
    case photon::Kind::Int64: return *v.Get<std::int64_t>();
    default: return std::nullopt;
  }
}
// Same as Int64; the platform integer is 64-bit.
std::optional<std::int64_t> Int(const PhotonValue& v);
// Int64 reinterpreted as unsigned: -1 gives 18446744073709551615.
std::optional<std::uint64_t> Uint64(const PhotonValue& v);
// Only the string kind; numbers are not converted.
std::optional<std::string> String(const PhotonValue& v);
// For a list: its string elements in order (present even when none are);
// for any other kind: empty optional.
std::optional<std::vector<std::string>> Strings(const PhotonValue& v);
// For a list of lists: the string elements of each inner list, flattened;
// elements that are not lists are skipped. Any other kind gives an empty list.
std::vector<std::string> StringMatrix(const PhotonValue& v);
// For a list: each element through Int64/Uint64, failures skipped (not
// zero-filled). Any other kind (bytes and bool lists included) gives empty.
std::vector<std::int64_t> Int64Slice(const PhotonValue& v);
std::vector<std::uint64_t> Uint64Slice(const PhotonValue& v);
// Int64Slice truncated to the low 32 bits of each value.
std::vector<std::uint32_t> Uint32Slice(const PhotonValue& v);

}  // namespace orv::dispatch
