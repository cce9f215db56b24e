/*
 * Holds the achievement catalog behind a shared mutex: Load passes each downloaded text to parse,
 * which reads it with ParseAchievements and swaps it in under the writer lock only when it has at
 * least one identifier, then sets loaded_. IDByIndex and Version take the reader lock, so lookups
 * can run during a load, and each one sees either the old or the new catalog.
 */
#include "achievements/service.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "achievements/parse.h"
#include "common/text.h"

namespace orv::achievements {

void to_json(nlohmann::json& j, const SpecEntry& e) { j = nlohmann::json{{"id", e.ID}, {"level", e.Level}}; }

Service::Service(std::string_view url, std::string_view cachePath)
    : download_(std::string(TrimSpace(url)), std::string(TrimSpace(cachePath)), kDownloadTimeout, kMaxBodyBytes) {}

void Service::Load(std::stop_token stop) {
  download_.Fetch([this](std::string_view text) { return parse(text); }, stop);
}

bool Service::parse(std::string_view text) {
  Achievements fresh = ParseAchievements(text);
  if (fresh.ids.empty()) return false;
  {
    WriterMutexLock lock(mu_);
    ids_.swap(fresh.ids);
    version_.swap(fresh.version);
  }
  loaded_.store(true, std::memory_order_release);
  return true;  // the old list is freed here, outside the lock
}

std::optional<std::string> Service::IDByIndex(std::int64_t index) const {
  ReaderMutexLock lock(mu_);
  // A negative or too large index gives nullopt; the sign is checked first, so the unsigned cast
  // cannot wrap.
  if (index < 0 || static_cast<std::uint64_t>(index) >= ids_.size()) return std::nullopt;
  const std::string& id = ids_[static_cast<std::size_t>(index)];
  if (id.empty()) return std::nullopt;
  return id;
}

std::string Service::Version() const {
  ReaderMutexLock lock(mu_);
  return version_;
}

}  // namespace orv::achievements
