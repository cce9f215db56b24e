// The fake web service's /auth/* (device flow, refresh, logout, verify).
#include "fake_service.h"

namespace orv::fake {

void FakeService::addAuthRoutes() {}

}  // namespace orv::fake
