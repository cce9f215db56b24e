/*
 * Builds a fixed, repeatable capture of one client-server game session, frame by frame, and writes
 * it as a pcap file. Script keeps the shared state: one splitmix64 generator, a microsecond clock,
 * the two Peer numberers and the lists of reliable commands each side still has to acknowledge.
 * Each send turns commands into one UDP frame, stamped with the current time and the sender's
 * millisecond clock. The scene functions (market, mail, fight, gathering) build parameter tables
 * and call request, response, event, move or ping. BuildSession runs them in one fixed order.
 * Every random draw advances the one generator, so reordering or adding a call changes every later
 * byte.
 */
#include "session.h"

#include <array>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "pcap_writer.h"
#include "photon/evcodes_gen.h"
#include "photon/opcodes_gen.h"

namespace orv::samplegen {
namespace {

namespace ev = photon::ev;
namespace op = photon::op;
using photon::EventCode;
using photon::OperationCode;

// Item numbers with their type IDs and display names, handed out by SampleItems; the k-constants
// below repeat the same numbers.
constexpr SampleItem kItems[] = {
    {418, "T4_ORE", "Iron Ore"},
    {512, "T4_WOOD", "Pine Logs"},
    {873, "T4_FISH_RIVER_COMMON", "River Perch"},
    {902, "T4_MEAL_STEW", "Goat Stew"},
    {1203, "T4_BAG", "Adept's Bag"},
    {1507, "T5_CAPE", "Expert's Cape"},
    {1600, "T4_HIDE", "Medium Hide"},
    {2204, "T4_HEAD_LEATHER_SET1", "Mercenary Hood"},
    {2417, "T5_MAIN_SWORD", "Expert's Broadsword"},
};

constexpr std::int64_t kOre = 418, kWood = 512, kFish = 873, kStew = 902, kBag = 1203, kCape = 1507, kHide = 1600,
                       kHood = 2204, kSword = 2417;

// Game times are ticks of 100 ns since 0001-01-01 UTC.
constexpr std::int64_t kTicksAtUnixEpoch = 621'355'968'000'000'000;
// Adds the Unix seconds as 10,000,000 ticks each to the tick count of the epoch: ticksAt(1) is
// 621,355,968,010,000,000. raw gives the ten-thousandths form, so raw(175, 4321) is 1,754,321.
constexpr std::int64_t ticksAt(std::int64_t unixSeconds) { return kTicksAtUnixEpoch + unixSeconds * 10'000'000; }

// Silver and fame go over the wire in ten-thousandths.
constexpr std::int64_t raw(std::int64_t whole, std::int64_t fraction = 0) { return whole * 10'000 + fraction; }

// splitmix64: a fixed, portable sequence, so the capture is the same on
// every machine and library version.
class Rng {
 public:
  // The seed is the whole state, so two generators with the same seed give the same draws.
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [lo, hi] for test traffic.
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    // The bounds are inclusive and the width must be positive. Example: range(3, 9000) takes
    // next() modulo 8998 and adds 3.
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // Draws one full next() per byte and keeps its low byte, so n bytes cost n draws from the
  // sequence.
  Bytes bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(next() & 0xFF);
    return b;
  }

 private:
  std::uint64_t s_;
};

std::string fmt(const char* format, auto... args) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  // Formats into a 512-byte stack buffer and returns the first n characters it reports; a negative
  // result from snprintf gives an empty string.
  return std::string(buf, n < 0 ? 0 : static_cast<std::size_t>(n));
}

// One connection between the game client and a game server, written frame
// by frame: each side numbers its commands, acknowledges what it received
// and stamps its datagrams with its own millisecond clock.
class Script {
 public:
  // Peer ID the server assigns in VerifyConnect and that later datagrams from both sides carry;
  // every datagram carries the same challenge.
  static constexpr std::uint16_t kPeerID = 0x0041;
  static constexpr std::uint32_t kChallenge = 0x5C1A93E7;
  static constexpr std::uint8_t kChannel = 0;

  // Endpoints are MAC address, IPv4 address, UDP port and a fourth field; the client uses port
  // 55123 and the server kServerPort.
  Script() : rng_(0x0A5E5510'2025'0614ULL) {
    client_ = {{0x3C, 0x7C, 0x3F, 0x1E, 0x52, 0x0B}, IPv4(10, 0, 0, 23), 55123, 128};
    server_ = {{0x00, 0x1B, 0x21, 0x8C, 0x44, 0xD0}, IPv4(192, 0, 2, 41), kServerPort, 51};
    // The clock starts 137,214 µs past kStartUnixSeconds; start_ keeps that instant, so both peer
    // clocks count milliseconds from it.
    now_ = kStartUnixSeconds * 1'000'000 + 137'214;
    start_ = now_;
  }

  Rng& rng() { return rng_; }
  // Hands the frames over by moving them out, so call it once, after the last scene.
  std::vector<TimedFrame> take() { return std::move(frames_); }

  // Time passes between two things the player does.
  void pause(int minMs, int maxMs) { now_ += rng_.range(minMs * 1000, maxMs * 1000); }

  // The handshake is written by hand on connection channel 0xFF, where send does no ack tracking.
  // The client's Connect, reliable sequence 1, goes with peer ID 0xFFFF because no ID has been
  // assigned yet. The server acks it and sends VerifyConnect with kPeerID in its payload. The
  // client then acks that command's sequence 1.
  void connect() {
    Command c{cmd::Connect, 0xFF, 1, 1, Bytes(32, 0)};
    c.payload[2] = 0x04;  // MTU 1200, as the client announces it
    c.payload[3] = 0xB0;
    c.payload[11] = 0x02;  // two channels
    send(true, {c}, 0xFFFF);
    pause(24, 40);
    Command v{cmd::VerifyConnect, 0xFF, 1, 1, {0x00, static_cast<std::uint8_t>(kPeerID)}};
    send(false, {Ack(0xFF, 1, clientTime()), v});
    pause(1, 3);
    send(true, {Ack(0xFF, 1, serverTime())});
  }

  // Parameter 253 carries the full operation code as a Short, while the body's code byte keeps
  // only its low eight bits. Callers pass their table by value, so the key added here stays local.
  void request(OperationCode code, Params p) {
    p.Set(253, Value::Short(code));
    sendReliable(true, Message(MessageType::Request, RequestBody(static_cast<std::uint8_t>(code & 0xFF), p)));
  }

  // The server's answer, after a round trip; big answers go as fragments.
  void response(OperationCode code, Params p, bool reorderLast = false) {
    pause(18, 46);
    p.Set(253, Value::Short(code));
    sendReliable(false,
                 Message(MessageType::Response, ResponseBody(static_cast<std::uint8_t>(code & 0xFF), 0, std::nullopt, p)),
                 reorderLast);
    clientAcks();
  }

  // The event code rides in parameter 252 and the body's code byte is always 1. Each event is
  // reliable, so the client acks it right after.
  void event(EventCode code, Params p) {
    p.Set(252, Value::Short(code));
    sendReliable(false, Message(MessageType::Event, EventBody(1, p)));
    clientAcks();
  }

  // Several events in one datagram, sent unreliably, as the server does for
  // frequent updates.
  void unreliableEvents(const std::vector<std::pair<EventCode, Params>>& events) {
    // Each event gets its own unreliable command but all of them share one datagram. The
    // structured binding takes each pair by value, so setting key 252 leaves the caller's const
    // list untouched.
    std::vector<Command> cmds;
    for (auto [code, p] : events) {
      p.Set(252, Value::Short(code));
      cmds.push_back(serverPeer_.SendUnreliable(kChannel, Message(MessageType::Event, EventBody(1, p))));
    }
    send(false, std::move(cmds));
  }

  // A movement update in its compact form: event code 3 in the body and no
  // code parameter.
  void move(std::int64_t objectID) {
    // Parameter 1 is 30 random bytes, so each move costs 30 draws from the generator.
    Params p;
    p.Set(0, Value::Long(objectID));
    p.Set(1, Value::ByteArray(rng_.bytes(30)));
    send(false, {serverPeer_.SendUnreliable(kChannel, Message(MessageType::Event, EventBody(3, p)))});
  }

  // The client pings, then after 18 to 40 ms the server answers with an ack of sequence 0 on
  // channel 0xFF.
  void ping() {
    send(true, {Ping()});
    pause(18, 40);
    send(false, {Ack(0xFF, 0, clientTime())});
  }

 private:
  // A received reliable command still waiting for its ack: its channel, its reliable sequence and
  // the sender's timestamp, which the ack echoes back.
  struct Pending {
    std::uint8_t channel;
    std::uint32_t seq;
    std::uint32_t sentTime;
  };

  // Milliseconds since start_ added to a fixed base per side. After 2.5 s the client stamps
  // 3,811,200 + 2,500 = 3,813,700.
  std::uint32_t clientTime() const { return static_cast<std::uint32_t>(3'811'200 + (now_ - start_) / 1000); }
  std::uint32_t serverTime() const { return static_cast<std::uint32_t>(922'473'615 + (now_ - start_) / 1000); }

  // Peer::SendReliable numbers the command or fragments from the sender's own counter. A single
  // command goes as one datagram. Fragments go one per datagram, each followed by a further 90 to
  // 420 µs.
  void sendReliable(bool fromClient, const Bytes& message, bool reorderLast = false) {
    Peer& peer = fromClient ? clientPeer_ : serverPeer_;
    std::vector<Command> cmds = peer.SendReliable(kChannel, message);
    // One command means the message fit without fragments.
    if (cmds.size() == 1) {
      send(fromClient, std::move(cmds));
      return;
    }
    // One fragment per datagram, as the path's MTU allows.
    if (reorderLast && cmds.size() >= 2) std::swap(cmds[cmds.size() - 1], cmds[cmds.size() - 2]);
    for (auto& c : cmds) {
      send(fromClient, {std::move(c)});
      now_ += rng_.range(90, 420);
    }
  }

  // The client acknowledges everything reliable it received so far.
  void clientAcks() {
    // Nothing pending means no datagram, so a response to an unreliable-only exchange does not add
    // an empty ack frame.
    if (toAckByClient_.empty()) return;
    // The client waits 0.4 to 2.6 ms, then acks all pending commands in one datagram, in the order
    // it received them.
    now_ += rng_.range(400, 2600);
    std::vector<Command> acks;
    for (const auto& p : toAckByClient_) acks.push_back(Ack(p.channel, p.seq, p.sentTime));
    toAckByClient_.clear();
    send(true, std::move(acks));
  }

  // Every frame goes through here. The timestamp comes from the sender's clock. Reliable and
  // fragment commands sent on normal channels are queued for the other side to acknowledge. The
  // frame is stamped with now_, and the clock then moves on 40 to 260 µs, so no two frames share a
  // time.
  void send(bool fromClient, std::vector<Command> cmds, std::uint16_t peerID = kPeerID) {
    const std::uint32_t time = fromClient ? clientTime() : serverTime();
    // The server acknowledges the client's reliable commands in its next datagram.
    if (!fromClient && !toAckByServer_.empty()) {
      // The client's pending commands are acked ahead of the server's own commands. Clearing the
      // list means each is acked only once.
      std::vector<Command> all;
      for (const auto& p : toAckByServer_) all.push_back(Ack(p.channel, p.seq, p.sentTime));
      toAckByServer_.clear();
      for (auto& c : cmds) all.push_back(std::move(c));
      cmds = std::move(all);
    }
    for (const auto& c : cmds) {
      if (c.channel == 0xFF) continue;  // connection commands are acknowledged by hand
      // Ack commands built above are of type Acknowledge, so they are never queued for
      // acknowledgement themselves.
      if (c.type == cmd::SendReliable || c.type == cmd::SendFragment) {
        (fromClient ? toAckByServer_ : toAckByClient_).push_back({c.channel, c.reliableSeq, time});
      }
    }
    // Every datagram uses the same challenge and flags 0; only the handshake's first datagram
    // overrides the peer ID.
    const Bytes payload = Datagram(peerID, time, kChallenge, cmds);
    const Endpoint& src = fromClient ? client_ : server_;
    const Endpoint& dst = fromClient ? server_ : client_;
    // Each direction has its own IP identification counter. It is used, then incremented, so the
    // first client frame carries 0x6A31.
    std::uint16_t& ipID = fromClient ? clientIPID_ : serverIPID_;
    frames_.push_back({now_, UdpFrame(src, dst, ipID++, payload)});
    now_ += rng_.range(40, 260);
  }

  Rng rng_;
  Endpoint client_, server_;
  Peer clientPeer_, serverPeer_;
  std::int64_t now_ = 0, start_ = 0;  // microseconds since the Unix epoch
  std::uint16_t clientIPID_ = 0x6A31, serverIPID_ = 0x0F02;
  // toAckByServer_ holds client commands the server must ack in its next datagram; toAckByClient_
  // holds server commands drained by clientAcks.
  std::vector<Pending> toAckByServer_, toAckByClient_;
  std::vector<TimedFrame> frames_;
};

// Players around the local one.
struct Player {
  const char* name;
  std::int64_t objectID;
  // Sixteen bytes from the session generator, drawn once in BuildSession and reused in every event
  // that names the player.
  Bytes guid;
};

// --- The market ----------------------------------------------------------

struct OrderBook {
  std::int64_t item;
  const char* typeID;
  int tier;
  // How many rows the offer list and the request list of this item get.
  int offers, requests;    // rows in each list
  std::int64_t basePrice;  // whole silver per unit
};

constexpr OrderBook kBooks[] = {
    {kBag, "T4_BAG", 4, 30, 18, 1235},
    {kSword, "T5_MAIN_SWORD", 5, 22, 9, 6890},
    {kOre, "T4_ORE", 4, 50, 40, 178},
};

// IDs start here and grow by 3 to 9000 per row across all books, so every row ID in the session is
// distinct and the IDs rise.
constexpr std::int64_t kFirstOrderID = 14'208'331'902;

// One order row as the game writes it: a JSON object per row with more keys
// than the client reads. Sell orders carry their location, buy orders leave
// it to the reader.
std::string orderRow(Rng& rng, const OrderBook& b, bool offer, std::int64_t id, int rank) {
  // Bag rows at ranks 3, 7, 11 and so on are enchanted and get "@1" on their item type ID;
  // ItemGroupTypeId keeps the plain ID.
  const int enchant = (b.item == kBag && rank % 4 == 3) ? 1 : 0;
  const std::string typeID = enchant ? std::string(b.typeID) + "@1" : b.typeID;
  const int quality = static_cast<int>(rng.range(1, 4));
  // Sell orders rise from the cheapest, buy orders fall from the best bid.
  const std::int64_t step = b.basePrice / 200 + 1;
  const std::int64_t price =
      offer ? b.basePrice + rank * step + rng.range(0, step) : b.basePrice * 9 / 10 - rank * step - rng.range(0, step);
  const std::int64_t unit = raw(price);
  // Ore rows carry 10 to 999 units, other items 1 to 12.
  const std::int64_t amount = b.item == kOre ? rng.range(10, 999) : rng.range(1, 12);
  // Day draws of 15 to 41. Above 30 they roll into month 7: a draw of 33 writes month 07, day 03;
  // otherwise month 06.
  const int day = 15 + static_cast<int>(rng.range(0, 26));
  std::string row = fmt(
      "{\"Id\":%lld,\"UnitPriceSilver\":%lld,\"TotalPriceSilver\":%lld,\"Amount\":%lld,\"Tier\":%d,"
      "\"IsFinished\":false,\"AuctionType\":\"%s\",\"HasBuyerFetched\":false,\"HasSellerFetched\":false,"
      "\"SellerCharacterId\":null,\"SellerName\":null,\"BuyerCharacterId\":null,\"BuyerName\":null,",
      static_cast<long long>(id), static_cast<long long>(unit), static_cast<long long>(unit * amount),
      static_cast<long long>(amount), b.tier, offer ? "offer" : "request");
  row += fmt("\"ItemTypeId\":\"%s\",\"ItemGroupTypeId\":\"%s\",", typeID.c_str(), b.typeID);
  // Only sell rows get the LocationId key.
  if (offer) row += fmt("\"LocationId\":\"%s\",", kLocationID);
  // The expiry ends in six digits of microseconds drawn from 0 to 999,999.
  row += fmt("\"EnchantmentLevel\":%d,\"QualityLevel\":%d,\"Expires\":\"2025-%02d-%02dT%02d:%02d:%02d.%06lld\"}", enchant,
             quality, day > 30 ? 7 : 6, day > 30 ? day - 30 : day, static_cast<int>(rng.range(0, 23)),
             static_cast<int>(rng.range(0, 59)), static_cast<int>(rng.range(0, 59)),
             static_cast<long long>(rng.range(0, 999'999)));
  // The row is one JSON object and its total is unit price times amount, both in ten-thousandths.
  return row;
}

// The player opens the sell and the buy orders of each item. Returns the ID
// of the cheapest ore offer, which the player buys from later.
std::int64_t marketplace(Script& s) {
  std::int64_t nextID = kFirstOrderID;
  std::int64_t cheapestOre = 0;
  for (const auto& b : kBooks) {
    // Offers first, then requests, for each book in kBooks order.
    for (const bool offer : {true, false}) {
      Params req;
      req.Set(0, Value::Long(0));
      req.Set(1, Value::String(b.typeID));
      req.Set(5, Value::Int(offer ? 50 : 40));
      // Parameter 5 is 50 for offers and 40 for requests.
      s.request(offer ? op::AuctionGetOffers : op::AuctionGetRequests, req);

      std::vector<std::string> rows;
      const int n = offer ? b.offers : b.requests;
      for (int i = 0; i < n; ++i) {
        // Row 0 of the ore offers sits at the bottom of the price ladder, so its ID is kept for
        // instantBuy.
        if (offer && b.item == kOre && i == 0) cheapestOre = nextID;
        rows.push_back(orderRow(s.rng(), b, offer, nextID, i));
        // The gap to the next order ID comes from the same generator that drew this row, so the
        // row and ID draws interleave.
        nextID += s.rng().range(3, 9000);
      }
      Params res;
      // All rows go as one string array in parameter 0. The longer lists exceed one fragment and
      // are sent as fragments.
      res.Set(0, Value::StringArray(rows));
      // The largest list arrives with its last two fragments swapped.
      s.response(offer ? op::AuctionGetOffers : op::AuctionGetRequests, res, offer && b.item == kOre);
      // The ore offer list, 50 rows, is the one sent with reorderLast.
      s.pause(200, 450);
    }
  }
  return cheapestOre;
}

void priceHistory(Script& s) {
  Params req;
  req.Set(1, Value::Int(static_cast<std::int32_t>(kBag)));
  req.Set(2, Value::Byte(2));   // quality
  req.Set(3, Value::Byte(0));   // timescale
  req.Set(255, Value::Int(17));  // the request's number, echoed by the answer
  s.request(op::AuctionGetItemAverageStats, req);

  std::vector<std::int64_t> amounts, silver, stamps;
  // The start time rounded down to a whole hour, as ticks. The 30 points run from 29 hours before
  // it up to it, one hour (36,000,000,000 ticks) apart.
  const std::int64_t lastHour = ticksAt(kStartUnixSeconds / 3600 * 3600);
  for (int h = 29; h >= 0; --h) {
    // The game sends the item count in one byte: 200 arrives as -56.
    const std::int64_t amount = h == 11 ? -56 : s.rng().range(3, 120);
    amounts.push_back(amount);
    // Silver is computed from the real count, so -56 becomes 200 here before it is multiplied by
    // the unit price.
    const std::int64_t n = amount < 0 ? amount + 256 : amount;
    // Unit prices of 1250 to 1345 silver, in ten-thousandths.
    silver.push_back(n * raw(1290 + s.rng().range(-40, 55)));
    stamps.push_back(lastHour - h * 36'000'000'000LL);
  }
  Params res;
  res.Set(0, Value::LongArray(amounts));
  res.Set(1, Value::LongArray(silver));
  res.Set(2, Value::LongArray(stamps));
  res.Set(255, Value::Int(17));
  s.response(op::AuctionGetItemAverageStats, res);
}

void goldPrices(Script& s) {
  s.request(op::GoldMarketGetAverageInfo, Params{});
  std::vector<std::int32_t> prices;
  std::vector<std::int64_t> stamps;
  const std::int64_t lastHour = ticksAt(kStartUnixSeconds / 3600 * 3600);
  for (int h = 23; h >= 0; --h) {
    // 24 hourly prices of 4760 to 4910, sent as a compressed int array with matching tick stamps.
    prices.push_back(static_cast<std::int32_t>(4820 + s.rng().range(-60, 90)));
    stamps.push_back(lastHour - h * 36'000'000'000LL);
  }
  Params res;
  res.Set(0, Value::IntArray(prices));
  res.Set(1, Value::LongArray(stamps));
  s.response(op::GoldMarketGetAverageInfo, res);
}

// Estimated values: one update event (plain and per-quality lists) and the
// values carried by items as they appear in the inventory. The unpriced item
// (0: none) gets none.
void estimatedValues(Script& s, std::int64_t unpriced) {
  // An item equal to unpriced is left out of both lists and loses parameter 4 in the two item
  // events. For example, unpriced = kBag leaves 8 plain and 2 per-quality entries; passing 0 skips
  // nothing, because no item is 0.
  struct Estimate {
    std::int64_t item;
    std::int32_t quality;
    std::int64_t value;
  };
  const Estimate plain[] = {{kOre, 1, raw(175, 4321)}, {kWood, 1, raw(140, 18)},   {kFish, 1, raw(320, 9999)},
                            {kStew, 1, raw(410)},      {kBag, 1, raw(1290, 5000)}, {kCape, 1, raw(2650, 1)},
                            {kHide, 1, raw(160, 77)},  {kHood, 1, raw(1820, 300)}, {kSword, 1, raw(6800, 2)}};
  const Estimate byQuality[] = {{kBag, 2, raw(1480)}, {kSword, 3, raw(9100, 450)}, {kHood, 2, raw(2100, 9)}};
  std::vector<std::int32_t> ids, qids, qualities;
  std::vector<std::int64_t> values, qvalues;
  for (const auto& e : plain) {
    if (e.item == unpriced) continue;
    ids.push_back(static_cast<std::int32_t>(e.item));
    values.push_back(e.value);
  }
  for (const auto& e : byQuality) {
    if (e.item == unpriced) continue;
    qids.push_back(static_cast<std::int32_t>(e.item));
    qualities.push_back(e.quality);
    qvalues.push_back(e.value);
  }
  Params p;
  p.Set(0, Value::IntArray(ids));
  p.Set(1, Value::LongArray(values));
  p.Set(2, Value::IntArray(qids));
  p.Set(3, Value::IntArray(qualities));
  // Ids and qualities go as int arrays and values as long arrays; each list keeps the order of its
  // table.
  p.Set(4, Value::LongArray(qvalues));
  s.event(ev::EstimatedMarketValueUpdate, p);
  s.pause(20, 60);

  Params simple;
  simple.Set(0, Value::Long(88'310'442));
  simple.Set(1, Value::Int(static_cast<std::int32_t>(kStew)));
  simple.Set(2, Value::Int(6));
  if (kStew != unpriced) simple.Set(4, Value::Long(raw(415, 120)));
  s.event(ev::NewSimpleItem, simple);

  Params equip;
  equip.Set(0, Value::Long(88'310'447));
  equip.Set(1, Value::Int(static_cast<std::int32_t>(kCape)));
  equip.Set(2, Value::Int(1));
  if (kCape != unpriced) equip.Set(4, Value::Long(raw(2985, 44)));
  equip.Set(6, Value::Byte(3));
  s.event(ev::NewEquipmentItem, equip);
}

struct MailInfo {
  std::int64_t id;
  const char* location;
  const char* type;
  std::int64_t sentUnix;
};

constexpr MailInfo kMails[] = {
    {920'145'501, "3005", "MARKETPLACE_SELLORDER_FINISHED_SUMMARY", 1'749'848'652},  // 2025-06-13T21:04:12Z
    {920'145'502, "3005", "MARKETPLACE_BUYORDER_FINISHED_SUMMARY", 1'749'888'940},   // 2025-06-14T08:15:40Z
    {920'145'503, "1002", "GUILD_NOTICE", 1'749'901'333},                            // not a marketplace mail
    {920'145'504, "2004", "MARKETPLACE_SELLORDER_EXPIRED_SUMMARY", 1'749'923'703},   // 2025-06-14T17:55:03Z
};

void mails(Script& s) {
  s.request(op::GetMailInfos, Params{});
  std::vector<std::int64_t> ids, ticks;
  std::vector<std::string> locations, types;
  for (const auto& m : kMails) {
    ids.push_back(m.id);
    locations.push_back(m.location);
    types.push_back(m.type);
    // Sent times go as ticks, each 4,417,000 ticks (0.4417 s) past the whole second given in
    // kMails.
    ticks.push_back(ticksAt(m.sentUnix) + 4'417'000);
  }
  Params res;
  // Parameter 0 repeats the number of mails. The other lists are parallel, one entry per mail in
  // kMails order.
  res.Set(0, Value::Int(static_cast<std::int32_t>(ids.size())));
  res.Set(3, Value::LongArray(ids));
  res.Set(7, Value::StringArray(locations));
  res.Set(11, Value::StringArray(types));
  res.Set(12, Value::LongArray(ticks));
  s.response(op::GetMailInfos, res);

  // The player reads the sale summary and the expired sell order.
  const std::pair<std::int64_t, const char*> reads[] = {
      {920'145'501, "5|T4_BAG|61750000|12350000"},
      {920'145'504, "3|10|20400000|T5_MAIN_SWORD"},
  };
  // Each read is a request and a response naming the same mail ID, separated by 300 to 600 ms.
  for (const auto& [id, body] : reads) {
    s.pause(300, 600);
    Params req;
    req.Set(0, Value::Long(id));
    s.request(op::ReadMail, req);
    Params r;
    r.Set(0, Value::Long(id));
    r.Set(1, Value::String(body));
    s.response(op::ReadMail, r);
  }
}

void instantBuy(Script& s, std::int64_t orderID) {
  Params req;
  req.Set(1, Value::Int(4));  // units
  req.Set(2, Value::Long(orderID));
  s.request(op::AuctionBuyOffer, req);
  // The purchase answer carries no parameters besides the operation code that response adds.
  s.response(op::AuctionBuyOffer, Params{});
}

// --- Around the player ---------------------------------------------------

void newCharacter(Script& s, const Player& p) {
  Params e;
  e.Set(0, Value::Long(p.objectID));
  e.Set(1, Value::String(p.name));
  e.Set(7, Value::ByteArray(p.guid));
  e.Set(8, Value::String("Ashen Vanguard"));
  // The x position is shifted by objectID mod 7: Torvald (5120, remainder 3) stands at -38.5,
  // 17.25.
  e.Set(12, Value::FloatArray({-41.5f + static_cast<float>(p.objectID % 7), 17.25f}));
  s.event(ev::NewCharacter, e);
}

// Builds a health change. Negative changes are damage, positive ones heals, with the causer's
// object ID.
Params health(std::int64_t target, float change, std::int64_t causer) {
  Params p;
  p.Set(0, Value::Long(target));
  p.Set(2, Value::Float(change));
  p.Set(6, Value::Long(causer));
  return p;
}

// Builds a loot record. flag goes to parameter 3 as a Bool; only the stranger's grab sets it.
Params grabbed(const char* source, const char* looter, bool flag, std::int64_t item, std::int32_t amount) {
  Params p;
  p.Set(1, Value::String(source));
  p.Set(2, Value::String(looter));
  p.Set(3, Value::Bool(flag));
  p.Set(4, Value::Int(static_cast<std::int32_t>(item)));
  p.Set(5, Value::Int(amount));
  return p;
}

void fight(Script& s, const Player& me, const Player& tank, const Player& healer, const Player& newcomer) {
  constexpr std::int64_t kMobA = 9001, kMobB = 9002;
  // Each mob is announced with a type number and 1840 in parameter 13.
  for (const auto& [id, type] : {std::pair{kMobA, 412}, std::pair{kMobB, 415}}) {
    Params m;
    m.Set(0, Value::Long(id));
    m.Set(1, Value::Int(type));
    m.Set(13, Value::Float(1840.0f));
    s.event(ev::NewMob, m);
    s.pause(10, 40);
  }
  // About three seconds of blows and heals.
  const struct {
    std::int64_t target;
    float change;
    std::int64_t causer;
  } hits[] = {
      {kMobA, -152.5f, me.objectID},  {me.objectID, -88.2f, kMobA},   {kMobA, -210.0f, tank.objectID},
      {kMobB, -96.4f, newcomer.objectID}, {me.objectID, 64.6f, healer.objectID}, {kMobA, -305.8f, me.objectID},
      {tank.objectID, -140.0f, kMobB}, {kMobB, -0.4f, me.objectID},   {tank.objectID, 120.5f, healer.objectID},
      {kMobA, -188.1f, newcomer.objectID},
  };
  // Each hit goes as its own unreliable datagram, 80 to 180 ms apart, so none of them is
  // acknowledged.
  for (const auto& h : hits) {
    s.unreliableEvents({{ev::HealthUpdate, health(h.target, h.change, h.causer)}});
    s.pause(80, 180);
  }
  {
    Params batch;
    batch.Set(0, Value::Long(kMobA));
    batch.Set(2, Value::FloatArray({-260.0f, -133.3f, -77.7f}));
    // The batch's causer IDs go as 32-bit ints, so the object IDs are narrowed; the IDs used here
    // fit.
    batch.Set(6, Value::IntArray({static_cast<std::int32_t>(me.objectID), static_cast<std::int32_t>(tank.objectID),
                                  static_cast<std::int32_t>(newcomer.objectID)}));
    // Two events share one datagram: the batch against mob A and a single hit on mob B.
    s.unreliableEvents({{ev::HealthUpdates, batch}, {ev::HealthUpdate, health(kMobB, -401.9f, me.objectID)}});
  }
  s.pause(120, 200);
  Params fame;
  fame.Set(0, Value::Long(me.objectID));
  // Fame and silver amounts are in ten-thousandths: raw(61, 2500) is 612,500.
  fame.Set(2, Value::Long(raw(245)));
  fame.Set(10, Value::Long(raw(61, 2500)));
  s.event(ev::UpdateFame, fame);
  s.pause(60, 120);
  Params silver;
  silver.Set(0, Value::Long(me.objectID));
  silver.Set(3, Value::Long(raw(187, 4300)));
  s.event(ev::TakeSilver, silver);
  s.pause(150, 300);
  s.unreliableEvents({{ev::HealthUpdate, health(kMobB, -512.0f, tank.objectID)},
                      {ev::HealthUpdate, health(kMobB, -230.6f, me.objectID)}});
  s.pause(100, 180);
  Params fame2;
  fame2.Set(0, Value::Long(me.objectID));
  fame2.Set(2, Value::Long(raw(198)));
  s.event(ev::UpdateFame, fame2);

  // Loot from the bodies and the party's chest.
  s.pause(300, 500);
  s.event(ev::OtherGrabbedLoot, grabbed("Bandit Corpse", tank.name, false, kStew, 2));
  s.pause(120, 250);
  s.event(ev::OtherGrabbedLoot, grabbed("Bandit Corpse", me.name, false, kHide, 3));
  s.pause(80, 160);
  s.event(ev::OtherGrabbedLoot, grabbed("Bandit Corpse", "Halvard", true, kWood, 1));
  s.pause(200, 400);
  Params chest;
  // The chest event uses parallel lists: item numbers, amounts, the values 1 and 1, and the name
  // of each item's looter.
  chest.Set(2, Value::IntArray({static_cast<std::int32_t>(kHood), static_cast<std::int32_t>(kCape)}));
  chest.Set(4, Value::IntArray({2, 1}));
  chest.Set(9, Value::IntArray({1, 1}));
  chest.Set(10, Value::StringArray({newcomer.name, me.name}));
  s.event(ev::PartyLootItems, chest);
}

void gathering(Script& s, const Player& me, const Player& other) {
  const struct {
    std::int64_t who, item;
    std::int32_t a, b, c;
  } harvests[] = {
      {me.objectID, kOre, 3, 1, 0}, {other.objectID, kOre, 4, 0, 0}, {me.objectID, kOre, 3, 0, 0},
      {me.objectID, kWood, 2, 0, 1}, {me.objectID, kOre, 3, 1, 1},
  };
  // Each harvest is a reliable event; after the local player's own harvests a movement update
  // follows.
  for (const auto& h : harvests) {
    Params p;
    p.Set(0, Value::Long(h.who));
    // The local player's harvests use 70,112 in parameter 1, the other player's 70,113.
    p.Set(1, Value::Long(h.who == me.objectID ? 70'112 : 70'113));
    p.Set(4, Value::Int(static_cast<std::int32_t>(h.item)));
    p.Set(5, Value::Int(h.a));
    p.Set(6, Value::Int(h.b));
    p.Set(7, Value::Int(h.c));
    s.event(ev::HarvestFinished, p);
    s.pause(150, 300);
    if (h.who == me.objectID) s.move(me.objectID);
  }
  // Two reliable reward events for one fish each, 200 to 350 ms apart.
  for (int i = 0; i < 2; ++i) {
    s.pause(200, 350);
    Params r;
    r.Set(1, Value::Int(static_cast<std::int32_t>(kFish)));
    r.Set(3, Value::Int(1));
    s.event(ev::RewardGranted, r);
  }
}

}  // namespace

// kItems has static storage, so the span stays valid for the life of the program.
std::span<const SampleItem> SampleItems() { return kItems; }

// Runs the scenes in one fixed order on one Script, so the same options always give the same
// frames. The five players' GUIDs are drawn first, before any traffic.
std::vector<TimedFrame> BuildSession(const SessionOptions& options) {
  Script s;
  Rng& rng = s.rng();
  const Player me{kPlayerName, kPlayerObjectID, rng.bytes(16)};
  const Player tank{"Torvald", 5120, rng.bytes(16)};
  const Player healer{"Miren", 5121, rng.bytes(16)};
  const Player newcomer{"Askel", 5133, rng.bytes(16)};
  const Player stranger{"Halvard", 5188, rng.bytes(16)};

  // A zone change: a new connection to the city's game server, then Join.
  s.connect();
  s.pause(30, 60);
  Params join;
  join.Set(0, Value::String(kPlayerName));
  s.request(op::Join, join);
  Params joined;
  joined.Set(0, Value::Long(kPlayerObjectID));
  joined.Set(1, Value::ByteArray(me.guid));
  joined.Set(2, Value::String(kPlayerName));
  joined.Set(3, Value::FloatArray({-38.0f, 21.5f}));
  joined.Set(8, Value::String(kLocationID));
  joined.Set(35, Value::Long(raw(18'345'600, 4200)));
  // Join's answer carries the object ID, GUID, name, position, location and a silver amount in
  // ten-thousandths.
  s.response(op::Join, joined);

  // With the login the server sends the character's achievement levels.
  s.pause(10, 30);
  Params specs;
  // The three spec arrays are copied from their tables through iterator pairs; the levels go as a
  // byte array.
  specs.Set(1, Value::IntArray({std::begin(kSpecMaxed), std::end(kSpecMaxed)}));
  specs.Set(2, Value::IntArray({std::begin(kSpecIndexes), std::end(kSpecIndexes)}));
  specs.Set(3, Value::ByteArray({std::begin(kSpecLevels), std::end(kSpecLevels)}));
  s.event(ev::FullAchievementInfo, specs);

  // The party's roster, then the players standing nearby.
  s.pause(20, 50);
  Params party;
  party.Set(0, Value::Long(771'002'118));
  party.Set(5, Value::Array({Value::ByteArray(me.guid), Value::ByteArray(tank.guid), Value::ByteArray(healer.guid)}));
  party.Set(6, Value::StringArray({me.name, tank.name, healer.name}));
  s.event(ev::PartyJoined, party);
  for (const auto* p : {&tank, &healer, &stranger}) {
    s.pause(5, 30);
    newCharacter(s, *p);
  }
  s.pause(40, 90);
  // options.unpricedItem picks the item that gets no estimated value; 0 keeps all of them priced.
  estimatedValues(s, options.unpricedItem);
  s.pause(200, 400);
  s.move(tank.objectID);

  // At the marketplace.
  const std::int64_t oreOffer = marketplace(s);
  s.move(stranger.objectID);
  priceHistory(s);
  s.pause(300, 500);
  goldPrices(s);
  s.pause(300, 500);
  s.ping();
  mails(s);
  s.pause(400, 700);
  instantBuy(s, oreOffer);

  // Out of town with the party.
  s.pause(300, 500);
  Params joinedParty;
  joinedParty.Set(1, Value::ByteArray(newcomer.guid));
  joinedParty.Set(2, Value::String(newcomer.name));
  s.event(ev::PartyPlayerJoined, joinedParty);
  s.pause(20, 60);
  newCharacter(s, newcomer);
  s.pause(200, 400);
  s.move(kPlayerObjectID);
  fight(s, me, tank, healer, newcomer);
  s.pause(300, 500);
  s.ping();
  gathering(s, me, tank);
  s.pause(200, 300);
  s.move(kPlayerObjectID);
  return s.take();
}

// Opens the file before building the frames, so a failure to create it returns that error without
// running the session. Each frame is written with its own microsecond timestamp. A failed close
// returns its error; otherwise the frame count is returned.
Result<std::size_t> WriteSession(const std::string& path, const SessionOptions& options) {
  auto w = PcapWriter::Create(path);
  if (!w) return std::unexpected(w.error());
  const auto frames = BuildSession(options);
  for (const auto& f : frames) w->Write(f.unixMicros, f.frame);
  if (auto r = w->Close(); !r) return std::unexpected(r.error());
  return frames.size();
}

}  // namespace orv::samplegen
