// The fake web service's /achievements.xml.
#include "fake_service.h"

namespace orv::fake {

void FakeService::addAchievementRoutes() {}

}  // namespace orv::fake
