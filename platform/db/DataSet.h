// The dataset: a cursor over records shown through a window of record buffers, with its
// states, navigation, editing, bookmarks, calculated fields and data events.
//
// A descendant implements the record source through the protected virtual protocol
// (InternalOpen, GetRecord, AllocRecordBuffer, GetFieldData, InternalPost, ...); the public
// operations (Open, First, Next, Edit, Post, ...) run the framework's steps around it. A
// dataset serves one thread at a time and takes no lock.
//
// Datasets are components: made with rtl::Create<T>(owner) and freed with Free(), which
// closes them (calling the descendant's protocol) before the destructor runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/DBTypes.h"
#include "platform/db/FieldDefs.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Components.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variants.h"

namespace vcl {

class TDataSet;
class TDataSource;

using TDataSetNotifyEvent = TEvent<TDataSet*>;
using TDataSetErrorEvent = TEvent<TDataSet*, EDatabaseError&, TDataAction&>;
using TFilterRecordEvent = TEvent<TDataSet*, bool&>;

class TDataSet : public rtl::TComponent {
  RTL_CLASS_META(TDataSet, rtl::TComponent, rtl::TComponentClassInfo)
 public:
  explicit TDataSet(rtl::TComponent* owner);
  ~TDataSet() override;
  // Closes the dataset, detaches its data sources and frees its fields.
  void BeforeDestruction() override;

  // ---- Opening and state ----
  bool Active() const { return state_ != dsInactive && state_ != dsOpening; }
  // Opening: BeforeOpen, OpenCursor, then the browse state, AfterOpen and (with a record)
  // AfterScroll; a failed open leaves the dataset closed. Closing: BeforeClose, the
  // inactive state, CloseCursor, AfterClose. While the component is being read the value
  // is kept and applied in Loaded.
  virtual void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }
  bool Modified() const { return modified_; }
  // "Cannot perform this operation on a closed dataset".
  void CheckActive() const;
  // "Cannot perform this operation on an open dataset"; an open dataset that is being
  // designed or updated is closed instead.
  void CheckInactive();
  // "Operation not allowed on a unidirectional dataset".
  void CheckBiDirectional() const;
  bool IsUniDirectional() const { return uniDirectional_; }
  bool CanModify() const { return GetCanModify(); }
  // Whether the active record window holds no record.
  bool IsEmpty() const { return activeRecord_ >= recordCount_; }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }

  // ---- Fields ----
  TFields* Fields() const { return fields_.get(); }
  int FieldCount() const { return fields_->Count(); }
  TFieldDefs* FieldDefs() const { return fieldDefs_.get(); }
  TField* FindField(std::string_view fieldName) const { return fields_->FindField(fieldName); }
  // "Field '%s' not found" (with the dataset's name) when none.
  TField* FieldByName(std::string_view fieldName) const;
  // The fields of a list of names separated by ';' (each must exist).
  std::vector<TField*> GetFieldList(std::string_view fieldNames) const;
  // The value of one field, or an array of the values of a ';'-separated list.
  rtl::Variant FieldValues(std::string_view fieldNames) const;
  void SetFieldValues(std::string_view fieldNames, const rtl::Variant& value);
  // Whether the fields were made by the dataset at open (no persistent fields).
  bool DefaultFields() const { return defaultFields_; }
  // Reads the field definitions (opening the cursor for information when closed).
  virtual void InitFieldDefs();
  // The field class for a data type; the default classes (DefaultFieldClass).
  virtual TFieldClass GetFieldClass(TFieldType fieldType) const;

  // ---- Navigation ----
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves up to distance records (negative: backwards) and answers how far it moved.
  int MoveBy(int distance);
  void Refresh();
  void Resync(TResyncMode mode);
  // Posts or cancels a pending edit (posting when modified) and ends a key edit.
  void CheckBrowseMode();
  // Forgets where the descendant's cursor stands (it moved behind the buffers' back).
  void CursorPosChanged() { currentRecord_ = -1; }
  // Puts the descendant's cursor on the active record.
  void UpdateCursorPos();
  int RecordCount() const { return GetRecordCount(); }
  int RecNo() const { return GetRecNo(); }
  virtual void SetRecNo(int /*value*/) {}
  virtual bool IsSequenced() const { return true; }
  virtual bool Locate(std::string_view keyFields, const rtl::Variant& keyValues,
                      TLocateOptions options);
  virtual rtl::Variant Lookup(std::string_view keyFields, const rtl::Variant& keyValues,
                              std::string_view resultFields);
  bool FindFirst();
  bool FindLast();
  bool FindNext();
  bool FindPrior();
  bool Found() const { return found_; }
  // Whether a find moved to a record; the base finds nothing.
  virtual bool FindRecord(bool restart, bool goForward);

  // ---- Editing ----
  void Append();
  void Insert();
  void Edit();
  // Stores a pending edit or insert (and ends it); "Dataset not in edit or insert mode"
  // outside the edit modes.
  virtual void Post();
  // Drops a pending edit or insert.
  virtual void Cancel();
  void Delete();
  // Asks the data links to write their pending values; "Dataset not in edit or insert mode"
  // outside the edit modes.
  void UpdateRecord();
  // "Cannot modify a read-only dataset".
  void CheckCanModify() const;

  // ---- Bookmarks ----
  TBookmarkStr Bookmark() const { return GetBookmarkStr(); }
  void SetBookmark(const TBookmarkStr& value) { GotoBookmark(BookmarkOf(value)); }
  // The bookmark as an owned copy (nothing to free); empty when none is available.
  TBookmarkStr GetBookmark() const { return GetBookmarkStr(); }
  // Goes to the record of the bookmark (nothing for a null bookmark).
  void GotoBookmark(TBookmark bookmark);
  bool BookmarkAvailable() const;
  virtual bool BookmarkValid(TBookmark /*bookmark*/) { return false; }
  // <0, 0 or >0 as the records stand in the dataset's order; the base answers 0.
  virtual int CompareBookmarks(TBookmark /*bookmark1*/, TBookmark /*bookmark2*/) { return 0; }

  // ---- Filters and options ----
  const std::string& Filter() const { return filterText_; }
  void SetFilter(const std::string& value) { SetFilterText(value); }
  virtual void SetFilterText(const std::string& value) { filterText_ = value; }
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool value);
  TFilterOptions FilterOptions() const { return filterOptions_; }
  virtual void SetFilterOptions(TFilterOptions value);
  TFilterRecordEvent OnFilterRecord() const { return onFilterRecord_; }
  virtual void SetOnFilterRecord(const TFilterRecordEvent& value) { onFilterRecord_ = value; }
  bool AutoCalcFields() const { return autoCalcFields_; }
  void SetAutoCalcFields(bool v) { autoCalcFields_ = v; }
  int BlockReadSize() const { return blockReadSize_; }
  // A size above 0 needs an open dataset and enters the block-read state; 0 leaves it.
  virtual void SetBlockReadSize(int value);

  // ---- Data sources and controls ----
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ != 0; }
  // Sends the event to the dataset's own handling and to its data sources.
  virtual void DataEvent(TDataEvent event, intptr_t info);
  // The data source this dataset takes its master values from; none in the base.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  // Whether the dataset takes values, directly or through other datasets, from the source.
  bool IsLinkedTo(TDataSource* dataSource) const;
  // Adjusts the number of record buffers to the largest need of the data links.
  void UpdateBufferCount();

  // ---- The descendant's answers used by the fields ----
  // (A descendant that overrides the two-argument GetFieldData or SetFieldData brings the
  // three-argument forms back into its scope with a using-declaration.)
  // Reads a field of the active record; false when the field has no value. A null buffer
  // only asks whether there is a value.
  virtual bool GetFieldData(TField* field, void* buffer) = 0;
  // The value converted by DataConvert when not nativeFormat.
  bool GetFieldData(TField* field, void* buffer, bool nativeFormat) {
    if (nativeFormat || field->DataType() == ftVariant) return GetFieldData(field, buffer);
    return GetConvertedFieldData(field, buffer);
  }
  // A text field's value of the active record as the bytes GetFieldData would put into the
  // field's buffer before their terminating zero, seen where the dataset keeps them: 1 with
  // text set, 0 when the field has no value, -1 where the dataset has no such view of the
  // field (as in the base) and GetFieldData is to be asked. The view lasts until the record
  // changes.
  virtual int GetFieldTextView(TField* /*field*/, std::string_view& /*text*/) { return -1; }
  // Writes a field of the active record; a null buffer clears it.
  virtual void SetFieldData(TField* field, const void* buffer) = 0;
  void SetFieldData(TField* field, const void* buffer, bool nativeFormat);
  // Converts between the native buffer of a field and the value form of its class (dates
  // and times to TDateTime, BCD to Currency); other types are copied.
  virtual void DataConvert(TField* field, const void* source, void* dest, bool toNative);
  // A stream over the BLOB of a field of the active record; none in the base.
  virtual std::unique_ptr<rtl::TStream> CreateBlobStream(TField* /*field*/,
                                                         TBlobStreamMode /*mode*/) {
    return nullptr;
  }
  // Reads a BLOB stream of the dataset whole, from its start, where the dataset does that
  // more cheaply than the stream's Size and ReadBuffer would; false (bytes untouched) where
  // it does not, as in the base.
  virtual bool ReadWholeBlob(rtl::TStream& /*stream*/, std::string& /*bytes*/) { return false; }
  // Releases a modified BLOB of the active record; nothing in the base.
  virtual void CloseBlob(TField* /*field*/) {}
  virtual bool GetIsIndexField(TField* /*field*/) const { return false; }
  // The field's value read in the given state (old and new values of an edit).
  virtual rtl::Variant GetStateFieldValue(TDataSetState state, TField* field);
  // Reads the current record into the buffer; false when there is none.
  virtual bool GetCurrentRecord(TRecordBuffer /*buffer*/) { return false; }

  // ---- Events ----
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

 protected:
  friend class TDataSource;
  friend class TDataLink;
  friend class TField;
  friend class TFields;

  // ---- The record source (implemented by a descendant) ----
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  // Reads the next, prior or current record into the buffer. grError is raised when
  // doCheck, otherwise answered.
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode getMode, bool doCheck) = 0;
  virtual uint16_t GetRecordSize() = 0;
  virtual void GetBookmarkData(TRecordBuffer buffer, void* data) = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const void* data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  // Before the first record, after the last record.
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalGotoBookmark(TBookmark bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  // Empties a buffer for a new record.
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  virtual void InternalAddRecord(const void* buffer, bool append) = 0;
  virtual void InternalDelete() = 0;
  // Stores the active record; the base checks the required fields ("Field '%s' must have
  // a value" for a required, writable data field without a value).
  virtual void InternalPost();
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalCancel() {}
  virtual void InternalRefresh() {}
  // Reports an exception that cannot propagate (closing while destroyed, loading); the
  // base drops it.
  virtual void InternalHandleException() {}
  virtual bool GetCanModify() const { return true; }
  virtual int GetRecordCount() const { return -1; }
  virtual int GetRecNo() const { return -1; }
  virtual TBookmarkStr GetBookmarkStr() const;
  // Zero-fills the calculated fields of a buffer; the base does nothing.
  virtual void ClearCalcFields(TRecordBuffer /*buffer*/) {}
  // Recomputes the internal calculated fields of a buffer; the base does nothing.
  virtual void RefreshInternalCalcFields(TRecordBuffer /*buffer*/) {}
  virtual void UpdateIndexDefs() {}
  friend class TIndexDefs;

  // ---- Opening and closing steps ----
  // InfoQuery: only the field definitions are read (InternalInitFieldDefs); otherwise
  // the dataset opens (InternalOpen, buffers, before the first record).
  virtual void OpenCursor(bool infoQuery = false);
  // Leaves block reading, frees the buffers and runs InternalClose.
  virtual void CloseCursor();
  void Loaded() override;
  void SetUniDirectional(bool value) { uniDirectional_ = value; }

  // ---- Fields ----
  // Makes the default fields for the definitions (except hidden ones).
  virtual void CreateFields();
  virtual void DestroyFields();
  // Binds (opening) or unbinds the fields: data fields get the field number of their
  // definition, calculated fields their place in the calculated-fields area.
  virtual void BindFields(bool binding);
  void FreeFieldBuffers();
  bool InternalCalcFields() const { return internalCalcFields_; }
  int CalcFieldsSize() const { return calcFieldsSize_; }

  // ---- Record buffers ----
  TRecordBuffer ActiveBuffer() const { return Buffers(activeRecord_); }
  // The buffer after the used ones, for reading a record that may not be kept.
  TRecordBuffer TempBuffer() const { return Buffers(recordCount_); }
  TRecordBuffer CalcBuffer() const { return calcBuffer_; }
  // Null outside the buffers.
  TRecordBuffer Buffers(int index) const {
    if (index < 0 || index >= static_cast<int>(buffers_.size())) return nullptr;
    return buffers_[static_cast<size_t>(index)];
  }
  int BufferCount() const { return bufferCount_; }
  // The number of buffers that hold records.
  int BufferedRecordCount() const { return recordCount_; }
  int ActiveRecord() const { return activeRecord_; }
  int CurrentRecord() const { return currentRecord_; }
  int BookmarkSize() const { return bookmarkSize_; }
  void SetBookmarkSize(int value) { bookmarkSize_ = value; }
  // Sizes the buffer list (BufferCount + 1 while open); a smaller list frees the buffers
  // past its end, a larger one allocates new ones.
  void SetBufListSize(int value);
  void SetBufferCount(int value);
  void ActivateBuffers();
  void ClearBuffers();
  // Reads the next or prior record into the buffer window; false at the end.
  bool GetNextRecord();
  bool GetPriorRecord();
  int GetNextRecords();
  int GetPriorRecords();
  void SetCurrentRecord(int index);
  // InternalInitRecord, ClearCalcFields and the inserted flag.
  void InitRecord(TRecordBuffer buffer);
  // Computes the calculated fields of the buffer in the calculated-fields state.
  void GetCalcFields(TRecordBuffer buffer);
  virtual void CalculateFields(TRecordBuffer buffer);

  // ---- States ----
  void SetState(TDataSetState value);
  // A state for an internal step (the data sources are not told); RestoreState ends it.
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState value);
  void SetModified(bool value) { modified_ = value; }
  void SetBof(bool value) { bof_ = value; }
  void SetEof(bool value) { eof_ = value; }
  void SetFound(bool value) { found_ = value; }
  // Runs the operation after putting the cursor on the active record; a database error
  // asks the error event: fail re-raises, abort aborts silently, retry runs it again.
  template <class Op>
  void CheckOperation(Op&& operation, const TDataSetErrorEvent& errorEvent);
  // Called by Next in the block-read state; moves one record.
  virtual void BlockReadNext();

  // ---- Hooks ----
  virtual void DoBeforeOpen();
  virtual void DoAfterOpen();
  virtual void DoBeforeClose();
  virtual void DoAfterClose();
  virtual void DoBeforeInsert();
  virtual void DoAfterInsert();
  virtual void DoBeforeEdit();
  virtual void DoAfterEdit();
  virtual void DoBeforePost();
  virtual void DoAfterPost();
  virtual void DoBeforeCancel();
  virtual void DoAfterCancel();
  virtual void DoBeforeDelete();
  virtual void DoAfterDelete();
  virtual void DoBeforeScroll();
  virtual void DoAfterScroll();
  virtual void DoBeforeRefresh();
  virtual void DoAfterRefresh();
  virtual void DoOnCalcFields();
  virtual void DoOnNewRecord();

 private:
  // GetFieldData's conversion through a native buffer of the field's size.
  bool GetConvertedFieldData(TField* field, void* buffer);
  // DataEvent's part for the data sources, kept apart from the common case of none.
  [[gnu::noinline]] void NotifyDataSources(TDataEvent event, intptr_t info);
  void AddDataSource(TDataSource* dataSource);
  void RemoveDataSource(TDataSource* dataSource);
  void MoveBuffer(int curIndex, int newIndex);
  void BeginInsertAppend();
  void EndInsertAppend();
  void OpenCursorComplete();
  void DoInternalOpen();
  void CheckRequiredFields();

  std::unique_ptr<TFields> fields_;
  std::unique_ptr<TFieldDefs> fieldDefs_;
  std::vector<TDataSource*> dataSources_;  // not owned; each links back
  TDataSetState state_ = dsInactive;
  bool modified_ = false;
  bool bof_ = true;
  bool eof_ = true;
  bool found_ = false;
  bool defaultFields_ = false;
  bool internalOpenComplete_ = false;
  bool streamedActive_ = false;
  bool uniDirectional_ = false;
  bool autoCalcFields_ = true;
  bool internalCalcFields_ = false;
  bool filtered_ = false;
  std::string filterText_;
  TFilterOptions filterOptions_;
  TFilterRecordEvent onFilterRecord_;
  int blockReadSize_ = 0;
  int calcFieldsSize_ = 0;
  int bookmarkSize_ = 0;
  // The window of record buffers: buffers_ holds bufferCount_ + 1 buffers while open (the
  // last one spare); the first recordCount_ hold records, activeRecord_ is the shown one,
  // currentRecord_ the one the descendant's cursor stands on (-1: unknown).
  std::vector<TRecordBuffer> buffers_;
  int bufferCount_ = 0;
  int recordCount_ = 0;
  int activeRecord_ = 0;
  int currentRecord_ = -1;
  TRecordBuffer calcBuffer_ = nullptr;
  int disableCount_ = 0;
  TDataSetState disableState_ = dsInactive;
  TDataEvent enableEvent_ = deDataSetChange;
};

template <class Op>
void TDataSet::CheckOperation(Op&& operation, const TDataSetErrorEvent& errorEvent) {
  for (;;) {
    try {
      UpdateCursorPos();
      operation();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (errorEvent) errorEvent(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw rtl::EAbort("Operation aborted");
    }
  }
}

}  // namespace vcl
