// Queries: query expressions with their set operators, joined tables, table references and
// table functions, and the SELECT with its selection, FROM list, grouping and ordering.
#include "engine/sql/parser/krsqlParser.h"

namespace kr {

namespace {
using P = TkrSQLParser;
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
