// Results computed while an index is walked: the distinct rows or the groups of one table
// meet their equal keys one after the other, so each run of equal keys gives one row (with
// the number of keys for a count); MIN and MAX are the first value from either end.
#include "engine/sql/query/krsqlIndexIteration.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableIndices.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlAggregate.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlQueryHelpers.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

int32_t AddCapped(int32_t rowsRead, int64_t more) {
  return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(std::max(rowsRead, 0)) + more,
                                                std::numeric_limits<int32_t>::max()));
}

// The walk that writes one result row per run of equal keys.
struct TKeyRunWalk {
  enum class TKind : uint8_t { Key, CountAll, CountKey };
  struct TColumn {
    TKind Kind = TKind::Key;
    size_t Key = 0;  // the key value it shows or counts
  };
  TkrSqlTableProxy* Result = nullptr;
  std::vector<TkrSqlFieldProxy*> Keys;
  std::vector<TColumn> Columns;  // per result column
  std::vector<rtl::Variant> Last;
  bool Counting = false;  // a row is written when its run ends
  bool Started = false;
  bool Done = false;
  int64_t RunLength = 0;
  int64_t Limit = -1;
  int64_t Written = 0;
  int64_t Read = 0;

  // The row of the run that Last holds; false when the limit is reached.
  bool WriteRun() {
    Result->InitRecord();
    for (size_t i = 0; i < Columns.size(); ++i) {
      const TColumn& column = Columns[i];
      rtl::Variant value;
      if (column.Kind == TKind::Key)
        value = Last[column.Key];
      else if (column.Kind == TKind::CountAll || !Last[column.Key].IsNull())
        value = rtl::Variant(RunLength);
      else
        value = rtl::Variant(int64_t(0));
      if (!value.IsNull()) Result->GetField(static_cast<int32_t>(i))->SetValue(value, false, false);
    }
    Result->InsertRecord();
    Done = Limit >= 0 && ++Written >= Limit;
    return !Done;
  }

  static bool Step(void* object, void*) {
    auto* walk = static_cast<TKeyRunWalk*>(object);
    if ((walk->Read++ & 1023) == 1023) krTimeoutCheck();
    bool same = walk->Started;
    std::vector<rtl::Variant>& last = walk->Last;
    for (size_t i = 0; i < walk->Keys.size(); ++i) {
      rtl::Variant value;
      walk->Keys[i]->GetValue(nullptr, value);
      if (same && !(value.IsNull() ? last[i].IsNull()
                                   : !last[i].IsNull() && rtl::VarSameValue(value, last[i]))) {
        same = false;
        // The run that ends is written with its own values before they are replaced.
        if (walk->Counting && !walk->WriteRun()) return false;
      }
      if (!same) last[i] = std::move(value);
    }
    if (same) {
      ++walk->RunLength;
      return true;
    }
    walk->Started = true;
    walk->RunLength = 1;
    return walk->Counting || walk->WriteRun();
  }

  void Finish() {
    if (Counting && Started && !Done) WriteRun();
  }
};

}  // namespace

bool krSqlKeyOrdersValues(TkrFieldType type) {
  return krSqlIsIntegerType(type) || krSqlIsDateTimeType(type) || type == krtBoolean ||
         type == krtSingle || type == krtDouble || type == krtCurrency || type == krtBCD;
}

TkrSqlAggregate* krSqlSoleAggregate(TkrSqlSimpleExpression* expression) {
  expression = krSqlSelectionValue(expression);
  auto* factor = expression ? dynamic_cast<TkrSqlFacAgg*>(expression->SingleFactor()) : nullptr;
  return factor && !factor->Negated() ? factor->Aggregate() : nullptr;
}

bool krSqlFindWalkIndex(TkrSqlNode* node, TkrSqlTableProxy* table,
                        const std::vector<TkrSqlFieldProxy*>& fields, TkrSqlWalkIndex& found) {
  for (TkrSqlFieldProxy* field : fields)
    if (!field || field->TableProxy() != table || !krSqlKeyOrdersValues(field->DataType()) ||
        std::count(fields.begin(), fields.end(), field) != 1)
      return false;
  krSqlLogLine(node, "Looking for index to iterate grouping", true);
  const int32_t n = static_cast<int32_t>(fields.size());
  for (int32_t number = 0; n > 0 && number < table->IndexCount(); ++number) {
    const TkrSqlIndexInfo info = krSqlIndexInfoByNumber(table, number);
    // The walk counts every record: no key field, a later one neither, may leave any out.
    if (!krSqlIndexListsEveryRecord(info) || info.SegmentCount < n) continue;
    bool leading = true;
    for (int32_t k = 0; leading && k < n; ++k) {
      const TkrSqlIndexSegmentInfo& segment = info.Segments[static_cast<size_t>(k)];
      leading = std::any_of(fields.begin(), fields.end(), [&](TkrSqlFieldProxy* f) {
        return f->FieldNumber() == segment.FieldNumber;
      });
    }
    if (!leading) continue;
    found.Name = info.Name;
    found.FirstField = info.Segments[0].FieldNumber;
    found.FirstNulls = info.Segments[0].NullBehaviour;
    found.FirstAscending = info.Segments[0].Ascending;
    return true;
  }
  krSqlLogLine(node, "No current index found", true);
  return false;
}

bool krSqlExtremeIndex(TkrSqlNode* node, TkrSqlTableProxy* table, TkrSqlFieldProxy* field,
                       TkrSqlAggregate* aggregate, TkrSqlWalkIndex& index) {
  return (aggregate->Kind() == krSqlAggMin || aggregate->Kind() == krSqlAggMax) &&
         !table->IsPrivate() && krSqlFindWalkIndex(node, table, {field}, index);
}

void krSqlReadExtreme(TkrSqlNode* node, TkrSqlContext& context, TkrSqlTableProxy* table,
                      TkrSqlFieldProxy* field, TkrSqlAggregate* aggregate,
                      const TkrSqlWalkIndex& index, int32_t& rowsRead) {
  const bool minimum = aggregate->Kind() == krSqlAggMin;
  const std::string kind = minimum ? "MIN" : "MAX";
  krSqlLogLine(node, "Using index \"" + index.Name + "\" to read the " + kind + " value.", false);
  struct TFirstValue {
    TkrSqlContext* Context;
    TkrSqlFieldProxy* Field;
    TkrSqlAggregate* Aggregate;
    int64_t Read = 0;
    static bool Step(void* object, void*) {
      auto* walk = static_cast<TFirstValue*>(object);
      if ((walk->Read++ & 1023) == 1023) krTimeoutCheck();
      if (walk->Field->IsNull()) return true;
      walk->Aggregate->Accumulate(*walk->Context);
      return false;
    }
  } walk{&context, field, aggregate};
  table->SetActiveIndex(index.Name);
  table->CancelRange();
  // The smallest value first: forwards through an ascending key.
  table->ForEachRecord(&context, minimum != index.FirstAscending, false, &TFirstValue::Step, &walk);
  rowsRead = AddCapped(rowsRead, walk.Read);
}

bool TkrSqlSELECT::DistinctByIndex(TkrSqlContext& context, TkrSqlTableProxy* result, bool fewRows,
                                   int32_t& rowsRead,
                                   const std::vector<TkrSqlFieldProxy*>* groupFields) {
  TkrInternalTableRefList& internals = InternalTableRefs();
  if (whereCondition_ || havingCondition_ || internals.Count() != 1 ||
      !internals.GetItem(0)->TableRef)
    return false;
  if (!groupFields && (groupByList_ || hasAggregates_)) return false;
  TkrSqlTableProxy* table = internals.GetItem(0)->Proxy();
  if (!table || table->IsPrivate() || Columns().Count() == 0) return false;
  TKeyRunWalk walk;
  walk.Result = result;
  // Grouped, the keys are the grouping fields; else the result columns.
  if (groupFields) walk.Keys = *groupFields;
  auto keyOf = [&](TkrSqlFieldProxy* field) {
    return static_cast<size_t>(std::find(walk.Keys.begin(), walk.Keys.end(), field) -
                               walk.Keys.begin());
  };
  for (int i = 0; i < Columns().Count(); ++i) {
    TkrSqlSimpleExpression* expression = krSqlResultColumnExpression(Columns().GetItem(i));
    TKeyRunWalk::TColumn column;
    TkrSqlFieldProxy* field = nullptr;
    if (TkrSqlAggregate* aggregate = groupFields ? krSqlSoleAggregate(expression) : nullptr) {
      // A count of a group's keys: every key, or those whose grouping value is not Null.
      if (aggregate->Kind() != krSqlAggCount || aggregate->Distinct()) return false;
      walk.Counting = true;
      column.Kind = TKeyRunWalk::TKind::CountAll;
      if (aggregate->Argument()) {
        column.Kind = TKeyRunWalk::TKind::CountKey;
        field = krSqlBoundField(context, aggregate->Argument());
        if (!field) return false;
      }
    } else {
      field = krSqlBoundField(context, expression);
      if (!field) return false;
      if (!groupFields && keyOf(field) == walk.Keys.size()) walk.Keys.push_back(field);
    }
    if (field) {
      column.Key = keyOf(field);
      if (column.Key == walk.Keys.size()) return false;
    }
    walk.Columns.push_back(column);
  }
  TkrSqlWalkIndex index;
  if (!krSqlFindWalkIndex(this, table, walk.Keys, index)) return false;
  if (groupFields) krSqlLogLine(this, "Aggregates can be built on the fly using an index.", true);
  krSqlLogLine(this, "Using index \"" + index.Name + "\" to iterate.", false);

  // ORDER BY of the index's first column alone, ascending with the index's placement of
  // Nulls, over an ascending key: the walk delivers that order. (A backward walk would put the
  // Nulls at the other end than ORDER BY ... DESC puts them.)
  bool sorted = false;
  auto* order = static_cast<TkrSqlOrderList*>(orderByList_.get());
  if (order && order->Count() == 1 && index.FirstAscending) {
    TkrSqlOrderItem* item = order->GetOrderItem(0);
    TkrSqlOrderColumn* column = item->Column();
    if (column && item->GetCollationName().empty() && !item->CompareFlags() &&
        !item->Descending() && item->NullOrder() == index.FirstNulls) {
      const std::string qualifier = krSqlUnquoted(column->TableName());
      sorted = rtl::SameText(krSqlUnquoted(column->FieldName()),
                             table->GetField(index.FirstField)->Name()) &&
               (qualifier.empty() || rtl::SameText(qualifier, table->TableName()) ||
                rtl::SameText(qualifier, table->Alias()));
    }
  }
  // Rows past the ones TOP keeps are not needed when they come in their final order (and are
  // not made distinct afterwards).
  if (fewRows)
    walk.Limit = 2;
  else if (topCount_ >= 0 && !topPercent_ && (!order || order->Count() == 0 || sorted) &&
           !(groupFields && distinct_))
    walk.Limit = topCount_ + (topStart_ > 0 ? topStart_ - 1 : 0);
  walk.Last.resize(walk.Keys.size());

  RefreshSources(context);
  table->SetActiveIndex(index.Name);
  table->CancelRange();
  krSqlFillResult(Database(), result, [&] {
    if (walk.Limit == 0) return;
    table->ForEachRecord(&context, false, false, &TKeyRunWalk::Step, &walk);
    walk.Finish();
  });
  rowsRead = AddCapped(rowsRead, walk.Read);
  resultSorted_ = sorted;
  return true;
}

}  // namespace kr
