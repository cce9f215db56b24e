// What a signed-in user's web calls carry: the access token and the user's
// ID, asked of a provider at each call so that a renewed token is used.
#pragma once

#include <functional>
#include <string>

namespace orv::net {

// What the token provider reports: the access token, the user's ID and
// whether a user is signed in.
struct TokenInfo {
  std::string accessToken;
  std::string userID;
  bool signedIn = false;
};
// Must be safe to call from several threads.
using TokenProvider = std::function<TokenInfo()>;

}  // namespace orv::net
