// The Protocol 18 value reader: decodes the three message bodies (request,
// response, event), their parameter tables and every typed value inside them
// into the PhotonValue model. Strings, byte strings and custom payloads are
// copied out of the buffer; everything else is decoded in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "photon/reader.h"
#include "photon/value.h"

namespace orv::photon {

inline constexpr std::string_view kErrUint32TooLong = "photon: compressed uint32 too long";
inline constexpr std::string_view kErrUint64TooLong = "photon: compressed uint64 too long";
inline constexpr std::string_view kErrNestingTooDeep = "photon: nesting too deep";
inline constexpr std::string_view kErrKeyCollisions = "photon: table keys collide";
inline constexpr std::string_view kErrTooManyValues = "photon: too many values in one message";
// An unknown type code fails with "photon: type code <code> not implemented".

// Containers (lists, strings, byte strings) of values already handled, kept
// for the values of the next message, so that steady traffic decodes without
// allocating. Bounded in how many it keeps and in the capacity of each.
// Not thread-safe: it belongs to one decoder (the parser, under its lock).
class ValuePool {
 public:
  ValuePool() = default;
  ValuePool(const ValuePool&) = delete;
  ValuePool& operator=(const ValuePool&) = delete;

  // Takes the containers of v (those inside its lists too); v becomes null.
  void Recycle(PhotonValue& v);
  // Containers with the capacity of a kept one when there is one. Strings
  // and byte strings are empty; a list may still hold scalars (numbers,
  // booleans, nulls), for the caller to overwrite or clear.
  ValueList TakeList();
  std::string TakeString();
  Bytes TakeBytes();
  std::size_t Kept() const;

  static constexpr std::size_t kMaxKept = 256;            // of each kind
  static constexpr std::size_t kMaxKeptCapacity = 4096;   // elements or bytes; larger ones are freed

 private:
  void takeFrom(PhotonValue& v);
  template <class T>
  static T take(std::vector<T>& kept) {
    if (kept.empty()) return T();
    T out = std::move(kept.back());
    kept.pop_back();
    return out;
  }

  std::vector<ValueList> lists_;
  std::vector<std::string> strings_;
  std::vector<Bytes> bytes_;
};

// Message types whose bodies are decoded.
inline constexpr std::uint8_t kBodyRequest = 2;
inline constexpr std::uint8_t kBodyResponse = 3;
inline constexpr std::uint8_t kBodyEvent = 4;

// The head of a message body: its code byte and, for a response, the return code.
struct BodyHead {
  std::uint8_t code = 0;
  std::int16_t returnCode = 0;
};

// Decodes a request, response or event body (messageType kBodyRequest,
// kBodyResponse or kBodyEvent) into params and, for a response, debugMessage.
// Without a pool both are emptied first. With one, params is decoded over
// the message it held: an entry under a key the new message has again keeps
// its storage (a list of numbers is written over), the rest go back to the
// pool, and new containers come from it, so that a table reused for message
// after message stops allocating. After an error params is not usable.
Result<BodyHead> ReadBodyInto(Reader& r, std::uint8_t messageType, ParameterTable& params, std::string& debugMessage,
                              ValuePool* pool);

// Message bodies. A request and an event are a code byte and a parameter
// table; a response adds the return code and an optional typed debug message
// (a non-string debug value gives an empty debugMessage).
Result<OperationRequest> ReadOperationRequestBody(Reader& r);
Result<OperationResponse> ReadOperationResponseBody(Reader& r);
Result<EventData> ReadEventDataBody(Reader& r);

// Count byte, then count x (key byte, typed value); a repeated key overwrites.
Result<ParameterTable> ReadParameterTable(Reader& r);

// A type code byte, then the value of that type.
Result<PhotonValue> Deserialize(Reader& r);

// Compressed integers: little-endian base-128, zig-zag for the signed forms.
Result<std::uint32_t> ReadCompressedUint32(Reader& r);
Result<std::uint64_t> ReadCompressedUint64(Reader& r);
Result<std::int32_t> ReadCompressedInt32(Reader& r);
Result<std::int64_t> ReadCompressedInt64(Reader& r);

// A content hash of a value, consistent with PhotonValue == (equal values
// hash equal); used to index the keys of large tables. Keyed with a random
// key per process (SipHash), so that a sender cannot pick colliding keys.
std::size_t HashValue(const PhotonValue& v);

}  // namespace orv::photon
