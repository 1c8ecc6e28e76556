// The table cursor's record and table locks, BLOB operations, named streams, clone,
// password, field rename, record counts and record iteration.
#include <algorithm>

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrBlobLinkHandler.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerFolder.h"
#include "engine/server/krsrServerTableCursorFrame.h"
#include "engine/server/krsrServerTasks.h"
#include "engine/storage/krsrSequentialRead.h"
#include "engine/storage/krsrTimeoutHandling.h"

namespace kr {

namespace {

// The most a BLOB copy between cursors moves at once.
constexpr uint32_t kBlobCopyChunk = 1048576;
// The whole BLOB.
constexpr uint32_t kWholeBlob = 0xFFFFFFFF;

// The write frame of the BLOB, stream and password writes: the write check, the intent
// lock, a transaction level of its own with write access to the table, the work, commit or
// undo.
template <class F>
int32_t WriteFrame(TkrServerTableCursor& cursor, F&& work) {
  // This check comes before any lock or transaction, so a refusal here leaves nothing to release
  // or undo.
  if (const int32_t rc = cursor.CheckWriteAllowed()) return rc;
  const TkrLockResult intent = cursor.AcquireIntentLock(false);
  if (!krLockGranted(intent)) return cursor.LockErrorReport(krErrFileLocked);
  TkrCursorWriteFrame frame(cursor, false);
  int32_t rc = frame.Begin(true);
  // Guard turns an exception thrown by the work into a nonzero code, and End takes that code to
  // settle the frame's transaction level. End's own return is what the caller sees. When Begin has
  // failed, the work does not run and End is not called.
  if (rc == 0) rc = frame.End(cursor.Guard(work));
  // The lock result goes back in so that the release matches what was acquired. A failed Begin
  // also falls through to this line, so the intent lock does not outlive the call.
  cursor.ReleaseIntentLock(intent);
  return rc;
}

// Reading between AcquireTableAccess(false, false) and ReleaseTableAccess.
template <class F>
int32_t ReadBracket(TkrServerTableCursor& cursor, F&& work) {
  // When access is refused there is nothing to give back, so this path must not reach
  // ReleaseTableAccess.
  if (const int32_t rc = cursor.AcquireTableAccess(false, false)) return rc;
  // Guard is what keeps the bracket balanced: an exception from the work becomes a code here
  // instead of skipping the release below.
  const int32_t rc = cursor.Guard(work);
  cursor.ReleaseTableAccess();
  return rc;
}

// The chunked copy of a BLOB from the source table's engine into the target's BLOB blobNr,
// from offset 0, up to length bytes (kWholeBlob: all of it); copied is what it wrote.
int32_t CopyBlobChunks(TkrServerTableCursor& target, TkrServerTableCursor& source,
                       TkrBlobNr sourceBlobNr, TkrBlobNr blobNr, uint32_t length,
                       uint32_t& copied) {
  copied = 0;
  // The source is read under the target's transaction too, so one transaction serves both engines.
  TkrBaseTransaction* transaction = target.Transaction();
  TkrBaseBlobEngine& from = *source.Table()->BlobEngine;
  TkrBaseBlobEngine& into = *target.Table()->BlobEngine;
  uint32_t sourceLength = 0;
  if (const int32_t rc = from.BlobGetLength(transaction, sourceLength, sourceBlobNr, {})) return rc;
  // The chunk is the smallest of the wanted length, the source's length and the fixed limit. A
  // whole copy of 3,000,000 bytes reads 1,048,576 twice and then 902,848; a BLOB of 500 bytes is
  // asked for in pieces of 500.
  const uint32_t chunk = std::min({length, sourceLength, kBlobCopyChunk});
  uint32_t remaining = length;
  rtl::TMemoryStream buffer;
  for (;;) {
    // The buffer is emptied on each round, because its size after the read is taken as the number
    // of bytes that arrived.
    buffer.SetSize(0);
    if (const int32_t rc = from.BlobRead(transaction, copied, sourceBlobNr,
                                         std::min(remaining, chunk), {}, buffer))
      return rc;
    const auto read = static_cast<uint32_t>(buffer.Size());
    // An empty read is the normal end, whether the source has run out or the wanted length is used
    // up. The loop does not compare offsets with the source's length.
    if (read == 0) return 0;
    into.BlobWrite(transaction, copied, blobNr, read, buffer.Memory());
    // The same counter is the read offset in the source and the write offset in the target, so it
    // may grow only by what was both read and written.
    copied += read;
    remaining -= read;
  }
}

// Both cursors' tables have a BLOB engine: 9990 for a source that is no table cursor,
// 12289 for a table without BLOBs.
int32_t CheckBlobCopy(TkrServerTableCursor& target, TkrServerBaseCursor* source,
                      TkrServerTableCursor*& from) {
  // The cast gives null for a null source as well as for a cursor of another class, so both are
  // refused with the same code.
  from = dynamic_cast<TkrServerTableCursor*>(source);
  if (!from) return krRefuse(krErrInvalidHandle);
  if (!from->Table()->BlobEngine || !target.Table()->BlobEngine) return krNotSupported();
  return 0;
}

}  // namespace

// ---- Locks ---------------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalRecordIsLocked(uint8_t, int32_t& state) {
  state = krLockNone;
  // The question is about the record the cursor stands on. Without a current record the position's
  // own error is returned and state stays at krLockNone. The lock type passed in plays no part.
  if (const int32_t rc = path_->PositionError()) return krRefuse(rc);
  state = table_->LockContainer->RecordLockState(this, static_cast<uint64_t>(path_->RefNr));
  return 0;
}

int32_t TkrServerTableCursor::InternalRecordRelease(bool all) {
  // Releasing all of the cursor's record locks needs no current record, so this case is handled
  // before the position is checked.
  if (all) {
    table_->LockContainer->ReleaseCursorRecordLocks(this);
    return 0;
  }
  if (const int32_t rc = path_->PositionError()) return krRefuse(rc);
  table_->LockContainer->ReleaseRecordLock(this, nullptr, static_cast<uint64_t>(path_->RefNr));
  return 0;
}

int32_t TkrServerTableCursor::InternalTableIsLocked(uint8_t lockType, int32_t& state) {
  switch (lockType) {
    case krTableLockRead:
      state = table_->LockContainer->ContentReadLockState(this);
      break;
    case krTableLockWrite:
      state = table_->LockContainer->ContentWriteLockState(this);
      break;
    default:
      // A lock type that is neither read nor write is answered as not locked, not refused as an
      // error.
      state = krLockNone;
  }
  return 0;
}

int32_t TkrServerTableCursor::InternalTableLockAcquire(uint8_t lockType) {
  TkrLockFailureReason& reason = LockFailureReason();
  // The reason is reached by reference and filled by the lock container, so what an earlier
  // attempt left in it is cleared before this one.
  reason.Clear();
  // A lock type that is neither read nor write acquires nothing and goes on to the check below
  // with this value.
  TkrLockResult result = lrConflictUnknown;
  if (lockType == krTableLockRead)
    result = table_->LockContainer->AcquireContentReadLock(Transaction(), this, false, &reason);
  else if (lockType == krTableLockWrite)
    result = table_->LockContainer->AcquireContentWriteLock(Transaction(), this, false, &reason);
  return krLockGranted(result) ? 0 : LockErrorReport(krErrFileLocked);
}

int32_t TkrServerTableCursor::InternalTableLockRelease(uint8_t lockType, bool all) {
  // With all set the lock type is ignored. Without it, an unknown type releases nothing and the
  // call still returns 0.
  if (all)
    table_->LockContainer->ReleaseCursorContentLocks(this);
  else if (lockType == krTableLockRead)
    table_->LockContainer->ReleaseContentReadLock(this);
  else if (lockType == krTableLockWrite)
    table_->LockContainer->ReleaseContentWriteLock(this);
  return 0;
}

// ---- BLOBs ---------------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalBlobCreate(int32_t fieldNo, int64_t& blobNr) {
  blobNr = 0;
  return WriteFrame(*this, [&] {
    TkrBlobNr made = 0;
    const int32_t rc = blobHandler_->BlobCreate(Transaction(), fieldNo, made);
    // The number is passed out before the write frame ends, so it counts only when the whole call
    // returns 0.
    blobNr = static_cast<int64_t>(made);
    return rc;
  });
}

int32_t TkrServerTableCursor::InternalFileBlobCreate(int32_t fieldNo, const std::string& fileName,
                                                     int64_t& blobNr) {
  blobNr = 0;
  // This takes the same path as InternalBlobCreate, except that the handler is given the file's
  // name for the new BLOB.
  return WriteFrame(*this, [&] {
    TkrBlobNr made = 0;
    const int32_t rc = blobHandler_->FileBlobCreate(Transaction(), fieldNo, fileName, made);
    blobNr = static_cast<int64_t>(made);
    return rc;
  });
}

namespace {

// Whether the chain of links from the table's BLOB target reaches the link made (or runs
// longer than a read follows).
bool LinkLeadsBack(TkrServerTableCursor& cursor, std::string_view tableName, TkrBlobNr target,
                   TkrBlobNr made) {
  // This table's BLOBs are read as this cursor sees them (the new link is not committed),
  // other tables' through the database's link handler. A table or BLOB that cannot be read
  // ends the chain: a link may name a table or BLOB that comes later.
  std::string name(tableName);
  // Each round either recognises the new link, finds the end of the chain or follows one link
  // further. If the new link 40 points to BLOB 12 and 12 was made earlier as a link to 40, round
  // one moves from 12 to 40 and round two reports the way back.
  for (int32_t step = 0; step < krMaxBlobLinkDepth; ++step) {
    const bool own = rtl::SameText(name, cursor.RootTable()->TableName);
    // BLOB numbers mean something only within their own table, so an equal number in another table
    // is no match.
    if (own && target == made) return true;
    bool isLink = false;
    std::string next;
    TkrBlobNr nextBlob = 0;
    // For the cursor's own table the call reports an unreadable BLOB by an exception, while the
    // link handler below reports it by a return code. Both are turned into the end of the chain.
    // Without a link handler isLink is still false, which ends it as well.
    if (own) {
      try {
        isLink =
            cursor.BlobHandler()->BlobGetLink(cursor.Transaction(), -1, target, next, nextBlob);
      } catch (const rtl::Exception&) {
        isLink = false;
      }
    } else if (TkrBlobLinkHandler* links = cursor.ServerDatabase()->BlobLinkHandler()) {
      if (links->LinkedBlobGetLink(name, target, isLink, next, nextBlob) != 0) isLink = false;
    }
    if (!isLink) return false;
    name = std::move(next);
    target = nextBlob;
  }
  // A ring among other BLOBs that does not contain the new link also runs out of steps and arrives
  // here, so a link into such a ring is refused too.
  return true;  // longer than a read would follow
}

}  // namespace

// A link whose chain would lead back to it is refused (11896) and not kept.
int32_t TkrServerTableCursor::BlobLinkTo(int32_t fieldNo, const std::string& tableName,
                                         int64_t targetBlobNr, int64_t& blobNr) {
  blobNr = 0;
  if (ReadOnly()) return krEnsureErrorText(RefusalCode());
  if (const int32_t rc = CheckWriteAllowed()) return rc;
  if (const int32_t rc = AcquireTableAccess(true, false)) return rc;
  return Guard([&] {
    TkrBlobNr made = 0;
    // The link has to exist before its chain can be checked, because the walk looks for the number
    // that only this call hands out.
    int32_t rc = blobHandler_->LinkBlobCreate(Transaction(), fieldNo, tableName,
                                              static_cast<TkrBlobNr>(targetBlobNr), made);
    if (rc == 0 && LinkLeadsBack(*this, tableName, static_cast<TkrBlobNr>(targetBlobNr), made)) {
      // The refused link is taken out again before the error is reported. If the deletion itself
      // fails, its code is returned in place of the refusal.
      rc = blobHandler_->BlobDelete(Transaction(), fieldNo, made);
      if (rc == 0) rc = krRefuseBlobLinkChain(tableName, static_cast<TkrBlobNr>(targetBlobNr));
      // The number of a deleted link must not reach the caller, so a refusal gives 0.
      made = 0;
    }
    blobNr = static_cast<int64_t>(made);
    return rc;
  });
}

int32_t TkrServerTableCursor::InternalBlobDelete(int32_t fieldNo, int64_t blobNr) {
  return WriteFrame(*this, [&] {
    return blobHandler_->BlobDelete(Transaction(), fieldNo, static_cast<TkrBlobNr>(blobNr));
  });
}

int32_t TkrServerTableCursor::InternalBlobFree(int32_t fieldNo, int64_t blobNr) {
  bool deleted = false;
  const int32_t rc = WriteFrame(*this, [&] {
    return blobHandler_->BlobFree(Transaction(), fieldNo, static_cast<TkrBlobNr>(blobNr), deleted);
  });
  // The write frame has already ended when this is decided. A free that deleted the BLOB is
  // therefore kept, and krErrBlobModified tells the caller about it; an error of the frame itself
  // takes precedence.
  return rc == 0 && deleted ? krRefuse(krErrBlobModified) : rc;
}

int32_t TkrServerTableCursor::InternalBlobRead(int32_t fieldNo, int64_t blobNr, uint32_t offset,
                                               uint32_t length, rtl::TStream& stream, bool stored) {
  // The BLOBs of a walk in the records' order come in that order too.
  const TkrSequentialRead sequential(InRecordOrder());
  return ReadBracket(*this, [&] {
    // The data is added after what the stream already holds, wherever the caller left its
    // position.
    stream.Seek(0, rtl::soEnd);
    return blobHandler_->BlobRead(Transaction(), fieldNo, stored, static_cast<TkrBlobNr>(blobNr),
                                  offset, length, stream);
  });
}

int32_t TkrServerTableCursor::InternalBlobWrite(int32_t fieldNo, int64_t blobNr, uint32_t offset,
                                                uint32_t length, const void* buffer) {
  return WriteFrame(*this, [&] {
    return blobHandler_->BlobWrite(Transaction(), fieldNo, static_cast<TkrBlobNr>(blobNr), offset,
                                   length, buffer);
  });
}

int32_t TkrServerTableCursor::InternalBlobTruncate(int32_t fieldNo, int64_t blobNr,
                                                   uint32_t newLength) {
  return WriteFrame(*this, [&] {
    return blobHandler_->BlobTruncate(Transaction(), fieldNo, static_cast<TkrBlobNr>(blobNr),
                                      newLength);
  });
}

int32_t TkrServerTableCursor::InternalBlobGetLength(int32_t fieldNo, int64_t blobNr,
                                                    uint32_t& length, bool stored) {
  length = 0;
  return ReadBracket(*this, [&] {
    return blobHandler_->BlobGetLength(Transaction(), fieldNo, stored,
                                       static_cast<TkrBlobNr>(blobNr), length);
  });
}

// Unlike InternalBlobRead, this neither acquires nor releases table access. It leaves that to the
// caller, so that a batch does not pay for a bracket at every BLOB.
int32_t TkrServerTableCursor::BatchBlobRead(int32_t fieldNo, int64_t blobNr,
                                            TkrMemoryStream& stream, uint32_t& length) {
  length = 0;
  const TkrSequentialRead sequential(InRecordOrder());
  return Guard([&] {
    return blobHandler_->BlobReadWhole(Transaction(), fieldNo, static_cast<TkrBlobNr>(blobNr),
                                       stream, length);
  });
}

int32_t TkrServerTableCursor::InternalBlobIsCached(int32_t fieldNo, int64_t blobNr, bool& cached) {
  cached = false;
  return ReadBracket(*this, [&] {
    return blobHandler_->BlobIsCached(fieldNo, static_cast<TkrBlobNr>(blobNr), cached);
  });
}

// The copy works on the two BLOB engines directly and not through the BLOB handler, which is why
// the two unnamed numbers are not needed. It opens no write frame and has no Guard, so locks,
// transaction and exceptions are the caller's concern.
int32_t TkrServerTableCursor::BlobCopyFrom(TkrServerBaseCursor* source, int32_t,
                                           int64_t sourceBlobNr, int32_t, int64_t& newBlobNr,
                                           uint32_t length) {
  newBlobNr = 0;
  TkrServerTableCursor* from = nullptr;
  if (const int32_t rc = CheckBlobCopy(*this, source, from)) return rc;
  TkrBaseTransaction* transaction = Transaction();
  const auto sourceNr = static_cast<TkrBlobNr>(sourceBlobNr);
  TkrBaseBlobEngine& into = *table_->BlobEngine;
  TkrBlobNr made = 0;
  std::string fileName;
  // For an external file the new BLOB refers to the same file name and no bytes are copied. A
  // length of 0 gives an ordinary empty BLOB, while a partial length such as 100 is refused and
  // leaves newBlobNr at 0.
  if (from->Table()->BlobEngine->BlobGetFileName(transaction, fileName, sourceNr)) {
    // A BLOB that is an external file is copied whole or not at all.
    if (length == 0)
      into.BlobCreate(transaction, made);
    else if (length == kWholeBlob)
      into.FileBlobCreate(transaction, fileName, made);
    else
      return krRefuse(krErrReadOnlyField);
    newBlobNr = static_cast<int64_t>(made);
    return 0;
  }
  // The source is asked for its length before the new BLOB is created, so a source that cannot be
  // read leaves no empty BLOB behind. The value itself is not used further, as CopyBlobChunks asks
  // again.
  uint32_t sourceLength = 0;
  if (const int32_t rc =
          from->Table()->BlobEngine->BlobGetLength(transaction, sourceLength, sourceNr, {}))
    return rc;
  into.BlobCreate(transaction, made);
  // The number is set before the copy starts, so after a failed copy the caller still knows which
  // BLOB was created.
  newBlobNr = static_cast<int64_t>(made);
  uint32_t copied = 0;
  return CopyBlobChunks(*this, *from, sourceNr, made, length, copied);
}

int32_t TkrServerTableCursor::BlobAppendFrom(TkrServerBaseCursor* source, int32_t,
                                             int64_t sourceBlobNr, int32_t, int64_t blobNr,
                                             uint32_t length) {
  TkrServerTableCursor* from = nullptr;
  if (const int32_t rc = CheckBlobCopy(*this, source, from)) return rc;
  uint32_t copied = 0;
  const auto target = static_cast<TkrBlobNr>(blobNr);
  // A failed copy returns before the truncation, so the target may then hold new bytes followed by
  // old ones.
  if (const int32_t rc = CopyBlobChunks(*this, *from, static_cast<TkrBlobNr>(sourceBlobNr), target,
                                        length, copied))
    return rc;
  // The target's old content is replaced, not extended.
  table_->BlobEngine->BlobTruncate(Transaction(), copied, target);
  return 0;
}

bool TkrServerTableCursor::GetBlobLinkInfo(int32_t fieldNo, int64_t blobNr, std::string& tableName,
                                           int64_t& targetBlobNr) {
  TkrBlobNr target = 0;
  // There is no Guard around this call, so an exception from the handler goes through to the
  // caller.
  const bool link = blobHandler_->BlobGetLink(Transaction(), fieldNo,
                                              static_cast<TkrBlobNr>(blobNr), tableName, target);
  targetBlobNr = static_cast<int64_t>(target);
  return link;
}

// ---- Streams -------------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalStreamGetNames(rtl::TStringList& list) {
  // The list is emptied before access is requested, so a refused call does not leave old names in
  // it.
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

// ---- Clone, password, field rename ---------------------------------------------------------

int32_t TkrServerTableCursor::InternalCursorClone(TkrOpenMode openMode, TkrAbstractCursor*& cursor,
                                                  bool keepOpenMode) {
  cursor = nullptr;
  // Unless the caller insists on the mode it asked for, a read-only cursor yields only read-only
  // clones.
  if (!keepOpenMode && ReadOnly()) openMode = krOpenReadOnly;
  TkrServerTableCursor* made = nullptr;
  // Key filters are not taken along here. The clone made for the background record count is the
  // one that asks for them.
  if (const int32_t rc = CloneOn(ServerDatabase(), openMode, false, made)) return rc;
  cursor = made;
  return 0;
}

int32_t TkrServerTableCursor::CloneOn(TkrServerDatabase* database, TkrOpenMode openMode,
                                      bool withKeyFilters, TkrServerTableCursor*& clone) {
  clone = nullptr;
  TkrServerTableCursor* made = nullptr;
  int32_t rc = 0;
  if (database == ServerDatabase() && openMode == OpenMode()) {
    // The same table in the same database and mode: the checks of the open that made this
    // cursor hold for the clone, and the table needs no finding by its name. Under the
    // folder's table padlock, as an open by name; the table stays while this cursor is open.
    TkrPadlockGuard folder(RootTable()->Folder->TablePadlock);
    rc = Guard([&]() -> int32_t {
      made = rtl::Create<TkrServerTableCursor>(ServerDatabase(), table_, Timeout(), OpenMode(),
                                               krShareShared);
      // The cursor padlock is taken inside the folder's table padlock. Code that needs both has to
      // keep this order, or two threads can block each other.
      TkrPadlockGuard cursors(table_->CursorPadlock);
      made->JoinTable();
      return 0;
    });
    // If the constructor throws, made is still null and there is nothing to free. If joining the
    // table throws, the finished object is freed here, under its own Guard so that the first error
    // is the one returned.
    if (rc != 0 && made) {
      Guard([&] { made->Free(); });
      made = nullptr;
    }
  } else {
    std::string name;
    GetTableName(name);
    std::string password;
    GetTablePassword(password);
    // In another database or mode the table goes through a full open by name, which needs the
    // password and encryption level taken from this cursor's root table.
    rc = database->DoTableOpen(made, name, password, RootTable()->EncryptionLevel, openMode,
                               krShareShared, true, Timeout());
  }
  if (rc != 0) return rc;
  rc = Guard([&]() -> int32_t {
    // The index is switched first, because the path and the range keys copied afterwards belong to
    // this cursor's index.
    if (const int32_t code = made->InternalSwitchToIndex("", InternalGetIndexID(), false))
      return code;
    made->path_->Assign(*path_);
    auto copyBound = [&](const TkrCursorRangeBound& from, TkrCursorRangeBound& into) {
      into.FieldCount = from.FieldCount;
      into.PartialLength = from.PartialLength;
      into.Exclusive = from.Exclusive;
      into.Set = from.Set;
      // The key is copied through the index's key engine into the clone's own bound, so the two
      // cursors do not share it. An unset bound has no key worth copying, and without an active
      // index there is no engine to copy it.
      if (from.Set && activeIndex_) activeIndex_->KeyEngine->KeyCopy(from.Key, into.Key);
    };
    copyBound(rangeStart_, made->rangeStart_);
    copyBound(rangeEnd_, made->rangeEnd_);
    // Filters are cloned for the new cursor and not shared, since a filter evaluates the fields of
    // the cursor it is bound to.
    if (recordFilter_) AddToFilterList(made->recordFilter_, recordFilter_->Clone(made));
    if (withKeyFilters && keyFilter_) {
      TkrIntf<IkrFieldsSource> keys = made->GetKeyFieldsSource();
      AddToFilterList(made->keyFilter_, keyFilter_->Clone(keys.Get()));
    }
    return 0;
  });
  if (rc != 0) {
    // A clone that could not take over the cursor's state is freed here and the output stays null,
    // so the caller owns a clone only when 0 is returned.
    Guard([&] { made->Free(); });
    return rc;
  }
  clone = made;
  return 0;
}

int32_t TkrServerTableCursor::InternalChangePassword(const std::string& newPassword) {
  return WriteFrame(*this,
                    [&] { return RootTable()->ChangeFilePasswords(Transaction(), newPassword); });
}

void TkrServerTableCursor::GetTablePassword(std::string& password) {
  RootTable()->GetPassword(password);
}

int32_t TkrServerTableCursor::RenameField(int32_t fieldNo, const std::string& newName) {
  bool alone = false;
  {
    TkrPadlockGuard guard(table_->CursorPadlock);
    // Being both the first and the last in the table's list means that this is its only cursor.
    // The list is read under the same padlock under which CloneOn adds a cursor.
    alone = table_->FirstCursor == this && table_->LastCursor == this;
  }
  if (RootTable()->StorageKind != krStorageTemporary || !alone) return krNotSupported();
  TkrFieldsDescriptor& fields = *table_->FieldsDescriptor;
  if (fieldNo < 0 || fieldNo >= fields.FieldCount()) return krRefuse(krErrInvalidDescriptorNumber);
  const int32_t other = fields.FieldIndexByName(newName);
  // Finding the field itself under the new name is no conflict; only another field with that name
  // is.
  if (other >= 0 && other != fieldNo) return krRefuse(krErrNameNotUnique);
  return Guard([&] {
    TkrDataDictionary* dictionary = GetDictionary();
    // The dictionary is writable only for the change of the name. Both the normal path and the
    // exception path set it back to read-only.
    dictionary->MakeWritable();
    try {
      fields.Field(fieldNo)->SetName(newName);
    } catch (...) {
      dictionary->MakeReadOnly();
      throw;
    }
    dictionary->MakeReadOnly();
  });
}

// ---- Record counts -------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalGetRecordCountEx(uint8_t scope, uint32_t& count,
                                                       bool useRangeKeyCount) {
  count = 0;
  return ReadBracket(*this, [&]() -> int32_t {
    TkrBaseTransaction* transaction = Transaction();
    const bool filtered = RecordFilterActive() || KeyFilterActive();
    bool walk = false;
    if (scope == krRecordCountScopeTable || !activeIndex_) {
      // Without an index, or for the table scope, the record engine's own count is enough unless
      // the scope goes beyond the range and a filter is active. Range bounds have no effect in
      // this branch.
      walk = scope > krRecordCountScopeRange && filtered;
      if (!walk) table_->RecordEngine->RecordCount(transaction, count);
    } else if (scope >= krRecordCountScopeRange && (rangeStart_.Set || rangeEnd_.Set || filtered)) {
      // RangeKeyCount is given the two bounds but no filter, so this way counts the keys in the
      // range. The walk instead applies the filters when the scope goes beyond the range.
      if (useRangeKeyCount)
        activeIndex_->RangeKeyCount(transaction, rangeStart_.AsIndexBound(),
                                    rangeEnd_.AsIndexBound(), count, false);
      else
        walk = true;
    } else {
      count = static_cast<uint32_t>(activeIndex_->KeyCount(transaction));
    }
    if (!walk) return 0;

    // Counting by walking the view, from its end (the last record's number) or, when
    // record numbers cannot be had, record by record.
    return WalkView(scope, [&]() -> int32_t {
      path_->SetToEnd();
      int32_t code = InternalRecordGetPrior(0, nullptr);
      // Stepping back from the end and meeting the beginning at once means an empty view, and
      // count is still 0.
      if (code == krErrBof) return 0;
      if (code != 0) return code;
      int32_t recNo = 0;
      // The number of the last record equals the size of the view: if it is 250, there are 250
      // records and no further step is needed. Failure or a number of 0 leads to the full walk.
      if (InternalGetRecNo(recNo, false) == 0 && recNo > 0) {
        count = static_cast<uint32_t>(recNo);
        return 0;
      }
      return CountByWalking(count, 0, nullptr);
    });
  });
}

// Runs a walk on this very cursor and then puts back its position and filters. The range bounds
// are not touched, so they limit the walk at any scope.
template <class F>
int32_t TkrServerTableCursor::WalkView(uint8_t scope, F&& walk) {
  rtl::Owned<TkrBaseIndexPath> saved = path_->Clone();
  TkrBaseFilterEngine* recordFilter = recordFilter_;
  TkrBaseFilterEngine* keyFilter = keyFilter_;
  // Scopes up to the range count records that the filters would hide. The filters are only set
  // aside, not freed, and the pointers come back after the walk.
  if (scope <= krRecordCountScopeRange) {
    recordFilter_ = nullptr;
    keyFilter_ = nullptr;
  }
  NestingEnter();
  // Guard makes sure the restoring lines below run even if the walk throws; otherwise the cursor
  // could be left without its filters and on another record.
  const int32_t rc = Guard(walk);
  NestingLeave();
  recordFilter_ = recordFilter;
  keyFilter_ = keyFilter;
  path_->Assign(*saved);
  return rc;
}

int32_t TkrServerTableCursor::CountByWalking(uint32_t& count, uint32_t step,
                                             TkrServerTaskInfo* task) {
  path_->SetToBegin();
  uint32_t walked = 0;
  int32_t code;
  while ((code = InternalRecordGetNext(0, nullptr)) == 0) {
    ++walked;
    // The step is used only when there is a task, so callers without one may pass 0, but a task
    // needs at least 1. With a step of 100 progress is reported at 100, 200 and so on, and a true
    // answer aborts with the count reached so far.
    if (task && walked % step == 0 && task->UpdateProgress(walked, walked, code)) {
      count = walked;
      return krErrTaskAborted;
    }
  }
  count = walked;
  // Reaching the end is how a complete walk finishes. Another code is an error, and count then
  // holds the records walked before it.
  return code == krErrEof ? 0 : code;
}

int32_t TkrServerTableCursor::WalkRecordCount(uint8_t scope, uint32_t step, TkrServerTaskInfo& task,
                                              uint32_t& count) {
  count = 0;
  return ReadBracket(*this, [&] {
    // A step of 0 is raised to 1, since CountByWalking divides by it when a task is given.
    return WalkView(scope,
                    [&] { return CountByWalking(count, std::max<uint32_t>(step, 1), &task); });
  });
}

int32_t TkrServerTableCursor::GetRecordCountAsyncEx(uint8_t scope, TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  TkrServerTaskInfo* task = nullptr;
  const int32_t rc = Run([&]() -> int32_t {
    // One walking count at a time: a cursor keeps a single record-count task.
    if (recordCountTask_ && recordCountTask_->ThreadRunning()) return krRefuse(krErrReentered);
    return ReadBracket(*this, [&]() -> int32_t {
      const bool filtered = RecordFilterActive() || KeyFilterActive();
      TkrBaseTransaction* transaction = Transaction();
      uint32_t count = 0;
      bool walk = false;
      if (scope > krRecordCountScopeTable && activeIndex_) {
        // The engine's count is taken first in either case. It is the answer when no walk is
        // needed and otherwise the total given to the task.
        count = static_cast<uint32_t>(activeIndex_->KeyCount(transaction));
        walk = scope > krRecordCountScopeIndex && (rangeStart_.Set || rangeEnd_.Set || filtered);
      } else {
        table_->RecordEngine->RecordCount(transaction, count);
        walk = scope > krRecordCountScopeRange && filtered;
      }
      // The result is kept apart from the total. With 1,000 keys of which 120 pass the filter, the
      // walk below sets done to 120 while count remains 1,000.
      uint32_t done = count;
      if (walk && transaction) {
        // The view of a transaction is its thread's: counted now, on the caller's thread.
        if (const int32_t code = WalkView(scope, [&] { return CountByWalking(done, 0, nullptr); }))
          return code;
        walk = false;
      }
      if (!walk) {
        // An answer that is already known is still returned as a task, one marked finished, so the
        // caller handles both cases alike.
        task = rtl::Create<TkrServerTaskInfo>(Session(), count, TkrServerTaskInfo::NormalPriority);
        task->UpdateProgress(done, done, 0);
        task->MarkFinished();
        return 0;
      }
      // A finished walk of an earlier request stays with its caller alone.
      if (recordCountTask_)
        static_cast<TkrServerGetRecCountTaskInfo*>(recordCountTask_)->DetachCursor();
      // The walk goes over a clone in a database of its own, so that it takes no lock the
      // client's calls need and the client's calls do not move what it walks.
      TkrServerDatabase* second = nullptr;
      if (const int32_t code = ServerDatabase()->OpenTaskDatabase(true, second)) return code;
      TkrServerTableCursor* clone = nullptr;
      // The clone takes the key filters along, because the walk must see the same view as this
      // cursor. If cloning fails, the second database is closed here, as no task owns it yet.
      if (const int32_t code = CloneOn(second, krOpenReadOnly, true, clone)) {
        Guard([&] { SafeFree(second); });
        return code;
      }
      TkrServerGetRecCountTaskInfo* made = nullptr;
      try {
        made = rtl::Create<TkrServerGetRecCountTaskInfo>(scope, count, this);
      } catch (...) {
        // The clone is freed before the database it was opened in, and under Guard so that the
        // original exception is the one passed on.
        Guard([&] {
          SafeFree(clone);
          SafeFree(second);
        });
        throw;
      }
      // From here on the task holds the second database and the clone, and this method no longer
      // frees them.
      made->TakeWalk(second, clone);
      task = made;
      return 0;
    });
  });
  if (rc != 0 || !task) return rc;
  // A task that is not the walking kind was finished above and has nothing to start.
  if (task->ClassType() != TkrServerGetRecCountTaskInfo::StaticClassInfo()) {
    taskInfo = task;
    return 0;
  }
  // The walk is started only after the read bracket has been left, so this cursor's table access
  // is already released.
  const int32_t started = krStartServerTask(*this, 0, task);
  taskInfo = task;
  return started;
}

// ---- Iteration -----------------------------------------------------------------------------

namespace {

// The cursor's callbacks as the engines call them.
struct TkrIterationCallbacks {
  TkrCursorKeyCallback Key;
  TkrCursorRecordCallback Record;
  void* Data;
  bool Stopped = false;

  // Without a key callback the iteration simply goes on. A callback that returns true asks for a
  // stop, which is translated into the index engine's own code.
  static int32_t OnKey(void* object, void*, const void* key, int64_t refNr) {
    auto* self = static_cast<TkrIterationCallbacks*>(object);
    if (!self->Key) return krIterateContinue;
    if (!self->Key.Method(self->Key.Object, self->Data, key, refNr)) return krIterateContinue;
    self->Stopped = true;
    return krIterateStop;
  }
  // The index engine expects a number here, 0 to go on and 1 to stop, while the record engine's
  // callback below returns the caller's bool as it is.
  static int32_t OnIndexRecord(void* object, void*, uint8_t* record, int64_t refNr) {
    auto* self = static_cast<TkrIterationCallbacks*>(object);
    if (!self->Record) return 0;
    if (!self->Record.Method(self->Record.Object, self->Data, record, refNr)) return 0;
    self->Stopped = true;
    return 1;
  }
  static bool OnRecord(void* object, int32_t, uint8_t* record, TkrRefNr refNr) {
    auto* self = static_cast<TkrIterationCallbacks*>(object);
    if (!self->Record) return false;
    return self->Record.Method(self->Record.Object, self->Data, record,
                               static_cast<int64_t>(refNr));
  }
};

}  // namespace

void TkrServerTableCursor::IterateRecords(uint8_t* recordBuffer, bool backward,
                                          TkrCursorKeyCallback keyCallback,
                                          TkrCursorRecordCallback recordCallback, void* data) {
  // The method has no return code, so a refused access is thrown as an exception.
  if (const int32_t rc = AcquireTableAccess(false, false)) throw EkrServerEngineException(rc);
  // The release sits in a destructor because there is no Guard here: an exception from an engine
  // or a callback leaves the method directly and must still give the access back.
  struct TkrRelease {
    TkrServerTableCursor& cursor;
    ~TkrRelease() { cursor.ReleaseTableAccess(); }
  } release{*this};
  TkrBaseTransaction* transaction = Transaction();
  TkrIterationCallbacks callbacks{keyCallback, recordCallback, data};
  TkrBaseFilterEngine* records = RecordFilterActive() ? recordFilter_ : nullptr;
  // The index engine gets the address of this local pointer, so the caller's own pointer variable
  // stays unchanged.
  uint8_t* buffer = recordBuffer;
  if (activeIndex_) {
    TkrBaseFilterEngine* keys = KeyFilterActive() ? keyFilter_ : nullptr;
    const TkrIndexKeyCallback onKey{&callbacks, &TkrIterationCallbacks::OnKey};
    const TkrIndexRecordCallback onRecord{&callbacks, &TkrIterationCallbacks::OnIndexRecord};
    if (backward)
      activeIndex_->IterateBackward(transaction, path_.get(), &buffer, onKey, onRecord, nullptr,
                                    rangeStart_.AsIndexBound(), rangeEnd_.AsIndexBound(), records,
                                    keys);
    else
      activeIndex_->IterateForward(transaction, path_.get(), &buffer, onKey, onRecord, nullptr,
                                   rangeStart_.AsIndexBound(), rangeEnd_.AsIndexBound(), records,
                                   keys);
    return;
  }
  // Without an index the records come straight from the record engine. Only the record callback
  // and the record filter apply here; the key callback and the range bounds are not used.
  path_->Clear();
  TkrRefNr refNr = 0;
  const TkrRecordCallback onRecord{&callbacks, &TkrIterationCallbacks::OnRecord};
  if (backward)
    table_->RecordEngine->RecordFindLast(transaction, refNr, buffer, onRecord, 0, records);
  else
    table_->RecordEngine->RecordFindFirst(transaction, refNr, buffer, onRecord, 0, records);
  // A nonzero number is the record at which the search stopped, and the cursor is placed on it.
  // Otherwise the cursor ends up where the direction leads: at the beginning after a backward run,
  // at the end after a forward one.
  if (refNr != 0)
    path_->SetToRecord(nullptr, static_cast<int64_t>(refNr));
  else if (backward)
    path_->SetToBegin();
  else
    path_->SetToEnd();
}

}  // namespace kr
