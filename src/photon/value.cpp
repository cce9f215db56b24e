/*
 * Implements lookup, insert, erase and order-insensitive equality for Table and ParameterTable,
 * all by linear scans over their entry vectors.
 */
#include "photon/value.h"

#include <algorithm>

namespace orv::photon {

// Linear scan with full value equality; the first matching key wins.
const PhotonValue* Table::Find(const PhotonValue& key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Order-insensitive: equal sizes, and every entry found in o with an equal value; this relies on
// keys being unique.
bool Table::operator==(const Table& o) const {
  if (entries.size() != o.entries.size()) return false;
  return std::all_of(entries.begin(), entries.end(), [&](const auto& e) {
    const PhotonValue* other = o.Find(e.first);
    return other != nullptr && *other == e.second;
  });
}

void ParameterTable::reserve(std::size_t n) { entries_.reserve(n); }

void ParameterTable::clear() { entries_.clear(); }

// An existing key keeps its position; only a new key is appended.
void ParameterTable::Set(std::uint8_t key, PhotonValue value) {
  if (PhotonValue* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(key, std::move(value));
}

const PhotonValue& ParameterTable::Get(std::uint8_t key) const {
  // A static null, so that an absent key can be returned by reference.
  static const PhotonValue kNull;
  const PhotonValue* v = Find(key);
  return v != nullptr ? *v : kNull;
}

bool ParameterTable::Erase(std::uint8_t key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool ParameterTable::operator==(const ParameterTable& o) const {
  if (entries_.size() != o.entries_.size()) return false;
  return std::all_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    const PhotonValue* other = o.Find(e.first);
    return other != nullptr && *other == e.second;
  });
}

}  // namespace orv::photon
