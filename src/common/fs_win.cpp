/*
 * Implements the fs.h functions for Windows on wide-character paths from win::Widen. Handle owns
 * each open file handle, so every early return closes it, and sysError turns GetLastError codes
 * into IO errors that carry the system's message text. WriteFileAtomic writes a hidden temporary
 * file named by tempNameBeside and moves it over the target. WriteNewFile only ever takes a name
 * that nothing has. The mode arguments are ignored.
 */
#include "common/fs.h"

#include <windows.h>

#include <random>

#include "common/utf16_win.h"

namespace orv::fs {
namespace {

Error sysError(const std::string& what, const std::string& path, DWORD err) {
  return Error(ErrorKind::IO, what + " " + path + ": " + win::ErrorText(err));
}

// Closes its handle on destruction unless close() already did. close() reports what CloseHandle
// returned and marks the handle invalid, so it is never closed twice.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  bool close() {
    const bool ok = ::CloseHandle(h) != 0;
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
};

// Splits at the last '\\' or '/'. L"C:\\d\\cfg.json" becomes L"C:\\d\\.cfg.json.<random
// number>.tmp", in the same folder, so the move below stays on one volume.
std::wstring tempNameBeside(const std::wstring& target) {
  std::random_device rd;
  const auto slash = target.find_last_of(L"\\/");
  const std::wstring dir = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
  return dir + L"." + name + L"." + std::to_wstring(rd()) + L".tmp";
}

}  // namespace

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  Handle f;
  // Sharing read, write and delete lets other programs keep using the file while it is being read.
  f.h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A missing file and a missing folder on its way both mean the file does not exist.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
    return std::unexpected(sysError("read", path, err));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    // At the end of the file ReadFile succeeds with zero bytes, which ends the loop.
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return std::unexpected(sysError("read", path, ::GetLastError()));
    if (n == 0) break;
    data.append(buf, n);
  }
  return std::optional<std::string>(std::move(data));
}

// The mode has no meaning on Windows: a file in the user's profile is the
// user's own through the folder's access list.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned /*mode*/) {
  const std::wstring target = win::Widen(path);
  const std::wstring tmp = tempNameBeside(target);
  Handle f;
  // No sharing plus CREATE_NEW: if the name already exists, the write fails rather than reusing
  // that file.
  f.h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(sysError("write", path, ::GetLastError()));
  auto failWith = [&](DWORD err) -> Result<void> {
    // After f.close() below has run, the handle is already invalid, and only the temporary file is
    // deleted.
    if (f.h != INVALID_HANDLE_VALUE) f.close();
    ::DeleteFileW(tmp.c_str());
    return std::unexpected(sysError("write", path, err));
  };
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a DWORD length, so large data goes out in pieces of at most 1 GiB; 3 GiB
    // takes three calls. A short write loops on the remainder.
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!::WriteFile(f.h, data.data(), chunk, &n, nullptr)) return failWith(::GetLastError());
    data.remove_prefix(n);
  }
  if (!::FlushFileBuffers(f.h)) return failWith(::GetLastError());
  // The handle is closed before the move, because it was opened without sharing.
  if (!f.close()) return failWith(::GetLastError());
  // REPLACE_EXISTING lets the move overwrite the old file. WRITE_THROUGH returns only after the
  // move has reached the disk.
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failWith(::GetLastError());
  }
  return {};
}

Result<void> MakeDirs(const std::string& dir, unsigned /*mode*/) {
  if (dir.empty()) return Fail(ErrorKind::IO, "create folder: empty path");
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    // Walks the prefixes that end at each '/' or '\\': "C:\\a\\b" gives "C:", "C:\\a" and
    // "C:\\a\\b".
    std::size_t next = dir.find_first_of("/\\", pos);
    if (next == std::string::npos) next = dir.size();
    const std::string partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial.back() == '/' || partial.back() == '\\') continue;
    // A drive cannot be created, so CreateDirectoryW is never called on one.
    if (partial.size() == 2 && partial[1] == ':') continue;  // a drive: "C:"
    const std::wstring w = win::Widen(partial);
    if (::CreateDirectoryW(w.c_str(), nullptr)) continue;
    DWORD err = ::GetLastError();
    // Either code counts as success when the name turns out to be an existing folder. An existing
    // file is reported as ERROR_DIRECTORY.
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
      const DWORD attrs = ::GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      if (attrs != INVALID_FILE_ATTRIBUTES) err = ERROR_DIRECTORY;
    }
    return std::unexpected(sysError("create folder", partial, err));
  }
  return {};
}

// Files under the user's profile inherit an access list that admits the user
// (and the system and administrators) alone; creating the file is enough.
Result<void> MakePrivateFile(const std::string& path) {
  Handle f;
  // OPEN_ALWAYS opens an existing file unchanged or creates an empty one. The handle closes when f
  // goes out of scope.
  f.h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(sysError("open", path, ::GetLastError()));
  return {};
}

// CREATE_NEW: the name is taken only when nothing has it.
Result<std::string> WriteNewFile(const std::string& dir, const std::string& stem, const std::string& ext,
                                 std::string_view data, unsigned /*mode*/) {
  constexpr int kMaxTries = 1000;
  for (int n = 1; n <= kMaxTries; ++n) {
    const std::string name = stem + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + ext;
    const std::string path = dir + "\\" + name;
    const std::wstring wide = win::Widen(path);
    Handle f;
    f.h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      // Both codes mean the name is taken, so the next number is tried.
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      return std::unexpected(sysError("create", path, err));
    }
    std::string_view left = data;
    DWORD err = 0;
    // Stops at the first failed WriteFile. moved is what each call actually wrote, so left shrinks
    // by exactly those bytes.
    while (!left.empty() && err == 0) {
      DWORD moved = 0;
      const DWORD chunk = left.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left.size());
      if (!::WriteFile(f.h, left.data(), chunk, &moved, nullptr)) err = ::GetLastError();
      left.remove_prefix(moved);
    }
    if (err == 0 && !::FlushFileBuffers(f.h)) err = ::GetLastError();
    // The first error wins: a close failure sets err only when nothing failed before it.
    if (!f.close() && err == 0) err = ::GetLastError();
    if (err != 0) {
      ::DeleteFileW(wide.c_str());
      return std::unexpected(sysError("write", path, err));
    }
    return path;
  }
  // After 1000 taken names, the message names only the plain stem + ext.
  return std::unexpected(Error(ErrorKind::IO, "create " + dir + "\\" + stem + ext + ": too many files with this name"));
}

}  // namespace orv::fs
