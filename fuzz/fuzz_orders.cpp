// Fuzz entry for the JSON rows of the game's order lists: any text decodes
// to an order or an error, and a decoded order encodes and decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "market/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv::market;
  auto order = DecodeOrder(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!order) return 0;
  auto back = DecodeOrder(ToJSON(*order));
  if (!back || !(*back == *order)) std::abort();
  return 0;
}
