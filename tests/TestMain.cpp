// Test runner: runs the program's start-up list around all tests.
#include <gtest/gtest.h>

#include "startup/Units.h"

namespace {
class UnitsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { startup::InitializeUnits(); }
  void TearDown() override { startup::FinalizeUnits(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new UnitsEnvironment);
  return RUN_ALL_TESTS();
}
