// Data definition: CREATE TABLE with its column definitions, table constraints and storage
// options, CREATE INDEX and every DROP form (ALTER TABLE: krsqlGrammarAlter.cpp).
#include <functional>
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlLiterals.h"

#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/routines/krsqlStoredProcedures.h"
#include "engine/sql/statements/krsqlDataDefinition.h"

namespace kr {

namespace {
using P = TkrSQLParser;
}  // namespace

namespace {
// The CREATE TABLE statement a table element is built under.
TkrSqlCREATETABLE* StatementOf(TkrSqlNode* parent) {
  // Productions that hold no statement of their own reach it through buildParent_, so this fits
  // only while the node made by CreateTable is the current parent.
  return krSqlNodeAs<TkrSqlCREATETABLE>(parent);
}

// Sets a statement's database and table names from QualifiedTableName.
template <class T>
auto TableNamesOf(T& statement) {
  // The lambda keeps a reference to the caller's builder, so it must be used while that builder is
  // still in scope.
  return [&statement](const TToken* database, const TToken* table) {
    // A null database token means the name was written without a qualifier, and DatabaseName then
    // stays untouched.
    if (database) statement->DatabaseName.SetToken(database);
    statement->TableName.SetToken(table);
  };
}
}  // namespace

// Reads from the word after CREATE. The statement node is created before the table definition
// runs, because TableDefinition and TableElement write into it through buildParent_ instead of
// handing back a result.
bool TkrSQLParser::CreateTable() {
  TBuild<TkrSqlCREATETABLE> s(this);
  const auto asName = [&] {
    if (!ObjectName()) return false;
    // Names are stored in the building pass only, so the recognizing pass over the same text does
    // not add them a second time.
    if (Building()) s->ColumnNames.emplace_back(LastToken());
    return true;
  };
  const auto query = [&] {
    if (!SelectQuery()) return false;
    // SelectQuery leaves its node on the built stack; taking it here moves ownership to the
    // statement.
    if (Building()) s->SetQuery(s.Take<TkrSqlSELECT>());
    return true;
  };
  // Both forms can open with a parenthesis. For t (a, b) AS (...) the table definition is tried
  // first, fails at the comma because a has no data type, and the AS form then reads the list
  // again. WITH DATA or WITH NO DATA is required after the query; only NO sets NoData.
  if (!Seq(
          Opt(Seq(Alt(kSymGLOBAL, kSymLOCAL), kSymTEMPORARY)), kSymTABLE,
          [&] { return QualifiedTableName(TableNamesOf(s)); },
          Alt(&P::TableDefinition,
              Seq(Opt(Seq(kSymLParen, List(asName, kSymComma), kSymRParen)), kSymAS, kSymLParen,
                  query, kSymRParen, kSymWITH, Opt(Seq(kSymNO, OnBuild([&] { s->NoData = true; }))),
                  kSymDATA)))())
    return false;
  if (Building()) s.Finish();
  return true;
}

// Leaves no node of its own: options, columns and constraints go straight into the CREATE TABLE
// statement above it.
bool TkrSQLParser::TableDefinition() {
  // A storage size: its one-word keyword, or its first word with SIZE optional, then the size.
  const auto size = [this](TkrSqlSymbol oneWord, TkrSqlSymbol firstWord,
                           int32_t TkrSqlCREATETABLE::*field) {
    // BLOCKSIZE 4096, BLOCK SIZE 4096 and BLOCK 4096 all store 4096 in the field given. The action
    // has to follow the integer directly, since it reads the last token; a value above 2147483647
    // raises an exception there.
    return Seq(Alt(oneWord, Seq(firstWord, Opt(kSymSIZE))), kSymInteger,
               OnBuild([this, field] { StatementOf(buildParent_)->*field = LastTokenAsSize(); }));
  };
  const auto name = [this](TkrSqlName TkrSqlCREATETABLE::*field) {
    // Like the size action, this reads the last token, so it must stand right after the string it
    // stores.
    return OnBuild([this, field] { (StatementOf(buildParent_)->*field).SetToken(LastToken()); });
  };
  const auto element = [this] {
    if (!TableElement()) return false;
    if (Building()) {
      // The node has to come off the built stack for each element, before the next one is parsed
      // and leaves its own.
      TkrSqlNodePtr node = TakeBuilt();
      TkrSqlCREATETABLE* statement = StatementOf(buildParent_);
      if (!node) return true;  // a LIKE clause
      // The node's class decides where it goes: columns to the elements, and what remains is
      // treated as a constraint.
      if (node->Is<TkrSqlTableElement>())
        statement->AddElement(krSqlOwnedAs<TkrSqlTableElement>(std::move(node)));
      else
        statement->AddConstraint(krSqlOwnedAs<TkrSqlTableConstraint>(std::move(node)));
    }
    return true;
  };
  // The options are read in this fixed order, each at most once, so GROWSIZE before BLOCKSIZE does
  // not match. Two options start with DEFAULT: in DEFAULT COLLATION the character set option fails
  // on its second word, and the next option reads DEFAULT again.
  return Seq(
      Opt(Seq(kSymDESCRIPTION, kSymString, OnBuild([this] {
                StatementOf(buildParent_)->Description = TokenUnquotedWideString(LastToken());
              }))),
      Opt(size(kSymBLOCKSIZE, kSymBLOCK, &TkrSqlCREATETABLE::BlockSize)),
      Opt(size(kSymINITIALSIZE, kSymINITIAL, &TkrSqlCREATETABLE::InitialSize)),
      Opt(size(kSymGROWSIZE, kSymGROW, &TkrSqlCREATETABLE::GrowSize)),
      Opt(Seq(kSymSTORAGE, Opt(kSymENGINE), kSymString, name(&TkrSqlCREATETABLE::StorageEngine))),
      Opt(Seq(kSymENCRYPTION, Opt(kSymENGINE), kSymString,
              name(&TkrSqlCREATETABLE::EncryptionEngine),
              Opt(Seq(kSymENCRYPT, kSymWITH, kSymString,
                      name(&TkrSqlCREATETABLE::EncryptionPassword))))),
      Opt(Seq(kSymDEFAULT, OnBuild([this] { dataType_ = TDataTypeRecord{}; }), &P::CharacterSet,
              OnBuild([this] {
                // CharacterSet fills only one of the two fields, which is why dataType_ is reset
                // just before it. After DEFAULT CODEPAGE 1252 the token is null, so the name is
                // left alone and CodePage becomes 1252; without the reset a value from an earlier
                // type could show through.
                TkrSqlCREATETABLE* statement = StatementOf(buildParent_);
                if (dataType_.CharacterSet)
                  statement->CharacterSetName.SetToken(dataType_.CharacterSet);
                statement->CodePage = dataType_.CodePage;
              }))),
      Opt(Seq(kSymDEFAULT,
              Alt(Seq(kSymCOLLATION, kSymString, name(&TkrSqlCREATETABLE::CollationName)),
                  Seq(kSymLOCALE, kSymInteger, OnBuild([this] {
                        // CompareFlags leaves a node even when no flag is written, so the take
                        // that follows it is unconditional and keeps the stack clear for the
                        // elements.
                        StatementOf(buildParent_)->LocaleId = LastTokenAsSize();
                      }))),
              &P::CompareFlags,
              OnBuild([this] { StatementOf(buildParent_)->SetCompareFlags(TakeCompareFlags()); }))),
      kSymLParen, List(element, kSymComma), kSymRParen)();
}

// Leaves one node for a column or a constraint and none for LIKE; the element step in
// TableDefinition relies on that difference. A constraint is tried when the text does not read as
// a column name with a data type.
bool TkrSQLParser::TableElement() {
  return Alt(&P::ColumnDefinition, &P::TableConstraint, Seq(kSymLIKE, [this] {
    return QualifiedTableName([this](const TToken* database, const TToken* table) {
      // The table to copy from is recorded on the statement at once, so there is nothing to hand
      // back.
      StatementOf(buildParent_)->AddCloneName(database, table);
    });
  }))();
}

// Parses one column and gathers it in a TkrSqlTableElement. The sub-productions return their
// results in parser members (dataType_, defaultKind_, refAction_), so each is copied right after
// the production that fills it, before another can overwrite it.
bool TkrSQLParser::ColumnDefinition() {
  TBuild<TkrSqlTableElement> e(this);
  // The name after CONSTRAINT comes before the kind of constraint is known, so it waits here until
  // the kind picks its field.
  const TToken* pendingName = nullptr;
  // Used in two places. In CONSTRAINT k REFERENCES t the repeated part finds no PRIMARY, UNIQUE or
  // CHECK after the name, and the REFERENCES option starts again at CONSTRAINT.
  const auto constraintName =
      Opt(Seq(kSymCONSTRAINT, &P::ObjectName, OnBuild([&] { pendingName = LastToken(); })));
  const auto named = [&](TkrSqlName TkrSqlTableElement::*field) {
    if (pendingName) (e.get()->*field).SetToken(pendingName);
    // Clearing keeps a name from passing to the next constraint: CONSTRAINT a UNIQUE CHECK (...)
    // gives a to UniqueName and leaves CheckName unset.
    pendingName = nullptr;
  };
  const auto dataType = OnBuild([&] {
    // DataType resets this record at its start, so fields the type does not mention hold the
    // defaults and not the previous column's values.
    TDataTypeRecord& t = dataType_;
    e->DataType = t.FieldType;
    e->Size = t.Size;
    e->Decimals = t.Decimals;
    e->AutoIncInitial = t.AutoIncInitial;
    e->AutoIncStep = t.AutoIncStep;
    if (t.CharacterSet) e->CharacterSetName.SetToken(t.CharacterSet);
    e->CodePage = t.CodePage;
    if (t.Collation) e->CollationName.SetToken(t.Collation);
    e->LocaleId = t.Locale;
    // Ownership of the flags node moves to the column. It is null unless the type had a COLLATE or
    // LOCALE clause.
    if (t.CompareFlags) e->SetCompareFlags(std::move(t.CompareFlags));
  });
  const auto defaultValue = OnBuild([&] {
    e->DefaultKind = defaultKind_;
    // Only kind 1 leaves a literal node to take: DEFAULT 5 does, while DEFAULT NULL gives kind 0
    // and no node.
    if (defaultKind_ == 1) e->SetDefaultLiteral(e.Take<TkrSqlLiteral>());
  });
  // Each action is stored before the next ON clause is parsed. ON DELETE CASCADE sets OnDelete
  // alone, and a second clause for the same event replaces the first.
  const auto action =
      OnBuild([&] { (refActionOnUpdate_ ? e->OnUpdate : e->OnDelete) = refAction_; });
  if (!Seq(
          &P::ColumnName, OnBuild([&] { e->SetColumnToken(LastToken()); }), &P::DataType, dataType,
          Opt(Seq(kSymDEFAULT, &P::DefaultValue, defaultValue)),
          Opt(Seq(kSymNOT, kSymNULL, OnBuild([&] { e->Required = true; }))),
          Repeat(Seq(constraintName,
                     Alt(Seq(kSymPRIMARY, kSymKEY, OnBuild([&] {
                               e->IsPrimaryKey = true;
                               // A primary key column is required even without NOT NULL; UNIQUE
                               // below does not imply it.
                               e->Required = true;
                               named(&TkrSqlTableElement::PrimaryKeyName);
                             })),
                         Seq(kSymUNIQUE, OnBuild([&] {
                               e->IsUnique = true;
                               named(&TkrSqlTableElement::UniqueName);
                             })),
                         Seq(kSymCHECK, kSymLParen, &P::Condition, kSymRParen, OnBuild([&] {
                               e->SetCheckCondition(e.Take<TkrSqlCondExp>());
                               named(&TkrSqlTableElement::CheckName);
                             }))))),
          Opt(Seq(constraintName, kSymREFERENCES, &P::ObjectName, OnBuild([&] {
                    e->IsForeignKey = true;
                    e->ReferencedTable.SetToken(LastToken());
                    named(&TkrSqlTableElement::ForeignKeyName);
                  }),
                  Opt(Seq(kSymLParen, &P::ColumnName,
                          OnBuild([&] { e->ReferencedColumn.SetToken(LastToken()); }), kSymRParen)),
                  Repeat(Seq(&P::ReferentialAction, action)))),
          Opt(Seq(kSymDESCRIPTION, kSymString,
                  OnBuild([&] { e->Description = TokenUnquotedWideString(LastToken()); }))))())
    return false;
  if (Building()) e.Finish();
  return true;
}

// Returns the event and the action in refActionOnUpdate_ and refAction_. The caller must read both
// before parsing another clause, as they hold one clause at a time.
bool TkrSQLParser::ReferentialAction() {
  const auto set = [this](uint8_t code) { return OnBuild([this, code] { refAction_ = code; }); };
  return Seq(kSymON,
             Alt(Seq(kSymUPDATE, OnBuild([this] { refActionOnUpdate_ = true; })),
                 Seq(kSymDELETE, OnBuild([this] { refActionOnUpdate_ = false; }))),
             Alt(Seq(kSymCASCADE, set(kSqlRefCascade)), Seq(kSymRESTRICT, set(kSqlRefRestrict)),
                 Seq(kSymSET, kSymNULL, set(kSqlRefSetNull)),
                 Seq(kSymSET, kSymDEFAULT, set(kSqlRefSetDefault))))();
}

// Parses one table-level constraint. It has a single Name field, so unlike in a column definition
// the name can be stored before the kind is known.
bool TkrSQLParser::TableConstraint() {
  TBuild<TkrSqlTableConstraint> c(this);
  const auto columns = [&](bool referenced) {
    // The flag is captured by value because the returned sequence runs after this lambda has
    // ended. FOREIGN KEY (a, b) REFERENCES t (x, y) puts a, b in Columns and x, y in
    // ReferencedColumns, which stays empty when the second list is omitted.
    return Seq(kSymLParen,
               List(Seq(&P::ColumnName, OnBuild([&c, this, referenced] {
                      TkrSqlName name(LastToken());
                      (referenced ? c->ReferencedColumns : c->Columns).push_back(name);
                    })),
                    kSymComma),
               kSymRParen);
  };
  const auto action =
      OnBuild([&] { (refActionOnUpdate_ ? c->OnUpdate : c->OnDelete) = refAction_; });
  if (!Seq(
          Opt(Seq(kSymCONSTRAINT, &P::ObjectName, OnBuild([&] { c->Name.SetToken(LastToken()); }))),
          Alt(Seq(kSymPRIMARY, kSymKEY, OnBuild([&] { c->IsPrimaryKey = true; }), columns(false)),
              Seq(kSymUNIQUE, OnBuild([&] { c->IsUnique = true; }), columns(false)),
              Seq(kSymFOREIGN, kSymKEY, columns(false), kSymREFERENCES, &P::ObjectName,
                  OnBuild([&] { c->ReferencedTable.SetToken(LastToken()); }), Opt(columns(true)),
                  Repeat(Seq(&P::ReferentialAction, action))),
              Seq(kSymCHECK, kSymLParen, &P::Condition, kSymRParen,
                  OnBuild([&] { c->SetCheck(c.Take<TkrSqlCondExp>()); }))))())
    return false;
  if (Building()) c.Finish();
  return true;
}

// Only recognizes the list, which needs at least one name; nothing is stored here.
bool TkrSQLParser::ColumnList() {
  return Seq(kSymLParen, List(&P::ColumnName, kSymComma), kSymRParen)();
}

// object name qualifier suffix: pass 2 hands the database's token (null when unqualified) and
// the table's to Named.
bool TkrSQLParser::QualifiedTableName(
    const std::function<void(const TToken*, const TToken*)>& named) {
  const TToken* first = nullptr;
  // The suffix succeeds with or without a dot, so the token position is what tells the cases
  // apart. For d.t the index moves past this mark and named gets d and t; for t alone it stays,
  // and named gets null and t.
  int32_t before = 0;
  return Seq(&P::ObjectName, OnBuild([&] {
    first = LastToken();
    before = TokenIndex();
  }),
             &P::QualifierSuffix, OnBuild([&] {
               if (TokenIndex() > before)
                 named(first, LastToken());
               else
                 named(nullptr, first);
             }))();
}

// At most one of UNIQUE and PRIMARY is accepted. The index name takes no qualifier; a database is
// given with the table name after ON.
bool TkrSQLParser::CreateIndex() {
  TBuild<TkrSqlCREATEINDEX> s(this);
  const auto column = [&] {
    if (!IndexColumn()) return false;
    if (Building()) s->AddElement(s.Take<TkrSqlIndexElement>());
    return true;
  };
  if (!Seq(
          Opt(Alt(Seq(kSymUNIQUE, OnBuild([&] { s->IsUnique = true; })),
                  Seq(kSymPRIMARY, OnBuild([&] { s->IsPrimaryKey = true; })))),
          kSymINDEX, &P::ObjectName, OnBuild([&] { s->IndexName.SetToken(LastToken()); }), kSymON,
          [&] { return QualifiedTableName(TableNamesOf(s)); }, kSymLParen, List(column, kSymComma),
          kSymRParen)())
    return false;
  if (Building()) s.Finish();
  return true;
}

// Builds one index column. OrderingOptions resets and refills the shared ordering_ record, so it
// is copied to the node before the next column is parsed.
bool TkrSQLParser::IndexColumn() {
  TBuild<TkrSqlIndexElement> e(this);
  if (!Seq(&P::ColumnName, OnBuild([&] { e->Column.SetToken(LastToken()); }), &P::OrderingOptions,
           OnBuild([&] {
             TOrderingRecord& o = ordering_;
             if (o.Collation) e->CollationName.SetToken(o.Collation);
             e->LocaleId = o.Locale;
             if (o.CompareFlags) e->SetCompareFlags(std::move(o.CompareFlags));
             e->IgnoreCase = o.IgnoreCase;
             e->Descending = o.Descending;
             e->NullBehaviour = o.NullBehaviour;
           }))())
    return false;
  if (Building()) e.Finish();
  return true;
}

bool TkrSQLParser::DropIndex() {
  // t.i, or d.t.i with the database.
  TBuild<TkrSqlDROPINDEX> s(this);
  // The first name is a table in t.i but a database in d.t.i, so the names are held until the
  // optional third one has been looked for.
  const TToken* first = nullptr;
  const TToken* second = nullptr;
  int32_t before = 0;
  if (!Seq(kSymINDEX, Opt(Seq(kSymIF, kSymEXISTS, OnBuild([&] { s->IfExists = true; }))),
           &P::ObjectName, OnBuild([&] { first = LastToken(); }), kSymDot, &P::ObjectName,
           OnBuild([&] {
             second = LastToken();
             // Marked after the second name, so any later movement means a third name was read.
             before = TokenIndex();
           }),
           &P::QualifierSuffix, OnBuild([&] {
             if (TokenIndex() > before) {
               s->DatabaseName.SetToken(first);
               s->TableName.SetToken(second);
               s->IndexName.SetToken(LastToken());
             } else {
               s->TableName.SetToken(first);
               s->IndexName.SetToken(second);
             }
           }))())
    return false;
  if (Building()) s.Finish();
  return true;
}

// RESTRICT is accepted but recorded nowhere on the statement.
bool TkrSQLParser::DropTable() {
  TBuild<TkrSqlDROPTABLE> s(this);
  if (!Seq(
          kSymTABLE, Opt(Seq(kSymIF, kSymEXISTS, OnBuild([&] { s->IfExists = true; }))),
          [&] { return QualifiedTableName(TableNamesOf(s)); }, Opt(kSymRESTRICT))())
    return false;
  if (Building()) s.Finish();
  return true;
}

bool TkrSQLParser::Drop() {
  // DROP INDEX names the table first: t.i, or d.t.i with the database.
  const int32_t keyword = TokenIndex();
  if (!Seq(kSymDROP, Alt(&P::DropTable, &P::DropIndex, &P::DropRoutine, &P::DropTrigger,
                         &P::DropView, Seq(kSymASSEMBLY, &P::IfExists, &P::ObjectName)))())
    return false;
  // Uses the position saved before DROP was read; by now the parser stands behind the whole
  // statement.
  BeginStatementAt(keyword);
  return true;
}

// Succeeds whether or not the words are present and does not report which; productions that need
// to know set a flag inline.
bool TkrSQLParser::IfExists() {
  return Opt(Seq(kSymIF, kSymEXISTS))();
}

// One node class serves the three keywords, told apart by its kind. NORESTRICT switches the
// reference check off, while RESTRICT leaves the node as created.
bool TkrSQLParser::DropRoutine() {
  TBuild<TkrSqlDROPROUTINE> s(this);
  auto kind = [&](uint8_t k) { return OnBuild([&s, k] { s->SetKind(k); }); };
  const TToken* first = nullptr;
  const TToken* second = nullptr;
  if (!Seq(Alt(Seq(kSymROUTINE, kind(TkrSqlDROPROUTINE::rkRoutine)),
               Seq(kSymPROCEDURE, kind(TkrSqlDROPROUTINE::rkProcedure)),
               Seq(kSymFUNCTION, kind(TkrSqlDROPROUTINE::rkFunction))),
           Opt(Seq(kSymIF, kSymEXISTS, OnBuild([&] { s->SetIfExists(true); }))), &P::ObjectName,
           OnBuild([&] { first = LastToken(); }),
           Opt(Seq(kSymDot, &P::ObjectName, OnBuild([&] { second = LastToken(); }))),
           Opt(kSymRESTRICT),
           Opt(Seq(kSymNORESTRICT, OnBuild([&] { s->SetCheckReferences(false); }))))())
    return false;
  if (Building()) {
    // With d.p the first name is the database and the second the routine; with p alone second is
    // null, so first is the routine and no database is set.
    if (second) s->SetDatabaseToken(first);
    s->SetNameToken(second ? second : first);
    s.Finish();
  }
  return true;
}

}  // namespace kr
