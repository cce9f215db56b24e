// End to end for the character specs: the sample session's frames through
// the engine, whose achievement catalog comes from the fake web service, up
// to the full-specs callback the application uploads from.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "achievements/service.h"
#include "capture/frame.h"
#include "photon/parser.h"
#include "state/state.h"
#include "store/store.h"
#include "support/wait.h"
#include "engine/engine.h"
#include "fake_service.h"
#include "handlers/specs.h"
#include "session.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace orv::e2e {
namespace {

using Entries = std::vector<achievements::SpecEntry>;

TEST(SampleSpecs, DecodeThroughTheEngineWithTheServedCatalog) {
  fake::FakeService svc;
  ASSERT_TRUE(svc.Start());
  config::Config cfg = config::Default();
  cfg.IngestBaseURL = svc.baseURL();  // the catalog at /achievements.xml
  FakeClock clock;
  engine::Engine::Options opts;
  opts.clock = &clock;
  engine::Engine eng(nullptr, "", cfg, std::move(opts));

  std::mutex mu;
  std::vector<std::pair<std::string, Entries>> calls;
  eng.Specs().OnFull([&](const std::string& version, const Entries& entries) {
    std::lock_guard lk(mu);
    calls.emplace_back(version, entries);
  });
  eng.StartOffline();
  ASSERT_TRUE(orv::testing::eventually([&] { return eng.SpecsCatalog().Loaded(); }));

  // The specs follow the zone join; the market traffic after them is not needed.
  const auto frames = samplegen::BuildSession();
  for (const auto& f : frames) {
    auto d = capture::DecodeFrame(capture::linktype::Ethernet, f.frame);
    ASSERT_TRUE(d);
    eng.Inject(d->Payload);
    std::lock_guard lk(mu);
    if (!calls.empty()) break;
  }
  eng.Stop();

  std::lock_guard lk(mu);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "2025.06.14");
  // Index 10 has level 0 and is left out; the two maxed ones are at 100.
  const Entries want = {
      {"COMBAT_MASTERY_SWORD", 100}, {"COMBAT_SPEC_BROADSWORD", 34}, {"COOKING_SPEC_STEW", 48},
      {"FISHING_SPEC_RIVER", 25},    {"GATHERING_MASTERY_ORE", 100}, {"GATHERING_SPEC_ORE_T4", 61},
      {"GATHERING_SPEC_ORE_T5", 12}, {"GATHERING_SPEC_WOOD_T4", 7},
  };
  EXPECT_EQ(calls[0].second, want);
}

}  // namespace
}  // namespace orv::e2e
