// Errors are values: an operation that can fail returns Result<T>, whose
// error carries a kind, for callers that branch on what went wrong, and the
// short lower-case message shown to the user or logged ("photon: unexpected
// end of buffer", "pow challenge: ..."). Callers branch on the kind, never on
// the text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orv {

enum class ErrorKind {
  InvalidInput,  // the input is malformed or not allowed (the default)
  Cancelled,     // a stop was requested
  NotFound,      // what was asked for does not exist
  IO,            // the system failed: files, devices, sockets, the database
  Remote,        // the web service failed, refused or answered with nonsense
  PermissionDenied,  // the system refused this user the rights (to capture)
  Unavailable,       // a library the feature needs is not installed (Npcap)
};

struct Error {
  ErrorKind kind = ErrorKind::InvalidInput;
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
  const std::string& what() const { return message; }
  bool Is(ErrorKind k) const { return kind == k; }
  bool operator==(const Error&) const = default;
};

// A value or an error; a result that is ignored is a warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}  // NOLINT: implicit on purpose
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

// Shorthand for returning an error: `return Fail(ErrorKind::IO, "store: closed");`
inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> Fail(ErrorKind kind, std::string msg) {
  return std::unexpected(Error(kind, std::move(msg)));
}
// The same text under another prefix, keeping the kind.
inline std::unexpected<Error> Wrap(const Error& e, const std::string& prefix) {
  return std::unexpected(Error(e.kind, prefix + e.message));
}

}  // namespace orv
