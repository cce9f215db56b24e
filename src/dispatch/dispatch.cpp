#include "dispatch/dispatch.h"

#include <mutex>
#include <utility>

namespace orv::dispatch {

template <class F>
void Dispatcher::add(Table<F>& table, std::int16_t code, F fn) {
  std::unique_lock lock(mu_);
  List<F>& slot = table[code];
  auto grown = std::make_shared<std::vector<F>>();
  if (slot) {
    grown->reserve(slot->size() + 1);
    *grown = *slot;
  }
  grown->push_back(std::move(fn));
  slot = std::move(grown);
}

template <class F>
Dispatcher::List<F> Dispatcher::lookup(const Table<F>& table, std::int16_t code) const {
  std::shared_lock lock(mu_);
  auto it = table.find(code);
  return it == table.end() ? nullptr : it->second;
}

void Dispatcher::OnEvent(EventCode code, EventFunc fn) { add(events_, code, std::move(fn)); }
void Dispatcher::OnRequest(OperationCode code, RequestFunc fn) { add(requests_, code, std::move(fn)); }
void Dispatcher::OnResponse(OperationCode code, ResponseFunc fn) { add(responses_, code, std::move(fn)); }
void Dispatcher::OnAny(AnyFunc fn) { onAny_ = std::move(fn); }

void Dispatcher::HandleEvent(EventCode code, ParameterTable& params) {
  if (onAny_) onAny_();
  if (auto fns = lookup(events_, code)) {
    for (const EventFunc& fn : *fns) fn(params);
  }
}

void Dispatcher::HandleRequest(OperationCode code, ParameterTable& params) {
  if (onAny_) onAny_();
  if (auto fns = lookup(requests_, code)) {
    for (const RequestFunc& fn : *fns) fn(params);
  }
}

void Dispatcher::HandleResponse(OperationCode code, std::int16_t returnCode, const std::string& debugMessage,
                                ParameterTable& params) {
  if (onAny_) onAny_();
  if (auto fns = lookup(responses_, code)) {
    for (const ResponseFunc& fn : *fns) fn(returnCode, debugMessage, params);
  }
}

}  // namespace orv::dispatch
