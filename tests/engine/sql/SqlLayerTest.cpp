#include <gtest/gtest.h>

#include "engine/sql/sqlUnits.h"

namespace {

// The SQL layer starts over the server's layer.
TEST(SqlLayerTest, StartsOverTheServer) {
  EXPECT_STREQ(kr::SqlUnits().name, "sql");
}

}  // namespace
