// Small memory structures of the row builder: a set of record reference numbers with the
// block pool its nodes come from, and a fixed-size item allocator over one reserved range of
// address space.
//
// The full-text search collects the reference numbers of each search word in sets, combines
// them (union, intersection, difference) and then reads the records of the final set. A set
// has a fixed number of chains and takes its nodes from blocks of 1,024, so adding a number
// costs no allocation of its own and the set never rehashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/vendor/krllObjects.h"

namespace kr {

// One number of a set: 16 bytes.
struct TkrSqlRefNrNode {
  int64_t RefNr;
  TkrSqlRefNrNode* Next;
};

// Hands out set nodes from blocks of 1,024; nodes are never given back one by one, the
// whole pool goes at once.
class TkrSqlRefNrPool {
 public:
  static constexpr int32_t kNodesPerBlock = 1024;
  // The link to the block before, its alignment, then the node places.
  static constexpr size_t kBlockHeaderBytes = 8;
  static constexpr size_t kBlockBytes = kBlockHeaderBytes + kNodesPerBlock * 16;

  TkrSqlRefNrPool() = default;
  ~TkrSqlRefNrPool();
  TkrSqlRefNrPool(const TkrSqlRefNrPool&) = delete;
  TkrSqlRefNrPool& operator=(const TkrSqlRefNrPool&) = delete;

  // An uninitialised node; a new block when the current one is used up (std::bad_alloc when
  // no memory is left).
  TkrSqlRefNrNode* NewNode();
  // Blocks allocated so far.
  int32_t BlockCount() const { return blockCount_; }

 private:
  uint8_t* blocks_ = nullptr;  // the newest block; its first word links the one before
  int32_t used_ = kNodesPerBlock;
  int32_t blockCount_ = 0;
};

static_assert(sizeof(TkrSqlRefNrNode) == 16, "a set node takes 16 bytes");

// A set of non-negative 64-bit record reference numbers. It carries its chain heads inline
// (16,381 pointers): engine code makes sets on the heap.
class TkrSqlRefNrSet {
 public:
  static constexpr int32_t kBucketCount = 16381;  // prime
  // Called for each number of ForEach.
  using TCallback = void (*)(void* userData, void* data, int64_t refNr);

  TkrSqlRefNrSet();
  ~TkrSqlRefNrSet();
  TkrSqlRefNrSet(const TkrSqlRefNrSet&) = delete;
  TkrSqlRefNrSet& operator=(const TkrSqlRefNrSet&) = delete;

  // Adds the number unless it is present.
  void Add(int64_t refNr);
  bool Contains(int64_t refNr) const;
  // Union: every number of Other.
  void AddAll(const TkrSqlRefNrSet& other);
  // Callback(UserData, Data, number) for every number: bucket 0 to the last, each chain from
  // its newest number to its oldest.
  void ForEach(void* data, TCallback callback, void* userData) const;
  // With InOther, removes every number Other contains (difference); without, every number
  // Other does not contain (intersection). The removed nodes stay in the pool.
  void RemoveWhere(const TkrSqlRefNrSet& other, bool inOther);
  // Frees the pool with every node and starts empty.
  void Clear();
  // The pool the nodes come from.
  const TkrSqlRefNrPool& Pool() const { return *pool_; }

  // Every number in ForEach order, for a range-for.
  template <class F>
  void Visit(F&& f) const {
    for (const TkrSqlRefNrNode* head : buckets_)
      for (const TkrSqlRefNrNode* n = head; n; n = n->Next) f(n->RefNr);
  }

 private:
  static size_t BucketOf(int64_t refNr) {
    return static_cast<size_t>(static_cast<uint64_t>(refNr) % kBucketCount);
  }

  std::array<TkrSqlRefNrNode*, kBucketCount> buckets_{};
  TkrSqlRefNrPool* pool_;
};

// Items of one size from one range of address space reserved at creation and committed a
// chunk at a time as items are taken. Items are never freed one by one; the range goes with
// the manager.
class TkrSqlPoolManager : public TkrObject {
  RTL_CLASS(TkrSqlPoolManager, TkrObject)
 public:
  // Room for Count items of ItemSize bytes. The item size grows until it divides the chunk
  // (ItemSize rounded up to a multiple of 4,096, at least 4,096), so that no item straddles
  // two chunks. Count 0, or a range that cannot be reserved, leaves a manager whose every
  // Alloc fails.
  TkrSqlPoolManager(int32_t itemSize, int64_t count);
  ~TkrSqlPoolManager() override;

  // The next free item, or null when the range is used up or the next chunk cannot be
  // committed.
  void* Alloc();

  int32_t ItemSize() const { return itemSize_; }
  int32_t ChunkSize() const { return chunkSize_; }
  // Bytes committed so far.
  int64_t CommittedBytes() const { return committedEnd_ - base_; }
  bool Reserved() const { return base_ != nullptr; }

 private:
  int32_t itemSize_ = 0;
  int32_t chunkSize_ = 4096;
  uint8_t* base_ = nullptr;
  uint8_t* committedEnd_ = nullptr;
  uint8_t* nextItem_ = nullptr;
  uint8_t* reservedEnd_ = nullptr;
};

}  // namespace kr
