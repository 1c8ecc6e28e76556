// The table cursor: construction, table access, reading, keys, ranges and filters.
#include "engine/server/krsrServerCursor.h"

#include "engine/server/krsrServerDatabase.h"

namespace kr {

TkrServerTableCursor::TkrServerTableCursor(TkrServerDatabase* database, TkrServerBaseTable* table,
                                           uint32_t timeout, TkrOpenMode openMode,
                                           TkrShareMode shareMode, bool useCachingBlobHandler)
    : TkrServerBaseCursor(database, timeout, openMode),
      table_(table),
      shareMode_(shareMode),
      privateLockID_(0),
      useCachingBlobHandler_(useCachingBlobHandler) {}

TkrServerTableCursor::~TkrServerTableCursor() = default;

void TkrServerTableCursor::AfterConstruction() {
  TkrServerBaseCursor::AfterConstruction();
}

void TkrServerTableCursor::BeforeDestruction() {
  TkrServerBaseCursor::BeforeDestruction();
}

void TkrServerTableCursor::Shutdown() {
  TkrServerBaseCursor::Shutdown();
}

TkrServerTableCursor* TkrServerTableCursor::CreateTemporary(TkrServerDatabase*, TkrDataDictionary*,
                                                            uint32_t) {
  return {};
}

TkrDataDictionary* TkrServerTableCursor::GetDictionary() {
  return {};
}

TkrBaseTableDescriptor* TkrServerTableCursor::GetTableDescriptor() {
  return {};
}

void TkrServerTableCursor::GetTableName(std::string&) {}

void TkrServerTableCursor::GetRootTableName(std::string&) {}

TkrIndexPathPosition TkrServerTableCursor::GetPathPosition() {
  return {};
}

void TkrServerTableCursor::SetCloseRequestEvent(TkrCursorCloseRequestEvent) {}

int32_t TkrServerTableCursor::DoOptionGetInherited(const std::string&, std::string&) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::DoOptionsGetInherited(rtl::TStringList&) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::AcquireTableAccess(bool, bool) {
  return krNotSupported();
}

void TkrServerTableCursor::ReleaseTableAccess() {}

int32_t TkrServerTableCursor::CheckWriteAllowed() {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalSetToBegin() {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalSetToCursor(TkrAbstractCursor*) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalSetToEnd() {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalLocateRecord(TkrBaseFilterEngine*, TkrBaseFilterEngine*,
                                                   bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalGetBookmarkSize() {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalGetBookmark(void*, int32_t) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalCompareBookmarks(const void*, const void*, int32_t, int8_t&) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalSetToBookmark(const void*, int32_t) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalBookmarkAsVariant(const void*, int32_t, rtl::Variant&) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalGetRecNo(int32_t&, bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalSetRecNo(int32_t, bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalRecordGet(uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalRecordGetNext(uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalRecordGetPrior(uint8_t, void*) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalSwitchToIndex(const std::string&, int32_t, bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalGetIndexID() {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalSetToKey(uint8_t, int32_t, int32_t, bool, const void*) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalRecordGetForKey(int32_t, int32_t, bool, const void*, void*,
                                                      bool, bool) {
  return krNotSupported();
}

void TkrServerTableCursor::InternalRangeReset() {}

int32_t TkrServerTableCursor::InternalRangeSet(int32_t, int32_t, bool, const void*, bool, int32_t,
                                               int32_t, bool, const void*, bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::InternalCompareKeys(int32_t, int32_t, bool, const void*, bool,
                                                  const void*, int8_t&) {
  return krNotSupported();
}

TkrIntf<IkrFieldsSource> TkrServerTableCursor::GetKeyFieldsSource() {
  return {};
}

int32_t TkrServerTableCursor::AddIndex(TkrIndexDescriptor*, bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::DropIndex(const std::string&, int32_t) {
  return krNotSupported();
}

TkrRangePosition TkrServerTableCursor::KeyRangePosition(const void*) const {
  return {};
}

bool TkrServerTableCursor::RecordPassesKeyFilters(TkrServerTableCursor*, const void*, int64_t) {
  return false;
}

int32_t TkrServerTableCursor::RecordVisible(const void*, int64_t) {
  return krNotSupported();
}

void TkrServerTableCursor::ClampPathToRange() {}

void TkrServerTableCursor::RequestClose() {}

void TkrServerTableCursor::FreeCursor() {}

rtl::TObject* TkrServerTableCursor::LockSession() const {
  return {};
}

uint8_t* TkrServerTableCursor::ReadTarget(void*, bool) const {
  return {};
}

int32_t TkrServerTableCursor::RecordGetStep(uint8_t, void*, bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::LockRecord(int64_t, int32_t, TkrLockResult&) {
  return krNotSupported();
}

void TkrServerTableCursor::NotifyRecordRead(uint8_t, void*, int64_t) {}

int32_t TkrServerTableCursor::LoadSearchKey(void*, bool, const void*) {
  return krNotSupported();
}

void TkrServerTableCursor::FreeKeyBuffers() {}

void TkrServerTableCursor::DetachFromTable() {}

}  // namespace kr
