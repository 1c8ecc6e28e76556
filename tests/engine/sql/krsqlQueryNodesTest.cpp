// What the grammar builds for query expressions, joined tables, set operations, SELECT and its
// selection list, and the round trips of those trees through their SQL text, the statement
// stream and copies; the naming of result columns by selection items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlGroupBy.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlSetOps.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "tests/engine/sql/krsqlQueryTestSupport.h"

namespace {

using namespace kr;
using sqltest::MessageOf;
using sqltest::TQueryFixture;

// Converts the wide SQL text to a narrow string so that expectations can be plain literals. The
// node's own leading blank is kept, which is why the expected texts below start with one, as in "
// a.b.c".
std::string Text(const TkrSqlNode& node) {
  return rtl::WideToAnsi(node.GetSqlText());
}

// SimpleSelect() gives null for a set operation such as a UNION, so the throw ends the test with a
// message instead of a null dereference. The reference points into the tree of q and is good as
// long as that tree lives.
TkrSqlSELECT& SelectOf(TkrSqlTableExp& q) {
  TkrSqlSELECT* s = q.SimpleSelect();
  if (!s) throw rtl::Exception("not a simple SELECT");
  return *s;
}

// The join held by the table expression of a FROM item.
TkrSqlJoinTableExp& JoinOf(const TkrSqlTableRef& ref) {
  // Two different things can fail here: a FROM item that is a plain table name has no table
  // expression, and a derived query has one that is not a join. Both must be ruled out before the
  // dereference.
  TkrSqlTableExp* e = ref.TableExpression();
  if (!e || !e->JoinedTable()) throw rtl::Exception("not a joined table");
  return *e->JoinedTable();
}

TEST(SqlQueryNodesTest, SelectParts) {
  TQueryFixture f;
  struct TCase {
    const char* text;
    // -1 stands for a part that was not written, because 0 is a legal value: "TOP 0 PERCENT, 1"
    // must give count 0 and start 1, while a SELECT without TOP gives -1 for both.
    int32_t topCount, topStart;
    bool percent, distinct;
    const char* intoDatabase;
    // An empty string stands for a name that was not written, so "INTO u" expects an empty
    // database and the table "u", while "INTO d.u" fills both.
    const char* intoTable;
  } const cases[] = {
      {"SELECT * FROM t", -1, -1, false, false, "", ""},
      {"SELECT TOP 10, 5 * FROM t", 10, 5, false, false, "", ""},
      {"SELECT TOP 10 PERCENT * FROM t", 10, -1, true, false, "", ""},
      {"SELECT DISTINCT TOP 0 PERCENT, 1 a FROM t", 0, 1, true, true, "", ""},
      {"SELECT ALL a FROM t", -1, -1, false, false, "", ""},
      {"SELECT * INTO d.u FROM t", -1, -1, false, false, "d", "u"},
      {"SELECT * INTO u FROM t", -1, -1, false, false, "", "u"},
  };
  // Each text names one table in FROM, so the list must hold one item whatever precedes it. Its
  // null check is an ASSERT because the count below dereferences the list.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TkrSqlSELECT& s = SelectOf(f.Query(c.text));
    EXPECT_EQ(s.TopCount(), c.topCount);
    EXPECT_EQ(s.TopStart(), c.topStart);
    EXPECT_EQ(s.TopPercent(), c.percent);
    EXPECT_EQ(s.Distinct(), c.distinct);
    EXPECT_EQ(s.IntoDatabaseName(), c.intoDatabase);
    EXPECT_EQ(s.IntoTableName(), c.intoTable);
    ASSERT_NE(s.FromList(), nullptr);
    EXPECT_EQ(s.FromList()->Count(), 1);
  }
  // A three-part column and a qualified table; derived column names of a nested query.
  TkrSqlSELECT& parts = SelectOf(f.Query("SELECT a.b.c FROM d.a"));
  // The three-part column comes back from its text unchanged, whereas the qualified table "d.a" is
  // kept as two separate names.
  EXPECT_EQ(Text(*parts.SelectionList()), " a.b.c");
  EXPECT_EQ(parts.FromList()->GetTableRef(0)->GetDatabaseName(), "d");
  EXPECT_EQ(parts.FromList()->GetTableRef(0)->GetTableName(), "a");
  TkrSqlSELECT& derived = SelectOf(f.Query("SELECT * FROM t1, (SELECT * FROM t2) x (c1, c2)"));
  // The count and the two null checks are ASSERTs since the lines after them index the list and
  // follow the pointers. The nested query is the second item, with alias x and two column names of
  // its own.
  ASSERT_EQ(derived.FromList()->Count(), 2);
  const TkrSqlTableRef& x = *derived.FromList()->GetTableRef(1);
  EXPECT_EQ(x.GetAlias(), "x");
  ASSERT_NE(x.TableExpression(), nullptr);
  ASSERT_NE(x.ColumnNames(), nullptr);
  EXPECT_EQ(x.ColumnNames()->Count(), 2);

  EXPECT_TRUE(f.Query("SELECT * INTO u FROM t").IsSelectInto());
  // An INTO inside the first operand of a set operation does not make the whole expression a
  // SELECT INTO; the question is answered with yes for the simple SELECT above.
  EXPECT_FALSE(f.Query("SELECT * INTO u FROM t INTERSECT SELECT * FROM v").IsSelectInto());
  // 3000000000 is above 2147483647, the largest value of the int32_t that the TOP count is
  // compared as. Position 12 is the first digit of the literal, as "SELECT TOP " takes the first
  // eleven places, counted from 1.
  EXPECT_EQ(MessageOf([&] { f.Query("SELECT TOP 3000000000 * FROM t"); }),
            "Exception: Integer literal out of range at line 1, pos 12");

  // The six items cover the forms that are easy to confuse: "b AS c" and "d e" both name a column,
  // while "x = 1" is a comparison and gives x no role as an alias.
  TkrSqlSELECT& s = SelectOf(f.Query(
      "SELECT a, b AS c, d e, x = 1, t.*, * FROM t WHERE a = 1 GROUP BY a HAVING COUNT(*) > 1 "
      "ORDER BY 2"));
  ASSERT_EQ(s.SelectionList()->Count(), 6);
  struct TItem {
    const char* text;
    const char* alias;
    bool wildcard;
  } const items[] = {{" a", nullptr, false},     {" b", "c", false},      {" d", "e", false},
                     {" x = 1", nullptr, false}, {" t.*", nullptr, true}, {" *", nullptr, true}};
  for (int i = 0; i < 6; ++i) {
    const TkrSqlSelection& item = *s.SelectionList()->GetSelection(i);
    EXPECT_EQ(item.IsWildcard(), items[i].wildcard) << i;
    // An item without a written name has a null Column(), which is mapped to an empty string here
    // and matched against a null alias in the table.
    EXPECT_EQ(item.Column() ? item.Column()->Name() : "", items[i].alias ? items[i].alias : "");
    const std::string text = Text(item);
    // The text is cut to the length of the expected start, so an item with an alias may continue
    // after its expression. For "b AS c" just " b" is compared; the alias itself was checked
    // through Column().
    EXPECT_EQ(text.substr(0, std::string(items[i].text).size()), items[i].text) << text;
  }
  EXPECT_NE(s.WhereCondition(), nullptr);
  EXPECT_NE(s.HavingCondition(), nullptr);
  // A copy keeps the classes of the lists (a node list's own copy would not).
  TkrSqlNodePtr copy = s.Clone(f.statement.get());
  // The same checks run on the original and on its copy, so a list class lost in cloning shows up
  // next to an original that passes. The null checks on the GROUP BY and ORDER BY lists guard the
  // Is calls behind them.
  for (const TkrSqlSELECT* q : {&s, krSqlNodeAs<TkrSqlSELECT>(copy.get())}) {
    ASSERT_NE(q->GroupByList(), nullptr);
    EXPECT_TRUE(q->GroupByList()->Is<TkrSqlGroupColumnList>());
    ASSERT_NE(q->OrderByList(), nullptr);
    EXPECT_TRUE(q->OrderByList()->Is<TkrSqlOrderList>());
    EXPECT_TRUE(q->FromList()->Is<TkrSqlTableRefList>());
    EXPECT_TRUE(q->SelectionList()->Is<TkrSqlSelectionList>());
  }
}

TEST(SqlQueryNodesTest, SetOperandsAndIntersectPrimaries) {
  TQueryFixture f;
  TkrSqlTableExp& q = f.Query("SELECT x FROM t UNION ALL SELECT y FROM u EXCEPT SELECT z FROM v");
  // OperandCount() leaves out the first SELECT: three SELECTs joined by two operators give 2. The
  // operator and its ALL are stored with the operand to the right of it, so operand 0 is "UNION
  // ALL SELECT y" and operand 1 is "EXCEPT SELECT z".
  ASSERT_EQ(q.OperandCount(), 2);
  EXPECT_EQ(q.GetOperand(0)->Kind(), kSqlSetUnion);
  EXPECT_TRUE(q.GetOperand(0)->All());
  EXPECT_EQ(q.GetOperand(1)->Kind(), kSqlSetExcept);
  EXPECT_FALSE(q.GetOperand(1)->All());
  // A written DISTINCT gives the same answer as leaving the quantifier out: All() is false in both
  // cases.
  TkrSqlTableExp& d = f.Query("SELECT x FROM t UNION DISTINCT SELECT y FROM u");
  ASSERT_EQ(d.OperandCount(), 1);
  EXPECT_FALSE(d.GetOperand(0)->All());

  // INTERSECT binds more tightly: A UNION B INTERSECT ALL C INTERSECT D.
  TkrSqlTableExp& i = f.Query(
      "SELECT a FROM t UNION SELECT b FROM u INTERSECT ALL SELECT c FROM v INTERSECT SELECT d "
      "FROM w");
  // With A UNION (B INTERSECT ALL C INTERSECT D) there is one operand, the term that starts at B.
  // PrimaryCount() leaves out the first primary just as OperandCount() does, so B is
  // FirstPrimary() and C and D are primaries 0 and 1, each carrying the ALL of the INTERSECT
  // before it.
  ASSERT_EQ(i.OperandCount(), 1);
  const TkrSqlNonJoinTableTerm& term = *i.GetOperand(0);
  ASSERT_EQ(term.PrimaryCount(), 2);
  EXPECT_TRUE(term.GetPrimary(0)->All());
  EXPECT_FALSE(term.GetPrimary(1)->All());
  EXPECT_NE(term.FirstPrimary()->Query(), nullptr);
  // The term before the UNION is A alone, so no INTERSECT may have been attached to it.
  EXPECT_EQ(i.NonJoinTableExp()->Term()->PrimaryCount(), 0);

  // A parenthesised non-join expression is a nested primary.
  TkrSqlTableExp& p = f.Query("(SELECT x FROM t) UNION (SELECT y FROM u)");
  // The parentheses on the left are kept as a nested primary instead of being dissolved. With one
  // UNION operand the expression is no simple SELECT either, which is the case that makes SelectOf
  // throw.
  ASSERT_NE(p.NonJoinTableExp(), nullptr);
  EXPECT_NE(p.NonJoinTableExp()->Term()->FirstPrimary()->Nested(), nullptr);
  EXPECT_EQ(p.OperandCount(), 1);
  EXPECT_EQ(p.SimpleSelect(), nullptr);
}

TEST(SqlQueryNodesTest, JoinedTablesAreLeftDeepChains) {
  TQueryFixture f;
  TkrSqlSELECT& s = SelectOf(f.Query("SELECT * FROM a JOIN b ON x JOIN c USING (k)"));
  // Two joins over three tables still make a single FROM item, since the joins are nested inside
  // its table expression.
  ASSERT_EQ(s.FromList()->Count(), 1);
  // The outermost node is the join written last. Here ((a JOIN b ON x) JOIN c USING (k)) has c on
  // its right side, and its left table reference holds the inner join of a and b.
  const TkrSqlJoinTableExp& outer = JoinOf(*s.FromList()->GetTableRef(0));
  EXPECT_EQ(outer.Kind(), jkInner);
  EXPECT_NE(outer.UsingList(), nullptr);
  EXPECT_EQ(outer.OnCondition(), nullptr);
  EXPECT_EQ(outer.RightTable()->GetTableName(), "c");
  const TkrSqlJoinTableExp& inner = JoinOf(*outer.LeftTable());
  EXPECT_EQ(inner.LeftTable()->GetTableName(), "a");
  EXPECT_EQ(inner.RightTable()->GetTableName(), "b");
  ASSERT_NE(inner.OnCondition(), nullptr);
  EXPECT_EQ(Text(*inner.OnCondition()), " x");

  // INNER is the default kind and OUTER is an optional word, so several spellings lead to one
  // kind. NATURAL is a separate property that leaves the kind alone: "NATURAL FULL JOIN" is a full
  // outer join that is also natural.
  struct TCase {
    const char* text;
    TkrSqlJoinKind kind;
    bool natural;
  } const cases[] = {
      {"a JOIN b ON x", jkInner, false},
      {"a INNER JOIN b ON x", jkInner, false},
      {"a LEFT JOIN b ON x", jkLeftOuter, false},
      {"a LEFT OUTER JOIN b ON x", jkLeftOuter, false},
      {"a RIGHT JOIN b ON x", jkRightOuter, false},
      {"a FULL OUTER JOIN b ON x", jkFullOuter, false},
      {"a CROSS JOIN b", jkCross, false},
      {"a NATURAL JOIN b", jkInner, true},
      {"a NATURAL FULL JOIN b", jkFullOuter, true},
  };
  // These texts have no SELECT around them: a bare join is a query expression by itself, so the
  // join is reached directly through q.JoinedTable() and not through a FROM list.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TkrSqlTableExp& q = f.Query(c.text);
    ASSERT_NE(q.JoinedTable(), nullptr);
    EXPECT_EQ(q.JoinedTable()->Kind(), c.kind);
    EXPECT_EQ(q.JoinedTable()->Natural(), c.natural);
    EXPECT_EQ(q.JoinedTable()->LeftTable()->GetTableName(), "a");
  }
  // Each of these lines uses two results of f.Query at once, so the fixture must keep an earlier
  // tree alive while it parses the next text. The optional word OUTER leaves no trace in the tree;
  // the join kind and NATURAL do.
  EXPECT_TRUE(f.Query("a LEFT JOIN b ON x").Equals(&f.Query("a LEFT OUTER JOIN b ON x")));
  EXPECT_FALSE(f.Query("a LEFT JOIN b ON x").Equals(&f.Query("a RIGHT JOIN b ON x")));
  EXPECT_FALSE(f.Query("a NATURAL JOIN b").Equals(&f.Query("a JOIN b ON 1 = 1")));
}

// The alias after a parenthesised query expression or a joined table names the table reference
// that directly holds the query expression; anywhere else the text is a syntax error.
TEST(SqlQueryNodesTest, AnAliasOutsideATableReferenceIsASyntaxError) {
  TQueryFixture f;
  // Only a query expression that is no non-join expression reaches its alternative with an
  // alias (a parenthesised non-join expression is taken for good without one).
  for (const char* text : {
           "(a JOIN b ON x) z",
           "(SELECT * FROM t UNION SELECT * FROM u) z",
           "a JOIN b ON x AS j",
           "SELECT * FROM ((a JOIN b ON x) z) y",
           "SELECT * FROM t WHERE UNIQUE ((a JOIN b ON x) z)",
       })
    EXPECT_EQ(MessageOf([&] {
                // rfind with start position 0 can match only at the start, so this is a prefix
                // test. The position number that follows the prefix differs from text to text and
                // is left open.
                krSqlParse(rtl::AnsiToWide(text));
              }).rfind("Exception: Syntax error at line 1 pos ", 0),
              0u)
        << text;

  TkrSqlSELECT& derived = SelectOf(f.Query("SELECT * FROM (SELECT * FROM a) y"));
  EXPECT_EQ(derived.FromList()->GetTableRef(0)->GetAlias(), "y");
  // The outer pair of parentheses encloses the table reference that bears the alias z, the inner
  // pair the join. The inner pair remains in the tree, so the reference holds a nested table
  // expression and not the join directly.
  TkrSqlSELECT& joined = SelectOf(f.Query("SELECT * FROM a JOIN ((b JOIN c ON y) z) ON x"));
  const TkrSqlJoinTableExp& j = JoinOf(*joined.FromList()->GetTableRef(0));
  EXPECT_EQ(j.RightTable()->GetAlias(), "z");
  EXPECT_NE(j.RightTable()->TableExpression()->NestedTableExp(), nullptr);
  // After an unparenthesised join in FROM, the alias belongs to the whole join and not to its
  // right table b. The same words without the SELECT are refused above, as no table reference is
  // there to take the name.
  TkrSqlSELECT& named = SelectOf(f.Query("SELECT * FROM a JOIN b ON x AS j"));
  EXPECT_EQ(named.FromList()->GetTableRef(0)->GetAlias(), "j");
  EXPECT_NE(named.FromList()->GetTableRef(0)->TableExpression()->JoinedTable(), nullptr);
}

// Each text here goes through the round trips below, so a construct added to this list is checked
// without further code. Some pairs differ just in operator order, for example UNION before EXCEPT
// and the reverse, to show that the order of operands survives.
const char* const kQueries[] = {
    "SELECT * FROM t",
    "SELECT DISTINCT TOP 10 PERCENT, 5 a, b AS c, x = 1, t.*, * INTO d.u FROM t",
    "SELECT a + 1, (b), -c FROM t x, d.u AS y WHERE a > 1 AND NOT b IS NULL",
    "SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1 ORDER BY 2 DESC, a",
    "SELECT * FROM a JOIN b ON a.x = b.x LEFT OUTER JOIN c USING (k, l) CROSS JOIN d",
    "SELECT * FROM a NATURAL RIGHT JOIN b",
    "SELECT * FROM (SELECT x FROM t) y (c1), (a FULL JOIN b ON 1 = 1) AS z",
    "SELECT x FROM t UNION ALL SELECT y FROM u EXCEPT SELECT z FROM v",
    "SELECT x FROM t EXCEPT ALL SELECT y FROM u UNION SELECT z FROM v",
    "SELECT x FROM t INTERSECT ALL SELECT y FROM u INTERSECT SELECT z FROM v",
    "(SELECT x FROM t) UNION (SELECT y FROM u INTERSECT SELECT z FROM v)",
    "a JOIN b ON x",
    "(a JOIN b ON x)",
    "SELECT (SELECT MAX(a) FROM u) FROM t WHERE a IN (SELECT b FROM u) AND EXISTS (SELECT * FROM "
    "v)",
    "SELECT * FROM t WHERE UNIQUE (SELECT a FROM u UNION SELECT b FROM v)",
    "SELECT * FROM x WHERE a > 1",
};

TEST(SqlQueryNodesTest, TextStreamAndCopyRoundTrips) {
  TQueryFixture f;
  for (const char* text : kQueries) {
    SCOPED_TRACE(text);
    // The callback lets the helper parse generated SQL with the same fixture. Its return type has
    // to be spelled out: a deduced one would drop the reference and return the table expression by
    // value.
    sqltest::ExpectRoundTrips(
        f.Query(text), [&](const std::string& sql) -> TkrSqlTableExp& { return f.Query(sql); },
        f.statement.get());
  }
}

TEST(SqlQueryNodesTest, WhatEqualityCompares) {
  TQueryFixture f;
  struct TCase {
    const char* a;
    const char* b;
    // A true marks a difference that Equals passes over, a false one that it must see. An alias
    // counts even where it repeats the column name, and so do parentheses around a whole query,
    // because both change the tree.
    bool equal;
  } const cases[] = {
      // TOP is not compared; INTO names compare without regard to case.
      {"SELECT TOP 1 * FROM t", "SELECT TOP 2 * FROM t", true},
      {"SELECT * INTO U FROM t", "SELECT * INTO u FROM t", true},
      {"SELECT DISTINCT * FROM t", "SELECT * FROM t", false},
      {"SELECT a FROM t", "SELECT a AS a FROM t", false},
      {"SELECT a FROM t WHERE x", "SELECT a FROM t", false},
      {"SELECT a FROM t UNION SELECT a FROM t", "SELECT a FROM t UNION ALL SELECT a FROM t", false},
      {"SELECT a FROM t UNION SELECT a FROM t", "SELECT a FROM t EXCEPT SELECT a FROM t", false},
      {"SELECT a FROM t INTERSECT SELECT a FROM t", "SELECT a FROM t INTERSECT ALL SELECT a FROM t",
       false},
      {"SELECT a FROM t", "(SELECT a FROM t)", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(f.Query(c.a).Equals(&f.Query(c.b)), c.equal) << c.a << " | " << c.b;
  // Another class is never equal, and cannot be assigned.
  TkrSqlTableExp& q = f.Query("SELECT * FROM t");
  // The message names the source class first and the target second. In the last case the source is
  // the table expression that contains the target SELECT, and it is refused on its class alone.
  EXPECT_FALSE(q.Equals(f.statement.get()));
  EXPECT_EQ(MessageOf([&] { q.Assign(*f.statement); }),
            "Exception: TTestStatement not compatible with TkrSqlTableExp");
  EXPECT_EQ(MessageOf([&] { SelectOf(q).Assign(q); }),
            "Exception: TkrSqlTableExp not compatible with TkrSqlSELECT");
}

// A version-1 stream wrote 0 for "no TOP".
TEST(SqlQueryNodesTest, AFirstVersionStreamReadsTopZeroAsNoTop) {
  TQueryFixture f;
  // TOP 0 is the one count whose stored value changes its meaning between the versions, so the
  // same bytes can serve both loads below.
  TkrSqlSELECT& s = SelectOf(f.Query("SELECT TOP 0 * FROM t"));
  // The cast in the first check keeps a marker of 0x80 or more from comparing as negative where
  // char is signed. The second check stops the test if the version is not in byte 1, before that
  // byte is overwritten.
  std::string bytes = krSqlSaveTree(s);
  // Node marker, Integer version, then the class name and the fields.
  ASSERT_EQ(static_cast<uint8_t>(bytes[0]), kSqlPSMNodeMarker);
  ASSERT_EQ(bytes[1], 2);
  TkrSqlNodePtr current = krSqlLoadTree(bytes, f.statement.get());
  EXPECT_EQ(krSqlNodeAs<TkrSqlSELECT>(current.get())->TopCount(), 0);
  // Just the version byte changes. The first load, with version 2, read the stored 0 as a count of
  // 0; this one must turn the same 0 into -1, the value for no TOP.
  bytes[1] = 1;
  TkrSqlNodePtr first = krSqlLoadTree(bytes, f.statement.get());
  EXPECT_EQ(krSqlNodeAs<TkrSqlSELECT>(first.get())->TopCount(), -1);
}

TEST(SqlQueryNodesTest, DamagedQueryStreamsAreRefused) {
  TQueryFixture f;
  // The query mixes an alias, a USING join, a condition, a UNION ALL and an INTERSECT, so the
  // damage falls on the stored fields of many node classes and not just of a plain SELECT.
  sqltest::ExpectDamagedStreamsRefused(
      krSqlSaveTree(f.Query("SELECT a, b AS c FROM t JOIN u USING (k) WHERE a > 1 UNION ALL SELECT "
                            "x, y FROM v INTERSECT SELECT 1, 2 FROM w")),
      f.statement.get());
}

// The walk visits every node once; a query is entered only with the sub-queries.
TEST(SqlQueryNodesTest, TheWalkEntersQueriesOnlyWithSubqueries) {
  TQueryFixture f;
  TkrSqlTableExp& q = f.Query("SELECT a FROM t WHERE b > 1 UNION SELECT c FROM u");
  // Counts what a walk visits. Visit is static because the walk calls a plain function and hands
  // the counter back through an untyped pointer; the second user pointer is not needed and is
  // passed as null.
  struct TCount {
    int selects = 0, refs = 0, nodes = 0;
    static void Visit(void* self, TkrSqlNode* node, void*) {
      auto* c = static_cast<TCount*>(self);
      ++c->nodes;
      if (node->Is<TkrSqlSELECT>()) ++c->selects;
      if (node->Is<TkrSqlFieldRef>()) ++c->refs;
    }
  };
  TCount with, without;
  q.ForEachNode(&TCount::Visit, &with, nullptr, true);
  q.ForEachNode(&TCount::Visit, &without, nullptr, false);
  // The two SELECTs hold three column references: a, b and c. Without sub-queries neither SELECT
  // is entered, so both counts are 0, while the nodes above the SELECTs are still visited.
  EXPECT_EQ(with.selects, 2);
  EXPECT_EQ(with.refs, 3);
  EXPECT_EQ(without.selects, 0);
  EXPECT_EQ(without.refs, 0);
  EXPECT_GT(without.nodes, 0);
}

TEST(SqlQueryNodesTest, QuestionsOverTheTree) {
  TQueryFixture f;
  TkrSqlTableExp& q =
      f.Query("SELECT a FROM t, u x WHERE t.b > 1 UNION SELECT c FROM v JOIN w ON w.k = 1");
  // The search covers both sides of the UNION, including the tables of a join, and ignores case:
  // "W" finds the w of "v JOIN w".
  EXPECT_TRUE(q.ReferencesTable("t"));
  EXPECT_TRUE(q.ReferencesTable("W"));
  EXPECT_FALSE(q.ReferencesTable("z"));
  // A correlation name is local to its query.
  EXPECT_FALSE(q.ReferencesTable("x"));
  // The first column is found in a WHERE condition, the second in the ON condition of a join in
  // the other operand.
  EXPECT_TRUE(q.ReferencesColumn("t", "b"));
  EXPECT_TRUE(q.ReferencesColumn("w", "k"));
  EXPECT_FALSE(q.ReferencesColumn("t", "z"));
  // The target of INTO counts as a referenced table, though nothing is read from it.
  EXPECT_TRUE(f.Query("SELECT * INTO r FROM t").ReferencesTable("R"));
}

// Result column names of the selection items: AS names, default names made identifiers,
// repeats suffixed "_2", "_3", ... within 128 characters.
TEST(SqlQueryNodesTest, SelectionItemsNameTheirColumns) {
  TQueryFixture f;
  struct TCase {
    const char* selection;
    std::vector<std::string> names;
  } const cases[] = {
      {"1 + 2, 3 + 4, 5 + 6", {"EXPR", "EXPR_2", "EXPR_3"}},
      {"a, b AS a, c AS A", {"a", "a_2", "A_3"}},
      {"a AS b, b", {"b", "b_2"}},
      {"a AS \"x y\", a AS \"x y\"", {"x y", "x y_2"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.selection);
    // The columns are defined in selection order into one list, because a suffix depends on the
    // names already there. For "a, b AS a, c AS A" the third name repeats "a" without regard to
    // case, keeps its own spelling and becomes "A_3".
    TkrSqlSELECT& s = SelectOf(f.Query(std::string("SELECT ") + c.selection + " FROM t"));
    TkrColumnList columns;
    for (int i = 0; i < s.SelectionList()->Count(); ++i)
      s.SelectionList()->GetSelection(i)->DefineColumn(columns);
    ASSERT_EQ(columns.Count(), static_cast<int>(c.names.size()));
    for (int i = 0; i < columns.Count(); ++i) EXPECT_EQ(columns.GetItem(i)->GetName(), c.names[i]);
  }

  // A default name of 128 characters that repeats keeps 128 with the suffix; a longer one is
  // cut first; blanks at the ends become "_".
  const std::string long128(128, 'n');
  // The second name has 129 characters. Cut to 128 it equals the first one, so it is a repeat: 126
  // characters plus the two of "_2" make 128 again.
  TkrSqlSELECT& s = SelectOf(f.Query("SELECT " + long128 + ", " + long128 + "x, \" q \" FROM t"));
  TkrColumnList columns;
  for (int i = 0; i < 3; ++i) s.SelectionList()->GetSelection(i)->DefineColumn(columns);
  EXPECT_EQ(columns.GetItem(0)->GetName(), long128);
  EXPECT_EQ(columns.GetItem(1)->GetName(), std::string(126, 'n') + "_2");
  EXPECT_EQ(columns.GetItem(2)->GetName(), "_q_");
}

// One item object may stand in the list twice: the list frees it once (the sanitizer build
// finds a second free), and deleting a slot hands out an item only when no other slot has it.
TEST(SqlQueryNodesTest, ASelectionListFreesAnItemHeldTwiceOnce) {
  TQueryFixture f;
  TkrSqlSELECT& s = SelectOf(f.Query("SELECT a, b FROM t"));
  // The test works on a clone, so adding and deleting slots leaves the list inside the parsed
  // SELECT as it was.
  rtl::Owned<TkrSqlSelectionList> list =
      krSqlOwnedAs<TkrSqlSelectionList>(s.SelectionList()->Clone(&s));
  // This pointer does not own the item; the list does. After AddAgain the slots 0 and 2 hold the
  // same object.
  TkrSqlSelection* a = list->GetSelection(0);
  list->AddAgain(a);
  ASSERT_EQ(list->Count(), 3);
  EXPECT_EQ(Text(*list), " a,  b,  a");
  // Slot 0 still holds the item, so the call returns null and a stays valid for the second
  // AddAgain.
  EXPECT_EQ(list->Delete(2), nullptr);
  list->AddAgain(a);
  // No other slot has this item, so ownership passes to the caller. The list is left with one
  // object in two slots, which reset() below must free once, and b must remain readable after the
  // list is gone.
  rtl::Owned<TkrSqlSelection> b = list->Delete(1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Text(*b), " b");
  EXPECT_EQ(list->Count(), 2);
  list.reset();
  EXPECT_EQ(Text(*b), " b");
}

}  // namespace

// Nested parentheses around a query build as deep as the parser's marks allow; deeper texts
// are refused by the recognizer, never by the stack.
TEST(SqlQueryNodesTest, DeeplyNestedQueries) {
  // This test stands outside the unnamed namespace but still finds its helpers and the names it
  // brings in with using, since an unnamed namespace is open to the rest of its translation unit.
  TQueryFixture f;
  for (int depth : {1, 20, 60, 20000}) {
    SCOPED_TRACE(depth);
    const std::string text = std::string(size_t(depth), '(') + "SELECT a FROM t WHERE a IN (1)" +
                             std::string(size_t(depth), ')');
    // MessageOf returns "(no exception)" when nothing is thrown, so one call serves accepted and
    // refused depths alike. Depth 20 must parse and 60 must not; the exact limit between them is
    // not pinned down.
    const std::string message = MessageOf([&] { f.Query(text); });
    if (depth <= 20) {
      EXPECT_EQ(message, "(no exception)");
      sqltest::ExpectRoundTrips(
          f.Query(text), [&](const std::string& sql) -> TkrSqlTableExp& { return f.Query(sql); },
          f.statement.get());
    } else {
      EXPECT_EQ(message.rfind("Exception: Syntax error", 0), 0u) << message;
    }
  }
  // A chain of joins nests a table expression per join.
  std::string joins = "SELECT * FROM t0";
  // The loop runs from 1 to 99 and so adds 99 joins to t0. The numbers in the ON conditions make
  // the joins distinct.
  for (int i = 1; i < 100; ++i)
    joins += " JOIN t" + std::to_string(i) + " ON a = " + std::to_string(i);
  TkrSqlSELECT& s = SelectOf(f.Query(joins));
  int count = 0;
  // Walks from the last join down the left sides. The walk ends at t0, a plain table without a
  // table expression, after one step for each join.
  for (const TkrSqlTableRef* ref = s.FromList()->GetTableRef(0); ref && ref->TableExpression();
       ref = ref->TableExpression()->JoinedTable()->LeftTable())
    ++count;
  EXPECT_EQ(count, 99);
}
