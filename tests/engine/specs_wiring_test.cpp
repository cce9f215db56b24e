// The achievement catalog and the character specs handler inside the engine:
// where the catalog comes from and is cached, its load on start and its
// cancellation on stop, and an event 151 from the wire to the callback.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "achievements/service.h"
#include "capture/fake_backend.h"
#include "photon/parser.h"
#include "state/state.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "engine/engine.h"
#include "handlers/specs.h"
#include "photon/wire.h"
#include "support/catalog_server.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using namespace orv::photon::wire;
using orv::testing::eventually;
using capture::testing::FakeBackend;
using capture::testing::FakeWorld;
using orv::testing::CatalogServer;
using Entries = std::vector<achievements::SpecEntry>;

constexpr const char* kCatalog =
    R"(<?xml version="1.0"?><Achievements Version="3.1"><Achievement id="A0"/><Achievement id="A1"/>)"
    R"(<Achievement id="A2"/><Achievement id="A3"/><TemplateAchievement id="ZETA_AXE_MASTERY"/>)"
    R"(<Achievement id="A5"/><Achievement id="A6"/><Achievement id="A7"/><Achievement id="A8"/>)"
    R"(<Achievement id="ALPHA_ORE_SPEC"/></Achievements>)";

W tIntArray(std::initializer_list<std::int32_t> v) {
  W w{73};
  w.varint(v.size());
  for (auto x : v) w.zigzag(x);
  return w;
}

// The full achievement info event as the game sends it: indexes and maxed
// indexes as int arrays, the levels as a byte array.
W fullAchievementInfo() {
  const std::uint8_t levels[] = {0, 7};
  W body = eventBody(151, params({{1, tIntArray({4})}, {2, tIntArray({4, 9})}, {3, tBytes(levels)}, {252, tShort(151)}}));
  return datagram({reliable(message(4, body))});
}

class SpecsWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orv-engine-specs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Engine> make(config::Config cfg, std::string dbPath, bool achievements = true) {
    cfg.NetworkStartDelaySecs = 0;
    Engine::Options opts;
    opts.clock = &clock_;
    opts.achievements = achievements;
    opts.backend = std::make_unique<FakeBackend>(std::make_shared<FakeWorld>(), nullptr);
    return std::make_unique<Engine>(nullptr, std::move(dbPath), std::move(cfg), std::move(opts));
  }

  FakeClock clock_;
  fs::path dir_;
  CatalogServer server_{"/achievements.xml"};
};

TEST_F(SpecsWiringTest, CatalogLoadsOnStartAndEvent151ReachesTheCallback) {
  server_.Reply(200, kCatalog, "\"c1\"");
  config::Config cfg = config::Default();
  cfg.IngestBaseURL = "http://127.0.0.1:9";
  cfg.AchievementsURL = server_.URL();
  auto e = make(cfg, (dir_ / "data" / "client.db").string());

  std::mutex mu;
  std::vector<std::pair<std::string, Entries>> calls;
  e->Specs().OnFull([&](const std::string& version, const Entries& entries) {
    std::lock_guard lk(mu);
    calls.emplace_back(version, entries);
  });
  // Before the catalog has loaded, the event produces nothing.
  EXPECT_EQ(e->Inject(fullAchievementInfo()), photon::PacketHandled);
  EXPECT_FALSE(e->SpecsCatalog().Loaded());

  e->StartOffline();
  ASSERT_TRUE(eventually([&] { return e->SpecsCatalog().Loaded(); }));
  EXPECT_EQ(e->Inject(fullAchievementInfo()), photon::PacketHandled);
  e->Stop();

  std::lock_guard lk(mu);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "3.1");
  EXPECT_EQ(calls[0].second, (Entries{{"ALPHA_ORE_SPEC", 7}, {"ZETA_AXE_MASTERY", 100}}));
  // Cached beside the database.
  EXPECT_EQ(orv::testing::TempDir::read((dir_ / "data" / "achievements.xml").string()), kCatalog);
  EXPECT_EQ(orv::testing::TempDir::read((dir_ / "data" / "achievements.xml.meta").string()), "\"c1\"\n");
}

TEST_F(SpecsWiringTest, WithoutAnAchievementsURLTheIngestServiceServesTheCatalog) {
  server_.Reply(200, kCatalog);
  config::Config cfg = config::Default();
  const std::string url = server_.URL();
  cfg.IngestBaseURL = url.substr(0, url.size() - std::string("/achievements.xml").size());
  cfg.AchievementsURL = "";
  // Without a database there is no cache: the current folder stays clean.
  auto e = make(cfg, "");
  e->StartOffline();
  ASSERT_TRUE(eventually([&] { return e->SpecsCatalog().Loaded(); }));
  EXPECT_EQ(e->SpecsCatalog().IDByIndex(9), "ALPHA_ORE_SPEC");
  e->Stop();
  EXPECT_FALSE(fs::exists("achievements.xml"));
}

// Stop does not wait for the download's timeout, and nothing loads after it.
TEST_F(SpecsWiringTest, StopAbandonsADownloadUnderWay) {
  server_.Reply(200, kCatalog);
  server_.Hold();
  config::Config cfg = config::Default();
  cfg.AchievementsURL = server_.URL();
  cfg.IngestBaseURL = "http://127.0.0.1:9";
  auto e = make(cfg, (dir_ / "client.db").string());
  e->StartOffline();
  ASSERT_TRUE(eventually([&] { return !server_.Requests().empty(); }));
  e->Stop();
  server_.Release();
  EXPECT_FALSE(e->SpecsCatalog().Loaded());
  EXPECT_FALSE(fs::exists(dir_ / "achievements.xml"));
}

// An engine told to load no catalog (a replay with no service) asks for none.
TEST_F(SpecsWiringTest, NoCatalogRequestWhenTheCatalogIsOff) {
  server_.Reply(200, kCatalog);
  config::Config cfg = config::Default();
  cfg.AchievementsURL = server_.URL();
  auto e = make(cfg, (dir_ / "client.db").string(), false);
  e->StartOffline();
  EXPECT_EQ(e->Inject(fullAchievementInfo()), photon::PacketHandled);
  e->Stop();
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(e->SpecsCatalog().Loaded());
}

}  // namespace
}  // namespace orv::engine
