// A row the store reports as stored must survive the process being killed
// right afterwards (kill -9 gives SQLite no chance to flush or checkpoint).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store_test_util.h"

namespace orv::store {
namespace {

[[noreturn]] void childStoreAndBlock(const std::filesystem::path& path, int out) {
  auto report = [out](const std::string& msg) { (void)!write(out, msg.data(), msg.size()); };
  auto s = Store::Open(path);
  if (!s) {
    report("open failed: " + s.error().message);
    _exit(1);
  }
  Mail m;
  m.ID = 77;
  m.OrvaneServerID = 1;
  m.AuctionType = 1;
  m.PlayerName = "Aria";
  m.Received = WallTime{std::chrono::seconds(1738326896)};
  m.Type = 1;
  Trade t;
  t.ID = "11111111-2222-4333-8444-555555555555";
  t.Amount = 4;
  t.ItemID = "T4_BAG";
  t.PlayerName = "Aria";
  t.DateTime = m.Received;
  auto inserted = (*s)->InsertMailInfo(m);
  auto priced = (*s)->SetMailData(77, 4, 4, "T4_BAG", 400, 0, 100);
  auto traded = (*s)->InsertTrade(t);
  if (!inserted || !*inserted || !priced || !traded) {
    report("insert failed");
    _exit(1);
  }
  report("stored");
  for (;;) pause();  // keeps the connection open until killed
}

TEST(StoreDurability, StoredRowsSurviveKillNine) {
  testing::TempDir dir;
  auto path = dir.path() / "data" / "client.db";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    childStoreAndBlock(path, fds[1]);
  }
  close(fds[1]);

  // A generous bound so that a broken child fails the test instead of hanging it.
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60'000), 1) << "child never reported";
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_GT(n, 0);
  ASSERT_EQ(std::string(buf, static_cast<std::size_t>(n)), "stored");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message;
  auto mail = (*s)->GetMail(77);
  ASSERT_TRUE(mail && mail->has_value());
  EXPECT_TRUE((*mail)->IsSet);
  EXPECT_EQ((*mail)->TotalSilver, 400);
  auto trades = (*s)->ListTrades(0);
  ASSERT_TRUE(trades);
  ASSERT_EQ(trades->size(), 1u);
  EXPECT_EQ((*trades)[0].ID, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ((*trades)[0].Amount, 4);
}

}  // namespace
}  // namespace orv::store
