#include "photon/protocol18.h"

#include <bit>
#include <functional>
#include <utility>

#include "photon/siphash.h"

namespace orv::photon {
namespace {

std::unexpected<Error> fail(std::string_view text) { return Fail(std::string(text)); }

template <class T>
std::unexpected<Error> pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// A claimed count of elements, each at least width bytes, must fit in what remains.
bool fits(const reader& r, std::uint64_t count, std::uint64_t width) { return count * width <= r.remaining(); }

// Stores key -> value in a decoded table: null keys are dropped, a repeated
// key (compared by content) overwrites. Linear search while the table is
// small, an open-addressing index over keyed key hashes once it is large, so
// that building a table is never quadratic. The hashes are keyed per process,
// so a sender cannot choose colliding keys; should keys collide all the same,
// the probes are bounded by a budget proportional to the work done, and a
// table past it fails the message.
class TableBuilder {
 public:
  TableBuilder(Table& t, reader& r) : t_(t), r_(r) {}
  ~TableBuilder() { r_.addProbes(probes_); }

  // False when the table's keys collide far beyond chance.
  bool insert(PhotonValue key, PhotonValue value) {
    if (key.isNull()) return true;
    auto& entries = t_.entries;
    if (slots_.empty()) {
      for (auto& e : entries) {
        if (e.first == key) {
          e.second = std::move(value);
          return true;
        }
      }
      entries.emplace_back(std::move(key), std::move(value));
      if (entries.size() > kLinearLimit) return buildIndex();
      return true;
    }
    ++operations_;
    const std::size_t h = hashValue(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
      ++probes_;
      const std::size_t idx = slots_[i] - 1;
      if (hashes_[idx] == h && entries[idx].first == key) {
        entries[idx].second = std::move(value);
        return withinBudget();
      }
    }
    slots_[i] = entries.size() + 1;
    hashes_.push_back(h);
    entries.emplace_back(std::move(key), std::move(value));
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

  bool buildIndex() {
    hashes_.reserve(t_.entries.size() * 2);
    for (const auto& e : t_.entries) hashes_.push_back(hashValue(e.first));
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
  reader& r_;
  std::vector<std::size_t> hashes_;  // hash of each entry's key, once indexed
  std::vector<std::size_t> slots_;   // entry index + 1; 0 is empty
  std::uint64_t operations_ = 0;     // inserts and re-inserts into the index
  std::uint64_t probes_ = 0;         // occupied slots looked at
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
  for (const auto& [k, v] : t.entries()) sum += combine(k, hashValue(v));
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
    for (const auto& v : l) h = combine(h, hashValue(v));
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
    for (const auto& [k, v] : t.entries) sum += combine(hashValue(k), hashValue(v));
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

// Reads count x (key, value) where a type of 0 means "typed in the stream".
Result<PhotonValue> readWithType(reader& r, std::uint8_t type) {
  return type == 0 ? deserialize(r) : deserializeWithType(r, type);
}

Result<Table> readHashtableBody(reader& r) {
  auto count = readCompressedUint32(r);
  if (!count) return pass(count);
  if (!fits(r, *count, 2)) return endOfBuffer();  // a type byte for key and value each
  if (!r.charge(std::uint64_t{*count} * 2)) return fail(kErrTooManyValues);
  Table t;
  t.entries.reserve(std::min<std::size_t>(*count, kMaxReserve));
  TableBuilder b(t, r);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto k = deserialize(r);
    if (!k) return pass(k);
    auto v = deserialize(r);
    if (!v) return pass(v);
    if (!b.insert(std::move(*k), std::move(*v))) return fail(kErrKeyCollisions);
  }
  return t;
}

template <class T>
Result<PhotonValue> wrap(Result<T>&& r) {
  if (!r) return pass(r);
  return PhotonValue(std::move(*r));
}

// Values that hold other values; each level counts towards the nesting limit.
bool isContainer(std::uint8_t code) {
  switch (code) {
    case 20: case 21: case 23: case 24: case 25: case 26: case 64: case 84: case 85:
      return true;
    default:
      return false;
  }
}

Result<PhotonValue> deserializeContainer(reader& r, std::uint8_t code) {
  switch (code) {
    case 20: return wrap(readDictionary(r));
    case 21: return wrap(readHashtable(r));
    case 23: return wrap(readObjectArray(r));
    case 24: {
      auto m = readOperationRequestBody(r);
      if (!m) return pass(m);
      return PhotonValue(Box<OperationRequest>(std::move(*m)));
    }
    case 25: {
      auto m = readOperationResponseBody(r);
      if (!m) return pass(m);
      return PhotonValue(Box<OperationResponse>(std::move(*m)));
    }
    case 26: {
      auto m = readEventDataBody(r);
      if (!m) return pass(m);
      return PhotonValue(Box<EventData>(std::move(*m)));
    }
    case 64: return wrap(readArrayInArray(r));
    case 84: return wrap(readDictionaryArray(r));
    case 85:
      return wrap(readTypedArray(r, 1, [](reader& rr) -> Result<PhotonValue> { return wrap(readHashtableBody(rr)); }));
    default: return Fail(typeCodeNotImplemented(code));
  }
}

template <class T, class Read>
Result<PhotonValue> fixedArray(reader& r, Read read) {
  return readTypedArray(r, sizeof(T), [&](reader& rr) -> Result<PhotonValue> { return wrap(std::invoke(read, rr)); });
}

}  // namespace

std::string typeCodeNotImplemented(std::uint8_t code) {
  return "photon: type code " + std::to_string(static_cast<unsigned>(code)) + " not implemented";
}

std::size_t hashValue(const PhotonValue& v) { return combine(v.v.index(), std::visit(Hasher{}, v.v)); }

// --- compressed integers ---

Result<std::uint32_t> readCompressedUint32(reader& r) {
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = r.readByte();
    if (!b) return pass(b);
    value |= static_cast<std::uint32_t>(*b & 0x7F) << (7 * i);  // bits past 31 drop off
    if ((*b & 0x80) == 0) return value;
  }
  return fail(kErrUint32TooLong);
}

Result<std::uint64_t> readCompressedUint64(reader& r) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    auto b = r.readByte();
    if (!b) return pass(b);
    value |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return value;
  }
  return fail(kErrUint64TooLong);
}

Result<std::int32_t> readCompressedInt32(reader& r) {
  return mapResult(readCompressedUint32(r),
                   [](std::uint32_t u) { return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u))); });
}

Result<std::int64_t> readCompressedInt64(reader& r) {
  return mapResult(readCompressedUint64(r),
                   [](std::uint64_t u) { return static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1ull))); });
}

// --- strings, blobs, arrays ---

Result<std::string> readStringValue(reader& r) {
  auto n = readCompressedUint32(r);
  if (!n) return pass(n);
  auto bytes = r.readBytes(*n);
  if (!bytes) return pass(bytes);
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<CustomData> readCustomPayload(reader& r, std::uint8_t typeCode) {
  auto n = readCompressedUint32(r);
  if (!n) return pass(n);
  auto bytes = r.readBytes(*n);
  if (!bytes) return pass(bytes);
  return CustomData{typeCode, Bytes(bytes->begin(), bytes->end())};
}

Result<BoolList> readBooleanArray(reader& r) {
  auto count = readCompressedUint32(r);
  if (!count) return pass(count);
  const std::size_t byteCount = (static_cast<std::size_t>(*count) + 7) / 8;
  auto bytes = r.readBytes(byteCount);
  if (!bytes) return pass(bytes);
  BoolList out(*count);
  for (std::size_t i = 0; i < *count; ++i) out[i] = ((*bytes)[i / 8] >> (i % 8)) & 1;
  return out;
}

Result<ValueList> readObjectArray(reader& r) {
  return readTypedArray(r, 1, [](reader& rr) { return deserialize(rr); });
}

Result<ValueList> readArrayInArray(reader& r) {
  return readTypedArray(r, 1, [](reader& rr) { return deserialize(rr); });
}

Result<CustomList> readCustomTypeArray(reader& r) {
  auto count = readCompressedUint32(r);
  if (!count) return pass(count);
  auto typeCode = r.readByte();
  if (!typeCode) return pass(typeCode);
  if (!fits(r, *count, 1)) return endOfBuffer();
  if (!r.charge(*count)) return fail(kErrTooManyValues);
  CustomList out;
  out.reserve(std::min<std::size_t>(*count, kMaxReserve));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto c = readCustomPayload(r, *typeCode);
    if (!c) return pass(c);
    out.push_back(std::move(*c));
  }
  return out;
}

// --- tables ---

Result<Table> readHashtable(reader& r) { return readHashtableBody(r); }

Result<DictionaryHeader> readDictionaryHeader(reader& r) {
  auto key = r.readByte();
  if (!key) return pass(key);
  auto value = r.readByte();
  if (!value) return pass(value);
  DictionaryHeader h{*key, *value};
  if (h.valueType == 64) {
    // Arrays of arrays: the element types are repeated; every value then
    // carries its own type code.
    for (;;) {
      auto b = r.readByte();
      if (!b) return pass(b);
      if (*b != 64) break;
    }
    h.valueType = 0;
  }
  return h;
}

Result<Table> readDictionaryElements(reader& r, std::uint8_t keyType, std::uint8_t valueType) {
  auto count = readCompressedUint32(r);
  if (!count) return pass(count);
  if (!fits(r, *count, 1)) return endOfBuffer();
  if (!r.charge(std::uint64_t{*count} * 2)) return fail(kErrTooManyValues);
  Table t;
  t.entries.reserve(std::min<std::size_t>(*count, kMaxReserve));
  TableBuilder b(t, r);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto k = readWithType(r, keyType);
    if (!k) return pass(k);
    auto v = readWithType(r, valueType);
    if (!v) return pass(v);
    if (!b.insert(std::move(*k), std::move(*v))) return fail(kErrKeyCollisions);
  }
  return t;
}

Result<Table> readDictionary(reader& r) {
  auto h = readDictionaryHeader(r);
  if (!h) return pass(h);
  return readDictionaryElements(r, h->keyType, h->valueType);
}

Result<TableList> readDictionaryArray(reader& r) {
  auto h = readDictionaryHeader(r);
  if (!h) return pass(h);
  auto count = readCompressedUint32(r);
  if (!count) return pass(count);
  if (!fits(r, *count, 1)) return endOfBuffer();
  if (!r.charge(*count)) return fail(kErrTooManyValues);
  TableList out;
  out.reserve(std::min<std::size_t>(*count, kMaxReserve));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto t = readDictionaryElements(r, h->keyType, h->valueType);
    if (!t) return pass(t);
    out.push_back(std::move(*t));
  }
  return out;
}

// --- values ---

Result<PhotonValue> deserialize(reader& r) {
  auto code = r.readByte();
  if (!code) return pass(code);
  return deserializeWithType(r, *code);
}

Result<PhotonValue> deserializeWithType(reader& r, std::uint8_t code) {
  if (code >= 128 && code <= 228) return wrap(readCustomPayload(r, static_cast<std::uint8_t>(code - 128)));
  if (isContainer(code)) {
    if (!r.enterNested()) return fail(kErrNestingTooDeep);
    auto v = deserializeContainer(r, code);
    r.leaveNested();
    return v;
  }
  auto widen32 = [](auto x) { return PhotonValue(static_cast<std::int32_t>(x)); };
  auto widen64 = [](auto x) { return PhotonValue(static_cast<std::int64_t>(x)); };
  switch (code) {
    case 0:
    case 8: return PhotonValue(Null{});
    case 2: return mapResult(r.readByte(), [](std::uint8_t b) { return PhotonValue(b != 0); });
    case 3: return mapResult(r.readByte(), [](std::uint8_t b) { return PhotonValue(b); });
    case 4: return mapResult(r.readInt16LE(), [](std::int16_t v) { return PhotonValue(v); });
    case 5: return mapResult(r.readFloat32LE(), [](float v) { return PhotonValue(v); });
    case 6: return mapResult(r.readFloat64LE(), [](double v) { return PhotonValue(v); });
    case 7: return wrap(readStringValue(r));
    case 9: return mapResult(readCompressedInt32(r), [](std::int32_t v) { return PhotonValue(v); });
    case 10: return mapResult(readCompressedInt64(r), [](std::int64_t v) { return PhotonValue(v); });
    case 11: return mapResult(r.readByte(), widen32);
    case 12: return mapResult(r.readByte(), [](std::uint8_t b) { return PhotonValue(-static_cast<std::int32_t>(b)); });
    case 13: return mapResult(r.readUint16LE(), widen32);
    case 14:
      return mapResult(r.readUint16LE(), [](std::uint16_t v) { return PhotonValue(-static_cast<std::int32_t>(v)); });
    case 15: return mapResult(r.readByte(), widen64);
    case 16: return mapResult(r.readByte(), [](std::uint8_t b) { return PhotonValue(-static_cast<std::int64_t>(b)); });
    case 17: return mapResult(r.readUint16LE(), widen64);
    case 18:
      return mapResult(r.readUint16LE(), [](std::uint16_t v) { return PhotonValue(-static_cast<std::int64_t>(v)); });
    case 19: {
      auto type = r.readByte();
      if (!type) return pass(type);
      return wrap(readCustomPayload(r, *type));
    }
    case 27: return PhotonValue(false);
    case 28: return PhotonValue(true);
    case 29: return PhotonValue(std::int16_t{0});
    case 30: return PhotonValue(std::int32_t{0});
    case 31: return PhotonValue(std::int64_t{0});
    case 32: return PhotonValue(0.0f);
    case 33: return PhotonValue(0.0);
    case 34: return PhotonValue(std::uint8_t{0});
    case 66: return wrap(readBooleanArray(r));
    case 67: {
      auto n = readCompressedUint32(r);
      if (!n) return pass(n);
      auto bytes = r.readBytes(*n);
      if (!bytes) return pass(bytes);
      return PhotonValue(Bytes(bytes->begin(), bytes->end()));
    }
    case 68: return fixedArray<std::int16_t>(r, &reader::readInt16LE);
    case 69: return fixedArray<float>(r, &reader::readFloat32LE);
    case 70: return fixedArray<double>(r, &reader::readFloat64LE);
    case 71: return wrap(readTypedArray(r, 1, [](reader& rr) { return wrap(readStringValue(rr)); }));
    case 73: return wrap(readTypedArray(r, 1, [](reader& rr) { return wrap(readCompressedInt32(rr)); }));
    case 74: return wrap(readTypedArray(r, 1, [](reader& rr) { return wrap(readCompressedInt64(rr)); }));
    case 83: return wrap(readCustomTypeArray(r));
    default: return Fail(typeCodeNotImplemented(code));
  }
}

// --- bodies ---

namespace {

Result<ParameterTable> readParameters(reader& r, std::size_t spare) {
  auto count = r.readByte();
  if (!count) return pass(count);
  if (!r.charge(*count)) return fail(kErrTooManyValues);
  ParameterTable t;
  t.reserve(*count + spare);
  for (unsigned i = 0; i < *count; ++i) {
    auto key = r.readByte();
    if (!key) return pass(key);
    auto v = deserialize(r);
    if (!v) return pass(v);
    t.Set(*key, std::move(*v));
  }
  return t;
}

}  // namespace

Result<ParameterTable> parameterTable(reader& r) { return readParameters(r, 0); }

Result<OperationRequest> readOperationRequestBody(reader& r) {
  auto code = r.readByte();
  if (!code) return pass(code);
  auto params = parameterTable(r);
  if (!params) return pass(params);
  return OperationRequest{*code, std::move(*params)};
}

Result<OperationResponse> readOperationResponseBody(reader& r) {
  auto code = r.readByte();
  if (!code) return pass(code);
  auto returnCode = r.readInt16LE();
  if (!returnCode) return pass(returnCode);
  std::string debugMessage;
  if (r.remaining() > 0) {
    auto debug = deserialize(r);
    if (!debug) return pass(debug);
    if (auto* s = debug->get<std::string>()) debugMessage = std::move(*s);
  }
  auto params = parameterTable(r);
  if (!params) return pass(params);
  return OperationResponse{*code, *returnCode, std::move(debugMessage), std::move(*params)};
}

Result<EventData> readEventDataBody(reader& r) {
  auto code = r.readByte();
  if (!code) return pass(code);
  // Room for the code parameter that Move events (code byte 3) are given later.
  auto params = readParameters(r, *code == 3 ? 1 : 0);
  if (!params) return pass(params);
  return EventData{*code, std::move(*params)};
}

}  // namespace orv::photon
