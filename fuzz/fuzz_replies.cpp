// Fuzz entry for the JSON replies of the project's web service: the first
// byte picks the reply's reader, the rest is the body, read the way the
// client reads that reply. One more reply is one more line in kReaders.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/discord.h"
#include "update/update.h"

namespace {

using nlohmann::json;

// What the client does with a reply's object: conversions that do not fit
// throw json::exception, which every caller catches.
template <class T>
void readAs(std::string_view body) {
  const json j = json::parse(body, nullptr, false);
  try {
    volatile std::size_t n = j.get<T>() == T{} ? 0 : 1;
    (void)n;
  } catch (const json::exception&) {
  }
}

struct Reader {
  const char* reply;
  void (*read)(std::string_view body);
};

constexpr Reader kReaders[] = {
    {"GET /client/version", [](std::string_view b) { (void)orv::update::DecodeReply(b); }},
    {"sign-in user", readAs<orv::auth::User>},
    {"POST /auth/verify", readAs<orv::auth::VerifyResult>},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Reader& r = kReaders[data[0] % std::size(kReaders)];
  r.read(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
