#include "engine/client/clientUnits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kr {
namespace {

// The client's test program starts the server's layers and the dataset framework before
// the client's own units.
TEST(ClientUnitsTest, ClientLayerStartsOverServerAndDatasets) {
  std::vector<std::string> names;
  for (const rtl::TUnitLayer* layer : rtl::ComposeLayers(ClientUnits()))
    names.push_back(layer->name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "client");
  auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("server"), at("client"));
  EXPECT_LT(at("db"), at("client"));
}

}  // namespace
}  // namespace kr
