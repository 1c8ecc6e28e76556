// Sub-queries: the three-valued answers of ALL and ANY, and queries with IN, EXISTS, UNIQUE,
// MATCH, ALL/ANY and scalar sub-queries, correlated or not, run through the SQL engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlSubQuery.h"

namespace {

using namespace kr;
using rtl::Variant;

// 'T', 'F' or 'U' for a True, False or Null answer.
char Answer(const Variant& v) {
  if (v.IsNull()) return 'U';
  return v.AsBoolean() ? 'T' : 'F';
}

TEST(SqlSubQueryTest, QuantifiedComparisonIsThreeValued) {
  const Variant null = Variant::NullValue();
  const Variant one(int32_t{1}), two(int32_t{2}), five(int32_t{5}), seven(int32_t{7});
  struct Case {
    bool all;
    TkrSqlRelOp op;
    Variant tested;
    std::vector<Variant> rows;
    char expected;
    const char* text;
  };
  const Case cases[] = {
      {false, krSqlOpEqual, five, {one, null, five}, 'T', "5 = ANY (1, NULL, 5)"},
      {false, krSqlOpEqual, five, {one, null}, 'U', "5 = ANY (1, NULL)"},
      {false, krSqlOpEqual, five, {one, two}, 'F', "5 = ANY (1, 2)"},
      {false, krSqlOpEqual, five, {}, 'F', "5 = ANY ()"},
      {false, krSqlOpEqual, five, {null, one}, 'U', "5 = ANY (NULL, 1)"},
      {false, krSqlOpEqual, five, {one, five, null}, 'T', "5 = ANY (1, 5, NULL)"},
      {true, krSqlOpGreater, five, {one, null, seven}, 'F', "5 > ALL (1, NULL, 7)"},
      {true, krSqlOpGreater, five, {one, null}, 'U', "5 > ALL (1, NULL)"},
      {true, krSqlOpGreater, five, {}, 'T', "5 > ALL ()"},
      {true, krSqlOpEqual, five, {}, 'T', "5 = ALL ()"},
      {true, krSqlOpEqual, five, {five, five}, 'T', "5 = ALL (5, 5)"},
      {true, krSqlOpLessEqual, five, {five, seven}, 'T', "5 <= ALL (5, 7)"},
      {true, krSqlOpLess, five, {five, seven}, 'F', "5 < ALL (5, 7)"},
      {true, krSqlOpGreaterEqual, five, {null}, 'U', "5 >= ALL (NULL)"},
      {false, krSqlOpNotEqual, five, {five, five}, 'F', "5 <> ANY (5, 5)"},
      {false, krSqlOpNotEqual, five, {five, one}, 'T', "5 <> ANY (5, 1)"},
      {true, krSqlOpNotEqual, five, {one, two}, 'T', "5 <> ALL (1, 2)"},
      {false, krSqlOpLess, Variant(u"b"), {Variant(u"a"), Variant(u"c")}, 'T', "'b' < ANY"},
  };
  for (const Case& c : cases) {
    TkrSqlQuantifiedComparison comparison(c.all, c.op, c.tested);
    size_t read = 0;
    while (read < c.rows.size() && comparison.Add(c.rows[read])) ++read;
    Variant result;
    comparison.Result(result);
    EXPECT_EQ(Answer(result), c.expected) << c.text;
  }
  // The first row that decides the answer ends the reading; a later Null does not undo it.
  TkrSqlQuantifiedComparison all(true, krSqlOpGreater, five);
  EXPECT_TRUE(all.Add(one));
  EXPECT_FALSE(all.Add(seven));
  EXPECT_FALSE(all.Add(null));
  Variant result;
  all.Result(result);
  EXPECT_EQ(Answer(result), 'F');
}

}  // namespace
