// The capture devices as the listener sees them: enumerate, open one live
// with a filter, read its frames one after another, wake a blocked reader.
// PcapBackend serves them through libpcap; tests substitute their own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace orv::capture {

struct DeviceInfo {
  std::string Name;
  std::string Description;  // empty when the library has none
  // The description, or the name when there is none.
  const std::string& DisplayName() const { return Description.empty() ? Name : Description; }
};

// What capture saw on one device of the current run (or of the last one,
// frozen, once it stopped): for telling why no game traffic arrives.
struct DeviceDiagnostics {
  std::string Device;       // the library's name
  std::string Description;  // empty when the library has none
  bool Open = false;        // opened and read now
  std::string Error;        // why it is not open; empty when it opened (or a stop closed it)
  std::uint64_t Frames = 0;          // frames read, that is after the filter
  std::uint64_t GameDatagrams = 0;   // UDP datagrams with the game port at either end
  std::optional<WallTime> LastGameAt;
  bool Active = false;  // its datagrams are the ones that reach the parser
  bool operator==(const DeviceDiagnostics&) const = default;
};

struct OpenError {
  std::string Message;
  bool PermissionDenied = false;  // the system refused the capture to this user
};

enum class ReadStatus : std::uint8_t {
  Frame,    // Data holds one captured frame
  Timeout,  // nothing arrived; read again
  End,      // woken by BreakLoop, end of input or a read error: stop reading
};

struct ReadResult {
  ReadStatus Status = ReadStatus::End;
  std::span<const std::uint8_t> Data;  // valid until the next Read on the handle
};

// One open device. Read is called by a single reading thread; BreakLoop may
// be called from any thread while it blocks. Destroying the handle closes it:
// only after its reader has finished.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  virtual int LinkType() const = 0;
  // Blocks until a frame arrives or BreakLoop is called.
  virtual ReadResult Read() = 0;
  // Makes the current or the next Read return End.
  virtual void BreakLoop() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual Result<std::vector<DeviceInfo>> Devices() = 0;
  // Opens the device for live capture and installs the filter expression.
  virtual std::expected<std::unique_ptr<CaptureHandle>, OpenError> Open(const DeviceInfo& device,
                                                                        const std::string& filter) = 0;
};

// The libpcap backend: snapshot length 65536, not promiscuous, immediate
// delivery, reads that block until a frame arrives, a kernel buffer of 4 MB.
std::unique_ptr<CaptureBackend> NewPcapBackend();

}  // namespace orv::capture
