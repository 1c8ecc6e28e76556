#include "engine/server/krsrServerDeferredKeys.h"

#include <algorithm>

#include "engine/foundation/krllErrorCodes.h"
#include "engine/server/krsrServerTable.h"
#include "engine/storage/krsrTypes.h"

namespace kr {

TkrDeferredTableKeys::TkrDeferredTableKeys(TkrServerBaseTable* table)
    : table_(table), engine_(table->IndicesEngine.get()) {}

void TkrDeferredTableKeys::Add(std::vector<TkrIndexKeyRun>&& runs, int32_t level) {
  for (TkrIndexKeyRun& run : runs) entries_.push_back({std::move(run), level});
  Recount();
}

void TkrDeferredTableKeys::Flush(TkrBaseTransaction* transaction, int32_t level) {
  if (!HasPending()) return;
  // An index added or dropped since would take keys of another index.
  if (table_->IndicesEngine.get() != engine_) throw EkrServerException(krErrCorruptTransaction);
  std::vector<const TkrIndexKeyRun*> runs;
  for (int32_t index = 0; index < engine_->NumberOfIndices(); ++index) {
    runs.clear();
    for (const TEntry& entry : entries_)
      if (entry.MergedAt < 0 && entry.Run.IndexNumber == index) runs.push_back(&entry.Run);
    if (runs.empty()) continue;
    if (const int32_t rc = engine_->InsertKeyRuns(transaction, index, runs))
      throw EkrServerException(rc);
    for (TEntry& entry : entries_)
      if (entry.MergedAt < 0 && entry.Run.IndexNumber == index) entry.MergedAt = level;
  }
  Prune();
}

void TkrDeferredTableKeys::LevelCommitted(int32_t level) {
  for (TEntry& entry : entries_) {
    if (entry.Level >= level) entry.Level = level - 1;
    if (entry.MergedAt >= level) entry.MergedAt = level - 1;
  }
  Prune();
}

void TkrDeferredTableKeys::LevelRolledBack(int32_t level) {
  std::erase_if(entries_, [&](const TEntry& entry) { return entry.Level >= level; });
  for (TEntry& entry : entries_)
    if (entry.MergedAt >= level) entry.MergedAt = -1;
  Recount();
}

void TkrDeferredTableKeys::Prune() {
  std::erase_if(entries_, [](const TEntry& entry) {
    return entry.MergedAt >= 0 && entry.MergedAt <= entry.Level;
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
