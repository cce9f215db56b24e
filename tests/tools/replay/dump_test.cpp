/*
 * Checks the JSON text that the replay dump produces. It covers ValueJson for every PhotonValue
 * kind, float formatting, string escaping with UTF-8 repair through AppendJsonString, nested boxed
 * messages, and the lines that DumpHandler and StatusLine emit. Values are built directly rather
 * than parsed, so each test fixes the encoding alone. Every typed value renders as a one-key
 * object that names its kind, while null and bool render bare.
 */
#include "replay/dump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orv::replay {
namespace {

using namespace orv::photon;

// Shorthand that wraps a string as a PhotonValue.
PhotonValue S(std::string s) { return PhotonValue(std::move(s)); }

// Calls Set in vector order. The nested-message test depends on that order showing up in the JSON,
// with 252 before 3.
ParameterTable Params(std::vector<std::pair<std::uint8_t, PhotonValue>> entries) {
  ParameterTable t;
  for (auto& [k, v] : entries) t.Set(k, std::move(v));
  return t;
}

// One expected rendering. name labels the case when a check fails.
struct Case {
  const char* name;
  PhotonValue value;
  const char* json;
};

TEST(DumpJson, EveryValueKind) {
  // A Table keeps its entries as key-value pairs in insertion order, and its keys may be of mixed
  // kinds. It renders as an array of two-element arrays.
  Table table;
  table.entries.emplace_back(PhotonValue(std::uint8_t{1}), S("one"));
  table.entries.emplace_back(S("k"), PhotonValue(ValueList{}));
  // Byte arrays and custom data render as lower-case hex with no separators, and an empty byte
  // array gives "". List elements keep their own kind wrappers, while a null inside a list stays
  // bare.
  const Case cases[] = {
      {"null", PhotonValue(), "null"},
      {"bool", PhotonValue(false), "false"},
      {"uint8", PhotonValue(std::uint8_t{255}), R"({"uint8":255})"},
      {"int16", PhotonValue(std::int16_t{-32768}), R"({"int16":-32768})"},
      {"int32", PhotonValue(std::int32_t{-5}), R"({"int32":-5})"},
      {"int64 min", PhotonValue(std::numeric_limits<std::int64_t>::min()), R"({"int64":-9223372036854775808})"},
      {"string", S("Aria"), R"({"string":"Aria"})"},
      {"empty bytes", PhotonValue(Bytes{}), R"({"bytes":""})"},
      {"bytes lower-case hex", PhotonValue(Bytes{0x00, 0xAB, 0x0F}), R"({"bytes":"00ab0f"})"},
      {"bools", PhotonValue(BoolList{true, false}), R"({"bools":[true,false]})"},
      {"list of mixed kinds", PhotonValue(ValueList{PhotonValue(std::int16_t{1}), PhotonValue(), S("x")}),
       R"({"list":[{"int16":1},null,{"string":"x"}]})"},
      {"custom", PhotonValue(CustomData{5, {0xBE, 0xEF}}), R"({"custom":5,"data":"beef"})"},
      {"customs", PhotonValue(CustomList{CustomData{1, {}}, CustomData{1, {0x01}}}),
       R"({"customs":[{"custom":1,"data":""},{"custom":1,"data":"01"}]})"},
      {"table", PhotonValue(table), R"({"table":[[{"uint8":1},{"string":"one"}],[{"string":"k"},{"list":[]}]]})"},
      {"tables", PhotonValue(TableList{Table{}, table}),
       R"({"tables":[{"table":[]},{"table":[[{"uint8":1},{"string":"one"}],[{"string":"k"},{"list":[]}]]}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueJson(c.value), c.json) << c.name;
}

TEST(DumpJson, FloatsUseTheShortestRoundTripText) {
  const Case cases[] = {
      {"float32 0.1 is not widened", PhotonValue(0.1f), R"({"float32":0.1})"},
      {"float32 integral", PhotonValue(3.0f), R"({"float32":3})"},
      {"float32 negative zero", PhotonValue(-0.0f), R"({"float32":-0})"},
      {"float32 max", PhotonValue(std::numeric_limits<float>::max()), R"({"float32":3.4028235e+38})"},
      {"float32 smallest subnormal", PhotonValue(std::numeric_limits<float>::denorm_min()), R"({"float32":1e-45})"},
      {"float64 0.1", PhotonValue(0.1), R"({"float64":0.1})"},
      {"float64 from float 0.1", PhotonValue(static_cast<double>(0.1f)), R"({"float64":0.10000000149011612})"},
      {"float64 large", PhotonValue(1e300), R"({"float64":1e+300})"},
      {"NaN", PhotonValue(std::numeric_limits<float>::quiet_NaN()), R"({"float32":"NaN"})"},
      {"infinity", PhotonValue(std::numeric_limits<double>::infinity()), R"({"float64":"Infinity"})"},
      {"minus infinity", PhotonValue(-std::numeric_limits<float>::infinity()), R"({"float32":"-Infinity"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueJson(c.value), c.json) << c.name;
}

TEST(DumpJson, StringsAreEscapedAndInvalidUtf8Replaced) {
  struct StrCase {
    const char* name;
    std::string in;
    const char* json;
  };
  const StrCase cases[] = {
      {"quotes and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"control characters", std::string("\n\t\x01\x1f", 4), R"("\n\t\u0001\u001f")"},
      {"embedded NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"valid multi-byte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"truncated 3-byte sequence is one replacement", "\xE2\x82" "x", "\"\xEF\xBF\xBDx\""},
      {"overlong encoding", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"UTF-16 surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut at the end", "ok\xF0\x9F\x98", "\"ok\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.json) << c.name;
    // ValueJson applies the same escaping inside its "string" wrapper.
    EXPECT_EQ(ValueJson(S(c.in)), std::string(R"({"string":)") + c.json + "}") << c.name;
  }
}

// Boxed messages nest as request, response and event objects. A nested response's debug message
// gets the same UTF-8 repair (0xFF becomes U+FFFD), and parameters keep their insertion order at
// every depth.
TEST(DumpJson, NestedMessagesKeepTheirFieldOrder) {
  OperationRequest req{83, Params({{1, PhotonValue(std::int64_t{7})}})};
  OperationResponse resp{81, -2, "no \xFF", Params({{0, PhotonValue(Box<OperationRequest>(req))}})};
  EventData ev{29, Params({{252, PhotonValue(std::int16_t{29})}, {3, PhotonValue(Box<OperationResponse>(resp))}})};
  EXPECT_EQ(ValueJson(PhotonValue(Box<OperationRequest>(req))), R"({"request":{"code":83,"params":{"1":{"int64":7}}}})");
  EXPECT_EQ(ValueJson(PhotonValue(Box<EventData>(ev))),
            R"({"event":{"code":29,"params":{"252":{"int16":29},"3":{"response":{"code":81,"returnCode":-2,)"
            "\"debugMessage\":\"no \xEF\xBF\xBD\","
            R"("params":{"0":{"request":{"code":83,"params":{"1":{"int64":7}}}}}}}}}})");
}

TEST(DumpJson, HandlerLinesCarryDatagramTypeCodeAndName) {
  std::vector<std::string> lines;
  // Each line goes to the callback and carries the datagram from the latest SetDatagram call, so
  // SetDatagram must come before each datagram's messages.
  DumpHandler h([&](std::string_view l) { lines.emplace_back(l); });
  ParameterTable p = Params({{0, PhotonValue(std::int64_t{4321})}, {253, PhotonValue(std::uint8_t{2})}});
  h.SetDatagram(4);
  h.HandleResponse(2, 0, "", p);
  h.HandleRequest(83, p);
  ParameterTable none;
  h.SetDatagram(5);
  h.HandleEvent(29, none);
  h.HandleEvent(700, none);
  // This check is an ASSERT so that the indexed reads below stay in range.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"datagram":4,"type":"response","code":2,"name":"Join","returnCode":0,"debugMessage":"",)"
            R"("params":{"0":{"int64":4321},"253":{"uint8":2}}})");
  EXPECT_EQ(lines[1],
            R"({"datagram":4,"type":"request","code":83,"name":"AuctionBuyOffer",)"
            R"("params":{"0":{"int64":4321},"253":{"uint8":2}}})");
  EXPECT_EQ(lines[2], R"({"datagram":5,"type":"event","code":29,"name":"NewCharacter","params":{}})");
  // A code with no known name falls back to Event(700). The raw-string delimiter x allows the ")"
  // inside the expected text.
  EXPECT_EQ(lines[3], R"x({"datagram":5,"type":"event","code":700,"name":"Event(700)","params":{}})x");
}

TEST(DumpJson, StatusLines) {
  // A status line carries only the datagram number and the status name.
  EXPECT_EQ(StatusLine(1, PacketHandled), R"({"datagram":1,"status":"PacketHandled"})");
  EXPECT_EQ(StatusLine(12, PacketDisconnect), R"({"datagram":12,"status":"PacketDisconnect"})");
}

}  // namespace
}  // namespace orv::replay
