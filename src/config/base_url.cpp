// The web service's base URL, fixed when the program is built. It lives in an
// object of its own so that a test build of the program can link another
// definition (a loopback address) in its place.
#include <string_view>

#include "config/config.h"

#ifndef ORV_API_BASE_URL
#error "ORV_API_BASE_URL must be defined by the build"
#endif

namespace orv::config {
namespace {

constexpr std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

constinit const std::string_view kDefaultBaseURL = trimTrailingSlashes(ORV_API_BASE_URL);

}  // namespace orv::config
