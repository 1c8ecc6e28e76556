// The block cache's memory: block images and their states, the budget, the resident and
// tracked lists, eviction and the statistics.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "engine/storage/krsrBufferManagerInternal.h"

#include <sys/mman.h>

#include <mutex>

#include "platform/os/Threads.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

using namespace cache;

std::atomic<const TkrLargeMemoryAllocator*> gkrLargeMemoryAllocator{nullptr};

alignas(4096) const uint8_t cache::kZeroBlock[krMaxBlockSize] = {};

// ---- Image memory -------------------------------------------------------------------------------

namespace {

// Page-aligned block images carved from arenas of 1 MiB mapped at once: one page per 4 KiB
// image, no header beside it, never zero-filled on reuse. Freed images go to a stack per size
// code and are reused, the most recently freed first. The arenas stay for the life of the
// process; the pages of freed images stay too, except those the cache gives back when it
// holds more freed images than its budget lets it fill again (see GiveBack).
class TImageArena {
 public:
  // An image of the size; zero tells whether its bytes are known to be zeros (one without
  // pages: never touched, or its pages given back, so the system faults in zeroed ones).
  uint8_t* Allocate(uint8_t sizeCode, bool& zero) {
    std::lock_guard<std::mutex> lock(mutex_);
    TFree& f = free_[sizeCode];
    if (f.images.empty()) Refill(sizeCode);
    uint8_t* image = f.images.back();
    f.images.pop_back();
    zero = f.images.size() < f.cold;
    f.cold = std::min(f.cold, f.images.size());
    return image;
  }
  void Release(uint8_t* image, uint8_t sizeCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_[sizeCode].images.push_back(image);
  }

  // The freed images that hold pages beyond the first keepBytes of them (the most recently
  // freed are kept) give their pages back to the system, once they are at least minBytes;
  // their addresses stay for reuse, where a new page is faulted in as in a new arena.
  void GiveBack(size_t keepBytes, size_t minBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t resident = 0;
    for (uint8_t code = 0; code <= krMaxFileBlockSizeCode; ++code)
      resident += (free_[code].images.size() - free_[code].cold) * krBlockSizeOfCode(code);
    if (resident < keepBytes + minBytes) return;
    size_t excess = resident - keepBytes;
    for (uint8_t code = krMaxFileBlockSizeCode + 1; code-- > 0 && excess > 0;) {
      TFree& f = free_[code];
      const size_t size = krBlockSizeOfCode(code);
      const size_t count = std::min(f.images.size() - f.cold, excess / size);
      if (count == 0) continue;
      // Those freed longest ago lie just above the images without pages: sorted by address,
      // adjacent ones go back in one call, and all join the images without pages.
      const auto first = f.images.begin() + static_cast<std::ptrdiff_t>(f.cold);
      const auto last = first + static_cast<std::ptrdiff_t>(count);
      std::sort(first, last);
      for (auto at = first; at != last;) {
        auto end = at + 1;
        while (end != last && *end == *(end - 1) + size) ++end;
        // Pages given back read as zeros when touched again; a failure leaves them where
        // they are, zeroed here, as an image without pages must read as zeros (Allocate).
        const size_t bytes = static_cast<size_t>(end - at) * size;
        if (madvise(*at, bytes, MADV_DONTNEED) != 0) std::memset(*at, 0, bytes);
        at = end;
      }
      f.cold += count;
      excess -= count * size;
    }
  }

 private:
  static constexpr size_t kArenaBytes = size_t{1} << 20;

  struct TFree {
    // The freed and the never used images; the first `cold` of them hold no pages (never
    // touched, or given back), the rest were freed after use.
    std::vector<uint8_t*> images;
    size_t cold = 0;
  };

  // Only when no image of the size is free: the new arena's images, none touched yet.
  void Refill(uint8_t sizeCode) {
    void* arena =
        mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (arena == MAP_FAILED) throw std::bad_alloc();
    const size_t size = krBlockSizeOfCode(sizeCode);
    TFree& f = free_[sizeCode];
    try {
      f.images.reserve(f.images.size() + kArenaBytes / size);
    } catch (...) {
      munmap(arena, kArenaBytes);
      throw;
    }
    for (size_t at = kArenaBytes; at >= size; at -= size)
      f.images.push_back(static_cast<uint8_t*>(arena) + at - size);
    f.cold = f.images.size();
  }

  std::mutex mutex_;
  TFree free_[krMaxFileBlockSizeCode + 1];
};

TImageArena& Arena() {
  static TImageArena* arena = new TImageArena();  // lives as long as the process
  return *arena;
}

}  // namespace

// ---- TkrCacheBlock ------------------------------------------------------------------------------

TkrCacheBlock::TkrCacheBlock(TkrBaseTempStorage* tempStore, uint8_t sizeCode,
                             TkrBlockObject* validate, const TkrLargeMemoryAllocator* largeMemory)
    : SizeCode(sizeCode), TempStore(tempStore), Validate(validate), largeMemory_(largeMemory) {
  RTL_ASSERT(kCacheUnit, sizeCode <= krMaxFileBlockSizeCode);
  AllocateMemory();
  try {
    MadeZero = Map();
  } catch (...) {
    FreeMemory();
    throw;
  }
  State = krCacheMapped;
}

TkrCacheBlock::~TkrCacheBlock() {
  if (TempHandle != krNoTempHandle && TempStore) {
    try {
      TempStore->Release(TempHandle, SizeCode);
    } catch (...) {
    }
  }
  if (State != krCacheSpilled) FreeMemory();
}

void TkrCacheBlock::DropStoredCopy() {
  if (TempHandle == krNoTempHandle || State == krCacheSpilled) return;
  const uint32_t handle = TempHandle;
  TempHandle = krNoTempHandle;
  TempStore->Release(handle, SizeCode);
}

void TkrCacheBlock::AllocateMemory() {
  if (largeMemory_) {
    MemoryHandle = largeMemory_->Allocate(Size());
    if (MemoryHandle == 0) throw std::bad_alloc();
  }
}

bool TkrCacheBlock::Map() {
  bool zero = false;
  if (largeMemory_) {
    Data = largeMemory_->Map(MemoryHandle, Size());
    if (!Data) throw std::bad_alloc();
  } else {
    Data = Arena().Allocate(SizeCode, zero);
  }
  return zero;
}

void TkrCacheBlock::Unmap() {
  RTL_ASSERT(kCacheUnit, largeMemory_ != nullptr);
  largeMemory_->Unmap(MemoryHandle, Data, Size());
  Data = nullptr;
}

void TkrCacheBlock::FreeMemory() {
  if (largeMemory_) {
    if (Data) largeMemory_->Unmap(MemoryHandle, Data, Size());
    if (MemoryHandle) largeMemory_->Release(MemoryHandle, Size());
    MemoryHandle = 0;
  } else if (Data) {
    Arena().Release(Data, SizeCode);
  }
  Data = nullptr;
}

void TkrCacheBlock::SetState(uint8_t newState) {
  if (newState == State) return;
  switch (newState) {
    case krCacheMapped:
      if (State == krCacheAllocated) {
        Map();
      } else {
        AllocateMemory();
        try {
          Map();
          // The stored copy stays: while nothing writes to the image, it can leave memory
          // again without a write.
          TempStore->Read(TempHandle, SizeCode, Data);
        } catch (...) {
          FreeMemory();
          throw;
        }
      }
      break;
    case krCacheAllocated:
      RTL_ASSERT(kCacheUnit, largeMemory_ != nullptr);
      if (State == krCacheSpilled) SetState(krCacheMapped);
      Unmap();
      break;
    default:
      if (State == krCacheAllocated) SetState(krCacheMapped);
      if (TempHandle != krNoTempHandle) {
        FreeMemory();
        break;
      }
      TempHandle = TempStore->Store(Data, SizeCode);
      FreeMemory();
      break;
  }
  State = newState;
}

void TkrCacheBlock::CopyFrom(const TkrCacheBlock& source) {
  RTL_ASSERT(kCacheUnit, State == krCacheMapped && source.SizeCode == SizeCode);
  DropStoredCopy();
  switch (source.State) {
    case krCacheMapped:
      std::memcpy(Data, source.Data, Size());
      break;
    case krCacheAllocated: {
      uint8_t* bytes = source.largeMemory_->Map(source.MemoryHandle, Size());
      if (!bytes) throw std::bad_alloc();
      std::memcpy(Data, bytes, Size());
      source.largeMemory_->Unmap(source.MemoryHandle, bytes, Size());
      break;
    }
    default:
      source.TempStore->Read(source.TempHandle, SizeCode, Data);
      break;
  }
}

// ---- Block versions ---------------------------------------------------------------------------

void TkrBlockObject::EnsureLoaded() {
  RTL_ASSERT(kCacheUnit, CacheBlock != nullptr);
  if (CacheBlock->State != krCacheMapped) CacheBlock->SetState(krCacheMapped);
  BufferManager->Touch(this, true);
}

void TkrReadOnlyBlock::VerifyData(const uint8_t* data) {
  if (File->HeaderFactory) File->HeaderFactory->VerifyBlock(data, BlockNumber);
}

void TkrReadOnlyBlock::EnsureLoaded() {
  BufferManager->LoadCommitted(this);
}

uint8_t* TkrReadOnlyBlock::BeginFileBlockWrite() {
  RTL_ASSERT(kCacheUnit, CacheBlock != nullptr);
  if (CacheBlock->State != krCacheMapped) {
    CacheBlock->SetState(krCacheMapped);
    BufferManager->Touch(this, false);
  }
  BufferManager->BlocksWritten.fetch_add(1, std::memory_order_relaxed);
  return CacheBlock->Data;
}

uint8_t* TkrReadOnlyBlock::BeginFileBlockLoad() {
  RTL_ASSERT(kCacheUnit, CacheBlock != nullptr && CacheBlock->State == krCacheMapped);
  return CacheBlock->Data;
}

void TkrReadOnlyBlock::EndFileBlockLoad() {
  BufferManager->BlocksRead.fetch_add(1, std::memory_order_relaxed);
}

void TkrReadOnlyBlock::DiscardFileBlock() {
  Dirty = false;
  // The committed bytes never reached the file: they are read again when needed. An image
  // someone still reads is retired and stays until they release it.
  if (CacheBlock) BufferManager->GiveUpMemory(this);
}

int32_t TkrReadOnlyBlock::UseCount() const {
  auto pins = [](const TkrBlockObject* v) {
    return v->CacheBlock ? v->CacheBlock->Pins.load() : 0;
  };
  int32_t count = pins(this);
  for (const TkrModifiedBlock* v = NewestVersion; v; v = v->OlderVersion) count += pins(v);
  for (const TkrBlockSnapShot* s = FirstSnapShot; s; s = s->Next) count += pins(s);
  return count;
}

int32_t TkrReadOnlyBlock::TryRelease() {
  if (Dirty || !CacheBlock || CacheBlock->Pinned()) return 0;
  TkrBufferManager* bm = BufferManager;
  const uint8_t state = CacheBlock->State;
  if (!File->InMemory() || IsNew) {
    if (state == krCacheAllocated || (state == krCacheMapped && !bm->hasAllocatedBudget_)) {
      bm->GiveUpMemory(this);
      bm->FreeBlockIfUnused(this);
      return 1;
    }
    if (state == krCacheSpilled) return 0;
  }
  return bm->Demote(this) ? 1 : 0;
}

int32_t TkrModifiedBlock::TryRelease() {
  if (!CacheBlock || CacheBlock->Pinned()) return 0;
  TkrBufferManager* bm = BufferManager;
  const uint8_t state = CacheBlock->State;
  if (this == Block->NewestVersion && (Block->File->Flags & krFileFlagNoFlushQueue) &&
      (state == krCacheAllocated || !bm->hasAllocatedBudget_)) {
    TkrBaseTransaction* t = Level->Transaction;
    if (t->CurrentLevel->Depth() == 0) {
      // A work file's changes are committed early rather than held in memory.
      bm->CommitLevel(t, nullptr, true);
      return 2;
    }
    t->CommitWriteThrough = true;
  }
  // Written early, the version takes its block's committed image (a block read back after
  // an earlier early write) out of memory with it, and the block may go too: the trim's
  // next entry may be that block, so it starts again from its list's end.
  // So does a run that took the versions of neighbouring blocks with it.
  const bool blockHadImage = Block->CacheBlock != nullptr;
  if (const uint32_t written = bm->WriteEarly(this, true))
    return blockHadImage || written > 1 ? 2 : 1;
  return bm->Demote(this) ? 1 : 0;
}

bool TkrModifiedBlock::CostlyToRelease() const {
  // An outer level's version under a newer one is read again only after a rollback; a
  // work file's changes are committed early instead.
  return CacheBlock && CacheBlock->TempHandle == krNoTempHandle && this == Block->NewestVersion &&
         !(Block->File->Flags & krFileFlagNoFlushQueue);
}

int32_t TkrBlockSnapShot::TryRelease() {
  if (!CacheBlock || CacheBlock->Pinned()) return 0;
  return BufferManager->Demote(this) ? 1 : 0;
}

// ---- TkrBufferManager: construction and budget
// ---------------------------------------------------

TkrBufferManager::TkrBufferManager(std::string_view tempStoragePath)
    : TempStoragePath(tempStoragePath), LargeMemory(gkrLargeMemoryAllocator.load()) {
  tempStorage_ = rtl::MakeOwned<TkrNullTempStorage>(TempStoragePath);
  SetMaxRAM(10);
}

TkrBufferManager::~TkrBufferManager() = default;

void TkrBufferManager::BeforeDestruction() {
  RTL_ASSERT(kCacheUnit, firstBlock_ == nullptr);
  {
    TLock lock(*this);
    SweepRetired();
    // An image still pinned now belongs to a reader that outlives the cache: it is kept
    // (a leak, never a free under the reader).
    for (std::unique_ptr<TkrCacheBlock>& image : retired_) (void)image.release();
    retired_.clear();
  }
  TkrObject::BeforeDestruction();
}

TkrBufferManager::TLock::TLock(TkrBufferManager& manager) : padlock_(manager.Padlock) {
  RTL_ASSERT(kCacheUnit, !padlock_.LockedByCurrentThread());
  padlock_.Lock();
}

void TkrBufferManager::AssertLocked() const {
  RTL_ASSERT(kCacheUnit, Padlock.LockedByCurrentThread());
}

uint32_t TkrBufferManager::MaxRAM() {
  TLock lock(*this);
  return maxRAM_;
}

std::unique_ptr<TkrCacheBlock> TkrBufferManager::NewImage(TkrBaseFile& file,
                                                          TkrBlockObject* owner) {
  AssertLocked();
  return std::make_unique<TkrCacheBlock>(TempStoreOf(&file), file.BlockSizeCode, owner,
                                         LargeMemory);
}

void TkrBufferManager::DisposeImage(std::unique_ptr<TkrCacheBlock> image) {
  AssertLocked();
  if (!image) return;
  if (image->Pinned()) {
    image->Validate = nullptr;
    retired_.push_back(std::move(image));
  }
}

void TkrBufferManager::SweepRetired() {
  AssertLocked();
  if (retired_.empty()) return;
  std::erase_if(retired_,
                [](const std::unique_ptr<TkrCacheBlock>& image) { return !image->Pinned(); });
}

void TkrBufferManager::SetMaxRAM(uint32_t megabytes) {
  TLock lock(*this);
  int64_t maxRAM = megabytes;
  if (!HasLargeMemory()) maxRAM = std::min<int64_t>(maxRAM, 1536);
  os::MEMORYSTATUSEX status;
  if (os::GlobalMemoryStatusEx(status)) {
    const int64_t totalMB = static_cast<int64_t>(status.ullTotalPhys >> 20);
    if (HasLargeMemory()) {
      maxRAM = std::min<int64_t>(maxRAM, (totalMB - 512) * 9 / 10);
      if (maxRAM < 1)
        throw EkrServerException(krErrOutOfMemory, "Not enough memory for AWE support.");
    } else {
      maxRAM = std::min<int64_t>(maxRAM, totalMB * 8 / 10);
    }
  }
  maxRAM_ = static_cast<uint32_t>(std::max<int64_t>(maxRAM, 0));
  const int64_t mapped = std::min<int64_t>(maxRAM_, HasLargeMemory() ? 384 : 1536);
  available_[krCacheMapped][0] = available_[krCacheMapped][1] = mapped * 128;
  available_[krCacheAllocated][0] = available_[krCacheAllocated][1] = (maxRAM_ - mapped) * 128;
  hasAllocatedBudget_ = maxRAM_ - mapped > 0;
  // A version parked for want of room may now have another way out.
  UnparkAll();
}

void TkrBufferManager::SetTempStorageSize(uint64_t size) {
  TLock lock(*this);
  // Images already spilled keep their storage alive until the cache goes.
  retiredStorages_.push_back(std::move(tempStorage_));
  tempStorage_ = rtl::MakeOwned<TkrNullTempStorage>(TempStoragePath);
  const TkrTempStorageClass cls = gkrTempStorageClass.load();
  if (size > 0 && cls) {
    tempStorage_ = cls->Create(TempStoragePath);
    tempStorage_->SetLimit(size << 20);
  }
}

uint64_t TkrBufferManager::SpareMemory() {
  os::MEMORYSTATUSEX status;
  if (!os::GlobalMemoryStatusEx(status)) return 0;
  int64_t mappedFree, allFree;
  {
    TLock lock(*this);
    const int64_t mappedBudget = available_[2][0] + available_[2][1];
    const int64_t mappedUsed = used_[2][0] + used_[2][1];
    const int64_t allocatedBudget = available_[1][0] + available_[1][1];
    const int64_t allocatedUsed = used_[1][0] + used_[1][1];
    mappedFree = (mappedBudget - mappedUsed) << krCacheUnitShift;
    allFree = (mappedBudget - mappedUsed + allocatedBudget - allocatedUsed) << krCacheUnitShift;
  }
  const int64_t virtualSpare =
      static_cast<int64_t>(status.ullAvailVirtual) - mappedFree - (int64_t{256} << 20);
  const int64_t physicalSpare =
      static_cast<int64_t>(status.ullAvailPhys) - allFree - (int64_t{32} << 20);
  return static_cast<uint64_t>(std::max<int64_t>(
      0, std::min(std::max<int64_t>(0, virtualSpare), std::max<int64_t>(0, physicalSpare))));
}

bool TkrBufferManager::TempStorageActive() {
  TLock lock(*this);
  return tempStorage_->IsActive();
}

std::pair<TkrBaseTempStorage*, uint32_t> TkrBufferManager::StoreImage(const void* data,
                                                                      uint8_t sizeCode) {
  TLock lock(*this);
  TkrBaseTempStorage* storage = tempStorage_.get();
  if (!storage->IsActive() || !storage->HasRoomFor(sizeCode)) return {nullptr, 0};
  return {storage, storage->Store(data, sizeCode)};
}

void TkrBufferManager::ReadImage(TkrBaseTempStorage* storage, uint32_t handle, uint8_t sizeCode,
                                 void* buffer) {
  TLock lock(*this);
  storage->Read(handle, sizeCode, buffer);
}

void TkrBufferManager::ReleaseImage(TkrBaseTempStorage* storage, uint32_t handle,
                                    uint8_t sizeCode) {
  TLock lock(*this);
  storage->Release(handle, sizeCode);
}

TkrBaseTempStorage* TkrBufferManager::TempStoreOf(TkrBaseFile* file) {
  return file && file->TempStorage ? file->TempStorage : tempStorage_.get();
}

// ---- Invariants ---------------------------------------------------------------------------------

void TkrBufferManager::CheckInvariants() {
  TLock lock(*this);
  CheckInvariantsLocked();
}

int32_t TkrBufferManager::RunningSnapshotID(const TkrBaseTransaction* transaction) const {
  AssertLocked();
  const auto found = std::find(snapshots_.begin(), snapshots_.end(), transaction);
  return found == snapshots_.end() || !transaction
             ? -1
             : static_cast<int32_t>(found - snapshots_.begin());
}

void TkrBufferManager::CheckInvariantsLocked() {
  AssertLocked();
  auto check = [](bool ok, const char* what) {
    if (!ok) rtl::AssertFailed(kCacheUnit, what, __LINE__);
  };
  // Every list is linked both ways and its units add up to its counter (the resident and
  // parked lists together).
  for (int s = krCacheAllocated; s <= krCacheMapped; ++s)
    for (int kind = 0; kind < 2; ++kind) {
      int64_t units = 0;
      for (const bool parked : {false, true}) {
        const TList& list = (parked ? parked_ : resident_)[s][kind];
        size_t count = 0;
        const TkrBlockObject* prior = nullptr;
        for (const TkrBlockObject* v = list.MostRecent; v; v = v->Links[s].ListNext) {
          ++count;
          check(v->Links[s].ListPrior == prior, "resident list links");
          check(v->ListState == s && v->Frequent == (kind == 1) && v->Parked == parked,
                "resident list membership");
          check(v->MemoryState() == s, "resident list state");
          units += UnitsOf(v->ListSizeCode);
          prior = v;
        }
        check(list.LeastRecent == prior, "resident list end");
        check(count == list.Count, "resident list count");
      }
      check(units == used_[s][kind], "used units");
      units = 0;
      size_t count = 0;
      const TkrBlockObject* prior = nullptr;
      for (const TkrBlockObject* v = trackedList_[s][kind].MostRecent; v;
           v = v->Links[s].ListNext) {
        check(v->Links[s].ListPrior == prior, "tracked list links");
        check((v->TrackedStates & (1u << s)) != 0, "tracked list membership");
        ++count;
        units += UnitsOf(v->ListSizeCode);
        prior = v;
      }
      check(trackedList_[s][kind].LeastRecent == prior, "tracked list end");
      check(count == trackedList_[s][kind].Count, "tracked list count");
      check(units == tracked_[s][kind], "tracked units");
    }
  // Every committed block is where its file's table says, its versions belong to its
  // transaction, and a pinned image is mapped.
  auto checkImage = [&](const TkrBlockObject* v) {
    if (!v->CacheBlock) return;
    check(v->CacheBlock->Pins.load() >= 0, "image pins");
    if (v->CacheBlock->Pinned())
      check(v->CacheBlock->State == krCacheMapped, "pinned image mapped");
    check(v->ListState == v->MemoryState(), "version listed by its memory state");
  };
  int64_t blocks = 0;
  // The snapshot links of each file's cached blocks, against its count.
  std::map<const TkrBaseFile*, uint32_t> fileLinks;
  for (TkrReadOnlyBlock* b = firstBlock_; b; b = b->ManagerNext) {
    ++blocks;
    check(FindBlock(*b->File, b->BlockNumber) == b, "block table entry");
    checkImage(b);
    check((b->NewestVersion != nullptr) == (b->Transaction != nullptr), "versions and transaction");
    check(!b->Transaction || b->File->OwningTransaction == b->Transaction,
          "a changed block's file in its transaction");
    uint32_t& links = fileLinks[b->File];
    for (const TkrModifiedBlock* v = b->NewestVersion; v; v = v->OlderVersion) {
      check(v->Block == b && v->Level->Transaction == b->Transaction, "version owner");
      check(!v->OlderVersion || v->OlderVersion->Level->Level < v->Level->Level, "version order");
      checkImage(v);
    }
    for (const TkrBlockSnapShot* s = b->FirstSnapShot; s; s = s->Next) {
      check(s->Block == b && s->UseCount > 0, "snapshot links");
      checkImage(s);
    }
    // A snapshot link belongs to a running snapshot transaction, under that one's ID (the
    // transaction is looked up, never read through the link: it may be gone).
    for (const TkrBlockSnapShotLink* link = b->FirstSnapShotLink; link; link = link->BlockNext) {
      const int32_t id = RunningSnapshotID(link->Transaction);
      check(id >= 0 && static_cast<size_t>(id) < b->SnapShotLinks.size() &&
                b->SnapShotLinks[static_cast<size_t>(id)] == link,
            "block snapshot link of a running snapshot");
      ++links;
    }
    if (b->File->FirstCachedBlock == b)
      for (const TkrFileSnapShotLink* link = b->File->FirstSnapShotLink; link;
           link = link->FileNext)
        check(RunningSnapshotID(link->Transaction) >= 0,
              "file snapshot link of a running snapshot");
  }
  check(blocks == blockCount_, "block count");
  for (const auto& [file, links] : fileLinks)
    check(file->BlockSnapShotLinks == links, "a file's count of block snapshot links");
  for (const std::unique_ptr<TkrCacheBlock>& image : retired_)
    check(image->Validate == nullptr && image->State == krCacheMapped, "retired image");
}

void TkrBufferManager::ChargeMemory(int64_t bytes) {
  TLock lock(*this);
  chargedBytes_ += bytes;
  if (bytes <= 0) return;
  EvictLocked(false);
  GiveBackImagePages();
}

void TkrBufferManager::GiveBackImagePages() {
  AssertLocked();
  if (HasLargeMemory()) return;
  // The images that the budget lets the cache add to those it holds, beside its block
  // objects; freed images beyond them would keep their pages only to wait for the block
  // objects to shrink. Some are kept above that, so that the calls stay few.
  constexpr size_t kSpareBytes = size_t{1} << 20;
  const int64_t room = available_[krCacheMapped][0] + available_[krCacheMapped][1] -
                       used_[krCacheMapped][0] - used_[krCacheMapped][1] - BookkeepingUnits();
  const size_t roomBytes = static_cast<size_t>(std::max<int64_t>(room, 0)) << krCacheUnitShift;
  Arena().GiveBack(roomBytes + kSpareBytes, kSpareBytes);
}

// ---- Lists
// ---------------------------------------------------------------------------------------

void TkrBufferManager::Untrack(TkrBlockObject* v) {
  AssertLocked();
  if (v->ListState != 0) {
    ListRemove(ListOf(v, v->ListState), v, v->ListState);
    used_[v->ListState][v->Frequent] -= UnitsOf(v->ListSizeCode);
    v->ListState = 0;
    v->Parked = false;
  }
  for (int s = 1; s <= 2; ++s)
    if (v->TrackedStates & (1u << s)) {
      const int kind = (v->TrackedFrequent >> s) & 1;
      ListRemove(trackedList_[s][kind], v, s);
      tracked_[s][kind] -= UnitsOf(v->ListSizeCode);
      v->TrackedStates &= static_cast<uint8_t>(~(1u << s));
    }
  v->Frequent = false;
}

void TkrBufferManager::Touch(TkrBlockObject* v, bool access) {
  AssertLocked();
  if (access) v->Rounds = 0;
  const uint8_t newState = std::min<uint8_t>(v->MemoryState(), krCacheMapped);
  const bool newFrequent = v->Hits[newState] == kFrequentThreshold;
  const uint8_t listState = std::min<uint8_t>(v->ListState, krCacheMapped);
  if (newState == listState && newFrequent == v->Frequent && listState != 0 && !v->Parked) {
    // Moving it to the front would only reorder the most recent quarter of its list, and
    // would write to its neighbours, a cache miss each when the accesses are scattered over
    // a large cache.
    if (NearFront(v)) {
      if (access && listState == krCacheMapped &&
          resident_[listState][v->Frequent].MostRecent != v) {
        v->Hits[listState] = SaturatedIncrement(v->Hits[listState]);
        ++counters_[v->Frequent ? kccHitFrequently : kccHitRecently];
      }
      return;
    }
  }
  if (listState != 0) {
    ListRemove(ListOf(v, listState), v, listState);
    v->Parked = false;
  }
  if (newState != 0 && (v->TrackedStates & (1u << newState))) {
    const int kind = (v->TrackedFrequent >> newState) & 1;
    ListRemove(trackedList_[newState][kind], v, newState);
    tracked_[newState][kind] -= UnitsOf(v->ListSizeCode);
    v->TrackedStates &= static_cast<uint8_t>(~(1u << newState));
  }
  if (newState != listState || newFrequent != v->Frequent) {
    if (listState != 0) used_[listState][v->Frequent] -= UnitsOf(v->ListSizeCode);
    if (v->CacheBlock) v->ListSizeCode = v->CacheBlock->SizeCode;
    if (newState != 0) used_[newState][newFrequent] += UnitsOf(v->ListSizeCode);
  }
  if (access) {
    if (newState > listState) {
      const int64_t share = available_[newState][1] / 500;
      if (available_[newState][1] > share) {
        available_[newState][1] -= share;
        available_[newState][0] += share;
      }
    }
    if (newState == krCacheMapped) {
      v->Hits[listState] = SaturatedIncrement(v->Hits[listState]);
      static constexpr TkrCacheCounter kHits[3][2] = {
          {kccMissRecently, kccMissFrequently},
          {kccHitAllocatedRecently, kccHitAllocatedFrequently},
          {kccHitRecently, kccHitFrequently}};
      ++counters_[kHits[listState][v->Frequent]];
    } else if (newState < listState) {
      ++counters_[listState == krCacheMapped
                      ? (v->Frequent ? kccEvictionFrequently : kccEvictionRecently)
                      : (v->Frequent ? kccEvictionAllocatedFrequently
                                     : kccEvictionAllocatedRecently)];
    }
  }
  if (newState < listState && v->Hits[listState] > 0) {
    // Remembered without memory: its hits of that state count when it comes back.
    v->Frequent = v->Hits[listState] > kFrequentThreshold;
    const int kind = v->Frequent ? 1 : 0;
    if (!(v->TrackedStates & (1u << listState))) {
      ListPushFront(trackedList_[listState][kind], v, listState);
      tracked_[listState][kind] += UnitsOf(v->ListSizeCode);
      v->TrackedStates |= static_cast<uint8_t>(1u << listState);
      v->TrackedFrequent =
          static_cast<uint8_t>((v->TrackedFrequent & ~(1u << listState)) | (kind << listState));
    }
  }
  v->ListState = newState;
  v->Frequent = newFrequent;
  if (newState != 0) ListPushFront(resident_[newState][newFrequent], v, newState);
}

void TkrBufferManager::GiveUpMemory(TkrBlockObject* v) {
  AssertLocked();
  DisposeImage(std::move(v->CacheBlock));
  Touch(v, false);
}

// The rounds through its list the trim gives a version whose release costs a write (see
// CostlyToRelease) before it releases it.
constexpr uint8_t kCostlyRounds = 1;

bool TkrBufferManager::EarlyWritable(TkrModifiedBlock* v) {
  TkrReadOnlyBlock* b = v->Block;
  TkrBaseFile& file = *b->File;
  TkrBaseTransaction* t = v->Level->Transaction;
  // Only a block no one else can see: past the committed end (appended by this transaction,
  // or written early before and read back, its committed image then being those bytes),
  // one version on the outermost level, no reader holding it. What lies there has no
  // committed bytes to protect: a rollback journal needs no image of it (the committed
  // header does not count it); a journal of after images does, so then it stays.
  // The version must be the block's only one: an outer level's version under a nested
  // level's newer one is not what the transaction reads, and the block cannot leave the
  // transaction while that newer one lives. A replicated file's blocks go out through the
  // commit only, where the replication log sees each one.
  if (file.InMemory() || file.NeedsRecovery || !file.IsOpen() || b->Dirty ||
      (file.Flags & krFileFlagReplicate) || (b->CacheBlock && b->CacheBlock->Pinned()) ||
      b->BlockNumber == 0 || b->BlockNumber < file.CommittedBlockCount || b->FirstSnapShot ||
      b->NewestVersion != v || v->OlderVersion || v->Level->Level != 0 || v->Empty ||
      !v->CacheBlock || v->CacheBlock->Pinned() || t->IsSnapshot())
    return false;
  return !t->Journal ||
         static_cast<const TkrJournalEngineClassInfo*>(t->Journal->ClassType())->JournalKind() == 2;
}

uint32_t TkrBufferManager::WriteEarly(TkrModifiedBlock* v, bool withNeighbours) {
  AssertLocked();
  if (!EarlyWritable(v)) return 0;
  TkrReadOnlyBlock* b = v->Block;
  TkrBaseFile& file = *b->File;
  if (b->CacheBlock) GiveUpMemory(b);
  if (v->CacheBlock->State != krCacheMapped) v->CacheBlock->SetState(krCacheMapped);
  const uint32_t size = file.BlockSize();
  // The run: the version and, with neighbours, those of the blocks on either side that
  // could go now, are in memory and are as cold as the one the trim met (it passed them
  // over once since their last access). A block still being filled stays.
  constexpr uint32_t kMaxRun = 32;
  TkrModifiedBlock* run[2 * kMaxRun];  // v at kMaxRun, the others around it
  const uint32_t most = withNeighbours ? std::min(kMaxRun, krMaxBlockSize / size) : 1;
  auto neighbour = [&](uint32_t n) -> TkrModifiedBlock* {
    TkrReadOnlyBlock* nb = FindBlock(file, n);
    TkrModifiedBlock* nv = nb ? nb->NewestVersion : nullptr;
    return nv && nv->CacheBlock && nv->CacheBlock->State == krCacheMapped &&
                   nv->Rounds >= kCostlyRounds && EarlyWritable(nv)
               ? nv
               : nullptr;
  };
  uint32_t after = 0;
  while (1 + after < most && b->BlockNumber + after < UINT32_MAX) {
    TkrModifiedBlock* nv = neighbour(b->BlockNumber + after + 1);
    if (!nv) break;
    run[kMaxRun + 1 + after] = nv;
    ++after;
  }
  uint32_t before = 0;
  while (1 + after + before < most && b->BlockNumber - before > 1) {
    TkrModifiedBlock* nv = neighbour(b->BlockNumber - before - 1);
    if (!nv) break;
    run[kMaxRun - 1 - before] = nv;
    ++before;
  }
  run[kMaxRun] = v;
  const uint32_t count = 1 + before + after;
  TkrModifiedBlock** first = run + (kMaxRun - before);
  const uint8_t* images[kMaxRun];
  for (uint32_t i = 0; i < count; ++i) {
    images[i] = first[i]->CacheBlock->Data;
    if (file.HeaderFactory) file.HeaderFactory->VerifyBlock(images[i], b->BlockNumber - before + i);
  }
  file.WriteBlockRun(size, count, images,
                     static_cast<uint64_t>(b->BlockNumber - before) << file.BlockShift());
  BlocksWritten.fetch_add(count, std::memory_order_relaxed);
  // The commit makes them durable with the file's other blocks; a rollback or a crash leaves
  // them past the end the header counts, where they are never read (appended blocks start
  // empty).
  file.WroteEarly = true;
  for (uint32_t i = 0; i < count; ++i) {
    TkrModifiedBlock* w = first[i];
    TkrReadOnlyBlock* wb = w->Block;
    if (wb->CacheBlock) GiveUpMemory(wb);
    FreeVersion(w);
    BlockLeaveTransaction(wb);
    FreeBlockIfUnused(wb);
  }
  return count;
}

void TkrBufferManager::DropEarlyBlocks(TkrBaseFile& file) {
  AssertLocked();
  if (!file.WroteEarly) return;
  file.WroteEarly = false;
  for (TkrReadOnlyBlock* b = file.FirstCachedBlock; b;) {
    TkrReadOnlyBlock* next = b->FileNext;
    if (b->BlockNumber >= file.CommittedBlockCount && b->BlockNumber != 0 && !b->Referenced() &&
        !b->Dirty && !b->FirstSnapShotLink)
      RemoveCommitted(b);
    b = next;
  }
}

bool TkrBufferManager::Demote(TkrBlockObject* v) {
  AssertLocked();
  if (v->CacheBlock && v->CacheBlock->Pinned()) return false;
  const uint8_t state = v->MemoryState();
  if (state == krCacheMapped && hasAllocatedBudget_) {
    v->CacheBlock->SetState(krCacheAllocated);
  } else if (state != krCacheSpilled && v->CacheBlock->TempStore &&
             v->CacheBlock->TempStore->IsActive()) {
    // A full storage takes nothing more: the version stays, as without a storage.
    if (v->CacheBlock->TempHandle == krNoTempHandle && !StorageHasRoom(*v->CacheBlock)) {
      refusedForRoom_ = true;
      return false;
    }
    try {
      v->CacheBlock->SetState(krCacheSpilled);
    } catch (const EkrBaseTempStorageException& e) {
      if (e.ErrorCode() != krErrTempStorageFull) throw;
      StorageFull(*v->CacheBlock);
      refusedForRoom_ = true;
      if (v->MemoryState() != state) Touch(v, false);
      return false;
    }
  } else {
    return false;
  }
  Touch(v, true);
  return true;
}

bool TkrBufferManager::StorageHasRoom(const TkrCacheBlock& image) {
  TkrBaseTempStorage* storage = image.TempStore;
  const uint64_t stamp = storage->RoomStamp();
  if (storage == fullStorage_ && stamp == fullStamp_ && (fullSizes_ >> image.SizeCode) & 1)
    return false;
  if (storage->HasRoomFor(image.SizeCode)) return true;
  StorageFull(image);
  return false;
}

void TkrBufferManager::StorageFull(const TkrCacheBlock& image) {
  TkrBaseTempStorage* storage = image.TempStore;
  const uint64_t stamp = storage->RoomStamp();
  if (storage != fullStorage_ || stamp != fullStamp_) {
    fullStorage_ = storage;
    fullStamp_ = stamp;
    fullSizes_ = 0;
  }
  fullSizes_ |= static_cast<uint8_t>(1u << image.SizeCode);
}

TkrBufferManager::TList& TkrBufferManager::ListOf(TkrBlockObject* v, uint8_t s) {
  return v->Parked ? parked_[s][v->Frequent] : resident_[s][v->Frequent];
}

void TkrBufferManager::Park(TkrBlockObject* v, uint8_t s, int kind) {
  TkrBaseTempStorage* storage = v->CacheBlock->TempStore;
  const uint64_t stamp = storage->RoomStamp();
  // One storage at one stamp: versions refused by another wait in their resident list.
  if (parkedStorage_ && (parkedStorage_ != storage || parkedStamp_ != stamp)) return;
  parkedStorage_ = storage;
  parkedStamp_ = stamp;
  ListRemove(resident_[s][kind], v, s);
  ListPushFront(parked_[s][kind], v, s);
  v->Parked = true;
}

void TkrBufferManager::UnparkAll() {
  for (int s = krCacheAllocated; s <= krCacheMapped; ++s)
    for (int kind = 0; kind < 2; ++kind) {
      TList& parked = parked_[s][kind];
      if (!parked.MostRecent) continue;
      for (TkrBlockObject* v = parked.MostRecent; v; v = v->Links[s].ListNext) v->Parked = false;
      // They were refused before anything now in the resident list: they are its oldest.
      TList& list = resident_[s][kind];
      if (list.LeastRecent)
        list.LeastRecent->Links[s].ListNext = parked.MostRecent;
      else
        list.MostRecent = parked.MostRecent;
      parked.MostRecent->Links[s].ListPrior = list.LeastRecent;
      list.LeastRecent = parked.LeastRecent;
      list.Count += parked.Count;
      parked.MostRecent = parked.LeastRecent = nullptr;
      parked.Count = 0;
    }
  parkedStorage_ = nullptr;
}

// ---- Eviction
// -------------------------------------------------------------------------------------

void TkrBufferManager::Evict(bool force) {
  TLock lock(*this);
  EvictLocked(force);
}

void TkrBufferManager::EvictLocked(bool force) {
  AssertLocked();
  // Images retired while pinned go as soon as their pins do; one a long-lived cursor keeps
  // pinned must not send every access down the whole trim below.
  SweepRetired();
  // The usual case after an access, told from the counters alone: nothing parked, every
  // state within its budget and the tracked lists within theirs (what each step below
  // would find before it does anything).
  if (!parkedStorage_ &&
      used_[krCacheMapped][0] + used_[krCacheMapped][1] + BookkeepingUnits() <=
          available_[krCacheMapped][0] + available_[krCacheMapped][1] &&
      used_[krCacheAllocated][0] + used_[krCacheAllocated][1] <=
          available_[krCacheAllocated][0] + available_[krCacheAllocated][1] &&
      TrackedWithinBudget())
    return;
  if (parkedStorage_ && parkedStorage_->RoomStamp() != parkedStamp_) UnparkAll();
  EvictState(krCacheMapped, force);
  EvictState(krCacheAllocated, force);
  TrimTracked();
}

int64_t TkrBufferManager::BookkeepingUnits() const {
  // Each object with the record of its image and the allocator's header of both, and the
  // memory users of the cache charged to it.
  constexpr int64_t kPerBlock = sizeof(TkrReadOnlyBlock) + sizeof(TkrCacheBlock) + 32;
  constexpr int64_t kPerVersion = sizeof(TkrModifiedBlock) + sizeof(TkrCacheBlock) + 32;
  const int64_t units = (blockCount_ * kPerBlock + versionCount_ * kPerVersion +
                         std::max<int64_t>(chargedBytes_, 0)) >>
                        krCacheUnitShift;
  return std::min(units, (available_[krCacheMapped][0] + available_[krCacheMapped][1]) / 2);
}

void TkrBufferManager::EvictState(uint8_t s, bool force) {
  AssertLocked();
  // The block objects live in ordinary memory: the mapped images share their budget with
  // them, each kind of list in proportion to the units it holds.
  auto bookkeeping = [&](int kind) -> int64_t {
    if (s != krCacheMapped) return 0;
    const int64_t units = BookkeepingUnits();
    const int64_t used = used_[s][0] + used_[s][1];
    return kind < 0 ? units : used > 0 ? (units * used_[s][kind] + used - 1) / used : 0;
  };
  auto overBudget = [&] {
    return used_[s][0] + used_[s][1] + bookkeeping(-1) > available_[s][0] + available_[s][1];
  };
  if (!overBudget()) return;
  uint64_t now = os::GetTickCount64();
  if (!force && trimMark_[s] != 0 && now - trimMark_[s] < 1000) return;
  bool released;
  do {
    now = os::GetTickCount64();
    const uint64_t start = now;
    trimMark_[s] = now == 0 ? 1 : now;
    released = false;
    bool stop = false;
    for (int kind = 0; kind < 2 && !stop; ++kind) {
      TkrBlockObject* v = resident_[s][kind].LeastRecent;
      while (v && used_[s][kind] + bookkeeping(kind) > available_[s][kind]) {
        TkrBlockObject* next = v->Links[s].ListPrior;
        if (v->Rounds < kCostlyRounds && v->CostlyToRelease() &&
            !(v->CacheBlock && v->CacheBlock->Pinned())) {
          // Another round from the front: what is cheap to drop goes before it.
          ++v->Rounds;
          ListRemove(resident_[s][kind], v, s);
          ListPushFront(resident_[s][kind], v, s);
          v = next;
          continue;
        }
        refusedForRoom_ = false;
        const int32_t result = v->TryRelease();
        if (result == 0 && refusedForRoom_ && v->WaitsForRoom() && v->ListState == s &&
            v->Frequent == (kind == 1)) {
          // Until its storage frees room the trim need not meet it again.
          Park(v, s, kind);
        } else if (result == 1) {
          trimMark_[s] = 0;
          released = true;
          if (!force && os::GetTickCount64() - start > 150) {
            stop = true;
            break;
          }
          if (!overBudget()) {
            stop = true;
            break;
          }
        } else if (result == 2) {
          // A commit or an early write changed the lists: the next entry may be gone.
          trimMark_[s] = 0;
          released = true;
          if (!force) stop = true;
          break;
        }
        v = next;
      }
    }
    if (stop && !force) return;
  } while (released && overBudget());
}

bool TkrBufferManager::TrackedWithinBudget() const {
  return tracked_[2][0] <= available_[2][1] && tracked_[2][1] <= available_[2][0] &&
         tracked_[1][0] <= available_[1][1] && tracked_[1][1] <= available_[1][0];
}

void TkrBufferManager::TrimTracked() {
  if (TrackedWithinBudget()) return;
  for (int s = krCacheMapped; s >= krCacheAllocated; --s)
    for (int kind = 0; kind < 2; ++kind) {
      TkrBlockObject* v = trackedList_[s][kind].LeastRecent;
      while (v && tracked_[s][kind] > available_[s][1 - kind]) {
        TkrBlockObject* prior = v->Links[s].ListPrior;
        ListRemove(trackedList_[s][kind], v, s);
        tracked_[s][kind] -= UnitsOf(v->ListSizeCode);
        v->TrackedStates &= static_cast<uint8_t>(~(1u << s));
        v->Hits[s] = 0;
        v = prior;
      }
    }
}

// ---- Statistics
// -----------------------------------------------------------------------------------

void TkrBufferManager::GetStatisticNames(rtl::TStringList& list) {
  StatisticNamesFor(HasLargeMemory(), list);
}

void TkrBufferManager::ClassStatisticNames(rtl::TStringList& list) {
  StatisticNamesFor(gkrLargeMemoryAllocator.load() != nullptr, list);
}

void TkrBufferManager::StatisticNamesFor(bool awe, rtl::TStringList& list) {
  const std::string m = awe ? " Mapped " : " ";
  if (awe) {
    list.Add("Block Cache Allocated Available(Recently / Frequently)");
    list.Add("Block Cache Allocated Used (Recently / Frequently)");
    list.Add("Block Cache Allocated Tracked (Recently / Frequently)");
  }
  list.Add("Block Cache" + m + "Available (Recently / Frequently)");
  list.Add("Block Cache" + m + "Used (Recently / Frequently)");
  list.Add("Block Cache" + m + "Tracked (Recently / Frequently)");
  list.Add("Block Cache Miss Recently Used");
  list.Add("Block Cache Miss Frequently Used");
  if (awe) {
    list.Add("Block Cache Hit Allocated Recently Used");
    list.Add("Block Cache Hit Allocated Frequently Used");
  }
  list.Add("Block Cache Hit" + m + "Recently Used");
  list.Add("Block Cache Hit" + m + "Frequently Used");
  list.Add("Block Cache Eviction" + m + "Recently Used");
  list.Add("Block Cache Eviction" + m + "Frequently Used");
  if (awe) {
    list.Add("Block Cache Eviction Allocated Recently Used");
    list.Add("Block Cache Eviction Allocated Frequently Used");
  }
  list.Add("Transaction Commit");
  list.Add("Transaction Commit Nested");
  list.Add("Transaction Rollback");
  list.Add("Transaction Rollback Nested");
  list.Add("Blocks Read");
  list.Add("Blocks Written");
  list.Add("Temporary Storage in use");
}

void TkrBufferManager::GetStatisticValues(rtl::TStringList& list) {
  TLock lock(*this);
  auto memory = [&](const int64_t values[2]) {
    list.Add(rtl::IntToStr((values[0] + values[1]) * 4) + " ( " + rtl::IntToStr(values[0] * 4) +
             " / " + rtl::IntToStr(values[1] * 4) + " ) kbyte");
  };
  auto counter = [&](uint64_t value) { list.Add(rtl::UIntToStr(value)); };
  const bool awe = HasLargeMemory();
  if (awe) {
    memory(available_[1]);
    memory(used_[1]);
    memory(tracked_[1]);
  }
  memory(available_[2]);
  memory(used_[2]);
  memory(tracked_[2]);
  counter(counters_[kccMissRecently]);
  counter(counters_[kccMissFrequently]);
  if (awe) {
    counter(counters_[kccHitAllocatedRecently]);
    counter(counters_[kccHitAllocatedFrequently]);
  }
  counter(counters_[kccHitRecently]);
  counter(counters_[kccHitFrequently]);
  counter(counters_[kccEvictionRecently]);
  counter(counters_[kccEvictionFrequently]);
  if (awe) {
    counter(counters_[kccEvictionAllocatedRecently]);
    counter(counters_[kccEvictionAllocatedFrequently]);
  }
  counter(counters_[kccTransactionCommit]);
  counter(counters_[kccTransactionCommitNested]);
  counter(counters_[kccTransactionRollback]);
  counter(counters_[kccTransactionRollbackNested]);
  counter(BlocksRead.load());
  counter(BlocksWritten.load());
  list.Add(rtl::UIntToStr(tempStorage_->InUse() / 1024) + " kbyte");
}

void TkrBufferManager::GetStatisticDefaults(rtl::TStringList& list) {
  StatisticDefaultsFor(HasLargeMemory(), list);
}

void TkrBufferManager::ClassStatisticDefaults(rtl::TStringList& list) {
  StatisticDefaultsFor(gkrLargeMemoryAllocator.load() != nullptr, list);
}

void TkrBufferManager::StatisticDefaultsFor(bool awe, rtl::TStringList& list) {
  const int memoryLines = awe ? 6 : 3;
  const int counters = awe ? 16 : 12;
  for (int i = 0; i < memoryLines; ++i) list.Add("0 ( 0 / 0 ) kbyte");
  for (int i = 0; i < counters; ++i) list.Add("0");
  list.Add("0 kbyte");
}

}  // namespace kr
