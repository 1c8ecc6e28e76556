// Storage transactions and their levels; commit and rollback of their block versions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/storage/krsrBufferManagerInternal.h"

namespace kr {

using namespace cache;

// ---- Transactions -------------------------------------------------------------------------------

TkrBaseTransactionLevel::TkrBaseTransactionLevel(TkrBaseTransaction& transaction)
    : Transaction(&transaction), Prior(transaction.CurrentLevel) {
  Level = Prior ? Prior->Level + 1 : 0;
  transaction.CurrentLevel = this;
}

TkrBaseTransactionLevel::~TkrBaseTransactionLevel() {
  if (Transaction->CurrentLevel == this) Transaction->CurrentLevel = Prior;
}

void TkrBaseTransactionLevel::BeforeDestruction() {
  RTL_ASSERT(kUnit, FirstBlock == nullptr && BlockCount == 0);
  RTL_ASSERT(kUnit, OperationCount == 0);
  TkrObject::BeforeDestruction();
}

TkrBaseTransaction::TkrBaseTransaction(TkrBufferManager* bufferManager, bool snapshot,
                                       rtl::TObject* sessionOwner)
    : BufferManager(bufferManager), SessionOwner(sessionOwner) {
  if (snapshot) State |= krTransactionSnapshot;
}

TkrBaseTransaction::~TkrBaseTransaction() = default;

void TkrBaseTransaction::AfterConstruction() {
  TkrObject::AfterConstruction();
  if (IsSnapshot()) SnapshotNumber = BufferManager->RegisterSnapshot(this);
  StartLevel();
  TransactionNumber = BufferManager->NextTransactionNumber();
}

void TkrBaseTransaction::BeforeDestruction() {
  {
    TkrPadlockGuard guard(BufferManager->Padlock);
    // A transaction freed while it still changes blocks is rolled back, so that no block
    // keeps pointing at it.
    if (FirstBlock || FirstFile) BufferManager->DiscardTransaction(this);
    BufferManager->FreeTransactionLinks(this);
    if (SnapshotNumber >= 0) {
      BufferManager->UnregisterSnapshot(this);
      SnapshotNumber = -1;
    }
  }
  Journal.reset();
  while (CurrentLevel) {
    TkrBaseTransactionLevel* level = CurrentLevel;
    level->OperationCount = 0;
    if (level->FirstBlock) {
      // Nothing may remain; a level that still lists versions is dropped without them.
      level->FirstBlock = level->LastBlock = nullptr;
      level->BlockCount = 0;
    }
    level->Free();
  }
  TkrObject::BeforeDestruction();
}

TkrTransactionLevelClass TkrBaseTransaction::TransactionLevelClass() const {
  return TkrBaseTransactionLevel::StaticClassInfo();
}

TkrBaseTransactionLevel* TkrBaseTransaction::StartLevel() {
  if (CurrentLevel && (CurrentLevel->State & krTransLevelNoNesting)) {
    ++CurrentLevel->NestDepth;
    return CurrentLevel;
  }
  return TransactionLevelClass()->Create(*this);
}

bool TkrBaseTransaction::IsNested() const {
  return CurrentLevel && (CurrentLevel->Depth() > 0 || CurrentLevel->NestDepth > 0);
}

bool TkrBaseTransaction::HasActiveOperations() const {
  return CurrentLevel && CurrentLevel->OperationCount > 0 && CurrentLevel->NestDepth == 0;
}

int32_t TkrBaseTransaction::Status() const {
  if (Failed) return krErrTransactionCorrupt;
  if (CurrentLevel && (CurrentLevel->State & krTransLevelDeadlocked)) return krErrDeadlock;
  if (CurrentLevel && (CurrentLevel->State & krTransLevelCorrupted)) return krErrTransactionCorrupt;
  return 0;
}

void TkrBaseTransaction::BeginOperation() {
  ++CurrentLevel->OperationCount;
}

void TkrBaseTransaction::EndOperation() {
  RTL_ASSERT(kUnit, CurrentLevel->OperationCount > 0);
  --CurrentLevel->OperationCount;
}

void TkrBaseTransaction::MarkCorrupted() {
  if (CurrentLevel) CurrentLevel->State |= krTransLevelCorrupted;
}

void TkrBaseTransaction::MarkDeadlocked(TkrBaseTransactionLevel* level) {
  for (TkrBaseTransactionLevel* l = CurrentLevel; l; l = l->Prior) {
    l->State |= krTransLevelDeadlocked;
    if (l == level) break;
  }
}

void TkrBaseTransaction::FlattenNesting() {
  if (CurrentLevel) CurrentLevel->State |= krTransLevelNoNesting;
}

bool TkrBaseTransaction::LeaveNesting(TkrBaseTransactionLevel* level) {
  if (level->NestDepth > 0) {
    --level->NestDepth;
    return false;
  }
  return true;
}

void TkrBaseJournalEngine::RecoverJournals(const TkrJournalEngineClassInfo*, std::string_view,
                                           void*) {
  rtl::AssertFailed(kUnit, "RecoverJournals is abstract", __LINE__);
}

uint64_t TkrBufferManager::LastTransactionNumber() {
  TkrPadlockGuard guard(Padlock);
  return transactionCounter_;
}

uint64_t TkrBufferManager::NextTransactionNumber() {
  TkrPadlockGuard guard(Padlock);
  return ++transactionCounter_;
}

void TkrBufferManager::RaiseTransactionNumber(uint64_t value) {
  TkrPadlockGuard guard(Padlock);
  if (value > transactionCounter_) transactionCounter_ = value;
}

int32_t TkrBufferManager::RegisterSnapshot(TkrBaseTransaction* transaction) {
  TkrPadlockGuard guard(Padlock);
  int32_t id = -1;
  for (size_t i = 0; i < SnapshotIDs.size() && id < 0; ++i)
    if (SnapshotIDs[i] != 0xFF)
      for (int bit = 0; bit < 8; ++bit)
        if (!(SnapshotIDs[i] & (1u << bit))) {
          id = static_cast<int32_t>(i * 8 + bit);
          break;
        }
  if (id < 0) {
    id = static_cast<int32_t>(SnapshotIDs.size() * 8);
    SnapshotIDs.push_back(0);
  }
  SnapshotIDs[static_cast<size_t>(id) / 8] |= static_cast<uint8_t>(1u << (id % 8));
  if (Snapshots.size() <= static_cast<size_t>(id)) Snapshots.resize(static_cast<size_t>(id) + 1);
  Snapshots[static_cast<size_t>(id)] = transaction;
  ++SnapshotCount;
  return id;
}

void TkrBufferManager::UnregisterSnapshot(TkrBaseTransaction* transaction) {
  TkrPadlockGuard guard(Padlock);
  const int32_t id = transaction->SnapshotNumber;
  if (id < 0 || static_cast<size_t>(id) >= Snapshots.size() || Snapshots[id] != transaction) return;
  Snapshots[static_cast<size_t>(id)] = nullptr;
  SnapshotIDs[static_cast<size_t>(id) / 8] &= static_cast<uint8_t>(~(1u << (id % 8)));
  while (!SnapshotIDs.empty() && SnapshotIDs.back() == 0) SnapshotIDs.pop_back();
  Snapshots.resize(std::min(Snapshots.size(), SnapshotIDs.size() * 8));
  --SnapshotCount;
}

// ---- Commit
// ---------------------------------------------------------------------------------------

void TkrBufferManager::Commit(TkrBaseTransaction* t, TkrFlushList* flushList, bool keepOpen) {
  TkrPadlockGuard guard(Padlock);
  CommitLevel(t, flushList, keepOpen);
  Evict(true);
}

void TkrBufferManager::CommitBlock(TkrReadOnlyBlock* b, bool keepOpen) {
  TkrModifiedBlock* v = b->NewestVersion;
  RTL_ASSERT(kUnit, v != nullptr);
  TkrBaseFile& file = *b->File;
  if (!b->IsNew && b->Generation < file.SnapshotGeneration && !file.InMemory()) PreserveSnapShot(b);
  b->Generation = file.SnapshotGeneration;
  const bool inUse = b->UseCount.load() > 0;
  bool keepVersion = false;
  if (v->CacheBlock) {
    if (inUse) {
      // Readers hold the committed bytes: they are overwritten, never freed under them.
      if (!b->CacheBlock)
        b->CacheBlock =
            std::make_unique<TkrCacheBlock>(TempStoreOf(&file), file.BlockSizeCode, b, LargeMemory);
      else if (b->CacheBlock->State != krCacheMapped)
        b->CacheBlock->SetState(krCacheMapped);
      b->CacheBlock->CopyFrom(*v->CacheBlock);
      keepVersion = keepOpen;
    } else {
      Untrack(v);
      b->CacheBlock = std::move(v->CacheBlock);
      b->CacheBlock->Validate = b;
      if (b->CacheBlock->State != krCacheMapped) b->CacheBlock->SetState(krCacheMapped);
    }
    Touch(b, false);
    const uint8_t* data = b->CacheBlock->Data;
    b->TransactionNumber = rtl::GetU64(data + 8);
    if (b->BlockNumber == 0 && file.HeaderFactory)
      file.CommittedBlockCount = file.HeaderFactory->HeaderBlockCount(data);
    if (!file.InMemory() && !b->Dirty) file.AddDirtyBlock(b);
    b->IsNew = false;
  } else if (b->CacheBlock && !inUse && !b->Dirty) {
    // A freed block without bytes: the committed version has none either.
    GiveUpMemory(b);
  }
  if (!keepVersion) {
    while (b->NewestVersion) FreeVersion(b->NewestVersion);
    BlockLeaveTransaction(b);
  }
}

void TkrBufferManager::CommitLevel(TkrBaseTransaction* t, TkrFlushList* flushList, bool keepOpen) {
  TkrPadlockGuard guard(Padlock);
  TkrBaseTransactionLevel* level = t->CurrentLevel;
  if (level->Depth() == 0) {
    ++Counters[kccTransactionCommit];
    if (t->Journal) {
      TkrFlushList::StampHeaders(t);
      // The journal is complete on disk before any table block is written.
      t->Journal->BeginJournal();
      for (TkrReadOnlyBlock* b = t->FirstBlock; b; b = b->TransactionNext)
        if (!b->File->InMemory()) t->Journal->JournalBlock(t, b);
      t->Journal->EndJournal();
    }
    LinkSnapshotsForCommit(t);
    rtl::Owned<TkrFlushList> ownList;
    if (!flushList) {
      ownList = rtl::MakeOwned<TkrFlushList>();
      flushList = ownList.get();
    }
    flushList->ReplicaLog = ReplicaLog;
    for (TkrReadOnlyBlock* b = t->FirstBlock; b;) {
      TkrReadOnlyBlock* next = b->TransactionNext;
      const bool newInMemory = b->IsNew && b->File->InMemory();
      CommitBlock(b, keepOpen);
      if (newInMemory && !b->Transaction) b->TryRelease();
      b = next;
    }
    if (t->Journal) flushList->Journal = std::move(t->Journal);
    flushList->Add(t, keepOpen);
    if (ownList) ownList->Flush(t->CommitWriteThrough);
    return;
  }
  if (keepOpen) return;
  ++Counters[kccTransactionCommitNested];
  TkrBaseTransactionLevel* below = level->Prior;
  // Nesting counted on one level ends without moving anything.
  if (!below || level->NestDepth > 0) return;
  while (TkrModifiedBlock* v = level->FirstBlock) {
    TkrModifiedBlock* older = v->OlderVersion;
    if (older && older->Level == below) {
      // The older version takes the newer one's bytes.
      Untrack(older);
      older->CacheBlock = std::move(v->CacheBlock);
      if (older->CacheBlock) older->CacheBlock->Validate = older;
      older->Empty = v->Empty;
      FreeVersion(v);
      if (older->CacheBlock) Touch(older, false);
    } else {
      LinkRemove<TkrModifiedBlock, &TkrModifiedBlock::LevelNext, &TkrModifiedBlock::LevelPrior>(
          level->FirstBlock, level->LastBlock, v);
      --level->BlockCount;
      v->Level = below;
      LinkAppend<TkrModifiedBlock, &TkrModifiedBlock::LevelNext, &TkrModifiedBlock::LevelPrior>(
          below->FirstBlock, below->LastBlock, v);
      ++below->BlockCount;
    }
  }
  for (TkrBaseFile* f = t->FirstFile; f; f = f->NextInTransaction)
    if (f->OwningLevel == level) f->OwningLevel = below;
}

// ---- Rollback
// -------------------------------------------------------------------------------------

void TkrBufferManager::RecomputeTransactionBlockCount(TkrReadOnlyBlock* b) {
  TkrBaseFile& file = *b->File;
  if (b->BlockNumber != 0 || !file.HeaderFactory) return;
  TkrModifiedBlock* v = b->NewestVersion;
  if (v && !v->Empty && v->CacheBlock) {
    v->EnsureLoaded();
    file.TransactionBlockCount = file.HeaderFactory->HeaderBlockCount(v->CacheBlock->Data);
  } else {
    file.TransactionBlockCount = file.CommittedBlockCount;
  }
}

void TkrBufferManager::UndoVersion(TkrModifiedBlock* v) {
  TkrReadOnlyBlock* b = v->Block;
  TkrBaseTransaction* t = v->Level->Transaction;
  FreeVersion(v);
  if (!b->NewestVersion) {
    BlockLeaveTransaction(b);
    if (b->IsNew && b->UseCount.load() == 0) {
      if (b->CacheBlock) GiveUpMemory(b);
      if (FreeBlockIfUnused(b)) return;
    }
  }
  if (!t->IsSnapshot()) RecomputeTransactionBlockCount(b);
}

void TkrBufferManager::UndoBlock(TkrReadOnlyBlock* b) {
  TkrBaseTransaction* t = b->Transaction;
  while (b->NewestVersion) FreeVersion(b->NewestVersion);
  BlockLeaveTransaction(b);
  if (b->BlockNumber == 0 && t && !t->IsSnapshot())
    b->File->TransactionBlockCount = b->File->CommittedBlockCount;
  if (b->IsNew && b->UseCount.load() == 0) {
    if (b->CacheBlock) GiveUpMemory(b);
    FreeBlockIfUnused(b);
  }
}

void TkrBufferManager::RollbackLevelLocked(TkrBaseTransactionLevel* level) {
  TkrBaseTransaction* t = level->Transaction;
  if (level->Depth() > 0) {
    ++Counters[kccTransactionRollbackNested];
    if (level->NestDepth > 0) {
      // Nesting counted on one level cannot be undone apart from the level's own changes:
      // the transaction can only be rolled back as a whole now.
      level->State |= krTransLevelCorrupted;
      return;
    }
    while (TkrModifiedBlock* v = level->LastBlock) UndoVersion(v);
    for (TkrBaseFile* f = t->FirstFile; f;) {
      TkrBaseFile* next = f->NextInTransaction;
      if (f->OwningLevel == level) FileLeaveTransaction(*f);
      f = next;
    }
    return;
  }
  ++Counters[kccTransactionRollback];
  t->Journal.reset();
  DiscardTransaction(t);
  Evict(true);
}

void TkrBufferManager::DiscardTransaction(TkrBaseTransaction* t) {
  TkrPadlockGuard guard(Padlock);
  while (TkrReadOnlyBlock* b = t->FirstBlock) UndoBlock(b);
  while (TkrBaseFile* f = t->FirstFile) FileLeaveTransaction(*f);
}

void TkrBufferManager::Rollback(TkrBaseTransaction* t) {
  if (!t) return;
  TkrPadlockGuard guard(Padlock);
  RollbackLevelLocked(t->CurrentLevel);
}

void TkrBufferManager::RollbackLevel(TkrBaseTransactionLevel* level) {
  if (!level) return;
  TkrPadlockGuard guard(Padlock);
  RollbackLevelLocked(level);
}

}  // namespace kr
