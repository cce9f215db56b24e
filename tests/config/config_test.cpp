/*
 * Tests the config module: the defaults, region validation, loading a JSON file over the defaults,
 * saving in a fixed pretty-printed layout, and Unmarshal. Load always returns a config together
 * with an optional error, so a bad file still yields usable values. Unknown keys and nulls are
 * skipped, and a wrongly typed key keeps its default while the other keys still apply. The fixed
 * keys (the two base URLs, the packet filter and the items URL) go back to their defaults after
 * decoding. Save creates the folders and replaces the file atomically, while Unmarshal decodes
 * over any given base without these file rules.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "support/temp_dir.h"

namespace orv::config {
namespace {

using orv::testing::TempDir;

// The expected base comes from the build macro ORV_API_BASE_URL, so the tests do not hard-code a
// URL.
const std::string kBase = ORV_API_BASE_URL;

TEST(ConfigDefaults, ValuesAndRegions) {
  Config c = Default();
  EXPECT_EQ(kDefaultBaseURL, kBase);
  // No trailing slash, so the effective URLs below join with a single "/".
  EXPECT_NE(kDefaultBaseURL.back(), '/');
  EXPECT_EQ(c.IngestBaseURL, kBase);
  EXPECT_EQ(c.AuthBaseURL, kBase);
  EXPECT_TRUE(c.RequirePoW);
  EXPECT_EQ(c.PacketFilter, "udp port 5056");
  EXPECT_FALSE(c.StartInTray);
  EXPECT_TRUE(c.CloseToTray);
  EXPECT_TRUE(c.UploadTrades && c.UploadMails && c.UploadGathering && c.UploadCombat && c.UploadLoot &&
              c.UploadParty && c.UploadSpecs);
  EXPECT_EQ(c.ItemsURL, "");
  EXPECT_EQ(c.AchievementsURL, "");
  EXPECT_EQ(c.CaptureDevice, "");
  EXPECT_EQ(c.MarketOrdersTopic, "marketorders.ingest");
  EXPECT_EQ(c.MarketHistoriesTopic, "markethistories.ingest");
  EXPECT_EQ(c.GoldPricesTopic, "goldprices.ingest");
  EXPECT_EQ(c.NetworkStartDelaySecs, 3);
  EXPECT_EQ(c.IdleMinutes, 20);
  EXPECT_EQ(c.IdleCheckMinutes, 5);
  // Each Server is a number, a name and a list of three-octet address prefixes.
  std::vector<Server> want = {
      {1, "Americas", {"192.0.2", "198.51.100"}}, {2, "Asia", {"203.0.113"}}, {3, "Europe", {"198.18.0"}}};
  EXPECT_EQ(c.Servers, want);

  // Each call hands out its own region list.
  c.Servers[0].Name = "changed";
  // Changing a returned config must not affect later Default() calls, so each call builds a fresh
  // region list.
  EXPECT_EQ(Default().Servers[0].Name, "Americas");
}

TEST(ConfigRegions, PrefixesAreThreeOctets) {
  // A prefix is exactly three dot-separated decimal numbers from 0 to 255. A leading zero as in
  // "09" is accepted; signs, spaces, hex, empty parts and a fourth part are not.
  for (const char* good : {"0.0.0", "100.64.9", "255.255.255", "9.09.0"}) EXPECT_TRUE(IsHostPrefix(good)) << good;
  for (const char* bad : {"", "100.64", "100.64.9.1", "100.64.9.", ".100.64", "256.1.1", "1.1.1000", "1..1",
                          "a.b.c", "1.2.-3", " 1.2.3", "1.2.3 ", "+1.2.3", "0x1.2.3"}) {
    EXPECT_FALSE(IsHostPrefix(bad)) << bad;
  }
}

TEST(ConfigRegions, AListThatCannotBeSavedNamesItsFirstFault) {
  struct Case {
    const char* name;
    std::vector<Server> servers;
    std::string error;  // empty: valid
  } cases[] = {
      {"defaults", DefaultServers(), ""},
      {"region without prefixes", {{4, "Lab", {}}}, ""},
      {"none", {}, "config: at least one region is needed"},
      {"bad prefix", {{1, "Americas", {"192.0.2"}}, {2, "Asia", {"203.0.113", "10.0"}}},
       "config: region 2 (\"Asia\"): \"10.0\" is not an address prefix (three numbers 0-255 with dots, like 100.64.9)"},
      {"octet out of range", {{1, "A", {"1.2.256"}}},
       "config: region 1 (\"A\"): \"1.2.256\" is not an address prefix (three numbers 0-255 with dots, like 100.64.9)"},
      {"number zero", {{0, "A", {}}}, "config: region \"A\" needs a number above 0"},
      {"number twice", {{1, "A", {}}, {1, "B", {}}}, "config: region number 1 is used twice"},
      {"no name", {{1, "  ", {}}}, "config: region 1 (\"  \") needs a name"},
      {"prefix twice", {{1, "A", {"1.2.3"}}, {2, "B", {"1.2.3"}}}, "config: the prefix 1.2.3 is in two regions"},
  };
  for (const auto& c : cases) {
    // ValidateServers returns an empty optional for a valid list, or else the error for the first
    // fault in list order. A region without prefixes is valid, but an empty list is not; the
    // zero-number message quotes only the name, since the number itself is the fault.
    auto err = ValidateServers(c.servers);
    // Mapping "no error" to an empty string lets one comparison cover both outcomes.
    EXPECT_EQ(err ? err->message : "", c.error) << c.name;
  }
}

TEST(ConfigDefaults, EffectiveURLs) {
  Config c = Default();
  // An empty ItemsURL or AchievementsURL falls back to the base plus a fixed file name; a value
  // that is set is used as is.
  EXPECT_EQ(c.EffectiveItemsURL(), kBase + "/items.txt");
  EXPECT_EQ(c.EffectiveAchievementsURL(), kBase + "/achievements.xml");
  c.ItemsURL = "https://cdn.example/i.txt";
  c.AchievementsURL = "https://cdn.example/a.xml";
  EXPECT_EQ(c.EffectiveItemsURL(), "https://cdn.example/i.txt");
  EXPECT_EQ(c.EffectiveAchievementsURL(), "https://cdn.example/a.xml");
}

TEST(ConfigLoad, MissingFileGivesDefaultsWithoutError) {
  TempDir dir;
  // An absent file gives the defaults and no error.
  auto r = Load(dir.file("absent.json"));
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.config, Default());
}

TEST(ConfigLoad, UnreadableFileGivesDefaultsAndError) {
  TempDir dir;
  // A directory path makes the read fail; the defaults are still returned alongside an error
  // prefixed "config: read".
  auto r = Load(dir.path().string());  // a folder, not a file
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->message.find("config: read"), std::string::npos) << r.error->message;
  EXPECT_EQ(r.config, Default());
}

// One Load scenario: the JSON text, whether an error is expected and a text it must contain, and
// an edit that turns Default() into the expected config. A null edit means the result must equal
// the defaults.
struct LoadCase {
  const char* name;
  const char* text;
  bool wantError;
  const char* errorMentions;  // a text the error must contain, when wantError
  std::function<void(Config&)> expect;  // turns Default() into the expected result

  // Makes gtest print just the case name in failure output instead of the raw bytes of the struct.
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigLoadCases : public ::testing::TestWithParam<LoadCase> {};

// Each case loads its text from a real file and compares the whole config, so a key decoded into
// the wrong field also fails.
TEST_P(ConfigLoadCases, DecodesOverDefaults) {
  const LoadCase& tc = GetParam();
  TempDir dir;
  auto r = Load(dir.write("config.json", tc.text));
  Config want = Default();
  if (tc.expect) tc.expect(want);
  EXPECT_EQ(r.config, want);
  EXPECT_EQ(r.error.has_value(), tc.wantError) << (r.error ? r.error->message : "no error");
  if (tc.wantError && r.error) {
    // Every error starts with "config: " and names the offending key or problem.
    EXPECT_EQ(r.error->message.rfind("config: ", 0), 0u) << r.error->message;
    EXPECT_NE(r.error->message.find(tc.errorMentions), std::string::npos) << r.error->message;
  }
}

// Empty or null servers fall back to the default regions, while a custom list replaces them
// entirely and ignores unknown fields such as "extra". A fractional value for an integer key, or
// one beyond its range, is an error and keeps the default. A region list with any bad entry is
// dropped whole in favour of the defaults, and the error path points at the entry, as in
// servers[1].id.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigLoadCases,
    ::testing::Values(
        LoadCase{"OneKey", R"({"closeToTray": false})", false, "",
                 [](Config& c) { c.CloseToTray = false; }},
        LoadCase{"EmptyObject", "{}", false, "", nullptr},
        LoadCase{"EmptyServersFallBack", R"({"servers": []})", false, "", nullptr},
        LoadCase{"NullServersFallBack", R"({"servers": null})", false, "", nullptr},
        LoadCase{"CustomRegionReplacesAll",
                 R"({"servers": [{"id": 9, "name": "Test", "hostIps": ["10.1.2"], "extra": 1}]})", false, "",
                 [](Config& c) { c.Servers = {{9, "Test", {"10.1.2"}}}; }},
        LoadCase{"FixedKeysNeverTaken",
                 R"({"packetFilter": "udp", "ingestBaseUrl": "http://evil.example", "authBaseUrl": "http://x",
                     "itemsUrl": "http://y/items.txt"})",
                 false, "", nullptr},
        LoadCase{"AchievementsUrlKept", R"({"achievementsUrl": "https://cdn.example/a.xml"})", false, "",
                 [](Config& c) { c.AchievementsURL = "https://cdn.example/a.xml"; }},
        LoadCase{"AllOtherKeys",
                 R"({"requirePow": false, "startInTray": true, "uploadTrades": false, "uploadMails": false,
                     "uploadGathering": false, "uploadCombat": false, "uploadLoot": false, "uploadParty": false,
                     "uploadSpecs": false, "captureDevice": "Ethernet", "marketOrdersTopic": "a",
                     "marketHistoriesTopic": "b", "goldPricesTopic": "c", "networkStartDelaySecs": 0,
                     "idleMinutes": 7, "idleCheckMinutes": 1})",
                 false, "",
                 [](Config& c) {
                   // Every non-fixed key is moved off its default, so a key that is not decoded
                   // shows up as a mismatch.
                   c.RequirePoW = false;
                   c.StartInTray = true;
                   c.UploadTrades = c.UploadMails = c.UploadGathering = c.UploadCombat = false;
                   c.UploadLoot = c.UploadParty = c.UploadSpecs = false;
                   c.CaptureDevice = "Ethernet";
                   c.MarketOrdersTopic = "a";
                   c.MarketHistoriesTopic = "b";
                   c.GoldPricesTopic = "c";
                   c.NetworkStartDelaySecs = 0;
                   c.IdleMinutes = 7;
                   c.IdleCheckMinutes = 1;
                 }},
        LoadCase{"UnknownKeysAndNullsIgnored", R"({"future": {"a": 1}, "captureDevice": null, "idleMinutes": null})",
                 false, "", nullptr},
        // A wrong-typed key keeps its default; the other keys still count.
        LoadCase{"WrongTypeKeepsDefault", R"({"requirePow": "no", "closeToTray": false})", true, "requirePow",
                 [](Config& c) { c.CloseToTray = false; }},
        LoadCase{"SeveralWrongTypesAllReported", R"({"requirePow": 0, "idleMinutes": "x", "startInTray": true})",
                 true, "idleMinutes", [](Config& c) { c.StartInTray = true; }},
        LoadCase{"FractionForInteger", R"({"networkStartDelaySecs": 2.5})", true, "networkStartDelaySecs", nullptr},
        LoadCase{"IntegerOutOfRange", R"({"idleMinutes": 99999999999})", true, "idleMinutes", nullptr},
        // Even with a decoding error the fixed keys stay fixed and regions never end up empty.
        LoadCase{"ErrorStillResetsFixedKeysAndRegions",
                 R"({"packetFilter": "udp", "servers": [], "requirePow": "no"})", true, "requirePow", nullptr},
        LoadCase{"BadRegionKeepsDefaultRegions",
                 R"({"servers": [{"id": 9, "name": "T", "hostIps": ["10.1.2"]}, {"id": "x"}], "startInTray": true})",
                 true, "servers[1].id", [](Config& c) { c.StartInTray = true; }},
        LoadCase{"BadHostIpsKeepsDefaultRegions", R"({"servers": [{"id": 9, "hostIps": [10]}]})", true, "hostIps",
                 nullptr},
        LoadCase{"InvalidJSON", R"({"closeToTray": false,)", true, "invalid JSON", nullptr},
        LoadCase{"EmptyFile", "", true, "invalid JSON", nullptr},
        LoadCase{"NotAnObject", R"([{"closeToTray": false}])", true, "object", nullptr}),
    [](const ::testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

// The whole file for the defaults, byte for byte.
std::string defaultFileText() {
  // Two-space indentation, keys in a fixed order, one array element per line and no trailing
  // newline. DefaultsFileFormat compares Save's output to this text exactly, so any change to the
  // key order or layout of the output breaks it.
  return "{\n"
         "  \"ingestBaseUrl\": \"" + kBase + "\",\n"
         "  \"authBaseUrl\": \"" + kBase + "\",\n"
         "  \"requirePow\": true,\n"
         "  \"packetFilter\": \"udp port 5056\",\n"
         "  \"startInTray\": false,\n"
         "  \"closeToTray\": true,\n"
         "  \"uploadTrades\": true,\n"
         "  \"uploadMails\": true,\n"
         "  \"uploadGathering\": true,\n"
         "  \"uploadCombat\": true,\n"
         "  \"uploadLoot\": true,\n"
         "  \"uploadParty\": true,\n"
         "  \"uploadSpecs\": true,\n"
         "  \"itemsUrl\": \"\",\n"
         "  \"achievementsUrl\": \"\",\n"
         "  \"captureDevice\": \"\",\n"
         "  \"marketOrdersTopic\": \"marketorders.ingest\",\n"
         "  \"marketHistoriesTopic\": \"markethistories.ingest\",\n"
         "  \"goldPricesTopic\": \"goldprices.ingest\",\n"
         "  \"networkStartDelaySecs\": 3,\n"
         "  \"idleMinutes\": 20,\n"
         "  \"idleCheckMinutes\": 5,\n"
         "  \"servers\": [\n"
         "    {\n"
         "      \"id\": 1,\n"
         "      \"name\": \"Americas\",\n"
         "      \"hostIps\": [\n"
         "        \"192.0.2\",\n"
         "        \"198.51.100\"\n"
         "      ]\n"
         "    },\n"
         "    {\n"
         "      \"id\": 2,\n"
         "      \"name\": \"Asia\",\n"
         "      \"hostIps\": [\n"
         "        \"203.0.113\"\n"
         "      ]\n"
         "    },\n"
         "    {\n"
         "      \"id\": 3,\n"
         "      \"name\": \"Europe\",\n"
         "      \"hostIps\": [\n"
         "        \"198.18.0\"\n"
         "      ]\n"
         "    }\n"
         "  ]\n"
         "}";
}

TEST(ConfigSave, DefaultsFileFormat) {
  TempDir dir;
  std::string path = dir.file("config.json");
  ASSERT_TRUE(Default().Save(path));
  EXPECT_EQ(TempDir::read(path), defaultFileText());
}

TEST(ConfigSave, EmptyHostListIsWrittenAsList) {
  Config c = Default();
  c.Servers = {{4, "Lab", {}}};
  // An empty prefix list must appear as an empty JSON list rather than be left out.
  auto text = Marshal(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"hostIps\": []"), std::string::npos) << *text;
}

TEST(ConfigSave, RoundTripKeepsEverythingButFixedKeys) {
  TempDir dir;
  std::string path = dir.file("config.json");
  Config c = Default();
  // IngestBaseURL and PacketFilter are fixed keys: they are written, but Load resets them, so the
  // expected config puts the defaults back.
  c.IngestBaseURL = "http://other.example";
  c.PacketFilter = "udp";
  c.RequirePoW = false;
  c.CloseToTray = false;
  c.UploadLoot = false;
  c.AchievementsURL = "https://cdn.example/a.xml";
  // The quotes and non-ASCII letters check that string escaping survives the round trip.
  c.CaptureDevice = "Wi-Fi \"5G\" ünïcode";
  // A negative delay is loaded back exactly as saved.
  c.NetworkStartDelaySecs = -1;
  c.Servers = {{7, "Lab", {"10.0.0", "10.0.1"}}};
  ASSERT_TRUE(c.Save(path));

  auto r = Load(path);
  ASSERT_FALSE(r.error.has_value()) << r.error->message;
  Config want = c;
  want.IngestBaseURL = kBase;
  want.PacketFilter = "udp port 5056";
  EXPECT_EQ(r.config, want);
}

TEST(ConfigSave, CreatesFoldersAndSetsPermissions) {
  TempDir dir;
  std::string folder = dir.file("a/b");
  std::string path = folder + "/config.json";
  ASSERT_TRUE(Default().Save(path));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask is read by setting it to 0 and restoring it at once. The created folder must have
  // 0755 less the umask, while the file itself is checked as exactly 0644.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST(ConfigSave, ReplacesExistingFileAndLeavesNoScratchFiles) {
  TempDir dir;
  std::string path = dir.write("config.json", std::string(10000, 'x'));  // longer than the new content
  Config c = Default();
  c.StartInTray = true;
  ASSERT_TRUE(c.Save(path));
  // Loading back exactly the new config shows the longer old content was fully replaced, with no
  // leftover tail.
  EXPECT_EQ(Load(path).config, c);
  std::size_t files = 0;
  // Counting the entries checks that no scratch file from the atomic write remains.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(ConfigSave, ErrorsLeaveTheOldFileIntact) {
  TempDir dir;
  // The folder cannot be created: a file is in the way.
  std::string blocker = dir.write("blocker", "keep");
  // Folder creation fails because blocker is a file, so the error comes before any write and the
  // blocker is untouched.
  auto r1 = Default().Save(blocker + "/sub/config.json");
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().message.find("config: create folder"), std::string::npos) << r1.error().message;
  EXPECT_EQ(TempDir::read(blocker), "keep");

  // The target is a folder: the rename fails and no scratch file stays.
  std::filesystem::create_directory(dir.path() / "taken");
  std::filesystem::path inner = dir.path() / "taken" / "x";
  std::ofstream(inner) << "old";
  // The target is a non-empty directory, so the final replace fails and its contents must survive.
  auto r2 = Default().Save(dir.file("taken"));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message.find("config: write"), std::string::npos) << r2.error().message;
  EXPECT_EQ(TempDir::read(inner.string()), "old");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);  // "blocker" and "taken"
}

TEST(ConfigUnmarshal, DecodesOverGivenBaseWithoutFileRules) {
  Config base = Default();
  base.CaptureDevice = "eth9";
  // Unmarshal applies none of Load's rules: packetFilter is taken as given, an empty servers list
  // stays empty, and keys not in the text keep the base's values.
  auto r = Unmarshal(R"({"packetFilter": "udp", "servers": [], "closeToTray": false})", base);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.config.CaptureDevice, "eth9");
  EXPECT_EQ(r.config.PacketFilter, "udp");
  EXPECT_TRUE(r.config.Servers.empty());
  EXPECT_FALSE(r.config.CloseToTray);

  // On invalid JSON the base comes back unchanged, together with the error.
  auto bad = Unmarshal("not json", base);
  EXPECT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.config, base);
}

}  // namespace
}  // namespace orv::config
