/*
 * Keeps rows as flat byte records in a vector and serves them to the TDataSet base through its
 * virtual methods. Opening turns the field list into definitions and then into offsets and sizes,
 * and the buffer, field and bookmark methods depend on that layout, so it must come first. Reading
 * copies a row into a caller's buffer and stamps the row identifier there; fields work on that
 * buffer, and posting copies the record part back into the vector. The cursor pos_ runs from -1,
 * before the first row, to the row count, after the last.
 */
#include "tests/platform/db/MemDataSet.h"

#include <algorithm>
#include <cstring>

#include "platform/db/DBConsts.h"
#include "platform/rtl/FmtBcd.h"

namespace dbtest {

using namespace vcl;

namespace {

constexpr int kInfoSize = 5;  // bookmark (4) and flag (1)

// Bytes a value takes in the record, without its presence byte. Strings get one extra character
// for the terminator: size 10 gives 11 bytes, or 22 when wide. A type not listed gives 0, so its
// field holds only the presence byte.
int NativeSize(const TMemFieldDef& field) {
  switch (field.type) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
      return field.size + 1;
    case ftWideString:
      return (field.size + 1) * 2;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
    case ftLargeint:
      return 8;
    case ftBCD:
      return static_cast<int>(sizeof(rtl::TBcd));
    case ftBytes:
      return field.size;
    default:
      return 0;
  }
}

}  // namespace

TMemDataSet::~TMemDataSet() = default;

void TMemDataSet::MakePersistentFields() {
  FieldDefs()->Update();
  for (int i = 0; i < FieldDefs()->Count(); ++i) FieldDefs()->Items(i)->CreateField(this);
}

// Goes through Append and Post, so a row added here counts in Stores() and can hit a failure armed
// by FailNextStore. Field numbers start at 1, hence the i + 1.
void TMemDataSet::AddRow(const std::vector<rtl::Variant>& values) {
  Append();
  for (size_t i = 0; i < values.size(); ++i)
    if (!values[i].IsNull()) Fields()->FieldByNumber(static_cast<int>(i) + 1)->SetValue(values[i]);
  Post();
}

// ---- Opening --------------------------------------------------------------------------

void TMemDataSet::InternalInitFieldDefs() {
  FieldDefs()->Clear();
  for (const TMemFieldDef& field : fieldList_) {
    FieldDefs()->Add(field.name, field.type, field.size, field.required);
    TFieldDef* def = FieldDefs()->Items(FieldDefs()->Count() - 1);
    def->SetInternalCalcField(field.internalCalc);
    // Starts from the attributes the definition already has and only adds to them, so whatever Add
    // set for a required field is kept.
    TFieldAttributes attributes = def->Attributes();
    for (TFieldAttribute a : {faHiddenCol, faReadonly, faFixed})
      if (field.attributes.Contains(a)) attributes.Include(a);
    def->SetAttributes(attributes);
  }
}

void TMemDataSet::InternalOpen() {
  InternalInitFieldDefs();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  offsets_.clear();
  sizes_.clear();
  recordSize_ = 0;
  // Each field takes its presence byte plus its value. An ftInteger followed by an ftString of
  // size 10 gets offsets 0 and 5, sizes 4 and 11, and a record size of 17.
  for (const TMemFieldDef& field : fieldList_) {
    offsets_.push_back(recordSize_);
    sizes_.push_back(NativeSize(field));
    recordSize_ += 1 + NativeSize(field);
  }
  bufferSize_ = recordSize_ + CalcFieldsSize() + kInfoSize;
  SetBookmarkSize(4);
  open_ = true;
  InternalFirst();
}

// Leaves rows_ alone, so the rows are still there when the dataset is opened again.
void TMemDataSet::InternalClose() {
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  open_ = false;
}

// ---- Buffers and bookmarks ------------------------------------------------------------

TRecordBuffer TMemDataSet::AllocRecordBuffer() {
  ++buffersOut_;
  return new uint8_t[static_cast<size_t>(bufferSize_)]();
}

void TMemDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  --buffersOut_;
  delete[] buffer;
  buffer = nullptr;
}

int32_t TMemDataSet::IdOf(TRecordBuffer buffer) const {
  int32_t id;
  // Copied bytewise because the bookmark area follows fields of arbitrary length and need not be
  // aligned for an int32_t.
  std::memcpy(&id, BookmarkArea(buffer), 4);
  return id;
}

void TMemDataSet::GetBookmarkData(TRecordBuffer buffer, void* data) {
  std::memcpy(data, BookmarkArea(buffer), 4);
}

void TMemDataSet::SetBookmarkData(TRecordBuffer buffer, const void* data) {
  std::memcpy(BookmarkArea(buffer), data, 4);
}

TBookmarkFlag TMemDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  return static_cast<TBookmarkFlag>(buffer[bufferSize_ - 1]);
}

void TMemDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) {
  buffer[bufferSize_ - 1] = value;
}

// Searches by identifier because positions shift when rows are inserted or deleted, while a row
// keeps its identifier. Returns -1 when the row is gone.
int TMemDataSet::RowIndex(int32_t id) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return static_cast<int>(i);
  return -1;
}

void TMemDataSet::InternalGotoBookmark(TBookmark bookmark) {
  int32_t id;
  std::memcpy(&id, bookmark, 4);
  int index = RowIndex(id);
  // Raises before pos_ changes, so a stale bookmark leaves the cursor where it was.
  if (index < 0) DatabaseError(SRecordNotFound, this);
  pos_ = index;
}

void TMemDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  InternalGotoBookmark(BookmarkArea(buffer));
}

bool TMemDataSet::BookmarkValid(TBookmark bookmark) {
  if (!bookmark || !Active()) return false;
  int32_t id;
  std::memcpy(&id, bookmark, 4);
  return RowIndex(id) >= 0;
}

int TMemDataSet::CompareBookmarks(TBookmark b1, TBookmark b2) {
  // A null bookmark sorts after a non-null one, and two nulls are equal. Otherwise current row
  // positions decide, not identifiers; a deleted row has position -1 and so sorts before the
  // existing ones.
  if (!b1 || !b2) return b1 ? -1 : (b2 ? 1 : 0);
  int32_t id1, id2;
  std::memcpy(&id1, b1, 4);
  std::memcpy(&id2, b2, 4);
  int i1 = RowIndex(id1), i2 = RowIndex(id2);
  return i1 < i2 ? -1 : (i1 > i2 ? 1 : 0);
}

int TMemDataSet::GetRecNo() const {
  if (IsEmpty()) return -1;
  return RowIndex(IdOf(ActiveBuffer())) + 1;
}

// ---- Reading --------------------------------------------------------------------------

TGetResult TMemDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool /*doCheck*/) {
  int count = static_cast<int>(rows_.size());
  switch (mode) {
    case gmNext:
      // With no rows, pos_ is -1 and count - 1 is also -1, so the first gmNext reports the end
      // straight away.
      if (pos_ >= count - 1) {
        pos_ = count;
        return grEOF;
      }
      ++pos_;
      break;
    case gmPrior:
      if (pos_ <= 0) {
        pos_ = -1;
        return grBOF;
      }
      --pos_;
      break;
    case gmCurrent:
      if (pos_ < 0 || pos_ >= count) return grError;
      break;
  }
  const Row& row = rows_[static_cast<size_t>(pos_)];
  std::memcpy(buffer, row.data.data(), row.data.size());
  std::memcpy(BookmarkArea(buffer), &row.id, 4);
  SetBookmarkFlag(buffer, bfCurrent);
  // Comes after the record bytes are copied, since calculations may read the row's other fields
  // from this buffer.
  GetCalcFields(buffer);
  return grOK;
}

TRecordBuffer TMemDataSet::ActiveRecBuf() const {
  switch (State()) {
    case dsBrowse:
    case dsBlockRead:
      return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
      return ActiveBuffer();
    case dsCalcFields:
    case dsInternalCalc:
      return CalcBuffer();
    case dsOldValue:
      // The copy InternalEdit took; without one the result is null and GetFieldData reports no
      // value.
      return oldRecord_.empty() ? nullptr : const_cast<uint8_t*>(oldRecord_.data());
    default:
      return nullptr;
  }
}

bool TMemDataSet::GetFieldData(TField* field, void* buffer) {
  TRecordBuffer record = ActiveRecBuf();
  if (!record) return false;
  const uint8_t* p;
  int size;
  // Positive numbers are fields stored in the row, laid out by offsets_. Others live in the
  // calculated area behind the record, at their own Offset(), also led by a presence byte.
  if (field->FieldNo() > 0) {
    p = record + FieldOffset(field->FieldNo());
    size = sizes_[static_cast<size_t>(field->FieldNo() - 1)];
  } else {
    p = record + recordSize_ + field->Offset();
    size = field->DataSize();
  }
  if (p[0] == 0) return false;
  // A null buffer asks only whether the field has a value.
  if (buffer) std::memcpy(buffer, p + 1, static_cast<size_t>(size));
  return true;
}

void TMemDataSet::SetFieldData(TField* field, const void* buffer) {
  if (!dsWriteModes.Contains(State())) DatabaseError(SNotEditing, this);
  TRecordBuffer record = ActiveRecBuf();
  if (!record) DatabaseError("No record buffer", this);
  uint8_t* p;
  int size;
  if (field->FieldNo() > 0) {
    // Runs before the record is touched, so a value refused by an exception leaves the old one in
    // place.
    field->Validate(buffer);
    p = record + FieldOffset(field->FieldNo());
    size = sizes_[static_cast<size_t>(field->FieldNo() - 1)];
  } else {
    p = record + recordSize_ + field->Offset();
    size = field->DataSize();
  }
  p[0] = buffer ? 1 : 0;
  if (buffer)
    std::memcpy(p + 1, buffer, static_cast<size_t>(size));
  else
    std::memset(p + 1, 0, static_cast<size_t>(size));
  // Values written during a calculation are results, not edits, so they raise no change event.
  if (State() != dsCalcFields && State() != dsInternalCalc)
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
}

void TMemDataSet::ClearCalcFields(TRecordBuffer buffer) {
  // Zeroing also clears the presence bytes, so calculated fields read as having no value until
  // they are set again.
  std::memset(buffer + recordSize_, 0, static_cast<size_t>(CalcFieldsSize()));
}

void TMemDataSet::RefreshInternalCalcFields(TRecordBuffer buffer) {
  // The temporary state makes ActiveRecBuf return CalcBuffer(); it has to be restored even when a
  // calculation throws, or later field access would use the wrong buffer.
  TDataSetState saved = SetTempState(dsInternalCalc);
  try {
    CalculateFields(buffer);
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
}

// ---- Writing --------------------------------------------------------------------------

void TMemDataSet::InternalInitRecord(TRecordBuffer buffer) {
  std::memset(buffer, 0, static_cast<size_t>(recordSize_));
}

void TMemDataSet::InternalEdit() {
  TRecordBuffer active = ActiveBuffer();
  // Only the record part is kept, as the source of old values until a successful post clears it.
  oldRecord_.assign(active, active + recordSize_);
}

void TMemDataSet::InternalPost() {
  TDataSet::InternalPost();
  if (!failStore_.empty()) {
    // Copied and cleared before the raise, so the failure happens once and a repeated post can
    // succeed. Nothing has been stored or counted yet.
    std::string text = failStore_;
    failStore_.clear();
    DatabaseError(text, this);
  }
  std::vector<uint8_t> data(ActiveBuffer(), ActiveBuffer() + recordSize_);
  if (State() == dsEdit) {
    // Replaces only the bytes of the row at pos_; its identifier stays, so existing bookmarks
    // still find it.
    rows_[static_cast<size_t>(pos_)].data = std::move(data);
  } else {
    // The new row goes in front of the cursor row. With three rows, pos_ -1 gives index 0, pos_ 1
    // gives 1, and pos_ 3 appends.
    int at = std::clamp(pos_, 0, static_cast<int>(rows_.size()));
    rows_.insert(rows_.begin() + at, Row{nextId_++, std::move(data)});
    pos_ = at;
  }
  oldRecord_.clear();
  ++stores_;
}

void TMemDataSet::InternalAddRecord(const void* buffer, bool append) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  int at = append ? static_cast<int>(rows_.size()) : std::clamp(pos_, 0, RowCount());
  rows_.insert(rows_.begin() + at, Row{nextId_++, std::vector<uint8_t>(p, p + recordSize_)});
  pos_ = at;
}

void TMemDataSet::InternalDelete() {
  // Needs pos_ on an existing row. It is not moved, so it then points at the following row, or
  // past the end if the last one was deleted.
  rows_.erase(rows_.begin() + pos_);
}

}  // namespace dbtest
