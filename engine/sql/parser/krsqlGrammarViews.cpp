// CREATE VIEW and DROP VIEW.
#include <algorithm>

#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/statements/krsqlViews.h"

namespace kr {

namespace {
using P = TkrSQLParser;
}  // namespace

// "VIEW" object name qualifier suffix [ "(" name list ")" ] [ "DESCRIPTION" string ] "AS"
// query expression
bool TkrSQLParser::CreateView() {
  TBuild<TkrSqlCREATEVIEW> s(this);
  // The text kept with the view runs from CREATE through the token after the query.
  const int32_t create = TokenIndex() - 1;
  const TToken* database = nullptr;
  const TToken* name = nullptr;
  const auto column = [&] {
    if (!ObjectName()) return false;
    if (Building()) {
      TkrSqlNodeList& list = s->EnsureColumnList();
      TkrSqlNodePtr item = TkrSqlInsertItem::StaticClassInfo()->Create(&list);
      static_cast<TkrSqlInsertItem*>(item.get())->SetNameToken(LastToken());
      list.Add(std::move(item));
    }
    return true;
  };
  const auto query = [&] {
    if (!QueryExpression()) return false;
    if (Building()) s->SetQuery(krSqlBuiltPart(s.Take<TkrSqlTableExp>(), "view query"));
    return true;
  };
  if (!Seq(
          kSymVIEW, [&] { return krSqlQualifiedName(*this, database, name); },
          Opt(Seq(kSymLParen, List(column, kSymComma), kSymRParen)),
          Opt(Seq(kSymDESCRIPTION, kSymString,
                  OnBuild([&] { s->Description = TokenUnquotedWideString(LastToken()); }))),
          kSymAS, query)())
    return false;
  if (Building()) {
    if (database) s->DatabaseName.SetToken(database);
    s->Name.SetToken(name);
    const int32_t last = std::min(TokenIndex(), TokenList()->Count() - 1);
    s->SourceText = TextBetween(create, last);
    s.Finish();
  }
  return true;
}

// "VIEW" [ "IF" "EXISTS" ] object name qualifier suffix [ "RESTRICT" ]
bool TkrSQLParser::DropView() {
  TBuild<TkrSqlDROPVIEW> s(this);
  if (!Seq(
          kSymVIEW, Opt(Seq(kSymIF, kSymEXISTS, OnBuild([&] { s->IfExists = true; }))),
          [&] {
            return QualifiedTableName([&](const TToken* database, const TToken* view) {
              if (database) s->DatabaseName.SetToken(database);
              s->Name.SetToken(view);
            });
          },
          Opt(kSymRESTRICT))())
    return false;
  if (Building()) s.Finish();
  return true;
}

}  // namespace kr
