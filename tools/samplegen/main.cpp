// orvane-samplegen: writes the sample play session as a capture file. The
// output is the same, byte for byte, on every run.
//
//   orvane-samplegen [--unpriced UNIQUE_NAME] OUTPUT.pcap
//     --unpriced   a variant in which that item of the session ("T4_HIDE")
//                  gets no estimated value, for tests of an unknown price
#include <cstdio>
#include <string>
#include <string_view>

#include "session.h"

namespace {

int usage(int status) {
  std::fprintf(stderr, "usage: orvane-samplegen [--unpriced UNIQUE_NAME] OUTPUT.pcap\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  orv::samplegen::SessionOptions options;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(0);
    if (arg == "--unpriced" && i + 1 < argc) {
      const std::string_view name = argv[++i];
      for (const auto& item : orv::samplegen::SampleItems()) {
        if (name == item.uniqueName) options.unpricedItem = item.index;
      }
      if (options.unpricedItem == 0) {
        std::fprintf(stderr, "orvane-samplegen: the session has no item %.*s\n", static_cast<int>(name.size()),
                     name.data());
        return 2;
      }
    } else if (output.empty() && !arg.starts_with("-")) {
      output = arg;
    } else {
      return usage(2);
    }
  }
  if (output.empty()) return usage(2);
  auto n = orv::samplegen::WriteSession(output, options);
  if (!n) {
    std::fprintf(stderr, "orvane-samplegen: %s\n", n.error().message.c_str());
    return 1;
  }
  std::printf("wrote %zu frames to %s\n", *n, output.c_str());
  return 0;
}
