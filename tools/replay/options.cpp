/*
 * Scans the arguments once into Options, then checks how they combine. Help skips every later
 * check. A hex file rules out a capture file and every capture-only option, and it needs --dump.
 * Without a hex file a capture file is required. Each error is one line that names the argument at
 * fault.
 */
#include "replay/options.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orv::replay {

Result<Options> ParseOptions(std::span<const std::string_view> args) {
  Options opts;
  bool haveHex = false;
  // Options that take a value and apply to a capture file only.
  const std::array<std::pair<std::string_view, std::string*>, 4> captureOnly{{
      {"--config", &opts.configFile},
      {"--data-dir", &opts.dataDir},
      {"--ingest", &opts.ingestURL},
      {"--items-url", &opts.itemsURL},
  }};
  // Kept so the error after the loop names the first capture-only option the user gave.
  std::string_view captureOption;  // the first capture-only option given
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      opts.help = true;
    } else if (a == "--dump") {
      opts.dump = true;
    } else if (a == "--hex") {
      // The next argument is taken whatever it is, so "--hex -" selects standard input.
      if (i + 1 >= args.size()) return Fail("option --hex needs a file name");
      opts.hexFile = std::string(args[++i]);
      haveHex = true;
    } else if (auto it = std::find_if(captureOnly.begin(), captureOnly.end(),
                                      [&](const auto& o) { return o.first == a; });
               it != captureOnly.end()) {
      // An empty next argument counts as a missing value here.
      if (i + 1 >= args.size() || args[i + 1].empty()) return Fail("option " + std::string(a) + " needs a value");
      *it->second = std::string(args[++i]);
      if (captureOption.empty()) captureOption = a;
    } else if (a.size() > 1 && a.front() == '-') {
      return Fail("unknown option " + std::string(a));
    } else if (!opts.captureFile.empty() || haveHex) {
      return Fail("unexpected argument " + std::string(a) + " (one input: a capture FILE or --hex FILE)");
    } else {
      opts.captureFile = std::string(a);
    }
  }
  // With help set nothing else is checked, so "--help --hex x" without --dump still succeeds.
  if (opts.help) return opts;
  if (haveHex) {
    if (!opts.captureFile.empty()) {
      return Fail("unexpected argument " + opts.captureFile + " (one input: a capture FILE or --hex FILE)");
    }
    if (!captureOption.empty()) return Fail("option " + std::string(captureOption) + " needs a capture FILE, not --hex");
    if (!opts.dump) return Fail("missing --dump (the dump is the only output of --hex)");
    return opts;
  }
  if (opts.captureFile.empty()) return Fail("missing capture FILE or --hex FILE");
  return opts;
}

}  // namespace orv::replay
