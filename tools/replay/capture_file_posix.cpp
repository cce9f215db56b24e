// Capture files on Linux: libpcap reads them (pcap and pcapng).
#include <pcap/pcap.h>

#include <chrono>
#include <filesystem>

#include "replay/frames.h"

namespace orv::replay {

// Owns the libpcap handle. Closer lets the unique_ptr call pcap_close when the CaptureFile holding
// it is destroyed.
struct CaptureFile::Source {
  struct Closer {
    void operator()(pcap_t* p) const { pcap_close(p); }
  };
  std::unique_ptr<pcap_t, Closer> p;
};

CaptureFile::CaptureFile(std::unique_ptr<Source> src) : src_(std::move(src)) {}
CaptureFile::CaptureFile(CaptureFile&&) noexcept = default;
CaptureFile& CaptureFile::operator=(CaptureFile&&) noexcept = default;
CaptureFile::~CaptureFile() = default;

// Returns the link-layer type from the file header, which the frame decoder needs.
int CaptureFile::LinkType() const { return pcap_datalink(src_->p.get()); }

Result<CaptureFile> CaptureFile::Open(const std::string& path) {
  // A directory is refused before libpcap sees it, with the same message the Windows reader gives.
  if (std::error_code ec; std::filesystem::is_directory(path, ec)) {
    return Fail("cannot read " + path + ": Is a directory");
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // With nanosecond precision, libpcap puts nanoseconds in ts.tv_usec for both microsecond and
  // nanosecond files, which Next relies on.
  pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (p == nullptr) return Fail("cannot read " + path + ": " + errbuf);
  return CaptureFile(std::make_unique<Source>(Source{std::unique_ptr<pcap_t, Source::Closer>(p)}));
}

std::optional<Frame> CaptureFile::Next() {
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  const int rc = pcap_next_ex(src_->p.get(), &hdr, &data);
  if (rc == 1) {
    const auto t = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(hdr->ts.tv_sec) + std::chrono::nanoseconds(hdr->ts.tv_usec)));
    // data points into libpcap's buffer and stays valid only until the next call to Next.
    return Frame{t, {data, hdr->caplen}};
  }
  // PCAP_ERROR_BREAK marks the end of the file. Any other failure leaves libpcap's message in
  // error_, and both end the feed.
  if (rc != PCAP_ERROR_BREAK) error_ = pcap_geterr(src_->p.get());
  return std::nullopt;
}

}  // namespace orv::replay
