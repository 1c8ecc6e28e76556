// Flush lists: the files of one commit, written and made durable together before the
// commit's journal goes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/storage/krsrBufferManagerInternal.h"
#include "engine/storage/krsrHeldBlocks.h"

namespace kr {

using namespace cache;

// ---- Flush lists --------------------------------------------------------------------------------

// Makes the file's header changeable for the transaction unless it carries the
// transaction's number already (which BeginModify stamps into it); answers the header
// block when it was made changeable here.
TkrReadOnlyBlock* TkrFlushList::StampHeader(TkrBufferManager* bm, TkrBaseFile& f,
                                            TkrBaseTransaction* t) {
  TkrReadOnlyBlock* header = f.HeaderBlock;
  if (header && (header->Transaction == t || header->TransactionNumber >= t->TransactionNumber))
    return nullptr;
  if (!header) {
    TkrBlockReleaser releaser;
    bm->HeaderAccessLocked(f, t, nullptr, true, releaser);
    releaser.Release();
  } else {
    bm->BeginModify(header, t);
  }
  return f.HeaderBlock;
}

void TkrFlushList::StampHeaders(TkrBaseTransaction* transaction) {
  for (TkrBaseFile* f = transaction->FirstFile; f; f = f->NextInTransaction)
    if (!f->InMemory()) StampHeader(transaction->BufferManager, *f, transaction);
}

void TkrFlushList::Add(TkrBaseTransaction* transaction, bool keepOpen) {
  TransactionNumber = transaction->TransactionNumber;
  TkrBufferManager* bm = transaction->BufferManager;
  try {
    for (TkrBaseFile* f = transaction->FirstFile; f; f = f->NextInTransaction) {
      if (f->InMemory()) continue;
      if (TkrReadOnlyBlock* header = StampHeader(bm, *f, transaction))
        bm->CommitBlock(header, keepOpen);
      f->EnsureSize();
      Files.push_back(f);
    }
  } catch (...) {
    krBlocksChanged();
    for (TkrBaseFile* f = transaction->FirstFile; f; f = f->NextInTransaction) {
      krBlocksChanged(*f);
      f->DiscardDirtyBlocks();
      f->TransactionBlockCount = f->CommittedBlockCount.load();
      // The header as the file holds it gives the committed block count back.
      if (TkrReadOnlyBlock* header = f->HeaderBlock) {
        try {
          if (!header->CacheBlock) bm->LoadCommitted(header);
        } catch (...) {
        }
      }
    }
    throw;
  }
  if (!keepOpen)
    while (transaction->FirstFile) bm->FileLeaveTransaction(*transaction->FirstFile);
}

void TkrFlushList::Flush(bool synchronous) {
  const bool journaled = Journal != nullptr;
  if (ReplicaLog) ReplicaLog->BeginTransaction(TransactionNumber);
  try {
    // With a journal each file is synced here: its blocks are on the disk before the
    // journal that could repair them goes.
    for (TkrBaseFile* f : Files) f->WriteDirtyBlocks(synchronous || journaled, ReplicaLog);
  } catch (...) {
    if (ReplicaLog) {
      try {
        ReplicaLog->EndTransaction();
      } catch (...) {
      }
    }
    if (journaled) {
      // The journal repairs the files at the next recovery; until then they take no
      // further changes, which would not be in it.
      for (TkrBaseFile* f : Files) f->NeedsRecovery = true;
      Journal->Abandon();
      Journal.reset();
    }
    throw;
  }
  if (ReplicaLog) ReplicaLog->EndTransaction();
  if (journaled) {
    try {
      // Deletes the journal and syncs its folder.
      Journal->Finish();
    } catch (...) {
      for (TkrBaseFile* f : Files) f->NeedsRecovery = true;
      Journal->Abandon();
      Journal.reset();
      throw;
    }
    Journal.reset();
  }
}

}  // namespace kr
