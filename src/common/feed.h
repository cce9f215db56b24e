// One entry of the capture feed: the live list of what the handlers and
// trackers recognised ("offers", "mail", "gather", ...). Every handler gets
// the engine's FeedFunc, which stamps, keeps and forwards the entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/clock.h"

namespace orv {

struct CaptureEvent {
  WallTime Time;        // "time"
  std::string Kind;     // "kind": a short lower-case word
  std::string Detail;   // "detail": a short text for the user
  std::int64_t Count = 0;  // "count"
  std::string Item{};   // "itemId" (only when set): the unique name of the item the entry is about
};

using FeedFunc = std::function<void(const CaptureEvent&)>;
// One text line for the application log.
using LogFunc = std::function<void(const std::string&)>;

}  // namespace orv
