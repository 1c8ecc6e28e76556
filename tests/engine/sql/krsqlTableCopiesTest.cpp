// The table proxy's copies for query results over real temporary tables: DISTINCT with Nulls,
// TOP with START, renamed columns, sorted copies and the duplicate test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "platform/rtl/Variants.h"
#include "tests/engine/sql/krsqlDatabaseProxyTestSupport.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;
using sqltest::TProxyFixture;

class SqlTableCopiesTest : public TProxyFixture {
 protected:
  void SetUp() override {
    TProxyFixture::SetUp();
    db = OpenDatabase();
    proxy = ProxyOf(db);
  }
  void TearDown() override {
    tables.clear();
    if (db) db->Free();
    TProxyFixture::TearDown();
  }
  // A private table of integer columns A, B, ... holding the rows; -1 stands for Null.
  TkrSqlTableProxy* Table(int columns, const std::vector<std::vector<int>>& rows) {
    TkrSqlFieldDefList defs;
    for (int i = 0; i < columns; ++i)
      defs.Add(std::string(1, char('A' + i % 26)) + (i >= 26 ? std::to_string(i) : ""), "",
               krtInt32, 0, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
    TkrSqlTableProxy* table = Keep(proxy->CreateTempTable(nullptr, defs));
    for (const std::vector<int>& row : rows) {
      table->InitRecord();
      for (size_t i = 0; i < row.size(); ++i)
        if (row[i] >= 0) table->GetField(int32_t(i))->SetValue(rtl::Variant(row[i]), false, true);
      EXPECT_EQ(table->InsertRecord(true), 0);
    }
    return table;
  }
  TkrSqlTableProxy* Keep(TkrSqlTableProxy* table) {
    tables.emplace_back(table);
    return table;
  }
  // The rows in the table's current order, "1|(null)" each.
  static std::vector<std::string> Rows(TkrSqlTableProxy* table) {
    std::vector<std::string> rows;
    for (bool more = table->First(); more; more = table->Next()) {
      std::string row;
      for (int32_t i = 0; i < table->FieldCount(); ++i) {
        rtl::Variant v;
        table->GetField(i)->GetValue(nullptr, v);
        row +=
            (i ? "|" : "") + (v.IsNull() ? std::string("(null)") : std::to_string(v.AsInteger()));
      }
      rows.push_back(row);
    }
    return rows;
  }
  using TRows = std::vector<std::string>;

  TkrServerDatabase* db = nullptr;
  TkrSqlDatabaseProxy* proxy = nullptr;
  std::vector<rtl::Owned<TkrSqlTableProxy>> tables;
};

TEST_F(SqlTableCopiesTest, DistinctTakesNullsAsEqualAndDuplicatesNever) {
  TkrSqlTableProxy* source = Table(2, {{1, 2}, {1, -1}, {1, -1}});
  TkrSqlTableProxy* distinct =
      Keep(source->CopyDistinct(nullptr, nullptr, false, false, false, true));
  EXPECT_EQ(Rows(distinct), (TRows{"1|(null)", "1|2"}));
  EXPECT_TRUE(distinct->IsPrivate());
  EXPECT_EQ(distinct->IndexCount(), 0);
  // The equal rows hold a Null: no duplicates.
  EXPECT_FALSE(Table(2, {{1, 2}, {1, -1}, {1, -1}})->HasDuplicates(nullptr, true));
  EXPECT_TRUE(Table(2, {{3, 1}, {1, 2}, {3, 1}})->HasDuplicates(nullptr, true));
  EXPECT_FALSE(Table(2, {})->HasDuplicates(nullptr, true));

  // Rows are compared only with their predecessor: an order given as already made decides.
  TkrSqlTableProxy* unordered = Table(1, {{1}, {2}, {1}, {1}});
  EXPECT_EQ(Rows(Keep(unordered->CopyDistinct(nullptr, nullptr, true, false, false, true))),
            (TRows{"1", "2", "1"}));
  EXPECT_EQ(Rows(Keep(Table(1, {})->CopyDistinct(nullptr, nullptr, false, false, false, true))),
            TRows{});
}

TEST_F(SqlTableCopiesTest, TopSkipsStartRowsThenCopiesCount) {
  TkrSqlTableProxy* five = Table(1, {{1}, {2}, {3}, {4}, {5}});
  const struct {
    int64_t count, start;
    TRows rows;
  } cases[] = {
      {0, 0, {}},
      {-1, 0, {}},
      {-5, 2, {}},
      {2, 1, {"2", "3"}},
      {2, 0, {"1", "2"}},
      {10, 0, {"1", "2", "3", "4", "5"}},
      {10, 3, {"4", "5"}},
      {1, 4, {"5"}},
      {1, 5, {}},
      {3, int64_t(1) << 40, {}},
      {int64_t(1) << 40, 0, {"1", "2", "3", "4", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " from " + std::to_string(c.start));
    EXPECT_EQ(Rows(Keep(five->CopyTop(nullptr, c.count, c.start, false))), c.rows);
  }
}

TEST_F(SqlTableCopiesTest, RenamedCopiesNameAsManyColumnsAsNamesGiven) {
  TkrSqlTableProxy* source = Table(3, {{1, 2, 3}, {4, -1, 6}});
  const struct {
    TkrSqlStringArray names;
    const char* expected;
  } cases[] = {
      {{}, "A B C"},
      {{"X"}, "X B C"},
      {{"X", "Y", "Z"}, "X Y Z"},
      {{"X", "Y", "Z", "W"}, "X Y Z"},  // more names than columns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TkrSqlTableProxy* copy = Keep(source->CopyRenamed(c.names));
    std::string names;
    for (int32_t i = 0; i < copy->FieldCount(); ++i)
      names += (i ? " " : "") + copy->GetField(i)->Name();
    EXPECT_EQ(names, c.expected);
    EXPECT_EQ(Rows(copy), (TRows{"1|2|3", "4|(null)|6"}));
  }
}

// More than 64 orderable columns: the index takes the first 64, the rows come in their order.
TEST_F(SqlTableCopiesTest, SortedCopyIndexesAtMost64Fields) {
  std::vector<std::vector<int>> rows;
  for (int r : {3, 1, 2}) rows.push_back(std::vector<int>(70, r));
  TkrSqlTableProxy* wide = Table(70, rows);
  TkrSqlTableProxy* sorted = Keep(wide->CreateSortedCopy(nullptr));
  EXPECT_EQ(sorted->ActiveIndexName(), "#SORTINDEX");
  uint8_t kind = 0;
  std::string constraint;
  TkrSqlIndexSegmentInfoArray segments;
  int32_t segmentCount = 0;
  bool filtered = false;
  sorted->GetIndexInfo("#SORTINDEX", kind, constraint, segments, segmentCount, filtered);
  EXPECT_EQ(segmentCount, 64);
  std::vector<int> firsts;
  for (bool more = sorted->First(); more; more = sorted->Next()) {
    rtl::Variant v;
    sorted->GetField(69)->GetValue(nullptr, v);
    firsts.push_back(v.AsInteger());
  }
  EXPECT_EQ(firsts, (std::vector<int>{1, 2, 3}));

  EXPECT_EQ(Rows(Keep(Table(2, {{2, 1}, {1, 5}})->CreateSortedCopy(nullptr))),
            (TRows{"1|5", "2|1"}));
}

TEST_F(SqlTableCopiesTest, StoredCopiesAsBaseAndTemporaryTables) {
  TkrSqlTableProxy* source = Table(2, {{1, 2}, {3, -1}});
  // A base table, stripped: its only index is the sequential access index.
  source->CopyTableTo("", "Saved", true, nullptr, true);
  rtl::Owned<TkrSqlTableProxy> saved(proxy->OpenTable(nullptr, "", "Saved", "", 0, true, ""));
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(saved->IndexCount(), 1);
  std::string index;
  saved->IndexName(0, index);
  EXPECT_EQ(index, "Sequential Access Index");
  EXPECT_EQ(Rows(saved.get()), (TRows{"1|2", "3|(null)"}));
  saved.reset();

  // A temporary table has no index; names rename the first fields.
  const TkrSqlStringArray names{"X"};
  source->CopyTableTo("", "#Saved", true, &names, true);
  rtl::Owned<TkrSqlTableProxy> temp(proxy->OpenTempTable(nullptr, "#Saved"));
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->IndexCount(), 0);
  EXPECT_EQ(temp->GetField(0)->Name() + " " + temp->GetField(1)->Name(), "X B");
  EXPECT_EQ(Rows(temp.get()), (TRows{"1|2", "3|(null)"}));
  temp.reset();

  // The definition alone; a system table's name is refused.
  source->CopyTableTo("", "Empty", false, nullptr, false);
  rtl::Owned<TkrSqlTableProxy> empty(proxy->OpenTable(nullptr, "", "Empty", "", 0, true, ""));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->RecordCount(), 0u);
  EXPECT_EQ(sqltest::MessageOf([&] {
              source->CopyTableTo("", "#TABLES", true, nullptr, true);
            }).find("is a reserved table name") != std::string::npos,
            true);
}

// An existing table is replaced once the copy is complete; a copy refused on the way leaves it
// as it was, and no work table behind.
TEST_F(SqlTableCopiesTest, ACopyReplacesAnExistingTableOnlyOnceItIsComplete) {
  {
    rtl::Owned<TkrSqlTableProxy> items(proxy->OpenTable(nullptr, "", "Items", "", 1, true, ""));
    InsertItem(*items, 1, "one");
  }
  TkrSqlTableProxy* source = Table(2, {{1, 2}, {3, 4}});
  source->CopyTableTo("", "Items", true, nullptr, true);
  auto itemsRows = [&] {
    rtl::Owned<TkrSqlTableProxy> items(proxy->OpenTable(nullptr, "", "Items", "", 0, true, ""));
    EXPECT_NE(items, nullptr);
    return items ? items->GetField(0)->Name() + " " + std::to_string(items->RecordCount()) : "";
  };
  EXPECT_EQ(itemsRows(), "A 2");

  const TkrSqlStringArray clash{"X", "X"};  // two fields of one name: the table is refused
  EXPECT_NE(sqltest::MessageOf([&] { source->CopyTableTo("", "Items", true, &clash, true); }),
            "(no exception)");
  EXPECT_EQ(itemsRows(), "A 2");
  EXPECT_FALSE(proxy->TableExists("Items$copy", ""));
}

// The ordering ties texts that differ only in case, so "a", "A", "a" may come interleaved:
// without regard to case they are one row, with case two, never three.
TEST_F(SqlTableCopiesTest, TextsDifferingInCaseComeOutOnceEach) {
  TkrSqlFieldDefList defs;
  defs.Add("T", "", krtNullString, 8, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  defs.Add("N", "", krtInt32, 0, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  auto table = [&](std::initializer_list<const char*> texts) {
    TkrSqlTableProxy* t = Keep(proxy->CreateTempTable(nullptr, defs));
    for (const char* text : texts) {
      t->InitRecord();
      t->GetField(0)->SetValue(rtl::Variant(text), false, true);
      t->GetField(1)->SetValue(rtl::Variant(1), false, true);
      EXPECT_EQ(t->InsertRecord(true), 0);
    }
    return t;
  };
  auto texts = [](TkrSqlTableProxy* t) {
    std::vector<std::string> all;
    for (bool more = t->First(); more; more = t->Next()) {
      rtl::Variant v;
      t->GetField(0)->GetValue(nullptr, v);
      all.push_back(rtl::WideToAnsi(rtl::VarToWideStr(v)));
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  for (const bool caseSensitive : {true, false}) {
    SCOPED_TRACE(caseSensitive);
    TkrSqlTableProxy* mixed = table({"a", "A", "b", "a", "B", "A"});
    EXPECT_EQ(
        texts(Keep(mixed->CopyDistinct(nullptr, nullptr, false, false, false, caseSensitive))),
        (caseSensitive ? TRows{"A", "B", "a", "b"} : TRows{"a", "b"}));
  }
  EXPECT_TRUE(table({"a", "A", "a"})->HasDuplicates(nullptr, true));
  EXPECT_FALSE(table({"a", "A", "b"})->HasDuplicates(nullptr, true));
  EXPECT_TRUE(table({"a", "A", "b"})->HasDuplicates(nullptr, false));
}

}  // namespace
