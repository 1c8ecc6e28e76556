// One rewrite step of a SELECT block: its parts first, then the rewrites of the block itself:
// outer joins whose Null-extended rows WHERE discards become narrower joins, an IN sub-query
// over one table becomes a join with the sub-query's distinct values, and a correlated EXISTS
// over one table becomes an IN sub-query. Each rewrite keeps the rows the query answers; a
// shape it cannot prove equivalent is left as written.
#include <string>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlQueryHelpers.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlSetOps.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The prefix of the derived tables an IN flattening adds, followed by a number.
constexpr char kFlattenedInTable[] = "flattened_in_table_";

bool SameName(const std::string& a, const std::string& b) {
  return !a.empty() && rtl::SameText(a, b);
}

// The name a FROM item is known by: its correlation name, else its table name.
std::string KnownName(const TkrSqlTableRef& ref) {
  const std::string alias = ref.GetAlias();
  return alias.empty() ? ref.GetTableName() : alias;
}

// A column reference standing alone as the operand (no routine call, no wildcard, no sign).
TkrSqlFieldRef* PlainColumn(TkrSqlSimpleExpression* expression) {
  TkrSqlFieldRef* ref = expression ? krSqlPlainColumnRef(expression) : nullptr;
  return ref && !ref->Wildcard() && !ref->FieldName().empty() ? ref : nullptr;
}

bool QualifiedBy(const TkrSqlFieldRef* ref, const std::string& name) {
  return ref && SameName(ref->TableName(), name);
}

// The comparison "=" without ALL or ANY between two plain columns, else null.
TkrSqlCPSimple* ColumnEquality(const TkrSqlCondFactor* factor) {
  if (!factor || factor->Negated()) return nullptr;
  auto* cp = dynamic_cast<TkrSqlCPSimple*>(factor->Predicate());
  if (!cp || cp->Operator() != krSqlOpEqual || cp->Quantifier()) return nullptr;
  return PlainColumn(cp->Left()) && PlainColumn(cp->Right()) ? cp : nullptr;
}

// The only factor of a condition of one term, else null.
TkrSqlCondFactor* SingleFactor(const TkrSqlCondExp* condition) {
  if (!condition || condition->TermCount() != 1) return nullptr;
  TkrSqlCondTerm* term = condition->GetTerm(0);
  return term->FactorCount() == 1 ? term->GetFactor(0) : nullptr;
}

// The only FROM item, when it names a table (no nested expression, no function).
TkrSqlTableRef* SingleBaseTable(const TkrSqlSELECT& query) {
  TkrSqlTableRefList* from = query.FromList();
  if (!from || from->Count() != 1) return nullptr;
  TkrSqlTableRef* ref = from->GetTableRef(0);
  if (ref->TableExpression() || !ref->GetFunctionName().empty() || ref->GetTableName().empty())
    return nullptr;
  return ref;
}

// A sub-query whose rows stand for a set of values: no TOP, no grouping, no aggregate and
// no INTO target; turning it into a join or an IN list keeps its meaning.
bool PlainSetQuery(TkrSqlSELECT& query) {
  if (query.TopCount() != -1 || query.GroupByList() || query.HavingCondition() ||
      query.HasIntoTarget() || !query.SelectionList())
    return false;
  TkrSqlSelectionList& selection = *query.SelectionList();
  for (int i = 0; i < selection.Count(); ++i)
    if (selection.GetSelection(i)->ContainsAggregate(false)) return false;
  return true;
}

// A table expression over one SELECT block, under Parent.
rtl::Owned<TkrSqlTableExp> WrapQuery(TkrSqlNode* parent, const TkrSqlSELECT& query) {
  auto expression = krSqlOwnedAs<TkrSqlTableExp>(TkrSqlTableExp::StaticClassInfo()->Create(parent));
  auto nonJoin = krSqlOwnedAs<TkrSqlNonJoinTableExp>(
      TkrSqlNonJoinTableExp::StaticClassInfo()->Create(expression.get()));
  auto term = krSqlOwnedAs<TkrSqlNonJoinTableTerm>(
      TkrSqlNonJoinTableTerm::StaticClassInfo()->Create(nonJoin.get()));
  auto primary = krSqlOwnedAs<TkrSqlNonJoinTablePrimary>(
      TkrSqlNonJoinTablePrimary::StaticClassInfo()->Create(term.get()));
  primary->SetQuery(krSqlOwnedAs<TkrSqlSELECT>(query.Clone(primary.get())));
  term->SetFirstPrimary(std::move(primary));
  nonJoin->SetTerm(std::move(term));
  expression->SetNonJoinTableExp(std::move(nonJoin));
  return expression;
}

// A selection list of the one column Field under Query.
rtl::Owned<TkrSqlSelectionList> SingleColumnSelection(TkrSqlSELECT& query, const std::string& table,
                                                      const std::string& field) {
  auto list =
      krSqlOwnedAs<TkrSqlSelectionList>(TkrSqlSelectionList::StaticClassInfo()->Create(&query));
  TkrSqlNodePtr node(rtl::Create<TkrSqlSelection>(list.get()));
  auto* selection = static_cast<TkrSqlSelection*>(node.get());
  selection->SetExpression(krSqlColumnExpression(selection, table, field));
  list->Add(std::move(node));
  return list;
}

// ---- Outer joins --------------------------------------------------------------------------

// The operand of a comparison or IN is a plain column of the table known as Name.
bool ColumnOf(TkrSqlSimpleExpression* operand, const std::string& name) {
  return QualifiedBy(PlainColumn(operand), name);
}

// The factor is false or unknown whenever the columns of the table known as Name are Null:
// a comparison (no ALL or ANY) or an IN over a value list with such a column as an operand.
// NOT IN over a sub-query is left out: over an empty sub-query it holds for Null too.
bool FactorRejectsNulls(const TkrSqlCondFactor& factor, const std::string& name) {
  if (auto* cp = dynamic_cast<TkrSqlCPSimple*>(factor.Predicate())) {
    if (cp->Quantifier() || cp->Operator() < krSqlOpEqual || cp->Operator() > krSqlOpPercent2)
      return false;
    return ColumnOf(cp->Left(), name) || ColumnOf(cp->Right(), name);
  }
  if (auto* in = dynamic_cast<TkrSqlCPIn*>(factor.Predicate())) {
    if (!in->InPart()) return false;
    const bool overSubQuery = in->InPart()->Is<TkrSqlInSub>();
    if (overSubQuery && in->InPart()->Negated() != factor.Negated()) return false;
    return ColumnOf(in->Tested(), name);
  }
  return false;
}

// Every OR-term of the condition has a factor that rejects the Nulls of the table.
bool RejectsNulls(const TkrSqlCondExp* condition, const std::string& name) {
  if (!condition || condition->TermCount() == 0 || name.empty()) return false;
  for (int t = 0; t < condition->TermCount(); ++t) {
    const TkrSqlCondTerm* term = condition->GetTerm(t);
    bool rejects = false;
    for (int f = 0; f < term->FactorCount() && !rejects; ++f)
      rejects = FactorRejectsNulls(*term->GetFactor(f), name);
    if (!rejects) return false;
  }
  return true;
}

std::string SideName(const TkrSqlTableRef* side) {
  return side ? KnownName(*side) : std::string();
}

bool NarrowOuterJoins(TkrSqlSELECT& query) {
  TkrSqlTableRefList* from = query.FromList();
  TkrSqlCondExp* where = query.WhereCondition();
  if (!from || !where) return false;
  for (int i = 0; i < from->Count(); ++i) {
    const TkrSqlTableRef* item = from->GetTableRef(i);
    TkrSqlJoinTableExp* join = item->FullOuterJoinOf();
    if (!join) join = item->OneSidedOuterJoinOf();
    if (!join) continue;
    const bool left = RejectsNulls(where, SideName(join->LeftTable()));
    const bool right = RejectsNulls(where, SideName(join->RightTable()));
    switch (join->Kind()) {
      case jkLeftOuter:
        if (!right) continue;
        join->SetKind(jkInner);
        return true;
      case jkRightOuter:
        if (!left) continue;
        join->SetKind(jkInner);
        return true;
      case jkFullOuter:
        if (left) {
          join->SetKind(jkLeftOuter);
          return true;
        }
        if (!right) continue;
        join->SetKind(jkRightOuter);
        return true;
      default:
        continue;
    }
  }
  return false;
}

// ---- IN flattening ------------------------------------------------------------------------

// The column the IN sub-query's values come from: its one selected plain column, when the
// sub-query reads one table and either has no WHERE, or a WHERE of one equality between
// that column and the outer column (Outer qualified by the outer item's name).
TkrSqlFieldRef* FlattenableColumn(TkrSqlSELECT& sub, const std::string& outerName,
                                  const std::string& outerField) {
  TkrSqlTableRef* table = SingleBaseTable(sub);
  if (!table || !PlainSetQuery(sub) || sub.SelectionList()->Count() != 1) return nullptr;
  TkrSqlSelection* item = sub.SelectionList()->GetSelection(0);
  if (item->Column()) return nullptr;
  TkrSqlFieldRef* selected = PlainColumn(item->Expression());
  if (!selected || !selected->DatabaseName().empty()) return nullptr;
  const std::string inner = KnownName(*table);
  if (!selected->TableName().empty() && !SameName(selected->TableName(), inner)) return nullptr;
  // The outer name must not stand for the sub-query's own table.
  if (SameName(inner, outerName)) return nullptr;
  if (!sub.WhereCondition()) return selected;
  TkrSqlCPSimple* equality = ColumnEquality(SingleFactor(sub.WhereCondition()));
  if (!equality) return nullptr;
  TkrSqlFieldRef* a = PlainColumn(equality->Left());
  TkrSqlFieldRef* b = PlainColumn(equality->Right());
  if (!QualifiedBy(a, outerName)) std::swap(a, b);
  if (!QualifiedBy(a, outerName) || !rtl::SameText(a->FieldName(), outerField)) return nullptr;
  // The other side is the selected column of the sub-query's table.
  if (QualifiedBy(b, outerName) || !rtl::SameText(b->FieldName(), selected->FieldName()))
    return nullptr;
  if (!b->TableName().empty() && !SameName(b->TableName(), inner)) return nullptr;
  return selected;
}

bool FlattenInSubQuery(TkrSqlSELECT& query) {
  TkrSqlTableRefList* from = query.FromList();
  TkrSqlCondExp* where = query.WhereCondition();
  if (!from || from->Count() != 1 || !where || where->TermCount() != 1) return false;
  TkrSqlTableRef* outer = from->GetTableRef(0);
  const std::string name = outer->GetAlias();
  if (name.empty() || !query.SelectionList() || !query.SelectionList()->AllQualifiedBy(name))
    return false;
  TkrSqlCondTerm* term = where->GetTerm(0);
  for (int i = 0; i < term->FactorCount(); ++i) {
    TkrSqlCondFactor* factor = term->GetFactor(i);
    auto* in = dynamic_cast<TkrSqlCPIn*>(factor->Predicate());
    if (factor->Negated() || !in) continue;
    auto* part = dynamic_cast<TkrSqlInSub*>(in->InPart());
    auto* sub = part ? dynamic_cast<TkrSqlSELECT*>(part->SubQuery()) : nullptr;
    TkrSqlFieldRef* tested = PlainColumn(in->Tested());
    if (!sub || part->Negated() || !tested || !tested->DatabaseName().empty()) continue;
    if (!tested->TableName().empty() && !SameName(tested->TableName(), name)) continue;
    TkrSqlFieldRef* selected = FlattenableColumn(*sub, name, tested->FieldName());
    if (!selected) continue;
    const std::string field = tested->FieldName();
    const std::string valueField = selected->FieldName();

    // SELECT DISTINCT g FROM T, as a derived table named after the items before it.
    const std::string derived = kFlattenedInTable + std::to_string(from->Count());
    TkrSqlNodePtr refNode(rtl::Create<TkrSqlTableRef>(from));
    auto* ref = static_cast<TkrSqlTableRef*>(refNode.get());
    ref->SetAlias(derived);
    rtl::Owned<TkrSqlTableExp> values = WrapQuery(ref, *sub);
    TkrSqlSELECT* distinct = values->SimpleSelect();
    distinct->SetDistinct(true);
    distinct->SetAcceptNullIgnoringKeys(true);
    distinct->SetWhereCondition(nullptr);
    ref->SetTableExpression(std::move(values));
    from->Add(std::move(refNode));

    // derived.g = A.f in place of the IN predicate.
    auto equality = krSqlOwnedAs<TkrSqlCPSimple>(TkrSqlCPSimple::StaticClassInfo()->Create(factor));
    equality->SetOperator(krSqlOpEqual);
    equality->SetLeft(krSqlColumnExpression(equality.get(), derived, valueField));
    equality->SetRight(krSqlColumnExpression(equality.get(), name, field));
    factor->SetPredicate(std::move(equality));
    return true;
  }
  return false;
}

// ---- EXISTS to IN -------------------------------------------------------------------------

// f IN (SELECT DISTINCT g FROM T2) for EXISTS (SELECT ... FROM T2 WHERE O.f = g), where O is
// the name of the outer query's first FROM item; null when the sub-query has another shape.
rtl::Owned<TkrSqlCondFactor> ExistsAsIn(TkrSqlCondTerm& term, TkrSqlSELECT& sub,
                                        const std::string& outerName) {
  TkrSqlTableRef* table = SingleBaseTable(sub);
  if (!table || !table->GetDatabaseName().empty() || !PlainSetQuery(sub)) return nullptr;
  if (SameName(KnownName(*table), outerName)) return nullptr;
  TkrSqlCPSimple* equality = ColumnEquality(SingleFactor(sub.WhereCondition()));
  if (!equality) return nullptr;
  TkrSqlFieldRef* outer = PlainColumn(equality->Left());
  TkrSqlFieldRef* inner = PlainColumn(equality->Right());
  if (!QualifiedBy(outer, outerName)) std::swap(outer, inner);
  if (!QualifiedBy(outer, outerName) || QualifiedBy(inner, outerName)) return nullptr;
  if (!outer->DatabaseName().empty() || !inner->DatabaseName().empty()) return nullptr;

  auto factor = krSqlOwnedAs<TkrSqlCondFactor>(TkrSqlCondFactor::StaticClassInfo()->Create(&term));
  auto in = krSqlOwnedAs<TkrSqlCPIn>(TkrSqlCPIn::StaticClassInfo()->Create(factor.get()));
  in->SetTested(krSqlColumnExpression(in.get(), outerName, outer->FieldName()));
  auto part = krSqlOwnedAs<TkrSqlInSub>(TkrSqlInSub::StaticClassInfo()->Create(in.get()));
  auto values = krSqlOwnedAs<TkrSqlSELECT>(sub.Clone(part.get()));
  values->SetDistinct(true);
  values->SetAcceptNullIgnoringKeys(true);
  values->SetWhereCondition(nullptr);
  values->SetSelectionList(SingleColumnSelection(*values, inner->TableName(), inner->FieldName()));
  part->SetSubQuery(std::move(values));
  in->SetInPart(std::move(part));
  factor->SetPredicate(std::move(in));
  return factor;
}

bool ExistsToIn(TkrSqlSELECT& query) {
  TkrSqlTableRefList* from = query.FromList();
  TkrSqlCondExp* where = query.WhereCondition();
  if (!from || from->Count() == 0 || !where || where->TermCount() != 1) return false;
  TkrSqlTableRef* first = from->GetTableRef(0);
  if (first->TableExpression() || first->GetTableName().empty()) return false;
  const std::string name = KnownName(*first);
  TkrSqlCondTerm* term = where->GetTerm(0);
  for (int i = 0; i < term->FactorCount(); ++i) {
    TkrSqlCondFactor* factor = term->GetFactor(i);
    auto* exists = dynamic_cast<TkrSqlCPExists*>(factor->Predicate());
    auto* sub = exists ? dynamic_cast<TkrSqlSELECT*>(exists->SubQuery()) : nullptr;
    if (factor->Negated() || !sub) continue;
    rtl::Owned<TkrSqlCondFactor> replacement = ExistsAsIn(*term, *sub, name);
    if (!replacement) continue;
    // Unqualified columns of the selection name the single table: qualified, the query can
    // be flattened further. An unqualified name of a nested query may read an enclosing one.
    if (from->Count() == 1 && !query.IsNestedQuery() && query.SelectionList())
      query.SelectionList()->QualifyColumns(name);
    rtl::Owned<TkrSqlCondFactor> gone = term->RemoveFactor(factor);
    term->AddFactor(std::move(replacement));
    return true;
  }
  return false;
}

}  // namespace

bool TkrSqlSELECT::Simplify() {
  needsFirstSimplify_ = false;
  if ((selectionList_ && selectionList_->Simplify()) || (fromList_ && fromList_->Simplify()) ||
      (whereCondition_ && whereCondition_->Simplify()) ||
      (havingCondition_ && havingCondition_->Simplify()))
    return true;
  return NarrowOuterJoins(*this) || FlattenInSubQuery(*this) || ExistsToIn(*this);
}

}  // namespace kr
