/*
 * Seals and opens tokens with the Windows Data Protection API for the current user, needing no key
 * of its own. Both directions wrap the input as a DATA_BLOB, call DPAPI with prompts forbidden,
 * and copy the result into a string, then wipe and free the system buffer.
 */
#include "keystore/protect_win.h"

#include <windows.h>
#include <dpapi.h>

#include "common/utf16_win.h"

namespace orv::keystore {
namespace {

// The output of either call is released with LocalFree.
Result<std::string> take(BOOL ok, DATA_BLOB& out, const char* what) {
  // On failure the output blob is left alone and the error text comes from GetLastError.
  if (!ok) return Fail(ErrorKind::IO, std::string(what) + ": " + win::ErrorText(::GetLastError()));
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

// DATA_BLOB holds a non-const pointer, so the view's constness is cast away.
DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

}  // namespace

Result<std::string> DpapiProtector::Protect(std::string_view plain) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  // With prompts forbidden, DPAPI fails instead of showing any window.
  const BOOL ok = ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  return take(ok, out, "protect token");
}

Result<std::string> DpapiProtector::Unprotect(std::string_view sealed) {
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB out{};
  const BOOL ok = ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  return take(ok, out, "unprotect token");
}

// DPAPI keeps no key of ours: nothing to say where it is.
std::unique_ptr<TokenProtector> NewUserProtector(const std::string& /*configFolder*/,
                                                 std::function<void(const std::string&)> /*log*/) {
  // Both arguments go unused because Windows holds the key.
  return std::make_unique<DpapiProtector>();
}

}  // namespace orv::keystore
