#include "engine/sql/query/krsqlSelect.h"

#include <algorithm>

#include "engine/sql/binding/krsqlSystemTables.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlAggregate.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlGroupBy.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlSelect";

// A nested query's reference to a column its grouped enclosing query does not group by. The
// nested query passes it on where any other failure of the enclosing query only means that
// the name is not found there.
KR_DECLARE_EXCEPTION(EkrSqlUngroupedOuterColumn, EkrSqlException);

void Walk(TkrSqlNode* node, TkrSqlNodeCallback callback, void* userData, void* data,
          bool includeSubqueries) {
  if (node) node->ForEachNode(callback, userData, data, includeSubqueries);
}

// An aggregate anywhere in the node's tree outside nested queries, also where the expression
// around it is not aggregated as a whole (NULLIF(COUNT(*), 5), ABS(SUM(x)), MIN(x) + 1).
bool NestsAggregate(TkrSqlNode& node) {
  bool found = false;
  node.ForEachNode(
      [](void* userData, TkrSqlNode* n, void*) {
        if (n && n->InheritsFrom(TkrSqlFacAgg::StaticClassInfo()))
          *static_cast<bool*>(userData) = true;
      },
      &found, nullptr, false);
  return found;
}

// A column of the query's own tables read outside aggregates (nested queries not entered):
// MIN(x) * MAX(x) reads none, x + COUNT(*) does.
bool ReadsColumnOutsideAggregates(TkrSqlNode& node) {
  bool found = false;
  node.ForEachNode(
      [](void* userData, TkrSqlNode* n, void*) {
        auto* ref = dynamic_cast<TkrSqlFieldRef*>(n);
        if (ref && ref->Kind() == TkrSqlRefKind::Column && !ref->IsOuterReference() &&
            !ref->IsInsideAggregate())
          *static_cast<bool*>(userData) = true;
      },
      &found, nullptr, false);
  return found;
}

// A copy of the same class as Node (a list's Clone would give a plain node list).
TkrSqlNodePtr CopyOf(const TkrSqlNodePtr& node, TkrSqlNode* parent) {
  if (!node) return nullptr;
  TkrSqlNodePtr copy = node->NodeClass()->Create(parent);
  copy->Assign(*node);
  return copy;
}

// The joined table a FROM item stands for when it is reached only through its operands (no
// correlation name of its own), else null.
TkrSqlJoinTableExp* UnnamedJoinOf(const TkrSqlTableRef* ref) {
  if (!ref || !ref->GetAlias().empty() || !ref->GetTableName().empty() || !ref->TableExpression())
    return nullptr;
  return ref->TableExpression()->BareJoin();
}

// The columns a wildcard shows of a joined table, in operand order (left before right, nested
// joins in place): a column that a NATURAL or USING join around its table merges shows once,
// unqualified, and only for "*"; any other as Qualifier.Field. Table limits them to the
// operand of that name (alias, else table name); Matched tells whether one had it.
struct TJoinWildcard {
  struct TItem {
    std::string Qualifier, Field;
  };
  std::string Table;
  std::vector<TItem> Items;
  std::vector<std::string> Keys;
  bool Matched = false;

  void Add(const std::string& key, const std::string& qualifier, const std::string& field) {
    for (const std::string& k : Keys)
      if (rtl::SameText(k, key)) return;
    Keys.push_back(key);
    Items.push_back({qualifier, field});
  }
  void Walk(TkrSqlJoinTableExp& join, std::vector<std::string> merged) {
    for (TkrSqlTableProxy* table : {join.LeftProxy(), join.RightProxy()})
      for (int32_t f = 0; table && f < table->FieldCount(); ++f)
        if (join.IsMergedName(table->GetField(f)->Name()))
          merged.push_back(table->GetField(f)->Name());
    for (TkrSqlTableRef* side : {join.LeftTable(), join.RightTable()}) {
      if (TkrSqlJoinTableExp* inner = UnnamedJoinOf(side)) {
        Walk(*inner, merged);
        continue;
      }
      TkrSqlTableProxy* table = side == join.LeftTable() ? join.LeftProxy() : join.RightProxy();
      const std::string qualifier =
          side->GetAlias().empty() ? side->GetTableName() : side->GetAlias();
      if (!Table.empty() && !rtl::SameText(Table, qualifier)) continue;
      Matched = true;
      for (int32_t f = 0; table && f < table->FieldCount(); ++f) {
        TkrSqlFieldProxy* field = table->GetField(f);
        if (field->IsHidden()) continue;
        const std::string name = field->Name();
        const bool isMerged = std::any_of(merged.begin(), merged.end(), [&](const std::string& m) {
          return rtl::SameText(m, name);
        });
        if (isMerged) {
          if (Table.empty()) Add(name, "", name);
        } else {
          Add(qualifier.empty() ? name : qualifier + "." + name, qualifier, name);
        }
      }
    }
  }
};

}  // namespace

TkrSqlSELECT::TkrSqlSELECT(TkrSqlNode* parent) : TkrSqlColumnListOwner(parent) {}

TkrSqlSELECT::~TkrSqlSELECT() {
  FreeExecution();
  ClearSources();
}

TkrInternalTableRefList& TkrSqlSELECT::InternalTableRefs() {
  if (!internalRefs_) internalRefs_ = std::make_unique<TkrInternalTableRefList>();
  return *internalRefs_;
}

int TkrSqlSELECT::AliasIndex(std::string_view alias) const {
  for (const auto& [name, index] : aliases_)
    if (rtl::SameText(name, alias)) return index;
  return -1;
}

void TkrSqlSELECT::AddAlias(std::string alias, int internalIndex) {
  aliases_.emplace_back(std::move(alias), internalIndex);
}

void TkrSqlSELECT::ClearSources() {
  internalRefs_.reset();
  aliases_.clear();
}

void TkrSqlSELECT::SetSelectionList(rtl::Owned<TkrSqlSelectionList> list) {
  selectionList_ = std::move(list);
}

void TkrSqlSELECT::SetFromList(TkrSqlNodePtr list) {
  fromList_ = krSqlOwnedAs<TkrSqlTableRefList>(std::move(list));
}

void TkrSqlSELECT::SetWhereCondition(rtl::Owned<TkrSqlCondExp> condition) {
  whereCondition_ = std::move(condition);
}

void TkrSqlSELECT::SetGroupByList(TkrSqlNodePtr list) {
  groupByList_ = std::move(list);
}

void TkrSqlSELECT::SetHavingCondition(rtl::Owned<TkrSqlCondExp> condition) {
  havingCondition_ = std::move(condition);
}

void TkrSqlSELECT::SetOrderByList(TkrSqlNodePtr list) {
  orderByList_ = std::move(list);
}

void TkrSqlSELECT::Clear() {
  ClearSources();
  selectionList_.reset();
  fromList_.reset();
  groupByList_.reset();
  whereCondition_.reset();
  havingCondition_.reset();
  orderByList_.reset();
}

// ---- Node operations -----------------------------------------------------------------------

void TkrSqlSELECT::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlSELECT>(source);
  Clear();
  distinct_ = s.distinct_;
  topCount_ = s.topCount_;
  topStart_ = s.topStart_;
  topPercent_ = s.topPercent_;
  selectionList_ = krSqlCloneOf(s.selectionList_, this);
  fromList_ = krSqlCloneOf(s.fromList_, this);
  whereCondition_ = krSqlCloneOf(s.whereCondition_, this);
  groupByList_ = CopyOf(s.groupByList_, this);
  havingCondition_ = krSqlCloneOf(s.havingCondition_, this);
  orderByList_ = CopyOf(s.orderByList_, this);
  intoTableName_ = s.intoTableName_;
  intoDatabaseName_ = s.intoDatabaseName_;
}

void TkrSqlSELECT::SaveToPSM(TkrSqlPSMWriter& writer) const {
  if (!fromList_) rtl::AssertFailed(kUnit, "a query without its FROM list", __LINE__);
  writer.WriteBoolean(distinct_);
  writer.WriteInteger(topCount_);
  writer.WriteInteger(topStart_);
  writer.WriteBoolean(topPercent_);
  writer.WriteOptionalNode(selectionList_.get());
  intoTableName_.Save(writer);
  intoDatabaseName_.Save(writer);
  writer.WriteNode(*fromList_);
  writer.WriteOptionalNode(whereCondition_.get());
  writer.WriteOptionalNode(groupByList_.get());
  writer.WriteOptionalNode(havingCondition_.get());
  writer.WriteOptionalNode(orderByList_.get());
}

void TkrSqlSELECT::LoadFromPSM(TkrSqlPSMReader& reader) {
  Clear();
  distinct_ = reader.ReadBoolean();
  topCount_ = reader.ReadInteger();
  // The first stream form wrote 0 for "no TOP".
  if (reader.CurrentVersion() < 2 && topCount_ == 0) topCount_ = -1;
  topStart_ = reader.ReadInteger();
  topPercent_ = reader.ReadBoolean();
  selectionList_ = krSqlReadNodeAs<TkrSqlSelectionList>(reader, this, true);
  intoTableName_.Load(reader);
  intoDatabaseName_.Load(reader);
  fromList_ = krSqlReadNodeAs<TkrSqlTableRefList>(reader, this, false);
  whereCondition_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, true);
  groupByList_ = reader.ReadOptionalNode(this);
  havingCondition_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, true);
  orderByList_ = reader.ReadOptionalNode(this);
}

bool TkrSqlSELECT::DoEquals(const TkrSqlNode& other) const {
  if (!other.Is<TkrSqlSELECT>()) return false;
  const auto& o = static_cast<const TkrSqlSELECT&>(other);
  return distinct_ == o.distinct_ && rtl::SameText(IntoTableName(), o.IntoTableName()) &&
         rtl::SameText(IntoDatabaseName(), o.IntoDatabaseName()) &&
         krSqlNodesEqual(selectionList_.get(), o.selectionList_.get()) &&
         krSqlNodesEqual(fromList_.get(), o.fromList_.get()) &&
         krSqlNodesEqual(whereCondition_.get(), o.whereCondition_.get()) &&
         krSqlNodesEqual(groupByList_.get(), o.groupByList_.get()) &&
         krSqlNodesEqual(havingCondition_.get(), o.havingCondition_.get()) &&
         krSqlNodesEqual(orderByList_.get(), o.orderByList_.get());
}

std::u16string TkrSqlSELECT::DoGetSqlText() const {
  std::string head = "SELECT";
  if (distinct_) head += " DISTINCT";
  if (topCount_ >= 0) head += " TOP " + std::to_string(topCount_);
  if (topPercent_) head += " PERCENT";
  if (topStart_ != -1) head += ", " + std::to_string(topStart_);
  std::u16string text = rtl::AnsiToWide(head);
  const std::u16string selection = selectionList_ ? selectionList_->GetSqlText() : u"";
  text += rtl::Trim(rtl::WideToAnsi(selection)).empty() ? u" *" : selection;
  const std::string into = IntoTableName();
  if (!into.empty()) {
    const std::string database = IntoDatabaseName();
    text += rtl::AnsiToWide(" INTO " + (database.empty() ? "" : database + ".") + into);
  }
  text += u" FROM";
  if (fromList_) text += fromList_->GetSqlText();
  if (whereCondition_) text += u" WHERE" + whereCondition_->GetSqlText();
  if (groupByList_) text += u" GROUP BY" + groupByList_->GetSqlText();
  if (havingCondition_) text += u" HAVING" + havingCondition_->GetSqlText();
  if (orderByList_) text += u" ORDER BY " + orderByList_->GetSqlText();
  return text;
}

void TkrSqlSELECT::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                 bool includeSubqueries) {
  if (!includeSubqueries) return;
  callback(userData, this, data);
  Walk(selectionList_.get(), callback, userData, data, includeSubqueries);
  Walk(fromList_.get(), callback, userData, data, includeSubqueries);
  Walk(whereCondition_.get(), callback, userData, data, includeSubqueries);
  Walk(groupByList_.get(), callback, userData, data, includeSubqueries);
  Walk(havingCondition_.get(), callback, userData, data, includeSubqueries);
  Walk(orderByList_.get(), callback, userData, data, includeSubqueries);
}

TkrSqlFieldProxy* TkrSqlSELECT::ResolveColumn(TkrSqlContext& context, uint8_t insideAggregate,
                                              const std::string& tableName,
                                              const std::string& fieldName,
                                              const std::string& positionText,
                                              TkrSqlNode* requestingNode, uint8_t flag,
                                              uint8_t& outerReference, bool raiseIfUnknown) {
  // Bound, the query's own tables answer first: a named table settles the question, its
  // field present or not.
  if (internalRefs_ && internalRefs_->Count() > 0) {
    bool found = false;
    TkrSqlFieldProxy* own = ResolveBoundColumn(tableName, fieldName, positionText, found);
    if (found) {
      if (!own && raiseIfUnknown) RaiseUnknownQualifiedColumn(tableName, fieldName + positionText);
      if (own && flag == 1)
        CheckGroupedOuterReference(context, own, tableName, fieldName, positionText,
                                   requestingNode);
      return own;
    }
    // A qualifier that names an operand of a joined table: the FROM list answers with the
    // joined table's result column.
    if (!tableName.empty() && !inResolution_ && flag <= 1 && fromList_) {
      inResolution_ = true;
      try {
        own = fromList_->FindColumn(context, tableName, fieldName);
      } catch (...) {
        inResolution_ = false;
        throw;
      }
      inResolution_ = false;
      if (own && flag == 1)
        CheckGroupedOuterReference(context, own, tableName, fieldName, positionText,
                                   requestingNode);
      if (own) return own;
    }
  }
  // Unbound, the query has no table of its own to offer: the enclosing nodes are asked on
  // its behalf, and an exception from them counts as no answer. A query that is not nested
  // has nothing above it that resolves columns, so a filter's reference falls back to the
  // context's column callbacks.
  TkrSqlFieldProxy* field = nullptr;
  if (TkrSqlNode* parent = Parent()) {
    try {
      uint8_t outer = 0;
      field = parent->ResolveColumn(context, insideAggregate, tableName, fieldName, positionText,
                                    requestingNode, 1, outer, false);
    } catch (const EkrSqlUngroupedOuterColumn&) {
      throw;
    } catch (const rtl::Exception&) {
      field = nullptr;
    }
    if (field) {
      outerReference = 1;
      isCorrelated_ = true;
    }
  }
  if (!field && raiseIfUnknown) {
    if (!tableName.empty()) RaiseUnknownQualifiedColumn(tableName, fieldName + positionText);
    RaiseUnknownColumn(fieldName + positionText);
  }
  return field;
}

void TkrSqlSELECT::CheckGroupedOuterReference(TkrSqlContext& context, TkrSqlFieldProxy* field,
                                              const std::string& tableName,
                                              const std::string& fieldName,
                                              const std::string& positionText,
                                              TkrSqlNode* requestingNode) {
  auto* groups = dynamic_cast<TkrSqlGroupColumnList*>(groupByList_.get());
  if (!groups || groups->ContainsField(context, fieldName)) return;
  // The part of this query the reference sits in; the FROM list, WHERE and GROUP BY are
  // computed per source row, where every column has its value.
  const TkrSqlNode* part = nullptr;
  for (const TkrSqlNode* n = requestingNode; n && n != this; n = n->Parent()) part = n;
  if (requestingNode && part && part != selectionList_.get() && part != havingCondition_.get() &&
      part != orderByList_.get())
    return;
  std::string table = tableName;
  if (table.empty() && field->TableProxy()) {
    table = field->TableProxy()->Alias();
    if (table.empty()) table = field->TableProxy()->TableName();
  }
  throw EkrSqlUngroupedOuterColumn(
      krNoCode,
      rtl::Format("Correlated column referenced must appear in the grouping list:%s.%s %s",
                  {table, fieldName, positionText}));
}

// ---- Root-node operations ------------------------------------------------------------------

void TkrSqlSELECT::Prepare(int, TkrSqlContext& context) {
  // A query the script never simplified (one made later, or one whose statement keeps its
  // written form) runs one step now, unless a statement around it keeps its form.
  if (needsFirstSimplify_) {
    needsFirstSimplify_ = false;
    bool allowed = true;
    for (TkrSqlNode* n = this; n && allowed; n = n->Parent())
      if (auto* statement = dynamic_cast<TkrSqlRootNode*>(n)) allowed = statement->DirectiveS();
    if (allowed) Simplify();
  }
  if (topCount_ != -1 && topCount_ < 0) throw rtl::Exception("TOP must specify a value >= 0");
  if (topStart_ != -1 && topStart_ < 1)
    throw rtl::Exception("The optional start value on TOP must be 1 or greater");
  BeginUse();
  try {
    isBound_ = false;
    FreeExecution();
    if (!IsNestedQuery()) {
      if (whereCondition_) whereCondition_->Unbind();
      if (havingCondition_) havingCondition_->Unbind();
    }
    UnbindSelection();
    ClearSources();
    BindSources(context);
    ExpandWildcards();
    if (whereCondition_) whereCondition_->CheckTypeCompatibility(context, krtBoolean);
    if (havingCondition_) havingCondition_->CheckTypeCompatibility(context, krtBoolean);
    Columns().Clear();
    for (int i = 0; selectionList_ && i < selectionList_->Count(); ++i)
      selectionList_->GetSelection(i)->DefineColumn(Columns());
    hasAggregates_ = false;
    for (int i = 0; selectionList_ && i < selectionList_->Count() && !hasAggregates_; ++i) {
      auto* selection = selectionList_->GetSelection(i);
      hasAggregates_ = selection->ContainsAggregate(true) || NestsAggregate(*selection);
    }
    if (distinct_) CheckDistinctTypes(context);
    BindSubQueries(context);
    isBound_ = true;
  } catch (...) {
    EndUse();
    throw;
  }
  EndUse();
}

void TkrSqlSELECT::BindSources(TkrSqlContext& context) {
  if (!fromList_) return;
  for (int i = 0; i < fromList_->Count(); ++i)
    fromList_->GetTableRef(i)->BindToQuery(context, *this);
  TkrInternalTableRefList& internals = InternalTableRefs();
  // The same table twice needs a correlation name on one side at least.
  for (int i = 0; i < internals.Count(); ++i) {
    const TkrInternalTableRef* second = internals.GetItem(i);
    if (!second->TableRef || !second->TableRef->GetAlias().empty()) continue;
    for (int j = 0; j < i; ++j) {
      const TkrInternalTableRef* first = internals.GetItem(j);
      if (first->TableRef && first->TableRef->GetAlias().empty() &&
          rtl::SameText(first->Name, second->Name))
        throw rtl::Exception("Ambiguous table reference: " + second->Name);
    }
  }
  for (int i = 0; i < internals.Count(); ++i) {
    TkrInternalTableRef* internal = internals.GetItem(i);
    // A derived table is reached only through its correlation name; a joined table through
    // the names of its operands.
    if (internal->TableExpression && internal->TableRef && internal->TableRef->GetAlias().empty() &&
        !internal->TableExpression->BareJoin())
      throw EkrSqlException(krNoCode, "Correlation name for subquery expected:\r" +
                                          rtl::WideToAnsi(internal->TableExpression->GetSqlText()));
    if (internal->HoldsResult || !internal->TableRef) continue;
    TkrSqlTableProxy* table = internal->TableRef->OpenTable(context, this, liveRequested_ ? 1 : 0);
    // A table that cannot be written still serves a live request with a computed result.
    if (!table && liveRequested_) table = internal->TableRef->OpenTable(context, this, 0);
    if (!table) RaiseCannotOpenTable(internal->Name);
    if (table->IsSystemTable()) krSqlInspectSystemTable(context, table, this);
    // The query's own opening is released with the internal reference.
    internal->SetProxy(table, table->Owner() == this);
  }
}

void TkrSqlSELECT::CheckGroupedColumns(TkrSqlContext& context, bool skipWithoutGroupBy) {
  auto* groups = static_cast<TkrSqlGroupColumnList*>(groupByList_.get());
  if (!groups && skipWithoutGroupBy) return;
  for (int i = 0; selectionList_ && i < selectionList_->Count(); ++i) {
    TkrSqlSelection* item = selectionList_->GetSelection(i);
    // Typing the item resolves its names, which tells columns from variables and routines.
    item->GetDataType(context);
    if (!ReadsColumnOutsideAggregates(*item)) continue;
    const std::string name = item->BareColumnName();
    if (groups && !name.empty() && groups->ContainsField(context, name)) continue;
    RaiseStatementError(
        "Column references must either be in aggregate functions or grouped on: \"" +
        rtl::Trim(rtl::WideToAnsi(item->GetSqlText())) + "\"");
  }
}

void TkrSqlSELECT::CheckDistinctTypes(TkrSqlContext& context) {
  for (int i = 0; i < Columns().Count(); ++i) {
    const TkrColumn* column = Columns().GetItem(i);
    auto* expression = dynamic_cast<TkrSqlNode*>(column->Object());
    if (!expression) continue;
    const TkrFieldType type = expression->GetDataType(context);
    if (krSqlIsDistinctType(type)) continue;
    const std::string typeName =
        krIsValidFieldType(type) && type != krtInterval ? krFieldTypeSqlName(type) : "";
    RaiseStatementError("The column " + column->GetName() + column->GetTokenPositionText() +
                        " has a data type (" + typeName +
                        "), which is not supported in DISTINCT operations");
  }
}

int TkrSqlSELECT::SourceIndex(const std::string& name) {
  // A table with a correlation name is no longer reached by its own name.
  TkrInternalTableRefList& internals = InternalTableRefs();
  for (int i = 0; i < internals.Count(); ++i) {
    const TkrInternalTableRef* internal = internals.GetItem(i);
    if (rtl::SameText(internal->Name, name) &&
        !(internal->TableRef && !internal->TableRef->GetAlias().empty()))
      return i;
  }
  return AliasIndex(name);
}

bool TkrSqlSELECT::NamesSource(const std::string& name) {
  if (SourceIndex(name) >= 0 || AliasIndex(name) >= 0) return true;
  TkrInternalTableRefList& internals = InternalTableRefs();
  for (int i = 0; i < internals.Count(); ++i)
    if (TkrSqlJoinTableExp* join = UnnamedJoinOf(internals.GetItem(i)->TableRef)) {
      TJoinWildcard walk;
      walk.Table = name;
      walk.Walk(*join, {});
      if (walk.Matched) return true;
    }
  return false;
}

void TkrSqlSELECT::ExpandWildcards() {
  if (!selectionList_) return;
  TkrInternalTableRefList& internals = InternalTableRefs();
  const int count = selectionList_->Count();
  isSelectStar_ = count == 1 && selectionList_->GetSelection(0)->IsWildcard() &&
                  selectionList_->GetSelection(0)->WildcardTable().empty() &&
                  internals.Count() == 1;
  // From the last item to the first, so that an insertion moves no item still to come.
  for (int i = count - 1; i >= 0; --i) {
    TkrSqlSelection* item = selectionList_->GetSelection(i);
    if (!item->IsWildcard()) continue;
    const std::string table = item->WildcardTable();
    std::vector<int> sources;
    std::vector<TkrSqlNodePtr> columns;
    auto addColumn = [&](const std::string& qualifier, const std::string& field) {
      TkrSqlNodePtr node(rtl::Create<TkrSqlSelection>(selectionList_.get()));
      auto* selection = static_cast<TkrSqlSelection*>(node.get());
      auto expression = krSqlColumnExpression(selection, qualifier, field);
      static_cast<TkrSqlFacColumn*>(expression->SingleFactor())->FieldRef()->SetColumnOnly(true);
      selection->SetExpression(std::move(expression));
      columns.push_back(std::move(node));
    };
    if (table.empty()) {
      for (int s = 0; s < internals.Count(); ++s) sources.push_back(s);
    } else {
      const int s = SourceIndex(table);
      if (s >= 0) {
        sources.push_back(s);
      } else {
        // T names an operand of a joined table.
        TJoinWildcard walk;
        walk.Table = table;
        for (int j = 0; j < internals.Count(); ++j)
          if (TkrSqlJoinTableExp* join = UnnamedJoinOf(internals.GetItem(j)->TableRef))
            walk.Walk(*join, {});
        if (!walk.Matched) throw rtl::Exception("Unable to resolve table or alias " + table + ".");
        for (const auto& column : walk.Items) addColumn(column.Qualifier, column.Field);
      }
    }
    for (int s : sources) {
      const TkrInternalTableRef* source = internals.GetItem(s);
      if (TkrSqlJoinTableExp* join = UnnamedJoinOf(source->TableRef)) {
        TJoinWildcard walk;
        walk.Walk(*join, {});
        for (const auto& column : walk.Items) addColumn(column.Qualifier, column.Field);
        continue;
      }
      if (!source->TableRef || (source->HoldsResult && !source->TableExpression))
        RaiseNotImplemented(" expanding a wildcard over a computed table");
      const std::string qualifier = source->TableRef->GetAlias().empty()
                                        ? source->TableRef->GetTableName()
                                        : source->TableRef->GetAlias();
      TkrSqlTableProxy* proxy = source->Proxy();
      for (int32_t f = 0; proxy && f < proxy->FieldCount(); ++f) {
        TkrSqlFieldProxy* field = proxy->GetField(f);
        if (!field->IsHidden()) addColumn(qualifier, field->Name());
      }
    }
    selectionList_->Delete(i);
    for (size_t c = 0; c < columns.size(); ++c)
      selectionList_->Insert(i + static_cast<int>(c), std::move(columns[c]));
  }
}

TkrSqlTableProxy* TkrSqlSELECT::SourceTable(const std::string& name) {
  const int index = SourceIndex(name);
  return index >= 0 ? InternalTableRefs().GetItem(index)->Proxy() : nullptr;
}

TkrSqlFieldProxy* TkrSqlSELECT::ResolveBoundColumn(const std::string& tableName,
                                                   const std::string& fieldName,
                                                   const std::string& positionText, bool& found) {
  found = false;
  if (!tableName.empty()) {
    TkrSqlTableProxy* table = SourceTable(tableName);
    if (!table) return nullptr;
    found = true;
    return table->FieldByName(fieldName);
  }
  TkrInternalTableRefList& internals = InternalTableRefs();
  TkrSqlFieldProxy* field = nullptr;
  const TkrInternalTableRef* owner = nullptr;
  for (int i = 0; i < internals.Count(); ++i) {
    const TkrInternalTableRef* internal = internals.GetItem(i);
    TkrSqlFieldProxy* candidate =
        internal->Proxy() ? internal->Proxy()->FieldByName(fieldName) : nullptr;
    if (!candidate) continue;
    // A column that NATURAL or USING merged wins over a plain one wherever it stands.
    if (field && (field->IsJoinColumn() || candidate->IsJoinColumn())) {
      if (candidate->IsJoinColumn()) {
        field = candidate;
        owner = internal;
      }
      continue;
    }
    if (field) {
      auto nameOf = [](const TkrInternalTableRef* r) {
        return r->TableRef ? r->TableRef->GetDisplayName() : r->Name;
      };
      const bool joined = owner->TableExpression && owner->TableExpression->BareJoin();
      RaiseStatementError("Ambiguous column reference:\"" + fieldName + "\" - member of " +
                          nameOf(internal) + " and " + (joined ? "join result" : nameOf(owner)) +
                          " " + positionText);
    }
    field = candidate;
    owner = internal;
  }
  for (int i = 0; field && i < internals.Count(); ++i) {
    TkrSqlTableRef* ref = internals.GetItem(i)->TableRef;
    if (ref && ref->IsAmbiguousJoinColumn(fieldName))
      RaiseStatementError("Ambiguous column reference:\"" + fieldName + "\" " + positionText);
  }
  found = field != nullptr;
  return field;
}

void TkrSqlSELECT::RaiseNoWhere() {
  throw rtl::Exception("No WHERE clause in SQL expression");
}

bool TkrSqlSELECT::CanServeAsFilter() {
  return whereCondition_ && whereCondition_->IsSelfContained();
}

// Typing the predicates resolves the names they compare; a name that no predicate types (the
// operand of IS NULL, an argument of a routine) is resolved here too, so that a name that is
// no column of the record is refused before any record is read. Sub-queries resolve their
// names against their own tables when they run.
void TkrSqlSELECT::PrepareFilter(TkrSqlContext& context) {
  if (!whereCondition_) return;
  whereCondition_->ResolveTypes(context);
  whereCondition_->ForEachNode(
      [](void*, TkrSqlNode* node, void* data) {
        if (auto* ref = dynamic_cast<TkrSqlFieldRef*>(node))
          ref->GetDataType(*static_cast<TkrSqlContext*>(data));
      },
      nullptr, &context, false);
}

uint8_t TkrSqlSELECT::EvaluateFilter(TkrSqlContext& context) {
  if (!whereCondition_) RaiseNoWhere();
  return static_cast<uint8_t>(whereCondition_->EvaluateTruth(context));
}

void TkrSqlSELECT::GetFilterValue(TkrSqlContext& context, rtl::Variant& value) {
  if (!whereCondition_) RaiseNoWhere();
  whereCondition_->Evaluate(context, value);
}

// A FROM item that takes the name as its correlation name makes it local to the query.
bool TkrSqlSELECT::ReferencesTable(const std::string& tableName) {
  if (fromList_ && fromList_->HasAlias(tableName)) return false;
  if (rtl::SameText(IntoTableName(), tableName)) return true;
  return (selectionList_ && selectionList_->ReferencesTable(tableName)) ||
         (fromList_ && fromList_->ReferencesTable(tableName)) ||
         (whereCondition_ && whereCondition_->ReferencesTable(tableName)) ||
         (havingCondition_ && havingCondition_->ReferencesTable(tableName));
}

bool TkrSqlSELECT::ReferencesColumn(const std::string& tableName, const std::string& fieldName) {
  return (selectionList_ && selectionList_->ReferencesColumn(tableName, fieldName)) ||
         (fromList_ && fromList_->ReferencesColumn(tableName, fieldName)) ||
         (whereCondition_ && whereCondition_->ReferencesColumn(tableName, fieldName)) ||
         (havingCondition_ && havingCondition_->ReferencesColumn(tableName, fieldName));
}

bool TkrSqlSELECT::UsesVariables(TkrSqlContext& context) {
  if (selectionList_ && selectionList_->UsesVariables(context)) return true;
  return whereCondition_ && whereCondition_->UsesVariables(context);
}

// The sub-queries of the selection, WHERE and HAVING are bound with this query's tables in
// place: their references to this query's columns are resolved before any row is built, so
// that the row builder sees which table each of them reads.
void krSqlBindSubQueries(TkrSqlContext& context, TkrSqlNode& node) {
  struct TWalk {
    std::vector<TkrSqlSELECT*> Queries;
    static void Step(void* self, TkrSqlNode* node, void*) {
      TkrSqlNode* query = nullptr;
      if (auto* q = dynamic_cast<TkrSqlAllOrAnyClause*>(node)) query = q->SubQuery();
      if (auto* q = dynamic_cast<TkrSqlInSub*>(node)) query = q->SubQuery();
      if (auto* q = dynamic_cast<TkrSqlCPSubQuery*>(node)) query = q->SubQuery();
      if (auto* q = dynamic_cast<TkrSqlFacSub*>(node)) query = q->Child();
      if (auto* select = dynamic_cast<TkrSqlSELECT*>(query))
        static_cast<TWalk*>(self)->Queries.push_back(select);
    }
  } walk;
  node.ForEachNode(&TWalk::Step, &walk, nullptr, false);
  for (TkrSqlSELECT* query : walk.Queries) {
    if (!query->IsBound()) query->Prepare(1, context);
    // Typing resolved the names that comparisons read; the names of its WHERE that no
    // predicate types (the operands of IS NULL, LIKE, BETWEEN, IN lists and negations) are
    // resolved now too, so that a name of this query's tables is known as such. A name that
    // resolves nowhere is left for the sub-query's run to report.
    auto resolve = [](void* data, TkrSqlNode* n, void*) {
      auto* ref = dynamic_cast<TkrSqlFieldRef*>(n);
      if (!ref || ref->Kind() != TkrSqlRefKind::Unresolved) return;
      try {
        ref->ResolveReference(*static_cast<TkrSqlContext*>(data), false);
      } catch (const rtl::Exception&) {
      }
    };
    if (TkrSqlCondExp* where = query->WhereCondition())
      where->ForEachNode(resolve, &context, nullptr, false);
  }
}

void TkrSqlSELECT::BindSubQueries(TkrSqlContext& context) {
  if (selectionList_) krSqlBindSubQueries(context, *selectionList_);
  if (whereCondition_) krSqlBindSubQueries(context, *whereCondition_);
  if (havingCondition_) krSqlBindSubQueries(context, *havingCondition_);
}

void TkrSqlSELECT::UnbindSelection() {
  for (int i = 0; selectionList_ && i < selectionList_->Count(); ++i)
    if (TkrSqlSimpleExpression* expression = selectionList_->GetSelection(i)->Expression())
      expression->Unbind();
}

void TkrSqlSELECT::Unprepare() {
  FreeExecution();
  UnbindSelection();
  ClearSources();
  if (fromList_) fromList_->Unprepare();
  if (whereCondition_) whereCondition_->Unbind();
  if (havingCondition_) havingCondition_->Unbind();
  isBound_ = false;
  scalarTypeKnown_ = false;
}

bool TkrSqlSELECT::IsNestedQuery() const {
  for (const TkrSqlNode* n = Parent(); n; n = n->Parent())
    if (n->Is<TkrSqlSELECT>()) return true;
  return false;
}

bool TkrSqlSELECT::IsSubqueryOperand() const {
  const TkrSqlNode* p = Parent();
  return p && (p->Is<TkrSqlFacSub>() || p->Is<TkrSqlAllOrAnyClause>() || p->Is<TkrSqlCPExists>() ||
               p->Is<TkrSqlCPMatch>() || p->Is<TkrSqlInSub>());
}

}  // namespace kr
