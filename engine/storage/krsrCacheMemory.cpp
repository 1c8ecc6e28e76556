// The block cache's memory: block images and their states, the budget, the resident and
// tracked lists, eviction and the statistics.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/storage/krsrBufferManagerInternal.h"

#include "platform/os/Threads.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

using namespace cache;

std::atomic<const TkrLargeMemoryAllocator*> gkrLargeMemoryAllocator{nullptr};

alignas(4096) const uint8_t cache::kZeroBlock[krMaxBlockSize] = {};

// ---- TkrCacheBlock ------------------------------------------------------------------------------

TkrCacheBlock::TkrCacheBlock(TkrBaseTempStorage* tempStore, uint8_t sizeCode,
                             TkrBlockObject* validate, const TkrLargeMemoryAllocator* largeMemory)
    : TempStore(tempStore), SizeCode(sizeCode), Validate(validate), largeMemory_(largeMemory) {
  RTL_ASSERT(kUnit, sizeCode <= krMaxFileBlockSizeCode);
  AllocateMemory();
  try {
    Map();
  } catch (...) {
    FreeMemory();
    throw;
  }
  State = krCacheMapped;
}

TkrCacheBlock::~TkrCacheBlock() {
  if (State == krCacheSpilled) {
    if (TempHandle != krNoTempHandle && TempStore) {
      try {
        TempStore->Release(TempHandle, SizeCode);
      } catch (...) {
      }
    }
    return;
  }
  FreeMemory();
}

void TkrCacheBlock::AllocateMemory() {
  if (largeMemory_) {
    MemoryHandle = largeMemory_->Allocate(Size());
    if (MemoryHandle == 0) throw std::bad_alloc();
  }
}

void TkrCacheBlock::Map() {
  if (largeMemory_) {
    Data = largeMemory_->Map(MemoryHandle, Size());
    if (!Data) throw std::bad_alloc();
  } else {
    Data = static_cast<uint8_t*>(std::aligned_alloc(4096, Size()));
    if (!Data) throw std::bad_alloc();
  }
}

void TkrCacheBlock::Unmap() {
  RTL_ASSERT(kUnit, largeMemory_ != nullptr);
  largeMemory_->Unmap(MemoryHandle, Data, Size());
  Data = nullptr;
}

void TkrCacheBlock::FreeMemory() {
  if (largeMemory_) {
    if (Data) largeMemory_->Unmap(MemoryHandle, Data, Size());
    if (MemoryHandle) largeMemory_->Release(MemoryHandle, Size());
    MemoryHandle = 0;
  } else {
    std::free(Data);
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
          TempStore->Retrieve(TempHandle, SizeCode, Data);
        } catch (...) {
          FreeMemory();
          throw;
        }
        TempHandle = krNoTempHandle;
      }
      break;
    case krCacheAllocated:
      RTL_ASSERT(kUnit, largeMemory_ != nullptr);
      if (State == krCacheSpilled) SetState(krCacheMapped);
      Unmap();
      break;
    default:
      if (State == krCacheAllocated) SetState(krCacheMapped);
      TempHandle = TempStore->Store(Data, SizeCode);
      FreeMemory();
      break;
  }
  State = newState;
}

void TkrCacheBlock::CopyFrom(const TkrCacheBlock& source) {
  RTL_ASSERT(kUnit, State == krCacheMapped && source.SizeCode == SizeCode);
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
  RTL_ASSERT(kUnit, CacheBlock != nullptr);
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
  RTL_ASSERT(kUnit, CacheBlock != nullptr);
  if (CacheBlock->State != krCacheMapped) {
    CacheBlock->SetState(krCacheMapped);
    BufferManager->Touch(this, false);
  }
  BufferManager->BlocksWritten.fetch_add(1, std::memory_order_relaxed);
  return CacheBlock->Data;
}

uint8_t* TkrReadOnlyBlock::BeginFileBlockLoad() {
  RTL_ASSERT(kUnit, CacheBlock != nullptr && CacheBlock->State == krCacheMapped);
  return CacheBlock->Data;
}

void TkrReadOnlyBlock::EndFileBlockLoad() {
  BufferManager->BlocksRead.fetch_add(1, std::memory_order_relaxed);
}

void TkrReadOnlyBlock::DiscardFileBlock() {
  Dirty = false;
  // The committed bytes never reached the file: they are read again when needed. Bytes
  // someone still reads stay until the cache gives them up.
  if (UseCount.load() == 0 && CacheBlock) BufferManager->GiveUpMemory(this);
}

int32_t TkrReadOnlyBlock::TryRelease() {
  if (Dirty || UseCount.load() > 0 || !CacheBlock) return 0;
  TkrBufferManager* bm = BufferManager;
  const uint8_t state = CacheBlock->State;
  if (!File->InMemory() || IsNew) {
    if (state == krCacheAllocated || (state == krCacheMapped && !bm->HasAllocatedBudget)) {
      bm->GiveUpMemory(this);
      bm->FreeBlockIfUnused(this);
      return 1;
    }
    if (state == krCacheSpilled) return 0;
  }
  return bm->Demote(this) ? 1 : 0;
}

int32_t TkrModifiedBlock::TryRelease() {
  if (Block->UseCount.load() > 0 || !CacheBlock) return 0;
  TkrBufferManager* bm = BufferManager;
  const uint8_t state = CacheBlock->State;
  if (this == Block->NewestVersion && (Block->File->Flags & krFileFlagNoFlushQueue) &&
      (state == krCacheAllocated || !bm->HasAllocatedBudget)) {
    TkrBaseTransaction* t = Level->Transaction;
    if (t->CurrentLevel->Depth() == 0) {
      // A work file's changes are committed early rather than held in memory.
      bm->CommitLevel(t, nullptr, true);
      return 2;
    }
    t->CommitWriteThrough = true;
  }
  return bm->Demote(this) ? 1 : 0;
}

int32_t TkrBlockSnapShot::TryRelease() {
  if (Block->UseCount.load() > 0 || !CacheBlock) return 0;
  return BufferManager->Demote(this) ? 1 : 0;
}

// ---- TkrBufferManager: construction and budget
// ---------------------------------------------------

TkrBufferManager::TkrBufferManager(std::string_view tempStoragePath)
    : TempStoragePath(tempStoragePath), LargeMemory(gkrLargeMemoryAllocator.load()) {
  TempStorage = rtl::MakeOwned<TkrNullTempStorage>(TempStoragePath);
  SetMaxRAM(10);
}

TkrBufferManager::~TkrBufferManager() = default;

void TkrBufferManager::BeforeDestruction() {
  RTL_ASSERT(kUnit, FirstBlock == nullptr);
  TkrObject::BeforeDestruction();
}

void TkrBufferManager::SetMaxRAM(uint32_t megabytes) {
  TkrPadlockGuard guard(Padlock);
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
  MaxRAM = static_cast<uint32_t>(std::max<int64_t>(maxRAM, 0));
  const int64_t mapped = std::min<int64_t>(MaxRAM, HasLargeMemory() ? 384 : 1536);
  Available[krCacheMapped][0] = Available[krCacheMapped][1] = mapped * 128;
  Available[krCacheAllocated][0] = Available[krCacheAllocated][1] = (MaxRAM - mapped) * 128;
  HasAllocatedBudget = MaxRAM - mapped > 0;
}

void TkrBufferManager::SetTempStorageSize(uint64_t size) {
  TkrPadlockGuard guard(Padlock);
  // Images already spilled keep their storage alive until the cache goes.
  retiredStorages_.push_back(std::move(TempStorage));
  TempStorage = rtl::MakeOwned<TkrNullTempStorage>(TempStoragePath);
  const TkrTempStorageClass cls = gkrTempStorageClass.load();
  if (size > 0 && cls) TempStorage = cls->Create(TempStoragePath);
}

uint64_t TkrBufferManager::SpareMemory() {
  os::MEMORYSTATUSEX status;
  if (!os::GlobalMemoryStatusEx(status)) return 0;
  int64_t mappedFree, allFree;
  {
    TkrPadlockGuard guard(Padlock);
    const int64_t mappedBudget = Available[2][0] + Available[2][1];
    const int64_t mappedUsed = Used[2][0] + Used[2][1];
    const int64_t allocatedBudget = Available[1][0] + Available[1][1];
    const int64_t allocatedUsed = Used[1][0] + Used[1][1];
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

TkrBaseTempStorage* TkrBufferManager::TempStoreOf(TkrBaseFile* file) {
  return file && file->TempStorage ? file->TempStorage : TempStorage.get();
}

// ---- Lists
// ---------------------------------------------------------------------------------------

void TkrBufferManager::Untrack(TkrBlockObject* v) {
  if (v->ListState != 0) {
    ListRemove(Resident[v->ListState][v->Frequent], v, v->ListState);
    Used[v->ListState][v->Frequent] -= UnitsOf(v->ListSizeCode);
    v->ListState = 0;
  }
  for (int s = 1; s <= 2; ++s)
    if (v->TrackedStates & (1u << s)) {
      const int kind = (v->TrackedFrequent >> s) & 1;
      ListRemove(TrackedList[s][kind], v, s);
      Tracked[s][kind] -= UnitsOf(v->ListSizeCode);
      v->TrackedStates &= static_cast<uint8_t>(~(1u << s));
    }
  v->Frequent = false;
}

void TkrBufferManager::Touch(TkrBlockObject* v, bool access) {
  const uint8_t newState = std::min<uint8_t>(v->MemoryState(), krCacheMapped);
  const bool newFrequent = v->Hits[newState] == kFrequentThreshold;
  const uint8_t listState = std::min<uint8_t>(v->ListState, krCacheMapped);
  if (newState == listState && newFrequent == v->Frequent && listState != 0 &&
      Resident[listState][v->Frequent].MostRecent == v)
    return;
  if (listState != 0) ListRemove(Resident[listState][v->Frequent], v, listState);
  if (newState != 0 && (v->TrackedStates & (1u << newState))) {
    const int kind = (v->TrackedFrequent >> newState) & 1;
    ListRemove(TrackedList[newState][kind], v, newState);
    Tracked[newState][kind] -= UnitsOf(v->ListSizeCode);
    v->TrackedStates &= static_cast<uint8_t>(~(1u << newState));
  }
  if (newState != listState || newFrequent != v->Frequent) {
    if (listState != 0) Used[listState][v->Frequent] -= UnitsOf(v->ListSizeCode);
    if (v->CacheBlock) v->ListSizeCode = v->CacheBlock->SizeCode;
    if (newState != 0) Used[newState][newFrequent] += UnitsOf(v->ListSizeCode);
  }
  if (access) {
    if (newState > listState) {
      const int64_t share = Available[newState][1] / 500;
      if (Available[newState][1] > share) {
        Available[newState][1] -= share;
        Available[newState][0] += share;
      }
    }
    if (newState == krCacheMapped) {
      v->Hits[listState] = SaturatedIncrement(v->Hits[listState]);
      static constexpr TkrCacheCounter kHits[3][2] = {
          {kccMissRecently, kccMissFrequently},
          {kccHitAllocatedRecently, kccHitAllocatedFrequently},
          {kccHitRecently, kccHitFrequently}};
      ++Counters[kHits[listState][v->Frequent]];
    } else if (newState < listState) {
      v->Demotions[listState] = SaturatedIncrement(v->Demotions[listState]);
      ++Counters[listState == krCacheMapped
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
      ListPushFront(TrackedList[listState][kind], v, listState);
      Tracked[listState][kind] += UnitsOf(v->ListSizeCode);
      v->TrackedStates |= static_cast<uint8_t>(1u << listState);
      v->TrackedFrequent =
          static_cast<uint8_t>((v->TrackedFrequent & ~(1u << listState)) | (kind << listState));
    }
  }
  v->ListState = newState;
  v->Frequent = newFrequent;
  if (newState != 0) ListPushFront(Resident[newState][newFrequent], v, newState);
}

void TkrBufferManager::GiveUpMemory(TkrBlockObject* v) {
  v->CacheBlock.reset();
  Touch(v, false);
}

bool TkrBufferManager::Demote(TkrBlockObject* v) {
  const uint8_t state = v->MemoryState();
  if (state == krCacheMapped && HasAllocatedBudget) {
    v->CacheBlock->SetState(krCacheAllocated);
  } else if (state != krCacheSpilled && v->CacheBlock->TempStore &&
             v->CacheBlock->TempStore->IsActive()) {
    v->CacheBlock->SetState(krCacheSpilled);
  } else {
    return false;
  }
  Touch(v, true);
  return true;
}

// ---- Eviction
// -------------------------------------------------------------------------------------

void TkrBufferManager::Evict(bool force) {
  TkrPadlockGuard guard(Padlock);
  EvictState(krCacheMapped, force);
  EvictState(krCacheAllocated, force);
  TrimTracked();
}

void TkrBufferManager::EvictState(uint8_t s, bool force) {
  auto overBudget = [&] { return Used[s][0] + Used[s][1] > Available[s][0] + Available[s][1]; };
  if (!overBudget()) return;
  uint64_t now = os::GetTickCount64();
  if (!force && TrimMark[s] != 0 && now - TrimMark[s] < 1000) return;
  bool released;
  do {
    now = os::GetTickCount64();
    const uint64_t start = now;
    TrimMark[s] = now == 0 ? 1 : now;
    released = false;
    bool stop = false;
    for (int kind = 0; kind < 2 && !stop; ++kind) {
      TkrBlockObject* v = Resident[s][kind].LeastRecent;
      while (v && Used[s][kind] > Available[s][kind]) {
        TkrBlockObject* next = v->Links[s].ListPrior;
        const int32_t result = v->TryRelease();
        if (result == 1) {
          TrimMark[s] = 0;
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
          // A commit changed the lists: the next entry may be gone.
          TrimMark[s] = 0;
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

void TkrBufferManager::TrimTracked() {
  if (Tracked[2][0] <= Available[2][1] && Tracked[2][1] <= Available[2][0] &&
      Tracked[1][0] <= Available[1][1] && Tracked[1][1] <= Available[1][0])
    return;
  for (int s = krCacheMapped; s >= krCacheAllocated; --s)
    for (int kind = 0; kind < 2; ++kind) {
      TkrBlockObject* v = TrackedList[s][kind].LeastRecent;
      while (v && Tracked[s][kind] > Available[s][1 - kind]) {
        TkrBlockObject* prior = v->Links[s].ListPrior;
        ListRemove(TrackedList[s][kind], v, s);
        Tracked[s][kind] -= UnitsOf(v->ListSizeCode);
        v->TrackedStates &= static_cast<uint8_t>(~(1u << s));
        v->Hits[s] = 0;
        v = prior;
      }
    }
}

// ---- Statistics
// -----------------------------------------------------------------------------------

void TkrBufferManager::GetStatisticNames(rtl::TStringList& list) {
  const bool awe = HasLargeMemory();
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
  TkrPadlockGuard guard(Padlock);
  auto memory = [&](const int64_t values[2]) {
    list.Add(rtl::IntToStr((values[0] + values[1]) * 4) + " ( " + rtl::IntToStr(values[0] * 4) +
             " / " + rtl::IntToStr(values[1] * 4) + " ) kbyte");
  };
  auto counter = [&](uint64_t value) { list.Add(rtl::UIntToStr(value)); };
  const bool awe = HasLargeMemory();
  if (awe) {
    memory(Available[1]);
    memory(Used[1]);
    memory(Tracked[1]);
  }
  memory(Available[2]);
  memory(Used[2]);
  memory(Tracked[2]);
  counter(Counters[kccMissRecently]);
  counter(Counters[kccMissFrequently]);
  if (awe) {
    counter(Counters[kccHitAllocatedRecently]);
    counter(Counters[kccHitAllocatedFrequently]);
  }
  counter(Counters[kccHitRecently]);
  counter(Counters[kccHitFrequently]);
  counter(Counters[kccEvictionRecently]);
  counter(Counters[kccEvictionFrequently]);
  if (awe) {
    counter(Counters[kccEvictionAllocatedRecently]);
    counter(Counters[kccEvictionAllocatedFrequently]);
  }
  counter(Counters[kccTransactionCommit]);
  counter(Counters[kccTransactionCommitNested]);
  counter(Counters[kccTransactionRollback]);
  counter(Counters[kccTransactionRollbackNested]);
  counter(BlocksRead.load());
  counter(BlocksWritten.load());
  list.Add(rtl::UIntToStr(TempStorage->InUse() / 1024) + " kbyte");
}

void TkrBufferManager::GetStatisticDefaults(rtl::TStringList& list) {
  const bool awe = HasLargeMemory();
  const int memoryLines = awe ? 6 : 3;
  const int counters = awe ? 16 : 12;
  for (int i = 0; i < memoryLines; ++i) list.Add("0 ( 0 / 0 ) kbyte");
  for (int i = 0; i < counters; ++i) list.Add("0");
  list.Add("0 kbyte");
}

}  // namespace kr
