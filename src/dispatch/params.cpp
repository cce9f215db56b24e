/*
 * Converts a Photon value to plain integers, strings and vectors, using the inline Int64 from the
 * header. List readers skip elements of the wrong kind instead of failing, so a result can be
 * shorter than the list on the wire.
 */
#include "dispatch/params.h"

namespace orv::dispatch {

using photon::Kind;
using photon::ValueList;

std::optional<std::int64_t> Int(const PhotonValue& v) { return Int64(v); }

std::optional<std::uint64_t> Uint64(const PhotonValue& v) {
  if (auto i = Int64(v)) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<std::string> String(const PhotonValue& v) {
  if (const auto* s = v.Get<std::string>()) return *s;
  return std::nullopt;
}

std::optional<std::vector<std::string>> Strings(const PhotonValue& v) {
  const auto* list = v.Get<ValueList>();
  // A non-list gives nullopt, but a list with no strings gives an empty vector, so callers can
  // tell the two cases apart.
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const PhotonValue& e : *list) {
    if (const auto* s = e.Get<std::string>()) out.push_back(*s);
  }
  return out;
}

std::vector<std::string> StringMatrix(const PhotonValue& v) {
  std::vector<std::string> out;
  const auto* rows = v.Get<ValueList>();
  if (rows == nullptr) return out;
  for (const PhotonValue& row : *rows) {
    const auto* cells = row.Get<ValueList>();
    // Rows that are not lists, such as a string placed directly in the outer list, are skipped.
    if (cells == nullptr) continue;
    for (const PhotonValue& cell : *cells) {
      if (const auto* s = cell.Get<std::string>()) out.push_back(*s);
    }
  }
  return out;
}

namespace {

template <class T>
std::vector<T> integers(const PhotonValue& v) {
  std::vector<T> out;
  const auto* list = v.Get<ValueList>();
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const PhotonValue& e : *list) {
    // The cast wraps or truncates: for uint32, 4294967297 becomes 1 and -1 becomes 4294967295.
    if (auto i = Int64(e)) out.push_back(static_cast<T>(*i));
  }
  return out;
}

}  // namespace

std::vector<std::int64_t> Int64Slice(const PhotonValue& v) { return integers<std::int64_t>(v); }
std::vector<std::uint64_t> Uint64Slice(const PhotonValue& v) { return integers<std::uint64_t>(v); }
std::vector<std::uint32_t> Uint32Slice(const PhotonValue& v) { return integers<std::uint32_t>(v); }

}  // namespace orv::dispatch
