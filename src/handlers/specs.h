// The character specs handler: decodes the game's full achievement levels
// (sent at login) into (identifier, level) entries through the achievement
// catalog and hands them, sorted by identifier and with the catalog's
// version, to one callback. The application's callback uploads them to the
// user's account; it runs on the packet thread, so it only hands the entries
// to a background task.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "achievements/views.h"
#include "common/thread_annotations.h"
#include "dispatch/dispatch.h"
#include "photon/value.h"

namespace orv::handlers {

// Receives the catalog's version and the entries (never empty).
using FullSpecsFunc = std::function<void(const std::string& version, const std::vector<achievements::SpecEntry>& entries)>;

class Specs {
 public:
  // res may be null (no catalog: every event is ignored); it must outlive
  // the handler.
  explicit Specs(const achievements::SpecResolver* res);

  // Registers the full achievement info event (151).
  void Register(dispatch::Dispatcher& d);

  // Sets the callback for each decoded set; an empty one clears it. Safe at
  // any time; an event already being handled uses the callback it found.
  void OnFull(FullSpecsFunc fn);

 private:
  void handleFull(photon::ParameterTable& params);

  const achievements::SpecResolver* res_;
  Mutex mu_;
  FullSpecsFunc onFull_ GUARDED_BY(mu_);  // copied out, called unlocked
};

}  // namespace orv::handlers
