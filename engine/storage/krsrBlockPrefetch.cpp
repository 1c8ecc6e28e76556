#include "engine/storage/krsrBlockPrefetch.h"

#include <algorithm>
#include <cstddef>

#include "engine/storage/krsrBufferManager.h"

namespace kr {

namespace {

constexpr size_t kLine = 64;

void PrefetchLines(const void* start, size_t length) {
  const auto* p = static_cast<const uint8_t*>(start);
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(kLine - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + (length ? length - 1 : 0);
  for (uintptr_t line = first; line <= last; line += kLine)
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
}

// The places of blocks in the lowest level of a file's block table (see TkrBaseFile), for
// one hold of the block cache's padlock. The blocks of one call mostly share the upper
// levels: the walk starts from the nodes it went through last where it can.
class TTableWalk {
 public:
  explicit TTableWalk(const TkrBaseFile& file) : file_(file) {}

  // The place of block n; null when no block of its range is cached.
  void* const* Entry(uint32_t n) {
    if ((n >> 8) != lowRange_) {
      lowRange_ = n >> 8;
      if ((n >> 16) != midRange_) {
        midRange_ = n >> 16;
        const TkrBlockTableNode* top = file_.BlockTable[n >> 24];
        mid_ = top ? static_cast<const TkrBlockTableNode*>(top->Entries[(n >> 16) & 255]) : nullptr;
      }
      low_ = mid_ ? static_cast<const TkrBlockTableNode*>(mid_->Entries[(n >> 8) & 255]) : nullptr;
    }
    return low_ ? &low_->Entries[n & 255] : nullptr;
  }

 private:
  const TkrBaseFile& file_;
  // No block number reaches these ranges.
  uint32_t lowRange_ = 0xFFFFFFFFu;
  uint32_t midRange_ = 0xFFFFFFFFu;
  const TkrBlockTableNode* mid_ = nullptr;
  const TkrBlockTableNode* low_ = nullptr;
};

void Warm(const TkrBaseFile& file, const TkrBlockPrefetch& item, void* const* entry) {
  if (item.Stage == kpsTable) {
    __builtin_prefetch(entry, 0, 3);
    return;
  }
  const auto* block = static_cast<const TkrReadOnlyBlock*>(*entry);
  if (!block) return;
  if (item.Stage == kpsObject) {
    // The fields an access of a cached block reads come first, up to its list links.
    const auto* start = reinterpret_cast<const uint8_t*>(block);
    PrefetchLines(start,
                  static_cast<size_t>(reinterpret_cast<const uint8_t*>(&block->Links + 1) - start));
    return;
  }
  const TkrCacheBlock* image = block->CacheBlock.get();
  if (!image) return;
  if (item.Stage == kpsImage) {
    PrefetchLines(image, sizeof(TkrCacheBlock));
    // Where the bytes were at the last access they most likely still are: their lines come
    // in together with the image record's, their address translation with them.
    if (const uint8_t* hint = block->BytesHint) {
      __builtin_prefetch(hint, 0, 3);
      PrefetchLines(hint + item.Offset, item.Length);
      if (file.UsableBytes > 0) __builtin_prefetch(hint + file.UsableBytes, 0, 3);
    }
    // The access moves the block to the front of its list, writing to both neighbours,
    // unless it is near the front already.
    const uint8_t state = block->ListState;
    if (state != 0 && state < 3 && (block->Parked || !file.BufferManager->NearFront(block))) {
      const TkrBlockObject::TLinks& links = block->Links[state];
      if (links.ListPrior) __builtin_prefetch(&links.ListPrior->Links[state], 1, 3);
      if (links.ListNext) __builtin_prefetch(&links.ListNext->Links[state], 1, 3);
    }
    return;
  }
  if (image->State != krCacheMapped || !image->Data) return;
  const uint8_t* header = image->Data;
  if (item.Stage == kpsBytes) {
    const uint32_t size = image->Size();
    __builtin_prefetch(header, 0, 3);
    if (item.Offset < size)
      PrefetchLines(header + item.Offset, std::min<uint32_t>(item.Length, size - item.Offset));
    // The reader checks the owner the block's trailer names, past its usable bytes: a line
    // of its own at the block's other end.
    if (file.UsableBytes < size) __builtin_prefetch(header + file.UsableBytes, 0, 3);
    return;
  }
  // The block's first line is read, not only prefetched: a prefetch whose page is not in
  // the processor's address translation may be dropped, and the read that checks the
  // block's header would wait for that translation and the line one after the other. The
  // step before prefetched it, so mostly the read finds it in the cache.
  asm volatile("" : : "r"(*reinterpret_cast<const volatile uint8_t*>(header + 4)));
}

}  // namespace

bool krPrefetchBlocks(TkrBaseFile& file, std::span<const TkrBlockPrefetch> items) {
  TkrBufferManager* manager = file.BufferManager;
  if (!manager || items.empty() || !manager->Padlock.TryLock(0)) return false;
  TTableWalk table(file);
  for (const TkrBlockPrefetch& item : items) {
    if (item.Block == 0) continue;
    if (void* const* entry = table.Entry(item.Block)) Warm(file, item, entry);
  }
  manager->Padlock.Unlock();
  return true;
}

}  // namespace kr
