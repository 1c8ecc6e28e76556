// The table cursor's record writes: insert, batch insert, modify, delete, delete-all,
// record copy and the auto-increment operations.
#include "engine/server/krsrServerCursor.h"

namespace kr {

int32_t TkrServerTableCursor::InternalRecordInsert(uint8_t, uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalRecordModify(void*, bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalRecordDelete() {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalRecordInsertBatch(TkrCustomMemoryStream&) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalRecordsCopy(TkrAbstractCursor*, uint8_t, uint32_t, bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalRecordsDeleteAll() {
  return krNotSupported();
}

uint32_t TkrServerTableCursor::InternalAutoIncGet() {
  return table_->AutoIncEngine ? table_->AutoIncEngine->AutoIncGet(Transaction()) : 0;
}

int32_t TkrServerTableCursor::InternalAutoIncSet(uint32_t) {
  return krNotSupported();
}

void TkrServerTableCursor::AutoIncSetUnlocked(uint32_t) {}

int32_t TkrServerTableCursor::NotifyExtenders(TkrExtenderAction action, bool before,
                                              TkrExtenderArgs args) {
  return TkrServerBaseCursor::NotifyExtenders(action, before, args);
}

TkrLockResult TkrServerTableCursor::AcquireIntentLock(bool) {
  return lrGrantedNew;
}

void TkrServerTableCursor::ReleaseIntentLock(TkrLockResult) {}

}  // namespace kr
