// The fake web service's /user/* (activity sessions and account data).
#include "fake_service.h"

namespace orv::fake {

void FakeService::addUserRoutes() {}

}  // namespace orv::fake
