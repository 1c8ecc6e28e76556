// The server cursor base and the key-fields source.
#include "engine/server/krsrServerCursor.h"

#include "engine/server/krsrServerDatabase.h"

namespace kr {

TkrServerBaseCursor::TkrServerBaseCursor(TkrServerDatabase* database, uint32_t timeout,
                                         TkrOpenMode openMode)
    : TkrAbstractCursor(database, timeout),
      transContext_(database->ServerTransContext()),
      openMode_(openMode) {}

TkrServerDatabase* TkrServerBaseCursor::ServerDatabase() const {
  return static_cast<TkrServerDatabase*>(Database());
}

TkrServerTransaction* TkrServerBaseCursor::Transaction() const {
  return transContext_ ? transContext_->CurrentTransaction() : nullptr;
}

void TkrServerBaseCursor::AfterConstruction() {
  TkrAbstractCursor::AfterConstruction();
}

void TkrServerBaseCursor::BeforeDestruction() {
  TkrAbstractCursor::BeforeDestruction();
}

void TkrServerBaseCursor::Shutdown() {
  TkrAbstractCursor::Shutdown();
}



void TkrServerBaseCursor::ForceNestedTransactions() {}

int32_t TkrServerBaseCursor::SetToBegin() {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::SetToCursor(TkrAbstractCursor*) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::SetToEnd() {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::LocateRecord(TkrBaseFilterDescriptor*, TkrBaseFilterDescriptor*,
                                          bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::GetBookmark(void*, int32_t) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::CompareBookmarks(const void*, const void*, int32_t, int8_t&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::SetToBookmark(const void*, int32_t) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::BookmarkAsVariant(const void*, int32_t, rtl::Variant&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::IsSequenced() {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::GetRecNo(int32_t&, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::SetRecNo(int32_t, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordGet(uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordGetNext(uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordGetPrior(uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordInsert(uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordModify(void*, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordDelete(void*) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordIsLocked(uint8_t, bool&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordRelease(bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::AutoIncGet(uint32_t&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::AutoIncSet(uint32_t) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::FilterAdd(TkrBaseFilterDescriptor*, TkrFilterHandle&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::SetFilterTimeout(uint32_t) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::FilterActivate(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::FilterDeactivate(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::FilterRemove(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::SwitchToIndex(const std::string&, int32_t, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::GetIndexID(int32_t&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::SetToKey(uint8_t, int32_t, int32_t, bool, const void*) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordGetForKey(int32_t, int32_t, bool, const void*, void*, bool,
                                             bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RangeReset() {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RangeSet(int32_t, int32_t, bool, const void*, bool, int32_t, int32_t,
                                      bool, const void*, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::CompareKeys(int32_t, int32_t, bool, const void*, bool, const void*,
                                         int8_t&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::KeyFilterAdd(TkrBaseFilterDescriptor*, TkrFilterHandle&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::KeyFilterActivate(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::KeyFilterDeactivate(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::KeyFilterRemove(TkrFilterHandle) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordGetBatchEx(uint32_t, TkrRecordGetBatchExOptions,
                                              TkrMemoryStream&, int32_t, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordInsertBatch(TkrCustomMemoryStream&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordsCopy(TkrAbstractCursor*, uint8_t, uint32_t) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordsCopyEx(TkrAbstractCursor*, uint8_t, uint32_t, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::RecordsDeleteAll() {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::BlobCreate(int32_t, int64_t&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::FileBlobCreate(int32_t, const std::string&, int64_t&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::BlobDelete(int32_t, int64_t) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::BlobFree(int32_t, int64_t) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::BlobRead(int32_t, uint32_t, int64_t, uint32_t, rtl::TStream&, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::BlobWrite(int32_t, uint32_t, int64_t, uint32_t, const void*) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::BlobTruncate(int32_t, uint32_t, int64_t) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::BlobGetLength(int32_t, uint32_t&, int64_t, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::BlobIsCached(int32_t, bool&, int64_t) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::StreamGetNames(rtl::TStringList&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::StreamWrite(const std::string&, rtl::TStream&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::StreamRead(const std::string&, rtl::TStream&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::StreamDelete(const std::string&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::TableIsLocked(uint8_t, bool&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::TableLockAcquire(uint8_t) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::TableLockRelease(uint8_t, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::CursorClone(TkrOpenMode, TkrAbstractCursor*&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::ChangePassword(const std::string&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::GetRecordCount(uint32_t&, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::GetRecordCountAsync(TkrAbstractTaskInfo*&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::GetRecordCountEx(uint8_t, uint32_t&, bool) {
  return krNotSupported();
}

void TkrServerBaseCursor::OptionChanged(const std::string&, const std::string&) {}

void TkrServerBaseCursor::SetCloseRequestEvent(TkrCursorCloseRequestEvent) {}

int32_t TkrServerBaseCursor::RenameField(int32_t, const std::string&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::CheckWriteAllowed() {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::InternalKeyFilterAdd(TkrBaseFilterDescriptor*, TkrFilterHandle&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::Reserved() {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::LockErrorReport(int32_t) {
  return krNotSupported();
}

void TkrServerBaseCursor::ArmFilterDeadline() {}

int32_t TkrServerBaseCursor::FilterDeadlineExpired() const {
  return krNotSupported();
}




void TkrServerBaseCursor::AddToFilterList(TkrBaseFilterEngine*&, TkrBaseFilterEngine*) {}

int32_t TkrServerBaseCursor::FilterListActivate(TkrBaseFilterEngine*, TkrFilterHandle, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::FilterListRemove(TkrBaseFilterEngine*&, TkrFilterHandle) {
  return krNotSupported();
}

void TkrServerBaseCursor::FreeFilterList(TkrBaseFilterEngine*&) {}

uint32_t TkrServerBaseCursor::AppendBatchBlobs(TkrMemoryStream&, int64_t) {
  return 0;
}

bool TkrKeyFieldsSource::GetFieldInfo(int32_t, std::string_view, const void*, uint16_t&, uint16_t&,
                                      bool&, const void*&) const {
  return false;
}

void TkrKeyFieldsSource::GetFieldValue(const void*, int32_t, rtl::Variant&) const {}

bool TkrKeyFieldsSource::IsCursorSource() const {
  return false;
}

int32_t TkrKeyFieldsSource::FieldIndexByName(std::string_view) const {
  return krNotSupported();
}

int32_t TkrKeyFieldsSource::FieldCount() const {
  return krNotSupported();
}

IkrFieldDescription* TkrKeyFieldsSource::GetFieldDescription(int32_t) const {
  return {};
}

void* TkrKeyFieldsSource::SourceCursor() const {
  return {};
}

int32_t TkrKeyFieldsSource::KeyDataOffset() const {
  return krNotSupported();
}

const IkrFieldsSource& TkrKeyFieldsSource::Keys() const {
  return *owner_->ActiveIndex()->KeyEngine;
}

}  // namespace kr
