// Queries: query expressions with their set operators, joined tables, table references and
// table functions, and the SELECT with its selection, FROM list, grouping and ordering.
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/query/krsqlGroupBy.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/query/krsqlValueLists.h"

namespace kr {

namespace {
using P = TkrSQLParser;

// The part a sub-production built, which must be there once it succeeded.
template <class T>
rtl::Owned<T> BuiltPart(rtl::Owned<T> node, const char* what) {
  if (!node) throw rtl::Exception(std::string("Internal error: no ") + what + " was built");
  return node;
}

// object name qualifier suffix: the qualifier's token (null without one) and the name's.
bool QualifiedName(P& parser, const TToken*& qualifier, const TToken*& name) {
  if (!parser.ObjectName()) return false;
  const TToken* first = parser.LastToken();
  const int32_t before = parser.TokenIndex();
  if (!parser.QualifierSuffix()) return false;
  qualifier = parser.TokenIndex() > before ? first : nullptr;
  name = qualifier ? parser.LastToken() : first;
  return true;
}
}  // namespace

bool TkrSQLParser::QueryExpression() {
  const auto recognize = [this] {
    return Seq(Alt(&P::JoinedTable, &P::NonjoinQueryExpression,
                   Seq(kSymLParen, &P::QueryExpression, kSymRParen, Opt(&P::Alias))),
               Repeat(Seq(Alt(kSymUNION, kSymEXCEPT), Opt(Alt(kSymALL, kSymDISTINCT)),
                          &P::NonjoinQueryTerm)))();
  };
  if (Building()) return recognize();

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

bool TkrSQLParser::JoinedTable() {
  return Seq(&P::TablePrimary, RepeatOne(&P::Join), Opt(&P::Alias))();
}

bool TkrSQLParser::Join() {
  return Alt(Seq(kSymCROSS, kSymJOIN, &P::TablePrimary),
             Seq(Opt(kSymNATURAL),
                 Opt(Alt(kSymINNER, Seq(kSymLEFT, Opt(kSymOUTER)), Seq(kSymRIGHT, Opt(kSymOUTER)),
                         Seq(kSymFULL, Opt(kSymOUTER)))),
                 kSymJOIN, &P::TablePrimary,
                 Opt(Alt(Seq(kSymON, &P::Condition),
                         Seq(kSymUSING, kSymLParen, &P::UsingList, kSymRParen)))))();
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
      if (!QueryExpression()) return false;
      if (Building())
        ref->SetTableExpression(BuiltPart(ref.Take<TkrSqlTableExp>(), "query expression"));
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
    if (!QualifiedName(*this, database, name)) return false;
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
    if (Building()) ref->AddArgument(BuiltPart(ref.Take<TkrSqlSimpleExpression>(), "argument"));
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
  return NonjoinQueryTerm();
}

bool TkrSQLParser::NonjoinQueryTerm() {
  return Seq(&P::NonjoinQueryPrimary, Repeat(Seq(kSymINTERSECT, Opt(Alt(kSymALL, kSymDISTINCT)),
                                                 &P::NonjoinQueryPrimary)))();
}

bool TkrSQLParser::NonjoinQueryPrimary() {
  return Alt(&P::SelectQuery, Seq(kSymLParen, &P::NonjoinQueryExpression, kSymRParen),
             Seq(kSymTABLE, kSymLParen, &P::RoutineCall, kSymRParen))();
}

bool TkrSQLParser::SelectQuery() {
  return Seq(kSymSELECT, Opt(Alt(kSymALL, kSymDISTINCT)),
             Opt(Seq(kSymTOP, kSymInteger, Opt(kSymPERCENT), Opt(Seq(kSymComma, kSymInteger)))),
             &P::SelectionList, Opt(Seq(kSymINTO, &P::ObjectName, &P::QualifierSuffix)), kSymFROM,
             &P::FromList, Opt(Seq(kSymWHERE, &P::Condition)),
             Opt(Seq(kSymGROUP, kSymBY, &P::GroupList)), Opt(Seq(kSymHAVING, &P::Condition)),
             Opt(Seq(kSymORDER, kSymBY, &P::OrderList)))();
}

bool TkrSQLParser::SelectionList() {
  return List(&P::Selection, kSymComma)();
}

bool TkrSQLParser::Selection() {
  // Every selection but "*" is a condition, so that x = 1 may be selected.
  return Alt(kSymStar, Seq(&P::Condition, Opt(Seq(Opt(kSymAS), &P::ColumnName))))();
}

// from item { "," from item }
bool TkrSQLParser::FromList() {
  TBuild<TkrSqlTableRefList> list(this);
  auto item = [&] {
    if (!FromItem()) return false;
    if (Building()) list->Add(BuiltPart(list.Take<TkrSqlTableRef>(), "table reference"));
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
      exp->SetJoinedTable(BuiltPart(exp.Take<TkrSqlJoinTableExp>(), "joined table"));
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
        exp->SetNestedTableExp(BuiltPart(exp.Take<TkrSqlTableExp>(), "query expression"));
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
      TkrSqlTableRef* ref = krSqlNodeAs<TkrSqlTableRef>(built_.back().get());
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
    if (Building()) list->Add(BuiltPart(list.Take<TkrSqlGroupColumn>(), "group column"));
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
    if (!QualifiedName(*this, table, field)) return false;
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
    if (Building()) list->Add(BuiltPart(list.Take<TkrSqlOrderItem>(), "order item"));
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
    if (!QualifiedName(*this, table, field)) return false;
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
