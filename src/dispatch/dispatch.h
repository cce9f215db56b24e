// Routes every decoded Photon message to the functions registered for its
// code, in registration order, on the thread that decoded it, and calls one
// hook for every message it receives.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"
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
  // A registration list is immutable once published: registering publishes
  // a longer copy and keeps the old one alive until the dispatcher ends, so
  // dispatch reads the list for a code with one atomic load and calls the
  // functions with no lock held. Codes below kDense (every code the game
  // uses) sit in an array; the rest in a map read under the shared lock.
  static constexpr int kDense = 1024;
  template <class F>
  using List = std::vector<F>;
  template <class F>
  struct Table {
    std::array<std::atomic<const List<F>*>, kDense> dense{};  // written under mu_, read without it
    std::unordered_map<std::int16_t, const List<F>*> sparse;  // guarded by mu_ (a comment: the analysis cannot reach the dispatcher's lock from here)
  };

  template <class F>
  void add(Table<F>& table, std::int16_t code, F fn);
  template <class F>
  const List<F>* lookup(const Table<F>& table, std::int16_t code) const;

  mutable SharedMutex mu_;
  Table<EventFunc> events_;
  Table<RequestFunc> requests_;
  Table<ResponseFunc> responses_;
  // Every list ever published, freed with the dispatcher.
  std::vector<std::shared_ptr<const void>> kept_ GUARDED_BY(mu_);
  AnyFunc onAny_;                  // unguarded: written before dispatch starts, read-only after
};

}  // namespace orv::dispatch
