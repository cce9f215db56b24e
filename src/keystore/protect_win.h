// Token protection on Windows: the Data Protection API for the current user
// (CryptProtectData with no description, no extra entropy, no prompt and
// CRYPTPROTECT_UI_FORBIDDEN). The sealed bytes bind the secret to the
// Windows account; another account, or a changed byte, cannot open them.
#pragma once

#include "keystore/protect.h"

namespace orv::keystore {

class DpapiProtector final : public TokenProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override;
  Result<std::string> Unprotect(std::string_view sealed) override;
};

}  // namespace orv::keystore
