/*
 * Checks the text form of wall times and the JSON built from state snapshots and character
 * records. A TimeZone object sets TZ and calls tzset so that local offsets are fixed while it
 * lives, then puts the earlier value back when it is destroyed. A FakeClock pins "now", so every
 * timestamp in the expected JSON is exact.
 */
#include "state/json.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace orv::state {
namespace {

using namespace std::chrono;

// Runs a test in a fixed local time zone, restoring the old one afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // An unset TZ leaves old_ empty, so the destructor unsets TZ rather than setting it to an
    // empty string.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2027-01-15T08:00:00Z
const WallTime kT = WallTime(seconds(1'800'000'000));

TEST(FormatTime, ZoneOffsetAndFraction) {
  struct Case {
    const char* tz;
    WallTime t;
    const char* want;
  };
  // Fractions lose trailing zeros (250 ms prints as .25) and keep down to one nanosecond. The zone
  // string decides the suffix: UTC0 gives Z, and CET-1 gives +01:00. A time before the epoch goes
  // to the earlier second, so -0.5 s prints as 23:59:59.5 on the previous day.
  const Case cases[] = {
      {"UTC0", kT, "2027-01-15T08:00:00Z"},
      {"UTC0", kT + milliseconds(250), "2027-01-15T08:00:00.25Z"},
      {"UTC0", kT + nanoseconds(1), "2027-01-15T08:00:00.000000001Z"},
      {"CET-1", kT + microseconds(123456), "2027-01-15T09:00:00.123456+01:00"},
      {"<-0330>3:30", kT, "2027-01-15T04:30:00-03:30"},
      {"UTC0", WallTime(nanoseconds(-500'000'000)), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    TimeZone zone(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want) << c.tz;
  }
}

TEST(StateJSON, FreshSnapshot) {
  // A fresh snapshot has no last packet, which is written as the zero time. ordered_json keeps
  // field order, so the whole dumped string can be compared.
  nlohmann::ordered_json j = state::Snapshot{};
  EXPECT_EQ(j.dump(),
            R"({"serverId":0,"serverName":"","locationId":"","locationName":"","playerName":"","inGame":false,)"
            R"("hasEncryptedData":false,"lastPacket":"0001-01-01T00:00:00Z","listening":false})");
}

TEST(StateJSON, SnapshotAndCharactersFromState) {
  TimeZone zone("UTC0");
  FakeClock clock(kT);
  State st(clock);
  st.SetServer({3, "Europe", {}});
  st.SetLocation("3005", "Central");
  st.SetPlayerName("Alice");
  st.SetEncrypted(true);
  st.SetListening(true);
  st.MarkPacket();
  st.RecordCharacter("Alice", 12);

  // The snapshot and the character records both take their time from the fake clock at kT, written
  // in UTC because of the zone set above.
  nlohmann::json snap = st.Snapshot();
  EXPECT_EQ(snap, nlohmann::json::parse(R"({"serverId":3,"serverName":"Europe","locationId":"3005",
      "locationName":"Central","playerName":"Alice","inGame":true,"hasEncryptedData":true,
      "lastPacket":"2027-01-15T08:00:00Z","listening":true})"));

  nlohmann::json chars = st.Characters();
  EXPECT_EQ(chars, nlohmann::json::parse(
                       R"([{"name":"Alice","fame":12,"serverId":3,"serverName":"Europe","at":"2027-01-15T08:00:00Z"}])"));
}

}  // namespace
}  // namespace orv::state
