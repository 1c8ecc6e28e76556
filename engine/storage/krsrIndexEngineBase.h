// The base of the index engines: a position in one index (the index path), one
// transaction's access to an index's stored values (root block, tree block count, key
// count), and the abstract index engine with search, insert, delete and stepping.
#pragma once

#include <cstdint>
#include <string>

#include "engine/dictionary/krsdFilterEngineBase.h"
#include "engine/dictionary/krsdKeyEngineBase.h"
#include "engine/storage/krsrBufferManager.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseIndexEngineException, EkrServerException);
KR_DECLARE_EXCEPTION(EkrBaseIndicesEngineException, EkrServerException);

enum TkrIndexPathPosition : uint8_t {
  ippUnknown = 0,
  ippBof = 1,
  ippBeforeKey = 2,
  ippAfterKey = 3,
  ippOnKey = 4,
  ippEof = 5
};

class TkrBaseIndexEngine;

// One transaction's access to the stored values of one index. A root block of -1 means an
// empty index. Blocks of the index's tree are allocated and freed through it.
class TkrBaseIndexHeaderAccess : public TkrObject {
  RTL_CLASS(TkrBaseIndexHeaderAccess, TkrObject)
 public:
  TkrBaseTransaction* Transaction;
  bool ForWrite;
  bool IndexForWrite;
  int32_t OwnerID;
  TkrBaseIndexEngine* IndexEngine;
  rtl::Owned<TkrBaseFileHeaderAccess> FileHeaderAccess_;
  int32_t FieldCount;
  int32_t PartialLength;

  TkrBaseIndexHeaderAccess(TkrBaseTransaction* transaction, TkrBaseIndexEngine* indexEngine,
                           bool forWrite, bool indexForWrite, int32_t fieldCount,
                           int32_t partialLength);

  virtual int32_t RootBlock() = 0;
  virtual void SetRootBlock(int32_t block) = 0;
  virtual int32_t NodeCount() = 0;
  virtual void SetNodeCount(int32_t count) = 0;
  virtual int32_t KeyCount() = 0;
  virtual void SetKeyCount(int32_t count) = 0;
  virtual uint64_t FileTransactionNumber() = 0;
  // A new block for write through the file header, and freeing one read for write.
  virtual uint8_t* AllocateBlock(TkrBlockReleaser& releaser);
  virtual void FreeBlock(uint8_t* block);

  // Created on first use from the index engine's block access.
  TkrBaseFileHeaderAccess* FileHeaderAccess();
  void SetSearchLimits(int32_t fieldCount, int32_t partialLength) {
    FieldCount = fieldCount;
    PartialLength = partialLength;
  }
};

// A position in one index.
class TkrBaseIndexPath : public TkrObject {
  RTL_CLASS(TkrBaseIndexPath, TkrObject)
 public:
  TkrBaseIndexEngine* IndexEngine;
  int64_t RefNr = 0;
  bool KeyIsValid = false;
  void* Key = nullptr;
  TkrIndexPathPosition Position = ippUnknown;
  bool Deleted = false;

  explicit TkrBaseIndexPath(TkrBaseIndexEngine* indexEngine);
  ~TkrBaseIndexPath() override;

  virtual void Assign(const TkrBaseIndexPath& source);
  virtual void Clear();
  void SetToEnd() {
    Clear();
    Position = ippEof;
  }
  void SetToBegin() {
    Clear();
    Position = ippBof;
  }
  void SetBeforeKey() {
    if (Position >= ippBeforeKey && Position <= ippOnKey) {
      Position = ippBeforeKey;
      Deleted = false;
    }
  }
  void SetAfterKey() {
    if (Position >= ippBeforeKey && Position <= ippOnKey) {
      Position = ippAfterKey;
      Deleted = false;
    }
  }
  void MarkDeleted() {
    if (Position == ippOnKey) {
      Position = ippBeforeKey;
      Deleted = true;
    }
  }
  bool IsOnKey() const { return Position == ippOnKey; }
  bool IsBetweenKeys() const { return Position == ippBeforeKey || Position == ippAfterKey; }
  bool IsAtEnd() const { return Position == ippEof; }
  bool IsAtBegin() const { return Position == ippBof; }
  bool IsDeleted() const { return Deleted; }
  // 8708 when deleted; else 8705 at the beginning, 0 on a key, 8706 at the end, 8709.
  int32_t PositionError() const;
};

// One index of a table.
class TkrBaseIndexEngine : public TkrObject {
  RTL_CLASS(TkrBaseIndexEngine, TkrObject)
 public:
  TkrBaseKeyEngine* KeyEngine;  // not owned
  TkrBlockAccess* BlockAccess;  // not owned
  int32_t IndexNumber;
  std::string IndexName;
  bool AllowDups;
  bool DupsOnlyWithNull;
  bool IsRefKey;

  // duplicatesMode: 0 unique, 1 equal keys only among keys with a null field, 2 allowed.
  // Mode 1 over a key that can never be null is unique.
  TkrBaseIndexEngine(TkrBaseKeyEngine* keyEngine, TkrBlockAccess* blockAccess, int32_t indexNumber,
                     std::string_view indexName, uint8_t duplicatesMode, bool isRefKey);

  // A new header access for one operation; the caller frees it.
  virtual TkrBaseIndexHeaderAccess* CreateHeaderAccess(TkrBaseTransaction* transaction,
                                                       bool forWrite, bool indexForWrite,
                                                       int32_t fieldCount,
                                                       int32_t partialLength) = 0;
  virtual TkrBaseIndexPath* CreateIndexPath() = 0;
  virtual void ResyncPath(TkrBaseTransaction* transaction, TkrBaseIndexPath* path) = 0;
  virtual void Empty(TkrBaseTransaction* transaction) = 0;
  virtual bool DeleteKey(TkrBaseTransaction* transaction, const void* key, int64_t refNr,
                         TkrBaseIndexPath* path) = 0;
  virtual bool InsertKey(TkrBaseTransaction* transaction, const void* key, int64_t refNr,
                         TkrBaseIndexPath* path) = 0;
  virtual bool FindKey(TkrBaseTransaction* transaction, const void* key, int32_t fieldCount,
                       int32_t partialLength, int64_t refNr, TkrBaseIndexPath* path,
                       uint8_t searchMode, TkrBaseFilterEngine* keyFilter) = 0;
  virtual bool MoveNext(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                        TkrBaseFilterEngine* keyFilter) = 0;
  virtual bool MovePrior(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                         TkrBaseFilterEngine* keyFilter) = 0;
  virtual int32_t KeyCount(TkrBaseTransaction* transaction) = 0;
};

}  // namespace kr
