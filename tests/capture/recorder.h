// A Photon handler that remembers the codes of the events it receives.
#pragma once

#include <mutex>
#include <vector>

#include "photon/parser.h"

namespace orv::capture::testing {

class Recorder final : public photon::Handler {
 public:
  void HandleEvent(photon::EventCode code, photon::ParameterTable&) override {
    std::lock_guard lk(mu_);
    events_.push_back(code);
  }
  void HandleRequest(photon::OperationCode, photon::ParameterTable&) override {}
  void HandleResponse(photon::OperationCode, std::int16_t, const std::string&, photon::ParameterTable&) override {}
  std::vector<photon::EventCode> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<photon::EventCode> events_;  // guarded by mu_
};

}  // namespace orv::capture::testing
