/*
 * Checks the session handler. It reads the Join response (operation 2) and writes the player's
 * object id, name, character fame and location into the state, with one feed entry when a location
 * is accepted. Each test builds a table with keys 0 (object id), 2 (name), 35 (fame) and 8
 * (location) and sends it through the dispatcher. Parameters are read one by one, so a bad one
 * does not stop the others. Location IDs are looked up to names, and LocationParam turns the raw
 * location value into text.
 */
#include "handlers/session.h"

#include <gtest/gtest.h>

#include "dispatch/dispatch.h"
#include "state/state.h"
#include "support/fake_clock.h"

namespace orv::handlers {
namespace {

using photon::ParameterTable;
using photon::PhotonValue;

class SessionTest : public ::testing::Test {
 protected:
  // Register runs in the constructor body, after every member, the dispatcher included, has been
  // built.
  SessionTest() { session.Register(dispatcher); }

  void join(ParameterTable params) { dispatcher.HandleResponse(2, 0, "", params); }

  FakeClock clock;
  state::State st{clock};
  std::vector<CaptureEvent> feed;
  Session session{st, [this](const CaptureEvent& e) { feed.push_back(e); }, clock};
  dispatch::Dispatcher dispatcher;
};

TEST_F(SessionTest, JoinRecordsPlayerCharacterAndLocation) {
  ParameterTable p;
  p.Set(0, std::int64_t{4711});
  p.Set(2, std::string("Alice"));
  // Raw fame 123,456,789 is stored divided by 10,000 and truncated: 12,345.
  p.Set(35, std::int64_t{123456789});
  p.Set(8, std::string("3005"));
  join(std::move(p));

  EXPECT_EQ(st.UserObjectID(), std::optional<std::int64_t>(4711));
  auto snap = st.Snapshot();
  EXPECT_EQ(snap.PlayerName, "Alice");
  EXPECT_EQ(snap.LocationID, "3005");
  EXPECT_EQ(snap.LocationName, "Crownreach");
  auto chars = st.Characters();
  ASSERT_EQ(chars.size(), 1u);
  EXPECT_EQ(chars[0].Name, "Alice");
  EXPECT_EQ(chars[0].Fame, 12345);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Kind, "session");
  EXPECT_EQ(feed[0].Detail, "entered Crownreach");
  EXPECT_EQ(feed[0].Count, 1);
  EXPECT_EQ(feed[0].Time, clock.Now());
}

TEST_F(SessionTest, LocationParameterForms) {
  struct Case {
    PhotonValue value;
    std::string id, name;
  };
  // Integer forms become decimal text, so 7 and "0007" name the same place while keeping their own
  // IDs. The part before '@' is looked up. An ID with nothing before '@', or with no known name,
  // is named by its own trimmed text.
  const Case cases[] = {
      {std::string("0007"), "0007", "Silverhaven"},
      {std::int32_t{7}, "7", "Silverhaven"},
      {std::uint8_t{7}, "7", "Silverhaven"},
      {std::int16_t{3003}, "3003", "Crownreach Black Market"},
      {std::string("3005@island"), "3005@island", "Crownreach"},
      {std::string("@3005"), "@3005", "@3005"},
      {std::string("0301"), "0301", "Silverhaven Portal"},
      {std::string(" 9999 "), " 9999 ", "9999"},  // the ID is stored as sent, the name trimmed
      {std::int64_t{9999}, "9999", "9999"},
  };
  for (const auto& c : cases) {
    ParameterTable p;
    p.Set(8, c.value);
    feed.clear();
    join(std::move(p));
    auto loc = st.Location();
    EXPECT_EQ(loc.ID, c.id);
    EXPECT_EQ(loc.Name, c.name) << c.id;
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].Detail, "entered " + c.name);
  }
}

TEST_F(SessionTest, UnusableLocationLeavesTheLocationAlone) {
  ParameterTable first;
  first.Set(8, std::string("1002"));
  join(std::move(first));
  feed.clear();
  // Null, empty, whitespace-only, floating, boolean and byte values, and then a missing key, all
  // leave 1002 in place. No feed entry is added, so a feed entry follows only an accepted
  // location.
  for (PhotonValue v : {PhotonValue{}, PhotonValue{std::string()}, PhotonValue{std::string(" \t")},
                        PhotonValue{3.0}, PhotonValue{true}, PhotonValue{photon::Bytes{1, 2}}}) {
    ParameterTable p;
    p.Set(8, v);
    join(std::move(p));
  }
  join(ParameterTable{});
  EXPECT_EQ(st.Location().ID, "1002");
  EXPECT_TRUE(feed.empty());
}

TEST_F(SessionTest, FameAndNameRules) {
  struct Case {
    const char* name;
    std::optional<PhotonValue> fame;
    std::int64_t recorded;
  };
  const Case cases[] = {
      {"Bob", PhotonValue{std::int64_t{-15000}}, -1},  // truncated toward zero
      {"Carol", std::nullopt, 0},
      {"Dave", PhotonValue{std::string("99999")}, 0},  // not an integer
      {"Erin", PhotonValue{std::int32_t{9999}}, 0},
      {"Frank", PhotonValue{std::int32_t{20000}}, 2},
  };
  for (const auto& c : cases) {
    ParameterTable p;
    p.Set(2, std::string(c.name));
    if (c.fame) p.Set(35, *c.fame);
    join(std::move(p));
    EXPECT_EQ(st.Snapshot().PlayerName, c.name);
    bool found = false;
    for (const auto& ch : st.Characters()) {
      if (ch.Name == c.name) {
        found = true;
        EXPECT_EQ(ch.Fame, c.recorded) << c.name;
      }
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(SessionTest, EmptyOrMissingNameRecordsNoCharacter) {
  ParameterTable named;
  named.Set(2, std::string("Alice"));
  join(std::move(named));

  ParameterTable empty;
  empty.Set(0, std::int16_t{-3});
  empty.Set(2, std::string());
  empty.Set(35, std::int64_t{50000});
  // An integer location is read as the text 4002 and named.
  empty.Set(8, std::int32_t{4002});
  join(std::move(empty));

  ParameterTable wrongType;
  // A non-text name counts as missing.
  wrongType.Set(2, std::int32_t{5});
  join(std::move(wrongType));

  EXPECT_EQ(st.Snapshot().PlayerName, "Alice");
  EXPECT_EQ(st.Characters().size(), 1u);
  // The other parameters are still taken.
  EXPECT_EQ(st.UserObjectID(), std::optional<std::int64_t>(-3));
  EXPECT_EQ(st.Location().Name, "Frostmere");
}

TEST_F(SessionTest, ObjectIdNeedsAnInteger) {
  ParameterTable p;
  // Numeric text is not accepted as an object id.
  p.Set(0, std::string("12"));
  join(std::move(p));
  EXPECT_FALSE(st.UserObjectID());
}

TEST_F(SessionTest, EveryJoinResponseCountsAndNoFeedIsFine) {
  // Return code and debug message are not looked at.
  ParameterTable p;
  p.Set(8, std::string("5003"));
  dispatcher.HandleResponse(2, -7, "failed?", p);
  EXPECT_EQ(st.Location().Name, "Duskport");
  // Only the Join response is handled: a Join request or another response is not.
  ParameterTable q;
  q.Set(8, std::string("2004"));
  dispatcher.HandleRequest(2, q);
  dispatcher.HandleResponse(3, 0, "", q);
  EXPECT_EQ(st.Location().Name, "Duskport");

  // A session built with no feed callback still updates the shared state.
  Session silent(st, nullptr, clock);
  dispatch::Dispatcher d2;
  silent.Register(d2);
  ParameterTable r;
  r.Set(8, std::string("2004"));
  d2.HandleResponse(2, 0, "", r);
  EXPECT_EQ(st.Location().Name, "Emberfall");
}

TEST(LocationParam, TextOfTheValue) {
  // Only strings and integer kinds give text: a string comes back unchanged, and integers come
  // back in decimal with their sign. Null, floats and lists give an empty string.
  EXPECT_EQ(LocationParam(std::string("0007")), "0007");
  EXPECT_EQ(LocationParam(std::int32_t{3005}), "3005");
  EXPECT_EQ(LocationParam(std::int64_t{-4}), "-4");
  EXPECT_EQ(LocationParam(std::uint8_t{255}), "255");
  EXPECT_EQ(LocationParam(PhotonValue{}), "");
  EXPECT_EQ(LocationParam(2.5f), "");
  EXPECT_EQ(LocationParam(photon::ValueList{std::string("7")}), "");
}

}  // namespace
}  // namespace orv::handlers
