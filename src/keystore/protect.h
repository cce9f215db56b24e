// Token protection at rest: seals secrets (the refresh token) so that only
// the same user on the same machine can read them back. The Linux form is
// AES-256-GCM under a random 256-bit key per user; the key lives in the
// Secret Service (libsecret) or, where none answers, in a key file of mode
// 0600 in the configuration folder. Sealed bytes are
//   version (1) | nonce (12) | ciphertext | tag (16)
// with a fresh random nonce each time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace orv::keystore {

// Seals and opens secrets for the current user. Safe to call from several threads.
class TokenProtector {
 public:
  virtual ~TokenProtector() = default;
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  virtual Result<std::string> Unprotect(std::string_view sealed) = 0;
};

inline constexpr std::size_t kProtectKeyBytes = 32;
inline constexpr unsigned char kProtectVersion = 1;

// One place a per-user key can live. Load reports nullopt when no key is kept
// there yet and an error when the place cannot be used (no Secret Service, a
// key file that is refused). Create stores a new random key, or returns the
// one another process created first. Implementations are thread-safe.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<std::optional<std::string>> Load() = 0;
  virtual Result<std::string> Create() = 0;
  // Where the key lives, for the user: "the desktop keyring", "the file ...".
  virtual std::string Where() const = 0;
  // Keeps the given key (one moved here from another store); fails where a
  // key cannot be taken in.
  virtual Result<void> Adopt(const std::string& key) {
    (void)key;
    return Fail(ErrorKind::IO, "token protection: " + Where() + " takes no key from elsewhere");
  }
  // Forgets the key (after it moved to another store).
  virtual Result<void> Remove() { return Fail(ErrorKind::IO, "token protection: " + Where() + " keeps its key"); }
};

// The key in a file: a regular file owned by the user, mode 0600, exactly
// 32 bytes. Anything else is refused (never repaired or replaced). Created
// atomically: written to a private temporary file, then linked into place.
class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::string path);
  Result<std::optional<std::string>> Load() override;
  Result<std::string> Create() override;
  std::string Where() const override { return "the file " + path_; }
  Result<void> Remove() override;

 private:
  std::string path_;
};

// The key in the Secret Service of the session bus (libsecret), under the
// given attribute value. Every call gives up after `timeout` when nothing
// answers (no session bus, no keyring, a keyring waiting on a prompt).
class SecretServiceKeyStore final : public KeyStore {
 public:
  explicit SecretServiceKeyStore(std::string account = "refresh-token-key",
                                 std::chrono::milliseconds timeout = std::chrono::seconds(1));
  Result<std::optional<std::string>> Load() override;
  Result<std::string> Create() override;
  std::string Where() const override { return "the desktop keyring"; }
  Result<void> Adopt(const std::string& key) override;

 private:
  Result<void> store(const std::string& key);

  std::string account_;
  std::chrono::milliseconds timeout_;
};

// AES-256-GCM under the first usable key store. Protect uses the key of the
// first store that answers (creating it there if none exists yet); Unprotect
// tries the keys of every store that has one, so a token sealed under the
// key file still opens once the Secret Service is back. When the first store
// answers and holds no key while a later one (the key file) does, that key
// moves: the first store adopts it and the later one forgets it, so tokens
// sealed under it keep opening. A key once read is kept in memory for the
// life of the protector. The first Protect logs where the key is kept.
class AesGcmProtector final : public TokenProtector {
 public:
  explicit AesGcmProtector(std::vector<std::unique_ptr<KeyStore>> stores);
  Result<std::string> Protect(std::string_view plain) override;
  Result<std::string> Unprotect(std::string_view sealed) override;
  // Where the lines about the key go (the application's log); call before use.
  void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

 private:
  struct Slot {
    std::unique_ptr<KeyStore> store;
    std::optional<std::string> key;  // guarded by mu_ (unchecked, a nested record): cached once read or created
  };
  Result<std::string> keyFor(std::size_t index, bool create);
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  Mutex mu_;  // guards the cached keys and logged_; never held while a store is asked
  std::vector<Slot> slots_;
  bool logged_ GUARDED_BY(mu_) = false;  // where the key is kept was logged
  std::function<void(const std::string&)> log_;
};

// A protector of the current user whose key file (Linux) lies in
// `configFolder`; `log` receives where the key is kept.
std::unique_ptr<TokenProtector> NewUserProtector(const std::string& configFolder,
                                                 std::function<void(const std::string&)> log);

// Standard Base64 with padding, and its inverse (nullopt on malformed text).
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orv::keystore
