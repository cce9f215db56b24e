/*
 * Reads and writes the program's settings as JSON. Default supplies the built-in values.
 * DecodeOver lays a JSON object's keys over an existing Config through Decoder, which skips absent
 * and null keys, leaves wrong-typed ones at their previous value and gathers one message per
 * problem. Unmarshal parses text and decodes it over a given base. Load starts from defaults, then
 * restores the regions and the fixed keys the file may not change. ToJSON and Marshal go the other
 * way, and Save writes the result atomically.
 */
#include "config/config.h"

#include <algorithm>
#include <climits>
#include <filesystem>

#include "common/fs.h"
#include "config/json.h"
#include "config/paths.h"

namespace orv::config {
namespace {

const char* typeName(const nlohmann::json& v) { return v.type_name(); }

// Collects the wrong-typed keys of one decoding pass.
class Decoder {
 public:
  explicit Decoder(const nlohmann::json& obj) : obj_(obj) {}

  // Every setter leaves out untouched when the key is absent, null or of the wrong type; a wrong
  // type also records a problem. A bad key therefore keeps the value of the Config being decoded
  // over.
  void Str(const char* key, std::string& out) {
    const auto* v = find(key);
    if (!v) return;
    if (!v->is_string()) return bad(key, "a string", *v);
    out = v->get<std::string>();
  }

  void Bool(const char* key, bool& out) {
    const auto* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return bad(key, "a boolean", *v);
    out = v->get<bool>();
  }

  // Only a JSON integer that fits an int is accepted; "3.0" is parsed as a float and reported as a
  // fraction.
  void Int(const char* key, int& out) {
    const auto* v = find(key);
    if (!v) return;
    auto n = toInt(*v);
    if (!n) return bad(key, "a whole number", *v);
    out = *n;
  }

  void Servers(const char* key, std::vector<Server>& out) {
    const auto* v = find(key);
    if (!v) return;
    if (!v->is_array()) return bad(key, "a list of regions", *v);
    // The list is built separately and assigned only at the end. One bad entry therefore keeps the
    // old list whole and reports only the first problem in it. An empty array replaces the list
    // with an empty one.
    std::vector<Server> list;
    for (std::size_t i = 0; i < v->size(); ++i) {
      const auto& e = (*v)[i];
      std::string where = std::string(key) + "[" + std::to_string(i) + "]";
      if (!e.is_object()) return bad(where, "a region object", e);
      Server s;
      // A missing or null field keeps Server's default.
      if (auto it = e.find("id"); it != e.end() && !it->is_null()) {
        auto n = toInt(*it);
        if (!n) return bad(where + ".id", "a whole number", *it);
        s.ID = *n;
      }
      if (auto it = e.find("name"); it != e.end() && !it->is_null()) {
        if (!it->is_string()) return bad(where + ".name", "a string", *it);
        s.Name = it->get<std::string>();
      }
      if (auto it = e.find("hostIps"); it != e.end() && !it->is_null()) {
        if (!it->is_array()) return bad(where + ".hostIps", "a list of strings", *it);
        for (const auto& h : *it) {
          if (!h.is_string()) return bad(where + ".hostIps", "strings only", h);
          s.HostIPs.push_back(h.get<std::string>());
        }
      }
      list.push_back(std::move(s));
    }
    out = std::move(list);
  }

  // Joins all problems into one error, e.g. config: "idleMinutes" must be a whole number (got a
  // fraction); "startInTray" must be a boolean (got string).
  std::optional<Error> Finish() const {
    if (problems_.empty()) return std::nullopt;
    std::string msg = "config: ";
    for (std::size_t i = 0; i < problems_.size(); ++i) {
      if (i) msg += "; ";
      msg += problems_[i];
    }
    return Error(std::move(msg));
  }

 private:
  // The value of key, or null when it is absent or JSON null (both keep).
  const nlohmann::json* find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  static std::optional<int> toInt(const nlohmann::json& v) {
    // The unsigned case is checked first because the library stores parsed non-negative integers
    // as unsigned. 3000000000 exceeds INT_MAX and gives nullopt.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
      return static_cast<int>(u);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n < INT_MIN || n > INT_MAX) return std::nullopt;
      return static_cast<int>(n);
    }
    return std::nullopt;
  }

  void bad(const std::string& key, const char* want, const nlohmann::json& got) {
    std::string what = typeName(got);
    // For a whole-number key the library's type name is refined: an integer that does not fit an
    // int reads "a number out of range", and a float reads "a fraction".
    if (std::string_view(want) == "a whole number") {
      if (got.is_number_integer()) what = "a number out of range";
      if (got.is_number_float()) what = "a fraction";
    }
    problems_.push_back("\"" + key + "\" must be " + want + " (got " + what + ")");
  }

  const nlohmann::json& obj_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<Server> DefaultServers() {
  return {
      {1, "Americas", {"192.0.2", "198.51.100"}},
      {2, "Asia", {"203.0.113"}},
      {3, "Europe", {"198.18.0"}},
  };
}

bool IsHostPrefix(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + (text[i++] - '0');
    if (i == start || value > 255) return false;
    ++parts;
    if (i == text.size()) return parts == 3;
    if (text[i] != '.' || parts == 3) return false;
    ++i;
  }
}

// Returns the first problem in list order: an empty list, an id of 0 or less, an id used twice, a
// blank name, then each prefix for its form and for reuse across all regions.
std::optional<Error> ValidateServers(const std::vector<Server>& servers) {
  if (servers.empty()) return Error("config: at least one region is needed");
  std::vector<int> ids;
  std::vector<std::string> prefixes;
  for (const auto& s : servers) {
    const std::string which = "config: region " + std::to_string(s.ID) + " (\"" + s.Name + "\")";
    if (s.ID <= 0) return Error("config: region \"" + s.Name + "\" needs a number above 0");
    if (std::find(ids.begin(), ids.end(), s.ID) != ids.end()) {
      return Error("config: region number " + std::to_string(s.ID) + " is used twice");
    }
    ids.push_back(s.ID);
    // A name made only of spaces and tabs counts as missing.
    if (s.Name.find_first_not_of(" \t") == std::string::npos) return Error(which + " needs a name");
    for (const auto& p : s.HostIPs) {
      if (!IsHostPrefix(p)) {
        return Error(which + ": \"" + p + "\" is not an address prefix (three numbers 0-255 with dots, like 100.64.9)");
      }
      if (std::find(prefixes.begin(), prefixes.end(), p) != prefixes.end()) {
        return Error("config: the prefix " + p + " is in two regions");
      }
      prefixes.push_back(p);
    }
  }
  return std::nullopt;
}

Config Default() {
  Config c;
  // The build's base URL has its trailing slashes trimmed, so the Effective*URL methods join it
  // with exactly one slash.
  c.IngestBaseURL = std::string(kDefaultBaseURL);
  c.AuthBaseURL = std::string(kDefaultBaseURL);
  c.RequirePoW = true;
  c.PacketFilter = kPacketFilter;
  c.StartInTray = false;
  c.CloseToTray = true;
  c.UploadTrades = c.UploadMails = c.UploadGathering = c.UploadCombat = true;
  c.UploadLoot = c.UploadParty = c.UploadSpecs = true;
  c.MarketOrdersTopic = "marketorders.ingest";
  c.MarketHistoriesTopic = "markethistories.ingest";
  c.GoldPricesTopic = "goldprices.ingest";
  c.NetworkStartDelaySecs = 3;
  c.IdleMinutes = 20;
  c.IdleCheckMinutes = 5;
  c.Servers = DefaultServers();
  return c;
}

std::string Config::EffectiveItemsURL() const {
  // An empty ItemsURL means the file under the ingest base, IngestBaseURL + "/items.txt".
  return ItemsURL.empty() ? IngestBaseURL + "/items.txt" : ItemsURL;
}

std::string Config::EffectiveAchievementsURL() const {
  return AchievementsURL.empty() ? IngestBaseURL + "/achievements.xml" : AchievementsURL;
}

nlohmann::ordered_json ToJSON(const Config& c) {
  // ordered_json keeps keys in insertion order, so the saved file lists them in the order written
  // here.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ingestBaseUrl"] = c.IngestBaseURL;
  j["authBaseUrl"] = c.AuthBaseURL;
  j["requirePow"] = c.RequirePoW;
  j["packetFilter"] = c.PacketFilter;
  j["startInTray"] = c.StartInTray;
  j["closeToTray"] = c.CloseToTray;
  j["uploadTrades"] = c.UploadTrades;
  j["uploadMails"] = c.UploadMails;
  j["uploadGathering"] = c.UploadGathering;
  j["uploadCombat"] = c.UploadCombat;
  j["uploadLoot"] = c.UploadLoot;
  j["uploadParty"] = c.UploadParty;
  j["uploadSpecs"] = c.UploadSpecs;
  j["itemsUrl"] = c.ItemsURL;
  j["achievementsUrl"] = c.AchievementsURL;
  j["captureDevice"] = c.CaptureDevice;
  j["marketOrdersTopic"] = c.MarketOrdersTopic;
  j["marketHistoriesTopic"] = c.MarketHistoriesTopic;
  j["goldPricesTopic"] = c.GoldPricesTopic;
  j["networkStartDelaySecs"] = c.NetworkStartDelaySecs;
  j["idleMinutes"] = c.IdleMinutes;
  j["idleCheckMinutes"] = c.IdleCheckMinutes;
  auto servers = nlohmann::ordered_json::array();
  for (const auto& s : c.Servers) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = s.ID;
    o["name"] = s.Name;
    o["hostIps"] = s.HostIPs;
    servers.push_back(std::move(o));
  }
  j["servers"] = std::move(servers);
  return j;
}

std::optional<Error> DecodeOver(const nlohmann::json& j, Config& c) {
  // A top level that is not an object stops before any field changes. Otherwise every key is tried
  // even after an earlier one failed, so one call reports all problems, and the keys that did
  // decode stay in c.
  if (!j.is_object()) {
    return Error(std::string("config: expected a JSON object (got ") + typeName(j) + ")");
  }
  Decoder d(j);
  d.Str("ingestBaseUrl", c.IngestBaseURL);
  d.Str("authBaseUrl", c.AuthBaseURL);
  d.Bool("requirePow", c.RequirePoW);
  d.Str("packetFilter", c.PacketFilter);
  d.Bool("startInTray", c.StartInTray);
  d.Bool("closeToTray", c.CloseToTray);
  d.Bool("uploadTrades", c.UploadTrades);
  d.Bool("uploadMails", c.UploadMails);
  d.Bool("uploadGathering", c.UploadGathering);
  d.Bool("uploadCombat", c.UploadCombat);
  d.Bool("uploadLoot", c.UploadLoot);
  d.Bool("uploadParty", c.UploadParty);
  d.Bool("uploadSpecs", c.UploadSpecs);
  d.Str("itemsUrl", c.ItemsURL);
  d.Str("achievementsUrl", c.AchievementsURL);
  d.Str("captureDevice", c.CaptureDevice);
  d.Str("marketOrdersTopic", c.MarketOrdersTopic);
  d.Str("marketHistoriesTopic", c.MarketHistoriesTopic);
  d.Str("goldPricesTopic", c.GoldPricesTopic);
  d.Int("networkStartDelaySecs", c.NetworkStartDelaySecs);
  d.Int("idleMinutes", c.IdleMinutes);
  d.Int("idleCheckMinutes", c.IdleCheckMinutes);
  d.Servers("servers", c.Servers);
  return d.Finish();
}

Result<std::string> Marshal(const Config& cfg) {
  try {
    // dump throws on a string that is not valid UTF-8; the catch turns that into an error result.
    return ToJSON(cfg).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("config: encode: ") + e.what());
  }
}

LoadResult Unmarshal(std::string_view text, Config base) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view why = e.what();
    if (auto tag = why.find("] "); why.starts_with("[json.exception") && tag != std::string_view::npos) {
      why.remove_prefix(tag + 2);
    }
    // On a parse error, base comes back unchanged along with the error.
    return {std::move(base), Error("config: invalid JSON: " + std::string(why))};
  }
  auto err = DecodeOver(j, base);
  return {std::move(base), std::move(err)};
}

LoadResult Load(const std::string& path) {
  auto data = fs::ReadFile(path);
  // A read failure still returns a usable default config with the error. A missing file gives
  // plain defaults and no error.
  if (!data) return {Default(), Error(data.error().kind, "config: " + data.error().message)};
  if (!data->has_value()) return {Default(), std::nullopt};

  LoadResult r = Unmarshal(**data, Default());
  // These rules hold whether or not every key decoded: a partly bad file must
  // not leave the client without regions or take the fixed keys from the file.
  if (r.config.Servers.empty()) r.config.Servers = DefaultServers();
  // After Load these four keys hold the built-in values whatever the file said.
  const Config d = Default();
  r.config.IngestBaseURL = d.IngestBaseURL;
  r.config.AuthBaseURL = d.AuthBaseURL;
  r.config.ItemsURL = d.ItemsURL;
  r.config.PacketFilter = d.PacketFilter;
  return r;
}

Result<void> Config::Save(const std::string& path) const {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  // The parent folder is made first, because WriteFileAtomic creates its temporary file beside
  // path.
  if (auto made = MakeDirs(dir, 0755); !made) return made;

  auto text = Marshal(*this);
  if (!text) return std::unexpected(text.error());
  // The file is always either the old or the whole new version.
  if (auto written = fs::WriteFileAtomic(path, *text, 0644); !written) return Wrap(written.error(), "config: ");
  return {};
}

}  // namespace orv::config
