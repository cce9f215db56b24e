// The market records sent to the ingest service: order lists, item price
// histories, gold prices and estimated market values. Their JSON keys keep
// the upper-case-initial names the ingest service expects, in field order,
// and every field is always written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orv::market {

// "offer" (a sell order) or "request" (a buy order).
using AuctionType = std::string;
inline constexpr std::string_view AuctionOffer = "offer";
inline constexpr std::string_view AuctionRequest = "request";

// The game's timescale selector of a history request, passed through.
using Timescale = std::int64_t;

// One order of a marketplace's order list.
struct Order {
  std::uint64_t ID = 0;             // "Id"
  std::string ItemTypeID;           // "ItemTypeId"
  std::string ItemGroupTypeID;      // "ItemGroupTypeId"
  std::string LocationID;           // "LocationId"
  std::uint8_t QualityLevel = 0;    // "QualityLevel"
  std::uint8_t EnchantmentLevel = 0;  // "EnchantmentLevel"
  std::uint64_t UnitPriceSilver = 0;  // "UnitPriceSilver", ten-thousandths of silver
  std::uint32_t Amount = 0;         // "Amount"
  market::AuctionType AuctionType;  // "AuctionType"
  std::string Expires;              // "Expires", as the game writes it
  bool operator==(const Order&) const = default;
};

// All orders of one game response.
struct Upload {
  std::vector<Order> Orders;  // "Orders"
  bool operator==(const Upload&) const = default;
};

// One point of an item's price history.
struct History {
  std::uint64_t ItemAmount = 0;    // "ItemAmount"
  std::uint64_t SilverAmount = 0;  // "SilverAmount"
  std::uint64_t Timestamp = 0;     // "Timestamp"
  bool operator==(const History&) const = default;
};

// One item's price history.
struct HistoriesUpload {
  std::uint32_t OrvaneID = 0;          // "OrvaneId"
  std::string LocationID;              // "LocationId"
  std::uint8_t QualityLevel = 0;       // "QualityLevel"
  market::Timescale Timescale = 0;     // "Timescale"
  std::vector<History> MarketHistories;  // "MarketHistories"
  bool operator==(const HistoriesUpload&) const = default;
};

// Gold prices with their timestamps, of equal length.
struct GoldPriceUpload {
  std::vector<std::uint32_t> Prices;     // "Prices"
  std::vector<std::int64_t> Timestamps;  // "Timestamps"
  bool operator==(const GoldPriceUpload&) const = default;
};

// One estimated market value, in whole silver.
struct EstimatedValueEntry {
  std::string ItemUniqueName;  // "itemUniqueName"
  std::int64_t EMV = 0;        // "emv"
  std::int64_t Quality = 1;    // "quality", at least 1
  std::string Day;             // "day", UTC date YYYY-MM-DD
  bool operator==(const EstimatedValueEntry&) const = default;
};

// One batch of estimated values for a game server.
struct EstimatedValueUpload {
  std::int64_t ServerID = 0;               // "serverId"
  std::vector<EstimatedValueEntry> Items;  // "items"
  bool operator==(const EstimatedValueUpload&) const = default;
};

// The JSON text of a record, keys in field order, no spaces. Invalid UTF-8 in
// texts is replaced by U+FFFD rather than failing.
std::string ToJSON(const Order& o);
std::string ToJSON(const Upload& u);
std::string ToJSON(const History& h);
std::string ToJSON(const HistoriesUpload& h);
std::string ToJSON(const GoldPriceUpload& g);
std::string ToJSON(const EstimatedValueEntry& e);
std::string ToJSON(const EstimatedValueUpload& e);

// Decodes one order row as the game writes it: a JSON object whose keys match
// the order's keys without regard to case (other keys ignored, null leaves a
// field empty). A value of the wrong type, or a number that does not fit its
// field's width, fails the whole row.
Result<Order> DecodeOrder(std::string_view row);

}  // namespace orv::market
