/*
 * Turns text into one byte payload per line that holds data. ReadHexFile loads the whole file, or
 * standard input for "-", into memory and passes it to ParseHexText. ParseHexText splits the text
 * on '\n', skips lines that are blank or whose first non-blank character is '#', and pairs hex
 * digits into bytes. The first bad character or odd digit count ends the parse with an error that
 * names the source and the 1-based line.
 */
#include "replay/hexfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace orv::replay {

namespace {

// Accepts both letter cases; -1 marks any other character and makes the caller report it.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Newline is not listed because lines are already split on it; '\r' is, so files with CRLF line
// ends parse the same.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Printable ASCII is shown quoted and anything else as a hex byte, so control characters cannot
// break the one-line error.
std::string describe(char c) {
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned char>(c));
  return buf;
}

}  // namespace

Result<std::vector<HexPayload>> ParseHexText(std::string_view text, std::string_view name) {
  std::vector<HexPayload> out;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;

    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    // The line number was counted before this skip, so skipped lines still advance it and later
    // errors point at the right line.
    if (first == line.size() || line[first] == '#') continue;

    HexPayload payload;
    payload.line = lineNo;
    payload.bytes.reserve(line.size() / 2);
    // high holds the first digit of a pending pair, or -1; blanks may fall between the two digits,
    // so "a b" gives 0xab.
    int high = -1;
    for (char c : line.substr(first)) {
      if (isBlank(c)) continue;
      const int d = hexDigit(c);
      if (d < 0) {
        return Fail(std::string(name) + " line " + std::to_string(lineNo) +
                    ": not hexadecimal (unexpected character " + describe(c) + ")");
      }
      if (high < 0) {
        high = d;
      } else {
        // e.g. "3F": high is 3 and d is 15, giving 3 << 4 | 15 = 0x3F.
        payload.bytes.push_back(static_cast<std::uint8_t>(high << 4 | d));
        high = -1;
      }
    }
    if (high >= 0) {
      return Fail(std::string(name) + " line " + std::to_string(lineNo) + ": not hexadecimal (odd number of digits)");
    }
    out.push_back(std::move(payload));
  }
  return out;
}

Result<std::vector<HexPayload>> ReadHexFile(const std::string& path) {
  const bool useStdin = path == "-";
  const std::string name = useStdin ? "standard input" : path;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(nullptr, std::fclose);
  std::FILE* f = stdin;
  if (!useStdin) {
    owned.reset(std::fopen(path.c_str(), "rb"));
    if (!owned) return Fail("cannot read " + name + ": " + std::strerror(errno));
    f = owned.get();
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    // A short read means end of file or an error; ferror below tells the two apart.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f)) return Fail("cannot read " + name + ": " + std::strerror(errno));
  return ParseHexText(text, name);
}

}  // namespace orv::replay
