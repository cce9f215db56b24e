#include "photon/reader.h"

namespace orv::photon {

std::unexpected<Error> endOfBuffer() { return Fail(std::string(kErrEndOfBuffer)); }

}  // namespace orv::photon
