/*
 * Checks that resources are found by type and name in any case, come back as the installed bytes
 * themselves and not a copy, and that a missing type and a missing name give different errors.
 */
#include "platform/os/Resources.h"

#include <gtest/gtest.h>

namespace {

TEST(Resources, FoundByTypeAndNameWithoutRegardToCase) {
  static const uint8_t first[] = {1, 2, 3};
  static const uint8_t second[] = {4};
  os::InstallResource("TESTDATA", "ONE", first);
  std::span<const uint8_t> bytes;
  ASSERT_TRUE(os::FindResourceBytes("testdata", "One", bytes));
  EXPECT_EQ(bytes.data(), first);
  EXPECT_EQ(bytes.size(), 3u);

  // bytes still refers to the array found above, so the empty check shows that a failed lookup
  // clears it.
  EXPECT_FALSE(os::FindResourceBytes("TESTDATA", "TWO", bytes));
  EXPECT_EQ(os::GetLastError(), os::ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(os::FindResourceBytes("OTHER", "ONE", bytes));
  EXPECT_EQ(os::GetLastError(), os::ERROR_RESOURCE_TYPE_NOT_FOUND);

  // Installing again replaces; removing makes it missing.
  os::InstallResource("testdata", "one", second);
  EXPECT_EQ(os::ResourceBytes("TESTDATA", "ONE").data(), second);
  os::RemoveResource("TestData", "One");
  try {
    os::ResourceBytes("TESTDATA", "ONE");
    ADD_FAILURE() << "no exception";
  } catch (const os::EResNotFound& e) {
    EXPECT_EQ(e.Message(), "Resource ONE not found");
  }
}

}  // namespace
