#include "engine/server/krsrServerDeferredKeys.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "engine/foundation/krllErrorCodes.h"
#include "engine/server/krsrServerTable.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrIndexBuild.h"
#include "engine/storage/krsrKeySortPrefixes.h"
#include "engine/storage/krsrTypes.h"

namespace kr {

namespace {

// The images a stored run takes: 64 KiB each.
constexpr uint8_t kImageSizeCode = 4;
constexpr size_t kImageBytes = size_t{4096} << kImageSizeCode;
// The searches of the runs for keys the filter let pass that a held index may make: this
// many, and one for so many keys it took.
constexpr size_t kMaxSearches = 4096;
constexpr size_t kKeysPerSearch = 64;

}  // namespace

// A run read back from its images, one image in memory at a time: an entry is read where it
// lies in the image, copied out only where it runs on into the next image.
class TkrDeferredTableKeys::TStoredSource final : public TkrIndexKeySource {
 public:
  TStoredSource(const TStoredRun& run, size_t stride)
      : run_(run), stride_(stride), entry_(stride + sizeof(int64_t)), image_(kImageBytes) {}
  const void* Take(int64_t& refNr) override {
    if (at_ == run_.Count) return nullptr;
    ++at_;
    const uint8_t* entry = Load();
    std::memcpy(&refNr, entry + stride_, sizeof refNr);
    return entry;
  }

 private:
  void ReadImage() {
    run_.Cache->ReadImage(run_.Storage, run_.Handles.at(image_index_), kImageSizeCode,
                          image_.data());
    ++image_index_;
    offset_ = 0;
  }
  // The next entry, where it lies in the image or copied out of the images it lies in.
  const uint8_t* Load() {
    const size_t size = entry_.size();
    if (image_index_ == 0 || offset_ == kImageBytes) ReadImage();
    if (kImageBytes - offset_ >= size) {
      const uint8_t* entry = image_.data() + offset_;
      offset_ += size;
      return entry;
    }
    for (size_t done = 0; done < size;) {
      if (offset_ == kImageBytes) ReadImage();
      const size_t take = std::min(size - done, kImageBytes - offset_);
      std::memcpy(entry_.data() + done, image_.data() + offset_, take);
      done += take;
      offset_ += take;
    }
    return entry_.data();
  }

  const TStoredRun& run_;
  size_t stride_;
  std::vector<uint8_t> entry_;
  std::vector<uint8_t> image_;
  size_t image_index_ = 0;  // the images read
  size_t offset_ = 0;       // in the last image read
  size_t at_ = 0;           // the entries taken
};

// A run's entries read back from its images by their place, for a search: the image last
// read stays in memory.
class TkrDeferredTableKeys::TStoredEntries {
 public:
  TStoredEntries(const TStoredRun& run, size_t stride)
      : run_(run), size_(stride + sizeof(int64_t)), entry_(size_), image_(kImageBytes) {}
  // The entry (its key first), where it lies in the image or copied out of the two it
  // lies in.
  const uint8_t* At(size_t i) {
    const size_t offset = i * size_;
    const size_t image = offset / kImageBytes;
    const size_t within = offset % kImageBytes;
    Load(image);
    if (kImageBytes - within >= size_) return image_.data() + within;
    const size_t first = kImageBytes - within;
    std::memcpy(entry_.data(), image_.data() + within, first);
    Load(image + 1);
    std::memcpy(entry_.data() + first, image_.data(), size_ - first);
    return entry_.data();
  }

 private:
  void Load(size_t image) {
    if (image == loaded_) return;
    loaded_ = SIZE_MAX;
    run_.Cache->ReadImage(run_.Storage, run_.Handles.at(image), kImageSizeCode, image_.data());
    loaded_ = image;
  }

  const TStoredRun& run_;
  size_t size_;
  std::vector<uint8_t> entry_;
  std::vector<uint8_t> image_;
  size_t loaded_ = SIZE_MAX;
};

// A filter of keys by their sort prefixes: each key sets a bit in each of the 8 words of
// one 64-byte block its prefix's hash picks, 32 bits of filter a key at its capacity. A
// key whose bits are not all set was never added; one whose bits are is to be searched for.
class TkrDeferredTableKeys::TKeyFilter {
 public:
  // Charged to the cache before it is taken.
  TKeyFilter(size_t capacity, TkrBufferManager* cache, const TkrKeySortPrefixes& prefixes)
      : cache_(cache), prefixes_(prefixes), blocks_(std::max<size_t>(capacity / kKeysPerBlock, 1)) {
    if (cache_) cache_->ChargeMemory(static_cast<int64_t>(Bytes()));
    try {
      words_ = std::make_unique<uint64_t[]>(blocks_ * kWordsPerBlock);
    } catch (...) {
      if (cache_) cache_->ChargeMemory(-static_cast<int64_t>(Bytes()));
      throw;
    }
  }
  ~TKeyFilter() {
    if (cache_) cache_->ChargeMemory(-static_cast<int64_t>(Bytes()));
  }
  TKeyFilter(const TKeyFilter&) = delete;
  TKeyFilter& operator=(const TKeyFilter&) = delete;

  size_t Capacity() const { return blocks_ * kKeysPerBlock; }
  TkrBufferManager* Cache() const { return cache_; }
  const TkrKeySortPrefixes& Prefixes() const { return prefixes_; }
  uint64_t Hash(const void* key) const {
    const TkrKeySortPrefix prefix = prefixes_.Of(key);
    return Mix(prefix.high ^ Mix(prefix.low + 0x9E3779B97F4A7C15ULL));
  }
  void Add(uint64_t hash) {
    uint64_t* block = Block(hash);
    const uint64_t bits = hash * 0xC2B2AE3D27D4EB4FULL;
    for (size_t w = 0; w < kWordsPerBlock; ++w) block[w] |= Bit(bits, w);
  }
  void AddRun(const TkrIndexKeyRun& run) {
    ForEachAhead(
        run.Count(), [&](size_t i) { return Hash(run.Key(i)); },
        [&](size_t, uint64_t hash) {
          Add(hash);
          return true;
        });
  }
  // Calls use(i, hashOf(i)) for i in [0, count) in order until it answers false, with the
  // block of a hash asked of the processor a few keys before it is used: the blocks lie at
  // random over the filter, which is larger than the processor's caches.
  template <class THashOf, class TUse>
  void ForEachAhead(size_t count, THashOf hashOf, TUse use) const {
    constexpr size_t kAhead = 8;
    uint64_t ring[kAhead];
    const size_t first = std::min(count, kAhead);
    for (size_t i = 0; i < first; ++i) __builtin_prefetch(Block(ring[i] = hashOf(i)));
    for (size_t i = 0; i < count; ++i) {
      const uint64_t hash = ring[i % kAhead];
      if (i + kAhead < count) __builtin_prefetch(Block(ring[i % kAhead] = hashOf(i + kAhead)));
      if (!use(i, hash)) return;
    }
  }
  bool MayHold(uint64_t hash) const {
    const uint64_t* block = Block(hash);
    const uint64_t bits = hash * 0xC2B2AE3D27D4EB4FULL;
    for (size_t w = 0; w < kWordsPerBlock; ++w)
      if ((block[w] & Bit(bits, w)) == 0) return false;
    return true;
  }

 private:
  static constexpr size_t kWordsPerBlock = 8;
  static constexpr size_t kKeysPerBlock = 16;
  static uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    return x ^ (x >> 33);
  }
  // One bit of 64 a word, from 6 bits of the upper 48 of the product.
  static uint64_t Bit(uint64_t bits, size_t w) {
    return uint64_t{1} << ((bits >> (16 + 6 * w)) & 63);
  }
  uint64_t* Block(uint64_t hash) const {
    return words_.get() + ((hash >> 32) * blocks_ >> 32) * kWordsPerBlock;
  }
  size_t Bytes() const { return blocks_ * kWordsPerBlock * sizeof(uint64_t); }

  TkrBufferManager* cache_;
  TkrKeySortPrefixes prefixes_;
  size_t blocks_;
  std::unique_ptr<uint64_t[]> words_;
};

TkrDeferredTableKeys::TkrDeferredTableKeys(TkrServerBaseTable* table)
    : table_(table), engine_(table->IndicesEngine.get()) {}

TkrDeferredTableKeys::~TkrDeferredTableKeys() {
  for (TEntry& entry : entries_) Release(entry.Stored);
}

void TkrDeferredTableKeys::Add(std::vector<TkrIndexKeyRun>&& runs, int32_t level) {
  for (TkrIndexKeyRun& run : runs) {
    entries_.push_back({std::move(run), level});
    if (THeldIndex* held = FindHeld(entries_.back().Run.IndexNumber); held && held->Holding)
      FilterRun(*held, entries_.back().Run);
  }
  Recount();
}

bool TkrDeferredTableKeys::HoldUniqueKeys = true;
// 256 KiB of filter; it doubles as the keys come.
size_t TkrDeferredTableKeys::FirstFilterKeys = size_t{1} << 16;

size_t TkrDeferredTableKeys::WaitingRuns(int32_t indexNumber) const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const TEntry& e) {
    return e.MergedAt < 0 && e.Run.IndexNumber == indexNumber;
  }));
}

TkrDeferredTableKeys::THeldIndex* TkrDeferredTableKeys::FindHeld(int32_t indexNumber) {
  for (THeldIndex& held : held_)
    if (held.IndexNumber == indexNumber) return &held;
  return nullptr;
}

bool TkrDeferredTableKeys::HoldsUnique(TkrBaseTransaction* transaction, int32_t indexNumber) {
  if (table_->IndicesEngine.get() != engine_) return false;
  THeldIndex* held = FindHeld(indexNumber);
  if (!held && HoldUniqueKeys && mayHold_) held = &StartHolding(transaction, indexNumber);
  // Keys alike in their first bytes, which the filter cannot tell apart, have the runs
  // searched too often: the index then takes the keys as they come.
  if (held && held->Holding && HoldUniqueKeys && mayHold_ &&
      held->Searched <= kMaxSearches + held->Keys / kKeysPerSearch)
    return true;
  if (held) StopHolding(*held);
  // Keys waiting for the index (held before, or put in by a level rolled back since) go in
  // first: the index then tells a repeat of them.
  if (WaitingRuns(indexNumber) > 0) {
    std::vector<std::unique_ptr<TkrIndexKeySource>> sources;
    FlushIndex(transaction, transaction->CurrentLevel->Level, indexNumber, sources);
  }
  return false;
}

TkrDeferredTableKeys::THeldIndex& TkrDeferredTableKeys::StartHolding(
    TkrBaseTransaction* transaction, int32_t indexNumber) {
  THeldIndex& held = held_.emplace_back();
  held.IndexNumber = indexNumber;
  held.Holding = false;
  TkrBaseIndexEngine& engine = *engine_->IndexEngine(indexNumber);
  const TkrKeySortPrefixes prefixes(*engine.KeyEngine);
  if (!prefixes || WaitingRuns(indexNumber) > 0 || engine.KeyCount(transaction) != 0) return held;
  held.Filter = std::make_unique<TKeyFilter>(FirstFilterKeys, transaction->BufferManager, prefixes);
  held.Holding = true;
  return held;
}

size_t TkrDeferredTableKeys::FirstHeldKey(int32_t indexNumber, const TkrIndexKeyRun& run,
                                          size_t limit) {
  THeldIndex* held = FindHeld(indexNumber);
  if (!held || !held->Holding) return limit;
  const TKeyFilter& filter = *held->Filter;
  const TkrBaseKeyEngine& keyEngine = *engine_->IndexEngine(indexNumber)->KeyEngine;
  size_t found = limit;
  filter.ForEachAhead(
      limit, [&](size_t k) { return filter.Hash(run.Key(k)); },
      [&](size_t k, uint64_t hash) {
        if (!filter.MayHold(hash)) return true;
        ++held->Searched;
        const void* key = run.Key(k);
        if (std::none_of(entries_.begin(), entries_.end(), [&](const TEntry& e) {
              return e.MergedAt < 0 && e.Run.IndexNumber == indexNumber &&
                     RunHoldsKey(e, keyEngine, key);
            }))
          return true;
        found = k;
        return false;
      });
  return found;
}

void TkrDeferredTableKeys::FilterRun(THeldIndex& held, const TkrIndexKeyRun& run) {
  TKeyFilter& filter = *held.Filter;
  if (held.Keys + run.Count() > filter.Capacity()) {
    size_t capacity = filter.Capacity();
    while (capacity < held.Keys + run.Count()) capacity *= 2;
    RebuildFilter(held, capacity);
    return;
  }
  filter.AddRun(run);
  held.Keys += run.Count();
}

void TkrDeferredTableKeys::RebuildFilter(THeldIndex& held, size_t capacity) {
  // Made again from the runs: the filter before goes first (a failure leaves the index
  // held no longer, its runs to be put in at its next batch).
  TkrBufferManager* const cache = held.Filter->Cache();
  const TkrKeySortPrefixes prefixes = held.Filter->Prefixes();
  StopHolding(held);
  auto filter = std::make_unique<TKeyFilter>(capacity, cache, prefixes);
  held.Keys = 0;
  for (const TEntry& entry : entries_) {
    if (entry.MergedAt >= 0 || entry.Run.IndexNumber != held.IndexNumber) continue;
    if (entry.Stored.Storage) {
      // The entries are taken one after the other: each hash as the key comes.
      TStoredSource source(entry.Stored, entry.Run.Stride);
      int64_t refNr = 0;
      filter->ForEachAhead(
          entry.Stored.Count, [&](size_t) { return filter->Hash(source.Take(refNr)); },
          [&](size_t, uint64_t hash) {
            filter->Add(hash);
            return true;
          });
      held.Keys += entry.Stored.Count;
    } else {
      filter->AddRun(entry.Run);
      held.Keys += entry.Run.Count();
    }
  }
  held.Filter = std::move(filter);
  held.Holding = true;
}

void TkrDeferredTableKeys::StopHolding(THeldIndex& held) {
  held.Holding = false;
  held.Filter.reset();
}

bool TkrDeferredTableKeys::RunHoldsKey(const TEntry& entry, const TkrBaseKeyEngine& keyEngine,
                                       const void* key) const {
  // The first of the keys [low, high) in index order not below the key.
  const auto lowerBound = [&](size_t low, size_t high, auto&& keyAt) {
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      if (keyEngine.CompareKeysFull(keyAt(middle), key) < 0)
        low = middle + 1;
      else
        high = middle;
    }
    return low;
  };
  const auto equalAt = [&](size_t at, size_t high, auto&& keyAt) {
    return at < high && keyEngine.CompareKeysFull(keyAt(at), key) == 0;
  };
  if (!entry.Stored.Storage) {
    const auto keyAt = [&](size_t i) { return entry.Run.Key(i); };
    return equalAt(lowerBound(0, entry.Run.Count(), keyAt), entry.Run.Count(), keyAt);
  }
  // Between the fences first, then in the entries between the two the key lies between.
  const TStoredRun& stored = entry.Stored;
  const size_t stride = entry.Run.Stride;
  if (stored.Count == 0 || keyEngine.CompareKeysFull(stored.Last.data(), key) < 0) return false;
  const auto fenceAt = [&](size_t f) { return stored.Fences.data() + f * stride; };
  const size_t fences = stored.Fences.size() / stride;
  const size_t fence = lowerBound(0, fences, fenceAt);
  if (equalAt(fence, fences, fenceAt)) return true;
  if (fence == 0) return false;
  const size_t low = (fence - 1) * stored.FenceStep + 1;
  const size_t high = std::min(fence * stored.FenceStep, stored.Count);
  TStoredEntries entries(stored, stride);
  const auto keyAt = [&](size_t i) { return entries.At(i); };
  return equalAt(lowerBound(low, high, keyAt), high, keyAt);
}

void TkrDeferredTableKeys::Flush(TkrBaseTransaction* transaction, int32_t level) {
  // Keys in the indices now may be followed by others the filters never see.
  mayHold_ = false;
  for (THeldIndex& held : held_) StopHolding(held);
  if (!HasPending()) return;
  // An index added or dropped since would take keys of another index.
  if (table_->IndicesEngine.get() != engine_) throw EkrServerException(krErrCorruptTransaction);
  std::vector<std::unique_ptr<TkrIndexKeySource>> sources;
  for (int32_t index = 0; index < engine_->NumberOfIndices(); ++index)
    FlushIndex(transaction, level, index, sources);
  Prune();
}

void TkrDeferredTableKeys::FlushIndex(TkrBaseTransaction* transaction, int32_t level, int32_t index,
                                      std::vector<std::unique_ptr<TkrIndexKeySource>>& sources) {
  std::vector<const TkrIndexKeyRun*> runs;
  bool stored = false;
  for (const TEntry& entry : entries_)
    if (entry.MergedAt < 0 && entry.Run.IndexNumber == index) {
      runs.push_back(&entry.Run);
      stored = stored || entry.Stored.Storage;
    }
  if (runs.empty()) return;
  int32_t rc = 0;
  if (!stored) {
    rc = engine_->InsertKeyRuns(transaction, index, runs);
  } else {
    // Runs read back from the storage go in a slice at a time.
    sources.clear();
    std::vector<TkrIndexKeySource*> sourceList;
    for (const TEntry& entry : entries_) {
      if (entry.MergedAt >= 0 || entry.Run.IndexNumber != index) continue;
      if (entry.Stored.Storage)
        sources.push_back(std::make_unique<TStoredSource>(entry.Stored, entry.Run.Stride));
      else
        sources.push_back(std::make_unique<TkrIndexKeyRunSource>(entry.Run));
      sourceList.push_back(sources.back().get());
    }
    rc = engine_->InsertKeySources(transaction, index, sourceList,
                                   std::max<size_t>(gkrIndexBuildBatchBytes.load(), 1));
  }
  if (rc) throw EkrServerException(rc);
  for (TEntry& entry : entries_)
    if (entry.MergedAt < 0 && entry.Run.IndexNumber == index) entry.MergedAt = level;
}

bool TkrDeferredTableKeys::Store(TEntry& entry, TkrBufferManager& cache) {
  TkrIndexKeyRun& run = entry.Run;
  TStoredRun stored;
  stored.Cache = &cache;
  stored.Count = run.Count();
  std::vector<uint8_t> image(kImageBytes);
  size_t offset = 0;
  const auto put = [&]() -> bool {
    const auto [storage, handle] = cache.StoreImage(image.data(), kImageSizeCode);
    if (!storage || (stored.Storage && storage != stored.Storage)) {
      if (storage) cache.ReleaseImage(storage, handle, kImageSizeCode);
      return false;
    }
    stored.Storage = storage;
    stored.Handles.push_back(handle);
    offset = 0;
    return true;
  };
  const auto append = [&](const void* bytes, size_t size) -> bool {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
      const size_t take = std::min(size, kImageBytes - offset);
      std::memcpy(image.data() + offset, p, take);
      offset += take;
      p += take;
      size -= take;
      if (offset == kImageBytes && !put()) return false;
    }
    return true;
  };
  bool ok = true;
  try {
    stored.FenceStep = std::max<size_t>(kImageBytes / (run.Stride + sizeof(int64_t)), 1);
    const auto* keys = static_cast<const uint8_t*>(run.Key(0));
    for (size_t i = 0; i < run.Count(); i += stored.FenceStep)
      stored.Fences.insert(stored.Fences.end(), keys + i * run.Stride, keys + (i + 1) * run.Stride);
    if (run.Count() > 0)
      stored.Last.assign(keys + (run.Count() - 1) * run.Stride, keys + run.Count() * run.Stride);
    for (size_t i = 0; ok && i < run.Count(); ++i)
      ok = append(run.Key(i), run.Stride) && append(&run.RefNrs[i], sizeof(int64_t));
    if (ok && offset > 0) ok = put();
  } catch (const std::exception&) {
    // A failed write: the run stays in memory.
    ok = false;
  }
  if (!ok || !stored.Storage) {
    Release(stored);
    return false;
  }
  entry.Stored = std::move(stored);
  decltype(run.Keys)().swap(run.Keys);
  std::vector<int64_t>().swap(run.RefNrs);
  return true;
}

bool TkrDeferredTableKeys::MoveToStorage(TkrBufferManager& cache) {
  if (!cache.TempStorageActive()) return false;
  bool all = true;
  for (TEntry& entry : entries_)
    if (entry.MergedAt < 0 && !entry.Stored.Storage && entry.Run.Count() > 0 &&
        !Store(entry, cache)) {
      all = false;
      break;
    }
  Recount();
  return all;
}

void TkrDeferredTableKeys::Release(TStoredRun& stored) {
  for (const uint32_t handle : stored.Handles) {
    try {
      stored.Cache->ReleaseImage(stored.Storage, handle, kImageSizeCode);
    } catch (...) {
    }
  }
  stored.Handles.clear();
  stored.Storage = nullptr;
}

void TkrDeferredTableKeys::LevelCommitted(int32_t level) {
  for (TEntry& entry : entries_) {
    if (entry.Level >= level) entry.Level = level - 1;
    if (entry.MergedAt >= level) entry.MergedAt = level - 1;
  }
  Prune();
}

void TkrDeferredTableKeys::LevelRolledBack(int32_t level) {
  std::erase_if(entries_, [&](TEntry& entry) {
    if (entry.Level < level) return false;
    Release(entry.Stored);
    return true;
  });
  for (TEntry& entry : entries_)
    if (entry.MergedAt >= level) entry.MergedAt = -1;
  Recount();
}

void TkrDeferredTableKeys::Prune() {
  std::erase_if(entries_, [](TEntry& entry) {
    if (entry.MergedAt < 0 || entry.MergedAt > entry.Level) return false;
    Release(entry.Stored);
    return true;
  });
  Recount();
}

void TkrDeferredTableKeys::Recount() {
  pendingBytes_ = 0;
  pendingRuns_ = 0;
  for (const TEntry& entry : entries_)
    if (entry.MergedAt < 0) {
      pendingBytes_ += entry.Run.Bytes();
      ++pendingRuns_;
    }
}

}  // namespace kr
