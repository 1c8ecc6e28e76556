// ALTER TABLE through the server database's direct execution: each action keeps the values of
// the columns it leaves alone, also after a restart; the refusals give their messages and
// leave the table as it was; and the table proxy's definition changes on their own (the ones
// that have nothing to change keep the cursor, an unknown default index is refused).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/statements/krsqlAlterTable.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

class SqlAlterTableTest : public sqltest::TSqlEngineFixture {
 protected:
  void Restart() {
    TearDown();
    SetUp();
  }
  void Ok(const std::u16string& text) {
    const TResult r = Run(text);
    ASSERT_EQ(r.code, 0) << rtl::WideToAnsi(text) << ": " << r.message;
  }
  // A failing statement's message, never empty ("" when it succeeded).
  std::string Failure(const std::u16string& text) {
    const TResult r = Run(text);
    if (r.code == 0) return "";
    return r.message.empty() ? "code " + std::to_string(r.code) : r.message;
  }
  // The engine code of a statement (0 when it succeeded).
  int32_t Code(const std::u16string& text) { return Run(text).code; }
  rtl::Owned<TkrServerDataDict> Dictionary(const std::string& table) {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    if (database->DoTableGetDictionary(table, "", dictionary.get()) != 0) return nullptr;
    return dictionary;
  }
  // T (ID, A, B) with three rows, one of them holding Nulls.
  void MakeT() {
    Ok(u"CREATE TABLE T (ID INT, A INT, B VARCHAR(10))");
    Ok(u"INSERT INTO T VALUES (1, 10, 'one'), (2, NULL, 'two'), (3, 30, NULL)");
  }
  TRows All(const std::string& table) {
    return SortedRows(u"SELECT * FROM " + rtl::AnsiToWide(table));
  }
};

// Each action as a case: the statement, the rows after it (read before and after a restart)
// and what the stored dictionary must show.
TEST_F(SqlAlterTableTest, EachActionKeepsTheOtherColumnsAcrossARestart) {
  using TCheck = std::function<void(TkrServerDataDict&)>;
  const auto field = [](TkrServerDataDict& d, const char* name) {
    return d.FieldsDescriptor()->FieldByName(name);
  };
  const auto index = [](TkrServerDataDict& d, const char* name) -> TkrIndexDescriptor* {
    return d.IndicesDescriptor() ? d.IndicesDescriptor()->IndexDescriptorByName(name) : nullptr;
  };
  const struct {
    const char16_t* text;
    const char* table;  // where the rows are afterwards
    TRows rows;
    TCheck check;
  } cases[] = {
      {u"ALTER TABLE T ADD D INT DEFAULT 7",
       "T",
       {"1|10|one|7", "2|(null)|two|7", "3|30|(null)|7"},
       [&](TkrServerDataDict& d) {
         ASSERT_NE(field(d, "D"), nullptr);
         EXPECT_NE(field(d, "D")->fdDefaultValue(), nullptr);
       }},
      {u"ALTER TABLE T ADD COLUMN U INT UNIQUE",
       "T",
       {"1|10|one|(null)", "2|(null)|two|(null)", "3|30|(null)|(null)"},
       [&](TkrServerDataDict& d) {
         TkrIndexDescriptor* unique = index(d, "$SQL$UNIQUE$INDEX#0");
         ASSERT_NE(unique, nullptr);
         EXPECT_EQ(unique->ConstraintName(), "$SQL$UNIQUE$INDEX#0");
       }},
      {u"ALTER TABLE T DROP ID",
       "T",
       {"(null)|two", "10|one", "30|(null)"},
       [&](TkrServerDataDict& d) { EXPECT_EQ(field(d, "ID"), nullptr); }},
      {u"ALTER TABLE T DROP COLUMN A", "T", {"1|one", "2|two", "3|(null)"}, nullptr},
      {u"ALTER TABLE T ALTER A RENAME TO Amount IGNORE",
       "T",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       [&](TkrServerDataDict& d) {
         EXPECT_EQ(field(d, "A"), nullptr);
         ASSERT_NE(field(d, "Amount"), nullptr);
         EXPECT_EQ(field(d, "Amount")->fdNumber(), 1);
       }},
      {u"ALTER TABLE T ALTER COLUMN B CAST AS VARCHAR(40) IGNORE",
       "T",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       [&](TkrServerDataDict& d) { EXPECT_EQ(field(d, "B")->fdUnits(), 40); }},
      {u"ALTER TABLE T ALTER A CAST AS BIGINT IGNORE",
       "T",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       [&](TkrServerDataDict& d) { EXPECT_EQ(field(d, "A")->fdType(), krtInt64); }},
      {u"ALTER TABLE T ALTER ID ADD CONSTRAINT NOT NULL",
       "T",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       [&](TkrServerDataDict& d) { EXPECT_TRUE(field(d, "ID")->fdRequired()); }},
      {u"ALTER TABLE T ALTER B SET DEFAULT 'none'",
       "T",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       [&](TkrServerDataDict& d) { EXPECT_NE(field(d, "B")->fdDefaultValue(), nullptr); }},
      {u"ALTER TABLE T ALTER A SET DESCRIPTION 'the amount'",
       "T",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       [&](TkrServerDataDict& d) { EXPECT_EQ(field(d, "A")->fdDescription(), "the amount"); }},
      {u"ALTER TABLE T SET DESCRIPTION 'the table'",
       "T",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       [&](TkrServerDataDict& d) {
         EXPECT_EQ(d.FilesDescriptor()->File(0)->Description(), "the table");
       }},
      {u"ALTER TABLE T ADD CONSTRAINT pk PRIMARY KEY (ID)",
       "T",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       [&](TkrServerDataDict& d) {
         TkrIndexDescriptor* pk = index(d, "$SQL$PRIMARYKEY$INDEX#");
         ASSERT_NE(pk, nullptr);
         EXPECT_EQ(pk->ConstraintName(), "pk");
         EXPECT_TRUE(field(d, "ID")->fdRequired());
       }},
      {u"ALTER TABLE T ADD UNIQUE (A, B)",
       "T",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       [&](TkrServerDataDict& d) { EXPECT_NE(index(d, "$SQL$UNIQUE$INDEX#0"), nullptr); }},
      {u"ALTER TABLE T ADD CONSTRAINT Positive CHECK (A > 0)",
       "T",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       [&](TkrServerDataDict& d) {
         const TkrFieldsValidationsDescriptor* v = d.FieldsDescriptor()->Validations();
         ASSERT_NE(v, nullptr);
         EXPECT_GE(v->IndexOfValidation("Positive"), 0);
       }},
      {u"ALTER TABLE T RENAME TO U IGNORE",
       "U",
       {"1|10|one", "2|(null)|two", "3|30|(null)"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.text));
    Run(u"DROP TABLE IF EXISTS T");
    Run(u"DROP TABLE IF EXISTS U");
    MakeT();
    Ok(c.text);
    EXPECT_EQ(All(c.table), c.rows);
    Restart();
    EXPECT_EQ(All(c.table), c.rows);
    auto dictionary = Dictionary(c.table);
    ASSERT_NE(dictionary, nullptr);
    if (c.check) c.check(*dictionary);
  }
  EXPECT_EQ(Dictionary("T"), nullptr) << "the renamed table is gone under its old name";
}

// The changes that matter to later writes: defaults, NOT NULL, checks and keys are enforced,
// and dropping them lifts them again.
TEST_F(SqlAlterTableTest, ChangedConstraintsAreEnforced) {
  MakeT();
  Ok(u"ALTER TABLE T ALTER A SET DEFAULT 5");
  Ok(u"INSERT INTO T (ID) VALUES (4)");
  EXPECT_EQ(SortedRows(u"SELECT A FROM T WHERE ID = 4"), TRows{"5"});
  Ok(u"ALTER TABLE T ALTER A SET DEFAULT NULL");
  Ok(u"INSERT INTO T (ID) VALUES (5)");
  EXPECT_EQ(SortedRows(u"SELECT A FROM T WHERE ID = 5"), TRows{"(null)"});

  // B holds a Null: the records cannot move into a dictionary that requires it, and the
  // table stays as it was.
  EXPECT_EQ(Code(u"ALTER TABLE T ALTER B ADD CONSTRAINT NOT NULL"), krErrRequiredField);
  EXPECT_EQ(All("T").size(), 5u);
  Ok(u"INSERT INTO T (ID) VALUES (6)");
  Ok(u"ALTER TABLE T ALTER ID ADD CONSTRAINT NOT NULL");
  EXPECT_EQ(Code(u"INSERT INTO T (A) VALUES (7)"), krErrRequiredField);
  Ok(u"ALTER TABLE T ALTER ID DROP CONSTRAINT NOT NULL");
  Ok(u"INSERT INTO T (A) VALUES (7)");

  Ok(u"ALTER TABLE T ADD CONSTRAINT Positive CHECK (A > 0)");
  EXPECT_EQ(Code(u"INSERT INTO T (ID, A) VALUES (8, -1)"), krErrExpressionValidity);
  Ok(u"ALTER TABLE T DROP CONSTRAINT Positive");
  Ok(u"INSERT INTO T (ID, A) VALUES (8, -1)");

  Ok(u"ALTER TABLE T ADD CONSTRAINT ByB UNIQUE (B)");
  EXPECT_EQ(Code(u"INSERT INTO T (ID, B) VALUES (9, 'one')"), krErrKeyViolation);
  Ok(u"ALTER TABLE T DROP CONSTRAINT ByB");
  Ok(u"INSERT INTO T (ID, B) VALUES (9, 'one')");
  EXPECT_EQ(All("T").size(), 9u);
}

// The CHECK of an added column is applied with the column, in the same change.
TEST_F(SqlAlterTableTest, AddedColumnKeepsItsCheck) {
  MakeT();
  Ok(u"ALTER TABLE T ADD Qty INT CONSTRAINT QtyPositive CHECK (Qty > 0)");
  Restart();
  EXPECT_EQ(Code(u"INSERT INTO T (ID, Qty) VALUES (4, -2)"), krErrExpressionValidity);
  Ok(u"INSERT INTO T (ID, Qty) VALUES (4, 2)");
  auto dictionary = Dictionary("T");
  const TkrFieldsValidationsDescriptor* checks = dictionary->FieldsDescriptor()->Validations();
  ASSERT_NE(checks, nullptr);
  const int32_t at = checks->IndexOfValidation("QtyPositive");
  ASSERT_GE(at, 0);
  EXPECT_EQ(static_cast<TkrSqlCheckValidationDescriptor*>(checks->Validation(at))->ErrorMessage(),
            "CHECK CONSTRAINT \"Qty > 0\" failed");
}

// The refusals, each with its message; the table keeps its columns and rows.
TEST_F(SqlAlterTableTest, RefusalsGiveTheirMessageAndChangeNothing) {
  MakeT();
  Ok(u"ALTER TABLE T ADD CONSTRAINT pk PRIMARY KEY (ID)");
  Ok(u"CREATE INDEX ByA ON T (A)");
  Ok(u"ALTER TABLE T ADD UNIQUE (A, B)");
  Ok(u"CREATE TABLE One (X INT)");
  const TRows rows = All("T");
  const struct {
    const char16_t* text;
    const char* message;
  } cases[] = {
      {u"ALTER TABLE T ADD X INT PRIMARY KEY", "Table T already has a primary key"},
      {u"ALTER TABLE T ALTER A CAST AS VARCHAR(20) RESTRICT",
       "The column \"A\" cannot be recast. It is referred to from the index \"Index: ByA - "
       "Constraint: "},
      {u"ALTER TABLE T ALTER A RENAME TO A2 RESTRICT",
       "The column \"A\" cannot be renamed. It is referred to from the index"},
      {u"ALTER TABLE T DROP A",
       "The column \"A\" cannot be dropped. It is referred to from the index"},
      {u"ALTER TABLE T DROP NoSuch", "Column \"T\".\"NoSuch\" not found"},
      {u"ALTER TABLE One DROP X",
       "The table descriptor requires a minimum of one column definition"},
      {u"ALTER TABLE T ADD UNIQUE (A, B)",
       "Table T already has a unique constraint with this set of columns"},
      {u"ALTER TABLE T ADD UNIQUE (A, NoSuch)",
       "Column NoSuch referenced in table constraint not found in table T"},
      {u"ALTER TABLE T ADD CONSTRAINT pk2 PRIMARY KEY (A)", "Table T already has a primary key"},
      {u"ALTER TABLE T ADD CHECK (NoSuch > 0)", "The check condition \"NoSuch > 0\" is invalid"},
      {u"ALTER TABLE T ADD Y INT CHECK (Z > 0)", "The check condition \"Z > 0\" is invalid"},
      {u"ALTER TABLE T DROP CONSTRAINT \"\"", "Name of constraint to drop cannot be blank"},
      {u"ALTER TABLE T DROP CONSTRAINT NoSuch", "No such constraint found:\"NoSuch\""},
      {u"ALTER TABLE T ALTER NoSuch SET DEFAULT 1", "Column NoSuch not found in table"},
      {u"ALTER TABLE T ALTER A SET DEFAULT 'text'", "Type mismatch in DEFAULT expression"},
      {u"ALTER TABLE NoTable ADD Z INT", "Unable to open table \"NoTable\""},
      {u"ALTER TABLE T ADD CONSTRAINT fk FOREIGN KEY (A) REFERENCES One (X)",
       "Table \"One\" does not have a unique key, which matches the constraint column list"},
      {u"ALTER TABLE T ADD Z INT REFERENCES One (X)",
       "Table \"One\" does not have a unique key, which matches the constraint column list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.text));
    const std::string message = Failure(c.text);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    auto dictionary = Dictionary("T");
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary->FieldsDescriptor()->FieldCount(), 3);
    EXPECT_EQ(All("T"), rows);
  }
  // What does nothing at all.
  Ok(u"ALTER TABLE T DROP COLUMN IF EXISTS NoSuch");
  Ok(u"ALTER TABLE T DROP CONSTRAINT IF EXISTS NoSuch");
  // With IGNORE the index does not stop a rename.
  Ok(u"ALTER TABLE T ALTER A RENAME TO A2 IGNORE");
  EXPECT_EQ(All("T"), rows);
}

// A foreign key added by ALTER TABLE is enforced and guards what it refers to: the referenced
// column (one that leads no index of its own), the referenced table's name and its key; once
// dropped, nothing of it is left on either table.
TEST_F(SqlAlterTableTest, ForeignKeysAddedAndDroppedGuardWhatTheyReferTo) {
  Ok(u"CREATE TABLE M (A INT, B INT, CONSTRAINT mk UNIQUE (A, B))");
  Ok(u"INSERT INTO M VALUES (1, 1), (2, 2)");
  Ok(u"CREATE TABLE D (ID INT, X INT, Y INT)");
  Ok(u"INSERT INTO D VALUES (1, 1, 1)");
  Ok(u"ALTER TABLE D ADD CONSTRAINT fk FOREIGN KEY (X, Y) REFERENCES M (A, B)");
  EXPECT_NE(Code(u"INSERT INTO D VALUES (2, 9, 9)"), 0);
  const struct {
    const char16_t* text;
    const char* message;
  } refusals[] = {
      {u"ALTER TABLE M DROP B",
       "The column \"M.B\" cannot be dropped. It is referred to from the table \"D\""},
      {u"ALTER TABLE M ALTER B RENAME TO C RESTRICT",
       "The column \"M.B\" cannot be renamed. It is referred to from the table \"D\""},
      {u"ALTER TABLE M RENAME TO M2 RESTRICT",
       "The table \"M\" cannot be renamed. It is referred to from the table \"D\""},
      {u"ALTER TABLE M DROP CONSTRAINT mk",
       "cannot be dropped. It is being referenced from table "
       "\"D\""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(rtl::WideToAnsi(c.text));
    const std::string message = Failure(c.text);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  EXPECT_EQ(All("M"), (TRows{"1|1", "2|2"}));

  Ok(u"ALTER TABLE D DROP CONSTRAINT fk");
  Restart();
  Ok(u"INSERT INTO D VALUES (2, 9, 9)");
  Ok(u"ALTER TABLE M RENAME TO M2 RESTRICT");
  Ok(u"ALTER TABLE M2 DROP CONSTRAINT mk");

  // A column added with REFERENCES: its key holds for the rows that come.
  Ok(u"CREATE TABLE K (ID INT PRIMARY KEY)");
  Ok(u"INSERT INTO K VALUES (5)");
  Ok(u"ALTER TABLE D ADD Z INT REFERENCES K (ID)");
  Ok(u"INSERT INTO D VALUES (3, 0, 0, 5)");
  EXPECT_NE(Code(u"INSERT INTO D VALUES (4, 0, 0, 6)"), 0);
  EXPECT_NE(Failure(u"ALTER TABLE K DROP ID"), "");
}

// An added UNIQUE column takes the lowest free generated index name; a PRIMARY KEY column
// makes its index the primary key under the written constraint name. A key column cannot be
// added to a table with records (they would hold Nulls in a required column): the table is
// left as it was.
TEST_F(SqlAlterTableTest, AddedKeyColumnsNameTheirIndices) {
  MakeT();
  Ok(u"ALTER TABLE T ADD UNIQUE (A)");
  Ok(u"ALTER TABLE T ADD U INT UNIQUE");
  EXPECT_EQ(Code(u"ALTER TABLE T ADD K INT CONSTRAINT KeyK PRIMARY KEY"), krErrRequiredField);
  auto dictionary = Dictionary("T");
  EXPECT_EQ(dictionary->FieldsDescriptor()->FieldByName("K"), nullptr);
  const TkrMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
  ASSERT_NE(indices, nullptr);
  const TkrIndexDescriptor* second = indices->IndexDescriptorByName("$SQL$UNIQUE$INDEX#1");
  ASSERT_NE(second, nullptr);

  Ok(u"CREATE TABLE E (A INT)");
  Ok(u"ALTER TABLE E ADD K INT CONSTRAINT KeyK PRIMARY KEY");
  dictionary = Dictionary("E");
  const TkrIndexDescriptor* pk =
      dictionary->IndicesDescriptor()->IndexDescriptorByName("$SQL$PRIMARYKEY$INDEX#");
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->ConstraintName(), "KeyK");
  EXPECT_TRUE(dictionary->FieldsDescriptor()->FieldByName("K")->fdRequired());
  Ok(u"INSERT INTO E VALUES (1, 1)");
  EXPECT_EQ(Code(u"INSERT INTO E VALUES (2, 1)"), krErrKeyViolation);
}

// The proxy's changes that find nothing to change restructure nothing and keep the cursor;
// the others leave the proxy without one.
TEST_F(SqlAlterTableTest, ProxyChangesWithNothingToDoKeepTheCursor) {
  Ok(u"CREATE TABLE P (A INT NOT NULL, B INT)");
  TkrSimpleLockGuard lock(*session->ActivityLock());
  const auto open = [&] {
    return rtl::Owned<TkrSqlTableProxy>(Proxy()->OpenTable(nullptr, "", "P", "", 2, true, ""));
  };
  const struct {
    const char* what;
    std::function<void(TkrSqlTableProxy&)> call;
  } unchanged[] = {
      {"required as it is",
       [](TkrSqlTableProxy& t) { EXPECT_EQ(t.SetColumnRequired("A", true), 0); }},
      {"no default to drop", [](TkrSqlTableProxy& t) { EXPECT_EQ(t.DropColumnDefault("B"), 0); }},
      {"no such check", [](TkrSqlTableProxy& t) { EXPECT_FALSE(t.DropCheckConstraint("NoSuch")); }},
      {"all required already",
       [](TkrSqlTableProxy& t) {
         t.SetColumnsRequired({"A", "a"});
       }},
  };
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.what);
    auto table = open();
    c.call(*table);
    EXPECT_NE(table->GetCursor(), nullptr);
  }
  auto table = open();
  EXPECT_THROW(table->DropColumn("NoSuch"), EkrSqlTableProxyException);
  EXPECT_NE(table->GetCursor(), nullptr) << "a missing column changes nothing";
  EXPECT_EQ(table->SetColumnRequired("B", true), 0);
  EXPECT_EQ(table->GetCursor(), nullptr);
  auto dictionary = Dictionary("P");
  EXPECT_TRUE(dictionary->FieldsDescriptor()->FieldByName("B")->fdRequired());
}

// An unnamed check takes the first free generated name, so a table can have several; an
// auto-increment column that starts at 1 and steps by 1 keeps the standard descriptor.
TEST_F(SqlAlterTableTest, ProxyNamesUnnamedChecksAndKeepsPlainAutoIncrement) {
  Ok(u"CREATE TABLE P (A INT)");
  TkrSimpleLockGuard lock(*session->ActivityLock());
  const auto open = [&] {
    return rtl::Owned<TkrSqlTableProxy>(Proxy()->OpenTable(nullptr, "", "P", "", 2, true, ""));
  };
  open()->AddCheckConstraint("", "A > 0");
  open()->AddCheckConstraint("", "A < 100");
  TkrSqlFieldDef def;
  def.Name = "N";
  def.Type = krtAutoInc;
  EXPECT_EQ(open()->AddColumn(def), 0);
  auto dictionary = Dictionary("P");
  const TkrFieldsValidationsDescriptor* checks = dictionary->FieldsDescriptor()->Validations();
  ASSERT_NE(checks, nullptr);
  ASSERT_EQ(checks->ValidationCount(), 2);
  EXPECT_EQ(checks->Validation(0)->Name(), "$SQL$DEFAULTCHECK0");
  EXPECT_EQ(checks->Validation(1)->Name(), "$SQL$DEFAULTCHECK1");
  EXPECT_EQ(static_cast<TkrSqlCheckValidationDescriptor*>(checks->Validation(1))->ErrorMessage(),
            "CHECK CONSTRAINT \"A < 100\" failed");
  ASSERT_NE(dictionary->AutoIncDescriptor(), nullptr);
  EXPECT_FALSE(
      dictionary->AutoIncDescriptor()->InheritsFrom(TkrAdvAutoIncDescriptor::StaticClassInfo()));
}

// SetDefaultIndex makes a named index the default one (kept across a restart); a name no
// index has is refused and leaves the default as it was, never the first index instead.
TEST_F(SqlAlterTableTest, SetDefaultIndexRefusesAnUnknownName) {
  MakeT();
  Ok(u"CREATE INDEX ByA ON T (A)");
  Ok(u"CREATE INDEX ByB ON T (B)");
  const auto defaultIndex = [&] {
    auto dictionary = Dictionary("T");
    const TkrMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
    return indices->Index(indices->DefaultIndex())->Name();
  };
  const std::string before = defaultIndex();
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    rtl::Owned<TkrSqlTableProxy> table(Proxy()->OpenTable(nullptr, "", "T", "", 2, true, ""));
    EXPECT_THROW(table->SetDefaultIndex("NoSuch"), EkrSqlDatabaseProxyException);
  }
  EXPECT_EQ(defaultIndex(), before);
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    rtl::Owned<TkrSqlTableProxy> table(Proxy()->OpenTable(nullptr, "", "T", "", 2, true, ""));
    table->SetDefaultIndex("ByB");
  }
  Restart();
  EXPECT_EQ(defaultIndex(), "ByB");
  EXPECT_EQ(All("T"), (TRows{"1|10|one", "2|(null)|two", "3|30|(null)"}));
}

// Copies carry every field, the ones a statement only gets from the grammar included.
TEST_F(SqlAlterTableTest, CopiesCarryEveryField) {
  rtl::Owned<TkrSqlALTERTABLE> statement(rtl::Create<TkrSqlALTERTABLE>(nullptr));
  statement->Kind = akAlterColumn;
  statement->TableName.Set("T");
  statement->DatabaseName.Set("Other");
  statement->IsCast = true;
  statement->CastDataType = krtWideString;
  statement->CastSize = 30;
  statement->Mode = kSqlLossRestrict;
  statement->NewName.Set("N");
  auto column = rtl::Owned<TkrSqlColumn>(rtl::Create<TkrSqlColumn>(statement.get()));
  column->SetName("C");
  statement->SetColumn(std::move(column));
  auto copy = krSqlOwnedAs<TkrSqlALTERTABLE>(statement->Clone(nullptr));
  EXPECT_TRUE(copy->Equals(statement.get()));
  EXPECT_EQ(copy->ColumnName(), "C");
  EXPECT_EQ(copy->DatabaseName.Get(), "Other");
  EXPECT_EQ(copy->CastSize, 30);
  EXPECT_EQ(copy->Mode, kSqlLossRestrict);
  copy->CastSize = 31;
  EXPECT_FALSE(copy->Equals(statement.get()));
}

}  // namespace

namespace {

using namespace kr;

// Every data-definition statement comes back from the stored form equal to what the grammar
// built, with the same text; the grammar's forms of ALTER TABLE build their action.
TEST(SqlDataDefinitionStreamTest, StatementsComeBackFromTheStoredForm) {
  const char16_t* statements[] = {
      u"CREATE TABLE d.T DESCRIPTION 'x' BLOCK SIZE 8 (A INT DEFAULT 3 NOT NULL "
      u"CONSTRAINT Pos CHECK (A > 0), B VARCHAR(20) DESCRIPTION 'b', "
      u"C AUTOINC(5, 2), D INT REFERENCES U (X) ON DELETE CASCADE, LIKE S, "
      u"CONSTRAINT K UNIQUE (A, B), FOREIGN KEY (B) REFERENCES V (Y) ON UPDATE SET NULL)",
      u"CREATE TABLE T (X, Y) AS (SELECT A, B FROM S WHERE A > 1) WITH NO DATA",
      u"DROP TABLE IF EXISTS d.T",
      u"CREATE UNIQUE INDEX I ON d.T (A DESC, B)",
      u"DROP INDEX IF EXISTS d.T.I",
      u"ALTER TABLE d.T ADD COLUMN E INT DEFAULT 1 UNIQUE",
      u"ALTER TABLE T ADD CONSTRAINT C CHECK (A < B)",
      u"ALTER TABLE T ALTER A SET DEFAULT CURRENT_DATE",
      u"ALTER TABLE T ALTER COLUMN A CAST AS VARCHAR(20) RESTRICT",
      u"ALTER TABLE T ALTER A RENAME TO Z IGNORE",
      u"ALTER TABLE T DROP COLUMN IF EXISTS A",
      u"ALTER TABLE T DROP CONSTRAINT IF EXISTS C RESTRICT",
      u"ALTER TABLE T ALTER A SET DESCRIPTION 'a'",
      u"ALTER TABLE T SET DESCRIPTION 't'",
      u"ALTER TABLE T RENAME TO U RESTRICT",
  };
  for (const char16_t* text : statements) {
    SCOPED_TRACE(rtl::WideToAnsi(text));
    const TkrSqlParsedText parsed = krSqlParse(text);
    ASSERT_NE(parsed.Block, nullptr);
    ASSERT_EQ(parsed.Block->StatementCount(), 1);
    TkrSqlNode* statement = parsed.Block->Statement(0);
    rtl::TMemoryStream stream;
    TkrSqlPSMWriter(stream).WriteNode(*statement);
    stream.SetPosition(0);
    TkrSqlPSMReader reader(stream);
    TkrSqlNodePtr copy = reader.ReadNode(parsed.Block.get());
    EXPECT_TRUE(statement->Equals(copy.get()));
    EXPECT_EQ(copy->GetSqlText(), statement->GetSqlText());
    EXPECT_EQ(stream.Position(), stream.Size()) << "everything written is read back";
  }

  const TkrSqlParsedText rename = krSqlParse(u"ALTER TABLE t ALTER COLUMN c RENAME TO d IGNORE");
  auto* alter = dynamic_cast<TkrSqlALTERTABLE*>(rename.Block->Statement(0));
  ASSERT_NE(alter, nullptr);
  EXPECT_EQ(alter->Kind, akAlterColumn);
  EXPECT_TRUE(alter->IsRename);
  EXPECT_EQ(alter->Mode, kSqlLossIgnore);
  EXPECT_EQ(alter->ColumnName(), "c");
  EXPECT_EQ(alter->NewName.Get(), "d");
  EXPECT_THROW(krSqlParse(u"ALTER TABLE t RENAME TO u"), rtl::Exception);
}

}  // namespace
