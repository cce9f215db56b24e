// Fuzz entry for the texts of the game's marketplace mails: the first byte
// picks the mail's type code (0 to 6, so unknown codes too), the rest is the
// body; the same text also goes through the type and location readers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handlers/mailtrade.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mt = orv::handlers::mailtrade;
  if (size == 0) return 0;
  const int typeCode = data[0] % 7;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const mt::MailBody m = mt::ParseMailBody(typeCode, body);
  if (!m.Parsed && !(m == mt::MailBody{})) std::abort();  // unparsed means every result empty
  if (m.Parsed && !std::isfinite(m.UnitSilver)) std::abort();
  volatile int sink = mt::MailTypeCode(body) + mt::ResolveLocation(body);
  (void)sink;
  return 0;
}
