// The engine's uploads and its shutdown against the fake ingest service.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "capture/fake_backend.h"
#include "capture/wait.h"
#include "engine/engine.h"
#include "fake_service.h"
#include "upload/uploader.h"

namespace orv::engine {
namespace {

using namespace std::chrono_literals;
using capture::testing::eventually;
using capture::testing::FakeBackend;
using capture::testing::FakeWorld;

market::Upload oneOrder() {
  return {{market::Order{11, "T4_BAG", "T4_BAG", "3005", 1, 0, 1234500, 3, "offer", "2025-02-01T00:00:00"}}};
}

class EngineUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Options fo;
    fo.wantedLength = 4;
    fake_ = std::make_unique<fake::FakeService>(fo);
    ASSERT_TRUE(fake_->Start());
  }

  std::unique_ptr<Engine> make() {
    config::Config cfg = config::Default();
    cfg.NetworkStartDelaySecs = 0;
    cfg.IngestBaseURL = fake_->baseURL();
    world_->devices = {{"eth0", ""}};
    Engine::Options opts;
    opts.clock = &clock_;
    opts.backend = std::make_unique<FakeBackend>(world_, nullptr);
    return std::make_unique<Engine>(nullptr, std::string(), cfg, std::move(opts));
  }

  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : fake_->Received()["requests"]) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
  }

  std::unique_ptr<fake::FakeService> fake_;  // declared first: outlives the engines
  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  FakeClock clock_;
};

TEST_F(EngineUploadTest, UploadsCarryTheServerTheStateHasWhenSent) {
  auto e = make();
  e->StartOffline();
  // The region changes and its notification has not reached anyone yet (a
  // notification from another capture thread can arrive late, or after a
  // newer one): the upload still names the current region.
  e->State().SetServer(config::Server{2, "Americas", {}});
  e->State().OnChange({});
  e->State().SetServer(config::Server{3, "Europe", {}});
  e->Up().EnqueueMarket(oneOrder());
  ASSERT_TRUE(fake_->WaitForReceived(1, 10s));
  EXPECT_EQ(fake_->Received()["received"][0]["form"]["serverid"], "3");
  e->Stop();
}

}  // namespace
}  // namespace orv::engine
