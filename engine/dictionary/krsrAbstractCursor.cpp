/*
 * Gives cursors, SQL statements and asynchronous tasks their common base behaviour, on which
 * implementations build by overriding virtual operations. An operation without a base behaviour
 * answers krNotSupported, often after setting its output parameter to a neutral value. Others are
 * composed from virtual calls, so overriding the inner operation also changes the outer one: field
 * values come from the BLOB length and read calls, the filter helpers end in FilterAdd or
 * KeyFilterAdd, and the plain record counts end in the scoped ones. Objects enter their database's
 * or session's list in AfterConstruction and leave it in the destructor, so construction is
 * complete only after both steps and the owner must outlive them.
 */
#include "engine/dictionary/krsrAbstractCursor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllWideStringConv.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrAbstractCursor";

// An object without a server engine gives a null class, which is also what CheckBlobCall passes to
// krRaiseExceptionForCode.
TkrExceptionClass EngineExceptionClass(const TkrAbstractServerObject& obj) {
  TkrBaseServerEngine* engine = obj.GetServerEngine();
  return engine ? engine->GetExceptionClass() : nullptr;
}

// Raises a BLOB call's failure as an engine exception (its stored text goes with it).
void CheckBlobCall(int32_t rc) {
  if (rc != 0) krRaiseExceptionForCode(nullptr, rc);
}

}  // namespace

// ---- TkrAbstractCursor -------------------------------------------------------------------

TkrAbstractCursor::TkrAbstractCursor(TkrAbstractDatabase* database, uint32_t timeout)
    : TkrAbstractTimeoutObject(database, timeout), database_(database) {}

TkrAbstractCursor::~TkrAbstractCursor() {
  // The pointer is set once, in the constructor, and is dereferenced here, so the database must
  // still exist when the cursor is destroyed.
  if (database_) database_->Cursors().Unlink(databaseLink_);
}

void TkrAbstractCursor::AfterConstruction() {
  // The constructor stores a null database without complaint, so the check has to come before the
  // list is reached through the pointer.
  RTL_ASSERT(kUnit, database_ != nullptr);
  database_->Cursors().Link(databaseLink_, this);
  TkrAbstractTimeoutObject::AfterConstruction();
  CountLive(TkrLiveCount::Cursors);
}

TkrFieldsDescriptor* TkrAbstractCursor::GetFieldsDescriptor() const {
  // GetTableDescriptor is not const, but the const IkrFieldsSource methods need it, hence the
  // cast. An implementation must therefore expect the call on a cursor that is being used as
  // const.
  TkrBaseTableDescriptor* table = const_cast<TkrAbstractCursor*>(this)->GetTableDescriptor();
  RTL_ASSERT(kUnit, table != nullptr && table->FieldsDescriptor() != nullptr);
  return table->FieldsDescriptor();
}

// Picks the value by field type. An ordinary field is converted by its descriptor straight from
// the record, while a BLOB field leads to two further calls, one for the length and one for the
// content. A null record makes each valid field number read as a null field. Failures leave as
// exceptions, as there is no code to return.
void TkrAbstractCursor::GetFieldAsVariant(const void* record, int32_t fieldNo,
                                          rtl::Variant& value) {
  TkrFieldsDescriptor* fields = GetFieldsDescriptor();
  if (fieldNo < 0 || fieldNo >= fields->FieldCount())
    throw EkrBaseException(krErrInvalidDescriptorNumber, "Index out of bounds: %d", {fieldNo});
  const TkrFieldDescriptor* field = fields->Field(fieldNo);
  // The field's bytes, none when it is Null (the number is checked above).
  const void* data = record && !fields->IsFieldNullUnchecked(fieldNo, record)
                         ? static_cast<const uint8_t*>(record) + field->fdOffset()
                         : nullptr;
  const TkrFieldType type = field->fdType();
  // Ordinary fields go to the descriptor even when data is null, so the descriptor decides how a
  // null field looks in the variant.
  if (!krIsBlobFieldType(type)) {
    field->GetValueAsVariant(data, value);
    return;
  }
  // Null is set before the BLOB is touched, so it stands for a null field and for an empty BLOB,
  // and it is also what the caller finds in value if one of the BLOB calls raises.
  value = rtl::Variant::NullValue();
  if (!data) return;
  // The record does not hold the BLOB's content but its 64-bit number, by which the cursor is
  // asked for the bytes.
  const int64_t blobNr = rtl::GetValue<int64_t>(data);
  uint32_t length = 0;
  CheckBlobCall(FieldBlobGetLength(fieldNo, blobNr, length));
  if (length == 0) return;

  // The BLOB is read whole into a stream that grows as the bytes are appended; an
  // implementation that delivers fewer bytes leaves zeros behind them.
  TkrMemoryStream stream;
  CheckBlobCall(FieldBlobRead(fieldNo, blobNr, length, stream));
  // The vector starts zeroed and the copy is bounded by both sizes. With length 10, a stream of 6
  // bytes gives those 6 and 4 zeros, and a stream of 12 bytes is cut to 10.
  std::vector<uint8_t> bytes(length);
  std::memcpy(bytes.data(), stream.Memory(),
              static_cast<size_t>(std::min<int64_t>(stream.Size(), length)));
  switch (type) {
    case krtBlobWideMemo: {
      // An odd last byte is no whole character and is left out.
      rtl::WideString text(length / 2, u'\0');
      // For 7 bytes the text has 3 characters and 6 bytes are copied. A single byte gives an empty
      // text, not Null, and then there is nothing to copy.
      if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
      value = rtl::Variant(std::move(text));
      break;
    }
    // The stored bytes are in the field's own code page, so they have to be converted, unlike the
    // wide memo, whose bytes are taken as they are.
    case krtBlobMemo: {
      rtl::WideString text;
      krStringToWideString(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
          field->GetStorageCodePage(), text);
      value = rtl::Variant(std::move(text));
      break;
    }
    default: {
      // The bounds are inclusive: 5 bytes give 0 to 4. The earlier return for length 0 keeps an
      // upper bound of -1 from arising here.
      rtl::Variant array = rtl::VarArrayCreate({0, static_cast<int32_t>(length) - 1}, rtl::varByte);
      void* target = rtl::VarArrayLock(array);
      std::memcpy(target, bytes.data(), length);
      // The lock covers just the raw copy and is released before the array is moved into value.
      rtl::VarArrayUnlock(array);
      value = std::move(array);
      break;
    }
  }
}

int32_t TkrAbstractCursor::FieldBlobGetLength(int32_t fieldNo, int64_t blobNr, uint32_t& length) {
  // The flag is false, so the length includes changes held by a caching BLOB handler.
  // FieldBlobRead passes the same flag; the two must agree, or the length would describe a
  // different content from the one read.
  return BlobGetLength(fieldNo, length, blobNr, false);
}

int32_t TkrAbstractCursor::FieldBlobRead(int32_t fieldNo, int64_t blobNr, uint32_t length,
                                         rtl::TStream& stream) {
  // Reads from offset 0 over the whole length that FieldBlobGetLength reported.
  return BlobRead(fieldNo, 0, blobNr, length, stream, false);
}

// Returns no code, so the refusal has to be an exception. The result of krNotSupported is dropped
// and the code is named again for the raise.
void TkrAbstractCursor::ForceNestedTransactions() {
  krNotSupported();
  krRaiseExceptionForCode(EngineExceptionClass(*this), krErrCapabilityNotSupported);
}

// As in the similar bases below, nothing is moved or changed; the caller learns from the code
// alone that the operation is not offered.
int32_t TkrAbstractCursor::SetToBegin() {
  return krNotSupported();
}

int32_t TkrAbstractCursor::SetToCursor(TkrAbstractCursor*) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::SetToEnd() {
  return krNotSupported();
}

int32_t TkrAbstractCursor::LocateRecord(TkrBaseFilterDescriptor*, TkrBaseFilterDescriptor*, bool) {
  return krNotSupported();
}

// The buffer is not written, so its bytes mean nothing unless the code is 0.
int32_t TkrAbstractCursor::GetBookmark(void*, int32_t) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::CompareBookmarks(const void*, const void*, int32_t, int8_t& result) {
  result = 0;
  return krNotSupported();
}

int32_t TkrAbstractCursor::SetToBookmark(const void*, int32_t) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::BookmarkAsVariant(const void*, int32_t, rtl::Variant& value) {
  value.Clear();
  return krNotSupported();
}

int32_t TkrAbstractCursor::IsSequenced() {
  return krNotSupported();
}

int32_t TkrAbstractCursor::GetRecNo(int32_t& recNo, bool) {
  // Record numbers are 1-based, so 0 cannot be mistaken for a real position.
  recNo = 0;
  return krNotSupported();
}

int32_t TkrAbstractCursor::SetRecNo(int32_t, bool) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordGet(uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordGetNext(uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordGetPrior(uint8_t, void*) {
  return krNotSupported();
}

// The sign of step picks the read, so -1 and -5 both move back by one record. Test the returned
// code first: bookmarkCode is 0 after a good bookmark and also after a failed read, when the
// bookmark buffer was not touched. If the read succeeds but bookmarks are not offered, the answer
// is 0 and bookmarkCode carries the refusal.
int32_t TkrAbstractCursor::RecordGetWithBookmark(int32_t step, uint8_t lockType, void* buffer,
                                                 void* bookmark, int32_t size,
                                                 int32_t& bookmarkCode) {
  bookmarkCode = 0;
  const int32_t rc = step == 0  ? RecordGet(lockType, buffer)
                     : step > 0 ? RecordGetNext(lockType, buffer)
                                : RecordGetPrior(lockType, buffer);
  if (rc == 0) bookmarkCode = GetBookmark(bookmark, size);
  return rc;
}

int32_t TkrAbstractCursor::RecordGetWithUnsealedBookmark(int32_t step, uint8_t lockType,
                                                         void* buffer, void* bookmark, int32_t size,
                                                         int32_t& bookmarkCode, bool& sealPending) {
  // The bookmark comes complete from GetBookmark, so nothing is left for krBookmarkSeal. An
  // override that sets the flag obliges its caller to seal the bookmark before using it.
  sealPending = false;
  return RecordGetWithBookmark(step, lockType, buffer, bookmark, size, bookmarkCode);
}

int32_t TkrAbstractCursor::RecordInsert(uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordModify(void*, bool) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordDelete(void*) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordIsLocked(uint8_t, bool& locked) {
  // False goes with the error code here and does not say that the record is free.
  locked = false;
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordRelease(bool) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::AutoIncGet(uint32_t& value) {
  value = 0;
  return krNotSupported();
}

int32_t TkrAbstractCursor::AutoIncSet(uint32_t) {
  return krNotSupported();
}

// Wraps the expression in a temporary descriptor and hands it to the virtual FilterAdd. The
// descriptor stays owned by this method and dies when the lambda ends, so a FilterAdd
// implementation must not keep the pointer it is given.
int32_t TkrAbstractCursor::FilterAddSimpleExpression(const TkrCANExpr& expression,
                                                     TkrFilterHandle& filter) {
  // Cleared before the guarded part, so the handle is null even if creating the descriptor fails
  // and FilterAdd is never reached.
  filter = nullptr;
  return Guard([&] {
    rtl::Owned<TkrSimpleExpressionFilterDescriptor> d(
        rtl::Create<TkrSimpleExpressionFilterDescriptor>(expression));
    return FilterAdd(d.get(), filter);
  });
}

// Follows the same path with a callback descriptor; data is stored with the callback, and the
// ownership rule for FilterAdd is unchanged.
int32_t TkrAbstractCursor::FilterAddCallback(uint32_t data, TkrFilterCallback callback,
                                             TkrFilterHandle& filter) {
  filter = nullptr;
  return Guard([&] {
    rtl::Owned<TkrCallbackFilterDescriptor> d(
        rtl::Create<TkrCallbackFilterDescriptor>(data, callback));
    return FilterAdd(d.get(), filter);
  });
}

// Both helpers above end here, so an implementation that overrides this one method gets them
// working as well.
int32_t TkrAbstractCursor::FilterAdd(TkrBaseFilterDescriptor*, TkrFilterHandle& filter) {
  filter = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractCursor::SetFilterTimeout(uint32_t) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::FilterActivate(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::FilterDeactivate(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::FilterRemove(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::SwitchToIndex(const std::string&, int32_t, bool) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::GetIndexID(int32_t& indexNumber) {
  // CheckKeyBuffer relies on this -1, because it looks at the number and not at the returned code.
  indexNumber = -1;
  return krNotSupported();
}

int32_t TkrAbstractCursor::SetToKey(uint8_t, int32_t, int32_t, bool, const void*) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordGetForKey(int32_t, int32_t, bool, const void*, void*, bool, bool) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RangeReset() {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RangeSet(int32_t, int32_t, bool, const void*, bool, int32_t, int32_t,
                                    bool, const void*, bool) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::CompareKeys(int32_t, int32_t, bool, const void*, bool, const void*,
                                       int8_t& result) {
  result = 0;
  return krNotSupported();
}

// Works out how many bytes the cursor would read and compares them with size. If the active index
// has a 12-byte key, a buffer of 12 passes and one of 10 is refused. A larger buffer is accepted.
// Call it before handing over a key whose buffer size comes from elsewhere, since the key
// operations take a pointer without a size.
int32_t TkrAbstractCursor::CheckKeyBuffer(bool keyIsKey, size_t size) {
  int64_t needed = 0;
  if (keyIsKey) {
    int32_t index = -1;
    // The code is ignored on purpose of the -1 above: a cursor that cannot name an index leaves
    // the number negative and fails the next check.
    GetIndexID(index);
    const TkrBaseTableDescriptor* table = GetTableDescriptor();
    const TkrMainIndicesDescriptor* indices = table ? table->IndicesDescriptor() : nullptr;
    // Index numbers start at 0, so with 3 indices 0 to 2 are valid. The range is checked before
    // Index is called with the number.
    if (index < 0 || !indices || index >= indices->IndexCount())
      return krSetThreadError(krErrNoAssociatedIndex, "A key needs an active index");
    needed = indices->Index(index)->KeyDescriptor()->GetKeyLength();
  } else {
    needed = GetFieldsDescriptor()->GetRecordLength();
  }
  // Both sides are compared as unsigned, so a negative length would turn into a huge one and be
  // refused.
  if (static_cast<uint64_t>(needed) <= size) return 0;
  return krSetThreadError(
      krErrInvalidParameter,
      rtl::Format("The key buffer holds %d bytes, a %s takes %d",
                  {static_cast<int64_t>(size), keyIsKey ? "key" : "record", needed}));
}

// Uses the same descriptor type as the record filter helper; only the final call differs, and that
// decides that the expression is evaluated on index keys. The descriptor is again freed on return.
int32_t TkrAbstractCursor::KeyFilterAddSimpleExpression(const TkrCANExpr& expression,
                                                        TkrFilterHandle& filter) {
  filter = nullptr;
  return Guard([&] {
    rtl::Owned<TkrSimpleExpressionFilterDescriptor> d(
        rtl::Create<TkrSimpleExpressionFilterDescriptor>(expression));
    return KeyFilterAdd(d.get(), filter);
  });
}

int32_t TkrAbstractCursor::KeyFilterAddCallback(uint32_t data, TkrFilterCallback callback,
                                                TkrFilterHandle& filter) {
  // As for record filters, the handle is null on a failure before KeyFilterAdd is reached.
  filter = nullptr;
  return Guard([&] {
    rtl::Owned<TkrCallbackFilterDescriptor> d(
        rtl::Create<TkrCallbackFilterDescriptor>(data, callback));
    return KeyFilterAdd(d.get(), filter);
  });
}

int32_t TkrAbstractCursor::KeyFilterAdd(TkrBaseFilterDescriptor*, TkrFilterHandle& filter) {
  filter = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractCursor::KeyFilterActivate(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::KeyFilterDeactivate(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::KeyFilterRemove(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordGetBatchEx(uint32_t, TkrRecordGetBatchExOptions, TkrMemoryStream&,
                                            int32_t, bool) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordInsertBatch(TkrCustomMemoryStream&) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordsCopy(TkrAbstractCursor* targetCursor, uint8_t blobMode,
                                       uint32_t commitBlockCount) {
  // The call is virtual, so an implementation supplies the copying once, in RecordsCopyEx, and
  // this form follows.
  return RecordsCopyEx(targetCursor, blobMode, commitBlockCount, true);
}

int32_t TkrAbstractCursor::RecordsCopyEx(TkrAbstractCursor*, uint8_t, uint32_t, bool) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::RecordsDeleteAll() {
  return krNotSupported();
}

int32_t TkrAbstractCursor::BlobCreate(int32_t, int64_t& blobNr) {
  blobNr = 0;
  return krNotSupported();
}

int32_t TkrAbstractCursor::FileBlobCreate(int32_t, const std::string&, int64_t& blobNr) {
  blobNr = 0;
  return krNotSupported();
}

int32_t TkrAbstractCursor::BlobDelete(int32_t, int64_t) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::BlobFree(int32_t, int64_t) {
  return krNotSupported();
}

// Nothing is appended to the stream, so a caller must go by the code and not by the stream's size.
int32_t TkrAbstractCursor::BlobRead(int32_t, uint32_t, int64_t, uint32_t, rtl::TStream&, bool) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::BlobWrite(int32_t, uint32_t, int64_t, uint32_t, const void*) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::BlobTruncate(int32_t, uint32_t, int64_t) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::BlobGetLength(int32_t, uint32_t& length, int64_t, bool) {
  // This 0 is not an empty BLOB. GetFieldAsVariant checks the code before the length, so here it
  // raises instead of answering Null.
  length = 0;
  return krNotSupported();
}

int32_t TkrAbstractCursor::BlobIsCached(int32_t, bool& cached, int64_t) {
  cached = false;
  return krNotSupported();
}

int32_t TkrAbstractCursor::StreamGetNames(rtl::TStringList& list) {
  // Names already in the caller's list are dropped even though the call fails.
  list.Clear();
  return krNotSupported();
}

int32_t TkrAbstractCursor::StreamWrite(const std::string&, rtl::TStream&) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::StreamRead(const std::string&, rtl::TStream&) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::StreamDelete(const std::string&) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::TableIsLocked(uint8_t, bool& locked) {
  locked = false;
  return krNotSupported();
}

int32_t TkrAbstractCursor::TableLockAcquire(uint8_t) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::TableLockRelease(uint8_t, bool) {
  return krNotSupported();
}

int32_t TkrAbstractCursor::CursorClone(TkrOpenMode, TkrAbstractCursor*& cursor) {
  // The caller gets no cursor to release when cloning is not offered.
  cursor = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractCursor::ChangePassword(const std::string&) {
  return krNotSupported();
}

// Fixes the scope to the current index with its range and filters; the count itself comes from the
// virtual GetRecordCountEx.
int32_t TkrAbstractCursor::GetRecordCount(uint32_t& count, bool flag) {
  return GetRecordCountEx(krRecordCountScopeAll, count, flag);
}

int32_t TkrAbstractCursor::GetRecordCountAsync(TkrAbstractTaskInfo*& taskInfo) {
  return GetRecordCountAsyncEx(krRecordCountScopeAll, taskInfo);
}

int32_t TkrAbstractCursor::GetRecordCountEx(uint8_t, uint32_t& count, bool) {
  // A count of 0 with an error code says nothing about the table being empty.
  count = 0;
  return krNotSupported();
}

int32_t TkrAbstractCursor::GetRecordCountAsyncEx(uint8_t, TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return krNotSupported();
}

// ---- IkrFieldsSource ---------------------------------------------------------------------

bool TkrAbstractCursor::GetFieldInfo(int32_t index, std::string_view name, const void* record,
                                     uint16_t& fieldType, uint16_t& units, bool& isNull,
                                     const void*& data) const {
  return GetFieldsDescriptor()->GetFieldInfo(index, name, record, fieldType, units, isNull, data);
}

void TkrAbstractCursor::GetFieldValue(const void* record, int32_t index,
                                      rtl::Variant& value) const {
  // GetFieldAsVariant is not const because it may read BLOBs through the cursor. Its record and
  // field number checks apply here too, so a bad index or a failing BLOB call raises out of this
  // method.
  const_cast<TkrAbstractCursor*>(this)->GetFieldAsVariant(record, index, value);
}

int32_t TkrAbstractCursor::FieldIndexByName(std::string_view name) const {
  // The descriptor is fetched anew on each call, so the answer follows the table descriptor the
  // cursor has at that moment.
  return GetFieldsDescriptor()->FieldIndexByName(name);
}

int32_t TkrAbstractCursor::FieldCount() const {
  return GetFieldsDescriptor()->FieldCount();
}

IkrFieldDescription* TkrAbstractCursor::GetFieldDescription(int32_t index) const {
  return GetFieldsDescriptor()->GetFieldDescription(index);
}

// ---- TkrAbstractStatement ----------------------------------------------------------------

TkrAbstractStatement::TkrAbstractStatement(TkrAbstractDatabase* database, uint32_t timeout)
    : TkrAbstractTimeoutObject(database, timeout), database_(database) {}

TkrAbstractStatement::~TkrAbstractStatement() {
  // As with cursors, the database must outlive the statement, whose pointer to it is not cleared.
  if (database_) database_->Statements().Unlink(databaseLink_);
}

void TkrAbstractStatement::AfterConstruction() {
  RTL_ASSERT(kUnit, database_ != nullptr);
  // Linking comes before the inherited construction and the live count; the destructor undoes the
  // link.
  database_->Statements().Link(databaseLink_, this);
  TkrAbstractTimeoutObject::AfterConstruction();
  CountLive(TkrLiveCount::Statements);
}

int32_t TkrAbstractStatement::Prepare(uint8_t, const std::u16string&, rtl::TStream*) {
  return krNotSupported();
}

int32_t TkrAbstractStatement::Execute(TkrAbstractCursor*& cursor, uint8_t, rtl::TStream*) {
  // A caller that ignores the code finds a null cursor and not a stale one.
  cursor = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractStatement::SetParams(TkrSqlParamList&, rtl::TStream*) {
  return krNotSupported();
}

int32_t TkrAbstractStatement::GetParams(TkrSqlParamList&, rtl::TStream*) {
  return krNotSupported();
}

// ---- TkrAbstractTaskInfo -----------------------------------------------------------------

TkrAbstractTaskInfo::TkrAbstractTaskInfo(TkrAbstractSession* session)
    : TkrExtendableServerObject(session) {}

TkrAbstractTaskInfo::~TkrAbstractTaskInfo() {
  // Without a session there is no list to leave, so the destructor copes with a task whose
  // AfterConstruction did not get as far as linking.
  if (TkrAbstractSession* s = Session()) s->Tasks().Unlink(sessionLink_);
}

void TkrAbstractTaskInfo::AfterConstruction() {
  TkrAbstractSession* s = Session();
  RTL_ASSERT(kUnit, s != nullptr);
  s->Tasks().Link(sessionLink_, this);
  TkrExtendableServerObject::AfterConstruction();
}

// Cancelling is a best effort: its code is ignored, and an exception is dealt with here so that
// the inherited shutdown still runs.
void TkrAbstractTaskInfo::Shutdown() {
  try {
    Cancel();
  } catch (...) {
    HandleCurrentException();
  }
  TkrExtendableServerObject::Shutdown();
}

TkrAbstractSession* TkrAbstractTaskInfo::Session() const {
  // The result is null when there is no session object or when it is not a TkrAbstractSession, so
  // callers test it before use.
  return dynamic_cast<TkrAbstractSession*>(SessionObject());
}

int32_t TkrAbstractTaskInfo::GetStatus(bool& finished, TkrTaskStatus& status) {
  finished = false;
  // The reset clears old progress figures. ErrorCode is then 0, which normally means all is well,
  // so the returned code has to be checked first.
  status = TkrTaskStatus();
  return krNotSupported();
}

// Shutdown calls this too, so an override must cope with being called while the task handle is
// closing.
int32_t TkrAbstractTaskInfo::Cancel() {
  return krNotSupported();
}

}  // namespace kr
