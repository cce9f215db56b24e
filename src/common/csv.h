// CSV files as RFC 4180 writes them: UTF-8, fields separated by commas,
// records ended by CRLF, a field quoted when it holds a comma, a quote, CR or
// LF, quotes inside doubled. Text cells that begin with "=", "+", "-" or "@"
// get a leading apostrophe: a spreadsheet would otherwise read them as a
// formula and run it (a player name or an item text comes from the game).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv::csv {

// A text from data, or a number the program computed (written as it is).
using Cell = std::variant<std::string, std::int64_t, double>;

// The text as it goes into a field: neutralised, then quoted when needed.
std::string Field(std::string_view text);

class Writer {
 public:
  // Appends one record.
  void Row(const std::vector<Cell>& cells);
  std::size_t Rows() const { return rows_; }
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
  std::size_t rows_ = 0;
};

}  // namespace orv::csv
