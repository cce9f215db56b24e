// The solver's search on Linux: OpenSSL's SHA-256 compression function.
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "net/http_client.h"
#include "pow/pow.h"

namespace orv::pow {
namespace {

constexpr std::size_t kBlock = 64;

// The first n bits of the digest held in SHA-256's eight state words (the
// digest is their big-endian bytes), tested without serialising them.
inline bool stateHasZeroBits(const SHA_LONG* h, int n) {
  int i = 0;
  for (; n >= 32; n -= 32, ++i) {
    if (h[i] != 0) return false;
  }
  return n == 0 || (h[i] >> (32 - n)) == 0;
}

}  // namespace

// The low-level SHA-256 entry points are deprecated in OpenSSL 3 but are the
// fastest way to hash many short messages: the message is padded once and
// each attempt runs only the compression function over its blocks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Result<std::string> Solve(std::string_view key, std::string_view wanted, std::stop_token stop) {
  if (wanted.size() > static_cast<std::size_t>(kMaxDifficultyBits)) {
    return Fail("pow challenge: difficulty " + std::to_string(wanted.size()) + " too high");
  }
  const int bits = static_cast<int>(wanted.size());

  // prefix, counter, "^", key, then SHA-256 padding: 0x80, zeros, bit length.
  const std::size_t msgLen = kHashPrefix.size() + kCounterLen + 1 + key.size();
  const std::size_t blocks = (msgLen + 1 + 8 + kBlock - 1) / kBlock;
  std::vector<unsigned char> buf(blocks * kBlock, 0);
  unsigned char* p = buf.data();
  std::memcpy(p, kHashPrefix.data(), kHashPrefix.size());
  char* counter = reinterpret_cast<char*>(p + kHashPrefix.size());
  WriteCounterHex(0, counter);
  p[kHashPrefix.size() + kCounterLen] = '^';
  if (!key.empty()) std::memcpy(p + kHashPrefix.size() + kCounterLen + 1, key.data(), key.size());
  p[msgLen] = 0x80;
  const std::uint64_t bitLen = static_cast<std::uint64_t>(msgLen) * 8;
  for (int i = 0; i < 8; ++i) buf[buf.size() - 1 - i] = static_cast<unsigned char>(bitLen >> (8 * i));

  SHA256_CTX iv;
  SHA256_Init(&iv);
  SHA256_CTX ctx = iv;
  for (std::uint64_t attempt = 0;; ++attempt) {
    if ((attempt & 0x3FF) == 0 && stop.stop_requested()) {
      return Fail(ErrorKind::Cancelled, std::string(net::kCancelledError));
    }
    std::memcpy(ctx.h, iv.h, sizeof(iv.h));
    for (std::size_t b = 0; b < blocks; ++b) SHA256_Transform(&ctx, p + b * kBlock);
    if (stateHasZeroBits(ctx.h, bits)) return std::string(counter, kCounterLen);
    IncrementHexAsciiInPlace(counter);
  }
}

#pragma GCC diagnostic pop

}  // namespace orv::pow
