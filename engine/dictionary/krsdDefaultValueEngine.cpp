/*
 * Turns the default-value descriptors of a record layout into engines and runs them over raw
 * record buffers. A handler is built for one place of application: its constructor makes an engine
 * per matching field and sorts it into insert and modify lists, which the fill calls walk later.
 * The constant and user engines prepare their bytes at construction and copy them per record,
 * while the date and GUID engines make a new value on each call. Engine classes are found through
 * a registry, so the initialization has to run before an engine is first created.
 */
#include "engine/dictionary/krsdDefaultValueEngine.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/foundation/krllNativeValues.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsdDefaultValueEngine";

// The downcast of the cached class is unchecked, so a descriptor's cache may hold nothing but a
// default-value engine class.
TkrDefaultValueEngineClass EngineClassFor(TkrBaseDefaultValueDescriptor* descriptor) {
  if (const rtl::TClassInfo* cached = descriptor->EngineClassCache())
    return static_cast<TkrDefaultValueEngineClass>(cached);
  auto cls = static_cast<TkrDefaultValueEngineClass>(
      krFindEngineClassFor(TkrBaseDefaultValueEngine::StaticClassInfo(), *descriptor,
                           "DefaultValue", EkrBaseDefaultValueEngineException::StaticClassInfo()));
  descriptor->SetEngineClassCache(cls);
  return cls;
}

// Writes exactly fieldLength bytes, cutting a long value and padding a short one with zeros. A
// 16-byte value in a 20-byte field gets 4 zero bytes at the end; in a 10-byte field its first 10
// bytes remain.
void CopyInto(void* fieldData, size_t fieldLength, const rtl::TBytes& value) {
  const size_t n = std::min(fieldLength, value.size());
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (n) std::memcpy(fieldData, value.data(), n);
  if (n < fieldLength) std::memset(static_cast<uint8_t*>(fieldData) + n, 0, fieldLength - n);
}

}  // namespace

// ---- Family ------------------------------------------------------------------------------

TkrBaseDefaultValueEngine* TkrDefaultValueEngineClassInfo::Create(
    TkrBaseDefaultValueDescriptor* descriptor, TkrAbstractCursor* cursor) const {
  // The metaclass template sets create for concrete classes alone, so a null pointer here means an
  // abstract one.
  if (!create) rtl::AssertFailed(kUnit, "Create of an abstract class", __LINE__);
  return create(descriptor, cursor);
}

TkrEngineRegistry& TkrBaseDefaultValueEngine::Registry() {
  // Built on the first call, so registration does not depend on the order of static
  // initialization.
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseDefaultValueEngine::TkrBaseDefaultValueEngine(TkrBaseDefaultValueDescriptor* descriptor,
                                                     TkrAbstractCursor*)
    : descriptor_(descriptor), field_(descriptor ? descriptor->Field() : nullptr) {
  // Catches a null descriptor as well as one without a field, since both leave field_ null and
  // later methods use it unchecked.
  RTL_ASSERT(kUnit, field_ != nullptr);
}

size_t TkrBaseDefaultValueEngine::FieldLength() const {
  // Clamped before the conversion, because a length of -1 would become a huge size_t for the copy
  // and fill calls.
  return static_cast<size_t>(std::max(field_->fdLength(), 0));
}

TkrBaseDefaultValueEngine* TkrBaseDefaultValueEngine::CreateForDescriptor(
    TkrBaseDefaultValueDescriptor* descriptor, TkrAbstractCursor* cursor) {
  RTL_ASSERT(kUnit, descriptor != nullptr);
  return EngineClassFor(descriptor)->Create(descriptor, cursor);
}

// ---- The engines -------------------------------------------------------------------------

TkrConstDefaultValueEngine::TkrConstDefaultValueEngine(TkrBaseDefaultValueDescriptor* descriptor,
                                                       TkrAbstractCursor* cursor)
    : TkrBaseDefaultValueEngine(descriptor, cursor) {
  // The engine class is found by name, so the descriptor's real type is checked here.
  auto* constant = dynamic_cast<TkrConstDefaultValueDescriptor*>(descriptor);
  RTL_ASSERT(kUnit, constant != nullptr);
  // Brings the stored value to the field's present layout first.
  rtl::Variant unused;
  constant->GetDefaultValue(unused);
  // Taken once, so a later change of the descriptor's constant does not reach this engine.
  value_ = constant->ValueBytes();
}

bool TkrConstDefaultValueEngine::GetValue(void* fieldData) {
  CopyInto(fieldData, FieldLength(), value_);
  return true;
}

bool TkrCurrentDateTimeDefaultValueEngine::GetValue(void* fieldData) {
  // One clock reading supplies both parts, so date and time belong to the same moment. Two fields
  // of one record are still filled by separate readings.
  const rtl::TTimeStamp now = rtl::DateTimeToTimeStamp(rtl::Now());
  switch (FieldDescriptor()->fdType()) {
    case krtDate:
      rtl::PutValue(fieldData, now.Date);
      return true;
    case krtTime:
      rtl::PutValue(fieldData, now.Time);
      return true;
    case krtDateTime: {
      const double ms = rtl::TimeStampToMSecs(now);
      rtl::PutValue(fieldData, ms);
      return true;
    }
    default:
      // The buffer is left as it was; Apply turns the answer into the field's null flag.
      return false;
  }
}

TkrCurrentUserDefaultValueEngine::TkrCurrentUserDefaultValueEngine(
    TkrBaseDefaultValueDescriptor* descriptor, TkrAbstractCursor* cursor)
    : TkrBaseDefaultValueEngine(descriptor, cursor) {
  std::string user;
  if (cursor)
    if (TkrAbstractSession* session = cursor->Session()) user = session->UserName();
  const TkrFieldDescriptor* f = FieldDescriptor();
  // The buffer gets its full length before the conversion, which writes into it and is told its
  // size.
  value_.assign(FieldLength(), 0);
  krVariantToNative(rtl::FormatSettings(), f->fdType(), f->GetStorageCodePage(), f->fdUnits(),
                    f->fdDecPl(), rtl::Variant(user), value_.data(), value_.size(), true);
}

bool TkrCurrentUserDefaultValueEngine::GetValue(void* fieldData) {
  CopyInto(fieldData, FieldLength(), value_);
  return true;
}

bool TkrAutoGuidDefaultValueEngine::GetValue(void* fieldData) {
  rtl::TGUID guid;
  if (rtl::CreateGUID(guid) != 0) return false;
  const auto raw = rtl::GUIDToBytes(guid);
  const rtl::TBytes bytes(raw.begin(), raw.end());
  CopyInto(fieldData, FieldLength(), bytes);
  return true;
}

bool TkrEmptyDefaultValueEngine::GetValue(void* fieldData) {
  std::memset(fieldData, 0, FieldLength());
  return true;
}

// ---- TkrDefaultValueHandler --------------------------------------------------------------

TkrDefaultValueHandler::TkrDefaultValueHandler(TkrFieldsDescriptor* fieldsDescriptor, uint8_t place,
                                               TkrAbstractCursor* cursor)
    : fields_(fieldsDescriptor) {
  RTL_ASSERT(kUnit, fields_ != nullptr);
  // Sized before the place test, so EngineOfField also works on a handler that ends up without
  // engines.
  byField_.assign(static_cast<size_t>(fields_->FieldCount()), nullptr);
  if (place > 7) return;
  for (int32_t i = 0; i < fields_->FieldCount(); ++i) {
    TkrBaseDefaultValueDescriptor* d = fields_->Field(i)->fdDefaultValue();
    // The place is a bit number: an AppliedBy of 5 has bits 0 and 2, so the default applies at
    // places 0 and 2 and is skipped at 1.
    if (!d || (d->AppliedBy() & (1u << place)) == 0) continue;
    engines_.emplace_back(TkrBaseDefaultValueEngine::CreateForDescriptor(d, cursor));
    // The raw pointer stays valid while engines_ grows, because the vector moves the owning
    // handles and not the engines.
    TkrBaseDefaultValueEngine* e = engines_.back().get();
    byField_[static_cast<size_t>(i)] = e;
    const int overwrite = d->ReplaceNonNull() ? 1 : 0;
    // A default used on both occasions shares one engine between the lists; one used on neither is
    // still reached through ApplyToField.
    if (d->UseOnInsert()) insert_[overwrite].push_back({i, e});
    if (d->UseOnModify()) modify_[overwrite].push_back({i, e});
  }
}

TkrDefaultValueHandler::~TkrDefaultValueHandler() = default;

namespace {

// Whether a field has a default applied at the place (the handler's engines).
bool MayNeedDefaults(const TkrFieldsDescriptor& fields, uint8_t place) {
  if (place > 7) return false;
  for (int32_t i = 0; i < fields.FieldCount(); ++i) {
    // Must stay in step with the constructor's test: a stricter one here would lose defaults
    // without notice.
    const TkrBaseDefaultValueDescriptor* d = fields.Field(i)->fdDefaultValue();
    if (d && (d->AppliedBy() & (1u << place)) != 0) return true;
  }
  return false;
}

}  // namespace

rtl::Owned<TkrDefaultValueHandler> TkrDefaultValueHandler::CreateIfNeeded(
    TkrFieldsDescriptor* fieldsDescriptor, uint8_t place, TkrAbstractCursor* cursor) {
  // Most tables have none: no handler is built to be thrown away.
  if (fieldsDescriptor && !MayNeedDefaults(*fieldsDescriptor, place)) return nullptr;
  rtl::Owned<TkrDefaultValueHandler> handler(
      rtl::Create<TkrDefaultValueHandler>(fieldsDescriptor, place, cursor));
  if (handler->EngineCount() == 0) handler.reset();
  return handler;
}

TkrBaseDefaultValueEngine* TkrDefaultValueHandler::EngineOfField(int32_t fieldIndex) const {
  if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= byField_.size()) return nullptr;
  return byField_[static_cast<size_t>(fieldIndex)];
}

bool TkrDefaultValueHandler::Apply(void* record, const Entry& entry) {
  const TkrFieldDescriptor* f = fields_->Field(entry.field);
  const bool ok = entry.engine->GetValue(static_cast<uint8_t*>(record) + f->fdOffset());
  // Set both ways after the write: success clears an old null flag, failure sets it.
  fields_->SetFieldNull(entry.field, record, !ok);
  return ok;
}

void TkrDefaultValueHandler::Fill(void* record, const std::vector<Entry> (&lists)[2]) {
  // ReplaceNonNull puts a field into just one of the two lists, so the second pass does not undo
  // the first.
  for (const Entry& e : lists[0])
    if (fields_->IsFieldNull(e.field, record)) Apply(record, e);
  for (const Entry& e : lists[1]) Apply(record, e);
}

void TkrDefaultValueHandler::FillOnInsert(void* record) {
  Fill(record, insert_);
}

void TkrDefaultValueHandler::FillOnModify(void* record) {
  Fill(record, modify_);
}

bool TkrDefaultValueHandler::ApplyToField(void* record, int32_t fieldIndex) {
  TkrBaseDefaultValueEngine* e = EngineOfField(fieldIndex);
  if (!e) return false;
  return Apply(record, {fieldIndex, e});
}

// ---- Start-up ----------------------------------------------------------------------------

namespace {

const TkrRegisterableEngineClassInfo* const* EngineClasses(size_t& count) {
  static const TkrRegisterableEngineClassInfo* const classes[] = {
      TkrConstDefaultValueEngine::StaticClassInfo(),
      TkrCurrentDateTimeDefaultValueEngine::StaticClassInfo(),
      TkrCurrentUserDefaultValueEngine::StaticClassInfo(),
      TkrAutoGuidDefaultValueEngine::StaticClassInfo(),
      TkrEmptyDefaultValueEngine::StaticClassInfo(),
  };
  count = std::size(classes);
  return classes;
}

}  // namespace

void krsdDefaultValueEngine_Initialize() {
  size_t count = 0;
  const auto* const* classes = EngineClasses(count);
  for (size_t i = 0; i < count; ++i) classes[i]->RegisterEngine();
}

void krsdDefaultValueEngine_Finalize() {
  size_t count = 0;
  const auto* const* classes = EngineClasses(count);
  // Removes in reverse order; indexing with i - 1 keeps the unsigned counter from wrapping below
  // zero.
  for (size_t i = count; i > 0; --i) classes[i - 1]->UnregisterEngine();
}

}  // namespace kr
