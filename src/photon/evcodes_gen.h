// Names of the game's event codes (1 to 682), the text form of a code
// and the named codes that this program's handlers register for.
// Generated once from the game's code list; edit the list, not by hand.
#pragma once

#include <string>
#include <string_view>

#include "photon/value.h"

namespace orv::photon {

inline constexpr EventCode kFirstEventCode = 1;
inline constexpr EventCode kLastEventCode = 682;

// Whether the code has a name (1 to 682).
bool IsKnownEventCode(EventCode code);
// The code's name, or an empty view for an unknown code.
std::string_view EventCodeName(EventCode code);
// The code's name, or "Event(" + signed decimal code + ")".
std::string EventCodeString(EventCode code);

namespace ev {
inline constexpr EventCode Move = 3;
inline constexpr EventCode HealthUpdate = 6;
inline constexpr EventCode HealthUpdates = 7;
inline constexpr EventCode NewCharacter = 29;
inline constexpr EventCode NewEquipmentItem = 30;
inline constexpr EventCode NewSiegeBannerItem = 31;
inline constexpr EventCode NewSimpleItem = 32;
inline constexpr EventCode NewFurnitureItem = 33;
inline constexpr EventCode NewKillTrophyItem = 34;
inline constexpr EventCode NewJournalItem = 35;
inline constexpr EventCode NewLaborerItem = 36;
inline constexpr EventCode HarvestFinished = 61;
inline constexpr EventCode TakeSilver = 62;
inline constexpr EventCode UpdateFame = 82;
inline constexpr EventCode NewMob = 123;
inline constexpr EventCode FullAchievementInfo = 151;
inline constexpr EventCode PartyJoined = 231;
inline constexpr EventCode PartyDisbanded = 232;
inline constexpr EventCode PartyPlayerJoined = 233;
inline constexpr EventCode PartyPlayerLeft = 235;
inline constexpr EventCode PartyOnClusterPartyJoined = 243;
inline constexpr EventCode PartySetRoleFlag = 244;
inline constexpr EventCode RewardGranted = 265;
inline constexpr EventCode OtherGrabbedLoot = 277;
inline constexpr EventCode PartyLootItems = 300;
inline constexpr EventCode EstimatedMarketValueUpdate = 464;
}  // namespace ev

}  // namespace orv::photon
