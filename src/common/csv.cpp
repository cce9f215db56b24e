/*
 * Builds CSV text in memory: Field neutralises and quotes one text, and Writer::Row joins cells
 * with commas, ends the record with CRLF and counts it.
 */
#include "common/csv.h"

#include <cmath>
#include <cstdio>

namespace orv::csv {

std::string Field(std::string_view text) {
  std::string v;
  // Example: -5 becomes '-5. The apostrophe is added before the quoting check, so it lands inside
  // any quotes.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) v.push_back('\'');
  v.append(text);
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

void Writer::Row(const std::vector<Cell>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out_.push_back(',');
    const Cell& c = cells[i];
    if (const auto* s = std::get_if<std::string>(&c)) {
      out_ += Field(*s);
    } else if (const auto* n = std::get_if<std::int64_t>(&c)) {
      out_ += std::to_string(*n);
    } else {
      const double d = std::get<double>(c);
      // NaN or infinity leaves the field empty, but the comma before it is already written.
      if (!std::isfinite(d)) continue;  // an empty field
      char buf[64];
      // Two decimals: 3.14159 becomes 3.14.
      const int len = std::snprintf(buf, sizeof buf, "%.2f", d);
      out_.append(buf, static_cast<std::size_t>(len));
    }
  }
  out_ += "\r\n";
  ++rows_;
}

}  // namespace orv::csv
