/*
 * Defines the one end-of-buffer error that failed reads return.
 */
#include "photon/reader.h"

namespace orv::photon {

std::unexpected<Error> EndOfBuffer() { return Fail(std::string(kErrEndOfBuffer)); }

}  // namespace orv::photon
