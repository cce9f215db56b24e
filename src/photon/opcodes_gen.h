// Names of the game's operation codes (0 to 539), the text form of a code
// and the named codes that this program's handlers register for.
// Generated once from the game's code list; edit the list, not by hand.
#pragma once

#include <string>
#include <string_view>

#include "photon/value.h"

namespace orv::photon {

inline constexpr OperationCode kFirstOperationCode = 0;
inline constexpr OperationCode kLastOperationCode = 539;

// Whether the code has a name (0 to 539).
bool IsKnownOperationCode(OperationCode code);
// The code's name, or an empty view for an unknown code.
std::string_view OperationCodeName(OperationCode code);
// The code's name, or "Operation(" + signed decimal code + ")".
std::string OperationCodeString(OperationCode code);

namespace op {
inline constexpr OperationCode Join = 2;
inline constexpr OperationCode AuctionGetOffers = 81;
inline constexpr OperationCode AuctionGetRequests = 82;
inline constexpr OperationCode AuctionBuyOffer = 83;
inline constexpr OperationCode AuctionGetItemAverageStats = 95;
inline constexpr OperationCode GetMailInfos = 174;
inline constexpr OperationCode ReadMail = 176;
inline constexpr OperationCode GoldMarketGetAverageInfo = 250;
inline constexpr OperationCode AuctionSellSpecificItemRequest = 315;
inline constexpr OperationCode AuctionGetLoadoutOffers = 454;
}  // namespace op

}  // namespace orv::photon
