// ALTER TABLE [database.]table and its actions: ADD a column or a table constraint, ALTER a
// column (default, NOT NULL, CAST, RENAME, description), DROP a column or a constraint, SET
// the table's DESCRIPTION and RENAME the table.
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/statements/krsqlAlterTable.h"

namespace kr {

namespace {
using P = TkrSQLParser;
}  // namespace

// Composes the grammar from small steps and runs it once at the end; OnBuild steps fill s in the
// order they stand in a Seq. Arguments such as k, field and flag are captured by value, because
// the returned step runs after the helper that made it has returned, while s lives to the end of
// Alter.
bool TkrSQLParser::Alter() {
  TBuild<TkrSqlALTERTABLE> s(this);
  const auto kind = [&](TkrSqlAlterKind k) { return OnBuild([&s, k] { s->Kind = k; }); };
  // Renaming and recasting name what happens to what depends on the column or table.
  const auto lossAction = Alt(Seq(kSymIGNORE, OnBuild([&] { s->Mode = kSqlLossIgnore; })),
                              Seq(kSymRESTRICT, OnBuild([&] { s->Mode = kSqlLossRestrict; })));
  const auto ifExists = Opt(Seq(kSymIF, kSymEXISTS, OnBuild([&] { s->IfExists = true; })));
  // LastToken is the name only while nothing else has been consumed, so the step has to follow
  // ColumnName directly.
  const auto column = Seq(&P::ColumnName, OnBuild([&] {
    auto c = rtl::Owned<TkrSqlColumn>(rtl::Create<TkrSqlColumn>(s.get()));
    c->SetNameToken(LastToken());
    s->SetColumn(std::move(c));
  }));
  const auto description = [&](std::u16string TkrSqlALTERTABLE::*field) {
    return Seq(kSymSET, kSymDESCRIPTION, kSymString, OnBuild([&s, this, field] {
                 s.get()->*field = TokenUnquotedWideString(LastToken());
               }));
  };
  // defaultKind_ is left by DefaultValue, and just kind 1 has a literal to take from the built
  // stack.
  const auto setDefault = Seq(kSymSET, kSymDEFAULT, &P::DefaultValue, OnBuild([&] {
                                s->DefaultKind = defaultKind_;
                                if (defaultKind_ == 1)
                                  s->SetDefaultLiteral(s.Take<TkrSqlLiteral>());
                              }));
  // dataType_ belongs to the parser and holds what DataType read last. CompareFlags is moved out
  // of it, so it can be taken once per parsed type. IGNORE or RESTRICT has to follow, as
  // lossAction is not optional here or in rename.
  const auto cast = Seq(kSymCAST, Opt(kSymAS), &P::DataType, OnBuild([&] {
                          TDataTypeRecord& t = dataType_;
                          s->IsCast = true;
                          s->CastDataType = t.FieldType;
                          s->CastSize = t.Size;
                          s->CastDecimals = t.Decimals;
                          if (t.CharacterSet) s->CastCharacterSetName.SetToken(t.CharacterSet);
                          s->CastCodePage = t.CodePage;
                          if (t.Collation) s->CastCollationName.SetToken(t.Collation);
                          s->CastLocaleId = t.Locale;
                          if (t.CompareFlags) s->SetCastCompareFlags(std::move(t.CompareFlags));
                        }),
                        lossAction);
  const auto rename = [&](auto flag) {
    return Seq(kSymRENAME, Opt(kSymTO), &P::ObjectName, OnBuild([&s, this, flag] {
                 flag(*s.get());
                 s->NewName.SetToken(LastToken());
               }),
               lossAction);
  };
  // Kind is akAlterColumn for every form until the description step replaces it: ALTER c SET
  // DESCRIPTION 'x' first sets akAlterColumn, then ColumnDescription, then akColumnDescription. A
  // column rename keeps akAlterColumn and is told by IsRename.
  const auto alterColumn = Seq(
      kSymALTER, Opt(kSymCOLUMN), column, kind(akAlterColumn),
      Alt(setDefault, Seq(kSymDROP, kSymDEFAULT, OnBuild([&] { s->DropDefault = true; })),
          Seq(kSymDROP, kSymCONSTRAINT, kSymNOT, kSymNULL, OnBuild([&] { s->DropNotNull = true; })),
          Seq(kSymADD, kSymCONSTRAINT, kSymNOT, kSymNULL, OnBuild([&] { s->AddNotNull = true; })),
          Seq(description(&TkrSqlALTERTABLE::ColumnDescription), kind(akColumnDescription)), cast,
          rename([](TkrSqlALTERTABLE& a) { a.IsRename = true; })));
  // IF EXISTS on a column is taken only after the word COLUMN, since both sit in one Opt. RESTRICT
  // after a DROP is accepted but stored nowhere. Renaming the table sets no IsRename;
  // akRenameTable alone tells it.
  if (!Seq(
          kSymALTER, kSymTABLE,
          [&] {
            return QualifiedTableName([&](const TToken* database, const TToken* table) {
              if (database) s->DatabaseName.SetToken(database);
              s->TableName.SetToken(table);
            });
          },
          Alt(Seq(kSymADD, Opt(kSymCOLUMN), &P::ColumnDefinition, kind(akAddColumn),
                  OnBuild([&] { s->SetElement(s.Take<TkrSqlTableElement>()); })),
              Seq(kSymADD, &P::TableConstraint, kind(akAddConstraint),
                  OnBuild([&] { s->SetConstraint(s.Take<TkrSqlTableConstraint>()); })),
              alterColumn,
              Seq(kSymDROP, Opt(Seq(kSymCOLUMN, ifExists)), column, kind(akDropColumn),
                  Opt(kSymRESTRICT)),
              Seq(kSymDROP, kSymCONSTRAINT, ifExists, &P::ObjectName, kind(akDropConstraint),
                  OnBuild([&] { s->ConstraintName.SetToken(LastToken()); }), Opt(kSymRESTRICT)),
              Seq(description(&TkrSqlALTERTABLE::TableDescription), kind(akTableDescription)),
              Seq(rename([](TkrSqlALTERTABLE&) {}), kind(akRenameTable))))())
    return false;
  if (Building()) s.Finish();
  return true;
}

}  // namespace kr
