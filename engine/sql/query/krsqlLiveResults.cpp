// Live query results: a query over one base table hands out a cursor on that table itself
// (a read-write clone of the table's cursor) instead of a computed copy, so that the client
// edits the table's rows through the result. Every rule that refuses logs its reason and the
// query computes its result as usual.
//
// What is built: a wildcard selection over one named table of the current database, with an
// optional WHERE (installed as the clone's SQL filter) and an optional ORDER BY that an index
// of the table delivers. A selection of chosen or computed columns needs a column mapping of
// the result onto the table and is refused for now.
#include <string>
#include <vector>

#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/sql/binding/krsqlTableIndices.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/expressions/krsqlSubQuery.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlQueryHelpers.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kCannot = ", live request cannot be satisfied";

// Whether the node's tree holds a nested query (other than root itself).
bool HoldsSubQuery(TkrSqlNode* node, TkrSqlNode* root) {
  if (!node) return false;
  struct TSearch {
    TkrSqlNode* root;
    bool found = false;
  } search{root};
  node->ForEachNode(
      [](void* userData, TkrSqlNode* visited, void*) {
        auto* s = static_cast<TSearch*>(userData);
        if (visited == s->root) return;
        if (dynamic_cast<TkrSqlSubQuery*>(visited) || dynamic_cast<TkrSqlCPSubQuery*>(visited))
          s->found = true;
      },
      &search, nullptr, true);
  return search.found;
}

}  // namespace

bool TkrSqlSELECT::TryLiveResult(TkrSqlContext& context, TkrSqlTableProxy*& result) {
  result = nullptr;
  TkrSqlBlock* block = krSqlBlockOf(this);
  auto log = [block](const std::string& text) {
    if (block) block->LogLine(text);
  };
  auto verbose = [block](const std::string& text) {
    if (block) block->LogVerbose(text);
  };
  auto refuse = [&log](const std::string& reason) {
    log(reason + kCannot);
    return false;
  };
  log("Live result requested");
  bool subQuery = HoldsSubQuery(whereCondition_.get(), this);
  for (int i = 0; !subQuery && selectionList_ && i < selectionList_->Count(); ++i)
    subQuery = HoldsSubQuery(selectionList_->GetSelection(i), this);
  if (subQuery) return refuse("Query has sub query");
  if (HasIntoTarget()) return refuse("Query has INTO clause");
  TkrInternalTableRefList& internals = InternalTableRefs();
  TkrInternalTableRef* internal = internals.Count() > 0 ? internals.GetItem(0) : nullptr;
  TkrSqlTableProxy* table = internal ? internal->Proxy() : nullptr;
  if (table && table->IsSystemTable()) return refuse("Request is for a system table");
  if (internals.Count() > 1) return refuse("Request is for multi-table query");
  if (!table || internal->HoldsResult || !internal->TableRef || internal->TableExpression ||
      table->IsPrivate() || table->TableName().empty() || table->TableName()[0] == '#')
    return refuse("Outermost table is an intermediate result");
  if (groupByList_ || havingCondition_ || hasAggregates_) return refuse("Query is grouped");
  if (topCount_ >= 0) return refuse("Request is limited");
  if (distinct_) return refuse("Request is for distinct values");
  // A table named with its database may live elsewhere: only the current database's serve.
  if (!internal->TableRef->GetDatabaseName().empty())
    return refuse("Table is not part of the current default database");
  if (!isSelectStar_) return refuse("Query needs a column mapping onto its table");

  // The index: one that delivers ORDER BY, else the table's first.
  std::string indexName;
  auto* order = static_cast<TkrSqlOrderList*>(orderByList_.get());
  if (order && order->Count() > 0) {
    log("Query is ordered - look for matching index");
    verbose("  Columns:");
    for (int i = 0; i < order->Count(); ++i)
      if (TkrSqlOrderColumn* column = order->GetOrderItem(i)->Column())
        verbose("    " + column->FieldName());
    for (int32_t number = 0; number < table->IndexCount() && indexName.empty(); ++number) {
      std::string name;
      table->IndexName(number, name);
      verbose("Considering index: " + name);
      uint8_t kind = 0;
      std::string constraint;
      TkrSqlIndexSegmentInfoArray segments;
      int32_t segmentCount = 0;
      bool filtered = false;
      table->GetIndexInfo(name, kind, constraint, segments, segmentCount, filtered);
      if (segmentCount < order->Count()) {
        verbose("  not all requested columns present in key");
        continue;
      }
      bool matches = true;
      for (int i = 0; matches && i < order->Count(); ++i) {
        TkrSqlOrderItem* item = order->GetOrderItem(i);
        TkrSqlOrderColumn* column = item->Column();
        const TkrSqlIndexSegmentInfo& segment = segments[static_cast<size_t>(i)];
        TkrSqlFieldProxy* field = table->FieldByIndex(segment.FieldNumber);
        std::string fieldName;
        field->GetName(fieldName);
        const std::string wanted = column ? column->FieldName() : std::string();
        if (!column || !rtl::SameText(fieldName, wanted)) {
          verbose("  Column \"" + wanted + "\" not present in key");
          matches = false;
        } else if (segment.Ascending == item->Descending()) {
          verbose("  Column #" + std::to_string(i) + " is sorted in the wrong direction");
          matches = false;
        } else if (segment.IsText && segment.IgnoreCase != item->IgnoreCase()) {
          verbose("  Column #" + std::to_string(i) + " has different casing semantics");
          matches = false;
        } else if (item->NullOrder() != TkrNullBehaviour{} &&
                   static_cast<uint8_t>(item->NullOrder()) != segment.NullBehaviour) {
          verbose("  Column #" + std::to_string(i) + " has different null behaviour");
          matches = false;
        }
      }
      if (matches) indexName = name;
    }
    if (indexName.empty())
      return refuse("Query is ordered in a way that does not match an existing index");
    log("Found matching index:" + indexName);
  } else if (table->IndexCount() > 0) {
    table->IndexName(0, indexName);
  }

  // A read-write clone of the table's cursor, owned by the query until it is handed out.
  TkrAbstractCursor* clone = nullptr;
  if (const int32_t rc = table->GetCursor()->InternalCursorClone(krOpenReadWrite, clone, true)) {
    log("Not able to open the table for writing (" + std::to_string(rc) + ")" + kCannot);
    return false;
  }
  TkrSqlTableProxy* live = nullptr;
  try {
    live =
        TkrSqlTableProxy::Create(this, "", table->TableName(),
                                 static_cast<TkrServerBaseCursor*>(clone), table->DatabaseProxy());
  } catch (...) {
    clone->Free();
    throw;
  }
  live->SetPrivate(true);
  try {
    live->SetActiveIndex(indexName);
  } catch (...) {
    FreeResultProxy(live);
    throw;
  }
  const bool constantTrue =
      !whereCondition_ || (whereCondition_->IsConstant(context) &&
                           whereCondition_->EvaluateTruth(context) == TkrSqlTruth::True);
  if (!constantTrue) {
    verbose("Query has a WHERE clause");
    bool installed = false;
    try {
      TkrSqlFilterDescriptor filter(whereCondition_->GetSqlText());
      TkrFilterHandle handle = nullptr;
      TkrServerBaseCursor* cursor = live->GetCursor();
      installed = cursor->FilterAdd(&filter, handle) == 0 && cursor->FilterActivate(handle) == 0;
    } catch (...) {
      installed = false;
    }
    if (!installed) {
      FreeResultProxy(live);
      return refuse("Not able to build valid SQL filter");
    }
  }
  result = live;
  return true;
}

}  // namespace kr
