// The server's cursors: the base every server cursor derives from, the table cursor over
// one open table (root or nested), and the fields source over the keys of a table
// cursor's active index.
//
// Where the operations live:
// - krsrServerCursor.cpp: the base cursor (calling frame of the public operations, filter
//   lists, filter deadline, insert options, the record-batch reader RecordGetBatchEx,
//   the lock-error report) and the key-fields source.
// - krsrServerTableCursor.cpp: the table cursor's construction and destruction, the
//   table-access bracket, positioning, bookmarks, record reads, keys, ranges, filters,
//   the active index, record numbers, LocateRecord, GetKeyFieldsSource and the visibility
//   tests.
// - krsrServerTableCursorWrites.cpp: record insert, batch insert, modify, delete,
//   delete-all, record copy, the auto-increment operations, the intent lock and the
//   extender notification through the referential-integrity engine.
// - krsrServerTableCursorLocks.cpp: record and table locks, BLOB operations, BLOB copies,
//   named streams, clone, password, field rename, record counts (also asynchronous) and
//   IterateRecords.
// - krsrBlobHandlers.cpp: the passthrough and caching BLOB handlers.
//
// A cursor belongs to the thread that holds its session's activity lock: its own fields
// need no lock. The table's cursor list and every cursor's close-request event are
// guarded by the table's cursor padlock; link creation and conversion by the root table's
// link padlock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDefaultValueEngine.h"
#include "engine/dictionary/krsdFilterEngineHub.h"
#include "engine/dictionary/krsdValidationEngine.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerTable.h"
#include "engine/server/krsrServerTransaction.h"
#include "engine/storage/krsrBlobHandlerBase.h"
#include "engine/storage/krsrFulltextEngineBase.h"
#include "engine/storage/krsrHeldBlocks.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "engine/storage/krsrRefIntEngineBase.h"
#include "engine/storage/krsrTableLockContainer.h"
#include "engine/storage/krsrTypes.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrServerDatabase;
class TkrServerTransContext;
class TkrServerBaseCursor;
class TkrServerTableCursor;
class TkrServerTaskInfo;

// The table asks the owner of a cursor to close it.
struct TkrCursorCloseRequestEvent {
  void* Data = nullptr;
  void (*Code)(void* data, TkrServerBaseCursor* cursor) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
};

// The callbacks of IterateRecords; each answers true to stop the walk.
struct TkrCursorKeyCallback {
  void* Object = nullptr;
  bool (*Method)(void* object, void* data, const void* key, int64_t refNr) = nullptr;
  explicit operator bool() const { return Method != nullptr; }
};
struct TkrCursorRecordCallback {
  void* Object = nullptr;
  bool (*Method)(void* object, void* data, uint8_t* record, int64_t refNr) = nullptr;
  explicit operator bool() const { return Method != nullptr; }
};

// Insert options of a cursor: bit 0 default values, bit 1 auto-increment values, bit 2
// validations. They apply to single and to batch inserts alike.
inline constexpr uint8_t krInsertSetDefault = 0x01;
inline constexpr uint8_t krInsertSetAutoInc = 0x02;
inline constexpr uint8_t krInsertValidate = 0x04;
inline constexpr uint8_t krInsertAll = 0x07;

// The cursor options that select the insert options.
inline constexpr const char* krOptionInsertSetDefault = "INSERT_OPTIONS_SETDEFAULT";
inline constexpr const char* krOptionInsertSetAutoInc = "INSERT_OPTIONS_SETAUTOINC";
inline constexpr const char* krOptionInsertValidate = "INSERT_OPTIONS_VALIDATE";

// The search actions of SetToKey: 0 to 2 forward, 3 to 5 backward; 0 and 3 an equal key,
// 1 and 4 also the nearest key on the search side, 2 and 5 only a key beyond.
inline constexpr uint8_t krSearchForwardEqual = 0;
inline constexpr uint8_t krSearchForwardNearest = 1;
inline constexpr uint8_t krSearchForwardBeyond = 2;
inline constexpr uint8_t krSearchBackwardEqual = 3;
inline constexpr uint8_t krSearchBackwardNearest = 4;
inline constexpr uint8_t krSearchBackwardBeyond = 5;

// Record-count scopes: 0 the table's records, 1 the active index's keys, 2 the keys in
// the range, 3 and 4 the records visible through range and filters.
inline constexpr uint8_t krRecordCountScopeTable = 0;
inline constexpr uint8_t krRecordCountScopeIndex = 1;
inline constexpr uint8_t krRecordCountScopeRange = 2;

// Table lock types of the lock operations: 1 content read lock, 2 content write lock.
inline constexpr uint8_t krTableLockRead = 1;
inline constexpr uint8_t krTableLockWrite = 2;

// ---- TkrServerBaseCursor -------------------------------------------------------------------

class TkrServerBaseCursor : public TkrAbstractCursor {
  RTL_CLASS(TkrServerBaseCursor, TkrAbstractCursor)
 public:
  // openMode 0 makes the cursor read-only (refusal 10763). Takes the database's
  // transaction context; the insert options start with every bit set.
  TkrServerBaseCursor(TkrServerDatabase* database, uint32_t timeout, TkrOpenMode openMode);
  // The default value and validations handlers of the table descriptor; a cursor on a
  // table below dictionary level 2 becomes read-only (12040); then InternalSetToBegin.
  void AfterConstruction() override;
  // Shutdown, then the lock failure reason goes.
  void BeforeDestruction() override;
  // Frees the record-count task (errors ignored), both filters and both handlers.
  void Shutdown() override;

  TkrServerDatabase* ServerDatabase() const;
  // The database's transaction context (the cursor reads its current transaction).
  TkrServerTransContext* TransContext() const { return transContext_; }
  // The context's transaction now; null outside transactions.
  TkrServerTransaction* Transaction() const;
  TkrOpenMode OpenMode() const { return openMode_; }
  bool ReadOnly() const { return readOnly_; }
  // The walking record-count task the cursor frees when it goes; set and cleared by the
  // task.
  TkrServerTaskInfo* RecordCountTask() const { return recordCountTask_; }
  void SetRecordCountTask(TkrServerTaskInfo* task) { recordCountTask_ = task; }
  // What the write operations of a read-only cursor answer.
  int32_t RefusalCode() const { return refusalCode_; }
  // Read-only from now on; the refusal code stays.
  void MakeReadOnly() { readOnly_ = true; }
  bool NestedTransactionsForced() const { return forceNested_; }
  TkrLockFailureReason& LockFailureReason() { return *lockFailureReason_; }
  uint8_t InsertOptions() const { return insertOptions_; }
  TkrDefaultValueHandler* DefaultValueHandler() const { return defaultValueHandler_.get(); }
  TkrValidationsHandler* ValidationsHandler() const { return validationsHandler_.get(); }
  // Null, one filter engine or a hub.
  TkrBaseFilterEngine* RecordFilter() const { return recordFilter_; }
  TkrBaseFilterEngine* KeyFilter() const { return keyFilter_; }
  bool RecordFilterActive() const { return recordFilter_ && recordFilter_->GetActive(); }
  bool KeyFilterActive() const { return keyFilter_ && keyFilter_->GetActive(); }
  // The cursor's record buffer (record data and null bitmap); set by the table cursor.
  uint8_t* RecordBuffer() const { return recordBuffer_; }
  // Another cursor working through this one adds its engine to the record filter (taken
  // over) and takes it off again (freed) when it goes before this cursor.
  void RecordFilterAttach(TkrBaseFilterEngine* engine) { AddToFilterList(recordFilter_, engine); }
  void RecordFilterDetach(TkrBaseFilterEngine* engine) {
    FilterListRemove(recordFilter_, krFilterHandleOf(engine));
  }

  // ---- Public operations ----

  // No deadline, no lock.
  void ForceNestedTransactions() override;
  int32_t SetToBegin() override;
  // 0 at once for this cursor itself.
  int32_t SetToCursor(TkrAbstractCursor* sourceCursor) override;
  int32_t SetToEnd() override;
  // A failure to build a filter engine (15503) is raised.
  int32_t LocateRecord(TkrBaseFilterDescriptor* filter, TkrBaseFilterDescriptor* keyFilter,
                       bool direction) override;
  int32_t GetBookmark(void* buffer, int32_t size) override;
  int32_t CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size,
                           int8_t& result) override;
  int32_t SetToBookmark(const void* bookmark, int32_t size) override;
  int32_t BookmarkAsVariant(const void* bookmark, int32_t size, rtl::Variant& value) override;
  // 0; no lock.
  int32_t IsSequenced() override;
  int32_t GetRecNo(int32_t& recNo, bool flipped) override;
  int32_t SetRecNo(int32_t recNo, bool flipped) override;
  int32_t RecordGet(uint8_t lockType, void* buffer) override;
  int32_t RecordGetNext(uint8_t lockType, void* buffer) override;
  int32_t RecordGetPrior(uint8_t lockType, void* buffer) override;
  // The read and its bookmark in one operation.
  int32_t RecordGetWithBookmark(int32_t step, uint8_t lockType, void* buffer, void* bookmark,
                                int32_t size, int32_t& bookmarkCode) override;
  int32_t RecordGetWithUnsealedBookmark(int32_t step, uint8_t lockType, void* buffer,
                                        void* bookmark, int32_t size, int32_t& bookmarkCode,
                                        bool& sealPending) override;
  int32_t RecordInsert(uint8_t lockType, void* buffer) override;
  int32_t RecordModify(void* buffer, bool releaseLock) override;
  int32_t RecordDelete(void* buffer) override;
  int32_t RecordIsLocked(uint8_t lockType, bool& locked) override;
  int32_t RecordRelease(bool all) override;
  int32_t AutoIncGet(uint32_t& value) override;
  // Refused read-only.
  int32_t AutoIncSet(uint32_t value) override;
  int32_t FilterAdd(TkrBaseFilterDescriptor* descriptor, TkrFilterHandle& filter) override;
  // Lock only; 0.
  int32_t SetFilterTimeout(uint32_t milliseconds) override;
  // 10050 without a record filter; a null handle means every filter.
  int32_t FilterActivate(TkrFilterHandle filter) override;
  int32_t FilterDeactivate(TkrFilterHandle filter) override;
  // Null frees the whole record filter.
  int32_t FilterRemove(TkrFilterHandle filter) override;
  int32_t SwitchToIndex(const std::string& indexName, int32_t indexNumber,
                        bool keepPosition) override;
  int32_t GetIndexID(int32_t& indexNumber) override;
  int32_t SetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength, bool keyIsKey,
                   const void* key) override;
  int32_t RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsKey, const void* key,
                          void* recordBuffer, bool direction, bool first) override;
  int32_t RangeReset() override;
  // Any failure leaves no range.
  int32_t RangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startKeyIsKey,
                   const void* startKey, bool startInclusive, int32_t endFieldCount,
                   int32_t endPartialLength, bool endKeyIsKey, const void* endKey,
                   bool endInclusive) override;
  int32_t CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsKey, const void* key1,
                      bool key2IsKey, const void* key2, int8_t& result) override;
  int32_t KeyFilterAdd(TkrBaseFilterDescriptor* descriptor, TkrFilterHandle& filter) override;
  int32_t KeyFilterActivate(TkrFilterHandle filter) override;
  int32_t KeyFilterDeactivate(TkrFilterHandle filter) override;
  int32_t KeyFilterRemove(TkrFilterHandle filter) override;
  // The record-batch stream: see krsrServerCursor.cpp and docs/formats.
  int32_t RecordGetBatchEx(uint32_t maxSize, TkrRecordGetBatchExOptions options,
                           TkrMemoryStream& stream, int32_t maxCount, bool forward) override;
  // Refused read-only.
  int32_t RecordInsertBatch(TkrCustomMemoryStream& stream) override;
  int32_t RecordsCopy(TkrAbstractCursor* targetCursor, uint8_t blobMode,
                      uint32_t commitBlockCount) override;
  int32_t RecordsCopyEx(TkrAbstractCursor* targetCursor, uint8_t blobMode,
                        uint32_t commitBlockCount, bool applyValidations) override;
  int32_t RecordsDeleteAll() override;
  // BlobCreate, FileBlobCreate, BlobDelete, BlobFree, BlobWrite, BlobTruncate: refused
  // read-only.
  int32_t BlobCreate(int32_t fieldNo, int64_t& blobNr) override;
  int32_t FileBlobCreate(int32_t fieldNo, const std::string& fileName, int64_t& blobNr) override;
  int32_t BlobDelete(int32_t fieldNo, int64_t blobNr) override;
  int32_t BlobFree(int32_t fieldNo, int64_t blobNr) override;
  int32_t BlobRead(int32_t fieldNo, uint32_t offset, int64_t blobNr, uint32_t length,
                   rtl::TStream& stream, bool flag) override;
  int32_t BlobWrite(int32_t fieldNo, uint32_t offset, int64_t blobNr, uint32_t length,
                    const void* buffer) override;
  int32_t BlobTruncate(int32_t fieldNo, uint32_t newLength, int64_t blobNr) override;
  int32_t BlobGetLength(int32_t fieldNo, uint32_t& length, int64_t blobNr, bool flag) override;
  int32_t BlobIsCached(int32_t fieldNo, bool& cached, int64_t blobNr) override;
  int32_t StreamGetNames(rtl::TStringList& list) override;
  // Refused read-only.
  int32_t StreamWrite(const std::string& name, rtl::TStream& stream) override;
  int32_t StreamRead(const std::string& name, rtl::TStream& stream) override;
  // Refused read-only.
  int32_t StreamDelete(const std::string& name) override;
  int32_t TableIsLocked(uint8_t lockType, bool& locked) override;
  int32_t TableLockAcquire(uint8_t lockType) override;
  int32_t TableLockRelease(uint8_t lockType, bool all) override;
  int32_t CursorClone(TkrOpenMode openMode, TkrAbstractCursor*& cursor) override;
  // Refused read-only.
  int32_t ChangePassword(const std::string& newPassword) override;
  int32_t GetRecordCount(uint32_t& count, bool flag) override;
  int32_t GetRecordCountAsync(TkrAbstractTaskInfo*& taskInfo) override;
  int32_t GetRecordCountEx(uint8_t scope, uint32_t& count, bool flag) override;

  // The three insert-option names select bits of the insert options ("True" sets, any
  // other value or removal clears); only the cursor's own options act.
  void OptionChanged(const std::string& name, const std::string& value) override;

  // ---- New virtual operations, in slot order ----

  // Stores the event.
  virtual void SetCloseRequestEvent(TkrCursorCloseRequestEvent event);
  virtual void GetRootTableName(std::string& name) = 0;
  virtual TkrIndexPathPosition GetPathPosition() = 0;
  // 12289 here.
  virtual int32_t RenameField(int32_t fieldNo, const std::string& newName);
  virtual int32_t AcquireTableAccess(bool forWrite, bool noWait) = 0;
  virtual void ReleaseTableAccess() = 0;
  // The current transaction's status (15443, 10255), 0 without one.
  virtual int32_t CheckWriteAllowed();
  virtual int32_t InternalSetToBegin() = 0;
  virtual int32_t InternalSetToCursor(TkrAbstractCursor* source) = 0;
  virtual int32_t InternalSetToEnd() = 0;
  // The given engines (either null) are active; the cursor's own filters apply as well.
  virtual int32_t InternalLocateRecord(TkrBaseFilterEngine* filter, TkrBaseFilterEngine* keyFilter,
                                       bool forward) = 0;
  virtual int32_t InternalGetBookmarkSize() = 0;
  virtual int32_t InternalGetBookmark(void* buffer, int32_t size) = 0;
  // The bookmark, unsealed where the cursor can leave it so (sealPending set); the base
  // answers InternalGetBookmark's.
  virtual int32_t InternalGetUnsealedBookmark(void* buffer, int32_t size, bool& sealPending);
  virtual int32_t InternalCompareBookmarks(const void* bookmark1, const void* bookmark2,
                                           int32_t size, int8_t& result) = 0;
  virtual int32_t InternalSetToBookmark(const void* bookmark, int32_t size) = 0;
  virtual int32_t InternalBookmarkAsVariant(const void* bookmark, int32_t size,
                                            rtl::Variant& value) = 0;
  virtual int32_t InternalGetRecNo(int32_t& recNo, bool flag) = 0;
  virtual int32_t InternalSetRecNo(int32_t recNo, bool flag) = 0;
  // record may be null (only positioning).
  virtual int32_t InternalRecordGet(uint8_t lockType, void* record) = 0;
  virtual int32_t InternalRecordGetNext(uint8_t lockType, void* record) = 0;
  virtual int32_t InternalRecordGetPrior(uint8_t lockType, void* record) = 0;
  virtual int32_t InternalRecordInsert(uint8_t lockType, uint8_t insertOptions, void* record) = 0;
  virtual int32_t InternalRecordModify(void* newRecord, bool releaseLock) = 0;
  virtual int32_t InternalRecordDelete() = 0;
  // state: 0 not locked, 1 by this cursor, 2 by another.
  virtual int32_t InternalRecordIsLocked(uint8_t lockType, int32_t& state) = 0;
  virtual int32_t InternalRecordRelease(bool all) = 0;
  virtual uint32_t InternalAutoIncGet() = 0;
  virtual int32_t InternalAutoIncSet(uint32_t value) = 0;
  virtual void AutoIncSetUnlocked(uint32_t value) = 0;
  // A fields source over the keys of the active index.
  virtual TkrIntf<IkrFieldsSource> GetKeyFieldsSource() = 0;
  // A filter engine over GetKeyFieldsSource added to the key filter.
  virtual int32_t InternalKeyFilterAdd(TkrBaseFilterDescriptor* descriptor,
                                       TkrFilterHandle& filter);
  virtual int32_t InternalSwitchToIndex(const std::string& indexName, int32_t indexID,
                                        bool keepPosition) = 0;
  // The active index's ID, -1 in record order.
  virtual int32_t InternalGetIndexID() = 0;
  virtual int32_t InternalSetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                                   bool keyIsKey, const void* key) = 0;
  virtual int32_t InternalRecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsKey,
                                          const void* key, void* record, bool forward,
                                          bool first) = 0;
  virtual void InternalRangeReset() = 0;
  virtual int32_t InternalRangeSet(int32_t startFieldCount, int32_t startPartialLength,
                                   bool startKeyIsKey, const void* startKey, bool startInclusive,
                                   int32_t endFieldCount, int32_t endPartialLength,
                                   bool endKeyIsKey, const void* endKey, bool endInclusive) = 0;
  virtual int32_t InternalCompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsKey,
                                      const void* key1, bool key2IsKey, const void* key2,
                                      int8_t& result) = 0;
  virtual int32_t InternalRecordInsertBatch(TkrCustomMemoryStream& stream) = 0;
  virtual int32_t InternalRecordsCopy(TkrAbstractCursor* target, uint8_t blobMode,
                                      uint32_t blockLimit, bool validate) = 0;
  virtual int32_t InternalRecordsDeleteAll() = 0;
  virtual int32_t InternalBlobCreate(int32_t fieldNo, int64_t& blobNr) = 0;
  virtual int32_t InternalFileBlobCreate(int32_t fieldNo, const std::string& fileName,
                                         int64_t& blobNr) = 0;
  virtual int32_t BlobLinkTo(int32_t fieldNo, const std::string& tableName, int64_t targetBlobNr,
                             int64_t& blobNr) = 0;
  virtual int32_t InternalBlobDelete(int32_t fieldNo, int64_t blobNr) = 0;
  // 13058 when the handler deleted the BLOB.
  virtual int32_t InternalBlobFree(int32_t fieldNo, int64_t blobNr) = 0;
  // Appends up to length bytes from offset to stream; the caller measures the growth.
  virtual int32_t InternalBlobRead(int32_t fieldNo, int64_t blobNr, uint32_t offset,
                                   uint32_t length, rtl::TStream& stream, bool stored) = 0;
  virtual int32_t InternalBlobWrite(int32_t fieldNo, int64_t blobNr, uint32_t offset,
                                    uint32_t length, const void* buffer) = 0;
  virtual int32_t InternalBlobTruncate(int32_t fieldNo, int64_t blobNr, uint32_t newLength) = 0;
  virtual int32_t InternalBlobGetLength(int32_t fieldNo, int64_t blobNr, uint32_t& length,
                                        bool stored) = 0;
  virtual int32_t InternalBlobIsCached(int32_t fieldNo, int64_t blobNr, bool& cached) = 0;
  // length 0xFFFFFFFF: the whole BLOB.
  virtual int32_t BlobCopyFrom(TkrServerBaseCursor* source, int32_t sourceFieldNo,
                               int64_t sourceBlobNr, int32_t fieldNo, int64_t& newBlobNr,
                               uint32_t length) = 0;
  virtual int32_t BlobAppendFrom(TkrServerBaseCursor* source, int32_t sourceFieldNo,
                                 int64_t sourceBlobNr, int32_t fieldNo, int64_t blobNr,
                                 uint32_t length) = 0;
  // Whether the BLOB refers to another table's BLOB, and which.
  virtual bool GetBlobLinkInfo(int32_t fieldNo, int64_t blobNr, std::string& tableName,
                               int64_t& targetBlobNr) = 0;
  virtual int32_t InternalStreamGetNames(rtl::TStringList& list) = 0;
  virtual int32_t InternalStreamWrite(const std::string& name, rtl::TStream& stream) = 0;
  virtual int32_t InternalStreamRead(const std::string& name, rtl::TStream& stream) = 0;
  virtual int32_t InternalStreamDelete(const std::string& name) = 0;
  // state: 0 not locked, 1 by this cursor, 2 by another.
  virtual int32_t InternalTableIsLocked(uint8_t lockType, int32_t& state) = 0;
  virtual int32_t InternalTableLockAcquire(uint8_t lockType) = 0;
  virtual int32_t InternalTableLockRelease(uint8_t lockType, bool all) = 0;
  virtual int32_t InternalCursorClone(TkrOpenMode openMode, TkrAbstractCursor*& cursor,
                                      bool keepOpenMode) = 0;
  virtual int32_t InternalChangePassword(const std::string& newPassword) = 0;
  virtual void GetTablePassword(std::string& password) = 0;
  virtual int32_t InternalGetRecordCountEx(uint8_t scope, uint32_t& count,
                                           bool useRangeKeyCount) = 0;
  // A failure to access the table is raised.
  virtual void IterateRecords(uint8_t* recordBuffer, bool backward,
                              TkrCursorKeyCallback keyCallback,
                              TkrCursorRecordCallback recordCallback, void* data) = 0;
  // 0 here.
  virtual int32_t Reserved();

  // ---- Helpers of the internal operations ----

  // The lock-error report: with reason lines the message becomes "<[!þOrgþ!>", two
  // carriage returns and the lines, and a conflict within the session becomes 10254; the
  // reason is cleared; code and message become the thread's last error. Answers the code.
  int32_t LockErrorReport(int32_t code);
  // The filter deadline: now plus the filter timeout.
  void ArmFilterDeadline();
  // 0, or 15444 once the filter deadline passed (15461 once the thread's operation
  // deadline passed while the nesting depth is above 0).
  int32_t FilterDeadlineExpired() const;
  // Operations run on behalf of another operation of this cursor.
  void NestingEnter() { ++nestingDepth_; }
  void NestingLeave() { --nestingDepth_; }
  int32_t NestingDepth() const { return nestingDepth_; }

 protected:
  // GetFieldAsVariant reads BLOBs through the internal operations, without the session's
  // lock: filters evaluate field values also on threads of the cursor's own tasks.
  int32_t FieldBlobGetLength(int32_t fieldNo, int64_t blobNr, uint32_t& length) override;
  int32_t FieldBlobRead(int32_t fieldNo, int64_t blobNr, uint32_t length,
                        rtl::TStream& stream) override;
  // The frame of a public operation: the deadline from the cursor's timeout (an
  // enclosing operation's stays), the activity lock (its refusals raised), the work with
  // its exceptions turned into codes.
  template <class F>
  int32_t Run(F&& work);
  // The read of a step, then, when it succeeded, save's bookmark (its code in bookmarkCode).
  template <class F>
  int32_t ReadWithBookmark(int32_t step, uint8_t lockType, void* buffer, int32_t& bookmarkCode,
                           F&& save);
  // Run, but answering the refusal code at once for a read-only cursor.
  template <class F>
  int32_t RunWrite(F&& work);
  // Runs work between AcquireTableAccess(false, false) and ReleaseTableAccess (also when
  // work raises).
  template <class F>
  int32_t Bracket(F&& work);
  // Adds the engine to a filter list (a hub from the second on); the engine is freed when
  // adding fails.
  static void AddToFilterList(TkrBaseFilterEngine*& list, TkrBaseFilterEngine* engine);
  static int32_t FilterListActivate(TkrBaseFilterEngine* list, TkrFilterHandle handle, bool active);
  static int32_t FilterListRemove(TkrBaseFilterEngine*& list, TkrFilterHandle handle);
  static void FreeFilterList(TkrBaseFilterEngine*& list);
  // One record of a batch read (RecordGetBatchEx) into record, forward or backward, without
  // lock; the batch holds the table access around all its steps. This plain form is a
  // RecordGetNext (RecordGetPrior) of its own.
  virtual int32_t BatchRecordStep(bool forward, void* record);
  // A BLOB of a batch entry written to the stream at its end, its length in length (0:
  // empty); 0 or the code of the failure. This plain form reads its length, then its bytes.
  virtual int32_t BatchBlobRead(int32_t fieldNo, int64_t blobNr, TkrMemoryStream& stream,
                                uint32_t& length);
  // The batch reader's BLOB blocks of one entry (see RecordGetBatchEx); blobFields are the
  // numbers of the BLOB fields.
  uint32_t AppendBatchBlobs(TkrMemoryStream& stream, int64_t imageOffset,
                            std::span<const int32_t> blobFields);

  TkrServerTransContext* transContext_;
  TkrOpenMode openMode_;
  bool readOnly_ = false;
  int32_t refusalCode_ = krErrReadOnlyTable;
  bool forceNested_ = false;
  // Guarded by the table's cursor padlock (table cursors).
  TkrCursorCloseRequestEvent closeRequest_;
  rtl::Owned<TkrLockFailureReason> lockFailureReason_;
  uint8_t insertOptions_ = krInsertAll;
  rtl::Owned<TkrDefaultValueHandler> defaultValueHandler_;
  rtl::Owned<TkrValidationsHandler> validationsHandler_;
  uint8_t* recordBuffer_ = nullptr;
  TkrServerTaskInfo* recordCountTask_ = nullptr;
  TkrBaseFilterEngine* recordFilter_ = nullptr;
  // 0: filtered scans have no time limit of their own.
  uint32_t filterTimeout_ = 0;
  // Tick (64-bit, so it never wraps) at which the current filtered scan times out.
  uint64_t filterDeadline_ = 0;
  int32_t nestingDepth_ = 0;
  TkrBaseFilterEngine* keyFilter_ = nullptr;
};

// ---- TkrServerTableCursor ------------------------------------------------------------------

// One end of a cursor's range: a key buffer of the active index's key engine.
struct TkrCursorRangeBound {
  void* Key = nullptr;
  int32_t FieldCount = 0;
  int32_t PartialLength = 0;
  // The bound's key itself lies outside the range.
  bool Exclusive = false;
  bool Set = false;

  TkrIndexRangeBound AsIndexBound() const {
    TkrIndexRangeBound bound;
    bound.Key = Key;
    bound.FieldCount = FieldCount;
    bound.PartialLength = PartialLength;
    bound.Exclusive = Exclusive;
    bound.Active = Set;
    return bound;
  }
};

// Where a key lies against a cursor's range.
enum class TkrRangePosition : uint8_t { Before, Inside, After };

// What the record recovery callback works with: the damaged table's cursor, the table
// the salvaged records go to, the table of the records that could not go there, the
// result code (0 goes on) and the transaction depth (1 between records), and the record's
// BLOB field numbers.
// Where a scan of a table's record blocks stands (TkrServerTableCursor::ScanRecordBlocks).
struct TkrRecordBlockScan {
  uint32_t NextBlock = 0;   // the block of the record file the next step reads first
  uint32_t BlockCount = 0;  // the record file's whole blocks, as the last step found them
  uint32_t Blocks = 0;      // blocks of the record engine read so far
  // Blocks that could not be read, and blocks of the record engine that held no record
  // (a damaged header is one of them).
  uint32_t Unreadable = 0;
  // After a step: whether the file's end was reached.
  bool Done() const { return NextBlock >= BlockCount; }
};

struct TkrRecordRecoveryContext {
  TkrServerTableCursor* Source = nullptr;
  TkrServerTableCursor* Target = nullptr;
  TkrServerTableCursor* Failed = nullptr;
  int32_t Result = 0;
  int32_t Depth = 1;
  std::vector<int32_t> BlobFields;
};

class TkrServerTableCursor : public TkrServerBaseCursor,
                             public TkrTableCursorEntry,
                             public IkrLockCursor {
  RTL_CLASS(TkrServerTableCursor, TkrServerBaseCursor)
 public:
  // The database's table open passes useCachingBlobHandler for clients of version 20000
  // and later (always for the embedded engine).
  TkrServerTableCursor(TkrServerDatabase* database, TkrServerBaseTable* table, uint32_t timeout,
                       TkrOpenMode openMode, TkrShareMode shareMode,
                       bool useCachingBlobHandler = true);
  // The BLOB handler, the full-text and referential-integrity engines, the table's cursor
  // list, then the base's construction; the cursor starts on index 0 (record order
  // without indices).
  void AfterConstruction() override;
  // Joins the table's cursor list; the opener calls it under the table's cursor padlock once
  // the share rules let the cursor in.
  void JoinTable();
  // Drops the cursor's locks, leaves its transaction link, the base's destruction, the
  // key buffers and the path, then detaches from the table: a table of kind 3, or any
  // table when the engine closes inactive tables, goes with its last cursor.
  void BeforeDestruction() override;
  ~TkrServerTableCursor() override;
  // The base's shutdown, then the BLOB handler and the two engines.
  void Shutdown() override;

  // A cursor on a new unnamed in-memory table (kind 3) of the database's folder, made from
  // the dictionary with 4 KB blocks; the table goes with its last cursor. A failure raises
  // the server engine's exception.
  static TkrServerTableCursor* CreateTemporary(TkrServerDatabase* database,
                                               TkrDataDictionary* dictionary, uint32_t timeout);

  TkrServerBaseTable* Table() const { return table_; }
  TkrServerRootTable* RootTable() const { return table_->RootTable; }
  TkrShareMode ShareMode() const { return shareMode_; }
  uint64_t PrivateLockID() const { return privateLockID_; }
  // Null in record order.
  TkrBaseIndexEngine* ActiveIndex() const { return activeIndex_; }
  // Whether the cursor walks the records in their own order: no index, or the sequential
  // access index.
  bool InRecordOrder() const { return !activeIndex_ || activeIndex_->IsRefKey; }
  TkrBaseIndexPath* Path() const { return path_.get(); }
  void* KeyBuffer() const { return key_; }
  const TkrCursorRangeBound& RangeStart() const { return rangeStart_; }
  const TkrCursorRangeBound& RangeEnd() const { return rangeEnd_; }
  TkrBaseBlobHandler* BlobHandler() const { return blobHandler_.get(); }
  TkrBaseFulltextCursorEngine* FulltextEngine() const { return fulltextEngine_.get(); }
  TkrBaseRefIntegrityEngine* RefIntegrityEngine() const { return refIntegrityEngine_.get(); }
  // The link through which the cursor works in the current transaction; null when none.
  TkrServerTransactionLevelTableLink* TransactionLink() const { return linkEntry_.Link; }

  // ---- Descriptive operations ----

  TkrDataDictionary* GetDictionary() override;
  TkrBaseTableDescriptor* GetTableDescriptor() override;
  void GetTableName(std::string& name) override;
  void GetRootTableName(std::string& name) override;
  TkrIndexPathPosition GetPathPosition() override;
  // Under the table's cursor padlock.
  void SetCloseRequestEvent(TkrCursorCloseRequestEvent event) override;

  // The table's options come before the database's.
  int32_t DoOptionGetInherited(const std::string& name, std::string& value) override;
  int32_t DoOptionsGetInherited(rtl::TStringList& list) override;
  // The referential-integrity engine first (its non-zero answer ends the notification),
  // then the attached extenders.
  int32_t NotifyExtenders(TkrExtenderAction action, bool before, TkrExtenderArgs args) override;
  // Whether NotifyExtenders tells anyone (a referential-integrity engine or an extender):
  // without, a record operation skips making its notices.
  bool HasListeners() const { return refIntegrityEngine_.get() != nullptr || HasExtenders(); }

  // The table cursor's own asynchronous record count: a finished task when the count can be
  // read (or, inside a transaction, walked at once), else a task that walks a clone of the
  // cursor in a task database on its own thread (8455 while an earlier walk of this cursor
  // still runs).
  int32_t GetRecordCountAsyncEx(uint8_t scope, TkrAbstractTaskInfo*& taskInfo) override;
  // The record-count task's walk: counts the records of the scope's view from the beginning,
  // reports progress every step records, and leaves the cursor's position and filters as they were.
  // 13062 once the task was cancelled.
  int32_t WalkRecordCount(uint8_t scope, uint32_t step, TkrServerTaskInfo& task, uint32_t& count);

  // ---- Table access ----

  // Without a transaction: 10257 for writing; reading enters the root table's read/write
  // portal unless the cursor is exclusive. With one: the transaction's link on the table,
  // shared for reading, exclusive for writing (an upgrade where needed); a link not
  // granted within the deadline (at once with noWait) gives 10249 with the conflict
  // reported, 10254 for a conflict within the session.
  int32_t AcquireTableAccess(bool forWrite, bool noWait) override;
  // Leaves the read portal when AcquireTableAccess entered it.
  void ReleaseTableAccess() override;
  // Inside a snapshot transaction 10763, but for a memory-only table.
  int32_t CheckWriteAllowed() override;

  // ---- Reading, keys, ranges, filters (krsrServerTableCursor.cpp) ----

  int32_t InternalSetToBegin() override;
  int32_t InternalSetToCursor(TkrAbstractCursor* source) override;
  int32_t InternalSetToEnd() override;
  int32_t InternalLocateRecord(TkrBaseFilterEngine* filter, TkrBaseFilterEngine* keyFilter,
                               bool forward) override;
  int32_t InternalGetBookmarkSize() override;
  int32_t InternalGetBookmark(void* buffer, int32_t size) override;
  // The path's bookmark without its checksum.
  int32_t InternalGetUnsealedBookmark(void* buffer, int32_t size, bool& sealPending) override;
  int32_t InternalCompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size,
                                   int8_t& result) override;
  int32_t InternalSetToBookmark(const void* bookmark, int32_t size) override;
  int32_t InternalBookmarkAsVariant(const void* bookmark, int32_t size,
                                    rtl::Variant& value) override;
  int32_t InternalGetRecNo(int32_t& recNo, bool flag) override;
  int32_t InternalSetRecNo(int32_t recNo, bool flag) override;
  int32_t InternalRecordGet(uint8_t lockType, void* record) override;
  int32_t InternalRecordGetNext(uint8_t lockType, void* record) override;
  int32_t InternalRecordGetPrior(uint8_t lockType, void* record) override;
  int32_t InternalSwitchToIndex(const std::string& indexName, int32_t indexID,
                                bool keepPosition) override;
  int32_t InternalGetIndexID() override;
  int32_t InternalSetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                           bool keyIsKey, const void* key) override;
  int32_t InternalRecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsKey,
                                  const void* key, void* record, bool forward, bool first) override;
  void InternalRangeReset() override;
  int32_t InternalRangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startKeyIsKey,
                           const void* startKey, bool startInclusive, int32_t endFieldCount,
                           int32_t endPartialLength, bool endKeyIsKey, const void* endKey,
                           bool endInclusive) override;
  int32_t InternalCompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsKey,
                              const void* key1, bool key2IsKey, const void* key2,
                              int8_t& result) override;

  // ---- Writes (krsrServerTableCursorWrites.cpp) ----

  int32_t InternalRecordInsert(uint8_t lockType, uint8_t insertOptions, void* record) override;
  int32_t InternalRecordModify(void* newRecord, bool releaseLock) override;
  int32_t InternalRecordDelete() override;
  int32_t InternalRecordInsertBatch(TkrCustomMemoryStream& stream) override;
  int32_t InternalRecordsCopy(TkrAbstractCursor* target, uint8_t blobMode, uint32_t blockLimit,
                              bool validate) override;
  int32_t InternalRecordsDeleteAll() override;
  // Deletes every record of a table its caller knows to hold exactly count records (no other
  // cursor can have changed it since it counted them): as InternalRecordsDeleteAll, without
  // the read that finds the end.
  int32_t RecordsDeleteKnown(uint32_t count);
  uint32_t InternalAutoIncGet() override;
  int32_t InternalAutoIncSet(uint32_t value) override;
  void AutoIncSetUnlocked(uint32_t value) override;

  // ---- Locks, BLOBs, streams, clone, counts (krsrServerTableCursorLocks.cpp) ----

  int32_t InternalRecordIsLocked(uint8_t lockType, int32_t& state) override;
  int32_t InternalRecordRelease(bool all) override;
  int32_t InternalTableIsLocked(uint8_t lockType, int32_t& state) override;
  int32_t InternalTableLockAcquire(uint8_t lockType) override;
  int32_t InternalTableLockRelease(uint8_t lockType, bool all) override;
  int32_t InternalBlobCreate(int32_t fieldNo, int64_t& blobNr) override;
  int32_t InternalFileBlobCreate(int32_t fieldNo, const std::string& fileName,
                                 int64_t& blobNr) override;
  int32_t BlobLinkTo(int32_t fieldNo, const std::string& tableName, int64_t targetBlobNr,
                     int64_t& blobNr) override;
  int32_t InternalBlobDelete(int32_t fieldNo, int64_t blobNr) override;
  int32_t InternalBlobFree(int32_t fieldNo, int64_t blobNr) override;
  int32_t InternalBlobRead(int32_t fieldNo, int64_t blobNr, uint32_t offset, uint32_t length,
                           rtl::TStream& stream, bool stored) override;
  int32_t InternalBlobWrite(int32_t fieldNo, int64_t blobNr, uint32_t offset, uint32_t length,
                            const void* buffer) override;
  int32_t InternalBlobTruncate(int32_t fieldNo, int64_t blobNr, uint32_t newLength) override;
  int32_t InternalBlobGetLength(int32_t fieldNo, int64_t blobNr, uint32_t& length,
                                bool stored) override;
  int32_t InternalBlobIsCached(int32_t fieldNo, int64_t blobNr, bool& cached) override;
  int32_t BlobCopyFrom(TkrServerBaseCursor* source, int32_t sourceFieldNo, int64_t sourceBlobNr,
                       int32_t fieldNo, int64_t& newBlobNr, uint32_t length) override;
  int32_t BlobAppendFrom(TkrServerBaseCursor* source, int32_t sourceFieldNo, int64_t sourceBlobNr,
                         int32_t fieldNo, int64_t blobNr, uint32_t length) override;
  bool GetBlobLinkInfo(int32_t fieldNo, int64_t blobNr, std::string& tableName,
                       int64_t& targetBlobNr) override;
  int32_t InternalStreamGetNames(rtl::TStringList& list) override;
  int32_t InternalStreamWrite(const std::string& name, rtl::TStream& stream) override;
  int32_t InternalStreamRead(const std::string& name, rtl::TStream& stream) override;
  int32_t InternalStreamDelete(const std::string& name) override;
  int32_t InternalCursorClone(TkrOpenMode openMode, TkrAbstractCursor*& cursor,
                              bool keepOpenMode) override;
  // A shared cursor on the same table in the database, without the share check, on the
  // same index, position and range, with copies of the record filters (and of the key
  // filters with withKeyFilters).
  int32_t CloneOn(TkrServerDatabase* database, TkrOpenMode openMode, bool withKeyFilters,
                  TkrServerTableCursor*& clone);
  int32_t InternalChangePassword(const std::string& newPassword) override;
  void GetTablePassword(std::string& password) override;
  int32_t RenameField(int32_t fieldNo, const std::string& newName) override;
  int32_t InternalGetRecordCountEx(uint8_t scope, uint32_t& count, bool useRangeKeyCount) override;
  TkrIntf<IkrFieldsSource> GetKeyFieldsSource() override;
  void IterateRecords(uint8_t* recordBuffer, bool backward, TkrCursorKeyCallback keyCallback,
                      TkrCursorRecordCallback recordCallback, void* data) override;

  // ---- Index add and drop (krsrServerTableCursorIndices.cpp) ----

  // Adds a copy of the descriptor to the table's indexes (the default index with
  // asDefault) and builds its keys from the records, in an implicit transaction: read-only
  // cursor refused, dictionary level below 3 12040, a descriptor the table does not accept
  // 10023, a name in use 10027, a 257th index 9487. Any failure (a key violation of the
  // build included) leaves the table, its files and its dictionary as they were.
  virtual int32_t AddIndex(TkrIndexDescriptor* indexDescriptor, bool asDefault);
  // Drops the index named (a non-empty name) or numbered, in an implicit transaction; the
  // cursor goes to record order, then to the default index when indexes remain. Dropping
  // the last index removes the indices descriptor. 12040, 10757 without indexes, 9997 for
  // an unknown index, 15502 while another cursor walks the index. Neither runs inside a
  // transaction (10256).
  virtual int32_t DropIndex(const std::string& indexName, int32_t indexNumber);
  // A read-only cursor's refusal, the write check, 10256 inside a transaction.
  int32_t CheckIndexChangeAllowed();

  // ---- Record recovery (krsrServerTableCursorIndices.cpp) ----

  // Stores one record salvaged from the source table (a table of the same record layout)
  // into the context's target table, in a transaction level of its own on the target's
  // context: the record with copies of its BLOBs, inserted with validations only. When a
  // BLOB cannot be copied or the insert fails, that level is rolled back and the record
  // goes into the failed table instead (same context), with every BLOB that can be copied
  // (the others null), inserted as it is. Answers true (stop) when the context's result,
  // set to the failure's code, is not 0; a salvaged record is never dropped silently.
  static bool RecoverRecord(TkrServerTableCursor* source, TkrRecordRecoveryContext& context,
                            const uint8_t* record);
  // The callback the record engine's block recovery takes: Object is the context.
  static TkrRecordCallback RecoveryCallback(TkrRecordRecoveryContext& context);
  // One step of a scan of the table's records with no index and no block chain involved:
  // up to blocks blocks of the record file from scan.NextBlock on are read straight from
  // the file, and the image of each record the record engine finds in its own blocks (by
  // the block owner) is appended to records, record length bytes each. The records of a
  // damaged block are out of reach, but the scan goes on; freed blocks belong to no engine,
  // so deleted records do not come back. The variable record engine hands a moved record at
  // the place of its body, once. Answers 0, or the code of an error outside the blocks.
  int32_t ScanRecordBlocks(TkrRecordBlockScan& scan, uint32_t blocks,
                           std::vector<uint8_t>& records);

  // ---- Record sort (krsrServerTableCursorSort.cpp) ----

  // Rewrites the table's records in place in the order of the sort descriptor (a rows'
  // index descriptor), through an engine of the installed sort engine class: a first
  // implicit transaction puts every visible record into the engine, a second hands the
  // sorted records to the stored ones in storage order; then the cursor goes to the
  // beginning. The cursor must be in record order (10756), and the table no index whose
  // keys come from record contents (10756: its keys would no longer match); a failure of
  // the second pass leaves the table as it was.
  virtual int32_t SortRecords(TkrIndexDescriptor* sortDescriptor);

  // ---- Visibility (krsrServerTableCursor.cpp) ----

  // Where the key lies against the range (inside without an active index).
  TkrRangePosition KeyRangePosition(const void* key) const;
  // Whether a record would pass the cursor's active key filters: true without an active
  // index or without an active key filter; false when the record has no key in the
  // index. Builds the key into the cursor's key buffer.
  static bool RecordPassesKeyFilters(TkrServerTableCursor* cursor, const void* record,
                                     int64_t refNr);
  // The visibility test of a record for insert and modify: its key of the active index
  // (built into the key buffer) inside the range, the record through an active record
  // filter, the key through an active key filter. 0 visible, 10258 not visible, or the
  // key build's error code.
  int32_t RecordVisible(const void* record, int64_t refNr);
  // The path goes to the beginning when its key lies before the range, to the end when
  // after it.
  void ClampPathToRange();
  // The intent lock on the private lock ID (shared cursors only; lrGrantedNew for an
  // exclusive cursor without taking one), and its release when it was new.
  TkrLockResult AcquireIntentLock(bool noWait);
  void ReleaseIntentLock(TkrLockResult result);

  // ---- TkrTableCursorEntry ----

  uint8_t CursorShareMode() const override { return shareMode_; }
  uint8_t CursorOpenMode() const override { return OpenMode(); }
  void RequestClose() override;
  void FreeCursor() override;

  // ---- IkrLockCursor ----

  rtl::TObject* LockSession() const override;

 protected:
  // The records from the beginning in record order, limit of them at most (delete-all).
  int32_t DeleteRecordsFromBegin(uint32_t limit);
  // The record a read delivers into: the caller's, else the cursor's own buffer when a
  // filter or the range end needs it.
  uint8_t* ReadTarget(void* record, bool needRecord) const;
  // Steps of RecordGetNext (forward) and RecordGetPrior.
  int32_t RecordGetStep(uint8_t lockType, void* record, bool forward);
  // The step of RecordGetStep inside the table access its caller holds.
  int32_t StepHeld(uint8_t lockType, void* record, bool forward);
  // A batch read's step: the batch already holds the table access, so the step runs inside
  // it rather than taking it again.
  int32_t BatchRecordStep(bool forward, void* record) override;
  // A batch's BLOB: its length and bytes in one call of the BLOB handler, inside the
  // batch's table access.
  int32_t BatchBlobRead(int32_t fieldNo, int64_t blobNr, TkrMemoryStream& stream,
                        uint32_t& length) override;
  // One step of the path: the next (prior) key of the active index inside the range and
  // through the key filter, or the next (prior) record in record order; its record is read
  // into target when given. 0 on it; 8706 (8705) with the path at that end.
  int32_t StepPath(bool forward, uint8_t* target);
  // Warms the caches for the records of the next keys of the active index (see
  // krsrBlockPrefetch.h) from the path's key in its held leaf.
  void WarmRecordsAhead(bool forward);
  // From the beginning (the end) of an index walk with a range bound on that side: the
  // path goes just before the first key of the range (after its last). 0, or 8706 (8705)
  // with the path at that end when the range holds no key.
  int32_t EnterRange(bool forward);
  // The record lock on refNr, waiting as the lock container does; a conflict that remains
  // answers code through the lock-error report.
  int32_t LockRecord(int64_t refNr, int32_t code, TkrLockResult& result);
  // Tells the extenders that a record was read (action 32, answer ignored).
  void NotifyRecordRead(uint8_t lockType, void* record, int64_t refNr);
  // The key into the key buffer: copied (keyIsKey) or built from the record given as key.
  int32_t LoadSearchKey(void* target, bool keyIsKey, const void* key);
  // Key buffers of the active index's key engine (the old engine's when switching).
  void FreeKeyBuffers();
  void DetachFromTable();
  // Runs walk with the path saved and restored, the filters taken off for the scopes up to
  // the range, and the nesting depth raised.
  template <class F>
  int32_t WalkView(uint8_t scope, F&& walk);
  // Counts the records from the beginning of the view; with a task, its progress every step
  // records (13062 when it was cancelled).
  int32_t CountByWalking(uint32_t& count, uint32_t step, TkrServerTaskInfo* task);

  TkrServerBaseTable* table_;
  TkrShareMode shareMode_;
  TkrTableLinkCursor linkEntry_;
  uint64_t privateLockID_;
  TkrBaseIndexEngine* activeIndex_ = nullptr;
  rtl::Owned<TkrBaseIndexPath> path_;
  // The data block and index leaf the last read held: the next step into the same block
  // takes it again without a cache access (released before the cursor leaves its table).
  TkrHeldBlocks::TKept heldBlocks_;
  // The records of the next keys whose blocks the steps warm (WarmRecordsAhead).
  TkrRecordsAhead recordsAhead_;
  rtl::Owned<TkrBaseFulltextCursorEngine> fulltextEngine_;
  rtl::Owned<TkrBaseRefIntegrityEngine> refIntegrityEngine_;
  void* key_ = nullptr;
  TkrCursorRangeBound rangeStart_;
  TkrCursorRangeBound rangeEnd_;
  rtl::Owned<TkrBaseBlobHandler> blobHandler_;
  bool useCachingBlobHandler_;
  // Read entries into the root table's portal made by AcquireTableAccess.
  int32_t portalReads_ = 0;
  // Set while a batch insert holds its keys back: its table access leaves the keys held
  // back before as they are (any other access puts them into their indices first).
  bool keepDeferredKeys_ = false;
  bool inTable_ = false;
};

// ---- The calling frame ---------------------------------------------------------------------

template <class F>
int32_t TkrServerBaseCursor::Run(F&& work) {
  return krServerOperation(*this, Timeout(), work);
}

template <class F>
int32_t TkrServerBaseCursor::RunWrite(F&& work) {
  if (readOnly_) return krEnsureErrorText(refusalCode_);
  return Run(work);
}

template <class F>
int32_t TkrServerBaseCursor::Bracket(F&& work) {
  if (const int32_t rc = AcquireTableAccess(false, false)) return rc;
  const int32_t rc = Guard(work);
  ReleaseTableAccess();
  return rc;
}

// ---- TkrKeyFieldsSource --------------------------------------------------------------------

// The fields of the keys of a table cursor's active index, as filter engines read them:
// every call goes to the key engine of the index active at the time of the call.
class TkrKeyFieldsSource : public TkrInterfacedObject, public IkrFieldsSource {
  RTL_CLASS(TkrKeyFieldsSource, TkrInterfacedObject)
 public:
  explicit TkrKeyFieldsSource(TkrServerTableCursor* cursor) : owner_(cursor) {}

  TkrServerTableCursor* Owner() const { return owner_; }

  bool GetFieldInfo(int32_t index, std::string_view name, const void* record, uint16_t& fieldType,
                    uint16_t& units, bool& isNull, const void*& data) const override;
  void GetFieldValue(const void* record, int32_t index, rtl::Variant& value) const override;
  bool IsCursorSource() const override;
  int32_t FieldIndexByName(std::string_view name) const override;
  int32_t FieldCount() const override;
  IkrFieldDescription* GetFieldDescription(int32_t index) const override;
  // The owning cursor (a TkrAbstractCursor*).
  void* SourceCursor() const override;
  int32_t KeyDataOffset() const override;

 private:
  // The key engine's fields source; EkrServerException 10764 without an active index.
  const IkrFieldsSource& Keys() const;

  TkrServerTableCursor* owner_;
};

}  // namespace kr
