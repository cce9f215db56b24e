/*
 * Seals secrets with AES-256-GCM into version | nonce | ciphertext | tag and keeps the per-user
 * key in an ordered list of key stores. FileKeyStore loads a key file only after checking type,
 * owner, mode and size, and creates one through a temporary file moved into place without
 * replacing. AesGcmProtector asks its stores in order through keyFor, which returns a cached key
 * or loads, moves in from a later store, or creates one, then caches it under mu_. Protect seals
 * with the first store that yields a key; Unprotect tries every store's key without creating any.
 */
#include "keystore/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>


namespace orv::keystore {
namespace {

// Twelve bytes is the IV length GCM handles directly; with the 16-byte tag and version byte, 100
// bytes of plain text seal to 129.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Callers pass errno saved before any later call could change it.
std::string errnoText(int err) { return std::strerror(err); }

// p is null when allocation fails; seal and open check it before use.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Writes the nonce, ciphertext and tag straight into the output buffer.
Result<std::string> seal(const std::string& key, std::string_view plain) {
  std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  out[0] = static_cast<char>(kProtectVersion);
  unsigned char* nonce = bytes(out) + 1;
  // A fresh nonce each call; repeating one under the same key would void GCM's guarantees.
  if (RAND_bytes(nonce, kNonceBytes) != 1) return Fail(ErrorKind::IO, "token protection: no random nonce");
  CipherCtx ctx;
  int len = 0;
  // Fed as additional authenticated data; open must feed the same byte or the tag check fails.
  const unsigned char version = kProtectVersion;
  unsigned char* ct = nonce + kNonceBytes;
  // The checks short-circuit, so the first failing step ends the chain.
  if (ctx.p == nullptr || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, bytes(key), nonce) != 1 ||
      // The version byte is authenticated too, so a changed header is refused.
      EVP_EncryptUpdate(ctx.p, nullptr, &len, &version, 1) != 1 ||
      EVP_EncryptUpdate(ctx.p, ct, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagBytes, ct + plain.size()) != 1) {
    return Fail(ErrorKind::IO, "token protection: encryption failed");
  }
  return out;
}

// Precondition, checked by Unprotect: sealed holds at least 29 bytes, or ctLen wraps around.
// Example: 129 bytes give ctLen 100.
std::optional<std::string> open(const std::string& key, std::string_view sealed) {
  const unsigned char* nonce = bytes(sealed) + 1;
  const std::size_t ctLen = sealed.size() - 1 - kNonceBytes - kTagBytes;
  const unsigned char* ct = nonce + kNonceBytes;
  // Copied because the tag must be handed over through a non-const pointer.
  std::string tag(sealed.substr(1 + kNonceBytes + ctLen));
  std::string plain(ctLen, '\0');
  CipherCtx ctx;
  int len = 0;
  const unsigned char version = kProtectVersion;
  // A wrong key or a changed byte fails in DecryptFinal, so Unprotect can go on to the next key.
  if (ctx.p == nullptr || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, bytes(key), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.p, nullptr, &len, &version, 1) != 1 ||
      EVP_DecryptUpdate(ctx.p, bytes(plain), &len, ct, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, bytes(plain) + len, &len) != 1) {
    // Wipes whatever was decrypted before the tag check failed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// Reads a whole small file from an open descriptor.
bool readAll(int fd, std::string& out, std::size_t max) {
  // With max 32, a 33-byte file fails here while a 31-byte one fails Load's size check.
  std::array<char, 256> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // An interrupted read is retried, not treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // Stops once more than max bytes arrived, so an oversized file is never read whole.
    if (out.size() > max) return false;
  }
}

// Loops over partial writes; a return of 0 counts as failure so the loop cannot spin.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// ---- Key file ----

FileKeyStore::FileKeyStore(std::string path) : path_(std::move(path)) {}

// Returns an empty optional only when the file does not exist, which lets keyFor go on to create a
// key.
Result<std::optional<std::string>> FileKeyStore::Load() {
  // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a FIFO from blocking
  // the open; the checks below run on what was actually opened.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Fail(ErrorKind::IO, "token key file " + path_ + " is refused: it is a symbolic link");
    return Fail(ErrorKind::IO, "token key file " + path_ + ": " + errnoText(errno));
  }
  // fstat runs on the opened descriptor, so the checks apply to the file that is then read.
  struct stat st {};
  std::string key;
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = errnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "is refused: not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    problem = "is refused: not owned by this user";
  } else if ((st.st_mode & 07777) != 0600) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = std::string("is refused: mode ") + mode + ", not 0600";
  } else if (!readAll(fd, key, kProtectKeyBytes) || key.size() != kProtectKeyBytes) {
    problem = "is refused: not a key";
  }
  ::close(fd);
  // Every refusal wipes any bytes read; the descriptor was closed above on all paths.
  if (!problem.empty()) {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(ErrorKind::IO, "token key file " + path_ + " " + problem);
  }
  return std::optional<std::string>(std::move(key));
}

Result<std::string> FileKeyStore::Create() {
  std::string key(kProtectKeyBytes, '\0');
  if (RAND_bytes(bytes(key), static_cast<int>(key.size())) != 1) return Fail(ErrorKind::IO, "token protection: no random key");

  // Written in full to a private temporary file, then moved into place
  // without replacing anything: a key that another process created first wins.
  std::string tmp = path_ + ".XXXXXX";
  // mkostemp replaces the XXXXXX with a unique suffix and creates the file exclusively.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Fail(ErrorKind::IO, "token key file " + path_ + ": " + errnoText(errno));
  // fsync puts the key on disk before the rename makes it visible under path_.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, key) && ::fsync(fd) == 0;
  // Saved before close can overwrite errno.
  const int err = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(ErrorKind::IO, "token key file " + path_ + ": " + errnoText(err));
  }
  // RENAME_NOREPLACE fails with EEXIST when path_ already exists.
  int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
  // link also fails with EEXIST on an existing target; tmp is unlinked either way, since a
  // successful link leaves two names.
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without no-replace rename: a hard link is as atomic.
    rc = ::link(tmp.c_str(), path_.c_str());
    ::unlink(tmp.c_str());
  }
  if (rc != 0) {
    // Saved before unlink can change errno.
    const int linkErr = errno;
    ::unlink(tmp.c_str());
    OPENSSL_cleanse(key.data(), key.size());
    // EEXIST means another process placed its key first: ours is wiped, and theirs is loaded and
    // returned.
    if (linkErr != EEXIST) return Fail(ErrorKind::IO, "token key file " + path_ + ": " + errnoText(linkErr));
    auto existing = Load();
    if (!existing) return std::unexpected(existing.error());
    if (!existing->has_value()) return Fail(ErrorKind::IO, "token key file " + path_ + " vanished while being created");
    return std::move(**existing);
  }
  // Syncing the directory keeps the new entry across a crash; a failure here is ignored because
  // the key is already in place.
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return key;
}

Result<void> FileKeyStore::Remove() {
  // A missing file counts as removed.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrorKind::IO, "token key file " + path_ + ": " + errnoText(errno));
  }
  return {};
}

// ---- Protector ----

AesGcmProtector::AesGcmProtector(std::vector<std::unique_ptr<KeyStore>> stores) {
  for (auto& s : stores) slots_.push_back(Slot{std::move(s), std::nullopt});
}

Result<std::string> AesGcmProtector::keyFor(std::size_t index, bool create) {
  // The reference stays valid because slots_ is only filled by the constructor.
  Slot& slot = slots_[index];
  {
    // mu_ covers only the cache check; the store calls below run unlocked.
    MutexLock lk(mu_);
    if (slot.key) return *slot.key;
  }
  auto loaded = slot.store->Load();
  if (!loaded) return std::unexpected(loaded.error());
  std::string key;
  if (loaded->has_value()) {
    key = std::move(**loaded);
  } else if (!create) {
    return Fail(ErrorKind::IO, "token protection: no key yet");
  } else {
    // A key kept in a later store (the key file, while this one did not
    // answer) moves here rather than a new one being made.
    for (std::size_t j = index + 1; j < slots_.size() && key.empty(); ++j) {
      auto later = slots_[j].store->Load();
      if (!later || !later->has_value()) continue;
      if (slot.store->Adopt(**later)) {
        key = std::move(**later);
        // The later store's copy is removed only after the adoption succeeded; a failed removal is
        // only logged.
        if (auto removed = slots_[j].store->Remove(); removed) {
          log("The sign-in key moved from " + slots_[j].store->Where() + " into " + slot.store->Where() + ".");
        } else {
          log("The sign-in key was copied into " + slot.store->Where() + " but " + slots_[j].store->Where() +
              " remains: " + removed.error().message);
        }
      } else {
        // Not adopted: the copy is wiped and the next later store is tried.
        OPENSSL_cleanse((*later)->data(), (*later)->size());
      }
    }
    if (key.empty()) {
      // Another process may have stored a key meanwhile: it wins.
      if (auto again = slot.store->Load(); again && again->has_value()) key = std::move(**again);
    }
    if (key.empty()) {
      auto made = slot.store->Create();
      if (!made) return std::unexpected(made.error());
      key = std::move(*made);
    }
  }
  MutexLock lk(mu_);
  // Two threads may both reach here; the first to cache wins and both return its key.
  if (!slot.key) slot.key = key;
  // Returns a copy; callers wipe it after use.
  return *slot.key;
}

Result<std::string> AesGcmProtector::Protect(std::string_view plain) {
  // The error returned when no slot yields a key, including when there are no slots.
  Error last("token protection: no key store");
  std::string unanswered;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    auto key = keyFor(i, true);
    if (!key) {
      last = key.error();
      // Only the first store that failed is named in the log line.
      if (unanswered.empty()) unanswered = slots_[i].store->Where() + " did not answer (" + key.error().message + ")";
      continue;
    }
    bool first;
    {
      MutexLock lk(mu_);
      // Swapped under mu_ so only one call logs where the key is kept.
      first = !logged_;
      logged_ = true;
    }
    if (first) {
      log("The sign-in is protected with a key kept in " + slots_[i].store->Where() +
          (unanswered.empty() ? "." : ": " + unanswered + "."));
    }
    auto sealed = seal(*key, plain);
    // Wipes this copy; the cached key in the slot stays.
    OPENSSL_cleanse(key->data(), key->size());
    return sealed;
  }
  return std::unexpected(last);
}

Result<std::string> AesGcmProtector::Unprotect(std::string_view sealed) {
  // Ensures open's ctLen cannot wrap.
  if (sealed.size() < 1 + kNonceBytes + kTagBytes) return Fail(ErrorKind::IO, "token protection: sealed text too short");
  if (static_cast<unsigned char>(sealed[0]) != kProtectVersion) return Fail(ErrorKind::IO, "token protection: unknown format");
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    auto key = keyFor(i, false);
    // A store that fails or holds no key is skipped.
    if (!key) continue;
    auto plain = open(*key, sealed);
    OPENSSL_cleanse(key->data(), key->size());
    if (plain) return std::move(*plain);
  }
  return Fail(ErrorKind::IO, "token protection: cannot read the token back");
}

std::unique_ptr<TokenProtector> NewUserProtector(const std::string& configFolder,
                                                 std::function<void(const std::string&)> log) {
  std::vector<std::unique_ptr<KeyStore>> stores;
  stores.push_back(std::make_unique<SecretServiceKeyStore>());
  // Tried after the keyring, so it is used only when the keyring does not answer.
  stores.push_back(std::make_unique<FileKeyStore>(configFolder + "/token.key"));
  auto own = std::make_unique<AesGcmProtector>(std::move(stores));
  // Set before the protector is returned, so it is in place before any Protect.
  own->SetLog(std::move(log));
  return own;
}

}  // namespace orv::keystore
