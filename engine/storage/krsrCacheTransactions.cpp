// Storage transactions and their levels; commit and rollback of their block versions.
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
  RTL_ASSERT(kCacheUnit, FirstBlock == nullptr && BlockCount == 0);
  RTL_ASSERT(kCacheUnit, OperationCount == 0);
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
  if (IsSnapshot()) BufferManager->RegisterSnapshot(this);
  StartLevel();
  TransactionNumber = BufferManager->NextTransactionNumber();
}

void TkrBaseTransaction::BeforeDestruction() {
  BufferManager->EndTransaction(this);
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
  if (Failed) return krErrCorruptTransaction;
  if (CurrentLevel && (CurrentLevel->State & krTransLevelDeadlocked)) return krErrDeadlockDetected;
  if (CurrentLevel && (CurrentLevel->State & krTransLevelCorrupted)) return krErrCorruptTransaction;
  return 0;
}

void TkrBaseTransaction::BeginOperation() {
  ++CurrentLevel->OperationCount;
}

void TkrBaseTransaction::EndOperation() {
  RTL_ASSERT(kCacheUnit, CurrentLevel->OperationCount > 0);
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
  rtl::AssertFailed(kCacheUnit, "RecoverJournals is abstract", __LINE__);
}

uint64_t TkrBufferManager::LastTransactionNumber() {
  TLock lock(*this);
  return transactionCounter_;
}

uint64_t TkrBufferManager::NextTransactionNumber() {
  TLock lock(*this);
  // A number that wrapped would go below every number the files carry.
  if (transactionCounter_ == ~uint64_t{0})
    throw EkrServerException(krErrCorruptTransaction, "The transaction numbers are exhausted");
  return ++transactionCounter_;
}

void TkrBufferManager::RaiseTransactionNumber(uint64_t value) {
  TLock lock(*this);
  if (value > transactionCounter_) transactionCounter_ = value;
}

void TkrBufferManager::RegisterSnapshot(TkrBaseTransaction* transaction) {
  TLock lock(*this);
  int32_t id = -1;
  for (size_t i = 0; i < snapshotIDs_.size() && id < 0; ++i)
    if (snapshotIDs_[i] != 0xFF)
      for (int bit = 0; bit < 8; ++bit)
        if (!(snapshotIDs_[i] & (1u << bit))) {
          id = static_cast<int32_t>(i * 8 + bit);
          break;
        }
  if (id < 0) {
    id = static_cast<int32_t>(snapshotIDs_.size() * 8);
    snapshotIDs_.push_back(0);
  }
  snapshotIDs_[static_cast<size_t>(id) / 8] |= static_cast<uint8_t>(1u << (id % 8));
  if (snapshots_.size() <= static_cast<size_t>(id)) snapshots_.resize(static_cast<size_t>(id) + 1);
  snapshots_[static_cast<size_t>(id)] = transaction;
  ++snapshotCount_;
  // Set while the padlock is held: a commit on another thread reads it as soon as the
  // snapshot is listed.
  transaction->SnapshotNumber = id;
}

void TkrBufferManager::EndTransaction(TkrBaseTransaction* t) {
  TLock lock(*this);
  // A transaction freed while it still changes blocks is rolled back, so that no block
  // keeps pointing at it.
  if (t->FirstBlock || t->FirstFile) DiscardTransaction(t);
  // A snapshot leaves the list that commits link from before its links go, in the same
  // hold of the padlock: no commit can link it again once it is gone.
  const int32_t id = t->SnapshotNumber;
  if (id >= 0 && static_cast<size_t>(id) < snapshots_.size() && snapshots_[id] == t) {
    snapshots_[static_cast<size_t>(id)] = nullptr;
    snapshotIDs_[static_cast<size_t>(id) / 8] &= static_cast<uint8_t>(~(1u << (id % 8)));
    while (!snapshotIDs_.empty() && snapshotIDs_.back() == 0) snapshotIDs_.pop_back();
    snapshots_.resize(std::min(snapshots_.size(), snapshotIDs_.size() * 8));
    --snapshotCount_;
  }
  FreeTransactionLinks(t);
  t->SnapshotNumber = -1;
  // What the transaction read was its own view: a held image of it serves no one after.
  krBlocksChanged();
}

// ---- Commit
// ---------------------------------------------------------------------------------------

void TkrBufferManager::Commit(TkrBaseTransaction* t, TkrFlushList* flushList, bool keepOpen) {
  TLock lock(*this);
  SweepRetired();
  CommitLevel(t, flushList, keepOpen);
  EvictLocked(true);
  GiveBackImagePages();
}

void TkrBufferManager::CommitBlock(TkrReadOnlyBlock* b, bool keepOpen) {
  AssertLocked();
  krBlocksChanged(*b->File);
  TkrModifiedBlock* v = b->NewestVersion;
  RTL_ASSERT(kCacheUnit, v != nullptr);
  TkrBaseFile& file = *b->File;
  if (!b->IsNew && b->Generation < file.SnapshotGeneration && !file.InMemory()) PreserveSnapShot(b);
  b->Generation = file.SnapshotGeneration;
  bool keepVersion = false;
  if (v->CacheBlock) {
    // The committed image is replaced, never written over: readers that pinned it keep
    // their bytes, and it is freed when the last of them releases it.
    std::unique_ptr<TkrCacheBlock> old = std::move(b->CacheBlock);
    Untrack(b);
    if (keepOpen && v->CacheBlock->Pinned()) {
      // The transaction goes on with its version, which it holds: the committed version
      // gets a copy.
      b->CacheBlock = NewImage(file, b);
      b->CacheBlock->CopyFrom(*v->CacheBlock);
      keepVersion = true;
    } else {
      Untrack(v);
      b->CacheBlock = std::move(v->CacheBlock);
      b->CacheBlock->Validate = b;
      if (b->CacheBlock->State != krCacheMapped) b->CacheBlock->SetState(krCacheMapped);
      // Its file will hold the bytes: a stored copy would only take room.
      if (!file.InMemory()) b->CacheBlock->DropStoredCopy();
    }
    DisposeImage(std::move(old));
    Touch(b, false);
    const uint8_t* data = b->CacheBlock->Data;
    b->TransactionNumber = rtl::GetU64(data + krbhTransactionNumber);
    if (b->BlockNumber == 0 && file.HeaderFactory)
      file.CommittedBlockCount = file.HeaderFactory->HeaderBlockCount(data);
    if (!file.InMemory() && !b->Dirty) file.AddDirtyBlock(b);
    b->IsNew = false;
  } else if (b->CacheBlock && !b->Dirty) {
    // A freed block without bytes: the committed version has none either.
    GiveUpMemory(b);
  }
  if (!keepVersion) {
    while (b->NewestVersion) FreeVersion(b->NewestVersion);
    BlockLeaveTransaction(b);
  }
}

void TkrBufferManager::CommitLevel(TkrBaseTransaction* t, TkrFlushList* flushList, bool keepOpen) {
  AssertLocked();
  TkrBaseTransactionLevel* level = t->CurrentLevel;
  if (level->Depth() == 0) {
    ++counters_[kccTransactionCommit];
    // Versions moved out of memory go to their files now where they can, rather than all
    // coming back into memory at once to be committed.
    for (TkrReadOnlyBlock* b = t->FirstBlock; b;) {
      TkrReadOnlyBlock* next = b->TransactionNext;
      TkrModifiedBlock* v = b->NewestVersion;
      if (v && v->CacheBlock && v->CacheBlock->State != krCacheMapped) WriteEarly(v);
      b = next;
    }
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
    // Blocks written early are part of this commit now.
    for (TkrBaseFile* f = t->FirstFile; f; f = f->NextInTransaction) f->WroteEarly = false;
    flushList->Add(t, keepOpen);
    if (ownList) ownList->Flush(t->CommitWriteThrough);
    return;
  }
  if (keepOpen) return;
  ++counters_[kccTransactionCommitNested];
  TkrBaseTransactionLevel* below = level->Prior;
  // Nesting counted on one level ends without moving anything.
  if (!below || level->NestDepth > 0) return;
  while (TkrModifiedBlock* v = level->FirstBlock) {
    TkrModifiedBlock* older = v->OlderVersion;
    if (older && older->Level == below) {
      // The older version takes the newer one's bytes; its own image is retired while an
      // access still holds it.
      Untrack(older);
      DisposeImage(std::move(older->CacheBlock));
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
  AssertLocked();
  TkrBaseFile& file = *b->File;
  if (b->BlockNumber != 0 || !file.HeaderFactory) return;
  krBlocksChanged(file);
  TkrModifiedBlock* v = b->NewestVersion;
  if (v && !v->Empty && v->CacheBlock) {
    v->EnsureLoaded();
    file.TransactionBlockCount = file.HeaderFactory->HeaderBlockCount(v->CacheBlock->Data);
  } else {
    file.TransactionBlockCount = file.CommittedBlockCount.load();
  }
}

void TkrBufferManager::UndoVersion(TkrModifiedBlock* v) {
  AssertLocked();
  TkrReadOnlyBlock* b = v->Block;
  TkrBaseTransaction* t = v->Level->Transaction;
  FreeVersion(v);
  if (!b->NewestVersion) {
    BlockLeaveTransaction(b);
    if (b->IsNew) {
      if (b->CacheBlock) GiveUpMemory(b);
      if (FreeBlockIfUnused(b)) return;
    }
  }
  if (!t->IsSnapshot()) RecomputeTransactionBlockCount(b);
}

void TkrBufferManager::UndoBlock(TkrReadOnlyBlock* b) {
  AssertLocked();
  krBlocksChanged(*b->File);
  TkrBaseTransaction* t = b->Transaction;
  while (b->NewestVersion) FreeVersion(b->NewestVersion);
  BlockLeaveTransaction(b);
  if (b->BlockNumber == 0 && t && !t->IsSnapshot())
    b->File->TransactionBlockCount = b->File->CommittedBlockCount.load();
  if (b->IsNew) {
    if (b->CacheBlock) GiveUpMemory(b);
    FreeBlockIfUnused(b);
  }
}

void TkrBufferManager::RollbackLevelLocked(TkrBaseTransactionLevel* level) {
  AssertLocked();
  TkrBaseTransaction* t = level->Transaction;
  if (level->Depth() > 0) {
    ++counters_[kccTransactionRollbackNested];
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
  ++counters_[kccTransactionRollback];
  t->Journal.reset();
  DiscardTransaction(t);
  EvictLocked(true);
  GiveBackImagePages();
}

void TkrBufferManager::DiscardTransaction(TkrBaseTransaction* t) {
  AssertLocked();
  while (TkrReadOnlyBlock* b = t->FirstBlock) UndoBlock(b);
  while (TkrBaseFile* f = t->FirstFile) {
    FileLeaveTransaction(*f);
    DropEarlyBlocks(*f);
  }
}

void TkrBufferManager::Rollback(TkrBaseTransaction* t) {
  if (!t) return;
  TLock lock(*this);
  RollbackLevelLocked(t->CurrentLevel);
}

void TkrBufferManager::RollbackLevel(TkrBaseTransactionLevel* level) {
  if (!level) return;
  TLock lock(*this);
  RollbackLevelLocked(level);
}

}  // namespace kr
