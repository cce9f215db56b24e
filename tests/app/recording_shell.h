// A desktop shell that records every call the application makes: events
// with their payloads, window calls, opened addresses and the tray, in one
// journal in call order. Sticky events are recorded as events too, and the
// payloads kept (not yet cleared) are kept here as the web UI keeps them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace orv::app::testing {

class RecordingShell final : public shell::Shell {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  void Emit(const std::string& event, const nlohmann::json& payload) override {
    if (onEmit) onEmit(event, payload);
    std::lock_guard lk(mu_);
    events_.push_back({event, payload});
    journal_.push_back("emit " + event);
    cv_.notify_all();
  }
  void EmitSticky(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({event, payload});
    journal_.push_back("emit " + event);
    sticky_[event] = payload;
    cv_.notify_all();
  }
  void ClearSticky(const std::string& event) override {
    std::lock_guard lk(mu_);
    sticky_.erase(event);
    cv_.notify_all();
  }
  void Show() override { note("Show"); }
  void Hide() override { note("Hide"); }
  void Minimise() override { note("Minimise"); }
  void Unminimise() override { note("Unminimise"); }
  void SetAlwaysOnTop(bool on) override { note(on ? "AlwaysOnTop on" : "AlwaysOnTop off"); }
  void Quit() override { note("Quit"); }
  void OpenURL(const std::string& url) override { note("OpenURL " + url); }
  std::shared_ptr<shell::Tray> StartTray(shell::TrayMenu menu) override {
    {
      std::lock_guard lk(mu_);
      menu_ = std::move(menu);
    }
    note("StartTray");
    return std::make_shared<RecordingTray>(*this);
  }
  std::string WebUIAddress() const override { return webUI; }

  // Runs in the sender's thread before an event is recorded; set before the
  // program starts.
  std::function<void(const std::string&, const nlohmann::json&)> onEmit;
  // Runs when the tray is removed, before the journal notes it.
  std::function<void()> onTrayQuit;
  // Whether the tray reports its icon shown by a tray host.
  std::atomic<bool> trayShown{true};
  std::string webUI;

  std::vector<Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<nlohmann::json> Payloads(const std::string& name) const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::size_t Count(const std::string& name) const { return Payloads(name).size(); }
  // The sticky events kept now, by name, with their latest payload.
  std::map<std::string, nlohmann::json> Sticky() const {
    std::lock_guard lk(mu_);
    return sticky_;
  }
  // The journal entries other than events.
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& j : journal_) {
      if (!j.starts_with("emit ")) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> Journal() const {
    std::lock_guard lk(mu_);
    return journal_;
  }
  shell::TrayMenu Menu() const {
    std::lock_guard lk(mu_);
    return menu_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
    journal_.clear();
  }
  // Waits (in real time, bounded) until pred holds over the events.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }
  bool WaitForCount(const std::string& name, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return WaitFor(
        [&](const std::vector<Event>& evs) {
          std::size_t c = 0;
          for (const auto& e : evs) c += e.name == name;
          return c >= n;
        },
        limit);
  }

 private:
  class RecordingTray final : public shell::Tray {
   public:
    explicit RecordingTray(RecordingShell& s) : s_(s) {}
    void Quit() override {
      if (s_.onTrayQuit) s_.onTrayQuit();
      s_.note("TrayQuit");
    }
    bool Shown() const override { return s_.trayShown.load(); }

   private:
    RecordingShell& s_;
  };

  void note(std::string call) {
    std::lock_guard lk(mu_);
    journal_.push_back(std::move(call));
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;         // guarded by mu_
  std::vector<std::string> journal_;  // guarded by mu_
  shell::TrayMenu menu_;           // guarded by mu_
  std::map<std::string, nlohmann::json> sticky_;  // guarded by mu_
};

}  // namespace orv::app::testing
