/*
 * Reads a datagram's 12-byte header, then walks its commands under the parser's lock. Reliable and
 * unreliable commands each carry one message. Fragment commands are copied into a pending Segment
 * until every byte of it is covered. Each message body is decoded into the reused params_ and
 * debug_, then passed to the handler under its parsed code. When an inspector is set, it sees each
 * body that decodes.
 */
#include "photon/parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "photon/protocol18.h"
#include "photon/reader.h"

namespace orv::photon {
namespace {

// Command header: a type byte, three skipped bytes, a big-endian length that counts these 12
// bytes, and a sequence number.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kCommandHeaderSize = 12;
// Fragment header: start sequence, fragment count and number, total length and offset, four bytes
// each.
constexpr std::size_t kFragmentHeaderSize = 20;

constexpr std::uint8_t kCmdDisconnect = 4;
constexpr std::uint8_t kCmdReliable = 6;
constexpr std::uint8_t kCmdUnreliable = 7;
constexpr std::uint8_t kCmdFragment = 8;

constexpr std::uint8_t kMsgRequest = 2;
constexpr std::uint8_t kMsgResponse = 3;
constexpr std::uint8_t kMsgEvent = 4;
constexpr std::uint8_t kMsgEncryptedResponse = 0x83;

constexpr std::uint8_t kEventCodeKey = 252;
constexpr std::uint8_t kOperationCodeKey = 253;

}  // namespace

std::string_view PacketStatusName(PacketStatus s) {
  switch (s) {
    case PacketIgnored: return "PacketIgnored";
    case PacketHandled: return "PacketHandled";
    case PacketEncrypted: return "PacketEncrypted";
    case PacketMalformed: return "PacketMalformed";
    case PacketDisconnect: return "PacketDisconnect";
  }
  return "PacketUnknown";
}

std::optional<EventCode> ParseEventCode(const ParameterTable& params) {
  const PhotonValue* p = params.Find(kEventCodeKey);
  if (p == nullptr) return std::nullopt;
  auto code = ToInt16(*p);
  if (!code) return std::nullopt;
  if (IsKnownEventCode(*code)) return *code;
  // Example: 10801 is unknown; as uint16 it is 0x2A31, whose low four bits are 1, and 0x2A31 >> 4
  // is 675, which is known.
  const auto u = static_cast<std::uint16_t>(*code);
  if ((u & 0x0F) == 1) {
    const auto shifted = static_cast<EventCode>(u >> 4);
    if (IsKnownEventCode(shifted)) return shifted;
  }
  return std::nullopt;
}

std::optional<OperationCode> ParseOperationCode(const ParameterTable& params) {
  const PhotonValue* p = params.Find(kOperationCodeKey);
  if (p == nullptr) return std::nullopt;
  auto code = ToInt16(*p);
  if (!code || !IsKnownOperationCode(*code)) return std::nullopt;
  return *code;
}

void Parser::Segment::Free::operator()(std::uint8_t* p) const { std::free(p); }

Parser::Segment::Segment(std::int32_t startSeq, std::size_t length)
    : start(startSeq),
      payload(static_cast<std::uint8_t*>(std::calloc(length + 1, 1))),
      totalLength(length),
      filled(length) {}

Parser::Parser(Handler* handler) : handler_(handler) {}

void Parser::SetInspector(Inspector inspect) {
  MutexLock lock(mu_);
  inspect_ = std::move(inspect);
}

std::size_t Parser::PendingCount() const {
  MutexLock lock(mu_);
  return pending_.size();
}

PacketStatus Parser::ReceivePacket(std::span<const std::uint8_t> payload) {
  MutexLock lock(mu_);
  if (payload.size() < kHeaderSize) return PacketMalformed;
  const std::uint8_t flags = payload[2];
  const std::uint8_t commandCount = payload[3];
  // A datagram whose byte 2 is 1 is reported as encrypted without reading any command.
  if (flags == 1) return PacketEncrypted;
  Reader r(payload);
  (void)r.Skip(kHeaderSize);
  PacketStatus result = PacketIgnored;
  // The result is the status of the last command, unless one is malformed; that stops the walk,
  // and commands already handled keep their effects.
  for (unsigned i = 0; i < commandCount; ++i) {
    if (r.Remaining() < kCommandHeaderSize) return PacketMalformed;
    result = command(r);
    if (result == PacketMalformed) return result;
  }
  return result;
}

PacketStatus Parser::command(Reader& r) {
  // The caller has checked that 12 bytes remain, so these header reads are dereferenced without
  // checks.
  const std::uint8_t type = *r.ReadByte();
  (void)r.Skip(3);  // channel, flags, reserved
  const std::int32_t length = *r.ReadInt32BE();
  (void)r.Skip(4);  // reliable sequence number
  if (length < static_cast<std::int32_t>(kCommandHeaderSize)) return PacketMalformed;
  // Example: a length of 30 leaves n = 18 bytes of command body; a length below 12 cannot even
  // cover the header.
  const std::size_t n = static_cast<std::size_t>(length) - kCommandHeaderSize;
  if (r.Remaining() < n) return PacketMalformed;
  switch (type) {
    case kCmdDisconnect:
      return PacketDisconnect;  // the next command follows the header directly
    case kCmdReliable:
      return message(r, n);
    case kCmdUnreliable:
      // The unreliable sequence number is counted in n, so it is skipped and 4 fewer bytes are
      // left for the message.
      if (n < 4) return PacketMalformed;
      (void)r.Skip(4);  // unreliable sequence number
      return message(r, n - 4);
    case kCmdFragment:
      return fragment(r, n);
    // Unknown command types are stepped over by their length, which keeps the next command
    // aligned.
    default:
      (void)r.Skip(n);
      return PacketIgnored;
  }
}

PacketStatus Parser::message(Reader& r, std::size_t n) {
  // n counts a signal byte and a type byte before the body, so fewer than 2 bytes cannot hold a
  // message.
  if (n < 2) return PacketMalformed;
  (void)r.Skip(1);  // signal byte
  const std::uint8_t type = *r.ReadByte();
  auto body = r.ReadBytes(n - 2);
  if (!body) return PacketMalformed;
  if (type == kMsgEncryptedResponse) return PacketEncrypted;
  deliver(type, *body);
  return PacketHandled;
}

void Parser::deliver(std::uint8_t type, std::span<const std::uint8_t> body) {
  if (type != kMsgRequest && type != kMsgResponse && type != kMsgEvent) return;  // not decoded
  Reader br(body);
  // Decodes into params_ and debug_, which keep their storage between messages; a body that fails
  // to decode reaches neither the inspector nor the handler.
  auto head = ReadBodyInto(br, type, params_, debug_, &pool_);
  if (!head) return;
  const std::size_t trailing = br.Remaining();
  const auto noteTrailing = [&] {
    if (trailing != 0) handler_->NoteTrailingBytes(trailing);
  };
  switch (type) {
    case kMsgRequest: {
      if (inspect_) inspect_("request", head->code, 0, params_);
      auto code = ParseOperationCode(params_);
      // The inspector runs even with no handler or an unknown code; the handler only ever receives
      // codes that parse.
      if (code && handler_ != nullptr) {
        noteTrailing();
        handler_->HandleRequest(*code, params_);
      }
      return;
    }
    case kMsgResponse: {
      if (inspect_) inspect_("response", head->code, head->returnCode, params_);
      auto code = ParseOperationCode(params_);
      if (code && handler_ != nullptr) {
        noteTrailing();
        handler_->HandleResponse(*code, head->returnCode, debug_, params_);
      }
      return;
    }
    default: {
      if (inspect_) inspect_("event", head->code, 0, params_);
      // Move events often carry no code parameter.
      if (head->code == ev::Move && !params_.Has(kEventCodeKey)) {
        params_.Set(kEventCodeKey, PhotonValue(std::int16_t{ev::Move}));
      }
      auto code = ParseEventCode(params_);
      if (code && handler_ != nullptr) {
        noteTrailing();
        handler_->HandleEvent(*code, params_);
      }
      return;
    }
  }
}

PacketStatus Parser::fragment(Reader& r, std::size_t n) {
  if (n < kFragmentHeaderSize) return PacketMalformed;
  const std::int32_t start = *r.ReadInt32BE();
  (void)r.Skip(8);  // fragment count, fragment number
  const std::int32_t totalLength = *r.ReadInt32BE();
  const std::int32_t offset = *r.ReadInt32BE();
  // Since n is at least 20, dataLength = n - 20; for example, n = 120 gives 100 bytes of fragment
  // data.
  const std::size_t dataLength = n - kFragmentHeaderSize;
  auto data = r.ReadBytes(dataLength);
  if (!data) return PacketMalformed;

  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Segment& s) { return s.start == start; });
  if (it == pending_.end()) {
    // Only the first fragment seen for a start sequence creates the Segment, so its total length
    // is the one that is checked and kept.
    if (totalLength < 0 || totalLength > kMaxMessageLength) return PacketMalformed;
    if (pending_.size() >= kMaxPendingMessages) pending_.erase(pending_.begin());
    Segment seg(start, static_cast<std::size_t>(totalLength));
    if (!seg.payload || !seg.filled.Ok()) return PacketIgnored;  // out of memory: the message is lost
    pending_.push_back(std::move(seg));
    it = std::prev(pending_.end());
  }
  Segment& seg = *it;
  // Summed in 64 bits so that a large offset cannot overflow; for example, a total of 100, an
  // offset of 90 and 20 data bytes give an end of 110, past the length.
  const auto end = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(dataLength);
  if (offset < 0 || end > static_cast<std::int64_t>(seg.totalLength)) {
    pending_.erase(it);  // the whole message is abandoned
    return PacketIgnored;
  }
  if (dataLength > 0) std::memcpy(seg.payload.get() + offset, data->data(), dataLength);
  // A fragment seen again (a retransmission) fills nothing new.
  seg.bytesWritten +=
      static_cast<std::int64_t>(seg.filled.Mark(static_cast<std::size_t>(offset), static_cast<std::size_t>(end)));
  // A zero-length message counts as complete at once here, and message() then reports it
  // malformed.
  if (seg.bytesWritten < static_cast<std::int64_t>(seg.totalLength)) return PacketHandled;

  // The buffer is moved out before the Segment is erased, so the Reader below does not point into
  // freed memory.
  auto whole = std::move(seg.payload);
  const std::size_t length = seg.totalLength;
  pending_.erase(it);
  Reader mr(std::span<const std::uint8_t>(whole.get(), length));
  // The reassembled bytes are read as one message, starting with its signal and type bytes.
  return message(mr, length);
}

}  // namespace orv::photon
