#include "replay/frames.h"

namespace orv::replay {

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
