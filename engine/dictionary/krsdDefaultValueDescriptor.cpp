/*
 * Stores the settings that govern a field's default value, checks them against the field's type,
 * and saves and loads them in the dictionary stream. The base class holds the when-and-where
 * flags, and the derived classes mainly narrow the accepted field types through
 * UnsupportedFieldTypes, which CheckValid consults. The constant kind also keeps a value in the
 * field's native bytes, together with the layout those bytes were made for. Since the field can
 * change afterwards, the constant is converted lazily, when it is next read or written out.
 * AfterConstruction must run before loading, because it sizes the buffer that ReadFromReader
 * fills.
 */
#include "engine/dictionary/krsdDefaultValueDescriptor.h"

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllNativeValues.h"

namespace kr {

// ---- TkrBaseDefaultValueDescriptor ------------------------------------------------------

TkrDescriptorRegistry& TkrBaseDefaultValueDescriptor::Registry() {
  // A function-local static is built on the first call, so classes may register during static
  // initialisation whatever the order of the translation units.
  static TkrDescriptorRegistry registry;
  return registry;
}

void TkrBaseDefaultValueDescriptor::AfterConstruction() {
  TkrDictionaryItem::AfterConstruction();
  const TkrFieldDescriptor* field = Field();
  // Only BLOB types are refused here. A narrower mismatch, such as a GUID default on a date field,
  // passes construction and is raised by CheckValid.
  if (krIsBlobFieldType(field->fdType())) RaiseUnsupportedType(field->fdType());
}

TkrFieldDescriptor* TkrBaseDefaultValueDescriptor::Field() const {
  return static_cast<TkrFieldDescriptor*>(
      GetRelatedDescriptor(TkrFieldDescriptor::StaticClassInfo()));
}

void TkrBaseDefaultValueDescriptor::RaiseUnsupportedType(TkrFieldType type) const {
  RaiseErrorFmt(krErrInvalidFieldDescriptor, "\"%s\" is not supported for field type \"%s\"",
                {ClassName(), krFieldTypeName(type)});
}

void TkrBaseDefaultValueDescriptor::SetAppliedBy(TkrApplyPlaces places) {
  // Runs before the assignment, so if it raises, the setting keeps its old value. The other
  // setters follow the same order.
  BeforeChange();
  appliedBy_ = places;
}

void TkrBaseDefaultValueDescriptor::SetUseOnInsert(bool value) {
  BeforeChange();
  useOnInsert_ = value;
}

void TkrBaseDefaultValueDescriptor::SetUseOnModify(bool value) {
  BeforeChange();
  useOnModify_ = value;
}

void TkrBaseDefaultValueDescriptor::SetReplaceNonNull(bool value) {
  BeforeChange();
  replaceNonNull_ = value;
}

TkrFieldTypeSet TkrBaseDefaultValueDescriptor::UnsupportedFieldTypes() const {
  return krBlobFieldTypes;
}

void TkrBaseDefaultValueDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  const TkrFieldType type = Field()->fdType();
  // The virtual call picks the set of the actual class, and the AND is nonzero exactly when the
  // bit of the field's type is in it.
  if (UnsupportedFieldTypes() & krFieldTypeBit(type)) RaiseUnsupportedType(type);
}

bool TkrBaseDefaultValueDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrBaseDefaultValueDescriptor*>(other);
  return appliedBy_ == o->appliedBy_ && useOnInsert_ == o->useOnInsert_ &&
         useOnModify_ == o->useOnModify_ && replaceNonNull_ == o->replaceNonNull_;
}

void TkrBaseDefaultValueDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  const bool oldTarget = targetVersion < krMinVersion2Dictionary;
  // The old format has no room for these flags, so only the defaults that ReadFromReader restores
  // for it can be written. The test precedes any output, so a refusal leaves nothing half written.
  if (oldTarget && (!useOnInsert_ || useOnModify_ || replaceNonNull_ ||
                    appliedBy_ != (krApplyServer | krApplyClient)))
    RaiseError(krErrIncompatibleVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  if (oldTarget) return;
  writer.WriteIdent("BDVD");
  writer.WriteInteger(1);
  writer.WriteBoolean(useOnInsert_);
  writer.WriteBoolean(useOnModify_);
  writer.WriteBoolean(replaceNonNull_);
  writer.WriteBoolean((appliedBy_ & krApplyServer) != 0);
  writer.WriteBoolean((appliedBy_ & krApplyClient) != 0);
}

void TkrBaseDefaultValueDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  BeforeChange();
  // The flag block opens with an identifier. For a constant saved in the old format the next item
  // is its integer version, so the flags take their defaults and that integer stays unread for the
  // derived class.
  if (reader.NextValue() != rtl::vaIdent) {
    // A legacy part: the settings a legacy reader knew.
    useOnInsert_ = true;
    useOnModify_ = false;
    replaceNonNull_ = false;
    appliedBy_ = krApplyServer | krApplyClient;
    return;
  }
  ReadExpectedIdent(reader, "BDVD");
  ReadVersion(reader, 1, 1);
  useOnInsert_ = ReadBool(reader);
  useOnModify_ = ReadBool(reader);
  replaceNonNull_ = ReadBool(reader);
  const bool server = ReadBool(reader);
  const bool client = ReadBool(reader);
  // The two booleans are packed back into bits: server true and client false give 1, both true
  // give 3.
  appliedBy_ =
      static_cast<TkrApplyPlaces>((server ? krApplyServer : 0) | (client ? krApplyClient : 0));
}

// ---- TkrConstDefaultValueDescriptor -----------------------------------------------------

void TkrConstDefaultValueDescriptor::AfterConstruction() {
  TkrBaseDefaultValueDescriptor::AfterConstruction();
  const TkrFieldDescriptor* field = Field();
  storedType_ = field->fdType();
  storedCodePage_ = field->GetStorageCodePage();
  storedUnits_ = field->fdUnits();
  storedDecimals_ = field->fdDecPl();
  storedLength_ = field->fdLength();
  valueBytes_.assign(static_cast<size_t>(storedLength_), 0);
}

// Const because reading a value may trigger it; the layout and bytes are mutable for that reason.
void TkrConstDefaultValueDescriptor::AdaptLayout(bool convert) const {
  const TkrFieldDescriptor* field = Field();
  const uint16_t codePage = field->GetStorageCodePage();
  if (storedType_ == field->fdType() && storedCodePage_ == codePage &&
      storedUnits_ == field->fdUnits() && storedDecimals_ == field->fdDecPl() &&
      storedLength_ == field->fdLength())
    return;
  // The old bytes can be decoded only with their old type, code page, units and decimals, so these
  // are saved before the members are overwritten.
  const rtl::TBytes old = std::move(valueBytes_);
  const TkrFieldType oldType = storedType_;
  const uint16_t oldCodePage = storedCodePage_;
  const int32_t oldUnits = storedUnits_;
  const int32_t oldDecimals = storedDecimals_;
  valueBytes_.assign(static_cast<size_t>(field->fdLength()), 0);
  // The new layout is recorded before the conversion. If that fails, the next call finds a
  // matching layout and yields the zeroed value instead of raising again.
  storedType_ = field->fdType();
  storedCodePage_ = codePage;
  storedUnits_ = field->fdUnits();
  storedDecimals_ = field->fdDecPl();
  storedLength_ = field->fdLength();
  if (!convert || old.empty()) return;
  try {
    rtl::Variant value;
    // Conversion goes through a Variant: if the length grows from 10 to 20, the 10 old bytes are
    // decoded and then encoded into the 20 zeroed ones.
    krNativeToVariant(oldType, oldCodePage, oldUnits, oldDecimals, old.data(), old.size(), value);
    field->SetValueFromVariant(valueBytes_.data(), value);
  } catch (...) {
    std::fill(valueBytes_.begin(), valueBytes_.end(), 0);
    RaiseError(krErrInvalidFieldTransformation);
  }
}

void TkrConstDefaultValueDescriptor::GetDefaultValue(rtl::Variant& value) const {
  AdaptLayout(true);
  if (valueBytes_.empty()) {
    value = rtl::Variant::NullValue();
    return;
  }
  Field()->GetValueAsVariant(valueBytes_.data(), value);
}

void TkrConstDefaultValueDescriptor::SetDefaultValue(const rtl::Variant& value) {
  // No conversion, as the old value is about to be replaced; a constant that no longer converts
  // can therefore still be overwritten.
  AdaptLayout(false);
  // With a zero-length field there is nowhere to store the value, and it is dropped silently.
  if (valueBytes_.empty()) return;
  Field()->SetValueFromVariant(valueBytes_.data(), value);
}

bool TkrConstDefaultValueDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseDefaultValueDescriptor::IsEqual(other) &&
         valueBytes_ == static_cast<const TkrConstDefaultValueDescriptor*>(other)->valueBytes_;
}

void TkrConstDefaultValueDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  // Must come first, so that the bytes written have the field's current length; no length is
  // stored with them.
  AdaptLayout(true);
  TkrBaseDefaultValueDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  if (!valueBytes_.empty())
    writer.Write(valueBytes_.data(), static_cast<int64_t>(valueBytes_.size()));
}

void TkrConstDefaultValueDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseDefaultValueDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  // The value is as long as the layout the descriptor was created for.
  ReadRaw(reader, valueBytes_.data(), static_cast<int64_t>(valueBytes_.size()));
}

// ---- The other default values -----------------------------------------------------------

TkrFieldTypeSet TkrCurrentDateTimeDefaultValueDescriptor::UnsupportedFieldTypes() const {
  // Complement form: every type except the listed ones is refused, including any added to
  // krAllFieldTypes later.
  return krAllFieldTypes &
         ~(krFieldTypeBit(krtDate) | krFieldTypeBit(krtTime) | krFieldTypeBit(krtDateTime));
}

TkrFieldTypeSet TkrCurrentUserDefaultValueDescriptor::UnsupportedFieldTypes() const {
  return krAllFieldTypes & ~(krFieldTypeBit(krtShortString) | krFieldTypeBit(krtNullString) |
                             krFieldTypeBit(krtWideString));
}

TkrFieldTypeSet TkrAutoGuidDefaultValueDescriptor::UnsupportedFieldTypes() const {
  return krAllFieldTypes & ~krFieldTypeBit(krtGuid);
}

TkrFieldTypeSet TkrEmptyDefaultValueDescriptor::UnsupportedFieldTypes() const {
  // Listed directly rather than as a complement, so a newly added type would be accepted unless it
  // is put here.
  return krBlobFieldTypes | krFieldTypeBit(krtDate) | krFieldTypeBit(krtTime) |
         krFieldTypeBit(krtDateTime) | krFieldTypeBit(krtInterval);
}

}  // namespace kr
