// The achievements.xml format: a root element whose "Version" attribute is
// the catalog's version, and direct children named "achievement" or
// "templateachievement" whose "id" attributes, in document order, are the
// achievement identifiers; an identifier's position is its index.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv::achievements {

// Open elements beyond this depth end the reading like malformed XML. Only
// the root and its children carry anything, and the XML reader keeps state
// for every open element: a document of nothing but nested start tags would
// otherwise cost some fifty times its own size in memory (57 MB of "<a>"
// took 2.8 GB).
inline constexpr int kMaxDepth = 256;

struct Achievements {
  std::vector<std::string> ids;  // index -> identifier, none empty
  std::string version;           // empty when the root states none
};

// Reads the document as a stream of XML tokens; the first error (malformed
// XML, a document type declaration, nesting past kMaxDepth, the end of the
// input) ends the reading and what was collected before it counts. Element
// and attribute names are compared without case and on their local part (a
// prefix "x:" is ignored). No DTD is read and no entity is ever loaded or
// expanded beyond the five predefined ones and character references.
Achievements ParseAchievements(std::string_view text);

}  // namespace orv::achievements
