#include "engine/storage/krsrIndexEngineBase.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdKeyEngineComp.h"
#include "engine/dictionary/krsdKeyEngineRef.h"
#include "engine/storage/krsrHeldBlocks.h"
#include "engine/storage/krsrIndexBuild.h"
#include "engine/storage/krsrIndexKeyDeletes.h"
#include "engine/storage/krsrKeyBatchScratch.h"
#include "engine/storage/krsrKeySortPrefixes.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

std::atomic<size_t> gkrIndexBuildBatchBytes{kIndexBuildBatchBytes};

namespace {

constexpr const char* kUnit = "krsrIndexEngineBase";

// Key error report operations.
constexpr int32_t kOpInsert = 0;
constexpr int32_t kOpDelete = 1;
constexpr int32_t kOpModifyDelete = 2;
constexpr int32_t kOpModifyInsert = 3;
constexpr const char* kOperationNames[] = {"Insert", "Delete", "Modify/Delete", "Modify/Insert"};

[[noreturn]] void RaiseUnknownIndexEngine(std::string_view name) {
  throw EkrBaseIndexEngineException(krErrUnknownEngine, "Unknown %s engine: \"%s\"",
                                    {"index", std::string(name)});
}

[[noreturn]] void RaiseIndexNumber(int32_t number) {
  throw EkrBaseIndicesEngineException(
      krErrIndexNumberOutOfRange, "Index number passed to routine is out of range [%d]", {number});
}

TkrIndexEngineClass FindIndexClass(std::string_view name) {
  const TkrSubEngineClass cls = TkrBaseIndexEngine::StaticClassInfo()->FindEngineClass(name);
  if (const auto* index = dynamic_cast<TkrIndexEngineClass>(cls)) return index;
  RaiseUnknownIndexEngine(name);
}

TkrIndicesEngineClass FindIndicesClass(std::string_view name) {
  const TkrSubEngineClass cls = TkrBaseIndicesEngine::StaticClassInfo()->FindEngineClass(name);
  if (const auto* indices = dynamic_cast<TkrIndicesEngineClass>(cls)) return indices;
  throw EkrBaseIndicesEngineException(krErrUnknownEngine, "Unknown %s engine: \"%s\"",
                                      {"indices", std::string(name)});
}

bool IsRefKeyDescriptor(const TkrBaseKeyDescriptor* descriptor) {
  return descriptor && descriptor->InheritsFrom(TkrRefKeyDescriptor::StaticClassInfo());
}

// What a record has in one index: 0 its key was built, krKeyNotInIndex none, else the
// build error.
int32_t BuildRecordKey(const TkrBaseKeyEngine& keyEngine, const void* record, void* key,
                       int64_t refNr) {
  return keyEngine.BuildKey(record, key, refNr, false);
}

}  // namespace

// ---- Metaclasses ------------------------------------------------------------------------

TkrBaseIndexHeaderAccess* TkrIndexHeaderAccessClassInfo::Create(TkrBaseTransaction* transaction,
                                                                TkrBaseIndexEngine* indexEngine,
                                                                bool forWrite, bool indexForWrite,
                                                                int32_t fieldCount,
                                                                int32_t partialLength) const {
  if (!create) rtl::AssertFailed(kUnit, "abstract index header access class", __LINE__);
  return create(transaction, indexEngine, forWrite, indexForWrite, fieldCount, partialLength);
}

TkrBaseIndexPath* TkrIndexPathClassInfo::Create(TkrBaseIndexEngine* indexEngine) const {
  if (!create) rtl::AssertFailed(kUnit, "abstract index path class", __LINE__);
  return create(indexEngine);
}

rtl::Owned<TkrBaseBulkBuilder> TkrIndexBulkBuilderClassInfo::Create(
    TkrBaseTransaction* transaction, TkrBaseIndexEngine* indexEngine) const {
  if (!create) rtl::AssertFailed(kUnit, "abstract bulk builder class", __LINE__);
  return rtl::Owned<TkrBaseBulkBuilder>(create(transaction, indexEngine));
}

rtl::Owned<TkrBaseIndexEngine> TkrIndexEngineClassInfo::Create(
    TkrBaseIndicesEngine* indicesEngine, rtl::Owned<TkrBaseKeyEngine> keyEngine,
    const TkrIndexDescriptor& descriptor) const {
  if (!create) rtl::AssertFailed(kUnit, "abstract index engine class", __LINE__);
  // The engine owns the key engine from its first member on.
  return rtl::Owned<TkrBaseIndexEngine>(create(indicesEngine, keyEngine.release(), descriptor));
}

rtl::Owned<TkrBaseIndicesEngine> TkrIndicesEngineClassInfo::Create(
    const TkrBaseIndicesDescriptor& descriptor, TkrBlockAccesses blockAccesses,
    TkrBaseRecordEngine* recordEngine, TkrBaseTransaction* transaction, bool allowExisting) const {
  if (!create) rtl::AssertFailed(kUnit, "abstract indices engine class", __LINE__);
  return rtl::Owned<TkrBaseIndicesEngine>(
      create(descriptor, blockAccesses, recordEngine, transaction, allowExisting));
}

// ---- Index header access ----------------------------------------------------------------

TkrBaseIndexHeaderAccess::TkrBaseIndexHeaderAccess(TkrBaseTransaction* transaction,
                                                   TkrBaseIndexEngine* indexEngine, bool forWrite,
                                                   bool indexForWrite, int32_t fieldCount,
                                                   int32_t partialLength)
    : Transaction(transaction),
      ForWrite(forWrite),
      IndexForWrite(indexForWrite),
      OwnerID(indexEngine->IndicesEngine ? indexEngine->IndicesEngine->BlockOwnerID : 0),
      IndexEngine(indexEngine),
      FieldCount(fieldCount),
      PartialLength(partialLength) {}

TkrBaseFileHeaderAccess* TkrBaseIndexHeaderAccess::FileHeaderAccess() {
  if (!FileHeaderAccess_) {
    RTL_ASSERT(kUnit, IndexEngine->BlockAccess != nullptr);
    FileHeaderAccess_.reset(IndexEngine->BlockAccess->HeaderAccess(Transaction, ForWrite));
  }
  return FileHeaderAccess_.get();
}

uint8_t* TkrBaseIndexHeaderAccess::AllocateBlock(TkrBlockReleaser& releaser) {
  return FileHeaderAccess()->AllocateBlock(Transaction, OwnerID, releaser);
}

void TkrBaseIndexHeaderAccess::FreeBlock(uint8_t* block) {
  FileHeaderAccess()->FreeBlock(Transaction, block);
}

// ---- Index path -------------------------------------------------------------------------

TkrBaseIndexPath::TkrBaseIndexPath(TkrBaseIndexEngine* indexEngine)
    : IndexEngine(indexEngine),
      BookmarkHandler(indexEngine ? indexEngine->BookmarkHandler.get()
                                  : gkrNoIndexBookmarkHandler()) {
  RTL_ASSERT(kUnit, BookmarkHandler != nullptr);
  if (IndexEngine) Key = IndexEngine->KeyEngine->KeyAlloc();
}

TkrBaseIndexPath::~TkrBaseIndexPath() {
  if (IndexEngine && Key) IndexEngine->KeyEngine->KeyFree(Key);
}

void TkrBaseIndexPath::Assign(const rtl::TPersistent* source) {
  const auto* path = dynamic_cast<const TkrBaseIndexPath*>(source);
  if (path && path->IndexEngine == IndexEngine)
    Assign(*path);
  else
    TkrPersistent::Assign(source);
}

void TkrBaseIndexPath::Assign(const TkrBaseIndexPath& source) {
  if (source.IndexEngine != IndexEngine) {
    TkrPersistent::Assign(&source);
    return;
  }
  RefNr = source.RefNr;
  Position = source.Position;
  KeyIsValid = source.KeyIsValid;
  if (KeyIsValid && Key) IndexEngine->KeyEngine->KeyCopy(source.Key, Key);
  Deleted = source.Deleted;
}

void TkrBaseIndexPath::Clear() {
  RefNr = 0;
  KeyIsValid = false;
  Position = ippUnknown;
  Deleted = false;
}

void TkrBaseIndexPath::SetToEnd() {
  Clear();
  Position = ippEof;
}

void TkrBaseIndexPath::SetToBegin() {
  Clear();
  Position = ippBof;
}

void TkrBaseIndexPath::SetBeforeKey() {
  if (Position == ippBeforeKey || Position == ippAfterKey || Position == ippOnKey) {
    Position = ippBeforeKey;
    Deleted = false;
  }
}

void TkrBaseIndexPath::SetAfterKey() {
  if (Position == ippBeforeKey || Position == ippAfterKey || Position == ippOnKey) {
    Position = ippAfterKey;
    Deleted = false;
  }
}

void TkrBaseIndexPath::MarkDeleted() {
  if (Position == ippOnKey) {
    Position = ippBeforeKey;
    Deleted = true;
  }
}

int32_t TkrBaseIndexPath::SetToRecord(const void* record, int64_t refNr) {
  Clear();
  if (IndexEngine) {
    const int32_t code = IndexEngine->KeyEngine->BuildKey(record, Key, refNr, true);
    if (code != 0 && code != krErrInvalidParameter) return code;
    KeyIsValid = code == 0;
  }
  RefNr = refNr;
  Position = ippOnKey;
  return 0;
}

int32_t TkrBaseIndexPath::PositionError() const {
  if (Deleted) return krErrRecordDeleted;
  switch (Position) {
    case ippBof:
      return krErrBof;
    case ippOnKey:
      return 0;
    case ippEof:
      return krErrEof;
    default:
      return krErrNoCurrentRecord;
  }
}

int32_t TkrBaseIndexPath::SaveToBookmark(void* bookmark, int32_t size) const {
  if (const int32_t rc = SaveUnsealedBookmark(bookmark, size)) return rc;
  krBookmarkSeal(bookmark);
  return 0;
}

int32_t TkrBaseIndexPath::SaveUnsealedBookmark(void* bookmark, int32_t size) const {
  const int32_t keyLength = IndexEngine ? IndexEngine->KeyEngine->KeyByteCount() : 0;
  if (!bookmark || size < keyLength + static_cast<int32_t>(krBookmarkHeaderSize))
    return krErrInvalidParameter;
  auto* b = static_cast<uint8_t*>(bookmark);
  std::memset(b, 0, krBookmarkHeaderSize);
  rtl::PutI32(b + krBookmarkOffsetIndexID, IndexEngine ? IndexEngine->IndexNumber : -1);
  b[krBookmarkOffsetPosition] = Position;
  b[krBookmarkOffsetKeyValid] = KeyIsValid ? 1 : 0;
  b[krBookmarkOffsetDeleted] = Deleted ? 1 : 0;
  rtl::PutI64(b + krBookmarkOffsetRefNr, RefNr);
  rtl::PutI32(b + krBookmarkOffsetKeyLength, keyLength);
  if (IndexEngine) {
    if (KeyIsValid)
      std::memcpy(b + krBookmarkOffsetKey, Key, static_cast<size_t>(keyLength));
    else
      IndexEngine->KeyEngine->KeyInit(b + krBookmarkOffsetKey);
  }
  return 0;
}

int32_t TkrBaseIndexPath::CheckBookmark(const void* bookmark, int32_t size) const {
  return BookmarkHandler->CheckBookmark(bookmark, size);
}

int32_t TkrBaseIndexPath::CompareBookmarks(const void* bookmarkA, const void* bookmarkB,
                                           int32_t size, int8_t& result) const {
  return BookmarkHandler->CompareBookmarks(bookmarkA, bookmarkB, size, result);
}

int32_t TkrBaseIndexPath::LoadFromBookmark(const void* bookmark, int32_t size) {
  const int32_t code = CheckBookmark(bookmark, size);
  if (code != 0) return code;
  const auto* b = static_cast<const uint8_t*>(bookmark);
  // The checksum proves no more than that the bytes are a bookmark's: a position beyond the
  // known ones is refused like any other foreign bookmark.
  if (b[krBookmarkOffsetPosition] > ippEof) return krErrBookmarksDoNotMatch;
  Clear();
  Position = static_cast<TkrIndexPathPosition>(b[krBookmarkOffsetPosition]);
  RefNr = rtl::GetI64(b + krBookmarkOffsetRefNr);
  Deleted = b[krBookmarkOffsetDeleted] != 0;
  KeyIsValid = b[krBookmarkOffsetKeyValid] != 0;
  if (IndexEngine) {
    if (KeyIsValid)
      std::memcpy(Key, b + krBookmarkOffsetKey, IndexEngine->KeyEngine->KeyByteCount());
    else
      IndexEngine->KeyEngine->KeyInit(Key);
  } else {
    KeyIsValid = false;
  }
  return 0;
}

int32_t TkrBaseIndexPath::BookmarkToVariant(const void* bookmark, int32_t size,
                                            rtl::Variant& value) const {
  value.Clear();
  return BookmarkHandler->BookmarkAsVariant(bookmark, size, value);
}

rtl::Owned<TkrBaseIndexPath> TkrBaseIndexPath::Clone() const {
  const auto* cls = dynamic_cast<TkrIndexPathClass>(ClassType());
  RTL_ASSERT(kUnit, cls != nullptr);
  rtl::Owned<TkrBaseIndexPath> copy(cls->Create(IndexEngine));
  copy->Assign(*this);
  return copy;
}

// ---- Bulk builders ----------------------------------------------------------------------

TkrBulkBuilderHub::TkrBulkBuilderHub(TkrBaseTransaction* transaction,
                                     TkrIndexEngines indexEngines) {
  Builders.reserve(indexEngines.size());
  for (const auto& engine : indexEngines)
    Builders.push_back(engine->CreateBulkBuilder(transaction));
}

int32_t TkrBulkBuilderHub::AddRecord(int64_t refNr, const void* record,
                                     TkrBaseTransaction* transaction) {
  for (auto& builder : Builders)
    if (const int32_t code = builder->AddRecord(refNr, record, transaction)) return code;
  return 0;
}

int32_t TkrBulkBuilderHub::Finish(TkrBaseTransaction* transaction) {
  for (auto& builder : Builders)
    if (const int32_t code = builder->Finish(transaction)) return code;
  return 0;
}

TkrBaseIndexBulkBuilder::TkrBaseIndexBulkBuilder(TkrBaseTransaction*,
                                                 TkrBaseIndexEngine* indexEngine)
    : IndexEngine(indexEngine), KeyEngine(indexEngine->KeyEngine.get()) {}

TkrDefaultIndexBulkBuilder::TkrDefaultIndexBulkBuilder(TkrBaseTransaction* transaction,
                                                       TkrBaseIndexEngine* indexEngine)
    : TkrBaseIndexBulkBuilder(transaction, indexEngine), Key(KeyEngine->KeyAlloc()) {}

TkrDefaultIndexBulkBuilder::~TkrDefaultIndexBulkBuilder() {
  KeyEngine->KeyFree(Key);
}

int32_t TkrDefaultIndexBulkBuilder::AddRecord(int64_t refNr, const void* record,
                                              TkrBaseTransaction* transaction) {
  const int32_t code = BuildRecordKey(*KeyEngine, record, Key, refNr);
  if (code == krKeyNotInIndex) return 0;
  if (code != 0) return code;
  if (IndexEngine->InsertKey(transaction, Key, refNr, nullptr)) return 0;
  transaction->MarkCorrupted();
  return IndexEngine->KeyError(kOpInsert, Key, refNr);
}

// ---- Index engine -----------------------------------------------------------------------

TkrBaseIndexEngine::TkrBaseIndexEngine(TkrBaseIndicesEngine* indicesEngine,
                                       TkrBaseKeyEngine* keyEngine,
                                       const TkrIndexDescriptor& indexDescriptor)
    : TkrBaseSubEngine(indicesEngine ? indicesEngine->BlockOwnerID : 0),
      IndicesEngine(indicesEngine),
      KeyEngine(keyEngine),
      BookmarkHandler(rtl::MakeOwned<TkrBookmarkHandler>(indexDescriptor.Number(), keyEngine)),
      BlockAccess(indicesEngine ? indicesEngine->BlockAccess(indexDescriptor.FileNumber())
                                : nullptr),
      IndexNumber(indexDescriptor.Number()),
      IndexName(indexDescriptor.Name()),
      AllowDups(indexDescriptor.Duplicates() != 0),
      DupsOnlyWithNull(indexDescriptor.Duplicates() == 1),
      IsRefKey(IsRefKeyDescriptor(keyEngine->KeyDescriptor())) {
  const TkrBaseKeyDescriptor* key = KeyEngine->KeyDescriptor();
  if (DupsOnlyWithNull && !(key && key->KeyCanBeNull())) {
    AllowDups = false;
    DupsOnlyWithNull = false;
  }
}

TkrSubEngineRegistry& TkrBaseIndexEngine::EngineRegistry() {
  static TkrSubEngineRegistry registry;
  return registry;
}

void TkrBaseIndexEngine::ValidateDescriptor(const TkrIndexDescriptor& indexDescriptor) {
  TkrBaseKeyEngine::ValidateDescriptorFor(indexDescriptor.KeyDescriptor());
}

void TkrBaseIndexEngine::ValidateIndexDescriptor(const TkrIndexDescriptor& indexDescriptor) {
  FindIndexClass(indexDescriptor.IndexEngineName())->ValidateDescriptor(indexDescriptor);
}

rtl::Owned<TkrBaseIndexEngine> TkrBaseIndexEngine::CreateForDescriptor(
    TkrBaseIndicesEngine* indicesEngine, rtl::Owned<TkrBaseKeyEngine> keyEngine,
    const TkrIndexDescriptor& descriptor) {
  return FindIndexClass(descriptor.IndexEngineName())
      ->Create(indicesEngine, std::move(keyEngine), descriptor);
}

void TkrBaseIndexEngine::RaiseAbstract(const char* operation) const {
  rtl::AssertFailed(kUnit, std::string("Abstract ") + ClassName() + "." + operation, __LINE__);
}

TkrIndexPathClass TkrBaseIndexEngine::IndexPathClass() const {
  RaiseAbstract("IndexPathClass");
}

TkrBaseIndexHeaderAccess* TkrBaseIndexEngine::CreateHeaderAccess(TkrBaseTransaction* transaction,
                                                                 bool forWrite, bool indexForWrite,
                                                                 int32_t fieldCount,
                                                                 int32_t partialLength) {
  RTL_ASSERT(kUnit, IndicesEngine != nullptr);
  return IndicesEngine->HeaderAccessClass()->Create(transaction, this, forWrite, indexForWrite,
                                                    fieldCount, partialLength);
}

TkrBaseIndexPath* TkrBaseIndexEngine::CreateIndexPath() {
  return IndexPathClass()->Create(this);
}

TkrIndexBulkBuilderClass TkrBaseIndexEngine::BulkBuilderClass() const {
  return TkrDefaultIndexBulkBuilder::StaticClassInfo();
}

rtl::Owned<TkrBaseBulkBuilder> TkrBaseIndexEngine::CreateBulkBuilder(
    TkrBaseTransaction* transaction) {
  return BulkBuilderClass()->Create(transaction, this);
}

// ---- Ranges, iterations and record numbers -------------------------------------------------
//
// The base walks a range with FindKey, MoveNext and MovePrior; an engine that can count or
// skip whole blocks overrides these.

namespace {

// Search modes of range bounds: the first key at or after (after) a start bound, the last
// key at or before (before) an end bound.
constexpr uint8_t kModeFirstAtOrAfter = 1;
constexpr uint8_t kModeFirstAfter = 2;
constexpr uint8_t kModeLastAtOrBefore = 4;
constexpr uint8_t kModeLastBefore = 5;
// The same as the "at or" modes where no two keys can equal the bound: the key the search
// meets is taken without a walk over the keys equal to it.
constexpr uint8_t kModeSoleAtOrAfter = 7;
constexpr uint8_t kModeSoleAtOrBefore = 9;
// Keys stepped over between two deadline checks.
constexpr uint32_t kStepsPerTimeoutCheck = 64;

bool Active(const TkrBaseFilterEngine* filter) {
  return filter && filter->GetActive();
}

}  // namespace

bool TkrBaseIndexEngine::Step(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                              bool backwards) {
  return backwards ? MovePrior(transaction, path, nullptr) : MoveNext(transaction, path, nullptr);
}

bool TkrBaseIndexEngine::RangeFirst(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                                    const TkrIndexRangeBound& bound, bool backwards) {
  if (!bound.Active) {
    if (backwards)
      path->SetToEnd();
    else
      path->SetToBegin();
    return Step(transaction, path, backwards);
  }
  const uint8_t mode = backwards ? (bound.Exclusive ? kModeLastBefore : kModeLastAtOrBefore)
                                 : (bound.Exclusive ? kModeFirstAfter : kModeFirstAtOrAfter);
  FindKey(transaction, bound.Key, bound.FieldCount, bound.PartialLength, 0, path, mode, nullptr);
  return path->IsOnKey();
}

bool TkrBaseIndexEngine::Counts(TkrBaseTransaction* transaction, const TkrBaseIndexPath& path,
                                TkrBaseFilterEngine* recordFilter, TkrBaseFilterEngine* keyFilter) {
  if (Active(keyFilter) && !keyFilter->MatchRecord(path.Key)) return false;
  if (!Active(recordFilter)) return true;
  TkrRecordCallback take{nullptr, [](void*, int32_t, uint8_t*, TkrRefNr) { return true; }};
  return IndicesEngine->RecordEngine->RecordVisit(
      transaction, nullptr, static_cast<TkrRefNr>(path.RefNr), take, 0, recordFilter);
}

int8_t TkrBaseIndexEngine::CompareEntries(const TkrBaseIndexPath& a,
                                          const TkrBaseIndexPath& b) const {
  const int8_t c = KeyEngine->CompareKeysFull(a.Key, b.Key);
  if (c != 0) return c;
  return a.RefNr < b.RefNr ? -1 : a.RefNr > b.RefNr ? 1 : 0;
}

void TkrBaseIndexEngine::RequireRecordEngine(const char* message) const {
  if (!IndicesEngine || !IndicesEngine->RecordEngine)
    throw EkrBaseIndexEngineException(krErrCapabilityNotSupported, message);
}

namespace {

// Whether both bounds are the same whole key, both inclusive, of an index without
// duplicates: the range holds that key or nothing.
bool SingleKeyRange(const TkrBaseIndexEngine& index, const TkrIndexRangeBound& from,
                    const TkrIndexRangeBound& to) {
  if (index.AllowDups || !from.Active || !to.Active || from.Exclusive || to.Exclusive ||
      from.PartialLength != 0 || to.PartialLength != 0 || from.FieldCount != to.FieldCount)
    return false;
  if (from.FieldCount != 0 && from.FieldCount < index.KeyEngine->FieldCount()) return false;
  return from.Key == to.Key ||
         index.KeyEngine->CompareKeys(from.Key, to.Key, from.FieldCount, 0) == 0;
}

}  // namespace

void TkrBaseIndexEngine::Iterate(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                                 uint8_t** recordBuffer, TkrIndexKeyCallback keyCallback,
                                 TkrIndexRecordCallback recordCallback, void* context,
                                 const TkrIndexRangeBound& rangeStart,
                                 const TkrIndexRangeBound& rangeEnd,
                                 TkrBaseFilterEngine* recordFilter, TkrBaseFilterEngine* keyFilter,
                                 bool backwards) {
  RequireRecordEngine("Iterate requires a RecordEngine");
  TkrBaseRecordEngine& records = *IndicesEngine->RecordEngine;
  if (!Active(recordFilter)) recordFilter = nullptr;
  // Walking forward the iteration ends on the key at the end bound; backward on the one at
  // the start bound. From the other bound on the keys are visited.
  const TkrIndexRangeBound& from = backwards ? rangeEnd : rangeStart;
  const TkrIndexRangeBound& to = backwards ? rangeStart : rangeEnd;
  // A read outside transactions has no level to mark.
  struct TkrOperation {
    TkrBaseTransaction* transaction;
    explicit TkrOperation(TkrBaseTransaction* t) : transaction(t) {
      if (transaction) transaction->BeginOperation();
    }
    ~TkrOperation() {
      try {
        if (transaction) transaction->EndOperation();
      } catch (...) {
        // Destructors never throw; the count is the level's own bookkeeping.
      }
    }
  } operation(transaction);
  // The leaf stepped through and the data block of the last record visited stay held from
  // one key to the next.
  TkrHeldBlocks held;
  {
    // The place of the range's last key: made only where the range has an end to search.
    rtl::Owned<TkrBaseIndexPath> last;
    // Both bounds one whole key of a unique index: the key found at the start bound, when it
    // is that key, is the range's only one; its end needs no search of its own.
    // Otherwise the walk goes on as for any range, the start bound's search not repeated.
    const bool fromSearched = SingleKeyRange(*this, from, to);
    const auto findSole = [&] {
      FindKey(transaction, from.Key, from.FieldCount, from.PartialLength, 0, path,
              backwards ? kModeSoleAtOrBefore : kModeSoleAtOrAfter, nullptr);
      return path->IsOnKey();
    };
    const bool fromFound = fromSearched && findSole();
    const bool single = fromFound && KeyEngine->CompareKeys(path->Key, from.Key, from.FieldCount,
                                                            from.PartialLength) == 0;
    if (!single && to.Active) last.reset(CreateIndexPath());
    if (last && !RangeFirst(transaction, last.get(), to, !backwards)) {
      if (backwards)
        path->SetToBegin();
      else
        path->SetToEnd();
      return;
    }
    if (fromSearched ? !fromFound : !RangeFirst(transaction, path, from, backwards)) {
      return;
    }
    // Stand before the first key so that the first step lands on it; the range's only key
    // is visited where the search left the path.
    if (!single) {
      if (backwards)
        path->SetAfterKey();
      else
        path->SetBeforeKey();
      if (last && CompareEntries(*path, *last) * (backwards ? -1 : 1) > 0) return;
    }
    struct TVisit {
      TkrIndexRecordCallback callback;
      void* context;
      bool stop = false;
    } visit{recordCallback, context};
    const TkrRecordCallback inPlace{
        &visit, [](void* object, int32_t, uint8_t* record, TkrRefNr refNr) {
          auto& v = *static_cast<TVisit*>(object);
          v.stop = v.callback(v.context, record, static_cast<int64_t>(refNr)) == 1;
          return v.stop;
        }};
    uint32_t steps = 0;
    bool onKey = single;
    while (std::exchange(onKey, false) || Step(transaction, path, backwards)) {
      if (++steps % kStepsPerTimeoutCheck == 0) krTimeoutCheck();
      const int64_t ref = path->RefNr;
      bool stop = false;
      if (!Active(keyFilter) || keyFilter->MatchRecord(path->Key)) {
        const int32_t answer =
            keyCallback ? keyCallback(context, path->Key, ref) : krIterateContinue;
        if (answer == krIterateStop) break;
        if (answer == krIterateContinue && recordCallback) {
          if (recordBuffer && *recordBuffer) {
            records.RecordGet(transaction, *recordBuffer, static_cast<TkrRefNr>(ref));
            if (!recordFilter || recordFilter->MatchRecord(*recordBuffer))
              stop = recordCallback(context, *recordBuffer, ref) == 1;
          } else {
            records.RecordVisit(transaction, recordBuffer, static_cast<TkrRefNr>(ref), inPlace, 0,
                                recordFilter);
            stop = visit.stop;
          }
        }
      }
      if (stop || single || (last && ref == last->RefNr)) break;
    }
  }
}

void TkrBaseIndexEngine::IterateForward(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                                        uint8_t** recordBuffer, TkrIndexKeyCallback keyCallback,
                                        TkrIndexRecordCallback recordCallback, void* context,
                                        const TkrIndexRangeBound& rangeStart,
                                        const TkrIndexRangeBound& rangeEnd,
                                        TkrBaseFilterEngine* recordFilter,
                                        TkrBaseFilterEngine* keyFilter) {
  Iterate(transaction, path, recordBuffer, keyCallback, recordCallback, context, rangeStart,
          rangeEnd, recordFilter, keyFilter, false);
}

void TkrBaseIndexEngine::IterateBackward(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                                         uint8_t** recordBuffer, TkrIndexKeyCallback keyCallback,
                                         TkrIndexRecordCallback recordCallback, void* context,
                                         const TkrIndexRangeBound& rangeStart,
                                         const TkrIndexRangeBound& rangeEnd,
                                         TkrBaseFilterEngine* recordFilter,
                                         TkrBaseFilterEngine* keyFilter) {
  Iterate(transaction, path, recordBuffer, keyCallback, recordCallback, context, rangeStart,
          rangeEnd, recordFilter, keyFilter, true);
}

int32_t TkrBaseIndexEngine::RecNoGet(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                                     const TkrIndexRangeBound& rangeStart,
                                     const TkrIndexRangeBound& rangeEnd,
                                     TkrBaseFilterEngine* recordFilter,
                                     TkrBaseFilterEngine* keyFilter, uint32_t& recNo,
                                     bool backwards) {
  recNo = 0;
  if (Active(recordFilter))
    RequireRecordEngine("RecNoGet requires a RecordEngine if a filter is active");
  ResyncPath(transaction, path);
  if (const int32_t code = path->PositionError()) return code;
  if (!path->KeyIsValid) return krErrNoCurrentRecord;
  // Before the range start (or on an exclusive one), after the range end (or on an
  // exclusive one).
  auto outside = [&](const TkrIndexRangeBound& bound, int sign) {
    if (!bound.Active) return false;
    const int c =
        KeyEngine->CompareKeys(path->Key, bound.Key, bound.FieldCount, bound.PartialLength) * sign;
    return c < 0 || (c == 0 && bound.Exclusive);
  };
  if (outside(rangeStart, 1)) return krErrBof;
  if (outside(rangeEnd, -1)) return krErrEof;
  rtl::Owned<TkrBaseIndexPath> walk(CreateIndexPath());
  if (!RangeFirst(transaction, walk.get(), backwards ? rangeEnd : rangeStart, backwards))
    return backwards ? krErrBof : krErrEof;
  uint32_t count = 0, steps = 0;
  do {
    if (++steps % kStepsPerTimeoutCheck == 0) krTimeoutCheck();
    if (Counts(transaction, *walk, recordFilter, keyFilter)) ++count;
    if (walk->RefNr == path->RefNr && CompareEntries(*walk, *path) == 0) {
      recNo = count;
      return 0;
    }
  } while (Step(transaction, walk.get(), backwards));
  return krErrNoCurrentRecord;
}

int32_t TkrBaseIndexEngine::RecNoSet(TkrBaseTransaction* transaction, uint32_t recNo,
                                     TkrBaseIndexPath* path, const TkrIndexRangeBound& rangeStart,
                                     const TkrIndexRangeBound& rangeEnd,
                                     TkrBaseFilterEngine* recordFilter,
                                     TkrBaseFilterEngine* keyFilter, bool backwards) {
  // Running off the range: forward the path goes to the end (8706), backward to the
  // beginning (8705); a record number 0 lies before the range's first key.
  auto offEnd = [&] {
    if (backwards) {
      path->SetToBegin();
      return krErrBof;
    }
    path->SetToEnd();
    return krErrEof;
  };
  if (recNo == 0) {
    if (backwards) {
      path->SetToEnd();
      return krErrEof;
    }
    path->SetToBegin();
    return krErrBof;
  }
  if (Active(recordFilter))
    RequireRecordEngine("RecNoSet requires a RecordEngine if a filter is active");
  try {
    const TkrIndexRangeBound& from = backwards ? rangeEnd : rangeStart;
    const TkrIndexRangeBound& to = backwards ? rangeStart : rangeEnd;
    rtl::Owned<TkrBaseIndexPath> last(CreateIndexPath());
    if (to.Active && !RangeFirst(transaction, last.get(), to, !backwards)) return offEnd();
    rtl::Owned<TkrBaseIndexPath> walk(CreateIndexPath());
    if (!RangeFirst(transaction, walk.get(), from, backwards)) return offEnd();
    if (to.Active && CompareEntries(*walk, *last) * (backwards ? -1 : 1) > 0) return offEnd();
    uint32_t count = 0, steps = 0;
    do {
      if (++steps % kStepsPerTimeoutCheck == 0) krTimeoutCheck();
      if (Counts(transaction, *walk, recordFilter, keyFilter) && ++count == recNo) {
        path->Assign(*walk);
        path->Position = ippOnKey;
        path->Deleted = false;
        return path->PositionError();
      }
      if (to.Active && walk->RefNr == last->RefNr) break;
    } while (Step(transaction, walk.get(), backwards));
    return offEnd();
  } catch (...) {
    if (backwards)
      path->SetToEnd();
    else
      path->SetToBegin();
    throw;
  }
}

void TkrBaseIndexEngine::RangeKeyCount(TkrBaseTransaction* transaction,
                                       const TkrIndexRangeBound& rangeStart,
                                       const TkrIndexRangeBound& rangeEnd, uint32_t& count,
                                       bool backwards) {
  count = 0;
  if (backwards) {
    RangeKeyCount(transaction, rangeEnd, rangeStart, count, false);
    return;
  }
  rtl::Owned<TkrBaseIndexPath> first(CreateIndexPath()), last(CreateIndexPath());
  if (!RangeFirst(transaction, first.get(), rangeStart, false) ||
      !RangeFirst(transaction, last.get(), rangeEnd, true) || CompareEntries(*first, *last) > 0)
    return;
  uint32_t steps = 0;
  do {
    if (++steps % kStepsPerTimeoutCheck == 0) krTimeoutCheck();
    ++count;
    if (first->RefNr == last->RefNr) return;
  } while (MoveNext(transaction, first.get(), nullptr));
}

int32_t TkrBaseIndexEngine::KeyError(int32_t operation, const void* key, int64_t refNr) {
  RTL_ASSERT(kUnit, operation >= kOpInsert && operation <= kOpModifyInsert);
  std::string keyText;
  KeyEngine->KeyToText(key, keyText);
  std::string text(krStandardTextPlaceholder);
  text += "\r\nOperation: ";
  text += kOperationNames[operation];
  text += "\r\nFile: \"";
  if (BlockAccess) text += BlockAccess->FileName();
  text += "\"\r\nIndex: \"";
  text += IndexName;
  text += "\"\r\nKey: ";
  text += keyText;
  text += "\r\nRefNr: ";
  text += std::to_string(refNr);
  return krSetThreadError(krErrKeyViolation, std::move(text));
}

// ---- Indices engine ---------------------------------------------------------------------

TkrBaseIndicesEngine::TkrBaseIndicesEngine(const TkrBaseIndicesDescriptor& indicesDescriptor,
                                           TkrBlockAccesses blockAccesses,
                                           TkrBaseRecordEngine* recordEngine, TkrBaseTransaction*,
                                           bool)
    : TkrBaseSubEngine(indicesDescriptor.ID()),
      IndicesDescriptor(&indicesDescriptor),
      BlockAccesses(blockAccesses.begin(), blockAccesses.end()),
      RecordEngine(recordEngine) {
  const int32_t count = indicesDescriptor.IndexCount();
  IndexEngines.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    IndexEngines.push_back(NewIndexEngine(*indicesDescriptor.Index(i)));
    RTL_ASSERT(kUnit, IndexEngines.back()->IndexNumber == i);
  }
  AllocateScratch();
}

TkrBaseIndicesEngine::~TkrBaseIndicesEngine() {
  ReleaseScratch();
}

TkrSubEngineRegistry& TkrBaseIndicesEngine::EngineRegistry() {
  static TkrSubEngineRegistry registry;
  return registry;
}

void TkrBaseIndicesEngine::ValidateDictionary(const TkrBaseTableDescriptor& dictionary) {
  TkrBaseSubEngine::ValidateDictionary(dictionary);
  if (const TkrBaseIndicesDescriptor* indices = dictionary.IndicesDescriptor())
    ValidateIndicesDescriptor(*indices);
}

void TkrBaseIndicesEngine::ValidateIndexDescriptors(
    const TkrBaseIndicesDescriptor& indicesDescriptor) {
  for (int32_t i = 0; i < indicesDescriptor.IndexCount(); ++i)
    TkrBaseIndexEngine::ValidateIndexDescriptor(*indicesDescriptor.Index(i));
}

void TkrBaseIndicesEngine::ValidateIndicesDescriptor(
    const TkrBaseIndicesDescriptor& indicesDescriptor) {
  FindIndicesClass(indicesDescriptor.IndicesEngineName())
      ->ValidateIndexDescriptors(indicesDescriptor);
}

rtl::Owned<TkrBaseIndicesEngine> TkrBaseIndicesEngine::CreateForDescriptor(
    const TkrBaseIndicesDescriptor& descriptor, TkrBlockAccesses blockAccesses,
    TkrBaseRecordEngine* recordEngine, TkrBaseTransaction* transaction, bool allowExisting) {
  return FindIndicesClass(descriptor.IndicesEngineName())
      ->Create(descriptor, blockAccesses, recordEngine, transaction, allowExisting);
}

rtl::Owned<TkrBaseIndicesEngine> TkrBaseIndicesEngine::CreateForDictionary(
    const TkrBaseTableDescriptor& dictionary, TkrBlockAccesses blockAccesses,
    TkrBaseRecordEngine* recordEngine, TkrBaseTransaction* transaction, bool allowExisting) {
  const TkrBaseIndicesDescriptor* indices = dictionary.IndicesDescriptor();
  if (!indices) return nullptr;
  return CreateForDescriptor(*indices, blockAccesses, recordEngine, transaction, allowExisting);
}

rtl::Owned<TkrBaseIndicesEngine> TkrBaseIndicesEngine::CreateForTokenIndices(
    const TkrTokenIndicesDescriptor& descriptor, TkrBlockAccesses blockAccesses,
    TkrBaseTransaction* transaction, bool allowExisting) {
  return CreateForDescriptor(descriptor, blockAccesses, nullptr, transaction, allowExisting);
}

TkrBulkBuilderHubClass TkrBaseIndicesEngine::BulkBuilderHubClass() const {
  return TkrBulkBuilderHub::StaticClassInfo();
}

rtl::Owned<TkrBaseBulkBuilder> TkrBaseIndicesEngine::CreateBulkBuilder(
    TkrBaseTransaction* transaction) {
  if (IndexEngines.empty()) return nullptr;
  if (IndexEngines.size() == 1) return IndexEngines[0]->CreateBulkBuilder(transaction);
  return BulkBuilderHubClass()->Create(transaction, IndexEngines);
}

TkrBaseIndexEngine* TkrBaseIndicesEngine::IndexEngine(int32_t indexNumber) const {
  RTL_ASSERT(kUnit, indexNumber >= 0 && indexNumber < NumberOfIndices());
  return IndexEngines[static_cast<size_t>(indexNumber)].get();
}

TkrBlockAccess* TkrBaseIndicesEngine::BlockAccess(int32_t fileNumber) const {
  RTL_ASSERT(kUnit, fileNumber >= 0 && fileNumber < BlockAccessCount() &&
                        BlockAccesses[static_cast<size_t>(fileNumber)] != nullptr);
  return BlockAccesses[static_cast<size_t>(fileNumber)];
}

rtl::Owned<TkrBaseIndexEngine> TkrBaseIndicesEngine::NewIndexEngine(
    const TkrIndexDescriptor& descriptor) {
  rtl::Owned<TkrBaseKeyEngine> keyEngine(
      TkrBaseKeyEngine::CreateForDescriptor(descriptor.KeyDescriptor()));
  return TkrBaseIndexEngine::CreateForDescriptor(this, std::move(keyEngine), descriptor);
}

void TkrBaseIndicesEngine::AllocateScratch() {
  const size_t count = IndexEngines.size();
  NewKeys.assign(count, nullptr);
  OldKeys.assign(count, nullptr);
  NewHasKey.assign(count, 0);
  OldHasKey.assign(count, 0);
  KeyChanged.assign(count, 0);
  try {
    for (size_t i = 0; i < count; ++i) {
      NewKeys[i] = IndexEngines[i]->KeyEngine->KeyAlloc();
      OldKeys[i] = IndexEngines[i]->KeyEngine->KeyAlloc();
    }
  } catch (...) {
    ReleaseScratch();
    throw;
  }
  ScratchReady = true;
}

void TkrBaseIndicesEngine::ReleaseScratch() {
  for (size_t i = 0; i < NewKeys.size() && i < IndexEngines.size(); ++i) {
    const TkrBaseKeyEngine& keyEngine = *IndexEngines[i]->KeyEngine;
    if (NewKeys[i]) keyEngine.KeyFree(NewKeys[i]);
    if (OldKeys[i]) keyEngine.KeyFree(OldKeys[i]);
  }
  NewKeys.clear();
  OldKeys.clear();
  NewHasKey.clear();
  OldHasKey.clear();
  KeyChanged.clear();
  ScratchReady = false;
}

void TkrBaseIndicesEngine::AddIndex(TkrBaseTransaction* transaction, int32_t indexNumber) {
  if (indexNumber != IndicesDescriptor->IndexCount() - 1 || indexNumber != NumberOfIndices())
    RaiseIndexNumber(indexNumber);
  rtl::Owned<TkrBaseIndexEngine> engine = NewIndexEngine(*IndicesDescriptor->Index(indexNumber));
  ReleaseScratch();
  IndexEngines.push_back(std::move(engine));
  try {
    IndexAdded(transaction, indexNumber);
    BuildIndexKeys(transaction, indexNumber);
  } catch (...) {
    // The table stays as it was: the keys built so far go, the new index leaves the engine
    // list again.
    try {
      IndexEngines.back()->Empty(transaction);
      IndexDropped(transaction, indexNumber);
    } catch (...) {
      transaction->MarkCorrupted();
    }
    IndexEngines.pop_back();
    AllocateScratch();
    throw;
  }
  AllocateScratch();
}

void TkrBaseIndicesEngine::DropIndex(TkrBaseTransaction* transaction, int32_t indexNumber) {
  if (indexNumber < 0 || indexNumber >= NumberOfIndices() ||
      NumberOfIndices() != IndicesDescriptor->IndexCount() + 1)
    RaiseIndexNumber(indexNumber);
  IndexEngine(indexNumber)->Empty(transaction);
  IndexDropped(transaction, indexNumber);
  ReleaseScratch();
  IndexEngines.erase(IndexEngines.begin() + indexNumber);
  for (size_t i = static_cast<size_t>(indexNumber); i < IndexEngines.size(); ++i) {
    TkrBaseIndexEngine& engine = *IndexEngines[i];
    --engine.IndexNumber;
    engine.BookmarkHandler->SetIndexID(engine.IndexNumber);
  }
  AllocateScratch();
}

namespace {

thread_local TkrKeyBatchScratch* gInstalledScratch = nullptr;

}  // namespace

TkrKeyBatchScratch* TkrKeyBatchScratch::Current() {
  return gInstalledScratch;
}

void TkrKeyBatchScratch::Release() {
  if (!Slots.busy) Slots = TSlots();
  if (!Sort.busy) Sort = TSort();
  if (!Chunk.busy) Chunk = TChunk();
}

TkrKeyBatchScratch::TInstall::TInstall(TkrKeyBatchScratch& scratch)
    : previous_(std::exchange(gInstalledScratch, &scratch)) {}

TkrKeyBatchScratch::TInstall::~TInstall() {
  gInstalledScratch = previous_;
}

namespace {

// A part of the thread's scratch while this lives, or a part of its own where none is
// installed or the installed one's is in use.
template <class TPart>
class TScratchPart {
 public:
  explicit TScratchPart(TPart TkrKeyBatchScratch::*member) {
    if (TkrKeyBatchScratch* scratch = TkrKeyBatchScratch::Current();
        scratch && !(scratch->*member).busy) {
      part_ = &(scratch->*member);
      part_->busy = true;
    }
  }
  ~TScratchPart() {
    if (part_ != &own_) part_->busy = false;
  }
  TScratchPart(const TScratchPart&) = delete;
  TScratchPart& operator=(const TScratchPart&) = delete;
  TPart& operator*() { return *part_; }
  TPart* operator->() { return part_; }

 private:
  TPart own_;
  TPart* part_ = &own_;
};

// Makes room for Count elements in a buffer that serves batch after batch: one that grows
// takes an eighth more, so that a batch a little larger than the one before finds room.
template <class T>
void ReserveForBatch(std::vector<T>& buffer, size_t count) {
  if (buffer.capacity() < count) buffer.reserve(count + count / 8);
}

using TKeySlots = std::vector<TkrUninitialisedByte>;
uint8_t* SlotBytes(TKeySlots& keys) {
  return reinterpret_cast<uint8_t*>(keys.data());
}

// A digit of a radix sort: the word it is taken from (the prefix's high or low one), its
// lowest bit and its count of bits.
struct TDigit {
  bool high;
  uint32_t shift, width;
};

// Adds the digits of a word, lowest first: its bits from the lowest to the highest in which
// the words differ (Differs), in as few digits of at most MaxBits as hold them.
void AddDigits(bool high, uint64_t differs, uint32_t maxBits, std::vector<TDigit>& digits) {
  if (differs == 0) return;
  const auto low = static_cast<uint32_t>(std::countr_zero(differs));
  const auto span = static_cast<uint32_t>(64 - std::countl_zero(differs)) - low;
  const uint32_t count = (span + maxBits - 1) / maxBits;
  const uint32_t width = (span + count - 1) / count;
  for (uint32_t d = 0; d < count; ++d) digits.push_back({high, low + d * width, width});
}

// Whether the processor gathers the bits a mask selects in one instruction.
bool HasBitGather() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("bmi2");
  return has;
#else
  return false;
#endif
}

// Replaces each prefix by the bits of it that the masks select, packed into its low word:
// the high word's above the low word's (LowBits of them). The order of the prefixes and
// which are equal stay as they were where the bits left out are alike in every prefix.
#if defined(__x86_64__)
template <class TEntry>
[[gnu::target("bmi2")]] void GatherPrefixBits(TEntry* entries, size_t n, uint64_t highMask,
                                              uint64_t lowMask, uint32_t lowBits) {
  for (size_t i = 0; i < n; ++i) {
    TkrKeySortPrefix& p = entries[i].prefix;
    const uint64_t high = __builtin_ia32_pext_di(p.high, highMask);
    const uint64_t low = __builtin_ia32_pext_di(p.low, lowMask);
    p = {0, (lowBits == 64 ? 0 : high << lowBits) | low};
  }
}
#else
// Not reached: HasBitGather answers false.
template <class TEntry>
void GatherPrefixBits(TEntry*, size_t, uint64_t, uint64_t, uint32_t) {}
#endif

// Sorts Entries (each with a TkrKeySortPrefix named prefix) by their prefixes, stably: a
// radix sort a digit at a time from the lowest, over only the bits in which some prefixes
// differ. Where those bits are 64 or fewer and fewer digits then hold them, each prefix is
// first replaced by them packed into its low word (see GatherPrefixBits). Costs a few steps
// an entry a digit where a comparison sort calls its comparison some twenty times an entry.
// Other: the bytes the entries move through (grown to hold them where fewer).
template <class TEntry>
void SortByPrefix(std::vector<TEntry>& entries, std::vector<TkrUninitialisedByte>& other) {
  const size_t n = entries.size();
  if (n < 2) return;
  // A few entries: a comparison sort costs less than the passes' count tables.
  if (n < 64) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TEntry& a, const TEntry& b) { return a.prefix < b.prefix; });
    return;
  }
  // The bits in which some prefix differs from the first: the others are alike in every
  // prefix and are neither counted nor passed over.
  uint64_t lowDiffers = 0, highDiffers = 0;
  for (const TEntry& e : entries) {
    lowDiffers |= e.prefix.low ^ entries[0].prefix.low;
    highDiffers |= e.prefix.high ^ entries[0].prefix.high;
  }
  if ((lowDiffers | highDiffers) == 0) return;
  // Digits as wide as keep their count tables at half the entries or fewer (at least 8
  // bits, at most 14): a pass costs a few steps an entry and one a value of its digit.
  uint32_t maxBits = 8;
  while (maxBits < 14 && (size_t{1} << (maxBits + 1)) <= n / 2) ++maxBits;
  std::vector<TDigit> digits;
  AddDigits(false, lowDiffers, maxBits, digits);
  AddDigits(true, highDiffers, maxBits, digits);
  const auto lowBits = static_cast<uint32_t>(std::popcount(lowDiffers));
  const uint32_t bits = lowBits + static_cast<uint32_t>(std::popcount(highDiffers));
  if (bits <= 64 && (bits + maxBits - 1) / maxBits < digits.size() && HasBitGather()) {
    GatherPrefixBits(entries.data(), n, highDiffers, lowDiffers, lowBits);
    digits.clear();
    AddDigits(false, bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1, maxBits, digits);
  }
  // How many prefixes have each value of each digit, counted for the low word's digits
  // (first in Digits) and the high word's in one pass.
  const size_t lows = static_cast<size_t>(
      std::find_if(digits.begin(), digits.end(), [](const TDigit& d) { return d.high; }) -
      digits.begin());
  std::vector<std::vector<uint32_t>> counts(digits.size());
  for (size_t d = 0; d < digits.size(); ++d) counts[d].assign(size_t{1} << digits[d].width, 0);
  const auto tally = [&](size_t first, size_t last, auto wordOf) {
    if (first == last) return;
    uint32_t shifts[12], *tables[12];
    uint64_t masks[12];
    for (size_t d = first; d < last; ++d) {
      shifts[d - first] = digits[d].shift;
      masks[d - first] = (uint64_t{1} << digits[d].width) - 1;
      tables[d - first] = counts[d].data();
    }
    for (const TEntry& e : entries) {
      const uint64_t word = wordOf(e);
      for (size_t d = 0; d < last - first; ++d) ++tables[d][(word >> shifts[d]) & masks[d]];
    }
  };
  tally(0, lows, [](const TEntry& e) { return e.prefix.low; });
  tally(lows, digits.size(), [](const TEntry& e) { return e.prefix.high; });
  // The entries move between the vector and a buffer that holds them (left as it comes: a
  // pass writes all of what it uses before the next reads it).
  static_assert(std::is_trivially_copyable_v<TEntry> &&
                alignof(TEntry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  if (other.size() < n * sizeof(TEntry)) {
    ReserveForBatch(other, n * sizeof(TEntry));
    other.resize(n * sizeof(TEntry));
  }
  TEntry* from = entries.data();
  TEntry* to = reinterpret_cast<TEntry*>(other.data());
  for (size_t d = 0; d < digits.size(); ++d) {
    uint32_t* const c = counts[d].data();
    const uint32_t shift = digits[d].shift;
    const uint64_t mask = (uint64_t{1} << digits[d].width) - 1;
    const auto digitOf = [&](const TEntry& e) {
      return ((digits[d].high ? e.prefix.high : e.prefix.low) >> shift) & mask;
    };
    // A digit all the prefixes have alike leaves the order as it is.
    if (c[digitOf(from[0])] == n) continue;
    uint32_t at = 0;
    for (size_t v = 0; v <= mask; ++v) {
      const uint32_t here = c[v];
      c[v] = at;
      at += here;
    }
    if (digits[d].high) {
      for (size_t i = 0; i < n; ++i) to[c[(from[i].prefix.high >> shift) & mask]++] = from[i];
    } else {
      for (size_t i = 0; i < n; ++i) to[c[(from[i].prefix.low >> shift) & mask]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != entries.data()) std::copy(from, from + n, entries.data());
}

// The sort prefixes of a batch's slots (slots of Stride bytes in Keys): those made with the
// keys (Made, by slot), else each taken from its key when asked; none (false) where the keys
// have none.
class TSlotPrefixes {
 public:
  TSlotPrefixes(const TkrBaseKeyEngine& keyEngine, const uint8_t* keys, size_t stride,
                const TkrKeySortPrefix* made)
      : prefixes_(keyEngine), keys_(keys), stride_(stride), made_(made) {}
  explicit operator bool() const { return static_cast<bool>(prefixes_); }
  TkrKeySortPrefix Of(uint32_t slot) const {
    return made_ ? made_[slot] : prefixes_.Of(keys_ + slot * stride_);
  }

 private:
  TkrKeySortPrefixes prefixes_;
  const uint8_t* keys_;
  size_t stride_;
  const TkrKeySortPrefix* made_;
};

// Sorts Order (slots of Stride bytes in Keys, the record of slot r numbered RefNrs[r]) into
// key order, equal keys by record number. Made: the slots' sort prefixes where they were
// made with the keys (else nullptr).
void SortSlotsInKeyOrder(const TkrBaseKeyEngine& keyEngine, const uint8_t* keys, size_t stride,
                         const int64_t* refNrs, const TkrKeySortPrefix* made,
                         std::vector<uint32_t>& order) {
  const auto less = [&](uint32_t a, uint32_t b) {
    return EntryBefore(keyEngine, keys + a * stride, refNrs[a], keys + b * stride, refNrs[b]);
  };
  krTimeoutCheck();
  // Where the keys have sort prefixes, the slots are sorted by them, whole keys compared
  // only where two prefixes are equal.
  if (const TSlotPrefixes prefixes(keyEngine, keys, stride, made); prefixes) {
    using TEntry = TkrKeySortEntry;
    TScratchPart sort(&TkrKeyBatchScratch::Sort);
    std::vector<TEntry>& entries = sort->entries;
    entries.clear();
    ReserveForBatch(entries, order.size());
    for (const uint32_t r : order) entries.push_back({prefixes.Of(r), r});
    const auto before = [&](const TEntry& a, const TEntry& b) {
      return a.prefix == b.prefix ? less(a.slot, b.slot) : a.prefix < b.prefix;
    };
    if (std::is_sorted(entries.begin(), entries.end(), before)) return;
    // By the prefixes alone first (stable, the slots' order kept among equal prefixes),
    // then each run of equal prefixes by whole keys.
    SortByPrefix(entries, sort->other);
    for (size_t from = 0; from < entries.size();) {
      size_t to = from + 1;
      while (to < entries.size() && entries[to].prefix == entries[from].prefix) ++to;
      if (to - from > 1)
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(from),
                  entries.begin() + static_cast<std::ptrdiff_t>(to),
                  [&](const TEntry& a, const TEntry& b) { return less(a.slot, b.slot); });
      from = to;
    }
    for (size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].slot;
    return;
  }
  // Records copied in the order of an index bring that index's keys in order already.
  if (!std::is_sorted(order.begin(), order.end(), less))
    std::sort(order.begin(), order.end(), less);
}

// Hands on the entries of Count runs, each in order, merged into one order: a tournament over
// the runs' next entries, settled again from the taken run's place to the top (a comparison a
// level). Live(r): run r has an entry left; Before(a, b): run a's next entry comes before run
// b's; Take(r): hands on run r's next entry and steps past it, answering non-zero to stop
// (then answered).
template <class TLive, class TBefore, class TTake>
int32_t MergeRuns(size_t count, TLive live, TBefore before, TTake take) {
  constexpr size_t kNone = SIZE_MAX;
  size_t width = 1;
  while (width < count) width *= 2;
  // Node i's winner: the run whose entry comes first below it (the leaves from Width on).
  std::vector<size_t> winners(2 * width, kNone);
  const auto settle = [&](size_t node) {
    const size_t a = winners[2 * node], b = winners[2 * node + 1];
    winners[node] = a == kNone ? b : b == kNone ? a : before(b, a) ? b : a;
  };
  for (size_t r = 0; r < count; ++r)
    if (live(r)) winners[width + r] = r;
  for (size_t node = width; --node > 0;) settle(node);
  while (winners[1] != kNone) {
    const size_t r = winners[1];
    if (const int32_t rc = take(r)) return rc;
    size_t node = width + r;
    if (!live(r)) winners[node] = kNone;
    for (node /= 2; node > 0; node /= 2) settle(node);
  }
  return 0;
}

// Slots sorted a chunk at a time: a sort's scratch (a prefix and a slot for every entry, twice)
// stays this size however large the batch, and the chunks are merged as they are handed on.
constexpr size_t kSortChunkSlots = 65536;

// Hands the slots Order lists on in key order (equal keys by record number), as emit(slot)
// calls, until one answers non-zero (answered). Order is reordered on the way: sorted whole
// where it is small or its keys have no sort prefixes (a comparison sort needs no scratch),
// else sorted a chunk at a time and the chunks merged.
template <class TEmit>
int32_t ForEachSlotInKeyOrder(const TkrBaseKeyEngine& keyEngine, const uint8_t* keys, size_t stride,
                              const int64_t* refNrs, const TkrKeySortPrefix* made,
                              std::vector<uint32_t>& order, TEmit emit) {
  const TSlotPrefixes prefixes(keyEngine, keys, stride, made);
  // The slots are handed on in key order, spread over the keys' memory: the slot a few
  // places further on in a sorted stretch is asked of the processor before it is reached.
  constexpr size_t kAhead = 8;
  const auto emitSorted = [&](std::span<const uint32_t> sorted) -> int32_t {
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i + kAhead < sorted.size()) __builtin_prefetch(keys + sorted[i + kAhead] * stride);
      if (const int32_t rc = emit(sorted[i])) return rc;
    }
    return 0;
  };
  if (!prefixes || order.size() <= kSortChunkSlots) {
    SortSlotsInKeyOrder(keyEngine, keys, stride, refNrs, made, order);
    return emitSorted(order);
  }
  const auto less = [&](uint32_t a, uint32_t b) {
    return EntryBefore(keyEngine, keys + a * stride, refNrs[a], keys + b * stride, refNrs[b]);
  };
  struct THead {
    TkrKeySortPrefix prefix;
    size_t at, end;
  };
  std::vector<THead> heads;
  TScratchPart chunkPart(&TkrKeyBatchScratch::Chunk);
  std::vector<uint32_t>& chunk = chunkPart->slots;
  chunk.reserve(kSortChunkSlots);
  bool joined = true;  // each chunk starts after the one before ends: Order is sorted whole
  for (size_t from = 0; from < order.size(); from += kSortChunkSlots) {
    const size_t to = std::min(order.size(), from + kSortChunkSlots);
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(to);
    chunk.assign(first, last);
    SortSlotsInKeyOrder(keyEngine, keys, stride, refNrs, made, chunk);
    std::copy(chunk.begin(), chunk.end(), first);
    if (from > 0 && joined) joined = !less(order[from], order[from - 1]);
    heads.push_back({prefixes.Of(order[from]), from, to});
  }
  if (joined) return emitSorted(order);
  return MergeRuns(
      heads.size(), [&](size_t c) { return heads[c].at < heads[c].end; },
      [&](size_t a, size_t b) {
        const THead &x = heads[a], &y = heads[b];
        return x.prefix == y.prefix ? less(order[x.at], order[y.at]) : x.prefix < y.prefix;
      },
      [&](size_t c) {
        THead& head = heads[c];
        if (head.at + kAhead < head.end)
          __builtin_prefetch(keys + order[head.at + kAhead] * stride);
        if (const int32_t rc = emit(order[head.at])) return rc;
        if (++head.at < head.end) head.prefix = prefixes.Of(order[head.at]);
        return 0;
      });
}

// Stores (insert) or removes the keys of the slots Order lists in the index in key order
// (reordering Order). 0, or the index's key error for the first key it refused (a duplicate)
// or missed. With merge, an insert may let the index merge the keys with its own
// (MergeKeysInOrder). Made: the slots' sort prefixes, where made with the keys.
int32_t ChangeSlotsInKeyOrder(TkrBaseIndexEngine& engine, TkrBaseTransaction* transaction,
                              const uint8_t* keys, size_t stride, const int64_t* refNrs,
                              const TkrKeySortPrefix* made, std::vector<uint32_t>& order,
                              bool insert, bool merge = false) {
  // In slices, so that a large batch still meets the operation's deadline; only a slice's
  // keys are gathered at a time (all of them where the index may merge them).
  const size_t slice = size_t{kStepsPerTimeoutCheck} * 16;
  const bool whole = insert && merge;
  std::vector<const void*> sliceKeys;
  std::vector<int64_t> sliceRefs;
  sliceKeys.reserve(whole ? order.size() : std::min(slice, order.size()));
  sliceRefs.reserve(whole ? order.size() : std::min(slice, order.size()));
  const auto change = [&](std::span<const void* const> changed,
                          std::span<const int64_t> changedRefs) -> int32_t {
    krTimeoutCheck();
    const size_t done = insert ? engine.InsertKeysInOrder(transaction, changed, changedRefs)
                               : krDeleteKeysInOrder(engine, transaction, changed, changedRefs);
    if (done < changed.size())
      return engine.KeyError(insert ? kOpInsert : kOpDelete, changed[done], changedRefs[done]);
    return 0;
  };
  const auto flush = [&]() -> int32_t {
    const int32_t rc = change(sliceKeys, sliceRefs);
    sliceKeys.clear();
    sliceRefs.clear();
    return rc;
  };
  if (const int32_t rc = ForEachSlotInKeyOrder(
          *engine.KeyEngine, keys, stride, refNrs, made, order, [&](uint32_t r) -> int32_t {
            sliceKeys.push_back(keys + r * stride);
            sliceRefs.push_back(refNrs[r]);
            return !whole && sliceKeys.size() == slice ? flush() : 0;
          }))
    return rc;
  if (!whole) return sliceKeys.empty() ? 0 : flush();
  // Keys enough against those the index holds may be merged with them into full blocks.
  const size_t merged = engine.MergeKeysInOrder(transaction, sliceKeys, sliceRefs);
  if (merged != TkrBaseIndexEngine::kKeysNotMerged)
    return merged < sliceKeys.size()
               ? engine.KeyError(kOpInsert, sliceKeys[merged], sliceRefs[merged])
               : 0;
  for (size_t from = 0; from < sliceKeys.size(); from += slice) {
    const size_t count = std::min(slice, sliceKeys.size() - from);
    if (const int32_t rc = change(std::span<const void* const>(sliceKeys).subspan(from, count),
                                  std::span<const int64_t>(sliceRefs).subspan(from, count)))
      return rc;
  }
  return 0;
}

int32_t InsertSlotsInKeyOrder(TkrBaseIndexEngine& engine, TkrBaseTransaction* transaction,
                              const uint8_t* keys, size_t stride, const int64_t* refNrs,
                              const TkrKeySortPrefix* made, std::vector<uint32_t>& order,
                              bool merge = false) {
  return ChangeSlotsInKeyOrder(engine, transaction, keys, stride, refNrs, made, order, true, merge);
}

// Builds the key of each record for the index into Keys (slots of the returned stride,
// aligned as the pool aligns its key buffers); Order gets the slots of the records that
// have a key there, and Prefixes (by slot) their keys' sort prefixes, made while each key
// is at hand (none where the keys have none). 0, or the failure of a key that could not be
// built.
int32_t BuildRecordSlots(const TkrBaseKeyEngine& keyEngine,
                         const std::vector<const uint8_t*>& records,
                         const std::vector<int64_t>& refNrs, TKeySlots& keys,
                         std::vector<uint32_t>& order, std::vector<TkrKeySortPrefix>& prefixes,
                         size_t& stride) {
  stride = (size_t{keyEngine.KeyByteCount()} + 15) / 16 * 16;
  // The slots of an index before are not kept: a larger buffer is taken without copying them.
  keys.clear();
  ReserveForBatch(keys, stride * records.size());
  keys.resize(stride * records.size());
  order.clear();
  ReserveForBatch(order, records.size());
  const TkrKeySortPrefixes sortPrefixes(keyEngine);
  if (sortPrefixes) ReserveForBatch(prefixes, records.size());
  prefixes.resize(sortPrefixes ? records.size() : 0);
  // A composite key's build starts from an initialised key of its own. The records lie
  // spread over the batch's memory: the parts a key is built from are asked for a few
  // records ahead.
  const auto* composite = dynamic_cast<const TkrCompKeyEngine*>(&keyEngine);
  const bool buildInits = composite != nullptr;
  constexpr size_t kAhead = 8;
  for (size_t r = 0; r < records.size(); ++r) {
    if (composite && r + kAhead < records.size()) composite->PrefetchRecord(records[r + kAhead]);
    void* key = SlotBytes(keys) + r * stride;
    if (!buildInits) keyEngine.KeyInit(key);
    const int32_t built = BuildRecordKey(keyEngine, records[r], key, refNrs[r]);
    if (built == krKeyNotInIndex) continue;
    if (built != 0) return built;
    if (sortPrefixes) prefixes[r] = sortPrefixes.Of(key);
    order.push_back(static_cast<uint32_t>(r));
  }
  return 0;
}

// The keys of an index that refuses none, built from every record of RecordEngine and stored
// a batch at a time in key order: each batch takes one pass along the leaves it reaches
// instead of a descent per key. A batch holds at most gkrIndexBuildBatchBytes of keys.
void BuildKeysInBatches(TkrBaseRecordEngine& recordEngine, TkrBaseIndexEngine& engine,
                        TkrBaseTransaction* transaction) {
  const size_t batchBytes = gkrIndexBuildBatchBytes.load(std::memory_order_relaxed);
  const TkrBaseKeyEngine& keyEngine = *engine.KeyEngine;
  struct TBuild {
    TkrBaseIndexEngine& engine;
    const TkrBaseKeyEngine& keyEngine;
    TkrBaseTransaction* transaction;
    size_t stride;
    size_t capacity;
    std::vector<uint8_t> keys{};
    std::vector<int64_t> refNrs{};
    std::vector<uint32_t> order{};
    int32_t code = 0;
    int32_t Flush() {
      order.resize(refNrs.size());
      for (size_t r = 0; r < order.size(); ++r) order[r] = static_cast<uint32_t>(r);
      const int32_t rc = InsertSlotsInKeyOrder(engine, transaction, keys.data(), stride,
                                               refNrs.data(), nullptr, order);
      // Part of the keys may be in: the index is no longer whole.
      if (rc != 0) transaction->MarkCorrupted();
      refNrs.clear();
      return rc;
    }
  };
  // Slots aligned as the pool aligns its key buffers.
  const size_t stride = (size_t{keyEngine.KeyByteCount()} + 15) / 16 * 16;
  TBuild build{engine, keyEngine, transaction, stride, std::max<size_t>(1, batchBytes / stride)};
  build.keys.resize(stride * std::min<size_t>(build.capacity, 4096));
  TkrRecordCallback callback{&build, [](void* object, int32_t, uint8_t* record, TkrRefNr refNr) {
                               auto& b = *static_cast<TBuild*>(object);
                               const size_t slot = b.refNrs.size();
                               if (b.keys.size() < (slot + 1) * b.stride)
                                 b.keys.resize(std::min(b.keys.size() * 2, b.capacity * b.stride));
                               void* key = b.keys.data() + slot * b.stride;
                               b.keyEngine.KeyInit(key);
                               b.code = BuildRecordKey(b.keyEngine, record, key,
                                                       static_cast<int64_t>(refNr));
                               if (b.code == krKeyNotInIndex) {
                                 b.code = 0;
                                 return false;
                               }
                               if (b.code != 0) return true;
                               b.refNrs.push_back(static_cast<int64_t>(refNr));
                               if (b.refNrs.size() == b.capacity) b.code = b.Flush();
                               return b.code != 0;
                             }};
  TkrRefNr refNr = 0;
  uint8_t* record = nullptr;
  recordEngine.RecordFindFirst(transaction, refNr, record, callback, 0, nullptr);
  if (build.code == 0 && !build.refNrs.empty()) build.code = build.Flush();
  if (build.code != 0) throw EkrBaseIndicesEngineException(build.code);
}

}  // namespace

void TkrBaseIndicesEngine::BuildIndexKeys(TkrBaseTransaction* transaction, int32_t indexNumber) {
  if (!RecordEngine) return;
  // An engine with a builder of its own builds its keys that way.
  if (KeysNeverRefused(indexNumber) && IndexEngine(indexNumber)->BulkBuilderClass() ==
                                           TkrDefaultIndexBulkBuilder::StaticClassInfo()) {
    BuildKeysInBatches(*RecordEngine, *IndexEngine(indexNumber), transaction);
    return;
  }
  struct TBuild {
    TkrBaseBulkBuilder* builder;
    TkrBaseTransaction* transaction;
    int32_t code = 0;
  };
  rtl::Owned<TkrBaseBulkBuilder> builder = IndexEngine(indexNumber)->CreateBulkBuilder(transaction);
  TBuild build{builder.get(), transaction};
  TkrRecordCallback callback{&build, [](void* object, int32_t, uint8_t* record, TkrRefNr refNr) {
                               auto& b = *static_cast<TBuild*>(object);
                               b.code = b.builder->AddRecord(static_cast<int64_t>(refNr), record,
                                                             b.transaction);
                               return b.code != 0;
                             }};
  TkrRefNr refNr = 0;
  uint8_t* record = nullptr;
  RecordEngine->RecordFindFirst(transaction, refNr, record, callback, 0, nullptr);
  if (build.code == 0) build.code = builder->Finish(transaction);
  if (build.code != 0) throw EkrBaseIndicesEngineException(build.code);
}

int32_t TkrBaseIndicesEngine::InsertRecordKeys(TkrBaseTransaction* transaction, const void* record,
                                               int64_t refNr, TkrBaseIndexPath* path) {
  return ChangeRecordKeys(transaction, record, refNr, path, true);
}

int32_t TkrBaseIndicesEngine::DeleteRecordKeys(TkrBaseTransaction* transaction, const void* record,
                                               int64_t refNr, TkrBaseIndexPath* path) {
  return ChangeRecordKeys(transaction, record, refNr, path, false);
}

size_t TkrBaseIndexEngine::InsertKeysInOrder(TkrBaseTransaction* transaction,
                                             std::span<const void* const> keys,
                                             std::span<const int64_t> refNrs) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (!InsertKey(transaction, keys[i], refNrs[i], nullptr)) return i;
  return keys.size();
}

int32_t TkrBaseIndicesEngine::InsertRecordKeysInKeyOrder(TkrBaseTransaction* transaction,
                                                         const std::vector<const uint8_t*>& records,
                                                         const std::vector<int64_t>& refNrs,
                                                         std::vector<TkrIndexKeyRun>* deferred,
                                                         TkrUniqueKeyHold* hold) {
  RTL_ASSERT(kUnit, records.size() == refNrs.size());
  TScratchPart slots(&TkrKeyBatchScratch::Slots);
  TKeySlots& keys = slots->keys;
  std::vector<uint32_t>& order = slots->order;
  std::vector<TkrKeySortPrefix>& prefixes = slots->prefixes;
  for (int32_t i = 0; i < NumberOfIndices(); ++i) {
    TkrBaseIndexEngine& engine = *IndexEngines[static_cast<size_t>(i)];
    const TkrBaseKeyEngine& keyEngine = *engine.KeyEngine;
    size_t stride = 0;
    if (const int32_t built =
            BuildRecordSlots(keyEngine, records, refNrs, keys, order, prefixes, stride))
      return built;
    const uint8_t* const base = SlotBytes(keys);
    const TkrKeySortPrefix* const made = prefixes.empty() ? nullptr : prefixes.data();
    // A reference index's keys (the new records' own references, which a table's new
    // records mostly take past the last one it holds) go in at once: held back, they would
    // take memory and meet the same leaves later.
    // So do a unique index's where the hold tells which keys wait already.
    const bool waits =
        deferred && !engine.IsRefKey &&
        (KeysNeverRefused(i) || (hold && !engine.AllowDups && hold->HoldsUnique(transaction, i)));
    if (waits) {
      TkrIndexKeyRun& run = deferred->emplace_back();
      // The run holds its keys packed, without the slots' alignment: it may wait long, and
      // its keys are only compared and copied.
      const size_t packed = keyEngine.KeyByteCount();
      run.IndexNumber = i;
      run.Stride = packed;
      run.Keys.resize(packed * order.size());
      run.RefNrs.reserve(order.size());
      auto* into = reinterpret_cast<uint8_t*>(run.Keys.data());
      ForEachSlotInKeyOrder(keyEngine, base, stride, refNrs.data(), made, order, [&](uint32_t r) {
        std::memcpy(into, base + r * stride, packed);
        into += packed;
        run.RefNrs.push_back(refNrs[r]);
        return 0;
      });
      if (KeysNeverRefused(i)) continue;
      // A key equal to the one before it in the run, or to one waiting, is a duplicate.
      size_t bad = 1;
      while (bad < run.Count() && keyEngine.CompareKeysFull(run.Key(bad - 1), run.Key(bad)) != 0)
        ++bad;
      bad = hold->FirstHeldKey(i, run, std::min(bad, run.Count()));
      if (bad < run.Count()) {
        const int32_t rc = engine.KeyError(kOpInsert, run.Key(bad), run.RefNrs[bad]);
        deferred->pop_back();
        return rc;
      }
      continue;
    }
    // A copy into the table inside a caller's transaction (keys held back) lets the index
    // merge the batch's keys with its own into full blocks; other batches go in as they come.
    if (const int32_t rc = InsertSlotsInKeyOrder(engine, transaction, base, stride, refNrs.data(),
                                                 made, order, deferred != nullptr))
      return rc;
  }
  return 0;
}

int32_t krDeleteRecordKeysInKeyOrder(TkrBaseIndicesEngine& indices, TkrBaseTransaction* transaction,
                                     const std::vector<const uint8_t*>& records,
                                     const std::vector<int64_t>& refNrs) {
  RTL_ASSERT(kUnit, records.size() == refNrs.size());
  TScratchPart slots(&TkrKeyBatchScratch::Slots);
  TKeySlots& keys = slots->keys;
  std::vector<uint32_t>& order = slots->order;
  std::vector<TkrKeySortPrefix>& prefixes = slots->prefixes;
  for (int32_t i = 0; i < indices.NumberOfIndices(); ++i) {
    TkrBaseIndexEngine& engine = *indices.IndexEngine(i);
    size_t stride = 0;
    if (const int32_t built =
            BuildRecordSlots(*engine.KeyEngine, records, refNrs, keys, order, prefixes, stride))
      return built;
    if (const int32_t rc =
            ChangeSlotsInKeyOrder(engine, transaction, SlotBytes(keys), stride, refNrs.data(),
                                  prefixes.empty() ? nullptr : prefixes.data(), order, false)) {
      // A key missing at a delete: the records and their keys did not agree.
      transaction->MarkCorrupted();
      return rc;
    }
  }
  return 0;
}

bool TkrBaseIndicesEngine::KeysNeverRefused(int32_t indexNumber) const {
  const TkrBaseIndexEngine& engine = *IndexEngine(indexNumber);
  return engine.IsRefKey || (engine.AllowDups && !engine.DupsOnlyWithNull);
}

namespace {

// Keys in index order (by key, then reference) into the index: merged with its own where it
// may (MergeKeysInOrder), else inserted a slice at a time. 0, or the index's key error for
// the first key it refused.
int32_t StoreKeysInOrder(TkrBaseIndexEngine& engine, TkrBaseTransaction* transaction,
                         std::span<const void* const> keys, std::span<const int64_t> refs) {
  size_t stored = engine.MergeKeysInOrder(transaction, keys, refs);
  if (stored == TkrBaseIndexEngine::kKeysNotMerged) {
    constexpr size_t kSlice = 4096;
    for (stored = 0; stored < keys.size();) {
      const size_t count = std::min(kSlice, keys.size() - stored);
      const size_t done = engine.InsertKeysInOrder(transaction, keys.subspan(stored, count),
                                                   refs.subspan(stored, count));
      stored += done;
      if (done < count) break;
    }
  }
  return stored < keys.size() ? engine.KeyError(kOpInsert, keys[stored], refs[stored]) : 0;
}

}  // namespace

int32_t TkrBaseIndicesEngine::InsertKeyRuns(TkrBaseTransaction* transaction, int32_t indexNumber,
                                            std::span<const TkrIndexKeyRun* const> runs) {
  TkrBaseIndexEngine& engine = *IndexEngine(indexNumber);
  const TkrBaseKeyEngine& keyEngine = *engine.KeyEngine;
  // The next key of each run not yet taken, the smallest on top. Where the keys have sort
  // prefixes, the heads are compared by them, whole keys only where two are equal.
  struct THead {
    const TkrIndexKeyRun* run;
    size_t at;
    TkrKeySortPrefix prefix;
  };
  std::vector<THead> heads;
  size_t total = 0;
  for (const TkrIndexKeyRun* run : runs) {
    RTL_ASSERT(kUnit, run->IndexNumber == indexNumber);
    if (run->Count() > 0) heads.push_back({run, 0, {}});
    total += run->Count();
  }
  // Every key in order first, so that the index may merge them with its own in one pass
  // (see MergeKeysInOrder); else they go in by slices.
  const auto keyStore = std::make_unique_for_overwrite<const void*[]>(total);
  const auto refStore = std::make_unique_for_overwrite<int64_t[]>(total);
  const std::span<const void*> keys(keyStore.get(), total);
  const std::span<int64_t> refs(refStore.get(), total);
  if (heads.size() == 1) {
    // A run alone is in order as it is: nothing to merge, and no prefixes to compare.
    const TkrIndexKeyRun& run = *heads[0].run;
    for (size_t i = 0; i < total; ++i) keys[i] = run.Key(i);
    std::copy(run.RefNrs.begin(), run.RefNrs.end(), refs.begin());
  } else if (heads.size() > 1) {
    const TkrKeySortPrefixes prefixes(keyEngine);
    const auto prefixOf = [&](const THead& head) {
      return prefixes ? prefixes.Of(head.run->Key(head.at)) : TkrKeySortPrefix{};
    };
    for (THead& head : heads) head.prefix = prefixOf(head);
    size_t taken = 0;
    MergeRuns(
        heads.size(), [&](size_t h) { return heads[h].at < heads[h].run->Count(); },
        [&](size_t a, size_t b) {
          const THead &x = heads[a], &y = heads[b];
          if (!(x.prefix == y.prefix)) return x.prefix < y.prefix;
          return EntryBefore(keyEngine, x.run->Key(x.at), x.run->RefNrs[x.at], y.run->Key(y.at),
                             y.run->RefNrs[y.at]);
        },
        [&](size_t h) {
          THead& head = heads[h];
          keys[taken] = head.run->Key(head.at);
          refs[taken++] = head.run->RefNrs[head.at];
          if (++head.at < head.run->Count()) head.prefix = prefixOf(head);
          return 0;
        });
  }
  return StoreKeysInOrder(engine, transaction, keys, refs);
}

int32_t TkrBaseIndicesEngine::InsertKeySources(TkrBaseTransaction* transaction, int32_t indexNumber,
                                               std::span<TkrIndexKeySource* const> sources,
                                               size_t sliceBytes) {
  TkrBaseIndexEngine& engine = *IndexEngine(indexNumber);
  const TkrBaseKeyEngine& keyEngine = *engine.KeyEngine;
  const size_t stride = keyEngine.KeyByteCount();
  // A slice: as many entries as fill sliceBytes (the last one may pass it), their keys copied
  // one after the other, each slot's address set once.
  const size_t entrySize = stride + sizeof(int64_t);
  const size_t capacity = std::max<size_t>((sliceBytes + entrySize - 1) / entrySize, 1);
  const auto bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity * stride);
  const auto keyStore = std::make_unique_for_overwrite<const void*[]>(capacity);
  const auto refStore = std::make_unique_for_overwrite<int64_t[]>(capacity);
  for (size_t i = 0; i < capacity; ++i) keyStore[i] = bytes.get() + i * stride;
  size_t count = 0;
  uint8_t* into = bytes.get();
  const auto put = [&]() -> int32_t {
    if (count == 0) return 0;
    const int32_t rc =
        StoreKeysInOrder(engine, transaction, {keyStore.get(), count}, {refStore.get(), count});
    count = 0;
    into = bytes.get();
    return rc;
  };
  // Takes an entry into the slice, which goes in once full.
  const auto append = [&](const void* key, int64_t ref) -> int32_t {
    std::memcpy(into, key, stride);
    into += stride;
    refStore[count] = ref;
    return ++count == capacity ? put() : 0;
  };
  // Each source's entry not yet taken, compared by its sort prefix, whole keys only where two
  // prefixes are equal; the sources that have none are left out.
  struct THead {
    TkrKeySortPrefix prefix;
    const void* key;
    int64_t ref;
    TkrIndexKeySource* source;
  };
  std::vector<THead> heads;
  heads.reserve(sources.size());
  for (TkrIndexKeySource* source : sources) {
    THead head{{}, nullptr, 0, source};
    if ((head.key = source->Take(head.ref))) heads.push_back(head);
  }
  if (heads.size() == 1) {
    // A source alone is copied as it comes.
    THead& head = heads[0];
    for (; head.key; head.key = head.source->Take(head.ref))
      if (const int32_t rc = append(head.key, head.ref)) return rc;
    return put();
  }
  const TkrKeySortPrefixes prefixes(keyEngine);
  if (prefixes)
    for (THead& head : heads) head.prefix = prefixes.Of(head.key);
  const int32_t rc = MergeRuns(
      heads.size(), [&](size_t h) { return heads[h].key != nullptr; },
      [&](size_t a, size_t b) {
        const THead &x = heads[a], &y = heads[b];
        if (!(x.prefix == y.prefix)) return x.prefix < y.prefix;
        return EntryBefore(keyEngine, x.key, x.ref, y.key, y.ref);
      },
      [&](size_t h) -> int32_t {
        THead& head = heads[h];
        // The key's bytes are copied before the source is asked for its next one.
        const int32_t taken = append(head.key, head.ref);
        head.key = head.source->Take(head.ref);
        if (head.key && prefixes) head.prefix = prefixes.Of(head.key);
        return taken;
      });
  return rc != 0 ? rc : put();
}

bool TkrBaseIndicesEngine::UndoKeyChange(TkrBaseTransaction* transaction, int32_t indexNumber,
                                         bool insert, const void* key, int64_t refNr) {
  TkrBaseIndexEngine& engine = *IndexEngines[static_cast<size_t>(indexNumber)];
  try {
    return insert ? engine.InsertKey(transaction, key, refNr, nullptr)
                  : engine.DeleteKey(transaction, key, refNr, nullptr);
  } catch (...) {
    return false;
  }
}

int32_t TkrBaseIndicesEngine::ChangeRecordKeys(TkrBaseTransaction* transaction, const void* record,
                                               int64_t refNr, TkrBaseIndexPath* path, bool insert) {
  RTL_ASSERT(kUnit, ScratchReady);
  std::vector<void*>& keys = insert ? NewKeys : OldKeys;
  std::vector<uint8_t>& hasKey = insert ? NewHasKey : OldHasKey;
  const int32_t count = NumberOfIndices();
  int32_t i = 0;
  // Gives indices 0 .. i-1 back what they had; a step that fails marks the transaction.
  auto undo = [&] {
    for (int32_t j = i - 1; j >= 0; --j)
      if (hasKey[j] && !UndoKeyChange(transaction, j, !insert, keys[j], refNr)) {
        transaction->MarkCorrupted();
        return;
      }
  };
  try {
    for (; i < count; ++i) {
      TkrBaseIndexEngine& engine = *IndexEngines[i];
      hasKey[i] = 0;
      const int32_t built = BuildRecordKey(*engine.KeyEngine, record, keys[i], refNr);
      if (built == krKeyNotInIndex) continue;
      if (built != 0) {
        undo();
        return built;
      }
      if (insert ? !engine.InsertKey(transaction, keys[i], refNr, path)
                 : !engine.DeleteKey(transaction, keys[i], refNr, path)) {
        const int32_t code = engine.KeyError(insert ? kOpInsert : kOpDelete, keys[i], refNr);
        undo();
        // A key missing at a delete: the record and its keys did not agree.
        if (!insert) transaction->MarkCorrupted();
        return code;
      }
      hasKey[i] = 1;
    }
  } catch (...) {
    undo();
    throw;
  }
  return 0;
}

int32_t TkrBaseIndicesEngine::UpdateRecordKeys(TkrBaseTransaction* transaction,
                                               const void* oldRecord, int64_t oldRefNr,
                                               int64_t newRefNr, const void* newRecord,
                                               TkrBaseIndexPath* path) {
  RTL_ASSERT(kUnit, ScratchReady);
  const int32_t count = NumberOfIndices();
  int32_t i = 0;
  // How far index i got: its old key deleted, its new key inserted.
  bool oldDeleted = false;
  // Gives index i its old key back, then undoes every earlier changed index: its new key
  // out, its old key in. A step that fails marks the transaction and ends the undo.
  auto undo = [&] {
    auto restore = [&](int32_t j, bool removeNew, bool putOld) {
      return (!removeNew || UndoKeyChange(transaction, j, false, NewKeys[j], newRefNr)) &&
             (!putOld || UndoKeyChange(transaction, j, true, OldKeys[j], oldRefNr));
    };
    if (i < count && !restore(i, false, oldDeleted)) {
      transaction->MarkCorrupted();
      return;
    }
    for (int32_t j = i - 1; j >= 0; --j)
      if (KeyChanged[j] != 0 && !restore(j, NewHasKey[j] != 0, OldHasKey[j] != 0)) {
        transaction->MarkCorrupted();
        return;
      }
  };
  try {
    for (; i < count; ++i) {
      TkrBaseIndexEngine& engine = *IndexEngines[i];
      const TkrBaseKeyEngine& keyEngine = *engine.KeyEngine;
      oldDeleted = false;
      KeyChanged[i] = 0;
      int32_t built = BuildRecordKey(keyEngine, oldRecord, OldKeys[i], oldRefNr);
      if (built != 0 && built != krKeyNotInIndex) {
        undo();
        return built;
      }
      OldHasKey[i] = built == 0;
      built = BuildRecordKey(keyEngine, newRecord, NewKeys[i], newRefNr);
      if (built != 0 && built != krKeyNotInIndex) {
        undo();
        return built;
      }
      NewHasKey[i] = built == 0;
      int8_t changed = 0;
      if (OldHasKey[i] && NewHasKey[i])
        changed = keyEngine.CompareKeys(OldKeys[i], NewKeys[i], 0, 0);
      else if (OldHasKey[i] != NewHasKey[i])
        changed = 1;
      else
        continue;  // no key in either image
      if (changed == 0 && oldRefNr != newRefNr) changed = 1;
      KeyChanged[i] = changed;
      if (changed == 0) continue;
      if (OldHasKey[i]) {
        if (!engine.DeleteKey(transaction, OldKeys[i], oldRefNr, path)) {
          const int32_t code = engine.KeyError(kOpModifyDelete, OldKeys[i], oldRefNr);
          undo();
          transaction->MarkCorrupted();
          return code;
        }
        oldDeleted = true;
      }
      if (NewHasKey[i] && !engine.InsertKey(transaction, NewKeys[i], newRefNr, path)) {
        const int32_t code = engine.KeyError(kOpModifyInsert, NewKeys[i], newRefNr);
        undo();
        return code;
      }
    }
  } catch (...) {
    undo();
    throw;
  }
  return 0;
}

// ---- Unit -------------------------------------------------------------------------------

void krsrIndexEngineBase_Initialize() {
  krRegisterSubEngineFamily(TkrBaseIndicesEngine::StaticClassInfo());
  krRegisterSubEngineFamily(TkrBaseIndexEngine::StaticClassInfo());
}

void krsrIndexEngineBase_Finalize() {
  krUnregisterSubEngineFamily(TkrBaseIndexEngine::StaticClassInfo());
  krUnregisterSubEngineFamily(TkrBaseIndicesEngine::StaticClassInfo());
}

}  // namespace kr
