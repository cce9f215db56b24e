#include "achievements/parse.h"

#include <expat.h>

#include <algorithm>
#include <memory>

namespace orv::achievements {

namespace {

// Input is handed to the XML reader in pieces of this size, so that reading
// stops soon after the first error.
constexpr std::size_t kChunkBytes = 1 << 20;

// The local part of a name: what follows a prefix "p:". A name without a
// colon, or with an empty side, or with more than one colon, is its own local part.
std::string_view localPart(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  if (name.find(':', colon + 1) != std::string_view::npos) return name;
  return name.substr(colon + 1);
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether name equals the lower-case word, ignoring ASCII case.
bool equalsFold(std::string_view name, std::string_view lowerWord) {
  return name.size() == lowerWord.size() &&
         std::equal(name.begin(), name.end(), lowerWord.begin(), [](char a, char b) { return lowerASCII(a) == b; });
}

struct Reader {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool stopped = false;
  Achievements out;

  void stop() {
    if (stopped) return;
    stopped = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** atts) {
  auto& r = *static_cast<Reader*>(user);
  if (r.stopped) return;
  const int depth = r.depth++;
  if (depth >= kMaxDepth) {
    r.stop();
    return;
  }
  if (depth == 0) {
    for (const XML_Char** a = atts; *a != nullptr; a += 2) {
      if (equalsFold(localPart(a[0]), "version")) r.out.version = a[1];
    }
    return;
  }
  if (depth != 1) return;
  const std::string_view local = localPart(name);
  if (!equalsFold(local, "achievement") && !equalsFold(local, "templateachievement")) return;
  for (const XML_Char** a = atts; *a != nullptr; a += 2) {
    if (!equalsFold(localPart(a[0]), "id")) continue;
    if (*a[1] != '\0') r.out.ids.emplace_back(a[1]);
    return;  // the first id attribute decides, even when it is empty
  }
}

void XMLCALL onEnd(void* user, const XML_Char*) {
  auto& r = *static_cast<Reader*>(user);
  if (!r.stopped) --r.depth;
}

// A document type declaration ends the reading before any of its
// declarations (entities among them) is taken in.
void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Reader*>(user)->stop();
}

// Never reached while the doctype handler stops the reading; kept so that no
// entity declaration can take effect whatever the reader does before it.
void XMLCALL onEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Reader*>(user)->stop();
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

Achievements ParseAchievements(std::string_view text) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
  if (!parser) return {};
  Reader r;
  r.parser = parser.get();
  XML_SetUserData(parser.get(), &r);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetEntityDeclHandler(parser.get(), onEntityDecl);
  // No external entity reference handler is set and parameter entities are
  // never parsed, so nothing outside the text is ever read.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  do {
    const std::size_t n = std::min(text.size(), kChunkBytes);
    const bool last = n == text.size();
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) break;
    text.remove_prefix(n);
  } while (!text.empty() && !r.stopped);
  return std::move(r.out);
}

}  // namespace orv::achievements
