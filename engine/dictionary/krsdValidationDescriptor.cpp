/*
 * Stores the validation rules that a data dictionary attaches to a field or to a whole record, and
 * checks, compares and streams them. A list owns its rules and creates them by class and name; a
 * min-max or no-change rule in turn owns a key field that says how values compare. Setters run
 * BeforeChange before they touch any state, and loading goes through the same setters and Add
 * methods, so streamed data meets the same checks as data set by hand. Each reader mirrors its
 * writer item by item, so the two must change together.
 */
#include "engine/dictionary/krsdValidationDescriptor.h"

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// ---- TkrBaseFieldValidationDescriptor ---------------------------------------------------

TkrDescriptorRegistry& TkrBaseFieldValidationDescriptor::Registry() {
  // Created on the first call, so registration does not depend on the order in which static
  // objects of different source files are built.
  static TkrDescriptorRegistry registry;
  return registry;
}

// AddValidation has already checked the name when it gets here. The check is repeated for a
// descriptor created directly, where a bad name raises out of the constructor.
TkrBaseFieldValidationDescriptor::TkrBaseFieldValidationDescriptor(rtl::TPersistent* owner,
                                                                   std::string_view name)
    : TkrDictionaryItem(owner), name_(name) {
  CheckIdentifier(name, krErrInvalidName, false, true);
}

void TkrBaseFieldValidationDescriptor::SetAppliedBy(TkrApplyPlaces places) {
  // BeforeChange runs while the old value is still in place, so if it raises, nothing has changed.
  BeforeChange();
  appliedBy_ = places;
}

// Finds the field descriptor this rule belongs to and tests the bit of its type against the mask
// from UnsupportedFieldTypes. The result of the lookup is used at once, so the rule must sit under
// a field. The min-max and no-change rules call this from CheckValid; the base CheckValid does
// not, because a record-level rule has no single field.
void TkrBaseFieldValidationDescriptor::CheckFieldType() const {
  const auto* field =
      static_cast<TkrFieldDescriptor*>(GetRelatedDescriptor(TkrFieldDescriptor::StaticClassInfo()));
  const TkrFieldType type = field->fdType();
  if (UnsupportedFieldTypes() & krFieldTypeBit(type))
    RaiseErrorFmt(krErrInvalidFieldDescriptor, "\"%s\" is not supported for field type \"%s\"",
                  {ClassName(), krFieldTypeName(type)});
}

void TkrBaseFieldValidationDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  CheckIdentifier(name_, krErrInvalidName, false, true);
}

bool TkrBaseFieldValidationDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  // The cast relies on the base call having turned away items of another class, so that call must
  // stay first. The getter is compared and not the stored value, so a subclass that masks the
  // places is compared by what it applies.
  return TkrDictionaryItem::IsEqual(other) &&
         GetAppliedBy() ==
             static_cast<const TkrBaseFieldValidationDescriptor*>(other)->GetAppliedBy();
}

void TkrBaseFieldValidationDescriptor::WriteToWriter(TkrWriter& writer,
                                                     int32_t targetVersion) const {
  CheckNewTarget(targetVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  // Each place gets its own boolean, server first: a rule for the server alone is written as true,
  // false. The name is not written here, because the list needs it before it can create the item
  // on reading.
  writer.WriteBoolean((GetAppliedBy() & krApplyServer) != 0);
  writer.WriteBoolean((GetAppliedBy() & krApplyClient) != 0);
}

void TkrBaseFieldValidationDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const bool server = ReadBool(reader);
  const bool client = ReadBool(reader);
  // The call is virtual, so a subclass can still narrow what came from the stream: an SQL check
  // read as true, true ends up with the server alone.
  SetAppliedBy(
      static_cast<TkrApplyPlaces>((server ? krApplyServer : 0) | (client ? krApplyClient : 0)));
}

// ---- Key fields of the field-level validations ------------------------------------------

namespace {

TkrKeyFieldDescriptor* NewOwningKeyField(TkrDictionaryItem* owner, TkrKeyFieldDescriptorClass cls) {
  // A null class selects the plain key field. The field is given as krOwningFieldNumber and not as
  // a position in the record.
  if (!cls) cls = TkrKeyFieldDescriptor::StaticClassInfo();
  return cls->Create(owner, krOwningFieldNumber);
}

void WriteKeyField(TkrWriter& writer, const TkrKeyFieldDescriptor* keyField,
                   int32_t targetVersion) {
  // Presence flag, class, contents, in that order: the reader must know the class before it can
  // create the object that reads the rest.
  writer.WriteBoolean(keyField != nullptr);
  if (keyField) {
    TkrDictionaryItem::WriteClass(writer, *keyField);
    keyField->WriteToWriter(writer, targetVersion);
  }
}

}  // namespace

// ---- TkrMinMaxValidationDescriptor ------------------------------------------------------

TkrMinMaxValidationDescriptor::~TkrMinMaxValidationDescriptor() {
  FreeKeyField();
}

void TkrMinMaxValidationDescriptor::FreeKeyField() {
  // Leaves the pointer null, which the tests of keyField_ in CheckValid and in the stream methods
  // depend on. BeforeChange is left to the callers, so the destructor can use this without
  // announcing a change.
  rtl::FreeAndNil(keyField_);
}

void TkrMinMaxValidationDescriptor::SetMin(std::optional<rtl::TBytes> value) {
  BeforeChange();
  min_ = std::move(value);
}

void TkrMinMaxValidationDescriptor::SetMax(std::optional<rtl::TBytes> value) {
  BeforeChange();
  max_ = std::move(value);
}

TkrKeyFieldDescriptor* TkrMinMaxValidationDescriptor::AddKeyField(TkrKeyFieldDescriptorClass cls) {
  BeforeChange();
  // A rule has at most one key field. The old one is destroyed here, so a pointer taken earlier
  // from KeyField() must not be used after this call.
  FreeKeyField();
  keyField_ = NewOwningKeyField(this, cls);
  return keyField_;
}

void TkrMinMaxValidationDescriptor::CheckValid() {
  TkrBaseFieldValidationDescriptor::CheckValid();
  CheckFieldType();
  // The type check comes first, so no key field is made for a refused type. A missing key field is
  // filled in with the default class, which means that checking can change the descriptor.
  if (!keyField_) AddKeyField();
  keyField_->CheckValid();
}

bool TkrMinMaxValidationDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseFieldValidationDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrMinMaxValidationDescriptor*>(other);
  return min_ == o->min_ && max_ == o->max_ && krItemsEqual(keyField_, o->keyField_);
}

void TkrMinMaxValidationDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseFieldValidationDescriptor::WriteToWriter(writer, targetVersion);
  // The length itself is not written, so the reader must find the same length at its own field.
  // With length 4, a 2-byte minimum and no maximum, the stream gets true, four bytes, false.
  const auto length = static_cast<size_t>(
      static_cast<TkrFieldDescriptor*>(GetRelatedDescriptor(TkrFieldDescriptor::StaticClassInfo()))
          ->fdLength());
  writer.WriteInteger(1);
  for (const std::optional<rtl::TBytes>* bound : {&min_, &max_}) {
    writer.WriteBoolean(bound->has_value());
    if (bound->has_value()) {
      // The bound is written at the field's length: cut or padded with zero bytes.
      rtl::TBytes bytes = **bound;
      bytes.resize(length, 0);
      if (length > 0) writer.Write(bytes.data(), static_cast<int64_t>(length));
    }
  }
  WriteKeyField(writer, keyField_, targetVersion);
}

void TkrMinMaxValidationDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseFieldValidationDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const int64_t length =
      static_cast<TkrFieldDescriptor*>(GetRelatedDescriptor(TkrFieldDescriptor::StaticClassInfo()))
          ->fdLength();
  // Both bounds are read before either is stored, so a read that raises at the second one leaves
  // the old minimum and maximum in place.
  std::optional<rtl::TBytes> bounds[2];
  for (std::optional<rtl::TBytes>& bound : bounds)
    if (ReadBool(reader)) bound = ReadRawBytes(reader, length);
  SetMin(std::move(bounds[0]));
  SetMax(std::move(bounds[1]));
  if (ReadBool(reader)) {
    TkrKeyFieldDescriptorClass cls =
        ReadClass(reader, TkrKeyFieldDescriptor::StaticClassInfo(), "KeyFieldDescriptor");
    ReadChild(AddKeyField(cls), reader);
  } else if (keyField_) {
    // The stream has no key field, so one left from before the read is dropped. BeforeChange is
    // called here because FreeKeyField does not do it.
    BeforeChange();
    FreeKeyField();
  }
}

// ---- TkrNoChangeValidationDescriptor ----------------------------------------------------

TkrNoChangeValidationDescriptor::~TkrNoChangeValidationDescriptor() {
  FreeKeyField();
}

void TkrNoChangeValidationDescriptor::FreeKeyField() {
  rtl::FreeAndNil(keyField_);
}

TkrKeyFieldDescriptor* TkrNoChangeValidationDescriptor::AddKeyField(
    TkrKeyFieldDescriptorClass cls) {
  BeforeChange();
  FreeKeyField();
  keyField_ = NewOwningKeyField(this, cls);
  return keyField_;
}

void TkrNoChangeValidationDescriptor::CheckValid() {
  TkrBaseFieldValidationDescriptor::CheckValid();
  CheckFieldType();
  // As with the min-max rule, a missing key field is created here, because the comparison of old
  // and new values needs one.
  if (!keyField_) AddKeyField();
  keyField_->CheckValid();
}

bool TkrNoChangeValidationDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseFieldValidationDescriptor::IsEqual(other) &&
         krItemsEqual(keyField_,
                      static_cast<const TkrNoChangeValidationDescriptor*>(other)->keyField_);
}

void TkrNoChangeValidationDescriptor::WriteToWriter(TkrWriter& writer,
                                                    int32_t targetVersion) const {
  TkrBaseFieldValidationDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  WriteKeyField(writer, keyField_, targetVersion);
}

void TkrNoChangeValidationDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseFieldValidationDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  if (ReadBool(reader)) {
    TkrKeyFieldDescriptorClass cls =
        ReadClass(reader, TkrKeyFieldDescriptor::StaticClassInfo(), "KeyFieldDescriptor");
    ReadChild(AddKeyField(cls), reader);
  } else if (keyField_) {
    BeforeChange();
    FreeKeyField();
  }
}

// ---- TkrSqlCheckValidationDescriptor ----------------------------------------------------

TkrApplyPlaces TkrSqlCheckValidationDescriptor::GetAppliedBy() const {
  // Masked on reading as well as on setting. A rule set to the client alone therefore answers 0
  // and applies nowhere.
  return TkrBaseFieldsValidationDescriptor::GetAppliedBy() & krApplyServer;
}

void TkrSqlCheckValidationDescriptor::SetAppliedBy(TkrApplyPlaces places) {
  TkrBaseFieldsValidationDescriptor::SetAppliedBy(places & krApplyServer);
}

void TkrSqlCheckValidationDescriptor::SetExpression(std::u16string_view text) {
  BeforeChange();
  expression_ = text;
}

void TkrSqlCheckValidationDescriptor::SetErrorMessage(std::string_view text) {
  BeforeChange();
  errorMessage_ = text;
}

bool TkrSqlCheckValidationDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseFieldsValidationDescriptor::IsEqual(other) &&
         expression_ == static_cast<const TkrSqlCheckValidationDescriptor*>(other)->expression_;
}

void TkrSqlCheckValidationDescriptor::WriteToWriter(TkrWriter& writer,
                                                    int32_t targetVersion) const {
  TkrBaseFieldsValidationDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteWideString(expression_);
  writer.WriteString(errorMessage_);
}

void TkrSqlCheckValidationDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseFieldsValidationDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetExpression(reader.ReadWideString());
  SetErrorMessage(reader.ReadString());
}

// ---- TkrFieldValidationsDescriptor ------------------------------------------------------

TkrDescriptorRegistry& TkrFieldValidationsDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrFieldValidationsDescriptor::~TkrFieldValidationsDescriptor() {
  FreeValidations();
}

void TkrFieldValidationsDescriptor::FreeValidations() {
  krFreeItems(validations_);
}

TkrBaseFieldValidationDescriptorClass TkrFieldValidationsDescriptor::ValidationClass() const {
  return TkrBaseFieldValidationDescriptor::StaticClassInfo();
}

TkrBaseFieldValidationDescriptor* TkrFieldValidationsDescriptor::AddValidation(
    std::string_view name, TkrBaseFieldValidationDescriptorClass cls) {
  BeforeChange();
  CheckIdentifier(name, krErrInvalidName, false, true);
  if (IndexOfValidation(name) >= 0)
    RaiseErrorFmt(krErrNameNotUnique, "Duplicated validation descriptor name: %s", {name});
  TkrBaseFieldValidationDescriptorClass expected = ValidationClass();
  // Without a class the rule is of the list's own base class. A given class must derive from it:
  // the record-level list refuses a min-max rule, while a field's list accepts an SQL check.
  if (!cls) cls = expected;
  if (!cls->InheritsFrom(expected))
    RaiseErrorFmt(krErrInvalidParameter,
                  "%s.AddValidation: aClass must be of type %s but is of type %s",
                  {ClassName(), expected->name, cls->name});
  // The checks above come before the creation, so a refused name or class leaves the list as it
  // was.
  TkrBaseFieldValidationDescriptor* validation = cls->Create(this, name);
  validations_.push_back(validation);
  return validation;
}

void TkrFieldValidationsDescriptor::RemoveValidation(int32_t position) {
  BeforeChange();
  krRemoveItemAt(validations_, position);
}

int32_t TkrFieldValidationsDescriptor::IndexOfValidation(std::string_view name) const {
  return krIndexOfName(validations_, name);
}

void TkrFieldValidationsDescriptor::Clear() {
  BeforeChange();
  FreeValidations();
}

void TkrFieldValidationsDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  krCheckItemList(*this, validations_, "Duplicated validation descriptor name: %s");
}

bool TkrFieldValidationsDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrFieldValidationsDescriptor*>(other);
  return krItemListsEqual(validations_, o->validations_);
}

void TkrFieldValidationsDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  CheckNewTarget(targetVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(ValidationCount());
  for (const TkrBaseFieldValidationDescriptor* v : validations_) {
    WriteClass(writer, *v);
    writer.WriteString(v->Name());
    v->WriteToWriter(writer, targetVersion);
  }
}

void TkrFieldValidationsDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const int32_t count = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, count);
  // The old rules go after the count has been checked and before the first add, since otherwise a
  // name present in both old and new data would be refused as a duplicate.
  Clear();
  for (int32_t i = 0; i < count; ++i) {
    TkrBaseFieldValidationDescriptorClass cls = ReadClass(
        reader, TkrBaseFieldValidationDescriptor::StaticClassInfo(), "ValidationDescriptor");
    const std::string name = reader.ReadString();
    // ReadClass is asked for the widest base class, so it is AddValidation that applies the
    // narrower limit of a record-level list to streamed classes.
    ReadChild(AddValidation(name, cls), reader);
  }
}

// ---- TkrFieldsValidationsDescriptor -----------------------------------------------------

TkrBaseFieldValidationDescriptorClass TkrFieldsValidationsDescriptor::ValidationClass() const {
  return TkrBaseFieldsValidationDescriptor::StaticClassInfo();
}

}  // namespace kr
