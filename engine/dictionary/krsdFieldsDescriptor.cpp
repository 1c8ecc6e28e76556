/*
 * Lays out the records of a table and reads and writes field values inside them. Each field
 * descriptor derives its byte length from type, units and decimals; the fields descriptor packs
 * the fields back to back in list order and places a null map, one bit per field, behind the data.
 * Adding or deleting a field updates offsets at once, while the setters of a single field leave
 * its length and offset alone until RecalcLayout runs. Streaming writes what is needed to
 * construct each field ahead of its own data, so that reading can rebuild the list through
 * AddField and then compare the stored layout with the computed one.
 */
#include "engine/dictionary/krsdFieldsDescriptor.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/foundation/krllNativeValues.h"
#include "engine/foundation/krllUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Types in the same non-zero group count as interchangeable in storage. Zero means that the type
// has no group and matches nothing but itself.
int StorageGroup(TkrFieldType t) {
  switch (t) {
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      return 1;
    case krtCurrency:
    case krtBCD:
    case krtFmtBCD:
      return 2;
    case krtDateTime:
    case krtInterval:
      return 3;
    case krtBlob:
    case krtBlobMemo:
    case krtBlobGraphic:
    case krtBlobWideMemo:
      return 4;
    default:
      return 0;
  }
}

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16. The 64-bit arithmetic keeps n + 3
// from overflowing for lengths near INT32_MAX.
constexpr int64_t RoundUp4(int64_t n) {
  return (n + 3) & ~int64_t{3};
}

// Brings a length computed in 64 bits back into the int32_t range. Negative results, such as those
// from negative units, become 0 instead of turning into huge sizes when cast to size_t.
int32_t ClampLength(int64_t length) {
  return static_cast<int32_t>(std::clamp<int64_t>(length, 0, INT32_MAX));
}

uint8_t* NullMap(void* record, int32_t offset) {
  return static_cast<uint8_t*>(record) + offset;
}
const uint8_t* NullMap(const void* record, int32_t offset) {
  return static_cast<const uint8_t*>(record) + offset;
}

std::string BoolText(bool b) {
  return b ? "True" : "False";
}

}  // namespace

// The test for zero matters: krtInt32 and krtSingle are both in group 0, yet must not match.
// krtWord32 and krtAutoInc match through group 1. Lengths are not compared here, so
// IsLayoutCompatible and IsEqual check them separately.
bool krStorageCompatible(TkrFieldType a, TkrFieldType b) {
  if (a == b) return true;
  const int g = StorageGroup(a);
  return g != 0 && g == StorageGroup(b);
}

// ---- TkrFieldDescriptor -----------------------------------------------------------------

TkrDescriptorRegistry& TkrFieldDescriptor::Registry() {
  // A function-local static is constructed on the first call, so registration code in other files
  // can use it whatever the order of static initialization.
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrFieldDescriptor::TkrFieldDescriptor(rtl::TPersistent* owner, std::string_view name,
                                       std::string_view description, TkrFieldType fieldType,
                                       int32_t units, int32_t decimals, bool required)
    : TkrLocalizedDictionaryItem(owner),
      fdName_(name),
      fdDescription_(description),
      fdType_(fieldType),
      fdUnits_(units),
      fdDecPl_(decimals),
      fdRequired_(required) {
  CheckIdentifier(name, krErrInvalidFieldName, false, true);
  // Adjusts the members in place, so the stored units and decimals may differ from the arguments.
  // A krtInt32 field created with 0 units ends up with 10.
  CalcTypeLayout(fdType_, fdUnits_, fdDecPl_, fdRequired_, fdLength_);
}

TkrFieldDescriptor::~TkrFieldDescriptor() {
  FreeValidations();
  FreeDefaultValue();
}

void TkrFieldDescriptor::FreeDefaultValue() {
  rtl::FreeAndNil(fdDefaultValue_);
}
void TkrFieldDescriptor::FreeValidations() {
  rtl::FreeAndNil(fdValidations_);
}

// Brings units, decimals and required into the form the type demands and sets the byte length. All
// four are in-out or output references, so callers that just want to check pass copies. Running it
// again on its own results changes nothing; CheckValid depends on this when it compares recomputed
// values with the stored ones. A type without a case leaves units, decimals and length as they
// were.
void TkrFieldDescriptor::CalcTypeLayout(TkrFieldType fieldType, int32_t& units, int32_t& decimals,
                                        bool& required, int32_t& length) {
  // Fields of these two types are never required, whatever the caller asked for.
  if (fieldType == krtAutoInc || fieldType == krtRecRev) required = false;
  // Treats units outside 1 to most as unspecified and replaces them with the maximum. For
  // krtInt16, 3 stays 3, while 0 and 7 both become 5.
  auto unitsAtMost = [&units](int32_t most) {
    if (units < 1 || units > most) units = most;
  };
  switch (fieldType) {
    case krtBoolean:
      units = 0, decimals = 0, length = 1;
      break;
    case krtChar:
      units = 1, decimals = 0, length = 1;
      break;
    case krtWideChar:
      units = 1, decimals = 0, length = 2;
      break;
    case krtByte:
    case krtInt8:
      unitsAtMost(3), decimals = 0, length = 1;
      break;
    case krtWord16:
    case krtInt16:
      unitsAtMost(5), decimals = 0, length = 2;
      break;
    case krtWord32:
    case krtInt32:
      unitsAtMost(10), decimals = 0, length = 4;
      break;
    case krtInt64:
      unitsAtMost(20), decimals = 0, length = 8;
      break;
    case krtAutoInc:
    case krtRecRev:
      units = 10, decimals = 0, length = 4;
      break;
    case krtSingle:
      // The three floating-point types set nothing but the length; units and decimals stay as the
      // caller gave them.
      length = 4;
      break;
    case krtDouble:
      length = 8;
      break;
    case krtExtended:
      length = 10;
      break;
    case krtCurrency:
    case krtBCD:
      // Decimals are settled first because the range of units depends on them: at most 16 digits
      // before the decimal point and at least one. With 2 decimals, 0 units become 18; with 4
      // decimals, 3 units become 5.
      if (decimals < 0 || decimals > 4) decimals = 4;
      if (units <= 0 || units > decimals + 16) units = decimals + 16;
      if (units <= decimals) units = decimals + 1;
      length = 8;
      break;
    case krtDate:
    case krtTime:
      units = 0, decimals = 0, length = 4;
      break;
    case krtDateTime:
    case krtInterval:
    case krtBlob:
    case krtBlobMemo:
    case krtBlobGraphic:
    case krtBlobWideMemo:
      units = 0, decimals = 0, length = 8;
      break;
    case krtByteArray:
      decimals = 0;
      // Units below 1 pass here with a length of 0 or, for the string types, a minimal one.
      // CheckValid is where they are rejected.
      length = ClampLength(units);
      break;
    case krtShortString:
      if (units > 255) units = 255;
      // For the string types decimals act as a flag: any positive value is replaced by units, and
      // zero or less is kept.
      if (decimals > 0) decimals = units;
      // The extra byte holds the current length in front of the characters, which GetFieldInfo
      // relies on. With units capped at 255 the count fits that byte and the field takes at most
      // 256 bytes.
      length = ClampLength(int64_t{units} + 1);
      break;
    case krtNullString:
      if (decimals > 0) decimals = units;
      length = ClampLength(int64_t{units} + 1);
      break;
    case krtWideString:
      if (decimals > 0) decimals = units;
      // Two bytes for each unit plus two more, so 10 units take 22 bytes. The product is formed in
      // 64 bits because doubling large units would overflow int32_t.
      length = ClampLength(2 * int64_t{units} + 2);
      break;
    case krtGuid:
      units = 0, decimals = 0, length = 16;
      break;
    case krtFmtBCD:
      if (decimals < 0) decimals = 0;
      if (decimals > 63) decimals = 63;
      // Decimals are at most 63 at this point, so decimals + 1 cannot exceed the limit of 64. This
      // branch also catches zero and negative units.
      if (units <= decimals)
        units = decimals + 1;
      else if (units > 64)
        units = 64;
      // Two digits share a byte, an odd digit takes a whole one, and two bytes are added: 10 units
      // give 5 + 2 = 7 bytes, and 64 units give 34.
      length = (units + 1) / 2 + 2;
      break;
  }
}

void TkrFieldDescriptor::SetName(std::string_view name) {
  BeforeChange();
  CheckIdentifier(name, krErrInvalidFieldName, false, true);
  // Uniqueness can be checked only when the owner is a fields descriptor. A match with this field
  // itself is allowed, so a name can be changed in letter case alone, since the lookup ignores
  // case.
  if (auto* fields = dynamic_cast<TkrFieldsDescriptor*>(GetOwner())) {
    const int32_t at = fields->FieldIndexByName(name);
    if (at >= 0 && fields->Field(at) != this)
      RaiseErrorFmt(krErrNameNotUnique, "Duplicated field name: %s", {name});
  }
  fdName_ = name;
}

void TkrFieldDescriptor::SetDescription(std::string_view description) {
  BeforeChange();
  fdDescription_ = description;
}

// Changes the type alone; fdLength_ and the offsets of later fields keep their old values. Going
// from krtInt16 to krtInt32 leaves a length of 2 where CheckValid expects 4, so RecalcLayout of
// the owning descriptor has to follow.
void TkrFieldDescriptor::SetFieldType(TkrFieldType fieldType) {
  BeforeChange();
  fdType_ = fieldType;
}

// The value is stored without adjustment. Setting 12 on a krtInt32 field makes CheckValid raise,
// expecting 10, unless the layout is applied first.
void TkrFieldDescriptor::SetUnits(int32_t units) {
  BeforeChange();
  fdUnits_ = units;
}

void TkrFieldDescriptor::SetDecPl(int32_t decimals) {
  BeforeChange();
  fdDecPl_ = decimals;
}

// Setting true on a krtAutoInc or krtRecRev field lasts until the next ApplyTypeLayout, which
// resets it; before that CheckValid reports it.
void TkrFieldDescriptor::SetRequired(bool required) {
  BeforeChange();
  fdRequired_ = required;
}

void TkrFieldDescriptor::SetHidden(bool hidden) {
  BeforeChange();
  fdHidden_ = hidden;
}

TkrBaseDefaultValueDescriptor* TkrFieldDescriptor::AddDefaultValue(
    TkrBaseDefaultValueDescriptorClass cls) {
  BeforeChange();
  // The previous descriptor is destroyed before the new one is created, so pointers returned by
  // earlier calls become invalid. If Create raises, the field is left without a default value.
  FreeDefaultValue();
  // A null class selects the constant default value.
  if (!cls) cls = TkrConstDefaultValueDescriptor::StaticClassInfo();
  fdDefaultValue_ = cls->Create(this);
  return fdDefaultValue_;
}

void TkrFieldDescriptor::RemoveDefaultValue() {
  BeforeChange();
  FreeDefaultValue();
}

TkrFieldValidationsDescriptor* TkrFieldDescriptor::AddValidations(
    TkrFieldValidationsDescriptorClass cls) {
  BeforeChange();
  FreeValidations();
  // A null class selects the general validations class. As with AddDefaultValue, the old object is
  // already gone at this point.
  if (!cls) cls = TkrFieldValidationsDescriptor::StaticClassInfo();
  fdValidations_ = cls->Create(this);
  return fdValidations_;
}

void TkrFieldDescriptor::RemoveValidations() {
  BeforeChange();
  FreeValidations();
}

// Recomputes this field alone. Offsets of the fields behind it are not moved, so RecalcLayout
// calls it while it walks the whole list.
void TkrFieldDescriptor::ApplyTypeLayout() {
  CalcTypeLayout(fdType_, fdUnits_, fdDecPl_, fdRequired_, fdLength_);
}

// A null data pointer stands for a Null field, which is what GetFieldPtr returns for one.
// Otherwise data must point to fdLength_ readable bytes.
void TkrFieldDescriptor::GetValueAsVariant(const void* data, rtl::Variant& value) const {
  if (!data) {
    value = rtl::Variant::NullValue();
    return;
  }
  krNativeToVariant(fdType_, GetStorageCodePage(), fdUnits_, fdDecPl_, data,
                    static_cast<size_t>(fdLength_), value);
}

// Writes up to fdLength_ bytes at data. An empty or Null value becomes zero bytes; the null bit
// lies outside the field's data and is the caller's job.
void TkrFieldDescriptor::SetValueFromVariant(void* data, const rtl::Variant& value) const {
  const auto length = static_cast<size_t>(fdLength_);
  if (krVarIsEmptyOrNull(value)) {
    std::memset(data, 0, length);
    return;
  }
  try {
    krVariantToNativeLocal(fdType_, GetStorageCodePage(), fdUnits_, fdDecPl_, value, data, length);
  } catch (...) {
    // A conversion may fail after writing part of the value, so the field is zeroed before the
    // error goes on to the caller.
    std::memset(data, 0, length);
    throw;
  }
}

bool TkrFieldDescriptor::FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                                               const TkrDictionaryItem* requester) const {
  if (cls->InheritsFrom(TkrBaseDefaultValueDescriptor::StaticClassInfo())) {
    // Returns true even when no default value exists, with item set to null. The field is the
    // authority for this class, so the search does not continue in the base class.
    item = fdDefaultValue_;
    return true;
  }
  if (cls->InheritsFrom(TkrFieldValidationsDescriptor::StaticClassInfo())) {
    item = fdValidations_;
    return true;
  }
  return TkrLocalizedDictionaryItem::FindRelatedDescriptor(cls, item, requester);
}

void TkrFieldDescriptor::CheckValid() {
  TkrLocalizedDictionaryItem::CheckValid();
  CheckIdentifier(fdName_, krErrInvalidFieldName, false, true);
  // The layout is recomputed on copies, leaving the field itself unchanged. Units and decimals are
  // compared before the length, so that the error names the cause rather than its effect.
  int32_t units = fdUnits_, decimals = fdDecPl_, length = 0;
  bool required = fdRequired_;
  CalcTypeLayout(fdType_, units, decimals, required, length);
  if (units != fdUnits_)
    RaiseErrorFmt(krErrInvalidRecordStructure,
                  "fdUnits is wrong for field %d (%s). Expected %d found %d.",
                  {fdNumber_, fdName_, units, fdUnits_});
  if (decimals != fdDecPl_)
    RaiseErrorFmt(krErrInvalidRecordStructure,
                  "fdDecPl is wrong for field %d (%s). Expected %d found %d.",
                  {fdNumber_, fdName_, decimals, fdDecPl_});
  if (required != fdRequired_)
    RaiseErrorFmt(krErrInvalidRecordStructure,
                  "fdRequired is wrong for field %d (%s). Expected %s found %s.",
                  {fdNumber_, fdName_, BoolText(required), BoolText(fdRequired_)});
  if (length != fdLength_)
    RaiseErrorFmt(krErrInvalidRecordStructure,
                  "fdLength is wrong for field %d (%s). Expected %d found %d.",
                  {fdNumber_, fdName_, length, fdLength_});
  if (fdDefaultValue_) fdDefaultValue_->CheckValid();
  if (fdValidations_) fdValidations_->CheckValid();
  // The check can also modify the table: a krtAutoInc or blob field makes it add the matching
  // table-level descriptor if there is none yet. A field outside a table skips this.
  TkrBaseTableDescriptor* table = FindParent<TkrBaseTableDescriptor>();
  if (fdType_ == krtAutoInc && table && !table->AutoIncDescriptor()) table->AddAutoIncDescriptor();
  if (krIsBlobFieldType(fdType_) && table && !table->BlobDescriptor()) table->AddBlobDescriptor();
  // The layout rules accept these types with zero units, for example a krtShortString of length 1
  // with no room for characters, so the case is refused here.
  if ((fdType_ == krtByteArray || fdType_ == krtShortString || fdType_ == krtNullString ||
       fdType_ == krtWideString) &&
      fdUnits_ < 1)
    RaiseError(krErrInvalidFieldDescriptor, "Units must be > 0");
}

// Types need to be storage compatible, not identical: a krtBCD field can equal a krtCurrency one
// if the rest agrees. The cast is made after the base class has accepted the other item. The field
// number is not compared.
bool TkrFieldDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrFieldDescriptor*>(other);
  return fdName_ == o->fdName_ && fdDescription_ == o->fdDescription_ &&
         krStorageCompatible(fdType_, o->fdType_) && fdUnits_ == o->fdUnits_ &&
         fdDecPl_ == o->fdDecPl_ && fdOffset_ == o->fdOffset_ && fdLength_ == o->fdLength_ &&
         fdRequired_ == o->fdRequired_ && krItemsEqual(fdDefaultValue_, o->fdDefaultValue_) &&
         krItemsEqual(fdValidations_, o->fdValidations_) && fdHidden_ == o->fdHidden_;
}

void TkrFieldDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  const bool oldTarget = targetVersion < krMinVersion2Dictionary;
  // The old format has no place for a locale or for validations. Raising before the first write
  // avoids silently dropping them and leaves no partial field in the stream.
  if (oldTarget && (OwnLocaleDescriptor() || fdValidations_)) RaiseError(krErrIncompatibleVersion);
  TkrLocalizedDictionaryItem::WriteToWriter(writer, targetVersion);
  // Version 1 ends after the hidden flag, version 2 adds the locale, and version 3 adds the
  // validations. Version 2 is still read but no longer written. The order of the writes below must
  // match ReadFromReader.
  const int32_t version = oldTarget ? 1 : 3;
  writer.WriteInteger(version);
  writer.WriteInteger(fdOffset_);
  writer.WriteInteger(fdLength_);
  writer.WriteBoolean(fdDefaultValue_ != nullptr);
  if (fdDefaultValue_) {
    WriteClass(writer, *fdDefaultValue_);
    fdDefaultValue_->WriteToWriter(writer, targetVersion);
  }
  writer.WriteBoolean(fdHidden_);
  if (version >= 2) WriteLocale(writer, targetVersion);
  if (version == 3) {
    writer.WriteBoolean(fdValidations_ != nullptr);
    if (fdValidations_) {
      WriteClass(writer, *fdValidations_);
      fdValidations_->WriteToWriter(writer, targetVersion);
    }
  }
}

void TkrFieldDescriptor::ReadFromReader(TkrReader& reader) {
  TkrLocalizedDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 3);
  const int32_t offset = reader.ReadInteger();
  const int32_t length = reader.ReadInteger();
  // The field was made with its type and units, which fix its length: a field stored with
  // another length is a damaged dictionary, whose records the record layer cannot read.
  if (offset < 0 || length != fdLength_) RaiseIncompatibleStream();
  BeforeChange();
  fdOffset_ = offset;
  fdLength_ = length;
  if (ReadBool(reader)) {
    TkrBaseDefaultValueDescriptorClass cls = ReadClass(
        reader, TkrBaseDefaultValueDescriptor::StaticClassInfo(), "DefaultValueDescriptor");
    // A constant is as long as the field and its bytes follow in the stream.
    if (cls->InheritsFrom(TkrConstDefaultValueDescriptor::StaticClassInfo()))
      CheckRemaining(reader, fdLength_);
    ReadChild(AddDefaultValue(cls), reader);
  } else if (fdDefaultValue_) {
    // The stream holds no default value, so one already present is removed to make the field match
    // what was stored.
    RemoveDefaultValue();
  }
  SetHidden(ReadBool(reader));
  if (version >= 2) ReadLocale(reader);
  if (version == 3) {
    if (ReadBool(reader)) {
      TkrFieldValidationsDescriptorClass cls = ReadClass(
          reader, TkrFieldValidationsDescriptor::StaticClassInfo(), "ValidationsDescriptor");
      ReadChild(AddValidations(cls), reader);
    } else if (fdValidations_) {
      RemoveValidations();
    }
  }
}

// ---- TkrFieldsDescriptor ----------------------------------------------------------------

TkrDescriptorRegistry& TkrFieldsDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrFieldsDescriptor::TkrFieldsDescriptor(rtl::TPersistent* tableDescriptor)
    : TkrDictionaryItem(tableDescriptor) {}

TkrFieldsDescriptor::~TkrFieldsDescriptor() {
  FreeValidations();
  FreeFields();
}

void TkrFieldsDescriptor::FreeFields() {
  krFreeItems(fields_);
}

void TkrFieldsDescriptor::FreeValidations() {
  rtl::FreeAndNil(validations_);
}

// Version 1 dictionaries place the null map directly behind the data, others at the next multiple
// of 4. With 13 data bytes that is offset 13 or 16. Without a dictionary the rounded position is
// used.
int32_t TkrFieldsDescriptor::NullMapOffsetFor(int32_t dataLength) const {
  const TkrDataDictionary* dictionary = Dictionary();
  if (dictionary && dictionary->Version() == 1) return dataLength;
  return static_cast<int32_t>(RoundUp4(dataLength));
}

void TkrFieldsDescriptor::CheckIndex(int32_t index) const {
  if (index < 0 || index >= FieldCount())
    RaiseErrorFmt(krErrInvalidDescriptorNumber, "Index out of bounds: %d", {index});
}

TkrFieldDescriptor* TkrFieldsDescriptor::AddField(std::string_view name,
                                                  std::string_view description,
                                                  TkrFieldType fieldType, int32_t units,
                                                  int32_t decimals, bool required,
                                                  TkrFieldDescriptorClass cls) {
  BeforeChange();
  CheckIdentifier(name, krErrInvalidFieldName, false, true);
  if (FieldIndexByName(name) >= 0)
    RaiseErrorFmt(krErrNameNotUnique, "Duplicated field name: %s", {name});
  GetParentOfClass(TkrDataDictionary::StaticClassInfo());
  {
    // Computes the adjusted length on copies, so the size limit is tested before a field object
    // exists. The original arguments go to the constructor, which applies the same rules. The sum
    // is formed in 64 bits so that a huge length cannot wrap around the limit.
    int32_t u = units, d = decimals, length = 0;
    bool r = required;
    TkrFieldDescriptor::CalcTypeLayout(fieldType, u, d, r, length);
    if (int64_t{dataLength_} + length > krMaxRecordDataLength)
      RaiseError(krErrInvalidRecordStructure);
  }
  if (!cls) cls = TkrFieldDescriptor::StaticClassInfo();
  TkrFieldDescriptor* field =
      cls->Create(this, name, description, fieldType, units, decimals, required);
  fields_.push_back(field);
  field->fdNumber_ = FieldCount() - 1;
  // The new field starts where the data ended, without padding. Adding krtInt32, krtBoolean and
  // krtDouble gives offsets 0, 4 and 5 and a data length of 13; the null map then sits at 16 and
  // the record takes 20 bytes.
  field->fdOffset_ = dataLength_;
  dataLength_ += field->fdLength_;
  nullMapOffset_ = NullMapOffsetFor(dataLength_);
  return field;
}

// An index out of range is ignored. Dependents are notified first while the field is still in the
// list and, if others followed it, again once it has been taken out. The field object is freed
// last, after the layout is complete.
void TkrFieldsDescriptor::DeleteField(int32_t index) {
  BeforeChange();
  if (index < 0 || index >= FieldCount()) return;
  FieldNumberNotify(true, index, -1);
  TkrFieldDescriptor* removed = fields_[static_cast<size_t>(index)];
  int32_t offset = removed->fdOffset_;
  const bool followed = index < FieldCount() - 1;
  fields_.erase(fields_.begin() + index);
  // At this moment the list has already closed up, but the fields that moved still carry their old
  // numbers and offsets; the loop below corrects them.
  if (followed) FieldNumberNotify(false, index, -1);
  // Fields before the index keep their offsets. With lengths 4, 1 and 8, deleting index 1 moves
  // the last field from offset 5 to 4 and leaves 12 data bytes.
  for (size_t i = static_cast<size_t>(index); i < fields_.size(); ++i) {
    fields_[i]->fdNumber_ = static_cast<int32_t>(i);
    fields_[i]->fdOffset_ = offset;
    offset += fields_[i]->fdLength_;
  }
  dataLength_ = offset;
  nullMapOffset_ = NullMapOffsetFor(dataLength_);
  removed->Free();
}

void TkrFieldsDescriptor::Clear(bool notify) {
  BeforeChange();
  FreeValidations();
  // The count is taken now because the second round of notifications runs after the fields are
  // gone.
  const int32_t count = FieldCount();
  if (notify)
    for (int32_t n = count - 1; n >= 0; --n) FieldNumberNotify(true, n, -1);
  FreeFields();
  dataLength_ = 0;
  nullMapOffset_ = 0;
  if (notify)
    for (int32_t n = count - 1; n >= 0; --n) FieldNumberNotify(false, n, -1);
}

// Brings lengths and offsets up to date after field types, units or decimals were changed through
// the setters.
void TkrFieldsDescriptor::RecalcLayout() {
  BeforeChange();
  int64_t total = 0;
  // A first pass adds up the new lengths on copies. If the total exceeds the limit, the error is
  // raised before any field has been altered.
  for (const TkrFieldDescriptor* f : fields_) {
    int32_t units = f->fdUnits_, decimals = f->fdDecPl_, length = 0;
    bool required = f->fdRequired_;
    TkrFieldDescriptor::CalcTypeLayout(f->fdType_, units, decimals, required, length);
    total += length;
  }
  if (total > krMaxRecordDataLength) RaiseError(krErrInvalidRecordStructure);
  int32_t offset = 0;
  for (TkrFieldDescriptor* f : fields_) {
    f->fdOffset_ = offset;
    f->ApplyTypeLayout();
    offset += f->fdLength_;
  }
  dataLength_ = offset;
  nullMapOffset_ = static_cast<int32_t>(RoundUp4(offset));
}

// Takes over the totals read from a stream once they agree with the fields: offsets must run
// without gaps from 0 and end at dataLength. Nothing is stored if a test fails.
void TkrFieldsDescriptor::LoadLayoutTotals(int32_t dataLength, int32_t nullMapOffset) {
  int64_t offset = 0;
  for (const TkrFieldDescriptor* f : fields_) {
    if (f->fdOffset_ != offset || f->fdLength_ < 0) RaiseIncompatibleStream();
    offset += f->fdLength_;
  }
  if (offset != dataLength || offset > krMaxRecordDataLength ||
      (nullMapOffset != dataLength && nullMapOffset != RoundUp4(dataLength)))
    RaiseIncompatibleStream();
  dataLength_ = dataLength;
  nullMapOffset_ = nullMapOffset;
}

// Moves the null map from directly behind the data to the next multiple of 4. This changes the
// offset alone; record buffers filled under the old offset are not converted.
void TkrFieldsDescriptor::AlignNullMap() {
  nullMapOffset_ = static_cast<int32_t>(RoundUp4(dataLength_));
}

TkrFieldsValidationsDescriptor* TkrFieldsDescriptor::AddValidations(
    TkrFieldValidationsDescriptorClass cls) {
  if (!cls) cls = TkrFieldsValidationsDescriptor::StaticClassInfo();
  // The parameter type also admits validations for a single field, but the static_cast below needs
  // this narrower class. Testing before FreeValidations keeps the present validations when the
  // class is refused.
  if (!cls->InheritsFrom(TkrFieldsValidationsDescriptor::StaticClassInfo()))
    RaiseError(krErrInvalidParameter);
  BeforeChange();
  FreeValidations();
  validations_ = static_cast<TkrFieldsValidationsDescriptor*>(cls->Create(this));
  return validations_;
}

void TkrFieldsDescriptor::RemoveValidations() {
  BeforeChange();
  FreeValidations();
}

// Linear search that ignores letter case. Returns -1 if no field has the name.
int32_t TkrFieldsDescriptor::FieldIndexByName(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (rtl::SameText(fields_[i]->fdName(), name)) return static_cast<int32_t>(i);
  return -1;
}

TkrFieldDescriptor* TkrFieldsDescriptor::FieldByName(std::string_view name) const {
  const int32_t i = FieldIndexByName(name);
  return i >= 0 ? Field(i) : nullptr;
}

void TkrFieldsDescriptor::GetFieldNames(rtl::TStringList& list) const {
  list.Clear();
  // Each name carries a pointer to its descriptor. The descriptors stay owned by this object, so
  // the pointers end with the fields.
  for (TkrFieldDescriptor* f : fields_) list.AddObject(f->fdName(), f);
}

int32_t TkrFieldsDescriptor::GetLogicalRecordLength() const {
  return static_cast<int32_t>(RoundUp4(dataLength_));
}

int32_t TkrFieldsDescriptor::GetRecordLength() const {
  if (CacheOn()) return cachedRecordLength_;
  // The null map takes one bit per field in whole 4-byte words: 1 to 32 fields need 4 bytes, 33
  // need 8. Once the cache is on, the stored value is returned instead.
  return GetLogicalRecordLength() + 4 * ((FieldCount() + 31) / 32);
}

// Record must offer GetRecordLength() bytes. Everything is zeroed first, so padding and the unused
// bits of the null map are zero as well.
void TkrFieldsDescriptor::InitRecord(void* record) const {
  if (!record || fields_.empty()) return;
  std::memset(record, 0, static_cast<size_t>(GetRecordLength()));
  // Every field Null: one bit each, the bits of whole bytes set together.
  uint8_t* map = NullMap(record, nullMapOffset_);
  const auto count = static_cast<size_t>(FieldCount());
  std::memset(map, 0xFF, count >> 3);
  // Sets the bits of the last, partly used byte. With 10 fields, byte 0 is 0xFF and byte 1 gets (1
  // << 2) - 1 = 3.
  if (count & 7) map[count >> 3] = static_cast<uint8_t>((1u << (count & 7)) - 1);
}

// A set bit means Null, counted from the lowest bit of each byte: field 10 is bit 2 of byte 1. The
// caller must have checked the index and the record pointer.
bool TkrFieldsDescriptor::IsFieldNullUnchecked(int32_t index, const void* record) const {
  return (NullMap(record, nullMapOffset_)[index >> 3] >> (index & 7)) & 1u;
}

// Without a record every valid field counts as Null. The index is checked in either case.
bool TkrFieldsDescriptor::IsFieldNull(int32_t index, const void* record) const {
  CheckIndex(index);
  return !record || IsFieldNullUnchecked(index, record);
}

void TkrFieldsDescriptor::SetFieldNull(int32_t index, void* record, bool isNull) const {
  CheckIndex(index);
  if (!record) return;
  uint8_t& byte = NullMap(record, nullMapOffset_)[index >> 3];
  const auto bit = static_cast<uint8_t>(1u << (index & 7));
  // Clearing the bit does not touch the data, so the caller is expected to write the value
  // afterwards.
  if (!isNull) {
    byte &= static_cast<uint8_t>(~bit);
    return;
  }
  byte |= bit;
  const TkrFieldDescriptor* f = Field(index);
  // A Null field has zeroed data, so no earlier value stays behind in the record.
  std::memset(static_cast<uint8_t*>(record) + f->fdOffset(), 0, static_cast<size_t>(f->fdLength()));
}

// Copies fdLength() bytes, so dest must be at least that large. It is left untouched for a Null
// field, and may be null itself if just isNull is wanted.
void TkrFieldsDescriptor::GetFieldData(int32_t index, const void* record, bool& isNull,
                                       void* dest) const {
  isNull = IsFieldNull(index, record);
  if (isNull || !dest) return;
  const TkrFieldDescriptor* f = Field(index);
  std::memcpy(dest, static_cast<const uint8_t*>(record) + f->fdOffset(),
              static_cast<size_t>(f->fdLength()));
}

// A null source makes the field Null. Otherwise source must supply the full fdLength() bytes, even
// for a short string.
void TkrFieldsDescriptor::SetFieldData(int32_t index, void* record, const void* source) const {
  CheckIndex(index);
  if (!record) return;
  if (!source) {
    SetFieldNull(index, record, true);
    return;
  }
  SetFieldNull(index, record, false);
  const TkrFieldDescriptor* f = Field(index);
  std::memcpy(static_cast<uint8_t*>(record) + f->fdOffset(), source,
              static_cast<size_t>(f->fdLength()));
}

// Returns nullptr for a missing record, an index out of range and a Null field alike, without
// raising. Callers that must tell these apart have to check first.
void* TkrFieldsDescriptor::GetFieldPtr(int32_t index, void* record) const {
  if (!record || index < 0 || index >= FieldCount() || IsFieldNullUnchecked(index, record))
    return nullptr;
  return static_cast<uint8_t*>(record) + Field(index)->fdOffset();
}

const void* TkrFieldsDescriptor::GetFieldPtr(int32_t index, const void* record) const {
  // The cast is there to share the code above, which reads the record but does not write to it.
  return GetFieldPtr(index, const_cast<void*>(record));
}

// False means either a bad index, where no output is set, or a Null field, where type and length
// are still filled in and data is null.
bool TkrFieldsDescriptor::GetFieldInfo(int32_t index, const void* record, TkrFieldType& fieldType,
                                       uint16_t& length, const void*& data) const {
  if (index < 0 || index >= FieldCount()) return false;
  const TkrFieldDescriptor* f = Field(index);
  fieldType = f->fdType();
  length = static_cast<uint16_t>(f->fdLength());
  data = GetFieldPtr(index, record);
  return data != nullptr;
}

// Unlike the other overload, this one returns true for a Null field and reports it through isNull.
// Data then still points to the field's place in the record.
bool TkrFieldsDescriptor::GetFieldInfo(int32_t index, std::string_view, const void* record,
                                       uint16_t& fieldType, uint16_t& units, bool& isNull,
                                       const void*& data) const {
  if (index < 0 || index >= FieldCount()) return false;
  const TkrFieldDescriptor* f = Field(index);
  fieldType = f->fdType();
  units = static_cast<uint16_t>(f->fdUnits());
  isNull = !record || IsFieldNullUnchecked(index, record);
  data = record ? static_cast<const uint8_t*>(record) + f->fdOffset() : nullptr;
  // For a short string the leading length byte replaces the declared units, and data moves on to
  // the first character. A field of 20 units holding "abc" reports 3.
  if (data && f->fdType() == krtShortString) {
    units = *static_cast<const uint8_t*>(data);
    data = static_cast<const uint8_t*>(data) + 1;
  }
  return true;
}

void TkrFieldsDescriptor::GetFieldValue(const void* record, int32_t index,
                                        rtl::Variant& value) const {
  CheckIndex(index);
  // GetFieldPtr yields nullptr for a Null field or a missing record, which GetValueAsVariant turns
  // into a Null variant.
  Field(index)->GetValueAsVariant(GetFieldPtr(index, record), value);
}

void TkrFieldsDescriptor::SetFieldValue(void* record, int32_t index,
                                        const rtl::Variant& value) const {
  if (krVarIsEmptyOrNull(value)) {
    SetFieldNull(index, record, true);
    return;
  }
  // Called ahead of the record test because it also checks the index, so a wrong index raises even
  // without a record.
  SetFieldNull(index, record, false);
  if (!record) return;
  const TkrFieldDescriptor* f = Field(index);
  f->SetValueFromVariant(static_cast<uint8_t*>(record) + f->fdOffset(), value);
}

void TkrFieldsDescriptor::SetFieldValueByName(void* record, std::string_view name,
                                              const rtl::Variant& value) const {
  // An unknown name gives index -1, which the index check in SetFieldNull turns into an error.
  SetFieldValue(record, FieldIndexByName(name), value);
}

IkrFieldDescription* TkrFieldsDescriptor::GetFieldDescription(int32_t index) const {
  if (index < 0 || index >= FieldCount()) return nullptr;
  return Field(index);
}

// Finds the first such field; CheckValid allows no more than one. If there is none, index keeps
// the caller's value, so the result must be tested.
bool TkrFieldsDescriptor::FindAutoIncField(int32_t& index) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->fdType() == krtAutoInc) {
      index = static_cast<int32_t>(i);
      return true;
    }
  return false;
}

bool TkrFieldsDescriptor::FindRecRevField(int32_t& index) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->fdType() == krtRecRev) {
      index = static_cast<int32_t>(i);
      return true;
    }
  return false;
}

bool TkrFieldsDescriptor::GetBlobFields(std::vector<int32_t>* list) const {
  if (list) list->clear();
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!krIsBlobFieldType(fields_[i]->fdType())) continue;
    // Without a list the question is simply whether a blob field exists, so the first one settles
    // it.
    if (!list) return true;
    list->push_back(static_cast<int32_t>(i));
  }
  return list && !list->empty();
}

// Compares number, length and storage type of the fields by position, ignoring names, units and
// decimals. The list receives the blob field numbers found on the way, and after a false result it
// may hold those that came before the mismatch.
bool TkrFieldsDescriptor::IsLayoutCompatible(const TkrFieldsDescriptor* other,
                                             std::vector<int32_t>* list) const {
  if (!other || other->FieldCount() != FieldCount()) return false;
  if (list) list->clear();
  // Starting with false makes two descriptors without fields incompatible, since the loop never
  // runs.
  bool result = false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TkrFieldDescriptor* a = fields_[i];
    const TkrFieldDescriptor* b = other->fields_[i];
    result = a->fdLength() == b->fdLength() && krStorageCompatible(a->fdType(), b->fdType());
    if (!result) break;
    if (list && krIsBlobFieldType(a->fdType())) list->push_back(static_cast<int32_t>(i));
  }
  return result;
}

void TkrFieldsDescriptor::CacheActivate() {
  // The length has to be computed before the base class call: once CacheOn() is true,
  // GetRecordLength returns the cached member instead of calculating it.
  if (!CacheOn()) cachedRecordLength_ = GetRecordLength();
  TkrDictionaryItem::CacheActivate();
}

void TkrFieldsDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  if (fields_.empty())
    RaiseError(krErrInvalidRecordStructure, "FieldsDescriptor requires a minimum of one field");
  int64_t offset = 0;
  bool autoInc = false, recRev = false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    TkrFieldDescriptor* f = fields_[i];
    const auto n = static_cast<int32_t>(i);
    // Offsets must follow from the lengths of the preceding fields. Each length is verified by the
    // field's own CheckValid before it is added to the running offset.
    if (f->fdOffset_ != offset)
      RaiseErrorFmt(krErrInvalidRecordStructure,
                    "fdOffset is wrong for field %d (%s). Expected %d found %d.",
                    {n, f->fdName_, static_cast<int32_t>(offset), f->fdOffset_});
    // Comparing with the earlier fields is enough, because each pair is met once when its later
    // member is reached.
    for (size_t j = 0; j < i; ++j)
      if (rtl::SameText(fields_[j]->fdName_, f->fdName_))
        RaiseErrorFmt(krErrNameNotUnique, "Duplicated field name: %s", {f->fdName_});
    // The number is corrected rather than checked, and before the field's CheckValid, whose
    // messages quote it.
    f->fdNumber_ = n;
    f->CheckValid();
    if (f->fdType_ == krtAutoInc) {
      if (autoInc) RaiseError(krErrDuplicatedAutoInc);
      autoInc = true;
    }
    if (f->fdType_ == krtRecRev) {
      if (recRev) RaiseError(krErrDuplicatedRecRev);
      recRev = true;
    }
    offset += f->fdLength_;
  }
}

// Fields are compared by position, so the same fields in another order are not equal.
bool TkrFieldsDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrFieldsDescriptor*>(other);
  if (fields_.size() != o->fields_.size() || dataLength_ != o->dataLength_ ||
      nullMapOffset_ != o->nullMapOffset_ || !krItemsEqual(validations_, o->validations_))
    return false;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (!fields_[i]->IsEqual(o->fields_[i])) return false;
  return true;
}

void TkrFieldsDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  CheckNewTarget(targetVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(2);
  writer.WriteInteger(FieldCount());
  for (const TkrFieldDescriptor* f : fields_) {
    // Class, name, type, units, decimals and required come before the field's own data because the
    // reader needs them to construct the field.
    WriteClass(writer, *f);
    writer.WriteString(f->fdName());
    writer.WriteString(f->fdDescription());
    // The type is stored by name rather than by its enumeration value, so the stream does not
    // depend on the numbering.
    writer.WriteString(krFieldTypeName(f->fdType()));
    writer.WriteInteger(f->fdUnits());
    writer.WriteInteger(f->fdDecPl());
    writer.WriteBoolean(f->fdRequired());
    f->WriteToWriter(writer, targetVersion);
  }
  writer.WriteInteger(dataLength_);
  writer.WriteInteger(nullMapOffset_);
  writer.WriteBoolean(validations_ != nullptr);
  if (validations_) {
    WriteClass(writer, *validations_);
    validations_->WriteToWriter(writer, targetVersion);
  }
}

void TkrFieldsDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 2);
  const int32_t count = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, count);
  // Existing fields and validations are dropped without notifying dependents, and the offsets
  // restart at 0 for the AddField calls below.
  Clear(false);
  for (int32_t i = 0; i < count; ++i) {
    TkrFieldDescriptorClass cls =
        ReadClass(reader, TkrFieldDescriptor::StaticClassInfo(), "FieldDescriptor");
    const std::string name = reader.ReadString();
    const std::string description = reader.ReadString();
    TkrFieldType fieldType;
    if (!krFieldTypeFromName(reader.ReadString(), fieldType)) RaiseIncompatibleStream();
    const int32_t units = reader.ReadInteger();
    const int32_t decimals = reader.ReadInteger();
    const bool required = ReadBool(reader);
    // AddField applies its usual checks on names and size and computes length and offset; the
    // field's own data is read after that, and its stored length must match the computed one.
    ReadChild(AddField(name, description, fieldType, units, decimals, required, cls), reader);
  }
  const int32_t dataLength = reader.ReadInteger();
  const int32_t nullMapOffset = reader.ReadInteger();
  // Runs after all fields are read, since it checks their offsets against the totals. The stored
  // null map position replaces the one AddField worked out.
  LoadLayoutTotals(dataLength, nullMapOffset);
  // Version 1 streams end with the totals, so the flag is read from version 2 on.
  if (version >= 2 && ReadBool(reader)) {
    TkrFieldValidationsDescriptorClass cls = ReadClass(
        reader, TkrFieldValidationsDescriptor::StaticClassInfo(), "ValidationsDescriptor");
    // ReadClass was asked for the wider base class. Testing here reports the unsuitable class by
    // name, before AddValidations would refuse it with a general error.
    if (!cls->InheritsFrom(TkrFieldsValidationsDescriptor::StaticClassInfo()))
      RaiseUnsupportedClass("ValidationsDescriptor", cls->name);
    ReadChild(AddValidations(cls), reader);
  }
}

}  // namespace kr
