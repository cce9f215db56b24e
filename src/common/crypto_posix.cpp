/*
 * Computes SHA-256 and random bytes through OpenSSL's one-shot SHA256 and RAND_bytes.
 */
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/crypto.h"

namespace orv::crypto {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Result<void> RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes returns 1 only on success.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail("no random bytes available");
  return {};
}

}  // namespace orv::crypto
