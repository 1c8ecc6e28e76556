// Views through the engine: CREATE VIEW and DROP VIEW with their checks, views read as tables
// (plain, nested, with column lists, under aggregates, set operations and sub-queries), the
// dependency checks of the statements that drop or rename what a view reads, and views kept
// across a restart.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/statements/krsqlViews.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

class SqlViewsTest : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    MakeIntTable("t", {"pk", "col0"},
                 {{"1", "49"}, {"2", "10"}, {"3", "49"}, {"4", ""}, {"5", "70"}});
    MakeIntTable("u", {"k"}, {{"2"}, {"3"}, {"9"}});
  }

  // Stops the engine and starts it again on the same folders, without making the tables.
  void Restart() {
    TSqlEngineFixture::TearDown();
    TSqlEngineFixture::SetUp();
  }

  // The failure's text of a statement that must fail.
  std::string Failure(const std::u16string& text) {
    const TResult r = Run(text);
    EXPECT_NE(r.code, 0) << rtl::WideToAnsi(text);
    return r.message;
  }

  // The stored row of the view: its description and its source text; false when absent.
  bool StoredView(const std::string& name, std::u16string& description, std::u16string& source) {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    TkrSqlPSMDictionary* dictionary = Proxy()->PSMDictionary();
    TkrSqlPSMLockGuard psm(*dictionary);
    return dictionary->Info(TkrSqlPSMKind::View, name, nullptr, description, source);
  }
};

TEST_F(SqlViewsTest, ViewsReadLikeTheirQueries) {
  Ok(u"CREATE VIEW v49 AS SELECT pk, col0 FROM t WHERE col0 = 49");
  Ok(u"CREATE VIEW vnot AS SELECT pk, col0 FROM t WHERE NOT (col0 = 49)");
  Ok(u"CREATE VIEW vpk AS SELECT pk FROM v49");
  Ok(u"CREATE VIEW vnamed (a, b) AS SELECT pk, col0 * 2 FROM t WHERE pk < 3");
  Ok(u"CREATE VIEW vsum AS SELECT col0, COUNT(*) AS n FROM t GROUP BY col0");
  Ok(u"CREATE VIEW vset AS SELECT pk FROM t WHERE pk < 3 UNION SELECT k FROM u");
  struct TCase {
    std::u16string query;
    TRows rows;  // sorted
  };
  const TCase cases[] = {
      {u"SELECT pk, col0 FROM v49", {"1|49", "3|49"}},
      // A Null compares unknown either way: the row is in neither view.
      {u"SELECT pk, col0 FROM vnot", {"2|10", "5|70"}},
      {u"SELECT * FROM vpk", {"1", "3"}},
      {u"SELECT pk, col0 FROM v49 UNION ALL SELECT pk, col0 FROM vnot",
       {"1|49", "2|10", "3|49", "5|70"}},
      {u"SELECT pk FROM v49 UNION SELECT pk FROM vpk", {"1", "3"}},
      {u"SELECT pk FROM vnot EXCEPT SELECT k FROM u", {"5"}},
      // The view's column list names its columns; the derived names of the reference rename
      // them again.
      {u"SELECT a, b FROM vnamed", {"1|98", "2|20"}},
      {u"SELECT x FROM vnamed AS w (x, y) WHERE y > 50", {"1"}},
      {u"SELECT vnamed.a FROM vnamed WHERE vnamed.b = 20", {"2"}},
      {u"SELECT w.pk FROM v49 AS w WHERE w.pk > 1", {"3"}},
      // Aggregates over a view and a view of aggregates.
      {u"SELECT COUNT(*), SUM(col0) FROM v49", {"2|98"}},
      {u"SELECT n FROM vsum WHERE col0 = 49", {"2"}},
      {u"SELECT * FROM vset", {"1", "2", "3", "9"}},
      // Views inside sub-queries and as derived tables.
      {u"SELECT k FROM u WHERE k IN (SELECT pk FROM v49)", {"3"}},
      {u"SELECT k FROM u WHERE EXISTS (SELECT * FROM vnot WHERE vnot.pk = u.k)", {"2"}},
      {u"SELECT (SELECT MAX(pk) FROM vnot) FROM u WHERE k = 9", {"5"}},
      {u"SELECT d.pk FROM (SELECT pk FROM vpk WHERE pk > 1) AS d", {"3"}},
  };
  for (const TCase& c : cases) EXPECT_EQ(SortedRows(c.query), c.rows) << rtl::WideToAnsi(c.query);
}

TEST_F(SqlViewsTest, ViewsAreEvaluatedAfreshOnEveryOpening) {
  Ok(u"CREATE VIEW v49 AS SELECT pk FROM t WHERE col0 = 49");
  EXPECT_EQ(SortedRows(u"SELECT pk FROM v49"), (TRows{"1", "3"}));
  Ok(u"UPDATE t SET col0 = 49 WHERE pk = 2");
  Ok(u"DELETE FROM t WHERE pk = 1");
  EXPECT_EQ(SortedRows(u"SELECT pk FROM v49"), (TRows{"2", "3"}));
  // A later statement of the same script reads what an earlier one wrote.
  EXPECT_EQ(SortedRows(u"UPDATE t SET col0 = 49 WHERE pk = 5; SELECT pk FROM v49"),
            (TRows{"2", "3", "5"}));
  // A correlated sub-query reads the view again for every outer row.
  EXPECT_EQ(SortedRows(u"SELECT k FROM u WHERE (SELECT COUNT(*) FROM v49 WHERE v49.pk <= u.k) = 2"),
            (TRows{"3"}));
}

TEST_F(SqlViewsTest, TheVerboseLogShowsEachViewOpened) {
  Ok(u"CREATE VIEW v49 AS SELECT pk FROM t WHERE col0 = 49");
  Ok(u"CREATE VIEW top (id) AS SELECT pk FROM v49");
  const TResult r = Run(u"#V + SELECT id FROM top");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(Sorted(r.rows), (TRows{"1", "3"}));
  std::vector<std::string> definitions;
  for (const std::string& line : r.log)
    if (line.find("View definition:") != std::string::npos) definitions.push_back(line);
  // Each view is evaluated once for the query: a view over a view doubles no work.
  ASSERT_EQ(definitions.size(), 2u) << ::testing::PrintToString(definitions);
  EXPECT_NE(definitions[0].find("View definition:VIEW top(id) AS SELECT"), std::string::npos);
  EXPECT_NE(definitions[1].find("View definition:VIEW v49 AS SELECT"), std::string::npos);
}

TEST_F(SqlViewsTest, RefusalsKeepTheDictionaryUnchanged) {
  Ok(u"CREATE VIEW v AS SELECT pk FROM t");
  Ok(u"CREATE VIEW vv AS SELECT pk FROM v");
  Ok(u"CREATE VIEW wide (a, b) AS SELECT pk FROM t");
  struct TCase {
    std::u16string statement;
    std::string message;  // the failure's text contains it
  };
  const TCase cases[] = {
      {u"CREATE VIEW t AS SELECT * FROM u",
       "Error at line 1, pos 13: A table named \"t\" already exists in this database"},
      {u"CREATE VIEW V AS SELECT * FROM u", "Error in ViewAddBegin: View already exists: V"},
      // Tables and views share their names: a table does not hide a view, in either form and
      // whatever the case.
      {u"CREATE TABLE v (a INTEGER)",
       "Error  at line 1, pos 14: A table (view) named \"v\" already exists in the target "
       "database"},
      {u"CREATE TABLE VV AS (SELECT k FROM u) WITH DATA",
       "A table (view) named \"VV\" already exists in the target database"},
      {u"CREATE VIEW vt AS SELECT * FROM #scratch", "Views on temporary tables are not supported"},
      {u"CREATE VIEW vt AS SELECT pk FROM t WHERE pk IN (SELECT x FROM #scratch)",
       "Views on temporary tables are not supported"},
      {u"CREATE VIEW vp AS SELECT pk FROM t WHERE pk = ?",
       "View definition can not have parameters."},
      // The view is stored without its columns being counted; reading it counts them.
      {u"SELECT * FROM wide",
       "Mismatch between the number of column in the view definition and in the source table "
       "expression"},
      {u"DROP VIEW nosuch", "Unknown view:\"nosuch\""},
      {u"DROP VIEW v", "The view \"v\" cannot be dropped. It is referred to from the view \"vv\""},
      {u"DROP TABLE t", "The table \"t\" cannot be dropped. It is referred to from the view \"v\""},
      {u"ALTER TABLE t RENAME TO t2 RESTRICT",
       "The table \"t\" cannot be renamed. It is referred to from the view \"v\""},
      {u"ALTER TABLE t DROP COLUMN pk",
       "The column \"t.pk\" cannot be dropped. It is referred to from the view \"v\""},
      {u"ALTER TABLE t ALTER COLUMN pk RENAME TO id RESTRICT",
       "The column \"t.pk\" cannot be renamed. It is referred to from the view \"v\""},
      {u"SELECT * FROM nosuch", "nosuch"},
      // Data definition waits for the end of the transaction.
      {u"START TRANSACTION; CREATE VIEW vx AS SELECT pk FROM t; COMMIT",
       "DDL statements cannot execute while a transaction is active"},
  };
  for (const TCase& c : cases) {
    const std::string message = Failure(c.statement);
    EXPECT_NE(message.find(c.message), std::string::npos)
        << rtl::WideToAnsi(c.statement) << " -> " << message;
  }
  std::u16string description, source;
  for (const char* absent : {"vt", "vp"}) EXPECT_FALSE(StoredView(absent, description, source));
  EXPECT_TRUE(TableExists("t"));
  for (const char* view : {"v", "vv"}) EXPECT_FALSE(TableExists(view)) << view;
  EXPECT_EQ(SortedRows(u"SELECT * FROM vv"), (TRows{"1", "2", "3", "4", "5"}));
  Ok(u"DROP VIEW IF EXISTS nosuch");
  // Once nothing refers to them any more they go, and so does the table.
  Ok(u"DROP VIEW vv");
  Ok(u"DROP VIEW v RESTRICT");
  Ok(u"DROP VIEW wide");
  Ok(u"DROP TABLE t");
  EXPECT_FALSE(StoredView("v", description, source));
}

TEST_F(SqlViewsTest, ViewsThatWouldReadThemselvesAreRefused) {
  // A view may name one still to come, but none that would lead back to itself: such a view
  // could never be read, and views that read each other could never be dropped.
  Ok(u"CREATE VIEW ping AS SELECT * FROM pong");
  Ok(u"CREATE VIEW top AS SELECT * FROM ping");
  for (const char16_t* statement :
       {u"CREATE VIEW self AS SELECT * FROM self", u"CREATE VIEW pong AS SELECT * FROM ping",
        u"CREATE VIEW pong AS SELECT k FROM u WHERE k IN (SELECT * FROM top)",
        u"CREATE VIEW pong AS SELECT * FROM u UNION SELECT * FROM Ping"}) {
    const std::string message = Failure(statement);
    EXPECT_NE(message.find("would refer to itself"), std::string::npos) << message;
  }
  Ok(u"CREATE VIEW pong AS SELECT k FROM u");
  EXPECT_EQ(SortedRows(u"SELECT * FROM top"), (TRows{"2", "3", "9"}));
  // A table of the name is read before any view.
  Ok(u"CREATE VIEW t2 AS SELECT pk FROM t WHERE pk = 1");
  EXPECT_EQ(SortedRows(u"SELECT * FROM t2"), (TRows{"1"}));
}

TEST_F(SqlViewsTest, StoredViewsThatReadThemselvesFailWhenOpened) {
  // Definitions stored past the checks (an older folder, another program) are refused when
  // read, never followed for ever.
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    TkrSqlPSMDictionary* dictionary = Proxy()->PSMDictionary();
    TkrSqlPSMLockGuard psm(*dictionary);
    for (const auto& [name, text] :
         {std::pair<std::string, std::u16string>{"self", u"CREATE VIEW self AS SELECT * FROM self"},
          {"ping", u"CREATE VIEW ping AS SELECT * FROM pong"},
          {"pong", u"CREATE VIEW pong AS SELECT * FROM ping"}}) {
      TkrSqlParsedText parsed = krSqlParse(text);
      std::unique_ptr<rtl::TMemoryStream> stream = dictionary->AddBegin(TkrSqlPSMKind::View, name);
      TkrSqlPSMWriter writer(*stream);
      writer.WriteNode(*parsed.Block->Statement(0));
      dictionary->AddEnd(TkrSqlPSMKind::View, name, "", u"", text, std::move(stream));
    }
  }
  for (const char16_t* query : {u"SELECT * FROM self", u"SELECT * FROM ping",
                                u"SELECT k FROM u WHERE k IN (SELECT * FROM pong)"}) {
    const std::string message = Failure(query);
    EXPECT_NE(message.find("refers to itself"), std::string::npos) << message;
  }
}

TEST_F(SqlViewsTest, ViewsOutliveARestart) {
  const std::u16string text =
      u"CREATE VIEW big (id, twice) DESCRIPTION 'the larger rows' AS SELECT pk, col0 * 2 "
      u"FROM t WHERE col0 > 40;";
  Ok(text);
  Restart();
  EXPECT_EQ(SortedRows(u"SELECT id, twice FROM big"), (TRows{"1|98", "3|98", "5|140"}));
  std::u16string description, source;
  ASSERT_TRUE(StoredView("BIG", description, source));
  EXPECT_EQ(description, u"the larger rows");
  EXPECT_EQ(source, text);
  EXPECT_NE(Failure(u"DROP TABLE t").find("referred to from the view \"big\""), std::string::npos);
  Ok(u"DROP VIEW big");
  Restart();
  EXPECT_FALSE(StoredView("big", description, source));
  Ok(u"DROP TABLE t");
}

TEST_F(SqlViewsTest, ADamagedDefinitionIsAnErrorNotACrash) {
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    TkrSqlPSMDictionary* dictionary = Proxy()->PSMDictionary();
    TkrSqlPSMLockGuard psm(*dictionary);
    for (const std::string& bytes :
         {std::string("\xFF\x01\x00\x00\x00\x10TkrSqlCREATEVIEW\x05", 23),
          std::string("\xFF\x01\x00\x00\x00\x0DTkrSqlDROPTABLE\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                      29),
          std::string()}) {
      const std::string name = "broken" + std::to_string(bytes.size());
      std::unique_ptr<rtl::TMemoryStream> stream = dictionary->AddBegin(TkrSqlPSMKind::View, name);
      if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      dictionary->AddEnd(TkrSqlPSMKind::View, name, "", u"", u"", std::move(stream));
    }
  }
  for (const char16_t* query :
       {u"SELECT * FROM broken23", u"SELECT * FROM broken29", u"SELECT * FROM broken0"}) {
    const TResult r = Run(query);
    EXPECT_NE(r.code, 0) << rtl::WideToAnsi(query);
    EXPECT_FALSE(r.message.empty()) << rtl::WideToAnsi(query);
  }
  EXPECT_EQ(SortedRows(u"SELECT k FROM u"), (TRows{"2", "3", "9"}));
}

TEST_F(SqlViewsTest, StatementsKeepTheirPartsThroughTheStream) {
  struct TCase {
    std::u16string text;
    std::u16string sqlText;
  };
  const TCase cases[] = {
      {u"CREATE VIEW v (a, \"b c\") DESCRIPTION 'd' AS SELECT pk, col0 FROM t WHERE pk > 1",
       u"VIEW v(a, \"b c\") AS "},
      {u"CREATE VIEW db.v AS SELECT pk FROM t UNION SELECT k FROM u", u"VIEW v AS "},
      {u"DROP VIEW IF EXISTS db.v RESTRICT", u"DROP VIEW v IF EXISTS"},
      {u"DROP VIEW v", u"DROP VIEW v"},
  };
  for (const TCase& c : cases) {
    TkrSqlParsedText parsed = krSqlParse(c.text);
    ASSERT_EQ(parsed.Block->StatementCount(), 1) << rtl::WideToAnsi(c.text);
    TkrSqlRootNode* statement = parsed.Block->Statement(0);
    EXPECT_EQ(statement->GetSqlText().substr(0, c.sqlText.size()), c.sqlText);
    TkrSqlNodePtr copy = krSqlLoadTree(krSqlSaveTree(*statement));
    EXPECT_TRUE(copy->Equals(statement)) << rtl::WideToAnsi(c.text);
    TkrSqlNodePtr clone = statement->Clone(nullptr);
    EXPECT_TRUE(clone->Equals(statement)) << rtl::WideToAnsi(c.text);
    if (auto* view = dynamic_cast<TkrSqlCREATEVIEW*>(copy.get())) {
      const auto* original = static_cast<TkrSqlCREATEVIEW*>(statement);
      EXPECT_EQ(view->Description, original->Description);
      EXPECT_EQ(view->DatabaseName.Get(), original->DatabaseName.Get());
      EXPECT_EQ(original->SourceText, c.text);
    }
  }
  // Another name, another query or another column list is another view.
  TkrSqlParsedText a = krSqlParse(u"CREATE VIEW v (a) AS SELECT pk FROM t");
  for (const char16_t* other :
       {u"CREATE VIEW w (a) AS SELECT pk FROM t", u"CREATE VIEW v (b) AS SELECT pk FROM t",
        u"CREATE VIEW v AS SELECT pk FROM t", u"CREATE VIEW v (a) AS SELECT col0 FROM t"}) {
    TkrSqlParsedText b = krSqlParse(other);
    EXPECT_FALSE(a.Block->Statement(0)->Equals(b.Block->Statement(0))) << rtl::WideToAnsi(other);
  }
}

}  // namespace
