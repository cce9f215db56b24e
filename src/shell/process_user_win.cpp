/*
 * Answers questions about other Windows processes from their access tokens and a process snapshot:
 * which user a process runs as, its mandatory integrity level, and whether one process started
 * another. Each query opens the process with limited query rights, reads one token field with the
 * size-then-data calls of GetTokenInformation, and closes the handles it opened before returning.
 * A failure to open or read gives an empty SID, nullopt or false, so callers treat an unreadable
 * process as not matching.
 */
#include "shell/process_user_win.h"

#include <sddl.h>
#include <tlhelp32.h>

#include <vector>

namespace orv::shell {
namespace {

// The token user of a process (its SID bytes), or empty.
std::vector<unsigned char> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  // The first call passes no buffer and fails on purpose; it only reports in size how many bytes
  // the TOKEN_USER needs.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  // When the size query reported nothing, the vector is empty and the second call is skipped.
  const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return {};
  return buf;
}

// The SID lives inside the same buffer as the TOKEN_USER, so the returned pointer is valid only
// while `user` lives unchanged.
PSID sidOf(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

}  // namespace

std::string ThisUserSid() {
  auto user = tokenUser(::GetCurrentProcess());
  if (user.empty()) return {};
  char* text = nullptr;
  // The string is allocated by the system and must be released with LocalFree, as below.
  if (!::ConvertSidToStringSidA(sidOf(user), &text)) return {};
  std::string out = text;
  ::LocalFree(text);
  return out;
}

bool ProcessIsThisUser(DWORD pid) {
  // The own process matches without reading any token.
  if (pid == ::GetCurrentProcessId()) return true;
  auto self = tokenUser(::GetCurrentProcess());
  if (self.empty()) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  auto other = tokenUser(process);
  ::CloseHandle(process);
  if (other.empty()) return false;
  // LocalSystem is accepted as well, the same account the pipe's security descriptor lets in.
  return ::EqualSid(sidOf(self), sidOf(other)) || ::IsWellKnownSid(sidOf(other), WinLocalSystemSid);
}

namespace {

std::optional<DWORD> integrityOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool ok = size > 0 && ::GetTokenInformation(token, TokenIntegrityLevel, buf.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.data())->Label.Sid;
  // The integrity level is the label's last subauthority: a label S-1-16-8192 gives 8192, the
  // medium level.
  if (sid == nullptr || !::IsValidSid(sid) || *::GetSidSubAuthorityCount(sid) == 0) return std::nullopt;
  return *::GetSidSubAuthority(sid, *::GetSidSubAuthorityCount(sid) - 1U);
}

std::optional<ULONGLONG> creationTime(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool ok = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  ::CloseHandle(process);
  if (!ok) return std::nullopt;
  // The two FILETIME halves are joined into one 64-bit count so creation times compare as plain
  // numbers.
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::optional<DWORD> ProcessIntegrity(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return integrityOf(::GetCurrentProcess());
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  auto level = integrityOf(process);
  ::CloseHandle(process);
  return level;
}

bool IntegrityAtLeastThisProcess(DWORD pid) {
  // Read once and kept for the life of the process; a failed first read makes every later call
  // return false.
  static const std::optional<DWORD> self = integrityOf(::GetCurrentProcess());
  if (!self) return false;
  const auto other = ProcessIntegrity(pid);
  return other && *other >= *self;
}

bool IsChildOf(DWORD pid, DWORD parent) {
  // Zero ids, and a process named as its own parent, are refused before any snapshot is taken.
  if (pid == 0 || parent == 0 || pid == parent) return false;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool recorded = false;
  for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == pid) {
      recorded = entry.th32ParentProcessID == parent;
      break;
    }
  }
  ::CloseHandle(snap);
  if (!recorded) return false;
  // A parent id names the process that started this one only while that
  // process is older than this one.
  const auto child = creationTime(pid), started = creationTime(parent);
  // A parent created after the child means its id was reused by a later process.
  return child && started && *started <= *child;
}

}  // namespace orv::shell
