// Live query results: a query over one base table hands out a cursor on that table itself
// (a read-write clone of the table's cursor) instead of a computed copy, so that the client
// edits the table's rows through the result. Every rule that refuses logs its reason and the
// query computes its result as usual.
//
// The clone walks the index that delivers ORDER BY (else the deepest key range the WHERE
// allows, else the table's first index). A selection other than the bare wildcard, or any
// WHERE, maps the result's columns onto the table: chosen columns are the table's fields,
// computed ones are evaluated from their SQL text, and the WHERE becomes the table cursor's
// SQL filter. A WHERE of one OR term narrows the clone to a key range where its factors bound
// the leading key fields.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlLiveMapping.h"
#include "engine/sql/binding/krsqlTableIndices.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlLike.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/expressions/krsqlSubQuery.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/query/krsqlKeyRelations.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlQueryHelpers.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "platform/os/Locales.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kCannot = ", live request cannot be satisfied";

std::string TextOf(const TkrSqlNode* node) {
  return node ? rtl::Trim(rtl::WideToAnsi(node->GetSqlText())) : std::string();
}

// Some OR term of the condition holds an IN predicate over a sub-query.
bool HoldsInSubQuery(TkrSqlCondExp* condition) {
  for (int t = 0; condition && t < condition->TermCount(); ++t) {
    TkrSqlCondTerm* term = condition->GetTerm(t);
    for (int f = 0; f < term->FactorCount(); ++f) {
      auto* in = dynamic_cast<TkrSqlCPIn*>(term->GetFactor(f)->Predicate());
      if (in && in->InPart() && in->InPart()->Is<TkrSqlInSub>()) return true;
    }
  }
  return false;
}

// The expression's first factor of its first term is a sub-query.
bool BeginsWithSubQuery(TkrSqlSimpleExpression* expression) {
  return expression && expression->TermCount() > 0 && expression->Term(0)->FactorCount() > 0 &&
         expression->Term(0)->Factor(0)->Is<TkrSqlFacSub>();
}

// Some query inside the expression reads a value of an enclosing query.
bool HoldsCorrelatedSubQuery(TkrSqlContext& context, TkrSqlNode* expression) {
  struct TSearch {
    TkrSqlContext& context;
    bool found = false;
  } search{context};
  expression->ForEachNode(
      [](void* userData, TkrSqlNode* visited, void*) {
        auto* s = static_cast<TSearch*>(userData);
        if (auto* query = dynamic_cast<TkrSqlSubQuery*>(visited))
          if (!s->found && query->IsCorrelatedQuery(s->context)) s->found = true;
      },
      &search, nullptr, true);
  return search.found;
}

// ---- Key ranges ----------------------------------------------------------------------------

// The search for a key range on one index from one OR term of the WHERE.
struct TLiveRangeSearch {
  TkrSqlContext& Context;
  TkrSqlTableProxy* Table;  // the query's own proxy: the term's columns are bound to it
  TkrSqlIndexInfo Index;
  TkrSqlCondTerm* Term;
  std::function<void(const std::string&)> Verbose;
  TkrSqlKeyRelation Relation;
  // Literals the offers made for the relation's values.
  std::vector<rtl::Owned<TkrSqlNode>> MadeValues;
  // A Null value: no range at all.
  bool NoRange = false;
};

// The factor's key offer for the table (false when it makes none or asking raises).
bool OfferOf(TLiveRangeSearch& search, TkrSqlCondFactor* factor, TkrSqlKeyOffer& offer) {
  try {
    return krSqlFactorKeyOffer(search.Context, *factor, search.Table, offer);
  } catch (const rtl::Exception&) {
    return false;
  }
}

// The side of the factor's predicate that reads the offer's column.
TkrSqlSimpleExpression* ColumnSide(TkrSqlCondFactor* factor, const TkrSqlKeyOffer& offer) {
  TkrSqlCP* predicate = factor->Predicate();
  if (auto* simple = dynamic_cast<TkrSqlCPSimple*>(predicate))
    return offer.Value == simple->Right() ? simple->Left() : simple->Right();
  if (auto* like = dynamic_cast<TkrSqlCPLike*>(predicate)) return like->Tested();
  if (auto* in = dynamic_cast<TkrSqlCPIn*>(predicate)) return in->Tested();
  return nullptr;
}

// A text key bounds a range only when it sorts by the collation the factor compares by: a
// key in another collation keeps the condition's rows elsewhere than between its bounds.
bool CollationFitsSegment(TLiveRangeSearch& search, const TkrSqlIndexSegmentInfo& segment,
                          TkrSqlCondFactor* factor, const TkrSqlKeyOffer& offer) {
  TkrSqlFieldProxy* column = offer.Column;
  if (!krSqlIsTextFieldType(column->DataType())) return true;
  TkrSqlSimpleExpression* side = ColumnSide(factor, offer);
  if (!side) return false;
  TkrSqlCollation compared;
  try {
    krSqlCompareLocaleOf(
        side->GetLocale(search.Context),
        static_cast<TkrSqlSimpleExpression*>(offer.Value)->GetLocale(search.Context),
        compared.Locale, compared.Flags);
  } catch (const rtl::Exception&) {
    return false;
  }
  return krSqlKeyCollation(segment, column) == compared;
}

// Whether the offer may bound the segment; the reasons of a misfit are logged.
bool OfferFitsSegment(TLiveRangeSearch& search, const TkrSqlIndexSegmentInfo& segment,
                      TkrSqlCondFactor* factor, const TkrSqlKeyOffer& offer) {
  std::string reason;
  if (offer.Column->FieldNumber() != segment.FieldNumber) {
    reason = "    not the right column name (\"" + offer.Column->Name() + "\" vs \"" +
             search.Table->GetField(segment.FieldNumber)->Name() + "\")";
  } else if (!offer.Value || !offer.Value->Is<TkrSqlSimpleExpression>()) {
    reason = "    argument is not a simple expression";
  } else if (segment.IsText && segment.IgnoreCase == offer.SameCase) {
    reason = "    case mismatch";
  } else if (!CollationFitsSegment(search, segment, factor, offer)) {
    reason = "    locale mismatch";
  } else {
    return true;
  }
  search.Verbose("  key does not match conditions:");
  search.Verbose(reason);
  return false;
}

// Takes the offer's value into the segment; the relation keeps a literal the offer made.
void TakeValue(TLiveRangeSearch& search, TkrSqlKeyOffer& offer, TkrSqlNode*& value) {
  value = offer.Value;
  if (offer.MadeValue) search.MadeValues.push_back(std::move(offer.MadeValue));
}

// For the segment just bounded on one side by the operator, the opposite bound on the same
// field among the term's factors.
bool FindRangeClosure(TLiveRangeSearch& search, const TkrSqlIndexSegmentInfo& segment,
                      TkrSqlCondFactor* first, TkrSqlRelOp op) {
  search.Verbose("  Looking for closure expression");
  TkrSqlRelOp wanted = krSqlOpNone;
  switch (op) {
    case krSqlOpLessEqual:
      wanted = krSqlOpGreaterEqual;
      break;
    case krSqlOpLess:
      wanted = krSqlOpGreater;
      break;
    case krSqlOpGreater:
      wanted = krSqlOpLess;
      break;
    default:
      wanted = krSqlOpLessEqual;
      break;
  }
  for (int f = 0; f < search.Term->FactorCount(); ++f) {
    TkrSqlCondFactor* factor = search.Term->GetFactor(f);
    TkrSqlKeyOffer offer;
    if (factor == first || !OfferOf(search, factor, offer)) continue;
    if (offer.Column->FieldNumber() != segment.FieldNumber || !offer.Value ||
        !offer.Value->Is<TkrSqlSimpleExpression>() ||
        (segment.IsText && segment.IgnoreCase == offer.SameCase) ||
        !CollationFitsSegment(search, segment, factor, offer)) {
      search.Verbose("  key does not match conditions");
      continue;
    }
    if (offer.Operator != wanted) {
      search.Verbose("  not the right operator");
      continue;
    }
    search.Verbose("  Range closed!");
    TkrSqlKeySegment& bounded = *search.Relation.CurrentSegment();
    bounded.SecondOperator = wanted;
    bounded.SecondSameCase = offer.SameCase;
    TkrSqlNode* value = nullptr;
    TakeValue(search, offer, value);
    bounded.SecondValue = static_cast<TkrSqlSimpleExpression*>(value);
    return true;
  }
  search.Verbose("  none found");
  return false;
}

// The key range the term allows on the index from segment Number on: the values go into the
// relation's segments; answers the number of the last segment fixed (-1 when none).
int32_t FindLiveKeyRange(TLiveRangeSearch& search, int32_t number) {
  if (number >= search.Index.SegmentCount) {
    search.Verbose("Not enough columns in index key");
    return number - 1;
  }
  const TkrSqlIndexSegmentInfo& segment = search.Index.Segments[static_cast<size_t>(number)];
  auto addSegment = [&](TkrSqlKeyOffer& offer) -> TkrSqlKeySegment& {
    TkrSqlKeySegment& s = search.Relation.AddSegment();
    s.Operator = offer.Operator;
    s.Column = offer.Column;
    s.AscendingIndex = segment.Ascending;
    s.CaseInsensitiveIndex = segment.IgnoreCase;
    s.StringColumn = segment.IsText;
    s.SameCase = offer.SameCase;
    TakeValue(search, offer, s.Value);
    return s;
  };
  TkrSqlCondTerm* term = search.Term;
  search.Verbose("Considering equality expressions (if any)");
  for (int f = 0; f < term->FactorCount(); ++f) {
    TkrSqlCondFactor* factor = term->GetFactor(f);
    TkrSqlKeyOffer offer;
    if (!OfferOf(search, factor, offer)) continue;
    if (offer.Operator != krSqlOpEqual && offer.Operator != krSqlOpPercent) continue;
    search.Verbose("  Found relation:\"" + TextOf(factor) + "\"");
    if (!OfferFitsSegment(search, segment, factor, offer)) continue;
    auto* value = static_cast<TkrSqlSimpleExpression*>(offer.Value);
    if (offer.NullTest || value->IsNullLiteral()) {
      search.Verbose("  NULL value argument");
      search.NoRange = true;
      return -1;
    }
    addSegment(offer);
    if (offer.Operator == krSqlOpPercent) {
      search.Verbose("  partial key equal range found");
      return number;
    }
    search.Verbose("  equal range found");
    return std::max(number, FindLiveKeyRange(search, number + 1));
  }
  search.Verbose("Considering non-equality expressions (if any)");
  for (int f = 0; f < term->FactorCount(); ++f) {
    TkrSqlCondFactor* factor = term->GetFactor(f);
    TkrSqlKeyOffer offer;
    if (!OfferOf(search, factor, offer)) continue;
    if (offer.Operator == krSqlOpEqual || offer.Operator == krSqlOpPercent) continue;
    search.Verbose("  Found relation:\"" + TextOf(factor) + "\"");
    if (!OfferFitsSegment(search, segment, factor, offer)) continue;
    const TkrSqlRelOp op = offer.Operator;
    if (op != krSqlOpLessEqual && op != krSqlOpLess && op != krSqlOpGreater &&
        op != krSqlOpGreaterEqual) {
      search.Verbose("  unsupported operator");
      continue;
    }
    search.Verbose("  " + std::string(gkrSqlRelOpNames[op]) + " sub-range found");
    addSegment(offer);
    FindRangeClosure(search, segment, factor, op);
    return number;
  }
  return number - 1;
}

// The depth of the key range the term allows on the named index (0: none).
int32_t LiveRangeDepth(TLiveRangeSearch& search) {
  if (search.Index.SegmentCount <= 0 || search.Index.Filtered) return 0;
  const int32_t last = FindLiveKeyRange(search, 0);
  if (search.NoRange) return 0;
  // The range compares with values, never Nulls: a key field it bounds may leave out Null
  // keys but not keep only them, and a key field past it may leave out nothing.
  for (int32_t k = 0; k < search.Index.SegmentCount; ++k) {
    const TkrSqlIndexSegmentInfo& segment = search.Index.Segments[static_cast<size_t>(k)];
    if (k <= last ? segment.NullBehaviour == nbFilterNonNull : krSqlKeyFieldFiltersNulls(segment)) {
      search.Verbose("  key leaves out rows the range needs");
      return 0;
    }
  }
  return last + 1;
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
  bool subQuery = HoldsInSubQuery(whereCondition_.get());
  for (int i = 0; !subQuery && i < Columns().Count(); ++i)
    if (TkrSqlSimpleExpression* expression = krSqlResultColumnExpression(Columns().GetItem(i)))
      subQuery = BeginsWithSubQuery(krSqlSelectionValue(expression));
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
  // A database qualifier may name the current database or another one.
  const std::string databaseName = internal->TableRef->GetDatabaseName();
  if (!databaseName.empty() && Database() &&
      Database()->DatabaseByAlias(databaseName) != Database())
    return refuse("Table is not part of the current default database");

  // The result columns: the table's own fields, or expressions computed from their text.
  std::vector<TkrSqlLiveColumn> columns;
  bool allBase = true;
  for (int i = 0; i < Columns().Count(); ++i) {
    const TkrColumn* column = Columns().GetItem(i);
    if (column->Hidden()) continue;
    TkrSqlSimpleExpression* expression = krSqlResultColumnExpression(column);
    TkrSqlSimpleExpression* value = expression ? krSqlSelectionValue(expression) : nullptr;
    const std::string text = TextOf(value ? value : expression);
    if (!value) return refuse("A Column requested (" + text + ") is not all simple source columns");
    TkrSqlFac* function = nullptr;
    if (value->IsSimpleFunction(function))
      return refuse("Column expression \"" + text + "\" is a function expression");
    TkrSqlLiveColumn live;
    live.Name = column->GetName();
    // Typing the expression resolves its column references.
    const TkrFieldType type = value->GetDataType(context);
    TkrSqlFieldProxy* field = krSqlBoundField(context, expression);
    if (field && field->TableProxy() == table && rtl::SameText(field->Name(), live.Name)) {
      live.BaseField = field->FieldNumber();
    } else {
      if (krIsBlobFieldType(type))
        return refuse("Column expression \"" + text + "\" is a BLOB expression");
      if (HoldsCorrelatedSubQuery(context, value))
        return refuse("Column expression \"" + text + "\" contains a correlated subquery");
      live.Expression = value;
      allBase = false;
    }
    columns.push_back(std::move(live));
  }

  // The collation the computed result sorts an ORDER BY item by: its own COLLATE or LOCALE,
  // else that of the result column it names.
  auto orderCollation = [&](TkrSqlOrderItem& item, const std::string& name) {
    if (const int32_t locale = item.GetLocale())
      return TkrSqlCollation{
          static_cast<uint32_t>(os::ConvertDefaultLocale(static_cast<os::LCID>(locale))), 0};
    for (int i = 0; i < Columns().Count(); ++i) {
      const TkrColumn* column = Columns().GetItem(i);
      TkrSqlSimpleExpression* expression = krSqlResultColumnExpression(column);
      if (expression && rtl::SameText(column->GetName(), name))
        return krSqlCollationOf(expression->GetLocale(context));
    }
    return TkrSqlCollation{};
  };

  // The index: one that delivers ORDER BY, else the table's first.
  std::string indexName;
  auto* order = static_cast<TkrSqlOrderList*>(orderByList_.get());
  const bool ordered = order && order->Count() > 0;
  if (ordered) {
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
      // The live cursor reads the whole table through the index: it must hold every row.
      TkrSqlIndexInfo info;
      info.Segments = segments;
      info.SegmentCount = std::min(segmentCount, static_cast<int32_t>(segments.size()));
      info.Filtered = filtered;
      if (!krSqlIndexListsEveryRecord(info)) {
        verbose("  key leaves out rows");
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
        } else if (krSqlIsTextFieldType(field->DataType()) &&
                   krSqlKeyCollation(segment, field) != orderCollation(*item, wanted)) {
          verbose("  Column #" + std::to_string(i) + " has different locale semantics");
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
  }

  // A WHERE of one OR term may narrow the clone to a key range: on the index chosen for the
  // order, else on the index that gives the deepest range (a later one wins a tie).
  const bool constantTrue =
      !whereCondition_ || (whereCondition_->IsConstant(context) &&
                           whereCondition_->EvaluateTruth(context) == TkrSqlTruth::True);
  std::unique_ptr<TLiveRangeSearch> range;
  if (!constantTrue) {
    verbose("Query has a WHERE clause");
    if (whereCondition_->TermCount() == 1) {
      TkrSqlCondTerm* term = whereCondition_->GetTerm(0);
      std::vector<TkrSqlIndexInfo> candidates;
      if (ordered) {
        log("Index previously selected. Looking for possible ranges on that index");
        candidates.push_back(krSqlIndexInfo(table, indexName));
      } else {
        log("No index previously selected. Looking for possible ranges on any index");
        for (int32_t number = 0; number < table->IndexCount(); ++number)
          candidates.push_back(krSqlIndexInfoByNumber(table, number));
      }
      int32_t best = 0;
      for (const TkrSqlIndexInfo& candidate : candidates) {
        log("Trying to build range using index " + candidate.Name);
        auto search = std::make_unique<TLiveRangeSearch>(
            TLiveRangeSearch{context, table, candidate, term, verbose, {}, {}, false});
        const int32_t depth = LiveRangeDepth(*search);
        if (depth <= 0) {
          if (ordered) log("Did not find range");
          continue;
        }
        log("Found range. Depth:" + std::to_string(depth));
        if (ordered) {
          range = std::move(search);
        } else if (depth >= best) {
          log("Best so far");
          best = depth;
          range = std::move(search);
        }
      }
      if (range && !ordered) indexName = range->Index.Name;
    }
  }
  if (indexName.empty() && table->IndexCount() > 0) table->IndexName(0, indexName);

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
    if (range) {
      TkrSqlVariantArray low;
      TkrSqlVariantArray high;
      TkrSqlRangeEnds ends;
      int32_t partialLength = 0;
      if (krSqlRelationBounds(context, range->Relation, low, high, ends, partialLength))
        live->SetRange(ends.LowFromHighValues ? high : low, ends.HighFromHighValues ? high : low,
                       ends.LowCount, ends.HighCount, ends.LowInclusive, ends.HighInclusive,
                       partialLength);
    }
  } catch (...) {
    FreeResultProxy(live);
    throw;
  }
  // The bare wildcard over the whole table is the clone itself; anything else is mapped.
  if (!constantTrue || !isSelectStar_ || !allBase) {
    try {
      live->MapLiveColumns(context, constantTrue ? std::u16string() : whereCondition_->GetSqlText(),
                           columns);
    } catch (const rtl::Exception&) {
      FreeResultProxy(live);
      return refuse("Not able to build valid SQL filter");
    }
  }
  result = live;
  return true;
}

}  // namespace kr
