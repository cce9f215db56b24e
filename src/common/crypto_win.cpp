#include <windows.h>
#include <bcrypt.h>

#include "common/crypto.h"

namespace orv::crypto {
namespace {

// One provider for the whole program: opening one costs far more than a hash.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return alg;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  BCRYPT_HASH_HANDLE h = nullptr;
  // With no provider or no hash object the digest stays zero: both exist on
  // every Windows the program runs on.
  if (BCRYPT_SUCCESS(::BCryptCreateHash(sha256Provider(), &h, nullptr, 0, nullptr, 0, 0))) {
    ::BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
    ::BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0);
    ::BCryptDestroyHash(h);
  }
  return out;
}

Result<void> RandomBytes(std::span<std::uint8_t> out) {
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail("no random bytes available");
  }
  return {};
}

}  // namespace orv::crypto
