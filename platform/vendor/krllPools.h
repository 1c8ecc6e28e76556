// Pools: a thread-safe stack that keeps spare objects for reuse, and fixed-size memory
// pools for buffers that are taken and given back often (keys, records, list records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kr {

// A stack of owned objects shared by threads; used as an object pool: Pop a spare object
// (null when there is none, and the caller makes a new one), Push it back when done.
// Objects beyond maxCount are destroyed instead of kept. D destroys an object
// (rtl::TObjectDeleter for classes that rely on BeforeDestruction).
template <class T, class D = std::default_delete<T>>
class TkrThreadSafeStack {
 public:
  using TItem = std::unique_ptr<T, D>;

  explicit TkrThreadSafeStack(size_t maxCount = SIZE_MAX) : maxCount_(maxCount) {}
  TkrThreadSafeStack(const TkrThreadSafeStack&) = delete;
  TkrThreadSafeStack& operator=(const TkrThreadSafeStack&) = delete;

  void Push(TItem item) {
    if (!item) return;
    std::unique_lock lock(lock_);
    if (items_.size() >= maxCount_) {
      lock.unlock();
      item.reset();  // destroyed outside the lock
      return;
    }
    items_.push_back(std::move(item));
  }
  TItem Pop() {
    std::lock_guard lock(lock_);
    if (items_.empty()) return nullptr;
    TItem item = std::move(items_.back());
    items_.pop_back();
    return item;
  }
  size_t Count() const {
    std::lock_guard lock(lock_);
    return items_.size();
  }
  void Clear() {
    std::vector<TItem> old;
    {
      std::lock_guard lock(lock_);
      old.swap(items_);
    }
  }

 private:
  mutable std::mutex lock_;
  std::vector<TItem> items_;
  size_t maxCount_;
};

// Blocks of one size, 16-byte aligned, handed out and taken back under a lock. Memory is
// taken from the system in chunks and kept until the pool is destroyed. Giving back a
// block that the pool did not hand out, or one that is already back, raises
// EInvalidPointer ("Invalid pointer operation"); in sanitizer builds a block that is back
// in the pool cannot be touched unnoticed.
class TkrFixedMemoryPool {
 public:
  // blocksPerChunk 0: as many as fit in 64 KB (at least 8).
  explicit TkrFixedMemoryPool(size_t blockSize, size_t blocksPerChunk = 0);
  ~TkrFixedMemoryPool();
  TkrFixedMemoryPool(const TkrFixedMemoryPool&) = delete;
  TkrFixedMemoryPool& operator=(const TkrFixedMemoryPool&) = delete;

  // Never null: running out of memory raises std::bad_alloc.
  void* Alloc();
  // nullptr is ignored.
  void Free(void* block);

  size_t BlockSize() const { return blockSize_; }
  size_t InUse() const;
  size_t Capacity() const;

 private:
  struct TChunk {
    std::byte* memory = nullptr;
    std::vector<bool> used;
  };
  void AddChunk();

  size_t blockSize_;
  size_t stride_;
  size_t blocksPerChunk_;
  mutable std::mutex lock_;
  std::map<const std::byte*, TChunk> chunks_;  // by start address
  std::vector<std::byte*> free_;
  size_t inUse_ = 0;
};

// The process's shared pool for blocks of blockSize bytes (sizes within one 16-byte step
// share a pool). Pools live until the process ends.
TkrFixedMemoryPool& krMemoryPool(size_t blockSize);

}  // namespace kr
