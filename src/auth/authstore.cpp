#include "auth/authstore.h"

#include "store/store.h"

namespace orv::auth {

Result<std::optional<StoredAuth>> AuthStore::Load() {
  if (db_ == nullptr) return std::optional<StoredAuth>();
  auto row = db_->LoadUserAuth();
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<StoredAuth>();
  const store::UserAuth& a = **row;
  return std::optional<StoredAuth>(StoredAuth{a.UserID, a.RefreshToken, a.Username, a.Avatar});
}

Result<void> AuthStore::Save(const StoredAuth& a) {
  if (db_ == nullptr) return {};
  // The table keeps one sign-in. Its rows are keyed by user, so a different
  // account signing in replaces the old row rather than sitting beside it
  // (a later start would otherwise restore whichever row comes first).
  auto old = db_->LoadUserAuth();
  if (old && old->has_value() && (*old)->UserID != a.UserID) {
    if (auto cleared = db_->ClearUserAuth(); !cleared) return cleared;
  }
  return db_->SaveUserAuth(store::UserAuth{a.UserID, a.RefreshToken, a.Username, a.Avatar});
}

Result<void> AuthStore::Clear() {
  if (db_ == nullptr) return {};
  return db_->ClearUserAuth();
}

}  // namespace orv::auth
