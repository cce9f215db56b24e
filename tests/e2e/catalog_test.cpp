// The catalogs the fake service serves at /items.txt and /achievements.xml:
// they name every item and every character spec of the sample session, and
// they answer conditional requests the way the client's catalog download
// relies on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "achievements/parse.h"
#include "fake_service.h"
#include "session.h"

namespace orv::e2e {
namespace {

class ItemsRoute : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.Start()); }
  httplib::Result get(const httplib::Headers& h = {}) {
    httplib::Client c("127.0.0.1", svc_.port());
    return c.Get("/items.txt", h);
  }
  fake::FakeService svc_;
};

TEST_F(ItemsRoute, NamesEveryItemOfTheSampleSession) {
  auto r = get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::map<std::int64_t, std::string> lines;
  std::istringstream in(r->body);
  std::string line;
  while (std::getline(in, line)) lines[std::stoll(line.substr(0, line.find(':')))] = line;
  for (const auto& item : samplegen::SampleItems()) {
    ASSERT_TRUE(lines.contains(item.index)) << item.index;
    EXPECT_EQ(lines[item.index], std::to_string(item.index) + ": " + item.uniqueName + ": " + item.displayName);
  }
}

TEST_F(ItemsRoute, AnswersNotModifiedToAMatchingConditionalRequest) {
  auto first = get();
  ASSERT_TRUE(first);
  const std::string tag = first->get_header_value("ETag");
  const std::string date = first->get_header_value("Last-Modified");
  ASSERT_EQ(tag.size(), 18u) << tag;  // a quoted strong tag
  EXPECT_EQ(date, fake::kItemsLastModified);

  auto byTag = get({{"If-None-Match", tag}});
  ASSERT_TRUE(byTag);
  EXPECT_EQ(byTag->status, 304);
  EXPECT_TRUE(byTag->body.empty());
  EXPECT_EQ(byTag->get_header_value("ETag"), tag);

  auto byDate = get({{"If-Modified-Since", date}});
  ASSERT_TRUE(byDate);
  EXPECT_EQ(byDate->status, 304);

  // A stale tag gets the body, even with a matching date beside it.
  auto stale = get({{"If-None-Match", "\"0000000000000000\""}, {"If-Modified-Since", date}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body, first->body);
}

class AchievementsRoute : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.Start()); }
  httplib::Result get(const httplib::Headers& h = {}) {
    httplib::Client c("127.0.0.1", svc_.port());
    return c.Get("/achievements.xml", h);
  }
  fake::FakeService svc_;
};

// Every achievement index of the sample's character specs that the specs
// handler looks up (a level above 0 or maxed) names an achievement.
TEST_F(AchievementsRoute, NamesEverySpecOfTheSampleSession) {
  auto r = get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const achievements::Achievements catalog = achievements::ParseAchievements(r->body);
  EXPECT_FALSE(catalog.version.empty());
  std::set<std::int64_t> wanted(std::begin(samplegen::kSpecMaxed), std::end(samplegen::kSpecMaxed));
  for (std::size_t i = 0; i < std::size(samplegen::kSpecIndexes); ++i) {
    if (samplegen::kSpecLevels[i] > 0) wanted.insert(samplegen::kSpecIndexes[i]);
  }
  ASSERT_FALSE(wanted.empty());
  for (std::int64_t index : wanted) {
    ASSERT_LT(static_cast<std::size_t>(index), catalog.ids.size()) << index;
    EXPECT_FALSE(catalog.ids[static_cast<std::size_t>(index)].empty()) << index;
  }
}

TEST_F(AchievementsRoute, AnswersNotModifiedToAMatchingConditionalRequest) {
  auto first = get();
  ASSERT_TRUE(first);
  const std::string tag = first->get_header_value("ETag");
  const std::string date = first->get_header_value("Last-Modified");
  ASSERT_EQ(tag.size(), 18u) << tag;  // a quoted strong tag
  EXPECT_EQ(date, fake::kAchievementsLastModified);

  const std::vector<std::pair<httplib::Headers, int>> cases = {
      {{{"If-None-Match", tag}}, 304},
      {{{"If-None-Match", "W/\"x\", " + tag}}, 304},
      {{{"If-Modified-Since", date}}, 304},
      {{{"If-None-Match", "\"0000000000000000\""}, {"If-Modified-Since", date}}, 200},
      {{{"If-Modified-Since", "Sun, 01 Jan 2023 00:00:00 GMT"}}, 200},
  };
  for (const auto& [headers, status] : cases) {
    auto r = get(headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << headers.begin()->second;
    EXPECT_EQ(r->body, status == 200 ? first->body : "");
  }
}

}  // namespace
}  // namespace orv::e2e
