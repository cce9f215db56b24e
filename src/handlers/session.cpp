/*
 * Handles the Join response: it stores the player's object ID and, when a name is present, the
 * name and fame in the shared state, then resolves the location parameter and, when it names a
 * known place, records it and adds an "entered" feed line.
 */
#include "handlers/session.h"

#include "dispatch/params.h"
#include "locations/locations.h"
#include "photon/opcodes_gen.h"
#include "state/state.h"

namespace orv::handlers {
namespace {

constexpr std::uint8_t kParamObjectID = 0;
constexpr std::uint8_t kParamName = 2;
constexpr std::uint8_t kParamLocation = 8;
constexpr std::uint8_t kParamFame = 35;
// Fame arrives as a fixed-point number: 1234567 becomes 123, the fraction truncated.
constexpr std::int64_t kFixedPointScale = 10000;

}  // namespace

std::string LocationParam(const photon::PhotonValue& v) {
  if (const auto* s = v.Get<std::string>()) return *s;
  if (auto n = dispatch::Int64(v)) return std::to_string(*n);
  return {};
}

Session::Session(state::State& st, FeedFunc feed, Clock& clock)
    : st_(st), feed_(feed ? std::move(feed) : [](const CaptureEvent&) {}), clock_(clock) {}

void Session::Register(dispatch::Dispatcher& d) {
  d.OnResponse(photon::op::Join, [this](std::int16_t returnCode, const std::string& debugMessage,
                                        photon::ParameterTable& params) {
    handleJoin(returnCode, debugMessage, params);
  });
}

void Session::handleJoin(std::int16_t /*returnCode*/, const std::string& /*debugMessage*/,
                         photon::ParameterTable& params) {
  // Each field is stored only when present, so a partial response leaves the other state
  // untouched.
  if (auto id = dispatch::Int64(params.Get(kParamObjectID))) st_.SetUserObjectID(*id);

  // Without a name, fame is not recorded either.
  if (auto name = dispatch::String(params.Get(kParamName)); name && !name->empty()) {
    st_.SetPlayerName(*name);
    std::int64_t fame = dispatch::Int64(params.Get(kParamFame)).value_or(0) / kFixedPointScale;
    st_.RecordCharacter(*name, fame);
  }

  // An integer location is turned into its decimal text before resolving, so both forms reach
  // locations::Resolve the same way.
  std::string id = LocationParam(params.Get(kParamLocation));
  auto resolved = locations::Resolve(id);
  if (resolved.Name.empty()) return;  // absent, or only white space
  st_.SetLocation(id, resolved.Name);
  // The feed line is written only after the location has been stored.
  feed_(CaptureEvent{clock_.Now(), "session", "entered " + resolved.Name, 1});
}

}  // namespace orv::handlers
