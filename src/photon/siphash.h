// SipHash-2-4, the keyed hash that indexes the keys of decoded tables: with
// a key drawn at random per process, a sender cannot choose table keys that
// collide in the index.
#pragma once

#include <cstdint>
#include <span>

namespace orv::photon {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

std::uint64_t SipHash24(const SipKey& key, std::span<const std::uint8_t> data);

// The process's key, drawn from the system's random source on first use.
const SipKey& ProcessSipKey();

}  // namespace orv::photon
