/*
 * Shows a descendant's records through a small window of buffers and runs the steps of opening,
 * moving and editing around the descendant's virtual protocol. A read fills the spare buffer after
 * the used ones, and the buffer pointers are then rotated, so the window shifts without copying
 * records. Nearly all steps share recordCount_, activeRecord_ and currentRecord_; the descendant's
 * cursor is moved lazily, when a read or an operation needs it. Post, Cancel and Delete call their
 * Internal step, return to the browse state and let Resync rebuild the window around the cursor.
 * Data sources hear of changes through DataEvent, which stays silent towards them while controls
 * are disabled or records are block-read.
 */
#include "platform/db/DataSet.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/db/DBConsts.h"
#include "platform/db/DataSource.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/SysUtils.h"

namespace vcl {

namespace {

// Runs body, then fin, also when body raises (fin then runs before the exception passes).
template <class Body, class Fin>
void TryFinally(Body&& body, Fin&& fin) {
  try {
    body();
  } catch (...) {
    fin();
    throw;
  }
  fin();
}

// The data types a calculated field may have.
bool IsCalcFieldType(TFieldType t) {
  switch (t) {
    case ftString:
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftBoolean:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftVariant:
    case ftWideString:
    case ftLargeint:
    case ftGuid:
      return true;
    default:
      return false;
  }
}

// The type a field class serves for a definition's type: fixed text is text, an
// auto-increment number an integer, and the BLOB kinds BLOBs or memos.
TFieldType BaseFieldType(TFieldType t) {
  switch (t) {
    case ftFixedChar:
      return ftString;
    case ftAutoInc:
      return ftInteger;
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
      return ftBlob;
    case ftOraClob:
      return ftMemo;
    default:
      return t;
  }
}

// Copies the bytes instead of casting the pointer, because a raw record buffer promises no
// alignment for T. T must be trivially copyable.
template <class T>
T LoadValue(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void StoreValue(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The native forms are a 32-bit day count for dates, a 32-bit time for times and a double for
// date-times. A stored date of DateDelta + 2 gives 2.0. Values that cannot be converted read as 0
// instead of raising, so one bad record does not stop a read.
rtl::TDateTime NativeToDateTime(TFieldType type, const void* data) {
  rtl::TTimeStamp stamp;
  switch (type) {
    case ftDate: {
      // Whole days: what the time stamp's conversion gives, without its division of no time
      // (a day count below 1 is no valid stamp and reads 0).
      const int32_t days = LoadValue<int32_t>(data);
      if (days <= 0) return 0;
      return static_cast<rtl::TDateTime>(static_cast<int64_t>(days) - rtl::DateDelta);
    }
    case ftTime:
      stamp.Time = LoadValue<int32_t>(data);
      // DateDelta is day 0 of TDateTime, so the result carries the time part alone.
      stamp.Date = rtl::DateDelta;
      break;
    default:
      try {
        stamp = rtl::MSecsToTimeStamp(LoadValue<double>(data));
      } catch (const rtl::Exception&) {
        // The empty stamp has day 0, which is no valid day, so the conversion below ends in 0 as
        // well.
        stamp = rtl::TTimeStamp{};
      }
  }
  try {
    return rtl::TimeStampToDateTime(stamp);
  } catch (const rtl::Exception&) {
    return 0;
  }
}

// A date drops the time part and a time drops the day. Unlike the reading direction nothing is
// caught here: a value the conversion refuses raises to the caller.
void DateTimeToNative(TFieldType type, rtl::TDateTime value, void* data) {
  rtl::TTimeStamp stamp = rtl::DateTimeToTimeStamp(value);
  switch (type) {
    case ftDate:
      StoreValue<int32_t>(data, stamp.Date);
      break;
    case ftTime:
      StoreValue<int32_t>(data, stamp.Time);
      break;
    default:
      StoreValue<double>(data, rtl::TimeStampToMSecs(stamp));
  }
}

}  // namespace

// ---- Construction and destruction -------------------------------------------------------

TDataSet::TDataSet(rtl::TComponent* owner)
    : rtl::TComponent(owner),
      fields_(std::make_unique<TFields>(this)),
      fieldDefs_(std::make_unique<TFieldDefs>(this)) {}

// Clears the back pointer of any source still listed. No event is sent, since the descendant's
// part of the object is already gone.
TDataSet::~TDataSet() {
  for (TDataSource* source : dataSources_) source->dataSet_ = nullptr;
}

// Runs while the descendant's overrides can still be called, which Close needs. The fields go last
// because closing still walks them to free their buffers.
void TDataSet::BeforeDestruction() {
  rtl::TComponent::BeforeDestruction();
  try {
    Close();
  } catch (...) {
    // The exception ends here so that the sources are still detached and the fields still freed.
    InternalHandleException();
  }
  while (!dataSources_.empty()) RemoveDataSource(dataSources_.back());
  DestroyFields();
}

// ---- Opening and closing ----------------------------------------------------------------

void TDataSet::SetActive(bool value) {
  if (ComponentState().Contains(rtl::csReading)) {
    streamedActive_ = value;
    return;
  }
  if (Active() == value) return;
  if (value) {
    DoBeforeOpen();
    TryFinally([&] { OpenCursor(false); },
               [&] {
                 // Runs also when OpenCursor raised, and then cleans up the failed open. An open
                 // that is still in dsOpening is not completed here.
                 if (state_ != dsOpening) OpenCursorComplete();
               });
  } else {
    bool destroying = ComponentState().Contains(rtl::csDestroying);
    if (!destroying) DoBeforeClose();
    // The state changes before the cursor closes, so the data sources hear of it while the buffers
    // still exist. It also keeps SetBlockReadSize(0) in CloseCursor from switching a block-reading
    // dataset back to dsBrowse.
    SetState(dsInactive);
    CloseCursor();
    if (!destroying) DoAfterClose();
  }
}

void TDataSet::OpenCursorComplete() {
  TryFinally(
      [&] {
        if (state_ == dsOpening) DoInternalOpen();
      },
      [&] {
        // Set by DoInternalOpen once InternalOpen has returned, this flag tells success from
        // failure even while an exception is passing.
        if (internalOpenComplete_) {
          SetState(dsBrowse);
          DoAfterOpen();
          if (!IsEmpty()) DoAfterScroll();
        } else {
          SetState(dsInactive);
          // Reaches InternalClose after a failed open too, so a descendant's InternalClose must
          // cope with an InternalOpen that stopped part way.
          CloseCursor();
        }
      });
}

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery)
    InternalInitFieldDefs();
  else if (state_ != dsOpening)
    DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
  // Taken before InternalOpen, which may create the default fields and so make the count nonzero.
  defaultFields_ = FieldCount() == 0;
  InternalOpen();
  internalOpenComplete_ = true;
  // Allocates the buffers and reads the first records, but only if InternalOpen has left
  // IsCursorOpen true.
  UpdateBufferCount();
  // Set after the first reads, because ActivateBuffers clears it when a record arrives.
  bof_ = true;
}

// The buffers are released before InternalClose, so FreeRecordBuffer can still use what the
// descendant holds while open.
void TDataSet::CloseCursor() {
  SetBlockReadSize(0);
  internalOpenComplete_ = false;
  FreeFieldBuffers();
  ClearBuffers();
  SetBufListSize(0);
  InternalClose();
  // Must return to 0: with a leftover count of 1, a reopening that needs 1 buffer would find
  // nothing to change in SetBufferCount and allocate none.
  bufferCount_ = 0;
  defaultFields_ = false;
}

void TDataSet::Loaded() {
  rtl::TComponent::Loaded();
  try {
    if (streamedActive_) SetActive(true);
  } catch (...) {
    // At design time a failed open must not stop the component from loading; at run time the
    // loader gets the exception.
    if (!ComponentState().Contains(rtl::csDesigning)) throw;
    InternalHandleException();
  }
}

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) DatabaseError(SDataSetClosed, this);
}

void TDataSet::CheckInactive() {
  if (!Active()) return;
  if (ComponentState().Contains(rtl::csUpdating) || ComponentState().Contains(rtl::csDesigning))
    Close();
  else
    DatabaseError(SDataSetOpen, this);
}

void TDataSet::CheckBiDirectional() const {
  if (uniDirectional_) DatabaseError(SDataSetUnidirectional, this);
}

void TDataSet::CheckCanModify() const {
  if (!CanModify()) DatabaseError(SDataSetReadOnly, this);
}

// ---- Fields -----------------------------------------------------------------------------

TField* TDataSet::FieldByName(std::string_view fieldName) const {
  TField* field = FindField(fieldName);
  if (!field) DatabaseErrorFmt(SFieldNotFound, {fieldName}, this);
  return field;
}

std::vector<TField*> TDataSet::GetFieldList(std::string_view fieldNames) const {
  std::vector<TField*> list;
  // A one-based position that ExtractFieldName moves on, hence the comparison with <=. An empty
  // string gives an empty list.
  int pos = 1;
  while (pos <= static_cast<int>(fieldNames.size()))
    list.push_back(FieldByName(ExtractFieldName(fieldNames, pos)));
  return list;
}

rtl::Variant TDataSet::FieldValues(std::string_view fieldNames) const {
  // The separator, not the number of names, selects the array form; two names give an array with
  // bounds 0 to 1.
  if (fieldNames.find(';') == std::string_view::npos) return FieldByName(fieldNames)->Value();
  std::vector<TField*> list = GetFieldList(fieldNames);
  rtl::Variant result =
      rtl::VarArrayCreate({0, static_cast<int32_t>(list.size()) - 1}, rtl::varVariant);
  for (size_t i = 0; i < list.size(); ++i)
    rtl::VarArrayPut(result, list[i]->Value(), static_cast<int32_t>(i));
  return result;
}

void TDataSet::SetFieldValues(std::string_view fieldNames, const rtl::Variant& value) {
  if (fieldNames.find(';') == std::string_view::npos) {
    FieldByName(fieldNames)->SetValue(value);
    return;
  }
  // All names are resolved before the first assignment, so an unknown name changes no field. The
  // value must be an array indexed from 0 with an element for each name.
  std::vector<TField*> list = GetFieldList(fieldNames);
  for (size_t i = 0; i < list.size(); ++i)
    list[i]->SetValue(rtl::VarArrayGet(value, static_cast<int32_t>(i)));
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  // Reading only the definitions fires no open or close events; the cursor is closed again even
  // when the reading raises.
  TryFinally([&] { OpenCursor(true); }, [&] { CloseCursor(); });
}

TFieldClass TDataSet::GetFieldClass(TFieldType fieldType) const {
  return DefaultFieldClass(fieldType);
}

void TDataSet::CreateFields() {
  for (int i = 0; i < fieldDefs_->Count(); ++i) {
    TFieldDef* def = fieldDefs_->Items(i);
    if (def->DataType() == ftUnknown) continue;
    if (def->Attributes().Contains(faHiddenCol) && !fieldDefs_->HiddenFields()) continue;
    def->CreateField(this);
  }
}

void TDataSet::DestroyFields() {
  fields_->Clear();
}

// Lays out the calculated-fields area anew on each call, in field order, so offsets are valid only
// until the next binding.
void TDataSet::BindFields(bool binding) {
  calcFieldsSize_ = 0;
  internalCalcFields_ = false;
  for (int i = 0; i < fields_->Count(); ++i) {
    TField* field = fields_->Fields(i);
    if (!binding) {
      field->Bind(false);
      field->fieldNo_ = 0;
      continue;
    }
    if (field->FieldKind() == fkCalculated || field->FieldKind() == fkLookup) {
      if (!IsCalcFieldType(field->DataType()))
        DatabaseErrorFmt(SInvalidCalcType, {field->DisplayName()});
      // -1 marks a field with no definition behind it; an unbound field has 0.
      field->fieldNo_ = -1;
      // Each field takes one byte more than its data: sizes 4 and 8 give offsets 0 and 5 and an
      // area of 14 bytes.
      field->offset_ = calcFieldsSize_;
      calcFieldsSize_ += field->DataSize() + 1;
    } else {
      int index = fieldDefs_->IndexOf(field->FullName());
      if (index < 0) DatabaseErrorFmt(SFieldNotFound, {field->DisplayName()}, this);
      TFieldDef* def = fieldDefs_->Items(index);
      // Types are compared by their base type, so an ftString field accepts an ftFixedChar
      // definition and an ftInteger field an ftAutoInc one.
      if (BaseFieldType(def->DataType()) != BaseFieldType(field->DataType()))
        DatabaseErrorFmt(SFieldTypeMismatch,
                         {field->DisplayName(), FieldTypeName(field->DataType()),
                          FieldTypeName(def->DataType())},
                         this);
      // One such field is enough to make GetCalcFields run and DataEvent refresh the internal
      // fields after a change.
      if (def->InternalCalcField()) internalCalcFields_ = true;
      field->fieldNo_ = def->FieldNo();
    }
    field->Bind(true);
  }
}

void TDataSet::FreeFieldBuffers() {
  for (int i = 0; i < fields_->Count(); ++i) fields_->Fields(i)->FreeBuffers();
}

bool TDataSet::GetConvertedFieldData(TField* field, void* buffer) {
  // Dates, times and decimals are a few bytes: they go through the stack, not the heap.
  const size_t size = static_cast<size_t>(field->DataSize());
  alignas(8) uint8_t local[64];
  std::vector<uint8_t> large;
  uint8_t* temp = local;
  if (size > sizeof local) {
    large.assign(size, 0);
    temp = large.data();
  } else {
    std::memset(local, 0, size);
  }
  const bool result = GetFieldData(field, temp);
  // With a null buffer the value is still read into temp, since presence is only known from that
  // read, but it is not converted.
  if (result && buffer) DataConvert(field, temp, buffer, false);
  return result;
}

void TDataSet::SetFieldData(TField* field, const void* buffer, bool nativeFormat) {
  // A null buffer clears the field and has nothing to convert. A Variant is an object with its own
  // copying, so it must not pass through the raw bytes below.
  if (nativeFormat || !buffer || field->DataType() == ftVariant) {
    SetFieldData(field, buffer);
    return;
  }
  std::vector<uint8_t> temp(static_cast<size_t>(field->DataSize()), 0);
  DataConvert(field, buffer, temp.data(), true);
  SetFieldData(field, temp.data());
}

void TDataSet::DataConvert(TField* field, const void* source, void* dest, bool toNative) {
  switch (field->DataType()) {
    case ftDate:
    case ftTime:
    case ftDateTime:
      if (toNative)
        DateTimeToNative(field->DataType(), LoadValue<rtl::TDateTime>(source), dest);
      else
        StoreValue<rtl::TDateTime>(dest, NativeToDateTime(field->DataType(), source));
      break;
    case ftBCD:
      if (toNative) {
        rtl::TBcd bcd;
        // The field's Size is the number of decimals. A value that does not fit raises with the
        // field's name instead of being stored wrongly.
        if (!rtl::CurrToBCD(LoadValue<rtl::Currency>(source), bcd, 32, field->Size()))
          throw rtl::EOverflow(rtl::Format(SFieldOutOfRange, {field->DisplayName()}));
        StoreValue(dest, bcd);
      } else {
        rtl::Currency value;
        if (!rtl::BCDToCurr(LoadValue<rtl::TBcd>(source), value))
          throw rtl::EOverflow(rtl::Format(SFieldOutOfRange, {field->DisplayName()}));
        StoreValue(dest, value);
      }
      break;
    case ftVariant:
      *static_cast<rtl::Variant*>(dest) = *static_cast<const rtl::Variant*>(source);
      // Assigned as an object, so dest must already hold a constructed Variant.
      break;
    default:
      std::memcpy(dest, source, static_cast<size_t>(field->DataSize()));
  }
}

// Switches state_ directly while the field is read, so GetFieldData can choose its buffer by
// state. No event is sent and modified_ is kept, and the old state returns on both ways out.
// Calculated and lookup fields answer Null.
rtl::Variant TDataSet::GetStateFieldValue(TDataSetState state, TField* field) {
  if (field->FieldKind() != fkData && field->FieldKind() != fkInternalCalc) return rtl::Null();
  TDataSetState saved = state_;
  state_ = state;
  try {
    rtl::Variant result = field->AsVariant();
    state_ = saved;
    return result;
  } catch (...) {
    state_ = saved;
    throw;
  }
}

// ---- Record buffers ---------------------------------------------------------------------

void TDataSet::SetBufListSize(int value) {
  size_t size = static_cast<size_t>(std::max(value, 0));
  if (buffers_.size() == size) return;
  if (buffers_.size() > size) {
    while (buffers_.size() > size) {
      // Taken off the list before it is freed, so the list does not keep a dead pointer if freeing
      // raises.
      TRecordBuffer buffer = buffers_.back();
      buffers_.pop_back();
      FreeRecordBuffer(buffer);
    }
    return;
  }
  size_t oldSize = buffers_.size();
  try {
    while (buffers_.size() < size) buffers_.push_back(AllocRecordBuffer());
  } catch (...) {
    // A failed allocation gives back the buffers added by this call, leaving the list at its old
    // length.
    while (buffers_.size() > oldSize) {
      TRecordBuffer buffer = buffers_.back();
      buffers_.pop_back();
      FreeRecordBuffer(buffer);
    }
    throw;
  }
}

void TDataSet::SetBufferCount(int value) {
  if (bufferCount_ == value) return;
  if (bufferCount_ > value && recordCount_ > 0) {
    // Keep the window of the new size that holds the active record.
    int delta = std::max(0, activeRecord_ - (value - 1));
    // Going from 10 full buffers to 4 with record 6 active gives delta 3: buffers 3 to 6 move to 0
    // to 3, the active record becomes 3 and recordCount_ becomes 4.
    for (int i = 0; i < value; ++i) MoveBuffer(i + delta, i);
    activeRecord_ -= delta;
    if (currentRecord_ != -1) currentRecord_ -= delta;
    // A cursor record that fell outside the smaller window is marked unknown, so the next use
    // positions the cursor again.
    if (currentRecord_ < -1 || currentRecord_ >= value) currentRecord_ = -1;
    recordCount_ = std::min(recordCount_ - delta, value);
  }
  // The extra buffer keeps TempBuffer valid when the window is full and recordCount_ equals the
  // buffer count.
  SetBufListSize(value + 1);
  bufferCount_ = value;
  // New room is filled with following records first, then with prior ones if the end was reached.
  GetNextRecords();
  GetPriorRecords();
}

void TDataSet::UpdateBufferCount() {
  if (!IsCursorOpen()) return;
  // One buffer is kept even without data links, so code can walk an unlinked dataset.
  int count = 1;
  for (TDataSource* source : dataSources_)
    for (TDataLink* link : source->dataLinks_) count = std::max(count, link->BufferCount());
  SetBufferCount(count);
}

// Rotates the pointers between the two places, keeping the order of the others. From A B C D,
// moving 0 to 3 gives B C D A, and moving 3 to 0 gives D A B C.
void TDataSet::MoveBuffer(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  auto cur = buffers_.begin() + curIndex;
  auto dst = buffers_.begin() + newIndex;
  if (curIndex < newIndex)
    std::rotate(cur, cur + 1, dst + 1);
  else
    std::rotate(dst, cur, cur + 1);
}

// Starts a window of one record; the caller must have put that record into buffer 0.
void TDataSet::ActivateBuffers() {
  recordCount_ = 1;
  activeRecord_ = 0;
  bof_ = false;
  eof_ = false;
}

// Forgets the records but keeps the allocated buffers. Both end flags are true, which is how an
// empty dataset looks.
void TDataSet::ClearBuffers() {
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = true;
  eof_ = true;
}

// Moves the descendant's cursor only if it is not already on that buffer. The bookmark flag tells
// how: by the record itself, or to an end for a record inserted into an empty dataset or appended.
// A unidirectional cursor cannot be moved, so just the index is noted.
void TDataSet::SetCurrentRecord(int index) {
  if (currentRecord_ == index) return;
  if (!uniDirectional_) {
    TRecordBuffer buffer = Buffers(index);
    switch (GetBookmarkFlag(buffer)) {
      case bfCurrent:
      case bfInserted:
        InternalSetToRecord(buffer);
        break;
      case bfBOF:
        InternalFirst();
        break;
      case bfEOF:
        InternalLast();
        break;
    }
  }
  currentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (recordCount_ > 0) {
    SetCurrentRecord(recordCount_ - 1);
    // Here the cursor stands on the record that the inserted one's bookmark names, not yet shown
    // below it; gmNext would skip that record.
    if (state_ == dsInsert && currentRecord_ == activeRecord_ &&
        GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
      mode = gmCurrent;
  }
  if (GetRecord(TempBuffer(), mode, true) != grOK) {
    // The failed read may have moved the cursor past the last record, so its place is no longer
    // known.
    CursorPosChanged();
    return false;
  }
  // In a full window of three, A B C with D in the spare buffer becomes B C D with A as the new
  // spare. activeRecord_ is left alone, so it then names another record; MoveBy corrects for this.
  if (recordCount_ == 0)
    ActivateBuffers();
  else if (recordCount_ < bufferCount_)
    ++recordCount_;
  else
    MoveBuffer(0, recordCount_);
  currentRecord_ = recordCount_ - 1;
  return true;
}

bool TDataSet::GetPriorRecord() {
  CheckBiDirectional();
  if (recordCount_ > 0) SetCurrentRecord(0);
  if (GetRecord(TempBuffer(), gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (recordCount_ == 0) {
    ActivateBuffers();
  } else {
    // The new record goes to the front. In a full window the last record drops into the spare
    // place; otherwise activeRecord_ moves up by one to stay on the same record.
    MoveBuffer(recordCount_, 0);
    if (recordCount_ < bufferCount_) {
      ++recordCount_;
      ++activeRecord_;
    }
  }
  currentRecord_ = 0;
  return true;
}

int TDataSet::GetNextRecords() {
  int result = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++result;
  return result;
}

int TDataSet::GetPriorRecords() {
  int result = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) ++result;
  return result;
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // Set last, since InternalInitRecord may rewrite the whole buffer.
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (calcFieldsSize_ == 0 && !internalCalcFields_) return;
  TDataSetState saved = state_;
  // Set directly: SetState would notify the data sources and clear modified_ of an edit in
  // progress.
  state_ = dsCalcFields;
  TryFinally([&] { CalculateFields(buffer); }, [&] { state_ = saved; });
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  calcBuffer_ = buffer;
  // Values of an earlier calculation are cleared first, so a field the handler does not set is
  // left without an old value. The internal calculation state keeps them.
  if (state_ != dsInternalCalc) ClearCalcFields(calcBuffer_);
  DoOnCalcFields();
}

// ---- Navigation -------------------------------------------------------------------------

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  bool reopened = false;
  // A unidirectional cursor cannot go back, so it is closed and opened again if it has left the
  // beginning.
  if (uniDirectional_) {
    if (!bof_) {
      SetActive(false);
      SetActive(true);
      reopened = true;
    }
  } else {
    ClearBuffers();
  }
  TryFinally(
      [&] {
        InternalFirst();
        // Reopening has already read the first records; reading again would move past them.
        if (!reopened) {
          GetNextRecord();
          GetNextRecords();
        }
      },
      [&] {
        // Set after the reads, which clear it through ActivateBuffers.
        bof_ = true;
        DataEvent(deDataSetChange, 0);
        DoAfterScroll();
      });
}

void TDataSet::Last() {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  TryFinally(
      [&] {
        // Reads backwards from the end. With 5 records and 3 buffers it reads 5, 4 and 3, and the
        // active index grows to 2, so record 5 stays active in the last row.
        InternalLast();
        GetPriorRecord();
        GetPriorRecords();
      },
      [&] {
        eof_ = true;
        DataEvent(deDataSetChange, 0);
        DoAfterScroll();
      });
}

void TDataSet::Next() {
  if (blockReadSize_ > 0)
    BlockReadNext();
  else
    MoveBy(1);
}

void TDataSet::BlockReadNext() {
  MoveBy(1);
}

void TDataSet::Prior() {
  CheckBiDirectional();
  MoveBy(-1);
}

// A step inside the window only changes activeRecord_; a record is read just at the window's edge.
// The result is signed and can be smaller in size than distance when an end is reached.
int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int result = 0;
  DoBeforeScroll();
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    // How far the records moved in the buffer window (the data links follow them).
    int shifted = 0;
    TryFinally(
        [&] {
          for (; distance > 0; --distance, ++result) {
            if (activeRecord_ < recordCount_ - 1) {
              ++activeRecord_;
              continue;
            }
            // Asked before the read, because GetNextRecord may raise recordCount_.
            bool full = recordCount_ >= bufferCount_;
            if (!GetNextRecord()) {
              eof_ = true;
              break;
            }
            // With a full window of 3 and the last row active, moving by 2 reads twice: shifted
            // ends at -2, the result is 2 and the active row stays 2.
            if (full) --shifted;
            activeRecord_ = recordCount_ - 1;
          }
          // Does not run after a forward move, even one cut short, since distance is then still 0
          // or above.
          for (; distance < 0; ++distance, --result) {
            if (activeRecord_ > 0) {
              --activeRecord_;
              continue;
            }
            bool full = recordCount_ >= bufferCount_;
            if (!GetPriorRecord()) {
              bof_ = true;
              break;
            }
            if (full) ++shifted;
            activeRecord_ = 0;
          }
        },
        [&] {
          DataEvent(deDataSetScroll, shifted);
          DoAfterScroll();
        });
  }
  return result;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  // InternalRefresh and Resync start from the cursor, so it must stand on the active record first.
  UpdateCursorPos();
  InternalRefresh();
  Resync({});
  DoAfterRefresh();
}

// Rebuilds the window around the record under the descendant's cursor. With rmExact that record
// must exist; otherwise the next or the prior one may replace it, and the window is emptied when
// none is found.
void TDataSet::Resync(TResyncMode mode) {
  if (uniDirectional_) return;
  if (mode.Contains(rmExact)) {
    CursorPosChanged();
    if (GetRecord(TempBuffer(), gmCurrent, true) != grOK) DatabaseError(SRecordNotFound, this);
  } else if (GetRecord(TempBuffer(), gmCurrent, false) != grOK &&
             GetRecord(TempBuffer(), gmNext, false) != grOK &&
             GetRecord(TempBuffer(), gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // The number of records wanted above the active one: 4 in a window of 9 when centred, otherwise
  // as many as before, so that the active row stays put.
  int count = mode.Contains(rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
  // The record was read into the spare buffer; it moves to the front before the window restarts
  // with it alone.
  MoveBuffer(recordCount_, 0);
  ActivateBuffers();
  TryFinally(
      [&] {
        while (count > 0 && GetPriorRecord()) --count;
        GetNextRecords();
        GetPriorRecords();
      },
      [&] { DataEvent(deDataSetChange, 0); });
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      // Must come before the test: the data links write their pending values now, and such a write
      // can set modified_ through DataEvent. An untouched insert is then cancelled and leaves no
      // blank record.
      UpdateRecord();
      if (modified_)
        Post();
      else
        Cancel();
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

// The base has no search: it answers not found and moves nothing, leaving real searching to a
// descendant.
bool TDataSet::Locate(std::string_view, const rtl::Variant&, TLocateOptions) {
  CheckBiDirectional();
  return false;
}

rtl::Variant TDataSet::Lookup(std::string_view, const rtl::Variant&, std::string_view) {
  CheckBiDirectional();
  return rtl::Null();
}

bool TDataSet::FindRecord(bool, bool) {
  return false;
}

// The four finds share one hook: the first argument asks for a restart, the second for the forward
// direction.
bool TDataSet::FindFirst() {
  return FindRecord(true, true);
}

bool TDataSet::FindLast() {
  return FindRecord(true, false);
}

bool TDataSet::FindNext() {
  return FindRecord(false, true);
}

bool TDataSet::FindPrior() {
  return FindRecord(false, false);
}

// ---- Editing ----------------------------------------------------------------------------

void TDataSet::BeginInsertAppend() {
  // Ends a pending edit before anything else. A handler that raises below stops the insert before
  // its buffer is made.
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  // Comes before OnNewRecord, so the handler can already write default values into the new record.
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // Undoes the insert when the handler raises: the cursor returns to its place and Resync
    // rebuilds the window without the new record.
    UpdateCursorPos();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    throw;
  }
  // Defaults set by OnNewRecord do not count as a change, so CheckBrowseMode cancels a record
  // nobody touched.
  modified_ = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Read before the buffers move, because it comes from the active one.
  TBookmarkStr oldCurrent = Bookmark();
  // Puts the spare buffer into the active row. A full window A B C with row 1 active becomes A,
  // new, B, and C drops into the spare place.
  MoveBuffer(recordCount_, activeRecord_);
  TRecordBuffer buffer = ActiveBuffer();
  InitRecord(buffer);
  // The new record carries the bookmark of the one it stands before; in an empty dataset the flag
  // places it at the beginning instead.
  if (recordCount_ == 0)
    SetBookmarkFlag(buffer, bfBOF);
  else if (!oldCurrent.empty())
    SetBookmarkData(buffer, oldCurrent.data());
  if (recordCount_ < bufferCount_) ++recordCount_;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = buffers_[0];
  InitRecord(buffer);
  // Makes SetCurrentRecord go to the end, from where GetPriorRecords fills the rows above the new
  // record.
  SetBookmarkFlag(buffer, bfEOF);
  recordCount_ = 1;
  bof_ = false;
  GetPriorRecords();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  // An empty dataset has no record to edit, so a new one is started.
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  // The state changes only after InternalEdit succeeds, so a failed start leaves the dataset
  // browsing.
  CheckOperation([&] { InternalEdit(); }, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::Post() {
  UpdateRecord();
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  // If storing fails and the error is not retried, the exception leaves the edit state and the
  // typed values in place for another attempt.
  CheckOperation([&] { InternalPost(); }, OnPostError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  // Storing may have changed the record's position or values, so the window is read again.
  Resync({});
  DoAfterPost();
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  // Remembered before the state changes. Dropping an insert makes another record active, which
  // counts as a scroll.
  bool scrollEvents = state_ == dsInsert;
  if (scrollEvents) DoBeforeScroll();
  UpdateCursorPos();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync({});
  DoAfterCancel();
  if (scrollEvents) DoAfterScroll();
}

void TDataSet::Delete() {
  CheckActive();
  // A record being inserted is not stored yet, so deleting it means dropping it.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (recordCount_ == 0) DatabaseError(SDataSetEmpty, this);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  CheckOperation([&] { InternalDelete(); }, OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  // The cursor's record is gone; the next record takes its place, or the prior one after deleting
  // the last.
  Resync({});
  DoAfterDelete();
  DoAfterScroll();
}

void TDataSet::UpdateRecord() {
  if (!dsEditModes.Contains(state_)) DatabaseError(SNotEditing, this);
  DataEvent(deUpdateRecord, 0);
}

// A descendant that overrides this without calling it loses the check of required fields.
void TDataSet::InternalPost() {
  CheckRequiredFields();
}

void TDataSet::CheckRequiredFields() {
  for (int i = 0; i < fields_->Count(); ++i) {
    TField* field = fields_->Fields(i);
    if (field->Required() && !field->ReadOnly() && field->FieldKind() == fkData &&
        field->IsNull()) {
      // Focus moves before the exception, so the user lands on the first field that needs a value.
      field->FocusControl();
      DatabaseErrorFmt(SFieldRequired, {field->DisplayName()});
    }
  }
}

// ---- Bookmarks --------------------------------------------------------------------------

bool TDataSet::BookmarkAvailable() const {
  // Only a stored record has a bookmark; one being inserted carries another flag and gives none.
  return (state_ == dsBrowse || state_ == dsEdit || state_ == dsInsert) && !IsEmpty() &&
         const_cast<TDataSet*>(this)->GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmarkStr TDataSet::GetBookmarkStr() const {
  if (!BookmarkAvailable()) return TBookmarkStr();
  TBookmarkStr result(static_cast<size_t>(bookmarkSize_), '\0');
  const_cast<TDataSet*>(this)->GetBookmarkData(ActiveBuffer(), result.data());
  return result;
}

void TDataSet::GotoBookmark(TBookmark bookmark) {
  if (!bookmark) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark);
  // Raises if the marked record no longer exists, in which case AfterScroll does not fire.
  Resync({rmExact, rmCenter});
  DoAfterScroll();
}

// ---- Filters and options ----------------------------------------------------------------

void TDataSet::SetFiltered(bool value) {
  // Only switching the filter on is refused, so clearing it works on a unidirectional dataset too.
  if (value) CheckBiDirectional();
  filtered_ = value;
}

void TDataSet::SetFilterOptions(TFilterOptions value) {
  CheckBiDirectional();
  filterOptions_ = value;
}

void TDataSet::SetBlockReadSize(int value) {
  if (value > 0) {
    CheckActive();
    // The new state already mutes DataEvent when SetState sends its event, so data sources are not
    // told of entering block reading, but they are told of leaving it.
    SetState(dsBlockRead);
  } else if (state_ == dsBlockRead) {
    SetState(dsBrowse);
  }
  blockReadSize_ = value;
}

// ---- States and events ------------------------------------------------------------------

void TDataSet::SetState(TDataSetState value) {
  // Setting the same state again sends nothing and keeps modified_. A real change is stored before
  // the event, so listeners read the new state.
  if (state_ == value) return;
  state_ = value;
  modified_ = false;
  DataEvent(deUpdateState, 0);
}

// Raises the disable count to mute DataEvent, so each call needs its RestoreState, also on an
// exception. modified_ is cleared at both ends and not given back.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
  TDataSetState result = state_;
  state_ = value;
  ++disableCount_;
  modified_ = false;
  return result;
}

void TDataSet::RestoreState(TDataSetState value) {
  state_ = value;
  --disableCount_;
  modified_ = false;
}

void TDataSet::DisableControls() {
  // Only the outermost call records the state to compare with; nested calls just count.
  if (disableCount_ == 0) {
    disableState_ = state_;
    enableEvent_ = deDataSetChange;
  }
  ++disableCount_;
}

void TDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  if (--disableCount_ != 0) return;
  // Replaces all events missed meanwhile: one state event if the state differs, then one data
  // event if the dataset was open before and is open now.
  if (disableState_ != state_) DataEvent(deUpdateState, 0);
  if (disableState_ != dsInactive && state_ != dsInactive) DataEvent(enableEvent_, 0);
}

void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
  // Decided before the dataset's own handling, so a change handler that disables controls does not
  // hold back this event.
  bool notify = !(ControlsDisabled() || state_ == dsBlockRead);
  switch (event) {
    case deFieldChange: {
      auto* field = reinterpret_cast<TField*>(info);
      if (!field) break;
      TFieldKind kind = field->FieldKind();
      // Writing a calculated or lookup field does not make the record modified.
      if (kind == fkData || kind == fkInternalCalc) modified_ = true;
      if (state_ != dsSetKey) {
        // Only data fields start a recalculation, so values written by the calculation itself do
        // not start another. Internal calculated fields take precedence, and autoCalcFields_
        // governs just the ordinary ones.
        if (internalCalcFields_ && kind == fkData)
          RefreshInternalCalcFields(ActiveBuffer());
        else if (calcFieldsSize_ != 0 && autoCalcFields_ && kind == fkData)
          CalculateFields(ActiveBuffer());
        field->Change();
      }
      break;
    }
    case dePropertyChange:
      fieldDefs_->SetUpdated(false);
      break;
    case deLayoutChange:
      // A layout change outranks the plain data change kept for EnableControls.
      if (ControlsDisabled()) enableEvent_ = deLayoutChange;
      break;
    default:
      break;
  }
  if (notify && !dataSources_.empty()) NotifyDataSources(event, info);
}

void TDataSet::NotifyDataSources(TDataEvent event, intptr_t info) {
  // A source may leave the dataset while it handles the event.
  std::vector<TDataSource*> sources = dataSources_;
  for (TDataSource* source : sources) source->DataEvent(event, info);
}

// Follows the chain from source to dataset to that dataset's own master source, until it meets
// this dataset or the chain ends.
bool TDataSet::IsLinkedTo(TDataSource* dataSource) const {
  for (TDataSource* source = dataSource; source;) {
    TDataSet* dataSet = source->DataSet();
    if (!dataSet) break;
    if (dataSet == this) return true;
    source = dataSet->GetDataSource();
  }
  return false;
}

void TDataSet::AddDataSource(TDataSource* dataSource) {
  dataSources_.push_back(dataSource);
  dataSource->dataSet_ = this;
  // Buffers are made for the new links before the source hears of the dataset and starts reading.
  UpdateBufferCount();
  dataSource->DataEvent(deUpdateState, 0);
}

void TDataSet::RemoveDataSource(TDataSource* dataSource) {
  dataSource->dataSet_ = nullptr;
  dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), dataSource),
                     dataSources_.end());
  // Told after the detachment, so the source already sees no dataset. The window may then shrink
  // to what the remaining links need.
  dataSource->DataEvent(deUpdateState, 0);
  UpdateBufferCount();
}

// ---- Hooks ------------------------------------------------------------------------------

void TDataSet::DoBeforeOpen() {
  // A descendant's override of this or a later hook can add steps around the handler; without a
  // call to the base the event does not fire.
  BeforeOpen(this);
}
void TDataSet::DoAfterOpen() {
  AfterOpen(this);
}
void TDataSet::DoBeforeClose() {
  BeforeClose(this);
}
void TDataSet::DoAfterClose() {
  AfterClose(this);
}
void TDataSet::DoBeforeInsert() {
  BeforeInsert(this);
}
void TDataSet::DoAfterInsert() {
  AfterInsert(this);
}
void TDataSet::DoBeforeEdit() {
  BeforeEdit(this);
}
void TDataSet::DoAfterEdit() {
  AfterEdit(this);
}
// Runs after the data links have written their values, so the handler sees what will be stored;
// raising here leaves the edit pending.
void TDataSet::DoBeforePost() {
  BeforePost(this);
}
void TDataSet::DoAfterPost() {
  AfterPost(this);
}
void TDataSet::DoBeforeCancel() {
  BeforeCancel(this);
}
void TDataSet::DoAfterCancel() {
  AfterCancel(this);
}
void TDataSet::DoBeforeDelete() {
  BeforeDelete(this);
}
void TDataSet::DoAfterDelete() {
  AfterDelete(this);
}
// Fires before the window changes, so a handler that raises keeps the active record where it is.
void TDataSet::DoBeforeScroll() {
  BeforeScroll(this);
}
void TDataSet::DoAfterScroll() {
  AfterScroll(this);
}
void TDataSet::DoBeforeRefresh() {
  BeforeRefresh(this);
}
void TDataSet::DoAfterRefresh() {
  AfterRefresh(this);
}
// Runs in dsCalcFields when called through GetCalcFields, but in the current edit state when a
// field change triggers it.
void TDataSet::DoOnCalcFields() {
  OnCalcFields(this);
}
void TDataSet::DoOnNewRecord() {
  OnNewRecord(this);
}

}  // namespace vcl
