// The client's handle on an open table or a query result (the abstract cursor), on a
// prepared SQL statement and on an asynchronous server task. The rules for implementations
// are those of krsrAbstractSession.h: every public operation answers an engine error code
// (0 for success), runs inside Operation() and lets no exception out; the bases answer
// 12289 for what an implementation does not offer.
//
// Values the server engine defines and these operations only carry:
// - Lock types: 0 reads without a lock; any other value also takes a record lock for the
//   cursor (a conflict gives 10241).
// - Batch-append stream (RecordInsertBatch): bytes 0..3 not read (writers put 0), 4..7 the
//   record count; per record a 32-bit length L, then the record image, the next record L
//   bytes after the start of this image; a BLOB field that is not null holds the 64-bit
//   stream offset of a 32-bit size and that many content bytes (size 0: the field is
//   null).
// - Record-batch stream (RecordGetBatchEx): bytes 0..3 the code that ended the reading (0
//   when a limit was reached), 4..7 the record count; per record a 32-bit length L, the
//   image, the bookmark with gboBookmarks; with gboBlobs each non-null BLOB is appended as
//   a 32-bit size and its bytes, the field receiving the stream offset of that size word.
// - Record-count scopes: 0 the whole table up to 4 the current index with range and
//   filters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineBase.h"
#include "engine/dictionary/krsdFilterEngineCallback.h"
#include "engine/dictionary/krsdFilterEngineSimpleExpr.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllFieldTypes.h"
#include "engine/foundation/krllStreams.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrBaseTableDescriptor;

// The progress of a server task.
struct TkrTaskStatus {
  uint32_t StartTick = 0;       // tick count at creation
  uint32_t LastUpdateTick = 0;  // of the last progress update or of the cancellation
  uint32_t Total = 0;           // items the task expects
  uint32_t Read = 0;
  uint32_t Written = 0;
  int32_t ErrorCode = 0;  // 0 while all is well
  uint8_t PercentDone = 0;
  bool Finished = false;
};

// Record-count scope of GetRecordCount: the current index with range and filters.
constexpr uint8_t krRecordCountScopeAll = 4;

// ---- TkrAbstractCursor -----------------------------------------------------------------

// A cursor of a database; also the fields source through which filter engines read its
// records (BLOB values through the cursor itself).
class TkrAbstractCursor : public TkrAbstractTimeoutObject, public IkrFieldsSource {
  RTL_CLASS(TkrAbstractCursor, TkrAbstractTimeoutObject)
 public:
  TkrAbstractCursor(TkrAbstractDatabase* database, uint32_t timeout);
  ~TkrAbstractCursor() override;
  // Links into the database's cursor list, then the inherited construction; counted.
  void AfterConstruction() override;

  TkrAbstractDatabase* Database() const { return database_; }

  // ---- Virtual operations, in slot order ----

  // The table's dictionary and the table descriptor whose fields the cursor returns (the
  // cursor keeps both).
  virtual TkrDataDictionary* GetDictionary() = 0;
  virtual TkrBaseTableDescriptor* GetTableDescriptor() = 0;
  virtual void GetTableName(std::string& name) = 0;
  // The value of field fieldNo of the record: Null for a null field; a BLOB through
  // BlobGetLength and BlobRead (a memo as wide text in the field's code page, a wide memo
  // as wide text, other BLOBs as a byte array; an empty BLOB as Null). A failing BLOB
  // call raises its code.
  virtual void GetFieldAsVariant(const void* record, int32_t fieldNo, rtl::Variant& value);
  // Every later record operation runs in a nested transaction level of its own. The base
  // raises the engine's exception class with 12289.
  virtual void ForceNestedTransactions();
  virtual int32_t SetToBegin();
  // To the position of another cursor on the same table.
  virtual int32_t SetToCursor(TkrAbstractCursor* sourceCursor);
  virtual int32_t SetToEnd();
  // The first record matching both filters (either may be null), scanning forward when
  // direction is set; 8709 or 8710 when none matches.
  virtual int32_t LocateRecord(TkrBaseFilterDescriptor* filter, TkrBaseFilterDescriptor* keyFilter,
                               bool direction);
  virtual int32_t GetBookmark(void* buffer, int32_t size);
  virtual int32_t CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size,
                                   int8_t& result);
  virtual int32_t SetToBookmark(const void* bookmark, int32_t size);
  virtual int32_t BookmarkAsVariant(const void* bookmark, int32_t size, rtl::Variant& value);
  // 0 when record numbers are supported.
  virtual int32_t IsSequenced();
  // 1-based, counted from the end when flipped.
  virtual int32_t GetRecNo(int32_t& recNo, bool flipped);
  virtual int32_t SetRecNo(int32_t recNo, bool flipped);
  // Action 32 after each successful read; 8706 at the end, 8705 at the beginning.
  virtual int32_t RecordGet(uint8_t lockType, void* buffer);
  virtual int32_t RecordGetNext(uint8_t lockType, void* buffer);
  virtual int32_t RecordGetPrior(uint8_t lockType, void* buffer);
  // RecordGet (step 0), RecordGetNext (step above 0) or RecordGetPrior (below 0), then, when
  // the read succeeded, GetBookmark into bookmark with its code in bookmarkCode (else 0).
  // Answers the read's code. The base makes the two calls.
  virtual int32_t RecordGetWithBookmark(int32_t step, uint8_t lockType, void* buffer,
                                        void* bookmark, int32_t size, int32_t& bookmarkCode);
  // RecordGetWithBookmark, but the bookmark may come unsealed (sealPending set): all its
  // bytes but the checksum, which krBookmarkSeal writes when the bookmark is wanted, at any
  // later time (it depends on the bookmark's bytes alone). A reader that hands out few of
  // the bookmarks it reads leaves the others unsealed. The base answers the sealed bookmark.
  virtual int32_t RecordGetWithUnsealedBookmark(int32_t step, uint8_t lockType, void* buffer,
                                                void* bookmark, int32_t size, int32_t& bookmarkCode,
                                                bool& sealPending);
  // Action 33.
  virtual int32_t RecordInsert(uint8_t lockType, void* buffer);
  // Action 34.
  virtual int32_t RecordModify(void* buffer, bool releaseLock);
  // buffer may be null. Action 35.
  virtual int32_t RecordDelete(void* buffer);
  virtual int32_t RecordIsLocked(uint8_t lockType, bool& locked);
  // The current record's lock, or every record lock of the cursor.
  virtual int32_t RecordRelease(bool all);
  virtual int32_t AutoIncGet(uint32_t& value);
  // 12289 without an auto-increment engine.
  virtual int32_t AutoIncSet(uint32_t value);
  // FilterAdd of a simple-expression filter descriptor made from the expression block; the
  // descriptor is freed whatever FilterAdd answered.
  virtual int32_t FilterAddSimpleExpression(const TkrCANExpr& expression, TkrFilterHandle& filter);
  // FilterAdd of a callback filter descriptor, freed afterwards likewise.
  virtual int32_t FilterAddCallback(uint32_t data, TkrFilterCallback callback,
                                    TkrFilterHandle& filter);
  // Adds a record filter built from the descriptor; filter is the engine's handle.
  virtual int32_t FilterAdd(TkrBaseFilterDescriptor* descriptor, TkrFilterHandle& filter);
  // Time a filtered read may spend before it answers 15444.
  virtual int32_t SetFilterTimeout(uint32_t milliseconds);
  // 10050 for a handle that is not one of the cursor's filters.
  virtual int32_t FilterActivate(TkrFilterHandle filter);
  virtual int32_t FilterDeactivate(TkrFilterHandle filter);
  // Null removes every filter.
  virtual int32_t FilterRemove(TkrFilterHandle filter);
  // Clients pass a name and -1; 9997 when there is no such index.
  virtual int32_t SwitchToIndex(const std::string& indexName, int32_t indexNumber,
                                bool keepPosition);
  // -1 without an index.
  virtual int32_t GetIndexID(int32_t& indexNumber);
  // The key of SetToKey, RecordGetForKey, RangeSet and CompareKeys: with keyIsKey True the
  // buffer holds a key of the active index as its key engine lays it out, with keyIsKey
  // False a record image of the table from which the cursor builds the key. The cursor
  // reads a whole key or a whole record from it: CheckKeyBuffer tells whether a buffer
  // holds enough.
  // 8710 for an exact search without a match.
  virtual int32_t SetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                           bool keyIsKey, const void* key);
  // The first (or next in the direction) record whose key matches over fieldCount fields
  // and partialLength of the next, skipping filtered records. Action 32.
  virtual int32_t RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsKey,
                                  const void* key, void* recordBuffer, bool direction, bool first);
  virtual int32_t RangeReset();
  // A null key leaves that end open.
  virtual int32_t RangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startKeyIsKey,
                           const void* startKey, bool startInclusive, int32_t endFieldCount,
                           int32_t endPartialLength, bool endKeyIsKey, const void* endKey,
                           bool endInclusive);
  virtual int32_t CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsKey,
                              const void* key1, bool key2IsKey, const void* key2, int8_t& result);
  // 0 when a buffer of size bytes holds what the cursor reads from a key given with the
  // flag (the active index's key length, or the record length); 9986 when it is shorter,
  // 10764 for a key without an active index.
  int32_t CheckKeyBuffer(bool keyIsKey, size_t size);
  // As FilterAddSimpleExpression and FilterAddCallback, on KeyFilterAdd.
  virtual int32_t KeyFilterAddSimpleExpression(const TkrCANExpr& expression,
                                               TkrFilterHandle& filter);
  virtual int32_t KeyFilterAddCallback(uint32_t data, TkrFilterCallback callback,
                                       TkrFilterHandle& filter);
  // A filter evaluated on the current index's keys.
  virtual int32_t KeyFilterAdd(TkrBaseFilterDescriptor* descriptor, TkrFilterHandle& filter);
  virtual int32_t KeyFilterActivate(TkrFilterHandle filter);
  virtual int32_t KeyFilterDeactivate(TkrFilterHandle filter);
  // Null removes every key filter.
  virtual int32_t KeyFilterRemove(TkrFilterHandle filter);
  // Reads records without locks into stream (record-batch format) until it holds maxSize
  // bytes, maxCount records were read (0 or less: no limit) or a read failed; the failure
  // code goes into the stream; fails itself only with 15444 when no record was read.
  virtual int32_t RecordGetBatchEx(uint32_t maxSize, TkrRecordGetBatchExOptions options,
                                   TkrMemoryStream& stream, int32_t maxCount, bool forward);
  // Inserts the records of a batch-append stream in order; the first failing record's code
  // ends it, and a batch that fails is left as it was sent. Outside a client transaction
  // all go into one implicit transaction that a failure rolls back. Action 33 per record.
  virtual int32_t RecordInsertBatch(TkrCustomMemoryStream& stream);
  // RecordsCopyEx with applyValidations set.
  virtual int32_t RecordsCopy(TkrAbstractCursor* targetCursor, uint8_t blobMode,
                              uint32_t commitBlockCount);
  // Every record of this cursor in its order into targetCursor's table (a table cursor of
  // the same session: 10760 another session, 15489 the same table); this cursor's
  // position is restored. Action 33 to the target per record.
  virtual int32_t RecordsCopyEx(TkrAbstractCursor* targetCursor, uint8_t blobMode,
                                uint32_t commitBlockCount, bool applyValidations);
  // Action 35 per record.
  virtual int32_t RecordsDeleteAll();
  virtual int32_t BlobCreate(int32_t fieldNo, int64_t& blobNr);
  // A BLOB that refers to an external file.
  virtual int32_t FileBlobCreate(int32_t fieldNo, const std::string& fileName, int64_t& blobNr);
  virtual int32_t BlobDelete(int32_t fieldNo, int64_t blobNr);
  // Frees a BLOB no stored record refers to; 13058 tells the caller to clear the field.
  virtual int32_t BlobFree(int32_t fieldNo, int64_t blobNr);
  // length bytes from offset into stream. flag reads the BLOB as stored, past the changes
  // a caching BLOB handler holds (12289 without such a handler).
  virtual int32_t BlobRead(int32_t fieldNo, uint32_t offset, int64_t blobNr, uint32_t length,
                           rtl::TStream& stream, bool flag);
  virtual int32_t BlobWrite(int32_t fieldNo, uint32_t offset, int64_t blobNr, uint32_t length,
                            const void* buffer);
  virtual int32_t BlobTruncate(int32_t fieldNo, uint32_t newLength, int64_t blobNr);
  // flag as for BlobRead.
  virtual int32_t BlobGetLength(int32_t fieldNo, uint32_t& length, int64_t blobNr, bool flag);
  // 12289 unless a caching BLOB handler is in use.
  virtual int32_t BlobIsCached(int32_t fieldNo, bool& cached, int64_t blobNr);
  // The table's named streams.
  virtual int32_t StreamGetNames(rtl::TStringList& list);
  virtual int32_t StreamWrite(const std::string& name, rtl::TStream& stream);
  virtual int32_t StreamRead(const std::string& name, rtl::TStream& stream);
  virtual int32_t StreamDelete(const std::string& name);
  virtual int32_t TableIsLocked(uint8_t lockType, bool& locked);
  // 10245 on conflict.
  virtual int32_t TableLockAcquire(uint8_t lockType);
  virtual int32_t TableLockRelease(uint8_t lockType, bool all);
  virtual int32_t CursorClone(TkrOpenMode openMode, TkrAbstractCursor*& cursor);
  // Re-keys every file of the table.
  virtual int32_t ChangePassword(const std::string& newPassword);
  // GetRecordCountEx with scope 4.
  virtual int32_t GetRecordCount(uint32_t& count, bool flag);
  // GetRecordCountAsyncEx with scope 4.
  virtual int32_t GetRecordCountAsync(TkrAbstractTaskInfo*& taskInfo);
  // flag lets a count under a range or an active filter come from the current index's
  // keys within the range (filters then not applied).
  virtual int32_t GetRecordCountEx(uint8_t scope, uint32_t& count, bool flag);
  virtual int32_t GetRecordCountAsyncEx(uint8_t scope, TkrAbstractTaskInfo*& taskInfo);

  // ---- IkrFieldsSource: the fields of GetTableDescriptor ----
  bool GetFieldInfo(int32_t index, std::string_view name, const void* record, uint16_t& fieldType,
                    uint16_t& units, bool& isNull, const void*& data) const override;
  // Through GetFieldAsVariant.
  void GetFieldValue(const void* record, int32_t index, rtl::Variant& value) const override;
  bool IsCursorSource() const override { return true; }
  int32_t FieldIndexByName(std::string_view name) const override;
  int32_t FieldCount() const override;
  IkrFieldDescription* GetFieldDescription(int32_t index) const override;
  // The cursor itself (a TkrAbstractCursor*).
  void* SourceCursor() const override {
    return static_cast<TkrAbstractCursor*>(const_cast<TkrAbstractCursor*>(this));
  }
  int32_t KeyDataOffset() const override { return 0; }
  // The fields descriptor of GetTableDescriptor.
  TkrFieldsDescriptor* GetFieldsDescriptor() const;

 protected:
  // How GetFieldAsVariant measures and reads a BLOB (appending it to stream): through
  // BlobGetLength and BlobRead here; an implementation may read without its public frame.
  virtual int32_t FieldBlobGetLength(int32_t fieldNo, int64_t blobNr, uint32_t& length);
  virtual int32_t FieldBlobRead(int32_t fieldNo, int64_t blobNr, uint32_t length,
                                rtl::TStream& stream);

 private:
  TkrAbstractDatabase* database_;
  TkrServerObjectLink databaseLink_;
};

// ---- TkrAbstractStatement --------------------------------------------------------------

// A prepared SQL statement of a database.
class TkrAbstractStatement : public TkrAbstractTimeoutObject {
  RTL_CLASS(TkrAbstractStatement, TkrAbstractTimeoutObject)
 public:
  TkrAbstractStatement(TkrAbstractDatabase* database, uint32_t timeout);
  ~TkrAbstractStatement() override;
  // Links into the database's statement list, then the inherited construction; counted.
  void AfterConstruction() override;

  TkrAbstractDatabase* Database() const { return database_; }

  // ---- Virtual operations, in slot order ----

  // Action 36.
  virtual int32_t Prepare(uint8_t mode, const std::u16string& sqlText, rtl::TStream* errorStream);
  // cursorMode 2 asks for a live result, 0 for a read-only one. Action 37.
  virtual int32_t Execute(TkrAbstractCursor*& cursor, uint8_t cursorMode,
                          rtl::TStream* resultStream);
  // Parameter values in. Action 38.
  virtual int32_t SetParams(TkrSqlParamList& params, rtl::TStream* replyStream);
  // Output parameter values. Action 39.
  virtual int32_t GetParams(TkrSqlParamList& params, rtl::TStream* stream);

 private:
  TkrAbstractDatabase* database_;
  TkrServerObjectLink databaseLink_;
};

// ---- TkrAbstractTaskInfo ---------------------------------------------------------------

// The handle of an asynchronous server task, in its session's task list. No timeout and
// no activity lock: its operations run on any thread.
class TkrAbstractTaskInfo : public TkrExtendableServerObject {
  RTL_CLASS(TkrAbstractTaskInfo, TkrExtendableServerObject)
 public:
  explicit TkrAbstractTaskInfo(TkrAbstractSession* session);
  ~TkrAbstractTaskInfo() override;
  // Links into the session's task list, then the inherited construction.
  void AfterConstruction() override;
  // Cancel, then the extenders are told ObjectClosing.
  void Shutdown() override;

  TkrAbstractSession* Session() const;

  // ---- Virtual operations, in slot order ----

  // The task's progress.
  virtual int32_t GetStatus(bool& finished, TkrTaskStatus& status);
  // Asks the task to stop; it then ends with 13062.
  virtual int32_t Cancel();

 private:
  TkrServerObjectLink sessionLink_;
};

}  // namespace kr
