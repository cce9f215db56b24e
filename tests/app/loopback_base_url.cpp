// The web service's address of the program's test build: a fake web service
// on a fixed loopback port. Linked in place of the build's own address.
#include <string_view>

#include "config/config.h"

#define ORV_STR2(x) #x
#define ORV_STR(x) ORV_STR2(x)

namespace orv::config {

constinit const std::string_view kDefaultBaseURL = "http://127.0.0.1:" ORV_STR(ORV_LOOPBACK_PORT);

}  // namespace orv::config
