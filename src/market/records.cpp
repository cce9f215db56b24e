/*
 * Turns the market records into compact JSON text for the ingest service, and decodes one order
 * row back into an Order. Each record has a toJson builder on an insertion-ordered JSON object, so
 * keys come out in the order they are assigned; list turns a vector into an array, and dump writes
 * the text. DecodeOrder parses the row without exceptions, matches its keys without regard to
 * case, and fills fields through readText and readUnsigned, returning at the first bad value.
 */
#include "market/records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace orv::market {
namespace {

using ojson = nlohmann::ordered_json;

ojson toJson(const Order& o) {
  ojson j;
  j["Id"] = o.ID;
  j["ItemTypeId"] = o.ItemTypeID;
  j["ItemGroupTypeId"] = o.ItemGroupTypeID;
  j["LocationId"] = o.LocationID;
  j["QualityLevel"] = o.QualityLevel;
  j["EnchantmentLevel"] = o.EnchantmentLevel;
  j["UnitPriceSilver"] = o.UnitPriceSilver;
  j["Amount"] = o.Amount;
  j["AuctionType"] = o.AuctionType;
  j["Expires"] = o.Expires;
  return j;
}

ojson toJson(const History& h) {
  ojson j;
  j["ItemAmount"] = h.ItemAmount;
  j["SilverAmount"] = h.SilverAmount;
  j["Timestamp"] = h.Timestamp;
  return j;
}

ojson toJson(const EstimatedValueEntry& e) {
  ojson j;
  j["itemUniqueName"] = e.ItemUniqueName;
  j["emv"] = e.EMV;
  j["quality"] = e.Quality;
  j["day"] = e.Day;
  return j;
}

template <class T>
ojson list(const std::vector<T>& items) {
  ojson a = ojson::array();
  for (const auto& it : items) {
    // Chosen at compile time: vectors of numbers, such as gold prices and timestamps, push each
    // value as a plain JSON number, while vectors of records go through the matching toJson
    // overload.
    if constexpr (std::is_arithmetic_v<T>) {
      a.push_back(it);
    } else {
      a.push_back(toJson(it));
    }
  }
  return a;
}

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

bool equalFold(std::string_view a, std::string_view b) {
  // Each byte goes to std::tolower as unsigned char, so bytes above 127 never reach it as negative
  // values; strings of different lengths never match.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

Result<void> readText(const ojson& v, std::string_view key, std::string& out) {
  // Null leaves out as it was, so the Order keeps its default for that field.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail("market: order field " + std::string(key) + ": not a text");
  out = v.get<std::string>();
  return {};
}

template <class U>
Result<void> readUnsigned(const ojson& v, std::string_view key, U& out) {
  if (v.is_null()) return {};
  // Floats, strings and negative integers all fail here. For example, -1 is an integer but not
  // unsigned and reads as -1 < 0, so it is refused, and 3.0 is not an integer at all.
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
    return Fail("market: order field " + std::string(key) + ": not an unsigned integer");
  }
  const auto n = v.get<std::uint64_t>();
  // The limit is the target field's own width. For QualityLevel, a uint8_t, 300 passes the check
  // above but fails here because 300 > 255.
  if (n > std::numeric_limits<U>::max()) {
    return Fail("market: order field " + std::string(key) + ": value out of range");
  }
  out = static_cast<U>(n);
  return {};
}

}  // namespace

std::string ToJSON(const Order& o) { return dump(toJson(o)); }

std::string ToJSON(const Upload& u) {
  ojson j;
  j["Orders"] = list(u.Orders);
  return dump(j);
}

std::string ToJSON(const History& h) { return dump(toJson(h)); }

std::string ToJSON(const HistoriesUpload& h) {
  ojson j;
  j["OrvaneId"] = h.OrvaneID;
  j["LocationId"] = h.LocationID;
  j["QualityLevel"] = h.QualityLevel;
  j["Timescale"] = h.Timescale;
  j["MarketHistories"] = list(h.MarketHistories);
  return dump(j);
}

std::string ToJSON(const GoldPriceUpload& g) {
  ojson j;
  j["Prices"] = list(g.Prices);
  j["Timestamps"] = list(g.Timestamps);
  return dump(j);
}

std::string ToJSON(const EstimatedValueEntry& e) { return dump(toJson(e)); }

std::string ToJSON(const EstimatedValueUpload& e) {
  ojson j;
  j["serverId"] = e.ServerID;
  j["items"] = list(e.Items);
  return dump(j);
}

Result<Order> DecodeOrder(std::string_view row) {
  // With exceptions off, bad input yields a discarded value instead of throwing, which the next
  // line turns into an error.
  ojson j = ojson::parse(row.begin(), row.end(), nullptr, false);
  if (j.is_discarded()) return Fail("market: order row: invalid JSON");
  if (!j.is_object()) return Fail("market: order row: not an object");
  Order o;
  // Keys in the order they appear, so that a later spelling of a key wins.
  for (const auto& [key, v] : j.items()) {
    // A default Result<void> is success, so a key that matches none of the names below leaves r as
    // it is and is skipped.
    Result<void> r;
    if (equalFold(key, "Id")) {
      r = readUnsigned(v, "Id", o.ID);
    } else if (equalFold(key, "ItemTypeId")) {
      r = readText(v, "ItemTypeId", o.ItemTypeID);
    } else if (equalFold(key, "ItemGroupTypeId")) {
      r = readText(v, "ItemGroupTypeId", o.ItemGroupTypeID);
    } else if (equalFold(key, "LocationId")) {
      r = readText(v, "LocationId", o.LocationID);
    } else if (equalFold(key, "QualityLevel")) {
      r = readUnsigned(v, "QualityLevel", o.QualityLevel);
    } else if (equalFold(key, "EnchantmentLevel")) {
      r = readUnsigned(v, "EnchantmentLevel", o.EnchantmentLevel);
    } else if (equalFold(key, "UnitPriceSilver")) {
      r = readUnsigned(v, "UnitPriceSilver", o.UnitPriceSilver);
    } else if (equalFold(key, "Amount")) {
      r = readUnsigned(v, "Amount", o.Amount);
    } else if (equalFold(key, "AuctionType")) {
      r = readText(v, "AuctionType", o.AuctionType);
    } else if (equalFold(key, "Expires")) {
      r = readText(v, "Expires", o.Expires);
    }
    // The first bad field ends the row, and the fields already filled are dropped with o.
    if (!r) return std::unexpected(r.error());
  }
  return o;
}

}  // namespace orv::market
