// What the session and sync tests share: the in-process fake web service, a
// fake clock, a switchable sign-in and a log sink, plus waits on conditions
// (bounded by a generous real-time limit that only guards against hangs).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "fake_service.h"
#include "support/fake_clock.h"
#include "support/wait.h"
#include "upload/uploader.h"

namespace orv::usersync::testing {

using json = nlohmann::json;

// Account work runs on tasks of its own; wait for its outcome.
template <class Pred>
bool eventually(Pred pred) {
  return orv::testing::eventually(pred, std::chrono::seconds(20));
}

class LogSink {
 public:
  LogFunc func() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool hasPrefix(const std::string& prefix) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.Start().has_value());
    token = svc.IssueAccessToken("user-1");
  }

  net::TokenProvider tokens() {
    return [this] {
      if (!signedIn.load()) return net::TokenInfo{};
      return net::TokenInfo{token, "user-1", true};
    };
  }

  // Accepted requests of one topic ("session/start", "trades", ...), in arrival order.
  json received(const std::string& topic) {
    json out = json::array();
    const json all = svc.Received();
    for (const auto& r : all["received"])
      if (r["topic"] == topic) out.push_back(r);
    return out;
  }
  std::size_t count(const std::string& topic) { return received(topic).size(); }
  // How many requests for the path reached the service (accepted or not).
  std::size_t arrived(const std::string& path) {
    std::size_t n = 0;
    const json all = svc.Received();
    for (const auto& r : all["requests"]) n += r["path"] == path ? 1 : 0;
    return n;
  }

  // The object keys of a raw JSON text, in the order written.
  static std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }

  fake::FakeService svc;
  FakeClock clock;
  std::string token;
  std::atomic<bool> signedIn{true};
  LogSink logs;
};

}  // namespace orv::usersync::testing
