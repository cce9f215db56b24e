// The application's refresh-token store: the local database's user_auth
// table. Without a database, Save and Clear succeed and Load finds nothing.
#pragma once

#include "auth/discord.h"

namespace orv::store {
class Store;
}

namespace orv::auth {

class AuthStore final : public RefreshStore {
 public:
  explicit AuthStore(store::Store* db) : db_(db) {}
  Result<std::optional<StoredAuth>> Load() override;
  Result<void> Save(const StoredAuth& a) override;
  Result<void> Clear() override;

 private:
  store::Store* db_;  // may be null; must outlive the adapter
};

}  // namespace orv::auth
