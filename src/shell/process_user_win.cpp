#include "shell/process_user_win.h"

#include <sddl.h>

#include <vector>

namespace orv::win {
namespace {

// The token user of a process (its SID bytes), or empty.
std::vector<unsigned char> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return {};
  return buf;
}

PSID sidOf(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

}  // namespace

std::string ThisUserSid() {
  auto user = tokenUser(::GetCurrentProcess());
  if (user.empty()) return {};
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(sidOf(user), &text)) return {};
  std::string out = text;
  ::LocalFree(text);
  return out;
}

bool ProcessIsThisUser(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return true;
  auto self = tokenUser(::GetCurrentProcess());
  if (self.empty()) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  auto other = tokenUser(process);
  ::CloseHandle(process);
  if (other.empty()) return false;
  return ::EqualSid(sidOf(self), sidOf(other)) || ::IsWellKnownSid(sidOf(other), WinLocalSystemSid);
}

}  // namespace orv::win
