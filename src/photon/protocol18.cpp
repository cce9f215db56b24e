#include "photon/protocol18.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "photon/siphash.h"

namespace orv::photon {
namespace {

// The type code before each value on the wire.
enum class TypeCode : std::uint8_t {
  Unknown = 0,
  Boolean = 2,
  Byte = 3,
  Short = 4,
  Float = 5,
  Double = 6,
  String = 7,
  Null = 8,
  CompressedInt = 9,
  CompressedLong = 10,
  Int1 = 11,
  Int1Negative = 12,
  Int2 = 13,
  Int2Negative = 14,
  Long1 = 15,
  Long1Negative = 16,
  Long2 = 17,
  Long2Negative = 18,
  Custom = 19,
  Dictionary = 20,
  Hashtable = 21,
  ObjectArray = 23,
  OperationRequest = 24,
  OperationResponse = 25,
  EventData = 26,
  BooleanFalse = 27,
  BooleanTrue = 28,
  ShortZero = 29,
  IntZero = 30,
  LongZero = 31,
  FloatZero = 32,
  DoubleZero = 33,
  ByteZero = 34,
  Array = 64,
  BooleanArray = 66,
  ByteArray = 67,
  ShortArray = 68,
  FloatArray = 69,
  DoubleArray = 70,
  StringArray = 71,
  CompressedIntArray = 73,
  CompressedLongArray = 74,
  CustomTypeArray = 83,
  DictionaryArray = 84,
  HashtableArray = 85,
};
// Codes in this range are a custom type in compact form: type code - 128.
inline constexpr std::uint8_t kCompactCustomFirst = 128;
inline constexpr std::uint8_t kCompactCustomLast = 228;

constexpr TypeCode typeOf(std::uint8_t code) { return static_cast<TypeCode>(code); }
constexpr std::uint8_t codeOf(TypeCode t) { return static_cast<std::uint8_t>(t); }

std::string typeCodeNotImplemented(std::uint8_t code) {
  return "photon: type code " + std::to_string(static_cast<unsigned>(code)) + " not implemented";
}

// Elements reserved up front for a list or table, whatever its claimed count:
// a count is first checked against the bytes that remain, and larger lists
// grow as their elements arrive.
inline constexpr std::size_t kMaxReserve = 4096;

// A dictionary's key and value types; 0: each one carries its own type code.
struct DictionaryHeader {
  std::uint8_t keyType = 0;
  std::uint8_t valueType = 0;
};

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t combine(std::uint64_t seed, std::uint64_t h) { return mix(seed ^ (h + 0x9e3779b97f4a7c15ULL)); }

std::uint64_t hashBytes(const void* p, std::size_t n) {
  return SipHash24(ProcessSipKey(), std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), n));
}

std::uint64_t hashWord(std::uint64_t x) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(x >> (8 * i));
  return hashBytes(b, sizeof b);
}

std::uint64_t hashParams(const ParameterTable& t) {
  std::uint64_t sum = 0;  // order-independent, as ParameterTable == is
  for (const auto& [k, v] : t.Entries()) sum += combine(k, HashValue(v));
  return sum;
}

struct Hasher {
  std::uint64_t operator()(const Null&) const { return 0; }
  std::uint64_t operator()(bool b) const { return b ? 1 : 0; }
  template <std::integral T>
  std::uint64_t operator()(T x) const {
    return hashWord(static_cast<std::uint64_t>(x));
  }
  std::uint64_t operator()(float x) const { return (*this)(static_cast<double>(x)); }
  std::uint64_t operator()(double x) const {
    if (x == 0) return 0;  // 0.0 == -0.0
    return hashWord(std::bit_cast<std::uint64_t>(x));
  }
  std::uint64_t operator()(const std::string& s) const { return hashBytes(s.data(), s.size()); }
  std::uint64_t operator()(const Bytes& b) const { return hashBytes(b.data(), b.size()); }
  std::uint64_t operator()(const BoolList& l) const {
    std::uint64_t h = hashWord(l.size());
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < l.size(); ++i) {
      word |= static_cast<std::uint64_t>(l[i]) << (i % 64);
      if (i % 64 == 63 || i + 1 == l.size()) {
        h = combine(h, hashWord(word));
        word = 0;
      }
    }
    return h;
  }
  std::uint64_t operator()(const ValueList& l) const {
    std::uint64_t h = l.size();
    for (const auto& v : l) h = combine(h, HashValue(v));
    return h;
  }
  std::uint64_t operator()(const CustomData& c) const { return combine(c.TypeCode, (*this)(c.Data)); }
  std::uint64_t operator()(const CustomList& l) const {
    std::uint64_t h = l.size();
    for (const auto& c : l) h = combine(h, (*this)(c));
    return h;
  }
  std::uint64_t operator()(const Table& t) const {
    std::uint64_t sum = 0;  // order-independent, as Table == is
    for (const auto& [k, v] : t.entries) sum += combine(HashValue(k), HashValue(v));
    return sum;
  }
  std::uint64_t operator()(const TableList& l) const {
    std::uint64_t h = l.size();
    for (const auto& t : l) h = combine(h, (*this)(t));
    return h;
  }
  std::uint64_t operator()(const Box<OperationRequest>& m) const {
    return combine(static_cast<std::uint16_t>(m->code), hashParams(m->params));
  }
  std::uint64_t operator()(const Box<OperationResponse>& m) const {
    std::uint64_t h = combine(static_cast<std::uint16_t>(m->code), static_cast<std::uint16_t>(m->returnCode));
    h = combine(h, (*this)(m->debugMessage));
    return combine(h, hashParams(m->params));
  }
  std::uint64_t operator()(const Box<EventData>& m) const { return combine(m->code, hashParams(m->params)); }
};

// What stopped a decoding pass; turned into the error text once, at the top.
enum class Fault : std::uint8_t {
  None,
  EndOfBuffer,
  Uint32TooLong,
  Uint64TooLong,
  TypeCode,
  Nesting,
  TooManyValues,
  KeyCollisions,
};

// Stores key -> value in a decoded table: null keys are dropped, a repeated
// key (compared by content) overwrites. Linear search while the table is
// small, an open-addressing index over keyed key hashes once it is large, so
// that building a table is never quadratic. The hashes are keyed per process,
// so a sender cannot choose colliding keys; should keys collide all the same,
// the probes are bounded by a budget proportional to the work done, and a
// table past it fails the message.
class TableBuilder {
 public:
  TableBuilder(Table& t, Reader& r, ValuePool* pool) : t_(t), r_(r), pool_(pool) {}
  ~TableBuilder() { r_.AddProbes(probes_); }
  TableBuilder(const TableBuilder&) = delete;
  TableBuilder& operator=(const TableBuilder&) = delete;

  // Settles the entry just decoded at the end of the table. False when the
  // table's keys collide far beyond chance.
  bool commitLast() {
    auto& entries = t_.entries;
    const std::size_t last = entries.size() - 1;
    const PhotonValue& key = entries[last].first;
    if (key.IsNull()) {
      dropLast();
      return true;
    }
    if (slots_.empty()) {
      for (std::size_t i = 0; i < last; ++i) {
        if (entries[i].first == key) {
          overwrite(i);
          return true;
        }
      }
      if (entries.size() > kLinearLimit) return buildIndex();
      return true;
    }
    ++operations_;
    const std::size_t h = HashValue(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
      ++probes_;
      const std::size_t idx = slots_[i] - 1;
      if (hashes_[idx] == h && entries[idx].first == key) {
        overwrite(idx);
        return withinBudget();
      }
    }
    slots_[i] = last + 1;
    hashes_.push_back(h);
    if (entries.size() * 2 > slots_.size()) return rehash(slots_.size() * 2);
    return withinBudget();
  }

  // Probes allowed per insert or re-insert: with keyed hashes and a load of at
  // most one half, linear probing averages under 2.5.
  static constexpr std::uint64_t kProbesPerOperation = 8;
  static constexpr std::uint64_t kProbeSlack = 1024;

 private:
  static constexpr std::size_t kLinearLimit = 16;

  bool withinBudget() const { return probes_ <= kProbesPerOperation * operations_ + kProbeSlack; }

  void dropLast() {
    if (pool_ != nullptr) {
      pool_->Recycle(t_.entries.back().first);
      pool_->Recycle(t_.entries.back().second);
    }
    t_.entries.pop_back();
  }

  // The last entry's value replaces that of the earlier entry idx.
  void overwrite(std::size_t idx) {
    auto& entries = t_.entries;
    if (pool_ != nullptr) pool_->Recycle(entries[idx].second);
    entries[idx].second = std::move(entries.back().second);
    dropLast();
  }

  bool buildIndex() {
    hashes_.reserve(t_.entries.size() * 2);
    for (const auto& e : t_.entries) hashes_.push_back(HashValue(e.first));
    return rehash(64);
  }

  bool rehash(std::size_t capacity) {
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t idx = 0; idx < hashes_.size(); ++idx) {
      ++operations_;
      std::size_t i = hashes_[idx] & mask;
      while (slots_[i] != 0) {
        i = (i + 1) & mask;
        if (++probes_ > kProbesPerOperation * operations_ + kProbeSlack) return false;
      }
      slots_[i] = idx + 1;
    }
    return withinBudget();
  }

  Table& t_;
  Reader& r_;
  ValuePool* pool_;
  std::vector<std::size_t> hashes_;  // hash of each entry's key, once indexed
  std::vector<std::size_t> slots_;   // entry index + 1; 0 is empty
  std::uint64_t operations_ = 0;     // inserts and re-inserts into the index
  std::uint64_t probes_ = 0;         // occupied slots looked at
};

std::int32_t zigzag32(std::uint32_t u) { return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u))); }
std::int64_t zigzag64(std::uint64_t u) { return static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1ull))); }

// One decoding pass over a reader. Values are decoded in place into the
// slots that hold them (a list's elements straight into the list), errors
// travel as a Fault until the top, and containers come from the pool when
// one is given.
class Dec {
 public:
  Dec(Reader& r, ValuePool* pool) : r_(r), pool_(pool) {}

  std::unexpected<Error> error() const {
    switch (fault_) {
      case Fault::Uint32TooLong: return Fail(std::string(kErrUint32TooLong));
      case Fault::Uint64TooLong: return Fail(std::string(kErrUint64TooLong));
      case Fault::TypeCode: return Fail(typeCodeNotImplemented(badCode_));
      case Fault::Nesting: return Fail(std::string(kErrNestingTooDeep));
      case Fault::TooManyValues: return Fail(std::string(kErrTooManyValues));
      case Fault::KeyCollisions: return Fail(std::string(kErrKeyCollisions));
      case Fault::None:
      case Fault::EndOfBuffer: break;
    }
    return EndOfBuffer();
  }

  bool byte(std::uint8_t& out) { return r_.Take(out) || fail(Fault::EndOfBuffer); }
  template <class T>
  bool le(T& out) {
    return r_.TakeLE(out) || fail(Fault::EndOfBuffer);
  }

  bool u32(std::uint32_t& out) { return varint<std::uint32_t, 5>(out, Fault::Uint32TooLong); }
  bool u64(std::uint64_t& out) { return varint<std::uint64_t, 10>(out, Fault::Uint64TooLong); }

  // A compressed unsigned integer: 7 bits a byte, low bits first, at most
  // MaxBytes bytes (bits past U's width drop off). The bytes are read
  // straight from the buffer, bounded once by what remains.
  template <class U, std::size_t MaxBytes>
  bool varint(U& out, Fault tooLong) {
    const std::uint8_t* p = r_.Cursor();
    const std::size_t n = std::min(r_.Remaining(), MaxBytes);
    U value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      value |= static_cast<U>(p[i] & 0x7F) << (7 * i);
      if ((p[i] & 0x80) == 0) {
        r_.Advance(i + 1);
        out = value;
        return true;
      }
    }
    return fail(n == MaxBytes ? tooLong : Fault::EndOfBuffer);
  }

  // A length-prefixed run of bytes (strings, byte strings, custom payloads).
  bool blob(std::span<const std::uint8_t>& out) {
    std::uint32_t n;
    return u32(n) && (r_.Take(n, out) || fail(Fault::EndOfBuffer));
  }

  // A claimed element count: each element needs at least width bytes of what
  // remains, and costs valuesEach values of the message's budget.
  bool count(std::uint32_t& n, std::uint64_t width, std::uint64_t valuesEach) {
    if (!u32(n)) return false;
    return checkCount(n, width, valuesEach);
  }
  bool checkCount(std::uint32_t n, std::uint64_t width, std::uint64_t valuesEach) {
    if (n * width > r_.Remaining()) return fail(Fault::EndOfBuffer);
    if (!r_.Charge(n * valuesEach)) return fail(Fault::TooManyValues);
    return true;
  }

  bool typed(PhotonValue& out) {
    std::uint8_t code;
    return byte(code) && value(code, out);
  }
  bool withType(std::uint8_t type, PhotonValue& out) {
    return type == codeOf(TypeCode::Unknown) ? typed(out) : value(type, out);
  }

  // out is null on entry, or holds what reusable() lets a slot keep.
  bool value(std::uint8_t code, PhotonValue& out) {
    if (code >= kCompactCustomFirst && code <= kCompactCustomLast) {
      return custom(static_cast<std::uint8_t>(code - kCompactCustomFirst), out);
    }
    switch (typeOf(code)) {
      case TypeCode::Unknown:
      case TypeCode::Null:
        if (!out.IsNull()) out = PhotonValue();
        return true;
      case TypeCode::Boolean: return scalar<std::uint8_t>(out, [](std::uint8_t b) { return b != 0; });
      case TypeCode::Byte: return scalar<std::uint8_t>(out, [](std::uint8_t b) { return b; });
      case TypeCode::Short: return scalar<std::uint16_t>(out, [](std::uint16_t u) { return static_cast<std::int16_t>(u); });
      case TypeCode::Float: return scalar<std::uint32_t>(out, [](std::uint32_t u) { return std::bit_cast<float>(u); });
      case TypeCode::Double: return scalar<std::uint64_t>(out, [](std::uint64_t u) { return std::bit_cast<double>(u); });
      case TypeCode::String: return string(out);
      case TypeCode::CompressedInt: {
        std::uint32_t u;
        if (!u32(u)) return false;
        put(out, zigzag32(u));
        return true;
      }
      case TypeCode::CompressedLong: {
        std::uint64_t u;
        if (!u64(u)) return false;
        put(out, zigzag64(u));
        return true;
      }
      case TypeCode::Int1: return scalar<std::uint8_t>(out, [](std::uint8_t b) { return static_cast<std::int32_t>(b); });
      case TypeCode::Int1Negative: return scalar<std::uint8_t>(out, [](std::uint8_t b) { return -static_cast<std::int32_t>(b); });
      case TypeCode::Int2: return scalar<std::uint16_t>(out, [](std::uint16_t u) { return static_cast<std::int32_t>(u); });
      case TypeCode::Int2Negative: return scalar<std::uint16_t>(out, [](std::uint16_t u) { return -static_cast<std::int32_t>(u); });
      case TypeCode::Long1: return scalar<std::uint8_t>(out, [](std::uint8_t b) { return static_cast<std::int64_t>(b); });
      case TypeCode::Long1Negative: return scalar<std::uint8_t>(out, [](std::uint8_t b) { return -static_cast<std::int64_t>(b); });
      case TypeCode::Long2: return scalar<std::uint16_t>(out, [](std::uint16_t u) { return static_cast<std::int64_t>(u); });
      case TypeCode::Long2Negative: return scalar<std::uint16_t>(out, [](std::uint16_t u) { return -static_cast<std::int64_t>(u); });
      case TypeCode::Custom: {
        std::uint8_t type;
        return byte(type) && custom(type, out);
      }
      case TypeCode::BooleanFalse: put(out, bool{false}); return true;
      case TypeCode::BooleanTrue: put(out, bool{true}); return true;
      case TypeCode::ShortZero: put(out, std::int16_t{0}); return true;
      case TypeCode::IntZero: put(out, std::int32_t{0}); return true;
      case TypeCode::LongZero: put(out, std::int64_t{0}); return true;
      case TypeCode::FloatZero: put(out, float{0.0f}); return true;
      case TypeCode::DoubleZero: put(out, double{0.0}); return true;
      case TypeCode::ByteZero: put(out, std::uint8_t{0}); return true;
      case TypeCode::BooleanArray: return booleans(out);
      case TypeCode::ByteArray: return bytes(out);
      case TypeCode::ShortArray: return fixedList<std::uint16_t>(out, [](std::uint16_t u) { return static_cast<std::int16_t>(u); });
      case TypeCode::FloatArray: return fixedList<std::uint32_t>(out, [](std::uint32_t u) { return std::bit_cast<float>(u); });
      case TypeCode::DoubleArray: return fixedList<std::uint64_t>(out, [](std::uint64_t u) { return std::bit_cast<double>(u); });
      case TypeCode::StringArray: return stringList(out);
      case TypeCode::CompressedIntArray: return compressedList<std::uint32_t>(out);
      case TypeCode::CompressedLongArray: return compressedList<std::uint64_t>(out);
      case TypeCode::CustomTypeArray: return customList(out);
      case TypeCode::Dictionary:
      case TypeCode::Hashtable:
      case TypeCode::ObjectArray:
      case TypeCode::OperationRequest:
      case TypeCode::OperationResponse:
      case TypeCode::EventData:
      case TypeCode::Array:
      case TypeCode::DictionaryArray:
      case TypeCode::HashtableArray: {
        // Values that hold other values; each level counts towards the nesting limit.
        if (!r_.EnterNested()) return fail(Fault::Nesting);
        const bool ok = container(code, out);
        r_.LeaveNested();
        return ok;
      }
      default:
        badCode_ = code;
        return fail(Fault::TypeCode);
    }
  }

  bool string(PhotonValue& out) {
    std::span<const std::uint8_t> b;
    if (!blob(b)) return false;
    out.v.emplace<std::string>(takeString(b));
    return true;
  }

  bool bytes(PhotonValue& out) {
    std::span<const std::uint8_t> b;
    if (!blob(b)) return false;
    out.v.emplace<Bytes>(takeBytes(b));
    return true;
  }

  bool custom(std::uint8_t type, PhotonValue& out) {
    std::span<const std::uint8_t> b;
    if (!blob(b)) return false;
    out.v.emplace<CustomData>(CustomData{type, takeBytes(b)});
    return true;
  }

  bool booleans(PhotonValue& out) {
    std::uint32_t n;
    std::span<const std::uint8_t> b;
    if (!u32(n) || !(r_.Take((static_cast<std::size_t>(n) + 7) / 8, b) || fail(Fault::EndOfBuffer))) return false;
    BoolList& l = out.v.emplace<BoolList>(n);
    for (std::size_t i = 0; i < n; ++i) l[i] = (b[i / 8] >> (i % 8)) & 1;
    return true;
  }

  // Object array (23) and array (64): count, then count typed values. The
  // elements are decoded over those of a list left in the slot (newList
  // leaves only scalars and nulls there), so that a batch of numbers is a
  // store per element rather than a destroyed and a new value.
  bool objectList(PhotonValue& out) {
    std::uint32_t n;
    if (!count(n, 1, 1)) return false;
    ValueList& l = newList(out, n, false);
    const std::size_t kept = std::min<std::size_t>(l.size(), n);
    for (std::uint32_t i = 0; i < kept; ++i) {
      if (!element(l[i])) return false;
    }
    if (l.size() > n) l.resize(n);
    for (std::size_t i = kept; i < n; ++i) {
      if (!element(l.emplace_back())) return false;
    }
    return true;
  }

  // A typed element of an object array. The numbers that fill the game's
  // batches (floats, compressed ints and longs) are decoded here, inline;
  // every other type code goes through value(). Inlined into the list's
  // loop: as a call of its own, saving and restoring registers took about a
  // quarter of its instructions.
  [[gnu::always_inline]] bool element(PhotonValue& out) {
    std::uint8_t code;
    if (!byte(code)) return false;
    switch (typeOf(code)) {
      case TypeCode::Float: return scalar<std::uint32_t>(out, [](std::uint32_t u) { return std::bit_cast<float>(u); });
      case TypeCode::CompressedInt: {
        std::uint32_t u;
        if (!u32(u)) return false;
        put(out, zigzag32(u));
        return true;
      }
      case TypeCode::CompressedLong: {
        std::uint64_t u;
        if (!u64(u)) return false;
        put(out, zigzag64(u));
        return true;
      }
      default: return value(code, out);
    }
  }

  // Short, float and double arrays: every element is there (count checked it).
  template <class Wire, class Conv>
  bool fixedList(PhotonValue& out, Conv conv) {
    std::uint32_t n;
    if (!count(n, sizeof(Wire), 1)) return false;
    ValueList& l = newList(out, n, false);
    const std::uint8_t* p = r_.Cursor();  // count checked that all n are there
    r_.Advance(std::size_t{n} * sizeof(Wire));
    for (std::uint32_t i = 0; i < n; ++i, p += sizeof(Wire)) {
      Wire w;
      std::memcpy(&w, p, sizeof w);
      if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
      putScalar(l, i, conv(w));
    }
    l.resize(n);
    return true;
  }

  template <class Wire>
  bool compressedList(PhotonValue& out) {
    std::uint32_t n;
    if (!count(n, 1, 1)) return false;
    ValueList& l = newList(out, n, false);
    for (std::uint32_t i = 0; i < n; ++i) {
      if constexpr (sizeof(Wire) == 4) {
        std::uint32_t u;
        if (!u32(u)) return false;
        putScalar(l, i, zigzag32(u));
      } else {
        std::uint64_t u;
        if (!u64(u)) return false;
        putScalar(l, i, zigzag64(u));
      }
    }
    l.resize(n);
    return true;
  }

  bool stringList(PhotonValue& out) {
    std::uint32_t n;
    if (!count(n, 1, 1)) return false;
    ValueList& l = newList(out, n, true);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::span<const std::uint8_t> b;
      if (!blob(b)) return false;
      l.emplace_back(takeString(b));
    }
    return true;
  }

  bool customList(PhotonValue& out) {
    std::uint32_t n;
    std::uint8_t type;
    if (!u32(n) || !byte(type) || !checkCount(n, 1, 1)) return false;
    CustomList& l = out.v.emplace<CustomList>();
    l.reserve(std::min<std::size_t>(n, kMaxReserve));
    for (std::uint32_t i = 0; i < n; ++i) {
      std::span<const std::uint8_t> b;
      if (!blob(b)) return false;
      l.push_back(CustomData{type, takeBytes(b)});
    }
    return true;
  }

  // Hashtable body: count, then count x (typed key, typed value).
  bool hashtable(Table& t) {
    std::uint32_t n;
    if (!count(n, 2, 2)) return false;  // a type byte for key and value each
    t.entries.reserve(std::min<std::size_t>(n, kMaxReserve));
    TableBuilder b(t, r_, pool_);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto& e = t.entries.emplace_back();
      if (!typed(e.first) || !typed(e.second)) return false;
      if (!b.commitLast()) return fail(Fault::KeyCollisions);
    }
    return true;
  }

  // Key type and value type. Photon's writer describes the value type in
  // full: arrays of arrays repeat 64 down to the element type, and a value
  // type of dictionary (or dictionary array) is followed at once by that
  // dictionary's own header, nested as deep as the type is. Each such value
  // repeats its own header before its count, so the description is read past
  // here and the values are decoded from their own headers.
  bool dictionaryHeader(DictionaryHeader& h) {
    if (!byte(h.keyType) || !byte(h.valueType)) return false;
    if (h.valueType == codeOf(TypeCode::Array)) {
      // Every value of an array type carries its own type code.
      std::uint8_t element;
      do {
        if (!byte(element)) return false;
      } while (element == codeOf(TypeCode::Array));
      h.valueType = codeOf(TypeCode::Unknown);
      return true;
    }
    return innerHeader(h.valueType);
  }

  // The header that describes a dictionary-typed value, when type is one;
  // each level counts towards the nesting limit.
  bool innerHeader(std::uint8_t type) {
    if (type != codeOf(TypeCode::Dictionary) && type != codeOf(TypeCode::DictionaryArray)) return true;
    if (!r_.EnterNested()) return fail(Fault::Nesting);
    DictionaryHeader inner;
    const bool ok = dictionaryHeader(inner);
    r_.LeaveNested();
    return ok;
  }

  bool dictionaryElements(Table& t, std::uint8_t keyType, std::uint8_t valueType) {
    std::uint32_t n;
    if (!count(n, 1, 2)) return false;
    t.entries.reserve(std::min<std::size_t>(n, kMaxReserve));
    TableBuilder b(t, r_, pool_);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto& e = t.entries.emplace_back();
      if (!withType(keyType, e.first) || !withType(valueType, e.second)) return false;
      if (!b.commitLast()) return fail(Fault::KeyCollisions);
    }
    return true;
  }

  bool dictionaryList(TableList& l) {
    DictionaryHeader h;
    std::uint32_t n;
    if (!dictionaryHeader(h) || !count(n, 1, 1)) return false;
    l.reserve(std::min<std::size_t>(n, kMaxReserve));
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!dictionaryElements(l.emplace_back(), h.keyType, h.valueType)) return false;
    }
    return true;
  }

  bool container(std::uint8_t code, PhotonValue& out) {
    switch (typeOf(code)) {
      case TypeCode::Dictionary: {
        DictionaryHeader h;
        return dictionaryHeader(h) && dictionaryElements(out.v.emplace<Table>(), h.keyType, h.valueType);
      }
      case TypeCode::Hashtable: return hashtable(out.v.emplace<Table>());
      case TypeCode::ObjectArray:
      case TypeCode::Array: return objectList(out);
      case TypeCode::OperationRequest: return request(*out.v.emplace<Box<OperationRequest>>());
      case TypeCode::OperationResponse: return response(*out.v.emplace<Box<OperationResponse>>());
      case TypeCode::EventData: return event(*out.v.emplace<Box<EventData>>());
      case TypeCode::DictionaryArray: return dictionaryList(out.v.emplace<TableList>());
      case TypeCode::HashtableArray: {
        std::uint32_t n;
        if (!count(n, 1, 1)) return false;
        ValueList& l = newList(out, n, true);
        for (std::uint32_t i = 0; i < n; ++i) {
          if (!hashtable(l.emplace_back().v.emplace<Table>())) return false;
        }
        return true;
      }
      default:
        badCode_ = code;
        return fail(Fault::TypeCode);
    }
  }

  // Count byte, then count x (key byte, typed value); a repeated key
  // overwrites in the first key's place. spare: room for entries added later.
  // A table that still holds the previous message's parameters is decoded
  // over them: an entry under the same key is reused in place (a list of
  // numbers is written over, a scalar assigned), the others are recycled.
  bool params(ParameterTable& t, std::size_t spare) {
    std::uint8_t n;
    if (!byte(n)) return false;
    if (!r_.Charge(n)) return fail(Fault::TooManyValues);
    auto& e = t.Entries();
    if (e.capacity() < std::size_t{n} + spare) e.reserve(std::size_t{n} + spare);
    std::size_t live = 0;  // e[0, live) are this message's; the rest are left from the last
    for (unsigned i = 0; i < n; ++i) {
      std::uint8_t key;
      if (!byte(key)) return false;  // the table is not used after an error
      PhotonValue* slot = nullptr;
      for (std::size_t j = 0; j < live; ++j) {
        if (e[j].first == key) {
          slot = &e[j].second;
          break;
        }
      }
      if (slot != nullptr) {
        release(*slot);  // repeated key: the later value wins, in the first place
      } else {
        if (live < e.size() && e[live].first != key) {
          for (std::size_t j = live + 1; j < e.size(); ++j) {
            if (e[j].first == key) {
              std::swap(e[live], e[j]);
              break;
            }
          }
        }
        if (live == e.size()) e.emplace_back(key, PhotonValue());
        e[live].first = key;
        slot = &e[live++].second;
        if (!slot->IsNull() && (r_.Remaining() == 0 || !reusable(*slot, *r_.Cursor()))) release(*slot);
      }
      if (!typed(*slot)) return false;
    }
    // What the last message had beyond this one's parameters.
    for (std::size_t j = live; j < e.size(); ++j) release(e[j].second);
    e.erase(e.begin() + static_cast<std::ptrdiff_t>(live), e.end());
    return true;
  }
  bool request(OperationRequest& m) {
    std::uint8_t code;
    if (!byte(code)) return false;
    m.code = code;
    return params(m.params, 0);
  }

  bool response(OperationResponse& m) {
    std::uint8_t code;
    std::uint16_t ret;
    if (!byte(code) || !le(ret)) return false;
    m.code = code;
    m.returnCode = static_cast<std::int16_t>(ret);
    if (!debugMessage(m.debugMessage)) return false;
    return params(m.params, 0);
  }

  // The optional typed value after a response's return code: its text when
  // it is a string, else nothing.
  bool debugMessage(std::string& out) {
    if (r_.Remaining() == 0) return true;
    PhotonValue debug;
    if (!typed(debug)) return false;
    if (auto* s = debug.Get<std::string>()) {
      out.swap(*s);
    }
    if (pool_ != nullptr) pool_->Recycle(debug);
    return true;
  }

  bool event(EventData& m) {
    if (!byte(m.code)) return false;
    // Room for the code parameter that Move events (code byte 3) are given later.
    return params(m.params, m.code == 3 ? 1 : 0);
  }

 private:
  bool fail(Fault f) {
    fault_ = f;
    return false;
  }

  template <class Wire, class Conv>
  bool scalar(PhotonValue& out, Conv conv) {
    Wire w{};
    if constexpr (sizeof(Wire) == 1) {
      if (!byte(w)) return false;
    } else {
      if (!le(w)) return false;
    }
    put(out, conv(w));
    return true;
  }

  // Empties v, its containers going to the pool when there is one.
  void release(PhotonValue& v) {
    if (pool_ != nullptr && v.ValueKind() >= Kind::String) {
      pool_->Recycle(v);
    } else if (!v.IsNull()) {
      v = PhotonValue();
    }
  }

  // Whether a value left in a slot may stay there for a value of type code
  // to be decoded over it: a scalar is assigned over, a list of a list kind
  // is filled again.
  static bool reusable(const PhotonValue& v, std::uint8_t code) {
    if (v.ValueKind() < Kind::String) return true;
    if (v.ValueKind() != Kind::List) return false;
    switch (typeOf(code)) {
      case TypeCode::ObjectArray: case TypeCode::Array: case TypeCode::ShortArray: case TypeCode::FloatArray: case TypeCode::DoubleArray: case TypeCode::StringArray: case TypeCode::CompressedIntArray: case TypeCode::CompressedLongArray: case TypeCode::HashtableArray: return true;
      default: return false;
    }
  }

  // Stores x in out: an assignment when out already holds a T.
  template <class T>
  static void put(PhotonValue& out, T x) {
    if (T* p = std::get_if<T>(&out.v)) {
      *p = x;
    } else {
      out.v.template emplace<T>(x);
    }
  }

  // A list for n elements: empty when `empty`, else possibly holding the
  // scalars of a list of an earlier message, for the caller to overwrite
  // (putScalar) and cut to length.
  ValueList& newList(PhotonValue& out, std::uint32_t n, bool empty) {
    ValueList* kept = out.Get<ValueList>();
    if (kept != nullptr) {
      // A list left in the slot: its scalars are written over, anything else goes.
      for (PhotonValue& e : *kept) {
        if (e.ValueKind() >= Kind::String) release(e);
      }
    }
    ValueList& l = kept != nullptr ? *kept
                                   : out.v.emplace<ValueList>(pool_ != nullptr ? pool_->TakeList() : ValueList());
    if (empty) l.clear();
    l.reserve(std::min<std::size_t>(n, kMaxReserve));
    return l;
  }

  // Element i of a list being filled in order: an element left from an
  // earlier message is overwritten in place, which for a scalar of the same
  // kind is a plain store.
  template <class T>
  static void putScalar(ValueList& l, std::size_t i, T x) {
    if (i < l.size()) {
      put(l[i], x);
    } else {
      l.emplace_back(x);
    }
  }

  std::string takeString(std::span<const std::uint8_t> b) {
    const char* p = reinterpret_cast<const char*>(b.data());
    if (pool_ == nullptr || b.size() <= kShortString) return std::string(p, b.size());
    std::string s = pool_->TakeString();
    s.assign(p, b.size());
    return s;
  }

  Bytes takeBytes(std::span<const std::uint8_t> b) {
    if (pool_ == nullptr) return Bytes(b.begin(), b.end());
    Bytes out = pool_->TakeBytes();
    out.assign(b.begin(), b.end());
    return out;
  }

  // Held inside the string itself, without an allocation.
  static constexpr std::size_t kShortString = 15;

  Reader& r_;
  ValuePool* pool_;
  Fault fault_ = Fault::None;
  std::uint8_t badCode_ = 0;
};

// Runs one decoding step on a fresh value and hands it out as a Result.
template <class T, class Step>
Result<T> decodeTo(Reader& r, Step step) {
  Dec d(r, nullptr);
  T out{};
  if (!step(d, out)) return d.error();
  return out;
}

}  // namespace

std::size_t HashValue(const PhotonValue& v) { return combine(v.v.index(), std::visit(Hasher{}, v.v)); }

// --- the value pool ---

namespace {
bool keeps(std::size_t capacity) { return capacity > 0 && capacity <= ValuePool::kMaxKeptCapacity; }
}  // namespace

void ValuePool::takeFrom(PhotonValue& v) {
  switch (v.ValueKind()) {
    case Kind::String: {
      auto& s = *v.Get<std::string>();
      if (strings_.size() < kMaxKept && s.capacity() > 15 && keeps(s.capacity())) {
        s.clear();
        strings_.push_back(std::move(s));
      }
      break;
    }
    case Kind::Bytes: {
      auto& b = *v.Get<Bytes>();
      if (bytes_.size() < kMaxKept && keeps(b.capacity())) {
        b.clear();
        bytes_.push_back(std::move(b));
      }
      break;
    }
    case Kind::Custom: {
      auto& b = v.Get<CustomData>()->Data;
      if (bytes_.size() < kMaxKept && keeps(b.capacity())) {
        b.clear();
        bytes_.push_back(std::move(b));
      }
      break;
    }
    case Kind::List: {
      auto& l = *v.Get<ValueList>();
      bool scalars = true;
      for (auto& e : l) {
        if (e.ValueKind() >= Kind::String) {
          takeFrom(e);
          scalars = false;
        }
      }
      if (lists_.size() < kMaxKept && keeps(l.capacity())) {
        // A list of scalars is kept as it is: the next list of numbers is
        // written over its elements instead of destroying and rebuilding them.
        if (!scalars) l.clear();
        lists_.push_back(std::move(l));
      }
      break;
    }
    default:
      break;  // scalars hold nothing; tables and nested messages are freed
  }
}

void ValuePool::Recycle(PhotonValue& v) {
  if (v.ValueKind() < Kind::String) return;
  takeFrom(v);
  v = PhotonValue();
}

ValueList ValuePool::TakeList() { return take(lists_); }
std::string ValuePool::TakeString() { return take(strings_); }
Bytes ValuePool::TakeBytes() { return take(bytes_); }

std::size_t ValuePool::Kept() const { return lists_.size() + strings_.size() + bytes_.size(); }

// --- compressed integers ---

Result<std::uint32_t> ReadCompressedUint32(Reader& r) {
  return decodeTo<std::uint32_t>(r, [](Dec& d, std::uint32_t& v) { return d.u32(v); });
}

Result<std::uint64_t> ReadCompressedUint64(Reader& r) {
  return decodeTo<std::uint64_t>(r, [](Dec& d, std::uint64_t& v) { return d.u64(v); });
}

Result<std::int32_t> ReadCompressedInt32(Reader& r) { return MapResult(ReadCompressedUint32(r), zigzag32); }

Result<std::int64_t> ReadCompressedInt64(Reader& r) { return MapResult(ReadCompressedUint64(r), zigzag64); }

// --- values ---

Result<PhotonValue> Deserialize(Reader& r) {
  return decodeTo<PhotonValue>(r, [](Dec& d, PhotonValue& v) { return d.typed(v); });
}

// --- bodies ---

Result<ParameterTable> ReadParameterTable(Reader& r) {
  return decodeTo<ParameterTable>(r, [](Dec& d, ParameterTable& t) { return d.params(t, 0); });
}

Result<OperationRequest> ReadOperationRequestBody(Reader& r) {
  return decodeTo<OperationRequest>(r, [](Dec& d, OperationRequest& m) { return d.request(m); });
}

Result<OperationResponse> ReadOperationResponseBody(Reader& r) {
  return decodeTo<OperationResponse>(r, [](Dec& d, OperationResponse& m) { return d.response(m); });
}

Result<EventData> ReadEventDataBody(Reader& r) {
  return decodeTo<EventData>(r, [](Dec& d, EventData& m) { return d.event(m); });
}

Result<BodyHead> ReadBodyInto(Reader& r, std::uint8_t messageType, ParameterTable& params, std::string& debugMessage,
                              ValuePool* pool) {
  // With a pool, the parameters are decoded over the previous message's.
  if (pool == nullptr) params.clear();
  debugMessage.clear();
  Dec d(r, pool);
  BodyHead head;
  bool ok = d.byte(head.code);
  if (ok && messageType == kBodyResponse) {
    std::uint16_t ret = 0;
    ok = d.le(ret) && d.debugMessage(debugMessage);
    head.returnCode = static_cast<std::int16_t>(ret);
  }
  // Room for the code parameter that Move events (code byte 3) are given later.
  ok = ok && d.params(params, messageType == kBodyEvent && head.code == 3 ? 1 : 0);
  if (!ok) return d.error();
  return head;
}

}  // namespace orv::photon
