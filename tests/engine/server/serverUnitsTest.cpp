#include "engine/server/serverUnits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kr {
namespace {

// The server's test program starts the layers the server stands on, storage and mapping
// among them, each after the layers it uses.
TEST(ServerUnitsTest, ServerLayerStartsOverMappingAndStorage) {
  std::vector<std::string> names;
  for (const rtl::TUnitLayer* layer : rtl::ComposeLayers(ServerUnits()))
    names.push_back(layer->name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "server");
  auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("storage"), at("mapping"));
  EXPECT_LT(at("mapping"), at("server"));
}

}  // namespace
}  // namespace kr
