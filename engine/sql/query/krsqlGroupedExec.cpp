// Grouped and aggregate execution of a SELECT block. Without GROUP BY the aggregates run over
// every row the row builder produces and one row is written (COUNT(*) of a whole table comes
// from its record count). With GROUP BY the builder writes each source row's grouping values
// and aggregate arguments into a temporary grouping table; that table is sorted on the
// grouping columns and read group by group, the query's column references reading the
// grouping table meanwhile.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableIndices.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlAggregate.h"
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlContains.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlGroupBy.h"
#include "engine/sql/query/krsqlIndexIteration.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlQueryHelpers.h"
#include "engine/sql/query/krsqlRowBuilder.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// A column name of the grouping table made from Text (a column's full name or an aggregate's
// text) and Suffix, numbered "_2", "_3" ... before the suffix when the list already holds it.
std::string GroupingColumnName(const std::string& text, const std::string& suffix,
                               const TkrSqlFieldDefList& defs) {
  return krSqlMadeColumnName(text, suffix, "_", defs);
}

// The nodes of class T in the node's tree, nested queries included or not.
template <class T>
void CollectNodes(TkrSqlNode* node, std::vector<T*>& found, bool includeSubqueries) {
  if (!node) return;
  node->ForEachNode(
      [](void* userData, TkrSqlNode* n, void*) {
        if (auto* wanted = dynamic_cast<T*>(n))
          static_cast<std::vector<T*>*>(userData)->push_back(wanted);
      },
      &found, nullptr, includeSubqueries);
}

// The nodes of class T in the query's result columns and HAVING (with those of the queries
// nested there when asked).
template <class T>
std::vector<T*> CollectQueryNodes(TkrSqlSELECT& query, bool includeSubqueries = false) {
  std::vector<T*> found;
  for (int i = 0; i < query.Columns().Count(); ++i)
    CollectNodes(krSqlResultColumnExpression(query.Columns().GetItem(i)), found, includeSubqueries);
  CollectNodes(query.HavingCondition(), found, includeSubqueries);
  return found;
}

// The query a node belongs to.
TkrSqlSELECT* OwningQuery(TkrSqlNode* node) {
  for (TkrSqlNode* n = node ? node->Parent() : nullptr; n; n = n->Parent())
    if (auto* query = dynamic_cast<TkrSqlSELECT*>(n)) return query;
  return nullptr;
}

// The row builder's callback of an aggregate query: every aggregate takes the row. A single
// MIN or MAX read in its field's order needs one row with a value: a Null does not count
// toward the row limit.
struct TAccumulation {
  TkrSqlContext* context;
  std::vector<TkrSqlAggregate*>* aggregates;
  TkrSqlRowBuilder* builder = nullptr;
  TkrSqlFieldProxy* orderedField = nullptr;
};

bool AccumulateRow(void*, void* argument) {
  auto* accumulation = static_cast<TAccumulation*>(argument);
  if (accumulation->orderedField && accumulation->orderedField->IsNull()) {
    ++accumulation->builder->RowOffset;
    return true;
  }
  for (TkrSqlAggregate* aggregate : *accumulation->aggregates)
    aggregate->Accumulate(*accumulation->context);
  return true;
}

// Counters go with the computation that prepared them, also when it fails.
struct TCounterRelease {
  std::vector<TkrSqlAggregate*>& aggregates;
  ~TCounterRelease() {
    for (TkrSqlAggregate* aggregate : aggregates) aggregate->ReleaseCounter();
  }
};

// Column references read the grouping table while the groups are written, and their own
// fields again afterwards, also when the computation fails.
struct TRebinding {
  std::vector<std::pair<TkrSqlFieldRef*, TkrSqlFieldProxy*>> previous;
  void Rebind(TkrSqlFieldRef* ref, TkrSqlFieldProxy* field) {
    previous.emplace_back(ref, ref->RebindField(field));
  }
  ~TRebinding() {
    for (auto it = previous.rbegin(); it != previous.rend(); ++it)
      it->first->RebindField(it->second);
  }
};

// The builder is to produce every row, in any order, for Target (null: the rows go to a
// callback).
void AskForEveryRow(TkrSqlRowBuilder& builder, TkrSqlTableProxy* target,
                    TkrSqlOrderByScope& scope) {
  builder.Target = target;
  builder.RowLimit = -1;
  builder.RowOffset = 0;
  builder.HasOrderBy = false;
  builder.OrderScope = &scope;
  builder.SetOrderDescriptor(nullptr);
  builder.ContainsPredicate =
      krSqlContainsPredicateOfQuery(builder.Condition(), builder.Ranges().Count());
}

bool IsCountStar(TkrSqlSimpleExpression* expression) {
  TkrSqlAggregate* aggregate = krSqlSoleAggregate(expression);
  return aggregate && aggregate->Kind() == krSqlAggCount && !aggregate->Argument();
}

// The aggregate's argument when it is a bare column of the query's own tables.
TkrSqlFieldProxy* ArgumentField(TkrSqlContext& context, TkrSqlAggregate* aggregate) {
  return aggregate->Argument() ? krSqlBoundField(context, aggregate->Argument()) : nullptr;
}

// Whether the builder read Table in an order that keeps each group together exactly as
// sorting the grouping table by the builder's order descriptor (the grouping key) would, and
// in that order: forwards through an unfiltered index led by the grouping fields, in grouping
// order, whose key fields hold whole values, place the Nulls as wanted and compare as the
// grouping key does (texts by the same collation and with regard to case). Grouping is the
// grouping table, whose columns lend the key their locale.
bool ReadInGroupingOrder(const TkrSqlRowBuilder& builder, TkrSqlTableProxy* table,
                         const std::vector<TkrSqlFieldProxy*>& fields, TkrSqlTableProxy* grouping) {
  // A backward walk would put the Nulls at the other end.
  if (builder.OutputOrder != 2 || builder.Backward || !builder.OrderDescriptor()) return false;
  const auto* key =
      dynamic_cast<const TkrCompKeyDescriptor*>(builder.OrderDescriptor()->KeyDescriptor());
  const int32_t number = table->ActiveIndexNumber();
  if (!key || number < 0 || key->GetKeyFieldCount() != int32_t(fields.size())) return false;
  const TkrSqlIndexInfo info = krSqlIndexInfoByNumber(table, number);
  if (info.Filtered || info.SegmentCount < key->GetKeyFieldCount()) return false;
  TkrBaseTableDescriptor* descriptor = table->GetCursor()->GetTableDescriptor();
  const TkrMainIndicesDescriptor* indices = descriptor ? descriptor->IndicesDescriptor() : nullptr;
  const TkrIndexDescriptor* index = indices ? indices->IndexDescriptorByName(info.Name) : nullptr;
  const auto* keys =
      index ? dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor()) : nullptr;
  const TkrFieldsDescriptor* groupingFields =
      grouping->GetCursor()->GetTableDescriptor()->FieldsDescriptor();
  if (!keys || keys->GetKeyFieldCount() < key->GetKeyFieldCount()) return false;
  for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
    // A key that keeps only the start of a value puts other values between equal ones.
    const TkrKeyFieldDescriptor* stored = keys->GetKeyField(k);
    const TkrFieldDescriptor* field = stored->GetField();
    if (!field || stored->GetKeyFieldLength() < field->fdLength()) return false;
    const TkrSqlIndexSegmentInfo want = krSqlKeyFieldInfo(key->GetKeyField(k));
    const TkrSqlIndexSegmentInfo& have = info.Segments[size_t(k)];
    if (have.FieldNumber != fields[size_t(k)]->FieldNumber() ||
        have.NullBehaviour != want.NullBehaviour || have.Ascending != want.Ascending)
      return false;
    if (!want.IsText) continue;
    const TkrLocaleDescriptor* wanted =
        want.Locale ? want.Locale : groupingFields->Field(k)->GetLocaleDescriptor();
    if (have.IgnoreCase != want.IgnoreCase ||
        krSqlCollationOf(stored->GetLocaleDescriptor()) != krSqlCollationOf(wanted))
      return false;
  }
  return true;
}

// The one table the query reads when every grouping column is a field of it and it has a
// cursor whose indices may give the grouping order; null otherwise.
TkrSqlTableProxy* SoleSourceTable(TkrSqlSELECT& query,
                                  const std::vector<TkrSqlFieldProxy*>& groupFields) {
  TkrInternalTableRefList& internals = query.InternalTableRefs();
  if (internals.Count() != 1) return nullptr;
  TkrSqlTableProxy* table = internals.GetItem(0)->Proxy();
  if (!table || !table->GetCursor()) return nullptr;
  for (TkrSqlFieldProxy* field : groupFields)
    if (!field || field->TableProxy() != table) return nullptr;
  return table;
}

// The field of a single MIN or MAX over the one table the query reads, when the field's
// values order as its index keys do; null otherwise.
TkrSqlFieldProxy* OrderedExtremeField(TkrSqlSELECT& query, TkrSqlContext& context,
                                      const std::vector<TkrSqlAggregate*>& aggregates) {
  if (aggregates.size() != 1 || query.InternalTableRefs().Count() != 1) return nullptr;
  TkrSqlAggregate* aggregate = aggregates[0];
  if (aggregate->Kind() != krSqlAggMin && aggregate->Kind() != krSqlAggMax) return nullptr;
  TkrSqlFieldProxy* field = ArgumentField(context, aggregate);
  TkrSqlTableProxy* table = query.InternalTableRefs().GetItem(0)->Proxy();
  if (!field || !table || field->TableProxy() != table || !table->GetCursor() ||
      !krSqlKeyOrdersValues(field->DataType()))
    return nullptr;
  return field;
}

// The order of one field, from its smallest value (Ascending) or its largest, as position 0 of
// the order scope.
TkrIndexDescriptor* SingleColumnIndex(bool ascending) {
  rtl::Owned<TkrIndexDescriptor> index(
      TkrIndexDescriptor::CreateNumbered(0, nullptr, 0, "singlecolumnindex"));
  auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  key->AddKeyField(0)->SetAscending(ascending);
  return index.release();
}

// The grouping table's description of the query.
struct TGrouping {
  TkrSqlSELECT* query = nullptr;
  TkrSqlGroupColumnList* columns = nullptr;
  std::vector<rtl::Owned<TkrSqlSimpleExpression>> expressions;  // one per grouping column
  std::vector<TkrSqlFieldProxy*> sourceFields;                  // the column each reads, or null
};

}  // namespace

// ---- Aggregate execution -----------------------------------------------------------------------

TkrSqlTableProxy* TkrSqlSELECT::CountFromRecordCount(TkrSqlContext& context, bool fill) {
  TkrInternalTableRefList& internals = InternalTableRefs();
  if (whereCondition_ || havingCondition_ || internals.Count() != 1 || !selectionList_ ||
      selectionList_->Count() != 1 || Columns().Count() != 1 ||
      !IsCountStar(krSqlResultColumnExpression(Columns().GetItem(0))))
    return nullptr;
  TkrInternalTableRef* internal = internals.GetItem(0);
  TkrSqlTableProxy* table = internal->Proxy();
  if (!table || !internal->TableRef || internal->TableExpression || internal->HoldsResult)
    return nullptr;
  TkrSqlFieldDefList defs;
  defs.Add(Columns().GetItem(0)->GetName(), "", krtInt64, 8, 0, 1, 1, false, 0, rtl::Variant(),
           false, nullptr);
  TkrSqlTableProxy* result = Database()->CreateTempTable(this, defs);
  if (!fill) return result;
  try {
    result->InitRecord();
    result->GetField(0)->SetValue(rtl::Variant(int64_t(table->RecordCount())), false, true);
    result->InsertRecord();
  } catch (...) {
    FreeResultProxy(result);
    throw;
  }
  (void)context;
  return result;
}

TkrSqlTableProxy* TkrSqlSELECT::ComputeAggregates(TkrSqlContext& context, bool fill,
                                                  int32_t& rowsRead, TkrSqlTableProxy* reuse) {
  liveRequested_ = false;
  FreeResultProxy(reuse);
  if (!selectionList_ || selectionList_->Count() == 0)
    throw rtl::Exception("Query has no result columns.");
  AddHiddenOrderColumns(context);
  if (TkrSqlTableProxy* counted = CountFromRecordCount(context, fill)) return counted;
  CheckGroupedColumns(context, false);
  std::vector<TkrSqlAggregate*> aggregates = CollectQueryNodes<TkrSqlAggregate>(*this);
  TCounterRelease release{aggregates};
  for (TkrSqlAggregate* aggregate : aggregates) {
    if (TkrSqlFieldProxy* field = ArgumentField(context, aggregate))
      aggregate->PrepareForField(context, field);
    else
      aggregate->PrepareForExpression(context);
    aggregate->ResetCounter();
  }
  // A result column computed from more than aggregates and literals holds integers as 64-bit
  // ones.
  bool aggregatesOnly = true;
  for (int i = 0; aggregatesOnly && i < Columns().Count(); ++i)
    aggregatesOnly = krSqlResultColumnExpression(Columns().GetItem(i))->IsAggregated(false);
  TkrSqlTableProxy* result = CreateResultTable(context, !aggregatesOnly);
  try {
    if (!fill) return result;
    const bool noRows = whereCondition_ && whereCondition_->IsConstant(context) &&
                        whereCondition_->EvaluateTruth(context) != TkrSqlTruth::True;
    if (!noRows && !ExtremeByIndex(context, aggregates, rowsRead)) {
      TkrSqlRowBuilder& builder = EnsureRowBuilder(context);
      builder.ClearOutputColumns();
      AskForEveryRow(builder, nullptr, OrderByScope());
      TAccumulation accumulation{&context, &aggregates};
      // A single MIN or MAX of a field of the one table read: the rows are asked for from the
      // field's smallest (largest) value on; where an index gives that order, the first row
      // with a value is the answer and the builder stops there. Otherwise every row comes.
      if (TkrSqlFieldProxy* field = OrderedExtremeField(*this, context, aggregates)) {
        TkrSqlOrderByScope& scope = OrderByScope();
        scope.Clear();
        scope.Add(builder.ExposedName(field->TableProxy(), field->FieldNumber()));
        builder.SetOrderDescriptor(SingleColumnIndex(aggregates[0]->Kind() == krSqlAggMin));
        builder.HasOrderBy = true;
        builder.RowLimit = 1;
        accumulation.builder = &builder;
        accumulation.orderedField = field;
      }
      RefreshSources(context);
      builder.BuildRows(context, DirectiveI(), TkrSqlBuilderRowCallback{this, &AccumulateRow},
                        krSqlOuterJoinNone, &accumulation, rowsRead);
      AskForEveryRow(builder, nullptr, OrderByScope());
    }
    WriteGroupRow(context, result);
    OrderResult(context, result);
  } catch (...) {
    FreeResultProxy(result);
    throw;
  }
  return result;
}

bool TkrSqlSELECT::ExtremeByIndex(TkrSqlContext& context,
                                  const std::vector<TkrSqlAggregate*>& aggregates,
                                  int32_t& rowsRead) {
  TkrInternalTableRefList& internals = InternalTableRefs();
  if (whereCondition_ || aggregates.empty() || internals.Count() != 1) return false;
  TkrInternalTableRef* internal = internals.GetItem(0);
  TkrSqlTableProxy* table = internal->Proxy();
  if (!table || !internal->TableRef || internal->TableExpression || internal->HoldsResult)
    return false;
  // Every aggregate a MIN or MAX of a field that leads an index, or none read this way.
  std::vector<std::pair<TkrSqlFieldProxy*, TkrSqlWalkIndex>> walks;
  for (TkrSqlAggregate* aggregate : aggregates) {
    TkrSqlFieldProxy* field = ArgumentField(context, aggregate);
    TkrSqlWalkIndex index;
    if (!field || field->TableProxy() != table ||
        !krSqlExtremeIndex(this, table, field, aggregate, index))
      return false;
    walks.emplace_back(field, std::move(index));
  }
  RefreshSources(context);
  for (size_t a = 0; a < aggregates.size(); ++a)
    krSqlReadExtreme(this, context, table, walks[a].first, aggregates[a], walks[a].second,
                     rowsRead);
  return true;
}

void TkrSqlSELECT::WriteGroupRow(TkrSqlContext& context, TkrSqlTableProxy* result) {
  if (havingCondition_ && havingCondition_->EvaluateTruth(context) != TkrSqlTruth::True) return;
  result->InitRecord();
  rtl::Variant value;
  for (int i = 0; i < Columns().Count(); ++i) {
    value.Clear();
    krSqlResultColumnExpression(Columns().GetItem(i))->GetValue(context, value);
    result->GetField(i)->SetValue(value, false, true);
  }
  if (const int32_t rc = result->InsertRecord(true)) throw EkrSqlException(rc);
}

// ---- Grouped execution ---------------------------------------------------------------------

TkrIndexDescriptor* TkrSqlSELECT::GroupByIndexBuilder(void* builderOwner, TkrSqlContext*,
                                                      TkrBaseTableDescriptor* table, bool, bool,
                                                      bool, void*, TkrSqlNode*) {
  auto* query = static_cast<TkrSqlSELECT*>(builderOwner);
  auto* groups = static_cast<TkrSqlGroupColumnList*>(query->groupByList_.get());
  rtl::Owned<TkrIndexDescriptor> index(
      TkrIndexDescriptor::CreateNumbered(0, nullptr, 0, "GroupByIndex"));
  auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  const TkrFieldsDescriptor* fields = table->FieldsDescriptor();
  for (int32_t i = 0; i < groups->Count(); ++i) {
    const TkrFieldType type = fields->Field(i)->fdType();
    TkrKeyFieldDescriptor* segment;
    if (krSqlIsTextFieldType(type)) {
      const TkrSqlGroupColumn* column = groups->GetColumn(i);
      if (const int32_t locale = column->GetLocale()) {
        segment = key->AddKeyField(i, TkrExtTextKeyFieldDescriptor::StaticClassInfo());
        TkrLocaleDescriptor* descriptor = segment->AddLocaleDescriptor();
        descriptor->SetLocale(locale);
        if (column->CompareFlags())
          descriptor->SetCompareFlags(column->CompareFlags()->AsCompareFlags());
      } else {
        segment = key->AddKeyField(i, TkrTextKeyFieldDescriptor::StaticClassInfo());
      }
      static_cast<TkrTextKeyFieldDescriptor*>(segment)->SetIgnoreCase(false);
    } else {
      segment = key->AddKeyField(i);
    }
    segment->SetAscending(true);
  }
  return index.release();
}

TkrSqlTableProxy* TkrSqlSELECT::ComputeGrouped(TkrSqlContext& context, bool fill, int32_t& rowsRead,
                                               TkrSqlTableProxy* reuse) {
  krSqlLogLine(this, "Grouped query", false);
  liveRequested_ = false;
  FreeResultProxy(reuse);
  if (!selectionList_ || selectionList_->Count() == 0)
    throw rtl::Exception("Query has no result columns.");
  AddHiddenOrderColumns(context);
  auto* groups = static_cast<TkrSqlGroupColumnList*>(groupByList_.get());
  std::vector<TkrSqlAggregate*> aggregates = CollectQueryNodes<TkrSqlAggregate>(*this);
  TCounterRelease release{aggregates};

  // The grouping columns: known tables and columns, each named once.
  TkrSqlFieldDefList defs;
  std::vector<TkrSqlFieldProxy*> groupSources;
  std::vector<rtl::Owned<TkrSqlSimpleExpression>> groupExpressions;
  std::vector<std::string> names;
  for (int i = 0; i < groups->Count(); ++i) {
    TkrSqlGroupColumn* column = groups->GetColumn(i);
    const std::string table = column->TableName();
    if (!table.empty() && !NamesSource(table))
      throw rtl::Exception("Grouping field \"" + rtl::Trim(rtl::WideToAnsi(column->GetSqlText())) +
                           "\" references a table that is not valid in this context.");
    std::string name;
    column->GetQualifiedName(context, name);
    for (const std::string& earlier : names)
      if (rtl::AnsiCompareText(earlier, name) == 0)
        throw rtl::Exception("Duplicate Group by item: " + name);
    names.push_back(name);
    auto expression = krSqlColumnExpression(this, table, column->FieldName());
    static_cast<TkrSqlFacColumn*>(expression->SingleFactor())->FieldRef()->SetColumnOnly(true);
    const TkrFieldType type = expression->GetDataType(context);
    TkrLocaleDescriptor* locale = expression->GetLocale(context);
    defs.Add(GroupingColumnName(name, "", defs), "", type, expression->GetUnits(context),
             expression->GetDecimals(context), 1, 1, false, 0, rtl::Variant(), false, locale);
    groupSources.push_back(krSqlBoundField(context, expression.get()));
    groupExpressions.push_back(std::move(expression));
  }
  for (size_t a = 0; a < aggregates.size(); ++a) {
    TkrSqlAggregate* aggregate = aggregates[a];
    TkrSqlSimpleExpression* argument = aggregate->Argument();
    const std::string name = GroupingColumnName(rtl::Trim(rtl::WideToAnsi(aggregate->GetSqlText())),
                                                "$" + std::to_string(a), defs);
    if (!argument) {
      defs.Add(name, "", krtDouble, 0, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
      continue;
    }
    const TkrFieldType type = argument->GetDataType(context);
    if (!aggregate->AcceptsArgumentType(type))
      throw rtl::Exception(std::string("The ") +
                           std::string(gkrSqlAggregateNames[aggregate->Kind()]) +
                           " aggregate function requires a numeric expression as its argument.");
    aggregate->GetDataType(context);
    defs.Add(name, "", type, argument->GetUnits(context), argument->GetDecimals(context), 1, 1,
             false, 0, rtl::Variant(), false, argument->GetLocale(context));
  }

  // Every column reference outside aggregates reads a grouping column.
  std::vector<std::pair<TkrSqlFieldRef*, int32_t>> groupRefs;
  for (TkrSqlFieldRef* ref : CollectQueryNodes<TkrSqlFieldRef>(*this)) {
    if (ref->IsInsideAggregate()) continue;
    ref->GetDataType(context);
    if (ref->Kind() != TkrSqlRefKind::Column || ref->IsOuterReference()) continue;
    TkrSqlFieldProxy* field = ref->GetField(context, false);
    int32_t found = -1;
    for (size_t g = 0; found < 0 && g < groupSources.size(); ++g)
      if (groupSources[g] && groupSources[g] == field) found = int32_t(g);
    if (found < 0)
      throw rtl::Exception("The column reference \"" +
                           rtl::Trim(rtl::WideToAnsi(ref->GetSqlText())) +
                           "\" must either appear in the grouping list or in an aggregate "
                           "expression");
    groupRefs.emplace_back(ref, found);
  }
  // A nested query's reference to a grouping column reads the group's value as well.
  for (TkrSqlSELECT* nested : CollectQueryNodes<TkrSqlSELECT>(*this, true))
    if (nested != this && !nested->IsBound()) nested->Prepare(0, context);
  for (TkrSqlFieldRef* ref : CollectQueryNodes<TkrSqlFieldRef>(*this, true)) {
    if (OwningQuery(ref) == this || !ref->IsOuterReference() ||
        ref->Kind() != TkrSqlRefKind::Column)
      continue;
    TkrSqlFieldProxy* field = ref->GetField(context, false);
    for (size_t g = 0; field && g < groupSources.size(); ++g)
      if (groupSources[g] == field) {
        groupRefs.emplace_back(ref, int32_t(g));
        break;
      }
  }

  TkrSqlTableProxy* result = CreateResultTable(context);
  TkrSqlTableProxy* grouping = nullptr;
  try {
    if (!fill) return result;
    if (whereCondition_ && whereCondition_->IsConstant(context) &&
        whereCondition_->EvaluateTruth(context) != TkrSqlTruth::True)
      return result;
    // Counts of the groups of one table can come from the keys of an index.
    resultSorted_ = false;
    if (!DistinctByIndex(context, result, false, rowsRead, &groupSources)) {
      krSqlLogLine(this, "Building sorted intermediate result", true);
      grouping = Database()->CreateTempTable(this, defs);
      grouping->SetDescription("grouping table for \"" + rtl::WideToAnsi(GetSqlText()) + "\"");
      // The source rows into the grouping table.
      TkrSqlRowBuilder& builder = EnsureRowBuilder(context);
      builder.ClearOutputColumns();
      const int32_t groupCount = groups->Count();
      for (int32_t g = 0; g < groupCount; ++g) {
        if (groupSources[size_t(g)])
          builder.AddCopyColumn(groupSources[size_t(g)], grouping->GetField(g));
        else
          builder.AddOutputColumn(groupExpressions[size_t(g)].get(), grouping->GetField(g));
      }
      for (size_t a = 0; a < aggregates.size(); ++a) {
        TkrSqlSimpleExpression* argument = aggregates[a]->Argument();
        if (!argument) continue;
        TkrSqlFieldProxy* target = grouping->GetField(groupCount + int32_t(a));
        if (TkrSqlFieldProxy* field = krSqlBoundField(context, argument))
          builder.AddCopyColumn(field, target);
        else
          builder.AddOutputColumn(argument, target);
      }
      AskForEveryRow(builder, grouping, OrderByScope());
      // One table read: its rows are asked for in grouping order, which an index of the table
      // may give; rows that come so need no sorting.
      TkrSqlTableProxy* source = SoleSourceTable(*this, groupSources);
      if (source && groupCount > 0) {
        TkrSqlOrderByScope& scope = OrderByScope();
        scope.Clear();
        for (TkrSqlFieldProxy* field : groupSources)
          scope.Add(builder.ExposedName(source, field->FieldNumber()));
        builder.SetOrderDescriptor(GroupByIndexBuilder(this, &context,
                                                       grouping->GetCursor()->GetTableDescriptor(),
                                                       false, false, false, nullptr, nullptr));
      }
      RefreshSources(context);
      WriteBuiltRows(context, grouping, rowsRead);
      const bool sorted = source && ReadInGroupingOrder(builder, source, groupSources, grouping);
      builder.SetOrderDescriptor(nullptr);
      builder.ClearOutputColumns();
      builder.Target = nullptr;
      if (sorted) {
        krSqlLogLine(this, "Intermediate result already sorted", true);
      } else if (groupCount > 0) {
        const int32_t rc = grouping->AddBuiltIndex(&context, &TkrSqlSELECT::GroupByIndexBuilder,
                                                   this, nullptr, this, true, false);
        if (rc == 12289)
          throw rtl::Exception("Not all columns specified in GROUP BY clause are sortable");
        if (rc) throw EkrSqlException(rc);
      }

      // The groups.
      krSqlLogLine(this, "Grouping result", true);
      for (size_t a = 0; a < aggregates.size(); ++a) {
        if (aggregates[a]->Argument())
          aggregates[a]->PrepareForField(context, grouping->GetField(groupCount + int32_t(a)));
        else
          aggregates[a]->PrepareForExpression(context);
        aggregates[a]->ResetCounter();
      }
      TRebinding rebinding;
      for (const auto& [ref, g] : groupRefs) rebinding.Rebind(ref, grouping->GetField(g));
      // Group boundaries compare as the grouping index orders: with the collation's locale.
      std::vector<uint32_t> localeIds, compareFlags;
      for (int32_t g = 0; g < groupCount; ++g) {
        TkrSqlGroupColumn* column = groups->GetColumn(g);
        localeIds.push_back(uint32_t(column->GetLocale()));
        compareFlags.push_back(column->CompareFlags() ? column->CompareFlags()->AsCompareFlags()
                                                      : 0);
      }
      std::vector<rtl::Variant> previous(static_cast<size_t>(groupCount));
      std::vector<rtl::Variant> current(static_cast<size_t>(groupCount));
      std::vector<uint8_t> image(size_t(grouping->RecordLength()));
      int64_t written = 0;
      int64_t rowsSeen = 0;
      auto writeGroup = [&] {
        // The group's last row is the current record while its row is written.
        uint8_t* own = grouping->ExchangeRecordBuffer(image.data());
        try {
          const int64_t before = result->RecordCount();
          WriteGroupRow(context, result);
          written += int64_t(result->RecordCount()) - before;
        } catch (...) {
          grouping->ExchangeRecordBuffer(own);
          throw;
        }
        grouping->ExchangeRecordBuffer(own);
        for (TkrSqlAggregate* aggregate : aggregates) aggregate->ResetCounter();
      };
      bool inGroup = false;
      for (bool more = grouping->First(); more; more = grouping->Next()) {
        if (++rowsSeen % 4096 == 0) krTimeoutCheck();
        for (int32_t g = 0; g < groupCount; ++g)
          grouping->GetField(g)->GetValue(nullptr, current[size_t(g)]);
        if (inGroup) {
          bool same = true;
          for (int32_t g = 0; same && g < groupCount; ++g)
            same = krSqlCompareVariantValuesNullsEqual(previous[size_t(g)], current[size_t(g)],
                                                       localeIds[size_t(g)],
                                                       compareFlags[size_t(g)]) == 1;
          if (!same) writeGroup();
        }
        inGroup = true;
        previous.swap(current);
        for (TkrSqlAggregate* aggregate : aggregates) aggregate->Accumulate(context);
        std::memcpy(image.data(), grouping->RecordBuffer(), image.size());
      }
      if (inGroup) writeGroup();
      krSqlLogLine(this, "Groups written: " + std::to_string(written), false);
      FreeResultProxy(grouping);
      grouping = nullptr;
    }
    // Rows of different groups may still be alike.
    if (distinct_) {
      krSqlLogLine(this, "*** Distinct query", true);
      result->TakeOverCursor(
          result->CopyDistinct(&context, this, false, false, DirectiveB(), true));
      resultSorted_ = false;
    }
    OrderResult(context, result);
    ApplyTop(result, false);
  } catch (...) {
    FreeResultProxy(grouping);
    FreeResultProxy(result);
    throw;
  }
  return result;
}

}  // namespace kr
