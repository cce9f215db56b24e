// The frames of a capture file, read ahead of the replay on a thread of
// their own, and the hand-over of batches between the threads of a replay.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/thread_annotations.h"

namespace orv::replay {

// Batches handed from one producing thread to one consumer, in order, at
// most Ahead waiting at once; the consumer's emptied batches go back to the
// producer, so their storage is reused. A producer that has filled the queue
// is woken only once half of it has been taken, and either side is woken
// only when it waits: waking a thread costs more than a batch's handing.
// Batch has clear().
template <class Batch, std::size_t Ahead>
class Handoff {
 public:
  // Producer: queues b, waiting while Ahead batches wait already, and hands
  // back an emptied batch in b. False when stop was requested meanwhile.
  bool Put(Batch& b, const std::stop_token& stop) {
    MutexLock lk(mu_);
    if (ready_.size() >= Ahead) {
      producerWaits_ = true;
      cv_.wait(lk, stop, [&]() REQUIRES(mu_) { return ready_.size() <= Ahead / 2; });
      producerWaits_ = false;
      if (stop.stop_requested()) return false;
    }
    ready_.push_back(std::move(b));
    b = Batch();
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    if (consumerWaits_) cv_.notify_all();
    return true;
  }

  // Producer: there will be no more batches.
  void Close() {
    MutexLock lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Consumer: gives current back emptied and takes the next batch into it;
  // false (current empty) once the producer has closed and all were taken.
  bool Take(Batch& current) {
    MutexLock lk(mu_);
    current.clear();
    spare_.push_back(std::move(current));
    current = Batch();
    if (ready_.empty() && !closed_) {
      consumerWaits_ = true;
      if (producerWaits_) cv_.notify_all();
      cv_.wait(lk, [&]() REQUIRES(mu_) { return !ready_.empty() || closed_; });
      consumerWaits_ = false;
    }
    if (ready_.empty()) return false;
    current = std::move(ready_.front());
    ready_.pop_front();
    if (producerWaits_ && ready_.size() <= Ahead / 2) cv_.notify_all();
    return true;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;  // with mu_: a batch was queued or taken, or the producer closed
  std::deque<Batch> ready_ GUARDED_BY(mu_);
  std::vector<Batch> spare_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool producerWaits_ GUARDED_BY(mu_) = false;
  bool consumerWaits_ GUARDED_BY(mu_) = false;
};

// One frame as read from the file; Data is valid until the next read.
struct Frame {
  WallTime Time;
  std::span<const std::uint8_t> Data;
};

// Reads the frames of a capture file one after another (libpcap on Linux;
// on Windows, where libpcap is the capture driver's and may be missing, a
// reader of the pcap file format of its own); a read error is kept for the
// caller.
class CaptureFile {
 public:
  static Result<CaptureFile> Open(const std::string& path);
  CaptureFile(CaptureFile&&) noexcept;
  CaptureFile& operator=(CaptureFile&&) noexcept;
  ~CaptureFile();

  int LinkType() const;
  // The next frame, or nothing at the end of the file or on a read error.
  std::optional<Frame> Next();
  const std::string& ReadError() const { return error_; }

 private:
  struct Source;  // the system's reader
  explicit CaptureFile(std::unique_ptr<Source> src);
  std::unique_ptr<Source> src_;
  std::string error_;
};

// Frames read ahead on a thread of their own, in batches, so that reading
// the file overlaps with processing the frames read before. Frames come out
// in file order; a read error ends them and is kept for the caller.
class FrameFeed {
 public:
  explicit FrameFeed(CaptureFile file);
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;
  ~FrameFeed();

  // The next frame, or nothing at the end; Data is valid until the next call.
  // One consumer thread.
  std::optional<Frame> Next();
  // Once Next has returned nothing: the read error, or "" at the end of the file.
  std::string ReadError() const;

 private:
  struct Meta {
    WallTime time;
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::vector<Meta> frames;
    void clear() {
      bytes.clear();
      frames.clear();
    }
  };
  static constexpr std::size_t kBatchBytes = 1024 * 1024;
  static constexpr std::size_t kRoomPastMark = 64 * 1024;  // a game datagram is far smaller

  void read(const std::stop_token& stop);

  CaptureFile file_;  // used by the reading thread only, once it runs
  Handoff<Batch, 4> handoff_;
  mutable Mutex mu_;
  std::string error_ GUARDED_BY(mu_);

  Batch current_;  // the consumer's; so is index_
  std::size_t index_ = 0;

  std::jthread reader_;  // last: starts once the rest is built
};

}  // namespace orv::replay
