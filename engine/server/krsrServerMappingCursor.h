// The mapping cursor: the records of another server cursor (the source, usually a table
// cursor) seen through a field mapping, so that a client reads, locates, filters and writes
// records of another layout while every operation works on the source's table.
//
// The mapping itself comes from a TkrBaseMappingHandler descendant; the mapping filter
// engine lets a filter defined on mapped records act inside the source's scans.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/dictionary/krsdFilterEngineBase.h"
#include "engine/server/krsrServerCursor.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

class TkrServerMappingCursor;

// ---- TkrBaseMappingHandler -----------------------------------------------------------------

// Which mapped field comes from which source field, and the conversion of whole records in
// both directions.
class TkrBaseMappingHandler : public TkrObject {
  RTL_CLASS(TkrBaseMappingHandler, TkrObject)
 public:
  // The dictionary of the mapped records and the table descriptor inside it the cursor
  // presents (the dictionary itself for a root table); the handler owns the dictionary.
  TkrBaseMappingHandler(rtl::Owned<TkrDataDictionary> dictionary,
                        TkrBaseTableDescriptor* tableDescriptor);

  TkrDataDictionary* Dictionary() const { return dictionary_.get(); }
  TkrBaseTableDescriptor* TableDescriptor() const { return tableDescriptor_; }
  TkrServerMappingCursor* MappingCursor() const { return mappingCursor_; }

  // ---- Virtual operations, in slot order ----

  // Stores the cursor.
  virtual void SetMappingCursor(TkrServerMappingCursor* cursor);
  // The source field feeding the mapped field.
  virtual int32_t MapFieldToSource(int32_t mappedFieldNo) = 0;
  // The mapped field fed by the source field; -1 when the source field is not mapped.
  virtual int32_t MapFieldFromSource(int32_t sourceFieldNo) = 0;
  // Writes the mapped fields into the source record (others stay as they are); 0 or an
  // engine error code.
  virtual int32_t MapRecordToSource(const void* mappedRecord, void* sourceRecord) = 0;
  // Fills the whole mapped record from the source record; 0 or an engine error code.
  virtual int32_t MapRecordFromSource(const void* sourceRecord, void* mappedRecord) = 0;

 private:
  rtl::Owned<TkrDataDictionary> dictionary_;
  TkrBaseTableDescriptor* tableDescriptor_;
  TkrServerMappingCursor* mappingCursor_ = nullptr;
};

// ---- TkrMappingFilterEngine ----------------------------------------------------------------

KR_DECLARE_EXCEPTION(EkrMappingFilterEngine, EkrBaseFilterEngineException);

// A filter on mapped records acting on source records: each source record is mapped first
// and handed to the filter, which is always the one the reference holds now (the mapping
// cursor's record filter, or a filter of one locate).
class TkrMappingFilterEngine : public TkrBaseFilterEngine {
  RTL_CLASS(TkrMappingFilterEngine, TkrBaseFilterEngine)
 public:
  TkrMappingFilterEngine(TkrServerMappingCursor* cursor, TkrBaseFilterEngine* const& filter);
  // The engine reads the filter variable for as long as it lives: a temporary (nullptr or
  // any other pointer value) would be gone after the constructor.
  TkrMappingFilterEngine(TkrServerMappingCursor* cursor, TkrBaseFilterEngine*&& filter) = delete;

  // True when the referenced filter is there and active.
  bool GetActive() const override;
  // Nil: a copy for another fields source has no mapping.
  TkrBaseFilterEngine* Clone(IkrFieldsSource* fieldsSource) const override;
  // EkrMappingFilterEngine 12289: the filter is known only by its mapped records.
  TkrBaseFilterDescriptor* CreateDescriptor() const override;
  // True without an active mapped filter; else the mapped filter's answer on the mapped
  // record (false when the record cannot be mapped).
  bool MatchRecord(const void* sourceRecord) override;
  bool FiltersLocally() const override;
  bool FiltersRemotely() const override;

 private:
  TkrServerMappingCursor* cursor_;
  TkrBaseFilterEngine* const& filter_;
  std::vector<uint8_t> buffer_;
};

// ---- TkrServerMappingCursor ----------------------------------------------------------------

class TkrServerMappingCursor : public TkrServerBaseCursor {
  RTL_CLASS(TkrServerMappingCursor, TkrServerBaseCursor)
 public:
  // Takes the handler over; the source too unless sourceShared. Made with rtl::Create, so
  // that AfterConstruction prepares the source and the mapped descriptor.
  TkrServerMappingCursor(TkrServerBaseCursor* source, TkrBaseMappingHandler* handler,
                         bool sourceShared = false);
  // Gives an unindexed source an index that keeps mapped records identifiable, prepares
  // the mapped descriptor, the buffers and the base, hooks the mapping filter engine into
  // the source's record filter and tells the handler about the cursor.
  void AfterConstruction() override;
  ~TkrServerMappingCursor() override;
  // The base's shutdown, then the handler and an owned source.
  void Shutdown() override;

  TkrServerBaseCursor* Source() const { return source_; }
  TkrBaseMappingHandler* Handler() const { return handler_.get(); }
  int32_t SourceIndexID() const { return sourceIndexID_; }
  int32_t MappedIndexID() const { return mappedIndexID_; }

  // ---- Descriptive operations ----

  TkrDataDictionary* GetDictionary() override;
  TkrBaseTableDescriptor* GetTableDescriptor() override;
  void GetTableName(std::string& name) override;
  void GetRootTableName(std::string& name) override;
  TkrIndexPathPosition GetPathPosition() override;
  // Under the cursor's padlock.
  void SetCloseRequestEvent(TkrCursorCloseRequestEvent event) override;
  // Renames a field of the mapped descriptor: 9999 for a number outside the fields,
  // 10009 for a name another field has.
  int32_t RenameField(int32_t fieldNo, const std::string& newName) override;

  // ---- Passed to the source ----

  int32_t AcquireTableAccess(bool forWrite, bool noWait) override;
  void ReleaseTableAccess() override;
  int32_t CheckWriteAllowed() override;
  int32_t InternalSetToBegin() override;
  int32_t InternalSetToCursor(TkrAbstractCursor* source) override;
  int32_t InternalSetToEnd() override;
  // The filter works on mapped records: it is wrapped in a mapping filter engine.
  int32_t InternalLocateRecord(TkrBaseFilterEngine* filter, TkrBaseFilterEngine* keyFilter,
                               bool forward) override;
  int32_t InternalGetBookmarkSize() override;
  int32_t InternalGetBookmark(void* buffer, int32_t size) override;
  int32_t InternalCompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size,
                                   int8_t& result) override;
  int32_t InternalSetToBookmark(const void* bookmark, int32_t size) override;
  int32_t InternalBookmarkAsVariant(const void* bookmark, int32_t size,
                                    rtl::Variant& value) override;
  int32_t InternalGetRecNo(int32_t& recNo, bool flag) override;
  int32_t InternalSetRecNo(int32_t recNo, bool flag) override;
  // With a record buffer the source reads into the source buffer and the mapped record is
  // made from it.
  int32_t InternalRecordGet(uint8_t lockType, void* record) override;
  int32_t InternalRecordGetNext(uint8_t lockType, void* record) override;
  int32_t InternalRecordGetPrior(uint8_t lockType, void* record) override;
  // Defaults and validations on the mapped record as the options say, then the mapped
  // fields over an empty source record, inserted by the source.
  int32_t InternalRecordInsert(uint8_t lockType, uint8_t insertOptions, void* record) override;
  // Modify defaults and validations on the mapped record, then the mapped fields over the
  // source's current record, modified by the source.
  int32_t InternalRecordModify(void* newRecord, bool releaseLock) override;
  int32_t InternalRecordDelete() override;
  int32_t InternalRecordIsLocked(uint8_t lockType, int32_t& state) override;
  int32_t InternalRecordRelease(bool all) override;
  uint32_t InternalAutoIncGet() override;
  int32_t InternalAutoIncSet(uint32_t value) override;
  void AutoIncSetUnlocked(uint32_t value) override;
  TkrIntf<IkrFieldsSource> GetKeyFieldsSource() override;
  // Accepts only the request for no index (empty name, ID -1) and changes nothing.
  int32_t InternalSwitchToIndex(const std::string& indexName, int32_t indexID,
                                bool keepPosition) override;
  // 0 when the source walks an index, else -1.
  int32_t InternalGetIndexID() override;
  int32_t InternalSetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                           bool keyIsKey, const void* key) override;
  int32_t InternalRecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsKey,
                                  const void* key, void* record, bool forward, bool first) override;
  // Nothing: there is no range.
  void InternalRangeReset() override;
  int32_t InternalRangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startKeyIsKey,
                           const void* startKey, bool startInclusive, int32_t endFieldCount,
                           int32_t endPartialLength, bool endKeyIsKey, const void* endKey,
                           bool endInclusive) override;
  int32_t InternalCompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsKey,
                              const void* key1, bool key2IsKey, const void* key2,
                              int8_t& result) override;
  int32_t InternalRecordInsertBatch(TkrCustomMemoryStream& stream) override;
  int32_t InternalRecordsCopy(TkrAbstractCursor* target, uint8_t blobMode, uint32_t blockLimit,
                              bool validate) override;
  int32_t InternalRecordsDeleteAll() override;

  // BLOBs: the source's, with the field number translated to the source's.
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
  // A BLOB of this cursor's own source is the BLOB itself: its number is answered and
  // nothing is copied.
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
  int32_t InternalTableIsLocked(uint8_t lockType, int32_t& state) override;
  int32_t InternalTableLockAcquire(uint8_t lockType) override;
  int32_t InternalTableLockRelease(uint8_t lockType, bool all) override;
  int32_t InternalCursorClone(TkrOpenMode openMode, TkrAbstractCursor*& cursor,
                              bool keepOpenMode) override;
  int32_t InternalChangePassword(const std::string& newPassword) override;
  void GetTablePassword(std::string& password) override;
  int32_t InternalGetRecordCountEx(uint8_t scope, uint32_t& count, bool useRangeKeyCount) override;
  int32_t GetRecordCountAsyncEx(uint8_t scope, TkrAbstractTaskInfo*& taskInfo) override;
  // The caller's callbacks see mapped records (in recordBuffer, else the mapped buffer).
  void IterateRecords(uint8_t* recordBuffer, bool backward, TkrCursorKeyCallback keyCallback,
                      TkrCursorRecordCallback recordCallback, void* data) override;

 private:
  // A read of the source: into the source buffer and mapped into record when one is given.
  template <class F>
  int32_t ReadMapped(void* record, F&& read);
  // Gives an unindexed source the first usable index (see AfterConstruction).
  void ChooseSourceIndex();
  // The source's active index, its key fields renumbered to mapped fields, as the mapped
  // descriptor's only index (number 0, file 0); 12289 raised when a key field is not
  // mapped or its mapped field builds a key of another length.
  void DescribeMappedIndex();
  int32_t ToSource(int32_t fieldNo);
  // A bookmark of the source carries the source's index ID, one of this cursor the mapped
  // one; the checksum follows.
  static void Retag(uint8_t* bookmark, int32_t indexID);
  // A copy of this cursor's bookmark in the source's form; 10021 when it is not one.
  int32_t ToSourceBookmark(const void* bookmark, int32_t size, std::vector<uint8_t>& image);

  TkrPadlock padlock_;
  TkrServerBaseCursor* source_;
  bool sourceShared_;
  rtl::Owned<TkrBaseMappingHandler> handler_;
  std::vector<uint8_t> sourceRecord_;
  std::vector<uint8_t> mappedRecord_;
  int32_t sourceIndexID_ = -1;
  // 0 while the source walks an index (the mapped records' own), else -1.
  int32_t mappedIndexID_ = -1;
  // The engine this cursor hooked into the source's record filter (owned by that list).
  TkrBaseFilterEngine* sourceHook_ = nullptr;
};

}  // namespace kr
