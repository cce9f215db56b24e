/*
 * Chooses by option. Help prints the usage. A capture file goes to RunCapture. Otherwise the hex
 * file's payloads go in order through one Parser into a DumpHandler, and each is followed by its
 * status line.
 */
#include "replay/replay.h"

#include "photon/parser.h"
#include "replay/capture_replay.h"
#include "replay/dump.h"
#include "replay/hexfile.h"

namespace orv::replay {

int Run(const Options& opts, std::FILE* out, std::FILE* err) {
  if (opts.help) {
    std::fprintf(out, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return std::fflush(out) == 0 ? kExitOk : kExitFailure;
  }
  if (!opts.captureFile.empty()) return RunCapture(opts, out, err);
  auto payloads = ReadHexFile(opts.hexFile);
  if (!payloads) {
    std::fprintf(err, "orvane-replay: %s\n", payloads.error().message.c_str());
    return kExitUsage;
  }

  auto emit = [out](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
  };
  DumpHandler handler(emit);
  photon::Parser parser(&handler);
  std::uint64_t datagram = 0;
  for (const HexPayload& p : *payloads) {
    // Datagrams count from 1, and the number is set before parsing so the message lines share it
    // with the status line that follows them.
    handler.SetDatagram(++datagram);
    const photon::PacketStatus status = parser.ReceivePacket(p.bytes);
    emit(StatusLine(datagram, status));
  }
  // Single writes are not checked; the final flush and the stream's error flag report any failed
  // write once.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fprintf(err, "orvane-replay: cannot write the output\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace orv::replay
