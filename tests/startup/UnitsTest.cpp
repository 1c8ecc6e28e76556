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

void CollectLayers(const rtl::TUnitLayer& layer, std::vector<const rtl::TUnitLayer*>& out) {
  if (std::find(out.begin(), out.end(), &layer) != out.end()) return;
  out.push_back(&layer);
  for (rtl::TUnitLayerFn below : layer.below) CollectLayers(below(), out);
}

TEST(StartUpOrder, EveryUnitComesOnceAfterTheUnitsItUses) {
  std::vector<const rtl::TUnitLayer*> layers;
  CollectLayers(startup::AppUnits(), layers);
  for (const rtl::TUnitLayer* layer : layers) {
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
