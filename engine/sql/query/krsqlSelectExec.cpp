// Running a SELECT block: the rows come from the row builder into a temporary result table,
// which is then made distinct, ordered, cut to TOP and numbered as the query asks; the result
// is handed out as a cursor, stored as the INTO table, or kept for the nodes that read it (a
// table source, the sub-query predicates).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerTable.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlContains.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/expressions/krsqlSpecialForms.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlQueryHelpers.h"
#include "engine/sql/query/krsqlRowBuilder.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ObjectAs.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

// The expression is one SYSTEM_ROW# call.
bool IsSystemRowCall(TkrSqlSimpleExpression* expression) {
  expression = krSqlSelectionValue(expression);
  auto* factor = expression ? rtl::ObjectAs<TkrSqlFacFunc>(expression->SingleFactor()) : nullptr;
  return factor && factor->Function() && factor->Function()->Is<TkrSqlsfSystemRow>();
}

// The part of a name after its first period, or empty.
std::string AfterPeriod(const std::string& name) {
  const size_t dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool EndsWithQualified(const std::string& name, const std::string& field) {
  const std::string tail = "." + field;
  return name.size() > tail.size() && rtl::SameText(name.substr(name.size() - tail.size()), tail);
}

// No other cursor is open on the cursor's table.
bool SoleCursorOfTable(TkrServerTableCursor* cursor) {
  TkrServerBaseTable* table = cursor->Table();
  TkrPadlockGuard guard(table->CursorPadlock);
  const TkrTableCursorEntry* entry = cursor;
  return table->FirstCursor == entry && table->LastCursor == entry;
}

// An enclosing query reads the query's result as a derived table: the query's own table
// expression lies between it and the table reference; any other query met first holds it as
// a sub-query.
bool IsReadAsDerivedTable(const TkrSqlNode& query) {
  for (const TkrSqlNode* node = query.Parent(); node; node = node->Parent()) {
    if (node->Is<TkrSqlTableRef>()) return true;
    if (node->Is<TkrSqlSELECT>()) return false;
  }
  return false;
}

// The enclosing query is bound to the fields of the table a derived table's query keeps:
// that table may be emptied and filled again, never replaced while it is bound.
[[noreturn]] void RaiseDerivedResultChanged() {
  throw rtl::Exception(
      "The result of a derived table cannot be computed again without preparing the query again");
}

// The builder's output columns write into table's fields: a table leaving the query leaves
// the builder first.
void DetachRowBuilder(TkrSqlRowBuilder* builder, const TkrSqlTableProxy* table) {
  if (!builder || builder->Target != table) return;
  builder->ClearOutputColumns();
  builder->Target = nullptr;
}

}  // namespace

// ---- Result life ---------------------------------------------------------------------------

TkrSqlOrderByScope& TkrSqlSELECT::OrderByScope() {
  if (!orderByScope_) orderByScope_ = std::make_unique<TkrSqlOrderByScope>();
  return *orderByScope_;
}

void TkrSqlSELECT::FreeResultProxy(TkrSqlTableProxy* result) {
  if (!result || result->Owner() != this) return;
  DetachRowBuilder(rowBuilder_, result);
  result->SetOwner(nullptr);
  result->Free();
}

void TkrSqlSELECT::DropResult() {
  TkrSqlTableProxy* result = resultTable_;
  resultTable_ = nullptr;
  resultFilled_ = false;
  FreeResultProxy(result);
}

void TkrSqlSELECT::FreeExecution() {
  DropResult();
  FreeSpareResult();
  if (rowBuilder_) {
    rowBuilder_->Free();
    rowBuilder_ = nullptr;
  }
}

TkrSqlTableProxy* TkrSqlSELECT::TakeSpareResult() {
  if (!spareResult_) return nullptr;
  auto* cursor = static_cast<TkrServerTableCursor*>(spareResult_->GetCursor());
  if (!SoleCursorOfTable(cursor)) {
    // The caller still reads the last result: it goes with the caller's cursor.
    FreeSpareResult();
    return nullptr;
  }
  TkrSqlTableProxy* table = spareResult_;
  spareResult_ = nullptr;
  return table;
}

TkrAbstractCursor* TkrSqlSELECT::KeepSpareResult(TkrSqlTableProxy* result) {
  FreeSpareResult();
  // Only a plain temporary table of this query's own: an indexed one would keep its index.
  // And one of a row at most: an emptied table gives the places of its rows to the next fill
  // in an order of its own, which would change the order of the rows read back.
  if (!result->IsPrivate() || result->Owner() != this || result->IndexCount() != 0) return nullptr;
  const uint32_t rows = result->FilledRowCount();
  if (rows > 1) return nullptr;
  auto* cursor = rtl::ObjectAs<TkrServerTableCursor>(result->GetCursor());
  if (!cursor || cursor->RootTable()->StorageKind != krStorageTemporary) return nullptr;
  TkrAbstractCursor* clone = nullptr;
  if (cursor->InternalCursorClone(cursor->OpenMode(), clone, true) != 0 || !clone) return nullptr;
  // The proxy keeps its own cursor (and with it its fields); the caller reads the clone.
  if (resultTable_ == result) resultTable_ = nullptr;
  result->SetKeepCursor(false);
  // Any write to it from here on moves the stamp the count is noted at.
  result->NoteRowCount(rows);
  spareResult_ = result;
  return clone;
}

void TkrSqlSELECT::FreeSpareResult() {
  if (!spareResult_) return;
  TkrSqlTableProxy* result = spareResult_;
  spareResult_ = nullptr;
  FreeResultProxy(result);
}

void TkrSqlSELECT::ParamsChanged() {
  TkrSqlColumnListOwner::ParamsChanged();
  // The result of a derived table stays, to be filled again at its next use: the enclosing
  // query has bound its columns to the table's fields.
  if (ReadAsDerivedTable())
    resultStale_ = true;
  else
    DropResult();
}

bool TkrSqlSELECT::ReadAsDerivedTable() {
  if (derivedTable_ < 0) derivedTable_ = IsReadAsDerivedTable(*this) ? 1 : 0;
  return derivedTable_ != 0;
}

bool TkrSqlSELECT::MustRecompute(TkrSqlContext& context) {
  // A check's context reads the tables as they are at each record it is asked about.
  return isCorrelated_ || context.reEvaluate || UsesVariables(context);
}

TkrSqlTableProxy* TkrSqlSELECT::OpenResult(TkrSqlContext& context, bool live) {
  if (HasIntoTarget()) throw rtl::Exception("\"INTO\" cannot be used in this context");
  EnsureResult(context, live, false);
  return resultTable_;
}

void TkrSqlSELECT::EnsureResult(TkrSqlContext& context, bool fill, bool fewRows) {
  if (!isBound_) Prepare(fill ? 0 : 1, context);
  if (resultTable_ && !resultStale_ && !MustRecompute(context) && (resultFilled_ || !fill)) return;
  if (resultTable_) RefreshSources(context);
  Recompute(context, fill, fewRows);
}

void TkrSqlSELECT::Refresh(TkrSqlContext& context) {
  if (!resultTable_ || resultTable_->Owner() != this)
    rtl::AssertFailed("krsqlSelectExec", "a refresh without a result of its own", __LINE__);
  Recompute(context, true, false);
}

void TkrSqlSELECT::Recompute(TkrSqlContext& context, bool fill, bool fewRows) {
  // The kept table is offered for reuse; the computation frees it when it does not fit.
  TkrSqlTableProxy* kept = resultTable_;
  resultTable_ = nullptr;
  resultFilled_ = false;
  int32_t rowsRead = 0;
  // A derived table's kept table outlives a failure (the computation leaves it whole).
  const bool keepOnFailure = kept && kept->Owner() == this && ReadAsDerivedTable();
  try {
    resultTable_ = ComputeResult(context, fill, rowsRead, kept, fewRows);
  } catch (...) {
    if (keepOnFailure) {
      resultTable_ = kept;
      resultStale_ = true;
    }
    throw;
  }
  resultFilled_ = fill;
  resultStale_ = false;
}

void TkrSqlSELECT::RefreshSources(TkrSqlContext& context) {
  TkrInternalTableRefList& internals = InternalTableRefs();
  for (int i = 0; i < internals.Count(); ++i) {
    TkrInternalTableRef* internal = internals.GetItem(i);
    if (internal->Refresh) internal->Refresh(internal->RefreshObject, context);
  }
}

TkrSqlTableProxy* TkrSqlSELECT::ComputeResult(TkrSqlContext& context, bool fill, int32_t& rowsRead,
                                              TkrSqlTableProxy* reuse, bool fewRows) {
  BeginUse();
  try {
    if (!isBound_) Prepare(0, context);
    const bool grouped = groupByList_ || hasAggregates_ || havingCondition_;
    TkrSqlTableProxy* result;
    if (grouped && reuse && reuse->Owner() == this && ReadAsDerivedTable()) {
      // The grouped result is made anew (with the same columns); the kept table, which the
      // enclosing query is bound to, takes over its cursor.
      TkrSqlTableProxy* fresh = groupByList_ ? ComputeGrouped(context, fill, rowsRead, nullptr)
                                             : ComputeAggregates(context, fill, rowsRead, nullptr);
      if (fresh->FieldCount() != reuse->FieldCount()) {
        FreeResultProxy(fresh);
        RaiseDerivedResultChanged();
      }
      DetachRowBuilder(rowBuilder_, fresh);
      fresh->SetOwner(nullptr);
      reuse->TakeOverCursor(fresh);
      result = reuse;
    } else if (groupByList_)
      result = ComputeGrouped(context, fill, rowsRead, reuse);
    else if (hasAggregates_ || havingCondition_)
      result = ComputeAggregates(context, fill, rowsRead, reuse);
    else
      result = PlainExecution(context, fill, rowsRead, reuse, fewRows);
    EndUse();
    return result;
  } catch (...) {
    EndUse();
    throw;
  }
}

// ---- Plain execution -----------------------------------------------------------------------

TkrSqlTableProxy* TkrSqlSELECT::PlainExecution(TkrSqlContext& context, bool fill, int32_t& rowsRead,
                                               TkrSqlTableProxy* reuse, bool fewRows) {
  if (Parent() && Parent()->Is<TkrSqlCPExists>()) fewRows = true;
  if (!selectionList_ || selectionList_->Count() == 0)
    throw rtl::Exception("Query has no result columns.");
  // A statement's query asked for a live result hands out a cursor on its table when it can.
  if (liveRequested_ && fill) {
    TkrSqlTableProxy* live = nullptr;
    if (TryLiveResult(context, live)) {
      FreeResultProxy(reuse);
      if (TkrSqlBlock* block = krSqlBlockOf(this)) block->LogLine("Result is live");
      return live;
    }
  }
  // A kept table serves again when its layout still fits the result columns. Its rows of
  // the run before go in the transaction that fills it again (one transaction, not two),
  // else before anything else reads or writes it.
  TkrSqlTableProxy* result = nullptr;
  bool stale = false;
  if (reuse) {
    bool fits =
        reuse->IsPrivate() && reuse->Owner() == this && reuse->FieldCount() == Columns().Count();
    for (int i = 0; fits && i < Columns().Count(); ++i) {
      TkrSqlSimpleExpression* expression = krSqlResultColumnExpression(Columns().GetItem(i));
      fits = expression && expression->GetDataType(context) == reuse->GetField(i)->DataType();
    }
    if (fits) {
      stale = true;
      result = reuse;
    } else if (reuse->Owner() == this && ReadAsDerivedTable()) {
      RaiseDerivedResultChanged();
    } else {
      FreeResultProxy(reuse);
    }
  }
  liveRequested_ = false;
  const bool newTable = result == nullptr;
  if (newTable) {
    AddHiddenOrderColumns(context);
    result = CreateResultTable(context);
  }
  OrderByScope().AssignNames(
      Columns().Count(), [this](int i) { return Columns().GetItem(i)->GetName(); },
      [this](int i, const std::string& held) { return Columns().GetItem(i)->NameIs(held); });
  try {
    if (!fill || WhereExcludesEveryRow(context)) {
      if (stale) result->EmptyTable();
      return result;
    }
    resultSorted_ = false;
    if (distinct_ || sortedKeySource_)
      if (TkrSqlBlock* block = krSqlBlockOf(this)) block->LogVerbose("*** Distinct query");
    bool removeDuplicates = (distinct_ || sortedKeySource_) && NeedsDuplicateRemoval();
    bool limitedByBuilder = false;
    const bool byIndex = removeDuplicates && distinct_ && !sortedKeySource_;
    if (byIndex && std::exchange(stale, false)) result->EmptyTable();
    if (byIndex && DistinctByIndex(context, result, fewRows, rowsRead)) {
      removeDuplicates = false;
    } else {
      emptyBeforeFill_ = stale ? result : nullptr;
      BuildRows(context, result, newTable, fewRows, removeDuplicates, rowsRead);
      if (std::exchange(emptyBeforeFill_, nullptr)) result->EmptyTable();
      limitedByBuilder = rowBuilder_->RowLimit >= 0;
    }
    if (removeDuplicates) {
      TkrSqlTableProxy* distinct =
          result->CopyDistinct(&context, this, false, false, DirectiveB(), true);
      result->TakeOverCursor(distinct);
      resultSorted_ = false;
    }
    // The rows an IN list or a MATCH predicate looks values up in are indexed on every column.
    const TkrSqlNode* parent = Parent();
    if (parent && ((parent->Is<TkrSqlInSub>() && !sortedKeySource_) || parent->Is<TkrSqlCPMatch>()))
      result->TakeOverCursor(result->CreateSortedCopy(this));
    else
      OrderResult(context, result);
    ApplyTop(result, limitedByBuilder);
    NumberSystemRows(result);
  } catch (...) {
    emptyBeforeFill_ = nullptr;
    if (result != reuse || !ReadAsDerivedTable()) FreeResultProxy(result);
    throw;
  }
  return result;
}

bool TkrSqlSELECT::WhereExcludesEveryRow(TkrSqlContext& context) {
  return whereCondition_ && whereCondition_->IsConstant(context) &&
         whereCondition_->EvaluateTruth(context) != TkrSqlTruth::True;
}

void TkrSqlSELECT::AddHiddenOrderColumns(TkrSqlContext& context) {
  auto* order = static_cast<TkrSqlOrderList*>(orderByList_.get());
  if (!order) return;
  // Hidden columns of an earlier computation go with the column list.
  Columns().Clear();
  for (int i = 0; selectionList_ && i < selectionList_->Count(); ++i)
    selectionList_->GetSelection(i)->DefineColumn(Columns());
  bool added = false;
  for (int i = 0; i < order->Count(); ++i) {
    TkrSqlOrderColumn* column = order->GetOrderItem(i)->Column();
    if (!column || OrderColumnPresent(*column)) continue;
    const std::string table = krSqlUnquoted(column->TableName());
    const std::string field = krSqlUnquoted(column->FieldName());
    auto expression = krSqlColumnExpression(this, table, field);
    static_cast<TkrSqlFacColumn*>(expression->SingleFactor())->FieldRef()->SetColumnOnly(true);
    // Resolving now reports a name that no table of the query has.
    expression->GetDataType(context);
    Columns().AddHidden(table.empty() ? field : table + "." + field, expression.release());
    added = true;
  }
  if (added && distinct_)
    throw rtl::Exception(
        "For DISTINCT queries, ORDER BY can list only items present in the selection list");
}

bool TkrSqlSELECT::OrderColumnPresent(const TkrSqlOrderColumn& column) {
  const std::string table = krSqlUnquoted(column.TableName());
  const std::string field = krSqlUnquoted(column.FieldName());
  const std::string qualified = table.empty() ? field : table + "." + field;
  for (int i = 0; i < Columns().Count(); ++i) {
    const TkrColumn* c = Columns().GetItem(i);
    const std::string name = c->GetName();
    if (rtl::SameText(name, qualified)) return true;
    if (table.empty()) {
      if (EndsWithQualified(name, field)) return true;
      continue;
    }
    // T.F: a result column that reads F of T, or that T's table offers under the name F.
    TkrSqlFieldRef* ref = krSqlPlainColumnRef(krSqlResultColumnExpression(c));
    if (ref && rtl::SameText(ref->FieldName(), field) &&
        (rtl::SameText(ref->TableName(), table) ||
         (ref->TableName().empty() && SourceIndex(table) >= 0 &&
          SourceTable(table)->FieldByName(field))))
      return true;
  }
  return false;
}

TkrSqlTableProxy* TkrSqlSELECT::CreateResultTable(TkrSqlContext& context, bool widenIntegers) {
  TkrSqlFieldDefList defs;
  for (int i = 0; i < Columns().Count(); ++i) {
    const TkrColumn* column = Columns().GetItem(i);
    TkrSqlSimpleExpression* expression = krSqlResultColumnExpression(column);
    if (!expression) RaiseNotImplemented(" a result column without its expression");
    const TkrSqlSimpleExpression* value = krSqlSelectionValue(expression);
    if (value && value->IsNullLiteral())
      throw rtl::Exception("NULL must be cast to a specific type in this context");
    TkrFieldType type = expression->GetDataType(context);
    int32_t units = expression->GetUnits(context);
    // An interval has no value of its own and no stored form: selected as it is, it reads as
    // text (empty for an interval literal).
    if (type == krtInterval) {
      type = krtNullString;
      units = 0;
    }
    if (widenIntegers && (krSqlIsIntegerType(type) || type == krtRecRev)) {
      type = krtInt64;
      units = 8;
    }
    TkrSqlFieldDef& def =
        defs.Add(column->GetName(), "", type, units, expression->GetDecimals(context), 1, 1, false,
                 0, rtl::Variant(), column->Hidden(), expression->GetLocale(context));
    def.Expression = expression;
  }
  TkrSqlDatabaseProxy* database = Database();
  if (!database) RaiseStatementError("a query needs a database");
  return database->CreateTempTable(this, defs);
}

bool TkrSqlSELECT::NeedsDuplicateRemoval() {
  // One base table whose unfiltered unique index has every key column among the selected
  // fields gives distinct rows as they are.
  TkrInternalTableRefList& internals = InternalTableRefs();
  if (internals.Count() != 1 || !internals.GetItem(0)->TableRef) return true;
  TkrSqlTableProxy* table = internals.GetItem(0)->Proxy();
  if (!table || table->IsPrivate()) return true;
  std::vector<std::string> selected;
  for (int i = 0; i < Columns().Count(); ++i) {
    TkrSqlFieldRef* ref = krSqlPlainColumnRef(krSqlResultColumnExpression(Columns().GetItem(i)));
    if (!ref) return true;
    selected.push_back(ref->FieldName());
  }
  for (int32_t n = 0; n < table->IndexCount(); ++n) {
    const TkrSqlIndexInfo info = krSqlIndexInfoByNumber(table, n);
    // Kind 0: no equal keys at all; 1: equal keys only with a Null in them.
    if (info.Filtered || info.SegmentCount == 0 ||
        !(info.Kind == 0 || (info.Kind == 1 && acceptNullIgnoringKeys_)))
      continue;
    bool covered = true;
    for (int32_t s = 0; covered && s < info.SegmentCount; ++s)
      covered = std::any_of(selected.begin(), selected.end(), [&](const std::string& f) {
        return rtl::SameText(f, table->GetField(info.Segments[size_t(s)].FieldNumber)->Name());
      });
    if (covered) return false;
  }
  return true;
}

void TkrSqlSELECT::BuildRows(TkrSqlContext& context, TkrSqlTableProxy* result, bool newTable,
                             bool fewRows, bool removeDuplicates, int32_t& rowsRead) {
  const bool created = rowBuilder_ == nullptr;
  TkrSqlRowBuilder& builder = EnsureRowBuilder(context);
  if (created || newTable || builder.Target != result) {
    builder.ClearOutputColumns();
    for (int i = 0; i < Columns().Count(); ++i) {
      TkrSqlSimpleExpression* expression = krSqlResultColumnExpression(Columns().GetItem(i));
      if (TkrSqlFieldProxy* field = krSqlBoundField(context, expression))
        builder.AddCopyColumn(field, result->GetField(i));
      else
        builder.AddOutputColumn(expression, result->GetField(i));
    }
  }
  builder.Target = result;
  builder.HasOrderBy = orderByList_ && static_cast<TkrSqlOrderList*>(orderByList_.get())->Count();
  // Rows that must still lose their duplicates cannot be counted off while they are made.
  builder.RowOffset = 0;
  if (fewRows)
    builder.RowLimit = 2;
  else if (topCount_ < 0 || topPercent_ || removeDuplicates)
    builder.RowLimit = -1;
  else {
    builder.RowLimit = topCount_;
    builder.RowOffset = topStart_ > 0 ? topStart_ - 1 : 0;
  }
  builder.OrderScope = &OrderByScope();
  if (builder.HasOrderBy && !distinct_)
    builder.SetOrderDescriptor(
        MakeOrderByIndex(&context, result->GetCursor()->GetTableDescriptor()));
  else
    builder.SetOrderDescriptor(nullptr);
  RefreshSources(context);
  builder.ContainsPredicate =
      krSqlContainsPredicateOfQuery(whereCondition_.get(), builder.Ranges().Count());
  WriteBuiltRows(context, result, rowsRead);
  resultSorted_ = builder.HasOrderBy && builder.OutputOrder == 2;
}

void TkrSqlSELECT::WriteBuiltRows(TkrSqlContext& context, TkrSqlTableProxy* target,
                                  int32_t& rowsRead) {
  TkrSqlTableProxy* const stale = std::exchange(emptyBeforeFill_, nullptr);
  if (stale && (streamSink_ || stale != target)) stale->EmptyTable();
  if (streamSink_) {
    rowBuilder_->BuildRows(context, DirectiveI(), TkrSqlBuilderRowCallback{this, &StreamedRow},
                           krSqlOuterJoinNone, nullptr, rowsRead);
    return;
  }
  // The fill's state behind one pointer, which the function holds without a heap block.
  struct TFill {
    TkrSqlSELECT* Select;
    TkrSqlContext& Context;
    int32_t& RowsRead;
  } fill{this, context, rowsRead};
  krSqlFillResult(
      Database(), target,
      [f = &fill] {
        f->Select->rowBuilder_->BuildRows(f->Context, f->Select->DirectiveI(),
                                          TkrSqlBuilderRowCallback{}, krSqlOuterJoinNone, nullptr,
                                          f->RowsRead);
      },
      stale == target);
}

TkrSqlRowBuilder& TkrSqlSELECT::EnsureRowBuilder(TkrSqlContext& context) {
  if (!rowBuilder_) {
    TkrInternalTableRefList& internals = InternalTableRefs();
    rowBuilder_ =
        rtl::Create<TkrSqlRowBuilder>(&context, this, nullptr, Database(), krSqlBlockOf(this),
                                      whereCondition_.get(), DirectiveB(), IsSubqueryOperand());
    for (int i = 0; i < internals.Count(); ++i)
      rowBuilder_->AddTable(internals.GetItem(i)->Proxy());
  }
  return *rowBuilder_;
}

// ---- Ordering ------------------------------------------------------------------------------

void TkrSqlSELECT::OrderResult(TkrSqlContext& context, TkrSqlTableProxy* result) {
  auto* order = static_cast<TkrSqlOrderList*>(orderByList_.get());
  if (!order || order->Count() == 0 || resultSorted_) return;
  if (TkrSqlBlock* block = krSqlBlockOf(this)) {
    block->LogLine("*** WARNING - no fitting index for row ordering found! ***");
    block->LogLine("Applying manual ordering");
  }
  if (const int32_t rc = result->AddBuiltIndex(&context, &TkrSqlSELECT::OrderByIndexBuilder, this,
                                               nullptr, this, true, false))
    throw EkrSqlException(rc);
  resultSorted_ = true;
}

TkrIndexDescriptor* TkrSqlSELECT::OrderByIndexBuilder(void* builderOwner, TkrSqlContext* context,
                                                      TkrBaseTableDescriptor* table, bool, bool,
                                                      bool, void*, TkrSqlNode*) {
  return static_cast<TkrSqlSELECT*>(builderOwner)->MakeOrderByIndex(context, table);
}

TkrIndexDescriptor* TkrSqlSELECT::MakeOrderByIndex(TkrSqlContext*, TkrBaseTableDescriptor* table) {
  auto* order = static_cast<TkrSqlOrderList*>(orderByList_.get());
  rtl::Owned<TkrIndexDescriptor> index(
      TkrIndexDescriptor::CreateNumbered(0, nullptr, 0, "OrderByIndex"));
  auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  const TkrFieldsDescriptor* fields = table->FieldsDescriptor();
  for (int i = 0; order && i < order->Count(); ++i) {
    TkrSqlOrderItem* item = order->GetOrderItem(i);
    const int32_t number = ResultFieldOf(*item, *fields);
    const TkrFieldType type = fields->Field(number)->fdType();
    TkrKeyFieldDescriptor* segment;
    if (krSqlIsTextFieldType(type)) {
      const int32_t locale = item->GetLocale();
      if (locale != 0) {
        segment = key->AddKeyField(number, TkrExtTextKeyFieldDescriptor::StaticClassInfo());
        segment->AddLocaleDescriptor()->SetLocale(locale);
      } else {
        segment = key->AddKeyField(number, TkrTextKeyFieldDescriptor::StaticClassInfo());
      }
      static_cast<TkrTextKeyFieldDescriptor*>(segment)->SetIgnoreCase(item->IgnoreCase());
    } else {
      segment = key->AddKeyField(number);
    }
    segment->SetAscending(!item->Descending());
    segment->SetNullBehaviour(item->NullOrder());
  }
  return index.release();
}

int32_t TkrSqlSELECT::ResultFieldOf(TkrSqlOrderItem& item, const TkrFieldsDescriptor& fields) {
  const int32_t count = fields.FieldCount();
  TkrSqlOrderColumn* column = item.Column();
  if (!column) {
    const int32_t n = item.ColumnNumber();
    if (n < 1 || n > Columns().Count())
      throw rtl::Exception("Column index in ORDER BY out of range: " + std::to_string(n));
    return n - 1;
  }
  const std::string table = krSqlUnquoted(column->TableName());
  const std::string field = krSqlUnquoted(column->FieldName());
  const std::string wanted = table.empty() ? field : table + "." + field;
  auto fieldNamed = [&](const std::string& name) {
    for (int32_t f = 0; f < count; ++f)
      if (rtl::SameText(fields.Field(f)->fdName(), name)) return f;
    return int32_t(-1);
  };
  int32_t found = fieldNamed(wanted);
  if (found < 0 && !table.empty()) {
    if (!NamesSource(table))
      RaiseUnknownQualifiedColumn(table, field + column->FieldPositionText());
    // A plain column reference written that way, or reaching the same table.
    for (int i = 0; found < 0 && i < Columns().Count(); ++i) {
      TkrSqlFieldRef* ref = krSqlPlainColumnRef(krSqlResultColumnExpression(Columns().GetItem(i)));
      if (ref && rtl::SameText(ref->FieldName(), field) &&
          (rtl::SameText(ref->TableName(), table) ||
           (ref->TableName().empty() && SourceTable(table) &&
            SourceTable(table)->FieldByName(field))))
        found = fieldNamed(Columns().GetItem(i)->GetName());
    }
  }
  if (found < 0 && table.empty()) {
    // A column named by its table and this field, when only one is.
    for (int32_t f = 0; f < count; ++f) {
      if (!rtl::SameText(AfterPeriod(fields.Field(f)->fdName()), field)) continue;
      if (found >= 0)
        throw rtl::Exception("Ambiguous unqualified column reference: \"" + field + "\"");
      found = f;
    }
  }
  if (found < 0 && !table.empty()) found = fieldNamed(field);
  if (found < 0) RaiseUnknownColumn(wanted + column->FieldPositionText());
  if (found >= count)
    throw rtl::Exception("Can't resolve order column '" + wanted + "' at " +
                         column->FieldPositionText());
  return found;
}

// ---- TOP and numbering -----------------------------------------------------------------------

void TkrSqlSELECT::ApplyTop(TkrSqlTableProxy* result, bool limitedByBuilder) {
  if (topCount_ < 0) return;
  const int64_t rows = result->RecordCount();
  const int64_t count = topPercent_ ? rows * topCount_ / 100 : topCount_;
  // START counts in the result's final order: rows the builder counted off in that order are
  // gone already, any others go here.
  const int64_t skip = limitedByBuilder || topStart_ <= 1 ? 0 : topStart_ - 1;
  if (skip == 0 && count >= rows) return;
  TkrSqlTableProxy* top = result->CopyTop(this, count, skip, DirectiveB());
  result->TakeOverCursor(top);
}

void TkrSqlSELECT::NumberSystemRows(TkrSqlTableProxy* result) {
  if (Columns().Count() == 0 || !IsSystemRowCall(krSqlResultColumnExpression(Columns().GetItem(0))))
    return;
  TkrSqlFieldProxy* field = result->GetField(0);
  int64_t number = 0;
  for (bool more = result->First(); more; more = result->Next()) {
    field->SetValue(rtl::Variant(++number), false, true);
    if (const int32_t rc = result->ModifyRecord()) throw EkrSqlException(rc);
  }
}

// ---- Statement execution -------------------------------------------------------------------

int32_t TkrSqlSELECT::Execute(TkrSqlContext& context, uint8_t& liveResult,
                              TkrAbstractCursor*& cursor, int32_t& rowsRead, int32_t&) {
  liveRequested_ = liveResult != 0;
  DropResult();
  MarkNestedResultsStale();
  TkrSqlTableProxy* result = ComputeResult(context, true, rowsRead, TakeSpareResult(), false);
  resultTable_ = result;
  resultFilled_ = true;
  if (cursor) {
    cursor->Free();
    cursor = nullptr;
  }
  liveResult = liveRequested_ ? 1 : 0;
  result->SetKeepCursor(true);
  // A live result with a column mapping hands out the mapping cursor (which owns the table's).
  cursor = result->MappingCursor() ? result->MappingCursor() : result->GetCursor();
  if (HasIntoTarget()) {
    if (StoreInto(context)) cursor = nullptr;
  } else if (!liveResult) {
    if (TkrAbstractCursor* handed = KeepSpareResult(result)) cursor = handed;
  }
  DropResult();
  return 0;
}

bool TkrSqlSELECT::StoreInto(TkrSqlContext&) {
  const std::string name = IntoTableName();
  const std::string database = IntoDatabaseName();
  TkrSqlTableProxy* result = resultTable_;
  // A "#" result followed by another query of the script: the result itself becomes that
  // temporary table for the queries after it.
  bool laterQuery = false;
  auto* statement = dynamic_cast<TkrSqlRootNode*>(Owner());
  TkrSqlBlock* block = krSqlBlockOf(this);
  if (block && statement && statement->Parent() == block) {
    bool after = false;
    for (int i = 0; i < block->StatementCount(); ++i) {
      TkrSqlRootNode* s = block->Statement(i);
      if (s == statement)
        after = true;
      else if (after && s->Is<TkrSqlTableExp>())
        laterQuery = true;
    }
  }
  if (name.size() > 1 && database.empty() && name[0] == '#' && name[1] != '#' && laterQuery &&
      result->Owner() == this) {
    TkrSqlDatabaseProxy* proxy = Database();
    proxy->RegisterTempTable(name, result->GetCursor());
    return true;
  }
  result->CopyTableTo(database, name, true, nullptr, true);
  return false;
}

}  // namespace kr
