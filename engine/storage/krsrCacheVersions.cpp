// Block versions: the committed version of each cached block, the private versions of the
// transactions that change it, the snapshots kept for snapshot transactions, and the
// accesses that select among them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/storage/krsrBufferManagerInternal.h"
#include "engine/storage/krsrHeldBlocks.h"
#include "engine/storage/krsrSequentialRead.h"

#include "platform/rtl/SysUtils.h"

namespace kr {

using namespace cache;

std::atomic<uint64_t> gkrBlockChangeStamp{0};
thread_local constinit TkrHeldBlocks* TkrHeldBlocks::current_ = nullptr;
thread_local constinit bool TkrSequentialRead::active_ = false;

TkrReadOnlyBlock* TkrBufferManager::CreateCommitted(TkrBaseFile& file, uint32_t n, bool isNew) {
  auto* block = new TkrReadOnlyBlock(this, &file, n);
  block->IsNew = isNew;
  try {
    TableInsert(file, n, block);
  } catch (...) {
    delete block;
    throw;
  }
  LinkPush<TkrReadOnlyBlock, &TkrReadOnlyBlock::FileNext, &TkrReadOnlyBlock::FilePrior>(
      file.FirstCachedBlock, block);
  ++file.CachedBlockCount;
  LinkPush<TkrReadOnlyBlock, &TkrReadOnlyBlock::ManagerNext, &TkrReadOnlyBlock::ManagerPrior>(
      firstBlock_, block);
  ++blockCount_;
  return block;
}

void TkrBufferManager::RemoveCommitted(TkrReadOnlyBlock* block) {
  AssertLocked();
  krBlocksChanged(*block->File);
  TkrBaseFile& file = *block->File;
  Untrack(block);
  DisposeImage(std::move(block->CacheBlock));
  TableRemove(file, block->BlockNumber);
  LinkUnlink<TkrReadOnlyBlock, &TkrReadOnlyBlock::FileNext, &TkrReadOnlyBlock::FilePrior>(
      file.FirstCachedBlock, block);
  --file.CachedBlockCount;
  LinkUnlink<TkrReadOnlyBlock, &TkrReadOnlyBlock::ManagerNext, &TkrReadOnlyBlock::ManagerPrior>(
      firstBlock_, block);
  --blockCount_;
  delete block;
}

bool TkrBufferManager::FreeBlockIfUnused(TkrReadOnlyBlock* block) {
  if (block->Referenced() || block->Dirty || block->CacheBlock || block->FirstSnapShotLink)
    return false;
  // The header block stays while the file is open: it carries the opened header.
  if (block->BlockNumber == 0 && !block->IsNew) return false;
  RemoveCommitted(block);
  return true;
}

// ---- Loading and versions
// -------------------------------------------------------------------------

void TkrBufferManager::LoadCommitted(TkrReadOnlyBlock* b) {
  AssertLocked();
  if (b->CacheBlock) {
    if (b->CacheBlock->State != krCacheMapped) b->CacheBlock->SetState(krCacheMapped);
    Touch(b, true);
    return;
  }
  TkrBaseFile& file = *b->File;
  b->CacheBlock = NewImage(file, b);
  try {
    // A block of a file without operating-system file that has no image was freed and its
    // bytes discarded (DiscardCachedBlock): it reads as a block never written.
    if (b->IsNew || file.InMemory()) {
      std::memset(b->CacheBlock->Data, 0, b->CacheBlock->Size());
    } else {
      file.LoadCacheBlock(b);
      b->VerifyData(b->CacheBlock->Data);
    }
  } catch (...) {
    b->CacheBlock.reset();
    throw;
  }
  const uint8_t* data = b->CacheBlock->Data;
  b->TransactionNumber = rtl::GetU64(data + krbhTransactionNumber);
  if (b->BlockNumber == 0 && file.HeaderFactory && !b->IsNew) {
    krBlocksChanged(file);
    file.CommittedBlockCount = file.HeaderFactory->HeaderBlockCount(data);
    if (!file.OwningTransaction) file.TransactionBlockCount = file.CommittedBlockCount.load();
  }
  Touch(b, true);
}

const uint8_t* TkrBufferManager::CommittedImage(TkrReadOnlyBlock* b) {
  AssertLocked();
  if (b->IsNew) return nullptr;
  // Past the end the committed header counts, the file holds no committed bytes: only
  // what a transaction wrote early (or one rolled back left), which nothing reads.
  TkrBaseFile& file = *b->File;
  if (b->BlockNumber != 0 && file.HeaderFactory && b->BlockNumber >= file.CommittedBlockCount)
    return nullptr;
  if (!b->CacheBlock && b->BlockNumber != 0 && !file.InMemory()) {
    // Read for the journal alone: the commit replaces these bytes at once, so bringing them
    // into the cache would only push it past its budget by every block the commit changes.
    if (journalImage_.empty()) journalImage_.resize(krMaxBlockSize);
    uint8_t* image = journalImage_.data();
    file.ReadBlockData(file.BlockSize(), image,
                       static_cast<uint64_t>(b->BlockNumber) << file.BlockShift());
    b->VerifyData(image);
    BlocksRead.fetch_add(1, std::memory_order_relaxed);
    return image;
  }
  LoadCommitted(b);
  return b->CacheBlock->Data;
}

const uint8_t* TkrBufferManager::TransactionImage(TkrReadOnlyBlock* b) {
  AssertLocked();
  TkrModifiedBlock* v = b->NewestVersion;
  if (!v) return CommittedImage(b);
  if (v->Empty || !v->CacheBlock) return kZeroBlock;
  v->EnsureLoaded();
  return v->CacheBlock->Data;
}

TkrModifiedBlock* TkrBufferManager::NewVersion(TkrReadOnlyBlock* b,
                                               TkrBaseTransactionLevel* level) {
  AssertLocked();
  TkrModifiedBlock* older = b->NewestVersion;
  TkrBaseFile& file = *b->File;
  std::unique_ptr<TkrModifiedBlock> v(new TkrModifiedBlock(this, b, level));
  v->OlderVersion = older;
  v->Empty = older ? older->Empty : b->IsNew;
  if (!v->Empty) {
    const bool workFile =
        (file.Flags & krFileFlagNoFlushQueue) && !(file.Flags & (krFileFlagInMemory | 0x02));
    if (!older && workFile && b->CacheBlock && !b->CacheBlock->Pinned() && !b->Dirty) {
      // A work file's first version takes the committed memory instead of a copy (only
      // when no reader holds it: the version is written to).
      v->CacheBlock = std::move(b->CacheBlock);
      v->CacheBlock->Validate = v.get();
      Touch(b, false);
    } else {
      TkrBlockObject* source = older;
      if (!source) {
        LoadCommitted(b);
        source = b;
      }
      RTL_ASSERT(kCacheUnit, source->CacheBlock != nullptr);
      v->CacheBlock = NewImage(file, v.get());
      v->CacheBlock->CopyFrom(*source->CacheBlock);
    }
  }
  TkrModifiedBlock* version = v.release();
  ++versionCount_;
  LinkAppend<TkrModifiedBlock, &TkrModifiedBlock::LevelNext, &TkrModifiedBlock::LevelPrior>(
      level->FirstBlock, level->LastBlock, version);
  ++level->BlockCount;
  b->NewestVersion = version;
  if (version->CacheBlock) Touch(version, false);
  return version;
}

void TkrBufferManager::FreeVersion(TkrModifiedBlock* v) {
  AssertLocked();
  krBlocksChanged(*v->Block->File);
  TkrBaseTransactionLevel* level = v->Level;
  LinkRemove<TkrModifiedBlock, &TkrModifiedBlock::LevelNext, &TkrModifiedBlock::LevelPrior>(
      level->FirstBlock, level->LastBlock, v);
  --level->BlockCount;
  TkrReadOnlyBlock* b = v->Block;
  if (b->NewestVersion == v) {
    b->NewestVersion = v->OlderVersion;
  } else {
    for (TkrModifiedBlock* n = b->NewestVersion; n; n = n->OlderVersion)
      if (n->OlderVersion == v) {
        n->OlderVersion = v->OlderVersion;
        break;
      }
  }
  Untrack(v);
  DisposeImage(std::move(v->CacheBlock));
  delete v;
  --versionCount_;
}

void TkrBufferManager::FileJoinTransaction(TkrBaseFile& file, TkrBaseTransaction* t) {
  if (!t)
    rtl::AssertFailed(kCacheUnit, "Must have a transaction in order to modify a File.", __LINE__);
  if (file.OwningTransaction == t) return;
  RTL_ASSERT(kCacheUnit, file.OwningTransaction == nullptr);
  krBlocksChanged(file);
  file.OwningTransaction = t;
  file.OwningLevel = t->CurrentLevel;
  LinkAppend<TkrBaseFile, &TkrBaseFile::NextInTransaction, &TkrBaseFile::PriorInTransaction>(
      t->FirstFile, t->LastFile, &file);
  file.TransactionBlockCount = file.CommittedBlockCount.load();
}

void TkrBufferManager::FileLeaveTransaction(TkrBaseFile& file) {
  TkrBaseTransaction* t = file.OwningTransaction;
  if (!t) return;
  krBlocksChanged(file);
  LinkRemove<TkrBaseFile, &TkrBaseFile::NextInTransaction, &TkrBaseFile::PriorInTransaction>(
      t->FirstFile, t->LastFile, &file);
  file.OwningTransaction = nullptr;
  file.OwningLevel = nullptr;
  file.TransactionBlockCount = file.CommittedBlockCount.load();
}

void TkrBufferManager::BlockLeaveTransaction(TkrReadOnlyBlock* b) {
  TkrBaseTransaction* t = b->Transaction;
  if (!t) return;
  LinkRemove<TkrReadOnlyBlock, &TkrReadOnlyBlock::TransactionNext,
             &TkrReadOnlyBlock::TransactionPrior>(t->FirstBlock, t->LastBlock, b);
  --t->BlockCount;
  b->Transaction = nullptr;
}

void TkrBufferManager::BeginModify(TkrReadOnlyBlock* b, TkrBaseTransaction* t) {
  AssertLocked();
  if (!t)
    rtl::AssertFailed(kCacheUnit, "Must have a transaction in order to modify a Block.", __LINE__);
  RTL_ASSERT(kCacheUnit, b->Transaction == nullptr || b->Transaction == t);
  TkrBaseFile& file = *b->File;
  if (file.NeedsRecovery)
    throw EkrBaseFileException(krErrWriteFailure,
                               "File \"%s\" cannot be changed: a failed write left it to be "
                               "recovered from its journal",
                               {file.FileName});
  TkrBaseTransactionLevel* level = t->CurrentLevel;
  if (b->NewestVersion) {
    if (level->Level > b->NewestVersion->Level->Level) NewVersion(b, level);
    return;
  }
  FileJoinTransaction(file, t);
  NewVersion(b, level);
  b->Transaction = t;
  LinkAppend<TkrReadOnlyBlock, &TkrReadOnlyBlock::TransactionNext,
             &TkrReadOnlyBlock::TransactionPrior>(t->FirstBlock, t->LastBlock, b);
  ++t->BlockCount;
  rtl::PutU64(VersionData(b, t, true) + krbhTransactionNumber, t->TransactionNumber);
}

TkrCacheBlock* TkrBufferManager::VersionImage(TkrBaseFile& file, TkrReadOnlyBlock* b,
                                              TkrBaseTransaction* t, bool forWrite,
                                              bool overwrite) {
  AssertLocked();
  // A write access changes the bytes a held read of the version may show.
  if (forWrite) krBlocksChanged(file);
  // A block changed by a transaction has its file in that transaction too, and a block
  // with snapshot links counts among its file's: so a reader of a file it does not change
  // that no snapshot link of a block of it serves reads no more of the block object than
  // its image and its place in the lists (the fields at the object's start).
  if (t && file.OwningTransaction == t && b->Transaction == t) {
    TkrModifiedBlock* v = b->NewestVersion;
    if (v->Empty) {
      if (!forWrite) return nullptr;
      // Written: a fresh buffer, zero-filled unless the caller overwrites all of it.
      if (v->CacheBlock && v->CacheBlock->Pinned()) {
        Untrack(v);
        DisposeImage(std::move(v->CacheBlock));
      }
      bool zero = false;
      if (!v->CacheBlock) {
        v->CacheBlock = NewImage(*b->File, v);
        zero = v->CacheBlock->MadeZero;
      } else if (v->CacheBlock->State != krCacheMapped) {
        v->CacheBlock->SetState(krCacheMapped);
      }
      if (!overwrite) {
        // (Memory fresh from the system is zeros already.)
        if (!zero) std::memset(v->CacheBlock->Data, 0, v->CacheBlock->Size());
        ++versionZeroFills_;
      }
      v->Empty = false;
    }
    v->EnsureLoaded();
    if (forWrite) v->CacheBlock->DropStoredCopy();
    return v->CacheBlock.get();
  }
  if (t && t->IsSnapshot()) {
    const size_t id = static_cast<size_t>(t->SnapshotNumber);
    if (file.BlockSnapShotLinks > 0 && id < b->SnapShotLinks.size() && b->SnapShotLinks[id]) {
      TkrBlockSnapShot* snap = b->SnapShotLinks[id]->SnapShot;
      snap->EnsureLoaded();
      return snap->CacheBlock.get();
    }
    if (!FindFileLink(t, file)) CreateFileLink(t, file);
  }
  const bool passing = !forWrite && !b->CacheBlock && TkrSequentialRead::Active();
  LoadCommitted(b);
  if (passing && b->ListState == krCacheMapped && !b->Parked) {
    // Brought in by a reader passing once in the records' order through a file larger than
    // a quarter of the cache: it goes to the end the trim takes first, so that what the
    // reader brings in takes the room of what it brought in before, not of the blocks
    // ahead of it. A smaller file comes in as any other, to stay for the next pass.
    const int64_t budget = available_[krCacheMapped][0] + available_[krCacheMapped][1];
    const int64_t fileUnits = int64_t{file.CommittedBlockCount.load()}
                              << (file.BlockShift() - krCacheUnitShift);
    if (fileUnits > budget / 4) {
      TList& list = resident_[krCacheMapped][b->Frequent];
      ListRemove(list, b, krCacheMapped);
      ListPushBack(list, b, krCacheMapped);
    }
  }
  return b->CacheBlock.get();
}

uint8_t* TkrBufferManager::VersionData(TkrReadOnlyBlock* b, TkrBaseTransaction* t, bool forWrite) {
  TkrCacheBlock* image = VersionImage(*b->File, b, t, forWrite, false);
  return image ? image->Data : ZeroBlock();
}

// ---- Accesses
// -------------------------------------------------------------------------------------

uint8_t* TkrBufferManager::AccessLocked(TkrBaseFile& file, TkrBaseTransaction* t, uint32_t n,
                                        bool forWrite, bool asNew, TkrBlockReleaser& releaser,
                                        TkrWarmRange warm) {
  AssertLocked();
  TkrReadOnlyBlock* b = FindBlock(file, n);
  if (b) {
    // Where the bytes were at the last access they most likely still are: their first line
    // and the reader's range come in while the image record is fetched. (A prefetch never
    // faults, so an address whose memory went since does no harm.)
    if (const uint8_t* hint = b->BytesHint) {
      __builtin_prefetch(hint);
      if (warm.Length > 0) {
        __builtin_prefetch(hint + warm.Offset);
        __builtin_prefetch(hint + warm.Offset + warm.Length - 1);
      }
    }
  }
  const bool created = b == nullptr;
  if (created) b = CreateCommitted(file, n, asNew || file.InMemory());
  if (asNew) krBlocksChanged(file);
  TkrCacheBlock* image;
  try {
    if (forWrite) BeginModify(b, t);
    image = VersionImage(file, b, t, forWrite, false);
  } catch (...) {
    if (created) FreeBlockIfUnused(b);
    throw;
  }
  if (!image) {
    releaser = TkrBlockReleaser();
    return ZeroBlock();
  }
  // The pin keeps the image mapped and its bytes unchanged until the releaser runs.
  image->Pins.fetch_add(1, std::memory_order_acq_rel);
  releaser = TkrBlockReleaser(image);
  if (b->BytesHint != image->Data) b->BytesHint = image->Data;
  return image->Data;
}

uint8_t* TkrBufferManager::TrimAfterAccess(uint8_t* data, TkrBlockReleaser& releaser) {
  AssertLocked();
  try {
    EvictLocked(false);
  } catch (...) {
    releaser.Release(data);
    throw;
  }
  return data;
}

uint8_t* TkrBufferManager::AccessBlock(TkrBaseFile& file, TkrBaseTransaction* t, uint32_t n,
                                       TkrBlockReleaser& releaser) {
  bool zeroFilled = false;
  return AccessBlock(file, t, n, releaser, zeroFilled);
}

uint8_t* TkrBufferManager::AccessBlock(TkrBaseFile& file, TkrBaseTransaction* t, uint32_t n,
                                       TkrBlockReleaser& releaser, bool& zeroFilled) {
  TLock lock(*this);
  // A transaction adding blocks is what grows the cache most, so this access trims too, but
  // before the block is made: a trim may commit a work file's level early, and the block
  // must not be part of that before its caller filled it.
  EvictLocked(false);
  // The only image this access can zero-fill is the block's own new version: made changeable
  // for the transaction (the transaction number then goes into it) or written again after
  // it was discarded.
  const uint64_t before = versionZeroFills_;
  uint8_t* data = AccessLocked(file, t, n, t != nullptr, true, releaser);
  zeroFilled = versionZeroFills_ != before && data != ZeroBlock();
  return data;
}

uint8_t* TkrBufferManager::AccessBlockEx(TkrBaseFile& file, TkrBaseTransaction* t, uint32_t n,
                                         bool forWrite, TkrBlockReleaser& releaser) {
  TLock lock(*this);
  return TrimAfterAccess(AccessLocked(file, t, n, forWrite, false, releaser), releaser);
}

uint8_t* TkrBufferManager::AccessValidBlock(TkrBaseFile& file, TkrBaseTransaction* t, uint32_t n,
                                            bool forWrite, TkrBlockReleaser& releaser,
                                            TkrWarmRange warm) {
  TLock lock(*this);
  if (!IsValidLocked(file, t, n)) return nullptr;
  return TrimAfterAccess(AccessLocked(file, t, n, forWrite, false, releaser, warm), releaser);
}

uint8_t* TkrBufferManager::HeaderAccessLocked(TkrBaseFile& file, TkrBaseTransaction* t,
                                              const rtl::TStringList* passwords, bool forWrite,
                                              TkrBlockReleaser& releaser) {
  AssertLocked();
  if (!file.HeaderBlock || !file.HeaderFactory) {
    // (Block 0 may have been read plainly before the header was opened.)
    file.OpenHeader(passwords);
    krBlocksChanged(file);
    if (file.HeaderBlock && !file.HeaderBlock->IsNew) {
      file.CommittedBlockCount =
          file.HeaderFactory->HeaderBlockCount(CommittedImage(file.HeaderBlock));
      if (!file.OwningTransaction) file.TransactionBlockCount = file.CommittedBlockCount.load();
    } else if (!file.HeaderBlock) {
      TkrReadOnlyBlock* b = CreateCommitted(file, 0, false);
      try {
        LoadCommitted(b);
      } catch (...) {
        RemoveCommitted(b);
        throw;
      }
    }
  }
  uint8_t* data = AccessLocked(file, t, 0, forWrite, false, releaser);
  if (file.HeaderBlock->TransactionNumber > transactionCounter_)
    transactionCounter_ = file.HeaderBlock->TransactionNumber;
  return data;
}

uint8_t* TkrBufferManager::AccessHeaderBlock(TkrBaseFile& file, TkrBaseTransaction* t,
                                             const rtl::TStringList* passwords, bool forWrite,
                                             TkrBlockReleaser& releaser) {
  TLock lock(*this);
  return TrimAfterAccess(HeaderAccessLocked(file, t, passwords, forWrite, releaser), releaser);
}

bool TkrBufferManager::ModifyCachedBlock(TkrBaseFile& file, uint32_t n, TkrBaseTransaction* t,
                                         uint8_t*& data) {
  TLock lock(*this);
  data = nullptr;
  TkrReadOnlyBlock* b = FindBlock(file, n);
  if (!b) return false;
  BeginModify(b, t);
  data = VersionData(b, t, true);
  return true;
}

void TkrBufferManager::DiscardCachedBlock(TkrBaseFile& file, uint32_t n, TkrBaseTransaction* t) {
  TLock lock(*this);
  TkrReadOnlyBlock* b = FindBlock(file, n);
  if (!b) return;
  BeginModify(b, t);
  krBlocksChanged(file);
  TkrModifiedBlock* v = b->NewestVersion;
  v->Empty = true;
  if (file.InMemory() && v->CacheBlock) {
    Untrack(v);
    DisposeImage(std::move(v->CacheBlock));
  }
}

// ---- Snapshots
// -----------------------------------------------------------------------------------

TkrFileSnapShotLink* TkrBufferManager::FindFileLink(TkrBaseTransaction* t, TkrBaseFile& file) {
  for (TkrFileSnapShotLink* link = file.FirstSnapShotLink; link; link = link->FileNext)
    if (link->Transaction == t) return link;
  return nullptr;
}

TkrFileSnapShotLink* TkrBufferManager::CreateFileLink(TkrBaseTransaction* t, TkrBaseFile& file) {
  auto* link = new TkrFileSnapShotLink();
  link->Transaction = t;
  link->File = &file;
  link->SnapshotBlockCount = file.CommittedBlockCount;
  link->FileSequence = ++file.SnapshotGeneration;
  LinkPush<TkrFileSnapShotLink, &TkrFileSnapShotLink::FileNext, &TkrFileSnapShotLink::FilePrior>(
      file.FirstSnapShotLink, link);
  LinkAppend<TkrFileSnapShotLink, &TkrFileSnapShotLink::TransactionNext,
             &TkrFileSnapShotLink::TransactionPrior>(t->FirstFileLink, t->LastFileLink, link);
  return link;
}

TkrBlockSnapShot::TkrBlockSnapShot(TkrBufferManager* bufferManager, TkrReadOnlyBlock* block)
    : TkrBlockObject(bufferManager), Block(block) {
  if (auto* count = block->File->BlockSnapshotCount) count->fetch_add(1, std::memory_order_acq_rel);
}

TkrBlockSnapShot::~TkrBlockSnapShot() {
  if (auto* count = Block->File->BlockSnapshotCount) count->fetch_sub(1, std::memory_order_acq_rel);
}

void TkrBufferManager::FreeSnapShot(TkrBlockSnapShot* snap) {
  LinkUnlink<TkrBlockSnapShot, &TkrBlockSnapShot::Next, &TkrBlockSnapShot::Prior>(
      snap->Block->FirstSnapShot, snap);
  Untrack(snap);
  DisposeImage(std::move(snap->CacheBlock));
  delete snap;
  --versionCount_;
}

void TkrBufferManager::FreeBlockLink(TkrBlockSnapShotLink* link) {
  TkrReadOnlyBlock* b = link->Block;
  TkrBaseTransaction* t = link->Transaction;
  const size_t id = static_cast<size_t>(t->SnapshotNumber);
  if (id < b->SnapShotLinks.size() && b->SnapShotLinks[id] == link) b->SnapShotLinks[id] = nullptr;
  while (!b->SnapShotLinks.empty() && !b->SnapShotLinks.back()) b->SnapShotLinks.pop_back();
  LinkUnlink<TkrBlockSnapShotLink, &TkrBlockSnapShotLink::BlockNext,
             &TkrBlockSnapShotLink::BlockPrior>(b->FirstSnapShotLink, link);
  --b->File->BlockSnapShotLinks;
  LinkRemove<TkrBlockSnapShotLink, &TkrBlockSnapShotLink::TransactionNext,
             &TkrBlockSnapShotLink::TransactionPrior>(t->FirstBlockLink, t->LastBlockLink, link);
  if (--link->SnapShot->UseCount == 0) FreeSnapShot(link->SnapShot);
  delete link;
}

void TkrBufferManager::FreeTransactionLinks(TkrBaseTransaction* t) {
  AssertLocked();
  while (TkrBlockSnapShotLink* link = t->FirstBlockLink) {
    TkrReadOnlyBlock* b = link->Block;
    FreeBlockLink(link);
    if (!b->CacheBlock) FreeBlockIfUnused(b);
  }
  while (TkrFileSnapShotLink* link = t->FirstFileLink) {
    LinkUnlink<TkrFileSnapShotLink, &TkrFileSnapShotLink::FileNext,
               &TkrFileSnapShotLink::FilePrior>(link->File->FirstSnapShotLink, link);
    LinkRemove<TkrFileSnapShotLink, &TkrFileSnapShotLink::TransactionNext,
               &TkrFileSnapShotLink::TransactionPrior>(t->FirstFileLink, t->LastFileLink, link);
    delete link;
  }
}

void TkrBufferManager::PreserveSnapShot(TkrReadOnlyBlock* b) {
  TkrBaseFile& file = *b->File;
  std::vector<TkrBaseTransaction*> readers;
  for (TkrFileSnapShotLink* link = file.FirstSnapShotLink; link; link = link->FileNext) {
    if (link->FileSequence <= b->Generation) continue;
    const size_t id = static_cast<size_t>(link->Transaction->SnapshotNumber);
    if (id < b->SnapShotLinks.size() && b->SnapShotLinks[id]) continue;
    readers.push_back(link->Transaction);
  }
  if (readers.empty()) return;
  LoadCommitted(b);
  std::unique_ptr<TkrBlockSnapShot> snap(new TkrBlockSnapShot(this, b));
  if (!b->Dirty) {
    // The committed image moves to the snapshot as it is (readers holding it keep it).
    Untrack(b);
    snap->CacheBlock = std::move(b->CacheBlock);
    snap->CacheBlock->Validate = snap.get();
    Touch(b, false);
  } else {
    snap->CacheBlock = NewImage(file, snap.get());
    snap->CacheBlock->CopyFrom(*b->CacheBlock);
  }
  TkrBlockSnapShot* s = snap.release();
  ++versionCount_;
  LinkPush<TkrBlockSnapShot, &TkrBlockSnapShot::Next, &TkrBlockSnapShot::Prior>(b->FirstSnapShot,
                                                                                s);
  Touch(s, false);
  for (TkrBaseTransaction* t : readers) {
    auto* link = new TkrBlockSnapShotLink();
    link->SnapShot = s;
    link->Transaction = t;
    link->Block = b;
    const size_t id = static_cast<size_t>(t->SnapshotNumber);
    if (b->SnapShotLinks.size() <= id) b->SnapShotLinks.resize(id + 1);
    b->SnapShotLinks[id] = link;
    LinkPush<TkrBlockSnapShotLink, &TkrBlockSnapShotLink::BlockNext,
             &TkrBlockSnapShotLink::BlockPrior>(b->FirstSnapShotLink, link);
    ++file.BlockSnapShotLinks;
    LinkAppend<TkrBlockSnapShotLink, &TkrBlockSnapShotLink::TransactionNext,
               &TkrBlockSnapShotLink::TransactionPrior>(t->FirstBlockLink, t->LastBlockLink, link);
    ++s->UseCount;
  }
}

void TkrBufferManager::LinkSnapshotsForCommit(TkrBaseTransaction* t) {
  if (snapshotCount_ == 0) return;
  // Every running snapshot sees every file of one commit as it was before it.
  for (TkrBaseFile* f = t->FirstFile; f; f = f->NextInTransaction) {
    if (f->InMemory()) continue;
    for (TkrBaseTransaction* s : snapshots_)
      if (s && s != t && !FindFileLink(s, *f)) CreateFileLink(s, *f);
  }
}

}  // namespace kr
