/*
 * Records the player's own marketplace business in the local store from decoded game messages.
 * Register wires five handlers into the dispatcher. A mail list response inserts one mail row per
 * listed marketplace mail. A read-mail response parses the "|"-separated body by the stored mail
 * type, then writes the mail data and a derived trade in one store call. A buy or sell request
 * stages a trade from the order cache that CacheOrders fills, and the next buy or sell response
 * writes it. mu_ guards only the cache and the staged trade; every store call runs unlocked.
 */
#include "handlers/mailtrade.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/crypto.h"
#include "common/text.h"
#include "dispatch/params.h"
#include "photon/opcodes_gen.h"
#include "state/state.h"

namespace orv::handlers {

namespace mailtrade {

namespace {


// A real number as a signed 64-bit integer; nullopt when it does not fit
// (or is not a number), where a plain cast would be undefined.
std::optional<std::int64_t> toInt64(double x) {
  // 2^63 is exact as a double, so every value in [-2^63, 2^63) truncates into int64. The negated
  // test also rejects NaN, because any comparison with NaN is false.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(x >= -kLimit && x < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

// Always yields at least one part: "" gives {""}, "a||b" gives {"a","","b"}, and a trailing bar
// adds an empty last part.
std::vector<std::string_view> splitBars(std::string_view body) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto bar = body.find('|');
    parts.push_back(body.substr(0, bar));
    if (bar == std::string_view::npos) return parts;
    body.remove_prefix(bar + 1);
  }
}

// One known mail type: its text, its type code, and its auction type (1 sell order, 2 buy order).
struct MailKind {
  std::string_view text;
  int typeCode;
  int auctionType;
};

// Type codes are unique, so MailAuctionType matches exactly one row for 1 to 5.
constexpr std::array<MailKind, 5> kMailKinds{{
    {"MARKETPLACE_SELLORDER_FINISHED_SUMMARY", 1, 1},
    {"MARKETPLACE_BUYORDER_FINISHED_SUMMARY", 2, 2},
    {"MARKETPLACE_BUYORDER_EXPIRED_SUMMARY", 3, 2},
    {"MARKETPLACE_SELLORDER_EXPIRED_SUMMARY", 4, 1},
    {"BLACKMARKET_SELLORDER_EXPIRED_SUMMARY", 5, 1},
}};

}  // namespace

int MailTypeCode(std::string_view text) {
  auto t = TrimSpace(text);
  std::string upper(t);
  // ASCII-only upper-casing, so " marketplace_sellorder_finished_summary " yields 1.
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& k : kMailKinds) {
    if (upper == k.text) return k.typeCode;
  }
  return 0;
}

// For example 3 (buy order expired) gives 2, and 0 or any unlisted code gives 0.
int MailAuctionType(int typeCode) {
  for (const auto& k : kMailKinds) {
    if (k.typeCode == typeCode) return k.auctionType;
  }
  return 0;
}

std::optional<WallTime> TicksToTime(std::int64_t ticks) {
  static_assert(std::is_same_v<WallTime::duration, std::chrono::nanoseconds>);
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kYear1ToUnixSeconds = 62'135'596'800;
  if (ticks == 0) return store::kZeroTime;  // 0001-01-01T00:00:00Z
  if (ticks < 0) return std::nullopt;
  // Whole seconds first: with ticks >= 0 neither step can overflow.
  std::int64_t secs = ticks / kTicksPerSecond - kYear1ToUnixSeconds;
  std::int64_t fracNs = (ticks % kTicksPerSecond) * 100;
  // Turning a positive fraction into a negative one moves secs one second nearer zero, so the
  // multiply below still fits for the earliest instants a WallTime can hold.
  if (secs < 0 && fracNs > 0) {  // borrow, so that the earliest instants do not overflow on the way
    secs += 1;
    fracNs -= 1'000'000'000;
  }
  std::int64_t ns = 0;
  // The GCC/Clang builtins return true on overflow; any instant about 292 years or more from 1970
  // fails here.
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, fracNs, &ns)) {
    return std::nullopt;
  }
  WallTime t{std::chrono::nanoseconds(ns)};
  // Only tick 0 may produce the sentinel; a nonzero tick landing on it gives nullopt instead.
  if (t == store::kZeroTime) return std::nullopt;  // the sentinel is not a real instant
  return t;
}

std::optional<std::int64_t> MustAtoi64(std::string_view s) {
  auto t = TrimSpace(s);
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Checking digits first rejects inner spaces, a second sign and "0x" before from_chars runs; "+"
  // or "-" alone is already empty and rejected.
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t u = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (u > kMaxPos) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (u > kMaxPos + 1) return std::nullopt;
  // -2^63 is returned directly because negating 2^63 as an int64 would overflow.
  if (u == kMaxPos + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(u);
}

std::optional<int> MustAtoi(std::string_view s) {
  auto v = MustAtoi64(s);
  // "3000000000" fits int64 but not int, so it gives nullopt.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// For example "3005" gives 3005, while "" or any non-numeric text gives 0; callers keep the text
// itself separately.
int ResolveLocation(std::string_view text) { return MustAtoi(text).value_or(0); }

double RoundAway(double x) {
  // Nearest, halves away from zero. Not std::round: mingw-w64's rounds
  // 0.49999999999999994 up, as the floor(x + 0.5) form does (the sum itself
  // rounds). x - trunc(x) is exact, so the comparison with one half is too.
  const double whole = std::trunc(x);
  // For example -2.5 truncates to -2, its distance 0.5 reaches the half, and the result is -3.
  return std::fabs(x - whole) >= 0.5 ? whole + std::copysign(1.0, x) : whole;
}

double NormalizeUnitSilver(double raw) {
  // raw / 10000 * 100 in one division, so that a price exactly on a half cent
  // is not nudged below the half by an inexact intermediate.
  return RoundAway(raw / 100.0) / 100.0;
}

MailBody ParseMailBody(int typeCode, std::string_view body) {
  auto parts = splitBars(body);
  // The layouts are amount|item|silver|unit for types 1 and 2, and partial|total|silver|item for
  // types 3 to 5. Fewer than four parts gives an unparsed body; extra parts are ignored.
  if (parts.size() < 4) return {};
  MailBody out;
  switch (typeCode) {
    case 1:
    case 2: {
      auto amount = MustAtoi(parts[0]);
      auto silver = MustAtoi64(parts[2]);
      auto unit = MustAtoi64(parts[3]);
      if (!amount || !silver || !unit) return {};
      out.PartialAmount = out.TotalAmount = *amount;
      out.ItemID = std::string(parts[1]);
      // Silver comes in ten-thousandths and integer division truncates toward zero: 12345678 gives
      // 1234.
      out.TotalSilver = *silver / 10'000;
      out.UnitSilver = NormalizeUnitSilver(static_cast<double>(*unit));
      break;
    }
    case 3: {
      auto partial = MustAtoi(parts[0]);
      auto total = MustAtoi(parts[1]);
      auto silver = MustAtoi64(parts[2]);
      if (!partial || !total || !silver) return {};
      double s = static_cast<double>(*silver) / 10'000.0;
      std::int64_t left = std::int64_t{*total} - *partial;  // cannot overflow in 64 bits
      // The unit price is spread over the unfilled amount. For example partial 2, total 5 and
      // silver 3000000 give s 300, left 3, unit 100, TotalSilver 200. When left is zero or
      // negative, unit is 0.
      double unit = left > 0 ? RoundAway(s / static_cast<double>(left) * 100.0) / 100.0 : 0.0;
      auto totalSilver = toInt64(RoundAway(static_cast<double>(*partial) * unit));
      // A product outside int64 fails the whole body rather than storing a wrapped value.
      if (!totalSilver) return {};
      out.PartialAmount = *partial;
      out.TotalAmount = *total;
      out.ItemID = std::string(parts[3]);
      out.TotalSilver = *totalSilver;
      out.UnitSilver = unit;
      break;
    }
    case 4:
    case 5: {
      auto partial = MustAtoi(parts[0]);
      auto total = MustAtoi(parts[1]);
      auto silver = MustAtoi64(parts[2]);
      if (!partial || !total || !silver) return {};
      out.PartialAmount = *partial;
      out.TotalAmount = *total;
      out.ItemID = std::string(parts[3]);
      out.TotalSilver = *silver / 10'000;
      // For example TotalSilver 1000 and partial 3 give 333.33; partial 0 gives 0.
      out.UnitSilver = *partial != 0
                           ? RoundAway(static_cast<double>(out.TotalSilver) / *partial * 100.0) / 100.0
                           : 0.0;
      break;
    }
    default:
      return {};
  }
  out.TotalTaxes = 0;
  out.Parsed = true;
  return out;
}

Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  if (auto got = crypto::RandomBytes(b); !got) return Fail("uuid: no random bytes available");
  // Sets the version nibble and the variant bits. The loop below inserts dashes before bytes 4, 6,
  // 8 and 10, giving the 8-4-4-4-12 form.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace mailtrade

using namespace mailtrade;

// An empty feed is replaced by a no-op, so pushFeed can always call feed_.
MailTrade::MailTrade(state::State& st, store::Store& db, FeedFunc feed, Clock& clock)
    : st_(st), db_(db), feed_(feed ? std::move(feed) : FeedFunc([](const CaptureEvent&) {})), clock_(clock) {}

void MailTrade::CacheOrders(const std::vector<market::Order>& orders) {
  MutexLock lk(mu_);
  for (const auto& o : orders) {
    // orderIndex_ mirrors the deque's IDs and only serves this duplicate test; eviction is first
    // in, first out.
    if (orderIndex_.contains(o.ID)) continue;  // the first version seen stays
    if (orderCache_.size() >= kOrderCacheSize) {
      orderIndex_.erase(orderCache_.front().ID);
      orderCache_.pop_front();
    }
    orderCache_.push_back(o);
    orderIndex_.insert(o.ID);
  }
}

std::optional<market::Order> MailTrade::LookupOrder(std::uint64_t id) const {
  MutexLock lk(mu_);
  // A linear scan over at most kOrderCacheSize orders.
  for (const auto& o : orderCache_) {
    if (o.ID == id) return o;
  }
  return std::nullopt;
}

void MailTrade::Register(dispatch::Dispatcher& d) {
  namespace op = photon::op;
  using photon::ParameterTable;
  d.OnResponse(op::GetMailInfos,
               [this](std::int16_t, const std::string&, ParameterTable& p) { handleMailInfos(p); });
  d.OnResponse(op::ReadMail, [this](std::int16_t, const std::string&, ParameterTable& p) { handleReadMail(p); });
  d.OnRequest(op::AuctionBuyOffer, [this](ParameterTable& p) { handleBuyRequest(p); });
  // Buy and sell responses both confirm whatever trade is staged; the response's code and message
  // are not looked at.
  d.OnResponse(op::AuctionBuyOffer,
               [this](std::int16_t, const std::string&, ParameterTable&) { handleTradeConfirm(); });
  d.OnRequest(op::AuctionSellSpecificItemRequest, [this](ParameterTable& p) { handleSellRequest(p); });
  d.OnResponse(op::AuctionSellSpecificItemRequest,
               [this](std::int16_t, const std::string&, ParameterTable&) { handleTradeConfirm(); });
}

void MailTrade::handleMailInfos(const photon::ParameterTable& p) {
  auto server = st_.Server();
  // Nothing is recorded until both the server and the player name are known.
  if (!server) return;
  std::string player = st_.Snapshot().PlayerName;
  if (player.empty()) return;

  // The parameters are parallel arrays indexed by mail. A missing entry in a shorter array gives
  // type 0 (mail skipped), an empty location, or the zero time.
  auto ids = dispatch::Int64Slice(p.Get(3));
  auto locs = dispatch::Strings(p.Get(7)).value_or(std::vector<std::string>{});
  auto types = dispatch::Strings(p.Get(11)).value_or(std::vector<std::string>{});
  auto ticks = dispatch::Int64Slice(p.Get(12));

  std::int64_t inserted = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    int type = i < types.size() ? MailTypeCode(types[i]) : 0;
    if (type == 0) continue;
    store::Mail m;
    m.ID = ids[i];
    m.OrvaneServerID = server->ID;
    m.AuctionType = MailAuctionType(type);
    m.Type = type;
    m.RawLocationID = i < locs.size() ? locs[i] : std::string();
    m.LocationID = ResolveLocation(m.RawLocationID);
    m.PlayerName = player;
    // A time the database cannot hold is kept as unknown rather than losing the mail.
    m.Received = i < ticks.size() ? TicksToTime(ticks[i]).value_or(store::kZeroTime) : store::kZeroTime;
    auto r = db_.InsertMailInfo(m);
    // Only a present and true insert result counts, so the feed reports newly stored rows only.
    if (r && *r) ++inserted;
  }
  if (inserted > 0) pushFeed("mail", "mail summaries", inserted);
}

void MailTrade::handleReadMail(const photon::ParameterTable& p) {
  auto id = dispatch::Int64(p.Get(0));
  if (!id) return;
  auto body = dispatch::String(p.Get(1));
  if (!body) return;

  auto status = db_.MailIsSet(*id);
  // A mail unknown to the store, or already set, is skipped, so reading a mail twice yields one
  // trade.
  if (!status || !status->exists || status->isSet) return;
  auto found = db_.GetMail(*id);
  if (!found || !*found) return;
  const store::Mail& mail = **found;

  auto parsed = ParseMailBody(mail.Type, *body);
  if (!parsed.Parsed) return;  // stays unread; read again next time
  auto uuid = NewUUID();
  if (!uuid) return;  // stays unread; read again next time

  store::Trade t;
  t.ID = std::move(*uuid);
  t.OrvaneServerID = mail.OrvaneServerID;
  t.Amount = parsed.PartialAmount;
  t.DateTime = mail.Received;
  t.Deleted = false;
  t.ItemID = parsed.ItemID;
  t.LocationID = mail.LocationID;
  t.RawLocationID = mail.RawLocationID;
  // Mails of sell-order auction type give Operation 1, all others 0.
  t.Operation = mail.AuctionType == 1 ? 1 : 0;
  t.PlayerName = mail.PlayerName;
  t.QualityLevel = 0;
  t.SalesTaxesPercent = 0;
  t.Type = 1;
  // The unit price is rounded to two decimals once more before it goes into the trade.
  t.UnitSilver = RoundAway(parsed.UnitSilver * 100.0) / 100.0;
  // The mail is marked read only together with its trade: a failed write
  // leaves both unwritten, so the mail is read again next time.
  auto done = db_.SetMailDataWithTrade(*id, parsed.PartialAmount, parsed.TotalAmount, parsed.ItemID,
                                       parsed.TotalSilver, parsed.TotalTaxes, parsed.UnitSilver, t);
  if (!done || !*done) return;
  pushFeed("mail", "mail price data", 1);
}

namespace {

// An amount parameter: absent, mistyped or outside int counts as 0.
int amountParam(const photon::PhotonValue& v) {
  auto a = dispatch::Int64(v);
  if (!a || *a < std::numeric_limits<int>::min() || *a > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*a);
}

}  // namespace

void MailTrade::handleBuyRequest(const photon::ParameterTable& p) {
  auto orderID = dispatch::Int64(p.Get(2));
  if (!orderID) return;
  // The order ID is read as int64 and reinterpreted as unsigned; a buy request carries it in
  // parameter 2 and its amount in 1.
  stageInstantTrade(static_cast<std::uint64_t>(*orderID), amountParam(p.Get(1)));
}

void MailTrade::handleSellRequest(const photon::ParameterTable& p) {
  auto orderID = dispatch::Int64(p.Get(1));
  if (!orderID) return;
  // A sell request carries the order ID in parameter 1 and the amount in 4.
  stageInstantTrade(static_cast<std::uint64_t>(*orderID), amountParam(p.Get(4)));
}

void MailTrade::stageInstantTrade(std::uint64_t orderID, int amount) {
  // Nothing is staged unless the state allows uploads and the order is in the cache.
  if (!st_.OkToUpload()) return;
  auto order = LookupOrder(orderID);
  if (!order) return;
  auto uuid = NewUUID();
  if (!uuid) return;

  auto server = st_.Server();
  store::Trade t;
  t.ID = std::move(*uuid);
  t.OrvaneServerID = server ? server->ID : 0;
  t.Amount = amount;
  t.DateTime = clock_.Now();
  t.Deleted = false;
  t.ItemID = order->ItemTypeID;
  t.LocationID = ResolveLocation(order->LocationID);
  t.RawLocationID = order->LocationID;
  // An AuctionOffer order gives Operation 0, any other auction type 1.
  t.Operation = order->AuctionType == market::AuctionOffer ? 0 : 1;
  t.PlayerName = st_.Snapshot().PlayerName;
  t.QualityLevel = order->QualityLevel;
  t.SalesTaxesPercent = 0;
  t.Type = 0;
  t.UnitSilver = NormalizeUnitSilver(static_cast<double>(order->UnitPriceSilver));

  MutexLock lk(mu_);
  // Only one trade is staged at a time; a new request replaces an unconfirmed one.
  unconfirmed_ = std::move(t);
}

void MailTrade::handleTradeConfirm() {
  std::optional<store::Trade> t;
  {
    MutexLock lk(mu_);
    // The trade is copied out under the lock, so the store write below runs without holding mu_.
    t = unconfirmed_;
  }
  if (!t) return;
  // The trade leaves its slot only once it is stored: after a failed write it
  // stays staged and the next confirmation writes it again (the same ID, so
  // never twice), unless a newer staging replaces it first.
  if (!db_.InsertTrade(*t)) return;
  {
    MutexLock lk(mu_);
    // The slot is cleared only if it still holds this ID, so a trade staged during the write
    // survives.
    if (unconfirmed_ && unconfirmed_->ID == t->ID) unconfirmed_.reset();
  }
  pushFeed("trade", "instant trade", t->Amount);
}

void MailTrade::pushFeed(std::string kind, std::string detail, std::int64_t count) {
  // Each feed entry is stamped with the injected clock.
  feed_(CaptureEvent{clock_.Now(), std::move(kind), std::move(detail), count});
}

}  // namespace orv::handlers
