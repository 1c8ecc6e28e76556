#include "engine/storage/krseIndicesEngineSimple.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/engine/storage/krseIndexTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

std::vector<uint8_t> NewIndicesBlock() {
  std::vector<uint8_t> b(4096, 0xAA);
  krInitIndicesBlock(b.data());
  return b;
}

// Pins docs/formats/index-blocks.md.
TEST(IndicesBlock, NewBlockGoldenBytes) {
  const auto b = NewIndicesBlock();
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(b[i], 0xAA);  // the block header is not touched
  for (uint32_t i = 40; i < 1576; ++i) ASSERT_EQ(b[i], 0) << i;
  for (uint32_t i = 1576; i < 2600; ++i) ASSERT_EQ(b[i], 0xFF) << i;
  for (uint32_t i = 2600; i < 3624; ++i) ASSERT_EQ(b[i], 0) << i;
  for (uint32_t i = 3624; i < 4096; ++i) ASSERT_EQ(b[i], 0xAA) << i;
}

TEST(IndicesBlock, EntriesAndDrop) {
  auto b = NewIndicesBlock();
  krIndicesBlockIndexAdded(b.data(), 0, 10);
  krIndicesBlockIndexAdded(b.data(), 1, 20);
  krIndicesBlockIndexAdded(b.data(), 2, 30);
  krSetIndicesBlockEntry(b.data(), 1, {20, 7, 0x01020304, 3});
  krSetIndicesBlockEntry(b.data(), 2, {30, 9, 12, 1});
  // entry 1 as stored bytes
  EXPECT_EQ(b[40 + 2], 20);
  const uint8_t count[4] = {7, 0, 0, 0}, root[4] = {4, 3, 2, 1}, blocks[4] = {3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&b[552 + 4], count, 4), 0);
  EXPECT_EQ(std::memcmp(&b[1576 + 4], root, 4), 0);
  EXPECT_EQ(std::memcmp(&b[2600 + 4], blocks, 4), 0);
  // dropping index 0 of three moves 1 and 2 down and clears entry 2
  krIndicesBlockIndexDropped(b.data(), 0);
  auto e0 = krIndicesBlockEntry(b.data(), 0), e1 = krIndicesBlockEntry(b.data(), 1),
       e2 = krIndicesBlockEntry(b.data(), 2), last = krIndicesBlockEntry(b.data(), 255);
  EXPECT_EQ(e0.KeyLength, 20);
  EXPECT_EQ(e0.KeyCount, 7);
  EXPECT_EQ(e0.RootBlock, 0x01020304);
  EXPECT_EQ(e0.BlockCount, 3);
  EXPECT_EQ(e1.KeyLength, 30);
  EXPECT_EQ(e1.RootBlock, 12);
  EXPECT_EQ(e2.KeyLength, 0);
  EXPECT_EQ(e2.RootBlock, -1);
  EXPECT_EQ(last.RootBlock, -1);
  EXPECT_EQ(last.KeyLength, 0);
}

}  // namespace
