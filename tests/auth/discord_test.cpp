// The sign-in client against the fake web service: the device flow and its
// timing rules on a fake clock, restore, token reuse and refresh, logout,
// verification, and that no token ever leaves in the clear.
#include "auth/discord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "keystore/protect.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orv::auth {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using orv::testing::eventually;
using orv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fake clock that also remembers how long each SleepFor was asked to wait.
class RecordingClock final : public Clock {
 public:
  WallTime Now() const override { return fake.Now(); }
  MonoTime Monotonic() const override { return fake.Monotonic(); }
  std::uint64_t AfterFunc(Duration d, std::function<void()> fn) override { return fake.AfterFunc(d, std::move(fn)); }
  bool Cancel(std::uint64_t id) override { return fake.Cancel(id); }
  // The wait is recorded before delegating, so it shows in Sleeps() slightly before the thread is
  // actually asleep; runLogin checks Sleepers() to close that gap.
  bool SleepFor(std::stop_token stop, Duration d) override {
    {
      std::lock_guard lk(mu);
      sleeps.push_back(d);
    }
    return fake.SleepFor(stop, d);
  }
  std::vector<Duration> Sleeps() const {
    std::lock_guard lk(mu);
    return sleeps;
  }

  // Public so tests can Advance the fake clock and count its sleepers directly.
  FakeClock fake;
  mutable std::mutex mu;
  std::vector<Duration> sleeps;  // guarded by mu
};

// An in-memory RefreshStore whose Load never fails; failing makes only Save and Clear fail, and
// the counters count successful calls.
class MemoryStore final : public RefreshStore {
 public:
  Result<std::optional<StoredAuth>> Load() override {
    std::lock_guard lk(mu);
    return row;
  }
  Result<void> Save(const StoredAuth& a) override {
    std::lock_guard lk(mu);
    // A failing Save leaves the row and the counter as they were, so a test can see that nothing
    // was kept.
    if (failing) return Fail(ErrorKind::IO, "store: disk full");
    row = a;
    ++saves;
    return {};
  }
  Result<void> Clear() override {
    std::lock_guard lk(mu);
    if (failing) return Fail(ErrorKind::IO, "store: disk full");
    row.reset();
    ++clears;
    return {};
  }
  std::optional<StoredAuth> Row() {
    std::lock_guard lk(mu);
    return row;
  }
  std::mutex mu;
  std::optional<StoredAuth> row;  // guarded by mu
  int saves = 0, clears = 0;      // guarded by mu
  bool failing = false;           // guarded by mu: Save and Clear fail
};

// Each helper sets a single field; the rest keep the defaults of fake::AuthOptions.
fake::AuthOptions withPolls(std::vector<std::string> polls) {
  fake::AuthOptions a;
  a.polls = std::move(polls);
  return a;
}

fake::AuthOptions withStartReply(json reply) {
  fake::AuthOptions a;
  a.startReply = std::move(reply);
  return a;
}

fake::AuthOptions withVerifyReply(int status, json reply) {
  fake::AuthOptions a;
  a.verifyStatus = status;
  a.verifyReply = std::move(reply);
  return a;
}

class DiscordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    // Each test gets its own key file in its temporary directory, so sealed tokens from one test
    // cannot be read in another.
    protector_ = protectorFor("token.key");
  }

  void TearDown() override {
    // Whatever happened, no token reached the log or the store in the clear.
    for (const auto& line : Logs()) {
      // Tokens issued by the fake service carry these prefixes (access tokens are checked to start
      // with "at-" below), so either prefix in a log line means a token leaked.
      EXPECT_THAT(line, ::testing::Not(HasSubstr("rt-"))) << line;
      EXPECT_THAT(line, ::testing::Not(HasSubstr("at-"))) << line;
    }
    // The stored refresh token must be the sealed base64 form, never the raw token.
    if (auto row = store_.Row()) {
      EXPECT_THAT(row->RefreshToken, ::testing::Not(HasSubstr("rt-")));
    }
  }

  std::unique_ptr<keystore::AesGcmProtector> protectorFor(const std::string& keyFile) {
    std::vector<std::unique_ptr<keystore::KeyStore>> stores;
    stores.push_back(std::make_unique<keystore::FileKeyStore>(dir_.file(keyFile)));
    return std::make_unique<keystore::AesGcmProtector>(std::move(stores));
  }

  std::unique_ptr<Discord> make(std::string base = "") {
    // With no base given, the fake service's URL with a trailing slash is used; the browser
    // callback records every URL it is asked to open and fails when browserFails_ is set.
    return std::make_unique<Discord>(
        base.empty() ? svc_.baseURL() + "/" : base, &store_,
        [this](const std::string& url) -> Result<void> {
          std::lock_guard lk(mu_);
          opened_.push_back(url);
          if (browserFails_) return Fail("no browser");
          return {};
        },
        [this](const std::string& line) {
          std::lock_guard lk(mu_);
          logs_.push_back(line);
        },
        &clock_, protector_.get());
  }

  std::vector<std::string> Logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

  // Runs Login on its own thread and moves the clock by exactly each wait it
  // asks for, until it returns.
  Result<void> runLogin(Discord& d) {
    std::atomic<bool> done = false;
    Result<void> result = Fail("login did not return");
    // Waits recorded before this call belong to earlier sign-ins and must not be advanced again.
    std::size_t handled = clock_.Sleeps().size();
    std::jthread login([&](std::stop_token st) {
      result = d.Login(st);
      done = true;
    });
    const bool finished = eventually(
        [&] {
          if (done) return true;
          const auto sleeps = clock_.Sleeps();
          // The clock is advanced only once a new wait is recorded and the login thread really
          // sleeps; advancing before it sleeps would move time before the wait starts, and the
          // login would block for ever. For example, waits of 3 s, 3 s, 3 s are each matched by
          // one Advance(3s).
          if (sleeps.size() > handled && clock_.fake.Sleepers() == 1) {
            clock_.fake.Advance(sleeps.back());
            ++handled;
          }
          return false;
        },
        30s);
    EXPECT_TRUE(finished);
    // A login still running after 30 s is stopped, so join cannot hang the test run.
    if (!finished) login.request_stop();
    login.join();
    return result;
  }

  // The recorded requests to a path, in order.
  std::vector<json> requests(const std::string& path) {
    // Every request the fake service recorded is filtered by path and kept in arrival order.
    std::vector<json> out;
    const json all = svc_.Received();
    for (const auto& r : all["received"]) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }

  std::string storedRefresh() {
    auto row = store_.Row();
    // Each failing step gives a bracketed marker instead of throwing, so a comparison fails with a
    // readable value.
    if (!row) return "<no row>";
    auto sealed = keystore::Base64Decode(row->RefreshToken);
    if (!sealed) return "<not base64>";
    auto plain = protector_->Unprotect(*sealed);
    return plain ? *plain : "<unreadable>";
  }

  // Signs in through the device flow with one poll.
  void signIn(Discord& d) {
    fake::AuthOptions a;
    a.polls = {"complete"};
    svc_.SetAuth(a);
    ASSERT_TRUE(runLogin(d));
    // The reset makes later request counts see only the test's own traffic.
    svc_.Reset();
  }

  fake::FakeService svc_;
  TempDir dir_;
  RecordingClock clock_;
  MemoryStore store_;
  std::unique_ptr<keystore::AesGcmProtector> protector_;
  std::mutex mu_;
  std::vector<std::string> logs_;    // guarded by mu_
  std::vector<std::string> opened_;  // guarded by mu_
  bool browserFails_ = false;
};

TEST_F(DiscordTest, DeviceFlowSignsInAndKeepsTheRefreshTokenProtected) {
  auto d = make();
  std::vector<std::pair<std::string, std::string>> pending;
  d->SetOnPending([&](const std::string& code, const std::string& url) { pending.emplace_back(code, url); });
  fake::AuthOptions a;
  a.interval = 3;
  a.polls = {"pending", "pending", "complete"};
  svc_.SetAuth(a);

  ASSERT_TRUE(runLogin(*d));

  // Two "pending" replies and one "complete" mean three polls, each after a 3 s wait.
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(3s, 3s, 3s));
  const auto start = requests("/auth/device/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["body"], (json{{"client", "OrvaneMarketVoruViruva"}, {"version", "0.1.0"}}));
  EXPECT_FALSE(start[0]["headers"].contains("Authorization"));
  EXPECT_EQ(start[0]["headers"]["Content-Type"], "application/json");
  const auto polls = requests("/auth/device/poll");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_TRUE(polls[0]["body"]["deviceCode"].get<std::string>().starts_with("dc-"));
  EXPECT_FALSE(polls[0]["headers"].contains("Authorization"));

  // The browser gets the complete URL; the page gets the code and the plain URL.
  ASSERT_EQ(pending.size(), 1u);
  const std::string url = svc_.baseURL() + "/device";
  EXPECT_EQ(pending[0].second, url);
  // The browser gets the URL with the user code as a query, and the pending callback gets the code
  // and URL separately.
  EXPECT_THAT(opened_, ElementsAre(url + "?user_code=" + pending[0].first));
  EXPECT_THAT(Logs(), ElementsAre("Waiting for Discord sign-in in your browser\u2026",
                                  "Signed in to Discord as orvane-tester."));

  EXPECT_EQ(d->User(), std::make_pair(User{"412345678901234567", "orvane-tester", "a1b2c3d4"}, true));
  auto token = d->Token({});
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with("at-"));
  // The access token from the completed login is reused, so no refresh is made.
  EXPECT_TRUE(requests("/auth/refresh").empty()) << "a fresh token is reused";

  auto row = store_.Row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->UserID, "412345678901234567");
  EXPECT_EQ(row->Username, "orvane-tester");
  EXPECT_EQ(row->Avatar, "a1b2c3d4");
  // The unsealed stored token is one the service accepts, so the sealing round-trips.
  EXPECT_TRUE(svc_.RefreshTokenValid(storedRefresh()));
}

TEST_F(DiscordTest, DeviceFlowDefaultsToFiveSecondPollsForTenMinutes) {
  auto d = make();
  fake::AuthOptions a;
  // Zero interval and expiry stand for "not given", and the client's defaults apply.
  a.interval = 0;
  a.expiresIn = 0;
  a.polls = {"pending"};
  svc_.SetAuth(a);

  auto r = runLogin(*d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "auth: login timed out");
  // Polls at 5, 10, ... 600 s; the wait that ends at 605 s is past the deadline.
  const auto sleeps = clock_.Sleeps();
  // Ten minutes is 600 s: polls at 5, 10, ..., 600 s make 120 polls, and the 121st wait is the one
  // that overruns the deadline.
  EXPECT_EQ(sleeps.size(), 121u);
  EXPECT_TRUE(std::ranges::all_of(sleeps, [](Duration s) { return s == 5s; }));
  EXPECT_EQ(requests("/auth/device/poll").size(), 120u);
  EXPECT_EQ(d->User().second, false);
  EXPECT_FALSE(store_.Row());
}

TEST_F(DiscordTest, DeviceFlowHonoursTheServiceExpiry) {
  auto d = make();
  fake::AuthOptions a;
  a.interval = 4;
  a.expiresIn = 10;
  a.polls = {"pending"};
  svc_.SetAuth(a);
  auto r = runLogin(*d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "auth: login timed out");
  // With a 4 s interval and a 10 s expiry, the third wait would end at 12 s, past the expiry, so
  // it ends the flow without polling.
  EXPECT_EQ(requests("/auth/device/poll").size(), 2u);  // at 4 and 8 s; 12 s is late
}

TEST_F(DiscordTest, SlowDownLengthensEveryLaterPoll) {
  auto d = make();
  fake::AuthOptions a;
  a.interval = 5;
  a.polls = {"slow_down", "slow_down", "pending", "complete"};
  svc_.SetAuth(a);
  ASSERT_TRUE(runLogin(*d));
  // Each "slow_down" adds 2 s, and the longer wait stays for later polls: 5, then 7, then 9 and 9.
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(5s, 7s, 9s, 9s));
}

TEST_F(DiscordTest, FailedPollsDoNotEndTheFlow) {
  auto d = make();
  fake::AuthOptions a;
  a.interval = 1;
  // A 500, a connection cut mid-reply, a reply that is not JSON, an empty and
  // an unknown status: each only means "poll again".
  a.polls = {"error", "cut", "garbage", "", "mystery", "complete"};
  svc_.SetAuth(a);
  ASSERT_TRUE(runLogin(*d));
  // All six polls are made, so none of the five bad replies stopped the loop.
  EXPECT_EQ(requests("/auth/device/poll").size(), 6u);
  EXPECT_TRUE(d->User().second);
}

TEST_F(DiscordTest, FlowEndsOnDenialExpiryAndStartFailures) {
  struct Case {
    std::string name;
    std::function<void(fake::FakeService&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"denied", [](auto& s) { s.SetAuth(withPolls({"pending", "denied"})); }, "auth: login was denied"},
      {"expired", [](auto& s) { s.SetAuth(withPolls({"expired"})); }, "auth: login request expired"},
      {"start fails", [](auto& s) { s.SetFault("/auth/device/start", 503); },
       "auth: /auth/device/start returned 503"},
      {"no device code",
       [](auto& s) { s.SetAuth(withStartReply(json{{"userCode", "X"}, {"verificationUrl", "http://x/"}})); },
       "auth: backend returned no device code"},
      {"start not JSON",
       [](auto& s) { s.SetAuth(withStartReply(json::array())); }, "auth: /auth/device/start returned invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService svc;
    ASSERT_TRUE(svc.Start());
    c.setup(svc);
    // A row left by an earlier case would hide a wrongly stored sign-in.
    store_.row.reset();
    // Each case gets its own service, so a fault or reply set for one case cannot reach the next.
    auto d = make(svc.baseURL());
    auto r = runLogin(*d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(d->User().second);
    EXPECT_FALSE(store_.Row());
  }
  // With "///" as the base, the client counts as not configured, so Login and Token fail without
  // any request.
  auto unconfigured = make("///");
  EXPECT_FALSE(unconfigured->Configured());
  EXPECT_EQ(unconfigured->Login({}).error().message, "auth: not configured");
  EXPECT_FALSE(unconfigured->Token({}));
}

// The service's times may come as any JSON number: out-of-range ones are
// bounded (a year at most), none is converted past the integer's range.
TEST_F(DiscordTest, DeviceFlowTimesOfAnyNumberAreBounded) {
  const std::vector<std::pair<json, Duration>> cases = {
      {2.9, 2s}, {1e300, 366 * 24h}, {-1e300, 5s}, {json::number_unsigned_t{18446744073709551615ULL}, 366 * 24h}};
  for (const auto& [interval, firstWait] : cases) {
    SCOPED_TRACE(interval.dump());
    svc_.SetAuth(withStartReply(json{{"deviceCode", "dc"}, {"userCode", "X"}, {"verificationUrl", "http://x/"},
                                     {"interval", interval}, {"expiresIn", 1}}));
    const std::size_t before = clock_.Sleeps().size();
    auto r = runLogin(*make());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "auth: login timed out");
    ASSERT_GT(clock_.Sleeps().size(), before);
    EXPECT_EQ(clock_.Sleeps()[before], firstWait);
  }
}

TEST_F(DiscordTest, FailedSignInLeavesThePreviousOneInPlace) {
  auto d = make();
  signIn(*d);
  const auto before = store_.Row();
  svc_.SetAuth(withPolls({"denied"}));
  // The denied second attempt fails but keeps both the in-memory sign-in and the stored row.
  EXPECT_FALSE(runLogin(*d));
  EXPECT_TRUE(d->User().second);
  EXPECT_EQ(store_.Row(), before);
}

TEST_F(DiscordTest, StopEndsTheWait) {
  auto d = make();
  svc_.SetAuth(withPolls({"pending"}));
  Result<void> result;
  std::jthread login([&](std::stop_token st) { result = d->Login(st); });
  // The login is blocked in its first wait and the clock is never advanced, so only the stop
  // request can wake it.
  ASSERT_TRUE(eventually([&] { return clock_.fake.Sleepers() == 1; }));
  login.request_stop();
  login.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, net::kCancelledError);
  EXPECT_TRUE(result.error().Is(ErrorKind::Cancelled));
}

TEST_F(DiscordTest, BrowserThatWillNotOpenIsReported) {
  browserFails_ = true;
  auto d = make();
  std::string code;
  d->SetOnPending([&](const std::string& c, const std::string&) { code = c; });
  signIn(*d);
  // A failed browser open is reported with the plain URL and the code from the pending callback.
  EXPECT_THAT(Logs(), ::testing::Contains("Couldn't open browser. Visit " + svc_.baseURL() + "/device and enter code " + code));
}

TEST_F(DiscordTest, CompletionWithoutRefreshTokenKeepsTheOneHeld) {
  auto d = make();
  signIn(*d);
  const std::string first = storedRefresh();
  svc_.SetAuth(withPolls({"complete-no-refresh"}));
  ASSERT_TRUE(runLogin(*d));

  // A completion without a refresh token leaves the previously stored one in place.
  EXPECT_EQ(storedRefresh(), first);
  // Fifteen minutes is past the reuse window, so Token must refresh, and it does so with the
  // refresh token it kept.
  clock_.fake.Advance(15min);
  ASSERT_TRUE(d->Token({}));
  const auto refreshes = requests("/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["body"]["refreshToken"], first);
}

TEST_F(DiscordTest, AccessTokenIsReusedForFourteenMinutes) {
  auto d = make();
  signIn(*d);
  const std::string refresh = storedRefresh();
  const auto access = d->Token({});
  ASSERT_TRUE(access);

  // At 13 minutes the cached token is still returned and no refresh is sent.
  clock_.fake.Advance(13min);
  EXPECT_EQ(d->Token({}), access);
  EXPECT_TRUE(requests("/auth/refresh").empty());

  // At 14 minutes in total the cache has expired, so this Token call makes exactly one refresh.
  clock_.fake.Advance(1min);
  const auto renewed = d->Token({});
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, access);
  const auto refreshes = requests("/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["body"], (json{{"refreshToken", refresh}}));
  EXPECT_FALSE(refreshes[0]["headers"].contains("Authorization"));
  // The rotated refresh token is held and kept; the old one is dead.
  EXPECT_NE(storedRefresh(), refresh);
  EXPECT_TRUE(svc_.RefreshTokenValid(storedRefresh()));
  EXPECT_FALSE(svc_.RefreshTokenValid(refresh));
  // The renewed access token is cached in turn, so this call sends no second refresh.
  EXPECT_EQ(d->Token({}), renewed);
}

TEST_F(DiscordTest, RefreshWithoutRotationKeepsTheToken) {
  auto d = make();
  signIn(*d);
  const std::string refresh = storedRefresh();
  fake::AuthOptions noRotation;
  noRotation.rotateRefresh = false;
  svc_.SetAuth(noRotation);
  // At exactly 14 minutes a refresh is due, as in the reuse test; without rotation the stored
  // token stays the same.
  clock_.fake.Advance(14min);
  ASSERT_TRUE(d->Token({}));
  EXPECT_EQ(storedRefresh(), refresh);
}

TEST_F(DiscordTest, FailedRefreshOutsideRestoreKeepsTheSignIn) {
  auto d = make();
  signIn(*d);
  const auto row = store_.Row();
  svc_.SetFault("/auth/refresh", 500);
  // The 500 makes this Token call fail, but the user stays signed in and the row unchanged; once
  // the fault is cleared, the next Token succeeds.
  clock_.fake.Advance(20min);
  EXPECT_FALSE(d->Token({}));
  EXPECT_TRUE(d->User().second);
  EXPECT_EQ(store_.Row(), row);
  svc_.SetFault("/auth/refresh", 0);
  EXPECT_TRUE(d->Token({}));
}

TEST_F(DiscordTest, RestoreRenewsTheStoredSignIn) {
  const std::string refresh = svc_.IssueRefreshToken("77");
  // The row is sealed just as the client seals it, with a token the service knows, so Restore can
  // unseal it and refresh.
  store_.row = StoredAuth{"77", keystore::Base64Encode(protector_->Protect(refresh).value()), "keeper", "av"};
  auto d = make();
  d->Restore({});

  EXPECT_EQ(d->User(), std::make_pair(User{"77", "keeper", "av"}, true));
  EXPECT_THAT(Logs(), ElementsAre("Signed in to Discord as keeper."));
  const auto refreshes = requests("/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["body"]["refreshToken"], refresh);
  EXPECT_TRUE(svc_.RefreshTokenValid(storedRefresh()));  // the rotated one is kept
  ASSERT_TRUE(d->Token({}));
  // The token fetched by Restore is reused, so the count stays at one refresh.
  EXPECT_EQ(requests("/auth/refresh").size(), 1u);
}

TEST_F(DiscordTest, RefreshesAtOnceShareOneRotation) {
  // The service rotates the refresh token on each use: a second refresh sent
  // with the same token would be refused, and a restore that lost that race
  // would sign the user out.
  const std::string refresh = svc_.IssueRefreshToken("77");
  store_.row = StoredAuth{"77", keystore::Base64Encode(protector_->Protect(refresh).value()), "keeper", "av"};
  auto d = make();
  // The delay holds Restore's refresh open long enough for the three callers to arrive while it is
  // in flight.
  svc_.SetDelay("/auth/refresh", 300ms);
  std::vector<std::optional<std::string>> tokens(3);
  {
    std::jthread restore([&] { d->Restore({}); });
    std::vector<std::jthread> callers;
    for (auto& t : tokens) callers.emplace_back([&] {
      // Restore's refresh has begun once the user is known.
      ASSERT_TRUE(eventually([&] { return d->User().second; }));
      t = d->Token({});
    });
  }
  EXPECT_EQ(requests("/auth/refresh").size(), 1u);
  EXPECT_THAT(Logs(), ElementsAre("Signed in to Discord as keeper."));
  for (const auto& t : tokens) {
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, *tokens[0]);
  }
  EXPECT_TRUE(svc_.RefreshTokenValid(storedRefresh()));
}

// A sign-out or a new sign-in made while a refresh is on its way wins: the
// refresh's tokens belong to the sign-in that is gone and are neither used
// nor stored.
TEST_F(DiscordTest, SignInOrOutDuringARefreshWinsOverItsReply) {
  // Reports whether the service has recorded a request to the path.
  const auto arrived = [&](const char* path) {
    const json all = svc_.Received();
    for (const auto& r : all["requests"]) {
      if (r["path"] == path) return true;
    }
    return false;
  };
  enum class Then { SignOut, SignInAnew };
  for (const Then then : {Then::SignOut, Then::SignInAnew}) {
    SCOPED_TRACE(then == Then::SignOut ? "sign-out" : "sign-in anew");
    svc_.Reset();
    auto d = make();
    signIn(*d);
    clock_.fake.Advance(15min);
    // The refresh is held by the service until this delay is set back to zero further below.
    svc_.SetDelay("/auth/refresh", 1h);  // held until released below
    // Starting from a non-empty value lets the check below tell a returned nullopt from a caller
    // that never wrote.
    std::optional<std::string> token = "unset";
    std::jthread caller([&] { token = d->Token({}); });
    ASSERT_TRUE(eventually([&] { return arrived("/auth/refresh"); }));

    std::string kept = "<no row>";
    if (then == Then::SignOut) {
      // The service is not reached, so the refresh token is not revoked there.
      svc_.SetFault("/auth/logout", 503);
      ASSERT_TRUE(d->Logout({}));
      svc_.SetFault("/auth/logout", 0);
    } else {
      fake::AuthOptions a;
      a.polls = {"complete"};
      svc_.SetAuth(a);
      ASSERT_TRUE(runLogin(*d));
      kept = storedRefresh();
    }
    // Taken before the delayed refresh is released, so it reflects only the sign-out or the new
    // sign-in.
    const auto afterAction = d->Token({});
    svc_.SetDelay("/auth/refresh", 0ms);
    caller.join();

    // The stalled Token call returns nothing, and the streamed value shows what leaked if it did
    // not.
    EXPECT_FALSE(token) << *token;
    EXPECT_EQ(storedRefresh(), kept);
    EXPECT_EQ(d->Token({}), afterAction);
    EXPECT_EQ(d->User().second, then == Then::SignInAnew);
  }
}

// Closing the program while the stored sign-in is being renewed keeps it for
// the next start: the session has not expired.
TEST_F(DiscordTest, RestoreStoppedByTheProgramKeepsTheStoredSignIn) {
  const std::string refresh = svc_.IssueRefreshToken("77");
  const StoredAuth row{"77", keystore::Base64Encode(protector_->Protect(refresh).value()), "keeper", "av"};
  store_.row = row;
  auto d = make();
  svc_.SetDelay("/auth/refresh", 1h);
  {
    std::jthread restore([&](std::stop_token st) { d->Restore(st); });
    ASSERT_TRUE(eventually([&] { return !svc_.Received()["requests"].empty(); }));
  }  // stopped and joined
  svc_.SetDelay("/auth/refresh", 0ms);
  // A stopped restore logs nothing and keeps the row, unlike the rejected-token case below.
  EXPECT_TRUE(Logs().empty()) << Logs().front();
  EXPECT_EQ(store_.Row(), row);
}

TEST_F(DiscordTest, RestoreWithARejectedTokenSignsOut) {
  // The service never issued this token, so it rejects the refresh.
  store_.row = StoredAuth{"77", keystore::Base64Encode(protector_->Protect("rt-revoked").value()), "keeper", ""};
  auto d = make();
  d->Restore({});
  EXPECT_FALSE(d->User().second);
  EXPECT_THAT(Logs(), ElementsAre("Discord session expired; logged out."));
  EXPECT_FALSE(store_.Row());
  EXPECT_FALSE(d->Token({}));
}

TEST_F(DiscordTest, RestoreOfAnUnreadableTokenStaysSignedOutQuietly) {
  auto other = protectorFor("another-users.key");
  const std::string sealedElsewhere = keystore::Base64Encode(other->Protect(svc_.IssueRefreshToken("77")).value());
  std::string damaged = keystore::Base64Encode(protector_->Protect("rt-x").value());
  // One base64 character is changed, so the sealed bytes no longer unseal.
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"another key", sealedElsewhere}, {"damaged", damaged}, {"not base64", "%%%"}, {"empty", ""}};
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    store_.row = StoredAuth{"77", text, "keeper", ""};
    auto d = make();
    d->Restore({});
    EXPECT_FALSE(d->User().second);
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(store_.Row(), (StoredAuth{"77", text, "keeper", ""})) << "the row stays";
  }
  // No case reaches the service, since nothing readable could be sent.
  EXPECT_TRUE(requests("/auth/refresh").empty());
}

TEST_F(DiscordTest, RestoreNeedsAConfiguredClientAndAStore) {
  store_.row = StoredAuth{"77", keystore::Base64Encode(protector_->Protect(svc_.IssueRefreshToken("77")).value()), "k", ""};
  // An empty base makes the client unconfigured, and a null store leaves nothing to restore from;
  // neither refreshes.
  Discord unconfigured("", &store_, {}, {}, &clock_, protector_.get());
  unconfigured.Restore({});
  Discord storeless(svc_.baseURL(), nullptr, {}, {}, &clock_, protector_.get());
  storeless.Restore({});
  EXPECT_FALSE(unconfigured.User().second);
  EXPECT_FALSE(storeless.User().second);
  EXPECT_TRUE(requests("/auth/refresh").empty());
}

TEST_F(DiscordTest, LogoutForgetsEverythingEvenWhenTheServiceFails) {
  // Status 0 means no fault, so the logout reaches the service; 500 makes it fail there.
  for (int status : {0, 500}) {
    SCOPED_TRACE(status);
    auto d = make();
    signIn(*d);
    const std::string refresh = storedRefresh();
    svc_.SetFault("/auth/logout", status);
    {
      std::lock_guard lk(mu_);
      logs_.clear();
    }

    // Logout succeeds even when the service fails, since local state is cleared all the same.
    EXPECT_TRUE(d->Logout({}));
    EXPECT_FALSE(d->User().second);
    // The user record is reset to empty, not only marked signed out.
    EXPECT_EQ(d->User().first, User{});
    EXPECT_FALSE(d->Token({}));
    EXPECT_FALSE(store_.Row());
    EXPECT_THAT(Logs(), ElementsAre("Signed out of Discord."));
    if (status == 0) {
      const auto logouts = requests("/auth/logout");
      ASSERT_EQ(logouts.size(), 1u);
      EXPECT_EQ(logouts[0]["body"], (json{{"refreshToken", refresh}}));
      EXPECT_FALSE(svc_.RefreshTokenValid(refresh));
    }
    svc_.SetFault("/auth/logout", 0);
  }
  // Signed out already: nothing to tell the service.
  svc_.Reset();
  // A fresh client has no refresh token, so it sends no logout request.
  EXPECT_TRUE(make()->Logout({}));
  EXPECT_TRUE(requests("/auth/logout").empty());
}

TEST_F(DiscordTest, VerifyNeedsASignIn) {
  auto d = make();
  // Without a sign-in, Verify answers locally with an "unauthorized" result instead of an error,
  // and sends nothing.
  auto r = d->Verify({}, 3, "Hero", 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "unauthorized");
  EXPECT_EQ(r->Message, "Sign in with Discord first.");
  EXPECT_TRUE(requests("/auth/verify").empty());
}

TEST_F(DiscordTest, VerifySendsTheCharacterWithTheAccessToken) {
  auto d = make();
  signIn(*d);
  auto r = d->Verify({}, 3, "Hero", 123456789012);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (VerifyResult{"verified", "3", "Hero", "Character verified.", {{"3", "Hero"}}}));
  const auto sent = requests("/auth/verify");
  ASSERT_EQ(sent.size(), 1u);
  // The fame is sent as a number too large for 32 bits, and it arrives intact.
  EXPECT_EQ(sent[0]["body"], (json{{"serverId", 3}, {"ingameName", "Hero"}, {"fame", 123456789012}}));
  EXPECT_EQ(sent[0]["headers"]["Authorization"], "Bearer " + *d->Token({}));
  EXPECT_EQ(sent[0]["headers"]["Content-Type"], "application/json");
}

TEST_F(DiscordTest, VerifyReadsTheReplyWhateverTheStatus) {
  struct Case {
    int status;
    json reply;
    std::string wantStatus, wantMessage;
  };
  // A non-2xx status, a non-object body or a mistyped field fall back to "error" with a message
  // naming the status; fields that are present and strings are used whatever the status.
  const std::vector<Case> cases = {
      {403, json::object(), "error", "Verification failed (403)."},
      {403, json{{"status", "rejected"}, {"message", "Fame too low."}}, "rejected", "Fame too low."},
      {409, json{{"status", "already_verified"}}, "already_verified", ""},
      {400, json{{"message", "Unknown server."}}, "error", "Unknown server."},
      {200, json::object(), "error", "Verification failed (200)."},
      {502, "<html>bad gateway</html>", "error", "Verification failed (502)."},
      {200, json{{"status", 7}, {"message", "typed wrong"}}, "error", "typed wrong"},
  };
  auto d = make();
  signIn(*d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    svc_.SetAuth(withVerifyReply(c.status, c.reply));
    auto r = d->Verify({}, 1, "Hero", 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.wantStatus);
    EXPECT_EQ(r->Message, c.wantMessage);
  }
}

TEST_F(DiscordTest, VerifyReportsARequestThatCouldNotBeSent) {
  auto d = make();
  signIn(*d);
  // With the service stopped the request cannot be sent, and that is an error, not a VerifyResult.
  svc_.Stop();
  auto r = d->Verify({}, 1, "Hero", 5);
  EXPECT_FALSE(r);
}

TEST_F(DiscordTest, SignInIsNotKeptWhenTheTokenCannotBeProtected) {
  // The key file is one that others could read: refused, so nothing is
  // stored; the sign-in works for this run and the log says so once.
  dir_.write("bad.key", std::string(32, 'k'));
  ::chmod(dir_.file("bad.key").c_str(), 0644);
  protector_ = protectorFor("bad.key");
  auto d = make();
  signIn(*d);
  // The renewal after 15 minutes tries to save again, and the count below shows the failure is
  // logged only once.
  clock_.fake.Advance(15min);
  ASSERT_TRUE(d->Token({}));
  EXPECT_TRUE(d->User().second);
  EXPECT_FALSE(store_.Row());
  const auto logs = Logs();
  EXPECT_EQ(std::ranges::count_if(logs, [](const std::string& l) { return l.starts_with("Couldn't protect"); }), 1);
}

// A store that cannot write: the sign-in works for this run, and the log
// says it is not kept once per outage, not at every renewal.
TEST_F(DiscordTest, AFailedSaveOrClearOfTheStoredSignInIsLogged) {
  const std::string notKept =
      "Couldn't save the Discord sign-in (store: disk full); it won't be kept after you close the program.";
  // Counts exact matches in the log collected so far.
  auto countOf = [&](const std::string& line) { return std::ranges::count(Logs(), line); };
  store_.failing = true;
  auto d = make();
  signIn(*d);
  clock_.fake.Advance(15min);
  ASSERT_TRUE(d->Token({}));  // a renewal saves again, and fails again
  EXPECT_TRUE(d->User().second);
  EXPECT_FALSE(store_.Row());
  // The failed save at sign-in and the failed save at renewal give a single line.
  EXPECT_EQ(countOf(notKept), 1);

  store_.failing = false;  // mended: the next renewal keeps it
  clock_.fake.Advance(15min);
  ASSERT_TRUE(d->Token({}));
  // Once the store works again, the next renewal saves the row.
  ASSERT_TRUE(store_.Row());
  store_.failing = true;  // a new outage is told again
  clock_.fake.Advance(15min);
  ASSERT_TRUE(d->Token({}));
  // A new outage after a success is reported again, bringing the total to two.
  EXPECT_EQ(countOf(notKept), 2);

  ASSERT_TRUE(d->Logout({}));  // signed out for this run all the same
  EXPECT_FALSE(d->User().second);
  // A failed Clear is logged, but the sign-out still happens.
  EXPECT_EQ(countOf("Couldn't remove the stored Discord sign-in (store: disk full)."), 1);
}

TEST(AuthJson, KeysOfTheRecords) {
  const VerifyResult r{"verified", "2", "Hero", "ok", {{"2", "Hero"}, {"3", "Alt"}}};
  const json j = r;
  EXPECT_EQ(j, json::parse(R"({"status":"verified","server":"2","name":"Hero","message":"ok",
                              "verifications":[{"server":"2","name":"Hero"},{"server":"3","name":"Alt"}]})"));
  EXPECT_EQ(j.get<VerifyResult>(), r);
  const User u{"1", "name", "hash"};
  EXPECT_EQ(json(u), json::parse(R"({"id":"1","username":"name","avatar":"hash"})"));
  // Unknown keys are ignored when reading a User.
  EXPECT_EQ(json::parse(R"({"id":"1","username":"name","avatar":"hash","extra":1})").get<User>(), u);
  // A null avatar and a missing username both read as empty strings.
  EXPECT_EQ(json::parse(R"({"id":"1","avatar":null})").get<User>(), (User{"1", "", ""}));
}

}  // namespace
}  // namespace orv::auth
