// The zone join handler: reads the game's answer to Join to learn the
// player's object ID, name, fame and current location, records them in the
// session state and adds an "entered ..." line to the capture feed.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/feed.h"
#include "dispatch/dispatch.h"
#include "photon/value.h"

namespace orv::state {
class State;
}

namespace orv::handlers {

// The location parameter as text: a string unchanged, an integer as its
// decimal text, anything else empty.
std::string LocationParam(const photon::PhotonValue& v);

// Stateless apart from the shared State, which locks itself; runs on the
// capture thread that delivered the response.
class Session {
 public:
  // feed may be empty (entries are dropped); clock stamps the feed entries.
  Session(state::State& st, FeedFunc feed, Clock& clock = SystemClock());

  // Registers the join handler for the Join response.
  void Register(dispatch::Dispatcher& d);

 private:
  void handleJoin(std::int16_t returnCode, const std::string& debugMessage, photon::ParameterTable& params);

  state::State& st_;
  FeedFunc feed_;
  Clock& clock_;
};

}  // namespace orv::handlers
