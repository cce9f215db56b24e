/*
 * Holds the game session's state behind a reader/writer mutex and pushes a Snapshot to a single
 * change callback. Each setter changes fields under the exclusive lock and decides whether the
 * change is one that notifies. It then releases the lock and calls notify, which copies the
 * callback and builds the snapshot under the shared lock before calling it with no lock held.
 * Freshness is measured on the monotonic clock from the last packet. The short window drives
 * InGame and OkToUpload; the long window drives Snapshot.InGame and the come-back-in-game
 * notification.
 */
#include "state/state.h"

#include <algorithm>
#include <mutex>

namespace orv::state {

State::State(Clock& clock) : clock_(clock) {}

bool State::setServerLocked(const config::Server& server) {
  // A first region, or one with a different ID, counts as a change. A region with the same ID but
  // other differing fields is stored without counting, so it does not notify.
  const bool changed = !server_ || server_->ID != server.ID;
  if (server_ != server) server_ = server;
  return changed;
}

void State::SetServer(const config::Server& server) {
  bool due;
  {
    WriterMutexLock lk(mu_);
    due = setServerLocked(server);
  }
  if (due) notify();
}

void State::MarkPacket() { MarkPacketFrom(nullptr); }

void State::MarkPacketFrom(const config::Server* from) {
  // Both clocks are read before the lock is taken. That is why two threads can reach the lock
  // holding readings out of order.
  const MonoTime mono = clock_.Monotonic();
  const WallTime wall = clock_.Now();
  bool due;
  {
    WriterMutexLock lk(mu_);
    // This is tested before the packet is recorded. It is true for the first packet ever, or after
    // more than 60 s of silence: a last packet 70 s ago makes due true, one 5 s ago leaves it
    // false.
    due = !shownInGameLocked(mono);
    // setServerLocked comes first in the ||, so it runs even when due is already true. Written the
    // other way round, short-circuiting would skip storing the region.
    if (from != nullptr) due = setServerLocked(*from) || due;
    // Two capture threads may race here; never move the last packet back.
    if (!lastPacket_ || mono >= lastPacketMono_) {
      lastPacket_ = wall;
      lastPacketMono_ = mono;
    }
  }
  if (due) notify();
}

void State::SetEncrypted(bool encrypted) {
  // Every datagram sets the flag; only a change takes the lock.
  if (hasEncrypted_.load(std::memory_order_relaxed) == encrypted) return;
  bool due;
  {
    WriterMutexLock lk(mu_);
    // The exchange checks again under the lock. If two callers pass the unlocked test with the
    // same new value, only the first sees a change and notifies.
    due = hasEncrypted_.exchange(encrypted, std::memory_order_relaxed) != encrypted;
  }
  if (due) notify();
}

void State::SetLocation(const std::string& id, const std::string& name) {
  bool due;
  {
    WriterMutexLock lk(mu_);
    due = location_.ID != id;
    location_ = state::Location{id, name};
  }
  if (due) notify();
}

void State::SetPlayerName(const std::string& name) {
  bool due;
  {
    WriterMutexLock lk(mu_);
    due = playerName_ != name;
    playerName_ = name;
  }
  if (due) notify();
}

void State::SetUserObjectID(std::int64_t id) {
  WriterMutexLock lk(mu_);
  userObjectID_ = id;
}

void State::SetListening(bool listening) {
  {
    WriterMutexLock lk(mu_);
    // No comparison is made, so setting the same value still notifies.
    listening_ = listening;
  }
  notify();
}

void State::RecordCharacter(const std::string& name, std::int64_t fame) {
  if (name.empty()) return;
  const WallTime now = clock_.Now();
  {
    WriterMutexLock lk(mu_);
    Character c{name, fame, 0, {}, now};
    if (server_) {
      c.ServerID = server_->ID;
      c.ServerName = server_->Name;
    }
    // The key ties a name to a region, for example "3/Ann" for region 3. Records made with no
    // region known share the prefix "0/".
    std::string key = std::to_string(c.ServerID) + "/" + name;
    // Recording the same key again replaces the old record. The new record gets a higher seq, so
    // it sorts as the newest even if the clock reading is equal.
    characters_[std::move(key)] = Record{std::move(c), nextSeq_++};
  }
  notify();
}

void State::OnChange(ChangeFunc fn) {
  // The callback is held through a shared_ptr, so notify can keep a copy running while OnChange
  // replaces or clears it on another thread.
  auto shared = fn ? std::make_shared<const ChangeFunc>(std::move(fn)) : nullptr;
  WriterMutexLock lk(mu_);
  onChange_ = std::move(shared);
}

std::optional<config::Server> State::Server() const {
  ReaderMutexLock lk(mu_);
  return server_;
}

state::Location State::Location() const {
  ReaderMutexLock lk(mu_);
  return location_;
}

std::optional<std::int64_t> State::UserObjectID() const {
  ReaderMutexLock lk(mu_);
  return userObjectID_;
}

bool State::InGame() const {
  const MonoTime now = clock_.Monotonic();
  ReaderMutexLock lk(mu_);
  return inGameLocked(now);
}

bool State::OkToUpload() const {
  const MonoTime now = clock_.Monotonic();
  ReaderMutexLock lk(mu_);
  // This uses the 10 s window, while Snapshot uses the 60 s one. With the last packet 30 s ago, a
  // snapshot still shows in game but no upload is allowed.
  return !location_.ID.empty() && server_.has_value() && inGameLocked(now);
}

state::Snapshot State::Snapshot() const {
  const MonoTime now = clock_.Monotonic();
  ReaderMutexLock lk(mu_);
  return snapshotLocked(now);
}

std::vector<Character> State::Characters() const {
  std::vector<const Record*> recs;
  ReaderMutexLock lk(mu_);
  recs.reserve(characters_.size());
  // The pointers stay valid only while the read lock is held. The lock lasts until return, after
  // the records have been copied out.
  for (const auto& [key, rec] : characters_) recs.push_back(&rec);
  std::sort(recs.begin(), recs.end(), [](const Record* a, const Record* b) {
    // Newest At first; equal times fall back to the higher seq, which is the later RecordCharacter
    // call.
    if (a->character.At != b->character.At) return a->character.At > b->character.At;
    return a->seq > b->seq;
  });
  std::vector<Character> out;
  out.reserve(recs.size());
  for (const Record* r : recs) out.push_back(r->character);
  return out;
}

// Requires mu_ (shared or exclusive).
bool State::inGameLocked(MonoTime now) const {
  return lastPacket_.has_value() && now - lastPacketMono_ < kInGameWindow;
}

// Requires mu_ (shared or exclusive).
bool State::shownInGameLocked(MonoTime now) const {
  return lastPacket_.has_value() && now - lastPacketMono_ < kShownInGameWindow;
}

// Requires mu_ (shared or exclusive).
state::Snapshot State::snapshotLocked(MonoTime now) const {
  state::Snapshot s;
  if (server_) {
    s.ServerID = server_->ID;
    s.ServerName = server_->Name;
  }
  s.LocationID = location_.ID;
  s.LocationName = location_.Name;
  s.PlayerName = playerName_;
  s.InGame = shownInGameLocked(now);
  s.HasEncryptedData = hasEncrypted_.load(std::memory_order_relaxed);
  s.LastPacket = lastPacket_;
  s.Listening = listening_;
  return s;
}

// Called with mu_ released: builds the snapshot under the read lock, then
// runs the callback with no lock held, so that it may call back into the State.
void State::notify() const {
  const MonoTime now = clock_.Monotonic();
  std::shared_ptr<const ChangeFunc> fn;
  state::Snapshot snap;
  {
    ReaderMutexLock lk(mu_);
    // With no callback set, the snapshot is never built.
    if (!onChange_) return;
    fn = onChange_;
    snap = snapshotLocked(now);
  }
  (*fn)(snap);
}

}  // namespace orv::state
