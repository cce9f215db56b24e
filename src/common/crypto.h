// The cryptographic primitives the program uses outside token protection:
// SHA-256 and the system's random bytes. OpenSSL on Linux, the Windows
// cryptography API (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace orv::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

// Fills out from the system's cryptographic random source.
[[nodiscard]] Result<void> RandomBytes(std::span<std::uint8_t> out);

}  // namespace orv::crypto
