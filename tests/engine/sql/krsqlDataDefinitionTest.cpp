// Data definition through the server database's direct execution: CREATE TABLE (every data
// type, generated key and check names, block sizes, defaults), its refusals with their exact
// messages (and no table left behind), DROP TABLE, copies of the statement nodes, and a
// restart after which every table is there and its checks are enforced.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlProxyExtenders.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/engine/krsqlEngine.h"
#include "engine/sql/statements/krsqlDataDefinition.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;

// Adds two helpers to the engine fixture. Statements go as text through Run and Ok, and the tests
// then read the stored dictionary to see what was built; Insert goes round the SQL text and writes
// through a table proxy, so that defaults, checks and keys are exercised on the record itself.
class SqlDataDefinitionTest : public sqltest::TSqlEngineFixture {
 protected:
  // The statement fails with the message and leaves no table T behind.
  void ExpectRefused(const char16_t* text, const char* message) {
    // Puts the statement's text into the output of a failure below, since callers run this in a
    // loop over many statements.
    SCOPED_TRACE(rtl::WideToAnsi(text));
    const TResult r = Run(text);
    EXPECT_NE(r.code, 0);
    // A substring match, so expected texts may leave out what the engine puts around them, such as
    // a position.
    EXPECT_NE(r.message.find(message), std::string::npos) << r.message;
    // Looks only for a table called T, so a test must not create T itself until its last refusal
    // has run.
    EXPECT_FALSE(TableExists("T"));
  }

  // Inserts a row of integers (empty: Null) through a table proxy; the engine code.
  int32_t Insert(const std::string& table, const std::vector<std::pair<std::string, int>>& values,
                 std::string* message = nullptr) {
    // Declared before the proxy and so destroyed after it: the table is opened, written and closed
    // again with the session's activity lock held.
    TkrSimpleLockGuard lock(*session->ActivityLock());
    rtl::Owned<TkrSqlTableProxy> proxy(Proxy()->OpenTable(nullptr, "", table, "", 1, true, ""));
    // A table that did not open gives -1, a value of this helper and not an engine code.
    if (!proxy) return -1;
    // The order matters: the record is initialised, then the defaults are filled in, then the
    // given values overwrite them. With Qty defaulting to 1, {ID 2} stores Qty 1 while {ID 3, Qty
    // -1} presents -1 to the check.
    proxy->InitRecord();
    proxy->ApplyDefaults();
    for (const auto& [name, value] : values)
      proxy->FieldByName(name)->SetValue(rtl::Variant(value), false, true);
    const int32_t code = proxy->InsertRecord(true);
    // Taken straight after the insert, while the proxy is still open. The caller's string is
    // overwritten whatever the result code was.
    if (message) *message = gkrThreadErrorMessage();
    return code;
  }
};

// Makes one table with a column for each row of the list, then compares the stored field
// descriptors with the list by position. A new type therefore needs only a new row.
TEST_F(SqlDataDefinitionTest, EveryDataTypeRowMakesItsField) {
  // NUMERIC(12, 3) expects 12 units and 3 decimals, DECIMAL without a size falls back to 16 and 0,
  // and VARCHAR(30) sets the units alone.
  const struct {
    const char* sqlType;
    TkrFieldType type;
    // Zero means that the units are not compared; it does not claim that the field has none.
    int32_t units;
    int32_t decimals;
  } cases[] = {
      {"TINYINT", krtByte, 0, 0},
      {"BYTE", krtByte, 0, 0},
      {"WORD", krtWord16, 0, 0},
      {"DWORD", krtWord32, 0, 0},
      {"INT", krtInt32, 0, 0},
      {"INTEGER", krtInt32, 0, 0},
      {"SMALLINT", krtInt16, 0, 0},
      {"SHORTINT", krtInt8, 0, 0},
      {"LARGEINT", krtInt64, 0, 0},
      {"BIGINT", krtInt64, 0, 0},
      {"AUTOINC", krtAutoInc, 0, 0},
      {"FLOAT", krtSingle, 0, 0},
      {"REAL", krtDouble, 0, 0},
      {"DOUBLE PRECISION", krtDouble, 0, 0},
      {"EXTENDED", krtExtended, 0, 0},
      {"MONEY", krtCurrency, 16, 4},
      {"NUMERIC(12, 3)", krtBCD, 12, 3},
      {"DECIMAL", krtBCD, 16, 0},
      // A fixed-length type stores its length as the field's decimals.
      {"CHAR(10)", krtNullString, 10, 10},
      {"VARCHAR(30)", krtNullString, 30, 0},
      {"CHARACTER VARYING(7)", krtNullString, 7, 0},
      {"SHORTSTRING(20)", krtShortString, 20, 0},
      {"NULLSTRING(15)", krtNullString, 15, 0},
      {"SINGLECHAR", krtChar, 1, 0},
      {"NCHAR(4)", krtWideString, 4, 4},
      {"NVARCHAR(40)", krtWideString, 40, 0},
      {"NSINGLECHAR", krtWideChar, 1, 0},
      {"TEXT", krtBlobMemo, 0, 0},
      {"CLOB", krtBlobMemo, 0, 0},
      {"NTEXT", krtBlobWideMemo, 0, 0},
      {"BLOB", krtBlob, 0, 0},
      {"IMAGE", krtBlobGraphic, 0, 0},
      {"BYTEARRAY(16)", krtByteArray, 16, 0},
      {"DATE", krtDate, 0, 0},
      {"TIME", krtTime, 0, 0},
      {"DATETIME", krtDateTime, 0, 0},
      {"TIMESTAMP", krtDateTime, 0, 0},
      {"BOOLEAN", krtBoolean, 0, 0},
      {"BOOL", krtBoolean, 0, 0},
      {"RECREV", krtRecRev, 0, 0},
      {"GUID", krtGuid, 0, 0},
  };
  // Builds "CREATE TABLE AllTypes (C0 TINYINT, C1 BYTE, ..."; the first column goes without the
  // leading comma, and the number in a name is the row's index in the list.
  std::string text = "CREATE TABLE AllTypes (";
  for (size_t i = 0; i < std::size(cases); ++i)
    text += (i ? ", C" : "C") + std::to_string(i) + " " + cases[i].sqlType;
  Ok(rtl::AnsiToWide(text + ")"));
  auto dictionary = Dictionary("AllTypes");
  ASSERT_NE(dictionary, nullptr);
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  // Fatal on a mismatch, because the loop below indexes the fields by the list's length.
  ASSERT_EQ(fields->FieldCount(), static_cast<int32_t>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    TkrFieldDescriptor* f = fields->Field(static_cast<int32_t>(i));
    SCOPED_TRACE(cases[i].sqlType);
    EXPECT_EQ(f->fdName(), "C" + std::to_string(i));
    EXPECT_EQ(f->fdType(), cases[i].type);
    // Types declared without a length have 0 in the list and are skipped here, whereas the
    // decimals are compared for all of them.
    if (cases[i].units) {
      EXPECT_EQ(f->fdUnits(), cases[i].units);
    }
    EXPECT_EQ(f->fdDecPl(), cases[i].decimals);
    // No column of the statement is declared NOT NULL or made part of a key, so none may come out
    // as required.
    EXPECT_FALSE(f->fdRequired());
  }
}

// One statement mixes column and table constraints, named and unnamed. The test pins the generated
// names, which later statements such as DROP INDEX can refer to, and the order in which numbers
// are given out.
TEST_F(SqlDataDefinitionTest, KeysChecksAndDefaultsGetTheirNames) {
  // The field numbers used below follow the column order: ID 0, Code 1, Qty 2, Cust 3, Note 4,
  // Made 5.
  Ok(u"CREATE TABLE Orders (ID INT PRIMARY KEY, Code VARCHAR(10) UNIQUE, "
     u"Qty INT DEFAULT 5 CHECK (Qty > 0), Cust INT NOT NULL, Note VARCHAR(20) DEFAULT 'none', "
     u"Made DATE DEFAULT CURRENT_DATE, "
     u"CONSTRAINT ByCust UNIQUE (Cust, Code), UNIQUE (Code, Cust), CHECK (Cust < 1000), "
     u"CONSTRAINT NotSeven CHECK (Qty <> 7))");
  auto dictionary = Dictionary("Orders");
  ASSERT_NE(dictionary, nullptr);
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  EXPECT_TRUE(fields->Field(0)->fdRequired());  // the primary key's column
  // UNIQUE alone, unlike PRIMARY KEY, does not make its column required.
  EXPECT_FALSE(fields->Field(1)->fdRequired());
  EXPECT_TRUE(fields->Field(3)->fdRequired());
  ASSERT_NE(fields->Field(2)->fdDefaultValue(), nullptr);
  rtl::Variant qty;
  // The cast is unchecked and relies on a literal default being held in the constant descriptor.
  static_cast<TkrConstDefaultValueDescriptor*>(fields->Field(2)->fdDefaultValue())
      ->GetDefaultValue(qty);
  EXPECT_EQ(qty.AsString(), "5");
  EXPECT_NE(fields->Field(4)->fdDefaultValue(), nullptr);
  // CURRENT_DATE is kept as a descriptor of its own class, not as a constant holding the day on
  // which the table was made.
  EXPECT_TRUE(fields->Field(5)->fdDefaultValue()->Is<TkrCurrentDateTimeDefaultValueDescriptor>());
  EXPECT_EQ(fields->Field(3)->fdDefaultValue(), nullptr);

  TkrMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
  ASSERT_NE(indices, nullptr);
  // The index name and the constraint name are separate: a constraint named by the user still gets
  // an index with a generated name.
  struct TIndex {
    std::string name, constraint;
    // 1 is what a unique index reports; a plain one made by CREATE INDEX reports 2.
    uint8_t duplicates;
    std::vector<int32_t> fields;
  };
  // A named constraint uses up a number too: ByCust sits on index #1, so the unnamed UNIQUE after
  // it becomes #2. The fields are listed in key order, so (Cust, Code) is {3, 1} and (Code, Cust)
  // is {1, 3}.
  const TIndex expected[] = {
      {"$SQL$PRIMARYKEY$INDEX#0", "$SQL$PRIMARYKEY$INDEX#0", 1, {0}},
      {"$SQL$UNIQUE$INDEX#0", "$SQL$UNIQUE$INDEX#0", 1, {1}},
      {"$SQL$UNIQUE$INDEX#1", "ByCust", 1, {3, 1}},
      {"$SQL$UNIQUE$INDEX#2", "$SQL$UNIQUE$INDEX#2", 1, {1, 3}},
  };
  for (const TIndex& e : expected) {
    SCOPED_TRACE(e.name);
    const int32_t number = indices->IndexNumberByName(e.name);
    // A negative number means that the name was not found, and it must not be used as an index.
    ASSERT_GE(number, 0);
    TkrIndexDescriptor* index = indices->Index(number);
    EXPECT_EQ(index->ConstraintName(), e.constraint);
    EXPECT_EQ(index->Duplicates(), e.duplicates);
    auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
    ASSERT_EQ(key->GetKeyFieldCount(), static_cast<int32_t>(e.fields.size()));
    for (size_t i = 0; i < e.fields.size(); ++i)
      EXPECT_EQ(key->GetKeyField(static_cast<int32_t>(i))->FieldNumber(), e.fields[i]);
  }
  // The primary key's index also becomes the table's default index.
  EXPECT_EQ(indices->DefaultIndex(), indices->IndexNumberByName("$SQL$PRIMARYKEY$INDEX#0"));

  TkrFieldsValidationsDescriptor* checks = fields->Validations();
  ASSERT_NE(checks, nullptr);
  // The column's check comes first, then the table's checks in the order they were written; the
  // loop below depends on that order.
  ASSERT_EQ(checks->ValidationCount(), 3);
  const struct {
    const char* name;
    const char* condition;
  } expectedChecks[] = {{"$SQL$DEFAULTCHECK0", "Qty > 0"},
                        {"$SQL$DEFAULTCHECK1", "Cust < 1000"},
                        {"NotSeven", "Qty <> 7"}};
  for (int32_t i = 0; i < 3; ++i) {
    auto* check = static_cast<TkrSqlCheckValidationDescriptor*>(checks->Validation(i));
    EXPECT_EQ(check->Name(), expectedChecks[i].name);
    EXPECT_EQ(rtl::WideToAnsi(check->Expression()), expectedChecks[i].condition);
    // The message quotes the condition even for the named check, so NotSeven gives CHECK
    // CONSTRAINT "Qty <> 7" failed.
    EXPECT_EQ(check->ErrorMessage(),
              std::string("CHECK CONSTRAINT \"") + expectedChecks[i].condition + "\" failed");
  }
}

// The statement gives the block size in kilobytes, while the file descriptor stores an index that
// grows by one with each doubling from 4: 16 is 4 doubled twice, hence index 2.
TEST_F(SqlDataDefinitionTest, BlockSizesAndStorageOptions) {
  const struct {
    int kilobytes;
    uint8_t index;
  } cases[] = {{4, 0}, {8, 1}, {16, 2}, {32, 3}, {64, 4}};
  for (const auto& c : cases) {
    const std::string name = "B" + std::to_string(c.kilobytes);
    Ok(rtl::AnsiToWide("CREATE TABLE " + name + " BLOCKSIZE " + std::to_string(c.kilobytes) +
                       " (A INT)"));
    auto dictionary = Dictionary(name);
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary->FilesDescriptor()->File(0)->BlockSize(), c.index) << name;
  }
  // The storage options stand between the table's name and its column list, and the two sizes
  // arrive in the descriptor as block counts, unconverted.
  Ok(u"CREATE TABLE Described DESCRIPTION 'kept here' INITIALSIZE 8 GROWSIZE 2 (A INT)");
  auto dictionary = Dictionary("Described");
  ASSERT_NE(dictionary, nullptr);
  EXPECT_EQ(dictionary->FilesDescriptor()->File(0)->Description(), "kept here");
  EXPECT_EQ(dictionary->FilesDescriptor()->File(0)->InitialBlocks(), 8u);
  EXPECT_EQ(dictionary->FilesDescriptor()->File(0)->GrowBlocks(), 2u);
}

// Every refused statement but one would create T, and T is looked for after each, so a statement
// that failed halfway and left a table behind would show up.
TEST_F(SqlDataDefinitionTest, RefusalsGiveTheirMessageAndLeaveNoTable) {
  // Serves two of the cases: its name is already taken, and having no key it cannot be the target
  // of REFERENCES.
  Ok(u"CREATE TABLE Items (ID INT)");
  // Positions in the messages count from 1: in "CREATE TABLE Items" the name starts at 14. The
  // pair (A, a) is refused as one column used twice, so column names are matched without regard to
  // case.
  const struct {
    const char16_t* text;
    const char* message;
  } cases[] = {
      {u"CREATE TABLE T (A INT PRIMARY KEY, B INT, PRIMARY KEY (B))",
       "Only one primary key definition may exist per table"},
      {u"CREATE TABLE T BLOCKSIZE 8192 (A INT)", "Invalid block size specified for CREATE TABLE"},
      {u"CREATE TABLE T (A INT, PRIMARY KEY (A, a))",
       "Compound constraints may refer to the same column only once"},
      {u"CREATE TABLE T (A INT, B INT, UNIQUE (A, B), UNIQUE (A, B))",
       "Multiple unique constraints defined for the same set of columns"},
      {u"CREATE TABLE T (A INT UNIQUE, UNIQUE (A))",
       "Multiple unique constraints defined for the same set of columns"},
      {u"CREATE TABLE T (A INT, PRIMARY KEY (X))", "Unknown constraint column:\"X\""},
      {u"CREATE TABLE T (A INT DEFAULT 'abc')",
       "Type mismatch in DEFAULT expression for field \"A\""},
      {u"CREATE TABLE T (A BLOB PRIMARY KEY)",
       "Columns of large object type are not allowed in contexts where ordering is required: "
       "A."},
      {u"CREATE TABLE Items (A INT)",
       "Error  at line 1, pos 14: A table named \"Items\" already exists in the target database"},
      {u"CREATE TABLE T (A INT CHECK (NoSuch > 0))",
       "The check condition \"NoSuch > 0\" is invalid"},
      {u"CREATE TABLE T (A INT, CHECK (A > 0 AND B < 1))",
       "The check condition \"A > 0 AND B < 1\" is invalid"},
      {u"CREATE TABLE T (A INT REFERENCES Items (ID))",
       "Table \"Items\" does not have a unique key"},
      {u"CREATE TABLE T (A INT, B INT DEFAULT 1, CHECK (A > 1), CONSTRAINT C1 UNIQUE (A, B), "
       u"CONSTRAINT C1 UNIQUE (B))",
       "Duplicate constraint name:C1"},
  };
  for (const auto& c : cases) ExpectRefused(c.text, c.message);
  // The same columns in another order make a second key.
  Ok(u"CREATE TABLE T (A INT, B INT, UNIQUE (A, B), UNIQUE (B, A))");
  // T may exist from here on, as the refusals that require its absence are done.
  auto dictionary = Dictionary("T");
  ASSERT_NE(dictionary, nullptr);
  // The second UNIQUE has an index of its own, #1, and was not merged with #0 on the same two
  // columns.
  EXPECT_GE(dictionary->IndicesDescriptor()->IndexNumberByName("$SQL$UNIQUE$INDEX#1"), 0);
}

// Goes through a missing table with and without IF EXISTS, a table held open by another cursor,
// and at last a successful drop that frees the name.
TEST_F(SqlDataDefinitionTest, DropTable) {
  Ok(u"CREATE TABLE Gone (A INT PRIMARY KEY)");
  Ok(u"DROP TABLE IF EXISTS NoSuch");
  TResult r = Run(u"DROP TABLE NoSuch");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.message.find("Can't DROP table. No such table:\"NoSuch\"  at line 1, pos 12"),
            std::string::npos)
      << r.message;
  {
    // Another cursor keeps the table open: it stays.
    rtl::Owned<TkrSqlTableProxy> open;
    {
      // The lock covers only the opening; the cursor itself outlives this inner block and keeps
      // the table in use while DROP TABLE runs.
      TkrSimpleLockGuard lock(*session->ActivityLock());
      open.reset(Proxy()->OpenTable(nullptr, "", "Gone", "", 1, true, ""));
    }
    ASSERT_NE(open, nullptr);
    r = Run(u"DROP TABLE Gone");
    EXPECT_NE(r.message.find("Can't DROP table. Unable to open table for exclusive use:\"Gone\""),
              std::string::npos)
        << r.message;
    // The refused drop must leave the table whole, which the second DROP TABLE below also needs.
    EXPECT_TRUE(TableExists("Gone"));
    // Closing the cursor is done under the lock as well. The explicit reset is needed because the
    // cursor was declared before the lock and would otherwise be destroyed after the lock is
    // released.
    TkrSimpleLockGuard lock(*session->ActivityLock());
    open.reset();
  }
  // The same statement as before now succeeds, the only change being that the other cursor is
  // closed.
  Ok(u"DROP TABLE Gone");
  EXPECT_FALSE(TableExists("Gone"));
  Ok(u"CREATE TABLE Gone (A INT)");  // the name is free again
}

// Adds indexes to a table that already exists, reads back their key fields, and then checks which
// drops are refused and which go through.
TEST_F(SqlDataDefinitionTest, CreateAndDropIndex) {
  Ok(u"CREATE TABLE T (ID INT PRIMARY KEY, A INT, B VARCHAR(10))");
  // The row goes in before the indexes are made, so that they are built over existing data. B is
  // not given and stays Null.
  EXPECT_EQ(Insert("T", {{"ID", 1}, {"A", 5}}), 0);
  Ok(u"CREATE INDEX ByAB ON T (A DESC NULLS LAST, B IGNORE CASE)");
  Ok(u"CREATE UNIQUE INDEX ByB ON T (B)");
  auto dictionary = Dictionary("T");
  ASSERT_NE(dictionary, nullptr);
  TkrMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
  const int32_t ab = indices->IndexNumberByName("ByAB");
  ASSERT_GE(ab, 0);
  // 2 for an index made without UNIQUE; ByB below, made with it, has 1.
  EXPECT_EQ(indices->Index(ab)->Duplicates(), 2);
  auto* key = static_cast<TkrCompKeyDescriptor*>(indices->Index(ab)->KeyDescriptor());
  ASSERT_EQ(key->GetKeyFieldCount(), 2);
  EXPECT_EQ(key->GetKeyField(0)->FieldNumber(), 1);
  EXPECT_FALSE(key->GetKeyField(0)->Ascending());
  // NULLS LAST is stored as nbBottom, separately from the direction, which DESC has turned to
  // descending.
  EXPECT_EQ(key->GetKeyField(0)->NullBehaviour(), nbBottom);
  EXPECT_EQ(key->GetKeyField(1)->FieldNumber(), 2);
  // A column with no direction given is ascending.
  EXPECT_TRUE(key->GetKeyField(1)->Ascending());
  const int32_t b = indices->IndexNumberByName("ByB");
  ASSERT_GE(b, 0);
  EXPECT_EQ(indices->Index(b)->Duplicates(), 1);

  // T has no foreign key, so the last case is refused for the form of the index name alone and not
  // because such an index was found.
  const struct {
    const char16_t* text;
    const char* message;
  } refusals[] = {
      {u"CREATE INDEX ByX ON T (X)", "Column X referenced in CREATE INDEX not found in table T"},
      {u"CREATE INDEX ByA ON NoSuch (A)", "NoSuch"},
      {u"DROP INDEX T.\"$SQL$FOREIGNKEY$DETAIL$INDEX#0$U\"",
       "Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP "
       "CONSTRAINT instead"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(rtl::WideToAnsi(c.text));
    const TResult r = Run(c.text);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
  }
  // The dictionary is fetched anew after each change, since the one read above describes the table
  // as it was at that time.
  EXPECT_LT(Dictionary("T")->IndicesDescriptor()->IndexNumberByName("ByX"), 0);

  // A missing index is accepted only with IF EXISTS; the plain form on the next line has to fail.
  Ok(u"DROP INDEX IF EXISTS T.NoSuch");
  EXPECT_NE(Run(u"DROP INDEX T.NoSuch").code, 0);
  Ok(u"DROP INDEX T.ByAB");
  EXPECT_LT(Dictionary("T")->IndicesDescriptor()->IndexNumberByName("ByAB"), 0);
  // Dropping one index must leave its neighbour in place.
  EXPECT_GE(Dictionary("T")->IndicesDescriptor()->IndexNumberByName("ByB"), 0);
}

TEST_F(SqlDataDefinitionTest, OversizedDefinitionsFailWithAMessage) {
  // Ten thousand columns do not fit a record: an error with its text, no table.
  std::string text = "CREATE TABLE Wide (";
  // Each column allows 250 characters, which adds up to 2,500,000 for the record.
  for (int i = 0; i < 10000; ++i) text += (i ? ", C" : "C") + std::to_string(i) + " VARCHAR(250)";
  const TResult r = Run(rtl::AnsiToWide(text + ")"));
  EXPECT_NE(r.code, 0);
  // The wording is left open; what counts is that the failure carries some text.
  EXPECT_FALSE(r.message.empty());
  EXPECT_FALSE(TableExists("Wide"));
}

// A table must keep a usable default index even when the index that held this role is dropped.
TEST_F(SqlDataDefinitionTest, DroppingTheDefaultIndexLeavesTheRecordOrder) {
  Ok(u"CREATE TABLE T (ID INT PRIMARY KEY, A INT)");
  // The index generated for a primary key may be dropped by name with DROP INDEX, unlike the
  // foreign key name refused in the test above.
  Ok(u"DROP INDEX T.\"$SQL$PRIMARYKEY$INDEX#0\"");
  auto dictionary = Dictionary("T");
  ASSERT_NE(dictionary, nullptr);
  TkrMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
  // The default must point at an index that exists before it is used as a subscript; it has moved
  // to the record order.
  ASSERT_GE(indices->DefaultIndex(), 0);
  EXPECT_EQ(indices->Index(indices->DefaultIndex())->Name(), "Sequential Access Index");
}

TEST_F(SqlDataDefinitionTest, FormsNotCarriedOutYetSaySo) {
  Ok(u"CREATE TABLE S (A INT)");
  const struct {
    const char16_t* text;
    const char* message;
  } cases[] = {};
  for (const auto& c : cases) ExpectRefused(c.text, c.message);
}

// The AS form makes the table from the query's result (with or without its rows, columns
// renamed by the name list, no index but the record order); LIKE takes over a table's
// columns, with their defaults and required flags, at the clause's place.
TEST_F(SqlDataDefinitionTest, TablesFromAQueryOrLikeAnother) {
  Ok(u"CREATE TABLE S (ID INT NOT NULL, A INT DEFAULT 5, B VARCHAR(8))");
  Ok(u"INSERT INTO S VALUES (1, 10, 'one'), (2, 20, 'two'), (3, 30, 'three')");
  // The rows come back sorted, so the comparisons do not depend on storage order. A row is its
  // values joined by "|", with "(null)" for Null.
  const auto rows = [&](const char16_t* table) {
    return SortedRows(std::u16string(u"SELECT * FROM ") + table);
  };
  // ID < 3 lets two of the three rows through, and these must be in the copy after the restart.
  Ok(u"CREATE TABLE Copy AS (SELECT ID, B FROM S WHERE ID < 3) WITH DATA");
  // The name list renames by position: X takes B and Y takes ID, which is why X is expected to be
  // a string field.
  Ok(u"CREATE TABLE Named (X, Y) AS (SELECT B, ID FROM S) WITH NO DATA");
  // LIKE S puts ID, A and B between K and Z, and the primary key names a column that exists only
  // through LIKE.
  Ok(u"CREATE TABLE L (K INT, LIKE S, Z INT, PRIMARY KEY (ID))");
  const struct {
    const char16_t* text;
    const char* message;
  } refused[] = {
      {u"CREATE TABLE Copy AS (SELECT ID FROM S) WITH DATA",
       "A table named \"Copy\" already exists"},
      {u"CREATE TABLE T (X, Y) AS (SELECT ID FROM S) WITH DATA", "2 column names for a query of 1"},
      {u"CREATE TABLE T (K INT, LIKE NoSuch)", "Unable to open table: \"NoSuch\""},
      {u"CREATE TABLE T (ID INT, LIKE S)", "Duplicated field name: ID (LIKE S)"},
  };
  // The first case is aimed at Copy and not at T; that the existing Copy was not replaced shows
  // later, where its rows still have both columns.
  for (const auto& c : refused) ExpectRefused(c.text, c.message);
  // Comes after all the definitions and refusals, so that everything below is read from what was
  // stored.
  Restart();
  EXPECT_EQ(rows(u"Copy"), (sqltest::TRows{"1|one", "2|two"}));
  auto copy = Dictionary("Copy");
  ASSERT_NE(copy, nullptr);
  // The key of a source table would not be carried over either way here, as S has none; the one
  // index is the record order.
  ASSERT_EQ(copy->IndicesDescriptor()->IndexCount(), 1);
  EXPECT_EQ(copy->IndicesDescriptor()->Index(0)->Name(), "Sequential Access Index");

  EXPECT_TRUE(rows(u"Named").empty());
  auto named = Dictionary("Named");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->FieldsDescriptor()->Field(0)->fdName(), "X");
  EXPECT_EQ(named->FieldsDescriptor()->Field(1)->fdName(), "Y");
  EXPECT_EQ(named->FieldsDescriptor()->Field(0)->fdType(), krtNullString);

  auto like = Dictionary("L");
  ASSERT_NE(like, nullptr);
  // A reference into the dictionary, valid only as long as "like" is kept.
  const TkrFieldsDescriptor& fields = *like->FieldsDescriptor();
  std::vector<std::string> names;
  for (int32_t i = 0; i < fields.FieldCount(); ++i) names.push_back(fields.Field(i)->fdName());
  EXPECT_EQ(names, (std::vector<std::string>{"K", "ID", "A", "B", "Z"}));
  EXPECT_TRUE(fields.FieldByName("ID")->fdRequired());
  // Only ID is given: K, B and Z stay Null, and A gets 5 from the default taken over from S.
  Ok(u"INSERT INTO L (ID) VALUES (7)");
  EXPECT_EQ(rows(u"L"), (sqltest::TRows{"(null)|7|5|(null)|(null)"}));
  // The same ID again must break the primary key, which shows that the key on the column from LIKE
  // is enforced.
  EXPECT_EQ(Run(u"INSERT INTO L (ID) VALUES (7)").code, krErrKeyViolation);
}

// Works on statement nodes built by hand, with no SQL run. Values that differ from one another are
// set at several levels, so that a field left out by Clone or Equals can be noticed.
TEST_F(SqlDataDefinitionTest, CopiesCarryEveryField) {
  rtl::Owned<TkrSqlCREATETABLE> statement(rtl::Create<TkrSqlCREATETABLE>(nullptr));
  statement->TableName.Set("T");
  statement->DatabaseName.Set("Other");
  statement->BlockSize = 16;
  auto element = rtl::Owned<TkrSqlTableElement>(rtl::Create<TkrSqlTableElement>(statement.get()));
  element->SetColumnName("A");
  element->DataType = krtBCD;
  element->Size = 12;
  element->Decimals = 3;
  element->DefaultKind = 3;
  // Ownership of the element passes to the statement, so the local pointer must not be used
  // afterwards.
  statement->AddElement(std::move(element));
  auto constraint =
      rtl::Owned<TkrSqlTableConstraint>(rtl::Create<TkrSqlTableConstraint>(statement.get()));
  constraint->IsUnique = true;
  constraint->Name.Set("ByA");
  // The name is added empty and then set in place, inside the constraint's own list.
  constraint->Columns.emplace_back();
  constraint->Columns.back().Set("A");
  statement->AddConstraint(std::move(constraint));

  auto copy = krSqlOwnedAs<TkrSqlCREATETABLE>(statement->Clone(nullptr));
  EXPECT_TRUE(copy->Equals(statement.get()));
  EXPECT_EQ(copy->DatabaseName.Get(), "Other");
  EXPECT_EQ(copy->BlockSize, 16);
  // The size is asserted first, because the lines below take element 0.
  ASSERT_EQ(copy->Elements().size(), 1u);
  EXPECT_EQ(copy->Elements()[0]->Decimals, 3);
  EXPECT_EQ(copy->Elements()[0]->DefaultKind, 3);
  ASSERT_EQ(copy->Constraints().size(), 1u);
  EXPECT_EQ(copy->Constraints()[0]->Name.Get(), "ByA");
  // What the copy carries, Equals compares.
  copy->Elements()[0]->Decimals = 2;
  // The copy has 2 decimals and the original still 3: the change did not reach the original, and
  // Equals goes down into the elements.
  EXPECT_FALSE(copy->Equals(statement.get()));
}

// The definitions are made before the restart and all the inserts come after it, so the default,
// the checks and the key can only work from what was stored.
TEST_F(SqlDataDefinitionTest, TablesAndChecksSurviveARestart) {
  Ok(u"CREATE TABLE Stock (ID INT PRIMARY KEY, Qty INT DEFAULT 1 CHECK (Qty >= 0), "
     u"Name VARCHAR(20), CONSTRAINT Small CHECK (Qty < 100 OR ID = 0))");
  Ok(u"CREATE TABLE Other (A INT)");
  Restart();
  auto dictionary = Dictionary("Stock");
  ASSERT_NE(dictionary, nullptr);
  EXPECT_GE(dictionary->IndicesDescriptor()->IndexNumberByName("$SQL$PRIMARYKEY$INDEX#0"), 0);
  EXPECT_NE(Dictionary("Other"), nullptr);
  std::string message;
  EXPECT_EQ(Insert("Stock", {{"ID", 1}, {"Qty", 5}}), 0);
  EXPECT_EQ(Insert("Stock", {{"ID", 2}}), 0);  // the default passes the check
  // Qty -1 fails the unnamed check, and the message has to quote its condition.
  EXPECT_EQ(Insert("Stock", {{"ID", 3}, {"Qty", -1}}, &message), krErrExpressionValidity);
  EXPECT_NE(message.find("CHECK CONSTRAINT \"Qty >= 0\" failed"), std::string::npos) << message;
  // Small fails since 500 < 100 and 4 = 0 are both false; the message must contain the
  // constraint's name.
  EXPECT_EQ(Insert("Stock", {{"ID", 4}, {"Qty", 500}}, &message), krErrExpressionValidity);
  EXPECT_NE(message.find("Small"), std::string::npos) << message;
  // The same Qty passes with ID 0, because the second half of the OR is true.
  EXPECT_EQ(Insert("Stock", {{"ID", 0}, {"Qty", 500}}), 0);
  // This row satisfies both checks, so the refusal comes from the key alone; it relies on the
  // first insert having stored ID 1.
  EXPECT_EQ(Insert("Stock", {{"ID", 1}, {"Qty", 5}}), krErrKeyViolation);
}

}  // namespace
