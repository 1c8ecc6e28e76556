// Keys held back from a table's indices while a transaction copies records into it by
// batches: the keys of the indices that refuse no key wait, a sorted run per batch, and go
// into their index in one pass in key order before anything else of the transaction reads
// or changes the table, and at its commit. Owned by the server transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/storage/krsrIndexEngineBase.h"

namespace kr {

class TkrServerBaseTable;

class TkrDeferredTableKeys {
 public:
  explicit TkrDeferredTableKeys(TkrServerBaseTable* table);
  // Frees the images of the runs moved to the temporary storage.
  ~TkrDeferredTableKeys();
  TkrDeferredTableKeys(const TkrDeferredTableKeys&) = delete;
  TkrDeferredTableKeys& operator=(const TkrDeferredTableKeys&) = delete;

  TkrServerBaseTable* Table() const { return table_; }
  // The runs of a batch whose records the transaction level stored.
  void Add(std::vector<TkrIndexKeyRun>&& runs, int32_t level);
  bool HasPending() const { return pendingBytes_ > 0 || pendingRuns_ > 0; }
  // The memory of the runs waiting.
  size_t PendingBytes() const { return pendingBytes_; }
  bool Empty() const { return entries_.empty(); }
  // Every waiting run into its index at the level (each index's runs merged in one pass);
  // a run stays known until no rollback can take its keys out again while its records
  // stay. Raises on a failure (the indices are then changed in part).
  void Flush(TkrBaseTransaction* transaction, int32_t level);
  // Moves the waiting runs held in memory to the cache's temporary storage, where they wait
  // as before and take no memory. False, with every run as it was, when the storage is not
  // active or takes not all of them (then they are to be flushed instead).
  bool MoveToStorage(TkrBufferManager& cache);
  // The level ended by a commit into the one below.
  void LevelCommitted(int32_t level);
  // The level was rolled back: the runs of its records go, the runs merged there wait again.
  void LevelRolledBack(int32_t level);

 private:
  // A run's keys and references in images of the temporary storage: each entry its key
  // (Stride bytes) and its reference (8 bytes), one after the other across the images.
  struct TStoredRun {
    TkrBufferManager* Cache = nullptr;
    TkrBaseTempStorage* Storage = nullptr;
    std::vector<uint32_t> Handles;
    size_t Count = 0;
  };
  struct TEntry {
    TkrIndexKeyRun Run;
    // The level that stored the records, and the one that merged the keys (-1: waiting).
    int32_t Level;
    int32_t MergedAt = -1;
    // Set when the run's keys were moved to the temporary storage (Run then holds none).
    TStoredRun Stored;
  };
  class TStoredSource;
  // Forgets the runs merged at their own level or below (no rollback separates them).
  void Prune();
  void Recount();
  static void Release(TStoredRun& stored);
  static bool Store(TEntry& entry, TkrBufferManager& cache);

  TkrServerBaseTable* table_;
  // The indices engine the runs were built for.
  TkrBaseIndicesEngine* engine_;
  std::vector<TEntry> entries_;
  size_t pendingBytes_ = 0;
  size_t pendingRuns_ = 0;
};

}  // namespace kr
