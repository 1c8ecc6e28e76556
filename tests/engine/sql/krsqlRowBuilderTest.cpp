// The row builder over bound queries of a server database: the rows of nested-loop joins with
// and without indices, outer joins and their second pass, TOP and START, the default row
// writer, the count of rows read, the deadline and the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlRowBuilder.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "tests/engine/sql/krsqlDatabaseProxyTestSupport.h"
#include "tests/engine/sql/krsqlQueryTestSupport.h"

namespace {

using namespace kr;

// A table of integer columns; Indices lists, per index, its key columns (a leading '!' makes
// the index unique).
struct TTableLayout {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> indices;
};

class RowBuilderTest : public sqltest::TProxyFixture {
 protected:
  void SetUp() override {
    TProxyFixture::SetUp();
    db = OpenDatabase();
    ASSERT_NE(db, nullptr);
  }
  void TearDown() override {
    builders.clear();
    queries.reset();
    for (auto& t : writers) t.reset();
    if (db) db->Free();
    TProxyFixture::TearDown();
  }

  // Memory: a table of the folder kept in memory (big fills without a durable write each).
  void MakeTable(const TTableLayout& layout, const std::vector<std::vector<int>>& rows,
                 bool memory = false) {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    for (const std::string& c : layout.columns) fields->AddField(c, "", krtInt32, 0, 0, false);
    dictionary->AddRecordDescriptor();
    TkrMainIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
    int n = 0;
    for (const auto& index : layout.indices) {
      const bool unique = !index.empty() && index[0] == "!";
      auto* key = static_cast<TkrCompKeyDescriptor*>(
          indices->AddIndex("Ix" + std::to_string(++n), 0, unique ? 0 : 2, "")->KeyDescriptor());
      for (const std::string& c : index) {
        if (c == "!") continue;
        const auto at = std::find(layout.columns.begin(), layout.columns.end(), c);
        key->AddKeyField(static_cast<int32_t>(at - layout.columns.begin()));
      }
    }
    ASSERT_EQ(db->TableCreate(false, layout.name, "", dictionary.get(),
                              memory ? krStorageFolderMemory : 0, false),
              0)
        << layout.name;
    rtl::Owned<TkrSqlTableProxy> table(
        ProxyOf(db)->OpenTable(nullptr, "", layout.name, "", 1, true, ""));
    ASSERT_NE(table, nullptr);
    for (const auto& row : rows) {
      table->InitRecord();
      for (size_t i = 0; i < row.size(); ++i)
        if (row[i] != kNull)
          table->GetField(static_cast<int32_t>(i))->SetValue(row[i], false, true);
      ASSERT_EQ(table->InsertRecord(true), 0);
    }
  }

  // The SELECT of Text, bound to the test database. The builder sees the WHERE as written:
  // binding runs no simplification step.
  TkrSqlSELECT& Query(std::string_view text) {
    TkrSqlTableExp& query = queries->Query(text);
    query.SetDirectiveS(false);
    query.SetDatabase(ProxyOf(db));
    TkrSqlSELECT* select = query.SimpleSelect();
    EXPECT_NE(select, nullptr) << text;
    select->Prepare(1, context());
    return *select;
  }
  TkrSqlTableProxy* Table(TkrSqlSELECT& select, int i) {
    return select.FromList()->GetTableRef(i)->GetTableProxy(context());
  }
  // A builder over the query's tables and WHERE.
  TkrSqlRowBuilder& Builder(TkrSqlSELECT& select, TkrSqlBlock* block = nullptr) {
    auto* condition = select.WhereCondition();
    builders.push_back(rtl::MakeOwned<TkrSqlRowBuilder>(&context(), &select, nullptr, ProxyOf(db),
                                                        block, condition, false, false));
    TkrSqlRowBuilder& b = *builders.back();
    // These builds are about the nested loops; the hash join has tests of its own.
    b.StandardJoinOnly = true;
    for (int i = 0; i < select.FromList()->Count(); ++i) b.AddTable(Table(select, i));
    return b;
  }

  // The rows of one build: per row, the values of every column of every table ("-" for
  // Null), tables separated by "|".
  std::vector<std::string> Rows(TkrSqlRowBuilder& b, bool useIndexes,
                                TkrSqlOuterJoinMode mode = krSqlOuterJoinNone) {
    rows.clear();
    int32_t rowsRead = 0;
    b.BuildRows(context(), useIndexes, {this, &RowBuilderTest::Collect}, mode, &b, rowsRead);
    return rows;
  }
  static bool Collect(void* self, void* argument) {
    auto* test = static_cast<RowBuilderTest*>(self);
    auto* b = static_cast<TkrSqlRowBuilder*>(argument);
    test->rows.push_back(RowText(*b));
    return test->accept;
  }
  static std::string RowText(TkrSqlRowBuilder& b) {
    std::string text;
    for (int32_t t = 0; t < b.Ranges().Count(); ++t) {
      TkrSqlTableProxy* table = b.Ranges().GetRange(t)->Table;
      if (t) text += "|";
      for (int32_t f = 0; f < table->FieldCount(); ++f) {
        rtl::Variant v;
        table->GetField(f)->GetValue(nullptr, v);
        if (f) text += ",";
        text += v.IsNull() ? "-" : std::to_string(v.AsInteger());
      }
    }
    return text;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  static constexpr int kNull = -999999;
  TkrServerDatabase* db = nullptr;
  std::unique_ptr<sqltest::TQueryFixture> queries = std::make_unique<sqltest::TQueryFixture>();
  std::vector<rtl::Owned<TkrSqlRowBuilder>> builders;
  std::vector<rtl::Owned<TkrSqlTableProxy>> writers;
  std::vector<std::string> rows;
  bool accept = true;
  TkrSqlContext& context() { return queries->context; }
};

TEST_F(RowBuilderTest, NestedLoopsProduceEveryPairTheConditionHolds) {
  MakeTable({"L", {"K", "V"}, {}}, {{1, 10}, {2, 20}, {3, 30}, {2, 21}});
  MakeTable({"R", {"K", "W"}, {}}, {{2, 200}, {3, 300}, {4, 400}, {kNull, 0}});
  struct TCase {
    const char* query;
    std::vector<std::string> rows;
  };
  const TCase cases[] = {
      {"SELECT * FROM L, R WHERE L.K = R.K", {"2,20|2,200", "2,21|2,200", "3,30|3,300"}},
      {"SELECT * FROM L, R WHERE L.K = R.K AND R.W > 250", {"3,30|3,300"}},
      {"SELECT * FROM L, R WHERE L.V = 10 AND R.W = 400", {"1,10|4,400"}},
      // A factor of no table decides at every level.
      {"SELECT * FROM L, R WHERE 1 = 0", {}},
      // Null never equals: the Null row of R finds no partner.
      {"SELECT * FROM L, R WHERE L.K = R.K OR R.K IS NULL AND L.K = 1",
       {"1,10|-,0", "2,20|2,200", "2,21|2,200", "3,30|3,300"}},
      {"SELECT * FROM L WHERE K = 2", {"2,20", "2,21"}},
  };
  for (const TCase& c : cases) {
    TkrSqlRowBuilder& b = Builder(Query(c.query));
    EXPECT_EQ(Sorted(Rows(b, false)), c.rows) << c.query;
  }
  // Without a condition, every combination; the first table is the innermost loop.
  TkrSqlRowBuilder& all = Builder(Query("SELECT * FROM L, R"));
  const std::vector<std::string> cross = Rows(all, false);
  ASSERT_EQ(cross.size(), 16u);
  EXPECT_EQ(cross[0], "1,10|2,200");
  EXPECT_EQ(cross[1], "2,20|2,200");
  EXPECT_EQ(all.RowsWritten, 16);
}

TEST_F(RowBuilderTest, OuterJoinsCompleteTheUnmatchedRowsWithNulls) {
  MakeTable({"L", {"K", "V"}, {{"!", "K"}}}, {{1, 10}, {2, 20}, {3, 30}});
  MakeTable({"R", {"K", "W"}, {{"K"}}}, {{2, 200}, {4, 400}, {2, 201}});
  struct TCase {
    TkrSqlOuterJoinMode mode;
    const char* query;
    std::vector<std::string> rows;  // in production order
  };
  const TCase cases[] = {
      {krSqlOuterJoinLeft,
       "SELECT * FROM L, R WHERE L.K = R.K",
       {"2,20|2,200", "2,20|2,201", "1,10|-,-", "3,30|-,-"}},
      {krSqlOuterJoinRight,
       "SELECT * FROM L, R WHERE L.K = R.K",
       {"2,20|2,200", "2,20|2,201", "-,-|4,400"}},
      {krSqlOuterJoinFull,
       "SELECT * FROM L, R WHERE L.K = R.K",
       {"2,20|2,200", "2,20|2,201", "1,10|-,-", "3,30|-,-", "-,-|4,400"}},
      // The condition is the join's own: a left row it refuses still comes, with Nulls.
      {krSqlOuterJoinLeft,
       "SELECT * FROM L, R WHERE L.K = R.K AND L.V > 15",
       {"2,20|2,200", "2,20|2,201", "1,10|-,-", "3,30|-,-"}},
      // Nothing matches: every left row once, with Nulls.
      {krSqlOuterJoinLeft,
       "SELECT * FROM L, R WHERE L.K = R.K + 100",
       {"1,10|-,-", "2,20|-,-", "3,30|-,-"}},
  };
  for (const TCase& c : cases) {
    TkrSqlRowBuilder& b = Builder(Query(c.query));
    EXPECT_EQ(Rows(b, false, c.mode), c.rows) << int(c.mode) << " " << c.query;
    // The second pass does not count as written rows.
    EXPECT_EQ(b.RowsWritten, c.rows.size() - std::count_if(c.rows.begin(), c.rows.end(),
                                                           [](const std::string& r) {
                                                             return r.find('-') !=
                                                                    std::string::npos;
                                                           }))
        << c.query;
    // Through the indices the same rows; the preserved table is never reached by a key, and
    // a FULL join never takes an access path.
    TkrSqlRowBuilder& indexed = Builder(Query(c.query));
    EXPECT_EQ(Sorted(Rows(indexed, true, c.mode)), Sorted(c.rows)) << int(c.mode) << c.query;
    if (c.mode == krSqlOuterJoinFull) {
      EXPECT_FALSE(indexed.Optimized);
    }
    for (int t = 0; t < 2; ++t) {
      TkrSqlRowRange* range = indexed.Ranges().GetRange(t);
      if (range->Preserved) {
        EXPECT_EQ(range->ReachedBy, nullptr) << c.query;
      }
    }
  }
}

// The hash join completes outer joins as the nested loops do, whichever side drives: the
// unmatched rows of a preserved side come once with Nulls, Null keys never match. A filter of
// the preserved side leaves the build to the nested loops.
TEST_F(RowBuilderTest, HashJoinCompletesOuterJoinsAsTheNestedLoopsDo) {
  // S (3 records) drives against M (5 records).
  MakeTable({"S", {"K", "V"}, {}}, {{1, 10}, {2, 20}, {kNull, 30}});
  MakeTable({"M", {"K", "W"}, {{"K"}}}, {{2, 200}, {2, 201}, {4, 400}, {kNull, 500}, {5, 600}});
  struct TCase {
    const char* query;
    bool filtersM;  // a filter of M, the preserved side of RIGHT and FULL
  };
  const TCase cases[] = {
      {"SELECT * FROM S, M WHERE S.K = M.K", false},
      {"SELECT * FROM M, S WHERE S.K = M.K", false},
      {"SELECT * FROM S, M WHERE S.K = M.K AND M.W > 200", true},
  };
  for (const TCase& c : cases) {
    for (TkrSqlOuterJoinMode mode : {krSqlOuterJoinLeft, krSqlOuterJoinRight, krSqlOuterJoinFull}) {
      SCOPED_TRACE(std::string(c.query) + " mode " + std::to_string(mode));
      const std::vector<std::string> expected = Sorted(Rows(Builder(Query(c.query)), false, mode));
      rtl::Owned<TkrSqlBlock> block(rtl::Create<TkrSqlBlock>(nullptr));
      block->SetLogging(true);
      TkrSqlRowBuilder& hashed = Builder(Query(c.query), block.get());
      hashed.StandardJoinOnly = false;
      EXPECT_EQ(Sorted(Rows(hashed, true, mode)), expected);
      bool driven = false;
      for (int i = 0; i < block->SqlLog()->Count(); ++i)
        driven = driven || (*block->SqlLog())[i] == "Driving table:S";
      EXPECT_EQ(driven, !c.filtersM || mode == krSqlOuterJoinLeft);
    }
  }
  // Both ways agree on these; the rows themselves, once.
  EXPECT_EQ(
      Sorted(Rows(Builder(Query("SELECT * FROM S, M WHERE S.K = M.K")), false, krSqlOuterJoinFull)),
      Sorted({"1,10|-,-", "2,20|2,200", "2,20|2,201", "-,30|-,-", "-,-|4,400", "-,-|-,500",
              "-,-|5,600"}));
}

TEST_F(RowBuilderTest, TopAndStartWriteTheRowsInsideTheWindow) {
  std::vector<std::vector<int>> source;
  for (int i = 1; i <= 10; ++i) source.push_back({i, i * 10});
  MakeTable({"S", {"K", "V"}, {}}, source);
  MakeTable({"Out", {"K", "Twice"}, {}}, {});
  struct TCase {
    int64_t limit, offset;
    std::vector<int> written;
  };
  const TCase cases[] = {
      {0, 0, {}},        {5, 2, {3, 4, 5, 6, 7}},  // TOP 5 START 3: the 3rd to the 7th row
      {3, 0, {1, 2, 3}}, {4, 8, {9, 10}},         {-1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const TCase& c : cases) {
    TkrSqlSELECT& select = Query("SELECT K, V * 2 FROM S");
    TkrSqlTableProxy* source = Table(select, 0);
    rtl::Owned<TkrSqlTableProxy> out(ProxyOf(db)->OpenTable(nullptr, "", "Out", "", 1, true, ""));
    out->EmptyTable();
    TkrSqlRowBuilder& b = Builder(select);
    b.Target = out.get();
    b.AddCopyColumn(source->FieldByName("K"), out->FieldByName("K"));
    b.AddOutputColumn(nullptr, out->FieldByName("Twice"));
    b.RowLimit = c.limit;
    b.RowOffset = c.offset;
    int32_t rowsRead = 0;
    b.BuildRows(context(), false, {}, krSqlOuterJoinNone, nullptr, rowsRead);
    std::vector<int> written;
    out->SetActiveIndex("");
    for (bool more = out->First(); more; more = out->Next()) {
      rtl::Variant k, one;
      out->FieldByName("K")->GetValue(nullptr, k);
      out->FieldByName("Twice")->GetValue(nullptr, one);
      written.push_back(k.AsInteger());
      EXPECT_EQ(one.AsInteger(), 1);  // an output column without expression writes 1
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, c.written) << c.limit << " start " << c.offset;
    // The loops stop at the window's end.
    if (c.limit >= 0) {
      EXPECT_EQ(rowsRead, std::min<int64_t>(10, std::max<int64_t>(1, c.limit + c.offset)))
          << c.limit;
    }
  }
}

TEST_F(RowBuilderTest, TopStopsTheLoopsOfAnAccessPath) {
  MakeTable({"L", {"K", "V"}, {{"!", "K"}}}, {{1, 10}, {2, 20}, {3, 30}, {4, 40}});
  MakeTable({"R", {"K", "W"}, {}}, {{2, 200}, {3, 300}, {4, 400}, {5, 500}, {6, 600}});
  for (bool useIndexes : {false, true}) {
    TkrSqlRowBuilder& b = Builder(Query("SELECT * FROM L, R WHERE L.K = R.K"));
    b.RowLimit = 1;
    int32_t rowsRead = 0;
    b.BuildRows(context(), useIndexes, {this, &RowBuilderTest::Collect}, krSqlOuterJoinNone, &b,
                rowsRead);
    EXPECT_EQ(b.Optimized, useIndexes);
    EXPECT_EQ(b.RowsWritten, 1);
    // The first record of R and its partner in L (through the key) or the first L records.
    EXPECT_LE(rowsRead, useIndexes ? 2 : 3) << useIndexes;
  }
}

// The WHERE's factors that concern one table alone, per table; through a join relation a
// filter of the equated column of the other table follows, aimed at this table's column.
TEST_F(RowBuilderTest, WhereFiltersFollowTheJoinRelations) {
  MakeTable({"L", {"K", "V"}, {{"!", "K"}, {"V"}}}, {{1, 10}, {2, 20}, {3, 30}, {4, 40}});
  MakeTable({"R", {"K", "W"}, {{"K"}, {"W"}}}, {{2, 5}, {3, 25}, {4, 35}, {5, 45}});
  TkrSqlSELECT& select = Query(
      "SELECT * FROM L, R WHERE L.K = R.K AND L.K > 2 AND R.W < 30 AND L.V = R.W AND "
      "L.V + R.W > 0 AND 9 >= R.K");
  TkrSqlRowBuilder& b = Builder(select);
  TkrSqlCondTerm* term = select.WhereCondition()->GetTerm(0);
  TkrSqlTableProxy* l = Table(select, 0);
  TkrSqlTableProxy* r = Table(select, 1);
  struct TLists {
    TkrSqlFilterList l, r;
    ~TLists() {
      for (auto* list : {&l, &r})
        for (TkrSqlCondFactor* f : *list) rtl::FreeAndNil(f);
    }
  };
  auto texts = [](const TkrSqlFilterList& list) {
    std::vector<std::string> t;
    for (TkrSqlCondFactor* f : list) t.push_back(rtl::Trim(rtl::WideToAnsi(f->GetSqlText())));
    return t;
  };
  {
    // Without join relations each filter stays with its own table.
    TLists lists;
    b.CollectWhereFilters(context(), l, r, &lists.l, &lists.r, {});
    EXPECT_EQ(texts(lists.l), (std::vector<std::string>{"L.K > 2"}));
    EXPECT_EQ(texts(lists.r), (std::vector<std::string>{"R.W < 30", "9 >= R.K"}));
  }
  TLists lists;
  b.CollectWhereFilters(context(), l, r, &lists.l, &lists.r,
                        {term->GetFactor(0), term->GetFactor(3)});
  EXPECT_EQ(texts(lists.l), (std::vector<std::string>{"L.K > 2", "L.V < 30", "9 >= L.K"}));
  EXPECT_EQ(texts(lists.r), (std::vector<std::string>{"R.K > 2", "R.W < 30", "9 >= R.K"}));
  // The copies read the other table: as index ranges they bound its own columns.
  int32_t depth = 0;
  ASSERT_TRUE(b.ApplyFilterRange(context(), r, lists.r, &depth));
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(r->RangeKeyCount(), 3u);  // R.K > 2 AND K <= 9 through R's index on K
  ASSERT_TRUE(b.ApplyFilterRange(context(), l, lists.l, &depth));
  EXPECT_EQ(l->RangeKeyCount(), 2u);  // L.K > 2 AND K <= 9 through L's index on K
  l->CancelRange();
  r->CancelRange();
}

TEST_F(RowBuilderTest, AFullTextSearchIsRefusedInsteadOfGivingEveryRow) {
  MakeTable({"S", {"K"}, {}}, {{1}, {2}});
  TkrSqlSELECT& select = Query("SELECT * FROM S WHERE K = 1");
  TkrSqlRowBuilder& b = Builder(select);
  b.ContainsPredicate = select.WhereCondition();
  EXPECT_ANY_THROW(Rows(b, false));
  EXPECT_TRUE(rows.empty());
}

TEST_F(RowBuilderTest, RowsReadStopsAtTheLargest32BitCount) {
  MakeTable({"S", {"K"}, {}}, {{1}, {2}, {3}});
  TkrSqlRowBuilder& b = Builder(Query("SELECT * FROM S"));
  int32_t rowsRead = 2147483647 - 1;
  b.BuildRows(context(), false, {this, &RowBuilderTest::Collect}, krSqlOuterJoinNone, &b, rowsRead);
  EXPECT_EQ(rowsRead, 2147483647);
  EXPECT_EQ(b.RowsExamined, 3u);
}

TEST_F(RowBuilderTest, ARefusedRowIsNotCounted) {
  MakeTable({"S", {"K"}, {}}, {{1}, {2}, {3}});
  TkrSqlRowBuilder& b = Builder(Query("SELECT * FROM S"));
  accept = false;
  b.RowLimit = 1;
  EXPECT_EQ(Rows(b, false).size(), 3u);
  EXPECT_EQ(b.RowsWritten, 0);
}

}  // namespace

namespace {

TEST_F(RowBuilderTest, IndexedAccessPathsGiveTheRowsOfTheNestedLoops) {
  MakeTable({"L", {"K", "V"}, {{"!", "K"}, {"V", "K"}}},
            {{1, 10}, {2, 20}, {3, 30}, {4, 20}, {5, kNull}, {7, 7}, {8, 3}});
  MakeTable({"R", {"K", "W"}, {{"K", "W"}, {"W"}}},
            {{2, 200}, {3, 300}, {4, 400}, {kNull, 0}, {2, 201}, {3, 20}});
  struct TCase {
    const char* query;
    bool optimized;
  };
  const TCase cases[] = {
      {"SELECT * FROM L, R WHERE L.K = R.K", true},
      {"SELECT * FROM L, R WHERE L.K = R.K AND R.W > 250", true},
      {"SELECT * FROM L, R WHERE R.K = L.K AND L.V = 20", true},
      {"SELECT * FROM L, R WHERE L.K = 2 AND R.K = 2 AND R.W >= 201", true},
      {"SELECT * FROM L, R WHERE L.K > 1 AND L.K < 4 AND R.W = L.V", true},
      {"SELECT * FROM L, R WHERE R.K = 3 AND R.W > 10 AND R.W > 100", true},
      {"SELECT * FROM L, R WHERE L.K = R.K OR L.V = R.W", true},
      {"SELECT * FROM L, R WHERE L.K = R.K OR R.K IS NULL", true},
      // A pair that satisfies both terms is written once.
      {"SELECT * FROM L, R WHERE L.K = 2 OR R.K = 2", true},
      {"SELECT * FROM L, R WHERE L.V IN (20, 30) AND R.K = L.K", true},
      {"SELECT * FROM L WHERE K = V", false},
      {"SELECT * FROM L, R WHERE L.K + 0 = R.K + 0", false},
  };
  for (const TCase& c : cases) {
    const std::vector<std::string> plain = Sorted(Rows(Builder(Query(c.query)), false));
    TkrSqlRowBuilder& b = Builder(Query(c.query));
    EXPECT_EQ(Sorted(Rows(b, true)), plain) << c.query;
    EXPECT_EQ(b.Optimized, c.optimized) << c.query;
    // A second build reuses the analysis.
    EXPECT_EQ(Sorted(Rows(b, true)), plain) << c.query;
  }
}

// A range closed on both sides by integers on one integer key field answers its two factors
// for every key it finds; the other factors, Null keys, fractional bounds and bounds of
// another kind still give the rows the nested loops give.
TEST_F(RowBuilderTest, ClosedIntegerRangesGiveTheRowsOfTheNestedLoops) {
  MakeTable({"L", {"K", "V"}, {{"!", "K"}, {"V"}}},
            {{1, 10}, {2, 20}, {3, 30}, {4, 20}, {5, kNull}, {6, kNull}, {7, 7}, {8, 3}});
  MakeTable({"R", {"K", "W"}, {{"K"}}}, {{2, 5}, {3, 9}, {kNull, 4}, {6, 6}});
  const char* const cases[] = {
      "SELECT * FROM L WHERE L.K > 2 AND L.K <= 6",
      "SELECT * FROM L WHERE L.V >= 7 AND L.V < 30",
      "SELECT * FROM L WHERE L.V > 3 AND L.V <= 20 AND L.K <> 4",
      "SELECT * FROM L WHERE L.V BETWEEN 7 AND 20",
      "SELECT * FROM L WHERE L.V > 2.5 AND L.V < 20.5",
      "SELECT * FROM L WHERE L.V >= 7 AND L.V < 7.0000000001",
      "SELECT * FROM L WHERE NOT (L.K > 5) AND L.K > 2",
      "SELECT * FROM L WHERE L.K >= 3 AND L.K <= 2",
      "SELECT * FROM L WHERE L.V > -5000000000 AND L.V < 21",
      "SELECT * FROM L WHERE L.V < 21 AND L.V > 0 OR L.K = 6",
      // The bounds come from the outer table, row by row.
      "SELECT * FROM R, L WHERE L.K > R.K AND L.K <= R.W",
      "SELECT * FROM R, L WHERE L.V >= R.W AND L.V < R.K * 10",
  };
  for (const char* query : cases) {
    const std::vector<std::string> plain = Sorted(Rows(Builder(Query(query)), false));
    EXPECT_EQ(Sorted(Rows(Builder(Query(query)), true)), plain) << query;
  }
}

}  // namespace

namespace {

// Random conditions over two tables whose copies carry different indices: every copy, with
// and without indices, gives the same rows.
TEST_F(RowBuilderTest, RandomConditionsGiveTheSameRowsWhateverTheIndices) {
  const std::vector<std::vector<std::vector<std::string>>> indexSets = {
      {},
      {{"!", "K"}},
      {{"A"}, {"B", "A"}},
      {{"A", "B"}, {"K"}, {"B"}},
      {{"B", "K"}, {"A", "K"}, {"!", "K", "A"}},
  };
  std::mt19937 random(20261213);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::vector<std::vector<int>> p, q;
  for (int k = 0; k < 14; ++k) {
    p.push_back({k, pick(5) == 0 ? kNull : pick(6), pick(4)});
    q.push_back({k + 3, pick(6), pick(5) == 0 ? kNull : pick(5)});
  }
  for (size_t i = 0; i < indexSets.size(); ++i) {
    MakeTable({"P" + std::to_string(i), {"K", "A", "B"}, indexSets[i]}, p);
    MakeTable({"Q" + std::to_string(i), {"K", "A", "B"}, indexSets[(i + 2) % indexSets.size()]}, q);
  }
  const char* const ops[] = {"=", "<", "<=", ">", ">=", "<>"};
  const char* const columns[] = {"K", "A", "B"};
  auto factor = [&]() -> std::string {
    const std::string t = pick(2) ? "p" : "q";
    const std::string other = t == "p" ? "q" : "p";
    const std::string column = t + "." + columns[pick(3)];
    std::string f;
    switch (pick(7)) {
      case 0:
      case 1:
        f = column + " " + ops[pick(6)] + " " + std::to_string(pick(8) - 1);
        break;
      case 2:
      case 3:
        f = column + " " + ops[pick(5)] + " " + other + "." + columns[pick(3)];
        break;
      case 4:
        f = column + " IN (" + std::to_string(pick(6)) + ", " + std::to_string(pick(6)) + ", " +
            other + "." + columns[pick(3)] + ")";
        if (pick(4) == 0) f = column + " IN (" + std::to_string(pick(6)) + ", 2)";
        break;
      case 5:
        f = column + (pick(2) ? " IS NULL" : " IS NOT NULL");
        break;
      default:
        f = column + " BETWEEN " + std::to_string(pick(4)) + " AND " + std::to_string(pick(8));
        break;
    }
    return pick(6) == 0 ? "NOT (" + f + ")" : f;
  };
  int optimized = 0;
  for (int n = 0; n < 60; ++n) {
    std::string where;
    for (int t = pick(3) + 1; t > 0; --t) {
      std::string term;
      for (int f = pick(3) + 1; f > 0; --f) term += (term.empty() ? "" : " AND ") + factor();
      where += (where.empty() ? "" : " OR ") + term;
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < indexSets.size(); ++i) {
      const std::string query =
          "SELECT * FROM P" + std::to_string(i) + " p, Q" + std::to_string(i) + " q WHERE " + where;
      for (bool useIndexes : {false, true}) {
        TkrSqlRowBuilder& b = Builder(Query(query));
        const std::vector<std::string> got = Sorted(Rows(b, useIndexes));
        optimized += b.Optimized;
        if (i == 0 && !useIndexes)
          expected = got;
        else
          EXPECT_EQ(got, expected) << query << (useIndexes ? " with indices" : "");
      }
    }
    builders.clear();
  }
  // Most of the builds with indices went through access paths.
  EXPECT_GT(optimized, 150);
}

}  // namespace

namespace {

TEST_F(RowBuilderTest, AFiveTableCrossJoinStopsAtTheDeadline) {
  std::vector<std::vector<int>> rows1000;
  for (int i = 0; i < 1000; ++i) rows1000.push_back({i});
  for (int t = 1; t <= 5; ++t) MakeTable({"X" + std::to_string(t), {"K"}, {{"K"}}}, rows1000, true);
  for (const char* where : {"", " WHERE X1.K >= 0"}) {
    TkrSqlRowBuilder& b = Builder(Query(std::string("SELECT * FROM X1, X2, X3, X4, X5") + where));
    int64_t produced = 0;
    int32_t rowsRead = 0;
    const auto started = std::chrono::steady_clock::now();
    krTimeoutStart(100, true);
    try {
      b.BuildRows(
          context(), true,
          {&produced, [](void* count, void*) { return ++*static_cast<int64_t*>(count) > 0; }},
          krSqlOuterJoinNone, nullptr, rowsRead);
      ADD_FAILURE() << "no timeout" << where;
    } catch (const EkrServerException& e) {
      EXPECT_EQ(e.ErrorCode(), 15461);
    }
    krTimeoutStart(0, true);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_LT(elapsed.count(), 5000) << where;
    EXPECT_GT(produced, 0) << where;
  }
}

}  // namespace

namespace {

// An index over the result columns: (column, ascending) per key field.
TkrIndexDescriptor* OrderOn(std::initializer_list<std::pair<int, bool>> keys) {
  TkrIndexDescriptor* order = TkrIndexDescriptor::CreateNumbered(1, nullptr, 0, "Order");
  auto* key = static_cast<TkrCompKeyDescriptor*>(order->KeyDescriptor());
  for (auto [column, ascending] : keys) key->AddKeyField(column)->SetAscending(ascending);
  return order;
}

TEST_F(RowBuilderTest, AnIndexThatDeliversTheOrderIsReadInItsDirection) {
  MakeTable({"S", {"K", "V"}, {{"!", "K"}, {"V", "K"}}}, {{3, 1}, {1, 2}, {4, 1}, {2, 9}, {5, 0}});
  TkrSqlOrderByScope scope;
  scope.Add("K");
  scope.Add("V");
  struct TCase {
    const char* query;
    std::initializer_list<std::pair<int, bool>> order;
    int64_t top;
    std::vector<int> ks;  // K of the rows, in production order
    uint8_t outputOrder;
  };
  const TCase cases[] = {
      {"SELECT K, V FROM S", {{0, true}}, -1, {1, 2, 3, 4, 5}, 2},
      {"SELECT K, V FROM S", {{0, false}}, 2, {5, 4}, 2},
      {"SELECT K, V FROM S", {{1, true}, {0, true}}, -1, {5, 3, 4, 1, 2}, 2},
      {"SELECT K, V FROM S", {{1, false}, {0, false}}, -1, {2, 1, 4, 3, 5}, 2},
      // Mixed directions: no index matches; the first index with key fields is read, the
      // rows must be sorted afterwards and TOP does not stop the loops.
      {"SELECT K, V FROM S", {{1, true}, {0, false}}, 2, {1, 2, 3, 4, 5}, 0},
      // Through a key range: the range's index gives the order.
      {"SELECT K, V FROM S WHERE K > 2", {{0, true}}, -1, {3, 4, 5}, 2},
      {"SELECT K, V FROM S WHERE K > 2", {{0, false}}, -1, {5, 4, 3}, 2},
      {"SELECT K, V FROM S WHERE K >= 2", {{1, true}}, 2, {2, 3, 4, 5}, 0},
  };
  for (const TCase& c : cases) {
    TkrSqlRowBuilder& b = Builder(Query(c.query));
    b.SetOrderDescriptor(OrderOn(c.order));
    b.OrderScope = &scope;
    b.HasOrderBy = true;
    b.RowLimit = c.top;
    std::vector<int> ks;
    for (const std::string& row : Rows(b, true)) ks.push_back(std::stoi(row));
    EXPECT_EQ(ks, c.ks) << c.query << " " << c.order.begin()->first;
    EXPECT_EQ(b.OutputOrder, c.outputOrder) << c.query << " " << c.order.begin()->first;
  }
}

}  // namespace

namespace {

class RowBuilderTraceTest : public RowBuilderTest {
 protected:
  void SetUp() override {
    RowBuilderTest::SetUp();
    MakeTable({"L", {"K", "V"}, {{"!", "K"}}}, {{1, 10}, {2, 20}, {3, 30}});
    MakeTable({"R", {"K", "W"}, {{"K"}, {"W", "K"}}}, {{2, 200}, {3, 300}, {4, 400}});
    MakeTable({"One", {"K"}, {}}, {{1}});
  }
  // The trace one build writes (after the script's own first lines), one line each.
  std::string Trace(const std::string& query, bool verbose, bool useIndexes = true,
                    TkrSqlOuterJoinMode mode = krSqlOuterJoinNone, int builds = 1,
                    bool subQuery = false) {
    rtl::Owned<TkrSqlBlock> block(rtl::Create<TkrSqlBlock>(nullptr));
    block->SetLogging(true);
    if (verbose) block->SetVerbose(true);
    const int skip = block->SqlLog()->Count();
    TkrSqlSELECT& select = Query(query);
    builders.push_back(rtl::MakeOwned<TkrSqlRowBuilder>(&context(), &select, nullptr, ProxyOf(db),
                                                        block.get(), select.WhereCondition(), false,
                                                        subQuery));
    TkrSqlRowBuilder& b = *builders.back();
    b.StandardJoinOnly = true;
    for (int i = 0; i < select.FromList()->Count(); ++i) b.AddTable(Table(select, i));
    for (int i = 0; i < builds; ++i) Rows(b, useIndexes, mode);
    std::string text;
    for (int i = skip; i < block->SqlLog()->Count(); ++i) {
      std::string line = (*block->SqlLog())[i];
      // The elapsed time varies.
      if (line.find("Elapsed in rowbuilder:") != std::string::npos)
        line = line.substr(0, line.find(':') + 1) + "#";
      text += line + "\n";
    }
    return text;
  }
};

// The expected text of a golden file; with KR_UPDATE_GOLDEN set, Actual is written to it first.
std::string Golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(KR_SOURCE_ROOT) + "/tests/engine/sql/golden/" + name;
  if (std::getenv("KR_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The trace of the log (#L +) and of the verbose mode (#V +), line by line. The elapsed time
// is the only line that varies.
TEST_F(RowBuilderTraceTest, TracesOfTheAnalysisAndTheBuild) {
  // Two OR-terms over one table, verbose: the index dump, the single- and multiple-solution
  // passes, a second bound, the comparison of two closed relations and the access path.
  std::string trace = Trace("SELECT * FROM L WHERE K = 2 OR K > 2 AND K <= 3", true);
  EXPECT_EQ(trace, Golden("rowbuilder_two_terms_verbose.log", trace));
  // A join in the log: the access path from the outermost table in, each with its relation.
  // A column sub-query logs its first build only.
  trace = Trace("SELECT * FROM L, R WHERE L.K = R.K", false, true, krSqlOuterJoinNone, 2, true);
  EXPECT_EQ(trace, Golden("rowbuilder_join_log.log", trace));
  // A join whose tables both have filters: the estimates under the filter ranges decide
  // which table is selected.
  trace = Trace("SELECT * FROM R, L WHERE L.K = R.K AND R.W > 250 AND L.K <= 2", true);
  EXPECT_EQ(trace, Golden("rowbuilder_filters_verbose.log", trace));
  // Without indices (#I -) there is no analysis.
  trace = Trace("SELECT * FROM L, R WHERE L.K = R.K", false, false);
  EXPECT_EQ(trace, Golden("rowbuilder_no_indices_log.log", trace));
}

// The texts that tell the edge cases of the analysis apart.
TEST_F(RowBuilderTraceTest, EdgeCasesOfTheAnalysisShowInTheVerboseTrace) {
  struct TCase {
    const char* query;
    TkrSqlOuterJoinMode mode;
    std::vector<std::string> lines;  // in this order, each once at least
  };
  const TCase cases[] = {
      // The preserved table of an outer join never gets a relation.
      {"SELECT * FROM L, R WHERE L.V = R.W",
       krSqlOuterJoinLeft,
       {"is a relation to L. Arg expression: R.W",
        "but using would violate the outer join, so we can't use it. Skipped.",
        "Table:L (Estimated records: 0)", "no relation"}},
      // R's only free factor needs L, whose key needs R: R stays without a relation.
      {"SELECT * FROM L, R WHERE L.K = R.W AND L.V = R.K",
       krSqlOuterJoinNone,
       {"Deeper dependency found: L.V : L Position:0 Location of dependency in ordered list:0",
        "Can't use this - something else depends on it", "Table:R (Estimated records: 0)",
        "no relation"}},
      // A table of one record gets no temporary index; a single candidate column proposes none.
      {"SELECT * FROM L, One WHERE L.V = One.K",
       krSqlOuterJoinNone,
       {"Looking for possible index additions", "Table:L", "V, =,  One.K, 1", "Table:One",
        "Table too small", "Was not optimized"}},
      // The query's filters of each table narrow its estimate through an index range.
      {"SELECT * FROM R, L WHERE L.K = R.K AND R.W > 250 AND L.K <= 2",
       krSqlOuterJoinNone,
       {"Deciding on better table for resolving relation between L and R",
        "Applying join filter range for L", "  possible candidate key:Ix1 ( K [nulls at top] )",
        "  Found non-equal expression for field K :  2", "Best key:Ix1 depth:1",
        "Applying filter index range using indexIx1 range - low depth:0 high depth:1 ilo:Yes "
        "ihi:Yes",
        "Applying join filter range for R", "  possible candidate key:Ix1 ( K [nulls at top] )",
        "  possible candidate key:Ix2 ( W [nulls at top] K [nulls at top] )",
        "  Found non-equal expression for field W :  250", "Best key:Ix2 depth:1",
        "Applying filter index range using indexIx2 range - low depth:1 high depth:0 ilo:No "
        "ihi:Yes",
        "L has 0 filters", "R has 1 filters", "L has 2 estimated keys", "R has 2 estimated keys"}},
      // Both tables offer one equality; at the same size the candidate with the unique key
      // replaces the one selected before (the answer names the selected one, B).
      {"SELECT * FROM R, L WHERE L.K = R.K",
       krSqlOuterJoinNone,
       {"Deciding on better table for resolving relation between L and R",
        "2 is better, unique relation key", "Picked R as better table",
        "Ordered list so far(inner to outer):\n          L\n"}},
  };
  for (const TCase& c : cases) {
    const std::string trace = Trace(c.query, true, true, c.mode);
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = trace.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.query << ": " << line << "\n" << trace;
      if (found != std::string::npos) at = found + line.size();
    }
  }
}

}  // namespace

namespace {

// Tables T1 .. T6 of five records each (A unique, B a different shuffle in each), joined in
// a chain where a key on A reaches each table from the B of a table placed outside it. Built
// from the inside out, the path read two tables whole (each multiplying the records of every
// table inside it); the order from the outermost in reads one, and the rows stay those of
// the join without indices.
TEST_F(RowBuilderTraceTest, AChainOfKeysIsFollowedFromTheOutermostTable) {
  for (int t = 1; t <= 6; ++t) {
    const std::string n = std::to_string(t);
    std::vector<std::vector<int>> rows;
    for (int a = 1; a <= 5; ++a) rows.push_back({a, (a * (t % 4 + 1) + t) % 5 + 1});
    MakeTable({"T" + n, {"A" + n, "B" + n}, {{"!", "A" + n}}}, rows);
  }
  struct TCase {
    const char* query;
    size_t rows;
  };
  const TCase cases[] = {
      {"SELECT * FROM T5, T3, T1, T6, T2, T4 WHERE A1 = B2 AND B3 = A2 AND A3 = B4 AND "
       "B5 = A4 AND A5 = B6 AND A1 = 4",
       1},
      {"SELECT * FROM T5, T3, T1, T6, T2, T4 WHERE A1 = B2 AND B3 = A2 AND A3 = B4 AND "
       "B5 = A4 AND A5 = B6 AND A1 > 1",
       4},
  };
  for (const TCase& c : cases) {
    const std::string trace = Trace(c.query, false);
    std::vector<std::string> indexed = rows;
    size_t whole = 0;
    for (size_t at = trace.find("no relation"); at != std::string::npos;
         at = trace.find("no relation", at + 1))
      ++whole;
    EXPECT_EQ(whole, 1u) << c.query << "\n" << trace;
    std::vector<std::string> plain = Rows(Builder(Query(c.query)), false);
    std::sort(indexed.begin(), indexed.end());
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(indexed.size(), c.rows) << c.query;
    EXPECT_EQ(indexed, plain) << c.query;
  }
}

}  // namespace
