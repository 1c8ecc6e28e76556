// The start-up order: in the program's list and in the list of every layer alone, each unit
// comes once and after every unit it uses.
#include "startup/Units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(StartUpOrder, EveryUnitComesOnceAfterTheUnitsItUses) {
  for (const rtl::TUnitLayer* layer : rtl::ComposeLayers(startup::AppUnits())) {
    SCOPED_TRACE(std::string("layer ") + layer->name);
    std::set<std::string> before;
    for (const rtl::TUnitEntry* unit : rtl::ComposeUnits(*layer)) {
      std::istringstream uses(unit->uses);
      for (std::string used; uses >> used;)
        EXPECT_TRUE(before.count(used)) << unit->name << " uses " << used << ", not before it";
      EXPECT_TRUE(before.insert(unit->name).second) << unit->name << " comes twice";
    }
  }
}

}  // namespace
