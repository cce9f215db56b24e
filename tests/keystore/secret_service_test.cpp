// Token protection against a real Secret Service (gnome-keyring on a private
// session bus, started by with_keyring.sh). Skipped when run without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "keystore/protect.h"
#include "support/temp_dir.h"

namespace orv::keystore {
namespace {

using orv::testing::TempDir;

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ORV_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  }
  std::unique_ptr<AesGcmProtector> protector(const std::string& account, const std::string& keyFile) {
    std::vector<std::unique_ptr<KeyStore>> stores;
    stores.push_back(std::make_unique<SecretServiceKeyStore>(account));
    stores.push_back(std::make_unique<FileKeyStore>(keyFile));
    return std::make_unique<AesGcmProtector>(std::move(stores));
  }
  TempDir dir_;
};

TEST_F(SecretServiceTest, KeyLivesInTheKeyringAcrossStarts) {
  SecretServiceKeyStore store("orv-test-lifecycle");
  auto none = store.Load();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());
  auto made = store.Create();
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->size(), kProtectKeyBytes);
  EXPECT_EQ(SecretServiceKeyStore("orv-test-lifecycle").Load().value(), *made);
  EXPECT_NE(SecretServiceKeyStore("orv-test-other").Create().value(), *made);
}

TEST_F(SecretServiceTest, ProtectsWithoutAKeyFile) {
  const std::string keyFile = dir_.file("token.key");
  auto sealed = protector("orv-test-protect", keyFile)->Protect("rt-keyring");
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_FALSE(std::filesystem::exists(keyFile)) << "the keyring answered, no file is needed";
  // The next start opens it with the key from the keyring.
  EXPECT_EQ(protector("orv-test-protect", keyFile)->Unprotect(*sealed), "rt-keyring");
  // Another key (another user's keyring entry) cannot.
  EXPECT_FALSE(protector("orv-test-stranger", keyFile)->Unprotect(*sealed));
}

}  // namespace
}  // namespace orv::keystore
