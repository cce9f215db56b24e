/*
 * Tests the replay tool's command-line parsing and its reader for hex text. ParseOptions takes
 * exactly one input, a capture file or --hex FILE. It requires --dump with --hex and rejects
 * capture-only options next to --hex. ParseHexText turns each line that is neither blank nor a
 * comment into one payload tagged with its one-based line number. Failures come back as Result
 * errors whose exact message is checked.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "replay/hexfile.h"
#include "replay/options.h"

namespace orv::replay {
namespace {

// Lets tests pass brace lists of argument literals.
Result<Options> Parse(std::vector<std::string_view> args) { return ParseOptions(args); }

TEST(ReplayOptions, DumpWithHexFile) {
  auto o = Parse({"--dump", "--hex", "x.hex"});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_TRUE(o->dump);
  EXPECT_EQ(o->hexFile, "x.hex");
  auto in = Parse({"--hex", "-", "--dump"});
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->hexFile, "-");
  // --help alone is accepted, unlike the empty argument list, which is rejected below.
  EXPECT_TRUE(Parse({"--help"})->help);
}

TEST(ReplayOptions, CaptureFileWithItsOptions) {
  // Options may come before or after the capture file. The single positional argument is taken as
  // the capture.
  auto o = Parse({"--config", "c.json", "s.pcap", "--data-dir", "d", "--ingest", "http://127.0.0.1:1",
                  "--items-url", "http://127.0.0.1:1/items.txt", "--dump"});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->captureFile, "s.pcap");
  EXPECT_EQ(o->configFile, "c.json");
  EXPECT_EQ(o->dataDir, "d");
  EXPECT_EQ(o->ingestURL, "http://127.0.0.1:1");
  EXPECT_EQ(o->itemsURL, "http://127.0.0.1:1/items.txt");
  EXPECT_TRUE(o->dump);
  auto plain = Parse({"s.pcap"});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->dump);
  EXPECT_TRUE(plain->hexFile.empty());
}

// An empty value counts as missing, as --data-dir "" shows. A second positional argument is
// rejected whether it comes before or after --hex.
TEST(ReplayOptions, Rejected) {
  const struct {
    std::vector<std::string_view> args;
    const char* error;
  } cases[] = {
      {{"--dump", "--hex", "x", "--verbose"}, "unknown option --verbose"},
      {{"--dump", "--hex"}, "option --hex needs a file name"},
      {{"--dump"}, "missing capture FILE or --hex FILE"},
      {{}, "missing capture FILE or --hex FILE"},
      {{"--hex", "x"}, "missing --dump (the dump is the only output of --hex)"},
      {{"--dump", "--hex", "x", "capture.pcap"}, "unexpected argument capture.pcap (one input: a capture FILE or --hex FILE)"},
      {{"capture.pcap", "--dump", "--hex", "x"}, "unexpected argument capture.pcap (one input: a capture FILE or --hex FILE)"},
      {{"a.pcap", "b.pcap"}, "unexpected argument b.pcap (one input: a capture FILE or --hex FILE)"},
      {{"--dump", "--hex", "x", "--config", "c.json"}, "option --config needs a capture FILE, not --hex"},
      {{"a.pcap", "--ingest"}, "option --ingest needs a value"},
      {{"a.pcap", "--data-dir", ""}, "option --data-dir needs a value"},
  };
  for (const auto& c : cases) {
    auto o = ParseOptions(c.args);
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().message, c.error);
  }
}

TEST(HexText, LinesBecomePayloadsWithTheirLineNumbers) {
  auto r = ParseHexText("# comment\n\n  00 01\tFf\r\n   # indented comment\n \t\nabCD\n", "t.hex");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].line, 3u);
  EXPECT_EQ((*r)[0].bytes, (photon::Bytes{0x00, 0x01, 0xFF}));
  EXPECT_EQ((*r)[1].line, 6u);
  EXPECT_EQ((*r)[1].bytes, (photon::Bytes{0xAB, 0xCD}));
  EXPECT_TRUE(ParseHexText("", "t.hex")->empty());
  EXPECT_EQ(ParseHexText("0102", "t.hex")->size(), 1u) << "last line without a newline";
}

TEST(HexText, BadLinesNameTheLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"00\n0g\n", "t.hex line 2: not hexadecimal (unexpected character 'g')"},
      {"# c\n012\n", "t.hex line 2: not hexadecimal (odd number of digits)"},
      {"0x01\n", "t.hex line 1: not hexadecimal (unexpected character 'x')"},
      {"01 # trailing\n", "t.hex line 1: not hexadecimal (unexpected character '#')"},
      {"01\x80\n", "t.hex line 1: not hexadecimal (unexpected character 0x80)"},
  };
  for (const auto& c : cases) {
    auto r = ParseHexText(c.text, "t.hex");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace orv::replay
