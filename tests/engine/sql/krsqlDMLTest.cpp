// INSERT as programs run it: SQL text through the server database's direct execution, the
// table read back with a query. Covers the VALUES, DEFAULT VALUES, column-list and query
// forms, the messages for rows that do not fit the target, rows affected, what a failing
// statement leaves behind inside and outside an explicit transaction, the merging of runs of
// INSERT ... VALUES in a script, and the stored form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/query/krsqlValueLists.h"
#include "engine/sql/statements/krsqlDML.h"
#include "tests/TestMain.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

class SqlInsertTest : public sqltest::TSqlEngineFixture {
 protected:
  // T(A, B, C): integers, C defaults to 7, A unique.
  void MakeTarget(const std::string& name) {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    for (const char* c : {"A", "B", "C"}) fields->AddField(c, "", krtInt32, 0, 0, false);
    static_cast<TkrConstDefaultValueDescriptor*>(fields->Field(2)->AddDefaultValue())
        ->SetDefaultValue(rtl::Variant(7));
    dictionary->AddRecordDescriptor();
    static_cast<TkrCompKeyDescriptor*>(
        dictionary->EnsureIndicesDescriptor()->AddIndex("ByA", 0, 0, "")->KeyDescriptor())
        ->AddKeyField(0);
    ASSERT_EQ(database->TableCreate(false, name, "", dictionary.get(), 0, false), 0);
  }
  // Runs a statement without result; the rows it reports affected, -1 on a failure.
  // Timeout: milliseconds, 0 for none.
  int32_t Exec(const std::u16string& text, std::string* message = nullptr,
               uint32_t timeout = 60000) {
    rtl::TMemoryStream errors, reply;
    TkrAbstractCursor* cursor = nullptr;
    TkrSqlParamList params;
    uint8_t stage = 0;
    const int32_t code = database->SqlExecDirect(timeout, 0, text, &errors, params, nullptr, cursor,
                                                 0, &reply, nullptr, stage);
    if (cursor) cursor->Free();
    const auto* bytes = static_cast<const char*>(reply.Memory());
    if (code != 0) {
      if (message) {
        message->clear();
        if (reply.Size() > 4) message->assign(bytes + 4, bytes + reply.Size());
        message->append(static_cast<const char*>(errors.Memory()), size_t(errors.Size()));
        // A failure the storage reports with a code leaves its text as the thread's error.
        int32_t threadCode = 0;
        std::string text;
        krGetThreadError(threadCode, text);
        if (message->empty() && threadCode == code) *message = std::to_string(code) + " " + text;
      }
      return -1;
    }
    // No cursor: the handle 0, then the rows affected.
    int32_t affected = 0;
    if (reply.Size() >= 8) std::memcpy(&affected, bytes + 4, 4);
    return affected;
  }
  // Runs the one statement of text on its own, outside any script; the rows it reports
  // affected, -1 on a failure (a code or an exception).
  int32_t Step(const std::u16string& text) {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    TkrSqlParsedText parsed = krSqlParse(text);
    parsed.Block->Bind(Proxy(), nullptr);
    TkrSqlContext context(nullptr, rtl::Now());
    TkrSqlRootNode& statement = *parsed.Block->Statement(0);
    uint8_t live = 0;
    TkrAbstractCursor* cursor = nullptr;
    int32_t rowsRead = 0, affected = 0, code = -1;
    try {
      code = statement.Execute(context, live, cursor, rowsRead, affected);
    } catch (const rtl::Exception&) {
      code = -1;
    }
    statement.Unprepare();
    return code == 0 ? affected : -1;
  }
  TRows Table(const std::string& name) {
    return SortedRows(u"SELECT A, B, C FROM " + rtl::AnsiToWide(name));
  }
  // One statement of a table of cases: the rows it leaves in its table, the rows it
  // reports, or the failure's text.
  struct TCase {
    std::u16string statement;
    TRows rows;           // after the statement
    int32_t affected;     // -1: fails with message
    const char* message;  // a part of the failure's text
  };
  void Expect(const TCase& c, const std::u16string& text, const std::string& table) {
    std::string message;
    const int32_t affected = Exec(text, &message);
    EXPECT_EQ(affected, c.affected) << message;
    if (c.affected < 0) {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(Table(table), c.rows);
  }
};

// Each statement on a fresh T: the rows it leaves, the rows it reports, or the failure's text.
TEST_F(SqlInsertTest, FormsAndMessages) {
  const TCase cases[] = {
      {u"INSERT INTO T VALUES (1, 2, 3)", {"1|2|3"}, 1, ""},
      {u"INSERT INTO T VALUES (1, 2, 3), (2, -5, 4 * 2)", {"1|2|3", "2|-5|8"}, 2, ""},
      // Columns left out keep their default or stay Null.
      {u"INSERT INTO T (A) VALUES (1)", {"1|(null)|7"}, 1, ""},
      {u"INSERT INTO T (B, A) VALUES (5, 1), (6, 2)", {"1|5|7", "2|6|7"}, 2, ""},
      {u"INSERT INTO T (A, B, C) VALUES (4)", {"4|(null)|7"}, 1, ""},
      {u"INSERT INTO T VALUES (DEFAULT, NULL, DEFAULT)", {"(null)|(null)|7"}, 1, ""},
      {u"INSERT INTO T VALUES (1, 2, NULL)", {"1|2|(null)"}, 1, ""},
      {u"INSERT INTO T DEFAULT VALUES", {"(null)|(null)|7"}, 1, ""},
      {u"INSERT INTO t (a, c) VALUES (3, 9)", {"3|(null)|9"}, 1, ""},
      {u"INSERT INTO T VALUES (1)",
       {},
       -1,
       "Error in INSERT statement:Source table expression's column count does not match target "
       "table"},
      {u"INSERT INTO T VALUES (1, 2, 3, 4)",
       {},
       -1,
       "Column number mismatch. Source has more columns than target (4 vs 3)"},
      {u"INSERT INTO T (A, B) VALUES (1, 2, 3)",
       {},
       -1,
       "Column number mismatch. Source has more columns than target (3 vs 2)"},
      {u"INSERT INTO T (A, Nope) VALUES (1, 2)", {}, -1, "Unknown column"},
      {u"INSERT INTO Missing VALUES (1)", {}, -1, "Unable to open table"},
      {u"INSERT INTO T VALUES (1, 'x', 3)",
       {},
       -1,
       "Type mismatch: The source value type (CHARACTER"},
      // The second row breaks the unique index: the first goes too.
      {u"INSERT INTO T VALUES (1, 2, 3), (1, 4, 5)", {}, -1, ""},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string name = "T" + std::to_string(n++);
    MakeTarget(name);
    std::u16string text = c.statement;
    const size_t at =
        text.find(u" T ") != std::u16string::npos ? text.find(u" T ") : text.find(u" t ");
    if (at != std::u16string::npos) text.replace(at + 1, 1, rtl::AnsiToWide(name));
    SCOPED_TRACE(rtl::WideToAnsi(text));
    Expect(c, text, name);
  }
}

TEST_F(SqlInsertTest, FromQuery) {
  MakeTarget("T");
  MakeIntTable("S", {"X", "Y"}, {{"1", "10"}, {"2", ""}, {"3", "30"}});
  EXPECT_EQ(Exec(u"INSERT INTO T (A, B) SELECT X, Y FROM S WHERE X > 1"), 2);
  EXPECT_EQ(Table("T"), (TRows{"2|(null)|7", "3|30|7"}));
  // Inserting a table into itself reads the rows as they were before.
  EXPECT_EQ(Exec(u"INSERT INTO T SELECT A + 10, B, C FROM T"), 2);
  EXPECT_EQ(Table("T"), (TRows{"12|(null)|7", "13|30|7", "2|(null)|7", "3|30|7"}));
  // A Null from the query stays Null in a column with a default.
  EXPECT_EQ(Exec(u"INSERT INTO T (A, C) SELECT X + 20, Y FROM S WHERE X = 2"), 1);
  EXPECT_EQ(SortedRows(u"SELECT A, C FROM T WHERE A = 22"), TRows{"22|(null)"});
  EXPECT_EQ(Exec(u"DELETE FROM T WHERE A = 22"), 1);

  std::string message;
  EXPECT_EQ(Exec(u"INSERT INTO T SELECT X FROM S", &message), -1);
  EXPECT_NE(message.find("Source table expression's column count does not match"),
            std::string::npos)
      << message;
  EXPECT_EQ(Exec(u"INSERT INTO T (A) SELECT 'x' FROM S", &message), -1);
  EXPECT_NE(message.find("Error in statement: The type for source column 0"), std::string::npos)
      << message;
  // A duplicate in the third row: nothing of the statement stays.
  EXPECT_EQ(Exec(u"INSERT INTO T (A) SELECT X + 10 FROM S", &message), -1);
  EXPECT_EQ(Table("T").size(), 4u);
}

// A query's rows go into the target as they are made only where making them reads nothing
// the insert changes. A query reading the target (as a source, in a correlated sub-query, in
// EXISTS) sees it as it was before the statement, and a row that fails part way leaves none
// of the rows before it. Each case starts from the target (@) holding (1, 1, 1): T takes its
// records in batches, TB (a BLOB column) one by one, each stored at once.
TEST_F(SqlInsertTest, QueryRowsSeeTheTargetAsItWas) {
  MakeTarget("T");
  ASSERT_EQ(Exec(u"CREATE TABLE TB (A INT, B INT, C INT DEFAULT 7, M BLOB, PRIMARY KEY (A))"), 0);
  MakeIntTable("S", {"X"}, {{"1"}, {"2"}, {"3"}});
  MakeIntTable("D", {"X"}, {{"1"}, {"2"}, {"2"}});
  const TCase cases[] = {
      {u"INSERT INTO @ (A, B) SELECT S.X * 10 + @.A, @.B FROM S, @",
       {"11|1|7", "1|1|1", "21|1|7", "31|1|7"},
       3,
       ""},
      {u"INSERT INTO @ (A, B) SELECT @.A + S.X * 10, S.X FROM @, S",
       {"11|1|7", "1|1|1", "21|2|7", "31|3|7"},
       3,
       ""},
      {u"INSERT INTO @ (A, B) SELECT X + 10, (SELECT COUNT(*) FROM @ WHERE A < S.X + 10) FROM S",
       {"11|1|7", "12|1|7", "13|1|7", "1|1|1"},
       3,
       ""},
      {u"INSERT INTO @ (A, B) SELECT X + 10, X FROM S WHERE X + 9 NOT IN (SELECT A FROM @)",
       {"11|1|7", "12|2|7", "13|3|7", "1|1|1"},
       3,
       ""},
      // Both rows of X = 2 pass before either is stored: the second is a duplicate.
      {u"INSERT INTO @ (A) SELECT X + 10 FROM D WHERE NOT EXISTS (SELECT * FROM @ WHERE A = X + "
       u"10)",
       {"1|1|1"},
       -1,
       ""},
      // The third row fails: the two made before it go too.
      {u"INSERT INTO @ (A, B) SELECT X + 10, 6 / (X - 3) FROM S", {"1|1|1"}, -1, "Division by 0"},
      {u"INSERT INTO @ (A, B) SELECT X + 10, ABS(X - 3) FROM S WHERE 1 = 0", {"1|1|1"}, 0, ""},
      {u"INSERT INTO @ (A, B) SELECT S.X * 10 + E.X, S.X FROM S, S E WHERE E.X < S.X",
       {"1|1|1", "21|2|7", "31|3|7", "32|3|7"},
       3,
       ""},
      {u"INSERT INTO @ (A, B) SELECT X + 10, ABS(X - 3) FROM S WHERE X <> 2",
       {"11|2|7", "13|0|7", "1|1|1"},
       2,
       ""},
  };
  for (const std::u16string target : {u"T", u"TB"}) {
    for (const TCase& c : cases) {
      std::u16string text = c.statement;
      for (size_t at = 0; (at = text.find(u'@', at)) != std::u16string::npos;)
        text.replace(at, 1, target);
      SCOPED_TRACE(rtl::WideToAnsi(text));
      ASSERT_GE(Exec(u"DELETE FROM " + target), 0);
      ASSERT_EQ(Exec(u"INSERT INTO " + target + u" (A, B, C) VALUES (1, 1, 1)"), 1);
      Expect(c, text, rtl::WideToAnsi(target));
    }
  }
}

// The query's values arrive unchanged whichever way a column takes: the bytes of a number,
// date or text column of the same layout, or the value for any other pair (wider text, other
// types, another order of the columns). Extremes, empty and full-length text, text beyond
// ASCII and Nulls, into a column with a default too.
TEST_F(SqlInsertTest, QueryRowsKeepTheirValues) {
  const std::u16string columns =
      u"(K INT, TI TINYINT, SI SMALLINT, I INT, L LARGEINT, R REAL, F DOUBLE PRECISION, "
      u"D DATE, V VARCHAR(6), C CHAR(4))";
  ASSERT_EQ(Exec(u"CREATE TABLE S " + columns), 0);
  ASSERT_EQ(Exec(u"INSERT INTO S VALUES "
                 u"(1, 0, -32768, -2147483648, -9223372036854775807, 1.5, -0.000001, "
                 u"DATE '0001-01-01', '', 'a'), "
                 u"(2, 255, 32767, 2147483647, 9223372036854775807, 3.25E38, 1.5E308, "
                 u"DATE '9999-12-31', 'sixsix', 'abcd'), "
                 u"(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
                 u"(4, 7, -1, 0, 0, -0.0, 2.5, DATE '2024-02-29', '\u00e4\u00f6\u00fc', 'x y ')"),
            4);
  const std::u16string all = u"SELECT * FROM ";
  const TRows source = SortedRows(all + u"S");
  ASSERT_EQ(source.size(), 4u);

  ASSERT_EQ(Exec(u"CREATE TABLE Same " + columns), 0);
  EXPECT_EQ(Exec(u"INSERT INTO Same SELECT * FROM S"), 4);
  EXPECT_EQ(SortedRows(all + u"Same"), source);

  // Other types, wider text and the columns in another order: the values all the same.
  ASSERT_EQ(Exec(u"CREATE TABLE Other (C VARCHAR(9), V VARCHAR(12), D DATE, F DOUBLE PRECISION, "
                 u"R DOUBLE PRECISION, L LARGEINT, I LARGEINT, SI INT, TI SMALLINT, K INT, "
                 u"N INT DEFAULT 7)"),
            0);
  EXPECT_EQ(Exec(u"INSERT INTO Other (K, TI, SI, I, L, R, F, D, V, C) SELECT * FROM S"), 4);
  EXPECT_EQ(SortedRows(u"SELECT K, TI, SI, I, L, R, F, D, V, C FROM Other"),
            SortedRows(u"SELECT K, TI, SI, I, L, CAST(R AS DOUBLE PRECISION), F, D, V, C FROM S"));
  EXPECT_EQ(SortedRows(u"SELECT DISTINCT N FROM Other"), TRows{"7"});

  // A Null from the query stays Null in a column with a default; the query's columns in
  // another order than the target's.
  ASSERT_EQ(Exec(u"CREATE TABLE Swapped (V VARCHAR(6) DEFAULT 'dflt', I INT DEFAULT 5, K INT)"), 0);
  EXPECT_EQ(Exec(u"INSERT INTO Swapped (K, I, V) SELECT K, I, V FROM S"), 4);
  EXPECT_EQ(SortedRows(u"SELECT K, I, V FROM Swapped"), SortedRows(u"SELECT K, I, V FROM S"));
  EXPECT_EQ(SortedRows(u"SELECT K FROM Swapped WHERE V IS NULL AND I IS NULL"), TRows{"3"});
}

// A run of INSERTs that merged into one statement runs as a script: every row goes in once.
TEST_F(SqlInsertTest, MergedInsertsRunAsOneStatement) {
  MakeTarget("T");
  std::string message;
  EXPECT_EQ(
      Exec(u"INSERT INTO T VALUES (1, 1, 1); INSERT INTO T VALUES (2, 2, 2), (3, 3, 3);", &message),
      3)
      << message;
  EXPECT_EQ(Table("T"), (TRows{"1|1|1", "2|2|2", "3|3|3"}));
  // A merged run fails as a whole: the duplicate in its last row leaves none of its rows.
  EXPECT_EQ(Exec(u"INSERT INTO T (A) VALUES (4); INSERT INTO T (A) VALUES (1)", &message), -1);
  EXPECT_EQ(Table("T").size(), 3u);
}

// A failing statement inside START TRANSACTION takes back only its own rows; the transaction
// goes on and its earlier work commits. The statements run one by one on the database, as
// a block that catches the failure would run them.
TEST_F(SqlInsertTest, FailureInsideExplicitTransactionKeepsIt) {
  MakeIntTable("S", {"X"}, {{"1"}});
  int n = 0;
  for (const std::u16string failing : {
           u"INSERT INTO %T VALUES (5, 0, 0), (1, 0, 0)",
           u"INSERT INTO %T (A) SELECT X FROM S",
           u"INSERT INTO %T (B) VALUES ('x')",
       }) {
    const std::string name = "T" + std::to_string(n++);
    const std::u16string wide = rtl::AnsiToWide(name);
    MakeTarget(name);
    std::u16string text = failing;
    text.replace(text.find(u"%T"), 2, wide);
    SCOPED_TRACE(rtl::WideToAnsi(text));
    EXPECT_EQ(Step(u"START TRANSACTION"), 0);
    EXPECT_EQ(Step(u"INSERT INTO " + wide + u" VALUES (1, 1, 1)"), 1);
    EXPECT_EQ(Step(text), -1);
    EXPECT_TRUE(Proxy()->InExplicitTransaction());
    EXPECT_EQ(Step(u"INSERT INTO " + wide + u" VALUES (2, 2, 2)"), 1);
    EXPECT_EQ(Step(u"COMMIT"), 0);
    EXPECT_EQ(Table(name), (TRows{"1|1|1", "2|2|2"}));
    // And ROLLBACK takes back what the statements did inside.
    EXPECT_EQ(Step(u"START TRANSACTION"), 0);
    EXPECT_EQ(Step(u"INSERT INTO " + wide + u" DEFAULT VALUES"), 1);
    EXPECT_EQ(Step(u"ROLLBACK"), 0);
    EXPECT_EQ(Table(name), (TRows{"1|1|1", "2|2|2"}));
  }
}

// INSERT ... query inside START TRANSACTION stores its rows in several batches, each with its
// keys put in after its records; a target with a unique key and an index with duplicates is
// read through both indices before the end, a statement refused in a later batch leaves none
// of its rows, and the transaction's end keeps or takes back the rest.
TEST_F(SqlInsertTest, QueryBatchesInsideExplicitTransaction) {
  constexpr int kRows = 1000;
  std::vector<std::vector<std::string>> rows;
  for (int x = 1; x <= kRows; ++x) rows.push_back({std::to_string(x)});
  MakeIntTable("S", {"X"}, rows);
  ASSERT_EQ(Exec(u"CREATE TABLE U (A INTEGER NOT NULL, B INTEGER, PRIMARY KEY (A))"), 0);
  ASSERT_EQ(Exec(u"CREATE INDEX UB ON U (B)"), 0);
  const auto count = [&](const char16_t* where) {
    return Rows(std::u16string(u"SELECT COUNT(*), SUM(A) FROM U WHERE ") + where);
  };
  const TRows all{"1000|500500"};
  for (const char16_t* end : {u"ROLLBACK", u"COMMIT"}) {
    SCOPED_TRACE(rtl::WideToAnsi(end));
    ASSERT_EQ(Exec(u"START TRANSACTION"), 0);
    // In descending order: every batch's keys arrive out of key order.
    EXPECT_EQ(Exec(u"INSERT INTO U SELECT X, MOD(X, 7) FROM S ORDER BY X DESC"), kRows);
    EXPECT_EQ(count(u"B = 3"), (TRows{"143|71500"}));
    EXPECT_EQ(count(u"A BETWEEN 250 AND 260"), (TRows{"11|2805"}));
    // The 700th row of the query repeats a key: nothing of the statement stays.
    std::string message;
    EXPECT_EQ(Exec(u"INSERT INTO U SELECT X + 300, 0 FROM S", &message), -1);
    EXPECT_TRUE(Proxy()->InExplicitTransaction());
    EXPECT_EQ(count(u"B = 0"), (TRows{"142|71071"}));
    EXPECT_EQ(count(u"A > 0"), all);
    ASSERT_EQ(Exec(end, &message), 0) << message;
    EXPECT_EQ(count(u"A > 0"), end[0] == u'C' ? all : TRows{"0|(null)"});
  }
  EXPECT_EQ(count(u"B = 3"), (TRows{"143|71500"}));
}

// Consecutive INSERT ... VALUES of constant rows into the same table run as one statement.
TEST(SqlInsertMergeTest, RunsOfInsertsMerge) {
  struct TCase {
    std::u16string script;
    std::vector<int> rowsPerStatement;
  } cases[] = {
      {u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3)", {3}},
      {u"INSERT INTO t VALUES (1); INSERT INTO T VALUES (2), (3)", {1, 2}},
      {u"INSERT INTO t VALUES (1); INSERT INTO x.t VALUES (2)", {1, 1}},
      {u"INSERT INTO x.t VALUES (1); INSERT INTO x.t VALUES (2)", {2}},
      {u"INSERT INTO t VALUES (?); INSERT INTO t VALUES (2)", {1, 1}},
      {u"INSERT INTO t (a) VALUES (1); INSERT INTO t (b) VALUES (2)", {1, 1}},
      {u"INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2)", {2}},
      {u"INSERT INTO t DEFAULT VALUES; INSERT INTO t VALUES (1)", {0, 1}},
      {u"INSERT INTO t VALUES (1); SELECT * FROM t; INSERT INTO t VALUES (2)", {1, -1, 1}},
      {u"INSERT INTO t VALUES (1); INSERT INTO t SELECT * FROM u", {1, 0}},
      {u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (a)", {1, 1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.script));
    const TkrSqlParsedText parsed = krSqlParse(c.script);
    ASSERT_EQ(parsed.Block->StatementCount(), int(c.rowsPerStatement.size()));
    for (int i = 0; i < parsed.Block->StatementCount(); ++i) {
      auto* insert = dynamic_cast<TkrSqlINSERT*>(parsed.Block->Statement(i));
      if (c.rowsPerStatement[size_t(i)] < 0) {
        EXPECT_EQ(insert, nullptr);
        continue;
      }
      ASSERT_NE(insert, nullptr);
      EXPECT_EQ(insert->Values() ? insert->Values()->Count() : 0, c.rowsPerStatement[size_t(i)]);
    }
  }
}

// The parts the grammar builds, their text, and a copy through the stored form.
// The statement read back from its stored form, and its clone, equal it; the stored copy
// gives the same text.
void ExpectCopiesEqual(const TkrSqlNode& statement, TkrSqlNode* parent) {
  rtl::TMemoryStream stream;
  TkrSqlPSMWriter(stream).WriteNode(statement);
  stream.SetPosition(0);
  TkrSqlPSMReader reader(stream);
  TkrSqlNodePtr copy = reader.ReadNode(parent);
  EXPECT_TRUE(statement.Equals(copy.get()));
  EXPECT_EQ(copy->GetSqlText(), statement.GetSqlText());
  TkrSqlNodePtr clone = statement.Clone(parent);
  EXPECT_TRUE(statement.Equals(clone.get()));
}

TEST(SqlInsertMergeTest, BuiltPartsTextAndStoredForm) {
  const TkrSqlParsedText parsed =
      krSqlParse(u"INSERT INTO db.t (a, b) VALUES (1, DEFAULT), (NULL, 2 + 3)");
  auto* insert = dynamic_cast<TkrSqlINSERT*>(parsed.Block->Statement(0));
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->DatabaseName(), "db");
  EXPECT_EQ(insert->TableName(), "t");
  ASSERT_NE(insert->ColumnNames(), nullptr);
  EXPECT_EQ(insert->ColumnNames()->Count(), 2);
  TkrSqlValueListList& rows = *insert->Values();
  EXPECT_TRUE(rows.GetRow(0)->GetValueItem(1)->IsDefault());
  EXPECT_TRUE(rows.GetRow(1)->GetValueItem(0)->IsNullOrDefault());
  EXPECT_FALSE(rows.GetRow(1)->GetValueItem(0)->IsDefault());
  const std::u16string text = insert->GetSqlText();
  EXPECT_EQ(text.rfind(u"INSERT INTO db.t (a, b) VALUES", 0), 0u) << rtl::WideToAnsi(text);

  ExpectCopiesEqual(*insert, parsed.Block.get());

  const TkrSqlParsedText defaults = krSqlParse(u"INSERT INTO t DEFAULT VALUES");
  auto* d = dynamic_cast<TkrSqlINSERT*>(defaults.Block->Statement(0));
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->DefaultValues());
  EXPECT_FALSE(d->Equals(insert));
}

}  // namespace

// ---- UPDATE and DELETE ----------------------------------------------------------------------

namespace {

class SqlUpdateDeleteTest : public SqlInsertTest {
 protected:
  // T(A, B, C) as MakeTarget makes it, with rows (1,10,1), (2,20,2), (3,30,3), and an index on
  // B when asked.
  void MakeFilled(const std::string& name, bool indexOnB) {
    MakeTarget(name);
    if (indexOnB) {
      EXPECT_EQ(Exec(u"CREATE INDEX ByB ON " + rtl::AnsiToWide(name) + u" (B)"), 0);
    }
    EXPECT_EQ(Exec(u"INSERT INTO " + rtl::AnsiToWide(name) +
                   u" VALUES (1, 10, 1), (2, 20, 2), (3, 30, 3)"),
              3);
  }
  // Text with every "%T" replaced by the name.
  static std::u16string Named(std::u16string text, const std::string& name) {
    for (size_t at = text.find(u"%T"); at != std::u16string::npos; at = text.find(u"%T"))
      text.replace(at, 2, rtl::AnsiToWide(name));
    return text;
  }
};

const TRows kUnchanged = {"1|10|1", "2|20|2", "3|30|3"};

}  // namespace

// Each statement on a fresh table, once with and once without an index on B: the rows it
// leaves, the rows it reports, or the failure's text.
TEST_F(SqlUpdateDeleteTest, FormsAndMessages) {
  MakeIntTable("S", {"X"}, {{"1"}, {"3"}});
  const TCase cases[] = {
      {u"UPDATE %T SET B = B + 1 WHERE A = 2", {"1|10|1", "2|21|2", "3|30|3"}, 1, ""},
      {u"UPDATE %T SET C = 0 WHERE B = 20", {"1|10|1", "2|20|0", "3|30|3"}, 1, ""},
      {u"UPDATE %T SET C = 0 WHERE B >= 20", {"1|10|1", "2|20|0", "3|30|0"}, 2, ""},
      {u"UPDATE %T SET B = B * 2 WHERE B > 10 AND B < 30", {"1|10|1", "2|40|2", "3|30|3"}, 1, ""},
      {u"UPDATE %T SET B = 0 WHERE A > 1 OR B = 10", {"1|0|1", "2|0|2", "3|0|3"}, 3, ""},
      {u"UPDATE %T SET B = 5 WHERE A = 99", kUnchanged, 0, ""},
      {u"UPDATE %T SET B = B + 1", {"1|11|1", "2|21|2", "3|31|3"}, 3, ""},
      // The values come from the row as it was read: a swap, and an update of the WHERE
      // column through its own index.
      {u"UPDATE %T SET A = B, B = A", {"10|1|1", "20|2|2", "30|3|3"}, 3, ""},
      {u"UPDATE %T SET B = B + 100 WHERE B >= 10", {"1|110|1", "2|120|2", "3|130|3"}, 3, ""},
      {u"UPDATE %T SET A = A + 10 WHERE A >= 1", {"11|10|1", "12|20|2", "13|30|3"}, 3, ""},
      // DEFAULT is the column's default, Null without one; NULL is Null.
      {u"UPDATE %T SET C = DEFAULT, B = DEFAULT WHERE A = 1",
       {"1|(null)|7", "2|20|2", "3|30|3"},
       1,
       ""},
      {u"UPDATE %T SET C = NULL WHERE A = 3", {"1|10|1", "2|20|2", "3|30|(null)"}, 1, ""},
      // Qualified names and aliases.
      {u"UPDATE %T SET %T.B = 5 WHERE %T.A = 1", {"1|5|1", "2|20|2", "3|30|3"}, 1, ""},
      {u"UPDATE %T x SET x.B = 5 WHERE x.A = 1 OR x.B = 30", {"1|5|1", "2|20|2", "3|5|3"}, 2, ""},
      {u"UPDATE %T SET B = 0 WHERE A IN (SELECT X FROM S)", {"1|0|1", "2|20|2", "3|0|3"}, 2, ""},
      // The second row would repeat A = 2 in the unique index: nothing changes.
      {u"UPDATE %T SET A = A + 1", kUnchanged, -1, ""},
      {u"DELETE FROM %T WHERE A = 2", {"1|10|1", "3|30|3"}, 1, ""},
      {u"DELETE FROM %T WHERE B > 15", {"1|10|1"}, 2, ""},
      {u"DELETE FROM %T WHERE B = 20 OR A = 3", {"1|10|1"}, 2, ""},
      {u"DELETE FROM %T WHERE B = 99", kUnchanged, 0, ""},
      {u"DELETE FROM %T AS x WHERE x.A NOT IN (SELECT X FROM S)", {"1|10|1", "3|30|3"}, 1, ""},
      {u"DELETE FROM %T", {}, 3, ""},
      {u"UPDATE %T SET Nope = 1", kUnchanged, -1, "Unknown column"},
      {u"UPDATE %T SET B = 1 WHERE Nope = 1", kUnchanged, -1, "Nope"},
      {u"UPDATE %T x SET B = 1 WHERE y.A = 1", kUnchanged, -1, "y"},
      {u"DELETE FROM %T WHERE Nope = 1", kUnchanged, -1, "Nope"},
      {u"UPDATE Missing SET B = 1", kUnchanged, -1, "Unable to open table"},
      {u"DELETE FROM Missing", kUnchanged, -1, "Unable to open table"},
      {u"UPDATE %T SET B = 'x'", kUnchanged, -1,
       "Type mismatch: The source value type (CHARACTER) and the target site type "
       "(column: B, [INTEGER])"},
      {u"UPDATE %T SET B = A || 'x'", kUnchanged, -1, "Operator/operand mismatch"},
  };
  int n = 0;
  for (const bool indexed : {false, true}) {
    for (const TCase& c : cases) {
      const std::string name = "T" + std::to_string(n++);
      MakeFilled(name, indexed);
      const std::u16string text = Named(c.statement, name);
      SCOPED_TRACE(rtl::WideToAnsi(text) + (indexed ? " (index on B)" : ""));
      Expect(c, text, name);
    }
  }
}

// DELETEs of many rows (a range of the index on B with duplicates, a scan) take their keys
// out of both indices: the rows left read the same through the unique index on A, through
// the index on B and by a scan. Inside START TRANSACTION, ROLLBACK brings every row back
// into both indices; COMMIT keeps the deletes.
TEST_F(SqlUpdateDeleteTest, ManyRowsLeaveEveryIndexWhole) {
  for (const char16_t* end : {u"ROLLBACK", u"COMMIT"}) {
    const std::string name = end[0] == u'R' ? "ManyR" : "ManyC";
    const std::u16string table = rtl::AnsiToWide(name);
    SCOPED_TRACE(name);
    MakeTarget(name);
    ASSERT_EQ(Exec(u"CREATE INDEX ByB ON " + table + u" (B)"), 0);
    std::u16string insert = u"INSERT INTO " + table + u" VALUES ";
    TRows all, kept;
    int32_t byB = 0, byC = 0;  // the rows each DELETE takes
    for (int i = 0; i < 3000; ++i) {
      const int b = i * 7 % 97, c = i % 5;
      std::string row = std::to_string(i) + "|" + std::to_string(b) + "|" + std::to_string(c);
      all.push_back(row);
      if (b < 40)
        ++byB;
      else if (c == 3)
        ++byC;
      else
        kept.push_back(row);
      std::replace(row.begin(), row.end(), '|', ',');
      insert += (i ? u", (" : u"(") + rtl::AnsiToWide(row) + u")";
    }
    ASSERT_EQ(Exec(insert), static_cast<int32_t>(all.size()));
    // Through the index on A, the index on B, and by a scan.
    const auto readAlike = [&] {
      const std::u16string select = u"SELECT A, B, C FROM " + table;
      const TRows scanned = SortedRows(u"#I -\n" + select);
      EXPECT_EQ(SortedRows(select + u" WHERE A >= 0"), scanned);
      EXPECT_EQ(SortedRows(select + u" WHERE B >= 0"), scanned);
      return scanned;
    };
    ASSERT_EQ(Exec(u"START TRANSACTION"), 0);
    EXPECT_EQ(Exec(u"DELETE FROM " + table + u" WHERE B < 40"), byB);
    EXPECT_EQ(Exec(u"DELETE FROM " + table + u" WHERE C = 3"), byC);
    EXPECT_EQ(readAlike(), Sorted(kept));
    EXPECT_EQ(Exec(end), 0);
    EXPECT_EQ(readAlike(), Sorted(end[0] == u'R' ? all : kept));
  }
}

// An explicit transaction belongs to the session: START TRANSACTION, the statements inside and
// COMMIT or ROLLBACK may each come in a call of their own. A statement that fails inside
// takes back only its own changes; the transaction goes on.
TEST_F(SqlUpdateDeleteTest, ExplicitTransactionAcrossCalls) {
  MakeFilled("T", false);
  struct TEnd {
    std::u16string statement;
    TRows rows;  // after it
  } ends[] = {
      {u"ROLLBACK", kUnchanged},
      {u"COMMIT", {"1|11|1", "3|30|3", "4|40|7"}},
  };
  for (const TEnd& end : ends) {
    SCOPED_TRACE(rtl::WideToAnsi(end.statement));
    EXPECT_EQ(Exec(u"START TRANSACTION"), 0);
    EXPECT_TRUE(Proxy()->InExplicitTransaction());
    EXPECT_EQ(Exec(u"INSERT INTO T (A, B) VALUES (4, 40)"), 1);
    EXPECT_EQ(Exec(u"UPDATE T SET B = B + 1 WHERE A = 1"), 1);
    EXPECT_EQ(Exec(u"DELETE FROM T WHERE A = 2"), 1);
    // Failures with a code: a duplicate in the unique index, then a broken row count.
    std::string message;
    EXPECT_EQ(Exec(u"UPDATE T SET A = 3 WHERE A = 1", &message), -1);
    EXPECT_EQ(Exec(u"INSERT INTO T VALUES (5, 0, 0), (1, 0, 0)", &message), -1);
    EXPECT_TRUE(Proxy()->InExplicitTransaction());
    EXPECT_EQ(Exec(end.statement, &message), 0) << message;
    EXPECT_FALSE(Proxy()->InExplicitTransaction());
    EXPECT_EQ(Table("T"), end.rows);
    // Ended, the transaction cannot be ended again.
    EXPECT_EQ(Exec(end.statement, &message), -1);
    EXPECT_NE(message.find("No explicit transaction is currently in progress"), std::string::npos)
        << message;
  }
}

// A row an UPDATE breaks a CHECK with is refused with the check's code and message; what the
// statement changed before is taken back, inside an explicit transaction too, and the
// transaction goes on.
TEST_F(SqlUpdateDeleteTest, CheckBrokenByUpdate) {
  ASSERT_EQ(Exec(u"CREATE TABLE K (A INT, B INT CHECK (B > 0), CONSTRAINT Small CHECK (A < 10))"),
            0);
  ASSERT_EQ(Exec(u"INSERT INTO K VALUES (1, 1), (2, 2), (3, 3)"), 3);
  const TRows before = {"1|1", "2|2", "3|3"};
  auto table = [&] { return SortedRows(u"SELECT A, B FROM K"); };
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "inside START TRANSACTION" : "alone");
    if (inTransaction) {
      ASSERT_EQ(Exec(u"START TRANSACTION"), 0);
    }
    const std::u16string failing[] = {
        u"UPDATE K SET B = B - 2",  // the second row goes to 0
        u"UPDATE K SET A = A * 4",  // the third row goes to 12
        u"UPDATE K SET B = -B WHERE A = 3",
    };
    for (const std::u16string& text : failing) {
      SCOPED_TRACE(rtl::WideToAnsi(text));
      std::string message;
      EXPECT_EQ(Exec(text, &message), -1);
      EXPECT_NE(message.find("9751"), std::string::npos) << message;
      EXPECT_NE(message.find("CHECK CONSTRAINT"), std::string::npos) << message;
      EXPECT_EQ(table(), before);
      EXPECT_EQ(Proxy()->InExplicitTransaction(), inTransaction);
    }
    EXPECT_EQ(Exec(u"UPDATE K SET B = B + 1 WHERE A = 1"), 1);
    if (inTransaction) {
      EXPECT_EQ(Exec(u"ROLLBACK"), 0);
      EXPECT_EQ(table(), before);
    } else {
      EXPECT_EQ(table(), (TRows{"1|2", "2|2", "3|3"}));
      EXPECT_EQ(Exec(u"UPDATE K SET B = B - 1 WHERE A = 1"), 1);
    }
  }
}

// A statement that raises part-way (a division by zero in its third row) takes back only
// its own changes: run on its own inside START TRANSACTION, the transaction stays with its
// earlier work.
TEST_F(SqlUpdateDeleteTest, RaisingStatementInsideExplicitTransaction) {
  MakeFilled("T", false);
  const std::u16string failing[] = {
      u"UPDATE T SET C = 10 / (3 - A)",
      u"DELETE FROM T WHERE 10 / (3 - A) > 0",
  };
  for (const std::u16string& text : failing) {
    SCOPED_TRACE(rtl::WideToAnsi(text));
    EXPECT_EQ(Step(u"START TRANSACTION"), 0);
    EXPECT_EQ(Step(u"UPDATE T SET B = B + 1 WHERE A = 1"), 1);
    EXPECT_EQ(Step(text), -1);
    EXPECT_TRUE(Proxy()->InExplicitTransaction());
    EXPECT_EQ(Step(u"DELETE FROM T WHERE A = 2"), 1);
    EXPECT_EQ(Step(u"COMMIT"), 0);
    EXPECT_EQ(Table("T"), (TRows{"1|11|1", "3|30|3"}));
    EXPECT_EQ(Exec(u"UPDATE T SET B = 10 WHERE A = 1"), 1);
    EXPECT_EQ(Exec(u"INSERT INTO T VALUES (2, 20, 2)"), 1);
  }
}

// The rows a statement changed are what the caller is told and what ROWSAFFECTED reads in
// the next statement of the script; ROWSREAD reads the rows the scan examined.
TEST_F(SqlUpdateDeleteTest, RowsAffectedAndRead) {
  MakeFilled("T", false);
  MakeIntTable("One", {"X"}, {{"1"}});
  const struct {
    std::u16string script;
    const char* counts;  // ROWSAFFECTED()|ROWSREAD()
  } cases[] = {
      // Through the unique index on A only the rows in range are read.
      {u"UPDATE T SET B = 0 WHERE A >= 2", "2|2"},
      {u"UPDATE T SET B = 0 WHERE A = 9", "0|0"},
      {u"UPDATE T SET C = 0 WHERE B = 10", "1|3"},
      {u"DELETE FROM T WHERE B = 0", "2|3"},
      {u"INSERT INTO T VALUES (5, 5, 5), (6, 6, 6)", "2|0"},
      {u"DELETE FROM T", "3|3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.script));
    const sqltest::TSqlEngineFixture::TResult r =
        Run(c.script + u"; SELECT ROWSAFFECTED(), ROWSREAD() FROM One");
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.rows, TRows{c.counts});
  }
}

TEST(SqlUpdateDeleteNodeTest, BuiltPartsTextAndStoredForm) {
  const TkrSqlParsedText parsed = krSqlParse(
      u"UPDATE d.t AS x SET x.a = DEFAULT, b = NULL, c = c + 1 WHERE a > 2;"
      u"DELETE FROM t WHERE a = 1 OR b IN (SELECT c FROM u)");
  ASSERT_EQ(parsed.Block->StatementCount(), 2);
  auto* update = dynamic_cast<TkrSqlUPDATE*>(parsed.Block->Statement(0));
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->Target()->GetTableName(), "t");
  EXPECT_EQ(update->Target()->GetDatabaseName(), "d");
  EXPECT_EQ(update->Target()->GetAlias(), "x");
  ASSERT_EQ(update->Items().Count(), 3);
  // A qualified column keeps only its own name.
  EXPECT_EQ(update->Items().GetUpdateItem(0)->ColumnName(), "a");
  EXPECT_TRUE(update->Items().GetUpdateItem(0)->IsDefault());
  EXPECT_EQ(update->Items().GetUpdateItem(1)->Value(), nullptr);
  EXPECT_FALSE(update->Items().GetUpdateItem(1)->IsDefault());
  EXPECT_NE(update->Items().GetUpdateItem(2)->Value(), nullptr);
  EXPECT_NE(update->Where(), nullptr);
  auto* remove = dynamic_cast<TkrSqlDELETE*>(parsed.Block->Statement(1));
  ASSERT_NE(remove, nullptr);
  EXPECT_TRUE(remove->ReferencesTable("U"));
  EXPECT_FALSE(remove->ReferencesTable("v"));
  EXPECT_TRUE(update->ReferencesColumn("", "c"));

  for (TkrSqlRootNode* statement :
       {static_cast<TkrSqlRootNode*>(update), static_cast<TkrSqlRootNode*>(remove)}) {
    const std::u16string text = statement->GetSqlText();
    SCOPED_TRACE(rtl::WideToAnsi(text));
    // The text parses back to an equal statement.
    const TkrSqlParsedText again = krSqlParse(text);
    EXPECT_TRUE(statement->Equals(again.Block->Statement(0)));
    ExpectCopiesEqual(*statement, parsed.Block.get());
    EXPECT_FALSE(statement->Equals(statement == update ? static_cast<TkrSqlNode*>(remove)
                                                       : static_cast<TkrSqlNode*>(update)));
  }
}

// Very large input is an error with its text or is done, never a crash: a 10 MB string for
// a VARCHAR(10) column (INSERT and UPDATE) and a VALUES list of 10 MB.
TEST_F(SqlUpdateDeleteTest, VeryLargeInput) {
  ASSERT_EQ(Exec(u"CREATE TABLE V (A INT, S VARCHAR(10))"), 0);
  ASSERT_EQ(Exec(u"INSERT INTO V VALUES (1, 'short')"), 1);
  // A literal that long is no token; the value of 10 MB is made by concatenation.
  const std::u16string literal = u"'" + std::u16string(10u << 20, u'x') + u"'";
  const std::u16string part = u"'" + std::u16string(2u << 20, u'x') + u"'";
  const std::u16string value =
      part + u" || " + part + u" || " + part + u" || " + part + u" || " + part + u" || 'x'";
  const struct {
    std::u16string text;
    const char* message;
  } cases[] = {
      {u"INSERT INTO V VALUES (2, " + literal + u")", "Invalid token"},
      {u"UPDATE V SET S = " + literal + u" WHERE A = 1", "Invalid token"},
      {u"INSERT INTO V VALUES (2, " + value + u")", "[Field: S]"},
      {u"UPDATE V SET S = " + value + u" WHERE A = 1", "[Field: S]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.text.substr(0, 30)));
    std::string message;
    EXPECT_EQ(Exec(c.text, &message), -1);
    EXPECT_NE(message.find(c.message), std::string::npos) << message.substr(0, 200);
    EXPECT_EQ(SortedRows(u"SELECT A, S FROM V"), TRows{"1|short"});
  }
  // The statement of many rows: 10 MB, 2 MB in the short form (a sanitizer's build).
  const std::size_t statementSize = testmain::ShortForm() ? (2u << 20) : (10u << 20);
  std::u16string values = u"INSERT INTO V VALUES (0, 'row')";
  int rows = 1;
  for (; values.size() < statementSize; ++rows)
    values += u", (" + rtl::AnsiToWide(std::to_string(rows)) + u", 'row')";
  std::string message;
  // Slow in the sanitizer build: without a deadline.
  EXPECT_EQ(Exec(values, &message, 0), rows) << message.substr(0, 200);
  EXPECT_EQ(SortedRows(u"SELECT S FROM V WHERE A = " + rtl::AnsiToWide(std::to_string(rows - 1))),
            TRows{"row"});
}

// An INTEGER value for a BOOLEAN column needs the session's NONSTRICTASSIGNMENT.
TEST_F(SqlUpdateDeleteTest, NonStrictAssignment) {
  ASSERT_EQ(Exec(u"CREATE TABLE BT (A INT, F BOOLEAN)"), 0);
  ASSERT_EQ(Exec(u"INSERT INTO BT (A) VALUES (1), (0)"), 2);
  std::string message;
  EXPECT_EQ(Exec(u"UPDATE BT SET F = A", &message), -1);
  EXPECT_NE(message.find("Type mismatch: The source value type (INTEGER) and the target site "
                         "type (column: F, [BOOLEAN]) are not assignment compatible"),
            std::string::npos)
      << message;
  ASSERT_EQ(session->OptionSet("NONSTRICTASSIGNMENT", "1"), 0);
  EXPECT_EQ(Exec(u"UPDATE BT SET F = A", &message), 2) << message;
  ASSERT_EQ(session->OptionSet("NONSTRICTASSIGNMENT", "0"), 0);
  EXPECT_EQ(SortedRows(u"SELECT A, F FROM BT"), (TRows{"0|False", "1|True"}));
}
