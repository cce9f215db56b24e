// The fake web service's /client/version.
#include "fake_service.h"

namespace orv::fake {

void FakeService::addVersionRoutes() {}

}  // namespace orv::fake
