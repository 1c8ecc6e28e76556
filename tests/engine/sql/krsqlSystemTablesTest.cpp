// The system tables read through SQL: "#META", "#DUMMY", the walks over the database's tables
// ("#TABLES", "#FIELDS", "#INDICES", "#FILES", "#CHECK_CONSTRAINTS"), the stored routines, the
// TABLE_NAME restriction that walks one table without copying the rows, and the float text
// of defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/binding/krsqlSystemTables.h"
#include "engine/sql/engine/krsqlEngine.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/routines/krsqlRoutineBase.h"
#include "engine/sql/routines/krsqlTriggerBase.h"
#include "engine/storage/krsrDataDictionary.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

// The tests run SQL against a fixture database and compare the rows, rendered as text with the
// fields joined by "|", with exact expected lists. Ordinary tables come from MakeTables and
// MakeTableWith, so the expected rows depend on exactly what those helpers create. The restriction
// test goes below the SQL level: it prepares a statement itself and asks the system table's proxy
// how the rows were reached. The derived fixture further down registers two node classes, whose
// objects are written to the routine dictionary's streams and read back when the argument and
// trigger tables are queried.
class SqlSystemTablesTest : public sqltest::TSqlEngineFixture {
 protected:
  // Orders(ID, NAME) with a unique index, Lines(ID) without one.
  void MakeTables() {
    // The "!" is not part of the index name: "#INDICES" lists this index as plain ByID.
    MakeTable({"Orders", {"ID", "NAME:text"}, {{"!ByID", {0}}}}, {{"1", "a"}});
    MakeIntTable("Lines", {"ID"}, {{"1"}, {"2"}});
  }
  // A table whose one field is described by the callback.
  void MakeTableWith(const std::string& name, TkrFieldType type, int32_t units, int32_t decimals,
                     void (*more)(TkrFieldDescriptor&) = nullptr) {
    // The dictionary stays owned by this local; TableCreate is handed a bare pointer and the
    // object goes when the helper returns.
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldDescriptor* field =
        dictionary->FieldsDescriptor()->AddField("F", "", type, units, decimals, false);
    // The callback changes the field before the record descriptor is added and the table created,
    // so a default it sets is already in the definition that TableCreate receives.
    if (more) more(*field);
    dictionary->AddRecordDescriptor();
    // A failed ASSERT leaves this helper but not the calling test, which would go on without the
    // table.
    ASSERT_EQ(database->TableCreate(false, name, "", dictionary.get(), 0, false), 0);
  }
};

TEST_F(SqlSystemTablesTest, MetaListsTheTwentyTwoTablesInOrder) {
  const TRows rows = Rows(u"SELECT * FROM \"#META\"");
  // This must be an ASSERT, because the loop below indexes the rows up to the constant and would
  // read past the end of a shorter result.
  ASSERT_EQ(rows.size(), size_t(kSqlMetaTableCount));
  // The expected rows are built from the engine's own array, so this checks order and content
  // against that array, while the literal 22 further down pins the number of tables.
  for (int i = 0; i < kSqlMetaTableCount; ++i)
    EXPECT_EQ(rows[size_t(i)], std::to_string(i) + "|" + krSqlMetaTables()[i].Name + "|" +
                                   krSqlMetaTables()[i].Description);
  // Counted without copying the rows, and read by a sub-query.
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#META\""), TRows{"22"});
  // The index is the position in krSqlMetaTables, counted from 0. Inserting a table ahead of
  // "#DUMMY" shifts it and breaks this expectation.
  EXPECT_EQ(Rows(u"SELECT METATABLE_INDEX FROM \"#META\" WHERE METATABLE_NAME = '#DUMMY'"),
            TRows{"7"});
}

TEST_F(SqlSystemTablesTest, DummyHasOneNullRow) {
  const TResult r = Run(u"SELECT * FROM \"#DUMMY\"");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.columns, std::vector<std::string>{"#DUMMY"});
  EXPECT_EQ(r.rows, TRows{"(null)"});
  // The single row is what lets a SELECT of a bare expression return exactly one result: 1 + 2 is
  // computed once, for that row.
  EXPECT_EQ(Rows(u"SELECT 1 + 2 FROM \"#DUMMY\""), TRows{"3"});
}

TEST_F(SqlSystemTablesTest, NamesOpenTheirTableInAnyCaseAndOnlyWithOneHash) {
  MakeTables();
  // Lines was created after Orders yet comes first, so the walk does not follow the order of
  // creation.
  const TRows indices = Rows(u"SELECT TABLE_NAME, INDEX_NAME FROM \"#INDICES\"");
  // Every base table has its sequential access index.
  EXPECT_EQ(indices, (TRows{"Lines|Sequential Access Index", "Orders|Sequential Access Index",
                            "Orders|ByID"}));
  // This name differs from "#INDICES" in more than case: it is a second spelling that must open
  // the same table.
  EXPECT_EQ(Rows(u"SELECT TABLE_NAME, INDEX_NAME FROM \"#indexes\""), indices);
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#meta\""), TRows{"22"});
  // Two leading "#" name a temporary table, which does not exist.
  EXPECT_NE(Run(u"SELECT * FROM \"##META\"").code, 0);
}

TEST_F(SqlSystemTablesTest, TablesLeaveOutTheRoutineTablesAndNameTheKinds) {
  MakeTables();
  // The routine dictionary keeps its own tables in the database.
  ASSERT_TRUE(TableExists("$SQL$PROCEDURES"));
  // TABLE_INDEX runs 0, 1 without a gap although the routine tables exist, so it numbers the
  // listed tables. INDICES counts the sequential access index too: 1 for Lines, and 2 for Orders
  // with ByID.
  EXPECT_EQ(Rows(u"SELECT TABLE_INDEX, TABLE_NAME, COLUMNS, INDICES, TABLE_TYPE, "
                 u"IS_INSERTABLE_INTO, COMMIT_ACTION, RECORD_ENGINE FROM \"#TABLES\""),
            (TRows{"0|Lines|1|1|BASE TABLE|YES|(null)|Static",
                   "1|Orders|2|2|BASE TABLE|YES|(null)|Static"}));
  // The field walk has to skip the routine tables as well, not just the table list.
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#FIELDS\" WHERE TABLE_NAME LIKE '%$SQL$%'"), TRows{"0"});
}

TEST_F(SqlSystemTablesTest, FieldsDescribeTypesAndDefaults) {
  struct TCase {
    const char* table;
    TkrFieldType type;
    int32_t units;
    int32_t decimals;
    void (*more)(TkrFieldDescriptor&);
    const char* expected;  // FIELD_TYPE_SQL|FIELD_HASDEFAULT|FIELD_DEFAULTVALUE
  };
  const TCase cases[] = {
      {"D1", krtDouble, 0, 0,
       [](TkrFieldDescriptor& f) {
         // The cast relies on AddDefaultValue without an argument creating a constant default;
         // case D5 passes a class to get another kind of descriptor.
         static_cast<TkrConstDefaultValueDescriptor*>(f.AddDefaultValue())
             ->SetDefaultValue(rtl::Variant(2.5));
       },
       "DOUBLE PRECISION|True|2.5E0"},
      {"D2", krtDouble, 0, 0,
       [](TkrFieldDescriptor& f) {
         // A negative fraction checks both signs of the text: -0.25 is -2.5 times ten to the power
         // -1, hence -2.5E-1.
         static_cast<TkrConstDefaultValueDescriptor*>(f.AddDefaultValue())
             ->SetDefaultValue(rtl::Variant(-0.25));
       },
       "DOUBLE PRECISION|True|-2.5E-1"},
      {"D3", krtNullString, 10, 0,
       [](TkrFieldDescriptor& f) {
         // The default is listed as an SQL literal, so the text is put in quotes and the quote
         // inside it is doubled: it's becomes 'it''s'.
         static_cast<TkrConstDefaultValueDescriptor*>(f.AddDefaultValue())
             ->SetDefaultValue(rtl::Variant(std::string("it's")));
       },
       "CHARACTER VARYING|True|'it''s'"},
      {"D4", krtInt32, 0, 0, nullptr, "INTEGER|False|(null)"},
      {"D5", krtDate, 0, 0,
       [](TkrFieldDescriptor& f) {
         // This default is worked out when it is used, so the listing shows the SQL keyword and
         // not a value.
         f.AddDefaultValue(TkrCurrentDateTimeDefaultValueDescriptor::StaticClassInfo());
       },
       "DATE|True|CURRENT_DATE"},
  };
  // All five tables are created before the first query, so each query has to pick its own field
  // out of several by TABLE_NAME.
  for (const TCase& c : cases) MakeTableWith(c.table, c.type, c.units, c.decimals, c.more);
  for (const TCase& c : cases) {
    const TRows rows = Rows(
        u"SELECT FIELD_TYPE_SQL, FIELD_HASDEFAULT, FIELD_DEFAULTVALUE "
        u"FROM \"#FIELDS\" WHERE TABLE_NAME = '" +
        rtl::AnsiToWide(c.table) + u"'");
    EXPECT_EQ(rows, TRows{c.expected}) << c.table;
  }
}

TEST_F(SqlSystemTablesTest, FloatTextOfDefaults) {
  // The text has one digit before the point, no trailing zeros, and an exponent without plus sign
  // or padding. So 123456.789 moves the point five places and gives 1.23456789E5, 100 drops the
  // point altogether and gives 1E2, and zero still carries an exponent, 0E0.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5E0"},   {100, "1E2"}, {-0.25, "-2.5E-1"}, {0, "0E0"}, {123456.789, "1.23456789E5"},
      {1e-20, "1E-20"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(krSqlDicFloatText(value), text) << value;
}

// Three hashes followed by a further character make a table GLOBAL TEMPORARY. One or two hashes
// make it LOCAL, and so does the bare name "###", which has nothing after its hashes.
TEST_F(SqlSystemTablesTest, TemporaryTableKindsFollowTheLeadingHashes) {
  // Tables of such names exist in the database itself (the session's temporary tables do not
  // show here).
  for (const char* name : {"###tmp", "##tmp", "#tmp", "###"}) MakeTableWith(name, krtInt32, 0, 0);
  EXPECT_EQ(Rows(u"SELECT TABLE_NAME, TABLE_TYPE, COMMIT_ACTION FROM \"#TABLES\""),
            (TRows{"###|LOCAL TEMPORARY|PRESERVE", "###tmp|GLOBAL TEMPORARY|PRESERVE",
                   "##tmp|LOCAL TEMPORARY|PRESERVE", "#tmp|LOCAL TEMPORARY|PRESERVE"}));
}

TEST_F(SqlSystemTablesTest, TableNameRestrictionWalksOneTableWithoutACopy) {
  MakeTables();
  // This table has a column of its own called TABLE_NAME, so a condition on it must not be
  // mistaken for one on the system table. Its single row also keeps the joins below from
  // multiplying the field rows.
  MakeTable({"Named", {"TABLE_NAME:text"}, {}}, {{"Lines"}});
  struct TCase {
    const char16_t* text;
    TRows rows;
    bool copied;  // the system table copied its rows
    // The number of TABLE_NAME conditions the system table took from the WHERE: two joined by AND
    // count 2, and an OR counts 0.
    int32_t restrictions;
  };
  // The expected rows are in sorted order, as the result is sorted before the comparison. The join
  // restricted on n.TABLE_NAME therefore lists every field of the three tables, ID from Lines and
  // Orders, then NAME, then TABLE_NAME from Named.
  const TCase cases[] = {
      {u"SELECT FIELD_NAME FROM \"#FIELDS\" WHERE TABLE_NAME = 'Orders'", {"ID", "NAME"}, false, 1},
      {u"SELECT FIELD_NAME FROM \"#FIELDS\" WHERE UPPER(TABLE_NAME) = 'ORDERS'",
       {"ID", "NAME"},
       false,
       1},
      {u"SELECT FIELD_NAME FROM \"#FIELDS\" WHERE 'Lines' = TABLE_NAME AND FIELD_INDEX = 0",
       {"ID"},
       false,
       1},
      // Two names: every table is walked, and the WHERE finds nothing.
      {u"SELECT FIELD_NAME FROM \"#FIELDS\" WHERE TABLE_NAME = 'Lines' AND TABLE_NAME = 'Orders'",
       {},
       false,
       2},
      // An OR gives no restriction: the rows are copied.
      {u"SELECT FIELD_NAME FROM \"#FIELDS\" WHERE TABLE_NAME = 'Lines' OR TABLE_NAME = 'x'",
       {"ID"},
       true,
       0},
      {u"SELECT FIELD_NAME FROM \"#FIELDS\" WHERE TABLE_NAME = 'Nothing'", {}, false, 1},
      // Another table's TABLE_NAME restricts nothing here.
      {u"SELECT f.FIELD_NAME FROM \"#FIELDS\" f, Named n WHERE n.TABLE_NAME = 'Lines'",
       {"ID", "ID", "NAME", "TABLE_NAME"},
       true,
       0},
      {u"SELECT f.FIELD_NAME FROM \"#FIELDS\" f, Named n WHERE f.TABLE_NAME = 'Named'",
       {"TABLE_NAME"},
       false,
       1},
  };
  for (const TCase& c : cases) {
    TkrAbstractStatement* made = nullptr;
    ASSERT_EQ(database->StatementAlloc(made, 0), 0);
    // StatementAlloc hands out the abstract type; the cast is needed to reach the parsed script.
    auto* statement = static_cast<TkrSqlStatement*>(made);
    rtl::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, c.text, &errors), 0);
    // The casts assume that the script's first statement is a table expression holding one plain
    // SELECT, so a new case must keep to that form.
    TkrSqlSELECT* select =
        static_cast<TkrSqlTableExp*>(statement->Script()->Statement(0))->SimpleSelect();
    {
      // The lock and the context live in this inner block so that both are gone before the
      // statement is freed below.
      TkrSimpleLockGuard lock(*session->ActivityLock());
      TkrSqlContext context(nullptr, rtl::Now());
      TkrSqlTableProxy* result = select->OpenResult(context, true);
      ASSERT_NE(result, nullptr);
      TRows rows;
      // First and Next both tell whether the cursor stands on a row, so an empty result skips the
      // body and leaves the list empty.
      for (bool more = result->First(); more; more = result->Next())
        rows.push_back(rtl::VarToStr([&] {
          rtl::Variant v;
          result->GetField(0)->GetValue(nullptr, v);
          return v;
        }()));
      // None of the queries has an ORDER BY, so the rows are sorted to keep the test independent
      // of the order in which the tables are walked.
      EXPECT_EQ(Sorted(rows), c.rows) << rtl::WideToAnsi(c.text);
      // The first table of the FROM list is examined, so "#FIELDS" must be written first in each
      // case. The cast gives null if that table's proxy is not a system table.
      auto* system = dynamic_cast<TkrSqlDicTable*>(select->FromList()->GetTableRef(0)->Proxy());
      ASSERT_NE(system, nullptr);
      // A non-null copy means the rows were materialized; null means that they were produced while
      // walking the dictionaries. This is asked after the result was read, when any copy needed
      // has been made.
      EXPECT_EQ(system->Copy() != nullptr, c.copied) << rtl::WideToAnsi(c.text);
      // The count is checked apart from the copy because a walk without a copy may still cover
      // every table, as it does with two different names.
      EXPECT_EQ(system->RestrictionCount(), c.restrictions) << rtl::WideToAnsi(c.text);
    }
    statement->Free();
  }
}

TEST_F(SqlSystemTablesTest, ConstraintWalksAndFilesFollowTheDictionaries) {
  MakeTables();
  // The clause is listed without the parentheses that CHECK requires around it: (A > 0) comes back
  // as A > 0.
  Ok(u"CREATE TABLE Checked (A INTEGER, CONSTRAINT Positive CHECK (A > 0))");
  EXPECT_EQ(Rows(u"SELECT CHECK_CONSTRAINT_NAME, CHECK_CONSTRAINT_TABLE_NAME, "
                 u"CHECK_CONSTRAINT_CHECK_CLAUSE FROM \"#CHECK_CONSTRAINTS\""),
            TRows{"Positive|Checked|A > 0"});
  // The FILE_INDEX condition comes on top of the TABLE_NAME restriction and must still be applied
  // to the rows of the one table walked.
  EXPECT_EQ(Rows(u"SELECT TABLE_NAME, FILE_INDEX FROM \"#FILES\" WHERE TABLE_NAME = 'Lines' "
                 u"AND FILE_INDEX = 0"),
            TRows{"Lines|0"});
  // Joined with a base table and with itself.
  EXPECT_EQ(Sorted(Rows(u"SELECT t.TABLE_NAME, f.FIELD_NAME FROM \"#TABLES\" t, \"#FIELDS\" f "
                        u"WHERE t.TABLE_NAME = f.TABLE_NAME AND t.COLUMNS = 2")),
            (TRows{"Orders|ID", "Orders|NAME"}));
  // Lines holds the IDs 1 and 2 and has one column, so l.ID = t.COLUMNS keeps the row with ID 1.
  EXPECT_EQ(Rows(u"SELECT l.ID FROM Lines l, \"#TABLES\" t WHERE t.TABLE_NAME = 'Lines' "
                 u"AND l.ID = t.COLUMNS"),
            TRows{"1"});
}

TEST_F(SqlSystemTablesTest, RoutineListsComeFromTheStoredRoutines) {
  {
    // The block releases both locks before the queries below run through SQL.
    TkrSimpleLockGuard lock(*session->ActivityLock());
    TkrSqlPSMDictionary* dictionary = Proxy()->PSMDictionary();
    ASSERT_NE(dictionary, nullptr);
    TkrSqlPSMLockGuard guard(*dictionary);
    // The names are added against their alphabetical order, so the expected rows show that the
    // list is sorted by name and its index numbered after sorting.
    for (const char* name : {"Second", "First"}) {
      // AddBegin hands out the stream for the stored node and AddEnd takes it back with the texts.
      // Nothing is written to it here, which is enough for a list that shows only name,
      // description and source.
      auto stream = dictionary->AddBegin(TkrSqlPSMKind::Procedure, name);
      dictionary->AddEnd(TkrSqlPSMKind::Procedure, name, "", u"about " + rtl::AnsiToWide(name),
                         u"CREATE PROCEDURE " + rtl::AnsiToWide(name), std::move(stream));
    }
  }
  EXPECT_EQ(Rows(u"SELECT * FROM \"#PROCEDURES\""),
            (TRows{"0|First|about First|CREATE PROCEDURE First",
                   "1|Second|about Second|CREATE PROCEDURE Second"}));
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#FUNCTIONS\""), TRows{"0"});
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#VIEWS\""), TRows{"0"});
}

TEST_F(SqlSystemTablesTest, ForeignKeysAreListedByTheReferencedTable) {
  Ok(u"CREATE TABLE M (A INTEGER, B INTEGER, CONSTRAINT MK PRIMARY KEY (A, B))");
  // The key is declared as (Y, X) although the table has X before Y, so key order and field order
  // can be told apart. Y pairs with A and X with B.
  Ok(u"CREATE TABLE D (X INTEGER, Y INTEGER, CONSTRAINT DK FOREIGN KEY (Y, X) REFERENCES M (A, B) "
     u"ON DELETE CASCADE)");
  // The last column is the delete rule, given as CASCADE above. The one before it is the update
  // rule, which the statement leaves out and which is listed as RESTRICT.
  EXPECT_EQ(Rows(u"SELECT * FROM \"#FOREIGNKEY_CONSTRAINTS\""),
            TRows{"D|DK|M|MK|RESTRICT|CASCADE"});
  // Referencing columns in the order of the referencing key, referenced ones in source order.
  EXPECT_EQ(Rows(u"SELECT * FROM \"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS\""),
            (TRows{"D|DK|0|Y", "D|DK|1|X"}));
  EXPECT_EQ(Rows(u"SELECT * FROM \"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS\""),
            (TRows{"D|DK|0|A", "D|DK|1|B"}));
  // Both tables hold a referential-integrity descriptor: the detail side names the master.
  EXPECT_EQ(Rows(u"SELECT * FROM \"#REFERENCES\""),
            (TRows{"D|1|" + database->AliasName(), "M|1|" + database->AliasName()}));
  // The sequential access index is left out, so what remains are the segments of the primary key's
  // index, in the order A, B of the constraint.
  EXPECT_EQ(Rows(u"SELECT SEGMENT_INDEX, SEGMENT_FIELD, SEGMENT_ASCENDING FROM \"#INDEXFIELDS\" "
                 u"WHERE TABLE_NAME = 'M' AND INDEX_NAME <> 'Sequential Access Index'"),
            (TRows{"0|A|True", "1|B|True"}));
}

// ---- Routine arguments and triggers ----------------------------------------------------------

// The parts every stored test node leaves empty.
#define TEST_NODE_STUBS                                                                         \
  void Assign(const TkrSqlNode&) override {}                                                    \
  void Prepare(int, TkrSqlContext&) override {}                                                 \
  int32_t Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&, int32_t&) override { \
    return 0;                                                                                   \
  }                                                                                             \
  bool ReferencesTable(const std::string&) override {                                           \
    return false;                                                                               \
  }                                                                                             \
  bool ReferencesColumn(const std::string&, const std::string&) override {                      \
    return false;                                                                               \
  }                                                                                             \
  bool Simplify() override {                                                                    \
    return false;                                                                               \
  }                                                                                             \
  void Unprepare() override {}                                                                  \
                                                                                                \
 protected:                                                                                     \
  bool DoEquals(const TkrSqlNode&) const override {                                             \
    return false;                                                                               \
  }                                                                                             \
  std::u16string DoGetSqlText() const override {                                                \
    return u"";                                                                                 \
  }                                                                                             \
  void DoForEachNode(TkrSqlNodeCallback, void*, void*, bool) override {}                        \
                                                                                                \
 public:

// A stored function as the tests store it: its parameters and its result.
class TTestStoredFunction : public TkrSqlAbstractFunc {
  KR_SQL_NODE_CLASS(TTestStoredFunction, TkrSqlAbstractFunc)
 public:
  explicit TTestStoredFunction(TkrSqlNode* parent) : TkrSqlAbstractFunc(parent) {}
  // The macro switches to protected for some of its overrides and back to public at its end, so
  // the members after it stay accessible to the tests.
  TEST_NODE_STUBS
  int32_t ParamCount() override { return ParmDefCount(); }
  bool IsDeterministic() override { return true; }
  // The system tables read the function's declaration and do not run it, so the result is left
  // untouched.
  void Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext&, rtl::Variant&) override {}

  void AddParam(const std::string& name, TkrFieldType type, int32_t units, int32_t decimals,
                uint8_t mode) {
    // The base method takes decimals before units, the reverse of this helper's own parameters.
    // Swapping them would compile without complaint and exchange the two listed columns.
    AddParameter(name, type, decimals, units, "", 0, "", 0, dkNone, nullptr);
    // AddParameter takes no mode, so it is set afterwards on the definition just added, the last
    // one.
    GetParmDef(ParmDefCount() - 1).mode = mode;
  }
  // The raw number is stored without a check, so the tests can also use kinds such as 4 and 6.
  void SetResultKind(uint8_t kind) { resultTypeSource_ = kind; }

  // The number of parameters goes first so that the reader knows how many groups of five values
  // follow. LoadFromPSM must read in exactly this order; a field added here has to be added there
  // at the same place.
  void SaveToPSM(TkrSqlPSMWriter& writer) const override {
    writer.WriteInteger(ParmDefCount());
    for (int i = 0; i < ParmDefCount(); ++i) {
      const TkrSqlParmDef& p = GetParmDef(i);
      writer.WriteString(p.name);
      writer.WriteInteger(p.dataType);
      writer.WriteInteger(p.units);
      writer.WriteInteger(p.decimals);
      writer.WriteInteger(p.mode);
    }
    // The result follows the parameters and is written even for a function that has none.
    writer.WriteInteger(resultType_);
    writer.WriteInteger(resultUnits_);
    writer.WriteInteger(resultDecimals_);
    writer.WriteInteger(resultTypeSource_);
  }
  void LoadFromPSM(TkrSqlPSMReader& reader) override {
    const int32_t count = reader.ReadInteger();
    for (int32_t i = 0; i < count; ++i) {
      // The values are read into locals one by one because C++ does not fix the order in which
      // call arguments are evaluated. Several reads inside one call could take them from the
      // stream in the wrong order; the mode may be read in the call, as it is the single read
      // left.
      const std::string name = reader.ReadString();
      const auto type = static_cast<TkrFieldType>(reader.ReadInteger());
      const int32_t units = reader.ReadInteger();
      const int32_t decimals = reader.ReadInteger();
      AddParam(name, type, units, decimals, static_cast<uint8_t>(reader.ReadInteger()));
    }
    const auto type = static_cast<TkrFieldType>(reader.ReadInteger());
    const int32_t units = reader.ReadInteger();
    const int32_t decimals = reader.ReadInteger();
    // As with AddParameter, decimals come before units here, although the stream holds units
    // first.
    SetResultType(type, decimals, units, "", 0, "", 0);
    // The kind is set after the type, so the stored value stands whatever SetResultType leaves in
    // this field.
    resultTypeSource_ = static_cast<uint8_t>(reader.ReadInteger());
  }
};

// A stored trigger as the tests store it.
class TTestStoredTrigger : public TkrSqlTriggerDefinition {
  KR_SQL_NODE_CLASS(TTestStoredTrigger, TkrSqlTriggerDefinition)
 public:
  explicit TTestStoredTrigger(TkrSqlNode* parent) : TkrSqlTriggerDefinition(parent) {}
  TEST_NODE_STUBS
  uint8_t events = 0;
  // A trigger that sets no timing is a BEFORE trigger; the test's t_all relies on this.
  uint8_t timing = ttBefore;
  // The flags are kept apart from the texts because having no condition and having an empty one
  // are different answers.
  bool hasCondition = false, hasColumns = false;
  std::u16string condition, columns;
  std::string newAlias, oldAlias;

  uint8_t Events() const override { return events; }
  uint8_t Timing() const override { return timing; }
  // The text is assigned in either case and the return value says whether it counts. On false the
  // column is listed as Null, as for t_both below.
  bool ConditionText(std::u16string& text) const override {
    text = condition;
    return hasCondition;
  }
  bool UpdateColumnsText(std::u16string& text) const override {
    text = columns;
    return hasColumns;
  }
  // An alias has no such flag: an empty one is listed as an empty text and not as Null.
  std::string NewRowAlias() const override { return newAlias; }
  std::string OldRowAlias() const override { return oldAlias; }

  // The order here is the format of the stream. The flags are written before their texts, and the
  // texts are written even when the flag is false, so that LoadFromPSM can read a fixed sequence
  // without branching.
  void SaveToPSM(TkrSqlPSMWriter& writer) const override {
    writer.WriteByte(events);
    writer.WriteByte(timing);
    writer.WriteBoolean(hasCondition);
    writer.WriteWideString(condition);
    writer.WriteBoolean(hasColumns);
    writer.WriteWideString(columns);
    writer.WriteString(newAlias);
    writer.WriteString(oldAlias);
  }
  void LoadFromPSM(TkrSqlPSMReader& reader) override {
    events = reader.ReadByte();
    timing = reader.ReadByte();
    hasCondition = reader.ReadBoolean();
    condition = reader.ReadWideString();
    hasColumns = reader.ReadBoolean();
    columns = reader.ReadWideString();
    newAlias = reader.ReadString();
    oldAlias = reader.ReadString();
  }
};

class SqlRoutineSystemTablesTest : public SqlSystemTablesTest {
 protected:
  void SetUp() override {
    // The base fixture comes up first and goes down last, so the classes are registered only while
    // its session and database exist.
    SqlSystemTablesTest::SetUp();
    // A stored node is rebuilt from its stream as an object of its own class, which the reader can
    // create only if the class is registered.
    krSqlRegisterPSMClass(TTestStoredFunction::StaticClassInfo());
    krSqlRegisterPSMClass(TTestStoredTrigger::StaticClassInfo());
  }
  void TearDown() override {
    // Registration goes through free functions and is not tied to the fixture's database, so it
    // has to be undone here for the tests that follow.
    krSqlUnregisterPSMClass(TTestStoredTrigger::StaticClassInfo());
    krSqlUnregisterPSMClass(TTestStoredFunction::StaticClassInfo());
    SqlSystemTablesTest::TearDown();
  }
  // Stores the node under the kind's table, or the bytes as its stream when node is null.
  void Store(TkrSqlPSMKind kind, const std::string& name, const TkrSqlNode* node,
             const std::string& target = "", std::string_view bytes = {}) {
    // The activity lock is taken before the dictionary's own lock, in the same order as in Drop;
    // keep the two alike, since opposite orders can deadlock.
    TkrSimpleLockGuard lock(*session->ActivityLock());
    TkrSqlPSMDictionary* dictionary = Proxy()->PSMDictionary();
    ASSERT_NE(dictionary, nullptr);
    TkrSqlPSMLockGuard guard(*dictionary);
    auto stream = dictionary->AddBegin(kind, name);
    if (node) {
      TkrSqlPSMWriter writer(*stream);
      writer.WriteNode(*node);
    } else {
      // The bytes go in raw, without the writer, so the stream need not hold a node at all.
      stream->Write(bytes.data(), int64_t(bytes.size()));
    }
    // The description and source are derived from the name, so a test can predict both: t_all
    // gives "about t_all" and "CREATE t_all".
    dictionary->AddEnd(kind, name, target, u"about " + rtl::AnsiToWide(name),
                       u"CREATE " + rtl::AnsiToWide(name), std::move(stream));
  }
  void Drop(TkrSqlPSMKind kind, const std::string& name) {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    TkrSqlPSMDictionary* dictionary = Proxy()->PSMDictionary();
    TkrSqlPSMLockGuard guard(*dictionary);
    dictionary->Drop(kind, name);
  }
};

TEST_F(SqlRoutineSystemTablesTest, ProcedureArgumentsListParametersOfProceduresThatHaveThem) {
  // The procedures are created out of name order. Sorted, they are a_none, b_two and c_one with
  // the indexes 0, 1 and 2, which the argument rows repeat.
  Ok(u"CREATE PROCEDURE b_two (OUT a INTEGER, INOUT b VARCHAR(20)) BEGIN SET a = 1; END;");
  Ok(u"CREATE PROCEDURE a_none () BEGIN SET x = 1; END;");
  Ok(u"CREATE PROCEDURE c_one (c CHAR(3)) BEGIN SET c = c; END;");
  // The procedure without parameters keeps its row index, so the others count it.
  const TRows all{"1|b_two|0|a|INTEGER|OUT|0|0", "1|b_two|1|b|CHARACTER VARYING|INOUT|20|0",
                  "2|c_one|0|c|CHARACTER|IN|3|1"};
  EXPECT_EQ(Rows(u"SELECT * FROM \"#PROCEDURE_ARGUMENTS\""), all);
  EXPECT_EQ(Rows(u"SELECT PROCEDURE_INDEX, PROCEDURE_NAME FROM \"#PROCEDURES\""),
            (TRows{"0|a_none", "1|b_two", "2|c_one"}));
  // Counted, ordered and joined through the copy.
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#PROCEDURE_ARGUMENTS\""), TRows{"3"});
  EXPECT_EQ(Rows(u"SELECT PROCEDURE_ARGUMENT_NAME FROM \"#PROCEDURE_ARGUMENTS\" "
                 u"ORDER BY PROCEDURE_ARGUMENT_NAME DESC"),
            (TRows{"c", "b", "a"}));
  // A procedure created through SQL without a description has an empty one, not Null, hence
  // nothing before the "|" in the expected row.
  EXPECT_EQ(Rows(u"SELECT p.PROCEDURE_DESCRIPTION, a.PROCEDURE_ARGUMENT_NAME FROM "
                 u"\"#PROCEDURES\" p, \"#PROCEDURE_ARGUMENTS\" a "
                 u"WHERE a.PROCEDURE_INDEX = p.PROCEDURE_INDEX AND p.PROCEDURE_NAME = 'c_one'"),
            TRows{"|c"});
  // A dropped procedure is gone from the next walk; one with only a procedure without
  // parameters left has no rows.
  Ok(u"DROP PROCEDURE b_two;");
  Ok(u"DROP PROCEDURE c_one;");
  // Counting and reading rows can take different paths, so the empty result is checked both ways.
  // The procedure count of 1 then shows that a_none itself is still there.
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#PROCEDURE_ARGUMENTS\""), TRows{"0"});
  EXPECT_EQ(Rows(u"SELECT * FROM \"#PROCEDURE_ARGUMENTS\""), TRows{});
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#PROCEDURES\""), TRows{"1"});
}

TEST_F(SqlRoutineSystemTablesTest, FunctionArgumentsGiveAResultRowThenOneRowPerParameter) {
  struct TCase {
    const char* name;
    uint8_t resultKind;
    const char* resultType;
  };
  // The names are in alphabetical order, so the position in this array is also the FUNCTION_INDEX
  // expected below. A new case must keep that order and sort before g_none, and the fixed indexes
  // 5 and 6 then move up.
  const TCase cases[] = {
      {"f_declared", rtsDeclared, "INTEGER"},
      {"f_first", rtsFirstArgument, "<as first argument>"},
      {"f_other", 4, "<Unknown>"},
      {"f_second", rtsSecondArgument, "<as second argument>"},
      {"f_table", 6, "<TABLE>"},
  };
  for (const TCase& c : cases) {
    auto f = rtl::MakeOwned<TTestStoredFunction>(nullptr);
    f->AddParam("a", krtInt32, 0, 0, pmIn);
    f->AddParam("b", krtWideString, 40, 0, pmIn);
    // Decimals are 2 and units 7, two different values, so the expected "7|2" would show up a swap
    // anywhere between storing and listing. They are listed for every kind of result, even where
    // the type text is a placeholder.
    f->SetResultType(krtInt32, 2, 7, "", 0, "", 0);
    f->SetResultKind(c.resultKind);
    Store(TkrSqlPSMKind::Function, c.name, f.get());
  }
  auto none = rtl::MakeOwned<TTestStoredFunction>(nullptr);
  // For this string type the decimals tell the lengths apart: 1 is listed as NATIONAL CHARACTER,
  // and 0, as for parameter b above, as NATIONAL CHARACTER VARYING.
  none->SetResultType(krtWideString, 1, 5, "", 0, "", 0);
  Store(TkrSqlPSMKind::Function, "g_none", none.get());
  auto out = rtl::MakeOwned<TTestStoredFunction>(nullptr);
  out->AddParam("o", krtInt64, 0, 0, pmOut);
  out->AddParam("io", krtWideString, 9, 0, pmInOut);
  out->SetResultType(krtDouble, 0, 0, "", 0, "", 0);
  Store(TkrSqlPSMKind::Function, "h_out", out.get());

  TRows expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string prefix = std::to_string(i) + "|" + cases[i].name + "|";
    // The result row comes before the parameters and has neither index nor name, so both columns
    // are Null.
    expected.push_back(prefix + "(null)|(null)|" + cases[i].resultType + "|RESULT|7|2");
    expected.push_back(prefix + "0|a|INTEGER|IN|0|0");
    expected.push_back(prefix + "1|b|NATIONAL CHARACTER VARYING|IN|40|0");
  }
  // Sorted by name, a function without parameters still has its result row.
  expected.push_back("5|g_none|(null)|(null)|NATIONAL CHARACTER|RESULT|5|1");
  expected.push_back("6|h_out|(null)|(null)|DOUBLE PRECISION|RESULT|0|0");
  expected.push_back("6|h_out|0|o|BIGINT|OUT|0|0");
  expected.push_back("6|h_out|1|io|NATIONAL CHARACTER VARYING|INOUT|9|0");
  EXPECT_EQ(Rows(u"SELECT * FROM \"#FUNCTION_ARGUMENTS\""), expected);
  // Each function contributes one row with a Null index, its result: five from the cases plus
  // g_none and h_out make 7.
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#FUNCTION_ARGUMENTS\" WHERE FUNCTION_ARGUMENT_INDEX IS "
                 u"NULL"),
            TRows{"7"});
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#FUNCTIONS\""), TRows{"7"});
}

TEST_F(SqlRoutineSystemTablesTest, TriggersShowTheirEventsTimingTextsAndAliases) {
  auto both = rtl::MakeOwned<TTestStoredTrigger>(nullptr);
  // The events are bits that are combined into one byte, so one trigger can answer to several.
  both->events = teInsert | teDelete;
  both->timing = ttAfter;
  both->newAlias = "NEWROW";
  both->oldAlias = "OLDROW";
  Store(TkrSqlPSMKind::Trigger, "t_both", both.get(), "Orders");
  auto all = rtl::MakeOwned<TTestStoredTrigger>(nullptr);
  all->events = teInsert | teUpdate | teDelete;
  all->hasCondition = true;
  // The blanks at both ends of this text and of the column list below are there to be trimmed: the
  // expected row has NEW.ID > 1 and ID, NAME.
  all->condition = u"  NEW.ID > 1 ";
  all->hasColumns = true;
  all->columns = u" ID, NAME ";
  Store(TkrSqlPSMKind::Trigger, "t_all", all.get(), "Lines");
  // Each event name is followed by a blank, the last one included. The angle brackets make that
  // trailing blank visible in the comparison, as in "<INSERT DELETE >".
  EXPECT_EQ(
      Rows(u"SELECT TRIGGER_INDEX, TRIGGER_NAME, TRIGGER_TARGET, TRIGGER_DESCRIPTION, "
           u"TRIGGER_SOURCE, TRIGGER_CONDITION, TRIGGER_FOR_UPDATE_OF_COLUMN_LIST, TRIGGER_TIMING, "
           u"'<' || TRIGGER_EVENTS || '>', TRIGGER_NEW_REF, TRIGGER_OLD_REF, TRIGGER_FOR_EACH "
           u"FROM \"#TRIGGERS\""),
      (TRows{"0|t_all|Lines|about t_all|CREATE t_all|NEW.ID > 1|ID, NAME|BEFORE|<INSERT UPDATE "
             "DELETE >|||ROW",
             "1|t_both|Orders|about t_both|CREATE t_both|(null)|(null)|AFTER|<INSERT DELETE >|"
             "NEWROW|OLDROW|ROW"}));
  EXPECT_EQ(Rows(u"SELECT TRIGGER_NAME FROM \"#TRIGGERS\" WHERE TRIGGER_EVENTS LIKE '%UPDATE%'"),
            TRows{"t_all"});
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM \"#TRIGGERS\""), TRows{"2"});
}

TEST_F(SqlRoutineSystemTablesTest, StoredNodesOfTheWrongClassOrDamagedFailTheQuery) {
  // A function node stored as a trigger, a trigger stored as a function, damaged bytes.
  struct TCase {
    TkrSqlPSMKind kind;
    const char* table;
    bool node;
    const char* message;
  };
  // The empty messages of the last two cases match any text, since an empty string is found at
  // position 0. For damaged bytes the test therefore asks for a failure but not for a certain
  // wording.
  const TCase cases[] = {
      {TkrSqlPSMKind::Trigger, "#TRIGGERS", true, "is not a trigger definition"},
      {TkrSqlPSMKind::Function, "#FUNCTION_ARGUMENTS", true, "is not a function"},
      {TkrSqlPSMKind::Trigger, "#TRIGGERS", false, ""},
      {TkrSqlPSMKind::Function, "#FUNCTION_ARGUMENTS", false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.table) + (c.node ? " node" : " bytes"));
    auto function = rtl::MakeOwned<TTestStoredFunction>(nullptr);
    auto trigger = rtl::MakeOwned<TTestStoredTrigger>(nullptr);
    // The node is the wrong one on purpose: a function for the trigger table and a trigger for the
    // function table. Both classes are registered, so the node itself loads and it is the check of
    // its class that must fail.
    const TkrSqlNode* node = c.kind == TkrSqlPSMKind::Trigger
                                 ? static_cast<const TkrSqlNode*>(function.get())
                                 : static_cast<const TkrSqlNode*>(trigger.get());
    // The bytes are passed in every case, but Store uses them only when the node is null.
    Store(c.kind, "bad", c.node ? node : nullptr, "", "\xFF\x01");
    const TResult r = Run(u"SELECT * FROM \"" + rtl::AnsiToWide(c.table) + u"\"");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    // The same name is used in every case and two cases share each kind, so a leftover entry would
    // make a later query fail for the wrong reason.
    Drop(c.kind, "bad");
  }
}

}  // namespace
