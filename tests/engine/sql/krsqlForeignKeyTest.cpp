// Foreign keys made by CREATE TABLE (REFERENCES and FOREIGN KEY) and by the ALTER TABLE entry
// points: both sides stored and read back after a restart, enforced by the server's
// referential-integrity engines, refused with their messages and without leftovers, and the
// questions DROP TABLE and DROP INDEX ask, with DROP TABLE undone as a whole when it fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdRefIntegrityDescriptor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/statements/krsqlForeignKeyDefinitions.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;

// Tables and keys are made with SQL, then checked from two directions: References reads what the
// dictionaries hold, and Delete and Modify change rows through a table proxy, so that the engine's
// own error code comes back to the test.
class SqlForeignKeyTest : public sqltest::TSqlEngineFixture {
 protected:
  // Runs text, which must fail with a message holding message.
  void Fails(const std::u16string& text, const std::string& message) {
    const TResult r = Run(text);
    EXPECT_NE(r.code, 0) << rtl::WideToAnsi(text);
    // The expected text may be any part of the message, so a case can leave out the parts that do
    // not matter to it.
    EXPECT_NE(r.message.find(message), std::string::npos) << r.message;
  }
  // "target/index/sources/actions" of each reference of the table, actions by class name.
  std::vector<std::string> References(const std::string& table) {
    std::vector<std::string> texts;
    auto dictionary = Dictionary(table);
    // A missing table gives one marker entry instead of an empty list, so a check that the
    // references are empty also fails when the table itself is gone.
    if (!dictionary) return {"(no table)"};
    const TkrRefIntegrityDescriptor* ri = krFindRefIntegrityDescriptor(dictionary.get());
    // A dictionary without references has no descriptor at all; the loop then does not run and the
    // list stays empty.
    for (int32_t i = 0; ri && i < ri->ReferenceCount(); ++i) {
      const TkrReferenceDescriptor* r = ri->Reference(i);
      std::string target;
      // A reference of a table to itself has another kind of target cursor, which carries no table
      // name.
      if (auto* t = dynamic_cast<const TkrTableTargetCursorDescriptor*>(r->TargetCursor()))
        target = t->TableName();
      else
        target = "(itself)";
      std::string text = target + "/" + r->TargetIndex() + "/";
      for (int32_t j = 0; j < r->SourceTotal(); ++j) {
        auto* s = static_cast<const TkrFieldSourceDescriptor*>(r->Source(j));
        // Every field and every action is followed by a blank, which is why the expected texts
        // have one before the slash and at the end.
        text += dictionary->FieldsDescriptor()->Field(s->FieldNumber())->fdName() + " ";
      }
      text += "/";
      for (int32_t j = 0; j < r->ActionTotal(); ++j) {
        std::string name = r->Action(j)->ClassName();
        // Cuts 3 characters in front and 16 behind: TkrBlockModifyActionDescriptor has 30, and the
        // 11 that remain are BlockModify.
        text += name.substr(3, name.size() - 3 - 16) + " ";  // "Tkr" ... "ActionDescriptor"
      }
      texts.push_back(text);
    }
    return texts;
  }
  // Deletes, or changes the column to newValue, in the rows whose column equals value; the
  // first failing engine code, else 0.
  int32_t Change(const std::string& table, const std::string& column, int value, bool remove,
                 int newValue = 0) {
    // Direct calls into the engine are made under the session's activity lock. It is declared
    // before the proxy, so the proxy is closed while the lock is still held.
    TkrSimpleLockGuard lock(*session->ActivityLock());
    rtl::Owned<TkrSqlTableProxy> proxy(Proxy()->OpenTable(nullptr, "", table, "", 1, true, ""));
    for (bool more = proxy->First(); more;) {
      rtl::Variant v;
      proxy->FieldByName(column)->GetValue(nullptr, v);
      // Null is tested first, because a null column has no integer to compare and never matches.
      if (!v.IsNull() && v.AsInteger() == value) {
        int32_t code;
        if (remove) {
          code = proxy->DeleteRecord();
        } else {
          proxy->FieldByName(column)->SetValue(rtl::Variant(newValue), false, true);
          code = proxy->ModifyRecord();
        }
        if (code != 0) return code;
        // A change can move rows or, by cascading within the same table, remove others, so the
        // search starts over from the first row. It ends when no row matches any more, which
        // requires newValue to differ from value.
        more = proxy->First();
        continue;
      }
      more = proxy->Next();
    }
    // Also the answer when no row matched, so callers that need to know that something changed
    // look at the rows afterwards.
    return 0;
  }
  int32_t Delete(const std::string& table, const std::string& column, int value) {
    return Change(table, column, value, true);
  }
  int32_t Modify(const std::string& table, const std::string& column, int value, int newValue) {
    return Change(table, column, value, false, newValue);
  }
};

TEST_F(SqlForeignKeyTest, BothSidesAreStoredAndReadBackAfterARestart) {
  Ok(u"CREATE TABLE Cust (ID INT PRIMARY KEY, Code INT, Name VARCHAR(10), UNIQUE (Code))");
  Ok(u"CREATE TABLE Orders (OrderNo INT PRIMARY KEY, Cust INT REFERENCES Cust ON DELETE CASCADE, "
     u"CustCode INT, CONSTRAINT ByCode FOREIGN KEY (CustCode) REFERENCES Cust (Code) "
     u"ON UPDATE SET NULL ON DELETE SET DEFAULT)");
  // After the restart the dictionaries have to come from what was stored, not from objects the
  // CREATE statements left in memory.
  Restart();
  auto orders = Dictionary("Orders");
  ASSERT_NE(orders, nullptr);
  const TkrMainIndicesDescriptor* indices = orders->IndicesDescriptor();
  const struct {
    const char* index;
    const char* constraint;
  } detailIndices[] = {
      {"$SQL$FOREIGNKEY$DETAIL$INDEX#0$Cust", "$SQL$FOREIGNKEY$DETAIL$INDEX#0$Cust"},
      {"$SQL$FOREIGNKEY$DETAIL$INDEX#1$Cust", "ByCode"}};
  // The indexes are numbered through all foreign keys of the table and end in the master's name.
  // Without a CONSTRAINT clause the index name also serves as the constraint name; ByCode replaces
  // only the latter.
  for (const auto& d : detailIndices) {
    const int32_t n = indices->IndexNumberByName(d.index);
    ASSERT_GE(n, 0) << d.index;
    EXPECT_EQ(indices->Index(n)->ConstraintName(), d.constraint);
    EXPECT_EQ(indices->Index(n)->Duplicates(), 2);
  }
  // The detail's side leads to the master's index: the primary key when REFERENCES names no
  // column, the unique index for Code.
  EXPECT_EQ(References("Orders"),
            (std::vector<std::string>{"Cust/$SQL$PRIMARYKEY$INDEX#0/Cust /TargetRequired ",
                                      "Cust/$SQL$UNIQUE$INDEX#0/CustCode /TargetRequired "}));
  // The master's side leads back to the detail's index and carries one action for changes and one
  // for deletions. The first key names no ON UPDATE rule and gets BlockModify; SET NULL and SET
  // DEFAULT of the second become ClearModify and SetDefaultDelete.
  EXPECT_EQ(References("Cust"),
            (std::vector<std::string>{
                "Orders/$SQL$FOREIGNKEY$DETAIL$INDEX#0$Cust/ID /BlockModify CascadeDelete ",
                "Orders/$SQL$FOREIGNKEY$DETAIL$INDEX#1$Cust/Code /ClearModify SetDefaultDelete "}));
}

TEST_F(SqlForeignKeyTest, TheEnginesEnforceTheRules) {
  Ok(u"CREATE TABLE M (ID INT PRIMARY KEY)");
  Ok(u"CREATE TABLE Blocked (A INT REFERENCES M)");
  Ok(u"CREATE TABLE Cascaded (A INT REFERENCES M ON UPDATE CASCADE ON DELETE CASCADE)");
  Ok(u"CREATE TABLE Cleared (A INT REFERENCES M (ID) ON DELETE SET NULL)");
  Ok(u"INSERT INTO M VALUES (1), (2), (3), (4)");
  // The row with Null goes in although no master row matches it.
  Ok(u"INSERT INTO Blocked VALUES (1), (NULL)");
  Ok(u"INSERT INTO Cascaded VALUES (2), (2)");
  Ok(u"INSERT INTO Cleared VALUES (3)");

  // A detail row needs its master row; Null stands for no master.
  EXPECT_EQ(Run(u"INSERT INTO Blocked VALUES (9)").code, krErrMasterRecordMissing);
  // Changing the key of a detail row is checked just like inserting one.
  EXPECT_EQ(Modify("Blocked", "A", 1, 9), krErrMasterRecordMissing);
  // RESTRICT keeps the master row and its key.
  EXPECT_EQ(Delete("M", "ID", 1), krErrMasterHasDetails);
  EXPECT_EQ(Modify("M", "ID", 1, 10), krErrMasterHasDetails);
  // CASCADE follows the master's key and its deletion.
  EXPECT_EQ(Modify("M", "ID", 2, 20), 0);
  // Both detail rows held 2 and both must follow, not just the first one found.
  EXPECT_EQ(SortedRows(u"SELECT A FROM Cascaded"), (sqltest::TRows{"20", "20"}));
  EXPECT_EQ(Delete("M", "ID", 20), 0);
  EXPECT_TRUE(SortedRows(u"SELECT A FROM Cascaded").empty());
  // SET NULL clears the detail's key.
  EXPECT_EQ(Delete("M", "ID", 3), 0);
  EXPECT_EQ(SortedRows(u"SELECT A FROM Cleared"), (sqltest::TRows{"(null)"}));
  // Row 2 became 20 and was deleted, row 3 was deleted, row 1 is held by Blocked, and nothing ever
  // referred to 4.
  EXPECT_EQ(SortedRows(u"SELECT ID FROM M"), (sqltest::TRows{"1", "4"}));
}

TEST_F(SqlForeignKeyTest, RefusalsLeaveNoTableAndNoMasterSide) {
  Ok(u"CREATE TABLE M (ID INT PRIMARY KEY, Code INT, Name VARCHAR(10))");
  Ok(u"CREATE TABLE NoKey (ID INT)");
  const struct {
    const char16_t* text;
    const char* message;
  } cases[] = {
      {u"CREATE TABLE T (A INT REFERENCES Nowhere)", "Table \"Nowhere\" could not be opened"},
      {u"CREATE TABLE T (A INT REFERENCES M (Code))",
       "Table \"M\" does not have a unique key, which matches the constraint column list. "
       "Referring table:T. Column(s):A. Constraint name:"},
      {u"CREATE TABLE T (A INT REFERENCES M (Nope))",
       "Error: Table \"M\" does not contain a column named \"Nope\""},
      {u"CREATE TABLE T (A INT REFERENCES NoKey)",
       "Error: Table NoKey does not have a primary key, which matches the requested implicit "
       "foreign key reference. Referring table:T. Constraint name:"},
      {u"CREATE TABLE T (A VARCHAR(5) REFERENCES M)",
       "Type mismatch on foreign reference key. Column:\"ID\""},
      {u"CREATE TABLE T (A INT, FOREIGN KEY (B) REFERENCES M)", "Unknown constraint column:\"B\""},
      {u"CREATE TABLE T (A INT, CONSTRAINT C UNIQUE (A), CONSTRAINT C FOREIGN KEY (A) "
       u"REFERENCES M)",
       "Duplicate constraint name:C"},
      // The self-reference is added once the table exists; its failure takes the table away.
      {u"CREATE TABLE T (ID INT, P INT REFERENCES T (ID))",
       "Table \"T\" does not have a unique key"},
      {u"CREATE TABLE #T (A INT REFERENCES M)",
       "FOREIGN KEY constraints are not allowed on temporary tables"},
  };
  // Every case starts from the same M and NoKey, and all but the temporary table are called T, so
  // anything left by one refusal would show in the checks or disturb the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.text));
    Fails(c.text, c.message);
    EXPECT_FALSE(TableExists("T"));
    // M must not keep a master side that points to a table which was never finished.
    EXPECT_TRUE(References("M").empty());
  }
}

TEST_F(SqlForeignKeyTest, AFailedMasterSideTakesBackTheOthersAndTheTable) {
  Ok(u"CREATE TABLE M1 (ID INT PRIMARY KEY)");
  Ok(u"CREATE TABLE M2 (ID INT PRIMARY KEY)");
  rtl::Owned<TkrSqlTableProxy> open;
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    // A shared open of M2 is enough to keep the statement from adding a master side to it. The
    // proxy outlives this block and so keeps M2 in use while the statement runs.
    open.reset(Proxy()->OpenTable(nullptr, "", "M2", "", 1, true, ""));
  }
  Fails(u"CREATE TABLE D (A INT REFERENCES M1, B INT REFERENCES M2)",
        "Table \"M2\" could not be opened");
  EXPECT_FALSE(TableExists("D"));
  // M1 was free to take its side, so an empty list here means that it was taken back when M2
  // failed.
  EXPECT_TRUE(References("M1").empty());
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    // Closing the table is a call into the engine as well and needs the lock again.
    open.reset();
  }
  // The very same statement succeeds once M2 is closed, which it could not if a table or an index
  // of the first attempt were left.
  Ok(u"CREATE TABLE D (A INT REFERENCES M1, B INT REFERENCES M2)");
  EXPECT_EQ(References("M1").size(), 1u);
  EXPECT_EQ(References("M2").size(), 1u);
}

TEST_F(SqlForeignKeyTest, ASelfReferenceKeepsBothSidesInItsOwnDictionary) {
  Ok(u"CREATE TABLE Emp (ID INT PRIMARY KEY, Boss INT REFERENCES Emp (ID) ON DELETE CASCADE)");
  // One dictionary holds both entries: first the detail's side with Boss as its source, then the
  // master's side with ID.
  EXPECT_EQ(References("Emp"),
            (std::vector<std::string>{
                "(itself)/$SQL$PRIMARYKEY$INDEX#0/Boss /TargetRequired ",
                "(itself)/$SQL$FOREIGNKEY$DETAIL$INDEX#0$Emp/ID /BlockModify CascadeDelete "}));
  // Rows 2 and 3 refer to rows that the same statement has inserted just before them, so the order
  // of the values matters.
  Ok(u"INSERT INTO Emp VALUES (1, NULL), (2, 1), (3, 2)");
  EXPECT_EQ(Run(u"INSERT INTO Emp VALUES (4, 9)").code, krErrMasterRecordMissing);
  // The cascade goes on within the table: deleting 2 takes 3 with it, as 3 has 2 for its boss, and
  // 1 is left.
  EXPECT_EQ(Delete("Emp", "ID", 2), 0);
  EXPECT_EQ(SortedRows(u"SELECT ID FROM Emp"), (sqltest::TRows{"1"}));
  // REFERENCES of the table itself without a column names the same column.
  Ok(u"CREATE TABLE Node (ID INT PRIMARY KEY REFERENCES Node)");
  // One entry for the detail's side and one for the master's, although both use the same column.
  EXPECT_EQ(References("Node").size(), 2u);
  // Nothing else refers to it: it drops.
  Ok(u"DROP TABLE Emp");
  EXPECT_FALSE(TableExists("Emp"));
}

TEST_F(SqlForeignKeyTest, DropTableAndDropIndexAskWhoUsesThem) {
  Ok(u"CREATE TABLE M (ID INT PRIMARY KEY, Code INT)");
  Ok(u"CREATE UNIQUE INDEX ByCode ON M (Code)");
  Ok(u"CREATE TABLE D (A INT REFERENCES M, C INT REFERENCES M (Code))");
  Fails(u"DROP TABLE M",
        "The table \"M\" cannot be dropped. It is referred to from the table \"D\"");
  Fails(u"DROP INDEX M.ByCode",
        "Index \"M\".\"ByCode\" cannot be dropped. It is being referenced from table \"D\"");
  // The index behind the primary key is guarded too, since the first foreign key of D leads to it.
  Fails(u"DROP INDEX M.\"$SQL$PRIMARYKEY$INDEX#0\"", "It is being referenced from table \"D\"");
  EXPECT_TRUE(TableExists("M"));
  // Neither of the refused DROP statements may have removed a reference.
  EXPECT_EQ(References("M").size(), 2u);
  {
    // The columns of the referenced keys are referred to; others are not.
    TkrSimpleLockGuard lock(*session->ActivityLock());
    const struct {
      const char* table;
      const char* column;
      const char* other;
    } columns[] = {{"M", "ID", "D"}, {"M", "code", "D"}, {"D", "A", ""}, {"M", "Nope", ""}};
    for (const auto& c : columns) {
      std::string other;
      EXPECT_EQ(Proxy()->FindTableReferencingColumn(c.table, c.column, other), *c.other != 0)
          << c.table << "." << c.column;
      EXPECT_EQ(other, c.other);
    }
  }
  // Dropping the detail takes the master sides with it; then the master goes.
  Ok(u"DROP TABLE D");
  // Both foreign keys of D had a master side in M; had one stayed, the DROP statements below would
  // be refused.
  EXPECT_TRUE(References("M").empty());
  EXPECT_EQ(Delete("M", "ID", 1), 0);
  Ok(u"DROP INDEX M.ByCode");
  Ok(u"DROP TABLE M");
}

TEST_F(SqlForeignKeyTest, ADropTableThatFailsPartWayChangesNothing) {
  Ok(u"CREATE TABLE M1 (ID INT PRIMARY KEY)");
  Ok(u"CREATE TABLE M2 (ID INT PRIMARY KEY)");
  Ok(u"CREATE TABLE D (A INT REFERENCES M1, B INT REFERENCES M2)");
  Ok(u"INSERT INTO M1 VALUES (1)");
  Ok(u"INSERT INTO M2 VALUES (1)");
  Ok(u"INSERT INTO D VALUES (1, 1)");
  rtl::Owned<TkrSqlTableProxy> open;
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    // While M2 is in use its master side cannot be taken away, so dropping D, which has to change
    // both masters, fails.
    open.reset(Proxy()->OpenTable(nullptr, "", "M2", "", 1, true, ""));
  }
  Fails(u"DROP TABLE D", "M2");
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    open.reset();
  }
  // D and both master sides are still there and still enforced.
  EXPECT_TRUE(TableExists("D"));
  EXPECT_EQ(References("M1").size(), 1u);
  EXPECT_EQ(References("M2").size(), 1u);
  // The dictionary entries alone would not prove enough: the refusal shows that the row of D is
  // still there and that M1 still looks for it.
  EXPECT_EQ(Delete("M1", "ID", 1), krErrMasterHasDetails);
  // With M2 closed the same statement goes through and clears both masters.
  Ok(u"DROP TABLE D");
  EXPECT_TRUE(References("M1").empty());
  EXPECT_TRUE(References("M2").empty());
}

TEST_F(SqlForeignKeyTest, APrimaryIndexMakesItsColumnsRequired) {
  Ok(u"CREATE TABLE T (A INT, B INT, C INT)");
  Ok(u"CREATE UNIQUE INDEX ByB ON T (B)");
  // Only the primary index changes its columns, A and C; B stays optional in spite of its unique
  // index.
  Ok(u"CREATE PRIMARY INDEX ByAC ON T (A, C)");
  auto dictionary = Dictionary("T");
  ASSERT_NE(dictionary, nullptr);
  const TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  EXPECT_TRUE(fields->FieldByName("A")->fdRequired());
  EXPECT_FALSE(fields->FieldByName("B")->fdRequired());
  EXPECT_TRUE(fields->FieldByName("C")->fdRequired());
  EXPECT_GE(dictionary->IndicesDescriptor()->IndexNumberByName("ByAC"), 0);
}

TEST_F(SqlForeignKeyTest, AlterTableEntryPointsAddAndDropBothSides) {
  Ok(u"CREATE TABLE M (ID INT PRIMARY KEY)");
  Ok(u"CREATE TABLE D (A INT, B INT)");
  Ok(u"INSERT INTO M VALUES (1)");
  Ok(u"INSERT INTO D VALUES (1, NULL)");
  TkrSqlForeignKeyClause clause;
  // No referenced columns are given, so the key leads to the primary key of M, and with no actions
  // set both changes and deletions are blocked, as the References check further down shows.
  clause.ReferencedTable = "M";
  clause.Columns = {"A"};
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    krSqlAddForeignKey(*Proxy(), nullptr, "D", clause);
    clause.Name = "Second";
    clause.Columns = {"B"};
    krSqlAddForeignKey(*Proxy(), nullptr, "D", clause);
    // A name in use is refused, and nothing stays of the attempt.
    EXPECT_THROW(krSqlAddForeignKey(*Proxy(), nullptr, "D", clause), rtl::Exception);
  }
  auto d = Dictionary("D");
  ASSERT_NE(d, nullptr);
  EXPECT_GE(d->IndicesDescriptor()->IndexNumberByName("$SQL$FOREIGNKEY$DETAIL$INDEX#0$M"), 0);
  EXPECT_GE(d->IndicesDescriptor()->IndexNumberByName("$SQL$FOREIGNKEY$DETAIL$INDEX#1$M"), 0);
  // The refused third call would have used number 2; its absence shows that the attempt left no
  // index behind.
  EXPECT_LT(d->IndicesDescriptor()->IndexNumberByName("$SQL$FOREIGNKEY$DETAIL$INDEX#2$M"), 0);
  EXPECT_EQ(References("M").size(), 2u);
  EXPECT_EQ(Run(u"INSERT INTO D VALUES (1, 7)").code, krErrMasterRecordMissing);
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    // An unknown name is answered with false and does not raise.
    EXPECT_FALSE(krSqlDropForeignKey(*Proxy(), nullptr, "D", "NoSuch"));
    EXPECT_TRUE(krSqlDropForeignKey(*Proxy(), nullptr, "D", "Second"));
  }
  EXPECT_EQ(References("D").size(), 1u);
  // Dropping Second must remove only its own master side and leave the one that belongs to column
  // A.
  EXPECT_EQ(References("M"),
            (std::vector<std::string>{
                "D/$SQL$FOREIGNKEY$DETAIL$INDEX#0$M/ID /BlockModify BlockDelete "}));
  // The same row was refused above because B had no master 7; now B is free, while the next
  // statement shows that A is still checked.
  Ok(u"INSERT INTO D VALUES (1, 7)");
  EXPECT_EQ(Run(u"INSERT INTO D VALUES (2, 7)").code, krErrMasterRecordMissing);

  // Rows without their master row stop the foreign key; neither table keeps a side of it.
  Ok(u"CREATE TABLE Orphans (A INT)");
  Ok(u"INSERT INTO Orphans VALUES (1), (5)");
  // The clause is used again, so the name Second is cleared and the column set anew.
  clause.Name = "";
  clause.Columns = {"A"};
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    // Row 5 has no master in M, so the rows already in the table are checked when the key is added
    // and not only later changes.
    EXPECT_THROW(krSqlAddForeignKey(*Proxy(), nullptr, "Orphans", clause), rtl::Exception);
  }
  EXPECT_TRUE(References("Orphans").empty());
  EXPECT_EQ(References("M").size(), 1u);
  EXPECT_EQ(SortedRows(u"SELECT A FROM Orphans"), (sqltest::TRows{"1", "5"}));
  // The same for a reference of a table to itself.
  Ok(u"CREATE TABLE Tree (ID INT PRIMARY KEY, P INT)");
  Ok(u"INSERT INTO Tree VALUES (1, NULL), (2, 1), (3, 9)");
  TkrSqlForeignKeyClause self;
  self.ReferencedTable = "Tree";
  self.Columns = {"P"};
  self.ReferencedColumns = {"ID"};
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    EXPECT_THROW(krSqlAddForeignKey(*Proxy(), nullptr, "Tree", self), rtl::Exception);
  }
  EXPECT_TRUE(References("Tree").empty());
  // Row 9 was the master that row 3 lacked. With it in place the unchanged clause is accepted,
  // which also shows that the failed attempt left nothing in the way.
  Ok(u"INSERT INTO Tree VALUES (9, NULL)");
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    krSqlAddForeignKey(*Proxy(), nullptr, "Tree", self);
  }
  EXPECT_EQ(References("Tree").size(), 2u);
}

}  // namespace
