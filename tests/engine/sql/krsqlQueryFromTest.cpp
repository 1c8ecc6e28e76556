// FROM lists inside whole queries: what the grammar builds for nested queries, joins and
// aliases, the round trips of the queries through their text and the stream, the rewrite
// that flattens joins into the list, and the query's record of its sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "tests/engine/sql/krsqlQueryTestSupport.h"

namespace {

using namespace kr;
using sqltest::MessageOf;
using sqltest::TQueryFixture;

std::string Text(const TkrSqlNode& node) {
  return rtl::WideToAnsi(node.GetSqlText());
}

TkrSqlSELECT& Select(TkrSqlTableExp& query) {
  TkrSqlSELECT* select = query.SimpleSelect();
  if (!select) throw rtl::Exception("not a simple SELECT");
  return *select;
}

TkrSqlTableRefList& From(TkrSqlTableExp& query) {
  return *krSqlNodeAs<TkrSqlTableRefList>(Select(query).FromList());
}

TEST(SqlQueryFromTest, NestedQueriesAndTheirAliases) {
  TQueryFixture f;
  TkrSqlTableRefList& two = From(f.Query("SELECT * FROM t1, (SELECT * FROM t2) x (c1, c2)"));
  ASSERT_EQ(two.Count(), 2);
  EXPECT_EQ(two.GetTableRef(0)->GetTableName(), "t1");
  TkrSqlTableRef& nested = *two.GetTableRef(1);
  EXPECT_EQ(nested.GetTableName(), "");
  EXPECT_EQ(nested.GetAlias(), "x");
  ASSERT_NE(nested.ColumnNames(), nullptr);
  EXPECT_EQ(Text(*nested.ColumnNames()), "c1, c2");
  ASSERT_NE(nested.TableExpression(), nullptr);
  EXPECT_EQ(nested.TableExpression()->Parent(), &nested);
  ASSERT_NE(nested.TableExpression()->NestedTableExp(), nullptr);
  TkrSqlTableRefList& inner = From(*nested.TableExpression()->NestedTableExp());
  EXPECT_EQ(inner.GetTableRef(0)->GetTableName(), "t2");

  TkrSqlTableRefList& qualified = From(f.Query("SELECT a.b.c FROM d.a"));
  EXPECT_EQ(qualified.GetTableRef(0)->GetDatabaseName(), "d");
  EXPECT_EQ(qualified.GetTableRef(0)->GetTableName(), "a");

  EXPECT_EQ(From(f.Query("SELECT * FROM (SELECT * FROM a) y")).GetTableRef(0)->GetAlias(), "y");
  // The alias inside the parentheses names the table reference of the join's right side.
  TkrSqlTableExp& joined = f.Query("SELECT * FROM a JOIN ((b JOIN c ON d) x) ON e");
  TkrSqlJoinTableExp* join = From(joined).GetTableRef(0)->TableExpression()->JoinedTable();
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(krSqlNodeAs<TkrSqlTableRef>(join->RightTable())->GetAlias(), "x");

  // An alias after a parenthesized query expression that no table reference holds: a syntax
  // error where the text cannot go on.
  for (const char* text : {"(a JOIN b ON c) x", "SELECT * FROM ((a JOIN b ON c) x) y",
                           "INSERT INTO t ((a JOIN b ON c) x)"})
    EXPECT_EQ(MessageOf([&] {
                krSqlParse(rtl::AnsiToWide(text));
              }).rfind("Exception: Syntax error at line 1 pos ", 0),
              0u)
        << text;
}

TEST(SqlQueryFromTest, JoinsInTheFromList) {
  TQueryFixture f;
  TkrSqlTableRefList& list = From(f.Query("SELECT * FROM a JOIN b ON x JOIN c USING (k, l) j, d"));
  ASSERT_EQ(list.Count(), 2);
  TkrSqlTableRef& ref = *list.GetTableRef(0);
  // The alias closing the joined table names the item.
  EXPECT_EQ(ref.GetAlias(), "j");
  TkrSqlJoinTableExp* last = ref.TableExpression()->JoinedTable();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(krSqlNodeAs<TkrSqlTableRef>(last->RightTable())->GetTableName(), "c");
  ASSERT_NE(last->UsingList(), nullptr);
  auto& usingList = *krSqlNodeAs<TkrSqlUsingList>(last->UsingList());
  EXPECT_TRUE(usingList.Contains("L"));
  EXPECT_EQ(Text(usingList), " k,  l");
  // The first join is the left side of the second, held by a table reference of its own.
  auto* left = krSqlNodeAs<TkrSqlTableRef>(last->LeftTable());
  ASSERT_NE(left->TableExpression(), nullptr);
  EXPECT_NE(left->TableExpression()->JoinedTable(), nullptr);
  EXPECT_EQ(list.GetTableRef(1)->GetTableName(), "d");
}

// Parse, text, parse again: equal queries with the same text; through the stream and by
// copy: equal queries.
TEST(SqlQueryFromTest, QueriesRoundTripThroughTextAndStream) {
  TQueryFixture f;
  for (const char* text : {
           "SELECT * FROM t1, (SELECT * FROM t2) x (c1, c2)",
           "SELECT * FROM d.t AS x, u y (a, b) WHERE x.a = y.b",
           "SELECT * FROM a JOIN b ON a.k = b.k, c",
           "SELECT * FROM a JOIN b ON x JOIN c USING (k, l)",
           "SELECT * FROM a LEFT JOIN (SELECT * FROM b) y ON c, (SELECT * FROM u) AS z",
           "SELECT * FROM a NATURAL JOIN b CROSS JOIN c",
           "SELECT * FROM a JOIN ((b JOIN c ON d) x) ON e",
           "SELECT * FROM (a JOIN b ON x)",
           "SELECT * FROM (SELECT a FROM t UNION ALL SELECT b FROM u) x",
           "SELECT * FROM a JOIN b USING (k) CROSS JOIN (SELECT * FROM c) y JOIN TABLE(f()) z ON q",
           "SELECT * FROM (SELECT * FROM (SELECT * FROM t) AS u) AS v",
           "SELECT * FROM TABLE(f(1, 'x')) r",
           "SELECT * FROM t GROUP BY t.a, \"b c\" ORDER BY 2 DESC NULLS LAST, a",
           "SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY 2 DESC, t.a COLLATE 'de' IGNORE CASE",
           "SELECT x.a FROM (SELECT a FROM t) x, (SELECT 1 FROM u) y",
           "SELECT * FROM \"#tmp\", \"select\" AS \"from\"",
       }) {
    SCOPED_TRACE(text);
    TkrSqlTableExp& first = f.Query(text);
    const std::string sql = Text(first);
    TkrSqlTableExp& second = f.Query(sql);
    EXPECT_TRUE(second.Equals(&first)) << sql;
    EXPECT_EQ(Text(second), sql);
    TkrSqlNodePtr loaded = krSqlLoadTree(krSqlSaveTree(first), f.statement.get());
    EXPECT_TRUE(loaded->Equals(&first));
    EXPECT_EQ(Text(*loaded), sql);
    TkrSqlNodePtr copy = first.Clone(f.statement.get());
    EXPECT_TRUE(copy->Equals(&first));
    EXPECT_EQ(Text(*copy), sql);
  }
  EXPECT_FALSE(f.Query("SELECT * FROM (SELECT * FROM a) x")
                   .Equals(&f.Query("SELECT * FROM (SELECT * FROM b) x")));
  EXPECT_FALSE(
      f.Query("SELECT * FROM t ORDER BY a").Equals(&f.Query("SELECT * FROM t ORDER BY a DESC")));
  EXPECT_FALSE(
      f.Query("SELECT * FROM t GROUP BY a").Equals(&f.Query("SELECT * FROM t GROUP BY b")));
}

TEST(SqlQueryFromTest, NestedTablesAreFoundByTheQuestionsOfTheList) {
  TQueryFixture f;
  TkrSqlTableRefList& list = From(f.Query("SELECT * FROM (SELECT * FROM #t WHERE u.x = 1) v, w"));
  EXPECT_TRUE(list.RefersToTemporaryTable());
  EXPECT_TRUE(list.ReferencesTable("W"));
  EXPECT_FALSE(list.ReferencesTable("v"));
  EXPECT_FALSE(
      From(f.Query("SELECT * FROM (SELECT * FROM ##t) v, #TABLES")).RefersToTemporaryTable());
  // The walk enters the nested query only when asked to.
  int refs = 0;
  auto count = [](void* u, TkrSqlNode* n, void*) {
    if (n->Is<TkrSqlTableRef>()) ++*static_cast<int*>(u);
  };
  list.ForEachNode(count, &refs, nullptr, false);
  EXPECT_EQ(refs, 2);
  refs = 0;
  list.ForEachNode(count, &refs, nullptr, true);
  EXPECT_EQ(refs, 3);
}

TEST(SqlQueryFromTest, OuterJoinsOfAnItem) {
  TQueryFixture f;
  TkrSqlTableRefList& list =
      From(f.Query("SELECT * FROM a FULL JOIN b ON x, c LEFT JOIN d ON y, e RIGHT OUTER JOIN f "
                   "ON z, g JOIN h ON w, (SELECT * FROM i) j, k"));
  ASSERT_EQ(list.Count(), 6);
  const bool full[] = {true, false, false, false, false, false};
  const bool oneSided[] = {false, true, true, false, false, false};
  for (int i = 0; i < list.Count(); ++i) {
    TkrSqlTableRef* ref = list.GetTableRef(i);
    EXPECT_EQ(ref->FullOuterJoinOf() != nullptr, full[i]) << i;
    EXPECT_EQ(ref->OneSidedOuterJoinOf() != nullptr, oneSided[i]) << i;
  }
  EXPECT_EQ(list.GetTableRef(0)->FullOuterJoinOf(),
            list.GetTableRef(0)->TableExpression()->JoinedTable());
}

TEST(SqlQueryFromTest, InnerAndCrossJoinsFlattenIntoTheList) {
  TQueryFixture f;
  struct Case {
    const char* query;
    const char* simplified;  // the query's text after the rewrite, or null when it stays
  };
  const Case cases[] = {
      // The sides take the join's place: "*" keeps the order of its columns.
      {"SELECT * FROM a CROSS JOIN b, c", "SELECT * FROM a, b, c"},
      {"SELECT * FROM c, a CROSS JOIN b, d", "SELECT * FROM c, a, b, d"},
      {"SELECT * FROM a JOIN b ON p AND q WHERE r OR s",
       "SELECT * FROM a, b WHERE r AND p AND q OR s AND p AND q"},
      {"SELECT * FROM a JOIN b ON p", "SELECT * FROM a, b WHERE p"},
      {"SELECT * FROM a INNER JOIN b", nullptr},
      {"SELECT * FROM c, a JOIN b ON a.k = b.k WHERE c.x = 1",
       "SELECT * FROM c, a, b WHERE c.x = 1 AND a.k = b.k"},
      // A join read through its name stays whole.
      {"SELECT j.* FROM (a JOIN b ON p) j", nullptr},
      {"SELECT * FROM (a CROSS JOIN b) j (x, y)", nullptr},
      {"SELECT * FROM a JOIN b ON x JOIN c ON y", "SELECT * FROM a, b, c WHERE y AND x"},
      {"SELECT * FROM a JOIN b ON p OR q", nullptr},
      {"SELECT * FROM a LEFT JOIN b ON p", nullptr},
      {"SELECT * FROM a NATURAL JOIN b", nullptr},
      {"SELECT * FROM a JOIN b USING (k)", nullptr},
      {"SELECT * FROM t", nullptr},
  };
  // The texts compared without their blanks' count: the node texts space words freely.
  auto squeeze = [](std::string s) {
    std::string out;
    for (char c : s)
      if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    TkrSqlTableExp& q = f.Query(c.query);
    const std::string before = Text(q);
    TkrSqlTableRefList& list = From(q);
    int steps = 0;
    while (list.Simplify()) ++steps;
    if (!c.simplified) {
      EXPECT_EQ(steps, 0);
      EXPECT_EQ(Text(q), before);
      continue;
    }
    EXPECT_GT(steps, 0);
    EXPECT_EQ(squeeze(Text(q)), squeeze(c.simplified));
    // The rewritten query is a query of its own: it reads back and streams.
    EXPECT_TRUE(f.Query(Text(q)).Equals(&q));
    EXPECT_TRUE(krSqlLoadTree(krSqlSaveTree(q), f.statement.get())->Equals(&q));
  }
}

TEST(SqlQueryFromTest, TheQueryRecordsItsSourcesUnderDistinctNames) {
  TkrInternalTableRefList list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(MessageOf([&] { list.GetItem(0); }), "Exception: Index out of range");
  EXPECT_EQ(list.IndexOf("t"), -1);
  for (const char* name : {"t", "", "", ""}) {
    auto item = rtl::MakeOwned<TkrInternalTableRef>();
    item->Name = *name ? std::string(name) : list.NextUnnamed();
    list.Add(std::move(item));
  }
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list.GetItem(i)->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"t", "$$UNNAMED", "$$UNNAMED_2", "$$UNNAMED_3"}));
  EXPECT_EQ(list.IndexOf("T"), 0);
  EXPECT_EQ(list.IndexOf("$$unnamed_2"), 2);
  EXPECT_EQ(MessageOf([&] { list.GetItem(4); }), "Exception: Index out of range");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.NextUnnamed(), "$$UNNAMED");
}

}  // namespace
