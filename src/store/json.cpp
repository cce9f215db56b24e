/*
 * Converts Mail and Trade records into nlohmann JSON objects. The library finds these to_json
 * overloads by argument-dependent lookup in orv::store, so assigning a Mail or Trade to a json
 * value goes through them. Each time field is written with FormatTime, the same text form the
 * store keeps in its tables.
 */
#include "store/json.h"

#include <nlohmann/json.hpp>

namespace orv::store {

void to_json(nlohmann::json& j, const Mail& m) {
  // The keys follow the mails table columns in lowerCamelCase. Received is the only field
  // converted, from WallTime to text.
  j = nlohmann::json{
      {"id", m.ID},
      {"orvaneServerId", m.OrvaneServerID},
      {"auctionType", m.AuctionType},
      {"deleted", m.Deleted},
      {"isSet", m.IsSet},
      {"itemId", m.ItemID},
      {"locationId", m.LocationID},
      {"rawLocationId", m.RawLocationID},
      {"playerName", m.PlayerName},
      {"partialAmount", m.PartialAmount},
      {"totalAmount", m.TotalAmount},
      {"received", FormatTime(m.Received)},
      {"taxesPercent", m.TaxesPercent},
      {"totalSilver", m.TotalSilver},
      {"totalTaxes", m.TotalTaxes},
      {"type", m.Type},
      {"unitSilver", m.UnitSilver},
  };
}

void to_json(nlohmann::json& j, const Trade& t) {
  // The keys follow the trades table columns. DateTime is formatted like the mail's Received.
  j = nlohmann::json{
      {"id", t.ID},
      {"orvaneServerId", t.OrvaneServerID},
      {"amount", t.Amount},
      {"dateTime", FormatTime(t.DateTime)},
      {"deleted", t.Deleted},
      {"itemId", t.ItemID},
      {"locationId", t.LocationID},
      {"operation", t.Operation},
      {"playerName", t.PlayerName},
      {"qualityLevel", t.QualityLevel},
      {"rawLocationId", t.RawLocationID},
      {"salesTaxesPercent", t.SalesTaxesPercent},
      {"type", t.Type},
      {"unitSilver", t.UnitSilver},
  };
}

}  // namespace orv::store
