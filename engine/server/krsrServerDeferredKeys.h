// Keys held back from a table's indices while a transaction copies records into it by
// batches: the keys of the indices that refuse no key wait, a sorted run per batch (and so
// do a unique index's while the runs can tell a repeat, see HoldsUnique), and go into their
// index in one pass in key order before anything else of the transaction reads or changes
// the table, and at its commit. Owned by the server transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/krsrIndexEngineBase.h"

namespace kr {

class TkrServerBaseTable;

class TkrDeferredTableKeys final : public TkrUniqueKeyHold {
 public:
  explicit TkrDeferredTableKeys(TkrServerBaseTable* table);
  // Frees the images of the runs moved to the temporary storage.
  ~TkrDeferredTableKeys() override;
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
  // A unique index's keys wait too while the index holds none of its own and its keys have
  // sort prefixes: a filter over the prefixes of the keys waiting (charged to the cache)
  // tells most keys apart from them, the runs themselves the rest. Never again for the
  // table's indices once keys went in by a flush (other keys may follow them), nor for an
  // index whose keys the filter fails to tell apart too often.
  bool HoldsUnique(TkrBaseTransaction* transaction, int32_t indexNumber) override;
  size_t FirstHeldKey(int32_t indexNumber, const TkrIndexKeyRun& run, size_t limit) override;
  // Whether keys of unique indices may wait at all (tests compare both ways), and the keys
  // a first filter takes before it grows.
  static bool HoldUniqueKeys;
  static size_t FirstFilterKeys;
  // The runs waiting for the index.
  size_t WaitingRuns(int32_t indexNumber) const;

 private:
  // A run's keys and references in images of the temporary storage: each entry its key
  // (Stride bytes) and its reference (8 bytes), one after the other across the images.
  struct TStoredRun {
    TkrBufferManager* Cache = nullptr;
    TkrBaseTempStorage* Storage = nullptr;
    std::vector<uint32_t> Handles;
    size_t Count = 0;
    // The key of every FenceStep-th entry and the last entry's key, kept in memory: a
    // search reads at most the two images the entries between two of them lie in.
    std::vector<uint8_t> Fences;
    std::vector<uint8_t> Last;
    size_t FenceStep = 1;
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
  class TStoredEntries;
  class TKeyFilter;
  // A unique index whose keys wait.
  struct THeldIndex {
    int32_t IndexNumber = 0;
    bool Holding = false;
    std::unique_ptr<TKeyFilter> Filter;
    // The keys the filter was given, and those it let pass that the runs were searched for.
    size_t Keys = 0;
    size_t Searched = 0;
  };
  THeldIndex* FindHeld(int32_t indexNumber);
  // The index's entry, held where it may be: it holds no key of its own and none waits.
  THeldIndex& StartHolding(TkrBaseTransaction* transaction, int32_t indexNumber);
  // Into the filter of the held index: the keys of the run (after the others), or of every
  // run waiting for the index when the filter is made larger first.
  void FilterRun(THeldIndex& held, const TkrIndexKeyRun& run);
  void RebuildFilter(THeldIndex& held, size_t capacity);
  // Stops holding the index's keys: its filter goes (and its charge).
  void StopHolding(THeldIndex& held);
  // Whether the run holds a key equal to Key.
  bool RunHoldsKey(const TEntry& entry, const TkrBaseKeyEngine& keyEngine, const void* key) const;
  // Puts the waiting runs of the index into it at the level.
  void FlushIndex(TkrBaseTransaction* transaction, int32_t level, int32_t index,
                  std::vector<std::unique_ptr<TkrIndexKeySource>>& sources);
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
  std::vector<THeldIndex> held_;
  // False once keys went in by a flush.
  bool mayHold_ = true;
};

}  // namespace kr
