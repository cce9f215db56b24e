// Files and folders: reading a whole file, writing one atomically, creating
// folders. The one home of these system calls; error texts name the path and
// the reason ("read PATH: No such file or directory"), callers add their prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::fs {

// The whole file; a file that does not exist is an empty optional, no error.
Result<std::optional<std::string>> ReadFile(const std::string& path);

// Writes data to a temporary file beside path, flushes it to disk and renames
// it over path, so that path holds either the old or the whole new content.
// mode: the permissions of the new file.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Creates dir and every missing parent with the given permissions; an
// existing folder is success, an existing non-folder is an error.
Result<void> MakeDirs(const std::string& dir, unsigned mode = 0755);

// Makes path a file only its owner can read and write: creates it empty when
// missing, takes the group's and others' rights away when it has them.
Result<void> MakePrivateFile(const std::string& path);

// Writes data to a new file in dir named stem + ext, or, when that exists,
// stem + " (2)" + ext and so on: an existing file is never replaced. On a
// failed write the new file is removed again. Returns the path written.
Result<std::string> WriteNewFile(const std::string& dir, const std::string& stem, const std::string& ext,
                                 std::string_view data, unsigned mode = 0644);

}  // namespace orv::fs
