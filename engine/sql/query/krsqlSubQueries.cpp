// The questions predicates and factors ask of a query used as a sub-query (the TkrSqlSubQuery
// side of TkrSqlSELECT), and the type of a query used as a value. Each computes the result
// (once, or for every outer row when the query must be recomputed) and reads it.
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlSubQuery.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlSubQueries";

// Never returns, so a caller may dereference a pointer right after the check that leads here, as
// SubQueryResult does with ResultTable().
[[noreturn]] void AssertionFailure(std::string_view what, int line) {
  rtl::AssertFailed(kUnit, what, line);
}

// Keeps Null apart from an empty string in the error text of TableScalarValue: Null is shown as
// <null>, an empty string as nothing between the parentheses.
std::string RowValueText(const rtl::Variant& value) {
  return value.IsNull() ? "<null>" : rtl::VarToStr(value);
}

// ---- The questions asked of a computed result table ----

void TableScalarValue(TkrSqlTableProxy& result, const TkrSqlNode& query, rtl::Variant& value) {
  // Hidden fields do not count, so a result that carries extra hidden columns beside its one
  // visible column still passes as a single value.
  if (result.VisibleFieldCount() > 1)
    throw EkrSqlException(
        krNoCode, "Single-value query expected:\"" + rtl::WideToAnsi(query.GetSqlText()) + "\"");
  // An empty result is not an error: the scalar value of no rows is Null.
  if (!result.First()) {
    value = rtl::Variant::NullValue();
    return;
  }
  TkrSqlFieldProxy* field = result.FirstVisibleField();
  field->GetValue(nullptr, value);
  // The value is complete once no second row follows. A second row is an error even if it equals
  // the first: rows 5 and 5 raise the exception with "(5),(5)" in its text. By then value already
  // holds the first row, so a caller that catches the exception must not read it as an answer.
  if (!result.Next()) return;
  rtl::Variant second;
  field->GetValue(nullptr, second);
  throw rtl::Exception("Scalar sub-query expected:\"" + rtl::WideToAnsi(query.GetSqlText()) +
                       "\". First two row values in sub-query result were: (" +
                       RowValueText(value) + "),(" + RowValueText(second) + ")");
}

// value is not Null.
bool TableContains(TkrSqlTableProxy& result, const rtl::Variant& value, bool trimRows) {
  if (result.VisibleFieldCount() != 1)
    throw rtl::Exception("Error in IN clause: Single-column query expected");
  TkrSqlFieldProxy* field = result.FirstVisibleField();
  // Rows are compared by the locale rules of the result column; no second descriptor is passed, so
  // the locale of the tested value has no say here.
  uint32_t localeId = 0, flags = 0;
  krSqlCompareLocaleOf(field->GetLocale(), nullptr, localeId, flags);
  rtl::Variant row;
  for (bool more = result.First(); more; more = result.Next()) {
    field->GetValue(nullptr, row);
    // Just the row loses its trailing blanks; value is compared as passed in. The row variant is
    // refilled on each pass, so trimming it changes nothing in the result table.
    if (trimRows && rtl::VarIsStr(row))
      row = rtl::Variant(krSqlTrimTrailingBlanks(row.AsWideString()));
    if (krSqlCompareVariantValues(row, value, localeId, flags) == 1) return true;
  }
  return false;
}

// value is not Null.
bool TableMatchRow(TkrSqlTableProxy& result, const rtl::Variant& value, bool unique) {
  // Counting stops at two matches, which is enough for both questions. For value 5 and rows 5,
  // Null, 5, 7 the Null is skipped, matches reaches 2 and 7 is never compared: the answer is false
  // with unique and true without it. With rows 5 and 7 matches ends at 1 and both answers are
  // true.
  TkrSqlFieldProxy* field = result.FirstVisibleField();
  int matches = 0;
  rtl::Variant row;
  for (bool more = result.First(); more && matches < 2; more = result.Next()) {
    field->GetValue(nullptr, row);
    if (!row.IsNull() && krSqlVariantsEqual(row, value)) ++matches;
  }
  return unique ? matches == 1 : matches > 0;
}

void TableCompareRows(TkrSqlTableProxy& table, bool all, TkrSqlRelOp op, rtl::Variant& result,
                      const rtl::Variant& value) {
  if (all && value.IsNull()) {
    result.Clear();
    return;
  }
  TkrSqlFieldProxy* field = table.FirstVisibleField();
  TkrSqlQuantifiedComparison comparison(all, op, value);
  rtl::Variant row;
  // Add returning false ends the scan early. Over an empty table Add is never called, so the
  // answer for no rows comes entirely from a freshly built comparison when Result is asked.
  for (bool more = table.First(); more; more = table.Next()) {
    field->GetValue(nullptr, row);
    if (!comparison.Add(row)) break;
  }
  comparison.Result(result);
}

}  // namespace

// Counts the columns a user of the query sees: with three columns of which one is hidden the
// answer is 2. ExecuteSubQuery relies on this, so a hidden helper column does not make a
// one-column sub-query fail.
int32_t TkrSqlSELECT::VisibleColumnCount() const {
  int32_t count = 0;
  for (int i = 0; i < Columns().Count(); ++i)
    if (!Columns().GetItem(i)->Hidden()) ++count;
  return count;
}

// The common way in for the questions below. They pass fill as true when they read rows and false
// when they need just the column descriptions; fewRows is true where the first row or two settle
// the answer. The returned table belongs to the query, so callers must not free it.
TkrSqlTableProxy& TkrSqlSELECT::SubQueryResult(TkrSqlContext& context, bool fill, bool fewRows) {
  EnsureResult(context, fill, fewRows);
  if (!ResultTable()) AssertionFailure("a computed sub-query has its result", __LINE__);
  return *ResultTable();
}

void TkrSqlSELECT::MarkNestedResultsStale() {
  // Neither class has descendants: the class itself is compared. The nodes found are kept
  // for the runs after this one while the tree stays as it is.
  const std::vector<TkrSqlNode*>& nested = nestedResults_.Of(*this, [](const TkrSqlNode* node) {
    const rtl::TClassInfo* const type = node->ClassType();
    return type == TkrSqlSELECT::StaticClassInfo() || type == TkrSqlJoinTableExp::StaticClassInfo();
  });
  // Marking computes nothing; it leaves flags for the next use of those results. This query can be
  // among the nodes found, and it is skipped because its own staleness is not decided here.
  for (TkrSqlNode* node : nested) {
    // The static casts hold because the filter let through exactly these two classes; a third
    // class added to the filter needs its own branch here.
    if (node->ClassType() == TkrSqlJoinTableExp::StaticClassInfo())
      static_cast<TkrSqlJoinTableExp*>(node)->MarkStale();
    else if (node != this)
      static_cast<TkrSqlSELECT*>(node)->resultStale_ = true;
  }
}

// The column count is checked after EnsureResult, and an outer caller that accepts row values
// passes allowSeveralColumns to skip it. Rows are not asked for at this point; the question that
// follows asks for them.
void TkrSqlSELECT::ExecuteSubQuery(TkrSqlContext& context, bool allowSeveralColumns) {
  EnsureResult(context, false, false);
  if (!allowSeveralColumns && VisibleColumnCount() != 1)
    RaiseStatementError("Single-column sub-query expected");
}

// Reads two rows at most, the second merely to detect that the query is not scalar, hence fewRows.
void TkrSqlSELECT::ScalarValue(TkrSqlContext& context, rtl::Variant& value) {
  TableScalarValue(SubQueryResult(context, true, true), *this, value);
}

bool TkrSqlSELECT::HasRows(TkrSqlContext& context) {
  return SubQueryResult(context, true, true).First();
}

// A Null value is answered before the result is requested, so the sub-query is not run for it.
// False here stands for "no match found"; TableContains relies on getting a value that is not
// Null.
bool TkrSqlSELECT::Contains(TkrSqlContext& context, const rtl::Variant& value, bool trimRows) {
  if (value.IsNull()) return false;
  return TableContains(SubQueryResult(context, true, false), value, trimRows);
}

// A Null value matches without looking at the rows, the opposite of Contains, and the sub-query is
// not run for it.
bool TkrSqlSELECT::MatchRow(TkrSqlContext& context, const rtl::Variant& value, bool unique) {
  if (value.IsNull()) return true;
  return TableMatchRow(SubQueryResult(context, true, false), value, unique);
}

// CompareAll and CompareAny differ just in the flag they pass. The scan may need to reach the last
// row, so fewRows is false.
void TkrSqlSELECT::CompareRows(TkrSqlContext& context, bool all, TkrSqlRelOp op,
                               rtl::Variant& result, const rtl::Variant& value) {
  TableCompareRows(SubQueryResult(context, true, false), all, op, result, value);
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

// The locale is a property of the column, so no rows are requested. FirstColumnLocaleId works the
// same way.
TkrLocaleDescriptor* TkrSqlSELECT::FirstColumnLocale(TkrSqlContext& context) {
  return SubQueryResult(context, false, true).FirstVisibleField()->GetLocale();
}

uint32_t TkrSqlSELECT::FirstColumnLocaleId(TkrSqlContext& context) {
  return static_cast<uint32_t>(
      SubQueryResult(context, false, true).FirstVisibleField()->LocaleId());
}

// Correlation is read after binding, so an unbound query is prepared first; asking can therefore
// raise the errors of Prepare.
bool TkrSqlSELECT::IsCorrelatedQuery(TkrSqlContext& context) {
  if (!IsBound()) Prepare(1, context);
  return IsCorrelated();
}

// Finds the result field computed for an expression of this query. The match is by node address,
// not by content: an equal expression elsewhere in the tree, or a clone, gives null.
TkrSqlFieldProxy* TkrSqlSELECT::FieldForExpression(TkrSqlContext& context,
                                                   const TkrSqlNode* expression) {
  TkrSqlTableProxy* result = OpenResult(context, false);
  // Column i of the query and field i of the result belong together, so both counts bound the
  // loop. Without a result table the loop does not start and null is returned.
  for (int i = 0; result && i < Columns().Count() && i < result->FieldCount(); ++i)
    if (Columns().GetItem(i)->Object() == expression) return result->GetField(i);
  return nullptr;
}

// Works out type, decimals and units together from the first column, for the three getters below.
// The known flag is set last: if a step throws, the flag stays false and the next getter starts
// over instead of returning half-filled values.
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
// A simple SELECT answers itself; any other expression answers from its result table.

TkrSqlSELECT& TkrSqlTableExp::SubQuerySelect() const {
  TkrSqlSELECT* select = SimpleSelect();
  if (!select) RaiseNotImplemented(" a sub-query with set operations or joined tables");
  return *select;
}

// OpenResult may return null, which is turned into an assertion here so that the callers can use
// the table without a check.
TkrSqlTableProxy& TkrSqlTableExp::SubQueryTable(TkrSqlContext& context) {
  TkrSqlTableProxy* result = OpenResult(context, true);
  if (!result) AssertionFailure("a computed sub-query has its result", __LINE__);
  return *result;
}

void TkrSqlTableExp::ExecuteSubQuery(TkrSqlContext& context, bool allowSeveralColumns) {
  if (TkrSqlSELECT* select = SimpleSelect())
    return select->ExecuteSubQuery(context, allowSeveralColumns);
  // With allowSeveralColumns true the test stops at its first operand and SubQueryTable is not
  // called; the result is then opened by the first question that needs it.
  if (!allowSeveralColumns && SubQueryTable(context).VisibleFieldCount() != 1)
    RaiseStatementError("Single-column sub-query expected");
}

void TkrSqlTableExp::ScalarValue(TkrSqlContext& context, rtl::Variant& value) {
  if (TkrSqlSELECT* select = SimpleSelect()) return select->ScalarValue(context, value);
  TableScalarValue(SubQueryTable(context), *this, value);
}

bool TkrSqlTableExp::HasRows(TkrSqlContext& context) {
  if (TkrSqlSELECT* select = SimpleSelect()) return select->HasRows(context);
  return SubQueryTable(context).First();
}

// The Null test is repeated after the hand-over because the SELECT makes its own, while
// TableContains expects a value that is not Null. MatchRow follows the same pattern with the
// answer true.
bool TkrSqlTableExp::Contains(TkrSqlContext& context, const rtl::Variant& value, bool trimRows) {
  if (TkrSqlSELECT* select = SimpleSelect()) return select->Contains(context, value, trimRows);
  if (value.IsNull()) return false;
  return TableContains(SubQueryTable(context), value, trimRows);
}

bool TkrSqlTableExp::MatchRow(TkrSqlContext& context, const rtl::Variant& value, bool unique) {
  if (TkrSqlSELECT* select = SimpleSelect()) return select->MatchRow(context, value, unique);
  if (value.IsNull()) return true;
  return TableMatchRow(SubQueryTable(context), value, unique);
}

void TkrSqlTableExp::CompareAll(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                                const rtl::Variant& value) {
  if (TkrSqlSELECT* select = SimpleSelect()) return select->CompareAll(context, op, result, value);
  TableCompareRows(SubQueryTable(context), true, op, result, value);
}

void TkrSqlTableExp::CompareAny(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                                const rtl::Variant& value) {
  if (TkrSqlSELECT* select = SimpleSelect()) return select->CompareAny(context, op, result, value);
  TableCompareRows(SubQueryTable(context), false, op, result, value);
}

bool TkrSqlTableExp::HasUniqueRows(TkrSqlContext& context) {
  if (TkrSqlSELECT* select = SimpleSelect()) return select->HasUniqueRows(context);
  return !SubQueryTable(context).HasDuplicates(&context, true);
}

TkrLocaleDescriptor* TkrSqlTableExp::FirstColumnLocale(TkrSqlContext& context) {
  if (TkrSqlSELECT* select = SimpleSelect()) return select->FirstColumnLocale(context);
  return SubQueryTable(context).FirstVisibleField()->GetLocale();
}

bool TkrSqlTableExp::IsCorrelatedQuery(TkrSqlContext& context) {
  if (TkrSqlSELECT* select = SimpleSelect()) return select->IsCorrelatedQuery(context);
  // Correlated when a query of any operand is.
  struct TAsk {
    TkrSqlContext& Context;
    bool Correlated = false;
  } ask{context};
  // ForEachNode takes a plain callback and an untyped data pointer, so the context and the answer
  // travel in ask, which lives on the stack until the walk is over.
  ForEachNode(
      [](void*, TkrSqlNode* node, void* data) {
        auto* a = static_cast<TAsk*>(data);
        // A SELECT directly under a primary is an operand of the expression. The walk cannot be
        // cut short, so once one query is found correlated the remaining nodes are visited but no
        // longer asked, which also spares preparing them.
        if (!a->Correlated && node->Is<TkrSqlSELECT>() && node->Parent() &&
            node->Parent()->Is<TkrSqlNonJoinTablePrimary>())
          a->Correlated = static_cast<TkrSqlSELECT*>(node)->IsCorrelatedQuery(a->Context);
      },
      nullptr, &ask, false);
  return ask.Correlated;
}

}  // namespace kr
