// The encoder checked against our own decoder: whatever the writer produces
// must read back as the value, message or datagram it was meant to be.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "capture/frame.h"
#include "pcap_writer.h"
#include "photon/parser.h"
#include "photon/protocol18.h"
#include "photon/reader.h"
#include "photon_writer.h"

namespace orv::samplegen {
namespace {

using photon::PhotonValue;
using photon::ValueList;

// Deserializes exactly one value from the writer's bytes. A decode error is reported through
// EXPECT_TRUE with the decoder's message, and a default PhotonValue is returned so the caller's
// comparison fails instead of dereferencing an empty result.
PhotonValue decode(const Value& v, std::size_t* consumed = nullptr) {
  photon::Reader r(v.bytes());
  auto out = photon::Deserialize(r);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  // The reader position after one value is the number of bytes the decoder used. Callers compare
  // it with the full encoding to catch trailing bytes that the decoder never read.
  if (consumed) *consumed = r.Position();
  return out ? *out : PhotonValue{};
}

TEST(ValueWriter, IntegersReadBackAtEveryFormBoundary) {
  // Values sit on both sides of the 255/256 and 65535/65536 limits, in both signs, plus the two
  // int32 extremes. Each compact width the writer may choose is therefore entered and left at
  // least once.
  const std::int32_t ints[] = {0, 1, 255, 256, 65535, 65536, -1, -255, -256, -65535, -65536,
                               std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
  for (auto i : ints) {
    std::size_t used = 0;
    const Value v = Value::Int(i);
    EXPECT_EQ(decode(v, &used), PhotonValue(i)) << i;
    // Equality alone would pass if the writer appended extra bytes; requiring full consumption
    // ties the encoded length to what the reader expects.
    EXPECT_EQ(used, v.bytes().size()) << i;
  }
  // 183'456'004'200 does not fit in 32 bits, so this list also covers the wide forms up to the
  // int64 extremes.
  const std::int64_t longs[] = {0, 200, -200, 300, -300, 65535, -65535, 65536, 183'456'004'200LL,
                                std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  for (auto l : longs) EXPECT_EQ(decode(Value::Long(l)), PhotonValue(l)) << l;
  // Short and Byte must come back as int16 and uint8 rather than widened, because PhotonValue
  // equality compares the held type as well as the number.
  EXPECT_EQ(decode(Value::Short(-2)), PhotonValue(std::int16_t{-2}));
  EXPECT_EQ(decode(Value::Short(0)), PhotonValue(std::int16_t{0}));
  EXPECT_EQ(decode(Value::Byte(0)), PhotonValue(std::uint8_t{0}));
  EXPECT_EQ(decode(Value::Byte(200)), PhotonValue(std::uint8_t{200}));
}

TEST(ValueWriter, ScalarsTextsAndArraysReadBack) {
  EXPECT_EQ(decode(Value::Bool(true)), PhotonValue(true));
  EXPECT_EQ(decode(Value::Bool(false)), PhotonValue(false));
  EXPECT_TRUE(decode(Value::Null()).IsNull());
  EXPECT_EQ(decode(Value::Float(-152.5f)), PhotonValue(-152.5f));
  EXPECT_EQ(decode(Value::Float(0.0f)), PhotonValue(0.0f));
  EXPECT_EQ(decode(Value::Double(2.25)), PhotonValue(2.25));
  EXPECT_EQ(decode(Value::String("")), PhotonValue(std::string()));
  const std::string longText(300, 'x');  // a length that needs two bytes
  EXPECT_EQ(decode(Value::String(longText)), PhotonValue(longText));
  EXPECT_EQ(decode(Value::ByteArray({1, 2, 3})), PhotonValue(photon::Bytes{1, 2, 3}));

  // Typed arrays decode to a generic ValueList whose elements keep the array's element type;
  // -70000 needs more than 16 bits.
  EXPECT_EQ(decode(Value::StringArray({"a", "bc"})), PhotonValue(ValueList{std::string("a"), std::string("bc")}));
  EXPECT_EQ(decode(Value::IntArray({5, -70000})), PhotonValue(ValueList{std::int32_t{5}, std::int32_t{-70000}}));
  EXPECT_EQ(decode(Value::LongArray({-56, 638'855'226'000'000'000LL})),
            PhotonValue(ValueList{std::int64_t{-56}, std::int64_t{638'855'226'000'000'000LL}}));
  EXPECT_EQ(decode(Value::FloatArray({-260.0f, 1.5f})), PhotonValue(ValueList{-260.0f, 1.5f}));
  EXPECT_EQ(decode(Value::ShortArray({-3, 4})), PhotonValue(ValueList{std::int16_t{-3}, std::int16_t{4}}));
  // A general Array may mix element kinds, here a byte array and an int, and each element keeps
  // its own type.
  EXPECT_EQ(decode(Value::Array({Value::ByteArray({9}), Value::Int(7)})),
            PhotonValue(ValueList{photon::Bytes{9}, std::int32_t{7}}));
  EXPECT_EQ(decode(Value::ObjectArray({Value::String("s"), Value::Null()})),
            PhotonValue(ValueList{std::string("s"), photon::Null{}}));
  // A custom value carries its type code (5) and its raw bytes unchanged into CustomData.
  EXPECT_EQ(decode(Value::Custom(5, {0xAB})), PhotonValue(photon::CustomData{5, {0xAB}}));

  // The table is checked by looking up the byte key 1, which also proves the key decoded as uint8
  // and not as another integer type.
  const PhotonValue table = decode(Value::Hashtable({{Value::Byte(1), Value::String("one")}}));
  ASSERT_NE(table.Get<photon::Table>(), nullptr);
  const PhotonValue* one = table.Get<photon::Table>()->Find(PhotonValue(std::uint8_t{1}));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(*one, PhotonValue(std::string("one")));
}

TEST(ValueWriter, ParamsReplaceARepeatedKeyInPlace) {
  Params p;
  // Set returns the Params, so calls chain. Setting key 0 a second time replaces its value,
  // leaving 2 keys, not 3.
  p.Set(0, Value::Int(1)).Set(252, Value::Short(29)).Set(0, Value::Int(2));
  EXPECT_EQ(p.size(), 2u);
  const Bytes b = p.Encode();
  photon::Reader r(b);
  auto t = photon::ReadParameterTable(r);
  ASSERT_TRUE(t);
  // Nothing may remain after the table, so the encoded entry count matches the entries actually
  // written.
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_EQ(t->Get(0), PhotonValue(std::int32_t{2}));
  EXPECT_EQ(t->Get(252), PhotonValue(std::int16_t{29}));
}

// Records what a parser delivers.
struct Recorder : photon::Handler {
  // One delivered message. Events and requests have no return code or debug text, so they store 0
  // and an empty string.
  struct Msg {
    std::string kind;
    std::int16_t code;
    std::int16_t returnCode;
    std::string debug;
    photon::ParameterTable params;
  };
  std::vector<Msg> got;
  // The parameter table is copied into the record, so later assertions do not depend on what the
  // parser does with its own table afterwards.
  void HandleEvent(photon::EventCode c, photon::ParameterTable& p) override { got.push_back({"event", c, 0, "", p}); }
  void HandleRequest(photon::OperationCode c, photon::ParameterTable& p) override {
    got.push_back({"request", c, 0, "", p});
  }
  void HandleResponse(photon::OperationCode c, std::int16_t rc, const std::string& dbg,
                      photon::ParameterTable& p) override {
    got.push_back({"response", c, rc, dbg, p});
  }
};

TEST(CommandWriter, EachMessageKindReachesTheHandlerWithItsCode) {
  Recorder rec;
  photon::Parser parser(&rec);
  Peer peer;
  Params req;
  req.Set(253, Value::Short(81)).Set(1, Value::String("T4_BAG"));
  Params res;
  res.Set(253, Value::Short(315));
  Params evt;
  evt.Set(252, Value::Short(464));
  Params move;
  move.Set(0, Value::Long(4711));

  // SendReliable returns a list of commands. The small request yields one command, which starts
  // the list that the other commands are appended to.
  std::vector<Command> cmds = peer.SendReliable(0, Message(MessageType::Request, RequestBody(81, req)));
  // An acknowledgement between the messages delivers nothing to the handler. That is why five
  // commands produce four records.
  cmds.push_back(Ack(0, 1, 1000));
  cmds.push_back(peer.SendUnreliable(0, Message(MessageType::Event, EventBody(1, evt))));
  // A message this small is a single command, so index 0 is the whole response.
  cmds.push_back(peer.SendReliable(0, Message(MessageType::Response, ResponseBody(59, 7, "busy", res)))[0]);
  // This event has no parameter 252, so the code comes from the event body (3). The event above
  // reports 464 from its parameter 252 instead of its body code 1.
  cmds.push_back(peer.SendUnreliable(0, Message(MessageType::Event, EventBody(3, move))));
  EXPECT_EQ(parser.ReceivePacket(Datagram(0x41, 1234, 0xC0FFEE, cmds)), photon::PacketHandled);

  ASSERT_EQ(rec.got.size(), 4u);
  EXPECT_EQ(rec.got[0].kind, "request");
  EXPECT_EQ(rec.got[0].code, 81);
  EXPECT_EQ(rec.got[0].params.Get(1), PhotonValue(std::string("T4_BAG")));
  EXPECT_EQ(rec.got[1].kind, "event");
  EXPECT_EQ(rec.got[1].code, 464);
  EXPECT_EQ(rec.got[2].kind, "response");
  // The response code is taken from parameter 253 (315), not from the body's 59.
  EXPECT_EQ(rec.got[2].code, 315);
  EXPECT_EQ(rec.got[2].returnCode, 7);
  EXPECT_EQ(rec.got[2].debug, "busy");
  EXPECT_EQ(rec.got[3].code, 3);  // the compact movement form
}

TEST(CommandWriter, FragmentsReassembleInAnyOrderIntoOneMessage) {
  Params res;
  res.Set(253, Value::Short(81));
  // Forty rows of 120 characters are at least 4800 bytes of text. The assertion below confirms the
  // message spans more than three fragments for whatever kFragmentSize is.
  std::vector<std::string> rows(40, std::string(120, 'r'));
  res.Set(0, Value::StringArray(rows));
  const Bytes message = Message(MessageType::Response, ResponseBody(81, 0, std::nullopt, res));
  ASSERT_GT(message.size(), 3 * kFragmentSize);

  Peer peer;
  peer.NextReliable(0);  // the numbering does not start at the message
  // The NextReliable call above used sequence 1, so the fragments take 2, 3, … and the peer's next
  // number afterwards is 2 plus the fragment count.
  std::vector<Command> frags = peer.SendReliable(0, message);
  // Ceiling division: a message of 2.5 fragment sizes needs 3 fragments.
  ASSERT_EQ(frags.size(), (message.size() + kFragmentSize - 1) / kFragmentSize);
  for (std::size_t i = 0; i < frags.size(); ++i) {
    EXPECT_EQ(frags[i].type, cmd::SendFragment);
    EXPECT_EQ(frags[i].reliableSeq, 2 + i);
    // Each fragment carries its header plus at most one fragment's worth of message bytes.
    EXPECT_LE(frags[i].payload.size(), kFragmentHeaderSize + kFragmentSize);
  }
  EXPECT_EQ(peer.NextReliable(0), 2 + frags.size());

  Recorder rec;
  photon::Parser parser(&rec);
  // Swapping the first and last fragment makes the parser buffer out-of-order pieces until the set
  // is complete.
  std::swap(frags.front(), frags.back());
  // Each fragment travels in its own datagram, so reassembly must work across packets.
  for (const auto& f : frags) EXPECT_EQ(parser.ReceivePacket(Datagram(1, 0, 0, {f})), photon::PacketHandled);
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].code, 81);
  const auto* list = rec.got[0].params.Get(0).Get<ValueList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), rows.size());
  // A pending count of zero shows the finished reassembly was released, not kept alongside the
  // delivered message.
  EXPECT_EQ(parser.PendingCount(), 0u);
}

TEST(FrameWriter, FramesDecodeToTheDatagramWithValidChecksums) {
  // Each endpoint gives a six-byte MAC, an IPv4 address and a UDP port. The server is passed first
  // below and becomes the frame's source.
  const Endpoint server{{0, 1, 2, 3, 4, 5}, IPv4(192, 0, 2, 41), 5056, 51};
  const Endpoint client{{6, 7, 8, 9, 10, 11}, IPv4(10, 0, 0, 23), 55123, 128};
  // Sizes 1 and 57 are odd, which exercises the Internet checksum's padding of a final single
  // byte. Size 0 gives a bare header.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{57}, std::size_t{1244}}) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes f = UdpFrame(server, client, 0x1234, payload);
    // 14 bytes of Ethernet header, a 20-byte IPv4 header without options, an 8-byte UDP header,
    // then the payload.
    ASSERT_EQ(f.size(), 14 + 20 + 8 + n);
    // The IPv4 header starts at offset 14. With a correct checksum field, its one's-complement sum
    // verifies to zero.
    EXPECT_EQ(InternetChecksum(&f[14], 20), 0) << "IPv4 header checksum";
    // The UDP checksum verifies to zero over the pseudo header and the datagram.
    const std::uint32_t pseudo = (server.ip >> 16) + (server.ip & 0xFFFF) + (client.ip >> 16) +
                                 (client.ip & 0xFFFF) + 17 + static_cast<std::uint32_t>(8 + n);
    // The UDP header starts at offset 34 (14 + 20). The pseudo-header sum seeds the checksum: both
    // addresses as 16-bit halves, protocol 17, and the UDP length, for example 65 when n is 57.
    EXPECT_EQ(InternetChecksum(&f[34], 8 + n, pseudo), 0) << n;

    auto d = capture::DecodeFrame(capture::linktype::Ethernet, f);
    ASSERT_TRUE(d.has_value()) << n;
    EXPECT_EQ(Bytes(d->Payload.begin(), d->Payload.end()), payload);
    ASSERT_TRUE(d->SourceIPv4.has_value());
    // The source address must be the server's, as passed first to UdpFrame.
    EXPECT_EQ(capture::FormatIPv4(*d->SourceIPv4), "192.0.2.41");
  }
}

}  // namespace
}  // namespace orv::samplegen
