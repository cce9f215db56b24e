/*
 * Checks the generated event and operation code tables and the parser's code helpers. It covers
 * the text names of codes, with a fallback form for numbers not in the table, and the known-code
 * tests at the ends of each range. It also checks how parameter values are narrowed to 16 bits,
 * how the event code is read from parameter 252 and the operation code from 253, and the names of
 * packet statuses.
 */
#include <gtest/gtest.h>

#include "photon/evcodes_gen.h"
#include "photon/opcodes_gen.h"
#include "photon/parser.h"

namespace orv::photon {
namespace {

// Known codes map to their names; 0, negatives and numbers past the table print as Event(n) or
// Operation(n). The checks below pin both ends of each range: events 1 and 682 are known, while 0
// and 683 are not; operations 0 and 539 are known, while 540 is not.
TEST(Codes, TextForms) {
  EXPECT_EQ(EventCodeString(3), "Move");
  EXPECT_EQ(EventCodeString(1), "Leave");
  EXPECT_EQ(EventCodeString(682), "LosingCarriableObjectFinished");
  EXPECT_EQ(EventCodeString(0), "Event(0)");
  EXPECT_EQ(EventCodeString(-3), "Event(-3)");
  EXPECT_EQ(EventCodeString(700), "Event(700)");
  EXPECT_EQ(OperationCodeString(0), "Unused");
  EXPECT_EQ(OperationCodeString(539), "RetrieveCarriableObjectCancel");
  EXPECT_EQ(OperationCodeString(540), "Operation(540)");
  EXPECT_EQ(OperationCodeString(-1), "Operation(-1)");

  EXPECT_FALSE(IsKnownEventCode(0));
  EXPECT_TRUE(IsKnownEventCode(1));
  EXPECT_TRUE(IsKnownEventCode(682));
  EXPECT_FALSE(IsKnownEventCode(683));
  EXPECT_FALSE(IsKnownEventCode(-1));
  EXPECT_TRUE(IsKnownOperationCode(0));
  EXPECT_TRUE(IsKnownOperationCode(539));
  EXPECT_FALSE(IsKnownOperationCode(540));
  EXPECT_FALSE(IsKnownOperationCode(-1));
}

// Only integer kinds convert, each keeping its low 16 bits as a signed value. For example, 70000
// is 0x11170, whose low half 0x1170 is 4464, and 0x10005 becomes 5. Strings, floats, doubles,
// booleans and null give nullopt even when their text or value reads as 29.
TEST(Codes, ToInt16TakesTheLow16BitsOfIntegerKinds) {
  const std::vector<std::pair<PhotonValue, std::optional<std::int16_t>>> cases = {
      {std::uint8_t{200}, 200},
      {std::int16_t{-7}, -7},
      {std::int32_t{70000}, 4464},
      {std::int32_t{-1}, -1},
      {std::int64_t{0x10000 + 5}, 5},
      {std::string("29"), std::nullopt},
      {29.0f, std::nullopt},
      {29.0, std::nullopt},
      {true, std::nullopt},
      {Null{}, std::nullopt},
  };
  // Streaming the kind number makes a failing case identifiable in the test output.
  for (const auto& [v, want] : cases) EXPECT_EQ(ToInt16(v), want) << static_cast<int>(v.ValueKind());
}

TEST(Codes, ParseEventCode) {
  // The cases expect a known code to be taken as it is. An unknown code whose low four bits are 1
  // is retried shifted right by four: 0x1001 (4097) becomes 0x100, that is 256, which is known.
  // 0x2B01 shifts to 688, which is unknown too, so the result is nullopt.
  const std::vector<std::pair<PhotonValue, std::optional<EventCode>>> cases = {
      {std::int16_t{682}, 682},
      {std::int16_t{683}, std::nullopt},  // unknown, low four bits 11
      {std::int16_t{0x0111}, 273},        // known as it is
      {std::int16_t{0x1001}, 256},        // unknown, low bits 1, shifted
      {std::int16_t{0x2B01}, std::nullopt},  // shifted 688 is unknown too
      {std::int16_t{0}, std::nullopt},
      {std::uint8_t{6}, 6},
      {std::int32_t{29}, 29},
      {std::string("29"), std::nullopt},
      {29.0f, std::nullopt},
  };
  for (const auto& [v, want] : cases) {
    ParameterTable p;
    p.Set(252, v);
    EXPECT_EQ(ParseEventCode(p), want);
  }
  // A valid code stored under 253 instead of 252 is not read as an event code.
  ParameterTable wrongKey;
  wrongKey.Set(253, std::int16_t{6});
  EXPECT_EQ(ParseEventCode(wrongKey), std::nullopt);
}

// Unlike events, unknown operation codes are not shifted. A table without parameter 253 gives
// nullopt.
TEST(Codes, ParseOperationCode) {
  const std::vector<std::pair<PhotonValue, std::optional<OperationCode>>> cases = {
      {std::uint8_t{2}, 2},
      {std::int16_t{0}, 0},
      {std::int32_t{539}, 539},
      {std::int32_t{540}, std::nullopt},
      {std::int16_t{0x1001}, std::nullopt},  // no shifting rule for operations
      {std::string("2"), std::nullopt},
  };
  for (const auto& [v, want] : cases) {
    ParameterTable p;
    p.Set(253, v);
    EXPECT_EQ(ParseOperationCode(p), want);
  }
  EXPECT_EQ(ParseOperationCode(ParameterTable{}), std::nullopt);
}

TEST(Codes, PacketStatusNames) {
  EXPECT_EQ(PacketStatusName(PacketIgnored), "PacketIgnored");
  EXPECT_EQ(PacketStatusName(PacketHandled), "PacketHandled");
  EXPECT_EQ(PacketStatusName(PacketEncrypted), "PacketEncrypted");
  EXPECT_EQ(PacketStatusName(PacketMalformed), "PacketMalformed");
  EXPECT_EQ(PacketStatusName(PacketDisconnect), "PacketDisconnect");
  // A status value that is none of the named ones falls back to "PacketUnknown".
  EXPECT_EQ(PacketStatusName(static_cast<PacketStatus>(3)), "PacketUnknown");
}

}  // namespace
}  // namespace orv::photon
