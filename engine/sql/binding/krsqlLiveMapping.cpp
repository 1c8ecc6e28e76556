/*
 * Builds the cursor that shows a base table's records in a query's column layout and moves records
 * both ways through it. MapLiveColumns gathers the mapped fields in a handler, calls Complete to
 * fix the record layout and the reverse map, and then hands handler and base cursor to a mapping
 * cursor. toSource_ and calculators_ run in parallel, one slot per mapped field in order of
 * adding, and the record mapping relies on that. Reading copies base fields and runs a calculator
 * for computed ones; writing back passes over the computed ones.
 */
#include "engine/sql/binding/krsqlLiveMapping.h"

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "engine/sql/binding/krsqlTableIndices.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlNode.h"
#include "engine/storage/krsrDataDictionary.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// ---- TkrSqlColumnCalculator ----------------------------------------------------------------

TkrSqlColumnCalculator::TkrSqlColumnCalculator(TkrFieldsDescriptor* fields,
                                               TkrFieldDescriptor* field, TkrAbstractCursor* cursor,
                                               const std::u16string& expression)
    : TkrSqlCheckStatement(fields, field, cursor, expression) {}

// The outcome travels through value_ and failure_, not through the return value, which is true
// even after a failure. The exception is parked here instead of leaving through the base class's
// Matches; Calculate picks it up afterwards.
bool TkrSqlColumnCalculator::Evaluate() {
  try {
    Context()->recordSelector = 1;
    Context()->StampStatementTimeLazily();
    Script()->GetFilterValue(*Context(), value_);
  } catch (...) {
    failure_ = std::current_exception();
  }
  return true;
}

void TkrSqlColumnCalculator::Calculate(const void* record, rtl::Variant& value) {
  failure_ = nullptr;
  // Starting from Null keeps the previous record's value from being taken for this one's.
  value_ = rtl::Variant::NullValue();
  Matches(nullptr, nullptr, nullptr, record);
  // The exchange empties failure_ before the throw, so the calculator does not keep the exception
  // alive.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  value = value_;
}

// ---- TkrSqlLiveCursorMappingHandler --------------------------------------------------------

TkrSqlLiveCursorMappingHandler::TkrSqlLiveCursorMappingHandler(TkrFieldsDescriptor* baseFields)
    : TkrBaseMappingHandler(rtl::MakeOwned<TkrServerDataDict>(), nullptr),
      baseFields_(baseFields) {}

TkrSqlLiveCursorMappingHandler::~TkrSqlLiveCursorMappingHandler() = default;

std::string TkrSqlLiveCursorMappingHandler::FreeName(const std::string& name) const {
  TkrFieldsDescriptor* mapped = Dictionary()->FieldsDescriptor();
  std::string candidate = name;
  // The number is always put after the original name, not after the last candidate: with Total and
  // Total_1 taken, the loop ends at Total_2.
  for (int n = 1; mapped->FieldIndexByName(candidate) >= 0; ++n)
    candidate = name + "_" + std::to_string(n);
  return candidate;
}

void TkrSqlLiveCursorMappingHandler::AddBaseField(const std::string& name, int32_t baseField,
                                                  bool hidden) {
  const TkrFieldDescriptor* from = baseFields_->Field(baseField);
  TkrFieldDescriptor* field = Dictionary()->FieldsDescriptor()->AddField(
      FreeName(name), from->fdDescription(), from->fdType(), from->fdUnits(), from->fdDecPl(),
      from->fdRequired());
  field->SetHidden(hidden);
  // Both vectors grow with each field, here with an empty calculator, so that index j means the
  // same mapped field in the dictionary, toSource_ and calculators_.
  toSource_.push_back(baseField);
  calculators_.emplace_back();
}

void TkrSqlLiveCursorMappingHandler::AddComputedField(const std::string& name, TkrFieldType type,
                                                      int32_t units, int32_t decimals,
                                                      TkrSqlColumnCalculator* calculator) {
  // Owned before anything else happens, so the calculator is freed when adding the field raises.
  rtl::Owned<TkrSqlColumnCalculator> owned(calculator);
  Dictionary()->FieldsDescriptor()->AddField(FreeName(krSqlSanitizeName(name)), "", type, units,
                                             decimals, false);
  // The -1 marks a field without a base field; the mapping methods recognise it by testing for >=
  // 0.
  toSource_.push_back(-1);
  calculators_.push_back(std::move(owned));
}

bool TkrSqlLiveCursorMappingHandler::ShowsBaseField(int32_t baseField) const {
  for (int32_t source : toSource_)
    if (source == baseField) return true;
  return false;
}

void TkrSqlLiveCursorMappingHandler::Complete() {
  TkrDataDictionary* dictionary = Dictionary();
  dictionary->AddRecordDescriptor();
  TkrFieldsDescriptor* mapped = dictionary->FieldsDescriptor();
  bool blobs = false;
  for (int32_t i = 0; i < mapped->FieldCount(); ++i)
    blobs = blobs || krIsBlobFieldType(mapped->Field(i)->fdType());
  if (blobs) dictionary->AddBlobDescriptor();
  mapped->RecalcLayout();
  // Base fields that no column shows keep -1. Of several columns showing the same field the first
  // wins: toSource_ {2, -1, 2} over three base fields gives fromSource_ {-1, -1, 0}.
  fromSource_.assign(static_cast<size_t>(baseFields_->FieldCount()), -1);
  for (size_t j = 0; j < toSource_.size(); ++j)
    if (toSource_[j] >= 0 && fromSource_[static_cast<size_t>(toSource_[j])] < 0)
      fromSource_[static_cast<size_t>(toSource_[j])] = static_cast<int32_t>(j);
}

int32_t TkrSqlLiveCursorMappingHandler::MapFieldToSource(int32_t mappedFieldNo) {
  return toSource_[static_cast<size_t>(mappedFieldNo)];
}

// Usable only after Complete, which sizes fromSource_; the answer is -1 for a base field that is
// not mapped.
int32_t TkrSqlLiveCursorMappingHandler::MapFieldFromSource(int32_t sourceFieldNo) {
  return fromSource_[static_cast<size_t>(sourceFieldNo)];
}

// Only mapped base fields are written, so the rest of sourceRecord keeps what the caller put
// there. If two columns show the same base field, both are written in column order and the later
// one stands.
int32_t TkrSqlLiveCursorMappingHandler::MapRecordToSource(const void* mappedRecord,
                                                          void* sourceRecord) {
  const TkrFieldsDescriptor* mapped = Dictionary()->FieldsDescriptor();
  for (size_t j = 0; j < toSource_.size(); ++j)
    if (toSource_[j] >= 0)
      baseFields_->SetFieldData(toSource_[j], sourceRecord,
                                mapped->GetFieldPtr(static_cast<int32_t>(j), mappedRecord));
  return 0;
}

int32_t TkrSqlLiveCursorMappingHandler::MapRecordFromSource(const void* sourceRecord,
                                                            void* mappedRecord) {
  const TkrFieldsDescriptor* mapped = Dictionary()->FieldsDescriptor();
  mapped->InitRecord(mappedRecord);
  try {
    for (size_t j = 0; j < toSource_.size(); ++j) {
      const auto at = static_cast<int32_t>(j);
      if (toSource_[j] >= 0) {
        mapped->SetFieldData(at, mappedRecord,
                             baseFields_->GetFieldPtr(toSource_[j], sourceRecord));
      } else if (calculators_[j]) {
        rtl::Variant value;
        calculators_[j]->Calculate(sourceRecord, value);
        mapped->SetFieldValue(mappedRecord, at, value);
      }
    }
  } catch (const rtl::Exception& e) {
    // The caller works with result codes, so the exception ends here as an engine code, with its
    // message kept as the thread's error.
    return krSetThreadError(krConvertException(e), e.Message());
  }
  return 0;
}

// ---- TkrSqlTableProxy::MapLiveColumns ------------------------------------------------------

void TkrSqlTableProxy::MapLiveColumns(TkrSqlContext& context, const std::u16string& filterText,
                                      const std::vector<TkrSqlLiveColumn>& columns) {
  TkrServerBaseCursor* base = cursor_;
  TkrFieldsDescriptor* baseFields = base->GetFieldsDescriptor();
  auto* handler = rtl::Create<TkrSqlLiveCursorMappingHandler>(baseFields);
  // Until the release below, an exception on the way frees the handler together with the
  // calculators it has taken over.
  rtl::Owned<TkrSqlLiveCursorMappingHandler> owned(handler);
  for (const TkrSqlLiveColumn& column : columns) {
    if (!column.Expression) {
      handler->AddBaseField(column.Name, column.BaseField, false);
      continue;
    }
    TkrSqlNode* expression = column.Expression;
    // The calculator is compiled over the base table's fields, not the mapped ones, because
    // Calculate is handed source records.
    handler->AddComputedField(
        column.Name, expression->GetDataType(context), expression->GetUnits(context),
        expression->GetDecimals(context),
        rtl::Create<TkrSqlColumnCalculator>(baseFields, nullptr, base, expression->GetSqlText()));
  }
  // The whole key of the active index travels with every mapped record.
  if (activeIndex_ != krSqlUnknownIndexName && !activeIndex_.empty()) {
    // Key fields already shown are not added twice: for a key over fields 0 and 3 and a query
    // showing only field 0, a single hidden field is added, for field 3.
    const TkrSqlIndexInfo info = krSqlIndexInfo(this, activeIndex_);
    for (int32_t k = 0; k < info.SegmentCount; ++k) {
      const int32_t field = info.Segments[static_cast<size_t>(k)].FieldNumber;
      if (!handler->ShowsBaseField(field))
        handler->AddBaseField(baseFields->Field(field)->fdName(), field, true);
    }
  }
  if (!filterText.empty()) {
    // The filter sits on the base cursor, beneath the mapping, so it tests records in the table's
    // own layout and may use fields the query does not show.
    TkrSqlFilterDescriptor filter(filterText);
    TkrFilterHandle handle = nullptr;
    int32_t rc = base->FilterAdd(&filter, handle);
    if (rc == 0) rc = base->FilterActivate(handle);
    if (rc != 0) throw EkrSqlDatabaseProxyException(rc);
  }
  // No field may be added after this, since the layout and the reverse map are computed from the
  // fields present now.
  handler->Complete();
  owned.release();
  // The mapping cursor owns the handler and the base cursor from here on, also when it
  // fails to start (it frees both then).
  try {
    mappingCursor_ = rtl::Create<TkrServerMappingCursor>(base, handler, false);
  } catch (...) {
    // The base cursor is already gone at this point, so the proxy must forget its pointer before
    // the exception leaves.
    cursor_ = nullptr;
    throw;
  }
}

}  // namespace kr
