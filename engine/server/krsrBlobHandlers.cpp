// The passthrough and caching BLOB handlers.
#include "engine/server/krsrBlobHandlers.h"

#include <memory>
#include <mutex>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrBlobHandlers";

// The fields of the cache table, in order.
constexpr int32_t kCacheBlobNr = 0;
// Holds one of the krBlobState values: new (made through this cursor), modified (a cached copy
// replaces the stored content) or deletion pending.
constexpr int32_t kCacheState = 1;
// Null unless the state is modified; it then holds the number of the copy inside the cache table,
// which is not the number the table's record holds.
constexpr int32_t kCacheBlob = 2;
constexpr int32_t kCacheFieldNo = 3;

// The whole BLOB, for the copies between cursors.
constexpr uint32_t kWholeBlob = 0xFFFFFFFF;

// Both records the error for the thread and returns its code, so a caller can write "return
// BlobError()". The caching handler uses it where a cache row's state does not allow the
// operation.
int32_t BlobError() {
  return krSetThreadError(krErrBlobGeneral, krErrorCodeText(krErrBlobGeneral));
}

// Raises the calling thread's timeout nesting while it lives.
class TkrTimeoutNest {
 public:
  TkrTimeoutNest() { krTimeoutNestEnter(); }
  ~TkrTimeoutNest() { krTimeoutNestLeave(); }
  // A copy would leave the nesting a second time for a single enter.
  TkrTimeoutNest(const TkrTimeoutNest&) = delete;
  TkrTimeoutNest& operator=(const TkrTimeoutNest&) = delete;
};

// A null descriptor gives an empty list, so the record hooks then loop over nothing.
std::vector<int32_t> BlobFieldsOf(const TkrFieldsDescriptor* fields) {
  std::vector<int32_t> list;
  if (fields) fields->GetBlobFields(&list);
  return list;
}

// The BLOB number a field of a record holds; 0 for a null field.
TkrBlobNr BlobOf(const TkrFieldsDescriptor& fields, const uint8_t* record, int32_t fieldNo) {
  // A field that is not null can hold the number 0 as well, so a result of 0 does not prove the
  // field null; the insert and modify hooks turn such fields into null ones.
  const auto* value = static_cast<const uint8_t*>(fields.GetFieldPtr(fieldNo, record));
  return value ? rtl::GetU64(value) : 0;
}

// A hook's failure marks the transaction corrupted.
template <class F>
int32_t RunHook(TkrAbstractServerObject& handler, TkrBaseTransaction* transaction, F&& body) {
  // The body may return nothing, as the passthrough delete hook does, or an error code, as the
  // caching hooks do. Without a transaction there is nothing to mark and the code is just
  // returned.
  const int32_t rc = handler.Guard(body);
  if (rc != 0 && transaction) transaction->MarkCorrupted();
  return rc;
}

// The shared cache dictionary; guarded by gCacheDictionaryLock.
std::mutex gCacheDictionaryLock;
// Built at the first CacheDictionary call and shared by the cache tables of all caching handlers;
// it lives until FreeCacheDictionary.
rtl::Owned<TkrServerDataDict> gCacheDictionary;

}  // namespace

// ---- TkrPassthroughBlobHandler -------------------------------------------------------------

TkrPassthroughBlobHandler::TkrPassthroughBlobHandler(TkrServerTableCursor* cursor,
                                                     TkrFieldsDescriptor* fieldsDescriptor,
                                                     TkrBaseBlobLinkHandler* linkHandler,
                                                     TkrBaseBlobEngine* blobEngine)
    : TkrBaseBlobHandler(cursor),
      blobEngine_(blobEngine),
      linkHandler_(linkHandler),
      fieldsDescriptor_(fieldsDescriptor),
      blobFields_(BlobFieldsOf(fieldsDescriptor)) {}

// The operations of this handler go straight to the BLOB engine, with nothing held back. The field
// number is left unnamed because the engine is addressed by BLOB number alone.
int32_t TkrPassthroughBlobHandler::BlobCreate(TkrBaseTransaction* transaction, int32_t,
                                              TkrBlobNr& blobNr) {
  blobEngine_->BlobCreate(transaction, blobNr);
  return 0;
}

int32_t TkrPassthroughBlobHandler::FileBlobCreate(TkrBaseTransaction* transaction, int32_t,
                                                  std::string_view fileName, TkrBlobNr& blobNr) {
  blobEngine_->FileBlobCreate(transaction, fileName, blobNr);
  return 0;
}

int32_t TkrPassthroughBlobHandler::LinkBlobCreate(TkrBaseTransaction* transaction, int32_t,
                                                  std::string_view tableName,
                                                  TkrBlobNr targetBlobNr, TkrBlobNr& blobNr) {
  blobEngine_->LinkBlobCreate(transaction, tableName, targetBlobNr, blobNr);
  return 0;
}

int32_t TkrPassthroughBlobHandler::BlobDelete(TkrBaseTransaction* transaction, int32_t,
                                              TkrBlobNr blobNr) {
  blobEngine_->BlobDelete(transaction, blobNr);
  return 0;
}

int32_t TkrPassthroughBlobHandler::BlobFree(TkrBaseTransaction* transaction, int32_t,
                                            TkrBlobNr blobNr, bool& deleted) {
  // The engine decides whether the BLOB goes; its answer is handed on and is not an error either
  // way.
  deleted = blobEngine_->BlobFree(transaction, blobNr);
  return 0;
}

int32_t TkrPassthroughBlobHandler::BlobTruncate(TkrBaseTransaction* transaction, int32_t,
                                                TkrBlobNr blobNr, uint32_t newLength) {
  blobEngine_->BlobTruncate(transaction, newLength, blobNr);
  return 0;
}

int32_t TkrPassthroughBlobHandler::BlobWrite(TkrBaseTransaction* transaction, int32_t,
                                             TkrBlobNr blobNr, uint32_t offset, uint32_t length,
                                             const void* data) {
  blobEngine_->BlobWrite(transaction, offset, blobNr, length, data);
  return 0;
}

int32_t TkrPassthroughBlobHandler::BlobGetLength(TkrBaseTransaction* transaction, int32_t,
                                                 bool storedOnly, TkrBlobNr blobNr,
                                                 uint32_t& length) {
  // Set before the refusal below, so the caller finds 0 and not a stale length when storedOnly is
  // not supported.
  length = 0;
  if (storedOnly) return krNotSupported();
  // Without a link handler the engine gets an empty event in its place; linkHandler_ may be null.
  return blobEngine_->BlobGetLength(
      transaction, length, blobNr,
      linkHandler_ ? linkHandler_->LengthEvent() : TkrLinkedBlobLengthEvent{});
}

bool TkrPassthroughBlobHandler::BlobGetLink(TkrBaseTransaction* transaction, int32_t,
                                            TkrBlobNr blobNr, std::string& tableName,
                                            TkrBlobNr& targetBlobNr) {
  return blobEngine_->BlobGetLink(transaction, tableName, blobNr, targetBlobNr);
}

int32_t TkrPassthroughBlobHandler::BlobRead(TkrBaseTransaction* transaction, int32_t,
                                            bool storedOnly, TkrBlobNr blobNr, uint32_t offset,
                                            uint32_t length, rtl::TStream& stream) {
  if (storedOnly) return krNotSupported();
  return blobEngine_->BlobRead(transaction, offset, blobNr, length,
                               linkHandler_ ? linkHandler_->ReadEvent() : TkrLinkedBlobReadEvent{},
                               stream);
}

int32_t TkrPassthroughBlobHandler::BlobIsCached(int32_t, TkrBlobNr, bool& cached) {
  // The answer is set although the call reports itself as not supported, so the output is defined
  // for a caller that ignores the code.
  cached = false;
  return krNotSupported();
}

int32_t TkrPassthroughBlobHandler::RecordDeleting(TkrBaseTransaction* transaction,
                                                  const uint8_t* record) {
  // The BLOBs go with their record: each BLOB field that holds a number other than 0 has its BLOB
  // deleted. The list of fields was taken once, in the constructor.
  return RunHook(*this, transaction, [&] {
    for (const int32_t fieldNo : blobFields_)
      if (const TkrBlobNr blobNr = BlobOf(*fieldsDescriptor_, record, fieldNo))
        blobEngine_->BlobDelete(transaction, blobNr);
  });
}

// Nothing to settle on insert or modify: the BLOB calls made earlier have already reached the
// engine.
int32_t TkrPassthroughBlobHandler::RecordInserting(TkrBaseTransaction*, uint8_t*) {
  return 0;
}

int32_t TkrPassthroughBlobHandler::RecordModifying(TkrBaseTransaction*, uint8_t*) {
  return 0;
}

int32_t TkrPassthroughBlobHandler::RecordModified(TkrBaseTransaction*, const uint8_t*,
                                                  const uint8_t*) {
  return 0;
}

bool TkrPassthroughBlobHandler::HasCachedChanges() {
  return false;
}

// ---- TkrCachingBlobHandler: the cache ------------------------------------------------------

TkrDataDictionary* TkrCachingBlobHandler::CacheDictionary() {
  // The lock spans both the test and the build, so two threads opening their first handlers cannot
  // build two dictionaries.
  std::lock_guard<std::mutex> guard(gCacheDictionaryLock);
  if (!gCacheDictionary) {
    // Built in a local and moved to the global at the end, so an exception halfway leaves the
    // global empty and the next call starts afresh.
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    // The order of these calls must match the kCache field constants, by which rows are read and
    // written.
    fields->AddField("BlobNr", "", krtInt64, 0, 0, true);
    fields->AddField("BlobStateInfo", "", krtByte, 0, 0, true);
    fields->AddField("CachedBlob", "", krtBlob, 0, 0, false);
    fields->AddField("FieldNo", "", krtInt32, 0, 0, true);
    dictionary->AddRecordDescriptor();
    dictionary->AddBlobDescriptor();
    // The key is the BLOB number alone: FindRow looks up by it and checks the field number
    // separately. CacheCursor selects this index by its name, "Default".
    static_cast<TkrCompKeyDescriptor*>(
        dictionary->EnsureIndicesDescriptor()->AddIndex("Default", 0, 0, "")->KeyDescriptor())
        ->AddKeyField(kCacheBlobNr);
    gCacheDictionary = std::move(dictionary);
  }
  return gCacheDictionary.get();
}

// Pointers handed out by CacheDictionary end here, so it belongs after the last use of them. A
// later CacheDictionary call would build a new dictionary.
void TkrCachingBlobHandler::FreeCacheDictionary() {
  std::lock_guard<std::mutex> guard(gCacheDictionaryLock);
  gCacheDictionary.reset();
}

void krsrBlobHandlers_Finalize() {
  TkrCachingBlobHandler::FreeCacheDictionary();
}

TkrCachingBlobHandler::TkrCachingBlobHandler(TkrServerTableCursor* cursor,
                                             TkrFieldsDescriptor* fieldsDescriptor,
                                             TkrBaseBlobLinkHandler* linkHandler,
                                             TkrBaseBlobEngine* blobEngine)
    : TkrBaseBlobHandler(cursor),
      cursor_(cursor),
      blobEngine_(blobEngine),
      linkHandler_(linkHandler),
      fieldsDescriptor_(fieldsDescriptor),
      blobFields_(BlobFieldsOf(fieldsDescriptor)) {
  // Makes sure the shared dictionary exists from the start; the cache table itself waits until
  // CacheCursor is first called.
  CacheDictionary();
}

void TkrCachingBlobHandler::BeforeDestruction() {
  if (cacheCursor_) {
    TkrServerTableCursor* cache = std::exchange(cacheCursor_, nullptr);
    // The record came from the pool of the cache cursor's table, so it goes back before that
    // cursor can be freed. The exchanges clear both members first, so nothing here can use them
    // again.
    cache->Table()->RecordPool->Free(std::exchange(cacheRecord_, nullptr));
    // The cache cursor is a cursor of the database too: while the database shuts its
    // cursors down (the owner is shut down, not freed) it is left to the database, which
    // frees it with the others; freeing it here would pull it from under that walk.
    if (cursor_->Destroying()) Guard([&] { cache->Free(); });
  }
  TkrBaseBlobHandler::BeforeDestruction();
}

// Creates the temporary cache table at the first change to a BLOB. Until then cacheCursor_ is
// null, which FindRow and HasCachedChanges take as "no rows", so a cursor that just reads pays
// nothing for the cache.
TkrServerTableCursor* TkrCachingBlobHandler::CacheCursor() {
  if (!cacheCursor_) {
    TkrServerTableCursor* cache = TkrServerTableCursor::CreateTemporary(
        cursor_->ServerDatabase(), CacheDictionary(), cursor_->Timeout());
    // The lookups in FindRow go by key and need this index current. On failure the cursor is freed
    // before krCheck raises, and the members stay null, so a later call tries again.
    if (const int32_t rc = cache->InternalSwitchToIndex("Default", -1, false)) {
      cache->Free();
      krCheck(rc);
    }
    cacheRecord_ = static_cast<uint8_t*>(cache->Table()->RecordPool->Alloc());
    cacheCursor_ = cache;
  }
  return cacheCursor_;
}

// Records a change to a BLOB as a row keyed by its number. The row is built in cacheRecord_, the
// one buffer FindRow and ReplaceRow use too, so whatever an earlier FindRow left there is lost.
int32_t TkrCachingBlobHandler::AddRow(int32_t fieldNo, uint8_t state, TkrBlobNr cachedBlobNr,
                                      TkrBlobNr blobNr) {
  TkrServerTableCursor* cache = CacheCursor();
  const TkrFieldsDescriptor& fields = *cache->Table()->FieldsDescriptor;
  // Clears what the last row left behind; without it a cachedBlobNr of 0 would leave an old copy's
  // number in the CachedBlob field.
  fields.InitRecord(cacheRecord_);
  const auto number = static_cast<int64_t>(blobNr);
  fields.SetFieldData(kCacheBlobNr, cacheRecord_, &number);
  fields.SetFieldData(kCacheState, cacheRecord_, &state);
  if (cachedBlobNr != 0) {
    const auto cached = static_cast<int64_t>(cachedBlobNr);
    fields.SetFieldData(kCacheBlob, cacheRecord_, &cached);
  }
  fields.SetFieldData(kCacheFieldNo, cacheRecord_, &fieldNo);
  return cache->RecordInsert(0, cacheRecord_);
}

// Looks up the row of a BLOB. A missing row is not an error: the result is 0 with row.Found false,
// meaning the BLOB is untouched by this cache. When a row is found, the cache cursor stands on it
// and cacheRecord_ holds it, which RemoveRow and ReplaceRow rely on.
int32_t TkrCachingBlobHandler::FindRow(int32_t fieldNo, TkrBlobNr blobNr, TkrCacheRow& row) {
  row = TkrCacheRow();
  if (!cacheCursor_) return 0;
  const TkrFieldsDescriptor& fields = *cacheCursor_->Table()->FieldsDescriptor;
  fields.InitRecord(cacheRecord_);
  const auto number = static_cast<int64_t>(blobNr);
  fields.SetFieldData(kCacheBlobNr, cacheRecord_, &number);
  // cacheRecord_ is both the search key and the buffer that receives the row, so the reads below
  // see the stored row and not the key just set.
  const int32_t rc =
      cacheCursor_->RecordGetForKey(1, 0, false, cacheRecord_, cacheRecord_, true, true);
  if (rc == krErrRecordNotFound) return 0;
  if (rc != 0) return rc;
  row.Found = true;
  bool isNull = false;
  fields.GetFieldData(kCacheState, cacheRecord_, isNull, &row.State);
  row.CachedBlobNr = BlobOf(fields, cacheRecord_, kCacheBlob);
  int32_t rowField = -1;
  fields.GetFieldData(kCacheFieldNo, cacheRecord_, isNull, &rowField);
  // A fieldNo of -1 stands for any field and skips the check; otherwise the row must belong to the
  // field the caller named.
  RTL_ASSERT(kUnit, fieldNo == -1 || rowField == fieldNo);
  return 0;
}

// Deletes the row the cache cursor stands on. It must follow a FindRow that found its row, with no
// other cache row touched in between.
int32_t TkrCachingBlobHandler::RemoveRow() {
  return cacheCursor_->RecordDelete(nullptr);
}

// Rewrites the row just found, still in cacheRecord_, with a new state and copy; the BLOB number
// and field number stay as they are. Like RemoveRow, it needs a successful FindRow right before
// it.
int32_t TkrCachingBlobHandler::ReplaceRow(uint8_t state, TkrBlobNr cachedBlobNr) {
  const TkrFieldsDescriptor& fields = *cacheCursor_->Table()->FieldsDescriptor;
  // A cached copy the row no longer refers to goes.
  const TkrBlobNr old = BlobOf(fields, cacheRecord_, kCacheBlob);
  if (old != 0 && old != cachedBlobNr)
    if (const int32_t rc = cacheCursor_->BlobDelete(kCacheBlob, static_cast<int64_t>(old)))
      return rc;
  fields.SetFieldData(kCacheState, cacheRecord_, &state);
  if (cachedBlobNr != 0) {
    const auto cached = static_cast<int64_t>(cachedBlobNr);
    fields.SetFieldData(kCacheBlob, cacheRecord_, &cached);
  } else {
    // A number left here would make the next FindRow report a copy that was deleted above.
    fields.SetFieldNull(kCacheBlob, cacheRecord_, true);
  }
  return cacheCursor_->RecordModify(cacheRecord_, true);
}

// Starts a change to a stored BLOB: copies its first length bytes into the cache table and adds a
// modified row pointing at the copy. The stored BLOB stays as it is until RecordModified. The
// caller must have found no row for blobNr.
int32_t TkrCachingBlobHandler::CacheStoredBlob(int32_t fieldNo, TkrBlobNr blobNr, uint32_t length,
                                               TkrBlobNr& cachedBlobNr) {
  cachedBlobNr = 0;
  TkrServerTableCursor* cache = CacheCursor();
  if (const int32_t rc = cache->AcquireTableAccess(true, false)) return rc;
  int64_t copy = 0;
  const int32_t rc = cache->Guard([&] {
    return cache->BlobCopyFrom(cursor_, fieldNo, static_cast<int64_t>(blobNr), kCacheBlob, copy,
                               length);
  });
  // The code is tested after the release, so that a failed copy gives up the table access too.
  cache->ReleaseTableAccess();
  if (rc != 0) return rc;
  cachedBlobNr = static_cast<TkrBlobNr>(copy);
  return AddRow(fieldNo, krBlobStateModified, cachedBlobNr, blobNr);
}

TkrBlobNr TkrCachingBlobHandler::FieldBlob(const uint8_t* record, int32_t fieldNo) const {
  return BlobOf(*fieldsDescriptor_, record, fieldNo);
}

// Offers the BLOB to the engine to free. The record's field is made null just when the engine
// reports it deleted, so a BLOB that is kept stays referenced by the record.
void TkrCachingBlobHandler::FreeNewBlob(TkrBaseTransaction* transaction, uint8_t* record,
                                        int32_t fieldNo, TkrBlobNr blobNr, bool& deleted) {
  deleted = blobEngine_->BlobFree(transaction, blobNr);
  if (deleted) fieldsDescriptor_->SetFieldNull(fieldNo, record, true);
}

// ---- TkrCachingBlobHandler: BLOB operations ------------------------------------------------

int32_t TkrCachingBlobHandler::BlobCreate(TkrBaseTransaction* transaction, int32_t fieldNo,
                                          TkrBlobNr& blobNr) {
  TkrTimeoutNest nest;
  // The BLOB is made in the engine at once and gets no cached copy; its row marks it as new. Later
  // writes to it go straight to the engine, and the row lets a delete, or the record hooks, tell
  // it from a stored BLOB.
  blobEngine_->BlobCreate(transaction, blobNr);
  return AddRow(fieldNo, krBlobStateNew, 0, blobNr);
}

int32_t TkrCachingBlobHandler::FileBlobCreate(TkrBaseTransaction* transaction, int32_t fieldNo,
                                              std::string_view fileName, TkrBlobNr& blobNr) {
  TkrTimeoutNest nest;
  blobEngine_->FileBlobCreate(transaction, fileName, blobNr);
  // File and link BLOBs are recorded as new like ordinary ones, so the later operations treat the
  // three kinds alike.
  return AddRow(fieldNo, krBlobStateNew, 0, blobNr);
}

int32_t TkrCachingBlobHandler::LinkBlobCreate(TkrBaseTransaction* transaction, int32_t fieldNo,
                                              std::string_view tableName, TkrBlobNr targetBlobNr,
                                              TkrBlobNr& blobNr) {
  TkrTimeoutNest nest;
  blobEngine_->LinkBlobCreate(transaction, tableName, targetBlobNr, blobNr);
  return AddRow(fieldNo, krBlobStateNew, 0, blobNr);
}

int32_t TkrCachingBlobHandler::BlobDelete(TkrBaseTransaction* transaction, int32_t fieldNo,
                                          TkrBlobNr blobNr) {
  TkrTimeoutNest nest;
  TkrCacheRow row;
  if (const int32_t rc = FindRow(fieldNo, blobNr, row)) return rc;
  // No row means the BLOB is a stored one. Its deletion is just noted, since the record in the
  // table still refers to it; RecordModified carries it out.
  if (!row.Found) return AddRow(fieldNo, krBlobStateDeletionPending, 0, blobNr);
  switch (row.State) {
    case krBlobStateNew:
      // No stored record refers to a BLOB made through this cursor yet, so it can go at once along
      // with its row.
      blobEngine_->BlobDelete(transaction, blobNr);
      return RemoveRow();
    case krBlobStateModified:
      // The changed copy is dropped and the deletion noted; the stored BLOB is still untouched.
      return ReplaceRow(krBlobStateDeletionPending, 0);
    default:
      // Reached when the deletion is already pending: deleting the same BLOB twice is an error.
      return BlobError();
  }
}

int32_t TkrCachingBlobHandler::BlobFree(TkrBaseTransaction* transaction, int32_t fieldNo,
                                        TkrBlobNr blobNr, bool& deleted) {
  TkrTimeoutNest nest;
  deleted = false;
  TkrCacheRow row;
  if (const int32_t rc = FindRow(fieldNo, blobNr, row)) return rc;
  // Without a row there is no change to take back, and the stored BLOB is left alone.
  if (!row.Found) return 0;
  if (row.State == krBlobStateNew) blobEngine_->BlobDelete(transaction, blobNr);
  // For a modified or deletion-pending BLOB, dropping the row undoes the change: the next lookup
  // finds nothing, so reads go to the stored content again.
  return RemoveRow();
}

int32_t TkrCachingBlobHandler::BlobTruncate(TkrBaseTransaction* transaction, int32_t fieldNo,
                                            TkrBlobNr blobNr, uint32_t newLength) {
  TkrTimeoutNest nest;
  TkrCacheRow row;
  if (const int32_t rc = FindRow(fieldNo, blobNr, row)) return rc;
  if (!row.Found) {
    TkrBlobNr cached = 0;
    // Copying just newLength bytes does the truncation in the same step. Truncating a stored BLOB
    // of 1000 bytes to 300 caches 300 bytes and leaves the stored 1000 alone.
    return CacheStoredBlob(fieldNo, blobNr, newLength, cached);
  }
  switch (row.State) {
    case krBlobStateNew:
      blobEngine_->BlobTruncate(transaction, newLength, blobNr);
      return 0;
    case krBlobStateModified:
      return cacheCursor_->BlobTruncate(kCacheBlob, newLength,
                                        static_cast<int64_t>(row.CachedBlobNr));
    default:
      return BlobError();
  }
}

int32_t TkrCachingBlobHandler::BlobWrite(TkrBaseTransaction* transaction, int32_t fieldNo,
                                         TkrBlobNr blobNr, uint32_t offset, uint32_t length,
                                         const void* data) {
  TkrTimeoutNest nest;
  TkrCacheRow row;
  if (const int32_t rc = FindRow(fieldNo, blobNr, row)) return rc;
  if (!row.Found) {
    // The whole BLOB is copied before the first write, so that the bytes not written keep their
    // content. Writing 10 bytes at offset 500 of a stored 1000-byte BLOB caches all 1000, then
    // changes 10 in the copy.
    if (const int32_t rc = CacheStoredBlob(fieldNo, blobNr, kWholeBlob, row.CachedBlobNr))
      return rc;
    // CacheStoredBlob has added the row and filled in CachedBlobNr; setting the state here lets
    // the switch carry on as if FindRow had found it.
    row.State = krBlobStateModified;
  }
  switch (row.State) {
    case krBlobStateNew:
      blobEngine_->BlobWrite(transaction, offset, blobNr, length, data);
      return 0;
    case krBlobStateModified:
      return cacheCursor_->BlobWrite(kCacheBlob, offset, static_cast<int64_t>(row.CachedBlobNr),
                                     length, data);
    default:
      return BlobError();
  }
}

int32_t TkrCachingBlobHandler::BlobGetLength(TkrBaseTransaction* transaction, int32_t fieldNo,
                                             bool storedOnly, TkrBlobNr blobNr, uint32_t& length) {
  TkrTimeoutNest nest;
  length = 0;
  TkrCacheRow row;
  // With storedOnly the lookup is skipped, so Found stays false and the engine answers with the
  // stored length even if a changed copy is cached.
  if (!storedOnly)
    if (const int32_t rc = FindRow(fieldNo, blobNr, row)) return rc;
  if (!row.Found || row.State == krBlobStateNew)
    return blobEngine_->BlobGetLength(
        transaction, length, blobNr,
        linkHandler_ ? linkHandler_->LengthEvent() : TkrLinkedBlobLengthEvent{});
  if (row.State == krBlobStateModified)
    return cacheCursor_->BlobGetLength(kCacheBlob, length, static_cast<int64_t>(row.CachedBlobNr),
                                       false);
  // A BLOB waiting for its deletion has no length to give; the same rule holds in BlobRead.
  return BlobError();
}

bool TkrCachingBlobHandler::BlobGetLink(TkrBaseTransaction* transaction, int32_t fieldNo,
                                        TkrBlobNr blobNr, std::string& tableName,
                                        TkrBlobNr& targetBlobNr) {
  TkrTimeoutNest nest;
  tableName.clear();
  targetBlobNr = 0;
  TkrCacheRow row;
  // The bool result has no room for an error code, so a failed lookup is raised instead.
  krCheck(FindRow(fieldNo, blobNr, row));
  if (!row.Found || row.State == krBlobStateNew)
    return blobEngine_->BlobGetLink(transaction, tableName, blobNr, targetBlobNr);
  // A BLOB waiting for its deletion is reported as no link, with the table name and target already
  // cleared above.
  if (row.State != krBlobStateModified) return false;
  int64_t target = 0;
  const bool link = cacheCursor_->GetBlobLinkInfo(
      kCacheBlob, static_cast<int64_t>(row.CachedBlobNr), tableName, target);
  targetBlobNr = static_cast<TkrBlobNr>(target);
  return link;
}

int32_t TkrCachingBlobHandler::BlobRead(TkrBaseTransaction* transaction, int32_t fieldNo,
                                        bool storedOnly, TkrBlobNr blobNr, uint32_t offset,
                                        uint32_t length, rtl::TStream& stream) {
  TkrTimeoutNest nest;
  TkrCacheRow row;
  // The source is chosen as in BlobGetLength: the engine for stored and new BLOBs, the cached copy
  // for modified ones.
  if (!storedOnly)
    if (const int32_t rc = FindRow(fieldNo, blobNr, row)) return rc;
  if (!row.Found || row.State == krBlobStateNew)
    return blobEngine_->BlobRead(
        transaction, offset, blobNr, length,
        linkHandler_ ? linkHandler_->ReadEvent() : TkrLinkedBlobReadEvent{}, stream);
  if (row.State == krBlobStateModified)
    return cacheCursor_->BlobRead(kCacheBlob, offset, static_cast<int64_t>(row.CachedBlobNr),
                                  length, stream, false);
  return BlobError();
}

int32_t TkrCachingBlobHandler::BlobReadWhole(TkrBaseTransaction* transaction, int32_t fieldNo,
                                             TkrBlobNr blobNr, rtl::TStream& stream,
                                             uint32_t& length) {
  length = 0;
  {
    TkrTimeoutNest nest;
    TkrCacheRow row;
    if (const int32_t rc = FindRow(fieldNo, blobNr, row)) return rc;
    // Stored and new BLOBs have their content in the engine, which can read them in one call.
    // Other states leave this block, which ends the timeout nest, and take the base class's way.
    if (!row.Found || row.State == krBlobStateNew)
      return blobEngine_->BlobReadWhole(
          transaction, blobNr,
          linkHandler_ ? linkHandler_->LengthEvent() : TkrLinkedBlobLengthEvent{},
          linkHandler_ ? linkHandler_->ReadEvent() : TkrLinkedBlobReadEvent{}, stream, length);
  }
  return TkrBaseBlobHandler::BlobReadWhole(transaction, fieldNo, blobNr, stream, length);
}

int32_t TkrCachingBlobHandler::BlobIsCached(int32_t fieldNo, TkrBlobNr blobNr, bool& cached) {
  TkrTimeoutNest nest;
  TkrCacheRow row;
  const int32_t rc = FindRow(fieldNo, blobNr, row);
  // True for a row in any state, so also for a new BLOB or one waiting for its deletion, not just
  // for one with a cached copy. After a failed lookup it is false.
  cached = row.Found;
  return rc;
}

bool TkrCachingBlobHandler::HasCachedChanges() {
  if (!cacheCursor_) return false;
  TkrTimeoutNest nest;
  uint32_t count = 0;
  // A count that fails reads as "no changes", and the code is not passed on.
  return cacheCursor_->GetRecordCountEx(krRecordCountScopeTable, count, false) == 0 && count > 0;
}

// ---- TkrCachingBlobHandler: record hooks ---------------------------------------------------

int32_t TkrCachingBlobHandler::RecordInserting(TkrBaseTransaction* transaction, uint8_t* record) {
  TkrTimeoutNest nest;
  return RunHook(*this, transaction, [&]() -> int32_t {
    // Runs even when nothing is cached: a field that is not null but holds the number 0 refers to
    // no BLOB, so it is stored as null.
    for (const int32_t fieldNo : blobFields_) {
      if (!fieldsDescriptor_->IsFieldNull(fieldNo, record) && FieldBlob(record, fieldNo) == 0)
        fieldsDescriptor_->SetFieldNull(fieldNo, record, true);
    }
    if (!HasCachedChanges()) return 0;
    for (const int32_t fieldNo : blobFields_) {
      const TkrBlobNr blobNr = FieldBlob(record, fieldNo);
      if (blobNr == 0) continue;
      TkrCacheRow row;
      if (const int32_t rc = FindRow(fieldNo, blobNr, row)) return rc;
      bool deleted = false;
      if (!row.Found) {
        FreeNewBlob(transaction, record, fieldNo, blobNr, deleted);
        continue;
      }
      // A record being inserted can refer to BLOBs made for it, but not to one with a pending
      // change or deletion.
      if (row.State != krBlobStateNew) return BlobError();
      FreeNewBlob(transaction, record, fieldNo, blobNr, deleted);
      // The row goes whether or not the engine freed the BLOB: a BLOB that stays now belongs to
      // the inserted record, and no later hook has to find its row. RecordModifying differs here.
      if (RemoveRow() != 0) return BlobError();
    }
    return 0;
  });
}

int32_t TkrCachingBlobHandler::RecordModifying(TkrBaseTransaction* transaction,
                                               uint8_t* newRecord) {
  TkrTimeoutNest nest;
  return RunHook(*this, transaction, [&]() -> int32_t {
    // The same clean-up as on insert: a number of 0 becomes null before the record is stored.
    for (const int32_t fieldNo : blobFields_) {
      if (!fieldsDescriptor_->IsFieldNull(fieldNo, newRecord) && FieldBlob(newRecord, fieldNo) == 0)
        fieldsDescriptor_->SetFieldNull(fieldNo, newRecord, true);
    }
    if (!HasCachedChanges()) return 0;
    for (const int32_t fieldNo : blobFields_) {
      const TkrBlobNr blobNr = FieldBlob(newRecord, fieldNo);
      if (blobNr == 0) continue;
      TkrCacheRow row;
      if (const int32_t rc = FindRow(fieldNo, blobNr, row)) return rc;
      bool deleted = false;
      if (!row.Found) {
        FreeNewBlob(transaction, newRecord, fieldNo, blobNr, deleted);
        continue;
      }
      switch (row.State) {
        case krBlobStateNew:
          FreeNewBlob(transaction, newRecord, fieldNo, blobNr, deleted);
          // The row is removed just when the BLOB was freed. One that stays keeps its row, because
          // RecordModified, run on the same record afterwards, must still find it in the new
          // state.
          if (deleted && RemoveRow() != 0) return BlobError();
          break;
        case krBlobStateModified: {
          uint32_t length = 0;
          if (const int32_t rc = cacheCursor_->BlobGetLength(
                  kCacheBlob, length, static_cast<int64_t>(row.CachedBlobNr), false))
            return rc;
          // A BLOB emptied by the change is turned into a deletion. If field 2 holds BLOB 7 and
          // its copy has length 0, row 7 becomes deletion pending and the field null;
          // RecordModified then sees old 7 and new 0 and deletes BLOB 7.
          if (length == 0) {
            if (const int32_t rc = ReplaceRow(krBlobStateDeletionPending, 0)) return rc;
            fieldsDescriptor_->SetFieldNull(fieldNo, newRecord, true);
          }
          break;
        }
        default:
          return BlobError();
      }
    }
    return 0;
  });
}

int32_t TkrCachingBlobHandler::RecordModified(TkrBaseTransaction* transaction,
                                              const uint8_t* oldRecord, const uint8_t* newRecord) {
  TkrTimeoutNest nest;
  // Carries out the cached changes by comparing the BLOB numbers of the old and new record, field
  // by field. Old 5 and new 9 delete 5 and keep 9; 5 and 5 write the cached copy back into 5; 5
  // and 0 delete 5; 0 and 9 keep 9; 0 and 0 need nothing. Each change carried out removes its row.
  return RunHook(*this, transaction, [&]() -> int32_t {
    if (!HasCachedChanges()) return 0;
    for (const int32_t fieldNo : blobFields_) {
      const TkrBlobNr oldBlob = FieldBlob(oldRecord, fieldNo);
      const TkrBlobNr newBlob = FieldBlob(newRecord, fieldNo);
      TkrCacheRow row;
      // The old BLOB must be waiting for its deletion: it goes now.
      auto deleteOld = [&](bool mustBeCached) -> int32_t {
        if (const int32_t rc = FindRow(fieldNo, oldBlob, row)) return rc;
        // When the BLOB was replaced, its deletion must have been noted, so a missing row is an
        // error. When the field just became null, a missing row is accepted and the engine is not
        // called.
        if (!row.Found) return mustBeCached ? BlobError() : 0;
        if (row.State != krBlobStateDeletionPending) return BlobError();
        // The row goes after the BLOB, so an exception from the engine leaves the pending deletion
        // on record.
        blobEngine_->BlobDelete(transaction, oldBlob);
        return RemoveRow();
      };
      // The new BLOB must be one made through this cursor: it is stored now.
      auto takeNew = [&]() -> int32_t {
        if (const int32_t rc = FindRow(fieldNo, newBlob, row)) return rc;
        if (!row.Found || row.State != krBlobStateNew) return BlobError();
        // Dropping the row is enough: the content already went to the engine when the BLOB was
        // created and written. From here on it counts as a stored BLOB.
        return RemoveRow();
      };
      if (oldBlob != 0 && newBlob != 0 && oldBlob != newBlob) {
        if (const int32_t rc = deleteOld(true)) return rc;
        if (const int32_t rc = takeNew()) return rc;
      } else if (oldBlob != 0 && oldBlob == newBlob) {
        if (const int32_t rc = FindRow(fieldNo, oldBlob, row)) return rc;
        // Same BLOB and no row: its content was not changed, and the stored one stands.
        if (!row.Found) continue;
        // A record that still refers to a BLOB whose deletion is pending contradicts the cache, as
        // does a new BLOB already present in the old record.
        if (row.State != krBlobStateModified) return BlobError();
        // The table's BLOB takes exactly the cached content.
        if (const int32_t rc = cursor_->BlobAppendFrom(
                cacheCursor_, kCacheBlob, static_cast<int64_t>(row.CachedBlobNr), fieldNo,
                static_cast<int64_t>(oldBlob), kWholeBlob))
          return rc;
        // The copy has been written back; a row left behind would make later reads use the cache
        // and the next modify write it again.
        if (RemoveRow() != 0) return BlobError();
      } else if (oldBlob != 0) {
        if (const int32_t rc = deleteOld(false)) return rc;
      } else if (newBlob != 0) {
        if (const int32_t rc = takeNew()) return rc;
      }
    }
    return 0;
  });
}

int32_t TkrCachingBlobHandler::RecordDeleting(TkrBaseTransaction* transaction,
                                              const uint8_t* record) {
  TkrTimeoutNest nest;
  return RunHook(*this, transaction, [&]() -> int32_t {
    // No early exit on HasCachedChanges here, unlike in the other hooks: the record's stored BLOBs
    // must be deleted even when nothing was cached.
    for (const int32_t fieldNo : blobFields_) {
      const TkrBlobNr blobNr = FieldBlob(record, fieldNo);
      if (blobNr == 0) continue;
      TkrCacheRow row;
      if (const int32_t rc = FindRow(fieldNo, blobNr, row)) return rc;
      // A row in any state goes, since a pending change or deletion means nothing once the BLOB
      // itself is deleted. FindRow has just placed the cache cursor on it, as RemoveRow needs.
      if (row.Found)
        if (const int32_t rc = RemoveRow()) return rc;
      blobEngine_->BlobDelete(transaction, blobNr);
    }
    return 0;
  });
}

}  // namespace kr
