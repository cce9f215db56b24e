// Command line of orvane-replay, parsed into a plain record.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::replay {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // output could not be written
inline constexpr int kExitUsage = 2;    // bad options or unusable input

inline constexpr std::string_view kUsage =
    "usage: orvane-replay [--dump] [--config FILE] [--data-dir DIR] [--ingest URL] [--items-url URL] CAPTURE\n"
    "       orvane-replay --dump --hex FILE   (FILE '-' reads standard input)\n"
    "CAPTURE is a pcap or pcapng file; it runs through the whole client as if captured live, and a JSON\n"
    "summary is printed at the end (with --dump: every message and datagram status as JSON lines instead).\n"
    "Nothing is uploaded unless --ingest URL is given: the capture's market data goes to that service only.";

struct Options {
  bool help = false;
  bool dump = false;     // print every message and datagram status as JSON lines
  std::string hexFile;   // one hexadecimal UDP payload per line; "-" is standard input
  std::string captureFile;  // a pcap or pcapng file
  std::string configFile;   // config.json to load; empty: the defaults
  std::string dataDir;      // where client.db and the catalog cache go; empty: none
  std::string ingestURL;    // where this run uploads; empty: nothing is uploaded
  std::string itemsURL;     // the item catalog to load before the replay
};

// args excludes the program name. Errors are one-line texts for the user.
Result<Options> ParseOptions(std::span<const std::string_view> args);

}  // namespace orv::replay
