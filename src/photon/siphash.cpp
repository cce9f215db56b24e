/*
 * Hashes bytes with SipHash-2-4 under a 128-bit key and keeps one key per process: each full
 * eight-byte block gets two rounds, the tail and length form a last block, and four rounds finish.
 */
#include "photon/siphash.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <random>

namespace orv::photon {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// Reads eight bytes as little-endian on any host: byte 0 ends up lowest.
std::uint64_t load64LE(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Two draws per half when random_device works; if it throws, the time and a stack address are used
// instead.
SipKey drawKey() {
  SipKey k;
  try {
    std::random_device rd;
    k.k0 = (std::uint64_t{rd()} << 32) ^ rd();
    k.k1 = (std::uint64_t{rd()} << 32) ^ rd();
  } catch (...) {
    // No random source: the time and this process's address layout still
    // differ from one run to the next.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto a = reinterpret_cast<std::uintptr_t>(&k);
    k.k0 = t ^ 0x736f6d6570736575ULL;
    k.k1 = (static_cast<std::uint64_t>(a) * 0x9e3779b97f4a7c15ULL) ^ t;
  }
  return k;
}

}  // namespace

std::uint64_t SipHash24(const SipKey& key, std::span<const std::uint8_t> data) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  const std::size_t n = data.size();
  const std::uint8_t* p = data.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load64LE(p + i));
  // Length mod 256 goes in the top byte and the tail below it: 11 bytes give one full block, then
  // 11<<56 plus bytes 8 to 10.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
  s.compress(last);
  s.v2 ^= 0xFF;
  for (int r = 0; r < 4; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const SipKey& ProcessSipKey() {
  // A function-local static, so the key is drawn once, on the first call, even from several
  // threads.
  static const SipKey key = drawKey();
  return key;
}

}  // namespace orv::photon
