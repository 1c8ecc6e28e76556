// The base of the index engines. The indices engine (one per open table) keeps the list
// of the table's indices and maintains every index's key for each stored, deleted or
// modified record; the index engine (one per index) searches, inserts and deletes keys,
// steps, counts and iterates. Beside them: one transaction's access to an index's stored
// values (root block, tree block count, key count), the index path (a cursor's position
// in one index, convertible to and from a bookmark), the bulk builders (the keys of many
// records at once) and the key error report.
//
// The families "indices" and "index" each have a registry of engine classes by the name
// the dictionary stores.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/dictionary/krsdBookmarkHandling.h"
#include "engine/dictionary/krsdFilterEngineBase.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdKeyEngineBase.h"
#include "engine/foundation/krllComponents.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrKeyBatchScratch.h"
#include "engine/storage/krsrSubEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseIndexEngineException, EkrBaseSubEngineException);
KR_DECLARE_EXCEPTION(EkrBaseIndicesEngineException, EkrBaseSubEngineException);

enum TkrIndexPathPosition : uint8_t {
  ippUnknown = 0,
  ippBof = 1,
  ippBeforeKey = 2,
  ippAfterKey = 3,
  ippOnKey = 4,
  ippEof = 5
};

class TkrBaseIndexEngine;
class TkrBaseIndicesEngine;
class TkrBaseIndexHeaderAccess;
class TkrBaseIndexPath;
class TkrBaseBulkBuilder;
class TkrBaseRecordEngine;
class TkrTokenIndicesDescriptor;

// The table's block accesses, indexed by file number.
using TkrBlockAccesses = std::span<TkrBlockAccess* const>;

// One end of a key range. An inactive bound is no bound.
struct TkrIndexRangeBound {
  const void* Key = nullptr;
  int32_t FieldCount = 0;
  int32_t PartialLength = 0;
  bool Exclusive = false;
  bool Active = false;
};

// Answers of an iteration's key callback.
constexpr int32_t krIterateContinue = 0;
constexpr int32_t krIterateSkipRecord = 1;
constexpr int32_t krIterateStop = 2;

// Called for every key of an iteration that passes the key filter: krIterateContinue,
// krIterateSkipRecord (no record callback for this key) or krIterateStop.
struct TkrIndexKeyCallback {
  void* Object = nullptr;
  int32_t (*Method)(void* object, void* context, const void* key, int64_t refNr) = nullptr;
  explicit operator bool() const { return Method != nullptr; }
  int32_t operator()(void* context, const void* key, int64_t refNr) const {
    return Method(Object, context, key, refNr);
  }
};

// Called for the record of a key; 1 stops the iteration.
struct TkrIndexRecordCallback {
  void* Object = nullptr;
  int32_t (*Method)(void* object, void* context, uint8_t* record, int64_t refNr) = nullptr;
  explicit operator bool() const { return Method != nullptr; }
  int32_t operator()(void* context, uint8_t* record, int64_t refNr) const {
    return Method(Object, context, record, refNr);
  }
};

// ---- Index header access ----------------------------------------------------------------

// Metaclass of the index header accesses: the virtual constructor.
struct TkrIndexHeaderAccessClassInfo : rtl::TClassInfo {
  TkrBaseIndexHeaderAccess* (*create)(TkrBaseTransaction*, TkrBaseIndexEngine*, bool, bool, int32_t,
                                      int32_t) = nullptr;

  template <class Cls>
  TkrIndexHeaderAccessClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrBaseTransaction* t, TkrBaseIndexEngine* e, bool forWrite, bool indexForWrite,
                  int32_t fieldCount, int32_t partialLength) -> TkrBaseIndexHeaderAccess* {
        return rtl::Create<Cls>(t, e, forWrite, indexForWrite, fieldCount, partialLength);
      };
  }

  // A new access; the caller frees it.
  TkrBaseIndexHeaderAccess* Create(TkrBaseTransaction* transaction, TkrBaseIndexEngine* indexEngine,
                                   bool forWrite, bool indexForWrite, int32_t fieldCount,
                                   int32_t partialLength) const;
};
using TkrIndexHeaderAccessClass = const TkrIndexHeaderAccessClassInfo*;

// One transaction's access to the stored values of one index, for the duration of one
// index operation. A root block of -1 means an empty index. Blocks of the index's tree are
// allocated and freed through it.
class TkrBaseIndexHeaderAccess : public TkrObject {
  RTL_CLASS_META(TkrBaseIndexHeaderAccess, TkrObject, TkrIndexHeaderAccessClassInfo)
 public:
  TkrBaseTransaction* Transaction;
  bool ForWrite;
  bool IndexForWrite;
  // The block owner identifier of the indices engine.
  int32_t OwnerID;
  TkrBaseIndexEngine* IndexEngine;
  rtl::Owned<TkrBaseFileHeaderAccess> FileHeaderAccess_;
  // Whole key fields compared by searches made through this access (0 = all), and the
  // partial length of the next field (0 = none).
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

  // Created on first use from the index engine's block access (for write when ForWrite).
  TkrBaseFileHeaderAccess* FileHeaderAccess();
  void SetSearchLimits(int32_t fieldCount, int32_t partialLength) {
    FieldCount = fieldCount;
    PartialLength = partialLength;
  }
};

// ---- Index path -------------------------------------------------------------------------

// Metaclass of the index paths: the virtual constructor.
struct TkrIndexPathClassInfo : rtl::TClassInfo {
  TkrBaseIndexPath* (*create)(TkrBaseIndexEngine*) = nullptr;

  template <class Cls>
  TkrIndexPathClassInfo(const char* n, const rtl::TClassInfo* p, Cls*) : rtl::TClassInfo(n, p) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrBaseIndexEngine* e) -> TkrBaseIndexPath* { return rtl::Create<Cls>(e); };
  }

  // A new path; the caller frees it.
  TkrBaseIndexPath* Create(TkrBaseIndexEngine* indexEngine) const;
};
using TkrIndexPathClass = const TkrIndexPathClassInfo*;

// A position in one index. A path without index engine belongs to no index (index ID -1 in
// its bookmarks). The concrete engine adds its own location fields.
class TkrBaseIndexPath : public TkrPersistent {
  RTL_CLASS_META(TkrBaseIndexPath, TkrPersistent, TkrIndexPathClassInfo)
 public:
  TkrBaseIndexEngine* IndexEngine;
  // The index engine's handler, or the shared handler of positions of no index.
  TkrBookmarkHandler* BookmarkHandler;
  int64_t RefNr = 0;
  bool KeyIsValid = false;
  // From the index's key engine; null without index engine.
  void* Key = nullptr;
  TkrIndexPathPosition Position = ippUnknown;
  bool Deleted = false;

  explicit TkrBaseIndexPath(TkrBaseIndexEngine* indexEngine);
  ~TkrBaseIndexPath() override;

  // From a path of the same index engine: its reference, position, key (when valid) and
  // deleted flag; anything else is refused as TPersistent refuses it.
  void Assign(const rtl::TPersistent* source) override;
  virtual void Assign(const TkrBaseIndexPath& source);
  virtual void Clear();
  virtual void SetToEnd();
  virtual void SetToBegin();
  // Before, after or on a key: before (after) it, not deleted.
  virtual void SetBeforeKey();
  virtual void SetAfterKey();
  // On a key: before it, deleted.
  virtual void MarkDeleted();
  // Clear; with an index engine the record's key (built with Force; a missing record
  // leaves the key invalid, any other build error is answered); then on the record's key.
  virtual int32_t SetToRecord(const void* record, int64_t refNr);
  virtual bool IsOnKey() const { return Position == ippOnKey; }
  virtual bool IsBetweenKeys() const { return Position == ippBeforeKey || Position == ippAfterKey; }
  virtual bool IsAtEnd() const { return Position == ippEof; }
  virtual bool IsAtBegin() const { return Position == ippBof; }
  virtual bool IsDeleted() const { return Deleted; }
  // 8708 when deleted; else 8705 at the beginning, 0 on a key, 8706 at the end, 8709.
  virtual int32_t PositionError() const;
  // 9986 when size is below BookmarkSize.
  virtual int32_t SaveToBookmark(void* bookmark, int32_t size) const;
  // SaveToBookmark without the checksum (left 0): krBookmarkSeal completes the bookmark.
  int32_t SaveUnsealedBookmark(void* bookmark, int32_t size) const;
  virtual int32_t CheckBookmark(const void* bookmark, int32_t size) const;
  virtual int32_t CompareBookmarks(const void* bookmarkA, const void* bookmarkB, int32_t size,
                                   int8_t& result) const;
  // The bookmark's check (10021), then the position it holds.
  virtual int32_t LoadFromBookmark(const void* bookmark, int32_t size);
  virtual int32_t BookmarkToVariant(const void* bookmark, int32_t size, rtl::Variant& value) const;

  // The key length + 24 (24 without index engine).
  int32_t BookmarkSize() const { return BookmarkHandler->GetBookmarkSize(); }
  // A new path of this class on the same index engine, assigned from this one.
  rtl::Owned<TkrBaseIndexPath> Clone() const;
};

// ---- Bulk builders ----------------------------------------------------------------------

// Adds the keys of many records: AddRecord per record, then Finish; each answers 0 or an
// engine error code.
class TkrBaseBulkBuilder : public TkrObject {
  RTL_CLASS(TkrBaseBulkBuilder, TkrObject)
 public:
  virtual int32_t AddRecord(int64_t refNr, const void* record, TkrBaseTransaction* transaction) = 0;
  virtual int32_t Finish(TkrBaseTransaction* transaction) = 0;
};

using TkrIndexEngines = std::span<const rtl::Owned<TkrBaseIndexEngine>>;

// Metaclass of the bulk builder hubs: the virtual constructor (Transaction, IndexEngines).
struct TkrBulkBuilderHubClassInfo : rtl::TClassInfo {
  TkrBaseBulkBuilder* (*create)(TkrBaseTransaction*, TkrIndexEngines) = nullptr;

  template <class Cls>
  TkrBulkBuilderHubClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p) {
    create = [](TkrBaseTransaction* t, TkrIndexEngines engines) -> TkrBaseBulkBuilder* {
      return rtl::Create<Cls>(t, engines);
    };
  }
  rtl::Owned<TkrBaseBulkBuilder> Create(TkrBaseTransaction* transaction,
                                        TkrIndexEngines indexEngines) const {
    return rtl::Owned<TkrBaseBulkBuilder>(create(transaction, indexEngines));
  }
};
using TkrBulkBuilderHubClass = const TkrBulkBuilderHubClassInfo*;

// One bulk builder per index; both operations go to each member in order and stop at the
// first non-zero answer.
class TkrBulkBuilderHub : public TkrBaseBulkBuilder {
  RTL_CLASS_META(TkrBulkBuilderHub, TkrBaseBulkBuilder, TkrBulkBuilderHubClassInfo)
 public:
  std::vector<rtl::Owned<TkrBaseBulkBuilder>> Builders;

  TkrBulkBuilderHub(TkrBaseTransaction* transaction, TkrIndexEngines indexEngines);

  int32_t AddRecord(int64_t refNr, const void* record, TkrBaseTransaction* transaction) override;
  int32_t Finish(TkrBaseTransaction* transaction) override;
};

// Metaclass of the index bulk builders: the virtual constructor (Transaction, IndexEngine).
struct TkrIndexBulkBuilderClassInfo : rtl::TClassInfo {
  TkrBaseBulkBuilder* (*create)(TkrBaseTransaction*, TkrBaseIndexEngine*) = nullptr;

  template <class Cls>
  TkrIndexBulkBuilderClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrBaseTransaction* t, TkrBaseIndexEngine* e) -> TkrBaseBulkBuilder* {
        return rtl::Create<Cls>(t, e);
      };
  }
  rtl::Owned<TkrBaseBulkBuilder> Create(TkrBaseTransaction* transaction,
                                        TkrBaseIndexEngine* indexEngine) const;
};
using TkrIndexBulkBuilderClass = const TkrIndexBulkBuilderClassInfo*;

// The bulk builder of one index.
class TkrBaseIndexBulkBuilder : public TkrBaseBulkBuilder {
  RTL_CLASS_META(TkrBaseIndexBulkBuilder, TkrBaseBulkBuilder, TkrIndexBulkBuilderClassInfo)
 public:
  TkrBaseIndexEngine* IndexEngine;
  TkrBaseKeyEngine* KeyEngine;

  TkrBaseIndexBulkBuilder(TkrBaseTransaction* transaction, TkrBaseIndexEngine* indexEngine);
};

// Inserts each record's key as it comes; a duplicate answers 9729 with the key error
// report and marks the transaction corrupted.
class TkrDefaultIndexBulkBuilder : public TkrBaseIndexBulkBuilder {
  RTL_CLASS_META(TkrDefaultIndexBulkBuilder, TkrBaseIndexBulkBuilder, TkrIndexBulkBuilderClassInfo)
 public:
  void* Key;

  TkrDefaultIndexBulkBuilder(TkrBaseTransaction* transaction, TkrBaseIndexEngine* indexEngine);
  ~TkrDefaultIndexBulkBuilder() override;

  int32_t AddRecord(int64_t refNr, const void* record, TkrBaseTransaction* transaction) override;
  int32_t Finish(TkrBaseTransaction* /*transaction*/) override { return 0; }
};

// ---- Index engine -----------------------------------------------------------------------

// Metaclass of the index engines: the virtual constructor (IndicesEngine, KeyEngine,
// IndexDescriptor) and the class operation ValidateDescriptor.
struct TkrIndexEngineClassInfo : TkrSubEngineClassInfo {
  TkrBaseIndexEngine* (*create)(TkrBaseIndicesEngine*, TkrBaseKeyEngine*,
                                const TkrIndexDescriptor&) = nullptr;
  void (*validateDescriptor)(const TkrIndexDescriptor&);

  template <class Cls>
  TkrIndexEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrSubEngineClassInfo(n, p, c), validateDescriptor(&Cls::ValidateDescriptor) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrBaseIndicesEngine* indices, TkrBaseKeyEngine* keyEngine,
                  const TkrIndexDescriptor& descriptor) -> TkrBaseIndexEngine* {
        return rtl::Create<Cls>(indices, keyEngine, descriptor);
      };
  }

  // Takes the key engine over, also when the construction fails.
  rtl::Owned<TkrBaseIndexEngine> Create(TkrBaseIndicesEngine* indicesEngine,
                                        rtl::Owned<TkrBaseKeyEngine> keyEngine,
                                        const TkrIndexDescriptor& descriptor) const;
  void ValidateDescriptor(const TkrIndexDescriptor& descriptor) const {
    validateDescriptor(descriptor);
  }
};
using TkrIndexEngineClass = const TkrIndexEngineClassInfo*;

// One index of a table.
class TkrBaseIndexEngine : public TkrBaseSubEngine {
  RTL_CLASS_META(TkrBaseIndexEngine, TkrBaseSubEngine, TkrIndexEngineClassInfo)
 public:
  // The owner.
  TkrBaseIndicesEngine* IndicesEngine;
  // The key engine of the index's key descriptor.
  rtl::Owned<TkrBaseKeyEngine> KeyEngine;
  rtl::Owned<TkrBookmarkHandler> BookmarkHandler;
  // The access to the file that holds the index (the descriptor's file number).
  TkrBlockAccess* BlockAccess;
  // The descriptor's number; also the index ID in bookmarks.
  int32_t IndexNumber;
  std::string IndexName;
  bool AllowDups;
  // Equal keys only among keys with a null field. Mode 1 over a key that can never be null
  // is unique.
  bool DupsOnlyWithNull;
  // The key is the record reference itself.
  bool IsRefKey;

  // Owns keyEngine from the start (also when the construction fails). The duplicates rule,
  // the null answer and the reference-key test come from the key engine's descriptor.
  TkrBaseIndexEngine(TkrBaseIndicesEngine* indicesEngine, TkrBaseKeyEngine* keyEngine,
                     const TkrIndexDescriptor& indexDescriptor);

  // The "index" registry.
  static TkrSubEngineRegistry& EngineRegistry();
  // Validates the key descriptor with the key engines.
  static void ValidateDescriptor(const TkrIndexDescriptor& indexDescriptor);
  // The class registered under the descriptor's index-engine name validates it (15503 when
  // none is).
  static void ValidateIndexDescriptor(const TkrIndexDescriptor& indexDescriptor);
  // An engine of the class registered under the descriptor's index-engine name (15503 when
  // none is); it owns keyEngine.
  static rtl::Owned<TkrBaseIndexEngine> CreateForDescriptor(TkrBaseIndicesEngine* indicesEngine,
                                                            rtl::Owned<TkrBaseKeyEngine> keyEngine,
                                                            const TkrIndexDescriptor& descriptor);

  virtual TkrIndexPathClass IndexPathClass() const;
  // An access of the indices engine's HeaderAccessClass for this index; the caller frees it.
  virtual TkrBaseIndexHeaderAccess* CreateHeaderAccess(TkrBaseTransaction* transaction,
                                                       bool forWrite, bool indexForWrite,
                                                       int32_t fieldCount, int32_t partialLength);
  // A new path of IndexPathClass on this engine; the caller frees it.
  virtual TkrBaseIndexPath* CreateIndexPath();
  // Brings a path up to date after changes of the index.
  virtual void ResyncPath(TkrBaseTransaction* transaction, TkrBaseIndexPath* path) = 0;
  virtual TkrIndexBulkBuilderClass BulkBuilderClass() const;
  virtual rtl::Owned<TkrBaseBulkBuilder> CreateBulkBuilder(TkrBaseTransaction* transaction);
  // Drops every key.
  virtual void Empty(TkrBaseTransaction* transaction) = 0;
  // False when the key was not found.
  virtual bool DeleteKey(TkrBaseTransaction* transaction, const void* key, int64_t refNr,
                         TkrBaseIndexPath* path) = 0;
  // False when the key exists already (a duplicate).
  virtual bool InsertKey(TkrBaseTransaction* transaction, const void* key, int64_t refNr,
                         TkrBaseIndexPath* path) = 0;
  // Keys given in ascending order (by key, then reference), inserted one after the other;
  // answers how many went in before the first one that exists already (a duplicate), all
  // of them when none does. The base inserts each with InsertKey.
  virtual size_t InsertKeysInOrder(TkrBaseTransaction* transaction,
                                   std::span<const void* const> keys,
                                   std::span<const int64_t> refNrs);
  // What MergeKeysInOrder answers when it left the keys to the caller.
  static constexpr size_t kKeysNotMerged = static_cast<size_t>(-1);
  // Many keys given in ascending order (by key, then reference), as InsertKeysInOrder takes
  // them, where the engine may store them with the keys it holds by rewriting its blocks
  // packed full: answers as InsertKeysInOrder does, or kKeysNotMerged with nothing changed
  // where the caller is to insert them itself. The base merges none.
  virtual size_t MergeKeysInOrder(TkrBaseTransaction* /*transaction*/,
                                  std::span<const void* const> /*keys*/,
                                  std::span<const int64_t> /*refNrs*/) {
    return kKeysNotMerged;
  }
  // refNr 0 means none; fieldCount and partialLength 0 mean whole keys.
  virtual bool FindKey(TkrBaseTransaction* transaction, const void* key, int32_t fieldCount,
                       int32_t partialLength, int64_t refNr, TkrBaseIndexPath* path,
                       uint8_t searchMode, TkrBaseFilterEngine* keyFilter) = 0;
  virtual bool MoveNext(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                        TkrBaseFilterEngine* keyFilter) = 0;
  virtual bool MovePrior(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                         TkrBaseFilterEngine* keyFilter) = 0;
  virtual int32_t KeyCount(TkrBaseTransaction* transaction) = 0;
  // For warming the caches ahead of a walk: refNrs[i] receives the reference of the key
  // distances[i] keys after the path's key (before it, backward) when the index block the
  // thread's walk holds has it (see krsrHeldBlocks.h), else 0; keys are counted without
  // any filter. False, with nothing set, when the walk holds no block of the path. The
  // base answers false.
  virtual bool HeldRefsAhead(TkrBaseTransaction* /*transaction*/, const TkrBaseIndexPath* /*path*/,
                             bool /*forward*/, std::span<const int32_t> /*distances*/,
                             int64_t* /*refNrs*/) {
    return false;
  }
  // The keys of the range in order (from its end backward), each passing the key filter
  // offered to the key callback and then, with its record passing the record filter, to the
  // record callback. recordBuffer names a record pointer: a buffer receives copies; a null
  // pointer gets each record in place. Needs the record engine (12289). The base walks with
  // FindKey and MoveNext (MovePrior).
  virtual void IterateForward(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                              uint8_t** recordBuffer, TkrIndexKeyCallback keyCallback,
                              TkrIndexRecordCallback recordCallback, void* context,
                              const TkrIndexRangeBound& rangeStart,
                              const TkrIndexRangeBound& rangeEnd, TkrBaseFilterEngine* recordFilter,
                              TkrBaseFilterEngine* keyFilter);
  virtual void IterateBackward(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                               uint8_t** recordBuffer, TkrIndexKeyCallback keyCallback,
                               TkrIndexRecordCallback recordCallback, void* context,
                               const TkrIndexRangeBound& rangeStart,
                               const TkrIndexRangeBound& rangeEnd,
                               TkrBaseFilterEngine* recordFilter, TkrBaseFilterEngine* keyFilter);
  // The 1-based number of the path's key among the counted keys of the range (from its end
  // when backwards); answers 0 or an engine error code (8705 before the range, 8706 after
  // it). A record filter needs the record engine (12289).
  virtual int32_t RecNoGet(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                           const TkrIndexRangeBound& rangeStart, const TkrIndexRangeBound& rangeEnd,
                           TkrBaseFilterEngine* recordFilter, TkrBaseFilterEngine* keyFilter,
                           uint32_t& recNo, bool backwards);
  // Places the path on the recNo-th counted key of the range and answers its PositionError;
  // beyond the range the path goes to the end (8706; backwards the beginning, 8705).
  virtual int32_t RecNoSet(TkrBaseTransaction* transaction, uint32_t recNo, TkrBaseIndexPath* path,
                           const TkrIndexRangeBound& rangeStart, const TkrIndexRangeBound& rangeEnd,
                           TkrBaseFilterEngine* recordFilter, TkrBaseFilterEngine* keyFilter,
                           bool backwards);
  // The number of keys in the range; an engine may estimate it. The base counts them.
  virtual void RangeKeyCount(TkrBaseTransaction* transaction, const TkrIndexRangeBound& rangeStart,
                             const TkrIndexRangeBound& rangeEnd, uint32_t& count, bool backwards);
  // Operation 0 "Insert", 1 "Delete", 2 "Modify/Delete", 3 "Modify/Insert": stores 9729
  // with the key error report as the thread's last error and answers 9729.
  virtual int32_t KeyError(int32_t operation, const void* key, int64_t refNr);

 protected:
  [[noreturn]] void RaiseAbstract(const char* operation) const;
  // 12289 with the message without a record engine.
  void RequireRecordEngine(const char* message) const;
  // One step either way, without key filter.
  bool Step(TkrBaseTransaction* transaction, TkrBaseIndexPath* path, bool backwards);
  // The path on the range's first key from the bound's side (its last key when backwards):
  // the bound located, or the index's first (last) key; false when there is none.
  bool RangeFirst(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                  const TkrIndexRangeBound& bound, bool backwards);
  // Whether the key the path stands on passes the key filter and its record the record
  // filter (inactive filters pass everything).
  bool Counts(TkrBaseTransaction* transaction, const TkrBaseIndexPath& path,
              TkrBaseFilterEngine* recordFilter, TkrBaseFilterEngine* keyFilter);
  // Index order of two entries: key, then reference.
  int8_t CompareEntries(const TkrBaseIndexPath& a, const TkrBaseIndexPath& b) const;

 private:
  void Iterate(TkrBaseTransaction* transaction, TkrBaseIndexPath* path, uint8_t** recordBuffer,
               TkrIndexKeyCallback keyCallback, TkrIndexRecordCallback recordCallback,
               void* context, const TkrIndexRangeBound& rangeStart,
               const TkrIndexRangeBound& rangeEnd, TkrBaseFilterEngine* recordFilter,
               TkrBaseFilterEngine* keyFilter, bool backwards);
};

// ---- Indices engine ---------------------------------------------------------------------

// The keys of one index for a number of records, in index order (key, then reference), each
// key in a slot of Stride bytes.
struct TkrIndexKeyRun {
  int32_t IndexNumber = 0;
  size_t Stride = 0;
  // Count keys of Stride bytes, one after the other; a resize leaves the bytes as they
  // come (every key is copied over them).
  std::vector<TkrUninitialisedByte> Keys;
  std::vector<int64_t> RefNrs;

  size_t Count() const { return RefNrs.size(); }
  const void* Key(size_t i) const { return Keys.data() + i * Stride; }
  // The memory the run holds.
  size_t Bytes() const { return Keys.capacity() + RefNrs.capacity() * sizeof(int64_t); }
};

// The keys of a run of one index read one after the other in index order, wherever the run
// keeps them.
class TkrIndexKeySource {
 public:
  virtual ~TkrIndexKeySource() = default;
  // Hands out the next entry and steps past it: its key, whose bytes stay as they are until
  // the next call, and its reference in refNr; null past the last entry (may raise where the
  // run is read from storage).
  virtual const void* Take(int64_t& refNr) = 0;
};

// Where a unique index's keys may wait with those of the indices that refuse none: the
// holder of the keys held back tells exactly whether it holds a key already.
class TkrUniqueKeyHold {
 public:
  virtual ~TkrUniqueKeyHold() = default;
  // Whether the keys of a batch may wait for the unique index: every key the index is to
  // hold does then (it holds none yet of its own). Answering false, the holder has put
  // those it held into the index first. May raise.
  virtual bool HoldsUnique(TkrBaseTransaction* transaction, int32_t indexNumber) = 0;
  // The first of the run's keys [0, limit) equal (CompareKeysFull) to a key that waits for
  // the index, or limit when none is. May raise.
  virtual size_t FirstHeldKey(int32_t indexNumber, const TkrIndexKeyRun& run, size_t limit) = 0;
};

// Metaclass of the indices engines: the virtual constructor (IndicesDescriptor,
// BlockAccesses, RecordEngine, Transaction, AllowExisting) and the class operation
// ValidateIndexDescriptors.
struct TkrIndicesEngineClassInfo : TkrSubEngineClassInfo {
  TkrBaseIndicesEngine* (*create)(const TkrBaseIndicesDescriptor&, TkrBlockAccesses,
                                  TkrBaseRecordEngine*, TkrBaseTransaction*, bool) = nullptr;
  void (*validateIndexDescriptors)(const TkrBaseIndicesDescriptor&);

  template <class Cls>
  TkrIndicesEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrSubEngineClassInfo(n, p, c), validateIndexDescriptors(&Cls::ValidateIndexDescriptors) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](const TkrBaseIndicesDescriptor& d, TkrBlockAccesses a, TkrBaseRecordEngine* r,
                  TkrBaseTransaction* t, bool allowExisting) -> TkrBaseIndicesEngine* {
        return rtl::Create<Cls>(d, a, r, t, allowExisting);
      };
  }

  rtl::Owned<TkrBaseIndicesEngine> Create(const TkrBaseIndicesDescriptor& descriptor,
                                          TkrBlockAccesses blockAccesses,
                                          TkrBaseRecordEngine* recordEngine,
                                          TkrBaseTransaction* transaction,
                                          bool allowExisting) const;
  void ValidateIndexDescriptors(const TkrBaseIndicesDescriptor& descriptor) const {
    validateIndexDescriptors(descriptor);
  }
};
using TkrIndicesEngineClass = const TkrIndicesEngineClassInfo*;

// The indices of one open table. Key maintenance (InsertRecordKeys, DeleteRecordKeys,
// UpdateRecordKeys) uses per-index scratch keys: callers serialise record changes per
// table (the table's write lock).
class TkrBaseIndicesEngine : public TkrBaseSubEngine {
  RTL_CLASS_META(TkrBaseIndicesEngine, TkrBaseSubEngine, TkrIndicesEngineClassInfo)
 public:
  // The table's indices; not owned.
  const TkrBaseIndicesDescriptor* IndicesDescriptor;
  // By file number; not owned.
  std::vector<TkrBlockAccess*> BlockAccesses;
  // One per index, in index-number order.
  std::vector<rtl::Owned<TkrBaseIndexEngine>> IndexEngines;
  // Read by the index engines for iterations and record filters; may be null.
  TkrBaseRecordEngine* RecordEngine;
  // Per index: the key of a record being inserted (the new image of a modified one), the
  // key of a record being deleted (the old image), whether each image has a key there, and
  // the comparison of old and new (0 unchanged). Guarded by the table's write lock.
  std::vector<void*> NewKeys;
  std::vector<uint8_t> NewHasKey;
  std::vector<void*> OldKeys;
  std::vector<uint8_t> OldHasKey;
  std::vector<int8_t> KeyChanged;
  bool ScratchReady = false;

  // transaction is given when the table is being created; allowExisting is passed on to the
  // header-section lookup.
  TkrBaseIndicesEngine(const TkrBaseIndicesDescriptor& indicesDescriptor,
                       TkrBlockAccesses blockAccesses, TkrBaseRecordEngine* recordEngine,
                       TkrBaseTransaction* transaction, bool allowExisting);
  ~TkrBaseIndicesEngine() override;

  // The "indices" registry.
  static TkrSubEngineRegistry& EngineRegistry();
  // The dictionary's indices descriptor, when there is one (ValidateIndicesDescriptor).
  static void ValidateDictionary(const TkrBaseTableDescriptor& dictionary);
  // The index engine class of every index validates it.
  static void ValidateIndexDescriptors(const TkrBaseIndicesDescriptor& indicesDescriptor);
  // The class registered under the descriptor's indices-engine name validates it (15503
  // when none is).
  static void ValidateIndicesDescriptor(const TkrBaseIndicesDescriptor& indicesDescriptor);
  // The engine the dictionary's indices descriptor names; null without one.
  static rtl::Owned<TkrBaseIndicesEngine> CreateForDictionary(
      const TkrBaseTableDescriptor& dictionary, TkrBlockAccesses blockAccesses,
      TkrBaseRecordEngine* recordEngine, TkrBaseTransaction* transaction, bool allowExisting);
  // The engine of a full-text index's token indices (no record engine).
  static rtl::Owned<TkrBaseIndicesEngine> CreateForTokenIndices(
      const TkrTokenIndicesDescriptor& descriptor, TkrBlockAccesses blockAccesses,
      TkrBaseTransaction* transaction, bool allowExisting);
  // An engine of the class registered under the descriptor's indices-engine name.
  static rtl::Owned<TkrBaseIndicesEngine> CreateForDescriptor(
      const TkrBaseIndicesDescriptor& descriptor, TkrBlockAccesses blockAccesses,
      TkrBaseRecordEngine* recordEngine, TkrBaseTransaction* transaction, bool allowExisting);

  // Hooks after an index engine was appended, and after an index was emptied (before its
  // engine is freed); the base does nothing.
  virtual void IndexAdded(TkrBaseTransaction* /*transaction*/, int32_t /*indexNumber*/) {}
  virtual void IndexDropped(TkrBaseTransaction* /*transaction*/, int32_t /*indexNumber*/) {}
  virtual TkrIndexHeaderAccessClass HeaderAccessClass() const = 0;
  virtual TkrBulkBuilderHubClass BulkBuilderHubClass() const;
  // No index: null; one index: its bulk builder; several: a hub over all of them.
  virtual rtl::Owned<TkrBaseBulkBuilder> CreateBulkBuilder(TkrBaseTransaction* transaction);

  // The descriptor already holds the new index as its last one; its keys are built from
  // the table's records. 15425 for another number.
  void AddIndex(TkrBaseTransaction* transaction, int32_t indexNumber);
  // The descriptor no longer holds the index: the index is emptied and its engine freed;
  // the following engines are renumbered. 15425 for a number out of range.
  void DropIndex(TkrBaseTransaction* transaction, int32_t indexNumber);
  // Each answers 0 or an engine error code (9729 with the key error report for a
  // duplicate or a missing key). A failure leaves every index as it was before the call.
  int32_t InsertRecordKeys(TkrBaseTransaction* transaction, const void* record, int64_t refNr,
                           TkrBaseIndexPath* path);
  int32_t DeleteRecordKeys(TkrBaseTransaction* transaction, const void* record, int64_t refNr,
                           TkrBaseIndexPath* path);
  int32_t UpdateRecordKeys(TkrBaseTransaction* transaction, const void* oldRecord, int64_t oldRefNr,
                           int64_t newRefNr, const void* newRecord, TkrBaseIndexPath* path);
  // The keys of many new records, index by index and each index's keys in key order, so
  // that each key meets the blocks the one before it reached instead of blocks anywhere in
  // the index. 0, or the first failure met as InsertRecordKeys answers it; unlike that, a
  // failure leaves the indices changed in part: the caller undoes its whole transaction.
  // With deferred given, the keys of every index that refuses no key (KeysNeverRefused) but
  // a reference index are built and sorted as for the others but not inserted: each such
  // index's keys are appended there as one run, for InsertKeyRuns later. With hold given
  // too, so are the keys of a unique index the hold holds (HoldsUnique): a key the batch
  // repeats or the hold holds already fails the call as the index would refuse it.
  int32_t InsertRecordKeysInKeyOrder(TkrBaseTransaction* transaction,
                                     const std::vector<const uint8_t*>& records,
                                     const std::vector<int64_t>& refNrs,
                                     std::vector<TkrIndexKeyRun>* deferred = nullptr,
                                     TkrUniqueKeyHold* hold = nullptr);
  // Whether the index can refuse no key of a new record: it allows duplicates without the
  // null-only rule, or its keys are the (unique) record references.
  bool KeysNeverRefused(int32_t indexNumber) const;
  // Inserts the keys of runs of one index (each in index order) in one pass in index order,
  // merging the runs. 0, or 9729 with the key error report for a key the index holds
  // already; the index is then changed in part.
  int32_t InsertKeyRuns(TkrBaseTransaction* transaction, int32_t indexNumber,
                        std::span<const TkrIndexKeyRun* const> runs);
  // The same for runs read through sources, merged in index order and put in by slices of at
  // most sliceBytes of keys, each as InsertKeyRuns puts in one run: only a slice at a time is
  // in memory.
  int32_t InsertKeySources(TkrBaseTransaction* transaction, int32_t indexNumber,
                           std::span<TkrIndexKeySource* const> sources, size_t sliceBytes);

  int32_t NumberOfIndices() const { return static_cast<int32_t>(IndexEngines.size()); }
  TkrBaseIndexEngine* IndexEngine(int32_t indexNumber) const;
  int32_t BlockAccessCount() const { return static_cast<int32_t>(BlockAccesses.size()); }
  // The access of a file of the table (an assertion failure for a file it has none of).
  TkrBlockAccess* BlockAccess(int32_t fileNumber) const;

 protected:
  // The index engine for the index descriptor, with a key engine for its key descriptor.
  rtl::Owned<TkrBaseIndexEngine> NewIndexEngine(const TkrIndexDescriptor& descriptor);
  // Adds the key of every record of the table to the index (nothing without record engine).
  void BuildIndexKeys(TkrBaseTransaction* transaction, int32_t indexNumber);

 private:
  void AllocateScratch();
  void ReleaseScratch();
  // InsertRecordKeys (insert) and DeleteRecordKeys.
  int32_t ChangeRecordKeys(TkrBaseTransaction* transaction, const void* record, int64_t refNr,
                           TkrBaseIndexPath* path, bool insert);
  // One step of an undo: the key in (insert) or out; an exception counts as failure.
  bool UndoKeyChange(TkrBaseTransaction* transaction, int32_t indexNumber, bool insert,
                     const void* key, int64_t refNr);
};

// Unit start-up: the "indices" and "index" families join the family list.
void krsrIndexEngineBase_Initialize();
void krsrIndexEngineBase_Finalize();

}  // namespace kr
