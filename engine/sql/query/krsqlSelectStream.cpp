// A plain SELECT block's rows handed on one by one as the row builder makes them, never
// stored in a result table: INSERT ... query stores each row into its target at once. The
// query may read nothing the receiver changes meanwhile, so only a query whose every row
// depends on its base tables alone qualifies, and none of those may be the receiver's.
#include <cstdint>

#include "engine/server/krsrServerCursor.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlSpecialForms.h"
#include "engine/sql/expressions/krsqlSubQuery.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlQueryHelpers.h"
#include "engine/sql/query/krsqlRowBuilder.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/routines/krsqlRoutineBase.h"

namespace kr {

namespace {

struct TShapeWalk {
  TkrSqlContext* context = nullptr;
  TkrSqlNode* root = nullptr;
  bool plain = true;
};

// A routine call qualifies when it is a built-in function of its arguments alone: one without
// arguments reads the session's state (the last automatic number, the rows affected, the
// time), and a stored routine may read any table.
bool PlainReference(TkrSqlContext& context, TkrSqlFieldRef& ref) {
  if (ref.ColumnOnly()) return true;
  // Resolving answers what the name stands for; an unknown one stays for the usual way.
  if (ref.Kind() == TkrSqlRefKind::Unresolved && !ref.IsDeterministic(context, true)) return false;
  switch (ref.Kind()) {
    case TkrSqlRefKind::Column:
    case TkrSqlRefKind::Variable:
      return true;
    case TkrSqlRefKind::Routine: {
      TkrSqlAbstractFunc* routine = ref.Routine();
      return routine && routine->Is<TkrSqlBuiltinFunc>() && routine->IsDeterministic() &&
             ref.HasArgumentList();
    }
    default:
      return false;
  }
}

void CheckNode(void* userData, TkrSqlNode* node, void*) {
  auto& walk = *static_cast<TShapeWalk*>(userData);
  if (!walk.plain || node == walk.root) return;
  if (dynamic_cast<TkrSqlSubQuery*>(node) || node->Is<TkrSqlsfSystemRow>()) {
    walk.plain = false;
  } else if (auto* ref = dynamic_cast<TkrSqlFieldRef*>(node)) {
    walk.plain = PlainReference(*walk.context, *ref);
  }
}

}  // namespace

bool TkrSqlSELECT::CanStreamRows(TkrServerRootTable* excluded) {
  if (groupByList_ || hasAggregates_ || havingCondition_ || distinct_ || sortedKeySource_ ||
      topCount_ >= 0 || topPercent_ || HasIntoTarget() || liveRequested_ || isCorrelated_)
    return false;
  if (auto* order = static_cast<TkrSqlOrderList*>(orderByList_.get()); order && order->Count())
    return false;
  if (!selectionList_ || selectionList_->Count() == 0) return false;
  TkrInternalTableRefList& internals = InternalTableRefs();
  if (internals.Count() == 0) return false;
  for (int i = 0; i < internals.Count(); ++i) {
    TkrInternalTableRef* internal = internals.GetItem(i);
    TkrSqlTableProxy* proxy = internal->Proxy();
    if (!proxy || !internal->TableRef || internal->TableRef->IsView() ||
        internal->TableExpression || proxy->IsPrivate() || proxy->IsSystemTable())
      return false;
    TkrServerTableCursor* cursor = proxy->TableCursor();
    if (!cursor || cursor->RootTable() == excluded) return false;
  }
  return true;
}

TkrSqlTableProxy* TkrSqlSELECT::BeginRowStream(TkrSqlContext& context,
                                               TkrServerRootTable* excluded) {
  if (!isBound_) Prepare(0, context);
  if (!CanStreamRows(excluded)) return nullptr;
  TShapeWalk walk{&context, this, true};
  ForEachNode(&CheckNode, &walk, nullptr, true);
  if (!walk.plain) return nullptr;
  DropResult();
  FreeSpareResult();
  resultTable_ = CreateResultTable(context);
  // The table holds no rows: any other use computes them afresh.
  resultStale_ = true;
  return resultTable_;
}

void TkrSqlSELECT::StreamRows(TkrSqlContext& context, TRowSink sink, void* object,
                              int32_t& rowsRead) {
  if (!resultTable_ || resultTable_->Owner() != this)
    rtl::AssertFailed("krsqlSelectStream", "rows streamed without BeginRowStream", __LINE__);
  BeginUse();
  streamSink_ = sink;
  streamObject_ = object;
  try {
    OrderByScope().AssignNames(
        Columns().Count(), [this](int i) { return Columns().GetItem(i)->GetName(); },
        [this](int i, const std::string& held) { return Columns().GetItem(i)->NameIs(held); });
    if (!WhereExcludesEveryRow(context))
      BuildRows(context, resultTable_, true, false, false, rowsRead);
  } catch (...) {
    streamSink_ = nullptr;
    streamObject_ = nullptr;
    EndUse();
    throw;
  }
  streamSink_ = nullptr;
  streamObject_ = nullptr;
  EndUse();
}

bool TkrSqlSELECT::StreamedRow(void* self, void*) {
  auto& select = *static_cast<TkrSqlSELECT*>(self);
  if (!select.rowBuilder_->FillRow()) return true;
  select.streamSink_(select.streamObject_, select.resultTable_);
  return true;
}

}  // namespace kr
