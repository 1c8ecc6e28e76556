// The mapping cursor, its handler base and the mapping filter engine.
#include "engine/server/krsrServerMappingCursor.h"

#include "engine/dictionary/krsdBookmarkHandling.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerEngine.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

// Whether the key puts every record into its index: no key filter leaves one out.
bool KeysEveryRecord(const TkrBaseKeyDescriptor* key) {
  // A null key answers false, so the result of a failed dynamic_cast can be passed in unchecked,
  // as the search for a composite key does.
  return key && !key->Filter();
}

}  // namespace

// ---- TkrBaseMappingHandler -----------------------------------------------------------------

TkrBaseMappingHandler::TkrBaseMappingHandler(rtl::Owned<TkrDataDictionary> dictionary,
                                             TkrBaseTableDescriptor* tableDescriptor)
    : dictionary_(std::move(dictionary)),
      tableDescriptor_(tableDescriptor ? tableDescriptor : dictionary_.get()) {}

// The cursor calls this as the last step of its AfterConstruction. The field mapping is already
// used before that, while the index is chosen and described, so an override of it must not count
// on MappingCursor() being set.
void TkrBaseMappingHandler::SetMappingCursor(TkrServerMappingCursor* cursor) {
  mappingCursor_ = cursor;
}

// ---- TkrMappingFilterEngine ----------------------------------------------------------------

TkrMappingFilterEngine::TkrMappingFilterEngine(TkrServerMappingCursor* cursor,
                                               TkrBaseFilterEngine* const& filter)
    : TkrBaseFilterEngine(nullptr, nullptr),
      cursor_(cursor),
      filter_(filter),
      buffer_(static_cast<size_t>(cursor->GetFieldsDescriptor()->GetRecordLength())) {}

// filter_ refers to the caller's pointer variable, so each call sees the filter that variable
// holds at that moment, or none.
bool TkrMappingFilterEngine::GetActive() const {
  return filter_ && filter_->GetActive();
}

TkrBaseFilterEngine* TkrMappingFilterEngine::Clone(IkrFieldsSource*) const {
  return nullptr;
}

TkrBaseFilterDescriptor* TkrMappingFilterEngine::CreateDescriptor() const {
  throw EkrMappingFilterEngine(krErrCapabilityNotSupported);
}

// The record is mapped into the engine's own buffer, so a test in the middle of a source scan
// leaves the cursor's two record buffers as they were.
bool TkrMappingFilterEngine::MatchRecord(const void* sourceRecord) {
  if (!GetActive()) return true;
  // The bool result has no room for an error code: a record that fails to map is left out and the
  // code is dropped.
  if (cursor_->Handler()->MapRecordFromSource(sourceRecord, buffer_.data()) != 0) return false;
  return filter_->MatchRecord(buffer_.data());
}

// This and the next answer need only the filter's presence; whether it is switched on is decided
// in GetActive.
bool TkrMappingFilterEngine::FiltersLocally() const {
  return filter_ && filter_->FiltersLocally();
}

bool TkrMappingFilterEngine::FiltersRemotely() const {
  return filter_ && filter_->FiltersRemotely();
}

// ---- Construction and destruction ----------------------------------------------------------

TkrServerMappingCursor::TkrServerMappingCursor(TkrServerBaseCursor* source,
                                               TkrBaseMappingHandler* handler, bool sourceShared)
    : TkrServerBaseCursor(source->ServerDatabase(), source->Timeout(), source->OpenMode()),
      source_(source),
      sourceShared_(sourceShared),
      handler_(handler) {}

// source_ is a plain pointer and is not freed here; Shutdown frees it when the cursor owns it.
TkrServerMappingCursor::~TkrServerMappingCursor() = default;

// The order counts. The source's index is settled first because the mapped index is derived from
// it, and the descriptor and buffers are ready before the base's step runs. The hook comes after
// that, since its constructor asks this cursor for the mapped record length.
void TkrServerMappingCursor::AfterConstruction() {
  sourceIndexID_ = source_->InternalGetIndexID();
  ChooseSourceIndex();
  // The mapped side has one index at most, so its number does not follow the source's: a source on
  // index 3 gives 0 here, a source without an index gives -1.
  mappedIndexID_ = sourceIndexID_ >= 0 ? 0 : -1;
  // The mapped records are stored by no engine of their own, and their only index is the
  // one the source walks.
  TkrBaseTableDescriptor* mapped = handler_->TableDescriptor();
  if (TkrBaseRecordDescriptor* records = mapped->RecordDescriptor())
    records->SetRecordEngineName("");
  if (TkrBaseAutoIncDescriptor* autoInc = mapped->AutoIncDescriptor())
    autoInc->SetAutoIncEngineName("");
  if (TkrBaseBlobDescriptor* blobs = mapped->BlobDescriptor()) blobs->SetBlobEngineName("");
  // Indexes that came with the handler's descriptor go first, so that the one added by
  // DescribeMappedIndex gets number 0, the number mappedIndexID_ stands for.
  if (mapped->IndicesDescriptor()) mapped->RemoveIndicesDescriptor();
  if (sourceIndexID_ >= 0) DescribeMappedIndex();
  // The two layouts may differ in length, so each buffer is sized from its own descriptor and must
  // be used only with records of that layout.
  sourceRecord_.assign(static_cast<size_t>(source_->GetFieldsDescriptor()->GetRecordLength()), 0);
  mappedRecord_.assign(static_cast<size_t>(mapped->FieldsDescriptor()->GetRecordLength()), 0);
  TkrServerBaseCursor::AfterConstruction();
  // recordFilter_ is passed as the variable and not as a value: a filter put there later takes
  // part in the source's scans without a new hook.
  auto* hook = rtl::Create<TkrMappingFilterEngine>(this, recordFilter_);
  source_->RecordFilterAttach(hook);
  sourceHook_ = hook;
  handler_->SetMappingCursor(this);
}

// A source that already walks an index keeps it. If no index qualifies, sourceIndexID_ stays
// negative, no mapped index is described, and bookmarks later pass through this cursor unchanged.
void TkrServerMappingCursor::ChooseSourceIndex() {
  if (sourceIndexID_ >= 0) return;
  TkrMainIndicesDescriptor* indices = source_->GetTableDescriptor()->IndicesDescriptor();
  if (!indices || indices->IndexCount() == 0) return;
  auto tryIndex = [&](int32_t number) {
    // The return code of the switch is not used: success is read from the index the source reports
    // afterwards. sourceIndexID_ is set on the way, so a true answer ends the search with the
    // member already right.
    source_->InternalSwitchToIndex("", number, false);
    sourceIndexID_ = source_->InternalGetIndexID();
    return sourceIndexID_ >= 0;
  };
  // Every record has a reference number: such an index sees every record.
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    const TkrBaseKeyDescriptor* key = indices->Index(i)->KeyDescriptor();
    // tryIndex stands last because it really switches the source; the tests before it keep
    // unsuitable indexes from being switched to.
    if (dynamic_cast<const TkrRefKeyDescriptor*>(key) && KeysEveryRecord(key) && tryIndex(i))
      return;
  }
  // Else a composite key of mapped fields only, the default index first.
  auto mappedComposite = [&](int32_t number) {
    // Every key field needs a mapped counterpart, or DescribeMappedIndex would raise. With key
    // fields 2 and 5 of the source, where 2 maps to 0 and 5 to -1, the index is passed over.
    const auto* key =
        dynamic_cast<const TkrCompKeyDescriptor*>(indices->Index(number)->KeyDescriptor());
    if (!KeysEveryRecord(key)) return false;
    for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k)
      if (handler_->MapFieldFromSource(key->GetKeyField(k)->FieldNumber()) < 0) return false;
    return true;
  };
  // The default number is checked against the count before mappedComposite uses it to fetch an
  // index.
  const int32_t preferred = indices->DefaultIndex();
  if (preferred >= 0 && preferred < indices->IndexCount() && mappedComposite(preferred) &&
      tryIndex(preferred))
    return;
  // This pass starts from 0 again and does not skip the default: with four indexes and default 2
  // the order of trial is 2, 0, 1, 2, 3, as long as none succeeds.
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (mappedComposite(i) && tryIndex(i)) return;
}

// Copies the source's active index into the mapped descriptor. It raises instead of returning a
// code, so a mapping that cannot carry the index stops AfterConstruction before the hook is
// attached to the source.
void TkrServerMappingCursor::DescribeMappedIndex() {
  TkrMainIndicesDescriptor* indices = source_->GetTableDescriptor()->IndicesDescriptor();
  // An index number at or beyond the descriptor's count has no description to copy, so nothing is
  // added.
  if (!indices || sourceIndexID_ >= indices->IndexCount()) return;
  const TkrIndexDescriptor* from = indices->Index(sourceIndexID_);
  const TkrBaseKeyDescriptor* fromKey = from->KeyDescriptor();
  // The new index gets a key of the same runtime class as the source's, so that both build their
  // keys in the same way.
  const auto* keyClass = dynamic_cast<TkrBaseKeyDescriptorClass>(fromKey->ClassType());
  TkrIndexDescriptor* index = handler_->TableDescriptor()->EnsureIndicesDescriptor()->AddIndex(
      from->Name(), 0, from->Duplicates(), from->Description(), keyClass);
  const auto* fromFields = dynamic_cast<const TkrCompKeyDescriptor*>(fromKey);
  auto* intoFields = dynamic_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  // Only composite keys have a field list to translate. For any other key class, such as the
  // reference number key, the length test at the end is the only check.
  if (fromFields && intoFields) {
    for (int32_t k = 0; k < fromFields->GetKeyFieldCount(); ++k) {
      const TkrKeyFieldDescriptor* field = fromFields->GetKeyField(k);
      const int32_t mappedNo = handler_->MapFieldFromSource(field->FieldNumber());
      // An index picked by ChooseSourceIndex has passed this test already; the exception concerns
      // a source that came with its own active index.
      if (mappedNo < 0) throw EkrServerEngineException(krErrCapabilityNotSupported);
      // The mapped key field is made with the class of the source's field. The static_cast for
      // text fields below relies on this.
      TkrKeyFieldDescriptor* made = intoFields->AddKeyField(
          mappedNo, dynamic_cast<TkrKeyFieldDescriptorClass>(field->ClassType()));
      made->SetAscending(field->Ascending());
      made->SetBytesInKey(field->BytesInKey());
      made->SetCharsInKey(field->CharsInKey());
      made->SetNullBehaviour(field->NullBehaviour());
      if (const auto* text = dynamic_cast<const TkrTextKeyFieldDescriptor*>(field))
        static_cast<TkrTextKeyFieldDescriptor*>(made)->SetIgnoreCase(text->IgnoreCase());
    }
  }
  // The mapped key must build the same bytes as the source's: a retyped key field cannot
  // be expressed.
  if (index->KeyDescriptor()->GetKeyLength() != fromKey->GetKeyLength())
    throw EkrServerEngineException(krErrCapabilityNotSupported);
}

// The base shuts down first, while handler and source still exist. The hook is detached before the
// handler goes, because its MatchRecord maps records through that handler. With an owned source
// the hook is not detached: it belongs to the source's filter list.
void TkrServerMappingCursor::Shutdown() {
  TkrServerBaseCursor::Shutdown();
  // A shared source outlives this cursor: the hook that reads this cursor's filter goes.
  if (TkrBaseFilterEngine* hook = std::exchange(sourceHook_, nullptr)) {
    // The code from Guard is dropped on purpose of the sequence: a failed detach must not keep the
    // handler from being released below.
    if (sourceShared_) Guard([&] { source_->RecordFilterDetach(hook); });
  }
  handler_.reset();
  // The pointer is cleared before Free, so a second Shutdown finds nothing to free. A shared
  // source is left alone and source_ still points to it.
  if (!sourceShared_ && source_) std::exchange(source_, nullptr)->Free();
}

// ---- Descriptive operations ----------------------------------------------------------------

TkrDataDictionary* TkrServerMappingCursor::GetDictionary() {
  // The handler is released by Shutdown, so the dictionary and the table descriptor may be asked
  // for only before that.
  return handler_->Dictionary();
}

TkrBaseTableDescriptor* TkrServerMappingCursor::GetTableDescriptor() {
  return handler_->TableDescriptor();
}

// The names are those of the source's table, although the descriptor shown to the client is the
// mapped one.
void TkrServerMappingCursor::GetTableName(std::string& name) {
  source_->GetTableName(name);
}

void TkrServerMappingCursor::GetRootTableName(std::string& name) {
  source_->GetRootTableName(name);
}

TkrIndexPathPosition TkrServerMappingCursor::GetPathPosition() {
  return source_->GetPathPosition();
}

void TkrServerMappingCursor::SetCloseRequestEvent(TkrCursorCloseRequestEvent event) {
  TkrPadlockGuard guard(padlock_);
  closeRequest_ = event;
}

// Only the mapped descriptor changes. The source's field keeps its name, and the mapping is not
// disturbed because it works by field number.
int32_t TkrServerMappingCursor::RenameField(int32_t fieldNo, const std::string& newName) {
  TkrFieldsDescriptor& fields = *GetFieldsDescriptor();
  if (fieldNo < 0 || fieldNo >= fields.FieldCount()) return krRefuse(krErrInvalidDescriptorNumber);
  const int32_t other = fields.FieldIndexByName(newName);
  // A field may be given the name it already has: the search then finds the field itself, and
  // other equals fieldNo.
  if (other >= 0 && other != fieldNo) return krRefuse(krErrNameNotUnique);
  return Guard([&] { fields.Field(fieldNo)->SetName(newName); });
}

int32_t TkrServerMappingCursor::ToSource(int32_t fieldNo) {
  return handler_->MapFieldToSource(fieldNo);
}

// ---- Passed to the source ------------------------------------------------------------------

int32_t TkrServerMappingCursor::AcquireTableAccess(bool forWrite, bool noWait) {
  // Access is taken on the source and given back there too. Both calls must go to the same cursor,
  // or the source's access would not be balanced.
  return source_->AcquireTableAccess(forWrite, noWait);
}

void TkrServerMappingCursor::ReleaseTableAccess() {
  source_->ReleaseTableAccess();
}

int32_t TkrServerMappingCursor::CheckWriteAllowed() {
  return source_->CheckWriteAllowed();
}

// This cursor keeps no position of its own; the source's position is its position. Whoever moves a
// shared source directly therefore moves this cursor as well.
int32_t TkrServerMappingCursor::InternalSetToBegin() {
  return source_->InternalSetToBegin();
}

int32_t TkrServerMappingCursor::InternalSetToCursor(TkrAbstractCursor* source) {
  return source_->InternalSetToCursor(source);
}

int32_t TkrServerMappingCursor::InternalSetToEnd() {
  return source_->InternalSetToEnd();
}

// Only filter is wrapped, for the time of this call; keyFilter reaches the source as it was given,
// with or without a record filter.
int32_t TkrServerMappingCursor::InternalLocateRecord(TkrBaseFilterEngine* filter,
                                                     TkrBaseFilterEngine* keyFilter, bool forward) {
  if (!filter) return source_->InternalLocateRecord(nullptr, keyFilter, forward);
  // The wrapper refers to this variable and does not copy it, so it is declared first and thus
  // outlives the wrapper.
  TkrBaseFilterEngine* const mappedFilter = filter;
  rtl::Owned<TkrMappingFilterEngine> wrapped(
      rtl::Create<TkrMappingFilterEngine>(this, mappedFilter));
  wrapped->SetActive(true);
  return source_->InternalLocateRecord(wrapped.get(), keyFilter, forward);
}

int32_t TkrServerMappingCursor::InternalGetBookmarkSize() {
  return source_->InternalGetBookmarkSize();
}

// The source's bookmark is renumbered in the caller's buffer, so that its index ID agrees with the
// one InternalGetIndexID answers. Without an index it stays as the source made it.
int32_t TkrServerMappingCursor::InternalGetBookmark(void* buffer, int32_t size) {
  if (const int32_t rc = source_->InternalGetBookmark(buffer, size)) return rc;
  if (mappedIndexID_ >= 0) Retag(static_cast<uint8_t*>(buffer), mappedIndexID_);
  return 0;
}

// The checksum is computed last, once the new ID is in place, over the key length stored in the
// bookmark itself. A changed ID with the old checksum could be refused as damaged.
void TkrServerMappingCursor::Retag(uint8_t* bookmark, int32_t indexID) {
  rtl::PutI32(bookmark + krBookmarkOffsetIndexID, indexID);
  const int32_t keyLength = rtl::GetI32(bookmark + krBookmarkOffsetKeyLength);
  rtl::PutU32(bookmark + krBookmarkOffsetChecksum, krBookmarkChecksum(bookmark, keyLength));
}

int32_t TkrServerMappingCursor::ToSourceBookmark(const void* bookmark, int32_t size,
                                                 std::vector<uint8_t>& image) {
  const auto* b = static_cast<const uint8_t*>(bookmark);
  const int32_t keyLength = source_->InternalGetBookmarkSize() - int32_t{krBookmarkHeaderSize};
  // The order of these tests matters: the size is checked before any header field is read, and the
  // key length before the checksum runs over that many bytes. If the source's bookmarks are the
  // header plus 12, a buffer shorter than that or a stored length other than 12 is refused.
  if (!b || size < int32_t{krBookmarkHeaderSize} + keyLength ||
      rtl::GetI32(b + krBookmarkOffsetIndexID) != mappedIndexID_ ||
      rtl::GetI32(b + krBookmarkOffsetKeyLength) != keyLength ||
      rtl::GetU32(b + krBookmarkOffsetChecksum) != krBookmarkChecksum(b, keyLength))
    return krRefuse(krErrBookmarksDoNotMatch);
  // The renumbering is done on a copy, so the caller's bookmark keeps the mapped ID and can be
  // used again.
  image.assign(b, b + size);
  Retag(image.data(), sourceIndexID_);
  return 0;
}

int32_t TkrServerMappingCursor::InternalCompareBookmarks(const void* bookmark1,
                                                         const void* bookmark2, int32_t size,
                                                         int8_t& result) {
  // Without a mapped index InternalGetBookmark changed nothing, so there is nothing to turn back.
  if (mappedIndexID_ < 0)
    return source_->InternalCompareBookmarks(bookmark1, bookmark2, size, result);
  std::vector<uint8_t> first, second;
  if (const int32_t rc = ToSourceBookmark(bookmark1, size, first)) return rc;
  if (const int32_t rc = ToSourceBookmark(bookmark2, size, second)) return rc;
  return source_->InternalCompareBookmarks(first.data(), second.data(), size, result);
}

// With the source on index 3, a bookmark marked 0 becomes one marked 3 before the source sees it.
// Passed on as it is, it would name the source's index 0.
int32_t TkrServerMappingCursor::InternalSetToBookmark(const void* bookmark, int32_t size) {
  if (mappedIndexID_ < 0) return source_->InternalSetToBookmark(bookmark, size);
  std::vector<uint8_t> image;
  if (const int32_t rc = ToSourceBookmark(bookmark, size, image)) return rc;
  return source_->InternalSetToBookmark(image.data(), size);
}

int32_t TkrServerMappingCursor::InternalBookmarkAsVariant(const void* bookmark, int32_t size,
                                                          rtl::Variant& value) {
  if (mappedIndexID_ < 0) return source_->InternalBookmarkAsVariant(bookmark, size, value);
  std::vector<uint8_t> image;
  if (const int32_t rc = ToSourceBookmark(bookmark, size, image)) return rc;
  return source_->InternalBookmarkAsVariant(image.data(), size, value);
}

int32_t TkrServerMappingCursor::InternalGetRecNo(int32_t& recNo, bool flag) {
  return source_->InternalGetRecNo(recNo, flag);
}

int32_t TkrServerMappingCursor::InternalSetRecNo(int32_t recNo, bool flag) {
  return source_->InternalSetRecNo(recNo, flag);
}

// ---- Reading -------------------------------------------------------------------------------

template <class F>
int32_t TkrServerMappingCursor::ReadMapped(void* record, F&& read) {
  // Without a buffer the source still moves or locks as asked, and no mapping takes place.
  if (!record) return read(nullptr);
  if (const int32_t rc = read(sourceRecord_.data())) return rc;
  // The source has finished its read by now, so a mapping error does not undo a move: the cursor
  // stays on the record that could not be mapped.
  const int32_t rc = handler_->MapRecordFromSource(sourceRecord_.data(), record);
  return rc ? krEnsureErrorText(rc) : 0;
}

int32_t TkrServerMappingCursor::InternalRecordGet(uint8_t lockType, void* record) {
  return ReadMapped(record, [&](void* into) { return source_->InternalRecordGet(lockType, into); });
}

int32_t TkrServerMappingCursor::InternalRecordGetNext(uint8_t lockType, void* record) {
  return ReadMapped(record,
                    [&](void* into) { return source_->InternalRecordGetNext(lockType, into); });
}

int32_t TkrServerMappingCursor::InternalRecordGetPrior(uint8_t lockType, void* record) {
  return ReadMapped(record,
                    [&](void* into) { return source_->InternalRecordGetPrior(lockType, into); });
}

// ---- Writes --------------------------------------------------------------------------------

int32_t TkrServerMappingCursor::InternalRecordInsert(uint8_t lockType, uint8_t insertOptions,
                                                     void* record) {
  if (ReadOnly()) return krEnsureErrorText(RefusalCode());
  if (!record) return krRefuse(krErrInvalidParameter);
  // Defaults are filled in before validation, so the validator sees the completed record. They go
  // into the caller's own buffer, and the null old record tells the validator that there is none
  // to compare with.
  if (const int32_t rc = Guard([&] {
        if ((insertOptions & krInsertSetDefault) && DefaultValueHandler())
          DefaultValueHandler()->FillOnInsert(record);
        if ((insertOptions & krInsertValidate) && ValidationsHandler())
          ValidationsHandler()->Validate(nullptr, record);
      }))
    return rc;
  // The mapping writes only mapped fields. Without this step the others would carry over what the
  // last read left in sourceRecord_ into the new record.
  source_->GetFieldsDescriptor()->InitRecord(sourceRecord_.data());
  if (const int32_t rc = handler_->MapRecordToSource(record, sourceRecord_.data()))
    return krEnsureErrorText(rc);
  // The source receives the same options and so can apply them to its own record, where fields
  // outside the mapping also exist.
  return source_->InternalRecordInsert(lockType, insertOptions, sourceRecord_.data());
}

int32_t TkrServerMappingCursor::InternalRecordModify(void* newRecord, bool releaseLock) {
  if (ReadOnly()) return krEnsureErrorText(RefusalCode());
  if (!newRecord) return krRefuse(krErrInvalidParameter);
  // Defaults come first here too, so that the validator gets the values that are to be written.
  if (DefaultValueHandler())
    if (const int32_t rc = Guard([&] { DefaultValueHandler()->FillOnModify(newRecord); }))
      return rc;
  if (ValidationsHandler()) {
    // The validator needs the record before the change in the mapped layout; it is read into
    // mappedRecord_, with sourceRecord_ as the step between.
    if (const int32_t rc = InternalRecordGet(0, mappedRecord_.data())) return rc;
    if (const int32_t rc =
            Guard([&] { ValidationsHandler()->Validate(mappedRecord_.data(), newRecord); }))
      return rc;
  }
  // This read supplies the fields outside the mapping. If the stored record is (7, x, 30) with the
  // first and third fields mapped, a new record (7, 45) is written as (7, x, 45). It is done here
  // in any case, since the read above happens only with a validator.
  if (const int32_t rc = source_->InternalRecordGet(0, sourceRecord_.data())) return rc;
  if (const int32_t rc = handler_->MapRecordToSource(newRecord, sourceRecord_.data()))
    return krEnsureErrorText(rc);
  return source_->InternalRecordModify(sourceRecord_.data(), releaseLock);
}

int32_t TkrServerMappingCursor::InternalRecordDelete() {
  return source_->InternalRecordDelete();
}

int32_t TkrServerMappingCursor::InternalRecordIsLocked(uint8_t lockType, int32_t& state) {
  return source_->InternalRecordIsLocked(lockType, state);
}

int32_t TkrServerMappingCursor::InternalRecordRelease(bool all) {
  return source_->InternalRecordRelease(all);
}

// The counter is the source table's own, so numbers taken here and numbers taken through the
// source come from one sequence.
uint32_t TkrServerMappingCursor::InternalAutoIncGet() {
  return source_->InternalAutoIncGet();
}

int32_t TkrServerMappingCursor::InternalAutoIncSet(uint32_t value) {
  return source_->InternalAutoIncSet(value);
}

void TkrServerMappingCursor::AutoIncSetUnlocked(uint32_t value) {
  source_->AutoIncSetUnlocked(value);
}

int32_t TkrServerMappingCursor::InternalRecordsDeleteAll() {
  return source_->InternalRecordsDeleteAll();
}

TkrIntf<IkrFieldsSource> TkrServerMappingCursor::GetKeyFieldsSource() {
  return source_->GetKeyFieldsSource();
}

// ---- What the mapping cannot express -------------------------------------------------------

int32_t TkrServerMappingCursor::InternalSwitchToIndex(const std::string& indexName, int32_t indexID,
                                                      bool) {
  // This is accepted even while the source walks an index, and InternalGetIndexID still answers 0
  // afterwards.
  if (indexName.empty() && indexID == -1) return 0;
  return krNotSupported();
}

int32_t TkrServerMappingCursor::InternalGetIndexID() {
  return mappedIndexID_;
}

// Searching by key is refused although the mapped descriptor shows an index: here that index
// serves to describe the order and to mark bookmarks.
int32_t TkrServerMappingCursor::InternalSetToKey(uint8_t, int32_t, int32_t, bool, const void*) {
  return krNotSupported();
}

int32_t TkrServerMappingCursor::InternalRecordGetForKey(int32_t, int32_t, bool, const void*, void*,
                                                        bool, bool) {
  return krNotSupported();
}

// No range can be set on this cursor, so a reset has nothing to undo and need not be refused.
void TkrServerMappingCursor::InternalRangeReset() {}

int32_t TkrServerMappingCursor::InternalRangeSet(int32_t, int32_t, bool, const void*, bool, int32_t,
                                                 int32_t, bool, const void*, bool) {
  return krNotSupported();
}

int32_t TkrServerMappingCursor::InternalCompareKeys(int32_t, int32_t, bool, const void*, bool,
                                                    const void*, int8_t&) {
  return krNotSupported();
}

int32_t TkrServerMappingCursor::InternalRecordInsertBatch(TkrCustomMemoryStream&) {
  return krNotSupported();
}

int32_t TkrServerMappingCursor::InternalRecordsCopy(TkrAbstractCursor*, uint8_t, uint32_t, bool) {
  return krNotSupported();
}

int32_t TkrServerMappingCursor::InternalCursorClone(TkrOpenMode, TkrAbstractCursor*& cursor, bool) {
  // The result is cleared before the refusal, so a caller that looks at it in spite of the error
  // finds null; GetRecordCountAsyncEx does the same.
  cursor = nullptr;
  return krNotSupported();
}

int32_t TkrServerMappingCursor::GetRecordCountAsyncEx(uint8_t, TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return krNotSupported();
}

// ---- BLOBs ---------------------------------------------------------------------------------

int32_t TkrServerMappingCursor::InternalBlobCreate(int32_t fieldNo, int64_t& blobNr) {
  // If mapped field 1 is fed by source field 4, the BLOB is created for field 4. The number that
  // comes back is the source's and is used unchanged in all later BLOB calls.
  return source_->InternalBlobCreate(ToSource(fieldNo), blobNr);
}

int32_t TkrServerMappingCursor::InternalFileBlobCreate(int32_t fieldNo, const std::string& fileName,
                                                       int64_t& blobNr) {
  return source_->InternalFileBlobCreate(ToSource(fieldNo), fileName, blobNr);
}

int32_t TkrServerMappingCursor::BlobLinkTo(int32_t fieldNo, const std::string& tableName,
                                           int64_t targetBlobNr, int64_t& blobNr) {
  return source_->BlobLinkTo(ToSource(fieldNo), tableName, targetBlobNr, blobNr);
}

int32_t TkrServerMappingCursor::InternalBlobDelete(int32_t fieldNo, int64_t blobNr) {
  return source_->InternalBlobDelete(ToSource(fieldNo), blobNr);
}

int32_t TkrServerMappingCursor::InternalBlobFree(int32_t fieldNo, int64_t blobNr) {
  return source_->InternalBlobFree(ToSource(fieldNo), blobNr);
}

int32_t TkrServerMappingCursor::InternalBlobRead(int32_t fieldNo, int64_t blobNr, uint32_t offset,
                                                 uint32_t length, rtl::TStream& stream,
                                                 bool stored) {
  return source_->InternalBlobRead(ToSource(fieldNo), blobNr, offset, length, stream, stored);
}

int32_t TkrServerMappingCursor::InternalBlobWrite(int32_t fieldNo, int64_t blobNr, uint32_t offset,
                                                  uint32_t length, const void* buffer) {
  return source_->InternalBlobWrite(ToSource(fieldNo), blobNr, offset, length, buffer);
}

int32_t TkrServerMappingCursor::InternalBlobTruncate(int32_t fieldNo, int64_t blobNr,
                                                     uint32_t newLength) {
  return source_->InternalBlobTruncate(ToSource(fieldNo), blobNr, newLength);
}

int32_t TkrServerMappingCursor::InternalBlobGetLength(int32_t fieldNo, int64_t blobNr,
                                                      uint32_t& length, bool stored) {
  return source_->InternalBlobGetLength(ToSource(fieldNo), blobNr, length, stored);
}

int32_t TkrServerMappingCursor::InternalBlobIsCached(int32_t fieldNo, int64_t blobNr,
                                                     bool& cached) {
  return source_->InternalBlobIsCached(ToSource(fieldNo), blobNr, cached);
}

int32_t TkrServerMappingCursor::BlobCopyFrom(TkrServerBaseCursor* source, int32_t sourceFieldNo,
                                             int64_t sourceBlobNr, int32_t fieldNo,
                                             int64_t& newBlobNr, uint32_t length) {
  // Mapped records carry the source's BLOB numbers, so the existing number is already valid for
  // the new record. The length plays no part in this case.
  if (source == source_) {
    newBlobNr = sourceBlobNr;
    return 0;
  }
  // sourceFieldNo counts in the layout of the cursor passed in and stays as it is; only fieldNo is
  // in mapped numbering.
  return source_->BlobCopyFrom(source, sourceFieldNo, sourceBlobNr, ToSource(fieldNo), newBlobNr,
                               length);
}

int32_t TkrServerMappingCursor::BlobAppendFrom(TkrServerBaseCursor* source, int32_t sourceFieldNo,
                                               int64_t sourceBlobNr, int32_t fieldNo,
                                               int64_t blobNr, uint32_t length) {
  // There is no shortcut for the cursor's own source here, because appending has to add data to
  // the target BLOB in any case.
  return source_->BlobAppendFrom(source, sourceFieldNo, sourceBlobNr, ToSource(fieldNo), blobNr,
                                 length);
}

bool TkrServerMappingCursor::GetBlobLinkInfo(int32_t fieldNo, int64_t blobNr,
                                             std::string& tableName, int64_t& targetBlobNr) {
  return source_->GetBlobLinkInfo(ToSource(fieldNo), blobNr, tableName, targetBlobNr);
}

// ---- Streams, table locks, password, counts ------------------------------------------------

int32_t TkrServerMappingCursor::InternalStreamGetNames(rtl::TStringList& list) {
  // Streams, table locks and the password belong to the source's table, so a change made through
  // this cursor is a change to that table.
  return source_->InternalStreamGetNames(list);
}

int32_t TkrServerMappingCursor::InternalStreamWrite(const std::string& name, rtl::TStream& stream) {
  return source_->InternalStreamWrite(name, stream);
}

int32_t TkrServerMappingCursor::InternalStreamRead(const std::string& name, rtl::TStream& stream) {
  return source_->InternalStreamRead(name, stream);
}

int32_t TkrServerMappingCursor::InternalStreamDelete(const std::string& name) {
  return source_->InternalStreamDelete(name);
}

int32_t TkrServerMappingCursor::InternalTableIsLocked(uint8_t lockType, int32_t& state) {
  return source_->InternalTableIsLocked(lockType, state);
}

int32_t TkrServerMappingCursor::InternalTableLockAcquire(uint8_t lockType) {
  return source_->InternalTableLockAcquire(lockType);
}

int32_t TkrServerMappingCursor::InternalTableLockRelease(uint8_t lockType, bool all) {
  return source_->InternalTableLockRelease(lockType, all);
}

int32_t TkrServerMappingCursor::InternalChangePassword(const std::string& newPassword) {
  return source_->InternalChangePassword(newPassword);
}

void TkrServerMappingCursor::GetTablePassword(std::string& password) {
  source_->GetTablePassword(password);
}

int32_t TkrServerMappingCursor::InternalGetRecordCountEx(uint8_t scope, uint32_t& count,
                                                         bool useRangeKeyCount) {
  // No filter is handed over for counting; the source can already reach this cursor's filter
  // through the hook.
  return source_->InternalGetRecordCountEx(scope, count, useRangeKeyCount);
}

// ---- IterateRecords ------------------------------------------------------------------------

namespace {

// Stands between the source's iteration and the caller's callback. The source gets this object as
// the callback's Object, so the caller's own Object and Method are kept inside it.
struct TkrMappedIteration {
  TkrBaseMappingHandler* handler;
  uint8_t* mapped;
  TkrCursorRecordCallback callback;

  static bool OnRecord(void* object, void* data, uint8_t* record, int64_t refNr) {
    auto& self = *static_cast<TkrMappedIteration*>(object);
    // The bool result is reserved for the caller's answer, so a mapping error goes through krCheck
    // instead.
    krCheck(self.handler->MapRecordFromSource(record, self.mapped));
    // The same mapped buffer is filled again for each record, so a callback must copy what it
    // wants to keep. The reference number is passed on as the source gave it.
    return self.callback.Method(self.callback.Object, data, self.mapped, refNr);
  }
};

}  // namespace

void TkrServerMappingCursor::IterateRecords(uint8_t* recordBuffer, bool backward,
                                            TkrCursorKeyCallback keyCallback,
                                            TkrCursorRecordCallback recordCallback, void* data) {
  // This object lives on the stack, so it is valid only for callbacks made before the source's
  // IterateRecords returns.
  TkrMappedIteration iteration{handler_.get(), recordBuffer ? recordBuffer : mappedRecord_.data(),
                               recordCallback};
  TkrCursorRecordCallback mapped;
  // Without a record callback the source gets an empty one, and no record is mapped.
  if (recordCallback) mapped = {&iteration, &TkrMappedIteration::OnRecord};
  // The source reads into its own layout's buffer, never into recordBuffer, which is meant for a
  // mapped record and may be shorter. The key callback is passed on directly and so receives the
  // source's keys.
  source_->IterateRecords(sourceRecord_.data(), backward, keyCallback, mapped, data);
}

}  // namespace kr
