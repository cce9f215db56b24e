// The decoded Protocol 18 value model: PhotonValue, the variant every
// handler receives, and ParameterTable, the per-message table from an 8-bit
// parameter key to a value. One fresh table per message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orv::photon {

using EventCode = std::int16_t;
using OperationCode = std::int16_t;
using Bytes = std::vector<std::uint8_t>;

struct PhotonValue;
class ParameterTable;

// A deep-copying owning pointer, so that nested messages stay out of line and
// PhotonValue stays small.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT(implicit)
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct Null {
  bool operator==(const Null&) const = default;
};

struct CustomData {
  std::uint8_t TypeCode = 0;
  Bytes Data;
  bool operator==(const CustomData&) const = default;
};

using BoolList = std::vector<bool>;
using ValueList = std::vector<PhotonValue>;
using CustomList = std::vector<CustomData>;

// Photon's hashtable and dictionary both decode to this: unordered pairs,
// unique keys (a repeated key overwrites), null keys never stored.
struct Table {
  std::vector<std::pair<PhotonValue, PhotonValue>> entries;
  // The value stored under key, or nullptr.
  const PhotonValue* Find(const PhotonValue& key) const;
  bool operator==(const Table& o) const;
};
using TableList = std::vector<Table>;

struct OperationRequest;
struct OperationResponse;
struct EventData;

// Kind order is part of the interface: Kind::X == variant index.
enum class Kind : std::uint8_t {
  Null, Bool, Uint8, Int16, Int32, Int64, Float32, Float64, String, Bytes,
  BoolList, List, Custom, CustomList, Table, TableList, Request, Response, Event
};

using ValueVariant =
    std::variant<Null, bool, std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float, double,
                 std::string, Bytes, BoolList, ValueList, CustomData, CustomList, Table, TableList,
                 Box<OperationRequest>, Box<OperationResponse>, Box<EventData>>;

struct PhotonValue {
  ValueVariant v;

  PhotonValue() = default;
  template <class T>
    requires std::is_constructible_v<ValueVariant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, PhotonValue>)
  PhotonValue(T&& x) : v(std::forward<T>(x)) {}  // NOLINT(implicit)

  Kind ValueKind() const { return static_cast<Kind>(v.index()); }
  bool IsNull() const { return v.index() == 0; }
  template <class T>
  const T* Get() const { return std::get_if<T>(&v); }
  template <class T>
  T* Get() { return std::get_if<T>(&v); }
  bool operator==(const PhotonValue& o) const { return v == o.v; }
};

// Per-message parameters: a small flat table (one allocation for the whole
// table), keys unique, the last repeated key wins. A parameter present with a
// null value differs from an absent one.
class ParameterTable {
 public:
  using Entry = std::pair<std::uint8_t, PhotonValue>;

  ParameterTable() = default;
  void reserve(std::size_t n);  // out of line: the nested message types are incomplete here
  // Inserts or overwrites.
  void Set(std::uint8_t key, PhotonValue value);
  // The value under key, or nullptr when the key is absent. Inline: every
  // handler reads its parameters through it.
  const PhotonValue* Find(std::uint8_t key) const {
    for (const auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  PhotonValue* Find(std::uint8_t key) {
    return const_cast<PhotonValue*>(static_cast<const ParameterTable*>(this)->Find(key));
  }
  bool Has(std::uint8_t key) const { return Find(key) != nullptr; }
  // The value under key; an absent key reads as null. Out of line: its null
  // value's destructor needs the nested message types, incomplete here.
  const PhotonValue& Get(std::uint8_t key) const;
  bool Erase(std::uint8_t key);
  // Removes every entry; the storage is kept for the next message. Out of
  // line for the same reason as reserve (clang instantiates it here).
  void clear();
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entries in insertion order (overwrites keep the first position).
  const std::vector<Entry>& Entries() const { return entries_; }
  std::vector<Entry>& Entries() { return entries_; }
  bool operator==(const ParameterTable& o) const;

 private:
  std::vector<Entry> entries_;
};

struct OperationRequest {
  OperationCode code = 0;  // the code byte of the nested body
  ParameterTable params;
  bool operator==(const OperationRequest&) const = default;
};

struct OperationResponse {
  OperationCode code = 0;
  std::int16_t returnCode = 0;
  std::string debugMessage;
  ParameterTable params;
  bool operator==(const OperationResponse&) const = default;
};

struct EventData {
  std::uint8_t code = 0;
  ParameterTable params;
  bool operator==(const EventData&) const = default;
};

}  // namespace orv::photon
