#include "trackers/party.h"

#include <gtest/gtest.h>

#include "dispatch/dispatch.h"
#include "fixtures.h"
#include "photon/evcodes_gen.h"
#include "photon/opcodes_gen.h"

namespace orv::trackers {
namespace {

using namespace testing;
namespace ev = photon::ev;

PhotonValue I(std::int64_t v) { return PhotonValue(v); }

class PartyTest : public ::testing::Test {
 protected:
  PartyTest() {
    party.Register(disp);
    rec.Attach(party);
  }

  void Event(photon::EventCode code, ParameterTable p) { disp.HandleEvent(code, p); }
  void Join(ParameterTable p) { disp.HandleResponse(photon::op::Join, 0, "", p); }
  void NewCharacter(std::int64_t obj, const char* name, PhotonValue guid) {
    Event(ev::NewCharacter, Params({{0, I(obj)}, {1, Text(name)}, {7, std::move(guid)}}));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& m : party.Snapshot().Members) out.push_back(m.Name);
    return out;
  }

  dispatch::Dispatcher disp;
  Party party;
  Recorder rec;
};

TEST_F(PartyTest, BeforeAnyJoinObjectZeroCountsAsMember) {
  EXPECT_TRUE(party.IsPartyMember(0));
  EXPECT_FALSE(party.IsPartyMember(5));
  EXPECT_TRUE(party.Snapshot().Members.empty());

  Join(Params({{0, I(100)}, {1, Guid({0xaa})}, {2, Text("Me")}}));
  EXPECT_FALSE(party.IsPartyMember(0));
  EXPECT_TRUE(party.IsPartyMember(100));

  // A member from the full roster has object ID 0 until it is seen nearby.
  Event(ev::PartyJoined, Params({{5, List({Guid({0x01})})}, {6, List({Text("Ann")})}}));
  EXPECT_TRUE(party.IsPartyMember(0));
  NewCharacter(501, "Ann", Guid({0x01}));
  EXPECT_FALSE(party.IsPartyMember(0));
  EXPECT_TRUE(party.IsPartyMember(501));
}

TEST_F(PartyTest, FullRosterPairsGuidsAndNamesAfterDrops) {
  // The second GUID is undecodable (an integer) and is dropped before pairing.
  Event(ev::PartyJoined, Params({{5, List({Guid({0x01}), I(7), Guid({0x03})})},
                                 {6, List({Text("Ann"), Text("Bob"), Text("Cid")})}}));
  NewCharacter(11, "Ann", Guid({0x01}));
  NewCharacter(33, "Bob", Guid({0x03}));
  auto s = party.Snapshot();
  ASSERT_EQ(s.Members.size(), 2u);
  EXPECT_EQ(s.Members[0], (PartyMember{11, "Ann", false}));
  EXPECT_EQ(s.Members[1], (PartyMember{33, "Bob", false}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change"}));  // sightings do not notify

  // Names given as a list with non-text elements keep only the texts.
  Event(ev::PartyJoined, Params({{5, List({Guid({0x05}), Guid({0x06})})},
                                 {6, List({I(1), Text("Eve"), Text("Fay")})}}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Eve", "Fay"}));
  // No names at all: empty roster.
  Event(ev::PartyJoined, Params({{5, List({Guid({0x05})})}, {6, Text("Eve")}}));
  EXPECT_TRUE(party.Snapshot().Members.empty());
}

TEST_F(PartyTest, NewCharacterOfNonMemberIsRememberedForLaterJoins) {
  NewCharacter(40, "Dan", Guid({0x04}));
  NewCharacter(0, "", Guid({0x09}));       // no name: ignored
  NewCharacter(41, "Nog", PhotonValue());  // no GUID: ignored
  EXPECT_TRUE(party.Snapshot().Members.empty());
  EXPECT_FALSE(party.IsPartyMember(40));

  Event(ev::PartyOnClusterPartyJoined, Params({{0, List({Guid({0x04}), Guid({0x09})})}}));
  EXPECT_TRUE(party.IsPartyMember(40));
  EXPECT_EQ(party.Snapshot().Members, (std::vector<PartyMember>{{40, "Dan", false}}));  // 09 unnamed: hidden

  Event(ev::PartyPlayerLeft, Params({{1, Guid({0x04})}}));
  EXPECT_FALSE(party.IsPartyMember(40));
  Event(ev::PartySetRoleFlag, Params({{1, Guid({0x04})}}));
  EXPECT_EQ(party.Snapshot().Members, (std::vector<PartyMember>{{40, "Dan", false}}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change", "change", "change"}));
}

TEST_F(PartyTest, PlayerJoinedFeedsThenNotifiesAndResetsObjectID) {
  NewCharacter(40, "Dan", Guid({0x04}));
  Event(ev::PartyPlayerJoined, Params({{1, Guid({0x04})}, {2, Text("Dan")}}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"feed party|Dan joined the party|1", "change"}));
  EXPECT_FALSE(party.IsPartyMember(40));
  EXPECT_EQ(party.Snapshot().Members, (std::vector<PartyMember>{{0, "Dan", false}}));

  // The known entry was replaced too: a cluster join after leaving brings back object ID 0.
  Event(ev::PartyPlayerLeft, Params({{1, Guid({0x04})}}));
  Event(ev::PartyOnClusterPartyJoined, Params({{0, List({Guid({0x04})})}}));
  EXPECT_FALSE(party.IsPartyMember(40));

  rec.calls.clear();
  Event(ev::PartyPlayerJoined, Params({{1, Guid({0x07})}}));  // no name
  Event(ev::PartyPlayerJoined, Params({{2, Text("Zed")}}));   // no GUID
  Event(ev::PartyPlayerLeft, Params({}));
  Event(ev::PartySetRoleFlag, Params({}));
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(PartyTest, LocalPlayerIsNeverAddedByRoleOrClusterEvents) {
  Join(Params({{0, I(100)}, {1, Guid({0xaa})}, {2, Text("Me")}}));
  rec.calls.clear();
  Event(ev::PartySetRoleFlag, Params({{1, Guid({0xaa})}}));
  EXPECT_TRUE(rec.calls.empty());
  Event(ev::PartyOnClusterPartyJoined, Params({{0, List({Guid({0xaa})})}}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change"}));  // notifies even when nothing is added
  EXPECT_EQ(party.Snapshot().Members, (std::vector<PartyMember>{{100, "Me", true}}));
}

TEST_F(PartyTest, SnapshotOrderAndLocalRow) {
  Join(Params({{0, I(100)}, {1, Guid({0xaa})}, {2, Text("Me")}}));
  Event(ev::PartyJoined, Params({{5, List({Guid({0x01}), Guid({0x02}), Guid({0x03}), Guid({0xaa})})},
                                 {6, List({Text("bob"), Text("Ann"), Text("Me"), Text("Me")})}}));
  // The member named like the local player is left out; byte order puts "Ann" before "bob".
  EXPECT_EQ(Names(), (std::vector<std::string>{"Me", "Ann", "bob"}));
  EXPECT_TRUE(party.Snapshot().Members[0].IsLocal);
  EXPECT_TRUE(party.IsPartyMember(100));

  // A join without a name empties the local name, and the local row goes.
  Join(Params({{0, I(100)}, {1, Guid({0xaa})}}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Ann", "Me", "Me", "bob"}));
  // A join without parameters resets the local object ID to 0.
  Join(Params({}));
  EXPECT_TRUE(party.IsPartyMember(0));
}

TEST_F(PartyTest, DisbandEmptiesRosterButKeepsKnownPlayers) {
  Event(ev::PartyJoined, Params({{5, List({Guid({0x01})})}, {6, List({Text("Ann")})}}));
  NewCharacter(11, "Ann", Guid({0x01}));
  Event(ev::PartyDisbanded, Params({}));
  EXPECT_TRUE(party.Snapshot().Members.empty());
  EXPECT_FALSE(party.IsPartyMember(11));
  Event(ev::PartySetRoleFlag, Params({{1, Guid({0x01})}}));
  EXPECT_EQ(party.Snapshot().Members, (std::vector<PartyMember>{{11, "Ann", false}}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"change", "change", "change"}));
}

TEST_F(PartyTest, CallbacksRunWithTheLockReleased) {
  // Reading the tracker from its own callbacks would deadlock if the lock were held.
  std::size_t seen = 0;
  party.OnFeed([&](const std::string&, const std::string&, std::int64_t, const std::string&) {
    seen += party.Snapshot().Members.size();
  });
  party.OnChange([&] { seen += party.IsPartyMember(0) ? 10 : 0; });
  Event(ev::PartyPlayerJoined, Params({{1, Guid({0x04})}, {2, Text("Dan")}}));
  EXPECT_EQ(seen, 11u);
}

TEST(PartyJson, Keys) {
  PartySnapshot s{{{100, "Me", true}, {7, "Ann", false}}};
  nlohmann::json j = s;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"members":[{"objectId":100,"name":"Me","isLocal":true},
                                                    {"objectId":7,"name":"Ann","isLocal":false}]})"));
}

}  // namespace
}  // namespace orv::trackers
