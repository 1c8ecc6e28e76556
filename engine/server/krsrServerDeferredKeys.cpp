#include "engine/server/krsrServerDeferredKeys.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "engine/foundation/krllErrorCodes.h"
#include "engine/server/krsrServerTable.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrIndexBuild.h"
#include "engine/storage/krsrTypes.h"

namespace kr {

namespace {

// The images a stored run takes: 64 KiB each.
constexpr uint8_t kImageSizeCode = 4;
constexpr size_t kImageBytes = size_t{4096} << kImageSizeCode;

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

TkrDeferredTableKeys::TkrDeferredTableKeys(TkrServerBaseTable* table)
    : table_(table), engine_(table->IndicesEngine.get()) {}

TkrDeferredTableKeys::~TkrDeferredTableKeys() {
  for (TEntry& entry : entries_) Release(entry.Stored);
}

void TkrDeferredTableKeys::Add(std::vector<TkrIndexKeyRun>&& runs, int32_t level) {
  for (TkrIndexKeyRun& run : runs) entries_.push_back({std::move(run), level});
  Recount();
}

void TkrDeferredTableKeys::Flush(TkrBaseTransaction* transaction, int32_t level) {
  if (!HasPending()) return;
  // An index added or dropped since would take keys of another index.
  if (table_->IndicesEngine.get() != engine_) throw EkrServerException(krErrCorruptTransaction);
  std::vector<const TkrIndexKeyRun*> runs;
  std::vector<std::unique_ptr<TkrIndexKeySource>> sources;
  std::vector<TkrIndexKeySource*> sourceList;
  for (int32_t index = 0; index < engine_->NumberOfIndices(); ++index) {
    runs.clear();
    bool stored = false;
    for (const TEntry& entry : entries_)
      if (entry.MergedAt < 0 && entry.Run.IndexNumber == index) {
        runs.push_back(&entry.Run);
        stored = stored || entry.Stored.Storage;
      }
    if (runs.empty()) continue;
    int32_t rc = 0;
    if (!stored) {
      rc = engine_->InsertKeyRuns(transaction, index, runs);
    } else {
      // Runs read back from the storage go in a slice at a time.
      sources.clear();
      sourceList.clear();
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
  Prune();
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
  std::vector<uint8_t>().swap(run.Keys);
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
