// The conventions of the project's web service in one place: endpoint paths,
// header names and values, content types and the timeout of each caller's
// HTTP client. Every web call builds its request from these.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orv::net::webservice {

// Identification sent by the uploader, the session client and the synchroniser.
inline constexpr std::string_view kUserAgent = "OrvaneMarketVoruViruva";

// Header names.
inline constexpr std::string_view kHeaderContentType = "Content-Type";
inline constexpr std::string_view kHeaderUserAgent = "User-Agent";
inline constexpr std::string_view kHeaderAuthorization = "Authorization";
inline constexpr std::string_view kHeaderUserId = "X-User-Id";
inline constexpr std::string_view kBearerPrefix = "Bearer ";

// Content types: JSON everywhere except the proof-of-work upload.
inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kContentTypeForm = "application/x-www-form-urlencoded";

// Client timeouts, one per caller.
inline constexpr std::chrono::milliseconds kUploaderTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kSignInTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kSyncTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kSessionsTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kVersionCheckTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kItemCatalogTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kAchievementCatalogTimeout = std::chrono::seconds(60);

// Endpoints on the ingest base URL.
inline constexpr std::string_view kPathPow = "/pow";                      // GET: challenge
inline constexpr std::string_view kPathPowUploadPrefix = "/pow/";         // POST + topic: form
inline constexpr std::string_view kPathPlainUploadPrefix = "/";           // POST + topic: JSON
inline constexpr std::string_view kPathItemEstimatedMarketValues = "/itemEstimatedMarketValues";
inline constexpr std::string_view kPathUserSessionStart = "/user/session/start";
inline constexpr std::string_view kPathUserSessionEnd = "/user/session/end";
inline constexpr std::string_view kPathUserSessionEndAll = "/user/session/end-all";
inline constexpr std::string_view kPathUserSessionHeartbeat = "/user/session/heartbeat";
inline constexpr std::string_view kPathUserTrades = "/user/trades";
inline constexpr std::string_view kPathUserMails = "/user/mails";
inline constexpr std::string_view kPathUserDungeon = "/user/dungeon";
inline constexpr std::string_view kPathUserSpecs = "/user/specs";
inline constexpr std::string_view kPathUserGathering = "/user/gathering";
inline constexpr std::string_view kPathUserLoot = "/user/loot";
inline constexpr std::string_view kPathUserParty = "/user/party";
inline constexpr std::string_view kPathItemsTxt = "/items.txt";
inline constexpr std::string_view kPathAchievementsXml = "/achievements.xml";

// Endpoints on the auth base URL.
inline constexpr std::string_view kPathAuthDeviceStart = "/auth/device/start";
inline constexpr std::string_view kPathAuthDevicePoll = "/auth/device/poll";
inline constexpr std::string_view kPathAuthRefresh = "/auth/refresh";
inline constexpr std::string_view kPathAuthLogout = "/auth/logout";
inline constexpr std::string_view kPathAuthVerify = "/auth/verify";
inline constexpr std::string_view kPathClientVersionQuery = "/client/version?current=";  // + version

// The base URL without trailing "/" (the sign-in client, the synchroniser and
// the version check use this; the other callers append to the base as configured).
inline std::string StripTrailingSlash(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// The "Authorization" value for an access token.
inline std::string BearerValue(std::string_view accessToken) {
  return std::string(kBearerPrefix) + std::string(accessToken);
}

}  // namespace orv::net::webservice
