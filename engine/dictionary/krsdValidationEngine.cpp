/*
 * Turns validation descriptors into engines that check a record change and raise an exception at
 * the first broken rule. TkrValidationsHandler builds one container for the record and one for
 * each field that needs it; a container finds an engine class for each descriptor and keeps the
 * engines that apply at the given place. Validate then passes the old and new record down through
 * the containers to CheckValue. SQL checks hand the work to a statement class held in a global
 * pointer, which must be set before the engines are built. The engine classes must be registered
 * before a handler looks them up.
 */
#include "engine/dictionary/krsdValidationEngine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllNativeValues.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsdValidationEngine";

// The place is a bit number in the descriptor's set: place 0 tests mask 1, place 1 tests mask 2. A
// place above 7 answers false before any shift is done.
bool AppliesAt(const TkrBaseFieldValidationDescriptor* d, uint8_t place) {
  return place <= 7 && (d->GetAppliedBy() & (1u << place)) != 0;
}

// A bound as long as the field at least, so that a comparison never reads past it.
std::optional<rtl::TBytes> Padded(const std::optional<rtl::TBytes>& bound, size_t length) {
  // An absent bound stays absent and is not turned into zeros, which would make it a real limit.
  // For a field length of 4, a 2-byte bound gets two zero bytes at the end, and a 6-byte bound
  // stays as it is.
  if (!bound) return std::nullopt;
  rtl::TBytes b = *bound;
  if (b.size() < length) b.resize(length, 0);
  return b;
}

// The key-field engine of a descriptor's key field (made when the descriptor has none yet,
// as its validation does).
template <class D>
TkrCompositeKeyFieldEngine* KeyFieldEngineOf(D* descriptor) {
  // A key field made here stays in the descriptor, so the next engine for the same descriptor
  // finds it. The caller takes over the returned engine; both callers put it straight into
  // keyField_.
  TkrKeyFieldDescriptor* keyField = descriptor->KeyField();
  if (!keyField) keyField = descriptor->AddKeyField();
  return krCreateKeyFieldEngine(keyField);
}

}  // namespace

// Each SQL check engine loads this once, in its constructor. Setting it later does not help an
// engine that already exists, which goes on raising that an SQL engine is required.
std::atomic<TkrSqlCheckStatementClass> gkrSqlCheckStatementClass{nullptr};

// ---- TkrBaseSqlCheckStatement ------------------------------------------------------------

TkrBaseSqlCheckStatement::TkrBaseSqlCheckStatement(TkrFieldsDescriptor* fields,
                                                   TkrFieldDescriptor* field,
                                                   TkrAbstractCursor* cursor, const std::u16string&)
    : fields_(fields), field_(field), cursor_(cursor) {
  // The field may be null, which is the case for a record-level check; the field properties are
  // then not set here. The expression text is not kept by this class, so a subclass has to take it
  // from its own constructor argument.
  RTL_ASSERT(kUnit, fields_ != nullptr);
  if (field_) {
    fieldIndex_ = field_->fdNumber();
    fieldType_ = field_->fdType();
    fieldSize_ = field_->fdLength();
    fieldUnits_ = field_->fdUnits();
    fieldDecimals_ = field_->fdDecPl();
    fieldCodePage_ = field_->GetStorageCodePage();
  }
}

void TkrBaseSqlCheckStatement::GetBlobValue(TkrFieldDescriptor*, bool, rtl::Variant& value,
                                            int64_t) {
  // The default for a statement without BLOB support. ResolveColumn refuses BLOB columns as long
  // as SupportsBlobs is false, so a subclass that turns that on should supply the value here as
  // well.
  value = rtl::Variant::NullValue();
}

int32_t TkrBaseSqlCheckStatement::ResolveColumn(std::string_view name, uint8_t& fieldType,
                                                int32_t& units, int32_t& decimals,
                                                TkrLocaleDescriptor*& locale) const {
  // The outputs are cleared first, so they hold defined values when -1 is returned for an unknown
  // or refused column.
  fieldType = 0;
  units = 0;
  decimals = 0;
  locale = nullptr;
  // Upper-casing makes NEW, OLD and the OLD$ prefix match in any case. The string must outlive
  // rest, which is a view into it.
  std::string upper = rtl::UpperCase(name);
  int32_t column;
  const TkrFieldDescriptor* f;
  // The bare words NEW and OLD mean the value of the checked field, and take precedence over a
  // column of that name. In a record-level check there is no such field, so they are looked up
  // like other names.
  if (field_ && (upper == "NEW" || upper == "OLD")) {
    column = upper == "NEW" ? krCheckColumnNew : krCheckColumnOld;
    f = field_;
  } else {
    int32_t old = 0;
    std::string_view rest = upper;
    if (rest.starts_with("OLD$")) {
      // The old record's columns are the same indexes moved up by an offset. If PRICE is field 3,
      // then PRICE gives 3 and OLD$PRICE gives 3 + krCheckColumnOldRecord, which GetColumnValue
      // takes apart again.
      old = krCheckColumnOldRecord;
      rest.remove_prefix(4);
    }
    const int32_t index = fields_->FieldIndexByName(rest);
    if (index < 0) return -1;
    column = index + old;
    f = fields_->Field(index);
  }
  if (krIsBlobFieldType(f->fdType()) && !SupportsBlobs()) return -1;
  fieldType = static_cast<uint8_t>(f->fdType());
  units = f->fdUnits();
  decimals = f->fdDecPl();
  locale = f->GetLocaleDescriptor();
  return column;
}

void TkrBaseSqlCheckStatement::ValueOf(TkrFieldDescriptor* field, const void* data, bool isOld,
                                       rtl::Variant& value) {
  // A null data pointer stands for SQL NULL, so it is answered before the type is looked at.
  if (!data) {
    value = rtl::Variant::NullValue();
    return;
  }
  if (krIsBlobFieldType(field->fdType())) {
    // For a BLOB field the record holds a 64-bit number and not the content, so the content has to
    // come from GetBlobValue.
    const int64_t blobNr = rtl::GetValue<int64_t>(data);
    GetBlobValue(field, isOld, value, blobNr);
    return;
  }
  krNativeToVariant(field->fdType(), field->GetStorageCodePage(), field->fdUnits(),
                    field->fdDecPl(), data, static_cast<size_t>(field->fdLength()), value);
}

void TkrBaseSqlCheckStatement::GetColumnValue(int32_t column, rtl::Variant& value) {
  // Null is the answer for each early return below: a NEW or OLD column without a field, or an
  // index outside the record.
  value = rtl::Variant::NullValue();
  bool isOld = false;
  // Undoes the encoding of ResolveColumn. Codes above krCheckColumnNew mean old data; taking off
  // the offset leaves a field index or krCheckColumnNew itself. This needs krCheckColumnOld to
  // equal krCheckColumnNew + krCheckColumnOldRecord, and field indexes to stay below
  // krCheckColumnNew.
  if (column > krCheckColumnNew) {
    isOld = true;
    column -= krCheckColumnOldRecord;
  }
  if (column == krCheckColumnNew) {
    if (!field_) return;
    ValueOf(field_, isOld ? oldValue_ : newValue_, isOld, value);
    return;
  }
  if (column < 0 || column >= fields_->FieldCount()) return;
  const void* record = isOld ? oldRecord_ : newRecord_;
  ValueOf(fields_->Field(column), fields_->GetFieldPtr(column, record), isOld, value);
}

bool TkrBaseSqlCheckStatement::Matches(const void* oldValue, const void* oldRecord,
                                       const void* newValue, const void* newRecord) {
  // The four pointers are borrowed for this one call, and GetColumnValue reads them while Evaluate
  // runs. One statement object can therefore serve one evaluation at a time.
  oldValue_ = oldValue;
  oldRecord_ = oldRecord;
  newValue_ = newValue;
  newRecord_ = newRecord;
  bool result;
  try {
    result = Evaluate();
  } catch (...) {
    // An expression that raises during evaluation counts as not matched, so the caller reports a
    // failed validation and not the original error.
    result = false;
  }
  // Reached after success and after an exception alike, so no pointer into a caller's record
  // buffer is left behind.
  oldValue_ = oldRecord_ = newValue_ = newRecord_ = nullptr;
  return result;
}

// ---- One validation ----------------------------------------------------------------------

TkrEngineRegistry& TkrBaseValidationEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseValidationEngine::TkrBaseValidationEngine(TkrBaseValidationsEngine* parent,
                                                 TkrBaseFieldValidationDescriptor* descriptor,
                                                 TkrAbstractCursor* cursor)
    : parent_(parent), descriptor_(descriptor), cursor_(cursor) {
  // The descriptor may be null, as it is for the required-field check, which sets its own name.
  if (descriptor_) name_ = descriptor_->Name();
}

TkrBaseFieldValidationEngine::TkrBaseFieldValidationEngine(
    TkrBaseValidationsEngine* parent, TkrBaseFieldValidationDescriptor* descriptor,
    TkrAbstractCursor* cursor)
    : TkrBaseValidationEngine(parent, descriptor, cursor) {
  // The name stays empty under a record container, and RaiseFailure of the record-level class uses
  // that to choose its message. The cast works during the parent's construction because the parent
  // creates its engines in its own constructor body, when its type and field_ are already set.
  if (auto* field = dynamic_cast<TkrFieldValidationsEngine*>(parent))
    fieldName_ = field->FieldDescriptor()->fdName();
}

TkrExceptionClass TkrBaseFieldValidationEngine::ExceptionClass() const {
  return EkrBaseFieldValidationEngineException::StaticClassInfo();
}

void TkrBaseFieldValidationEngine::GetErrorText(std::string& text) const {
  text = krStandardTextPlaceholder;
}

void TkrBaseFieldValidationEngine::RaiseFailure(int32_t code) const {
  std::string text;
  GetErrorText(text);
  // For example: Field validation "$required" for field "NAME" failed: followed by the text from
  // GetErrorText.
  const std::string message =
      "Field validation \"" + Name() + "\" for field \"" + fieldName_ + "\" failed: " + text;
  ExceptionClass()->createMsg(code, message)->Raise();
  // Tells the compiler that Raise does not return. A Raise that did return would be undefined
  // behaviour here.
  __builtin_unreachable();
}

void TkrBaseFieldsValidationEngine::RaiseFailure(int32_t code) const {
  // A record-level rule such as an SQL check may also sit in a field's list. It then has a field
  // name and reports it in the message.
  if (!FieldName().empty()) TkrBaseFieldValidationEngine::RaiseFailure(code);
  std::string text;
  GetErrorText(text);
  ExceptionClass()
      ->createMsg(code, "Fields validation \"" + Name() + "\" failed: " + text)
      ->Raise();
  __builtin_unreachable();
}

void TkrBaseFieldsValidationEngine::CheckRecord(const void* oldRecord, const void* newRecord) {
  // There is no single field here, so both values are null and the check has to work from the
  // records.
  CheckValue(nullptr, oldRecord, nullptr, newRecord);
}

TkrNotNullValidationEngine::TkrNotNullValidationEngine(TkrBaseValidationsEngine* parent,
                                                       TkrBaseFieldValidationDescriptor* descriptor,
                                                       TkrAbstractCursor* cursor)
    : TkrBaseFieldValidationEngine(parent, descriptor, cursor) {
  name_ = "$required";
}

TkrExceptionClass TkrNotNullValidationEngine::ExceptionClass() const {
  return EkrNotNullValidationEngineException::StaticClassInfo();
}

void TkrNotNullValidationEngine::CheckValue(const void*, const void*, const void* newValue,
                                            const void*) {
  // A null value pointer means NULL. This is the one built-in check that refuses it for being
  // NULL; the min-max check lets it pass.
  if (!newValue) RaiseFailure(krErrRequiredField);
}

TkrMinMaxValidationEngine::TkrMinMaxValidationEngine(TkrBaseValidationsEngine* parent,
                                                     TkrBaseFieldValidationDescriptor* descriptor,
                                                     TkrAbstractCursor* cursor)
    : TkrBaseFieldValidationEngine(parent, descriptor, cursor) {
  auto* d = dynamic_cast<TkrMinMaxValidationDescriptor*>(descriptor);
  // The class lookup may pair this engine with a descriptor, but the bounds exist only in the
  // min-max kind, so the type is asserted before use.
  RTL_ASSERT(kUnit, d != nullptr);
  keyField_.reset(KeyFieldEngineOf(d));
  // The key field decides how many bytes a comparison reads, so its length is the one to pad to. A
  // negative length counts as 0.
  const auto length = static_cast<size_t>(std::max(keyField_->FieldLength(), 0));
  min_ = Padded(d->Min(), length);
  max_ = Padded(d->Max(), length);
}

TkrExceptionClass TkrMinMaxValidationEngine::ExceptionClass() const {
  return EkrMinMaxValidationEngineException::StaticClassInfo();
}

void TkrMinMaxValidationEngine::CheckValue(const void*, const void*, const void* newValue,
                                           const void*) {
  // NULL is in range by definition; forbidding it is the job of the required-field check.
  if (!newValue) return;
  // Both bounds are inclusive. With minimum 10 and maximum 20, the values 10 and 20 pass, 9 raises
  // the minimum error and 21 the maximum error. CompareValue must answer exactly -1, 0 or 1, as
  // other signs of magnitude are not recognised.
  if (min_ && keyField_->CompareValue(newValue, min_->data()) == -1)
    RaiseFailure(krErrMinimumValidity);
  if (max_ && keyField_->CompareValue(newValue, max_->data()) == 1)
    RaiseFailure(krErrMaximumValidity);
}

TkrNoChangeValidationEngine::TkrNoChangeValidationEngine(
    TkrBaseValidationsEngine* parent, TkrBaseFieldValidationDescriptor* descriptor,
    TkrAbstractCursor* cursor)
    : TkrBaseFieldValidationEngine(parent, descriptor, cursor) {
  auto* d = dynamic_cast<TkrNoChangeValidationDescriptor*>(descriptor);
  RTL_ASSERT(kUnit, d != nullptr);
  keyField_.reset(KeyFieldEngineOf(d));
}

TkrExceptionClass TkrNoChangeValidationEngine::ExceptionClass() const {
  return EkrNoChangeValidationEngineException::StaticClassInfo();
}

void TkrNoChangeValidationEngine::CheckValue(const void* oldValue, const void* oldRecord,
                                             const void* newValue, const void* newRecord) {
  // Without both records there is no change to judge. An old NULL may also be filled in: NULL to 5
  // passes, while a later 5 to 6 is refused.
  if (!oldRecord || !newRecord || !oldValue) return;
  // Setting a value back to NULL counts as a change. Testing for it first keeps a null pointer
  // away from CompareValue.
  if (!newValue || keyField_->CompareValue(oldValue, newValue) != 0)
    RaiseFailure(krErrReadOnlyField);
}

TkrSqlCheckValidationEngine::TkrSqlCheckValidationEngine(
    TkrBaseValidationsEngine* parent, TkrBaseFieldValidationDescriptor* descriptor,
    TkrAbstractCursor* cursor)
    : TkrBaseFieldsValidationEngine(parent, descriptor, cursor),
      check_(dynamic_cast<TkrSqlCheckValidationDescriptor*>(descriptor)) {
  RTL_ASSERT(kUnit, check_ != nullptr && parent != nullptr);
  // Without a statement class the engine is still built, so a table with SQL checks can be set up;
  // the error comes when CheckValue is first called.
  if (TkrSqlCheckStatementClass cls = gkrSqlCheckStatementClass.load()) {
    TkrFieldDescriptor* field = nullptr;
    // The field stays null under a record container, which leaves NEW and OLD without a special
    // meaning in the expression.
    if (auto* f = dynamic_cast<TkrFieldValidationsEngine*>(parent)) field = f->FieldDescriptor();
    RTL_ASSERT(kUnit, cls->create != nullptr);
    statement_.reset(cls->create(parent->FieldsDescriptor(), field, cursor, check_->Expression()));
  }
}

TkrSqlCheckValidationEngine::~TkrSqlCheckValidationEngine() = default;

TkrExceptionClass TkrSqlCheckValidationEngine::ExceptionClass() const {
  return EkrSqlCheckValidationEngineException::StaticClassInfo();
}

void TkrSqlCheckValidationEngine::GetErrorText(std::string& text) const {
  // The descriptor's own message replaces the standard text, but RaiseFailure still puts the
  // rule's name in front of it.
  if (!check_->ErrorMessage().empty())
    text = check_->ErrorMessage();
  else
    TkrBaseFieldsValidationEngine::GetErrorText(text);
}

void TkrSqlCheckValidationEngine::CheckValue(const void* oldValue, const void* oldRecord,
                                             const void* newValue, const void* newRecord) {
  if (!statement_)
    throw EkrSqlCheckValidationEngineException(
        krErrCapabilityNotSupported, "Evaluation of CHECK constraint requires an SQL engine");
  if (!statement_->Matches(oldValue, oldRecord, newValue, newRecord))
    RaiseFailure(krErrExpressionValidity);
}

// ---- The containers ----------------------------------------------------------------------

TkrEngineRegistry& TkrBaseValidationsEngine::Registry() {
  return TkrBaseRegisterableEngine::Registry();
}

TkrBaseValidationsEngine::~TkrBaseValidationsEngine() = default;

void TkrBaseValidationsEngine::AddEngine(TkrBaseValidationEngine* engine) {
  // engines_ and kinds_ must stay the same length, as one index is used for both. With the room
  // reserved first, the push_back below cannot fail after engines_ has taken the engine.
  kinds_.reserve(kinds_.size() + 1);
  engines_.emplace_back(engine);
  // The casts are done once here and kept, so Validate need not repeat them for each record. A
  // record-level engine is also a field-level one, so both entries are set for it.
  kinds_.push_back({dynamic_cast<TkrBaseFieldValidationEngine*>(engine),
                    dynamic_cast<TkrBaseFieldsValidationEngine*>(engine)});
}

void TkrBaseValidationsEngine::AddEngineFor(TkrBaseFieldValidationDescriptor* descriptor,
                                            uint8_t place, TkrAbstractCursor* cursor) {
  // A rule for another place is left out without an error. A container may thus end up empty, and
  // the handler then drops it.
  if (!descriptor || !AppliesAt(descriptor, place)) return;
  auto cls = static_cast<TkrValidationEngineClass>(
      krFindEngineClassFor(TkrBaseValidationEngine::StaticClassInfo(), *descriptor, "Validation",
                           EkrBaseFieldValidationEngineException::StaticClassInfo()));
  if (!cls->create) rtl::AssertFailed(kUnit, "Create of an abstract class", __LINE__);
  // Room is made before the engine exists, so growing engines_ cannot fail while a raw pointer is
  // all that holds the new engine.
  engines_.reserve(engines_.size() + 1);
  AddEngine(cls->create(this, descriptor, cursor));
}

TkrEngineRegistry& TkrFieldsValidationsEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrFieldsValidationsEngine::TkrFieldsValidationsEngine(TkrFieldsDescriptor* fields,
                                                       TkrFieldsValidationsDescriptor* validations,
                                                       uint8_t place, TkrAbstractCursor* cursor)
    : TkrBaseValidationsEngine(fields), validations_(validations) {
  // Without descriptors the container stays empty, which is a valid state.
  if (!validations_) return;
  for (int32_t i = 0; i < validations_->ValidationCount(); ++i)
    AddEngineFor(validations_->Validation(i), place, cursor);
}

void TkrFieldsValidationsEngine::Validate(const void* oldRecord, const void* newRecord) {
  for (int32_t i = 0; i < EngineCount(); ++i) {
    // The record kind is tested first because a record-level engine would also answer to
    // FieldCheck. Other engines get null values together with both records.
    if (TkrBaseFieldsValidationEngine* record = RecordCheck(i))
      record->CheckRecord(oldRecord, newRecord);
    else if (TkrBaseFieldValidationEngine* field = FieldCheck(i))
      field->CheckValue(nullptr, oldRecord, nullptr, newRecord);
  }
}

TkrEngineRegistry& TkrFieldValidationsEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrFieldValidationsEngine::TkrFieldValidationsEngine(TkrFieldsDescriptor* fields,
                                                     TkrFieldDescriptor* field,
                                                     TkrFieldValidationsDescriptor* validations,
                                                     uint8_t place, TkrAbstractCursor* cursor)
    : TkrBaseValidationsEngine(fields),
      field_(field),
      fieldIndex_(field ? field->fdNumber() : -1),
      validations_(validations) {
  // The field is used unconditionally from here on. The required check is added ahead of the
  // descriptor rules, so a missing value is reported before any of them runs.
  RTL_ASSERT(kUnit, field_ != nullptr);
  // Required fields are enforced by the engine only.
  if (field_->fdRequired() && place == apServer)
    AddEngine(rtl::Create<TkrNotNullValidationEngine>(this, nullptr, cursor));
  if (!validations_) return;
  for (int32_t i = 0; i < validations_->ValidationCount(); ++i)
    AddEngineFor(validations_->Validation(i), place, cursor);
}

void TkrFieldValidationsEngine::Validate(const void* oldRecord, const void* newRecord) {
  const TkrFieldsDescriptor* fields = FieldsDescriptor();
  // Both value pointers are fetched once and shared by the checks of this field. FieldCheck also
  // returns record-level engines, so an SQL check in a field's list gets the values for NEW and
  // OLD.
  const void* oldValue = fields->GetFieldPtr(fieldIndex_, oldRecord);
  const void* newValue = fields->GetFieldPtr(fieldIndex_, newRecord);
  for (int32_t i = 0; i < EngineCount(); ++i)
    if (TkrBaseFieldValidationEngine* e = FieldCheck(i))
      e->CheckValue(oldValue, oldRecord, newValue, newRecord);
}

// ---- TkrValidationsHandler ---------------------------------------------------------------

TkrValidationsHandler::TkrValidationsHandler(TkrFieldsDescriptor* fieldsDescriptor, uint8_t place,
                                             TkrAbstractCursor* cursor)
    : fields_(fieldsDescriptor) {
  RTL_ASSERT(kUnit, fields_ != nullptr);
  // One slot per field, null where the field has no checks. The slots borrow their engines from
  // engines_, which owns them.
  byField_.assign(static_cast<size_t>(fields_->FieldCount()), nullptr);

  if (TkrFieldsValidationsDescriptor* record = fields_->Validations()) {
    auto cls = static_cast<const TkrFieldsValidationsEngineClassInfo*>(
        fields_->CachedValidationsEngineClass());
    // The class found for the record's rules is kept at the fields descriptor, so later handlers
    // for the same descriptor skip the lookup.
    if (!cls) {
      cls = static_cast<const TkrFieldsValidationsEngineClassInfo*>(krFindEngineClassFor(
          TkrFieldsValidationsEngine::StaticClassInfo(), *record, "Validations",
          EkrFieldsValidationsEngineException::StaticClassInfo()));
      fields_->SetCachedValidationsEngineClass(cls);
    }
    if (!cls->create) rtl::AssertFailed(kUnit, "Create of an abstract class", __LINE__);
    rtl::Owned<TkrBaseValidationsEngine> e(cls->create(fields_, record, place, cursor));
    // A container can be empty because its rules apply at another place; it is then destroyed
    // here. The record container is stored first, so record rules run before field rules.
    if (e->EngineCount() > 0) {
      recordEngine_ = e.get();
      engines_.push_back(std::move(e));
    }
  }

  for (int32_t i = 0; i < fields_->FieldCount(); ++i) {
    TkrFieldDescriptor* field = fields_->Field(i);
    TkrFieldValidationsDescriptor* validations = field->fdValidations();
    const TkrFieldValidationsEngineClassInfo* cls;
    // A field with a descriptor list gets the class that matches that list. A field that is just
    // required has no list to match, so the standard container is used, and other fields are
    // skipped.
    if (validations)
      cls = static_cast<const TkrFieldValidationsEngineClassInfo*>(krFindEngineClassFor(
          TkrFieldValidationsEngine::StaticClassInfo(), *validations, "Validations",
          EkrFieldValidationsEngineException::StaticClassInfo()));
    else if (field->fdRequired())
      cls = TkrFieldValidationsEngine::StaticClassInfo();
    else
      continue;
    if (!cls->create) rtl::AssertFailed(kUnit, "Create of an abstract class", __LINE__);
    rtl::Owned<TkrBaseValidationsEngine> e(cls->create(fields_, field, validations, place, cursor));
    if (e->EngineCount() == 0) continue;
    // The pointer must be taken before the move empties e. It stays valid afterwards, because
    // moving the owner does not move the engine.
    byField_[static_cast<size_t>(i)] = e.get();
    engines_.push_back(std::move(e));
  }
}

TkrValidationsHandler::~TkrValidationsHandler() = default;

namespace {

// Whether the fields have anything a validations engine is made for: the record's
// validations, a field's validations or a required field.
bool MayNeedValidations(const TkrFieldsDescriptor& fields) {
  // A quick test that may say yes too often: it ignores the place, and an empty list of rules
  // counts too. CreateIfNeeded sorts those cases out afterwards.
  if (fields.Validations()) return true;
  for (int32_t i = 0; i < fields.FieldCount(); ++i) {
    const TkrFieldDescriptor* field = fields.Field(i);
    if (field->fdValidations() || field->fdRequired()) return true;
  }
  return false;
}

}  // namespace

rtl::Owned<TkrValidationsHandler> TkrValidationsHandler::CreateIfNeeded(
    TkrFieldsDescriptor* fieldsDescriptor, uint8_t place, TkrAbstractCursor* cursor) {
  // Most tables have none: no handler is built to be thrown away.
  if (fieldsDescriptor && !MayNeedValidations(*fieldsDescriptor)) return nullptr;
  rtl::Owned<TkrValidationsHandler> handler(
      rtl::Create<TkrValidationsHandler>(fieldsDescriptor, place, cursor));
  // A required field checked at a place other than apServer, for example, passes the quick test
  // but yields no engine. Callers get null when there is nothing to validate, so they must test
  // the result.
  if (handler->EngineCount() == 0) handler.reset();
  return handler;
}

TkrBaseValidationsEngine* TkrValidationsHandler::EngineOfField(int32_t fieldIndex) const {
  // Null means either an index outside the record or a field without checks.
  if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= byField_.size()) return nullptr;
  return byField_[static_cast<size_t>(fieldIndex)];
}

void TkrValidationsHandler::Validate(const void* oldRecord, const void* newRecord) {
  // The first broken rule raises, so later containers do not run and one call reports one failure.
  for (const rtl::Owned<TkrBaseValidationsEngine>& e : engines_) e->Validate(oldRecord, newRecord);
}

bool TkrValidationsHandler::ChecksRecordsOnly() const {
  for (const rtl::Owned<TkrBaseValidationsEngine>& container : engines_) {
    const rtl::TClass cls = container->ClassType();
    // Classes are compared for identity and not for inheritance, because a registered subclass may
    // read more than the records. An unknown class therefore gives false.
    if (cls != TkrFieldsValidationsEngine::StaticClassInfo() &&
        cls != TkrFieldValidationsEngine::StaticClassInfo())
      return false;
    for (int32_t i = 0; i < container->EngineCount(); ++i) {
      const rtl::TClass check = container->Engine(i)->ClassType();
      // An SQL check passes if its expression reads just the record. Otherwise it falls through to
      // the next test, where its class is not listed, and the answer is false.
      if (check == TkrSqlCheckValidationEngine::StaticClassInfo() &&
          static_cast<const TkrSqlCheckValidationEngine*>(container->Engine(i))->ReadsRecordOnly())
        continue;
      if (check != TkrNotNullValidationEngine::StaticClassInfo() &&
          check != TkrMinMaxValidationEngine::StaticClassInfo() &&
          check != TkrNoChangeValidationEngine::StaticClassInfo())
        return false;
    }
  }
  return true;
}

// ---- Start-up ----------------------------------------------------------------------------

namespace {

const TkrRegisterableEngineClassInfo* const* EngineClasses(size_t& count) {
  // One table serves both start-up and shutdown, so a class added here is registered and
  // unregistered alike.
  static const TkrRegisterableEngineClassInfo* const classes[] = {
      TkrFieldsValidationsEngine::StaticClassInfo(), TkrFieldValidationsEngine::StaticClassInfo(),
      TkrMinMaxValidationEngine::StaticClassInfo(),  TkrNoChangeValidationEngine::StaticClassInfo(),
      TkrNotNullValidationEngine::StaticClassInfo(), TkrSqlCheckValidationEngine::StaticClassInfo(),
  };
  count = std::size(classes);
  return classes;
}

}  // namespace

// Must run before the first handler is built, because the class lookup for a descriptor depends on
// these registrations.
void krsdValidationEngine_Initialize() {
  size_t count = 0;
  const auto* const* classes = EngineClasses(count);
  for (size_t i = 0; i < count; ++i) classes[i]->RegisterEngine();
}

void krsdValidationEngine_Finalize() {
  size_t count = 0;
  const auto* const* classes = EngineClasses(count);
  // Runs in the reverse order of registration. Counting from count down to 1 and using i - 1 keeps
  // the unsigned index from wrapping below zero.
  for (size_t i = count; i > 0; --i) classes[i - 1]->UnregisterEngine();
}

}  // namespace kr
