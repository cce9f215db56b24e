// The mail and trade handler: records the player's own marketplace business
// in the local database. Listed marketplace mails become mail rows, reading a
// mail completes its row and derives a trade, and an instant buy or sell at
// the marketplace is staged from a cache of recently seen orders and recorded
// when the game answers. Everything it reports as stored is already committed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/feed.h"
#include "common/thread_annotations.h"
#include "dispatch/dispatch.h"
#include "market/records.h"
#include "photon/value.h"
#include "store/store.h"

namespace orv::state {
class State;
}

namespace orv::handlers {

namespace mailtrade {

// The results of reading one mail body; Parsed is false (all else zero or
// empty) when the body does not fit the mail's type.
struct MailBody {
  int PartialAmount = 0;
  int TotalAmount = 0;
  std::string ItemID;
  std::int64_t TotalSilver = 0;
  std::int64_t TotalTaxes = 0;  // always 0
  double UnitSilver = 0;
  bool Parsed = false;
  bool operator==(const MailBody&) const = default;
};

// Type code (1 to 5) of a marketplace mail type text, compared trimmed and
// upper-cased; 0 for any other mail.
int MailTypeCode(std::string_view text);
// Auction type of a type code: 1 sell order, 2 buy order, 0 unknown.
int MailAuctionType(int typeCode);

// Game ticks (100 ns since 0001-01-01T00:00:00Z) as a UTC time, computed
// without overflow. Tick 0 is the zero time (store::kZeroTime). Negative
// ticks, and instants a WallTime cannot hold (it spans roughly 1678 to 2262),
// give nullopt.
std::optional<WallTime> TicksToTime(std::int64_t ticks);

// A location text trimmed and read as a whole decimal integer (optional
// sign); 0 when empty, not such a number, or outside int.
int ResolveLocation(std::string_view text);

// Nearest integer, halves away from zero.
double RoundAway(double x);
// Ten-thousandths of silver as silver with two decimals (halves away from zero).
double NormalizeUnitSilver(double raw);

// Trimmed decimal integers with an optional sign; nullopt on anything else
// or when the value does not fit.
std::optional<int> MustAtoi(std::string_view s);
std::optional<std::int64_t> MustAtoi64(std::string_view s);

// Splits a mail body at "|" and reads it for the mail's type code.
MailBody ParseMailBody(int typeCode, std::string_view body);

// A random version-4 UUID in its 36-character lower-case form, from the
// operating system's cryptographic generator.
Result<std::string> NewUUID();

}  // namespace mailtrade

// One per engine, built only when the database opened. Handler functions and
// CacheOrders run on the capture threads; the store is called outside mu_.
class MailTrade {
 public:
  static constexpr std::size_t kOrderCacheSize = 500;

  // `st`, `db` and `clock` must outlive the handler; an empty feed does nothing.
  MailTrade(state::State& st, store::Store& db, FeedFunc feed, Clock& clock = SystemClock());
  MailTrade(const MailTrade&) = delete;
  MailTrade& operator=(const MailTrade&) = delete;

  // Offers decoded orders to the cache: the first version of an order ID
  // stays, the oldest order leaves once 500 are held. The market handler's
  // order observer.
  void CacheOrders(const std::vector<market::Order>& orders);

  // Registers the mail list, read mail, buy and sell handlers.
  void Register(dispatch::Dispatcher& d);

  // The cached order with this ID, if any.
  std::optional<market::Order> LookupOrder(std::uint64_t id) const;

 private:
  void handleMailInfos(const photon::ParameterTable& p);
  void handleReadMail(const photon::ParameterTable& p);
  void handleBuyRequest(const photon::ParameterTable& p);
  void handleSellRequest(const photon::ParameterTable& p);
  void handleTradeConfirm();
  void stageInstantTrade(std::uint64_t orderID, int amount);
  void pushFeed(std::string kind, std::string detail, std::int64_t count);

  state::State& st_;
  store::Store& db_;
  FeedFunc feed_;
  Clock& clock_;

  mutable Mutex mu_;
  std::deque<market::Order> orderCache_ GUARDED_BY(mu_);  // oldest first, at most 500
  std::unordered_set<std::uint64_t> orderIndex_ GUARDED_BY(mu_);  // IDs in orderCache_
  std::optional<store::Trade> unconfirmed_ GUARDED_BY(mu_);  // the staged instant trade, until stored
};

}  // namespace orv::handlers
