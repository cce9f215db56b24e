// Fuzz entry for the configuration file: any text decodes over the defaults
// without harm, and what it decodes to is written out and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const LoadResult r = Unmarshal(text, Default());
  if (auto written = Marshal(r.config)) {
    const LoadResult again = Unmarshal(*written, Default());
    if (again.error || !(again.config == r.config)) std::abort();
  }
  return 0;
}
