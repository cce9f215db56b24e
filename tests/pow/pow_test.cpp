/*
 * Tests the proof-of-work solver and its helpers: stepping and writing a 16-digit lower-case hex
 * counter, testing a digest for a number of leading zero bits, and Solve. Solve takes a key and a
 * wanted string whose length is the difficulty in bits, and returns the counter whose SHA-256 over
 * kHashPrefix, counter, "^" and key has that many leading zero bits. The helpers message and
 * satisfies rebuild that hash with OpenSSL's one-shot SHA256, so Solve's own padding and hashing
 * are checked against an independent digest. Solve is also tested for refusing difficulties above
 * the limit and for stopping on a stop token.
 */
#include "pow/pow.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <thread>

#include "net/http_client.h"

namespace orv::pow {
namespace {

// Works on a copy, so the const test strings stay unchanged; the counter is stepped in place in
// its 16 characters.
std::string increment(std::string s) {
  IncrementHexAsciiInPlace(s.data());
  return s;
}

TEST(PowCounter, IncrementCarriesThroughHexDigits) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"0000000000000000", "0000000000000001"}, {"000000000000000f", "0000000000000010"},
      {"0000000000000009", "000000000000000a"}, {"00000000000000ff", "0000000000000100"},
      {"0fffffffffffffff", "1000000000000000"}, {"ffffffffffffffff", "0000000000000000"},
      {"00000000000a9fff", "00000000000aa000"},
  };
  // Cases cover a carry from 'f', the step from '9' to 'a' and a carry through several digits; all
  // 'f' wraps to all zeros.
  for (const auto& c : cases) EXPECT_EQ(increment(c.before), c.after) << c.before;
}

TEST(PowCounter, WriteCounterHexIsSixteenLowerCaseDigits) {
  // Prefilled with '?', so any position WriteCounterHex left unwritten would show in the
  // comparison.
  std::string out(16, '?');
  WriteCounterHex(0, out.data());
  EXPECT_EQ(out, "0000000000000000");
  WriteCounterHex(0x1234abcdULL, out.data());
  EXPECT_EQ(out, "000000001234abcd");
  WriteCounterHex(~0ULL, out.data());
  EXPECT_EQ(out, "ffffffffffffffff");
}

TEST(PowDigest, LeadingZeroBitsCountsFromTheTopOfTheFirstByte) {
  const struct {
    unsigned char d[4];
    int n;
    bool want;
  } cases[] = {
      {{0xFF, 0, 0, 0}, 0, true},   {{0x7F, 0, 0, 0}, 1, true},   {{0x80, 0, 0, 0}, 1, false},
      {{0x00, 0x0F, 0, 0}, 12, true}, {{0x00, 0x10, 0, 0}, 12, false}, {{0x00, 0x00, 0xFF, 0}, 16, true},
      {{0x00, 0x00, 0x0F, 0}, 20, true}, {{0x00, 0x00, 0x10, 0}, 20, false}, {{0x01, 0x00, 0x00, 0}, 8, false},
  };
  // Bits are counted from the top of d[0] onward: 0x7F has one zero bit, {0x00, 0x0F} has 8 + 4 =
  // 12, and n = 0 holds for any digest.
  for (const auto& c : cases) EXPECT_EQ(LeadingZeroBits(c.d, c.n), c.want) << "n=" << c.n;
}

std::string message(std::string_view counter, std::string_view key) {
  return std::string(kHashPrefix) + std::string(counter) + "^" + std::string(key);
}

bool satisfies(std::string_view counter, std::string_view key, int bits) {
  const std::string msg = message(counter, key);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), d);
  return LeadingZeroBits(d, bits);
}

TEST(PowSolve, EmptyWantedIsSolvedByTheFirstCounter) {
  // An empty wanted string asks for zero bits, which every digest has, so the all-zero counter is
  // returned.
  auto s = Solve("anykey", "");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "0000000000000000");
}

// The solver pads the message itself and hashes block by block; check it
// against OpenSSL's one-shot digest across one-, two- and three-block
// messages, and that it returns the first counter that satisfies.
TEST(PowSolve, ReturnsTheFirstSatisfyingCounterForEveryMessageLength) {
  const std::string keys[] = {"", "k", "0123456789abcdef0123456789abcdef", std::string(34, 'x'),
                              std::string(35, 'y'), std::string(43, 'z'), std::string(120, 'q')};
  for (const auto& key : keys) {
    for (int bits : {1, 7, 8, 12}) {
      auto s = Solve(key, std::string(bits, 'w'));
      ASSERT_TRUE(s.has_value()) << key.size();
      ASSERT_EQ(s->size(), 16u);
      EXPECT_TRUE(satisfies(*s, key, bits)) << "key length " << key.size() << " bits " << bits;
      std::string c(16, '0');
      // Steps through every counter from zero up to the returned one and asserts none of them
      // already satisfies, which proves the result is the first.
      for (; c != *s; IncrementHexAsciiInPlace(c.data())) {
        ASSERT_FALSE(satisfies(c, key, bits)) << "earlier counter " << c << " already satisfies";
      }
    }
  }
}

TEST(PowSolve, RefusesDifficultyAboveFortyBitsWithoutTrying) {
  // 41 is one bit above the accepted maximum; the error message names the difficulty that was
  // asked for.
  auto s = Solve("key", std::string(41, 'w'));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "pow challenge: difficulty 41 too high");
}

TEST(PowSolve, StopsWhenAsked) {
  std::stop_source src;
  Result<std::string> got;
  // The highest accepted difficulty makes the search run long, so only the stop request ends it;
  // the stop may even come before Solve begins, and the result must be the cancelled error either
  // way.
  std::jthread solver([&] { got = Solve("key", std::string(kMaxDifficultyBits, 'w'), src.get_token()); });
  src.request_stop();
  solver.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, net::kCancelledError);
  EXPECT_TRUE(got.error().Is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace orv::pow
