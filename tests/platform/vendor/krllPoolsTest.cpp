/*
 * Checks three ways of reusing memory: a pool of fixed-size blocks, shared pools looked up by
 * size, and a bounded stack of spare objects. Single-threaded steps pin down order, limits and
 * refused frees; then four threads work on one pool or stack, and the counts afterwards show
 * whether a block or object was lost or duplicated.
 */
#include "platform/vendor/krllPools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/rtl/System.h"

namespace {

using namespace kr;

TEST(krllPools, FixedPoolReusesBlocksAndRefusesForeignOnes) {
  TkrFixedMemoryPool pool(20, 4);
  EXPECT_EQ(pool.BlockSize(), 20u);
  std::vector<void*> blocks;
  for (int i = 0; i < 9; ++i) {
    void* b = pool.Alloc();
    // Blocks are aligned to 16 bytes although their size stays 20, so neighbours lie at least 32
    // bytes apart.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    std::memset(b, 0xAB, 20);
    blocks.push_back(b);
  }
  EXPECT_EQ(pool.InUse(), 9u);
  // The pool grows by 4 blocks at a time, so 9 blocks need three steps: 3 * 4 = 12.
  EXPECT_EQ(pool.Capacity(), 12u);
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), 9u);

  void* last = blocks.back();
  pool.Free(last);
  EXPECT_EQ(pool.Alloc(), last);  // the block given back is the next one out

  EXPECT_THROW(pool.Free(static_cast<char*>(blocks[0]) + 8), rtl::EInvalidPointer);
  int onStack = 0;
  EXPECT_THROW(pool.Free(&onStack), rtl::EInvalidPointer);
  pool.Free(blocks[1]);
  EXPECT_THROW(pool.Free(blocks[1]), rtl::EInvalidPointer);  // twice
  pool.Free(nullptr);
  // blocks[1] was already given back above. The final count of 0 also shows that the refused frees
  // did not change the count.
  for (void* b : blocks)
    if (b != blocks[1]) pool.Free(b);
  EXPECT_EQ(pool.InUse(), 0u);
}

TEST(krllPools, SharedPoolsBySizeServeManyThreads) {
  TkrFixedMemoryPool& a = krMemoryPool(30);
  // Sizes round up to a multiple of 16: 30 and 32 share the 32-byte pool, while 33 goes to 48.
  EXPECT_EQ(&a, &krMemoryPool(32));  // one 16-byte step
  EXPECT_NE(&a, &krMemoryPool(33));
  // The pool outlives this test and may already have blocks in use, so the end is compared with
  // this count, not with 0.
  const size_t before = a.InUse();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      std::vector<void*> mine;
      for (int k = 0; k < 2000; ++k) {
        mine.push_back(a.Alloc());
        // Frees 667 of the 2000 blocks along the way, so that allocations and frees from different
        // threads interleave.
        if (k % 3 == 0) {
          a.Free(mine.back());
          mine.pop_back();
        }
      }
      for (void* p : mine) a.Free(p);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.InUse(), before);
}

struct TCipher {
  explicit TCipher(int k) : key(k) {}
  int key;
};

TEST(krllPools, StackKeepsSpareObjectsUpToItsLimit) {
  TkrThreadSafeStack<TCipher> pool(2);
  EXPECT_EQ(pool.Pop(), nullptr);
  pool.Push(std::make_unique<TCipher>(1));
  pool.Push(std::make_unique<TCipher>(2));
  pool.Push(std::make_unique<TCipher>(3));  // beyond the limit: destroyed
  EXPECT_EQ(pool.Count(), 2u);
  EXPECT_EQ(pool.Pop()->key, 2);
  EXPECT_EQ(pool.Pop()->key, 1);
  EXPECT_EQ(pool.Pop(), nullptr);

  TkrThreadSafeStack<TCipher> shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 1000; ++k) {
        auto c = shared.Pop();
        if (!c) c = std::make_unique<TCipher>(t);
        shared.Push(std::move(c));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GE(shared.Count(), 1u);
  // A thread holds at most one object and creates one only when the stack is empty, so four
  // threads never need more than four.
  EXPECT_LE(shared.Count(), 4u);
  shared.Clear();
  EXPECT_EQ(shared.Count(), 0u);
}

}  // namespace
