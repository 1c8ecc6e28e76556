// Field values written into record buffers, editing, posting and deleting on the server
// cursor, server-side filters, searches and the provider interface of TkrDataset.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "engine/client/krdbDataset.h"
#include "engine/client/krdbFilter.h"
#include "engine/client/krdbQuery.h"
#include "engine/dictionary/krsdFilterEngineSimpleExpr.h"
#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* SNotEditing = "DataSet not in editing mode";
constexpr const char* SNoActiveBuffer = "Could not retrieve the active buffer";
constexpr const char* SInEditingMode = "DataSet in editing mode";
constexpr const char* SRecRevRequired = "A RecRev field is required for optimistic locking";

// Lock types passed to the server.
constexpr uint8_t kNoLock = 0;
// Asked for by an edit under pessimistic locking, and by an insert whose post keeps its lock.
constexpr uint8_t kRecordLock = 2;
// The error category of positioning answers (8704 to 8959: beginning, end, deleted, no
// current record, not found).
constexpr uint8_t kPositionCategory = 34;
// Times Locate looks again for a record that vanished between finding and showing it.
constexpr int kLocateAttempts = 100;

// States in which SetFieldData accepts a write; in any other it raises SNotEditing. Fields stored
// in the record itself are narrowed further there, since calculating may not change them.
const vcl::TDataSetStates kWritableStates{vcl::dsEdit,        vcl::dsInsert, vcl::dsSetKey,
                                          vcl::dsCalcFields,  vcl::dsFilter, vcl::dsNewValue,
                                          vcl::dsInternalCalc};

// The datasets whose callback filters are installed, by the 32-bit number the server hands
// back to the callback (numbers are never reused, so a stale number finds nothing).
class TCallbackRegistry {
 public:
  // Gives a new number on every call, even for a dataset seen before. The counter is raised before
  // it is used, so the first number is 1.
  uint32_t Add(TkrDataset* dataset) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t id = ++last_;
    byId_[id] = dataset;
    return id;
  }
  // Searches by dataset, because the caller does not keep the number. The walk goes on after a
  // hit, so every number of this dataset is dropped; erase returns the next entry, which keeps the
  // iterator valid.
  void Remove(TkrDataset* dataset) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = byId_.begin(); it != byId_.end();)
      it = it->second == dataset ? byId_.erase(it) : std::next(it);
  }
  // Returns null for a number that is no longer registered; FilterRecordCallback then accepts the
  // record.
  TkrDataset* Find(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;  // guards both members
  std::map<uint32_t, TkrDataset*> byId_;
  uint32_t last_ = 0;
};

TCallbackRegistry& CallbackRegistry() {
  // Built on first use, and C++ guarantees that concurrent first calls construct it once.
  static TCallbackRegistry registry;
  return registry;
}

bool IsOptimistic(TkrDataSetOptions options) {
  return options.Contains(dsoOptimisticLocks);
}

// The value of element i of a search's values (a single value for one field).
rtl::Variant ValueAt(const rtl::Variant& values, size_t count, size_t i) {
  // A plain value counts as the first element: with three fields and the value 5 the elements are
  // 5, Null, Null. An array is read from its own low bound, so element 0 of an array starting at 1
  // is its index 1.
  if (count == 1 && !values.IsArray()) return values;
  if (!values.IsArray()) return i == 0 ? values : rtl::Null();
  return rtl::VarArrayGet(values, rtl::VarArrayLowBound(values, 1) + static_cast<int32_t>(i));
}

// A descriptor of the class a dataset names for its filters, made from the engine's own
// descriptor of the same content: itself when the class is its own, else rebuilt by the
// named class from its stream form (the body after the class name).
TkrBaseFilterDescriptor* OfClass(const TkrBaseFilterDescriptor::MetaClass* cls,
                                 rtl::Owned<TkrBaseFilterDescriptor> made) {
  // The caller owns the returned descriptor on both paths. On the rebuilding path the engine's own
  // one is destroyed when this function returns.
  if (!cls || made->ClassType() == cls) return made.release();
  rtl::TMemoryStream stream;
  krCheck(made->WriteToStream(stream));
  stream.SetPosition(0);
  uint8_t length = 0;
  stream.ReadBuffer(&length, 1);
  // The stream opens with a length byte and the class name. For a name of 5 characters the
  // position becomes 6, the first byte of the body that Create reads.
  stream.SetPosition(1 + length);
  return cls->Create(stream);
}

}  // namespace

// ---- Field values ----------------------------------------------------------------------

void TkrDataset::SetFieldData(vcl::TField* field, const void* buffer) {
  // Taken once, so that the checks, the store and the event below all judge the same state.
  const vcl::TDataSetState state = State();
  if (!kWritableStates.Contains(state)) RaiseErrorRes(SNotEditing);
  vcl::TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record)) RaiseErrorRes(SNoActiveBuffer);
  // Field numbers start at 1 for fields the server knows. Anything lower lives in the calculated
  // area of the buffer, as one flag byte followed by the value.
  if (field->FieldNo() < 1) {
    uint8_t* at = CalcFieldsArea(record) + field->Offset();
    if (buffer) {
      at[0] |= 1;
      std::memcpy(at + 1, buffer, static_cast<size_t>(field->DataSize()));
    } else {
      // Null clears just the flag bit; the old value bytes stay behind and mean nothing while the
      // bit is clear.
      at[0] &= static_cast<uint8_t>(~1u);
    }
  } else {
    // In these two states the buffer holds search or filter values instead of a record, so a
    // read-only field may be filled in.
    const bool keyOrFilter = state == vcl::dsSetKey || state == vcl::dsFilter;
    if (state == vcl::dsCalcFields || (field->ReadOnly() && !keyOrFilter) ||
        (field->FieldKind() == vcl::fkInternalCalc && state != vcl::dsSetKey))
      CheckField(field, krErrReadOnlyField);
    // Runs before the store, so a value refused with an exception leaves the record buffer as it
    // was.
    field->Validate(buffer);
    StoreFieldValue(record, field, buffer);
  }
  if (state != vcl::dsCalcFields && state != vcl::dsFilter && state != vcl::dsNewValue)
    DataEvent(vcl::deFieldChange, reinterpret_cast<intptr_t>(field));
}

// Prepares the buffer of a new record; InternalDelete uses it too, to blank a buffer. Defaults
// come after InitRecord, which would otherwise overwrite them, and without a descriptor the buffer
// is left untouched.
void TkrDataset::InternalInitRecord(vcl::TRecordBuffer buffer) {
  if (!fieldsDescriptor_) return;
  fieldsDescriptor_->InitRecord(buffer);
  if (defaultValueHandler_) defaultValueHandler_->FillOnInsert(buffer);
  rtl::PutU32(RecInfoArea(buffer), 0);
}

// ---- Editing ---------------------------------------------------------------------------

void TkrDataset::InternalEdit() {
  // While reads are suppressed there is no record on the server cursor that an edit could start
  // from.
  if (readsSuppressed_) RaiseError(krErrNoCurrentRecord);
  // Both branches read the record again into the active buffer, so the edit starts from the
  // server's present values. Optimistic editing takes no lock and insists on a RecRev field;
  // otherwise the record stays locked until the post or cancel.
  if (IsOptimistic(options_)) {
    if (!recRevPresent_) RaiseErrorMsgFmt(krErrCapabilityNotSupported, SRecRevRequired, {});
    Check(serverCursor_->RecordGet(kNoLock, ActiveBuffer()));
  } else {
    Check(serverCursor_->RecordGet(kRecordLock, ActiveBuffer()));
  }
}

void TkrDataset::InternalCancel() {
  // An insert has taken no lock on the server yet, so only an edit has something to release.
  if (State() != vcl::dsEdit) return;
  const int32_t code = serverCursor_->RecordRelease(false);
  // Without a lock another user may delete the record during the edit. Cancelling has then nothing
  // left to release, so these two answers are no error.
  if (IsOptimistic(options_) && (code == krErrRecordDeleted || code == krErrNoCurrentRecord))
    return;
  Check(code);
}

void TkrDataset::InternalPost() {
  PostToServer(false);
}

// Takes no arguments so that PostWithRetry can receive it as a method pointer.
void TkrDataset::PostKeepLock() {
  PostToServer(true);
}

// Shared by the ordinary post and the one that goes on editing; they differ in whether the server
// keeps the record lock. A server error or a refused validation raises before the blob marks at
// the end are cleared.
void TkrDataset::PostToServer(bool keepLock) {
  vcl::TDataSet::InternalPost();
  vcl::TRecordBuffer buffer = ActiveBuffer();
  if (State() == vcl::dsEdit) {
    // Defaults are filled in before validation, so the rules judge the values that are really
    // sent.
    if (defaultValueHandler_) defaultValueHandler_->FillOnModify(buffer);
    if (validationsHandler_) validationsHandler_->Validate(OldRecord(), buffer);
    // The last argument asks the server to release the lock, hence the negation.
    int32_t code = serverCursor_->RecordModify(buffer, !keepLock);
    // An optimistic edit held no lock, so the record may be gone by now. Both answers are turned
    // into krErrRecordMoved, one code for the caller to handle.
    if (IsOptimistic(options_) && (code == krErrRecordDeleted || code == krErrNoCurrentRecord))
      code = krErrRecordMoved;
    Check(code);
  } else if (State() == vcl::dsInsert) {
    // There is no old record to compare with. Insert defaults are not filled in here because
    // InternalInitRecord put them in when the record was started.
    if (validationsHandler_) validationsHandler_->Validate(nullptr, buffer);
    Check(serverCursor_->RecordInsert(keepLock ? kRecordLock : kNoLock, buffer));
  }
  // Reached after success alone; after a failed post the blobs still count as modified for the
  // next attempt.
  for (vcl::TBlobField* field : blobFields_) field->SetModified(false);
}

void TkrDataset::InternalAddRecord(const void* buffer, bool) {
  // The server places the record by its index, so appending and inserting are alike.
  Check(serverCursor_->RecordInsert(kNoLock, const_cast<void*>(buffer)));
}

// Deletes the record at the server cursor. An answer of the position category, such as a record
// already deleted, counts as done because the record is gone either way; every other error is
// raised.
void TkrDataset::InternalDelete() {
  if (!readsSuppressed_) {
    const int32_t code = serverCursor_->RecordDelete(nullptr);
    if (code != 0 && krErrorCategory(code) != kPositionCategory) RaiseError(code);
  }
  vcl::TRecordBuffer buffer = nullptr;
  if (State() == vcl::dsEdit && GetActiveRecBuf(buffer)) InternalInitRecord(buffer);
}

// Posts the record and stays in edit mode on it, with the events of a post followed by those of a
// new edit. Does nothing while a batch is open or when the dataset is neither editing nor
// inserting.
void TkrDataset::PostKeepEditing() {
  if (batchLevel_ > 0) return;
  UpdateRecord();
  if (State() != vcl::dsEdit && State() != vcl::dsInsert) return;
  DataEvent(vcl::deCheckBrowseMode, 0);
  DoBeforePost();
  // Posting through PostKeepLock leaves no gap between the post and the continued edit in which
  // another user could take the record lock.
  PostWithRetry(OnPostError, &TkrDataset::PostKeepLock);
  FreeFieldBuffers();
  // A posted insert goes on as an edit of the record that now exists, so the state becomes dsEdit
  // whichever it was before.
  SetState(vcl::dsEdit);
  Resync({vcl::rmExact});
  DoAfterPost();
  DoBeforeEdit();
  GetCalcFields(ActiveBuffer());
  SetState(vcl::dsEdit);
  // The record as posted is the old record of the edit that goes on.
  TakeOldRecord();
  DataEvent(vcl::deRecordChange, 0);
  DoAfterEdit();
}

void TkrDataset::PostWithRetry(const vcl::TDataSetErrorEvent& errorEvent,
                               void (TkrDataset::*method)()) {
  // CheckOperation runs the method again for as long as the error event asks for a retry, so the
  // method has to be repeatable.
  CheckOperation([&] { (this->*method)(); }, errorEvent);
}

void TkrDataset::GetKeyAsVariant(rtl::Variant& value) {
  // Starts out empty, and stays so where there is no key: a closed or empty dataset, a block
  // without a bookmark, or a record that is not on the server.
  value = rtl::Variant();
  if (InBlockRead()) {
    // A block holds bookmarks only when it was read with that option, and the key is derived from
    // the bookmark.
    if ((blockReadOptions_ & krBatchOption(gboBookmarks)) == 0)
      RaiseError(krErrCapabilityNotSupported);
    if (const uint8_t* bookmark = BlockBookmark())
      Check(serverCursor_->BookmarkAsVariant(bookmark, BookmarkSize(), value));
    return;
  }
  if (!IsCursorOpen() || IsEmpty()) return;
  vcl::TRecordBuffer buffer = ActiveBuffer();
  // A record being inserted has no bookmark that points at a server record yet.
  if (GetBookmarkFlag(buffer) != vcl::bfCurrent) return;
  Check(serverCursor_->BookmarkAsVariant(SealedBookmarkArea(buffer), BookmarkSize(), value));
}

void TkrDataset::SetTableLock(uint8_t lockType, bool acquire) {
  CheckActive();
  Check(acquire ? serverCursor_->TableLockAcquire(lockType)
                : serverCursor_->TableLockRelease(lockType, false));
}

void TkrDataset::SetOptions(TkrDataSetOptions value) {
  // InternalEdit locks by this option, and InternalCancel and PostToServer interpret errors by it,
  // so it may not change between them. Both checks come before the assignment, and a refused
  // change leaves the options as they were.
  if (IsOptimistic(value) != IsOptimistic(options_) && vcl::dsEditModes.Contains(State()))
    RaiseErrorRes(SInEditingMode);
  if (value.Contains(dsoAddKeyAsVariantField) != options_.Contains(dsoAddKeyAsVariantField))
    CheckDatasetInactive();
  options_ = value;
}

// ---- Filters ---------------------------------------------------------------------------

void TkrDataset::SetFilterType(TkrFilterType value) {
  // The three single setters pass the current values of the other two parts, so every change of
  // the filter takes the one path through SetFilterAll.
  SetFilterAll(value, Filter(), FilterOptions());
}

void TkrDataset::SetFilterText(const std::string& value) {
  SetFilterAll(filterType_, value, FilterOptions());
}

void TkrDataset::SetFilterOptions(vcl::TFilterOptions value) {
  SetFilterAll(filterType_, Filter(), value);
}

// Installs the filter on an open cursor first and stores its parts afterwards, so a refused text
// leaves the old settings in place. With the cursor closed the parts are just stored.
void TkrDataset::SetFilterAll(TkrFilterType type, const std::string& text,
                              vcl::TFilterOptions options) {
  // While the dataset opens (its cursor open, the dataset not yet active), the stored filter
  // is installed whatever it is; the open step activates it.
  const bool opening = IsCursorOpen() && !Active();
  if (!opening && type == filterType_ && text == Filter() && options == FilterOptions()) return;
  if (IsCursorOpen()) {
    if (!opening) {
      // Settles a pending edit before the set of visible records changes under it.
      CheckBrowseMode();
      CursorReleased();
    }
    const TkrFilterType previous = filterType_;
    // SetTextFilter chooses the parser by this member, so the new type has to be in place before
    // the call and is put back if the call fails.
    filterType_ = type;
    try {
      SetTextFilter(text, options);
    } catch (...) {
      filterType_ = previous;
      throw;
    }
    if (!opening && Filtered()) {
      if (textFilter_) serverCursor_->FilterActivate(textFilter_);
      // Also when the text filter went away: the records shown were chosen by it.
      if (filterResync_) First();
    }
  }
  filterType_ = type;
  vcl::TDataSet::SetFilterText(text);
  vcl::TDataSet::SetFilterOptions(options);
}

// The default is the class the engine builds by itself, for which OfClass skips the trip through
// the stream.
const TkrBaseFilterDescriptor::MetaClass* TkrDataset::GetSimpleFilterDescriptorClass() const {
  return TkrSimpleExpressionFilterDescriptor::StaticClassInfo();
}

const TkrBaseFilterDescriptor::MetaClass* TkrDataset::GetSqlFilterDescriptorClass() const {
  return TkrSqlFilterDescriptor::StaticClassInfo();
}

void TkrDataset::SetTextFilter(const std::string& text, vcl::TFilterOptions options) {
  // The new filter is added before the old one goes, so that a text the parser or the
  // server refuses leaves the filter in force that the dataset's Filter still shows.
  TkrFilterHandle handle = nullptr;
  // Blank text skips the building and leaves the handle null, so what remains is the removal of
  // the old filter.
  if (!rtl::Trim(text).empty()) {
    rtl::Owned<TkrBaseFilterDescriptor> descriptor;
    if (filterType_ == ftSimple) {
      TkrCANExpr expression = krParseFilterExpression(text, options, *fieldsDescriptor_, this);
      descriptor.reset(
          OfClass(GetSimpleFilterDescriptorClass(),
                  rtl::Owned<TkrBaseFilterDescriptor>(
                      rtl::Create<TkrSimpleExpressionFilterDescriptor>(std::move(expression)))));
    } else {
      descriptor.reset(OfClass(GetSqlFilterDescriptorClass(),
                               rtl::Owned<TkrBaseFilterDescriptor>(
                                   rtl::Create<TkrSqlFilterDescriptor>(rtl::AnsiToWide(text)))));
    }
    Check(serverCursor_->FilterAdd(descriptor.get(), handle));
  }
  if (textFilter_) {
    const TkrFilterHandle old = textFilter_;
    // Changed before the removal is checked, so that even if the removal fails the member names
    // the new filter.
    textFilter_ = handle;
    Check(serverCursor_->FilterRemove(old));
  }
  textFilter_ = handle;
}

void TkrDataset::SetCallbackFilter(const vcl::TFilterRecordEvent& callback) {
  if (callbackFilter_) {
    const TkrFilterHandle old = callbackFilter_;
    // Cleared before the check, so a failing removal does not leave a handle that would be removed
    // a second time.
    callbackFilter_ = nullptr;
    Check(serverCursor_->FilterRemove(old));
  }
  CallbackRegistry().Remove(this);
  if (!callback) return;
  // Registered before the server learns the number, so a callback can find the dataset from the
  // first call on. If the server refuses the filter, the number is withdrawn again.
  const uint32_t id = CallbackRegistry().Add(this);
  TkrFilterHandle handle = nullptr;
  const int32_t code =
      serverCursor_->FilterAddCallback(id, &TkrDataset::FilterRecordCallback, handle);
  if (code != 0) CallbackRegistry().Remove(this);
  Check(code);
  callbackFilter_ = handle;
}

void TkrDataset::SetOnFilterRecord(const vcl::TFilterRecordEvent& value) {
  const vcl::TFilterRecordEvent current = OnFilterRecord();
  // Two events are equal when both the object and the function agree; the same function on another
  // object is a change.
  const bool changed = value.self != current.self || value.fn != current.fn;
  const bool opening = IsCursorOpen() && !Active();
  // With a closed cursor, or an unchanged handler outside opening, the server has nothing to
  // install.
  if (!IsCursorOpen() || !(opening || changed)) {
    vcl::TDataSet::SetOnFilterRecord(value);
    return;
  }
  if (!opening) {
    CheckBrowseMode();
    CursorReleased();
  }
  // The server asks the handler as soon as the filtered dataset reads again, so the new
  // handler is stored before the filter is installed.
  vcl::TDataSet::SetOnFilterRecord(value);
  try {
    SetCallbackFilter(value);
  } catch (...) {
    vcl::TDataSet::SetOnFilterRecord(current);
    throw;
  }
  if (!opening && Filtered() && callbackFilter_) {
    Check(serverCursor_->FilterActivate(callbackFilter_));
    First();
  }
}

// Called by the server for a record to be judged. Puts the dataset into the filter state with this
// record, asks the OnFilterRecord handler, and accepts the record when there is no handler.
bool TkrDataset::FilterRecordCallback(uint32_t userData, const void* record) {
  TkrDataset* self = CallbackRegistry().Find(userData);
  if (!self) return true;
  bool accept = true;
  // The server may ask while a record is being edited: its modified mark survives.
  const bool modified = self->Modified();
  const vcl::TDataSetState saved = self->SetTempState(vcl::dsFilter);
  // Undoes the change of state in a destructor, so it also happens when the handler raises an
  // exception.
  struct TRestore {
    TkrDataset* self;
    vcl::TDataSetState saved;
    bool modified;
    ~TRestore() {
      self->filterRecord_ = nullptr;
      self->RestoreState(saved);
      self->SetModified(modified);
    }
  } restore{self, saved, modified};
  self->filterRecord_ = record;
  const vcl::TFilterRecordEvent event = self->OnFilterRecord();
  if (event) event(self, accept);
  return accept;
}

void TkrDataset::ActivateFilters() {
  if (textFilter_) Check(serverCursor_->FilterActivate(textFilter_));
  if (callbackFilter_) Check(serverCursor_->FilterActivate(callbackFilter_));
}

void TkrDataset::DeactivateFilters() {
  if (textFilter_) Check(serverCursor_->FilterDeactivate(textFilter_));
  if (callbackFilter_) Check(serverCursor_->FilterDeactivate(callbackFilter_));
}

void TkrDataset::SetFiltered(bool value) {
  // A closed dataset just remembers the wish, since the server filters can be switched only on an
  // open one.
  if (!Active()) {
    vcl::TDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  // Setting the same value again leaves the server filters alone, though the dataset may still
  // return to its first record below.
  if (value != Filtered()) {
    CursorReleased();
    if (filterResync_) InternalFirst();
    if (value)
      ActivateFilters();
    else
      DeactivateFilters();
    vcl::TDataSet::SetFiltered(value);
  }
  if (filterResync_) First();
}

// ---- Search ----------------------------------------------------------------------------

TkrBaseFilterDescriptor* TkrDataset::BuildLocateFilter(const std::vector<vcl::TField*>& fields,
                                                       const rtl::Variant& values,
                                                       vcl::TLocateOptions options) {
  std::vector<int32_t> numbers;
  std::vector<rtl::Variant> keyValues;
  for (size_t i = 0; i < fields.size(); ++i) {
    // A calculated field does not exist on the server and cannot take part in its search.
    if (fields[i]->FieldNo() < 1) RaiseErrorResFmt(SExprBadField, {fields[i]->FieldName()});
    numbers.push_back(fields[i]->FieldNo());
    keyValues.push_back(ValueAt(values, fields.size(), i));
  }
  TkrCANExpr expression = krBuildLocateExpression(*fieldsDescriptor_, numbers, keyValues,
                                                  options.Contains(vcl::loCaseInsensitive),
                                                  options.Contains(vcl::loPartialKey), this);
  return OfClass(GetSimpleFilterDescriptorClass(),
                 rtl::Owned<TkrBaseFilterDescriptor>(
                     rtl::Create<TkrSimpleExpressionFilterDescriptor>(std::move(expression))));
}

// With locate set, the found record is left for the caller to read by Resync. Otherwise it is read
// into the temporary buffer, which Lookup uses without moving the dataset.
bool TkrDataset::LocateOnServer(std::string_view keyFields, const rtl::Variant& keyValues,
                                bool locate, vcl::TLocateOptions options) {
  CheckBrowseMode();
  // The search moves the server cursor away from the active record, so the dataset must not assume
  // the two still agree.
  CursorPosChanged();
  if (readsSuppressed_) return false;
  const std::vector<vcl::TField*> fields = GetFieldList(keyFields);
  rtl::Owned<TkrBaseFilterDescriptor> descriptor(BuildLocateFilter(fields, keyValues, options));
  // With an active index the server searches on from where the cursor stands; a search
  // covers the whole dataset, so it starts at the end it runs from.
  int32_t code = flipOrder_ ? serverCursor_->SetToEnd() : serverCursor_->SetToBegin();
  if (code == 0) {
    // After a timeout the search is repeated while DoServerFilterTimeout returns False. When it
    // returns True the loop ends, and the timeout code is raised below.
    do {
      code = serverCursor_->LocateRecord(descriptor.get(), nullptr, !flipOrder_);
    } while (code == krErrFilterTimeout && !DoServerFilterTimeout());
  }
  if (code == 0 && !locate) {
    vcl::TRecordBuffer temp = TempBuffer();
    code = serverCursor_->RecordGet(kNoLock, temp);
  }
  if (code == 0) return true;
  // These two codes mean that nothing matched, an ordinary False; other codes are raised.
  if (code == krErrNoCurrentRecord || code == krErrRecordNotFound) return false;
  RaiseError(code);
}

bool TkrDataset::Locate(std::string_view keyFields, const rtl::Variant& keyValues,
                        vcl::TLocateOptions options) {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  for (int attempt = 1;; ++attempt) {
    if (!LocateOnServer(keyFields, keyValues, true, options)) {
      // No scroll took place.
      scrolling_ = false;
      return false;
    }
    try {
      Resync({vcl::rmExact, vcl::rmCenter});
      break;
    } catch (const EkrDatabaseError& e) {
      // The record vanished between finding and reading it: look again.
      if (e.ErrorCode() != krErrRecordDeleted || attempt >= kLocateAttempts) {
        scrolling_ = false;
        throw;
      }
    }
  }
  DoAfterScroll();
  return true;
}

// Returns Null when nothing matches. It does without Resync and scroll events, so the active
// record stays what the user sees.
rtl::Variant TkrDataset::Lookup(std::string_view keyFields, const rtl::Variant& keyValues,
                                std::string_view resultFields) {
  CheckBiDirectional();
  rtl::Variant result = rtl::Null();
  if (!LocateOnServer(keyFields, keyValues, false, {})) return result;
  vcl::TRecordBuffer temp = TempBuffer();
  // Calculated fields may be written in this state. They are computed before FieldValues, so
  // resultFields may name them too.
  const vcl::TDataSetState saved = SetTempState(vcl::dsCalcFields);
  struct TRestore {
    TkrDataset* self;
    vcl::TDataSetState saved;
    ~TRestore() { self->RestoreState(saved); }
  } restore{this, saved};
  CalculateFields(temp);
  result = FieldValues(resultFields);
  return result;
}

bool TkrDataset::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  if (readsSuppressed_) {
    scrolling_ = false;
    return false;
  }
  // Brings the server cursor to the active record, so that a search without restart goes on from
  // there.
  UpdateCursorPos();
  CursorPosChanged();
  // The filters apply to this search even if the dataset shows all records. They are then switched
  // on just for the search, and off again before Resync reads the neighbouring records.
  const bool activate = !Filtered();
  if (activate) ActivateFilters();
  int32_t code = 0;
  try {
    // In a flipped order the ends and directions trade places: going forward starts at the
    // server's end and reads prior records.
    if (goForward != flipOrder_) {
      if (restart) Check(serverCursor_->SetToBegin());
      code = GetNextRecord(kNoLock, nullptr);
    } else {
      if (restart) Check(serverCursor_->SetToEnd());
      code = GetPriorRecord(kNoLock, nullptr);
    }
  } catch (...) {
    scrolling_ = false;
    if (activate) DeactivateFilters();
    throw;
  }
  if (activate) DeactivateFilters();
  if (code != 0) {
    scrolling_ = false;
    return false;
  }
  Resync({vcl::rmExact, vcl::rmCenter});
  SetFound(true);
  DoAfterScroll();
  return true;
}

// ---- Provider interface ----------------------------------------------------------------

void TkrDataset::PSStartTransaction() {
  GetDatabase()->StartTransaction(false);
}

void TkrDataset::PSEndTransaction(bool commit) {
  if (commit)
    GetDatabase()->Commit();
  else
    GetDatabase()->Rollback();
}

bool TkrDataset::PSInTransaction() {
  TkrDatabase* database = GetDatabase();
  return database && database->GetActive() && database->InTransaction();
}

// Runs the statement in a query of its own on the same database and returns the number of rows
// affected. If the statement and the list differ in length, the surplus on either side is ignored.
int TkrDataset::PSExecuteStatement(const std::string& sql,
                                   const std::vector<rtl::Variant>& params) {
  auto query = rtl::MakeOwned<TkrQuery>(nullptr);
  query->SetDatabase(GetDatabase());
  query->SetSQLText(ConvertProviderParams(sql));
  const int count = std::min(query->Params().Count(), static_cast<int>(params.size()));
  for (int i = 0; i < count; ++i) query->Params()[i]->SetValue(params[static_cast<size_t>(i)]);
  query->ExecSQL();
  return query->RowsAffected();
}

void TkrDataset::PSReset() {
  // Going to the first record makes an open dataset read again; a closed one is left alone.
  if (Active()) First();
}

// Wraps the error for the provider with its code and that of the previous error, 0 where none is
// known. The original is cloned, so the result does not depend on how long e lives.
std::unique_ptr<rtl::Exception> TkrDataset::PSGetUpdateException(const rtl::Exception& e,
                                                                 const rtl::Exception* prev) {
  int previous = 0;
  if (const auto* p = dynamic_cast<const vcl::EUpdateError*>(prev))
    previous = p->ErrorCode();
  else if (const auto* d = dynamic_cast<const EkrDatabaseError*>(prev))
    previous = d->ErrorCode();
  const auto* database = dynamic_cast<const EkrDatabaseError*>(&e);
  return std::make_unique<vcl::EUpdateError>(e.Message(), "", database ? database->ErrorCode() : 0,
                                             previous, std::shared_ptr<rtl::Exception>(e.Clone()));
}

// Turns positional markers into numbered names that the query can parse: "A = ? AND B = ?" becomes
// "A = :P1 AND B = :P2". The numbers follow the order of the values passed along.
std::string TkrDataset::ConvertProviderParams(const std::string& sql) {
  std::string result;
  int number = 0;
  for (char c : sql) {
    if (c == '?')
      result += ":P" + std::to_string(++number);
    else
      result.push_back(c);
  }
  return result;
}

}  // namespace kr
