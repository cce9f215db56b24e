// orvane-replay: decodes recorded game traffic offline and prints what the
// client would see, for checking the decoder against captures.
#include <cstdio>
#include <string_view>
#include <vector>

#include "replay/options.h"
#include "replay/replay.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = orv::replay::ParseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "orvane-replay: %s (try --help)\n", opts.error().message.c_str());
    return orv::replay::kExitUsage;
  }
  return orv::replay::Run(*opts, stdout, stderr);
}
