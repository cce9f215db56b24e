// Routes every decoded Photon message to the functions registered for its
// code, in registration order, on the thread that decoded it, and calls one
// hook for every message it receives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "photon/parser.h"
#include "photon/value.h"

namespace orv::dispatch {

using photon::EventCode;
using photon::OperationCode;
using photon::ParameterTable;

// Every function registered for a code receives the very same table object,
// so a change made by one is seen by those called after it.
using EventFunc = std::function<void(ParameterTable& params)>;
using RequestFunc = std::function<void(ParameterTable& params)>;
using ResponseFunc =
    std::function<void(std::int16_t returnCode, const std::string& debugMessage, ParameterTable& params)>;
using AnyFunc = std::function<void()>;

class Dispatcher final : public photon::Handler {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Append fn to the list of its code; a function registered twice runs twice.
  // Safe from any thread, also from inside a registered function.
  void OnEvent(EventCode code, EventFunc fn);
  void OnRequest(OperationCode code, RequestFunc fn);
  void OnResponse(OperationCode code, ResponseFunc fn);
  // Sets the hook called once for every message, registered or not. Not
  // locked: set it before the first message is dispatched.
  void OnAny(AnyFunc fn);

  void HandleEvent(EventCode code, ParameterTable& params) override;
  void HandleRequest(OperationCode code, ParameterTable& params) override;
  void HandleResponse(OperationCode code, std::int16_t returnCode, const std::string& debugMessage,
                      ParameterTable& params) override;

 private:
  // A registration list is immutable once published: registering replaces it
  // with a longer copy, so dispatch snapshots it by taking a reference count
  // under the read lock and calls the functions with no lock held.
  template <class F>
  using List = std::shared_ptr<const std::vector<F>>;
  template <class F>
  using Table = std::unordered_map<std::int16_t, List<F>>;

  template <class F>
  void add(Table<F>& table, std::int16_t code, F fn);
  template <class F>
  List<F> lookup(const Table<F>& table, std::int16_t code) const;

  mutable std::shared_mutex mu_;
  Table<EventFunc> events_;        // guarded by mu_
  Table<RequestFunc> requests_;    // guarded by mu_
  Table<ResponseFunc> responses_;  // guarded by mu_
  AnyFunc onAny_;                  // unguarded: written before dispatch starts, read-only after
};

}  // namespace orv::dispatch
