#include "locations/locations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orv::locations {
namespace {

struct Case {
  const char* id;
  const char* name;
  bool known;
};

TEST(Resolve, LooksUpEveryFormOfAnId) {
  const Case cases[] = {
      {"7", "Silverhaven", true},
      {"0007", "Silverhaven", true},
      {"1002", "Ironvale", true},
      {"2004", "Emberfall", true},
      {"3008", "Thornwick", true},
      {"4002", "Frostmere", true},
      {"3005", "Crownreach", true},
      {"3003", "Crownreach Black Market", true},
      {"5003", "Duskport", true},
      {"301", "Silverhaven Portal", true},
      {"1301", "Ironvale Portal", true},
      {"2301", "Emberfall Portal", true},
      {"3301", "Thornwick Portal", true},
      {"4301", "Frostmere Portal", true},
      // White space around the ID is ignored.
      {"  3005\t\n", "Crownreach", true},
      // The part before the first at sign.
      {"3005@island-12", "Crownreach", true},
      {"3005@a@b", "Crownreach", true},
      // An at sign in front is not a separator, and nothing is stripped.
      {"@3005", "@3005", false},
      // Leading zeros removed.
      {"0301", "Silverhaven Portal", true},
      {"00003005", "Crownreach", true},
      {"007", "Silverhaven", true},
      // Unknown IDs keep their trimmed text.
      {"9999", "9999", false},
      {" 9999 ", "9999", false},
      {"0000", "0000", false},
      {"0", "0", false},
      {"0301@x", "0301@x", false},  // the part before @ is looked up as is
      {"", "", false},
      {"   ", "", false},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.id);
    EXPECT_EQ(r.Name, c.name) << "id '" << c.id << "'";
    EXPECT_EQ(r.Known, c.known) << "id '" << c.id << "'";
  }
}

TEST(Resolve, CityNamesAreDistinct) {
  std::set<std::string> names;
  for (const char* id : {"7", "1002", "2004", "3008", "4002", "3005", "5003"}) names.insert(Resolve(id).Name);
  EXPECT_EQ(names.size(), 7u);
}

}  // namespace
}  // namespace orv::locations
