// Errors are values: an operation that can fail returns Result<T>, whose
// error carries the short lower-case message shown to the user or logged
// ("photon: unexpected end of buffer", "pow challenge: ...").
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orv {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error: `return Fail("store: closed");`
inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }

}  // namespace orv
