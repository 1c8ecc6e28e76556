// The client's dataset: a dataset of the visual class library that reads and writes the
// records of one server cursor (TkrAbstractCursor). It never opens a cursor itself; its
// descendants do (TkrTable opens a table, TkrStatementDataSet runs a statement) through
// OpenServerCursor.
//
// Binding: a dataset belongs to a session and a database (or an alias name that names an
// implicit database of the session). Its cursor component (TkrCursor) brings it into the
// state model of the data-access components: opening the dataset activates the cursor
// component, which brings the database, its transaction context, the session and the engine
// up first; a database or session that goes down closes its datasets through the cursor
// component.
//
// Record buffers: every buffer handed to the framework holds, in order,
//   the record image          RecordLength bytes (the engine's record: values, null bitmap)
//   the bookmark              BookmarkSize bytes (24 + the key length of the active index)
//   the calculated fields     CalcFieldsSize bytes (per field one flag byte, then the value)
//   the record info           5 bytes: a 32-bit word and the bookmark flag
// and comes from a pool of equal-size blocks, so scrolling allocates nothing. A record read
// keeps its bookmark unsealed when the cursor gives it so (the word's low bit set): the
// checksum is written when the bookmark is first handed out or used, so that a walk that
// takes no bookmark computes none.
//
// Order: FlipOrder mirrors the dataset without touching the server's index (first and
// last, next and prior, record numbers, bookmark comparison and block reads).
//
// Block reads: with a block read size the dataset is unidirectional and reads records in
// batches of about that many bytes (RecordGetBatchEx), serving values from the batch.
//
// A dataset serves one thread at a time and takes no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client/krdb.h"
#include "engine/client/krdbBase.h"
#include "engine/client/krdbConversion.h"
#include "engine/dictionary/krsdDefaultValueEngine.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterDescriptorBase.h"
#include "engine/dictionary/krsdValidationEngine.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/foundation/krllFieldTypes.h"
#include "engine/foundation/krllStreams.h"
#include "platform/db/DataSet.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrDataset;
class TkrBaseBlobStream;
class TkrFailedBatch;
class TkrDataDictionary;
class TkrBaseTableDescriptor;

// ---- Options ---------------------------------------------------------------------------

enum TkrDataSetOption : uint8_t { dsoOptimisticLocks, dsoAddKeyAsVariantField, dsoRecNoSupport };
using TkrDataSetOptions = rtl::TEnumSet<TkrDataSetOption>;

// ftSimple: the filter text is a filter expression of the framework; ftSqlWhere: an SQL
// condition.
enum TkrFilterType : uint8_t { ftSimple, ftSqlWhere };

// (Sender, var Cancel).
using TkrServerFilterTimeoutEvent = rtl::TEvent<TkrDataset*, bool&>;

// Texts the dataset raises without an engine code.
inline constexpr const char* krSDataSetCannotOpenDatabase = "DataSet cannot open its database";
inline constexpr const char* krSBlobStreamsOpen =
    "All BLOB streams must be freed before executing this operation";

// ---- TkrCursor -------------------------------------------------------------------------

// The cursor component of a dataset: it has no owner; the dataset makes it and frees it.
// Its name is the dataset's followed by "_Cursor". Activating it activates its database
// (and through it the transaction context, session and engine); stopping it closes the
// dataset.
class TkrCursor : public TkrDataAccessStateComponent, public IkrDatasetCursor {
  KR_COMPONENT_CLASS(TkrCursor, TkrDataAccessStateComponent)
 public:
  explicit TkrCursor(TkrDataset* dataset);
  // Unlinks the database.
  void BeforeDestruction() override;

  TkrDataset* DatasetOf() const { return dataset_; }
  TkrDatabase* Database() const { return database_; }
  // Nothing for the same database; the component must be inactive; linked both ways.
  void SetDatabase(TkrDatabase* database);
  // "DataSet cannot open its database" without a database.
  void CheckDatabase() const;
  // The dataset's CheckDatasetInactive, then the inherited check.
  void CheckInactive() override;

  // ---- IkrDatasetCursor ----
  TkrCursor* Cursor() override { return this; }
  TkrDataset* Dataset() override { return dataset_; }
  TDatasetKind DatasetKind() const override;
  void DatasetTimeoutChanged() override;
  void ReleaseServerStatement() override;

  // The component needs its database active.
  bool DependsOn(const TkrComponent* c) const override;
  // A database that goes takes the component down and is forgotten.
  void DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                              void* data) override;

 protected:
  // The dataset's ResolveAliasDatabase, CheckDatabase, then the inherited step.
  void DoActivate() override;
  // The inherited step, then the dataset's CloseFromOwner.
  void DoStop() override;

 private:
  TkrDataset* dataset_;              // back link; owns this component
  TkrDatabase* database_ = nullptr;  // not owned; linked both ways
};
// The cursor component's class: its maker.
using TkrCursorClass = TkrCursor* (*)(TkrDataset* dataset);

// ---- TkrDataset ------------------------------------------------------------------------

class TkrDataset : public vcl::TDataSet {
  RTL_CLASS_META(TkrDataset, vcl::TDataSet, rtl::TComponentClassInfo)
 public:
  // The offsets of the record info behind the calculated fields.
  static constexpr int32_t kRecInfoWordSize = 4;
  static constexpr int32_t kRecInfoSize = 5;
  // The bit of the record info word set while the buffer's bookmark is unsealed.
  static constexpr uint32_t kRecInfoUnsealedBookmark = 1;
  // Default property values.
  static constexpr uint32_t kDefaultFilterTimeout = 500;
  static constexpr TkrRecordGetBatchExOptions kDefaultBlockReadOptions =
      krBatchOption(gboBlobs) | krBatchOption(gboBookmarks);

  explicit TkrDataset(rtl::TComponent* owner);
  ~TkrDataset() override;
  // Makes the cursor component, then AssignDefaultSessionAndDatabase unless loading.
  void AfterConstruction() override;
  // Closes the dataset and frees the cursor component.
  void BeforeDestruction() override;

  // ---- Error raising (the class of GetDatabaseErrorClass, the dataset as component) ----
  void Check(int32_t code) const;
  [[noreturn]] void RaiseError(int32_t code) const;
  [[noreturn]] void RaiseErrorMsgFmt(int32_t code, std::string_view fmt,
                                     rtl::ArrayOfConst args) const;
  [[noreturn]] void RaiseErrorRes(std::string_view res) const;
  [[noreturn]] void RaiseErrorResFmt(std::string_view res, rtl::ArrayOfConst args) const;
  // With the field as component.
  void CheckField(vcl::TField* field, int32_t code) const;

  // ---- Binding ----
  // When the cursor component's database belongs to another session, that session first.
  TkrBaseSession* GetSession();
  void SetSession(TkrBaseSession* session);
  TkrDatabase* GetDatabase();
  const std::string& AliasName() const { return aliasName_; }
  void SetAliasName(const std::string& value);
  // With an alias name and a session, binds the session's implicit database for the name
  // unless the bound database carries it.
  void ResolveAliasDatabase();
  TkrCursor* CursorComponent() const { return cursor_.get(); }
  TkrAbstractCursor* ServerCursor() const { return serverCursor_; }
  TkrDataDictionary* Dictionary() const { return dictionary_; }
  TkrBaseTableDescriptor* TableDescriptor() const { return tableDescriptor_; }
  TkrFieldsDescriptor* FieldsDescriptor() const { return fieldsDescriptor_; }
  int32_t RecordLength() const { return recordLength_; }

  // ---- Timeouts ----
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t value);
  // Own Timeout when 0 or more; else the database's, else the session's, else 10 000.
  int32_t GetEffectiveTimeout();
  // Pushes the effective timeout to an open server cursor.
  void TimeoutChanged();

  // ---- Properties ----
  bool ActiveRuntime() const { return activeRuntime_; }
  void SetActiveRuntime(bool value);
  bool ActiveDesigntime() const { return activeDesigntime_; }
  void SetActiveDesigntime(bool value);
  TkrDataSetOptions Options() const { return options_; }
  // dsoOptimisticLocks only outside editing ("DataSet in editing mode"),
  // dsoAddKeyAsVariantField only while closed.
  void SetOptions(TkrDataSetOptions value);
  bool FilterResync() const { return filterResync_; }
  void SetFilterResync(bool value) { filterResync_ = value; }
  TkrFilterType FilterType() const { return filterType_; }
  void SetFilterType(TkrFilterType value);
  uint32_t FilterTimeout() const { return filterTimeout_; }
  void SetFilterTimeout(uint32_t value);
  TkrServerFilterTimeoutEvent OnServerFilterTimeout;
  TkrRecordGetBatchExOptions BlockReadOptions() const { return blockReadOptions_; }
  void SetBlockReadOptions(TkrRecordGetBatchExOptions value) { blockReadOptions_ = value; }
  bool FlipOrder() const { return flipOrder_; }
  void SetFlipOrder(bool value);
  bool WriteOnly() const { return writeOnly_; }
  // "%5.4f %s": the engine version and its build text; setting it does nothing.
  std::string GetVersion() const;
  void SetVersion(const std::string&) {}
  bool ReadsSuppressed() const { return readsSuppressed_; }
  bool RecRevPresent() const { return recRevPresent_; }
  TkrDefaultValueHandler* DefaultValueHandler() const { return defaultValueHandler_.get(); }
  TkrValidationsHandler* ValidationsHandler() const { return validationsHandler_.get(); }
  // The bound BLOB fields (while open).
  const std::vector<vcl::TBlobField*>& BlobFields() const { return blobFields_; }

  // ---- The framework's dataset ----
  void SetActive(bool value) override;
  void SetName(const std::string& name) override;
  bool IsSequenced() const override;
  void SetRecNo(int value) override;
  bool BookmarkValid(vcl::TBookmark bookmark) override;
  int CompareBookmarks(vcl::TBookmark bookmark1, vcl::TBookmark bookmark2) override;
  bool GetCurrentRecord(vcl::TRecordBuffer buffer) override;
  // The current record as the last move read it, without reading it again: its record
  // image (RecordLength bytes), or null while browsing shows no current record.
  const uint8_t* CurrentRecordImage() const;
  void SetBlockReadSize(int value) override;
  void DataEvent(vcl::TDataEvent event, intptr_t info) override;
  vcl::TFieldClass GetFieldClass(vcl::TFieldType fieldType) const override;
  void DataConvert(vcl::TField* field, const void* source, void* dest, bool toNative) override;
  // In the block-read state the bookmark of the current block record (12289 without
  // gboBookmarks).
  vcl::TBookmarkStr GetBookmarkStr() const override;
  // Moves to the record of another dataset of the same session.
  virtual void GotoCurrent(TkrDataset* dataset);
  // Whether the dataset exists: open here; TkrTable asks its database.
  virtual bool GetExists();
  bool Exists() { return GetExists(); }

  // Raises "All BLOB streams must be freed before executing this operation" while a BLOB
  // stream of the dataset is open.
  void CheckNoBlobStreams() const;

  // ---- Field values, editing, filters and search ----
  bool GetFieldData(vcl::TField* field, void* buffer) override;
  int GetFieldTextView(vcl::TField* field, std::string_view& text) override;
  using vcl::TDataSet::GetFieldData;
  void SetFieldData(vcl::TField* field, const void* buffer) override;
  using vcl::TDataSet::SetFieldData;
  // While batch appending, PostToBatch; else the framework's post.
  void Post() override;
  void SetFilterText(const std::string& value) override;
  void SetFiltered(bool value) override;
  void SetFilterOptions(vcl::TFilterOptions value) override;
  void SetOnFilterRecord(const vcl::TFilterRecordEvent& value) override;
  // Stores type, text and options; an open dataset rebuilds its text filter.
  void SetFilterAll(TkrFilterType type, const std::string& text, vcl::TFilterOptions options);
  bool Locate(std::string_view keyFields, const rtl::Variant& keyValues,
              vcl::TLocateOptions options) override;
  rtl::Variant Lookup(std::string_view keyFields, const rtl::Variant& keyValues,
                      std::string_view resultFields) override;
  bool FindRecord(bool restart, bool goForward) override;
  // The server filter's callback: userData names the dataset; record is the candidate.
  static bool FilterRecordCallback(uint32_t userData, const void* record);
  // The bookmark of the current record as a variant (Unassigned without one).
  virtual void GetKeyAsVariant(rtl::Variant& value);
  // Replaces the server's text filter by one for the text (none for an empty text).
  void SetTextFilter(const std::string& text, vcl::TFilterOptions options);
  // Replaces the server's callback filter (none for an empty callback).
  void SetCallbackFilter(const vcl::TFilterRecordEvent& callback);
  // A filter descriptor comparing the fields with the values (the caller frees it).
  TkrBaseFilterDescriptor* BuildLocateFilter(const std::vector<vcl::TField*>& fields,
                                             const rtl::Variant& values,
                                             vcl::TLocateOptions options);
  // Repeats: repositions the cursor and runs the method; a database error asks the error
  // event (fail re-raises, abort aborts silently, retry repeats).
  void PostWithRetry(const vcl::TDataSetErrorEvent& errorEvent, void (TkrDataset::*method)());

  // ---- Batch append ----
  void BeginBatchAppend(int32_t batchSize);
  void EndBatchAppend();
  void PostToBatch();
  void FlushBatch();
  int32_t BatchLevel() const { return batchLevel_; }
  // The records of the batches the server refused, kept until the caller retries or drops
  // them (krdbBatchAppend.h); null when no batch was refused.
  TkrFailedBatch* FailedBatch() const { return failedBatch_.get(); }
  void ClearFailedBatch() { failedBatch_.reset(); }

  // ---- BLOBs ----
  std::unique_ptr<rtl::TStream> CreateBlobStream(vcl::TField* field,
                                                 vcl::TBlobStreamMode mode) override;
  // A server BLOB's bytes and length in one pass (TkrBlobStream::ReadWhole).
  bool ReadWholeBlob(rtl::TStream& stream, std::string& bytes) override;
  void CloseBlob(vcl::TField* field) override;
  void GetBlobNumber(vcl::TRecordBuffer buffer, vcl::TField* field, int64_t& blobNr, bool& isNull);
  void SetBlobNumber(vcl::TRecordBuffer buffer, vcl::TField* field, int64_t blobNr);
  int32_t EnsureBlob(vcl::TRecordBuffer buffer, vcl::TField* field, int64_t& blobNr);
  int32_t FreeBlobIfUnstored(vcl::TRecordBuffer buffer, vcl::TField* field);
  int32_t TruncateBlob(vcl::TRecordBuffer buffer, vcl::TField* field, uint32_t newLength);

  // ---- Provider interface ----
  virtual void PSStartTransaction();
  virtual void PSEndTransaction(bool commit);
  virtual bool PSInTransaction();
  // Runs the statement in a query of the dataset's database; "?" become ":P1", ":P2" ...
  virtual int PSExecuteStatement(const std::string& sql, const std::vector<rtl::Variant>& params);
  virtual std::string PSGetQuoteChar() const { return "\""; }
  virtual bool PSIsSQLBased() const { return true; }
  virtual bool PSIsSQLSupported() const { return true; }
  virtual void PSReset();
  // An EkrDatabaseError as an update error (with its engine code and the previous code);
  // others as the framework does.
  virtual std::unique_ptr<rtl::Exception> PSGetUpdateException(const rtl::Exception& e,
                                                               const rtl::Exception* prev);
  // Replaces each "?" by ":P" and its running number from 1.
  static std::string ConvertProviderParams(const std::string& sql);

  // ---- Block read ----
  // Frees the block, zeroes the counters; in the block-read state reads the first block.
  void ResetBlockRead();
  // The block-read state's next record.
  void BlockReadNext() override;
  // The current block record's image and bookmark (null when none).
  const uint8_t* BlockRecord() const;
  const uint8_t* BlockBookmark() const;
  // The block stream; null outside the block-read state.
  TkrMemoryStream* BlockStream() const { return blockStream_.get(); }

  // ---- Virtual operations, in slot order ----
  virtual void SetDatabase(TkrDatabase* database);
  virtual void AssignDefaultSessionAndDatabase();
  virtual void PostKeepLock();
  virtual void PostToServer(bool keepLock);
  virtual TkrCursorClass GetCursorClass() const;
  virtual TkrDatabaseErrorClass GetDatabaseErrorClass() const;
  // Must set the server cursor, the dictionary and both descriptors, or raise.
  virtual void OpenServerCursor() = 0;
  virtual void ReleaseServerCursor();
  virtual void CloseFromOwner();
  virtual void CheckDatasetInactive();
  virtual void CreateFieldHandlers();
  virtual void FreeFieldHandlers();
  virtual void CalcBookmarkSize();
  virtual void CalcRecordLayout();
  virtual void BindFieldsAndBlobs(bool binding);
  virtual void CollectBlobFields(bool binding);
  virtual void AllocKeyBuffers() {}
  virtual void FreeKeyBuffers() {}
  // The active record buffer for the state; false when there is none.
  virtual bool GetActiveRecBuf(vcl::TRecordBuffer& buffer);
  // GetActiveRecBuf's record in a state other than browsing.
  [[gnu::noinline]] vcl::TRecordBuffer StateRecBuf();
  virtual vcl::TRecordBuffer GetKeyRecBuf() { return nullptr; }
  virtual void ActivateFilters();
  virtual void DeactivateFilters();
  virtual bool DoServerFilterTimeout();
  virtual const TkrBaseFilterDescriptor::MetaClass* GetSimpleFilterDescriptorClass() const;
  virtual const TkrBaseFilterDescriptor::MetaClass* GetSqlFilterDescriptorClass() const;
  virtual void CursorReleased() {}
  virtual bool LocateOnServer(std::string_view keyFields, const rtl::Variant& keyValues,
                              bool locate, vcl::TLocateOptions options);
  virtual vcl::TFieldDefClass GetFieldDefClass() const;
  virtual void AdjustFieldDef(vcl::TFieldDef* fieldDef, const TkrFieldDescriptor& field);
  virtual void SetTableLock(uint8_t lockType, bool acquire);
  virtual void ApplyMasterLink() {}
  virtual void PostKeepEditing();
  // (GetKeyAsVariant: above.)
  // A statement dataset frees its server statement (its database stops); nothing here.
  virtual void ReleaseStatement() {}

 protected:
  friend class TkrCursor;
  friend class TkrBaseBlobStream;
  friend class TkrBlobStream;
  friend class TkrBlockModeBlobStream;
  friend class TkrBatchAppendBlobStream;
  friend class TkrMemoBlobStream;

  // ---- Record source ----
  vcl::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(vcl::TRecordBuffer& buffer) override;
  vcl::TGetResult GetRecord(vcl::TRecordBuffer buffer, vcl::TGetMode getMode,
                            bool doCheck) override;
  uint16_t GetRecordSize() override;
  void GetBookmarkData(vcl::TRecordBuffer buffer, void* data) override;
  void SetBookmarkData(vcl::TRecordBuffer buffer, const void* data) override;
  vcl::TBookmarkFlag GetBookmarkFlag(vcl::TRecordBuffer buffer) override;
  void SetBookmarkFlag(vcl::TRecordBuffer buffer, vcl::TBookmarkFlag value) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override;
  void InternalInitFieldDefs() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalGotoBookmark(vcl::TBookmark bookmark) override;
  void InternalSetToRecord(vcl::TRecordBuffer buffer) override;
  void InternalInitRecord(vcl::TRecordBuffer buffer) override;
  void InternalAddRecord(const void* buffer, bool append) override;
  void InternalDelete() override;
  void InternalPost() override;
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalHandleException() override;
  bool GetCanModify() const override { return false; }
  int GetRecordCount() const override;
  int GetRecNo() const override;
  void ClearCalcFields(vcl::TRecordBuffer buffer) override;
  void RefreshInternalCalcFields(vcl::TRecordBuffer) override {}

  // ---- Opening and closing ----
  void OpenCursor(bool infoQuery = false) override;
  void CloseCursor() override;
  void Loaded() override;
  void CreateFields() override;
  // Persistent fields: a string field takes its definition's size and is handed to the
  // mapper of its definition's field number.
  void BindPersistentFields();
  void DoAfterOpen() override;
  void Notification(rtl::TComponent* component, rtl::TOperation operation) override;

  // ---- Events: each checks that no BLOB stream is open ----
  void DoBeforeCancel() override;
  void DoBeforeClose() override;
  void DoBeforeDelete() override;
  void DoBeforeEdit() override;
  void DoBeforeInsert() override;
  void DoBeforePost() override;
  void DoBeforeRefresh() override;
  void DoBeforeScroll() override;
  void DoAfterScroll() override;

  // ---- Reading ----
  // RecordGetNext or RecordGetPrior, repeated while the server filter times out and
  // OnServerFilterTimeout does not cancel; 8706 (8705) at once while reads are suppressed.
  int32_t GetNextRecord(uint8_t lockType, vcl::TRecordBuffer buffer);
  int32_t GetPriorRecord(uint8_t lockType, vcl::TRecordBuffer buffer);
  using vcl::TDataSet::GetNextRecord;
  using vcl::TDataSet::GetPriorRecord;
  // Reads are suppressed (WriteOnly, or a block read is being prepared).
  void SetReadsSuppressed(bool value) { readsSuppressed_ = value; }
  void SetWriteOnlyField(bool value) { writeOnly_ = value; }
  // Sets the server cursor and what describes its records (by OpenServerCursor).
  void SetServerCursor(TkrAbstractCursor* cursor);
  // The record layout pieces of a buffer.
  vcl::TRecordBuffer BookmarkArea(vcl::TRecordBuffer buffer) const {
    return buffer + bookmarkOffset_;
  }
  vcl::TRecordBuffer CalcFieldsArea(vcl::TRecordBuffer buffer) const {
    return buffer + calcFieldsOffset_;
  }
  vcl::TRecordBuffer RecInfoArea(vcl::TRecordBuffer buffer) const {
    return buffer + recInfoOffset_;
  }
  // The buffer's bookmark, sealed first when the read left it unsealed.
  vcl::TRecordBuffer SealedBookmarkArea(vcl::TRecordBuffer buffer) const;
  int32_t RecordBufferSize() const { return recordBufferSize_; }
  int32_t BuffersHandedOut() const { return buffersOut_; }
  // The kind the cursor component reports to its database.
  IkrDatasetCursor::TDatasetKind DatasetKind() const { return datasetKind_; }
  void SetDatasetKind(IkrDatasetCursor::TDatasetKind kind) { datasetKind_ = kind; }
  // Whether a block read is going on (block read size above 0 while open).
  bool InBlockRead() const { return State() == vcl::dsBlockRead; }
  // The old record copy while editing.
  const uint8_t* OldRecord() const { return oldRecord_.empty() ? nullptr : oldRecord_.data(); }
  // The filter record the server's callback looks at.
  const void* FilterRecordBuffer() const { return filterRecord_; }

  // ---- Field handlers (by field number: index 0 unused) ----
  struct TFieldHandler {
    TkrVclFieldConverter Get;  // engine value to field buffer
    TkrVclFieldConverter Set;  // field buffer to engine value
    int32_t Offset = 0;
    TkrBaseVclFieldMapper* Mapper = nullptr;  // owned by mappers_, or null
    // The field's bit in the record's null map.
    int32_t NullByte = 0;
    uint8_t NullBit = 0;
    // A short-string field whose Get copies the stored text as it is: its units (the text
    // is read in place, GetFieldTextView); else -1.
    int32_t PlainTextUnits = -1;
  };
  const TFieldHandler* FieldHandler(int32_t fieldNo) const {
    if (fieldNo < 1 || fieldNo >= static_cast<int32_t>(handlers_.size())) return nullptr;
    return &handlers_[static_cast<size_t>(fieldNo)];
  }
  // A data field's value in a record image: false when it is null; with a buffer the
  // field's get conversion fills it.
  bool LoadFieldValue(const uint8_t* record, vcl::TField* field, void* buffer) const {
    const TFieldHandler* handler = FieldHandler(field->FieldNo());
    if (!handler || !fieldsDescriptor_) return false;
    if (!record || (record[handler->NullByte] & handler->NullBit) != 0) return false;
    if (buffer) {
      if (!handler->Get) return false;
      handler->Get(record + handler->Offset, buffer);
    }
    return true;
  }
  // GetFieldData of a calculated or lookup field: its flag byte and the value after it.
  [[gnu::noinline]] bool GetCalcFieldData(vcl::TRecordBuffer record, vcl::TField* field,
                                          void* buffer);
  // Writes a data field's value into a record image through its set conversion (10502 for
  // a field without one); a null buffer makes the field null.
  void StoreFieldValue(uint8_t* record, vcl::TField* field, const void* buffer) const;
  // The text-filter and callback-filter handles (null when none).
  TkrFilterHandle textFilter_ = nullptr;
  TkrFilterHandle callbackFilter_ = nullptr;
  // The record a server filter callback is looking at.
  const void* filterRecord_ = nullptr;

  // ---- Batch-append state ----
  int32_t batchLevel_ = 0;
  int32_t batchSize_ = 0;
  std::vector<std::unique_ptr<TkrMemoryStream>> batchBlobStreams_;
  std::unique_ptr<TkrMemoryStream> batchStream_;
  std::shared_ptr<TkrFailedBatch> failedBatch_;

  // ---- The open BLOB streams (a doubly linked list kept by the streams) ----
  TkrBaseBlobStream* firstBlobStream_ = nullptr;
  TkrBaseBlobStream* lastBlobStream_ = nullptr;

 private:
  // GetRecord's read: the record of a step (see TkrAbstractCursor::RecordGetWithBookmark)
  // with its bookmark into buffer, repeated as GetNextRecord repeats it.
  // The bookmark may come unsealed (sealPending).
  int32_t ReadRecord(int32_t step, vcl::TRecordBuffer buffer, int32_t& bookmarkCode,
                     bool& sealPending);
  // Which record a buffer read into (GetRecord's last step); raises a bookmark's failure.
  void FinishRecord(vcl::TRecordBuffer buffer, int32_t bookmarkCode, bool sealPending);
  int32_t FetchBlock();
  void FreeOldRecord() { oldRecord_.clear(); }
  void TakeOldRecord();
  void StoreActivity();
  bool IsDesigning() const;
  bool IsLoadingNow() const;

  bool activeRuntime_ = false;
  bool activeDesigntime_ = false;
  int32_t timeout_ = -1;
  TkrBaseSession* session_ = nullptr;  // free-notification link; not owned
  std::string aliasName_;
  rtl::Owned<TkrCursor> cursor_;
  TkrAbstractCursor* serverCursor_ = nullptr;  // owned; null when closed
  TkrDataDictionary* dictionary_ = nullptr;    // owned by the server cursor
  TkrBaseTableDescriptor* tableDescriptor_ = nullptr;
  TkrFieldsDescriptor* fieldsDescriptor_ = nullptr;
  rtl::Owned<TkrDefaultValueHandler> defaultValueHandler_;
  rtl::Owned<TkrValidationsHandler> validationsHandler_;
  bool recRevPresent_ = false;
  bool writeOnly_ = false;
  bool readsSuppressed_ = false;
  TkrDataSetOptions options_;
  bool closingFromCursor_ = false;
  bool closingFromOwner_ = false;
  bool flipOrder_ = false;
  std::vector<TFieldHandler> handlers_;
  std::vector<rtl::Owned<TkrBaseVclFieldMapper>> mappers_;
  std::vector<vcl::TBlobField*> blobFields_;
  bool filterResync_ = true;
  TkrFilterType filterType_ = ftSimple;
  uint32_t filterTimeout_ = kDefaultFilterTimeout;
  // Record layout.
  int32_t recordLength_ = 0;
  int32_t bookmarkOffset_ = 0;
  int32_t calcFieldsOffset_ = 0;
  int32_t recInfoOffset_ = 0;
  int32_t recordBufferSize_ = 0;
  std::unique_ptr<class TkrRecordBufferPool> bufferPool_;
  int32_t buffersOut_ = 0;
  std::vector<uint8_t> oldRecord_;
  // Block reads.
  int32_t requestedBlockReadSize_ = 0;
  TkrRecordGetBatchExOptions blockReadOptions_ = kDefaultBlockReadOptions;
  std::unique_ptr<TkrMemoryStream> blockStream_;
  int32_t blockRecords_ = 0;
  int32_t blockConsumed_ = 0;
  bool blockEnd_ = false;
  bool scrolling_ = false;
  IkrDatasetCursor::TDatasetKind datasetKind_ = IkrDatasetCursor::TDatasetKind::Other;
};

}  // namespace kr
