/*
 * Models the indexes of a table: a list of named indexes, each owning a key descriptor, which for
 * a composite key owns an ordered list of key fields. Indexes refer to fields and files by number,
 * so they are told when such a number changes: before a removal they may refuse it by raising, and
 * afterwards they adjust their own number. Setters call BeforeChange before they touch a member.
 * For streaming, a class writes its base part first and then its own, and reading follows the same
 * order, filling objects that have already been constructed.
 */
#include "engine/dictionary/krsdIndexDescriptor.h"

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// The position of a name is the numeric value of its TkrNullBehaviour, used both to write and to
// read. The names are stored in streams, so changing one makes existing streams unreadable.
const std::array<std::string_view, 5> gkrNullBehaviourNames = {"nbTop", "nbBottom", "nbAsAscend",
                                                               "nbFilterNull", "nbFilterNonNull"};

// Case is ignored. When no name fits, value stays as it was, so the result must be tested first.
bool krNullBehaviourFromName(std::string_view name, TkrNullBehaviour& value) {
  for (size_t i = 0; i < gkrNullBehaviourNames.size(); ++i)
    if (rtl::SameText(name, gkrNullBehaviourNames[i])) {
      value = static_cast<TkrNullBehaviour>(i);
      return true;
    }
  return false;
}

namespace {

bool IsTextType(TkrFieldType t) {
  return t == krtShortString || t == krtNullString || t == krtWideString;
}

}  // namespace

// ---- TkrKeyFieldDescriptor --------------------------------------------------------------

TkrDescriptorRegistry& TkrKeyFieldDescriptor::Registry() {
  // A local static is constructed on first use, so registration does not depend on the order in
  // which other units initialise their globals.
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrKeyFieldDescriptor::TkrKeyFieldDescriptor(rtl::TPersistent* owner, int32_t fieldNumber)
    : TkrLocalizedDictionaryItem(owner), fieldNumber_(fieldNumber) {
  // With krOwningFieldNumber the key field refers to the field descriptor it belongs to and not to
  // a position in the field list, so there is no number to keep up to date.
  if (fieldNumber_ != krOwningFieldNumber) FieldNumberNotifyAdd();
}

// Passes on a change that may alter the key length. The cast gives null when there is no owner or
// the owner is not a composite key, and then nothing happens.
void TkrKeyFieldDescriptor::KeyChanged() {
  if (auto* key = dynamic_cast<TkrCompKeyDescriptor*>(GetOwner())) key->KeyChanged();
}

void TkrKeyFieldDescriptor::SetDescription(std::string_view description) {
  BeforeChange();
  description_ = description;
}

void TkrKeyFieldDescriptor::SetKeyFieldEngineName(std::string_view name) {
  BeforeChange();
  keyFieldEngineName_ = name;
}

void TkrKeyFieldDescriptor::SetAscending(bool ascending) {
  BeforeChange();
  ascending_ = ascending;
}

void TkrKeyFieldDescriptor::SetBytesInKey(int32_t bytes) {
  BeforeChange();
  bytesInKey_ = bytes;
  // The key length depends on this value, as it does on charsInKey_. Direction, engine name and
  // null behaviour do not enter GetKeyFieldLength, so their setters need no such call.
  KeyChanged();
}

void TkrKeyFieldDescriptor::SetCharsInKey(int32_t chars) {
  BeforeChange();
  charsInKey_ = chars;
  KeyChanged();
}

void TkrKeyFieldDescriptor::SetNullBehaviour(TkrNullBehaviour value) {
  BeforeChange();
  nullBehaviour_ = value;
}

// The field is looked up on each call and not kept, so the answer follows a renumbering. Null
// means that no field list is reachable or the number is outside it; callers have to expect that.
TkrFieldDescriptor* TkrKeyFieldDescriptor::GetField() const {
  if (fieldNumber_ == krOwningFieldNumber) return Related<TkrFieldDescriptor>();
  const auto* fields = Related<TkrFieldsDescriptor>();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->FieldCount()) return nullptr;
  return fields->Field(fieldNumber_);
}

int32_t TkrKeyFieldDescriptor::GetKeyLengthChars() const {
  const TkrFieldDescriptor* field = GetField();
  if (!field || !IsTextType(field->fdType())) return 0;
  // A limit of 0, or one not below the field's size, means the whole field. For a field of 50
  // units, a limit of 10 gives 10, while 0 and 60 both give 50.
  return charsInKey_ > 0 && charsInKey_ < field->fdUnits() ? charsInKey_ : field->fdUnits();
}

// The bytes this field takes in the key, starting from the field's full length and adjusted by
// type. Without a field the answer is 0, so such a key field adds nothing to the sum in
// KeyFieldsLength.
int32_t TkrKeyFieldDescriptor::GetKeyFieldLength() const {
  const TkrFieldDescriptor* field = GetField();
  if (!field) return 0;
  int32_t length = field->fdLength();
  const bool shortened = charsInKey_ > 0 && charsInKey_ < field->fdUnits();
  switch (field->fdType()) {
    case krtByteArray:
      // For byte arrays the byte limit can only shorten: with a field of 20 bytes, 8 gives 8,
      // while 0 and 30 both leave 20.
      if (bytesInKey_ > 0 && bytesInKey_ < length) length = bytesInKey_;
      break;
    case krtWideString:
      // Two bytes a character, with room for one character more than the limit: 10 characters take
      // 2 * (10 + 1) = 22 bytes.
      if (shortened) length = 2 * (charsInKey_ + 1);
      break;
    case krtShortString:
    case krtNullString:
      if (shortened) length = charsInKey_ + 1;
      // Here bytesInKey_ can only enlarge, the reverse of the byte array case. With 10 characters
      // the length is 11; a bytesInKey_ of 30 raises it to 30, while 5 leaves it at 11.
      if (bytesInKey_ > length) length = bytesInKey_;
      break;
    default:
      break;
  }
  return length;
}

// Tests whether the number exists in the given table, not in the owner's; the type of the field
// found there is not compared.
bool TkrKeyFieldDescriptor::IsApplicableTo(const TkrBaseTableDescriptor* table) const {
  const TkrFieldsDescriptor* fields = table ? table->FieldsDescriptor() : nullptr;
  return fields && fieldNumber_ >= 0 && fieldNumber_ < fields->FieldCount();
}

// Filtering out nulls settles the question before the field is looked at. A field that cannot be
// found counts as nullable, which is the cautious answer for KeyCanBeNull.
bool TkrKeyFieldDescriptor::CanBeNull() const {
  if (nullBehaviour_ == nbFilterNull) return false;
  const TkrFieldDescriptor* field = GetField();
  return !(field && field->fdRequired());
}

void TkrKeyFieldDescriptor::FieldNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) {
  if (fieldNumber_ == krOwningFieldNumber) return;
  if (before) {
    // A negative new number stands for a removal. The removal of the field in use is refused by
    // raising while the list is still unchanged; other changes pass this stage.
    if (oldNumber == fieldNumber_ && newNumber < 0) {
      const TkrFieldDescriptor* field = GetField();
      RaiseErrorFmt(krErrObjectInUse,
                    "Cannot remove field %s because it is still referenced by an index",
                    {field ? field->fdName() : rtl::IntToStr(fieldNumber_)});
    }
    return;
  }
  Renumber(fieldNumber_, oldNumber, newNumber);
  // The length is derived from the field behind the number, so the owner is told after the number
  // has been adjusted.
  KeyChanged();
}

// The field's locale takes precedence; the chain of owners is asked when no field can be found.
TkrLocaleDescriptor* TkrKeyFieldDescriptor::GetInheritedLocaleDescriptor() const {
  if (const TkrFieldDescriptor* field = GetField()) return field->GetLocaleDescriptor();
  return InheritedLocaleFromOwners();
}

void TkrKeyFieldDescriptor::CheckValid() {
  TkrLocalizedDictionaryItem::CheckValid();
  if (fieldNumber_ == krOwningFieldNumber) {
    if (!Related<TkrFieldDescriptor>())
      RaiseErrorFmt(krErrInvalidDescriptorNumber, "Invalid field number: %d", {fieldNumber_});
    return;
  }
  // Without a reachable field list there is nothing to check the number against, so a key field
  // standing on its own passes.
  if (const auto* fields = Related<TkrFieldsDescriptor>()) {
    if (fieldNumber_ < 0 || fieldNumber_ >= fields->FieldCount())
      RaiseErrorFmt(krErrInvalidDescriptorNumber, "Invalid field number: %d", {fieldNumber_});
  }
}

bool TkrKeyFieldDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrLocalizedDictionaryItem::IsEqual(other)) return false;
  // The cast is reached after the base comparison has succeeded, so that call has to stay first.
  // Below, the engine name is compared without regard to case, but the description exactly.
  const auto* o = static_cast<const TkrKeyFieldDescriptor*>(other);
  return fieldNumber_ == o->fieldNumber_ && description_ == o->description_ &&
         rtl::SameText(keyFieldEngineName_, o->keyFieldEngineName_) &&
         ascending_ == o->ascending_ && bytesInKey_ == o->bytesInKey_ &&
         charsInKey_ == o->charsInKey_ && nullBehaviour_ == o->nullBehaviour_;
}

void TkrKeyFieldDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  const bool oldTarget = targetVersion < krMinVersion2Dictionary;
  // The old layout has no place for the key lengths, nor for a locale that is not written in the
  // legacy form. The test runs before this key field writes anything.
  if (oldTarget &&
      ((OwnLocaleDescriptor() && !WritesLegacyLocale()) || bytesInKey_ > 0 || charsInKey_ > 0))
    RaiseError(krErrIncompatibleVersion);
  TkrLocalizedDictionaryItem::WriteToWriter(writer, targetVersion);
  const int32_t version = oldTarget ? 1 : 2;
  writer.WriteInteger(version);
  writer.WriteString(description_);
  writer.WriteString(keyFieldEngineName_);
  writer.WriteBoolean(ascending_);
  if (version == 2) {
    WriteLocale(writer, targetVersion);
    writer.WriteInteger(bytesInKey_);
    writer.WriteInteger(charsInKey_);
    // Stored by name and not by number; krNullBehaviourFromName turns it back when reading.
    writer.WriteString(gkrNullBehaviourNames[nullBehaviour_]);
  }
}

void TkrKeyFieldDescriptor::ReadFromReader(TkrReader& reader) {
  TkrLocalizedDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 2);
  SetDescription(reader.ReadString());
  SetKeyFieldEngineName(reader.ReadString());
  SetAscending(ReadBool(reader));
  if (version == 2) {
    ReadLocale(reader);
    // Both numbers are held in locals until the name behind them has been recognised, so an
    // unknown null behaviour raises before the lengths are changed.
    const int32_t bytes = reader.ReadInteger();
    const int32_t chars = reader.ReadInteger();
    TkrNullBehaviour nb;
    if (!krNullBehaviourFromName(reader.ReadString(), nb)) RaiseIncompatibleStream();
    SetBytesInKey(bytes);
    SetCharsInKey(chars);
    SetNullBehaviour(nb);
  } else {
    // A version 1 part does not hold these values. They are set explicitly because the object may
    // still carry others from before the read.
    SetBytesInKey(0);
    SetCharsInKey(0);
    SetNullBehaviour(nbTop);
  }
}

// ---- TkrTextKeyFieldDescriptor ----------------------------------------------------------

void TkrTextKeyFieldDescriptor::SetIgnoreCase(bool ignoreCase) {
  BeforeChange();
  ignoreCase_ = ignoreCase;
}

bool TkrTextKeyFieldDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrKeyFieldDescriptor::IsEqual(other) &&
         ignoreCase_ == static_cast<const TkrTextKeyFieldDescriptor*>(other)->ignoreCase_;
}

void TkrTextKeyFieldDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrKeyFieldDescriptor::WriteToWriter(writer, targetVersion);
  // This part has a version number of its own, apart from that of the base part, so either layout
  // can change without the other.
  writer.WriteInteger(1);
  writer.WriteBoolean(ignoreCase_);
}

void TkrTextKeyFieldDescriptor::ReadFromReader(TkrReader& reader) {
  TkrKeyFieldDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetIgnoreCase(ReadBool(reader));
}

// ---- TkrExtTextKeyFieldDescriptor -------------------------------------------------------

void TkrExtTextKeyFieldDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  const TkrLocaleDescriptor* own = OwnLocaleDescriptor();
  const bool oldTarget = targetVersion < krMinVersion2Dictionary;
  // The old layout has no place for a code page override. The test stands before the base call, so
  // a refusal comes before this key field has written anything.
  if (oldTarget && own && own->CodePageOverride() != 0) RaiseError(krErrIncompatibleVersion);
  TkrTextKeyFieldDescriptor::WriteToWriter(writer, targetVersion);
  if (!oldTarget) {
    // In the new layout the base part has already written the locale, so it occurs twice in the
    // stream. ReadFromReader consumes both, and dropping one on either side would put the rest of
    // the stream out of step.
    writer.WriteInteger(2);
    WriteLocale(writer, targetVersion);
    return;
  }
  writer.WriteInteger(1);
  // The old layout is a locale number followed by five Booleans in fixed order. Without a locale
  // of its own the key field writes 0 and five times False, which the reader takes as no locale.
  writer.WriteInteger(own ? own->Locale() : 0);
  writer.WriteBoolean(own && own->IgnoreKanaType());
  writer.WriteBoolean(own && own->IgnoreNonSpace());
  writer.WriteBoolean(own && own->IgnoreSymbols());
  writer.WriteBoolean(own && own->IgnoreWidth());
  writer.WriteBoolean(own && own->StringSort());
}

void TkrExtTextKeyFieldDescriptor::ReadFromReader(TkrReader& reader) {
  TkrTextKeyFieldDescriptor::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 2);
  if (version == 2) {
    ReadLocale(reader);
    return;
  }
  const int32_t locale = reader.ReadInteger();
  uint32_t flags = 0;
  // The flags are read even when the locale is 0, because their values are in the stream in any
  // case and must be consumed. Their order has to match WriteToWriter.
  if (ReadBool(reader)) flags |= TkrLocaleDescriptor::NORM_IGNOREKANATYPE;
  if (ReadBool(reader)) flags |= TkrLocaleDescriptor::NORM_IGNORENONSPACE;
  if (ReadBool(reader)) flags |= TkrLocaleDescriptor::NORM_IGNORESYMBOLS;
  if (ReadBool(reader)) flags |= TkrLocaleDescriptor::NORM_IGNOREWIDTH;
  if (ReadBool(reader)) flags |= TkrLocaleDescriptor::SORT_STRINGSORT;
  // Any earlier locale goes first, so that a stored 0 leaves the key field without one and a new
  // locale starts from a fresh descriptor.
  if (OwnLocaleDescriptor()) RemoveLocaleDescriptor();
  if (locale != 0) {
    TkrLocaleDescriptor* own = AddLocaleDescriptor();
    own->SetLocale(locale);
    own->SetCompareFlags(flags);
  }
}

// ---- TkrBaseKeyDescriptor ---------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseKeyDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseKeyDescriptor::~TkrBaseKeyDescriptor() {
  FreeFilter();
}

void TkrBaseKeyDescriptor::FreeFilter() {
  rtl::FreeAndNil(filter_);
}

void TkrBaseKeyDescriptor::SetFilter(TkrBaseFilterDescriptor* filter) {
  // Ownership is taken at once: if BeforeChange raises, the new filter is freed and the old one
  // stays. Null is accepted and simply removes the filter.
  rtl::Owned<TkrBaseFilterDescriptor> taken(filter);
  BeforeChange();
  FreeFilter();
  filter_ = taken.release();
}

bool TkrBaseKeyDescriptor::IsApplicableTo(const TkrBaseTableDescriptor*) const {
  return true;
}

// The general answer for a key whose fields are not known here; TkrCompKeyDescriptor works it out
// from its fields.
bool TkrBaseKeyDescriptor::KeyCanBeNull() const {
  return true;
}

void TkrBaseKeyDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  const bool oldTarget = targetVersion < krMinVersion2Dictionary;
  // An old dictionary cannot hold a filter, so writing one is refused instead of dropping the
  // condition, which would change what the index contains.
  if (oldTarget && filter_) RaiseError(krErrIncompatibleVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  if (oldTarget) return;
  // The identifier marks the newer layout. ReadFromReader looks at the kind of the next value and
  // takes anything but an identifier as an old part.
  writer.WriteIdent("BKD");
  writer.WriteInteger(1);
  writer.WriteBoolean(filter_ != nullptr);
  if (filter_) {
    // The filter goes to memory first because its size has to stand in front of its bytes.
    TkrMemoryStream body;
    const int32_t code = filter_->WriteToStream(body);
    // WriteToStream reports failure by a code; it is turned into an exception here, before the
    // size is written.
    if (code != 0) RaiseError(code);
    writer.WriteInteger(static_cast<int32_t>(body.Size()));
    writer.Write(body.Memory(), body.Size());
  }
}

void TkrBaseKeyDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  if (reader.NextValue() != rtl::vaIdent) {
    // A legacy part: no filter.
    if (filter_) SetFilter(nullptr);
    return;
  }
  ReadExpectedIdent(reader, "BKD");
  ReadVersion(reader, 1, 1);
  if (!ReadBool(reader)) {
    if (filter_) SetFilter(nullptr);
    return;
  }
  const int32_t size = reader.ReadInteger();
  // The filter's bytes are taken out as a block and parsed from a stream of their own, so the
  // reader stands right behind them however much of the block the filter uses.
  const rtl::TBytes bytes = ReadRawBytes(reader, size);
  TkrMemoryStream body;
  if (!bytes.empty()) body.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing has left the position at the end, and parsing has to begin at the start.
  body.SetPosition(0);
  TkrBaseFilterDescriptor* filter = nullptr;
  const int32_t code = TkrBaseFilterDescriptor::CreateFromStream(body, filter);
  if (code != 0) RaiseError(code);
  // The former filter is replaced at this point, so an error in the steps above leaves it in
  // place. SetFilter takes over ownership.
  SetFilter(filter);
}

// ---- TkrRefKeyDescriptor ----------------------------------------------------------------

void TkrRefKeyDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseKeyDescriptor::WriteToWriter(writer, targetVersion);
  // This class has no data of its own; the version number is still written and has to be read back
  // to keep the stream in step.
  writer.WriteInteger(1);
}

void TkrRefKeyDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseKeyDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
}

// ---- TkrCompKeyDescriptor ---------------------------------------------------------------

TkrCompKeyDescriptor::~TkrCompKeyDescriptor() {
  FreeKeyFields();
}

void TkrCompKeyDescriptor::FreeKeyFields() {
  krFreeItems(keyFields_);
  // -1 means not computed; GetKeyLength then adds up the fields again.
  cachedKeyLength_ = -1;
}

TkrKeyFieldDescriptorClass TkrCompKeyDescriptor::KeyFieldClass() const {
  return TkrKeyFieldDescriptor::StaticClassInfo();
}

// Appends, since a position equal to the count is the end of the list.
TkrKeyFieldDescriptor* TkrCompKeyDescriptor::AddKeyField(int32_t fieldNumber,
                                                         TkrKeyFieldDescriptorClass cls) {
  return InsertKeyField(GetKeyFieldCount(), fieldNumber, cls);
}

TkrKeyFieldDescriptor* TkrCompKeyDescriptor::InsertKeyField(int32_t position, int32_t fieldNumber,
                                                            TkrKeyFieldDescriptorClass cls) {
  BeforeChange();
  // The position may equal the count: with three key fields 0 to 3 are accepted, and 3 appends.
  if (position < 0 || position > GetKeyFieldCount())
    RaiseErrorFmt(krErrInvalidDescriptorNumber, "Index out of bounds: %d", {position});
  if (!cls) cls = KeyFieldClass();
  // This key becomes the owner, which is how later length changes of the field find their way back
  // through TkrKeyFieldDescriptor::KeyChanged.
  TkrKeyFieldDescriptor* keyField = cls->Create(this, fieldNumber);
  keyFields_.insert(keyFields_.begin() + position, keyField);
  KeyChanged();
  return keyField;
}

void TkrCompKeyDescriptor::ClearKeyFields() {
  BeforeChange();
  FreeKeyFields();
}

// The sum is kept in 64 bits and cut off at INT32_MAX, so that it cannot wrap to a negative
// number. Two fields of 1500000000 bytes give 2147483647.
int32_t TkrCompKeyDescriptor::KeyFieldsLength() const {
  int64_t length = 0;
  for (const TkrKeyFieldDescriptor* k : keyFields_) length += k->GetKeyFieldLength();
  return static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX));
}

int32_t TkrCompKeyDescriptor::GetKeyLength() const {
  if (CacheOn() && cachedKeyLength_ >= 0) return cachedKeyLength_;
  // Besides the fields there is one bit for each key field, rounded up to whole bytes: 1 to 8
  // fields add 1 byte, 9 add 2. Two fields of 4 and 11 bytes give 15 + 1 = 16.
  const int32_t length = KeyFieldsLength() + (GetKeyFieldCount() + 7) / 8;
  // The length is kept while the cache is on; otherwise it is worked out on each call, so a change
  // in a field descriptor shows at once.
  if (CacheOn()) cachedKeyLength_ = length;
  return length;
}

// One nullable field is enough. A key without fields answers False, unlike the base class.
bool TkrCompKeyDescriptor::KeyCanBeNull() const {
  for (const TkrKeyFieldDescriptor* k : keyFields_)
    if (k->CanBeNull()) return true;
  return false;
}

bool TkrCompKeyDescriptor::IsApplicableTo(const TkrBaseTableDescriptor* table) const {
  // Without this test the loop would accept an empty key for any table.
  if (keyFields_.empty()) return false;
  for (const TkrKeyFieldDescriptor* k : keyFields_)
    if (!k->IsApplicableTo(table)) return false;
  return true;
}

void TkrCompKeyDescriptor::CacheActivate() {
  // The length may have changed while the cache was off, so an old value is dropped before the
  // base call. If the cache is already on, the stored value is kept.
  if (!CacheOn()) cachedKeyLength_ = -1;
  TkrBaseKeyDescriptor::CacheActivate();
}

void TkrCompKeyDescriptor::CheckValid() {
  // Base checks come first, then the field count, then the fields in key order; the first problem
  // found raises and ends the check.
  TkrBaseKeyDescriptor::CheckValid();
  if (keyFields_.empty())
    RaiseError(krErrInvalidDescriptor, "Composite key requires a minimum of one field");
  for (TkrKeyFieldDescriptor* k : keyFields_) k->CheckValid();
}

bool TkrCompKeyDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseKeyDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrCompKeyDescriptor*>(other);
  return krItemListsEqual(keyFields_, o->keyFields_);
}

void TkrCompKeyDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseKeyDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(GetKeyFieldCount());
  for (const TkrKeyFieldDescriptor* k : keyFields_) {
    // Class and field number stand before the key field's own data, because the reader needs both
    // to create the object that then reads the rest.
    WriteClass(writer, *k);
    writer.WriteInteger(k->FieldNumber());
    k->WriteToWriter(writer, targetVersion);
  }
}

void TkrCompKeyDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseKeyDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const int32_t count = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, count);
  // The old fields are dropped after the count has been checked, so an impossible count leaves
  // them in place. An error further on leaves the fields read up to then.
  ClearKeyFields();
  for (int32_t i = 0; i < count; ++i) {
    TkrKeyFieldDescriptorClass cls =
        ReadClass(reader, TkrKeyFieldDescriptor::StaticClassInfo(), "KeyFieldDescriptor");
    const int32_t fieldNumber = reader.ReadInteger();
    // AddKeyField makes the new object part of this key before its contents are read.
    ReadChild(AddKeyField(fieldNumber, cls), reader);
  }
}

// ---- TkrNoNullCompKeyDescriptor ---------------------------------------------------------

int32_t TkrNoNullCompKeyDescriptor::GetKeyLength() const {
  // Leaves out the bits that TkrCompKeyDescriptor adds for its fields: fields of 4 and 11 bytes
  // give 15 and not 16. CheckValid supports this by rejecting fields that are not required.
  return KeyFieldsLength();
}

void TkrNoNullCompKeyDescriptor::CheckValid() {
  TkrCompKeyDescriptor::CheckValid();
  for (int32_t i = 0; i < GetKeyFieldCount(); ++i) {
    const TkrFieldDescriptor* field = GetKeyField(i)->GetField();
    // A field that cannot be looked up is passed over here; numbers outside a reachable field list
    // have already raised in the base check.
    if (field && !field->fdRequired())
      RaiseErrorFmt(krErrInvalidDescriptor, "Field \"%s\" is not marked as required",
                    {field->fdName()});
  }
}

void TkrNoNullCompKeyDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrCompKeyDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TkrNoNullCompKeyDescriptor::ReadFromReader(TkrReader& reader) {
  TkrCompKeyDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
}

// ---- TkrIndexDescriptor -----------------------------------------------------------------

TkrDescriptorRegistry& TkrIndexDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

// The key descriptor is created last. When a constructor raises its destructor does not run, so a
// bad name is reported before there is a key to free.
TkrIndexDescriptor::TkrIndexDescriptor(rtl::TPersistent* owner, std::string_view name,
                                       int32_t fileNumber, TkrBaseKeyDescriptorClass keyClass)
    : TkrDictionaryItem(owner),
      name_(name),
      indexEngineName_(krDefaultEngineName),
      fileNumber_(fileNumber) {
  CheckIdentifier(name, krErrInvalidIndexName, false, true);
  // Registers for file number changes, which then arrive in FileNumberChanged.
  FileNumberNotifyAdd();
  if (!keyClass) keyClass = TkrCompKeyDescriptor::StaticClassInfo();
  keyDescriptor_ = keyClass->Create(this);
}

TkrIndexDescriptor::~TkrIndexDescriptor() {
  rtl::FreeAndNil(keyDescriptor_);
}

TkrIndexDescriptor* TkrIndexDescriptor::CreateNumbered(int32_t number,
                                                       TkrBaseKeyDescriptorClass keyClass,
                                                       int32_t fileNumber, std::string_view name) {
  TkrIndexDescriptor* index = rtl::Create<TkrIndexDescriptor>(nullptr, name, fileNumber, keyClass);
  // This index has no owner and stands in no list that could number it, so the caller's number is
  // stored directly.
  index->number_ = number;
  return index;
}

void TkrIndexDescriptor::SetIndexEngineName(std::string_view name) {
  BeforeChange();
  indexEngineName_ = name;
}

void TkrIndexDescriptor::SetDescription(std::string_view description) {
  BeforeChange();
  description_ = description;
}

void TkrIndexDescriptor::SetDuplicates(uint8_t mode) {
  // Modes run from 0 to 2, and AddIndexAllowDups maps False to 0 and True to 2. A wrong mode is
  // refused before BeforeChange is called.
  if (mode > 2) RaiseError(krErrInvalidParameter);
  BeforeChange();
  duplicates_ = mode;
}

TkrFileDescriptor* TkrIndexDescriptor::GetFileDescriptor() const {
  const auto* files = Related<TkrFilesDescriptor>();
  if (!files || fileNumber_ < 0 || fileNumber_ >= files->FileCount()) return nullptr;
  return files->File(fileNumber_);
}

// Writes a self-contained record of one index: its classes, number, name and file number precede
// the body. The number is included because there is no position in a list to derive it from.
void TkrIndexDescriptor::WriteDefinition(TkrWriter& writer) const {
  writer.WriteString(ClassName());
  writer.WriteString(keyDescriptor_->ClassName());
  writer.WriteInteger(number_);
  writer.WriteString(name_);
  writer.WriteInteger(fileNumber_);
  WriteToWriter(writer, krEngineVersion);
}

bool TkrIndexDescriptor::IsApplicableTo(const TkrBaseTableDescriptor* table) const {
  if (!table) return false;
  // The files are looked up through the given table and not through this index's owner, so an
  // index can be tested against a table it does not belong to.
  const auto* files = table->Related<TkrFilesDescriptor>();
  if (!files || fileNumber_ < 0 || fileNumber_ >= files->FileCount()) return false;
  return keyDescriptor_->IsApplicableTo(table);
}

void TkrIndexDescriptor::FileNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) {
  if (before) {
    // The same two stages as for key fields: removing the file in use is refused beforehand, and
    // other changes are followed up by Renumber afterwards.
    if (oldNumber == fileNumber_ && newNumber < 0)
      RaiseErrorFmt(krErrObjectInUse,
                    "Cannot remove file %d because it is still referenced by an index",
                    {fileNumber_});
    return;
  }
  Renumber(fileNumber_, oldNumber, newNumber);
}

void TkrIndexDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  CheckIdentifier(name_, krErrInvalidIndexName, false, true);
  // An index outside a dictionary has no file list to be checked against, so its file number is
  // accepted as it is.
  if (const auto* files = Related<TkrFilesDescriptor>()) {
    if (fileNumber_ < 0 || fileNumber_ >= files->FileCount())
      RaiseErrorFmt(krErrInvalidDescriptorNumber, "Invalid file number: %d", {fileNumber_});
  }
  keyDescriptor_->CheckValid();
}

bool TkrIndexDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrIndexDescriptor*>(other);
  // Names are compared exactly here, although CheckValid treats names that differ in case alone as
  // duplicates. The index number is not part of this comparison.
  return name_ == o->name_ && rtl::SameText(indexEngineName_, o->indexEngineName_) &&
         description_ == o->description_ && fileNumber_ == o->fileNumber_ &&
         duplicates_ == o->duplicates_ && krItemsEqual(keyDescriptor_, o->keyDescriptor_);
}

void TkrIndexDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  // Version 1 has just a Boolean for duplicates, enough for modes 0 and 2, so these stay writable
  // for older targets. Mode 2 writes version 1 and True; mode 1 writes version 2 and the integer
  // 1.
  const int32_t version = duplicates_ == 1 ? 2 : 1;
  if (version == 2 && targetVersion < krMinVersionIndexDupsMode)
    RaiseError(krErrIncompatibleVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(version);
  writer.WriteString(indexEngineName_);
  writer.WriteString(description_);
  if (version == 1)
    writer.WriteBoolean(duplicates_ == 2);
  else
    writer.WriteInteger(int32_t{duplicates_});
  keyDescriptor_->WriteToWriter(writer, targetVersion);
}

void TkrIndexDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 2);
  SetIndexEngineName(reader.ReadString());
  SetDescription(reader.ReadString());
  if (version == 1) {
    // The reverse of the choice in WriteToWriter: False becomes mode 0 and True mode 2.
    SetDuplicates(ReadBool(reader) ? 2 : 0);
  } else {
    const int32_t mode = reader.ReadInteger();
    // Checked before the conversion to a byte, where 256 would wrap to 0 and pass as valid. A bad
    // value is thus reported as a stream error.
    if (mode < 0 || mode > 2) RaiseIncompatibleStream();
    SetDuplicates(static_cast<uint8_t>(mode));
  }
  // The key descriptor was created with the index, so its class is already settled and just its
  // contents are read.
  ReadChild(keyDescriptor_, reader);
}

// ---- TkrBaseIndicesDescriptor -----------------------------------------------------------

TkrDescriptorRegistry& TkrBaseIndicesDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseIndicesDescriptor::TkrBaseIndicesDescriptor(rtl::TPersistent* owner,
                                                   std::string_view sectionName)
    : TkrDictionaryItem(owner),
      sectionName_(sectionName),
      indicesEngineName_(krDefaultEngineName) {}

TkrBaseIndicesDescriptor::~TkrBaseIndicesDescriptor() {
  FreeIndexes();
}

void TkrBaseIndicesDescriptor::FreeIndexes() {
  krFreeItems(indexes_);
}

void TkrBaseIndicesDescriptor::SetIndicesEngineName(std::string_view name) {
  BeforeChange();
  indicesEngineName_ = name;
}

// An unknown name gives null, not an exception.
TkrIndexDescriptor* TkrBaseIndicesDescriptor::IndexDescriptorByName(std::string_view name) const {
  const int32_t n = IndexNumberByName(name);
  return n >= 0 ? Index(n) : nullptr;
}

int32_t TkrBaseIndicesDescriptor::IndexNumberByName(std::string_view name) const {
  return krIndexOfName(indexes_, name);
}

TkrBaseKeyDescriptorClass TkrBaseIndicesDescriptor::KeyDescriptorClass() const {
  return TkrCompKeyDescriptor::StaticClassInfo();
}

TkrIndexDescriptorClass TkrBaseIndicesDescriptor::IndexDescriptorClass() const {
  return TkrIndexDescriptor::StaticClassInfo();
}

void TkrBaseIndicesDescriptor::IndexNumberNotify(bool before, int32_t oldNumber,
                                                 int32_t newNumber) {
  NotifySubscribers(TkrNumberKind::Index, before, oldNumber, newNumber);
}

void TkrBaseIndicesDescriptor::Clear(bool notify) {
  BeforeChange();
  // Kept for the second round below, which runs after the indexes have been freed.
  const int32_t count = IndexCount();
  if (notify)
    for (int32_t n = count - 1; n >= 0; --n) IndexNumberNotify(true, n, -1);
  FreeIndexes();
  indicesEngineName_ = krDefaultEngineName;
  if (notify)
    for (int32_t n = count - 1; n >= 0; --n) IndexNumberNotify(false, n, -1);
}

TkrIndexDescriptor* TkrBaseIndicesDescriptor::AddIndex(std::string_view name, int32_t fileNumber,
                                                       uint8_t duplicates,
                                                       std::string_view description,
                                                       TkrBaseKeyDescriptorClass keyClass,
                                                       TkrIndexDescriptorClass indexClass) {
  BeforeChange();
  // All arguments are checked before the index is created, so a refusal leaves the list as it was.
  CheckIdentifier(name, krErrInvalidIndexName, false, true);
  if (IndexNumberByName(name) >= 0)
    RaiseErrorFmt(krErrIndexExists, "Duplicated index name: %s", {name});
  if (const auto* files = Related<TkrFilesDescriptor>()) {
    if (fileNumber < 0 || fileNumber >= files->FileCount())
      RaiseErrorFmt(krErrInvalidDescriptorNumber, "Invalid file number: %d", {fileNumber});
  }
  if (duplicates > 2) RaiseError(krErrInvalidParameter);
  if (!indexClass) indexClass = IndexDescriptorClass();
  if (!keyClass) keyClass = KeyDescriptorClass();
  TkrIndexDescriptor* index = indexClass->Create(this, name, fileNumber, keyClass);
  // Set directly, without the setters: the mode has been checked above and BeforeChange has been
  // called for the list.
  index->duplicates_ = duplicates;
  index->description_ = description;
  indexes_.push_back(index);
  // An index number is the position in the list, and it has to be right before the addition is
  // announced.
  index->number_ = IndexCount() - 1;
  // An old number of -1 stands for an addition. There is no earlier stage here as there is for a
  // removal.
  IndexNumberNotify(false, -1, index->number_);
  return index;
}

TkrIndexDescriptor* TkrBaseIndicesDescriptor::AddIndexAllowDups(
    std::string_view name, int32_t fileNumber, bool allowDups, std::string_view description,
    TkrBaseKeyDescriptorClass keyClass, TkrIndexDescriptorClass indexClass) {
  // Mode 1 cannot be reached through the Boolean; it takes a call to AddIndex.
  return AddIndex(name, fileNumber, allowDups ? 2 : 0, description, keyClass, indexClass);
}

// Copies an index by writing the source to memory and reading it into a new index of this list.
// The source may come from another list; it is not moved, but its ID is changed to that of the
// copy.
TkrIndexDescriptor* TkrBaseIndicesDescriptor::AddIndexFrom(TkrIndexDescriptor* source) {
  BeforeChange();
  // The copy gets the same index and key classes as the source, because the bytes written by one
  // class can be read back just by a class with the same layout.
  const auto* keyClass =
      dynamic_cast<TkrBaseKeyDescriptorClass>(source->KeyDescriptor()->ClassType());
  const auto* indexClass = dynamic_cast<TkrIndexDescriptorClass>(source->ClassType());
  RTL_ASSERT("krsdIndexDescriptor", keyClass && indexClass);
  // The checks of AddIndex apply to the copy as well: a name already in this list or a file number
  // outside its files raises before anything has been copied.
  TkrIndexDescriptor* index = AddIndex(source->Name(), source->FileNumber(), source->Duplicates(),
                                       source->Description(), keyClass, indexClass);
  try {
    source->SetID(index->ID());
    TkrMemoryStream stream;
    {
      TkrWriter writer(stream);
      source->WriteToWriter(writer, krEngineVersion);
      // The writer buffers, so its last bytes have to reach the stream before it is rewound and
      // read.
      writer.FlushBuffer();
    }
    stream.SetPosition(0);
    // The copy's sub-items keep the IDs this dictionary gave them.
    struct IgnoreIDs {
      // A counter and not a flag, so such scopes can nest. The destructor lowers it again even
      // when reading raises.
      IgnoreIDs() { ++gkrIgnoreItemIDs(); }
      ~IgnoreIDs() { --gkrIgnoreItemIDs(); }
    } ignore;
    TkrReader reader(stream);
    ReadChild(index, reader);
  } catch (...) {
    // A half-read copy must not stay in the list. An error while removing it is swallowed, so that
    // the caller sees the one that made the copy fail.
    try {
      RemoveIndex(index->Number());
    } catch (...) {
    }
    throw;
  }
  return index;
}

void TkrBaseIndicesDescriptor::RemoveIndex(int32_t number) {
  BeforeChange();
  // A number outside the list is ignored without an error, though BeforeChange has been called by
  // then.
  if (number < 0 || number >= IndexCount()) return;
  // Sent while the index is still in place, so a subscriber can refuse the removal by raising.
  IndexNumberNotify(true, number, -1);
  TkrIndexDescriptor* index = indexes_[static_cast<size_t>(number)];
  index->Free();
  indexes_.erase(indexes_.begin() + number);
  // The indexes behind the gap move up by one: removing number 1 of four turns 2 and 3 into 1 and
  // 2.
  for (size_t i = static_cast<size_t>(number); i < indexes_.size(); ++i)
    indexes_[i]->number_ = static_cast<int32_t>(i);
  // Sent once list and numbers agree again, since a handler may look at them, as
  // TkrMainIndicesDescriptor does with IndexCount.
  IndexNumberNotify(false, number, -1);
}

void TkrBaseIndicesDescriptor::RemoveIndexByName(std::string_view name) {
  const int32_t n = IndexNumberByName(name);
  // An unknown name gives a negative number and nothing is removed.
  if (n >= 0) RemoveIndex(n);
}

void TkrBaseIndicesDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  if (indexes_.empty())
    RaiseError(krErrInvalidIndexArray, "IndicesDescriptor requires a minimum of one index");
  if (IndexCount() > krMaxIndexCount) RaiseError(krErrTooManyIndexes);
  // Compares each pair once and ignores case, so "ByName" and "BYNAME" count as duplicates.
  for (size_t i = 0; i < indexes_.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (rtl::SameText(indexes_[i]->Name(), indexes_[j]->Name()))
        RaiseErrorFmt(krErrNameNotUnique, "Duplicated index name: %s", {indexes_[i]->Name()});
  for (size_t i = 0; i < indexes_.size(); ++i) {
    // Besides checking, this sets the numbers to the positions in the list again.
    indexes_[i]->number_ = static_cast<int32_t>(i);
    indexes_[i]->CheckValid();
  }
}

bool TkrBaseIndicesDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrBaseIndicesDescriptor*>(other);
  if (indexes_.size() != o->indexes_.size() ||
      !rtl::SameText(indicesEngineName_, o->indicesEngineName_))
    return false;
  // Indexes are compared position by position, so two lists with the same indexes in a different
  // order are not equal.
  for (size_t i = 0; i < indexes_.size(); ++i)
    if (!indexes_[i]->IsEqual(o->indexes_[i])) return false;
  return true;
}

void TkrBaseIndicesDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  CheckNewTarget(targetVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteString(indicesEngineName_);
  writer.WriteInteger(IndexCount());
  for (const TkrIndexDescriptor* index : indexes_) {
    // Both classes, the name and the file number come before the body, as AddIndex needs them to
    // create the index when reading.
    WriteClass(writer, *index);
    WriteClass(writer, *index->KeyDescriptor());
    writer.WriteString(index->Name());
    writer.WriteInteger(index->FileNumber());
    index->WriteToWriter(writer, targetVersion);
  }
}

void TkrBaseIndicesDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const std::string engineName = reader.ReadString();
  const int32_t count = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, count);
  // The engine name and count have been read and checked by now, so a bad start of the part leaves
  // the old indexes alone. Clear also resets the engine name, which is why the new one is set
  // after it. Subscribers are not told of this replacement.
  Clear(false);
  SetIndicesEngineName(engineName);
  for (int32_t i = 0; i < count; ++i) {
    TkrIndexDescriptorClass indexClass =
        ReadClass(reader, TkrIndexDescriptor::StaticClassInfo(), "IndexDescriptor");
    TkrBaseKeyDescriptorClass keyClass =
        ReadClass(reader, TkrBaseKeyDescriptor::StaticClassInfo(), "KeyDescriptor");
    const std::string name = reader.ReadString();
    const int32_t fileNumber = reader.ReadInteger();
    // The mode 0 and the empty description are provisional; reading the index body replaces them.
    // Going through AddIndex means that duplicate names and bad file numbers in the stream raise.
    ReadChild(AddIndex(name, fileNumber, 0, "", keyClass, indexClass), reader);
  }
}

// ---- TkrMainIndicesDescriptor -----------------------------------------------------------

TkrDescriptorRegistry& TkrMainIndicesDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrMainIndicesDescriptor::TkrMainIndicesDescriptor(rtl::TPersistent* owner,
                                                   std::string_view sectionName)
    : TkrBaseIndicesDescriptor(owner, sectionName) {}

// Without indexes the default is -1 whatever number is passed. With three indexes, -5 becomes 0, 2
// is kept and 3 raises.
void TkrMainIndicesDescriptor::SetDefaultIndex(int32_t number) {
  BeforeChange();
  if (IndexCount() == 0) {
    defaultIndex_ = -1;
    return;
  }
  if (number < 0) number = 0;
  if (number > IndexCount() - 1)
    RaiseErrorFmt(krErrInvalidDescriptorNumber, "Invalid default index number: %d", {number});
  defaultIndex_ = number;
}

void TkrMainIndicesDescriptor::IndexNumberNotify(bool before, int32_t oldNumber,
                                                 int32_t newNumber) {
  TkrBaseIndicesDescriptor::IndexNumberNotify(before, oldNumber, newNumber);
  // The default is adjusted after the change and not before, so a removal that a subscriber
  // refuses leaves it as it was.
  if (before) return;
  Renumber(defaultIndex_, oldNumber, newNumber);
  // When the default index itself has gone, the first remaining one takes over. The first index
  // added to an empty list becomes the default in the same way.
  if (IndexCount() > 0 && defaultIndex_ < 0) defaultIndex_ = 0;
}

void TkrMainIndicesDescriptor::Clear(bool notify) {
  TkrBaseIndicesDescriptor::Clear(notify);
  // Set here because Clear(false) sends no notifications that could adjust the default.
  defaultIndex_ = -1;
}

void TkrMainIndicesDescriptor::CheckValid() {
  TkrBaseIndicesDescriptor::CheckValid();
  // A missing default is filled in instead of being reported. The base check has made sure that
  // there is at least one index, so 0 is a valid number here.
  if (defaultIndex_ < 0) SetDefaultIndex(0);
  if (defaultIndex_ >= IndexCount())
    RaiseErrorFmt(krErrInvalidDescriptorNumber, "Invalid default index number: %d",
                  {defaultIndex_});
}

bool TkrMainIndicesDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseIndicesDescriptor::IsEqual(other) &&
         defaultIndex_ == static_cast<const TkrMainIndicesDescriptor*>(other)->defaultIndex_;
}

void TkrMainIndicesDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseIndicesDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(defaultIndex_);
}

void TkrMainIndicesDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseIndicesDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  // Has to come after the base part, because the number is checked against the indexes just read.
  // For an empty list the stored number is replaced by -1.
  SetDefaultIndex(reader.ReadInteger());
}

}  // namespace kr
