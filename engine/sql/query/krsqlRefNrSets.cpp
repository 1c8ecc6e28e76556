/*
 * Holds sets of record numbers as chained hash buckets whose nodes come from a block pool, and
 * hands out fixed-size items from a range of address space that is made usable chunk by chunk. A
 * set owns its pool: removing numbers only unlinks nodes, and the memory goes with Clear or the
 * destructor. The item allocator tells of failure by a null result, while the node pool throws.
 */
#include "engine/sql/query/krsqlRefNrSets.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace kr {

// ---- Pool ----------------------------------------------------------------------------------

TkrSqlRefNrPool::~TkrSqlRefNrPool() {
  // The link to the previous block lies in the first word of the block itself, so it is read out
  // before the block is freed.
  while (blocks_) {
    uint8_t* previous = nullptr;
    std::memcpy(&previous, blocks_, sizeof previous);
    std::free(blocks_);
    blocks_ = previous;
  }
}

TkrSqlRefNrNode* TkrSqlRefNrPool::NewNode() {
  // The count starts at 1,024, so the very first call allocates. The new block is linked before
  // the pool changes, and a failed allocation leaves the pool as it was.
  if (used_ >= kNodesPerBlock) {
    auto* block = static_cast<uint8_t*>(std::malloc(kBlockBytes));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &blocks_, sizeof blocks_);
    blocks_ = block;
    used_ = 0;
    ++blockCount_;
  }
  // Node places follow the 8-byte link: the fourth node (used_ is 3) lies at offset 8 + 3 * 16 =
  // 56.
  auto* node = reinterpret_cast<TkrSqlRefNrNode*>(blocks_ + kBlockHeaderBytes +
                                                  static_cast<size_t>(used_) * 16);
  ++used_;
  return node;
}

// ---- Set -----------------------------------------------------------------------------------

TkrSqlRefNrSet::TkrSqlRefNrSet() : pool_(new TkrSqlRefNrPool) {}

TkrSqlRefNrSet::~TkrSqlRefNrSet() {
  delete pool_;
}

bool TkrSqlRefNrSet::Contains(int64_t refNr) const {
  for (const TkrSqlRefNrNode* n = buckets_[BucketOf(refNr)]; n; n = n->Next)
    if (n->RefNr == refNr) return true;
  return false;
}

// The search first keeps each number single in its chain. Numbers that differ by a multiple of
// 16,381 share one: 3 and 16,384 both fall in bucket 3.
void TkrSqlRefNrSet::Add(int64_t refNr) {
  if (Contains(refNr)) return;
  TkrSqlRefNrNode* node = pool_->NewNode();
  TkrSqlRefNrNode*& head = buckets_[BucketOf(refNr)];
  node->RefNr = refNr;
  node->Next = head;
  head = node;
}

void TkrSqlRefNrSet::AddAll(const TkrSqlRefNrSet& other) {
  if (&other == this) return;
  other.Visit([this](int64_t refNr) { Add(refNr); });
}

void TkrSqlRefNrSet::ForEach(void* data, TCallback callback, void* userData) const {
  Visit([&](int64_t refNr) { callback(userData, data, refNr); });
}

void TkrSqlRefNrSet::RemoveWhere(const TkrSqlRefNrSet& other, bool inOther) {
  if (&other == this) {
    // Every number is in the set itself: a difference empties it, an intersection keeps it.
    if (inOther) buckets_.fill(nullptr);
    return;
  }
  for (TkrSqlRefNrNode*& head : buckets_) {
    // Points at the link that leads to the current node, so the head needs no case of its own.
    // After an unlink it stays put and the next node is tested.
    TkrSqlRefNrNode** link = &head;
    while (TkrSqlRefNrNode* n = *link) {
      if (other.Contains(n->RefNr) == inOther)
        *link = n->Next;
      else
        link = &n->Next;
    }
  }
}

void TkrSqlRefNrSet::Clear() {
  // The new pool is made first: if that throws, the set still has its old nodes and pool.
  auto* fresh = new TkrSqlRefNrPool;
  delete pool_;
  pool_ = fresh;
  buckets_.fill(nullptr);
}

// ---- Pool manager --------------------------------------------------------------------------

TkrSqlPoolManager::TkrSqlPoolManager(int32_t itemSize, int64_t count) {
  if (count <= 0 || itemSize <= 0) return;
  // An item of 100 bytes keeps the 4,096-byte chunk and grows to 128; one of 5,000 gets a chunk of
  // 8,192 and fills it alone.
  itemSize_ = itemSize;
  while (chunkSize_ < itemSize_) chunkSize_ += 4096;
  while (chunkSize_ % itemSize_ != 0) ++itemSize_;
  // Checked by division, since the product of count and item size could itself overflow.
  if (count > std::numeric_limits<int64_t>::max() / itemSize_) return;
  const auto bytes = static_cast<size_t>(count * itemSize_);
  void* range =
      ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return;
  base_ = static_cast<uint8_t*>(range);
  committedEnd_ = base_;
  nextItem_ = base_;
  reservedEnd_ = base_ + bytes;
}

TkrSqlPoolManager::~TkrSqlPoolManager() {
  if (base_) ::munmap(base_, static_cast<size_t>(reservedEnd_ - base_));
}

void* TkrSqlPoolManager::Alloc() {
  if (!base_) return nullptr;
  // An item never straddles two chunks, so one chunk more is always enough.
  if (nextItem_ >= committedEnd_) {
    // The reserved range need not be a whole number of chunks: its last chunk is shorter.
    const auto left = static_cast<size_t>(reservedEnd_ - committedEnd_);
    if (left == 0) return nullptr;
    const size_t chunk = std::min(left, static_cast<size_t>(chunkSize_));
    if (::mprotect(committedEnd_, chunk, PROT_READ | PROT_WRITE) != 0) return nullptr;
    committedEnd_ += chunk;
  }
  // Stops an item that would reach past the reserved range; nothing is taken then, and later calls
  // fail too.
  if (nextItem_ + itemSize_ > reservedEnd_) return nullptr;
  void* item = nextItem_;
  nextItem_ += itemSize_;
  return item;
}

}  // namespace kr
