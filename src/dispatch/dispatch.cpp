/*
 * Keeps a copy-on-write list of functions for each code and runs a list on dispatch. Registering
 * copies the current list, appends the function and publishes the copy under the exclusive lock.
 * Dispatch takes the list pointer and calls the functions with no lock held, so a function may
 * register others.
 */
#include "dispatch/dispatch.h"

#include <mutex>
#include <utility>

namespace orv::dispatch {

template <class F>
void Dispatcher::add(Table<F>& table, std::int16_t code, F fn) {
  WriterMutexLock lock(mu_);
  const bool dense = code >= 0 && code < kDense;
  // A relaxed load is enough because every writer holds mu_, so this thread sees the last store.
  const List<F>* old = dense ? table.dense[code].load(std::memory_order_relaxed) : table.sparse[code];
  auto grown = std::make_shared<List<F>>();
  if (old != nullptr) {
    grown->reserve(old->size() + 1);
    *grown = *old;
  }
  grown->push_back(std::move(fn));
  const List<F>* published = grown.get();
  // The replaced list stays alive in kept_, so a dispatch still looping over it never touches
  // freed memory.
  kept_.push_back(std::move(grown));
  if (dense) {
    // This release pairs with the acquire in lookup, so a reader that sees the pointer also sees
    // the filled vector.
    table.dense[code].store(published, std::memory_order_release);
  } else {
    table.sparse[code] = published;
  }
}

template <class F>
const Dispatcher::List<F>* Dispatcher::lookup(const Table<F>& table, std::int16_t code) const {
  if (code >= 0 && code < kDense) return table.dense[code].load(std::memory_order_acquire);
  ReaderMutexLock lock(mu_);
  auto it = table.sparse.find(code);
  return it == table.sparse.end() ? nullptr : it->second;
}

void Dispatcher::OnEvent(EventCode code, EventFunc fn) { add(events_, code, std::move(fn)); }
void Dispatcher::OnRequest(OperationCode code, RequestFunc fn) { add(requests_, code, std::move(fn)); }
void Dispatcher::OnResponse(OperationCode code, ResponseFunc fn) { add(responses_, code, std::move(fn)); }
void Dispatcher::OnAny(AnyFunc fn) { onAny_ = std::move(fn); }

void Dispatcher::HandleEvent(EventCode code, ParameterTable& params) {
  if (onAny_) onAny_();
  if (const auto* fns = lookup(events_, code)) {
    // A function registered during this loop goes into a new list, so it first runs for the next
    // message with this code.
    for (const EventFunc& fn : *fns) fn(params);
  }
}

void Dispatcher::HandleRequest(OperationCode code, ParameterTable& params) {
  if (onAny_) onAny_();
  if (const auto* fns = lookup(requests_, code)) {
    for (const RequestFunc& fn : *fns) fn(params);
  }
}

void Dispatcher::HandleResponse(OperationCode code, std::int16_t returnCode, const std::string& debugMessage,
                                ParameterTable& params) {
  if (onAny_) onAny_();
  if (const auto* fns = lookup(responses_, code)) {
    for (const ResponseFunc& fn : *fns) fn(returnCode, debugMessage, params);
  }
}

}  // namespace orv::dispatch
