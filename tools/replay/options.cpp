#include "replay/options.h"

namespace orv::replay {

Result<Options> ParseOptions(std::span<const std::string_view> args) {
  Options opts;
  bool haveHex = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      opts.help = true;
    } else if (a == "--dump") {
      opts.dump = true;
    } else if (a == "--hex") {
      if (i + 1 >= args.size()) return Fail("option --hex needs a file name");
      opts.hexFile = std::string(args[++i]);
      haveHex = true;
    } else if (a.size() > 1 && a.front() == '-') {
      return Fail("unknown option " + std::string(a));
    } else {
      return Fail("unexpected argument " + std::string(a) + " (only --hex input is supported)");
    }
  }
  if (opts.help) return opts;
  if (!haveHex) return Fail("missing --hex FILE");
  if (!opts.dump) return Fail("missing --dump (the dump is the only output so far)");
  return opts;
}

}  // namespace orv::replay
