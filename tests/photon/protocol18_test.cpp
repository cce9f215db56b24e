#include "photon/protocol18.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "photon/siphash.h"
#include "photon/wire.h"

namespace orv::photon {
namespace {

using wire::W;

Result<PhotonValue> decode(const W& w, std::size_t* consumed = nullptr) {
  Reader r(w.span());
  auto v = Deserialize(r);
  if (consumed != nullptr) *consumed = r.Position();
  return v;
}

ValueList list(std::initializer_list<PhotonValue> vs) { return ValueList(vs); }

Table table(std::initializer_list<std::pair<PhotonValue, PhotonValue>> es) {
  Table t;
  for (const auto& e : es) t.entries.push_back(e);
  return t;
}

struct TypeCase {
  const char* name;
  W bytes;  // type code, then the value
  PhotonValue want;
};

TEST(Protocol18, DecodesEveryTypeCode) {
  ParameterTable nestedParams;
  nestedParams.Set(1, PhotonValue(std::int32_t{5}));
  const std::vector<TypeCase> cases = {
      {"unknown", W{0}, Null{}},
      {"null", W{8}, Null{}},
      {"bool nonzero", W{2, 7}, true},
      {"bool zero", W{2, 0}, false},
      {"byte", W{3, 200}, std::uint8_t{200}},
      {"short", W{4}.le16(0xFFFE), std::int16_t{-2}},
      {"float", W{5}.f32(1.5f), 1.5f},
      {"double", W{6}.f64(-2.25), -2.25},
      {"string", W{7}.str("héllo"), std::string("héllo")},
      {"empty string", W{7, 0}, std::string()},
      {"compressed int", W{9}.zigzag(-300), std::int32_t{-300}},
      {"compressed long", W{10}.zigzag(-5'000'000'000LL), std::int64_t{-5'000'000'000LL}},
      {"int1", W{11, 5}, std::int32_t{5}},
      {"int1 negative", W{12, 5}, std::int32_t{-5}},
      {"int2", W{13, 0x01, 0x02}, std::int32_t{513}},
      {"int2 negative", W{14, 0x01, 0x02}, std::int32_t{-513}},
      {"long1", W{15, 9}, std::int64_t{9}},
      {"long1 negative", W{16, 9}, std::int64_t{-9}},
      {"long2", W{17, 0xFF, 0xFF}, std::int64_t{65535}},
      {"long2 negative", W{18, 0xFF, 0xFF}, std::int64_t{-65535}},
      {"custom", W{19, 42, 2, 0xAA, 0xBB}, CustomData{42, {0xAA, 0xBB}}},
      {"bool false", W{27}, false},
      {"bool true", W{28}, true},
      {"short zero", W{29}, std::int16_t{0}},
      {"int zero", W{30}, std::int32_t{0}},
      {"long zero", W{31}, std::int64_t{0}},
      {"float zero", W{32}, 0.0f},
      {"double zero", W{33}, 0.0},
      {"byte zero", W{34}, std::uint8_t{0}},
      {"boolean array", W{66, 10, 0x01, 0x02}, BoolList{true, false, false, false, false, false, false, false, false, true}},
      {"byte array", W{67, 3, 1, 2, 3}, Bytes{1, 2, 3}},
      {"empty byte array", W{67, 0}, Bytes{}},
      {"short array", W{68, 2}.le16(7).le16(0x8000), list({std::int16_t{7}, std::int16_t{-32768}})},
      {"float array", W{69, 1}.f32(0.5f), list({0.5f})},
      {"double array", W{70, 1}.f64(3.0), list({3.0})},
      {"string array", W{71, 2}.str("a").str(""), list({std::string("a"), std::string()})},
      {"compressed int array", W{73, 2}.zigzag(-1).zigzag(64), list({std::int32_t{-1}, std::int32_t{64}})},
      {"compressed long array", W{74, 1}.zigzag(1LL << 40), list({std::int64_t{1LL << 40}})},
      {"object array", W{23, 2}.add(wire::tInt(1)).add(wire::tString("x")), list({std::int32_t{1}, std::string("x")})},
      {"array", W{64, 2}.add(wire::tByte(1)).add(wire::tNull()), list({std::uint8_t{1}, Null{}})},
      {"custom type array", W{83, 2, 7, 1, 0xAA, 0}, CustomList{{7, {0xAA}}, {7, {}}}},
      {"hashtable", W{21, 2}.add(wire::tByte(1)).add(wire::tString("one")).add(wire::tString("k")).add(wire::tInt(2)),
       table({{std::uint8_t{1}, std::string("one")}, {std::string("k"), std::int32_t{2}}})},
      {"hashtable array", W{85, 2, 1}.add(wire::tByte(1)).add(wire::tByte(2)).u8(0),
       list({table({{std::uint8_t{1}, std::uint8_t{2}}}), Table{}})},
      {"dictionary typed", W{20, 7, 11, 2}.str("a").u8(1).str("b").u8(2),
       table({{std::string("a"), std::int32_t{1}}, {std::string("b"), std::int32_t{2}}})},
      {"dictionary untyped", W{20, 0, 0, 1}.add(wire::tShort(3)).add(wire::tFloat(1.0f)),
       table({{std::int16_t{3}, 1.0f}})},
      {"dictionary array", W{84, 3, 7, 2, 1, 4}.str("x").u8(0),
       TableList{table({{std::uint8_t{4}, std::string("x")}}), Table{}}},
      {"nested request", W{24, 9}.add(wire::params({{1, wire::tInt(5)}})), Box<OperationRequest>(OperationRequest{9, nestedParams})},
      {"nested response", W{25, 9}.le16(0xFFFF).add(wire::tString("dbg")).add(wire::params({{1, wire::tInt(5)}})),
       Box<OperationResponse>(OperationResponse{9, -1, "dbg", nestedParams})},
      {"nested event", W{26, 200}.add(wire::params({{1, wire::tInt(5)}})), Box<EventData>(EventData{200, nestedParams})},
      {"custom compact 0x85", W{0x85, 1, 9}, CustomData{5, {9}}},
      {"custom compact 128", W{128, 0}, CustomData{0, {}}},
      {"custom compact 228", W{228, 0}, CustomData{100, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t consumed = 0;
    auto v = decode(c.bytes, &consumed);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->ValueKind(), c.want.ValueKind());
    EXPECT_TRUE(*v == c.want);
    EXPECT_EQ(consumed, c.bytes.size());
  }
}

TEST(Protocol18, CompressedIntegers) {
  struct U32Case { W bytes; std::uint32_t want; };
  for (const auto& c : std::vector<U32Case>{{W{0}, 0},
                                            {W{0x7F}, 127},
                                            {W{0x80, 0x01}, 128},
                                            {W{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295u},
                                            {W{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 4294967295u}}) {  // bits past 31 drop
    Reader r(c.bytes.span());
    auto v = ReadCompressedUint32(r);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(r.Position(), c.bytes.size());
  }
  {
    W w{0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    Reader r(w.span());
    auto v = ReadCompressedUint32(r);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "photon: compressed uint32 too long");
  }
  {
    W w{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    Reader r(w.span());
    auto v = ReadCompressedUint64(r);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, ~std::uint64_t{0});
  }
  {
    W w{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    Reader r(w.span());
    auto v = ReadCompressedUint64(r);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "photon: compressed uint64 too long");
  }
  const std::int32_t zz[] = {0, -1, 1, -2, 2};
  for (std::uint8_t u = 0; u < 5; ++u) {
    W w{u};
    Reader r(w.span());
    EXPECT_EQ(*ReadCompressedInt32(r), zz[u]);
    Reader r64(w.span());
    EXPECT_EQ(*ReadCompressedInt64(r64), zz[u]);
  }
  W extremes = W{}.zigzag(INT32_MIN).zigzag(INT64_MIN);
  Reader r(extremes.span());
  EXPECT_EQ(*ReadCompressedInt32(r), INT32_MIN);
  EXPECT_EQ(*ReadCompressedInt64(r), INT64_MIN);
}

TEST(Protocol18, TruncatedValuesFailWithEndOfBuffer) {
  const std::vector<std::pair<const char*, W>> cases = {
      {"empty", W{}},
      {"bool", W{2}},
      {"short", W{4, 1}},
      {"float", W{5, 0, 0, 0}},
      {"double", W{6, 0, 0, 0, 0, 0, 0, 0}},
      {"string bytes", W{7, 5, 'a', 'b'}},
      {"string length", W{7, 0x80}},
      {"int2", W{13, 1}},
      {"custom type byte", W{19}},
      {"custom payload", W{19, 1, 3, 0}},
      {"boolean array bits", W{66, 9, 0xFF}},
      {"byte array", W{67, 4, 1, 2, 3}},
      {"short array", W{68, 2, 1, 0, 1}},
      {"double array count", W{70, 1, 0, 0, 0, 0}},
      {"string array", W{71, 2, 1, 'a'}},
      {"object array element", W{23, 2, 30}},
      {"hashtable value", W{21, 1, 30}},
      {"dictionary header", W{20, 7}},
      {"dictionary array-of-array header", W{20, 7, 64, 64}},
      {"dictionary element", W{20, 7, 7, 1, 1, 'a'}},
      {"dictionary array", W{84, 0, 0, 2, 0}},
      {"custom type array type byte", W{83, 0}},
      {"nested event", W{26, 1, 1, 0}},
      {"compact custom", W{130, 2, 1}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto v = decode(bytes);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "photon: unexpected end of buffer");
  }
}

TEST(Protocol18, UnknownTypeCodesFail) {
  for (int code : {1, 22, 35, 50, 63, 65, 72, 75, 80, 82, 86, 100, 127, 229, 255}) {
    auto v = decode(W{static_cast<std::uint8_t>(code), 0, 0, 0});
    ASSERT_FALSE(v.has_value()) << code;
    EXPECT_EQ(v.error().message, "photon: type code " + std::to_string(code) + " not implemented");
  }
}

TEST(Protocol18, CountsAreCheckedAgainstRemainingBytesBeforeReserving) {
  // Each claims about four billion elements in a handful of bytes; a decoder
  // that reserves first runs out of memory.
  const std::vector<std::pair<const char*, W>> cases = {
      {"object array", W{23, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 30, 30}},
      {"array", W{64, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 30}},
      {"string array", W{71, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}},
      {"compressed int array", W{73, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}},
      {"short array count*2", W{68, 3, 0, 0, 0, 0, 0}},
      {"double array count*8", W{70, 2}.f64(1.0).u8(0)},
      {"boolean array", W{66, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}},
      {"hashtable", W{21, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 30, 30}},
      {"dictionary", W{20, 28, 28, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"dictionary array", W{84, 3, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}},
      {"custom type array", W{83, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 0}},
      {"hashtable array", W{85, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto v = decode(bytes);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "photon: unexpected end of buffer");
  }
}

// n elements of one byte each after the type code and count: int zero for
// the typed forms, no payload for the custom type array's empty payloads.
W manyOneByteValues(std::uint8_t code, std::size_t n) {
  W w{code};
  w.varint(n);
  if (code == 83) w.u8(1);  // the custom type code
  for (std::size_t i = 0; i < n; ++i) w.u8(code == 83 || code == 71 || code == 73 ? 0 : 30);
  return w;
}

TEST(Protocol18, DecodedValuesPerMessageAreBudgeted) {
  // One-byte elements would turn a 4 MiB message into some 240 MB of values;
  // every list, table and parameter is charged against one budget per message.
  const std::size_t budget = Reader::kMaxValues;
  for (std::uint8_t code : {23, 64, 71, 73, 83}) {
    SCOPED_TRACE(static_cast<int>(code));
    EXPECT_TRUE(decode(manyOneByteValues(code, budget)).has_value());
    auto over = decode(manyOneByteValues(code, budget + 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, kErrTooManyValues);
  }
  // A table costs two values per entry.
  W table{21};
  table.varint(budget / 2 + 1);
  for (std::size_t i = 0; i <= budget / 2; ++i) table.u8(30).u8(30);
  auto t = decode(table);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, kErrTooManyValues);

  // Values in separate lists of one message add up.
  W twoLists = W{23, 2}.add(manyOneByteValues(23, budget / 2)).add(manyOneByteValues(23, budget / 2));
  auto both = decode(twoLists);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message, kErrTooManyValues);

  // Each message (each reader) has a budget of its own.
  const W full = manyOneByteValues(23, budget - 1);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(decode(full).has_value());
}

W nestedLists(int depth) {
  W w;
  for (int i = 0; i < depth; ++i) w.raw({23, 1});
  return w.add(wire::tInt(1));
}

TEST(Protocol18, NestingIsBounded) {
  EXPECT_TRUE(decode(nestedLists(32)).has_value());
  auto deep = decode(nestedLists(33));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "photon: nesting too deep");

  // Mixed containers count too: hashtables holding nested events holding lists.
  W mixed;
  for (int i = 0; i < 11; ++i) mixed.raw({21, 1, 3, 0}).raw({26, 1, 1, 0}).raw({64, 1});
  mixed.add(wire::tNull());
  auto v = decode(mixed);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "photon: nesting too deep");

  // A hostile datagram of nothing but list headers fails, it does not crash.
  W hostile;
  for (int i = 0; i < 30000; ++i) hostile.raw({23, 1});
  EXPECT_FALSE(decode(hostile).has_value());
}

TEST(Protocol18, HashtableKeys) {
  // A null key's value is consumed and dropped; the next entry still reads.
  auto v = decode(W{21, 2}.add(wire::tNull()).add(wire::tString("dropped")).add(wire::tByte(1)).add(wire::tInt(7)));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(*v == PhotonValue(table({{std::uint8_t{1}, std::int32_t{7}}})));

  // A repeated key overwrites; keys compare by kind and content, lists included.
  W w{21, 5};
  w.add(wire::tByte(1)).add(wire::tInt(1));
  w.add(W{4}.le16(1)).add(wire::tInt(2));  // int16 1 is a different key from uint8 1
  w.add(W{67, 2, 9, 9}).add(wire::tInt(3));
  w.add(W{23, 1}.add(wire::tString("k"))).add(wire::tInt(4));
  w.add(W{67, 2, 9, 9}).add(wire::tInt(5));
  v = decode(w);
  ASSERT_TRUE(v.has_value());
  const Table& t = *v->Get<Table>();
  ASSERT_EQ(t.entries.size(), 4u);
  EXPECT_EQ(*t.Find(Bytes{9, 9})->Get<std::int32_t>(), 5);
  EXPECT_EQ(*t.Find(std::int16_t{1})->Get<std::int32_t>(), 2);
  EXPECT_EQ(*t.Find(list({std::string("k")}))->Get<std::int32_t>(), 4);
}

TEST(Protocol18, LargeTablesKeepTheOverwriteRule) {
  // 60,000 entries over 1,000 distinct keys of mixed kinds, checked against a
  // reference map; the last value of each key wins.
  constexpr int kEntries = 60000;
  W w{21};
  w.varint(kEntries);
  std::map<int, int> want;
  for (int i = 0; i < kEntries; ++i) {
    const int key = (i * 7919) % 1000;
    if (key % 2 == 0) w.add(wire::tInt(key)); else w.add(wire::tString(std::to_string(key)));
    w.add(wire::tInt(i));
    want[key] = i;
  }
  auto v = decode(w);
  ASSERT_TRUE(v.has_value());
  const Table& t = *v->Get<Table>();
  ASSERT_EQ(t.entries.size(), want.size());
  for (const auto& [key, value] : want) {
    const PhotonValue k = key % 2 == 0 ? PhotonValue(std::int32_t{key}) : PhotonValue(std::to_string(key));
    const PhotonValue* got = t.Find(k);
    ASSERT_NE(got, nullptr) << key;
    EXPECT_EQ(*got->Get<std::int32_t>(), value);
  }

  // All-distinct and all-identical hostile tables decode.
  W distinct{21}, same{21};
  distinct.varint(kEntries);
  same.varint(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    distinct.add(wire::tInt(i)).add(W{30});
    same.add(W{33}).add(W{30});
  }
  EXPECT_EQ(decode(distinct)->Get<Table>()->entries.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(decode(same)->Get<Table>()->entries.size(), 1u);
}

TEST(Protocol18, KeyHashAgreesWithEquality) {
  EXPECT_EQ(HashValue(0.0), HashValue(-0.0));
  EXPECT_EQ(HashValue(0.0f), HashValue(-0.0f));
  EXPECT_NE(HashValue(std::int32_t{1}), HashValue(std::int64_t{1}));
  const PhotonValue a(table({{std::uint8_t{1}, std::string("x")}, {std::string("y"), 2.0}}));
  const PhotonValue b(table({{std::string("y"), 2.0}, {std::uint8_t{1}, std::string("x")}}));
  ASSERT_TRUE(a == b);
  EXPECT_EQ(HashValue(a), HashValue(b));
  // Large tables with table keys in different order still merge.
  W w{21};
  w.varint(40);
  for (int i = 0; i < 20; ++i) w.add(wire::tInt(i)).add(W{30});
  w.add(W{21, 2}.add(wire::tByte(1)).add(wire::tByte(2)).add(wire::tByte(3)).add(wire::tByte(4))).add(wire::tInt(1));
  for (int i = 20; i < 38; ++i) w.add(wire::tInt(i)).add(W{30});
  w.add(W{21, 2}.add(wire::tByte(3)).add(wire::tByte(4)).add(wire::tByte(1)).add(wire::tByte(2))).add(wire::tInt(2));
  auto v = decode(w);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Get<Table>()->entries.size(), 39u);
  EXPECT_EQ(*v->Get<Table>()->Find(table({{std::uint8_t{1}, std::uint8_t{2}}, {std::uint8_t{3}, std::uint8_t{4}}}))
                 ->Get<std::int32_t>(),
            2);
}

TEST(Protocol18, SipHashReferenceVectors) {
  // The reference key 00..0f; messages 00, 01, ... of length 0, 8 and 15.
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::vector<std::uint8_t> msg;
  for (std::uint8_t i = 0; i < 15; ++i) msg.push_back(i);
  EXPECT_EQ(SipHash24(key, std::span(msg).first(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(SipHash24(key, std::span(msg).first(8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(SipHash24(key, std::span(msg)), 0xa129ca6149be45e5ULL);
}

// The key hash of an int64 before it was keyed: a fixed mixer, the same in
// every process, so anyone could compute keys that collide in the index.
std::uint64_t unkeyedMix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}
std::uint64_t unkeyedInt64Hash(std::int64_t v) {
  return unkeyedMix(5 ^ (unkeyedMix(static_cast<std::uint64_t>(v)) + 0x9e3779b97f4a7c15ULL));
}

// n int64 keys whose hash falls on slot 0 of an index of 4,096 slots (and so
// of every smaller one), found by trying keys in turn.
std::vector<std::int64_t> collidingKeys(std::size_t n, auto hash) {
  std::vector<std::int64_t> keys;
  for (std::int64_t k = 1; keys.size() < n; ++k) {
    if ((hash(k) & 4095) == 0) keys.push_back(k);
  }
  return keys;
}

W hashtableOf(const std::vector<std::int64_t>& keys) {
  W w{21};
  w.varint(keys.size());
  for (auto k : keys) w.add(W{10}.zigzag(k)).add(W{30});
  return w;
}

TEST(Protocol18, TableKeysCraftedAgainstAFixedHashDoNotCollide) {
  const auto keys = collidingKeys(2000, unkeyedInt64Hash);
  const W w = hashtableOf(keys);
  Reader r(w.span());
  auto v = Deserialize(r);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(v->Get<Table>()->entries.size(), keys.size());
  // Unkeyed, these keys cost about 2,000,000 probes (2,000^2 / 2).
  EXPECT_LT(r.Probes(), 8 * keys.size());
}

TEST(Protocol18, CollidingTableKeysCostBoundedWork) {
  // Keys that collide under this process's own key, as if it had leaked: the
  // table is refused once its probes pass the budget, long before the
  // 80,000 probes that inserting them all would take.
  const auto keys = collidingKeys(400, [](std::int64_t k) { return HashValue(PhotonValue(k)); });
  const W w = hashtableOf(keys);
  Reader r(w.span());
  auto v = Deserialize(r);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, kErrKeyCollisions);
  EXPECT_LT(r.Probes(), 10'000u);
}

TEST(Protocol18, DictionaryHeader) {
  // Value type 64 followed by 64, 7: the array types are skipped and every
  // value carries its own type code.
  auto v = decode(W{20, 3, 64, 64, 7, 2, 1}.add(W{64, 1}.add(wire::tInt(5))).u8(2).add(wire::tString("s")));
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_TRUE(*v == PhotonValue(table({{std::uint8_t{1}, list({std::int32_t{5}})}, {std::uint8_t{2}, std::string("s")}})));

  // Typed null keys are dropped like hashtable null keys.
  v = decode(W{20, 0, 3, 2, 8, 1, 3, 1, 2});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(*v == PhotonValue(table({{std::uint8_t{1}, std::uint8_t{2}}})));
}

// A dictionary whose values are dictionaries (or dictionary arrays), as
// Photon's writer sends it: the outer header is followed at once by the inner
// one (recursively), then every value repeats its own header before its count.
TEST(Protocol18, DictionariesOfDictionaries) {
  const PhotonValue one{std::uint8_t{1}}, two{std::uint8_t{2}}, three{std::uint8_t{3}};
  const std::vector<TypeCase> cases = {
      // Dictionary<byte, Dictionary<byte, int>> {1: {2: 3}}
      {"typed", W{0x14, 0x03, 0x14, 0x03, 0x09, 0x01, 0x01, 0x03, 0x09, 0x01, 0x02, 0x06},
       table({{one, table({{two, std::int32_t{3}}})}})},
      // Dictionary<string, Dictionary<object, object>> {"a": {"k": 7}}
      {"untyped inner", W{0x14, 0x07, 0x14, 0x00, 0x00, 0x01}.str("a").raw({0x00, 0x00, 0x01}).add(wire::tString("k"))
                            .raw({0x0b, 0x07}),
       table({{std::string("a"), table({{std::string("k"), std::int32_t{7}}})}})},
      // Three levels: Dictionary<byte, Dictionary<byte, Dictionary<byte, byte>>> {1: {2: {3: 1}}}
      {"three levels", W{0x14, 0x03, 0x14, 0x03, 0x14, 0x03, 0x03, 0x01, 0x01, 0x03, 0x14, 0x03, 0x03, 0x01, 0x02,
                         0x03, 0x03, 0x01, 0x03, 0x01},
       table({{one, table({{two, table({{three, one}})}})}})},
      // Inner values of an array type: the inner header's run of 64s, then typed values.
      {"nested array", W{0x14, 0x03, 0x14, 0x03, 0x40, 0x40, 0x09, 0x01, 0x01, 0x03, 0x40, 0x40, 0x09, 0x01, 0x02,
                         0x40, 0x01, 0x40, 0x01, 0x09, 0x0A},
       table({{one, table({{two, list({list({std::int32_t{5}})})}})}})},
      // Two values, so that the second is read where the first one ended.
      {"two values", W{0x14, 0x03, 0x14, 0x03, 0x03, 0x02, 0x01, 0x03, 0x03, 0x01, 0x02, 0x03, 0x02, 0x03, 0x03, 0x00},
       table({{one, table({{two, three}})}, {two, Table{}}})},
      // A dictionary array (84) of Dictionary<byte, Dictionary<byte, byte>>: [{1: {2: 3}}]
      {"dictionary array", W{0x54, 0x03, 0x14, 0x03, 0x03, 0x01, 0x01, 0x01, 0x03, 0x03, 0x01, 0x02, 0x03},
       TableList{table({{one, table({{two, three}})}})}},
      // Values that are dictionary arrays: Dictionary<byte, Dictionary<byte, byte>[]> {1: [{2: 3}]}
      {"values of dictionary arrays", W{0x14, 0x03, 0x54, 0x03, 0x03, 0x01, 0x01, 0x03, 0x03, 0x01, 0x01, 0x02, 0x03},
       table({{one, TableList{table({{two, three}})}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t consumed = 0;
    auto v = decode(c.bytes, &consumed);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_TRUE(*v == c.want) << "decoded as another value";
    EXPECT_EQ(consumed, c.bytes.size());
  }

  // A header cut inside the inner header fails as any short read does, and
  // headers nested without end stop at the nesting limit.
  auto cut = decode(W{0x14, 0x03, 0x14, 0x03});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "photon: unexpected end of buffer");
  W deep{0x14};
  for (int i = 0; i < 2000; ++i) deep.raw({0x03, 0x14});
  auto tooDeep = decode(deep.raw({0x03, 0x03, 0x00}));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message, "photon: nesting too deep");
}

TEST(Protocol18, Bodies) {
  {  // A repeated parameter key overwrites; a null parameter is present.
    W w = wire::eventBody(1, W{3, 5}.add(wire::tInt(1)).u8(9).add(wire::tNull()).u8(5).add(wire::tInt(2)));
    Reader r(w.span());
    auto e = ReadEventDataBody(r);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, 1);
    EXPECT_EQ(e->params.size(), 2u);
    EXPECT_EQ(*e->params.Get(5).Get<std::int32_t>(), 2);
    EXPECT_TRUE(e->params.Has(9));
    EXPECT_TRUE(e->params.Get(9).IsNull());
  }
  {  // One bad type code anywhere fails the whole body.
    W w = wire::requestBody(2, W{2}.u8(1).add(wire::tInt(1)).u8(2).u8(1));
    Reader r(w.span());
    auto req = ReadOperationRequestBody(r);
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().message, "photon: type code 1 not implemented");
  }
  struct ResponseCase {
    const char* name;
    W body;
    std::string wantDebug;
  };
  for (const auto& c : std::vector<ResponseCase>{
           {"null debug", wire::responseBody(81, -3, wire::tNull(), wire::params({{253, wire::tShort(81)}})), ""},
           {"string debug", wire::responseBody(81, -3, wire::tString("oops"), wire::params({{253, wire::tShort(81)}})), "oops"},
           {"int debug", wire::responseBody(81, -3, wire::tInt(4), wire::params({{253, wire::tShort(81)}})), ""}}) {
    SCOPED_TRACE(c.name);
    Reader r(c.body.span());
    auto resp = ReadOperationResponseBody(r);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->code, 81);
    EXPECT_EQ(resp->returnCode, -3);
    EXPECT_EQ(resp->debugMessage, c.wantDebug);
    EXPECT_EQ(*resp->params.Get(253).Get<std::int16_t>(), 81);
  }
  {  // Ends right after the return code: the parameter count is missing.
    W w{81, 0, 0};
    Reader r(w.span());
    auto resp = ReadOperationResponseBody(r);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message, "photon: unexpected end of buffer");
  }
  {  // Empty parameter table.
    W w{7, 0};
    Reader r(w.span());
    auto req = ReadOperationRequestBody(r);
    ASSERT_TRUE(req.has_value());
    EXPECT_TRUE(req->params.empty());
  }
}

// A table decoded over the previous message (the parser's way, with a pool)
// must hold exactly what a fresh decode of the same body gives, whatever the
// two messages had: keys gone, added, reordered or repeated, lists turned
// into strings and back, longer and shorter lists, scalars of other kinds,
// nulls, nested tables, and a body that failed half-way.
TEST(Protocol18, BodiesDecodedOverThePreviousMessageMatchFreshOnes) {
  auto longs = [](std::initializer_list<std::int64_t> xs) {
    W w{74};
    w.varint(xs.size());
    for (auto x : xs) w.zigzag(x);
    return w;
  };
  auto floats = [](std::initializer_list<float> xs) {
    W w{69};
    w.varint(xs.size());
    for (auto x : xs) w.f32(x);
    return w;
  };
  auto strings = [](std::initializer_list<std::string_view> xs) {
    W w{71};
    w.varint(xs.size());
    for (auto x : xs) w.str(x);
    return w;
  };
  auto objects = [](std::initializer_list<W> xs) {
    W w{23};
    w.varint(xs.size());
    for (const auto& x : xs) w.add(x);
    return w;
  };
  const W hashtable = W{21}.varint(1).add(wire::tInt(1)).add(wire::tString("one"));
  const std::vector<W> bodies{
      wire::eventBody(1, wire::params({{0, wire::tInt(7)}, {2, floats({1.5f, -2, 3})}, {6, longs({9, 10, 11})}})),
      wire::eventBody(1, wire::params({{0, wire::tInt(8)}, {2, floats({4})}, {6, longs({12, 13, 14, 15, 16})}})),
      wire::eventBody(1, wire::params({{6, wire::tString("now a string")}, {2, strings({"a", "bb"})}, {0, wire::tFloat(1)}})),
      wire::eventBody(1, wire::params({{2, longs({1, 2})}, {6, floats({})}, {9, wire::tNull()}})),
      wire::eventBody(1, wire::params({{2, objects({wire::tString("x"), wire::tInt(1), hashtable})}, {5, wire::tShort(3)}})),
      wire::eventBody(1, wire::params({{2, floats({5, 6})}, {5, hashtable}, {2, wire::tInt(4)}, {5, wire::tNull()}})),
      wire::eventBody(1, W{3}.u8(2).add(longs({1, 2, 3})).u8(6).u8(1)),  // fails on type code 1
      wire::eventBody(1, wire::params({{2, longs({4})}, {0, wire::tByte(1)}})),
      wire::eventBody(1, wire::params({})),
      wire::eventBody(1, wire::params({{6, objects({wire::tString("y")})}, {7, wire::tBytes(std::vector<std::uint8_t>{1, 2})}})),
      wire::eventBody(1, wire::params({{6, longs({1})}, {7, wire::tString("z")}})),
      // Object arrays decoded over object arrays: longer, shorter, other
      // element kinds, nested lists and tables, and one that fails half-way.
      wire::eventBody(1, wire::params({{2, objects({wire::tFloat(1.5f), wire::tFloat(-2), wire::tFloat(3)})},
                                       {6, objects({wire::tInt(9), wire::tInt(10), wire::tInt(11)})}})),
      wire::eventBody(1, wire::params({{2, objects({wire::tFloat(4)})},
                                       {6, objects({wire::tInt(12), wire::tShort(13), wire::tString("s"), wire::tNull(),
                                                    wire::tByte(16)})}})),
      wire::eventBody(1, wire::params({{2, objects({objects({wire::tString("n"), wire::tInt(1)}), wire::tNull(),
                                                    wire::tFloat(2)})},
                                       {6, objects({})}})),
      wire::eventBody(1, wire::params({{2, objects({wire::tFloat(5), objects({wire::tInt(2)}), hashtable,
                                                    wire::tString("a string long enough to be on the heap")})},
                                       {6, objects({wire::tInt(1), wire::tInt(2)})}})),
      wire::eventBody(1, W{2}.u8(2).add(objects({wire::tFloat(1), wire::tFloat(2)})).u8(6).add(W{23}.varint(3).add(wire::tInt(1)).u8(1))),
      wire::eventBody(1, wire::params({{2, objects({wire::tInt(7), wire::tInt(8), wire::tInt(9), wire::tInt(10)})},
                                       {6, objects({wire::tFloat(0.5f)})}})),
  };
  ValuePool pool;
  ParameterTable reused;
  std::string debug;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", body " + std::to_string(i));
      Reader fresh(bodies[i].span());
      auto want = ReadEventDataBody(fresh);
      Reader over(bodies[i].span());
      auto got = ReadBodyInto(over, kBodyEvent, reused, debug, &pool);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) continue;
      EXPECT_EQ(over.Position(), fresh.Position());
      EXPECT_TRUE(reused.Entries() == want->params.Entries());  // the same values in the same order
    }
  }
}

}  // namespace
}  // namespace orv::photon
