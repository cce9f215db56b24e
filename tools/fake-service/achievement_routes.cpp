// The fake web service's /achievements.xml: a small achievement catalog with
// an ETag and a Last-Modified date, answering 304 to a matching conditional
// request, as the client's cached download expects.
#include <openssl/sha.h>

#include "fake_service.h"

namespace orv::fake {

namespace {

// Every index of the sample session's character specs (indexes 0 to 11, in
// document order), with what a real catalog carries around them: a
// declaration, comments, nested requirements and a category that takes no index.
constexpr std::string_view kAchievementsCatalog = R"(<?xml version="1.0" encoding="utf-8"?>
<achievements Version="2025.06.14">
  <!-- combat -->
  <achievement id="COMBAT_MASTERY_SWORD"><requirement type="kills" amount="500"/></achievement>
  <achievement id="COMBAT_SPEC_BROADSWORD"/>
  <category id="GATHERING"/>
  <templateachievement id="GATHERING_MASTERY_ORE"><achievement id="NESTED_NOT_AN_INDEX"/></templateachievement>
  <achievement id="GATHERING_SPEC_ORE_T4"/>
  <achievement id="GATHERING_SPEC_ORE_T5"/>
  <templateachievement id="GATHERING_MASTERY_WOOD"/>
  <achievement id="GATHERING_SPEC_WOOD_T4"/>
  <!-- fishing -->
  <templateachievement id="FISHING_MASTERY"/>
  <achievement id="FISHING_SPEC_RIVER"/>
  <!-- crafting -->
  <achievement id="CRAFTING_MASTERY_LEATHER"/>
  <achievement id="CRAFTING_SPEC_MERCENARY_HOOD"/>
  <achievement id="COOKING_SPEC_STEW"/>
</achievements>
)";

// A strong entity tag from the content: the first 8 bytes of its SHA-256.
std::string entityTag(std::string_view body) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int i = 0; i < 8; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 0xF]);
  }
  return tag + "\"";
}

// Whether an If-None-Match value names the tag: "*" or one of a comma
// separated list, weak tags compared weakly.
bool tagMatches(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view one = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == tag) return true;
  }
  return false;
}

}  // namespace

std::string_view DefaultAchievementsCatalog() { return kAchievementsCatalog; }

void FakeService::addAchievementRoutes() {
  // The document is fixed at construction; the options around it are not.
  srv_.Get("/achievements.xml", [this](const httplib::Request& req, httplib::Response& res) {
    std::string xml;
    {
      MutexLock lk(mu_);
      xml = opts_.achievementsXml;
    }
    const std::string tag = entityTag(xml);
    res.set_header("ETag", tag);
    res.set_header("Last-Modified", std::string(kAchievementsLastModified));
    // If-None-Match wins over If-Modified-Since; a date matches when it is the
    // one this service handed out (clients send it back unchanged).
    const bool notModified = req.has_header("If-None-Match")
                                 ? tagMatches(req.get_header_value("If-None-Match"), tag)
                                 : req.get_header_value("If-Modified-Since") == kAchievementsLastModified;
    if (notModified) {
      res.status = 304;
      return;
    }
    res.status = 200;
    res.set_content(xml, "application/xml");
  });
}

}  // namespace orv::fake
