// The scripted play session of the sample capture: a zone join at a market
// city with the character's specs, order lists, a price history, gold
// prices, estimated values, mails and an instant buy; then a party, a short
// fight, gathering, fishing and loot. Deterministic: the same bytes on every run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "photon_writer.h"

namespace orv::samplegen {

// An item the session refers to by its numeric index.
struct SampleItem {
  std::int64_t index;
  const char* uniqueName;
  const char* displayName;
};

// Every item index used anywhere in the session (estimated values, history,
// harvests, fishing, loot), in index order.
std::span<const SampleItem> SampleItems();

// Facts about the session that a reader of the capture can check.
inline constexpr const char* kPlayerName = "Veyra";
inline constexpr std::int64_t kPlayerObjectID = 4711;
inline constexpr const char* kLocationID = "3005";
inline constexpr const char* kServerAddress = "192.0.2.41";
inline constexpr const char* kClientAddress = "10.0.0.23";
inline constexpr std::uint16_t kServerPort = 5056;
// 2025-06-14T18:30:00Z, the time of the first frame.
inline constexpr std::int64_t kStartUnixSeconds = 1'749'925'800;

// The character's specs, sent in the full achievement info event right after
// the zone join: achievement indexes with one level byte each (0: not
// learnt), and the indexes reported at level 100.
inline constexpr std::int32_t kSpecIndexes[] = {0, 1, 2, 3, 4, 6, 8, 10, 11};
inline constexpr std::uint8_t kSpecLevels[] = {0, 34, 0, 61, 12, 7, 25, 0, 48};
inline constexpr std::int32_t kSpecMaxed[] = {0, 2};

struct TimedFrame {
  std::int64_t unixMicros = 0;
  Bytes frame;  // Ethernet II / IPv4 / UDP
};

// A variant of the session. The default is the sample capture itself.
struct SessionOptions {
  // The index of an item the session gives no estimated value (0: none),
  // so that its pick-ups and gains have no known price.
  std::int64_t unpricedItem = 0;
};

// The session's frames in capture order, timestamps increasing.
std::vector<TimedFrame> BuildSession(const SessionOptions& options = {});

// Writes the session to a capture file; the number of frames written.
Result<std::size_t> WriteSession(const std::string& path, const SessionOptions& options = {});

}  // namespace orv::samplegen
