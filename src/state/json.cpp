/*
 * Turns a wall-clock time into RFC 3339 text in the local zone, with only the fractional digits it
 * needs and a numeric offset or "Z".
 */
#include "state/json.h"

#include <cstdio>
#include <ctime>

#include "common/host.h"

namespace orv::state {

std::string FormatTime(WallTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {  // times before 1970: floor, keep the fraction positive
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  const auto local = host::LocalTime(tt);
  // When the local time cannot be had, the zero-time text stands in for the whole result.
  if (!local) return kZeroTimeText;
  const std::tm& tm = local->tm;

  char buf[80];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = local->utcOffsetSeconds;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The offset splits into hours and minutes: -19800 s gives '-' and 19800/3600 = 5,
    // (19800/60)%60 = 30, so "-05:30".
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace orv::state
