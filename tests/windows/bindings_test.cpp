// The Windows bindings behind the portable interfaces: files and folders,
// the user's folders and time zone, SHA-256 and random bytes, the proof of
// work, and Npcap's library loaded at run time.
#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "capture/wpcap_win.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/host.h"
#include "keystore/protect_win.h"
#include "pow/pow.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

// The base folder has a non-ASCII name, and the paths mix forward and back slashes, so the calls
// must handle both. Making the same folders twice must still succeed.
TEST(WindowsFs, WritesReadsAndCreatesFoldersUnderUnicodeNames) {
  testing::TempDir dir;
  const std::string base = dir.path().string() + "\\Prüfung 東京";
  ASSERT_TRUE(fs::MakeDirs(base + "/a\\b", 0700).has_value());
  ASSERT_TRUE(fs::MakeDirs(base + "/a\\b", 0700).has_value()) << "an existing folder is success";
  const std::string file = base + "/a/b/data.json";

  // ReadFile of an absent file succeeds with an empty inner value, which keeps a missing file
  // apart from a read error.
  auto missing = fs::ReadFile(file);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The first content holds an embedded zero byte (length 7), so the write must not stop at it.
  // The second write then replaces the whole file.
  ASSERT_TRUE(fs::WriteFileAtomic(file, std::string("one\0two", 7)).has_value());
  ASSERT_TRUE(fs::WriteFileAtomic(file, "second").has_value()) << "replaces the old content";
  auto read = fs::ReadFile(file);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, "second");

  // Creating a folder beneath a path that is a file must fail, with a message naming the folder
  // step.
  auto overFile = fs::MakeDirs(file + "/sub");
  ASSERT_FALSE(overFile.has_value());
  EXPECT_NE(overFile.error().message.find("create folder"), std::string::npos);
  EXPECT_TRUE(fs::MakePrivateFile(base + "/private.db").has_value());
}

TEST(WindowsHost, KnowsTheUsersFoldersAndTheZoneOffset) {
  EXPECT_FALSE(host::UserConfigDir().empty());
  EXPECT_FALSE(host::HomeDir().empty());
  // Three instants are checked: the epoch, a fixed second and the current time.
  for (std::time_t t : {std::time_t{0}, std::time_t{1'700'000'000}, std::time(nullptr)}) {
    auto local = host::LocalTime(t);
    ASSERT_TRUE(local.has_value());
    // Zone offsets come in whole quarter hours: +5:45 is 20700 seconds, which is 23 times 900.
    EXPECT_EQ(local->utcOffsetSeconds % 900, 0);
    // Shifting t by the offset and reading it as UTC must give the local clock. At UTC+1, t = 0 is
    // 01:00 local, and UtcTime(3600) is 01:00 as well.
    auto shifted = host::UtcTime(t + local->utcOffsetSeconds);
    ASSERT_TRUE(shifted.has_value());
    EXPECT_EQ(shifted->tm_hour, local->tm.tm_hour);
    EXPECT_EQ(shifted->tm_min, local->tm.tm_min);
    EXPECT_EQ(shifted->tm_mday, local->tm.tm_mday);
  }
}

// Writes each byte as two lowercase hex digits, high nibble first, so 0xBA becomes "ba".
std::string hex(const crypto::Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

TEST(WindowsCrypto, Sha256AndRandomBytes) {
  // Fixed digests of a short input and of an empty one check the hash output, not only its size.
  EXPECT_EQ(hex(crypto::Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(crypto::Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(crypto::RandomBytes(a).has_value());
  ASSERT_TRUE(crypto::RandomBytes(b).has_value());
  // Two 32-byte draws that came out equal would show the buffers were not filled with random data.
  EXPECT_NE(a, b);
}

TEST(WindowsPow, SolvesChallengesThatTheDigestConfirmsAndStops) {
  // The length of each wanted string is passed as the count that LeadingZeroBits checks, so the
  // last case demands 16 and the empty one demands none.
  for (std::string_view wanted : {"", "0000", "000000000000", "0000000000000000"}) {
    auto counter = pow::Solve("key-1", wanted);
    ASSERT_TRUE(counter.has_value()) << counter.error().message;
    ASSERT_EQ(counter->size(), pow::kCounterLen);
    // Rebuilds the hashed text from the prefix, the counter and the key, so the solution is
    // checked apart from Solve.
    const auto digest = crypto::Sha256(std::string(pow::kHashPrefix) + *counter + "^key-1");
    EXPECT_TRUE(pow::LeadingZeroBits(digest.data(), static_cast<int>(wanted.size()))) << *counter;
  }
  // A stop requested before the call, against a target of 40, must end in Cancelled rather than a
  // long search.
  std::stop_source stop;
  stop.request_stop();
  auto stopped = pow::Solve("key", std::string(40, '0'), stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(ErrorKind::Cancelled));
}

TEST(WindowsDpapi, RoundTripsAndRefusesAChangedByte) {
  keystore::DpapiProtector dpapi;
  // The token holds control and non-ASCII bytes, so the round trip must be byte-exact.
  const std::string token = "refresh-token-\x01\xff-é";
  auto sealed = dpapi.Protect(token);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
  // The sealed bytes must not contain the plain token text.
  EXPECT_EQ(sealed->find("refresh-token"), std::string::npos);
  // Stored as Base64 text, read back through it.
  auto stored = keystore::Base64Decode(keystore::Base64Encode(*sealed));
  ASSERT_TRUE(stored.has_value());
  auto opened = dpapi.Unprotect(*stored);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(*opened, token);

  // Flips the lowest bit of the first, the middle and the last byte. Each change must make
  // Unprotect fail.
  for (std::size_t at : {std::size_t{0}, sealed->size() / 2, sealed->size() - 1}) {
    std::string damaged = *sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_FALSE(dpapi.Unprotect(damaged).has_value()) << "byte " << at;
  }
  // Empty input is refused as well.
  EXPECT_FALSE(dpapi.Unprotect("").has_value());
}

TEST(WindowsCapture, WithoutNpcapEnumerationNamesWpcap) {
  // Neither candidate names an existing file, so loading fails. The backend is still made and
  // reports the failure from its calls.
  auto backend = capture::NewWpcapBackend({L"C:\\nowhere\\wpcap.dll", L"orv-no-such-wpcap.dll"});
  auto devices = backend->Devices();
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().message, "couldn't load wpcap.dll");
  EXPECT_TRUE(devices.error().Is(ErrorKind::Unavailable));  // the kind the Npcap notice follows
  // Open fails the same way, with a message mentioning wpcap.
  auto opened = backend->Open({"\\Device\\NPF_Loopback", ""}, "udp port 5056");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().Message.find("wpcap"), std::string::npos);
}

// A wpcap.dll dropped beside the program is never the one loaded: Npcap's
// (under Wine, Wine's own in System32) is, or none. This runs before any
// test loads the system's library, which a later load would find again by
// its name.
TEST(WindowsCapture, AWpcapBesideTheProgramIsNotLoaded) {
  // Finds the folder of the running test executable, where the planted copy goes.
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path dir = std::filesystem::path(self).parent_path();
  const std::filesystem::path planted = dir / L"wpcap.dll";
  std::error_code ec;
  // Copies a library from a planted subfolder next to the program, so a library by that name sits
  // beside it. Overwriting replaces a copy left over from an earlier run.
  std::filesystem::copy_file(dir / L"planted" / L"wpcap.dll", planted,
                             std::filesystem::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto loaded = capture::LoadWpcap(capture::WpcapCandidates());
  // With no library loaded there is nothing more to check. A loaded one is traced to its file
  // through the address of its findalldevs entry, with the reference count left unchanged so
  // nothing has to be released.
  if (loaded) {
    HMODULE module = nullptr;
    ASSERT_TRUE(
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>((*loaded)->findalldevs), &module));
    wchar_t from[MAX_PATH] = {};
    ::GetModuleFileNameW(module, from, MAX_PATH);
    EXPECT_FALSE(std::filesystem::equivalent(from, planted, ec)) << "loaded the library beside the program";
  }
  // Removes the copy so later tests and runs do not find it.
  std::filesystem::remove(planted, ec);
}

// Under Wine, wpcap.dll is Wine's own, which hands the calls to the host's
// libpcap: this checks the loading and the function table, not Npcap.
TEST(WindowsCapture, TheSystemsWpcapListsDevices) {
  // Skips rather than fails when no system library loads.
  if (!capture::LoadWpcap(capture::WpcapCandidates())) GTEST_SKIP() << "no wpcap.dll on this system";
  auto devices = capture::NewPcapBackend()->Devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
}

}  // namespace
}  // namespace orv
