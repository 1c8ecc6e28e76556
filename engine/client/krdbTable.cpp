/*
 * Runs a dataset over a server cursor that follows an index, and builds on this key search,
 * ranges, master-detail links and locate. Opening a table resolves the index name but leaves the
 * switch until the key buffers are allocated; SwitchToIndex then derives the key layout and sizes
 * the buffers from it. Keys are written into these buffers through ordinary field assignments or a
 * special filler, and the goto and range methods hand them to the cursor. The header in front of
 * each key carries field count, partial length, exclusive and modified flags. A change of range
 * discards the cached locate cursor, because that choice depends on whether a range is in force.
 */
#include "engine/client/krdbTable.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllWideStringConv.h"
#include "engine/server/krsrServerCursor.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// ---- TkrIndexDataSet -------------------------------------------------------------------

TkrIndexDataSet::TkrIndexDataSet(rtl::TComponent* owner)
    : TkrDataset(owner),
      indexDefs_(std::make_unique<vcl::TIndexDefs>(this)),
      masterLink_(std::make_unique<vcl::TMasterDataLink>(this)) {
  // A moving master sets a new range on this dataset, and a disabled link cancels it.
  masterLink_->OnMasterChange = rtl::Bind<&TkrIndexDataSet::MasterChanged>(this);
  masterLink_->OnMasterDisable = rtl::Bind<&TkrIndexDataSet::MasterDisabled>(this);
}

TkrIndexDataSet::~TkrIndexDataSet() = default;

void TkrIndexDataSet::BeforeDestruction() {
  TkrDataset::BeforeDestruction();
  locateCursor_.reset();
}

// Empty when the index was picked by fields or by default, even though indexName_ then holds the
// resolved name of the index in use on an open table.
std::string TkrIndexDataSet::IndexName() const {
  if (byFieldNames_ || noIndexName_) return {};
  return indexName_;
}

void TkrIndexDataSet::SetIndexName(const std::string& value) {
  SetIndex(value, false);
}

std::string TkrIndexDataSet::IndexFieldNames() const {
  return byFieldNames_ ? indexFieldNames_ : std::string();
}

// An empty list passes byFieldNames as false, so clearing the property selects the default index
// rather than an index over no fields.
void TkrIndexDataSet::SetIndexFieldNames(const std::string& value) {
  SetIndex(value, !value.empty());
}

// On a closed dataset this only stores the wish, which is resolved when the table opens. On an
// open one the index is resolved and switched at once, and the master range is set again because
// the switch drops it.
void TkrIndexDataSet::SetIndex(const std::string& name, bool byFieldNames) {
  // Names compare without regard to case. While noIndexName_ is set, indexName_ may hold the
  // default index's resolved name, so just another empty name counts as unchanged.
  const bool same =
      byFieldNames == byFieldNames_ &&
      (byFieldNames ? rtl::SameText(name, indexFieldNames_)
                    : (noIndexName_ ? name.empty() : rtl::SameText(name, indexName_)));
  if (same) return;
  if (Active()) {
    CheckBrowseMode();
    std::string resolved;
    // Resolving comes first, so an unknown name raises before any member has changed.
    ResolveIndexName(name, byFieldNames, resolved);
    noIndexName_ = name.empty();
    // Must be set before the switch, since CalcBookmarkSize looks the index up through indexName_.
    indexName_ = resolved;
    SwitchToIndex(resolved);
    ApplyMasterLink();
  } else {
    noIndexName_ = name.empty();
    if (byFieldNames)
      indexName_.clear();
    else
      indexName_ = name;
  }
  byFieldNames_ = byFieldNames;
  indexFieldNames_ = byFieldNames ? name : std::string();
  if (Active()) Resync({});
}

// Turns the caller's wish into a real index name: empty means the table's default index, a field
// list means an index over those fields, anything else must name an existing index. Without a
// valid default index the result stays empty.
void TkrIndexDataSet::ResolveIndexName(const std::string& name, bool byFieldNames,
                                       std::string& indexName) {
  indexDefs_->Update();
  if (name.empty()) {
    indexName.clear();
    TkrMainIndicesDescriptor* indices =
        TableDescriptor() ? TableDescriptor()->IndicesDescriptor() : nullptr;
    if (indices && indices->DefaultIndex() >= 0 && indices->DefaultIndex() < indices->IndexCount())
      indexName = indices->Index(indices->DefaultIndex())->Name();
  } else if (byFieldNames) {
    indexName = indexDefs_->FindIndexForFields(name)->Name();
  } else {
    // Testing first reports a missing index with the engine's own error code instead of whatever
    // Find would raise.
    if (indexDefs_->IndexOf(name) < 0) RaiseError(krErrIndexDoesNotExist);
    indexName = indexDefs_->Find(name)->Name();
  }
}

void TkrIndexDataSet::SwitchToIndex(const std::string& indexName) {
  // The order matters: DropRange reads the current range buffers, so it has to run before
  // FreeKeyBuffers releases them.
  DropRange();
  UpdateCursorPos();
  FreeKeyBuffers();
  int32_t code = ServerCursor()->SwitchToIndex(indexName, -1, true);
  // These codes concern the cursor's position, not the index, so the switch is tried again with
  // the last argument false before it counts as failed.
  if (code == krErrBof || code == krErrEof || code == krErrRecordDeleted ||
      code == krErrNoCurrentRecord)
    code = ServerCursor()->SwitchToIndex(indexName, -1, false);
  if (code != 0) {
    // The key layout has not been recalculated yet, so buffers of the old size still fit. They
    // come back blank.
    AllocKeyBuffers();
    RaiseError(code);
  }
  try {
    // Record buffers depend on the bookmark size, which differs by index, so the list is emptied
    // before the layout is recalculated and filled again afterwards. AllocKeyBuffers in turn needs
    // the new key layout.
    SetBufListSize(0);
    CalcBookmarkSize();
    CalcRecordLayout();
    AllocKeyBuffers();
    SetBufListSize(BufferCount() + 1);
  } catch (...) {
    // The cursor is already on the new index here while the buffers may match neither index, so
    // the dataset is closed rather than left half switched.
    SetState(vcl::dsInactive);
    CloseCursor();
    throw;
  }
}

// Besides the bookmark size this derives the whole key layout: keyFields_ and keyCaseInsensitive_
// run in parallel, one entry per key field, and stay empty for special keys. Everything is reset
// first, so nothing from the previous index survives when there is no index.
void TkrIndexDataSet::CalcBookmarkSize() {
  keyFields_.clear();
  keyCaseInsensitive_.clear();
  specialKey_ = false;
  keyFiller_ = nullptr;
  keyLength_ = 0;
  TkrBaseTableDescriptor* table = TableDescriptor();
  TkrMainIndicesDescriptor* indices = table->IndicesDescriptor();
  TkrIndexDescriptor* index =
      indices && !indexName_.empty() ? indices->IndexDescriptorByName(indexName_) : nullptr;
  if (!index) {
    SetBookmarkSize(table->GetBookmarkSize(indices && indices->IndexCount() > 0 ? 0 : -1));
    return;
  }
  SetBookmarkSize(table->GetBookmarkSize(index->Number()));
  TkrBaseKeyDescriptor* key = index->KeyDescriptor();
  keyLength_ = key->GetKeyLength();
  if (auto* comp = dynamic_cast<TkrCompKeyDescriptor*>(key)) {
    for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
      TkrKeyFieldDescriptor* keyField = comp->GetKeyField(i);
      // The descriptor counts fields from 0 and FieldNo from 1, so descriptor field 0 is stored as
      // 1.
      keyFields_.push_back(keyField->FieldNumber() + 1);
      auto* text = dynamic_cast<TkrTextKeyFieldDescriptor*>(keyField);
      keyCaseInsensitive_.push_back(text && text->IgnoreCase());
    }
  } else if (dynamic_cast<TkrMainIndexTokenKeyDescriptor*>(key)) {
    // A special key is a single value that belongs to no field. It bypasses field assignment and
    // is written by the filler chosen here.
    specialKey_ = true;
    keyFiller_ = &TkrIndexDataSet::FillTokenKey;
  } else if (dynamic_cast<TkrRefKeyDescriptor*>(key)) {
    specialKey_ = true;
    keyFiller_ = &TkrIndexDataSet::FillRefKey;
  }
}

// Rebuilds the index definitions from the table descriptor unless they are still current. Closing
// the dataset or a property change makes them stale.
void TkrIndexDataSet::UpdateIndexDefs() {
  if (indexDefsUpToDate_) return;
  auto fill = [this] {
    indexDefs_->BeginUpdate();
    // Pairs EndUpdate with BeginUpdate even when reading a descriptor throws.
    struct TEnd {
      vcl::TIndexDefs* defs;
      ~TEnd() { defs->EndUpdate(); }
    } end{indexDefs_.get()};
    indexDefs_->Clear();
    TkrMainIndicesDescriptor* indices = TableDescriptor()->IndicesDescriptor();
    TkrFieldsDescriptor* fields = FieldsDescriptor();
    for (int32_t n = 0; indices && n < indices->IndexCount(); ++n) {
      TkrIndexDescriptor* index = indices->Index(n);
      std::string names, caseIns, desc;
      bool allCaseIns = false, allDesc = false;
      if (auto* comp = dynamic_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor())) {
        // Both flags start true for a composite key and fall at the first field that does not
        // qualify. A key of Name (ignoring case, ascending) and Id (descending) gives names
        // "Name;Id", case-insensitive fields "Name", descending fields "Id", and neither option
        // for the index as a whole.
        allCaseIns = allDesc = comp->GetKeyFieldCount() > 0;
        auto add = [](std::string& list, const std::string& name) {
          if (!list.empty()) list += ';';
          list += name;
        };
        for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
          TkrKeyFieldDescriptor* keyField = comp->GetKeyField(i);
          const std::string& name = fields->Field(keyField->FieldNumber())->fdName();
          add(names, name);
          auto* text = dynamic_cast<TkrTextKeyFieldDescriptor*>(keyField);
          if (text && text->IgnoreCase())
            add(caseIns, name);
          else
            allCaseIns = false;
          if (!keyField->Ascending())
            add(desc, name);
          else
            allDesc = false;
        }
      }
      vcl::TIndexOptions options;
      // The value 2 is the one that leaves an index without ixUnique.
      if (index->Duplicates() != 2) options.Include(vcl::ixUnique);
      if (n == indices->DefaultIndex()) options.Include(vcl::ixPrimary);
      if (allCaseIns) options.Include(vcl::ixCaseInsensitive);
      if (allDesc) options.Include(vcl::ixDescending);
      auto* def = rtl::Create<vcl::TIndexDef>(indexDefs_.get(), index->Name(), names, options);
      def->SetCaseInsFields(caseIns);
      def->SetDescFields(desc);
    }
  };
  // An open table already has its descriptor. For a closed one the cursor is opened just to read
  // the definitions, and closed again whether or not that succeeds.
  if (TableDescriptor()) {
    fill();
  } else {
    try {
      OpenCursor(true);
      fill();
    } catch (...) {
      CloseCursor();
      throw;
    }
    CloseCursor();
  }
  // Reached only after a complete fill, so a failed attempt is repeated on the next call.
  indexDefsUpToDate_ = true;
}

// False for every field when the index has a special key, because keyFields_ is empty then.
bool TkrIndexDataSet::GetIsIndexField(vcl::TField* field) const {
  for (int32_t fieldNo : keyFields_)
    if (fieldNo == field->FieldNo()) return true;
  return false;
}

// Maps a position in the key to the field object bound to that column. Calculated and lookup
// fields are passed over, since just fkData fields hold key data.
vcl::TField* TkrIndexDataSet::GetKeyField(int index) const {
  if (index < 0 || index >= static_cast<int>(keyFields_.size()))
    RaiseErrorRes("Field index out of range");
  const int32_t fieldNo = keyFields_[static_cast<size_t>(index)];
  for (int i = 0; i < FieldCount(); ++i)
    if (Fields()->Fields(i)->FieldNo() == fieldNo &&
        Fields()->Fields(i)->FieldKind() == vcl::fkData)
      return Fields()->Fields(i);
  // No field object exists for the column, so the name for the message comes from the field
  // definitions.
  std::string name;
  for (int i = 0; i < FieldDefs()->Count(); ++i)
    if (FieldDefs()->Items(i)->FieldNo() == fieldNo) name = FieldDefs()->Items(i)->Name();
  RaiseErrorResFmt("Cannot access index field '%s'", {name});
}

void TkrIndexDataSet::AssignKeyField(int index, const rtl::Variant& source) {
  GetKeyField(index)->SetAsVariant(source);
}

// ---- Key buffers ----

void TkrIndexDataSet::AllocKeyBuffers() {
  // An ordinary key is kept as a full record image, so the normal field code can write into it at
  // the usual offsets. A special key needs just its own length.
  keyBufferSize_ = (specialKey_ ? keyLength_ : RecordLength()) + krkbHeaderSize;
  try {
    for (auto& buffer : keyBuffers_) {
      buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(keyBufferSize_));
      InitKeyBuffer(buffer.get());
    }
  } catch (...) {
    // Either the whole set of buffers exists or none does.
    FreeKeyBuffers();
    throw;
  }
  if (switchOnAlloc_) {
    // The flag is cleared first because SwitchToIndex calls this method again. Left set, it would
    // recurse without end.
    switchOnAlloc_ = false;
    SwitchToIndex(indexName_);
  }
}

void TkrIndexDataSet::FreeKeyBuffers() {
  for (auto& buffer : keyBuffers_) buffer.reset();
  // This pointer refers into one of the buffers just released.
  currentKeyBuffer_ = nullptr;
}

void TkrIndexDataSet::InitKeyBuffer(uint8_t* buffer) {
  // A zeroed header means unmodified, inclusive, not partial, and a field count of 0, which
  // KeyArgs reads as all key fields.
  std::memset(buffer, 0, static_cast<size_t>(keyBufferSize_));
  if (specialKey_) return;
  uint8_t* record = buffer + krkbHeaderSize;
  FieldsDescriptor()->InitRecord(record);
  if (TkrDefaultValueHandler* defaults = DefaultValueHandler()) defaults->FillOnInsert(record);
}

// Gives field access the record image behind the header. A special key has no such image, so the
// result is null.
vcl::TRecordBuffer TkrIndexDataSet::GetKeyRecBuf() {
  if (specialKey_ || !currentKeyBuffer_) return nullptr;
  return currentKeyBuffer_ + krkbHeaderSize;
}

// Starts editing one of the key buffers in dsSetKey state. It ends with EndKeyEdit, reached
// through Post or Cancel.
void TkrIndexDataSet::EditKeyBuffer(TkrKeyIndex keyIndex, bool clear) {
  CheckBrowseMode();
  currentKeyBuffer_ = KeyBuffer(keyIndex);
  // The backup is taken before clearing, so Cancel brings back the key as it was before this edit.
  std::memcpy(KeyBuffer(kiSave), currentKeyBuffer_, static_cast<size_t>(keyBufferSize_));
  if (clear) InitKeyBuffer(currentKeyBuffer_);
  SetState(vcl::dsSetKey);
  // Restores the flag stored by an earlier edit, so reopening a key without touching it does not
  // mark it unmodified.
  SetModified(currentKeyBuffer_[krkbModified] != 0);
  DataEvent(vcl::deDataSetChange, 0);
}

void TkrIndexDataSet::EndKeyEdit(bool commit) {
  // Lets linked controls write their pending input into the key. It has to happen before Modified
  // is read and while currentKeyBuffer_ is still set.
  DataEvent(vcl::deCheckBrowseMode, 0);
  if (commit)
    currentKeyBuffer_[krkbModified] = Modified() ? 1 : 0;
  else
    std::memcpy(currentKeyBuffer_, KeyBuffer(kiSave), static_cast<size_t>(keyBufferSize_));
  SetState(vcl::dsBrowse);
  currentKeyBuffer_ = nullptr;
  DataEvent(vcl::deDataSetChange, 0);
}

void TkrIndexDataSet::Post() {
  // In key editing, Post keeps the key buffer and writes no record.
  if (State() == vcl::dsSetKey) {
    EndKeyEdit(true);
    return;
  }
  TkrDataset::Post();
}

void TkrIndexDataSet::Cancel() {
  if (State() == vcl::dsSetKey) {
    EndKeyEdit(false);
    return;
  }
  TkrDataset::Cancel();
}

// Ordinary edits go to the base class. While a key is edited, or LocateOnServer builds its search
// record, the value goes into an in-memory buffer instead.
void TkrIndexDataSet::SetFieldData(vcl::TField* field, const void* buffer) {
  const bool setKey = State() == vcl::dsSetKey;
  if (!setKey && !(locating_ && State() == vcl::dsFilter)) {
    TkrDataset::SetFieldData(field, buffer);
    return;
  }
  // Fields without a table column have a FieldNo below 1. If the index has listed key fields, the
  // field must be one of them.
  if (setKey && (field->FieldNo() < 1 || (!keyFields_.empty() && !GetIsIndexField(field))))
    RaiseErrorResFmt("Field '%s' is not indexed and cannot be modified", {field->DisplayName()});
  vcl::TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record)) RaiseErrorRes("Could not retrieve the active buffer");
  // Validation runs before the store, so a rejected value leaves the buffer unchanged.
  field->Validate(buffer);
  StoreFieldValue(record, field, buffer);
  // Locate fills a scratch record that no control shows, so just key editing announces the change.
  if (setKey) DataEvent(vcl::deFieldChange, reinterpret_cast<intptr_t>(field));
}

// Reads as false outside key editing, whereas the setter raises an error there.
bool TkrIndexDataSet::KeyExclusive() const {
  if (State() != vcl::dsSetKey || !currentKeyBuffer_) return false;
  return currentKeyBuffer_[krkbExclusive] != 0;
}

void TkrIndexDataSet::SetKeyExclusive(bool value) {
  if (State() != vcl::dsSetKey || !currentKeyBuffer_) RaiseErrorRes("DataSet not in editing mode");
  currentKeyBuffer_[krkbExclusive] = value ? 1 : 0;
}

int TkrIndexDataSet::KeyFieldCount() const {
  if (State() != vcl::dsSetKey || !currentKeyBuffer_) return 0;
  return static_cast<int>(rtl::GetU32(currentKeyBuffer_ + krkbFieldCount));
}

// Limits the search to the first value key fields; 0 stands for all of them.
void TkrIndexDataSet::SetKeyFieldCount(int value) {
  if (State() != vcl::dsSetKey || !currentKeyBuffer_) RaiseErrorRes("DataSet not in editing mode");
  rtl::PutU32(currentKeyBuffer_ + krkbFieldCount, static_cast<uint32_t>(value));
}

namespace {

bool IsStringType(vcl::TFieldType type) {
  return type == vcl::ftString || type == vcl::ftFixedChar || type == vcl::ftWideString;
}

// The values of a key fill, in order.
std::vector<const rtl::Variant*> AllValues(const std::vector<rtl::Variant>& values,
                                           const std::vector<rtl::Variant>& moreValues) {
  // The pointers refer into the callers' vectors, so the result must not outlive them.
  std::vector<const rtl::Variant*> all;
  for (const rtl::Variant& v : values) all.push_back(&v);
  for (const rtl::Variant& v : moreValues) all.push_back(&v);
  return all;
}

}  // namespace

// Runs edit with buffer as the target of field assignments, without entering a visible edit. The
// guard restores the state and clears currentKeyBuffer_ even if edit throws, though the buffer may
// then be partly filled.
template <class F>
void TkrIndexDataSet::EditKeyInTempState(uint8_t* buffer, F&& edit) {
  const vcl::TDataSetState saved = SetTempState(vcl::dsSetKey);
  struct TRestore {
    TkrIndexDataSet* self;
    vcl::TDataSetState saved;
    ~TRestore() {
      self->RestoreState(saved);
      self->currentKeyBuffer_ = nullptr;
    }
  } restore{this, saved};
  InitKeyBuffer(buffer);
  currentKeyBuffer_ = buffer;
  edit();
}

// Fills a key buffer from values in key order. Fewer values than key fields are allowed, and the
// count is noted in the header; too many raise an error in GetKeyField. Two values on a
// three-field index store a count of 2.
void TkrIndexDataSet::FillKeyBuffer(TkrKeyIndex keyIndex, const std::vector<rtl::Variant>& values,
                                    const std::vector<rtl::Variant>& moreValues, uint32_t flags) {
  if (!specialKey_ && keyFields_.empty()) RaiseErrorRes("No index currently active");
  uint8_t* buffer = KeyBuffer(keyIndex);
  EditKeyInTempState(buffer, [&] {
    if (specialKey_) {
      if (keyFiller_ == &TkrIndexDataSet::FillRefKey)
        FillRefKey(buffer, values, moreValues, flags);
      else
        FillTokenKey(buffer, values, moreValues, flags);
    } else {
      int count = 0;
      vcl::TField* last = nullptr;
      for (const rtl::Variant* value : AllValues(values, moreValues)) {
        last = GetKeyField(count);
        last->SetAsVariant(*value);
        ++count;
      }
      rtl::PutU32(buffer + krkbFieldCount, static_cast<uint32_t>(count));
      buffer[krkbExclusive] = (flags & krKeyFlagExclusive) ? 1 : 0;
      buffer[krkbModified] = Modified() ? 1 : 0;
      // A partial match makes sense just for text, and applies to the last value given.
      const bool partial = (flags & krKeyFlagPartial) && last && IsStringType(last->DataType());
      rtl::PutU32(buffer + krkbPartialLength,
                  static_cast<uint32_t>(partial ? krPartialKeyLength : 0));
    }
  });
}

// The key is one 64-bit integer placed directly behind the header. A number of 0 leaves the buffer
// unmodified, so as a range end it is passed as no key at all.
void TkrIndexDataSet::FillRefKey(uint8_t* buffer, const std::vector<rtl::Variant>& values,
                                 const std::vector<rtl::Variant>& moreValues, uint32_t) {
  std::vector<const rtl::Variant*> all = AllValues(values, moreValues);
  const auto invalid = [this] { RaiseErrorResFmt("Invalid value for field '%s'", {"<RefNr>"}); };
  if (all.size() != 1 || all[0]->IsEmpty() || all[0]->IsNull()) invalid();
  int64_t refNr = 0;
  try {
    refNr = all[0]->AsInt64();
  } catch (const rtl::Exception&) {
    // A failed conversion is reported with the same message as a missing value.
    invalid();
  }
  buffer[krkbModified] = refNr != 0 ? 1 : 0;
  rtl::PutU64(buffer + krkbHeaderSize, static_cast<uint64_t>(refNr));
}

void TkrIndexDataSet::FillTokenKey(uint8_t* buffer, const std::vector<rtl::Variant>& values,
                                   const std::vector<rtl::Variant>& moreValues, uint32_t flags) {
  std::vector<const rtl::Variant*> all = AllValues(values, moreValues);
  // Null is accepted as the single value and becomes empty text; a missing or second value is an
  // error.
  if (all.size() != 1) RaiseErrorResFmt("Invalid value for field '%s'", {"<Token>"});
  const rtl::Variant& value = *all[0];
  std::u16string text;
  if (value.VarType() == rtl::varString) {
    // One-byte text is read in the engine's default code page.
    TkrWideString wide;
    krStringToWideString(value.AsString(), 0, wide);
    text.assign(wide.begin(), wide.end());
  } else if (!value.IsEmpty() && !value.IsNull()) {
    text = rtl::VarToWideStr(value);
  }
  StoreTokenKey(buffer, text, keyLength_, flags);
}

// Writes the key as a 16-bit length followed by UTF-16 units. "abc" stores 3, then its units at
// byte offsets 2, 4 and 6.
void TkrIndexDataSet::StoreTokenKey(uint8_t* buffer, std::u16string text, int32_t keyLength,
                                    uint32_t flags) {
  // One unit's room goes to the length prefix. A key length of 42 bytes gives 42 / 2 - 1 = 20
  // units, and 2 + 40 bytes fill it exactly.
  const size_t limit = static_cast<size_t>(std::max(keyLength / 2 - 1, 0));
  if (text.size() > limit) text.resize(limit);
  // Truncation can split a surrogate pair, so a high surrogate left at the end is dropped.
  if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  buffer[krkbModified] = text.empty() ? 0 : 1;
  // The header stays zeroed from InitKeyBuffer, which marks the key as not set.
  if (text.empty()) return;
  rtl::PutU32(buffer + krkbFieldCount, 1);
  buffer[krkbExclusive] = (flags & krKeyFlagExclusive) ? 1 : 0;
  if (flags & krKeyFlagPartial)
    rtl::PutU32(buffer + krkbPartialLength, static_cast<uint32_t>(krPartialKeyLength));
  uint8_t* key = buffer + krkbHeaderSize;
  rtl::PutU16(key, static_cast<uint16_t>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) rtl::PutU16(key + 2 + 2 * i, text[i]);
}

// The field count and partial length a key buffer passes to the server.
namespace {

struct TKeyArgs {
  int32_t FieldCount;
  int32_t PartialLength;
};

// Converts the header into server arguments. A stored count of 0 means all key fields, and a
// partially matched field is not counted as a full one: three key fields with a partial last one
// give 2 plus the partial length.
TKeyArgs KeyArgs(const uint8_t* buffer, int32_t keyFieldCount) {
  int32_t fieldCount = static_cast<int32_t>(rtl::GetU32(buffer + krkbFieldCount));
  const int32_t partial = static_cast<int32_t>(rtl::GetU32(buffer + krkbPartialLength));
  if (fieldCount == 0) fieldCount = keyFieldCount;
  if (partial > 0) --fieldCount;
  return {fieldCount, partial};
}

}  // namespace

int32_t TkrIndexDataSet::GotoKeyBuffer(uint8_t* buffer, uint8_t searchAction) {
  // A special key counts as one field, since IndexFieldCount describes composite keys.
  const TKeyArgs args = KeyArgs(buffer, specialKey_ ? 1 : IndexFieldCount());
  if (const int32_t rc = CheckKeyData()) return rc;
  return ServerCursor()->SetToKey(searchAction, args.FieldCount, args.PartialLength, specialKey_,
                                  buffer + krkbHeaderSize);
}

int32_t TkrIndexDataSet::CheckKeyData() {
  // The server is told how many bytes lie behind the header, so it can check that size against the
  // key before a pointer is passed to it.
  return ServerCursor()->CheckKeyBuffer(specialKey_,
                                        static_cast<size_t>(keyBufferSize_ - krkbHeaderSize));
}

// Searches for an exact match with the key in kiLookup. On a miss it returns false without
// resyncing or firing the after-scroll event.
bool TkrIndexDataSet::GotoKey() {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  uint8_t* lookup = KeyBuffer(kiLookup);
  // When the dataset walks its index in reverse, both the search and the read below run backwards.
  int32_t code = GotoKeyBuffer(lookup, FlipOrder() ? krSearchBackwardEqual : krSearchForwardEqual);
  if (code == 0) {
    // The search is followed by a read in the walking direction. A miss can show up in either
    // step, so the code is tested once for both.
    vcl::TRecordBuffer temp = TempBuffer();
    code = FlipOrder() ? ServerCursor()->RecordGetPrior(0, temp)
                       : ServerCursor()->RecordGetNext(0, temp);
  }
  if (code == krErrRecordNotFound || code == krErrBof || code == krErrEof) return false;
  Check(code);
  Resync({vcl::rmExact, vcl::rmCenter});
  DoAfterScroll();
  return true;
}

void TkrIndexDataSet::GotoNearest() {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  uint8_t* lookup = KeyBuffer(kiLookup);
  const bool exclusive = lookup[krkbExclusive] != 0;
  // An exclusive key looks for the first record past the key; otherwise a record equal to it is
  // accepted too.
  const uint8_t action = FlipOrder()
                             ? (exclusive ? krSearchBackwardBeyond : krSearchBackwardNearest)
                             : (exclusive ? krSearchForwardBeyond : krSearchForwardNearest);
  Check(GotoKeyBuffer(lookup, action));
  Resync({vcl::rmCenter});
  DoAfterScroll();
}

bool TkrIndexDataSet::FindKey(const std::vector<rtl::Variant>& keyValues) {
  CheckBrowseMode();
  FillKeyBuffer(kiLookup, keyValues, {}, 0);
  return GotoKey();
}

void TkrIndexDataSet::FindNearest(const std::vector<rtl::Variant>& keyValues) {
  CheckBrowseMode();
  FillKeyBuffer(kiLookup, keyValues, {}, 0);
  GotoNearest();
}

// Sends the range in kiRangeStart and kiRangeEnd to the server, and returns true only if it
// differed from the one in force.
bool TkrIndexDataSet::SetCursorRange() {
  if (ReadsSuppressed()) return false;
  uint8_t* start = KeyBuffer(kiRangeStart);
  uint8_t* end = KeyBuffer(kiRangeEnd);
  uint8_t* curStart = KeyBuffer(kiCurRangeStart);
  uint8_t* curEnd = KeyBuffer(kiCurRangeEnd);
  const size_t size = static_cast<size_t>(keyBufferSize_);
  if (std::memcmp(start, curStart, size) == 0 && std::memcmp(end, curEnd, size) == 0) return false;
  // The server expects the lower end first, so a reversed dataset swaps start and end.
  const uint8_t* low = FlipOrder() ? end : start;
  const uint8_t* high = FlipOrder() ? start : end;
  const int32_t keyFieldCount = specialKey_ ? 1 : IndexFieldCount();
  const TKeyArgs lowArgs = KeyArgs(low, keyFieldCount);
  const TKeyArgs highArgs = KeyArgs(high, keyFieldCount);
  Check(CheckKeyData());
  // An end whose modified flag is clear is passed as null, and the inclusive argument is the
  // opposite of the stored exclusive flag.
  Check(ServerCursor()->RangeSet(
      lowArgs.FieldCount, lowArgs.PartialLength, specialKey_,
      low[krkbModified] ? low + krkbHeaderSize : nullptr, low[krkbExclusive] == 0,
      highArgs.FieldCount, highArgs.PartialLength, specialKey_,
      high[krkbModified] ? high + krkbHeaderSize : nullptr, high[krkbExclusive] == 0));
  // Copied only after the server has accepted the range, so these buffers describe what is in
  // force and a failed call is tried again next time.
  std::memcpy(curStart, start, size);
  std::memcpy(curEnd, end, size);
  CursorReleased();
  return true;
}

void TkrIndexDataSet::ApplyRange() {
  CheckBrowseMode();
  // Jumps to the first record only if the range changed, so applying the same range twice keeps
  // the position.
  if (SetCursorRange()) First();
}

// Removes the range in force, if there is one. kiRangeStart and kiRangeEnd keep their keys, so a
// later ApplyRange sees a difference and sets the range again.
bool TkrIndexDataSet::DropRange() {
  if (ReadsSuppressed() || !keyBuffers_[kiCurRangeStart]) return false;
  uint8_t* curStart = KeyBuffer(kiCurRangeStart);
  uint8_t* curEnd = KeyBuffer(kiCurRangeEnd);
  if (!curStart[krkbModified] && !curEnd[krkbModified]) return false;
  Check(ServerCursor()->RangeReset());
  InitKeyBuffer(curStart);
  InitKeyBuffer(curEnd);
  CursorReleased();
  return true;
}

void TkrIndexDataSet::CancelRange() {
  CheckBrowseMode();
  // Puts the cursor on the active record first, so the resync after the range is gone stays on
  // that record.
  UpdateCursorPos();
  if (DropRange()) Resync({});
}

// Flags of 0 make both ends inclusive: start 10 and end 20 return the records with 10 and 20 as
// well.
void TkrIndexDataSet::SetRange(const std::vector<rtl::Variant>& startValues,
                               const std::vector<rtl::Variant>& endValues) {
  CheckBrowseMode();
  FillKeyBuffer(kiRangeStart, startValues, {}, 0);
  FillKeyBuffer(kiRangeEnd, endValues, {}, 0);
  ApplyRange();
}

// ---- Master-detail ----

vcl::TDataSource* TkrIndexDataSet::MasterSource() const {
  return masterLink_->DataSource();
}

void TkrIndexDataSet::SetMasterSource(vcl::TDataSource* value) {
  if (value && IsLinkedTo(value))
    RaiseErrorResFmt("Circular data link with data source [%s]", {value->Name()});
  masterLink_->SetDataSource(value);
}

std::string TkrIndexDataSet::MasterFields() const {
  return masterLink_->FieldNames();
}

void TkrIndexDataSet::SetMasterFields(const std::string& value) {
  masterLink_->SetFieldNames(value);
}

// Builds a range whose two ends are the same key, so it covers the detail records that match the
// master. Master field i is paired with key field i, so their order matters. With the index
// CustNo;OrderNo and a master CustNo of 7, the count is 1 and every order of customer 7 is in
// range.
void TkrIndexDataSet::SetLinkRanges(const std::vector<vcl::TField*>& masterFields) {
  uint8_t* start = KeyBuffer(kiRangeStart);
  EditKeyInTempState(start, [&] {
    // Set by hand so that the bound is sent to the server whatever the master values are.
    start[krkbModified] = 1;
    for (size_t i = 0; i < masterFields.size(); ++i)
      GetKeyField(static_cast<int>(i))->SetAsVariant(masterFields[i]->AsVariant());
    rtl::PutU32(start + krkbFieldCount, static_cast<uint32_t>(masterFields.size()));
  });
  std::memcpy(KeyBuffer(kiRangeEnd), start, static_cast<size_t>(keyBufferSize_));
}

void TkrIndexDataSet::MasterChanged(rtl::TObject*) {
  CheckBrowseMode();
  SetLinkRanges(masterLink_->Fields());
  ApplyRange();
}

void TkrIndexDataSet::MasterDisabled(rtl::TObject*) {
  CancelRange();
}

void TkrIndexDataSet::ApplyMasterLink() {
  if (masterLink_->Active() && !masterLink_->Fields().empty()) {
    SetLinkRanges(masterLink_->Fields());
    // Unlike MasterChanged this does not move to the first record; SetIndex resyncs after the
    // call.
    SetCursorRange();
  }
}

void TkrIndexDataSet::DoOnNewRecord() {
  if (masterLink_->Active()) {
    const std::vector<vcl::TField*>& master = masterLink_->Fields();
    // Master values are copied before the base call, so a new-record handler already finds the
    // link fields filled.
    for (size_t i = 0; i < master.size(); ++i)
      GetKeyField(static_cast<int>(i))->SetAsVariant(master[i]->AsVariant());
  }
  TkrDataset::DoOnNewRecord();
}

// ---- Search ----

void TkrIndexDataSet::CursorReleased() {
  // Forgets both the clone and the remembered choice, so the next locate picks its cursor afresh.
  locateCursor_.reset();
  locateCacheValid_ = false;
  locateFieldNames_.clear();
}

// True if the fields are the leading key fields in the same order and text fields have the wanted
// case handling. For the index Name;City, "Name" matches but "City" does not.
bool TkrIndexDataSet::FieldsMatchIndex(const std::vector<vcl::TField*>& fields,
                                       bool caseInsensitive) const {
  if (specialKey_ || fields.empty() || fields.size() > keyFields_.size()) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->FieldNo() != keyFields_[i]) return false;
    if (IsStringType(fields[i]->DataType()) && keyCaseInsensitive_[i] != caseInsensitive)
      return false;
  }
  return true;
}

// Returns a read-only clone of the cursor on an index that starts with these fields, or null if no
// index fits. The clone is kept for repeated searches on the same fields.
TkrAbstractCursor* TkrIndexDataSet::FindLocateCursor(const std::string& fieldNames,
                                                     const std::vector<vcl::TField*>& fields,
                                                     bool caseInsensitive) {
  // A null result is remembered too, hence the separate flag; otherwise every failed lookup would
  // walk the indices again.
  if (locateCacheValid_ && rtl::SameText(fieldNames, locateFieldNames_) &&
      caseInsensitive == locateCaseInsensitive_)
    return locateCursor_.get();
  CursorReleased();
  // The range is bound to the current index, and a clone on another index would find records
  // outside it. With a range in force no clone is made.
  const bool ranged = keyBuffers_[kiCurRangeStart] && (KeyBuffer(kiCurRangeStart)[krkbModified] ||
                                                       KeyBuffer(kiCurRangeEnd)[krkbModified]);
  TkrMainIndicesDescriptor* indices = TableDescriptor()->IndicesDescriptor();
  TkrFieldsDescriptor* descriptor = FieldsDescriptor();
  for (int32_t n = 0; !ranged && indices && n < indices->IndexCount(); ++n) {
    auto* comp = dynamic_cast<TkrCompKeyDescriptor*>(indices->Index(n)->KeyDescriptor());
    if (!comp || comp->GetKeyFieldCount() < static_cast<int32_t>(fields.size())) continue;
    bool match = true;
    for (size_t i = 0; match && i < fields.size(); ++i) {
      TkrKeyFieldDescriptor* keyField = comp->GetKeyField(static_cast<int32_t>(i));
      if (keyField->FieldNumber() + 1 != fields[i]->FieldNo()) {
        match = false;
        break;
      }
      const TkrFieldType type = descriptor->Field(keyField->FieldNumber())->fdType();
      const bool text = type == krtChar || type == krtWideChar || type == krtShortString ||
                        type == krtNullString || type == krtWideString;
      auto* textKey = dynamic_cast<TkrTextKeyFieldDescriptor*>(keyField);
      if (text && (textKey && textKey->IgnoreCase()) != caseInsensitive) match = false;
    }
    if (!match) continue;
    TkrAbstractCursor* clone = nullptr;
    Check(ServerCursor()->CursorClone(krOpenReadOnly, clone));
    // Ownership is taken before the switch, so a failing switch still releases the clone.
    rtl::Owned<TkrAbstractCursor> owned(clone);
    Check(clone->SwitchToIndex(indices->Index(n)->Name(), -1, false));
    locateCursor_ = std::move(owned);
    break;
  }
  locateFieldNames_ = fieldNames;
  locateCaseInsensitive_ = caseInsensitive;
  locateCacheValid_ = true;
  return locateCursor_.get();
}

int32_t TkrIndexDataSet::GetForKey(TkrAbstractCursor* cursor, int32_t fieldCount,
                                   int32_t partialLength, bool keyIsKey, const void* key,
                                   void* recordBuffer) {
  // Same counting rule as KeyArgs: 0 means all key fields, and a partial field is taken off the
  // full ones.
  if (fieldCount == 0) fieldCount = IndexFieldCount();
  if (partialLength > 0) --fieldCount;
  int32_t code = cursor->RecordGetForKey(fieldCount, partialLength, keyIsKey, key, recordBuffer,
                                         !FlipOrder(), true);
  // On a filter timeout the search goes on until DoServerFilterTimeout returns true. Repeated
  // calls pass false as the last argument, where the first passed true.
  while (code == krErrFilterTimeout && !DoServerFilterTimeout())
    code = cursor->RecordGetForKey(fieldCount, partialLength, keyIsKey, key, recordBuffer,
                                   !FlipOrder(), false);
  return code;
}

// Uses the dataset's own cursor if the current index fits, then a clone on another index, and
// otherwise the base class search.
bool TkrIndexDataSet::LocateOnServer(std::string_view keyFields, const rtl::Variant& keyValues,
                                     bool locate, vcl::TLocateOptions options) {
  CheckBrowseMode();
  CursorPosChanged();
  if (ReadsSuppressed()) return false;
  std::vector<vcl::TField*> fields = GetFieldList(keyFields);
  const bool caseInsensitive = options.Contains(vcl::loCaseInsensitive);
  TkrAbstractCursor* cursor =
      FieldsMatchIndex(fields, caseInsensitive)
          ? ServerCursor()
          : FindLocateCursor(std::string(keyFields), fields, caseInsensitive);
  if (!cursor) return TkrDataset::LocateOnServer(keyFields, keyValues, locate, options);
  vcl::TRecordBuffer temp = TempBuffer();
  // This state, with filterRecord_ pointing at the scratch buffer and locating_ set, makes field
  // assignments land in that buffer instead of the active record.
  const vcl::TDataSetState saved = SetTempState(vcl::dsFilter);
  const void* previous = filterRecord_;
  filterRecord_ = temp;
  locating_ = true;
  struct TRestore {
    TkrIndexDataSet* self;
    vcl::TDataSetState saved;
    const void* previous;
    ~TRestore() {
      self->locating_ = false;
      self->filterRecord_ = previous;
      self->RestoreState(saved);
    }
  };
  int32_t partial = 0;
  {
    // The inner scope ends before the search, so state and filter record are already back when the
    // server is called.
    TRestore restore{this, saved, previous};
    FieldsDescriptor()->InitRecord(temp);
    for (size_t i = 0; i < fields.size(); ++i) {
      // A single field may come with a plain value; several fields need an array with one element
      // for each.
      const rtl::Variant value = fields.size() == 1 && !keyValues.IsArray()
                                     ? keyValues
                                     : rtl::VarArrayGet(keyValues, static_cast<int32_t>(i));
      vcl::TField* field = fields[i];
      // An empty string cannot be converted for a number or date field, so it is taken as null.
      if (rtl::VarIsStr(value) && !IsStringType(field->DataType()) && value.AsString().empty())
        field->Clear();
      else
        field->SetAsVariant(value);
    }
    if (options.Contains(vcl::loPartialKey) && IsStringType(fields.back()->DataType()))
      partial = krPartialKeyLength;
  }
  // The scratch buffer is both the search record and the place for the result. keyIsKey is false
  // because it holds a record image, not a bare key.
  const int32_t code =
      GetForKey(cursor, static_cast<int32_t>(fields.size()), partial, false, temp, temp);
  if (code == 0) {
    // A hit on the dataset's own cursor has already moved it. A hit on the clone is carried over
    // only when the caller wants to move.
    if (locate && cursor != ServerCursor()) Check(ServerCursor()->SetToCursor(cursor));
    return true;
  }
  if (code == krErrNoCurrentRecord || code == krErrRecordNotFound) return false;
  RaiseError(code);
}

void TkrIndexDataSet::InternalClose() {
  TkrDataset::InternalClose();
  indexDefsUpToDate_ = false;
}

void TkrIndexDataSet::DataEvent(vcl::TDataEvent event, intptr_t info) {
  TkrDataset::DataEvent(event, info);
  // A new table name or password arrives here as a property change, and the old definitions may no
  // longer apply.
  if (event == vcl::dePropertyChange) indexDefsUpToDate_ = false;
}

// ---- Provider interface ----

namespace {

// Checks a semicolon-separated list against the dataset's fields; ExtractFieldName advances pos
// past each name. An empty list counts as not existing, which rules out indices with special keys.
bool FieldsExist(const vcl::TDataSet& dataSet, const std::string& names) {
  int pos = 1;
  while (pos <= static_cast<int>(names.size()))
    if (!dataSet.FindField(vcl::ExtractFieldName(names, pos))) return false;
  return !names.empty();
}

}  // namespace

// Prefers the index chosen by name or by fields, then a primary one, then a unique one. An index
// is skipped if one of its fields is absent from the dataset.
const vcl::TIndexDef* TkrIndexDataSet::PSGetDefaultOrder() {
  indexDefs_->Update();
  const vcl::TIndexDef* chosen = nullptr;
  if (!IndexName().empty())
    chosen = indexDefs_->Find(IndexName());
  else if (!IndexFieldNames().empty())
    chosen = indexDefs_->GetIndexForFields(IndexFieldNames(), false);
  if (chosen && FieldsExist(*this, chosen->Fields())) return chosen;
  for (vcl::TIndexOption option : {vcl::ixPrimary, vcl::ixUnique})
    for (int i = 0; i < indexDefs_->Count(); ++i) {
      const vcl::TIndexDef* def = indexDefs_->Items(i);
      if (def->Options().Contains(option) && FieldsExist(*this, def->Fields())) return def;
    }
  return nullptr;
}

// The pointers still belong to indexDefs_, so they hold only until the definitions are rebuilt.
std::vector<const vcl::TIndexDef*> TkrIndexDataSet::PSGetIndexDefs() {
  indexDefs_->Update();
  std::vector<const vcl::TIndexDef*> list;
  for (int i = 0; i < indexDefs_->Count(); ++i)
    if (indexDefs_->Items(i)->Name() != "Sequential Access Index")
      list.push_back(indexDefs_->Items(i));
  return list;
}

// Takes the fields of the first unique index that the dataset fully contains, or returns an empty
// string if none does.
std::string TkrIndexDataSet::PSGetKeyFields() {
  indexDefs_->Update();
  for (int i = 0; i < indexDefs_->Count(); ++i) {
    const vcl::TIndexDef* def = indexDefs_->Items(i);
    if (def->Options().Contains(vcl::ixUnique) && FieldsExist(*this, def->Fields()))
      return def->Fields();
  }
  return {};
}

void TkrIndexDataSet::PSSetParams(const std::vector<std::pair<std::string, rtl::Variant>>& params) {
  if (!params.empty()) {
    Open();
    // A parameter without a name goes to the key field at its own position.
    const auto assign = [&] {
      for (size_t i = 0; i < params.size(); ++i) {
        vcl::TField* field = params[i].first.empty() ? GetKeyField(static_cast<int>(i))
                                                     : FieldByName(params[i].first);
        field->SetAsVariant(params[i].second);
      }
    };
    // The same values are assigned to both ends, so the range selects the records equal to the
    // parameters.
    SetRangeStart();
    assign();
    SetRangeEnd();
    assign();
    ApplyRange();
  } else if (Active()) {
    // Without parameters, a range left from an earlier call must not go on limiting the records.
    CancelRange();
  }
  PSReset();
}

// ---- TkrTable --------------------------------------------------------------------------

TkrTable::TkrTable(rtl::TComponent* owner) : TkrIndexDataSet(owner) {
  SetDatasetKind(IkrDatasetCursor::TDatasetKind::Table);
}

void TkrTable::SetTableName(const std::string& value) {
  // A change of letter case alone is accepted even on an open table and raises no property change.
  if (rtl::SameText(value, tableName_)) {
    tableName_ = value;
    return;
  }
  CheckInactive();
  tableName_ = value;
  DataEvent(vcl::dePropertyChange, 0);
}

void TkrTable::SetPassword(const std::string& value) {
  CheckInactive();
  password_ = value;
  DataEvent(vcl::dePropertyChange, 0);
}

void TkrTable::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

void TkrTable::SetExclusive(bool value) {
  if (value == exclusive_) return;
  CheckInactive();
  exclusive_ = value;
}

void TkrTable::SetWriteOnly(bool value) {
  if (value == WriteOnly()) return;
  CheckInactive();
  SetWriteOnlyField(value);
  // With reads suppressed, setting or dropping a range and locating return early without calling
  // the server.
  SetReadsSuppressed(value);
}

bool TkrTable::IsFieldDefsStored() const {
  return storeDefs_ && FieldDefs()->Count() > 0;
}

bool TkrTable::IsIndexDefsStored() const {
  return storeDefs_ && IndexDefs()->Count() > 0;
}

void TkrTable::PSSetCommandText(const std::string& text) {
  if (!text.empty()) SetTableName(text);
}

// readOnly_ may also have been set by OpenServerCursor after the server refused write access.
bool TkrTable::GetCanModify() const {
  if (!IsCursorOpen() || readOnly_) return false;
  TkrDatabase* database = CursorComponent()->Database();
  return !(database && database->ReadOnly());
}

// Any failure on the way, including a database that cannot be reached, is reported as false rather
// than raised.
bool TkrTable::GetExists() {
  if (Active()) return true;
  if (tableName_.empty()) return false;
  try {
    TkrDatabase* database = GetDatabase();
    if (!database || !database->IsAvailable()) return false;
    // The earlier active state is put back on both the normal and the failing path, so the
    // question leaves no connection open behind it.
    const bool wasActive = CursorComponent()->GetActive();
    CursorComponent()->SetActive(true);
    bool exists = false;
    try {
      exists = database->TableExists(tableName_, password_);
    } catch (...) {
      if (!wasActive) CursorComponent()->SetActive(false);
      throw;
    }
    if (!wasActive) CursorComponent()->SetActive(false);
    return exists;
  } catch (...) {
    return false;
  }
}

void TkrTable::OpenServerCursor() {
  TkrDatabase* database = GetDatabase();
  if (!database || !database->ServerDatabase()) RaiseErrorRes(krSDataSetCannotOpenDatabase);
  // Runs at most twice: a refusal because of read-only data sets readOnly_ and tries again, and
  // the same error on the second pass is raised.
  for (;;) {
    const bool readOnly = readOnly_ || (database && database->ReadOnly());
    TkrAbstractCursor* cursor = nullptr;
    const int32_t code = database->ServerDatabase()->TableOpen(
        cursor, tableName_, Password(), readOnly ? krOpenReadOnly : krOpenReadWrite,
        exclusive_ ? 0 : 1, static_cast<uint32_t>(GetEffectiveTimeout()), 0);
    // A cursor may be returned along with an error code, so it is stored first and released
    // through the usual path.
    if (cursor) SetServerCursor(cursor);
    if (code == 0) break;
    if (cursor) ReleaseServerCursor();
    if ((code == krErrReadOnlyDatabase || code == krErrReadOnlyTable) && !readOnly_) {
      readOnly_ = true;
      continue;
    }
    RaiseError(code);
  }
  std::string resolved;
  const std::string wanted = ByFieldNames()  ? StoredIndexFieldNames()
                             : NoIndexName() ? std::string()
                                             : ActiveIndexName();
  // Names can be resolved only now, as this needs the descriptor of the opened table.
  ResolveIndexName(wanted, ByFieldNames(), resolved);
  SetResolvedIndexName(resolved);
  // The switch itself waits for AllocKeyBuffers, because SwitchToIndex rebuilds buffers that do
  // not exist yet at this point.
  SetSwitchOnAlloc(true);
}

}  // namespace kr
