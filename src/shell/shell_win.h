// What the Windows shell finds in the registry, for its tests.
#pragma once

#include <string>

namespace orv::shell {

// The program registered under App Paths for `exe` ("msedge.exe") in the
// machine's registry (never the user's); empty when it names no file.
std::wstring FindAppPath(const std::wstring& exe);

}  // namespace orv::shell
