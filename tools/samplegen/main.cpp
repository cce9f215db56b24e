// orvane-samplegen: writes the sample play session as a capture file. The
// output is the same, byte for byte, on every run.
#include <cstdio>
#include <string_view>

#include "session.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fprintf(stderr, "usage: orvane-samplegen OUTPUT.pcap\n");
    return argc == 2 ? 0 : 2;
  }
  auto n = orv::samplegen::WriteSession(argv[1]);
  if (!n) {
    std::fprintf(stderr, "orvane-samplegen: %s\n", n.error().message.c_str());
    return 1;
  }
  std::printf("wrote %zu frames to %s\n", *n, argv[1]);
  return 0;
}
