// Sets of record reference numbers (add, union, intersection, difference, the visiting
// order) and the fixed-size item allocator of the row builder.
#include "engine/sql/query/krsqlRefNrSets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kr;

constexpr int64_t kBuckets = TkrSqlRefNrSet::kBucketCount;
constexpr int64_t kHigh = int64_t{1} << 32;

std::vector<int64_t> Numbers(const TkrSqlRefNrSet& set) {
  std::vector<int64_t> numbers;
  set.ForEach(
      &numbers,
      [](void* userData, void* data, int64_t refNr) {
        EXPECT_EQ(userData, nullptr);
        static_cast<std::vector<int64_t>*>(data)->push_back(refNr);
      },
      nullptr);
  return numbers;
}

void Fill(TkrSqlRefNrSet& set, const std::vector<int64_t>& numbers) {
  for (int64_t n : numbers) set.Add(n);
}

// Numbers that share a bucket, differ only in their high half, or repeat: each stays once.
TEST(RefNrSetTest, EachNumberIsKeptOnceWhateverBucketItShares) {
  TkrSqlRefNrSet set;
  Fill(set, {5, 5 + kBuckets, 5 + 2 * kBuckets, 7, 7 + kHigh, kHigh, 0, 5, 7 + kHigh, 0});
  // Bucket order; within a bucket the newest number first. 2^32 mod 16381 is 144.
  EXPECT_EQ(Numbers(set),
            (std::vector<int64_t>{0, 5 + 2 * kBuckets, 5 + kBuckets, 5, 7, kHigh, 7 + kHigh}));
  for (int64_t n : {int64_t{0}, 5 + kBuckets, 7 + kHigh, kHigh}) EXPECT_TRUE(set.Contains(n)) << n;
  for (int64_t n : {int64_t{1}, 6 + kBuckets, 5 + kHigh, 7 + 2 * kHigh, 3 * kBuckets})
    EXPECT_FALSE(set.Contains(n)) << n;
}

// The set operations of the full-text search, each on fresh sets.
TEST(RefNrSetTest, SetOperations) {
  enum TOp { kUnion, kIntersect, kDifference };
  struct TCase {
    const char* what;
    std::vector<int64_t> a, b;
    TOp op;
    std::set<int64_t> expected;
  };
  const int64_t c1 = 3, c2 = 3 + kBuckets, c3 = 3 + 2 * kBuckets;  // one chain
  const TCase cases[] = {
      {"difference", {1, 2, 3}, {1, 2}, kDifference, {3}},
      {"intersection", {1, 2, 3}, {2}, kIntersect, {2}},
      {"union", {1, 2}, {2, 3, kHigh + 1}, kUnion, {1, 2, 3, kHigh + 1}},
      {"neighbours in a chain both removed", {c1, c2, c3}, {c2, c3}, kDifference, {c1}},
      {"head and tail of a chain removed", {c1, c2, c3}, {c1, c3}, kDifference, {c2}},
      {"a chain kept only in its middle", {c1, c2, c3}, {c2}, kIntersect, {c2}},
      {"high halves kept apart", {1, 1 + kHigh}, {1 + kHigh}, kIntersect, {1 + kHigh}},
      {"against the empty set", {1, 2}, {}, kIntersect, {}},
      {"nothing removed", {1, 2}, {}, kDifference, {1, 2}},
      {"union into the empty set", {}, {4, 4 + kBuckets}, kUnion, {4, 4 + kBuckets}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TkrSqlRefNrSet a, b;
    Fill(a, c.a);
    Fill(b, c.b);
    if (c.op == kUnion)
      a.AddAll(b);
    else
      a.RemoveWhere(b, c.op == kDifference);
    const std::vector<int64_t> got = Numbers(a);
    EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), c.expected);
    EXPECT_EQ(got.size(), c.expected.size());
    for (int64_t n : c.a) EXPECT_EQ(a.Contains(n), c.expected.count(n) == 1) << n;
    // The other operand is left as it was.
    EXPECT_EQ(Numbers(b).size(), c.b.size());
  }
}

TEST(RefNrSetTest, ASetWithItselfAndClear) {
  TkrSqlRefNrSet set;
  Fill(set, {1, 2, 1 + kBuckets});
  set.AddAll(set);
  set.RemoveWhere(set, false);
  EXPECT_EQ(Numbers(set).size(), 3u);
  set.RemoveWhere(set, true);
  EXPECT_TRUE(Numbers(set).empty());
  Fill(set, {9});
  set.Clear();
  EXPECT_FALSE(set.Contains(9));
  EXPECT_EQ(set.Pool().BlockCount(), 0);
  set.Add(9);
  EXPECT_EQ(Numbers(set), std::vector<int64_t>{9});
}

// Nodes come from blocks of 1,024: the 1,025th from a second block; a removed node stays in
// the pool until the set is cleared.
TEST(RefNrSetTest, NodesComeFromBlocksOf1024) {
  TkrSqlRefNrSet set;
  for (int64_t n = 0; n < 1024; ++n) set.Add(n * 7);
  EXPECT_EQ(set.Pool().BlockCount(), 1);
  set.Add(0);  // present: no node taken
  EXPECT_EQ(set.Pool().BlockCount(), 1);
  set.Add(1);
  EXPECT_EQ(set.Pool().BlockCount(), 2);
  TkrSqlRefNrSet keep;
  keep.Add(1);
  set.RemoveWhere(keep, false);
  EXPECT_EQ(Numbers(set), std::vector<int64_t>{1});
  EXPECT_EQ(set.Pool().BlockCount(), 2);
  // Many numbers stay reachable across the blocks.
  TkrSqlRefNrSet big;
  for (int64_t n = 0; n < 50000; ++n) big.Add(n * 3 + kHigh);
  EXPECT_EQ(big.Pool().BlockCount(), (50000 + 1023) / 1024);
  EXPECT_EQ(Numbers(big).size(), 50000u);
  EXPECT_TRUE(big.Contains(49999 * 3 + kHigh));
  EXPECT_FALSE(big.Contains(49999 * 3));
}

// Item sizes are raised to divide the chunk, chunks are committed one at a time, and a
// used-up or unreserved manager answers null.
TEST(PoolManagerTest, ItemAndChunkSizes) {
  struct TCase {
    int32_t itemSize;
    int64_t count;
    int32_t expectedItem, expectedChunk;
  };
  const TCase cases[] = {
      {12, 1000, 16, 4096},  {16, 10, 16, 4096}, {4096, 3, 4096, 4096}, {4097, 2, 8192, 8192},
      {5000, 4, 8192, 8192}, {1, 100, 1, 4096},  {100, 7, 128, 4096},   {12288, 1, 12288, 12288},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.itemSize);
    TkrSqlPoolManager pool(c.itemSize, c.count);
    EXPECT_EQ(pool.ItemSize(), c.expectedItem);
    EXPECT_EQ(pool.ChunkSize(), c.expectedChunk);
    ASSERT_TRUE(pool.Reserved());
    EXPECT_EQ(pool.CommittedBytes(), 0);
    std::vector<uint8_t*> items;
    for (int64_t i = 0; i < c.count; ++i) {
      auto* item = static_cast<uint8_t*>(pool.Alloc());
      ASSERT_NE(item, nullptr) << i;
      // Items never straddle a chunk and may be written whole.
      const auto offset = static_cast<int64_t>(item - (items.empty() ? item : items[0]));
      EXPECT_EQ(offset, i * c.expectedItem);
      EXPECT_LE(offset % c.expectedChunk + c.expectedItem, c.expectedChunk);
      std::memset(item, static_cast<int>(i), static_cast<size_t>(c.itemSize));
      items.push_back(item);
    }
    EXPECT_EQ(pool.Alloc(), nullptr);
    EXPECT_EQ(pool.Alloc(), nullptr);
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(items[i][c.itemSize - 1], static_cast<uint8_t>(i));
  }
}

TEST(PoolManagerTest, CommitsAChunkAtATime) {
  TkrSqlPoolManager pool(12, 1000);
  ASSERT_NE(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.CommittedBytes(), 4096);
  for (int i = 1; i < 256; ++i) ASSERT_NE(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.CommittedBytes(), 4096);  // 256 items of 16 bytes fill the first chunk
  ASSERT_NE(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.CommittedBytes(), 8192);
}

TEST(PoolManagerTest, NothingReservedAnswersNull) {
  for (int64_t count : {int64_t{0}, int64_t{-1}, int64_t{1} << 62}) {
    SCOPED_TRACE(count);
    TkrSqlPoolManager pool(64, count);
    EXPECT_FALSE(pool.Reserved());
    EXPECT_EQ(pool.Alloc(), nullptr);
  }
}

// A large reservation costs no memory until items are taken.
TEST(PoolManagerTest, ALargeRangeIsOnlyReserved) {
  TkrSqlPoolManager pool(48, int64_t{1} << 28);  // 16 GiB of address space
  ASSERT_TRUE(pool.Reserved());
  EXPECT_EQ(pool.CommittedBytes(), 0);
  EXPECT_NE(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.CommittedBytes(), 4096);
}

}  // namespace
