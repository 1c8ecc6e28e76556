// The questions predicates and factors ask of a query used as a sub-query (the TkrSqlSubQuery
// side of TkrSqlSELECT), and the type of a query used as a value. Each computes the result
// (once, or for every outer row when the query must be recomputed) and reads it.
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlSubQuery.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlSubQueries";

[[noreturn]] void AssertionFailure(std::string_view what, int line) {
  rtl::AssertFailed(kUnit, what, line);
}

std::string RowValueText(const rtl::Variant& value) {
  return value.IsNull() ? "<null>" : rtl::VarToStr(value);
}

}  // namespace

int32_t TkrSqlSELECT::VisibleColumnCount() const {
  int32_t count = 0;
  for (int i = 0; i < Columns().Count(); ++i)
    if (!Columns().GetItem(i)->Hidden()) ++count;
  return count;
}

TkrSqlTableProxy& TkrSqlSELECT::SubQueryResult(TkrSqlContext& context, bool fill, bool fewRows) {
  EnsureResult(context, fill, fewRows);
  if (!ResultTable()) AssertionFailure("a computed sub-query has its result", __LINE__);
  return *ResultTable();
}

void TkrSqlSELECT::MarkNestedResultsStale() {
  ForEachNode(
      [](void* self, TkrSqlNode* node, void*) {
        if (node != self && node->Is<TkrSqlSELECT>())
          static_cast<TkrSqlSELECT*>(node)->resultStale_ = true;
      },
      this, nullptr, true);
}

void TkrSqlSELECT::ExecuteSubQuery(TkrSqlContext& context, bool allowSeveralColumns) {
  EnsureResult(context, false, false);
  if (!allowSeveralColumns && VisibleColumnCount() != 1)
    RaiseStatementError("Single-column sub-query expected");
}

void TkrSqlSELECT::ScalarValue(TkrSqlContext& context, rtl::Variant& value) {
  TkrSqlTableProxy& result = SubQueryResult(context, true, true);
  if (result.VisibleFieldCount() > 1)
    throw EkrSqlException(krNoCode,
                          "Single-value query expected:\"" + rtl::WideToAnsi(GetSqlText()) + "\"");
  if (!result.First()) {
    value = rtl::Variant::NullValue();
    return;
  }
  TkrSqlFieldProxy* field = result.FirstVisibleField();
  field->GetValue(nullptr, value);
  if (!result.Next()) return;
  rtl::Variant second;
  field->GetValue(nullptr, second);
  throw rtl::Exception("Scalar sub-query expected:\"" + rtl::WideToAnsi(GetSqlText()) +
                       "\". First two row values in sub-query result were: (" +
                       RowValueText(value) + "),(" + RowValueText(second) + ")");
}

bool TkrSqlSELECT::HasRows(TkrSqlContext& context) {
  return SubQueryResult(context, true, true).First();
}

bool TkrSqlSELECT::Contains(TkrSqlContext& context, const rtl::Variant& value, bool trimText) {
  if (value.IsNull()) return false;
  TkrSqlTableProxy& result = SubQueryResult(context, true, false);
  if (result.VisibleFieldCount() != 1)
    throw rtl::Exception("Error in IN clause: Single-column query expected");
  TkrSqlFieldProxy* field = result.FirstVisibleField();
  const bool text = field->DataType() == krtNullString;
  const bool trimRows = text && (trimText || field->GetDecimals() != 0);
  rtl::Variant probe = value;
  if (text && trimText) krSqlTrimTextValue(probe);
  uint32_t localeId = 0, flags = 0;
  krSqlCompareLocaleOf(field->GetLocale(), nullptr, localeId, flags);
  rtl::Variant row;
  for (bool more = result.First(); more; more = result.Next()) {
    field->GetValue(nullptr, row);
    if (trimRows) krSqlTrimTextValue(row);
    if (krSqlCompareVariantValues(row, probe, localeId, flags) == 1) return true;
  }
  return false;
}

bool TkrSqlSELECT::MatchRow(TkrSqlContext& context, const rtl::Variant& value, bool unique) {
  if (value.IsNull()) return true;
  TkrSqlTableProxy& result = SubQueryResult(context, true, false);
  TkrSqlFieldProxy* field = result.FirstVisibleField();
  int matches = 0;
  rtl::Variant row;
  for (bool more = result.First(); more && matches < 2; more = result.Next()) {
    field->GetValue(nullptr, row);
    if (!row.IsNull() && krSqlVariantsEqual(row, value)) ++matches;
  }
  return unique ? matches == 1 : matches > 0;
}

void TkrSqlSELECT::CompareRows(TkrSqlContext& context, bool all, TkrSqlRelOp op,
                               rtl::Variant& result, const rtl::Variant& value) {
  TkrSqlTableProxy& table = SubQueryResult(context, true, false);
  if (all && value.IsNull()) {
    result.Clear();
    return;
  }
  TkrSqlFieldProxy* field = table.FirstVisibleField();
  TkrSqlQuantifiedComparison comparison(all, op, value);
  rtl::Variant row;
  for (bool more = table.First(); more; more = table.Next()) {
    field->GetValue(nullptr, row);
    if (!comparison.Add(row)) break;
  }
  comparison.Result(result);
}

void TkrSqlSELECT::CompareAll(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                              const rtl::Variant& value) {
  CompareRows(context, true, op, result, value);
}

void TkrSqlSELECT::CompareAny(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                              const rtl::Variant& value) {
  CompareRows(context, false, op, result, value);
}

bool TkrSqlSELECT::HasUniqueRows(TkrSqlContext& context) {
  return !SubQueryResult(context, true, false).HasDuplicates(&context, true);
}

TkrLocaleDescriptor* TkrSqlSELECT::FirstColumnLocale(TkrSqlContext& context) {
  return SubQueryResult(context, false, true).FirstVisibleField()->GetLocale();
}

uint32_t TkrSqlSELECT::FirstColumnLocaleId(TkrSqlContext& context) {
  return static_cast<uint32_t>(
      SubQueryResult(context, false, true).FirstVisibleField()->LocaleId());
}

bool TkrSqlSELECT::IsCorrelatedQuery(TkrSqlContext& context) {
  if (!IsBound()) Prepare(1, context);
  return IsCorrelated();
}

TkrSqlFieldProxy* TkrSqlSELECT::FieldForExpression(TkrSqlContext& context,
                                                   const TkrSqlNode* expression) {
  TkrSqlTableProxy* result = OpenResult(context, false);
  for (int i = 0; result && i < Columns().Count() && i < result->FieldCount(); ++i)
    if (Columns().GetItem(i)->Object() == expression) return result->GetField(i);
  return nullptr;
}

void TkrSqlSELECT::CacheScalarType(TkrSqlContext& context) {
  if (scalarTypeKnown_) return;
  if (!IsBound()) Prepare(1, context);
  if (Columns().Count() == 0) throw rtl::Exception("Query has no result columns.");
  auto* expression = dynamic_cast<TkrSqlNode*>(Columns().GetItem(0)->Object());
  if (!expression) AssertionFailure("a result column has its expression", __LINE__);
  scalarType_ = expression->GetDataType(context);
  scalarDecimals_ = expression->GetDecimals(context);
  scalarUnits_ = expression->GetUnits(context);
  scalarTypeKnown_ = true;
}

TkrFieldType TkrSqlSELECT::GetDataType(TkrSqlContext& context) {
  CacheScalarType(context);
  return scalarType_;
}

int32_t TkrSqlSELECT::GetDecimals(TkrSqlContext& context) {
  CacheScalarType(context);
  return scalarDecimals_;
}

int32_t TkrSqlSELECT::GetUnits(TkrSqlContext& context) {
  CacheScalarType(context);
  return scalarUnits_;
}

// ---- A table expression as a sub-query ------------------------------------------------------

TkrSqlSELECT& TkrSqlTableExp::SubQuerySelect() const {
  TkrSqlSELECT* select = SimpleSelect();
  if (!select) RaiseNotImplemented(" a sub-query with set operations or joined tables");
  return *select;
}

TkrSqlTableProxy* TkrSqlTableExp::OpenResult(TkrSqlContext& context, bool live) {
  if (NestedTableExp() && OperandCount() == 0) return NestedTableExp()->OpenResult(context, live);
  return SubQuerySelect().OpenResult(context, live);
}

void TkrSqlTableExp::ExecuteSubQuery(TkrSqlContext& context, bool allowSeveralColumns) {
  SubQuerySelect().ExecuteSubQuery(context, allowSeveralColumns);
}

void TkrSqlTableExp::ScalarValue(TkrSqlContext& context, rtl::Variant& value) {
  SubQuerySelect().ScalarValue(context, value);
}

bool TkrSqlTableExp::HasRows(TkrSqlContext& context) {
  return SubQuerySelect().HasRows(context);
}

bool TkrSqlTableExp::Contains(TkrSqlContext& context, const rtl::Variant& value, bool trimText) {
  return SubQuerySelect().Contains(context, value, trimText);
}

bool TkrSqlTableExp::MatchRow(TkrSqlContext& context, const rtl::Variant& value, bool unique) {
  return SubQuerySelect().MatchRow(context, value, unique);
}

void TkrSqlTableExp::CompareAll(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                                const rtl::Variant& value) {
  SubQuerySelect().CompareAll(context, op, result, value);
}

void TkrSqlTableExp::CompareAny(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                                const rtl::Variant& value) {
  SubQuerySelect().CompareAny(context, op, result, value);
}

bool TkrSqlTableExp::HasUniqueRows(TkrSqlContext& context) {
  return SubQuerySelect().HasUniqueRows(context);
}

TkrLocaleDescriptor* TkrSqlTableExp::FirstColumnLocale(TkrSqlContext& context) {
  return SubQuerySelect().FirstColumnLocale(context);
}

bool TkrSqlTableExp::IsCorrelatedQuery(TkrSqlContext& context) {
  return SubQuerySelect().IsCorrelatedQuery(context);
}

}  // namespace kr
