// Token protection: the sealed format, keys in files and the refusal of key
// files that others could read or swap, the fallback between key stores.
#include "keystore/protect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace orv::keystore {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;
using ::testing::HasSubstr;

std::unique_ptr<TokenProtector> fileProtector(const std::string& keyPath) {
  std::vector<std::unique_ptr<KeyStore>> stores;
  stores.push_back(std::make_unique<FileKeyStore>(keyPath));
  return std::make_unique<AesGcmProtector>(std::move(stores));
}

// A key store under the test's control: unavailable, empty or holding a key.
class FakeKeyStore final : public KeyStore {
 public:
  bool available = true;
  std::optional<std::string> key;
  int creates = 0;
  Result<std::optional<std::string>> Load() override {
    if (!available) return Fail("fake store unavailable");
    return key;
  }
  Result<std::string> Create() override {
    if (!available) return Fail("fake store unavailable");
    ++creates;
    key = std::string(kProtectKeyBytes, static_cast<char>('A' + creates));
    return *key;
  }
  std::string Where() const override { return "the fake keyring"; }
  Result<void> Adopt(const std::string& k) override {
    if (!available) return Fail("fake store unavailable");
    key = k;
    return {};
  }
};

TEST(Base64, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text) << plain;
    EXPECT_EQ(Base64Decode(text), plain) << text;
  }
  for (std::string bad : {"Zg=", "Zg=a", "Z===", "Zh==", "Zm9=", "Zm9v!AAA", "=Zm9", "Zm-_", "Zm9v\n"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(FileKeyProtection, SealsWithFreshNonceAndOpensAgain) {
  TempDir dir;
  const std::string keyPath = dir.file("token.key");
  auto p = fileProtector(keyPath);
  const std::string token = "rt-0123456789abcdef";

  auto a = p->Protect(token);
  auto b = p->Protect(token);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 1 + 12 + token.size() + 16);
  EXPECT_EQ(static_cast<unsigned char>((*a)[0]), kProtectVersion);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(a->find(token), std::string::npos);

  // The key file: 32 bytes, mode 0600, nothing else left in the folder.
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A second protector (the next start) reads the same key.
  auto again = fileProtector(keyPath);
  EXPECT_EQ(again->Unprotect(*a), token);
  EXPECT_EQ(again->Unprotect(*b), token);
}

TEST(FileKeyProtection, RefusesTokensItCannotAuthenticate) {
  TempDir dir;
  auto mine = fileProtector(dir.file("mine.key"));
  auto other = fileProtector(dir.file("other.key"));
  auto sealed = other->Protect("rt-secret");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(mine->Protect("x"));  // mine has a key of its own

  EXPECT_FALSE(mine->Unprotect(*sealed)) << "a token sealed under another key";
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string damaged = *sealed;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(other->Unprotect(damaged)) << "byte " << i;
  }
  EXPECT_FALSE(other->Unprotect(sealed->substr(0, 28)));
  EXPECT_FALSE(other->Unprotect(""));
}

TEST(FileKeyProtection, NoKeyFileNoToken) {
  TempDir dir;
  auto writer = fileProtector(dir.file("token.key"));
  auto sealed = writer->Protect("rt");
  ASSERT_TRUE(sealed);
  // Unprotect never creates a key.
  auto reader = fileProtector(dir.file("absent.key"));
  EXPECT_FALSE(reader->Unprotect(*sealed));
  EXPECT_FALSE(fs::exists(dir.file("absent.key")));
}

// Key files that another user could read or swap are refused and never
// replaced: nothing is sealed and nothing is written.
TEST(FileKeyProtection, RefusesUnsafeKeyFiles) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const TempDir& dir)> make;
    std::string why;
  };
  const std::string key(32, 'k');
  auto writeKey = [&](const std::string& path, mode_t mode, const std::string& body) {
    std::ofstream(path, std::ios::binary) << body;
    ::chmod(path.c_str(), mode);
  };
  std::vector<Case> cases = {
      {"group readable", [&](auto& p, auto&) { writeKey(p, 0640, key); }, "mode 0640"},
      {"world readable", [&](auto& p, auto&) { writeKey(p, 0644, key); }, "mode 0644"},
      {"owner only but executable", [&](auto& p, auto&) { writeKey(p, 0700, key); }, "mode 0700"},
      {"short", [&](auto& p, auto&) { writeKey(p, 0600, key.substr(1)); }, "not a key"},
      {"long", [&](auto& p, auto&) { writeKey(p, 0600, key + "k"); }, "not a key"},
      {"folder", [&](auto& p, auto&) { fs::create_directory(p); }, "not a regular file"},
      {"fifo", [&](auto& p, auto&) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"symlink to a good key",
       [&](auto& p, auto& d) {
         const std::string target = d.file("elsewhere.key");
         writeKey(target, 0600, key);
         fs::create_symlink(target, p);
       },
       "symbolic link"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [&](auto& p, auto&) {
                       writeKey(p, 0600, key);
                       ASSERT_EQ(::chown(p.c_str(), 4321, 4321), 0);
                     },
                     "not owned"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("token.key");
    c.make(path, dir);
    const auto before = fs::symlink_status(path).type();
    auto sealed = fileProtector(path)->Protect("rt-secret");
    ASSERT_FALSE(sealed);
    EXPECT_THAT(sealed.error().message, HasSubstr(c.why));
    EXPECT_THAT(sealed.error().message, ::testing::Not(HasSubstr("rt-secret")));
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_NE(TempDir::read(path).size(), 0u);
    }
  }
}

TEST(FileKeyProtection, ConcurrentCreatorsAgreeOnOneKey) {
  TempDir dir;
  const std::string path = dir.file("token.key");
  for (int round = 0; round < 20; ++round) {
    fs::remove(path);
    FileKeyStore a(path), b(path);
    Result<std::string> ka = Fail(""), kb = Fail("");
    std::jthread ta([&] { ka = a.Create(); });
    std::jthread tb([&] { kb = b.Create(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ka) << ka.error().message;
    ASSERT_TRUE(kb) << kb.error().message;
    EXPECT_EQ(*ka, *kb);
    EXPECT_EQ(a.Load().value(), *ka);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(KeyStoreOrder, SealsWithFirstUsableStoreAndOpensWithAny) {
  TempDir dir;
  auto makeProtector = [&](FakeKeyStore*& fake, bool available) {
    auto f = std::make_unique<FakeKeyStore>();
    f->available = available;
    fake = f.get();
    std::vector<std::unique_ptr<KeyStore>> stores;
    stores.push_back(std::move(f));
    stores.push_back(std::make_unique<FileKeyStore>(dir.file("token.key")));
    return std::make_unique<AesGcmProtector>(std::move(stores));
  };

  // The first store (the Secret Service) does not answer: the key file serves.
  FakeKeyStore* down = nullptr;
  auto first = makeProtector(down, false);
  auto underFile = first->Protect("rt-1");
  ASSERT_TRUE(underFile);
  EXPECT_TRUE(fs::exists(dir.file("token.key")));

  // Next start the first store answers: the old token still opens, new
  // tokens go under the first store's key (the file's, moved there: see
  // below), which a store holding another key cannot open.
  FakeKeyStore* up = nullptr;
  auto second = makeProtector(up, true);
  EXPECT_EQ(second->Unprotect(*underFile), "rt-1");
  auto underStore = second->Protect("rt-2");
  ASSERT_TRUE(underStore);
  ASSERT_TRUE(up->key.has_value());
  FakeKeyStore* other = nullptr;
  auto elsewhere = makeProtector(other, true);
  other->key = std::string(kProtectKeyBytes, 'z');
  EXPECT_FALSE(elsewhere->Unprotect(*underStore)) << "another store's key";
  EXPECT_EQ(second->Unprotect(*underStore), "rt-2");

  // Neither store usable: nothing is sealed.
  FakeKeyStore* gone = nullptr;
  auto third = makeProtector(gone, false);
  fs::create_directory(dir.file("token.key"));
  EXPECT_FALSE(third->Protect("rt-3"));
}

TEST(KeyStoreOrder, KeyFileMovesIntoTheKeyringOnceItAnswersAndWhereIsLoggedOnce) {
  TempDir dir;
  auto fake = std::make_unique<FakeKeyStore>();
  FakeKeyStore* keyring = fake.get();
  keyring->available = false;  // locked, or too slow
  std::vector<std::unique_ptr<KeyStore>> stores;
  stores.push_back(std::move(fake));
  stores.push_back(std::make_unique<FileKeyStore>(dir.file("token.key")));
  AesGcmProtector p(std::move(stores));
  std::vector<std::string> lines;
  p.SetLog([&](const std::string& line) { lines.push_back(line); });

  auto underFile = p.Protect("rt-1");
  ASSERT_TRUE(underFile);
  ASSERT_TRUE(p.Protect("rt-1b"));
  ASSERT_EQ(lines.size(), 1u);  // once, not per token
  EXPECT_EQ(lines[0], "The sign-in is protected with a key kept in the file " + dir.file("token.key") +
                          ": the fake keyring did not answer (fake store unavailable).");

  // A later sign-in, in a later run, with the keyring answering: the file's
  // key moves into it, and the file is gone.
  auto fake2 = std::make_unique<FakeKeyStore>();
  FakeKeyStore* keyring2 = fake2.get();
  std::vector<std::unique_ptr<KeyStore>> stores2;
  stores2.push_back(std::move(fake2));
  stores2.push_back(std::make_unique<FileKeyStore>(dir.file("token.key")));
  AesGcmProtector later(std::move(stores2));
  std::vector<std::string> laterLines;
  later.SetLog([&](const std::string& line) { laterLines.push_back(line); });
  EXPECT_EQ(later.Unprotect(*underFile), "rt-1");
  auto resealed = later.Protect("rt-2");
  ASSERT_TRUE(resealed);
  EXPECT_EQ(keyring2->creates, 0) << "a new key was made instead of moving the file's";
  EXPECT_FALSE(fs::exists(dir.file("token.key")));
  EXPECT_EQ(laterLines, (std::vector<std::string>{
                            "The sign-in key moved from the file " + dir.file("token.key") + " into the fake keyring.",
                            "The sign-in is protected with a key kept in the fake keyring."}));
  // Tokens sealed under the moved key open from the keyring alone.
  std::vector<std::unique_ptr<KeyStore>> only;
  auto copy = std::make_unique<FakeKeyStore>();
  copy->key = keyring2->key;
  only.push_back(std::move(copy));
  AesGcmProtector fromKeyring(std::move(only));
  EXPECT_EQ(fromKeyring.Unprotect(*underFile), "rt-1");
  EXPECT_EQ(fromKeyring.Unprotect(*resealed), "rt-2");
}

// No session bus at all, or a bus that never answers: the Secret Service
// gives up within its bound and the key file takes over.
TEST(SecretServiceFallback, UnreachableBusFallsBackToKeyFile) {
  TempDir dir;
  const std::string sock = dir.file("silent-bus");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // accepts connections, never speaks

  for (const std::string& bus : {"unix:path=" + dir.file("no-such-bus"), "unix:path=" + sock}) {
    SCOPED_TRACE(bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    const std::string keyPath = dir.file("token-" + std::to_string(bus.size()) + ".key");
    std::vector<std::unique_ptr<KeyStore>> stores;
    stores.push_back(std::make_unique<SecretServiceKeyStore>("orv-test", std::chrono::milliseconds(300)));
    stores.push_back(std::make_unique<FileKeyStore>(keyPath));
    AesGcmProtector p(std::move(stores));
    auto sealed = p.Protect("rt-fallback");
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_TRUE(fs::exists(keyPath));
    EXPECT_EQ(p.Unprotect(*sealed), "rt-fallback");
  }
  ::close(fd);
}

}  // namespace
}  // namespace orv::keystore
