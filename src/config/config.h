// The user-editable configuration of the whole client: web service addresses,
// capture filter and device, upload switches, tray behaviour and the game
// server regions. A plain value record, copied (never shared) into each part
// that needs it; read once at start and written only when the user saves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orv::config {

// Base URL of the project's web service, fixed at build time (no trailing slash).
extern const std::string_view kDefaultBaseURL;

// One game server region.
struct Server {
  int ID = 0;
  std::string Name;
  // Address prefixes: the first three octets of an IPv4 address ("192.0.2").
  std::vector<std::string> HostIPs;

  bool operator==(const Server&) const = default;
};

// The capture filter: the game's traffic. Every load sets it, whatever the file says.
inline constexpr std::string_view kPacketFilter = "udp port 5056";

// The three built-in regions, a fresh copy on each call.
std::vector<Server> DefaultServers();

// Whether text is a region's address prefix: three decimal numbers 0-255
// ("100.64.9"), separated by dots, nothing else.
bool IsHostPrefix(std::string_view text);
// A region list the settings may save: at least one region; IDs above 0 and
// each used once; a name; every prefix valid and in one region only. The
// error names the first fault.
std::optional<Error> ValidateServers(const std::vector<Server>& servers);

struct Config {
  std::string IngestBaseURL;
  std::string AuthBaseURL;
  bool RequirePoW = true;
  std::string PacketFilter;
  bool StartInTray = false;
  bool CloseToTray = true;
  bool UploadTrades = true;
  bool UploadMails = true;
  bool UploadGathering = true;
  bool UploadCombat = true;
  bool UploadLoot = true;
  bool UploadParty = true;
  bool UploadSpecs = true;
  std::string ItemsURL;
  std::string AchievementsURL;
  std::string CaptureDevice;  // empty: all devices
  std::string MarketOrdersTopic;
  std::string MarketHistoriesTopic;
  std::string GoldPricesTopic;
  int NetworkStartDelaySecs = 3;
  int IdleMinutes = 20;       // written and kept; nothing reads it
  int IdleCheckMinutes = 5;   // written and kept; nothing reads it
  std::vector<Server> Servers;

  // ItemsURL, or IngestBaseURL + "/items.txt" when ItemsURL is empty.
  std::string EffectiveItemsURL() const;
  // AchievementsURL, or IngestBaseURL + "/achievements.xml" when empty.
  std::string EffectiveAchievementsURL() const;

  // Writes the record as indented JSON to path, replacing the file atomically
  // (a crash leaves either the old or the new file), creating its folder.
  Result<void> Save(const std::string& path) const;

  bool operator==(const Config&) const = default;
};

// The defaults, with a fresh copy of the default regions.
Config Default();

// A usable configuration together with the error met while reading it, if any.
struct LoadResult {
  Config config;
  std::optional<Error> error;
};

// Reads the configuration file. A missing file gives the defaults and no
// error; an unreadable or malformed file gives the defaults (overlaid with
// every key that could be decoded) and the error.
LoadResult Load(const std::string& path);

// The file's JSON text: every key, in field order, two-space indentation,
// no trailing newline.
Result<std::string> Marshal(const Config& cfg);

// Decodes a JSON object text over `base`: present keys replace, absent keys
// and nulls keep, unknown keys are ignored. A key of the wrong type keeps its
// value in `base` and is reported; invalid JSON leaves `base` untouched.
LoadResult Unmarshal(std::string_view text, Config base);

}  // namespace orv::config
