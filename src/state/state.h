// The shared picture of the game session: server region, zone, player,
// last packet time, encryption flag, capture status and the characters seen
// joining. Written from the capture threads and the zone join handler, read
// everywhere; every change that matters is pushed as a Snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "config/config.h"

namespace orv::state {

// Less than this since the last game packet counts as fresh traffic, which
// uploads require.
inline constexpr Duration kInGameWindow = std::chrono::seconds(10);
// The snapshot's "in game" holds this long after the last packet: a player
// who stands still sends little, and the status should not flicker.
inline constexpr Duration kShownInGameWindow = std::chrono::seconds(60);

struct Location {
  std::string ID;    // the game's location ID
  std::string Name;  // its display name

  bool operator==(const Location&) const = default;
};

// One character seen joining a zone, per region.
struct Character {
  std::string Name;
  std::int64_t Fame = 0;  // already divided by 10000
  int ServerID = 0;       // 0 when no region was known
  std::string ServerName;
  WallTime At;            // when the record was made

  bool operator==(const Character&) const = default;
};

// A consistent copy of the state for the page.
struct Snapshot {
  int ServerID = 0;
  std::string ServerName;
  std::string LocationID;
  std::string LocationName;
  std::string PlayerName;
  bool InGame = false;
  bool HasEncryptedData = false;
  std::optional<WallTime> LastPacket;  // empty: no packet yet (written as the zero time)
  bool Listening = false;

  bool operator==(const Snapshot&) const = default;
};

// What the trackers need to know about the local player.
class LocalPlayer {
 public:
  virtual ~LocalPlayer() = default;
  // The player's in-world object ID, empty until a zone join told it.
  virtual std::optional<std::int64_t> UserObjectID() const = 0;
};

using ChangeFunc = std::function<void(const state::Snapshot&)>;

class State final : public LocalPlayer {
 public:
  // Time rules read `clock`, which must outlive the State.
  explicit State(Clock& clock = SystemClock());
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Setters; those that notify call the change callback after the lock is
  // released, on the caller's thread.
  void SetServer(const config::Server& server);  // notifies when the region ID changes
  void MarkPacket();                              // notifies when coming back in game
  // MarkPacket and SetServer(*from) under one lock (from may be null): the
  // per-datagram step of capture.
  void MarkPacketFrom(const config::Server* from);
  void SetEncrypted(bool encrypted);              // notifies on change; no lock when unchanged
  void SetLocation(const std::string& id, const std::string& name);  // notifies when the ID changes
  void SetPlayerName(const std::string& name);    // notifies on change
  void SetUserObjectID(std::int64_t id);          // never notifies
  void SetListening(bool listening);              // always notifies
  void RecordCharacter(const std::string& name, std::int64_t fame);  // notifies unless name is empty

  // Sets the change callback; an empty function clears it.
  void OnChange(ChangeFunc fn);

  std::optional<config::Server> Server() const;
  state::Location Location() const;
  std::optional<std::int64_t> UserObjectID() const override;
  bool InGame() const;
  // A location and a region are known, and the player is in game.
  bool OkToUpload() const;
  state::Snapshot Snapshot() const;
  // Every recorded character, the most recent first.
  std::vector<Character> Characters() const;

 private:
  struct Record {
    Character character;
    std::uint64_t seq = 0;  // orders records made at the same clock reading
  };

  // Sets the region; true when its ID changed (the change that notifies).
  bool setServerLocked(const config::Server& server) REQUIRES(mu_);
  bool inGameLocked(MonoTime now) const REQUIRES_SHARED(mu_);
  bool shownInGameLocked(MonoTime now) const REQUIRES_SHARED(mu_);
  state::Snapshot snapshotLocked(MonoTime now) const REQUIRES_SHARED(mu_);
  void notify() const;

  Clock& clock_;
  mutable SharedMutex mu_;
  std::optional<config::Server> server_ GUARDED_BY(mu_);
  state::Location location_ GUARDED_BY(mu_);
  std::string playerName_ GUARDED_BY(mu_);
  std::optional<std::int64_t> userObjectID_ GUARDED_BY(mu_);
  std::optional<WallTime> lastPacket_ GUARDED_BY(mu_);  // shown to the user
  MonoTime lastPacketMono_ GUARDED_BY(mu_){};  // for the in-game window; valid with lastPacket_
  std::atomic<bool> hasEncrypted_{false};      // written under mu_; SetEncrypted reads it without
  bool listening_ GUARDED_BY(mu_) = false;
  std::map<std::string, Record> characters_ GUARDED_BY(mu_);  // key "<server id>/<name>"
  std::uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const ChangeFunc> onChange_ GUARDED_BY(mu_);
};

}  // namespace orv::state
