// Opens a URL in the user's default browser: ShellExecuteW with "open", for
// http and https addresses only (anything else could name a program or a
// file to run). A folder opens in Explorer: "explore", which applies to
// folders alone, on a path that is one.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>

#include "common/utf16_win.h"
#include "shell/browser.h"

namespace orv::shell {
namespace {

bool isWebAddress(std::string_view url) {
  std::string head;
  for (char c : url.substr(0, 8)) head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (head.starts_with("https://") && url.size() > 8) || (head.starts_with("http://") && url.size() > 7);
}

}  // namespace

Result<void> OpenURL(const std::string& url) {
  if (url.empty()) return Fail("browser: no URL to open");
  if (!isWebAddress(url)) return Fail("browser: not a web address: " + url);
  const std::wstring wide = win::Widen(url);
  const auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values above 32 mean success.
  if (rc <= 32) return Fail(ErrorKind::IO, "browser: cannot open " + url + " (" + std::to_string(rc) + ")");
  return {};
}

Result<void> OpenFolder(const std::string& path) {
  std::wstring wide = win::Widen(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (wide.empty() || attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Fail("browser: not a folder: " + path);
  const auto rc =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"explore", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return Fail(ErrorKind::IO, "browser: cannot open the folder " + path + " (" + std::to_string(rc) + ")");
  return {};
}

}  // namespace orv::shell
