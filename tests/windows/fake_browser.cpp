// Stands in for Edge in the shell's tests: notes each start (its command
// line, in launches.txt of the profile folder it is given) and shows a
// window until that window is closed.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring profile;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a.rfind(L"--user-data-dir=", 0) == 0) profile = a.substr(16);
  }
  if (profile.empty()) return 2;
  ::CreateDirectoryW(profile.c_str(), nullptr);
  if (FILE* f = ::_wfopen((profile + L"\\launches.txt").c_str(), L"ab")) {
    const std::wstring line = ::GetCommandLineW();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), text.data(), n, nullptr, nullptr);
    std::fprintf(f, "%s\n", text.c_str());
    std::fclose(f);
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OrvaneFakeAppWindow";
  ::RegisterClassW(&wc);
  HWND w = ::CreateWindowExW(0, wc.lpszClassName, L"fake app window", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr,
                             nullptr, wc.hInstance, nullptr);
  if (w == nullptr) return 3;
  ::ShowWindow(w, SW_SHOWNORMAL);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  return 0;
}
