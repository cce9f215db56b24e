/*
 * Parses the item catalog text line by line into index-to-name tables. ParseItems splits lines,
 * stopping at the first overlong one; parseLine splits each line at its first two colons and
 * parseIndex validates the index.
 */
#include "items/parse.h"

#include <charconv>
#include <optional>
#include <system_error>

namespace orv::items {

namespace {

// A decimal integer with an optional sign that fills the whole field and fits
// in 64 signed bits.
std::optional<std::int64_t> parseIndex(std::string_view s) {
  // std::from_chars takes no leading '+', so it is removed here; "+-5" is still rejected.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The field must be used up entirely: "12a" fails, and so does a value that overflows 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The unique name is stored even when empty; a display name needs a second colon and keeps any
// further colons, e.g. "5:A:B:C" gives unique "A" and display "B:C".
void parseLine(std::string_view line, ItemTables& out) {
  const auto c1 = line.find(':');
  if (c1 == std::string_view::npos) return;
  const auto index = parseIndex(TrimSpace(line.substr(0, c1)));
  if (!index) return;
  std::string_view rest = line.substr(c1 + 1);
  const auto c2 = rest.find(':');
  out.unique[*index] = std::string(TrimSpace(rest.substr(0, c2)));
  if (c2 != std::string_view::npos) out.display[*index] = std::string(TrimSpace(rest.substr(c2 + 1)));
}

}  // namespace

ItemTables ParseItems(std::string_view text) {
  ItemTables out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // An overlong line ends the scan; lines after it are never read.
    if (line.size() > kMaxLineBytes) break;
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parseLine(line, out);
  }
  return out;
}

}  // namespace orv::items
