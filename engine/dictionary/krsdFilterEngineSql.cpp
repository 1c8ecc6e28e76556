/*
 * Carries an SQL condition through three forms: a descriptor that stores its text in a stream, an
 * engine built from such a descriptor, and a statement that tests records. The engine copies the
 * text and has the installed statement class build the statement, so that class must be in place
 * before an engine is constructed. MatchRecord passes a record to Matches, which keeps it in
 * buffer_ while Evaluate runs, and GetFieldValue reads column values from there.
 */
#include "engine/dictionary/krsdFilterEngineSql.h"

#include <cstring>

#include "engine/foundation/krllWideStringConv.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/CountLimits.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsdFilterEngineSql";

// A count of zero reads nothing and succeeds, so an empty condition needs no special case. A short
// read raises, so the caller never goes on with a partly filled buffer.
void ReadOrRaise(rtl::TStream& stream, void* buffer, int64_t count) {
  if (count > 0 && stream.Read(buffer, count) != count)
    throw EkrSqlFilterDescriptorException(krErrIncompatibleStream);
}

}  // namespace

std::atomic<TkrSqlFilterStatementClass> gkrSqlFilterStatementClass{nullptr};

// ---- TkrBaseSqlFilterStatement -----------------------------------------------------------

TkrBaseSqlFilterStatement::TkrBaseSqlFilterStatement(IkrFieldsSource* fieldsSource,
                                                     const std::u16string&)
    : fieldsSource_(fieldsSource) {}

// On a negative result the output arguments are left untouched, so the caller has to test the
// result before using them.
int32_t TkrBaseSqlFilterStatement::ResolveField(std::string_view name, uint8_t& fieldType,
                                                int32_t& units, int32_t& decimals,
                                                TkrLocaleDescriptor*& locale) const {
  IkrFieldsSource* source = FieldsSource();
  if (!source) return -1;
  const int32_t index = source->FieldIndexByName(name);
  if (index < 0) return index;
  const IkrFieldDescription* description = source->GetFieldDescription(index);
  if (!description) return -1;
  // The top bit is masked off for the BLOB test alone; the caller receives the unmasked type byte.
  const auto type = static_cast<TkrFieldType>(description->FieldType() & 0x7F);
  if (krIsBlobFieldType(type) && !source->IsCursorSource()) return -1;
  fieldType = description->FieldType();
  units = description->Units();
  decimals = description->Decimals();
  locale = description->LocaleDescriptor();
  return index;
}

void TkrBaseSqlFilterStatement::GetFieldValue(int32_t fieldNo, rtl::Variant& value) const {
  if (!buffer_ || !FieldsSource()) {
    value = rtl::Null();
    return;
  }
  FieldsSource()->GetFieldValue(buffer_, fieldNo, value);
}

bool TkrBaseSqlFilterStatement::Matches(const void* record) {
  // Held from setting buffer_ until it is cleared again, so a second thread cannot swap the record
  // during an evaluation.
  std::lock_guard lock(evaluating_);
  buffer_ = record;
  bool result = false;
  try {
    result = Evaluate();
  } catch (...) {
    result = false;
  }
  // Also reached after an exception, since the handler swallows it; the pointer to the caller's
  // record does not outlive the call.
  buffer_ = nullptr;
  return result;
}

// ---- TkrBaseSqlFilterDescriptor ----------------------------------------------------------

TkrBaseSqlFilterDescriptor::TkrBaseSqlFilterDescriptor(rtl::TStream& stream) {
  uint8_t version = 0;
  ReadOrRaise(stream, &version, 1);
  if (version != 1 && version != 2) throw EkrSqlFilterDescriptorException(krErrIncompatibleStream);
  uint8_t word[4];
  ReadOrRaise(stream, word, 4);
  const int32_t count = rtl::GetI32(word);
  const int64_t unit = version == 2 ? 2 : 1;
  // The count comes from the stream, so it is checked against the bytes left before a buffer of
  // that size is allocated. A count of 5 needs 10 bytes in version 2 and 5 in version 1.
  if (!rtl::CountFitsIn(count, stream.Size() - stream.Position(), unit))
    throw EkrSqlFilterDescriptorException(krErrIncompatibleStream);
  const int64_t bytes = count * unit;
  std::string raw(static_cast<size_t>(bytes), '\0');
  ReadOrRaise(stream, raw.data(), bytes);
  if (version == 2) {
    expression_.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < expression_.size(); ++i)
      expression_[i] = static_cast<char16_t>(rtl::GetU16(raw.data() + 2 * i));
  } else {
    krStringToWideString(raw, 0, expression_);
  }
}

int32_t TkrBaseSqlFilterDescriptor::WriteToStream(rtl::TStream& stream) const {
  // The stream holds the length as a signed 32-bit number, and this test precedes the first write.
  if (expression_.size() > static_cast<size_t>(INT32_MAX)) return krErrInvalidParameter;
  WriteClassName(stream);
  const uint8_t version = 2;
  stream.WriteBuffer(&version, 1);
  const auto count = static_cast<int32_t>(expression_.size());
  uint8_t word[4];
  rtl::PutI32(word, count);
  stream.WriteBuffer(word, 4);
  std::string raw(2 * expression_.size(), '\0');
  for (size_t i = 0; i < expression_.size(); ++i) {
    rtl::PutU16(raw.data() + 2 * i, expression_[i]);
  }
  if (!raw.empty()) stream.WriteBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  return 0;
}

// ---- TkrSqlFilterEngine ------------------------------------------------------------------

TkrSqlFilterEngine::TkrSqlFilterEngine(const TkrBaseFilterDescriptor* descriptor,
                                       IkrFieldsSource* fieldsSource)
    : TkrBaseSqlFilterEngine(descriptor, fieldsSource) {
  const auto* own = dynamic_cast<const TkrBaseSqlFilterDescriptor*>(descriptor);
  RTL_ASSERT(kUnit, own != nullptr);
  expression_ = own->Expression();
  // Loaded once into a local, so the test and the call below use the same class even if the global
  // changes in between.
  TkrSqlFilterStatementClass cls = gkrSqlFilterStatementClass.load();
  if (!cls || !cls->create) throw EkrSqlFilterEngineException(krErrCapabilityNotSupported);
  statement_.reset(cls->create(fieldsSource, expression_));
}

TkrSqlFilterEngine::~TkrSqlFilterEngine() = default;

TkrBaseFilterDescriptor* TkrSqlFilterEngine::CreateDescriptor() const {
  return rtl::Create<TkrSqlFilterDescriptor>(std::u16string_view(expression_));
}

bool TkrSqlFilterEngine::MatchRecord(const void* record) {
  if (!GetActive() || !record) return true;
  if (!statement_) throw EkrSqlFilterEngineException(krErrCapabilityNotSupported);
  return statement_->Matches(record);
}

void krsdFilterEngineSql_Initialize() {
  TkrSqlFilterDescriptor::StaticClassInfo()->RegisterDescriptor();
  TkrSqlFilterEngine::StaticClassInfo()->RegisterEngine();
}

// Undoes the registrations in the reverse order of krsdFilterEngineSql_Initialize.
void krsdFilterEngineSql_Finalize() {
  TkrSqlFilterEngine::StaticClassInfo()->UnregisterEngine();
  TkrSqlFilterDescriptor::StaticClassInfo()->UnregisterDescriptor();
}

}  // namespace kr
