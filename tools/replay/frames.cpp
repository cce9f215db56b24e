#include "replay/frames.h"

#include <chrono>
#include <filesystem>

namespace orv::replay {

Result<CaptureFile> CaptureFile::Open(const std::string& path) {
  if (std::error_code ec; std::filesystem::is_directory(path, ec)) {
    return Fail("cannot read " + path + ": Is a directory");
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (p == nullptr) return Fail("cannot read " + path + ": " + errbuf);
  return CaptureFile(std::unique_ptr<pcap_t, Closer>(p));
}

std::optional<Frame> CaptureFile::Next() {
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  const int rc = pcap_next_ex(p_.get(), &hdr, &data);
  if (rc == 1) {
    const auto t = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(hdr->ts.tv_sec) + std::chrono::nanoseconds(hdr->ts.tv_usec)));
    return Frame{t, {data, hdr->caplen}};
  }
  if (rc != PCAP_ERROR_BREAK) error_ = pcap_geterr(p_.get());
  return std::nullopt;
}

FrameFeed::FrameFeed(CaptureFile file)
    : file_(std::move(file)), reader_([this](const std::stop_token& stop) { read(stop); }) {}

FrameFeed::~FrameFeed() {
  reader_.request_stop();
  reader_.join();
}

std::optional<Frame> FrameFeed::Next() {
  if (index_ == current_.frames.size()) {
    index_ = 0;
    if (!handoff_.Take(current_)) return std::nullopt;
  }
  const Meta& m = current_.frames[index_++];
  return Frame{m.time, {current_.bytes.data() + m.offset, m.length}};
}

std::string FrameFeed::ReadError() const {
  MutexLock lk(mu_);
  return error_;
}

void FrameFeed::read(const std::stop_token& stop) {
  Batch batch;
  for (;;) {
    std::optional<Frame> f = file_.Next();
    if (f) {
      // A batch's storage is kept from batch to batch; room for a last
      // frame past the mark spares a reallocation (and its copy) per batch.
      if (batch.bytes.capacity() < kBatchBytes + kRoomPastMark) batch.bytes.reserve(kBatchBytes + kRoomPastMark);
      batch.frames.push_back(Meta{f->Time, batch.bytes.size(), f->Data.size()});
      batch.bytes.insert(batch.bytes.end(), f->Data.begin(), f->Data.end());
      if (batch.bytes.size() < kBatchBytes) continue;
    }
    if (!batch.frames.empty() && !handoff_.Put(batch, stop)) return;
    if (!f) {
      {
        MutexLock lk(mu_);
        error_ = file_.ReadError();
      }
      handoff_.Close();
      return;
    }
  }
}

}  // namespace orv::replay
