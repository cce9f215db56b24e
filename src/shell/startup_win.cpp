// The program's first steps on Windows: the library search, the console, and
// leaving an elevated start. A process started with an administrator's rights
// starts the program again through the desktop's shell (Explorer's
// IShellDispatch2::ShellExecute, reached through the desktop's folder view):
// the shell runs it as the user at the desktop, without elevation.
#include <windows.h>
#include <exdisp.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include <cstdio>
#include <optional>

#include "common/utf16_win.h"
#include "shell/startup.h"
#include "shell/startup_win.h"

namespace orv::shell {
namespace {

constexpr wchar_t kTitle[] = L"Orvane Market Data Client";

// A COM interface pointer, released when it goes.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** Put() {
    reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* p_ = nullptr;
};

class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

// Whether a process runs elevated, and whether its sign-in also has a token
// without elevation; nothing when its token cannot be read.
struct Elevation {
  bool elevated = false;
  bool split = false;
};
std::optional<Elevation> elevationOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  TOKEN_ELEVATION elevation{};
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  const bool ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                  ::GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size);
  ::CloseHandle(token);
  if (!ok) return std::nullopt;
  return Elevation{elevation.TokenIsElevated != 0, type == TokenElevationTypeFull};
}

std::string hresultText(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return buf;
}

// The desktop's shell: its ShellExecute and the process that runs it.
struct Desktop {
  Com<IShellDispatch2> dispatch;
  DWORD pid = 0;
};

HRESULT findDesktop(Desktop& out) {
  Com<IShellWindows> windows;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(windows.Put()));
  if (FAILED(hr)) return hr;
  VARIANT none;
  ::VariantInit(&none);
  long hwnd = 0;
  Com<IDispatch> desktop;
  hr = windows->FindWindowSW(&none, &none, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.Put());
  if (hr != S_OK || !desktop) return FAILED(hr) ? hr : E_FAIL;  // S_FALSE: no desktop
  Com<IServiceProvider> services;
  if (FAILED(hr = desktop->QueryInterface(IID_PPV_ARGS(services.Put())))) return hr;
  Com<IShellBrowser> browser;
  if (FAILED(hr = services->QueryService(SID_STopLevelBrowser, IID_PPV_ARGS(browser.Put())))) return hr;
  Com<IShellView> view;
  if (FAILED(hr = browser->QueryActiveShellView(view.Put()))) return hr;
  Com<IDispatch> background;
  if (FAILED(hr = view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(background.Put())))) return hr;
  Com<IShellFolderViewDual> folderView;
  if (FAILED(hr = background->QueryInterface(IID_PPV_ARGS(folderView.Put())))) return hr;
  Com<IDispatch> application;
  if (FAILED(hr = folderView->get_Application(application.Put()))) return hr;
  if (FAILED(hr = application->QueryInterface(IID_PPV_ARGS(out.dispatch.Put())))) return hr;
  ::GetWindowThreadProcessId(reinterpret_cast<HWND>(static_cast<LONG_PTR>(hwnd)), &out.pid);
  return S_OK;
}

// A BSTR VARIANT, freed when it goes.
struct Text {
  VARIANT v;
  explicit Text(const std::wstring& s) {
    ::VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = ::SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  }
  ~Text() { ::VariantClear(&v); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
};

Result<void> startThrough(Desktop& desktop, const std::wstring& program, const std::wstring& arguments) {
  BSTR file = ::SysAllocStringLen(program.data(), static_cast<UINT>(program.size()));
  Text args(arguments);
  VARIANT none;
  ::VariantInit(&none);
  const HRESULT hr = desktop.dispatch->ShellExecute(file, args.v, none, none, none);
  ::SysFreeString(file);
  if (FAILED(hr)) return Fail(ErrorKind::IO, "the desktop's shell did not start it (" + hresultText(hr) + ")");
  return {};
}

Error refuse(const std::string& text, bool webUI) {
  if (!webUI) ::MessageBoxW(nullptr, win::Widen(text).c_str(), kTitle, MB_OK | MB_ICONINFORMATION);
  return Error(ErrorKind::Unavailable, text);
}

std::wstring thisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

void RestrictLibrarySearch() { ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

void AttachParentConsole() {
  auto valid = [](DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE;
  };
  // Output redirected to a file or a pipe stays there.
  if (valid(STD_OUTPUT_HANDLE) && valid(STD_ERROR_HANDLE)) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!valid(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
  if (!valid(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
}

ElevatedStart DecideElevatedStart(const StartRights& rights) {
  // Not elevated, or no sign-in without elevation to hand over to (UAC off,
  // the built-in Administrator without approval mode, the system's account).
  if (!rights.elevated || !rights.splitToken) return ElevatedStart::Run;
  // The desktop itself runs elevated: a start through it would be elevated
  // again.
  if (rights.shell == DesktopShell::Elevated) return ElevatedStart::Run;
  if (rights.webUI || rights.shell == DesktopShell::Missing) return ElevatedStart::Refuse;
  return ElevatedStart::StartAgain;
}

Result<void> StartThroughDesktopShell(const std::wstring& program, const std::wstring& arguments) {
  ComScope com;
  Desktop desktop;
  if (const HRESULT hr = findDesktop(desktop); FAILED(hr)) {
    return Fail(ErrorKind::Unavailable, "no desktop shell to start it through (" + hresultText(hr) + ")");
  }
  return startThrough(desktop, program, arguments);
}

Result<bool> LeaveElevation(bool webUI) {
  StartRights rights;
  rights.webUI = webUI;
  if (auto self = elevationOf(::GetCurrentProcess())) {
    rights.elevated = self->elevated;
    rights.splitToken = self->split;
  }
  if (!rights.elevated || !rights.splitToken) return true;

  ComScope com;
  Desktop desktop;
  if (SUCCEEDED(findDesktop(desktop)) && desktop.pid != 0) {
    // A shell whose token cannot be read (another user's, at the desktop of
    // an administrator who answered the prompt for them) counts as none.
    if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, desktop.pid)) {
      if (auto shell = elevationOf(process)) {
        rights.shell = shell->elevated ? DesktopShell::Elevated : DesktopShell::NotElevated;
      }
      ::CloseHandle(process);
    }
  }
  const std::string startAsUser = "start it from the Start menu, or from a console that does not run as administrator.";
  switch (DecideElevatedStart(rights)) {
    case ElevatedStart::Run:
      return true;
    case ElevatedStart::StartAgain: {
      auto started = startThrough(desktop, thisProgram(), L"");
      if (started) return false;
      return std::unexpected(refuse("Orvane Market Data Client runs without administrator rights, and " +
                                        started.error().message + ": " + startAsUser,
                                    webUI));
    }
    case ElevatedStart::Refuse:
      break;
  }
  return std::unexpected(
      refuse("Orvane Market Data Client runs without administrator rights (it keeps its settings and sign-in in "
             "the account it runs as): " +
                 startAsUser,
             webUI));
}

}  // namespace orv::shell
