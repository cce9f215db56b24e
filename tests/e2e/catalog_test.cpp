// The item catalog the fake service serves at /items.txt: it names every
// item of the sample session, and it answers conditional requests the way
// the client's catalog download relies on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace orv::e2e
