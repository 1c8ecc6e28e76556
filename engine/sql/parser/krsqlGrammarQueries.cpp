// Queries: query expressions with their set operators, joined tables, table references and
// table functions, and the SELECT with its selection, FROM list, grouping and ordering.
//
// Pass 2 builds the query nodes: a table expression (the root of a query statement) holds a
// joined table, a non-join expression or a nested table expression, then its UNION and EXCEPT
// operands; a non-join expression holds a term of INTERSECT primaries, and a primary a
// SELECT, a nested non-join expression or a procedure call.
#include <utility>

#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/query/krsqlGroupBy.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlSetOps.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/query/krsqlValueLists.h"

namespace kr {

namespace {

using P = TkrSQLParser;

}  // namespace

// ( joined table | nonjoin query expression | "(" query expression ")" [ alias ] )
// { ( "UNION" | "EXCEPT" ) [ "ALL" | "DISTINCT" ] nonjoin query term }
// The alias names the table reference that holds the query expression directly; where none
// does (a statement, an INSERT's source, a view's query, the operand of UNIQUE, a query in
// the parentheses of a FROM item or of another query expression) the alias is no part of the
// query expression, and the text goes on after it as it can.
bool TkrSQLParser::QueryExpression() {
  const bool aliasAllowed = std::exchange(queryAliasAllowed_, false);
  const auto recognize = [this, aliasAllowed] {
    const auto joined = [this, aliasAllowed] { return JoinedTableOf(aliasAllowed); };
    const auto alias = [this, aliasAllowed] { return aliasAllowed && Alias(); };
    return Seq(Alt(joined, &P::NonjoinQueryExpression,
                   Seq(kSymLParen, &P::QueryExpression, kSymRParen, Opt(alias))),
               Repeat(Seq(Alt(kSymUNION, kSymEXCEPT), Opt(Alt(kSymALL, kSymDISTINCT)),
                          &P::NonjoinQueryTerm)))();
  };
  if (Building()) return BuildQueryExpression();

  // The outermost query expression starts with nothing recognized; an exception leaving
  // pass 1 unwinds the count too.
  struct TNesting {
    int32_t& depth;
    ~TNesting() { --depth; }
  } nesting{++queryNesting_};
  if (queryNesting_ == 1) {
    for (const int32_t first : queryMemoUsed_) queryMemo_[first] = {};
    queryMemoUsed_.clear();
    queryChoices_.clear();
  }
  const int32_t first = TokenIndex();
  // The same tokens are another query expression where an alias may close it.
  const int32_t key = 2 * first + (aliasAllowed ? 1 : 0);
  if (queryMemo_.size() <= size_t(key)) queryMemo_.resize(size_t(key) + 1);
  const TQueryMemo known = queryMemo_[key];
  if (known.end == TQueryMemo::kFailed) return false;
  if (known.end != TQueryMemo::kUnknown) {
    for (int32_t i = 0; i < known.choiceCount; ++i)
      RecordChoice(queryChoices_[size_t(known.firstChoice + i)]);
    SkipTokens(known.end - first);
    return true;
  }

  // Recognized from a mark, so that its choices can be read back afterwards.
  PushMark();
  const int32_t firstChoice = ChoiceIndex();
  const bool ok = recognize();
  const int32_t end = TokenIndex(), choiceCount = ChoiceIndex() - firstChoice;
  PopMark(false);
  queryMemoUsed_.push_back(key);
  if (!ok) {
    queryMemo_[key].end = TQueryMemo::kFailed;
    return false;
  }
  const TQueryMemo found{end, int32_t(queryChoices_.size()), choiceCount};
  for (int32_t i = 0; i < choiceCount; ++i) queryChoices_.push_back(NextChoice());
  SkipTokens(end - first);
  queryMemo_[key] = found;
  return true;
}

void TkrSQLParser::SkipTokens(int32_t count) {
  // Pass 1 takes tokens it has recognized already: every symbol is in the range.
  while (count-- > 0) ExpectRange(0, kSqlLastSymbol);
}

bool TkrSQLParser::BuildQueryExpression() {
  TBuild<TkrSqlTableExp> exp(this);
  auto joined = [&] {
    if (!JoinedTable()) return false;
    exp->SetJoinedTable(krSqlBuiltPart(exp.Take<TkrSqlJoinTableExp>(), "joined table"));
    return true;
  };
  auto nonJoin = [&] {
    if (!NonjoinQueryExpression()) return false;
    exp->SetNonJoinTableExp(krSqlBuiltPart(exp.Take<TkrSqlNonJoinTableExp>(), "query expression"));
    return true;
  };
  auto nested = [&] {
    if (!QueryExpression()) return false;
    exp->SetNestedTableExp(krSqlBuiltPart(exp.Take<TkrSqlTableExp>(), "nested query expression"));
    return true;
  };
  // The alias names the table reference that holds this query expression; anywhere else
  // the query expression cannot take one.
  auto alias = [&] {
    if (!Alias()) return false;
    krSqlNodeAs<TkrSqlTableRef>(exp->Parent())->SetAliasToken(LastToken());
    return true;
  };
  uint8_t kind = kSqlSetUnion;
  bool all = false;
  auto setOperator = [&] {
    if (!Alt(kSymUNION, kSymEXCEPT)()) return false;
    kind = TokenSymbol(LastToken()) == kSymEXCEPT ? kSqlSetExcept : kSqlSetUnion;
    all = false;
    return true;
  };
  auto quantifier = [&] {
    if (!Alt(kSymALL, kSymDISTINCT)()) return false;
    all = TokenSymbol(LastToken()) == kSymALL;
    return true;
  };
  auto operand = [&] {
    if (!NonjoinQueryTerm()) return false;
    exp->AddSetOperand(krSqlBuiltPart(exp.Take<TkrSqlNonJoinTableTerm>(), "set operand"), kind,
                       all);
    return true;
  };
  if (!Seq(Alt(joined, nonJoin, Seq(kSymLParen, nested, kSymRParen, Opt(alias))),
           Repeat(Seq(setOperator, Opt(quantifier), operand)))())
    return false;
  exp.Finish();
  return true;
}

// table primary join { join } [ alias ]: a left-deep chain, so a JOIN b JOIN c is
// (a JOIN b) JOIN c. Pass 2 builds it under the table expression that will hold the last
// join, which it leaves on the built stack; the alias names the table reference holding
// that table expression.
bool TkrSQLParser::JoinedTableOf(bool aliasAllowed) {
  if (!Building()) {
    const auto alias = [this, aliasAllowed] { return aliasAllowed && Alias(); };
    return Seq(&P::TablePrimary, RepeatOne(&P::Join), Opt(alias))();
  }
  TkrSqlNode* const holder = buildParent_;
  const size_t height = built_.size();
  const int32_t firstToken = TokenIndex();
  TkrSqlNodePtr first;
  rtl::Owned<TkrSqlJoinTableExp> last;
  auto primary = [&] {
    TablePrimary();
    if (built_.size() > height) first = TakeBuilt();
    return true;
  };
  auto join = [&] {
    Join();
    rtl::Owned<TkrSqlJoinTableExp> next = krSqlOwnedAs<TkrSqlJoinTableExp>(TakeBuilt());
    if (!next) throw rtl::Exception("Internal error: no join was built");
    if (!last) {
      if (first) next->SetLeftTable(first->Clone(next.get()));
    } else {
      next->SetLeftTable(WrapJoin(*last, next.get()));
    }
    last = std::move(next);
    return true;
  };
  auto alias = [&] {
    Alias();
    krSqlNodeAs<TkrSqlTableRef>(holder->Parent())->SetAliasToken(LastToken());
    return true;
  };
  Seq(primary, RepeatOne(join), Opt(alias))();
  PushBuilt(std::move(last), firstToken);
  return true;
}

// The left operand of a further join: a table reference whose table expression holds a copy
// of the join before it.
TkrSqlNodePtr TkrSQLParser::WrapJoin(const TkrSqlJoinTableExp& join, TkrSqlNode* parent) {
  rtl::Owned<TkrSqlTableRef> ref =
      krSqlOwnedAs<TkrSqlTableRef>(TkrSqlTableRef::StaticClassInfo()->Create(parent));
  rtl::Owned<TkrSqlTableExp> exp =
      krSqlOwnedAs<TkrSqlTableExp>(TkrSqlTableExp::StaticClassInfo()->Create(ref.get()));
  exp->SetJoinedTable(krSqlOwnedAs<TkrSqlJoinTableExp>(join.Clone(exp.get())));
  ref->SetTableExpression(std::move(exp));
  return ref;
}

// "CROSS" "JOIN" table primary | [ "NATURAL" ] [ "INNER" | "LEFT" [ "OUTER" ] | "RIGHT"
// [ "OUTER" ] | "FULL" [ "OUTER" ] ] "JOIN" table primary [ "ON" condition | "USING" "("
// using list ")" ]: the left operand is set by the joined table
bool TkrSQLParser::Join() {
  TBuild<TkrSqlJoinTableExp> join(this);
  auto kind = [&](TkrSqlJoinKind k) { return OnBuild([&join, k] { join->SetKind(k); }); };
  auto right = [&] {
    if (!TablePrimary()) return false;
    if (Building()) join->SetRightTable(join.Take<TkrSqlNode>());
    return true;
  };
  auto on = [&] {
    if (!Condition()) return false;
    if (Building())
      join->SetOnCondition(krSqlBuiltPart(join.Take<TkrSqlCondExp>(), "ON condition"));
    return true;
  };
  auto usingList = [&] {
    if (!UsingList()) return false;
    if (Building()) join->SetUsingList(join.Take<TkrSqlNodeList>());
    return true;
  };
  if (!Alt(Seq(kSymCROSS, kSymJOIN, kind(jkCross), right),
           Seq(Opt(Seq(kSymNATURAL, OnBuild([&] { join->SetNatural(true); }))),
               Opt(Alt(kSymINNER, Seq(kSymLEFT, Opt(kSymOUTER), kind(jkLeftOuter)),
                       Seq(kSymRIGHT, Opt(kSymOUTER), kind(jkRightOuter)),
                       Seq(kSymFULL, Opt(kSymOUTER), kind(jkFullOuter)))),
               kSymJOIN, right,
               Opt(Alt(Seq(kSymON, on), Seq(kSymUSING, kSymLParen, usingList, kSymRParen)))))())
    return false;
  join.Finish();
  return true;
}

// object name { "," object name }
bool TkrSQLParser::UsingList() {
  TBuild<TkrSqlUsingList> list(this);
  auto item = [&] {
    if (!ObjectName()) return false;
    if (Building()) {
      TBuild<TkrSqlUsingItem> name(this);
      name->SetNameToken(LastToken());
      name.Finish();
      list->Add(list.Take<TkrSqlUsingItem>());
    }
    return true;
  };
  if (!List(item, kSymComma)()) return false;
  list.Finish();
  return true;
}

// table reference | "(" query expression ")" [ alias ]: a table reference, whose table
// expression is the nested query expression in the second form.
bool TkrSQLParser::TablePrimary() {
  auto nested = [this] {
    TBuild<TkrSqlTableRef> ref(this);
    auto query = [&] {
      // This reference holds the query expression directly: an alias closing it names it.
      queryAliasAllowed_ = true;
      if (!QueryExpression()) return false;
      if (Building())
        ref->SetTableExpression(krSqlBuiltPart(ref.Take<TkrSqlTableExp>(), "query expression"));
      return true;
    };
    auto alias = [&] {
      if (!Alias()) return false;
      if (Building()) ref->SetAliasToken(LastToken());
      return true;
    };
    if (!Seq(kSymLParen, query, kSymRParen, Opt(alias))()) return false;
    ref.Finish();
    return true;
  };
  return Alt(&P::TableReference, nested)();
}

// object name qualifier suffix [ alias ]
// | "TABLE" "(" object name "(" [ value expression { "," value expression } ] ")" ")"
//   [ "AS" ] object name
// A table (with its database), or a table function whose alias is required.
bool TkrSQLParser::TableReference() {
  TBuild<TkrSqlTableRef> ref(this);
  auto table = [&] {
    const TToken *database = nullptr, *name = nullptr;
    if (!krSqlQualifiedName(*this, database, name)) return false;
    if (Building()) {
      ref->SetDatabaseNameToken(database);
      ref->SetTableNameToken(name);
    }
    return true;
  };
  auto alias = [&] {
    if (!Alias()) return false;
    if (Building()) ref->SetAliasToken(LastToken());
    return true;
  };
  auto function = [&] {
    if (!ObjectName()) return false;
    if (Building()) ref->SetFunctionNameToken(LastToken());
    return true;
  };
  auto argument = [&] {
    if (!ValueExpression()) return false;
    if (Building())
      ref->AddArgument(krSqlBuiltPart(ref.Take<TkrSqlSimpleExpression>(), "argument"));
    return true;
  };
  auto functionAlias = [&] {
    if (!ObjectName()) return false;
    if (Building()) ref->SetAliasToken(LastToken());
    return true;
  };
  if (!Alt(Seq(table, Opt(alias)),
           Seq(kSymTABLE, kSymLParen, function, kSymLParen, OptList(argument, kSymComma),
               kSymRParen, kSymRParen, Opt(kSymAS), functionAlias))())
    return false;
  ref.Finish();
  return true;
}

// [ "AS" ] object name: the alias is the last token read, for the caller to take.
bool TkrSQLParser::Alias() {
  return Seq(Opt(kSymAS), &P::ObjectName)();
}

bool TkrSQLParser::NonjoinQueryExpression() {
  TBuild<TkrSqlNonJoinTableExp> exp(this);
  if (!NonjoinQueryTerm()) return false;
  if (Building()) {
    exp->SetTerm(krSqlBuiltPart(exp.Take<TkrSqlNonJoinTableTerm>(), "query term"));
    exp.Finish();
  }
  return true;
}

// nonjoin query primary { "INTERSECT" [ "ALL" | "DISTINCT" ] nonjoin query primary }
bool TkrSQLParser::NonjoinQueryTerm() {
  TBuild<TkrSqlNonJoinTableTerm> term(this);
  bool all = false;
  auto first = [&] {
    if (!NonjoinQueryPrimary()) return false;
    if (Building())
      term->SetFirstPrimary(
          krSqlBuiltPart(term.Take<TkrSqlNonJoinTablePrimary>(), "query primary"));
    return true;
  };
  auto quantifier = [&] {
    if (!Alt(kSymALL, kSymDISTINCT)()) return false;
    all = TokenSymbol(LastToken()) == kSymALL;
    return true;
  };
  auto further = [&] {
    if (!NonjoinQueryPrimary()) return false;
    if (Building())
      term->AddPrimary(krSqlBuiltPart(term.Take<TkrSqlNonJoinTablePrimary>(), "query primary"),
                       all);
    return true;
  };
  if (!Seq(first,
           Repeat(Seq(kSymINTERSECT, OnBuild([&] { all = false; }), Opt(quantifier), further)))())
    return false;
  term.Finish();
  return true;
}

// select query | "(" nonjoin query expression ")" | "TABLE" "(" routine call ")"
bool TkrSQLParser::NonjoinQueryPrimary() {
  TBuild<TkrSqlNonJoinTablePrimary> primary(this);
  auto query = [&] {
    if (!SelectQuery()) return false;
    if (Building()) primary->SetQuery(krSqlBuiltPart(primary.Take<TkrSqlSELECT>(), "query"));
    return true;
  };
  auto nested = [&] {
    if (!NonjoinQueryExpression()) return false;
    if (Building())
      primary->SetNested(krSqlBuiltPart(primary.Take<TkrSqlNonJoinTableExp>(), "query expression"));
    return true;
  };
  auto call = [&] {
    if (!RoutineCall()) return false;
    if (Building()) {
      primary->SetCall(primary.Take<TkrSqlRootNode>());
      primary.DropLeftovers();
    }
    return true;
  };
  if (!Alt(query, Seq(kSymLParen, nested, kSymRParen),
           Seq(kSymTABLE, kSymLParen, call, kSymRParen))())
    return false;
  primary.Finish();
  return true;
}

// "SELECT" [ "ALL" | "DISTINCT" ] [ "TOP" integer [ "PERCENT" ] [ "," integer ] ] selection
// list [ "INTO" object name qualifier suffix ] "FROM" from list [ "WHERE" condition ]
// [ "GROUP" "BY" group list ] [ "HAVING" condition ] [ "ORDER" "BY" order list ]
bool TkrSQLParser::SelectQuery() {
  TBuild<TkrSqlSELECT> q(this);
  auto quantifier = [&] {
    if (!Alt(kSymALL, kSymDISTINCT)()) return false;
    if (Building()) q->SetDistinct(TokenSymbol(LastToken()) == kSymDISTINCT);
    return true;
  };
  auto topCount = OnBuild([&] { q->SetTopCount(LastTokenAsSize()); });
  auto topPercent = OnBuild([&] { q->SetTopPercent(true); });
  auto topStart = OnBuild([&] { q->SetTopStart(LastTokenAsSize()); });
  auto selection = [&] {
    if (!SelectionList()) return false;
    if (Building()) q->SetSelectionList(krSqlBuiltPart(q.Take<TkrSqlSelectionList>(), "selection"));
    return true;
  };
  // With one name only the table; with two the database and the table.
  auto into = [&] {
    const TToken *database = nullptr, *table = nullptr;
    if (!krSqlQualifiedName(*this, database, table)) return false;
    if (Building()) {
      q->SetIntoDatabaseNameToken(database);
      q->SetIntoTableNameToken(table);
    }
    return true;
  };
  auto list = [&](bool (P::*production)(), void (TkrSqlSELECT::*set)(TkrSqlNodePtr)) {
    return [&, production, set] {
      if (!(this->*production)()) return false;
      if (Building()) (q.get()->*set)(q.Take<TkrSqlNodeList>());
      return true;
    };
  };
  auto condition = [&](void (TkrSqlSELECT::*set)(rtl::Owned<TkrSqlCondExp>)) {
    return [&, set] {
      if (!Condition()) return false;
      if (Building()) (q.get()->*set)(krSqlBuiltPart(q.Take<TkrSqlCondExp>(), "condition"));
      return true;
    };
  };
  if (!Seq(kSymSELECT, Opt(quantifier),
           Opt(Seq(kSymTOP, kSymInteger, topCount, Opt(Seq(kSymPERCENT, topPercent)),
                   Opt(Seq(kSymComma, kSymInteger, topStart)))),
           selection, Opt(Seq(kSymINTO, into)), kSymFROM,
           list(&P::FromList, &TkrSqlSELECT::SetFromList),
           Opt(Seq(kSymWHERE, condition(&TkrSqlSELECT::SetWhereCondition))),
           Opt(Seq(kSymGROUP, kSymBY, list(&P::GroupList, &TkrSqlSELECT::SetGroupByList))),
           Opt(Seq(kSymHAVING, condition(&TkrSqlSELECT::SetHavingCondition))),
           Opt(Seq(kSymORDER, kSymBY, list(&P::OrderList, &TkrSqlSELECT::SetOrderByList))))())
    return false;
  if (Building()) {
    q.DropLeftovers();
    q.Finish();
  }
  return true;
}

bool TkrSQLParser::SelectionList() {
  TBuild<TkrSqlSelectionList> list(this);
  auto item = [&] {
    if (!Selection()) return false;
    if (Building()) list->Add(krSqlBuiltPart(list.Take<TkrSqlSelection>(), "selection"));
    return true;
  };
  if (!List(item, kSymComma)()) return false;
  list.Finish();
  return true;
}

// "*" | condition [ [ "AS" ] column name ]: every selection but "*" is a condition, so that
// x = 1 may be selected. The item's expression is one term of one factor: a column factor
// without names for "*", else a condition factor.
bool TkrSQLParser::Selection() {
  TBuild<TkrSqlSelection> item(this);
  auto star = [&] {
    if (!Expect(kSymStar)) return false;
    if (Building()) {
      TBuild<TkrSqlSimpleExpression> e(this);
      TBuild<TkrSqlTerm> t(this);
      TBuild<TkrSqlFacColumn> f(this);
      TBuild<TkrSqlFieldRef> ref(this);
      ref.Finish();
      f->SetChild(f.Take<TkrSqlFieldRef>());
      f.Finish();
      t->AddFactor(t.Take<TkrSqlFac>());
      t.Finish();
      e->AddTerm(e.Take<TkrSqlTerm>());
      e.Finish();
      item->SetExpression(item.Take<TkrSqlSimpleExpression>());
    }
    return true;
  };
  auto condition = [&] {
    TBuild<TkrSqlSimpleExpression> e(this);
    TBuild<TkrSqlTerm> t(this);
    TBuild<TkrSqlFacCond> f(this);
    if (!Condition()) return false;
    if (Building()) {
      f->SetChild(krSqlBuiltPart(f.Take<TkrSqlCondExp>(), "condition"));
      f.Finish();
      t->AddFactor(t.Take<TkrSqlFac>());
      t.Finish();
      e->AddTerm(e.Take<TkrSqlTerm>());
      e.Finish();
      item->SetExpression(item.Take<TkrSqlSimpleExpression>());
    }
    return true;
  };
  auto alias = [&] {
    if (!ColumnName()) return false;
    if (Building()) {
      TBuild<TkrSqlColumn> column(this);
      column->SetNameToken(LastToken());
      column.Finish();
      item->SetColumn(item.Take<TkrSqlColumn>());
    }
    return true;
  };
  if (!Alt(star, Seq(condition, Opt(Seq(Opt(kSymAS), alias))))()) return false;
  item.Finish();
  return true;
}

// from item { "," from item }
bool TkrSQLParser::FromList() {
  TBuild<TkrSqlTableRefList> list(this);
  auto item = [&] {
    if (!FromItem()) return false;
    if (Building()) list->Add(krSqlBuiltPart(list.Take<TkrSqlTableRef>(), "table reference"));
    return true;
  };
  if (!List(item, kSymComma)()) return false;
  list.Finish();
  return true;
}

// ( joined table | "(" query expression ")" [ alias ] | table reference )
// [ "(" name list ")" ]
// The first two forms make a table reference over a table expression that holds the joined
// table or the nested query expression; the alias of either names that reference. The names
// become the reference's derived column names.
bool TkrSQLParser::FromItem() {
  auto joined = [this] {
    TBuild<TkrSqlTableRef> ref(this);
    TBuild<TkrSqlTableExp> exp(this);
    if (!JoinedTable()) return false;
    if (Building()) {
      exp->SetJoinedTable(krSqlBuiltPart(exp.Take<TkrSqlJoinTableExp>(), "joined table"));
      exp.Finish();
      ref->SetTableExpression(ref.Take<TkrSqlTableExp>());
      ref.Finish();
    }
    return true;
  };
  auto nested = [this] {
    TBuild<TkrSqlTableRef> ref(this);
    TBuild<TkrSqlTableExp> exp(this);
    auto query = [&] {
      if (!QueryExpression()) return false;
      if (Building())
        exp->SetNestedTableExp(krSqlBuiltPart(exp.Take<TkrSqlTableExp>(), "query expression"));
      return true;
    };
    auto alias = [&] {
      if (!Alias()) return false;
      if (Building()) ref->SetAliasToken(LastToken());
      return true;
    };
    auto holdQuery = OnBuild([&] {
      exp.Finish();
      ref->SetTableExpression(ref.Take<TkrSqlTableExp>());
    });
    if (!Seq(kSymLParen, query, kSymRParen, holdQuery, Opt(alias))()) return false;
    ref.Finish();
    return true;
  };
  auto columnName = [this] {
    if (!ObjectName()) return false;
    if (Building()) {
      TkrSqlTableRef* ref = krSqlNodeAs<TkrSqlTableRef>(TopBuilt());
      TkrSqlNodeList& names = ref->EnsureColumnNames();
      TkrSqlNodePtr item = TkrSqlInsertItem::StaticClassInfo()->Create(&names);
      static_cast<TkrSqlInsertItem*>(item.get())->SetNameToken(LastToken());
      names.Add(std::move(item));
    }
    return true;
  };
  return Seq(Alt(joined, nested, &P::TableReference),
             Opt(Seq(kSymLParen, List(columnName, kSymComma), kSymRParen)))();
}

// group column { "," group column }
bool TkrSQLParser::GroupList() {
  TBuild<TkrSqlGroupColumnList> list(this);
  auto item = [&] {
    if (!GroupColumn()) return false;
    if (Building()) list->Add(krSqlBuiltPart(list.Take<TkrSqlGroupColumn>(), "group column"));
    return true;
  };
  if (!List(item, kSymComma)()) return false;
  list.Finish();
  return true;
}

// object name qualifier suffix [ collation ]
bool TkrSQLParser::GroupColumn() {
  TBuild<TkrSqlGroupColumn> column(this);
  auto name = [&] {
    const TToken *table = nullptr, *field = nullptr;
    if (!krSqlQualifiedName(*this, table, field)) return false;
    if (Building()) {
      column->SetTableNameToken(table);
      column->SetFieldNameToken(field);
    }
    return true;
  };
  auto collation = [&] {
    if (!Collation()) return false;
    if (Building()) {
      column->SetCompareFlags(TakeCompareFlags());
      column->SetLocaleNameToken(ordering_.Collation);
      column->SetLocaleId(ordering_.Locale);
    }
    return true;
  };
  if (!Seq(name, Opt(collation))()) return false;
  column.Finish();
  return true;
}

// order item { "," order item }
bool TkrSQLParser::OrderList() {
  TBuild<TkrSqlOrderList> list(this);
  auto item = [&] {
    if (!OrderItem()) return false;
    if (Building()) list->Add(krSqlBuiltPart(list.Take<TkrSqlOrderItem>(), "order item"));
    return true;
  };
  if (!List(item, kSymComma)()) return false;
  list.Finish();
  return true;
}

// ( object name qualifier suffix | integer ) ordering options
bool TkrSQLParser::OrderItem() {
  TBuild<TkrSqlOrderItem> item(this);
  auto name = [&] {
    const TToken *table = nullptr, *field = nullptr;
    if (!krSqlQualifiedName(*this, table, field)) return false;
    if (Building()) {
      TBuild<TkrSqlOrderColumn> column(this);
      column->SetTableNameToken(table);
      column->SetFieldNameToken(field);
      column.Finish();
      item->SetColumn(item.Take<TkrSqlOrderColumn>());
    }
    return true;
  };
  auto number = [&] {
    if (!Expect(kSymInteger)) return false;
    if (Building()) item->SetColumnNumber(LastTokenAsSize());
    return true;
  };
  auto options = [&] {
    if (!OrderingOptions()) return false;
    if (Building()) {
      item->SetCollationNameToken(ordering_.Collation);
      item->SetLocaleId(ordering_.Locale);
      item->SetCompareFlags(std::move(ordering_.CompareFlags));
      item->SetIgnoreCase(ordering_.IgnoreCase);
      item->SetDescending(ordering_.Descending);
      item->SetNullOrder(static_cast<TkrNullBehaviour>(ordering_.NullBehaviour));
    }
    return true;
  };
  if (!Seq(Alt(name, number), options)()) return false;
  item.Finish();
  return true;
}

}  // namespace kr
