// Capture files on Windows: libpcap there is the capture driver's (Npcap),
// which an offline tool should not need, so the classic pcap file format is
// read here: a 24-byte file header, then per frame a 16-byte record header
// and the captured bytes. Both byte orders; microsecond and nanosecond files.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/utf16_win.h"
#include "replay/frames.h"

namespace orv::replay {
namespace {

constexpr std::uint32_t kMagicMicro = 0xa1b2c3d4;
constexpr std::uint32_t kMagicNano = 0xa1b23c4d;
// libpcap refuses larger records too: a frame longer than any link's is a
// damaged file, and its length is not trusted with an allocation.
constexpr std::uint32_t kMaxFrameBytes = 262144;

std::uint32_t swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

}  // namespace

struct CaptureFile::Source {
  std::ifstream in;
  bool swapped = false;
  bool nano = false;
  int linkType = 0;
  std::vector<std::uint8_t> frame;

  std::uint32_t word(const unsigned char* p) const {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return swapped ? swap32(v) : v;
  }
};

CaptureFile::CaptureFile(std::unique_ptr<Source> src) : src_(std::move(src)) {}
CaptureFile::CaptureFile(CaptureFile&&) noexcept = default;
CaptureFile& CaptureFile::operator=(CaptureFile&&) noexcept = default;
CaptureFile::~CaptureFile() = default;

int CaptureFile::LinkType() const { return src_->linkType; }

Result<CaptureFile> CaptureFile::Open(const std::string& path) {
  const std::filesystem::path p(win::Widen(path));
  if (std::error_code ec; std::filesystem::is_directory(p, ec)) {
    return Fail("cannot read " + path + ": Is a directory");
  }
  auto src = std::make_unique<Source>();
  src->in.open(p, std::ios::binary);
  if (!src->in) return Fail("cannot read " + path + ": No such file or directory");
  unsigned char hdr[24];
  if (!src->in.read(reinterpret_cast<char*>(hdr), sizeof hdr)) {
    return Fail("cannot read " + path + ": truncated dump file; tried to read 24 file header bytes");
  }
  std::uint32_t magic;
  std::memcpy(&magic, hdr, 4);
  if (magic == swap32(kMagicMicro) || magic == swap32(kMagicNano)) {
    src->swapped = true;
    magic = swap32(magic);
  }
  if (magic != kMagicMicro && magic != kMagicNano) {
    return Fail("cannot read " + path + ": unknown file format");
  }
  src->nano = magic == kMagicNano;
  src->linkType = static_cast<int>(src->word(hdr + 20) & 0x0fffffff);  // the low bits: the link type
  return CaptureFile(std::move(src));
}

std::optional<Frame> CaptureFile::Next() {
  Source& s = *src_;
  unsigned char rec[16];
  s.in.read(reinterpret_cast<char*>(rec), sizeof rec);
  if (s.in.gcount() == 0) return std::nullopt;  // the end of the file
  if (s.in.gcount() != sizeof rec) {
    error_ = "truncated dump file; tried to read 16 header bytes, only got " + std::to_string(s.in.gcount());
    return std::nullopt;
  }
  const std::uint32_t sec = s.word(rec);
  const std::uint32_t frac = s.word(rec + 4);
  const std::uint32_t caplen = s.word(rec + 8);
  if (caplen > kMaxFrameBytes) {
    error_ = "invalid packet capture length " + std::to_string(caplen) + ", bigger than maximum of " +
             std::to_string(kMaxFrameBytes);
    return std::nullopt;
  }
  s.frame.resize(caplen);
  if (caplen != 0 && !s.in.read(reinterpret_cast<char*>(s.frame.data()), caplen)) {
    error_ = "truncated dump file; tried to read " + std::to_string(caplen) + " captured bytes, only got " +
             std::to_string(s.in.gcount());
    return std::nullopt;
  }
  const auto sub = s.nano ? std::chrono::nanoseconds(frac) : std::chrono::nanoseconds(std::uint64_t{frac} * 1000);
  const auto t = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(sec) + sub));
  return Frame{t, {s.frame.data(), caplen}};
}

}  // namespace orv::replay
