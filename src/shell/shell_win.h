// What the Windows shell finds in the registry, for its tests.
#pragma once

#include <string>

namespace orv::shell {

// The program registered under App Paths for `exe` ("msedge.exe"): the
// user's entry first, then the machine's; empty when none names a file.
std::wstring FindAppPath(const std::wstring& exe);

}  // namespace orv::shell
