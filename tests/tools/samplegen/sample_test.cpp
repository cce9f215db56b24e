// The checked-in sample capture: it must be exactly what the generator
// writes, and it must carry, decodable, everything the handlers and trackers
// look for.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/frame.h"
#include "support/temp_dir.h"
#include "dispatch/params.h"
#include "photon/parser.h"
#include "session.h"

namespace orv::samplegen {
namespace {

using photon::ParameterTable;

// One decoded message. kind is "event", "request" or "response", and params is a copy taken when
// the message was handled.
struct Msg {
  std::string kind;
  std::int16_t code;
  ParameterTable params;
};

// Parser handler that records every message in arrival order. A response's return code and debug
// message are not kept.
struct Recorder : photon::Handler {
  std::vector<Msg> got;
  void HandleEvent(photon::EventCode c, ParameterTable& p) override { got.push_back({"event", c, p}); }
  void HandleRequest(photon::OperationCode c, ParameterTable& p) override { got.push_back({"request", c, p}); }
  void HandleResponse(photon::OperationCode c, std::int16_t, const std::string&, ParameterTable& p) override {
    got.push_back({"response", c, p});
  }
  // Returns pointers into got for the messages that match kind and code, in arrival order. They
  // stay valid only while got is left unchanged.
  std::vector<const Msg*> all(const std::string& kind, std::int16_t code) const {
    std::vector<const Msg*> out;
    for (const auto& m : got) {
      if (m.kind == kind && m.code == code) out.push_back(&m);
    }
    return out;
  }
};

// Data per frame in capture order. micros gets an entry for every frame, while sources and
// statuses get one only for frames that decoded to a UDP datagram.
struct Capture {
  std::vector<std::int64_t> micros;
  std::vector<std::string> sources;
  std::vector<photon::PacketStatus> statuses;
  int fragmentDatagrams = 0;
  Recorder rec;
};

// Reads the file with libpcap and feeds each payload to a single Parser, so messages split across
// datagrams are reassembled across frames. If the file cannot be opened, the failure is recorded
// and an empty Capture is returned.
Capture readCapture(const std::string& path) {
  Capture c;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (!p) {
    ADD_FAILURE() << err;
    return c;
  }
  EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
  photon::Parser parser(&c.rec);
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &h, &data) == 1) {
    // Microseconds since the epoch. For example, 5 s plus 250000 µs gives 5250000.
    c.micros.push_back(std::int64_t{h->ts.tv_sec} * 1'000'000 + h->ts.tv_usec);
    // Only caplen bytes, the part actually captured, are decoded.
    auto d = capture::DecodeFrame(capture::linktype::Ethernet, {data, h->caplen});
    if (!d) {
      ADD_FAILURE() << "frame " << c.micros.size() << " holds no UDP datagram";
      continue;
    }
    // A frame without an IPv4 source records an empty string.
    c.sources.push_back(d->SourceIPv4 ? capture::FormatIPv4(*d->SourceIPv4) : "");
    // This count looks only at the byte at offset 12 of the payload and does not use the parser's
    // result.
    if (d->Payload.size() > 12 && d->Payload[12] == 8) ++c.fragmentDatagrams;
    c.statuses.push_back(parser.ReceivePacket(d->Payload));
  }
  // Checked after the last frame: no message may be left half assembled.
  EXPECT_EQ(parser.PendingCount(), 0u) << "a fragmented message never completed";
  pcap_close(p);
  return c;
}

class SampleCapture : public ::testing::Test {
 protected:
  // The capture is read once per suite and shared by every SampleCapture test through cap(). It is
  // freed in TearDownTestSuite.
  static void SetUpTestSuite() { capture_ = new Capture(readCapture(ORV_SAMPLE_PCAP)); }
  static void TearDownTestSuite() {
    delete capture_;
    capture_ = nullptr;
  }
  static const Capture& cap() { return *capture_; }
  static Capture* capture_;
};
Capture* SampleCapture::capture_ = nullptr;

// Regenerates the capture with WriteSession in a temporary directory and compares it byte for byte
// with the checked-in file, so the generator and the file must change together.
TEST(SampleFile, RegeneratesByteForByte) {
  testing::TempDir dir;
  auto n = WriteSession(dir.file("session.pcap"));
  ASSERT_TRUE(n) << n.error().message;
  const std::string fresh = testing::TempDir::read(dir.file("session.pcap"));
  const std::string checkedIn = testing::TempDir::read(ORV_SAMPLE_PCAP);
  // Without this check, an unreadable file read as empty could pass the comparison against an
  // equally empty fresh file.
  ASSERT_FALSE(checkedIn.empty());
  EXPECT_TRUE(fresh == checkedIn)
      << "samples/session.pcap differs from the generator's output; regenerate it with "
         "orvane-samplegen samples/session.pcap and commit both";
}

// Every status must be usable. Time must start at kStartUnixSeconds in whole seconds and rise
// strictly, with each gap under 2 s and a total span between 5 s and 30 s.
TEST_F(SampleCapture, EveryDatagramDecodesAndTimeRunsLikeASession) {
  ASSERT_GT(cap().micros.size(), 100u);
  for (auto s : cap().statuses) {
    EXPECT_NE(s, photon::PacketMalformed);
    EXPECT_NE(s, photon::PacketEncrypted);
    EXPECT_NE(s, photon::PacketDisconnect);
  }
  EXPECT_EQ(cap().micros.front() / 1'000'000, kStartUnixSeconds);
  for (std::size_t i = 1; i < cap().micros.size(); ++i) {
    EXPECT_GT(cap().micros[i], cap().micros[i - 1]) << "frame " << i;
    // Well inside the ten seconds after which a session counts as idle.
    EXPECT_LT(cap().micros[i] - cap().micros[i - 1], 2'000'000) << "frame " << i;
  }
  const auto span = cap().micros.back() - cap().micros.front();
  EXPECT_GT(span, 5'000'000);
  EXPECT_LT(span, 30'000'000);
  // Both directions, the server in a known region.
  EXPECT_TRUE(std::count(cap().sources.begin(), cap().sources.end(), kServerAddress) > 0);
  EXPECT_TRUE(std::count(cap().sources.begin(), cap().sources.end(), kClientAddress) > 0);
}

TEST_F(SampleCapture, ZoneJoinNamesThePlayerAtTheMarketCity) {
  // There must be exactly one Join response, and its parameters 0, 2 and 8 must equal the
  // generator's constants.
  const auto joins = cap().rec.all("response", photon::op::Join);
  ASSERT_EQ(joins.size(), 1u);
  const auto& p = joins[0]->params;
  EXPECT_EQ(dispatch::Int64(p.Get(0)), kPlayerObjectID);
  EXPECT_EQ(dispatch::String(p.Get(2)), kPlayerName);
  EXPECT_EQ(dispatch::String(p.Get(8)), kLocationID);
  // Integer division means this passes only when parameter 35 is at least 10000. A missing value
  // maps to 0 and fails.
  EXPECT_GT(dispatch::Int64(p.Get(35)).value_or(0) / 10000, 0);
}

TEST_F(SampleCapture, CharacterSpecsFollowTheZoneJoin) {
  const auto& got = cap().rec.got;
  // Returns the index of the first matching message, or got.size() when none matches, so a missing
  // message sorts after every present one.
  auto position = [&](const std::string& kind, std::int16_t code) {
    return std::find_if(got.begin(), got.end(), [&](const Msg& m) { return m.kind == kind && m.code == code; }) -
           got.begin();
  };
  const auto specs = cap().rec.all("event", photon::ev::FullAchievementInfo);
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_LT(position("response", photon::op::Join), position("event", photon::ev::FullAchievementInfo));
  EXPECT_LT(position("event", photon::ev::FullAchievementInfo), position("event", photon::ev::PartyJoined));

  // As the specs handler reads them: integer lists and one level byte per index.
  const auto& p = specs[0]->params;
  EXPECT_EQ(dispatch::Int64Slice(p.Get(2)), std::vector<std::int64_t>(std::begin(kSpecIndexes), std::end(kSpecIndexes)));
  EXPECT_EQ(dispatch::Int64Slice(p.Get(1)), std::vector<std::int64_t>(std::begin(kSpecMaxed), std::end(kSpecMaxed)));
  // Get returns null when parameter 3 is not a byte array, so the pointer is checked before it is
  // dereferenced.
  const auto* levels = p.Get(3).Get<photon::Bytes>();
  ASSERT_NE(levels, nullptr);
  EXPECT_EQ(*levels, photon::Bytes(std::begin(kSpecLevels), std::end(kSpecLevels)));
}

TEST_F(SampleCapture, OrderListsArriveInFragmentsAsRowsOfBothAuctionTypes) {
  // At least 20 fragment datagrams ensure that reassembly is exercised.
  EXPECT_GE(cap().fragmentDatagrams, 20);
  std::set<std::string> items;
  std::set<std::int64_t> offerIDs;
  // Each order-list operation must answer exactly three times. Every row must be a JSON object
  // whose AuctionType matches the operation and which carries all of the listed keys.
  for (const auto& [code, type] : {std::pair{photon::op::AuctionGetOffers, "offer"},
                                   std::pair{photon::op::AuctionGetRequests, "request"}}) {
    const auto lists = cap().rec.all("response", code);
    ASSERT_EQ(lists.size(), 3u);
    for (const auto* m : lists) {
      const auto rows = dispatch::Strings(m->params.Get(0));
      ASSERT_TRUE(rows && !rows->empty());
      for (const auto& text : *rows) {
        // Parsing with exceptions disabled turns invalid text into a discarded value, which is not
        // an object, so the ASSERT reports the text instead of throwing.
        const auto row = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(row.is_object()) << text;
        EXPECT_EQ(row.at("AuctionType"), type);
        for (const char* key : {"Id", "ItemTypeId", "ItemGroupTypeId", "QualityLevel", "EnchantmentLevel",
                                "UnitPriceSilver", "Amount", "Expires"}) {
          EXPECT_TRUE(row.contains(key)) << key << " in " << text;
        }
        EXPECT_TRUE(row.at("Id").is_number_unsigned());
        EXPECT_GE(row.at("QualityLevel").get<int>(), 1);
        items.insert(row.at("ItemGroupTypeId").get<std::string>());
        if (code == photon::op::AuctionGetOffers) offerIDs.insert(row.at("Id").get<std::int64_t>());
      }
    }
  }
  // Across both operations, the rows name exactly three item groups.
  EXPECT_EQ(items.size(), 3u);

  // The instant buy names an order of the lists seen before.
  const auto buys = cap().rec.all("request", photon::op::AuctionBuyOffer);
  ASSERT_EQ(buys.size(), 1u);
  // Parameter 2 of the buy must be an Id from the offer lists, not from the request lists, and
  // parameter 1 must be positive.
  EXPECT_TRUE(offerIDs.contains(dispatch::Int64(buys[0]->params.Get(2)).value_or(0)));
  EXPECT_GT(dispatch::Int64(buys[0]->params.Get(1)).value_or(0), 0);
  EXPECT_EQ(cap().rec.all("response", photon::op::AuctionBuyOffer).size(), 1u);
}

TEST_F(SampleCapture, HistoryGoldAndMailsCarryWhatTheirReadersNeed) {
  const auto hreq = cap().rec.all("request", photon::op::AuctionGetItemAverageStats);
  const auto hres = cap().rec.all("response", photon::op::AuctionGetItemAverageStats);
  ASSERT_EQ(hreq.size(), 1u);
  ASSERT_EQ(hres.size(), 1u);
  // Parameter 255 must match between the history request and its response. The history carries at
  // least 10 amounts, and parameters 1 and 2 must be parallel arrays of the same length.
  EXPECT_EQ(dispatch::Int64(hreq[0]->params.Get(255)), dispatch::Int64(hres[0]->params.Get(255)));
  const auto amounts = dispatch::Int64Slice(hres[0]->params.Get(0));
  EXPECT_GE(amounts.size(), 10u);
  EXPECT_EQ(dispatch::Uint64Slice(hres[0]->params.Get(1)).size(), amounts.size());
  EXPECT_EQ(dispatch::Uint64Slice(hres[0]->params.Get(2)).size(), amounts.size());

  const auto gold = cap().rec.all("response", photon::op::GoldMarketGetAverageInfo);
  ASSERT_EQ(gold.size(), 1u);
  // The gold prices in parameter 0 and the list in parameter 1 must have the same length.
  const auto prices = dispatch::Uint32Slice(gold[0]->params.Get(0));
  EXPECT_FALSE(prices.empty());
  EXPECT_EQ(dispatch::Int64Slice(gold[0]->params.Get(1)).size(), prices.size());

  const auto list = cap().rec.all("response", photon::op::GetMailInfos);
  ASSERT_EQ(list.size(), 1u);
  // Mail ids are in parameter 3, and parameters 11 and 12 must be parallel to them. Each of the
  // two ReadMail responses must name a listed id in parameter 0 and carry a string in parameter 1.
  const auto ids = dispatch::Int64Slice(list[0]->params.Get(3));
  EXPECT_EQ(dispatch::Strings(list[0]->params.Get(11)).value_or(std::vector<std::string>{}).size(), ids.size());
  EXPECT_EQ(dispatch::Int64Slice(list[0]->params.Get(12)).size(), ids.size());
  const auto reads = cap().rec.all("response", photon::op::ReadMail);
  ASSERT_EQ(reads.size(), 2u);
  for (const auto* r : reads) {
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), dispatch::Int64(r->params.Get(0)).value_or(0)) != ids.end());
    EXPECT_TRUE(dispatch::String(r->params.Get(1)).has_value());
  }
}

TEST_F(SampleCapture, EveryItemIndexIsInTheSampleCatalog) {
  std::set<std::int64_t> known;
  for (const auto& item : SampleItems()) known.insert(item.index);
  std::vector<std::int64_t> used;
  auto add = [&](const std::vector<std::int64_t>& v) { used.insert(used.end(), v.begin(), v.end()); };
  // A missing or non-integer value becomes -1, which fails unless the catalog contains -1.
  auto addOne = [&](const photon::PhotonValue& v) { used.push_back(dispatch::Int64(v).value_or(-1)); };
  // Maps each event code to the parameter keys that hold lists of item indexes. oneOf maps each
  // code to the key that holds a single index.
  const std::map<std::int16_t, std::vector<std::uint8_t>> listsOf = {
      {photon::ev::EstimatedMarketValueUpdate, {0, 2}}, {photon::ev::PartyLootItems, {2}}};
  const std::map<std::int16_t, std::uint8_t> oneOf = {
      {photon::ev::NewSimpleItem, 1},  {photon::ev::NewEquipmentItem, 1}, {photon::ev::HarvestFinished, 4},
      {photon::ev::RewardGranted, 1},  {photon::ev::OtherGrabbedLoot, 4}};
  std::set<std::int16_t> seen;
  for (const auto& m : cap().rec.got) {
    if (m.kind != "event") continue;
    if (auto it = listsOf.find(m.code); it != listsOf.end()) {
      seen.insert(m.code);
      for (auto key : it->second) add(dispatch::Int64Slice(m.params.Get(key)));
    }
    if (auto it = oneOf.find(m.code); it != oneOf.end()) {
      seen.insert(m.code);
      addOne(m.params.Get(it->second));
    }
  }
  // The history request's parameter 1 is also an item index. at(0) throws if no such request
  // exists.
  addOne(cap().rec.all("request", photon::op::AuctionGetItemAverageStats).at(0)->params.Get(1));
  // seen holds distinct codes, so each of the seven item-carrying event kinds must appear at least
  // once.
  EXPECT_EQ(seen.size(), listsOf.size() + oneOf.size()) << "an item-carrying event is missing";
  for (auto index : used) EXPECT_TRUE(known.contains(index)) << "item " << index;
}

TEST_F(SampleCapture, PartyFightAndGatheringEventsAreAllThere) {
  // Minimum number of occurrences for each event code.
  const std::pair<std::int16_t, std::size_t> atLeast[] = {
      {photon::ev::PartyJoined, 1},   {photon::ev::PartyPlayerJoined, 1}, {photon::ev::NewCharacter, 3},
      {photon::ev::NewMob, 2},        {photon::ev::HealthUpdate, 5},      {photon::ev::HealthUpdates, 1},
      {photon::ev::UpdateFame, 1},    {photon::ev::TakeSilver, 1},        {photon::ev::HarvestFinished, 3},
      {photon::ev::RewardGranted, 1}, {photon::ev::OtherGrabbedLoot, 2},  {photon::ev::PartyLootItems, 1},
      {photon::ev::Move, 3},
  };
  for (const auto& [code, n] : atLeast) EXPECT_GE(cap().rec.all("event", code).size(), n) << "event " << code;

  // The local player harvests; one harvest is someone else's.
  std::set<std::int64_t> harvesters;
  for (const auto* m : cap().rec.all("event", photon::ev::HarvestFinished)) {
    // Parameter 0 of HarvestFinished identifies the harvester.
    harvesters.insert(dispatch::Int64(m->params.Get(0)).value_or(0));
  }
  EXPECT_TRUE(harvesters.contains(kPlayerObjectID));
  // There must be at least two distinct harvesters, one of them the player.
  EXPECT_GE(harvesters.size(), 2u);
}

}  // namespace
}  // namespace orv::samplegen
