// The engine's uploads and its shutdown against the fake ingest service.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "capture/fake_backend.h"
#include "photon/parser.h"
#include "state/state.h"
#include "store/store.h"
#include "support/wait.h"
#include "engine/engine.h"
#include "fake_service.h"
#include "items/views.h"
#include "photon/wire.h"
#include "support/fake_clock.h"
#include "support/wait.h"
#include "upload/uploader.h"

namespace orv::engine {
namespace {

using namespace std::chrono_literals;
using orv::testing::eventually;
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

  std::unique_ptr<Engine> make(items::ItemDB* catalog = nullptr) {
    config::Config cfg = config::Default();
    cfg.NetworkStartDelaySecs = 0;
    cfg.IngestBaseURL = fake_->baseURL();
    world_->devices = {{"eth0", ""}};
    Engine::Options opts;
    opts.clock = &clock_;
    opts.backend = std::make_unique<FakeBackend>(world_, nullptr);
    return std::make_unique<Engine>(catalog, std::string(), cfg, std::move(opts));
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
  e->Uploader().EnqueueMarket(oneOrder());
  ASSERT_TRUE(fake_->WaitForReceived(1, 10s));
  EXPECT_EQ(fake_->Received()["received"][0]["form"]["serverid"], "3");
  e->Stop();
}

market::EstimatedValueUpload twoValues() {
  return {3, {{"T4_BAG", 100, 1, "2025-01-31"}, {"T5_CAPE", 250, 2, "2025-01-31"}}};
}

// A catalog of one item, index 1.
class OneItem final : public items::ItemDB {
 public:
  std::optional<std::string> UniqueName(std::int64_t index) const override {
    return index == 1 ? std::optional<std::string>("T4_BAG") : std::nullopt;
  }
  std::optional<std::string> DisplayName(std::int64_t index) const override { return UniqueName(index); }
  std::optional<std::int64_t> EMV(std::int64_t, std::int64_t) const override { return std::nullopt; }
  void SetEMV(std::int64_t, std::int64_t, std::int64_t) override {}
};

TEST_F(EngineUploadTest, StopWaitsForTheFinalEstimatedValuePosts) {
  OneItem catalog;
  auto e = make(&catalog);
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  e->OnLog([&](const LogLine& l) {
    std::lock_guard lk(mu);
    lines.push_back(l.Text);
  });
  e->StartOffline();
  e->State().SetServer(config::Server{3, "Europe", {}});
  using namespace photon::wire;
  W join = responseBody(2, 0, tNull(), params({{0, tInt(77)}, {2, tString("Alice")}, {8, tString("3005")},
                                                {253, tShort(2)}}));
  ASSERT_EQ(e->Inject(datagram({reliable(message(3, join))})), photon::PacketHandled);
  W values = eventBody(208, params({{0, W{74}.varint(1).zigzag(1)}, {1, W{74}.varint(1).zigzag(1'500'000)},
                                    {252, tShort(464)}}));
  ASSERT_EQ(e->Inject(datagram({reliable(message(4, values))})), photon::PacketHandled);

  // The value waits for the periodic flush; Stop flushes it once more and
  // posts it on a task of its own, which Stop then waits for.
  e->Stop();
  EXPECT_EQ(e->Uploader().Stats().EMV, 1);
  EXPECT_EQ(e->Uploader().Stats().Failed, 0);
  EXPECT_EQ(fake_->Received()["received"].size(), 1u);
  std::lock_guard lk(mu);
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("EMV upload failed")) << l;
}

TEST_F(EngineUploadTest, NoCallbackRunsOnceTheEngineIsBeingDestroyed) {
  auto e = make();
  std::atomic<bool> destroying{false};
  std::atomic<int> late{0};
  e->OnLog([&](const LogLine&) { late += destroying ? 1 : 0; });
  e->OnState([&](const state::Snapshot&) { late += destroying ? 1 : 0; });
  e->OnFeed([&](const CaptureEvent&) { late += destroying ? 1 : 0; });
  e->OnCaptureError([&](const Error&) { late += destroying ? 1 : 0; });
  e->Start();
  ASSERT_TRUE(eventually([&] { return e->Capturing(); }));
  e->Uploader().UploadEMV(twoValues());

  destroying = true;
  e.reset();  // stops capture (logged, listening changes), waits for the post
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace orv::engine
