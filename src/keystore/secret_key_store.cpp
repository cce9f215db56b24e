// The token key in the Secret Service (GNOME Keyring, KWallet and others)
// through libsecret. libsecret's calls block on D-Bus; a watchdog cancels
// each call after the store's timeout so that a missing or stuck service
// (no session bus, a keyring waiting on an unlock prompt) costs at most that.
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "keystore/protect.h"

namespace orv::keystore {
namespace {

const SecretSchema* keySchema() {
  static const SecretSchema schema = {
      "org.orvane.MarketClient.TokenKey",
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Cancels a GCancellable when the time is up, unless destroyed first. This is
// a bound on an outside service's answer (like an HTTP timeout), so it runs
// on real time.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), thread_([this, timeout](std::stop_token st) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lk(m);
          cv.wait_for(lk, st, timeout, [] { return false; });
          if (!st.stop_requested()) g_cancellable_cancel(cancellable_);
        }) {}
  ~Watchdog() {
    thread_.request_stop();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::jthread thread_;
};

std::string failure(GError* err, const char* what) {
  std::string text = std::string("Secret Service ") + what;
  if (err != nullptr) {
    text += ": ";
    text += err->message;
    g_error_free(err);
  }
  return text;
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(std::string account, std::chrono::milliseconds timeout)
    : account_(std::move(account)), timeout_(timeout) {}

Result<std::optional<std::string>> SecretServiceKeyStore::Load() {
  Watchdog dog(timeout_);
  GError* err = nullptr;
  gchar* text = secret_password_lookup_sync(keySchema(), dog.get(), &err, "account", account_.c_str(), nullptr);
  if (err != nullptr) return Fail(ErrorKind::IO, failure(err, "unavailable"));
  if (text == nullptr) return std::optional<std::string>();
  auto key = Base64Decode(text);
  secret_password_free(text);
  if (!key || key->size() != kProtectKeyBytes) {
    if (key) OPENSSL_cleanse(key->data(), key->size());
    return Fail(ErrorKind::IO, "Secret Service holds a damaged token key");
  }
  return std::optional<std::string>(std::move(*key));
}

Result<void> SecretServiceKeyStore::store(const std::string& key) {
  std::string text = Base64Encode(key);
  Watchdog dog(timeout_);
  GError* err = nullptr;
  const gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT,
                                                 "Orvane Market sign-in protection key", text.c_str(), dog.get(),
                                                 &err, "account", account_.c_str(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok || err != nullptr) return Fail(ErrorKind::IO, failure(err, "refused the key"));
  return {};
}

Result<std::string> SecretServiceKeyStore::Create() {
  std::string key(kProtectKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return Fail(ErrorKind::IO, "token protection: no random key");
  }
  auto stored = store(key);
  OPENSSL_cleanse(key.data(), key.size());
  if (!stored) return std::unexpected(stored.error());
  // Read back what is stored: when two processes raced, both use the winner.
  auto kept = Load();
  if (!kept) return std::unexpected(kept.error());
  if (!kept->has_value()) return Fail(ErrorKind::IO, "Secret Service did not keep the key");
  return std::move(**kept);
}

Result<void> SecretServiceKeyStore::Adopt(const std::string& key) {
  if (key.size() != kProtectKeyBytes) return Fail(ErrorKind::IO, "token protection: not a key");
  if (auto stored = store(key); !stored) return stored;
  // Kept only when what the keyring holds now is this key (another process
  // may have stored its own meanwhile).
  auto kept = Load();
  if (!kept) return std::unexpected(kept.error());
  if (!kept->has_value() || **kept != key) return Fail(ErrorKind::IO, "Secret Service kept another key");
  OPENSSL_cleanse((*kept)->data(), (*kept)->size());
  return {};
}

}  // namespace orv::keystore
