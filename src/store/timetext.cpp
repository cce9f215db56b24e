/*
 * Converts WallTime to and from UTC RFC 3339 text by splitting a nanosecond count into a day
 * number and a time of day with integer floor arithmetic, then using chrono's calendar types for
 * the civil date. ParseTime reads FormatTime's output back and also accepts a numeric offset,
 * which it folds into UTC seconds before it checks the range. WallTime's minimum stands for year 1
 * in both directions.
 */
#include "store/timetext.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace orv::store {
namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Reads exactly n decimal digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  // A field cut short by the end of the text fails here. Signs are never accepted, so "-1" is not
  // a number.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

Result<WallTime> bad(std::string_view text) {
  return Fail("store: cannot parse time \"" + std::string(text) + "\"");
}

}  // namespace

std::string FormatTime(WallTime t) {
  // Special-cased so that the minimum value is written as year 1 and not as the earliest date it
  // really encodes.
  if (t == kZeroTime) return std::string(kZeroText);
  // Split with integer arithmetic: converting whole days back to nanoseconds
  // would overflow near the ends of WallTime's range.
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t frac = ns % kNanosPerSecond;
  // Floor, not truncation: ns = -1 gives secs 0 and frac -1, which becomes secs -1 and frac
  // 999999999, that is 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  std::int64_t dayNo = secs / kSecondsPerDay;
  std::int64_t sod = secs % kSecondsPerDay;
  // Same floor step for days: secs -1 gives dayNo -1 and sod 86399.
  if (sod < 0) {
    sod += kSecondsPerDay;
    --dayNo;
  }
  year_month_day ymd{sys_days{days{dayNo}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    char f[16];
    // Nine zero-padded digits, then trailing zeros are trimmed: 789000000 becomes ".789000000" and
    // then ".789".
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

Result<WallTime> ParseTime(std::string_view text) {
  int y, mo, d, h, mi, s;
  // digits() checks its own bounds, but the separators are indexed directly; the size check runs
  // before the first of them through short-circuiting.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' ||
      !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return bad(text);
  }
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start == 9) return bad(text);  // more than nine digits
      frac = frac * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad(text);
    // Scales the digits read to nanoseconds: ".789" reads 789, which becomes 789000000.
    for (std::size_t k = pos - start; k < 9; ++k) frac *= 10;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad(text);
    }
    // "+05:30" gives 19800, which is subtracted below to reach UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad(text);
  }
  if (pos != text.size()) return bad(text);

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as 02-30 and month 13; a seconds value of 60 is rejected too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad(text);

  std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * kSecondsPerDay +
                      h * 3600 + mi * 60 + s - offset;
  if (secs == -62'135'596'800 && frac == 0) return kZeroTime;  // 0001-01-01T00:00:00Z
  // Example: secs -5 with frac 250000000 becomes secs -4 with frac -750000000, the same instant.
  if (secs < 0 && frac > 0) {  // keeps secs * 1e9 in range for the earliest times
    ++secs;
    frac -= kNanosPerSecond;
  }
  std::int64_t ns;
  // The exact minimum is refused because it is reserved for kZeroTime and would read back as year
  // 1.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, frac, &ns) ||
      ns == WallTime::min().time_since_epoch().count()) {
    return Fail("store: time out of range \"" + std::string(text) + "\"");
  }
  return WallTime{WallTime::duration{ns}};
}

}  // namespace orv::store
