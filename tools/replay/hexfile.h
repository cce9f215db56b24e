// Reading a text file of UDP payloads, one per line in hexadecimal: white
// space inside a line is ignored, empty lines and lines starting with '#'
// are skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "photon/value.h"

namespace orv::replay {

struct HexPayload {
  std::size_t line = 0;  // 1-based line in the file
  photon::Bytes bytes;
};

// The whole text; name is used in error messages ("NAME line 3: ...").
Result<std::vector<HexPayload>> ParseHexText(std::string_view text, std::string_view name);
// Reads path ("-" for standard input) and parses it.
Result<std::vector<HexPayload>> ReadHexFile(const std::string& path);

}  // namespace orv::replay
