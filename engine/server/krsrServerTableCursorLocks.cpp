// The table cursor's record and table locks, BLOB operations, named streams, clone,
// password, field rename, record counts and record iteration.
#include "engine/server/krsrServerCursor.h"

namespace kr {

namespace {

// The write frame: an implicit transaction of its own (a nested level inside a user
// transaction) with write access to the table; committed on success, rolled back on
// failure with the failure's code and text kept.
template <class F>
int32_t WriteFrame(TkrServerTableCursor& cursor, F&& work) {
  if (const int32_t rc = cursor.CheckWriteAllowed()) return rc;
  TkrServerTransContext* context = cursor.TransContext();
  if (!context) return krEnsureErrorText(krErrInvalidHandle);
  if (const int32_t rc = context->DoStartTransaction(false, false, true)) return rc;
  int32_t rc = cursor.AcquireTableAccess(true, false);
  if (rc == 0) rc = cursor.Guard(work);
  if (rc == 0) rc = context->DoCommit();
  if (rc != 0) {
    int32_t code;
    std::string text;
    krGetThreadError(code, text);
    cursor.Guard([&] { return context->DoRollback(); });
    krStoreThreadError(code, std::move(text));
  }
  return rc;
}

// Reading between AcquireTableAccess(false, false) and ReleaseTableAccess.
template <class F>
int32_t ReadBracket(TkrServerTableCursor& cursor, F&& work) {
  if (const int32_t rc = cursor.AcquireTableAccess(false, false)) return rc;
  const int32_t rc = cursor.Guard(work);
  cursor.ReleaseTableAccess();
  return rc;
}

}  // namespace

int32_t TkrServerTableCursor::InternalRecordIsLocked(uint8_t, int32_t& state) {
  state = krLockNone;
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalRecordRelease(bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalTableIsLocked(uint8_t, int32_t& state) {
  state = krLockNone;
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalTableLockAcquire(uint8_t) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalTableLockRelease(uint8_t, bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalBlobCreate(int32_t, int64_t& blobNr) {
  blobNr = 0;
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalFileBlobCreate(int32_t, const std::string&, int64_t& blobNr) {
  blobNr = 0;
  return krNotSupported();
}

int32_t TkrServerTableCursor::BlobLinkTo(int32_t, const std::string&, int64_t, int64_t& blobNr) {
  blobNr = 0;
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalBlobDelete(int32_t, int64_t) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalBlobFree(int32_t, int64_t) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalBlobRead(int32_t, int64_t, uint32_t, uint32_t, rtl::TStream&,
                                               bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalBlobWrite(int32_t, int64_t, uint32_t, uint32_t, const void*) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalBlobTruncate(int32_t, int64_t, uint32_t) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalBlobGetLength(int32_t, int64_t, uint32_t& length, bool) {
  length = 0;
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalBlobIsCached(int32_t, int64_t, bool& cached) {
  cached = false;
  return krNotSupported();
}

int32_t TkrServerTableCursor::BlobCopyFrom(TkrServerBaseCursor*, int32_t, int64_t, int32_t,
                                           int64_t& newBlobNr, uint32_t) {
  newBlobNr = 0;
  return krNotSupported();
}

int32_t TkrServerTableCursor::BlobAppendFrom(TkrServerBaseCursor*, int32_t, int64_t, int32_t,
                                             int64_t, uint32_t) {
  return krNotSupported();
}

bool TkrServerTableCursor::GetBlobLinkInfo(int32_t, int64_t, std::string& tableName,
                                           int64_t& targetBlobNr) {
  tableName.clear();
  targetBlobNr = 0;
  return false;
}

int32_t TkrServerTableCursor::InternalStreamGetNames(rtl::TStringList& list) {
  list.Clear();
  return ReadBracket(
      *this, [&] { return RootTable()->StreamEngine->StreamGetNames(Transaction(), list); });
}

int32_t TkrServerTableCursor::InternalStreamWrite(const std::string& name, rtl::TStream& stream) {
  return WriteFrame(
      *this, [&] { return RootTable()->StreamEngine->StreamWrite(Transaction(), name, stream); });
}

int32_t TkrServerTableCursor::InternalStreamRead(const std::string& name, rtl::TStream& stream) {
  return ReadBracket(
      *this, [&] { return RootTable()->StreamEngine->StreamRead(Transaction(), name, stream); });
}

int32_t TkrServerTableCursor::InternalStreamDelete(const std::string& name) {
  return WriteFrame(*this,
                    [&] { return RootTable()->StreamEngine->StreamDelete(Transaction(), name); });
}

int32_t TkrServerTableCursor::InternalCursorClone(TkrOpenMode, TkrAbstractCursor*& cursor, bool) {
  cursor = nullptr;
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalChangePassword(const std::string& newPassword) {
  return WriteFrame(*this,
                    [&] { return RootTable()->ChangeFilePasswords(Transaction(), newPassword); });
}

void TkrServerTableCursor::GetTablePassword(std::string& password) {
  RootTable()->GetPassword(password);
}

int32_t TkrServerTableCursor::RenameField(int32_t, const std::string&) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalGetRecordCountEx(uint8_t, uint32_t& count, bool) {
  count = 0;
  return krNotSupported();
}

int32_t TkrServerTableCursor::GetRecordCountAsyncEx(uint8_t, TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return krNotSupported();
}

void TkrServerTableCursor::IterateRecords(uint8_t*, bool, TkrCursorKeyCallback,
                                          TkrCursorRecordCallback, void*) {
  krCheck(krNotSupported());
}

}  // namespace kr
