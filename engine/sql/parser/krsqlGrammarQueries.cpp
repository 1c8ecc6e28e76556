// Queries: query expressions with their set operators, joined tables, table references and
// table functions, and the SELECT with its selection, FROM list, grouping and ordering.
//
// Pass 2 builds the query nodes: a table expression (the root of a query statement) holds a
// joined table, a non-join expression or a nested table expression, then its UNION and EXCEPT
// operands; a non-join expression holds a term of INTERSECT primaries, and a primary a
// SELECT, a nested non-join expression or a procedure call.
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlSetOps.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"

namespace kr {

namespace {

using P = TkrSQLParser;

[[noreturn]] void RaiseMissingNode(const char* what) {
  throw rtl::Exception(std::string("Internal error: no ") + what + " was built");
}

template <class T>
rtl::Owned<T> Required(rtl::Owned<T> node, const char* what) {
  if (!node) RaiseMissingNode(what);
  return node;
}

}  // namespace

// ( joined table | nonjoin query expression | "(" query expression ")" [ alias ] )
// { ( "UNION" | "EXCEPT" ) [ "ALL" | "DISTINCT" ] nonjoin query term }
bool TkrSQLParser::QueryExpression() {
  const auto recognize = [this] {
    return Seq(Alt(&P::JoinedTable, &P::NonjoinQueryExpression,
                   Seq(kSymLParen, &P::QueryExpression, kSymRParen, Opt(&P::Alias))),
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
  if (queryMemo_.size() <= size_t(first)) queryMemo_.resize(size_t(first) + 1);
  const TQueryMemo known = queryMemo_[first];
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
  queryMemoUsed_.push_back(first);
  if (!ok) {
    queryMemo_[first].end = TQueryMemo::kFailed;
    return false;
  }
  const TQueryMemo found{end, int32_t(queryChoices_.size()), choiceCount};
  for (int32_t i = 0; i < choiceCount; ++i) queryChoices_.push_back(NextChoice());
  SkipTokens(end - first);
  queryMemo_[first] = found;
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
    exp->SetJoinedTable(Required(exp.Take<TkrSqlJoinTableExp>(), "joined table"));
    return true;
  };
  auto nonJoin = [&] {
    if (!NonjoinQueryExpression()) return false;
    exp->SetNonJoinTableExp(Required(exp.Take<TkrSqlNonJoinTableExp>(), "query expression"));
    return true;
  };
  auto nested = [&] {
    if (!QueryExpression()) return false;
    exp->SetNestedTableExp(Required(exp.Take<TkrSqlTableExp>(), "nested query expression"));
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
    exp->AddSetOperand(Required(exp.Take<TkrSqlNonJoinTableTerm>(), "set operand"), kind, all);
    return true;
  };
  if (!Seq(Alt(joined, nonJoin, Seq(kSymLParen, nested, kSymRParen, Opt(alias))),
           Repeat(Seq(setOperator, Opt(quantifier), operand)))())
    return false;
  StatementBuilt(exp.get());
  exp.Finish();
  return true;
}

// table primary join { join } [ alias ]: a left-deep chain, so a JOIN b JOIN c is
// (a JOIN b) JOIN c. Pass 2 builds it under the table expression that will hold the last
// join, which it leaves on the built stack; the alias names the table reference holding
// that table expression.
bool TkrSQLParser::JoinedTable() {
  if (!Building()) return Seq(&P::TablePrimary, RepeatOne(&P::Join), Opt(&P::Alias))();
  TkrSqlNode* const holder = buildParent_;
  const size_t height = built_.size();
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
    if (!next) RaiseMissingNode("join");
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
  built_.push_back(std::move(last));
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
    if (Building()) join->SetOnCondition(Required(join.Take<TkrSqlCondExp>(), "ON condition"));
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

bool TkrSQLParser::UsingList() {
  return List(&P::ObjectName, kSymComma)();
}

bool TkrSQLParser::TablePrimary() {
  return Alt(&P::TableReference,
             Seq(kSymLParen, &P::QueryExpression, kSymRParen, Opt(&P::Alias)))();
}

bool TkrSQLParser::TableReference() {
  // A table, or a table function whose alias is required.
  return Alt(Seq(&P::ObjectName, &P::QualifierSuffix, Opt(&P::Alias)),
             Seq(kSymTABLE, kSymLParen, &P::ObjectName, kSymLParen,
                 OptList(&P::ValueExpression, kSymComma), kSymRParen, kSymRParen, Opt(kSymAS),
                 &P::ObjectName))();
}

bool TkrSQLParser::Alias() {
  return Seq(Opt(kSymAS), &P::ObjectName)();
}

bool TkrSQLParser::NonjoinQueryExpression() {
  TBuild<TkrSqlNonJoinTableExp> exp(this);
  if (!NonjoinQueryTerm()) return false;
  if (Building()) {
    exp->SetTerm(Required(exp.Take<TkrSqlNonJoinTableTerm>(), "query term"));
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
      term->SetFirstPrimary(Required(term.Take<TkrSqlNonJoinTablePrimary>(), "query primary"));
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
      term->AddPrimary(Required(term.Take<TkrSqlNonJoinTablePrimary>(), "query primary"), all);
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
    if (Building()) primary->SetQuery(Required(primary.Take<TkrSqlSELECT>(), "query"));
    return true;
  };
  auto nested = [&] {
    if (!NonjoinQueryExpression()) return false;
    if (Building())
      primary->SetNested(Required(primary.Take<TkrSqlNonJoinTableExp>(), "query expression"));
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
    if (Building()) q->SetSelectionList(Required(q.Take<TkrSqlSelectionList>(), "selection"));
    return true;
  };
  // With one name only the table; with two the database and the table.
  const TToken* intoFirst = nullptr;
  auto intoName = OnBuild([&] {
    intoFirst = LastToken();
    q->SetIntoTableNameToken(intoFirst);
  });
  auto intoSuffix = OnBuild([&] {
    if (LastToken() == intoFirst) return;
    q->SetIntoDatabaseNameToken(intoFirst);
    q->SetIntoTableNameToken(LastToken());
  });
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
      if (Building()) (q.get()->*set)(Required(q.Take<TkrSqlCondExp>(), "condition"));
      return true;
    };
  };
  if (!Seq(kSymSELECT, Opt(quantifier),
           Opt(Seq(kSymTOP, kSymInteger, topCount, Opt(Seq(kSymPERCENT, topPercent)),
                   Opt(Seq(kSymComma, kSymInteger, topStart)))),
           selection, Opt(Seq(kSymINTO, &P::ObjectName, intoName, &P::QualifierSuffix, intoSuffix)),
           kSymFROM, list(&P::FromList, &TkrSqlSELECT::SetFromList),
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
    if (Building()) list->Add(Required(list.Take<TkrSqlSelection>(), "selection"));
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
      f->SetChild(Required(f.Take<TkrSqlCondExp>(), "condition"));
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

bool TkrSQLParser::FromList() {
  return List(&P::FromItem, kSymComma)();
}

bool TkrSQLParser::FromItem() {
  return Seq(Alt(&P::JoinedTable, Seq(kSymLParen, &P::QueryExpression, kSymRParen, Opt(&P::Alias)),
                 &P::TableReference),
             Opt(Seq(kSymLParen, &P::NameList, kSymRParen)))();
}

bool TkrSQLParser::GroupList() {
  return List(&P::GroupColumn, kSymComma)();
}

bool TkrSQLParser::GroupColumn() {
  return Seq(&P::ObjectName, &P::QualifierSuffix, Opt(&P::Collation))();
}

bool TkrSQLParser::OrderList() {
  return List(&P::OrderItem, kSymComma)();
}

bool TkrSQLParser::OrderItem() {
  return Seq(Alt(Seq(&P::ObjectName, &P::QualifierSuffix), kSymInteger), &P::OrderingOptions)();
}

}  // namespace kr
