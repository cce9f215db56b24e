// The kinds of queued market upload. Each goes to the ingest service under a
// topic of its own, whose text the configuration holds; the uploader alone
// turns a kind into its topic.
#pragma once

#include <cstdint>

namespace orv::upload {

enum class UploadKind : std::uint8_t {
  Orders,     // market::Upload, under the market-orders topic
  Histories,  // market::HistoriesUpload, under the market-histories topic
  GoldPrices, // market::GoldPriceUpload, under the gold-prices topic
};

}  // namespace orv::upload
