/*
 * Hands out equal-sized blocks cut from larger chunks and takes them back for reuse. Free blocks
 * wait on the free_ stack, while chunks_, ordered by start address, and a used flag per block let
 * Free check a pointer before accepting it. A mutex guards this state, and AddChunk relies on
 * Alloc holding it. Chunks in a pool return to the heap only in its destructor.
 */
#include "platform/vendor/krllPools.h"

#include <new>

#include "platform/rtl/System.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer, touching a block that is not handed out is reported.
#define KR_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KR_POISON(p, n) ((void)(p), (void)(n))
#define KR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kr {

namespace {
constexpr size_t kAlignment = 16;
constexpr size_t kChunkBytes = 64 * 1024;

// Rounds up to a multiple of 16, which keeps every block aligned: 0 and 16 give 16, 17 gives 32.
size_t StrideOf(size_t blockSize) {
  const size_t size = blockSize ? blockSize : 1;
  return (size + kAlignment - 1) / kAlignment * kAlignment;
}
}  // namespace

TkrFixedMemoryPool::TkrFixedMemoryPool(size_t blockSize, size_t blocksPerChunk)
    : blockSize_(blockSize), stride_(StrideOf(blockSize)) {
  // By default a chunk is about 64 KiB but holds at least 8 blocks: a stride of 32 gives 2048, a
  // stride of 16384 gives 8 and not 4.
  blocksPerChunk_ = blocksPerChunk ? blocksPerChunk : std::max<size_t>(8, kChunkBytes / stride_);
}

TkrFixedMemoryPool::~TkrFixedMemoryPool() {
  for (auto& [start, chunk] : chunks_) {
    KR_UNPOISON(chunk.memory, stride_ * blocksPerChunk_);
    ::operator delete(chunk.memory, std::align_val_t(kAlignment));
  }
}

void TkrFixedMemoryPool::AddChunk() {
  auto* memory = static_cast<std::byte*>(
      ::operator new(stride_* blocksPerChunk_, std::align_val_t(kAlignment)));
  TChunk chunk;
  chunk.memory = memory;
  chunk.used.assign(blocksPerChunk_, false);
  try {
    free_.reserve((chunks_.size() + 1) * blocksPerChunk_);  // Free never allocates
    chunks_.emplace(memory, std::move(chunk));
  } catch (...) {
    ::operator delete(memory, std::align_val_t(kAlignment));
    throw;
  }
  // Handed out from the start of the chunk on.
  for (size_t i = blocksPerChunk_; i > 0; --i) free_.push_back(memory + (i - 1) * stride_);
  KR_POISON(memory, stride_ * blocksPerChunk_);
}

void* TkrFixedMemoryPool::Alloc() {
  std::lock_guard lock(lock_);
  if (free_.empty()) AddChunk();
  std::byte* block = free_.back();
  free_.pop_back();
  // upper_bound finds the first chunk that starts beyond the block, so the one before it contains
  // the block.
  auto it = std::prev(chunks_.upper_bound(block));
  it->second.used[static_cast<size_t>(block - it->first) / stride_] = true;
  ++inUse_;
  // Opens only the size asked for. With blocks of 20 bytes and a stride of 32, the last 12 stay
  // poisoned and reveal an overrun.
  KR_UNPOISON(block, blockSize_);
  return block;
}

void TkrFixedMemoryPool::Free(void* p) {
  if (!p) return;
  auto* block = static_cast<std::byte*>(p);
  std::lock_guard lock(lock_);
  auto it = chunks_.upper_bound(block);
  bool valid = it != chunks_.begin();
  size_t index = 0;
  if (valid) {
    --it;
    const size_t offset = static_cast<size_t>(block - it->first);
    index = offset / stride_;
    // Rejects a pointer into the middle of a block, one past the chunk's end and one already free,
    // before anything has changed.
    valid = offset % stride_ == 0 && index < blocksPerChunk_ && it->second.used[index];
  }
  if (!valid) throw rtl::EInvalidPointer("Invalid pointer operation");
  it->second.used[index] = false;
  free_.push_back(block);  // capacity reserved when the chunk was added
  --inUse_;
  KR_POISON(block, stride_);
}

size_t TkrFixedMemoryPool::InUse() const {
  std::lock_guard lock(lock_);
  return inUse_;
}

size_t TkrFixedMemoryPool::Capacity() const {
  std::lock_guard lock(lock_);
  return chunks_.size() * blocksPerChunk_;
}

TkrFixedMemoryPool& krMemoryPool(size_t blockSize) {
  struct TPools {
    std::mutex lock;
    std::map<size_t, std::unique_ptr<TkrFixedMemoryPool>> bySize;
  };
  // Never destroyed: blocks may come back while the process ends.
  static TPools* pools = new TPools;
  // Sizes that round alike share a pool: 20 and 30 both use the one for 32.
  const size_t stride = StrideOf(blockSize);
  std::lock_guard lock(pools->lock);
  std::unique_ptr<TkrFixedMemoryPool>& pool = pools->bySize[stride];
  if (!pool) pool = std::make_unique<TkrFixedMemoryPool>(stride);
  return *pool;
}

}  // namespace kr
