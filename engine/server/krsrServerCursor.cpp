// The server cursor base and the key-fields source.
#include "engine/server/krsrServerCursor.h"

#include "engine/dictionary/krsdRecordBatchLayout.h"
#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerSession.h"
#include "engine/storage/krsrHeldBlocks.h"
#include "engine/storage/krsrReadAhead.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Threads.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The batch stream's reservation when the caller sets no size limit, and the most it
// reserves whatever the caller asks (a reservation only saves moves of the block).
constexpr uint32_t kBatchNoLimitReserve = 524288;
constexpr uint32_t kBatchMaxReserve = 16 * 1024 * 1024;
// Size limits from this value up make RecordGetBatchEx reserve the fixed 512 KB block instead of a
// reservation worked out from the limit.
constexpr uint32_t kMaxInt32 = 0x7FFFFFFF;

// The reservation for a batch of at most limit bytes. The record that crosses the limit
// still goes in whole, BLOBs included, so an eighth more is reserved: a reservation of just
// the limit (a power of two, as callers give it) would move the block, a copy of the whole
// batch into memory never touched, for the last record. Only reserved: pages are touched as
// the batch fills them.
uint32_t BatchReserve(uint32_t limit) {
  // The limit is cut to 16 MB before the eighth is added, so the sum cannot overflow 32 bits. A
  // limit of 65536 reserves 65536 + 8192 = 73728 bytes; a limit of 64 MB reserves 16 + 2 = 18 MB,
  // and the stream then grows by itself if the batch gets larger.
  const uint32_t reserve = std::min(limit, kBatchMaxReserve);
  return reserve + reserve / 8;
}

}  // namespace

// ---- TkrServerBaseCursor -------------------------------------------------------------------

TkrServerBaseCursor::TkrServerBaseCursor(TkrServerDatabase* database, uint32_t timeout,
                                         TkrOpenMode openMode)
    : TkrAbstractCursor(database, timeout),
      transContext_(database->ServerTransContext()),
      openMode_(openMode),
      lockFailureReason_(rtl::MakeOwned<TkrLockFailureReason>()) {
  // The refusal code is set for every cursor, so that one made read-only later (its code
  // stays) refuses with 10763 and never answers a refused write with success.
  refusalCode_ = krErrReadOnlyTable;
  readOnly_ = openMode == krOpenReadOnly;
}

// The cast is unchecked. It holds because the constructor takes a TkrServerDatabase and passes
// that same object to the base class.
TkrServerDatabase* TkrServerBaseCursor::ServerDatabase() const {
  return static_cast<TkrServerDatabase*>(Database());
}

// Null both when the cursor has no transaction context and when the context has no current
// transaction, so callers must test the result, as CheckWriteAllowed does.
TkrServerTransaction* TkrServerBaseCursor::Transaction() const {
  return transContext_ ? transContext_->CurrentTransaction() : nullptr;
}

// The base class goes first. The two handlers are then made from the cursor's fields descriptor,
// and the cursor is positioned last, when the handlers and the read-only state are settled.
void TkrServerBaseCursor::AfterConstruction() {
  TkrAbstractCursor::AfterConstruction();
  TkrFieldsDescriptor* fields = GetFieldsDescriptor();
  defaultValueHandler_ = TkrDefaultValueHandler::CreateIfNeeded(fields, apServer, this);
  validationsHandler_ = TkrValidationsHandler::CreateIfNeeded(fields, apServer, this);
  // A cursor on a dictionary below version 2 becomes read-only whatever mode it was opened in, and
  // its refusal code changes to say why. A cursor that was opened read-only keeps the code set in
  // the constructor.
  if (!readOnly_ && GetDictionary()->Version() < 2) {
    readOnly_ = true;
    refusalCode_ = krErrHigherTableLevel;
  }
  // This method has no return value to carry a code, so the result of the positioning goes through
  // krCheck.
  krCheck(InternalSetToBegin());
}

// The failure reason goes after the base class has finished, because LockErrorReport dereferences
// it without a null test.
void TkrServerBaseCursor::BeforeDestruction() {
  TkrAbstractCursor::BeforeDestruction();
  lockFailureReason_.reset();
}

void TkrServerBaseCursor::Shutdown() {
  // First of all: a walk of the record-count task still runs on this cursor until the task
  // is freed.
  if (recordCountTask_) {
    // SafeFree works on a local copy and Guard holds back an exception, so the member is cleared
    // even if freeing the task fails and the rest of the shutdown still runs.
    TkrServerTaskInfo* task = recordCountTask_;
    Guard([&] { SafeFree(task); });
    recordCountTask_ = nullptr;
  }
  // The filters and the two handlers outlive the base class's shutdown and are released after it.
  // Each release leaves a null pointer behind, so repeating these four steps does nothing.
  TkrAbstractCursor::Shutdown();
  FreeFilterList(recordFilter_);
  FreeFilterList(keyFilter_);
  defaultValueHandler_.reset();
  validationsHandler_.reset();
}

// ---- The calling frame ---------------------------------------------------------------------

// ---- Public operations ---------------------------------------------------------------------

void TkrServerBaseCursor::ForceNestedTransactions() {
  forceNested_ = true;
}

// The public operations from here on share one shape: they clear their output parameters, then
// pass a lambda that calls the Internal counterpart to Run, or to RunWrite for changes to BLOBs,
// streams, the auto-increment value, the password and for batch inserts. Clearing outside the
// lambda leaves the outputs defined even when the body is not reached.
int32_t TkrServerBaseCursor::SetToBegin() {
  return Run([&] { return InternalSetToBegin(); });
}

int32_t TkrServerBaseCursor::SetToCursor(TkrAbstractCursor* sourceCursor) {
  // Positioning a cursor on itself is answered at once, without entering Run.
  if (sourceCursor == this) return 0;
  return Run([&] { return InternalSetToCursor(sourceCursor); });
}

int32_t TkrServerBaseCursor::SetToEnd() {
  return Run([&] { return InternalSetToEnd(); });
}

// The two engines live for this one call and are not added to recordFilter_ or keyFilter_, so the
// filters the caller has set on the cursor stay as they were. The record filter takes its fields
// from the cursor, the key filter from the key fields source. Either descriptor may be null; a
// null engine is then passed on.
int32_t TkrServerBaseCursor::LocateRecord(TkrBaseFilterDescriptor* filter,
                                          TkrBaseFilterDescriptor* keyFilter, bool direction) {
  // Building the engines is outside the frame: its failures reach the caller raised.
  rtl::Owned<TkrBaseFilterEngine> recordEngine;
  rtl::Owned<TkrBaseFilterEngine> keyEngine;
  if (filter) {
    recordEngine.reset(TkrBaseFilterEngine::CreateForDescriptor(filter, this));
    recordEngine->SetActive(true);
  }
  if (keyFilter) {
    TkrIntf<IkrFieldsSource> keys = GetKeyFieldsSource();
    keyEngine.reset(TkrBaseFilterEngine::CreateForDescriptor(keyFilter, keys.Get()));
    keyEngine->SetActive(true);
  }
  return Run([&] { return InternalLocateRecord(recordEngine.get(), keyEngine.get(), direction); });
}

int32_t TkrServerBaseCursor::GetBookmark(void* buffer, int32_t size) {
  return Run([&] { return InternalGetBookmark(buffer, size); });
}

int32_t TkrServerBaseCursor::CompareBookmarks(const void* bookmark1, const void* bookmark2,
                                              int32_t size, int8_t& result) {
  // The cleared result says nothing about the bookmarks when the call fails; the returned code
  // must be looked at first.
  result = 0;
  return Run([&] { return InternalCompareBookmarks(bookmark1, bookmark2, size, result); });
}

int32_t TkrServerBaseCursor::SetToBookmark(const void* bookmark, int32_t size) {
  return Run([&] { return InternalSetToBookmark(bookmark, size); });
}

int32_t TkrServerBaseCursor::BookmarkAsVariant(const void* bookmark, int32_t size,
                                               rtl::Variant& value) {
  value = rtl::Variant();
  return Run([&] { return InternalBookmarkAsVariant(bookmark, size, value); });
}

int32_t TkrServerBaseCursor::IsSequenced() {
  return 0;
}

int32_t TkrServerBaseCursor::GetRecNo(int32_t& recNo, bool flipped) {
  recNo = 0;
  // The bracket is opened here, around the Internal call, unlike in the neighbouring positioning
  // and read operations. InternalGetRecNo and InternalSetRecNo are therefore called with it
  // already entered.
  return Run([&] { return Bracket([&] { return InternalGetRecNo(recNo, flipped); }); });
}

int32_t TkrServerBaseCursor::SetRecNo(int32_t recNo, bool flipped) {
  return Run([&] { return Bracket([&] { return InternalSetRecNo(recNo, flipped); }); });
}

int32_t TkrServerBaseCursor::RecordGet(uint8_t lockType, void* buffer) {
  return Run([&] { return InternalRecordGet(lockType, buffer); });
}

int32_t TkrServerBaseCursor::RecordGetNext(uint8_t lockType, void* buffer) {
  return Run([&] { return InternalRecordGetNext(lockType, buffer); });
}

int32_t TkrServerBaseCursor::RecordGetPrior(uint8_t lockType, void* buffer) {
  return Run([&] { return InternalRecordGetPrior(lockType, buffer); });
}

// Reads a record and then saves its bookmark within one Run, so both belong to the same position.
// Step 0 reads the current record, a positive step the next one and a negative step the prior one;
// the size of the step does not count, so 5 moves as far as 1. If the read fails, its code is
// returned and bookmarkCode stays 0. If the read succeeds and the bookmark fails with code X, the
// answer is 0 and bookmarkCode is X.
template <class F>
int32_t TkrServerBaseCursor::ReadWithBookmark(int32_t step, uint8_t lockType, void* buffer,
                                              int32_t& bookmarkCode, F&& save) {
  bookmarkCode = 0;
  bool read = false;
  const int32_t rc = Run([&] {
    const int32_t got = step == 0  ? InternalRecordGet(lockType, buffer)
                        : step > 0 ? InternalRecordGetNext(lockType, buffer)
                                   : InternalRecordGetPrior(lockType, buffer);
    if (got != 0) return got;
    // Set before save runs, because save may raise. Run then answers a code for the whole lambda,
    // and this flag alone tells that the buffer already holds a good record and the cursor has
    // moved.
    read = true;
    return save();
  });
  // A read that failed or raised answers its code; after a read, a failure is the bookmark's.
  if (!read) return rc;
  bookmarkCode = rc;
  return 0;
}

int32_t TkrServerBaseCursor::RecordGetWithBookmark(int32_t step, uint8_t lockType, void* buffer,
                                                   void* bookmark, int32_t size,
                                                   int32_t& bookmarkCode) {
  return ReadWithBookmark(step, lockType, buffer, bookmarkCode,
                          [&] { return InternalGetBookmark(bookmark, size); });
}

int32_t TkrServerBaseCursor::RecordGetWithUnsealedBookmark(int32_t step, uint8_t lockType,
                                                           void* buffer, void* bookmark,
                                                           int32_t size, int32_t& bookmarkCode,
                                                           bool& sealPending) {
  sealPending = false;
  return ReadWithBookmark(step, lockType, buffer, bookmarkCode,
                          [&] { return InternalGetUnsealedBookmark(bookmark, size, sealPending); });
}

// This version makes a finished bookmark through InternalGetBookmark and reports that no sealing
// is outstanding, so a caller of RecordGetWithUnsealedBookmark has to act on sealPending and not
// on which method it called.
int32_t TkrServerBaseCursor::InternalGetUnsealedBookmark(void* buffer, int32_t size,
                                                         bool& sealPending) {
  sealPending = false;
  return InternalGetBookmark(buffer, size);
}

int32_t TkrServerBaseCursor::RecordInsert(uint8_t lockType, void* buffer) {
  // The options are those in force at the time of the call, as OptionChanged last left them.
  return Run([&] { return InternalRecordInsert(lockType, insertOptions_, buffer); });
}

int32_t TkrServerBaseCursor::RecordModify(void* buffer, bool releaseLock) {
  return Run([&] { return InternalRecordModify(buffer, releaseLock); });
}

// The buffer parameter is ignored: InternalRecordDelete gets no record image and works from the
// cursor's own state.
int32_t TkrServerBaseCursor::RecordDelete(void*) {
  return Run([&] { return InternalRecordDelete(); });
}

int32_t TkrServerBaseCursor::RecordIsLocked(uint8_t lockType, bool& locked) {
  locked = false;
  return Run([&] {
    // The state starts as not locked and is translated even when the call answers an error, so a
    // failure that leaves it untouched reports false. If the call raises, the false set at the top
    // stands. TableIsLocked follows the same pattern.
    int32_t state = krLockNone;
    const int32_t rc = InternalRecordIsLocked(lockType, state);
    locked = state != krLockNone;
    return rc;
  });
}

int32_t TkrServerBaseCursor::RecordRelease(bool all) {
  return Run([&] { return InternalRecordRelease(all); });
}

int32_t TkrServerBaseCursor::AutoIncGet(uint32_t& value) {
  value = 0;
  // InternalAutoIncGet returns the value itself and so has no room for an error code. A failure
  // has to arrive as an exception, and value then stays 0.
  return Run([&] { return Bracket([&] { value = InternalAutoIncGet(); }); });
}

int32_t TkrServerBaseCursor::AutoIncSet(uint32_t value) {
  return RunWrite([&] { return InternalAutoIncSet(value); });
}

// The handle is derived from the engine and handed out after the engine has joined the list; when
// anything raises before that, the caller gets null. A null handle must not be passed on to
// FilterRemove as if it named this filter, because null there means the whole list.
int32_t TkrServerBaseCursor::FilterAdd(TkrBaseFilterDescriptor* descriptor,
                                       TkrFilterHandle& filter) {
  filter = nullptr;
  return Run([&] {
    TkrBaseFilterEngine* engine = TkrBaseFilterEngine::CreateForDescriptor(descriptor, this);
    AddToFilterList(recordFilter_, engine);
    filter = krFilterHandleOf(engine);
  });
}

// Does not go through Run: it takes the activity lock directly, and stores without a lock when the
// cursor has none. A new timeout takes part in a deadline at the next ArmFilterDeadline, while a
// value of 0 switches off the filter timeout at the next check.
int32_t TkrServerBaseCursor::SetFilterTimeout(uint32_t milliseconds) {
  TkrSimpleLock* lock = ActivityLock();
  if (lock) {
    TkrSimpleLockGuard inside(*lock);
    filterTimeout_ = milliseconds;
  } else {
    filterTimeout_ = milliseconds;
  }
  return 0;
}

int32_t TkrServerBaseCursor::FilterActivate(TkrFilterHandle filter) {
  return Run([&] { return FilterListActivate(recordFilter_, filter, true); });
}

int32_t TkrServerBaseCursor::FilterDeactivate(TkrFilterHandle filter) {
  return Run([&] { return FilterListActivate(recordFilter_, filter, false); });
}

int32_t TkrServerBaseCursor::FilterRemove(TkrFilterHandle filter) {
  return Run([&] { return FilterListRemove(recordFilter_, filter); });
}

int32_t TkrServerBaseCursor::SwitchToIndex(const std::string& indexName, int32_t indexNumber,
                                           bool keepPosition) {
  return Run([&] { return InternalSwitchToIndex(indexName, indexNumber, keepPosition); });
}

int32_t TkrServerBaseCursor::GetIndexID(int32_t& indexNumber) {
  // The preset of -1 marks that no index number was obtained; it remains when InternalGetIndexID
  // raises.
  indexNumber = -1;
  return Run([&] { indexNumber = InternalGetIndexID(); });
}

int32_t TkrServerBaseCursor::SetToKey(uint8_t searchAction, int32_t fieldCount,
                                      int32_t partialLength, bool keyIsKey, const void* key) {
  return Run(
      [&] { return InternalSetToKey(searchAction, fieldCount, partialLength, keyIsKey, key); });
}

int32_t TkrServerBaseCursor::RecordGetForKey(int32_t fieldCount, int32_t partialLength,
                                             bool keyIsKey, const void* key, void* recordBuffer,
                                             bool direction, bool first) {
  return Run([&] {
    return InternalRecordGetForKey(fieldCount, partialLength, keyIsKey, key, recordBuffer,
                                   direction, first);
  });
}

int32_t TkrServerBaseCursor::RangeReset() {
  return Run([&] { InternalRangeReset(); });
}

int32_t TkrServerBaseCursor::RangeSet(int32_t startFieldCount, int32_t startPartialLength,
                                      bool startKeyIsKey, const void* startKey, bool startInclusive,
                                      int32_t endFieldCount, int32_t endPartialLength,
                                      bool endKeyIsKey, const void* endKey, bool endInclusive) {
  return Run([&] {
    // The inner Guard turns an exception into a code before it can leave this lambda. Without it a
    // raised failure would go straight out to Run and skip the reset below.
    const int32_t rc = Guard([&] {
      return InternalRangeSet(startFieldCount, startPartialLength, startKeyIsKey, startKey,
                              startInclusive, endFieldCount, endPartialLength, endKeyIsKey, endKey,
                              endInclusive);
    });
    // Half a range must not stay in force. After a failed call the cursor has no range at all:
    // neither the new one nor one that was set before.
    if (rc != 0) InternalRangeReset();
    return rc;
  });
}

int32_t TkrServerBaseCursor::CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsKey,
                                         const void* key1, bool key2IsKey, const void* key2,
                                         int8_t& result) {
  result = 0;
  return Run([&] {
    return InternalCompareKeys(fieldCount, partialLength, key1IsKey, key1, key2IsKey, key2, result);
  });
}

int32_t TkrServerBaseCursor::KeyFilterAdd(TkrBaseFilterDescriptor* descriptor,
                                          TkrFilterHandle& filter) {
  filter = nullptr;
  return Run([&] { return InternalKeyFilterAdd(descriptor, filter); });
}

int32_t TkrServerBaseCursor::KeyFilterActivate(TkrFilterHandle filter) {
  return Run([&] { return FilterListActivate(keyFilter_, filter, true); });
}

int32_t TkrServerBaseCursor::KeyFilterDeactivate(TkrFilterHandle filter) {
  return Run([&] { return FilterListActivate(keyFilter_, filter, false); });
}

int32_t TkrServerBaseCursor::KeyFilterRemove(TkrFilterHandle filter) {
  return Run([&] { return FilterListRemove(keyFilter_, filter); });
}

int32_t TkrServerBaseCursor::RecordInsertBatch(TkrCustomMemoryStream& stream) {
  return RunWrite([&] { return InternalRecordInsertBatch(stream); });
}

int32_t TkrServerBaseCursor::RecordsCopy(TkrAbstractCursor* targetCursor, uint8_t blobMode,
                                         uint32_t commitBlockCount) {
  // The same copy as RecordsCopyEx, with validations applied.
  return Run([&] { return InternalRecordsCopy(targetCursor, blobMode, commitBlockCount, true); });
}

int32_t TkrServerBaseCursor::RecordsCopyEx(TkrAbstractCursor* targetCursor, uint8_t blobMode,
                                           uint32_t commitBlockCount, bool applyValidations) {
  return Run([&] {
    return InternalRecordsCopy(targetCursor, blobMode, commitBlockCount, applyValidations);
  });
}

int32_t TkrServerBaseCursor::RecordsDeleteAll() {
  return Run([&] { return InternalRecordsDeleteAll(); });
}

int32_t TkrServerBaseCursor::BlobCreate(int32_t fieldNo, int64_t& blobNr) {
  blobNr = 0;
  return RunWrite([&] { return InternalBlobCreate(fieldNo, blobNr); });
}

int32_t TkrServerBaseCursor::FileBlobCreate(int32_t fieldNo, const std::string& fileName,
                                            int64_t& blobNr) {
  blobNr = 0;
  return RunWrite([&] { return InternalFileBlobCreate(fieldNo, fileName, blobNr); });
}

int32_t TkrServerBaseCursor::BlobDelete(int32_t fieldNo, int64_t blobNr) {
  return RunWrite([&] { return InternalBlobDelete(fieldNo, blobNr); });
}

int32_t TkrServerBaseCursor::BlobFree(int32_t fieldNo, int64_t blobNr) {
  return RunWrite([&] { return InternalBlobFree(fieldNo, blobNr); });
}

// The public BLOB operations take the offset before the BLOB number, the Internal ones after it.
// Both are integers that convert silently, so exchanged arguments would still compile; the same
// care is needed in BlobWrite, BlobTruncate and BlobGetLength.
int32_t TkrServerBaseCursor::BlobRead(int32_t fieldNo, uint32_t offset, int64_t blobNr,
                                      uint32_t length, rtl::TStream& stream, bool flag) {
  return Run([&] { return InternalBlobRead(fieldNo, blobNr, offset, length, stream, flag); });
}

int32_t TkrServerBaseCursor::BlobWrite(int32_t fieldNo, uint32_t offset, int64_t blobNr,
                                       uint32_t length, const void* buffer) {
  return RunWrite([&] { return InternalBlobWrite(fieldNo, blobNr, offset, length, buffer); });
}

int32_t TkrServerBaseCursor::BlobTruncate(int32_t fieldNo, uint32_t newLength, int64_t blobNr) {
  return RunWrite([&] { return InternalBlobTruncate(fieldNo, blobNr, newLength); });
}

int32_t TkrServerBaseCursor::BlobGetLength(int32_t fieldNo, uint32_t& length, int64_t blobNr,
                                           bool flag) {
  length = 0;
  return Run([&] { return InternalBlobGetLength(fieldNo, blobNr, length, flag); });
}

int32_t TkrServerBaseCursor::BlobIsCached(int32_t fieldNo, bool& cached, int64_t blobNr) {
  cached = false;
  return Run([&] { return InternalBlobIsCached(fieldNo, blobNr, cached); });
}

int32_t TkrServerBaseCursor::StreamGetNames(rtl::TStringList& list) {
  return Run([&] { return InternalStreamGetNames(list); });
}

int32_t TkrServerBaseCursor::StreamWrite(const std::string& name, rtl::TStream& stream) {
  return RunWrite([&] { return InternalStreamWrite(name, stream); });
}

int32_t TkrServerBaseCursor::StreamRead(const std::string& name, rtl::TStream& stream) {
  return Run([&] { return InternalStreamRead(name, stream); });
}

int32_t TkrServerBaseCursor::StreamDelete(const std::string& name) {
  return RunWrite([&] { return InternalStreamDelete(name); });
}

int32_t TkrServerBaseCursor::TableIsLocked(uint8_t lockType, bool& locked) {
  locked = false;
  return Run([&] {
    int32_t state = krLockNone;
    const int32_t rc = InternalTableIsLocked(lockType, state);
    locked = state != krLockNone;
    return rc;
  });
}

int32_t TkrServerBaseCursor::TableLockAcquire(uint8_t lockType) {
  return Run([&] { return InternalTableLockAcquire(lockType); });
}

int32_t TkrServerBaseCursor::TableLockRelease(uint8_t lockType, bool all) {
  return Run([&] { return InternalTableLockRelease(lockType, all); });
}

int32_t TkrServerBaseCursor::CursorClone(TkrOpenMode openMode, TkrAbstractCursor*& cursor) {
  cursor = nullptr;
  return Run([&] { return InternalCursorClone(openMode, cursor, false); });
}

int32_t TkrServerBaseCursor::ChangePassword(const std::string& newPassword) {
  return RunWrite([&] { return InternalChangePassword(newPassword); });
}

int32_t TkrServerBaseCursor::GetRecordCount(uint32_t& count, bool flag) {
  count = 0;
  return Run([&] { return InternalGetRecordCountEx(krRecordCountScopeAll, count, flag); });
}

int32_t TkrServerBaseCursor::GetRecordCountAsync(TkrAbstractTaskInfo*& taskInfo) {
  return GetRecordCountAsyncEx(krRecordCountScopeAll, taskInfo);
}

int32_t TkrServerBaseCursor::GetRecordCountEx(uint8_t scope, uint32_t& count, bool flag) {
  count = 0;
  return Run([&] { return InternalGetRecordCountEx(scope, count, flag); });
}

// ---- Options -------------------------------------------------------------------------------

void TkrServerBaseCursor::OptionChanged(const std::string& name, const std::string& value) {
  // Option and value are compared without regard to letter case. One of the three insert options
  // sets its own bit in insertOptions_ for "True" and clears it for anything else, an empty text
  // or "1" included; the other bits stay. With all three bits set, "False" for
  // krOptionInsertValidate leaves the default and auto-increment bits in place.
  TkrAbstractCursor::OptionChanged(name, value);
  uint8_t bit = 0;
  if (rtl::SameText(name, krOptionInsertSetDefault))
    bit = krInsertSetDefault;
  else if (rtl::SameText(name, krOptionInsertSetAutoInc))
    bit = krInsertSetAutoInc;
  else if (rtl::SameText(name, krOptionInsertValidate))
    bit = krInsertValidate;
  // Another option has no bit here and was handled by the base class alone.
  if (bit == 0) return;
  if (rtl::SameText(value, "True"))
    insertOptions_ |= bit;
  else
    insertOptions_ &= static_cast<uint8_t>(~bit);
}

// ---- New virtual operations implemented here -----------------------------------------------

void TkrServerBaseCursor::SetCloseRequestEvent(TkrCursorCloseRequestEvent event) {
  closeRequest_ = event;
}

int32_t TkrServerBaseCursor::RenameField(int32_t, const std::string&) {
  return krNotSupported();
}

// Without a transaction nothing stands in the way of a write. With one, a status other than 0 is
// itself the refusal code, so a transaction that has already failed keeps refusing writes with its
// own reason.
int32_t TkrServerBaseCursor::CheckWriteAllowed() {
  TkrServerTransaction* transaction = Transaction();
  if (!transaction) return 0;
  const int32_t status = transaction->Status();
  return status ? krRefuse(status) : 0;
}

int32_t TkrServerBaseCursor::InternalKeyFilterAdd(TkrBaseFilterDescriptor* descriptor,
                                                  TkrFilterHandle& filter) {
  filter = nullptr;
  // The engine is built over the key fields source, so the descriptor's fields are those of the
  // index key and not of the record. The filter joins keyFilter_, which is kept apart from the
  // record filters and has handles of its own.
  TkrIntf<IkrFieldsSource> keys = GetKeyFieldsSource();
  TkrBaseFilterEngine* engine = TkrBaseFilterEngine::CreateForDescriptor(descriptor, keys.Get());
  AddToFilterList(keyFilter_, engine);
  filter = krFilterHandleOf(engine);
  return 0;
}

int32_t TkrServerBaseCursor::FieldBlobGetLength(int32_t fieldNo, int64_t blobNr, uint32_t& length) {
  return InternalBlobGetLength(fieldNo, blobNr, length, false);
}

int32_t TkrServerBaseCursor::FieldBlobRead(int32_t fieldNo, int64_t blobNr, uint32_t length,
                                           rtl::TStream& stream) {
  return InternalBlobRead(fieldNo, blobNr, 0, length, stream, false);
}

int32_t TkrServerBaseCursor::Reserved() {
  return 0;
}

// ---- Filter lists --------------------------------------------------------------------------

void TkrServerBaseCursor::AddToFilterList(TkrBaseFilterEngine*& list, TkrBaseFilterEngine* engine) {
  // A list has three forms: null for no filter, the engine itself for one filter, and a hub once
  // there are more. The first filter thus costs no hub, the second turns the list into a pair, and
  // later ones join the existing hub. Code that walks a list must go through the engine interface
  // and not assume a hub.
  try {
    if (!list) {
      list = engine;
    } else if (auto* hub = dynamic_cast<TkrFilterEngineHub*>(list)) {
      hub->AddEngine(engine);
    } else {
      // The pair takes both engines over, also when it cannot be made.
      TkrBaseFilterEngine* old = std::exchange(list, nullptr);
      list = TkrFilterEngineHub::CreatePair(old, engine);
    }
  } catch (...) {
    if (list != engine) engine->Free();
    throw;
  }
}

int32_t TkrServerBaseCursor::FilterListActivate(TkrBaseFilterEngine* list, TkrFilterHandle handle,
                                                bool active) {
  // An empty list can hold no filter of that handle, so activating or deactivating on it is
  // refused as an invalid handle.
  if (!list) return krRefuse(krErrInvalidFilterHandle);
  const int32_t rc = active ? list->ActivateFilter(handle) : list->DeactivateFilter(handle);
  return rc ? krRefuse(rc) : 0;
}

int32_t TkrServerBaseCursor::FilterListRemove(TkrBaseFilterEngine*& list, TkrFilterHandle handle) {
  // A null handle removes the complete list and answers 0 even if the list was empty already. A
  // handle that is not null needs a list to be looked up in, and is refused without one.
  if (!handle) {
    FreeFilterList(list);
    return 0;
  }
  if (!list) return krRefuse(krErrInvalidFilterHandle);
  const int32_t rc = list->ReleaseFilter(handle, list);
  return rc ? krRefuse(rc) : 0;
}

// The caller's pointer becomes null before the engine is freed, so nothing can reach a dying
// engine through the list. A null list is accepted and does nothing.
void TkrServerBaseCursor::FreeFilterList(TkrBaseFilterEngine*& list) {
  if (TkrBaseFilterEngine* engine = std::exchange(list, nullptr)) engine->Free();
}

// ---- Lock-error report and filter deadline -------------------------------------------------

int32_t TkrServerBaseCursor::LockErrorReport(int32_t code) {
  // With no recorded reason the plain code is refused; otherwise the report also carries the
  // details gathered in lockFailureReason_.
  if (lockFailureReason_->Count() == 0) return krRefuse(code);
  return krLockErrorReport(code, *lockFailureReason_);
}

// Must run before a filtered walk starts, since FilterDeadlineExpired compares against the tick
// stored here. Armed at tick 10000 with a timeout of 3000 the deadline is 13000: a check at 13000
// still passes, one at 13001 answers krErrFilterTimeout.
void TkrServerBaseCursor::ArmFilterDeadline() {
  filterDeadline_ = os::GetTickCount64() + filterTimeout_;
}

int32_t TkrServerBaseCursor::FilterDeadlineExpired() const {
  const uint64_t now = os::GetTickCount64();
  // Inside a nested operation the thread's deadline decides and the cursor's own filter timeout is
  // not looked at. A deadline of 0 or krNoDeadline does not expire. The two cases answer different
  // codes, krErrTimeout and krErrFilterTimeout, and RecordGetBatchEx treats the second one
  // specially.
  if (nestingDepth_ > 0) {
    const uint64_t deadline = krThreadDeadline().Deadline;
    const bool passed = deadline != krNoDeadline && deadline != 0 && now > deadline;
    return passed ? krErrTimeout : 0;
  }
  if (filterTimeout_ == 0) return 0;
  return now > filterDeadline_ ? krErrFilterTimeout : 0;
}

// ---- RecordGetBatchEx ----------------------------------------------------------------------

int32_t TkrServerBaseCursor::RecordGetBatchEx(uint32_t maxSize, TkrRecordGetBatchExOptions options,
                                              TkrMemoryStream& stream, int32_t maxCount,
                                              bool forward) {
  // Builds the batch in one stream: a header, then for each record a length word, the record
  // image, the bookmark if asked for, and the BLOB contents if asked for. The stream's former
  // content is discarded. The number of records is bounded by maxCount when that is at least 1,
  // and by the size the stream has reached.
  return Run([&] {
    return Bracket([&]() -> int32_t {
      const bool withBookmarks = krHasBatchOption(options, gboBookmarks);
      const bool withBlobs = krHasBatchOption(options, gboBlobs);
      const bool noSizeLimit = maxSize >= kMaxInt32;
      stream.SetSize(0);
      stream.SetCapacity(noSizeLimit ? kBatchNoLimitReserve : BatchReserve(maxSize));
      const uint32_t recordLength = static_cast<uint32_t>(GetFieldsDescriptor()->GetRecordLength());
      const uint32_t bookmarkSize =
          withBookmarks ? static_cast<uint32_t>(InternalGetBookmarkSize()) : 0;
      // The fixed part of an entry, without its length word. A record length of 100 with bookmarks
      // of 20 bytes gives 120.
      const uint32_t plainLength = recordLength + bookmarkSize;
      // The zeroed header holds the place at the start of the stream; status and count are known
      // after the loop and are written into it then.
      uint8_t header[krrbHeaderSize] = {};
      stream.Write(header, krrbHeaderSize);
      // Records read one after another out of one block read it once; blocks of the
      // source not in the cache come in runs of adjacent ones.
      TkrHeldBlocks held;
      TkrReadAheadScope readAhead;
      std::vector<int32_t> blobFields;
      if (withBlobs) GetFieldsDescriptor()->GetBlobFields(&blobFields);

      int32_t status = 0;
      int32_t count = 0;
      // The size limit is checked before each record but the first: a batch always
      // makes progress, whatever limit the caller gave.
      while (status == 0 && (count == 0 || static_cast<uint64_t>(stream.Size()) < maxSize) &&
             (maxCount < 1 || count < maxCount)) {
        // The entry's length word, then room for the image and the bookmark.
        const int64_t lengthWord = stream.Size();
        const int64_t imageOffset = lengthWord + krrbLengthSize;
        stream.SetSize(imageOffset + plainLength);
        rtl::PutU32(static_cast<uint8_t*>(stream.Memory()) + lengthWord, plainLength);
        // Growing the stream may move its memory, so the image's address is worked out anew at
        // each use from its offset. A pointer kept across a SetSize or a BLOB append could point
        // into the released block.
        auto image = [&] { return static_cast<uint8_t*>(stream.Memory()) + imageOffset; };

        // The batch moves first and reads then: the record the cursor stands on when the call
        // begins is not part of it, and the next batch carries on after the last record of this
        // one.
        status = BatchRecordStep(forward, image());
        if (status == 0 && withBookmarks)
          status = InternalGetBookmark(image() + recordLength, static_cast<int32_t>(bookmarkSize));
        if (status != 0) {
          // The failed entry is not counted. The room for its image and bookmark is cut off, while
          // its length word remains behind the last counted entry, so a reader has to go by the
          // count and not by the stream's size.
          stream.SetSize(imageOffset);
          break;
        }
        uint32_t entryLength = plainLength;
        if (!blobFields.empty()) entryLength += AppendBatchBlobs(stream, imageOffset, blobFields);
        // The length word was written for the fixed part. When BLOB contents were appended it is
        // raised to cover them too, so that a reader can step from one entry to the next by this
        // word alone.
        if (entryLength != plainLength)
          rtl::PutU32(static_cast<uint8_t*>(stream.Memory()) + lengthWord, entryLength);
        stream.Seek(0, rtl::soEnd);
        ++count;
      }
      // The address is fetched after the loop, because the stream may have moved while it grew.
      uint8_t* start = static_cast<uint8_t*>(stream.Memory());
      rtl::PutI32(start + krrbStatus, status);
      rtl::PutI32(start + krrbCount, count);
      stream.Seek(0, rtl::soEnd);
      // How the loop ended is told in the header, and the call itself answers 0: if the walk stops
      // with a code after 7 records, the count is 7 and the status is that code. The one exception
      // is a filter timeout before the first record, which is returned as the call's own code as
      // well.
      return status == krErrFilterTimeout && count == 0 ? krErrFilterTimeout : 0;
    });
  });
}

int32_t TkrServerBaseCursor::BatchRecordStep(bool forward, void* record) {
  return forward ? InternalRecordGetNext(0, record) : InternalRecordGetPrior(0, record);
}

int32_t TkrServerBaseCursor::BatchBlobRead(int32_t fieldNo, int64_t blobNr, TkrMemoryStream& stream,
                                           uint32_t& length) {
  length = 0;
  const int32_t lengthRc =
      Guard([&] { return InternalBlobGetLength(fieldNo, blobNr, length, false); });
  // An empty BLOB is answered with code 0 and length 0 and no read is made. The bytes of any other
  // are written at the stream's present position, so the caller must have moved it to the end.
  if (lengthRc != 0 || length == 0) return lengthRc;
  // Exceptions of the read become codes through the transaction context.
  TkrAbstractServerObject& converter =
      transContext_ ? static_cast<TkrAbstractServerObject&>(*transContext_) : *this;
  // Both steps hand their failures back as codes, so one unreadable BLOB costs its own content and
  // not the whole batch.
  return converter.Guard(
      [&] { return InternalBlobRead(fieldNo, blobNr, 0, length, stream, false); });
}

// Appends the contents of the record's BLOB fields to the stream and returns how many bytes that
// added, length words included. Fields that are null in the image add nothing and are left as they
// are. The entry must be the last thing in the stream when this is called.
uint32_t TkrServerBaseCursor::AppendBatchBlobs(TkrMemoryStream& stream, int64_t imageOffset,
                                               std::span<const int32_t> blobFields) {
  TkrFieldsDescriptor* fields = GetFieldsDescriptor();
  uint32_t added = 0;
  for (const int32_t fieldNo : blobFields) {
    auto image = [&] { return static_cast<uint8_t*>(stream.Memory()) + imageOffset; };
    // (The numbers come from the descriptor's own list of BLOB fields.)
    if (fields->IsFieldNullUnchecked(fieldNo, image())) continue;
    const auto* value = static_cast<const uint8_t*>(fields->GetFieldPtr(fieldNo, image()));
    // The number is copied out before the stream grows; the pointer into the image may be stale
    // after the SetSize below.
    const int64_t blobNr = rtl::GetI64(value);
    // An unreadable BLOB stays null with its code in the field's value bytes, so that the
    // receiver can tell it from an empty one; an empty BLOB is null with zero bytes.
    auto setNull = [&](int32_t failure) {
      // The field is made null first and the code written after it, since a null field's value
      // bytes are expected to be zero unless they carry a failure.
      fields->SetFieldNull(fieldNo, image(), true);
      if (failure != 0) krrbPutBlobFailure(image() + fields->Field(fieldNo)->fdOffset(), failure);
    };
    // The length word, then the bytes after it; the word is filled in once they are there.
    const int64_t lengthWord = stream.Size();
    stream.SetSize(lengthWord + krrbLengthSize);
    stream.Seek(0, rtl::soEnd);
    uint32_t length = 0;
    int32_t rc = BatchBlobRead(fieldNo, blobNr, stream, length);
    // The stream must have grown by exactly the length announced before the read. Fewer or more
    // bytes count as a read failure, as the length word would otherwise lead a reader to the wrong
    // place.
    if (rc == 0 && length != 0 && stream.Size() != lengthWord + krrbLengthSize + length)
      rc = krErrReadFailure;
    if (rc != 0 || length == 0) {
      // Takes back the length word together with any bytes a broken read left, so the next BLOB
      // starts where this one would have. The image lies before this point and is not touched by
      // the cut.
      stream.SetSize(lengthWord);
      setNull(rc);
      continue;
    }
    rtl::PutU32(static_cast<uint8_t*>(stream.Memory()) + lengthWord, length);
    // In the image the BLOB number gives way to the position of the BLOB's length word, counted
    // from the start of the whole stream and not of the entry. Entries therefore cannot be moved
    // within the stream without adjusting these values.
    rtl::PutI64(image() + fields->Field(fieldNo)->fdOffset(), lengthWord);
    added += length + krrbLengthSize;
  }
  return added;
}

// ---- TkrKeyFieldsSource --------------------------------------------------------------------

const IkrFieldsSource& TkrKeyFieldsSource::Keys() const {
  // The active index is asked for on each call and not remembered, so the source follows the
  // cursor when it switches to another index. Without an active index there are no key fields, and
  // the methods that go through here raise krErrNoAssociatedIndex.
  TkrBaseIndexEngine* index = owner_->ActiveIndex();
  if (!index) throw EkrServerException(krErrNoAssociatedIndex);
  return *index->KeyEngine;
}

bool TkrKeyFieldsSource::GetFieldInfo(int32_t index, std::string_view name, const void* record,
                                      uint16_t& fieldType, uint16_t& units, bool& isNull,
                                      const void*& data) const {
  return Keys().GetFieldInfo(index, name, record, fieldType, units, isNull, data);
}

void TkrKeyFieldsSource::GetFieldValue(const void* record, int32_t index,
                                       rtl::Variant& value) const {
  Keys().GetFieldValue(record, index, value);
}

bool TkrKeyFieldsSource::IsCursorSource() const {
  return Keys().IsCursorSource();
}

int32_t TkrKeyFieldsSource::FieldIndexByName(std::string_view name) const {
  return Keys().FieldIndexByName(name);
}

int32_t TkrKeyFieldsSource::FieldCount() const {
  return Keys().FieldCount();
}

IkrFieldDescription* TkrKeyFieldsSource::GetFieldDescription(int32_t index) const {
  return Keys().GetFieldDescription(index);
}

void* TkrKeyFieldsSource::SourceCursor() const {
  // The owner is converted to TkrAbstractCursor before it becomes an untyped pointer. The receiver
  // must cast back to that same type, as the address of a base class may differ from that of the
  // whole object.
  return static_cast<TkrAbstractCursor*>(owner_);
}

int32_t TkrKeyFieldsSource::KeyDataOffset() const {
  return Keys().KeyDataOffset();
}

}  // namespace kr
