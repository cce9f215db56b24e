// The refresh-token store over the local database, and without one.
#include "auth/authstore.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "store/store.h"

namespace orv::auth {
namespace {

TEST(AuthStore, WithoutADatabaseSavesNothingAndFindsNothing) {
  AuthStore s(nullptr);
  EXPECT_TRUE(s.Save(StoredAuth{"1", "sealed", "n", "a"}));
  EXPECT_TRUE(s.Clear());
  auto loaded = s.Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST(AuthStore, KeepsOneSignInInTheDatabase) {
  orv::testing::TempDir dir;
  auto db = store::Store::Open(dir.file("data/client.db"));
  ASSERT_TRUE(db) << db.error().message;
  AuthStore s(db->get());

  EXPECT_FALSE(s.Load().value().has_value());
  const StoredAuth first{"1", "c2VhbGVk", "first", "av1"};
  ASSERT_TRUE(s.Save(first));
  EXPECT_EQ(s.Load().value(), first);

  // The same user again (a rotated token) replaces the row.
  const StoredAuth rotated{"1", "cm90YXRlZA==", "first", "av1"};
  ASSERT_TRUE(s.Save(rotated));
  EXPECT_EQ(s.Load().value(), rotated);

  // Another account signing in replaces it too: one sign-in, never two.
  const StoredAuth second{"0-second", "b3RoZXI=", "second", ""};
  ASSERT_TRUE(s.Save(second));
  EXPECT_EQ(s.Load().value(), second);

  ASSERT_TRUE(s.Clear());
  EXPECT_FALSE(s.Load().value().has_value());
}

}  // namespace
}  // namespace orv::auth
