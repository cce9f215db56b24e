// The solver's search on Windows: a reusable SHA-256 hash object of the
// Windows cryptography API (BCrypt), which offers no compression function of
// its own, so each attempt hashes the whole message.
#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <string>

#include "net/http_client.h"
#include "pow/pow.h"

namespace orv::pow {
namespace {

class Hasher {
 public:
  Hasher() {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_HASH_REUSABLE_FLAG))) {
      alg_ = nullptr;
      return;
    }
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
      hash_ = nullptr;
    }
  }
  ~Hasher() {
    if (hash_ != nullptr) ::BCryptDestroyHash(hash_);
    if (alg_ != nullptr) ::BCryptCloseAlgorithmProvider(alg_, 0);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  bool Ok() const { return hash_ != nullptr; }

  // The finish call resets the reusable object for the next message.
  bool hash(const std::string& msg, std::array<unsigned char, 32>& out) {
    return BCRYPT_SUCCESS(::BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(msg.data())),
                                           static_cast<ULONG>(msg.size()), 0)) &&
           BCRYPT_SUCCESS(::BCryptFinishHash(hash_, out.data(), static_cast<ULONG>(out.size()), 0));
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

Result<std::string> Solve(std::string_view key, std::string_view wanted, std::stop_token stop) {
  if (wanted.size() > static_cast<std::size_t>(kMaxDifficultyBits)) {
    return Fail("pow challenge: difficulty " + std::to_string(wanted.size()) + " too high");
  }
  const int bits = static_cast<int>(wanted.size());
  Hasher hasher;
  if (!hasher.Ok()) return Fail("pow challenge: SHA-256 is not available");

  // prefix, counter, "^", key
  std::string msg(kHashPrefix);
  msg.append(kCounterLen, '0');
  msg.push_back('^');
  msg.append(key);
  char* counter = msg.data() + kHashPrefix.size();
  WriteCounterHex(0, counter);
  std::array<unsigned char, 32> digest{};
  for (std::uint64_t attempt = 0;; ++attempt) {
    if ((attempt & 0x3FF) == 0 && stop.stop_requested()) {
      return Fail(ErrorKind::Cancelled, std::string(net::kCancelledError));
    }
    if (!hasher.hash(msg, digest)) return Fail("pow challenge: SHA-256 failed");
    if (LeadingZeroBits(digest.data(), bits)) return std::string(counter, kCounterLen);
    IncrementHexAsciiInPlace(counter);
  }
}

}  // namespace orv::pow
