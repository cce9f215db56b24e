/*
 * Answers the host.h questions on Windows. Local and UTC calendar time come from the CRT's _s
 * functions. The user's folders and the program path come from known-folder lookups and
 * environment variables, converted to UTF-8. Each known-folder string is freed with CoTaskMemFree
 * whether or not the lookup succeeded.
 */
#include "common/host.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <ctime>

#include "common/utf16_win.h"

namespace orv::host {

std::optional<LocalTm> LocalTime(std::time_t t) {
  LocalTm out;
  if (::localtime_s(&out.tm, &t) != 0) return std::nullopt;
  // Windows' tm has no tm_gmtoff: the offset is the local calendar reading
  // taken as UTC, less the instant.
  std::tm copy = out.tm;
  // Example: at UTC+2, a local reading of 14:00 taken as UTC lies 7200 seconds after the instant,
  // which gives an offset of 7200.
  const std::time_t asUtc = ::_mkgmtime(&copy);
  if (asUtc == static_cast<std::time_t>(-1)) return std::nullopt;
  out.utcOffsetSeconds = static_cast<long>(asUtc - t);
  return out;
}

std::optional<std::tm> UtcTime(std::time_t t) {
  std::tm tm{};
  if (::gmtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

std::string UserConfigDir() {
  wchar_t* path = nullptr;
  std::string out;
  // KF_FLAG_CREATE makes the folder when it is missing. %APPDATA% is the fallback when the lookup
  // yields nothing.
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &path)) && path != nullptr) {
    out = win::Narrow(path);
  }
  ::CoTaskMemFree(path);
  if (out.empty()) {
    if (const wchar_t* a = ::_wgetenv(L"APPDATA"); a && *a) out = win::Narrow(a);
  }
  return out;
}

std::string HomeDir() {
  if (const wchar_t* h = ::_wgetenv(L"USERPROFILE"); h && *h) return win::Narrow(h);
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path != nullptr) out = win::Narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

std::string DownloadDir() {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path)) && path != nullptr) {
    out = win::Narrow(path);
  }
  ::CoTaskMemFree(path);
  // An empty download folder falls back to the profile folder from HomeDir.
  return out.empty() ? HomeDir() : out;
}

std::string ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // 520, and so on) and the call repeats.
    if (n < buf.size()) return win::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace orv::host
