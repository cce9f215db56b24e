/*
 * Drives Parser with datagrams built by the wire helpers and records each handler callback in
 * order, so that tests can compare what was delivered and the status returned. The tests cover
 * datagram header checks, every message kind, bytes left after the parameters, reuse of decoding
 * storage, and how the last command decides the status. They also cover the Move code fallback,
 * the inspector hook, reassembly of fragments in any order, and the limits on pending partial
 * messages. Most tests share a fixture whose parser reports to a Recorder; a few build their own
 * handler or parser.
 */
#include "photon/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "photon/protocol18.h"
#include "photon/wire.h"

namespace orv::photon {
namespace {

using namespace wire;

// Snapshot of one handler call. The parameter table is copied into the Delivery because the parser
// reuses its decoding storage for the next message.
struct Delivery {
  std::string kind;
  std::int16_t code = 0;
  std::int16_t returnCode = 0;
  std::string debug;
  ParameterTable params;
  std::size_t trailing = 0;  // bytes after the parameters
};

// Appends one Delivery per callback. A count from NoteTrailingBytes is attached to the next
// delivered message and then reset to 0 by std::exchange, so a message with no trailing bytes
// reads 0 rather than the previous message's count.
class Recorder : public Handler {
 public:
  void HandleEvent(EventCode code, ParameterTable& params) override {
    got.push_back({"event", code, 0, "", params, std::exchange(trailing_, 0)});
  }
  void HandleRequest(OperationCode code, ParameterTable& params) override {
    got.push_back({"request", code, 0, "", params, std::exchange(trailing_, 0)});
  }
  void HandleResponse(OperationCode code, std::int16_t returnCode, const std::string& debugMessage,
                      ParameterTable& params) override {
    got.push_back({"response", code, returnCode, debugMessage, params, std::exchange(trailing_, 0)});
  }
  void NoteTrailingBytes(std::size_t count) override { trailing_ = count; }
  std::vector<Delivery> got;

 private:
  std::size_t trailing_ = 0;
};

// An event message (type 4) whose parameters are 0 = 42 and 252 = code. codeByte is the event
// body's own code byte; tests pass 3 to reach the Move fallback.
W event(EventCode code, std::uint8_t codeByte = 1) {
  return message(4, eventBody(codeByte, params({{0, tInt(42)}, {252, tShort(code)}})));
}
W request(OperationCode code) { return message(2, requestBody(1, params({{253, tShort(code)}}))); }
// A response message whose debug field is the given encoded value, with parameters 0 = "row" and
// 253 = code.
W response(OperationCode code, std::int16_t ret, const W& debug) {
  return message(3, responseBody(1, ret, debug, params({{0, tString("row")}, {253, tShort(code)}})));
}

// rec is declared before parser, so it is constructed before the parser takes its address and
// outlives the parser on teardown.
class ParserTest : public ::testing::Test {
 protected:
  PacketStatus feed(const W& datagram) { return parser.ReceivePacket(datagram.span()); }
  Recorder rec;
  Parser parser{&rec};
};

// Eleven zero bytes are too short for a header and give PacketMalformed, while twelve are a
// complete, empty datagram and give PacketIgnored. With 1 as datagram's second argument the result
// is PacketEncrypted and the command is not delivered; with 0xCC the same command is handled.
TEST_F(ParserTest, DatagramHeader) {
  EXPECT_EQ(parser.ReceivePacket(std::vector<std::uint8_t>(11, 0)), PacketMalformed);
  EXPECT_EQ(parser.ReceivePacket(std::vector<std::uint8_t>(12, 0)), PacketIgnored);
  EXPECT_EQ(feed(datagram({}, 1)), PacketEncrypted);
  EXPECT_EQ(feed(datagram({reliable(event(6))}, 1)), PacketEncrypted);  // not looked at
  EXPECT_TRUE(rec.got.empty());
  EXPECT_EQ(feed(datagram({reliable(event(6))}, 0xCC)), PacketHandled);
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].kind, "event");
  EXPECT_EQ(rec.got[0].code, 6);
  EXPECT_EQ(*rec.got[0].params.Get(0).Get<std::int32_t>(), 42);
}

// Reliable and unreliable commands in one datagram are delivered in the order they were written,
// each through its own handler method.
TEST_F(ParserTest, DeliversEveryMessageKindInCommandOrder) {
  EXPECT_EQ(feed(datagram({reliable(request(op::AuctionBuyOffer)), unreliable(event(ev::HealthUpdate)),
                           reliable(response(op::AuctionGetOffers, -2, tString("busy")))})),
            PacketHandled);
  ASSERT_EQ(rec.got.size(), 3u);
  EXPECT_EQ(rec.got[0].kind, "request");
  EXPECT_EQ(rec.got[0].code, op::AuctionBuyOffer);
  EXPECT_EQ(rec.got[1].kind, "event");
  EXPECT_EQ(rec.got[1].code, ev::HealthUpdate);
  EXPECT_EQ(rec.got[2].kind, "response");
  EXPECT_EQ(rec.got[2].code, op::AuctionGetOffers);
  EXPECT_EQ(rec.got[2].returnCode, -2);
  EXPECT_EQ(rec.got[2].debug, "busy");
  EXPECT_EQ(*rec.got[2].params.Get(0).Get<std::string>(), "row");
}

// Bytes after a message's parameters are ignored, as readers of the protocol
// do, but the handler is told how many there were, for each message alone.
TEST_F(ParserTest, BytesAfterTheParametersAreCountedNotRefused) {
  // raw appends bytes after the encoded parameters: three after the event and one after the second
  // request.
  const W padded = message(4, eventBody(1, params({{0, tInt(42)}, {252, tShort(ev::HealthUpdate)}})).raw({1, 2, 3}));
  const W reqPadded = message(2, requestBody(1, params({{253, tShort(op::AuctionBuyOffer)}})).raw({9}));
  EXPECT_EQ(feed(datagram({reliable(padded), reliable(request(op::AuctionBuyOffer)), reliable(reqPadded)})),
            PacketHandled);
  ASSERT_EQ(rec.got.size(), 3u);
  EXPECT_EQ(*rec.got[0].params.Get(0).Get<std::int32_t>(), 42);
  EXPECT_EQ(rec.got[0].trailing, 3u);
  // The unpadded request in the middle must read 0, which shows the event's count of 3 was not
  // carried over to it.
  EXPECT_EQ(rec.got[1].trailing, 0u);
  EXPECT_EQ(rec.got[2].trailing, 1u);
}

// The parser decodes every message into storage it reuses; what one message
// held must never show through in the next, whatever their shapes.
TEST_F(ParserTest, ReusedStorageNeverLeaksIntoTheNextMessage) {
  // Strings longer than 40 characters, so they hold their own heap buffers that a reused value
  // could keep.
  auto longText = [](char c) { return std::string(40, c); };
  // The bodies differ in shape: nested lists, string and byte arrays, float and integer arrays, a
  // repeated key 0 and an event with only its code. The aim is that a value left in reused storage
  // by one body would surface in another.
  const std::vector<W> bodies = {
      eventBody(1, params({{0, W{71, 3}.str(longText('a')).str("b").str(longText('c'))},
                           {1, W{23, 2}.add(W{23, 1}.add(tString(longText('d')))).add(tBytes(std::vector<std::uint8_t>(30, 1)))},
                           {2, W{0x85, 20}.bytes(std::vector<std::uint8_t>(20, 2))},
                           {252, tShort(ev::HealthUpdates)}})),
      eventBody(1, params({{2, W{69, 2}.f32(1.5f).f32(-2.0f)}, {252, tShort(ev::HealthUpdates)}})),
      eventBody(1, params({{0, W{23, 1}.add(tString("e"))}, {0, W{74, 1}.zigzag(-7)}, {252, tShort(ev::HealthUpdate)}})),
      eventBody(1, params({{5, W{21, 1}.add(tString(longText('f'))).add(W{71, 1}.str(longText('g')))},
                           {6, W{73, 3}.zigzag(1).zigzag(2).zigzag(3)},
                           {252, tShort(ev::HealthUpdates)}})),
      eventBody(1, params({{252, tShort(ev::HealthUpdate)}})),
      eventBody(1, params({{0, tString(longText('h'))}, {1, W{71, 1}.str("i")}, {252, tShort(ev::HealthUpdates)}})),
  };
  // Two rounds, so the first body is also decoded right after the last one and not only on clean
  // storage.
  for (int round = 0; round < 2; ++round) {
    for (const W& body : bodies) EXPECT_EQ(feed(datagram({reliable(message(4, body))})), PacketHandled);
  }
  ASSERT_EQ(rec.got.size(), 2 * bodies.size());
  for (std::size_t i = 0; i < rec.got.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh Reader and ReadEventDataBody decode the same bytes with no earlier state, giving the
    // reference each delivery must equal.
    Reader r(bodies[i % bodies.size()].span());
    auto fresh = ReadEventDataBody(r);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(rec.got[i].params == fresh->params);
    // The sizes are compared too, so that an extra key left behind would show even alongside the
    // equality check.
    EXPECT_EQ(rec.got[i].params.size(), fresh->params.size());
  }
}

// A handler may keep what it was given by moving it out of the table.
TEST(Parser, ValuesMovedOutOutliveLaterMessages) {
  // The first event moves one value out of the table; later events move the whole table out. Both
  // kept copies must survive the parser decoding further messages.
  struct Keeper final : Handler {
    void HandleEvent(EventCode, ParameterTable& params) override {
      if (kept.empty()) {
        kept.push_back(std::move(*params.Find(0)));
      } else {
        table = std::move(params);
      }
    }
    void HandleRequest(OperationCode, ParameterTable&) override {}
    void HandleResponse(OperationCode, std::int16_t, const std::string&, ParameterTable&) override {}
    std::vector<PhotonValue> kept;
    ParameterTable table;
  } keeper;
  Parser p(&keeper);
  // Each event carries the given list as parameter 0, with 6 as its code.
  auto ev = [](const W& list) { return datagram({reliable(message(4, eventBody(1, params({{0, list}, {252, tShort(6)}}))))}); };
  const W strings = W{71, 2}.str(std::string(50, 'x')).str("y");
  p.ReceivePacket(ev(strings).span());
  p.ReceivePacket(ev(W{73, 2}.zigzag(4).zigzag(5)).span());
  p.ReceivePacket(ev(W{71, 1}.str(std::string(60, 'z'))).span());
  ASSERT_EQ(keeper.kept.size(), 1u);
  // The value moved out of the first message is intact after two more messages were decoded.
  EXPECT_TRUE(keeper.kept[0] == PhotonValue(ValueList{std::string(50, 'x'), std::string("y")}));
  // The table moved out holds the third message's list and nothing from the integer list before
  // it.
  EXPECT_TRUE(keeper.table.Get(0) == PhotonValue(ValueList{std::string(60, 'z')}));
}

// The returned status is decided by the last command in the datagram, while every message before
// it is still delivered. An ack after an event gives PacketIgnored, a disconnect followed by a
// message gives PacketHandled, and a malformed command stops all later commands. Messages that are
// undecodable, carry no code or carry an unknown code are dropped without failing the datagram.
TEST_F(ParserTest, StatusIsTheLastCommands) {
  struct Case {
    const char* name;
    W datagram;
    PacketStatus want;
    std::size_t deliveries;
  };
  const std::vector<Case> cases = {
      {"ack after message", datagram({reliable(event(6)), ack()}), PacketIgnored, 1},
      {"encrypted response", datagram({reliable(message(0x83, W{1, 2, 3}))}), PacketEncrypted, 0},
      {"encrypted then ack", datagram({reliable(message(0x83, W{1, 2, 3})), ack()}), PacketIgnored, 0},
      {"disconnect", datagram({disconnect()}), PacketDisconnect, 0},
      {"disconnect then message", datagram({disconnect(), reliable(event(7))}), PacketHandled, 1},
      {"unknown message type", datagram({reliable(message(7, W{1, 0}))}), PacketHandled, 0},
      {"undecodable body, then more", datagram({reliable(message(4, W{1, 1, 0, 1})), reliable(event(6))}),
       PacketHandled, 1},
      {"event without code", datagram({reliable(message(4, eventBody(1, params({{0, tInt(1)}}))))}), PacketHandled, 0},
      {"unknown event code", datagram({reliable(event(683))}), PacketHandled, 0},
      {"unknown operation", datagram({reliable(request(540))}), PacketHandled, 0},
      {"response ends after return code", datagram({reliable(message(3, W{81, 0, 0}))}), PacketHandled, 0},
      {"count larger than commands", datagramClaiming(3, {reliable(event(6)), reliable(event(7))}), PacketMalformed, 2},
      {"trailing partial header", datagramClaiming(2, {reliable(event(6)), W{6, 0, 0}}), PacketMalformed, 1},
      {"command length 11", datagram({commandHeader(6, 11)}), PacketMalformed, 0},
      {"negative command length", datagram({commandHeader(6, -1)}), PacketMalformed, 0},
      {"length past the end", datagram({commandHeader(6, 40).raw({0xF3, 4, 1, 0})}), PacketMalformed, 0},
      {"unreliable length 15", datagram({commandHeader(7, 15).raw({0, 0, 0})}), PacketMalformed, 0},
      {"message shorter than 2", datagram({commandHeader(6, 13).raw({0xF3})}), PacketMalformed, 0},
      {"malformed stops the rest", datagram({commandHeader(6, 11), reliable(event(6))}), PacketMalformed, 0},
      {"fragment header short", datagram({commandHeader(8, 31).raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0})}),
       PacketMalformed, 0},
      {"unknown command skipped", datagram({commandHeader(3, 16).raw({1, 2, 3, 4}), reliable(event(6))}), PacketHandled,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser is shared by all cases; only the recorder is cleared between them.
    rec.got.clear();
    EXPECT_EQ(feed(c.datagram), c.want);
    EXPECT_EQ(rec.got.size(), c.deliveries);
  }
}

// An event whose code byte is 3 and that has no parameter 252 is delivered as Move. The parser
// writes 3 into parameter 252 of the delivered table, as the check below expects.
TEST_F(ParserTest, MoveEventCode) {
  // Code byte 3 without parameter 252: delivered as Move.
  feed(datagram({reliable(message(4, eventBody(3, params({{1, tBytes(std::vector<std::uint8_t>{1, 2})}}))))}));
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].code, ev::Move);
  EXPECT_EQ(*rec.got[0].params.Get(252).Get<std::int16_t>(), 3);
  // With parameter 252 present, the parameter wins.
  rec.got.clear();
  feed(datagram({reliable(event(ev::NewMob, 3))}));
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].code, ev::NewMob);
  // Another code byte without 252 is dropped.
  rec.got.clear();
  EXPECT_EQ(feed(datagram({reliable(message(4, eventBody(6, params({}))))})), PacketHandled);
  EXPECT_TRUE(rec.got.empty());
}

// The inspector sees every decoded request, response and event with its raw code byte and return
// code, before the code is accepted. An unknown operation and a response without parameter 253 are
// inspected but not delivered. The body W{1, 1} fails to decode, so it is not inspected.
TEST_F(ParserTest, InspectorSeesRawCodeBeforeTheCodeIsTaken) {
  struct Seen {
    std::string kind;
    std::uint8_t code;
    std::int16_t ret;
    bool has252;
  };
  std::vector<Seen> seen;
  parser.SetInspector([&](std::string_view kind, std::uint8_t code, std::int16_t ret, const ParameterTable& p) {
    seen.push_back({std::string(kind), code, ret, p.Has(252)});
  });
  feed(datagram({reliable(message(4, eventBody(3, params({})))), reliable(request(540)),
                 reliable(message(3, responseBody(77, 5, tNull(), params({})))), reliable(message(4, W{1, 1}))}));
  ASSERT_EQ(seen.size(), 3u);  // the undecodable event is not inspected
  EXPECT_EQ(seen[0].kind, "event");
  EXPECT_EQ(seen[0].code, 3);
  EXPECT_FALSE(seen[0].has252);
  EXPECT_EQ(seen[1].kind, "request");
  EXPECT_EQ(seen[2].kind, "response");
  EXPECT_EQ(seen[2].code, 77);
  EXPECT_EQ(seen[2].ret, 5);
  EXPECT_EQ(rec.got.size(), 1u);  // only the Move event had an accepted code
}

// With no handler, decoded messages are discarded but the datagram still counts as handled.
TEST(Parser, NullHandlerDropsMessages) {
  Parser p(nullptr);
  EXPECT_EQ(p.ReceivePacket(datagram({reliable(event(6)), reliable(request(2))}).span()), PacketHandled);
}

// Splits msg into pieces of at most `size` bytes, as fragment commands.
std::vector<W> fragmentsOf(const W& msg, std::int32_t start, std::size_t size) {
  // count rounds up. For example, a 2,500-byte message with size 1200 gives 3 fragments at offsets
  // 0, 1200 and 2400, of 1200, 1200 and 100 bytes, each carrying the index, the count and the
  // total length.
  std::vector<W> out;
  const auto total = static_cast<std::int32_t>(msg.size());
  const auto count = static_cast<std::int32_t>((msg.size() + size - 1) / size);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::size_t off = i * size;
    const std::size_t len = std::min(size, msg.size() - off);
    out.push_back(fragment(start, count, i, total, static_cast<std::int32_t>(off),
                           std::span(msg.vec()).subspan(off, len)));
  }
  return out;
}

TEST_F(ParserTest, ReassemblesALargeResponseArrivingOutOfOrder) {
  // A market-order shaped response: parameter 0 a string array of JSON rows.
  std::vector<std::string> rows;
  W array{71};
  std::size_t jsonBytes = 0;
  // Enough rows for more than 60,000 bytes, so that 1,200-byte pieces make at least 50 fragments.
  for (int i = 0; jsonBytes < 60000; ++i) {
    rows.push_back(R"({"Id":)" + std::to_string(1000000 + i) +
                   R"(,"ItemTypeId":"T4_BAG","LocationId":3005,"QualityLevel":1,"EnchantmentLevel":0,)"
                   R"("UnitPriceSilver":)" + std::to_string(12340000 + i) + R"(,"Amount":1,"AuctionType":"offer"})");
    jsonBytes += rows.back().size();
  }
  array.varint(rows.size());
  for (const auto& r : rows) array.str(r);
  W msg = message(3, responseBody(81, 0, tNull(), params({{0, array}, {253, tShort(op::AuctionGetOffers)}})));
  ASSERT_GT(msg.size(), 60000u);

  auto frags = fragmentsOf(msg, 777, 1200);
  ASSERT_GE(frags.size(), 50u);
  std::vector<std::size_t> order(frags.size());
  // i * 37 + 11 modulo n visits every index once when n shares no factor with 37; the next line
  // checks that this is so.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 37 + 11) % order.size();  // a permutation
  ASSERT_EQ(std::set<std::size_t>(order.begin(), order.end()).size(), order.size());
  // Every fragment but the last leaves exactly one message pending and delivers nothing.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    ASSERT_EQ(feed(datagram({frags[order[i]]})), PacketHandled);
    ASSERT_TRUE(rec.got.empty());
    EXPECT_EQ(parser.PendingCount(), 1u);
  }
  // Retransmitted fragments do not complete the message early.
  EXPECT_EQ(feed(datagram({frags[order[0]], frags[order[1]]})), PacketHandled);
  EXPECT_TRUE(rec.got.empty());

  // The ack after the final fragment makes the status PacketIgnored, yet the completed message is
  // still delivered and removed from the pending set.
  EXPECT_EQ(feed(datagram({frags[order.back()], ack()})), PacketIgnored);
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(parser.PendingCount(), 0u);
  EXPECT_EQ(rec.got[0].code, op::AuctionGetOffers);
  const ValueList* got = rec.got[0].params.Get(0).Get<ValueList>();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(*(*got)[i].Get<std::string>(), rows[i]);
}

TEST_F(ParserTest, OneByteFragmentsInReverseOrder) {
  // A 6,000-byte message in one-byte fragments, the last first, eight
  // fragments to a datagram: delivered once, whole, at the last fragment.
  std::vector<std::uint8_t> blob(5'980);
  // A varying byte pattern, so that a byte put at the wrong offset would fail the comparison
  // below.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  W msg = message(4, eventBody(1, params({{0, tBytes(blob)}, {252, tShort(ev::TakeSilver)}})));
  const auto total = static_cast<std::int32_t>(msg.size());
  std::vector<W> frags;
  for (std::int32_t off = total - 1; off >= 0; --off) {
    // As many fragments as bytes, each with its index equal to its offset, built from the last
    // byte down to the first.
    frags.push_back(fragment(31, total, off, total, off, msg.span().subspan(static_cast<std::size_t>(off), 1)));
  }
  for (std::size_t i = 0; i < frags.size(); i += 8) {
    // The datagram header is built by hand: twelve bytes, with the fourth holding the number of
    // fragments that follow (eight, or fewer in the final datagram).
    W d{0x00, 0x01, 0x00, static_cast<std::uint8_t>(std::min<std::size_t>(8, frags.size() - i))};
    d.be32(1).be32(2);
    for (std::size_t j = i; j < std::min(frags.size(), i + 8); ++j) d.add(frags[j]);
    EXPECT_EQ(feed(d), PacketHandled);
    // Only the final datagram, which holds offset 0, completes the message.
    if (i + 8 < frags.size()) {
      ASSERT_TRUE(rec.got.empty());
    }
  }
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(*rec.got[0].params.Get(0).Get<Bytes>(), blob);
  EXPECT_EQ(parser.PendingCount(), 0u);
}

TEST_F(ParserTest, ThreeFragmentsInOrder312) {
  W msg = event(ev::TakeSilver);
  const auto total = static_cast<std::int32_t>(msg.size());
  auto piece = [&](std::size_t off, std::size_t len) { return std::span(msg.vec()).subspan(off, len); };
  // The pieces are [0, 4), [4, 9) and [9, end); they arrive as the third, the first and then the
  // second.
  const std::size_t a = 4, b = 9;
  EXPECT_EQ(feed(datagram({fragment(5, 3, 2, total, b, piece(b, msg.size() - b))})), PacketHandled);
  EXPECT_EQ(feed(datagram({fragment(5, 3, 0, total, 0, piece(0, a))})), PacketHandled);
  EXPECT_TRUE(rec.got.empty());
  EXPECT_EQ(feed(datagram({fragment(5, 3, 1, total, a, piece(a, b - a))})), PacketHandled);
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].code, ev::TakeSilver);
  EXPECT_EQ(*rec.got[0].params.Get(0).Get<std::int32_t>(), 42);
}

TEST_F(ParserTest, RejectedFragments) {
  W msg = event(ev::TakeSilver);
  const auto total = static_cast<std::int32_t>(msg.size());
  const auto data = std::span(msg.vec());
  // Past the end of the message: the partial message is abandoned.
  EXPECT_EQ(feed(datagram({fragment(9, 2, 0, total, 0, data.first(4))})), PacketHandled);
  EXPECT_EQ(feed(datagram({fragment(9, 2, 1, total, 5, data.subspan(4))})), PacketIgnored);
  EXPECT_EQ(parser.PendingCount(), 0u);
  // A later fragment with the same start number begins afresh.
  EXPECT_EQ(feed(datagram({fragment(9, 2, 1, total, 4, data.subspan(4))})), PacketHandled);
  EXPECT_EQ(parser.PendingCount(), 1u);
  EXPECT_EQ(feed(datagram({fragment(9, 2, 0, total, 0, data.first(4))})), PacketHandled);
  EXPECT_EQ(rec.got.size(), 1u);
  // Negative offset.
  EXPECT_EQ(feed(datagram({fragment(10, 2, 0, total, -1, data.first(4))})), PacketIgnored);
  EXPECT_EQ(parser.PendingCount(), 0u);
  // Negative or oversized total length: malformed, nothing stored.
  EXPECT_EQ(feed(datagram({fragment(11, 2, 0, -5, 0, data.first(4))})), PacketMalformed);
  // kMaxMessageLength itself is accepted, as the next checks show; one more byte is refused.
  EXPECT_EQ(feed(datagram({fragment(12, 2, 0, kMaxMessageLength + 1, 0, data.first(4))})), PacketMalformed);
  EXPECT_EQ(parser.PendingCount(), 0u);
  EXPECT_EQ(feed(datagram({fragment(12, 2, 0, kMaxMessageLength, 0, data.first(4))})), PacketHandled);
  EXPECT_EQ(parser.PendingCount(), 1u);
  // An existing segment keeps its first total length.
  EXPECT_EQ(feed(datagram({fragment(12, 2, 0, -5, 4, data.first(4))})), PacketHandled);
  EXPECT_EQ(parser.PendingCount(), 1u);
  EXPECT_EQ(rec.got.size(), 1u);
}

TEST_F(ParserTest, PendingMessagesAreBounded) {
  W msg = event(ev::TakeSilver);
  const auto total = static_cast<std::int32_t>(msg.size());
  const auto data = std::span(msg.vec());
  // One start number more than the limit, so storing the last one evicts the oldest, start 0.
  for (std::int32_t start = 0; start < static_cast<std::int32_t>(kMaxPendingMessages) + 1; ++start) {
    EXPECT_EQ(feed(datagram({fragment(start, 2, 0, total, 0, data.first(4))})), PacketHandled);
  }
  EXPECT_EQ(parser.PendingCount(), kMaxPendingMessages);
  // Message 0 was dropped: its second half starts a new, incomplete message.
  EXPECT_EQ(feed(datagram({fragment(0, 2, 1, total, 4, data.subspan(4))})), PacketHandled);
  EXPECT_TRUE(rec.got.empty());
  // That restart dropped message 1, now the oldest; message 2 still completes.
  EXPECT_EQ(feed(datagram({fragment(2, 2, 1, total, 4, data.subspan(4))})), PacketHandled);
  EXPECT_EQ(rec.got.size(), 1u);
  // Start 2 completed and left the pending set, leaving one entry fewer than the limit.
  EXPECT_EQ(parser.PendingCount(), kMaxPendingMessages - 1);
}

TEST_F(ParserTest, EmptyReassembledMessageIsMalformed) {
  // A fragment that announces a total length of 0 gives PacketMalformed and leaves nothing
  // pending.
  EXPECT_EQ(feed(datagram({fragment(1, 1, 0, 0, 0, {})})), PacketMalformed);
  EXPECT_EQ(parser.PendingCount(), 0u);
}

}  // namespace
}  // namespace orv::photon
