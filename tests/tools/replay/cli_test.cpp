// Runs the built orvane-replay binary and checks its exact output and exit
// status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Result of one tool run. status is the exit code, or -1 when the process did not exit normally.
// out and err hold the full text the tool wrote to standard output and standard error.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Gives every test its own scratch directory. Run writes the tool's streams into files there, so
// each call to Run overwrites the output of the previous run.
class ReplayCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The directory name joins the test name and the process id, so different tests and parallel
    // test processes never share a directory.
    dir_ = ::testing::TempDir() + "replay_cli_" + info->name() + "_" + std::to_string(::getpid());
    // An ASSERT in SetUp stops the test before its body runs when the directory cannot be made.
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "'").c_str()), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the returned path is used.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Reads the file as raw bytes, so line endings and non-text bytes come back unchanged for exact
  // comparison.
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // args is passed through the shell as written.
  ToolRun Run(const std::string& args) {
    const std::string out = dir_ + "/stdout";
    const std::string err = dir_ + "/stderr";
    // Only the binary path is quoted here. args goes through as written, so callers quote their
    // own file names, as every test does with '...'. Sending the two streams to separate files
    // keeps them apart, so each can be compared exactly.
    const std::string cmd = std::string("'") + ORV_REPLAY_BIN + "' " + args + " >'" + out + "' 2>'" + err + "'";
    ToolRun r;
    const int raw = std::system(cmd.c_str());
    // A process killed by a signal reports -1, which no test expects, so a crash fails the status
    // checks.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // Scratch directory for the current test, created in SetUp and removed in TearDown.
  std::string dir_;
};

// A Join response with a debug message; an event followed by an
// acknowledgement in one datagram; an encrypted header; an 11-byte payload;
// a disconnect; a datagram without commands.
constexpr const char* kTraffic =
    "# Join response\n"
    "00010001010203040a0b0c0d06000100 0000001c00000001f30302000007026f 6b02000f2afd0302\n"
    "\n"
    "# NewCharacter event, then an acknowledgement\n"
    "00010002010203040a0b0c0d06000100 0000001b00000002f304000201070442 72616dfc041d00010001000000001400 0000000000000100000000\n"
    "00010100010203040a0b0c0d\n"
    "00010001010203040a0b0c\n"
    "00010001010203040a0b0c0d04000100 0000000c00000000\n"
    "00010000010203040a0b0c0d\n";

// One JSON object per line. Each decoded message comes before its datagram's status line.
// Datagrams are numbered from 1 in file order, counting only data lines, so the six hex lines of
// kTraffic become datagrams 1 to 6 even though blank and comment lines sit between them.
constexpr const char* kExpected =
    R"({"datagram":1,"type":"response","code":2,"name":"Join","returnCode":0,"debugMessage":"ok",)"
    R"("params":{"0":{"int64":42},"253":{"uint8":2}}})" "\n"
    R"({"datagram":1,"status":"PacketHandled"})" "\n"
    R"({"datagram":2,"type":"event","code":29,"name":"NewCharacter","params":{"1":{"string":"Bram"},"252":{"int16":29}}})" "\n"
    R"({"datagram":2,"status":"PacketIgnored"})" "\n"
    R"({"datagram":3,"status":"PacketEncrypted"})" "\n"
    R"({"datagram":4,"status":"PacketMalformed"})" "\n"
    R"({"datagram":5,"status":"PacketDisconnect"})" "\n"
    R"({"datagram":6,"status":"PacketIgnored"})" "\n";

TEST_F(ReplayCli, DumpsEveryMessageAndDatagramStatus) {
  const std::string file = Write("traffic.hex", kTraffic);
  // Encrypted and malformed datagrams appear only as status lines, while the exit status stays 0
  // and standard error stays empty.
  ToolRun r = Run("--dump --hex '" + file + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kExpected);
  EXPECT_EQ(r.err, "");
}

TEST_F(ReplayCli, DashReadsStandardInput) {
  const std::string file = Write("traffic.hex", kTraffic);
  // "-" reads the hex text from standard input, and the option order is swapped. The output must
  // still match byte for byte.
  ToolRun r = Run("--hex - --dump <'" + file + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kExpected);
}

// Dictionaries whose values are dictionaries, as Photon's own writer sends
// them, decode to the values written; bytes left after a message's
// parameters are shown on its line.
TEST_F(ReplayCli, NestedDictionariesAndTrailingBytes) {
  // Each datagram sits on one line, split across adjacent string literals. Comment lines are
  // skipped when datagrams are numbered.
  const std::string file = Write("nested.hex",
                                 "# Dictionary<byte, Dictionary<byte, int>> {1: {2: 3}}\n"
                                 "00010001010203040a0b0c0d060001040000002000000001f304050201140314030901010309010206fc0305\n"
                                 "# Dictionary<string, Dictionary<object, object>> {\"a\": {\"k\": 7}}\n"
                                 "00010001010203040a0b0c0d060001040000002400000001f3040502fc030501140714000001016100000107"
                                 "016b0b07\n"
                                 "# the first event with two bytes after its parameters\n"
                                 "00010001010203040a0b0c0d060001040000002200000001f304050201140314030901010309010206fc0305"
                                 "abcd\n");
  ToolRun r = Run("--dump --hex '" + file + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  // Parameters appear in the order the message carried them, not sorted: datagram 2 lists 252
  // before 1. Bytes left over are reported as a trailingBytes count, and that datagram still ends
  // as PacketHandled.
  EXPECT_EQ(r.out,
            R"({"datagram":1,"type":"event","code":5,"name":"ChangeEquipment","params":)"
            R"({"1":{"table":[[{"uint8":1},{"table":[[{"uint8":2},{"int32":3}]]}]]},"252":{"uint8":5}}})" "\n"
            R"({"datagram":1,"status":"PacketHandled"})" "\n"
            R"({"datagram":2,"type":"event","code":5,"name":"ChangeEquipment","params":)"
            R"({"252":{"uint8":5},"1":{"table":[[{"string":"a"},{"table":[[{"string":"k"},{"int32":7}]]}]]}}})" "\n"
            R"({"datagram":2,"status":"PacketHandled"})" "\n"
            R"({"datagram":3,"type":"event","code":5,"name":"ChangeEquipment","params":)"
            R"({"1":{"table":[[{"uint8":1},{"table":[[{"uint8":2},{"int32":3}]]}]]},"252":{"uint8":5}},"trailingBytes":2})"
            "\n"
            R"({"datagram":3,"status":"PacketHandled"})" "\n");
}

TEST_F(ReplayCli, UnusableInputExitsWithStatusTwoAndOneLine) {
  const std::string bad = Write("bad.hex", "# fine\n0001000001020304 0a0b0c0d\nzz\n");
  const struct {
    std::string args;
    std::string err;
  } cases[] = {
      {"--dump --hex '" + bad + "'", "orvane-replay: " + bad + " line 3: not hexadecimal (unexpected character 'z')\n"},
      {"--dump --hex '" + dir_ + "/missing.hex'",
       "orvane-replay: cannot read " + dir_ + "/missing.hex: No such file or directory\n"},
      {"--dump --hex '" + dir_ + "'", "orvane-replay: cannot read " + dir_ + ": Is a directory\n"},
      {"--dump --frobnicate --hex '" + bad + "'", "orvane-replay: unknown option --frobnicate (try --help)\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args << ": nothing is decoded from unusable input";
  }
}

}  // namespace
