// Binding of table references over a server database: opening the table, holding its proxy,
// the qualified column and table look-ups, the FROM list's look-ups and the registration with
// the enclosing query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "tests/engine/sql/krsqlDatabaseProxyTestSupport.h"
#include "tests/engine/sql/krsqlQueryTestSupport.h"

namespace {

using namespace kr;

// Counts the destruction of the proxies it listens to.
struct TGoneCounter {
  int gone = 0;
  static void Notify(void* object, TkrSqlTableProxy*) {
    ++static_cast<TGoneCounter*>(object)->gone;
  }
  // The proxy keeps the address of this counter, so the counter must outlive each proxy it
  // watches.
  void Watch(TkrSqlTableProxy* proxy) { proxy->AddNotification({this, &TGoneCounter::Notify}); }
};

// Joins two fixtures: the base supplies the server database, and a query fixture held as a member
// parses the statements. Tests get a SELECT tied to the database, then bind it whole with Prepare
// or exercise single table references.
class TableRefBindTest : public sqltest::TProxyFixture {
 protected:
  void SetUp() override {
    TProxyFixture::SetUp();
    db = OpenDatabase();
    ASSERT_NE(db, nullptr);
  }
  void TearDown() override {
    // The statements go first, because their table references can hold proxies over tables of the
    // database freed next.
    queries.reset();
    // Still null if SetUp stopped early; GoogleTest calls TearDown in that case too.
    if (db) db->Free();
    TProxyFixture::TearDown();
  }
  // The SELECT of Text, bound to the test database.
  TkrSqlSELECT& Select(std::string_view text) {
    // The query belongs to the queries fixture. The reference returned below is valid until
    // TearDown resets that fixture.
    TkrSqlTableExp& query = queries->Query(text);
    query.SetDatabase(ProxyOf(db));
    TkrSqlSELECT* select = query.SimpleSelect();
    EXPECT_NE(select, nullptr) << text;
    return *select;
  }
  // Binding Text fails with a message that holds Message and leaves the query unbound.
  void ExpectPrepareFails(const std::string& text, const std::string& message) {
    TkrSqlSELECT& select = Select(text);
    try {
      select.Prepare(1, context());
      // Recorded without leaving the function, so the check that the query is unbound still runs.
      ADD_FAILURE() << text << ": no exception";
    } catch (const rtl::Exception& e) {
      // Searches for a part of the message, so callers may give just the telling piece.
      EXPECT_NE(e.Message().find(message), std::string::npos) << text << ": " << e.Message();
    }
    EXPECT_FALSE(select.IsBound()) << text;
  }
  TkrSqlTableRef& Ref(TkrSqlSELECT& select, int i) { return *select.FromList()->GetTableRef(i); }

  TkrServerDatabase* db = nullptr;
  // Held by pointer so that TearDown can destroy it ahead of the database.
  std::unique_ptr<sqltest::TQueryFixture> queries = std::make_unique<sqltest::TQueryFixture>();
  TkrSqlContext& context() { return queries->context; }
};

TEST_F(TableRefBindTest, QualifierNamesTheAliasElseTheTableName) {
  struct Case {
    const char* from;
    const char* qualifier;
    const char* field;
    bool found;
  } cases[] = {
      {"Items AS a", "a", "ID", true},
      {"Items AS a", "A", "name", true},     // qualifier and field ignore case
      {"Items AS a", "Items", "ID", false},  // an aliased table is no longer reachable by name
      {"Items", "items", "ID", true},
      {"Items", "b", "ID", false},
      {"Items AS a", "a", "Missing", false},
      {"Nothing AS n", "n", "ID", false},  // no such table: no column, no failure
  };
  for (const Case& c : cases) {
    TkrSqlSELECT& select = Select(std::string("SELECT * FROM ") + c.from);
    // Nothing has been bound at this point: the look-up itself opens the table when it needs it. A
    // wrong qualifier, a missing column and a table that can't be opened all answer null, not an
    // exception.
    TkrSqlFieldProxy* field = select.FromList()->FindColumn(context(), c.qualifier, c.field);
    EXPECT_EQ(field != nullptr, c.found) << c.from << " / " << c.qualifier << "." << c.field;
    if (field) {
      EXPECT_TRUE(Ref(select, 0).HasColumn(c.field));
    }
  }
}

TEST_F(TableRefBindTest, OpenedTableBearsTheAliasAndAFirstIndexReset) {
  TkrSqlSELECT& select = Select("SELECT * FROM Items AS x, Items");
  TkrSqlTableProxy* aliased = Ref(select, 0).GetTableProxy(context());
  ASSERT_NE(aliased, nullptr);
  EXPECT_EQ(aliased->Alias(), "x");
  EXPECT_EQ(aliased->Owner(), &Ref(select, 0));
  EXPECT_EQ(Ref(select, 0).GetTableProxy(context()), aliased);  // opened once
  // The second reference opens a table of its own; a table name reaches the first item
  // that bears it as alias or name.
  TkrSqlTableProxy* plain = Ref(select, 1).GetTableProxy(context());
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(plain, aliased);
  // A table opened through a reference starts with an empty index name, not with the placeholder a
  // proxy made directly over a cursor shows.
  EXPECT_EQ(plain->ActiveIndexName(), "");
  // Here the table name does reach an aliased item, and the aliased one wins because it comes
  // first. FindColumn differs: it refuses "Items" as qualifier once the item has an alias.
  EXPECT_EQ(select.FromList()->FindTableProxy(context(), &select, "ITEMS"), aliased);
  EXPECT_EQ(select.FromList()->FindTableProxy(context(), &select, "y"), nullptr);
}

TEST_F(TableRefBindTest, ProxyIsFreedByItsOwnerOnlyAndForgottenWhenFreedElsewhere) {
  TkrSqlSELECT& select = Select("SELECT * FROM Items a, Items b");
  TGoneCounter counter;

  // Owned by the reference: Unprepare frees it.
  TkrSqlTableProxy* owned = Ref(select, 0).GetTableProxy(context());
  ASSERT_NE(owned, nullptr);
  counter.Watch(owned);
  Ref(select, 0).Unprepare();
  // Handlers run when a proxy is destroyed, so the count shows that Unprepare really freed it and
  // did not just clear the pointer.
  EXPECT_EQ(counter.gone, 1);
  EXPECT_EQ(Ref(select, 0).Proxy(), nullptr);

  // Owned by the statement: Unprepare gives it up without freeing it; freeing it afterwards
  // reaches no reference.
  TkrSqlTableProxy* shared = Ref(select, 1).OpenTable(context(), &select, 0);
  // The second argument names the owner. With the statement as owner, the reference merely uses
  // the proxy and must not free it.
  ASSERT_NE(shared, nullptr);
  counter.Watch(shared);
  Ref(select, 1).Unprepare();
  // Still 1 from the first proxy: giving up the shared one destroyed nothing.
  EXPECT_EQ(counter.gone, 1);
  shared->Free();
  EXPECT_EQ(counter.gone, 2);

  // Freed by its owner while the reference holds it: the reference forgets it, and opens
  // the table again when asked.
  shared = Ref(select, 1).OpenTable(context(), &select, 0);
  ASSERT_NE(shared, nullptr);
  // Stands in for the owner freeing its table. The reference must learn of it, or Proxy() would
  // answer a dangling pointer.
  shared->Free();
  EXPECT_EQ(Ref(select, 1).Proxy(), nullptr);
  // Without a proxy HasColumn answers false and does not open the table; GetTableProxy on the next
  // line does.
  EXPECT_FALSE(Ref(select, 1).HasColumn("ID"));
  EXPECT_NE(Ref(select, 1).GetTableProxy(context()), nullptr);
}

TEST_F(TableRefBindTest, DerivedColumnNamesRenameACopyOfTheTable) {
  {
    TkrSqlTableProxy& items = *ProxyOf(db)->OpenTable(nullptr, "", "Items", "", 1, true, "");
    // One record, so that the count below shows the renamed table carries the data as well as the
    // columns.
    InsertItem(items, 7, "seven");
    items.Free();
  }
  TkrSqlSELECT& select = Select("SELECT * FROM Items AS a (K, N)");
  TkrSqlTableProxy* table = Ref(select, 0).GetTableProxy(context());
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->FieldCount(), 2);
  // Names are matched by position: K stands for ID and N for Name.
  EXPECT_EQ(table->GetField(0)->Name(), "K");
  EXPECT_EQ(table->GetField(1)->Name(), "N");
  EXPECT_EQ(table->RecordCount(), 1u);
  EXPECT_NE(select.FromList()->FindColumn(context(), "a", "N"), nullptr);
  // The old name must be gone. If it still resolved, the query would see columns its own list has
  // renamed.
  EXPECT_EQ(select.FromList()->FindColumn(context(), "a", "Name"), nullptr);
  EXPECT_EQ(Ref(select, 0).GetTableProxy(context()), table);  // not copied again
}

TEST_F(TableRefBindTest, MissingDatabaseFolderNamesTheDatabaseAndItsPosition) {
  const std::string missing = "NoSuchFolder_refbind";
  TkrSqlSELECT& select = Select("SELECT * FROM " + missing + ".Items");
  try {
    Ref(select, 0).GetTableProxy(context());
    FAIL() << "no exception";
  } catch (const EkrSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrFolderMissing);
    // "SELECT * FROM " takes 14 characters, so the folder name starts at position 15.
    EXPECT_NE(e.Message().find("(\"" + missing + "\" at line 1, pos 15)"), std::string::npos)
        << e.Message();
  }
}

TEST_F(TableRefBindTest, BindingRegistersTablesAndRefusesARepeatedAlias) {
  TkrSqlSELECT& select = Select("SELECT * FROM Items, Items, Items AS a, Items AS b");
  // Binds the references one by one instead of calling Prepare, which would refuse the two items
  // without alias as ambiguous. Registration itself accepts them.
  for (int i = 0; i < 4; ++i) Ref(select, i).BindToQuery(context(), select);
  TkrInternalTableRefList& internals = select.InternalTableRefs();
  ASSERT_EQ(internals.Count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(internals.GetItem(i)->Name, "Items");
    EXPECT_EQ(internals.GetItem(i)->TableRef, &Ref(select, i));
    EXPECT_FALSE(internals.GetItem(i)->HoldsResult);
  }
  // The index is the item's place in the registration list, found regardless of case. "Items"
  // gives -1 because the table name of an item is not an alias.
  EXPECT_EQ(select.AliasIndex("A"), 2);
  EXPECT_EQ(select.AliasIndex("b"), 3);
  EXPECT_EQ(select.AliasIndex("Items"), -1);

  TkrSqlSELECT& twice = Select("SELECT * FROM Items a, Items A");
  Ref(twice, 0).BindToQuery(context(), twice);
  try {
    Ref(twice, 1).BindToQuery(context(), twice);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    // Position 30 is the second alias, not the table name before it, which starts at 24. "A"
    // clashes with "a" because aliases ignore case.
    EXPECT_EQ(e.Message(), "Error in statement: Ambiguous table reference:A at line 1, pos 30");
  }
  // The refused reference must leave no entry behind; the 1 is the first item.
  EXPECT_EQ(twice.InternalTableRefs().Count(), 1);
  // Unprepare forgets the registrations, so the query binds again.
  twice.Unprepare();
  EXPECT_EQ(twice.AliasIndex("a"), -1);
  EXPECT_EQ(twice.InternalTableRefs().Count(), 0);
}

TEST_F(TableRefBindTest, InternalReferenceTracksItsProxy) {
  TGoneCounter counter;
  TkrSqlDatabaseProxy* database = ProxyOf(db);
  TkrSqlTableProxy* table = database->OpenTable(nullptr, "", "Items", "", 0, true, "");
  counter.Watch(table);
  {
    TkrInternalTableRef internal;
    // With false the record just watches the proxy, so the test may free it itself. With true,
    // further down, the record owns the proxy and frees it at the end of the block.
    internal.SetProxy(table, false);
    table->Free();  // freed elsewhere: forgotten
    EXPECT_EQ(internal.Proxy(), nullptr);
    table = database->OpenTable(nullptr, "", "Items", "", 0, true, "");
    counter.Watch(table);
    internal.SetProxy(table, true);
  }
  // One count comes from the explicit Free and one from the end of the record. A third would mean
  // a double free, a first alone a leak.
  EXPECT_EQ(counter.gone, 2);  // the owned one went with the record
}

TEST_F(TableRefBindTest, WildcardOfANameCollectsEveryFieldOfItsTable) {
  // CROSS JOIN binds tighter than the comma, so the FROM list has two items: the table a, and a
  // join whose sides are b and c.
  TkrSqlSELECT& select = Select("SELECT * FROM Items a, Items b CROSS JOIN Items c");
  // The second item is a joined table: its sides are searched after every item's names.
  struct Case {
    const char* name;
    int item;  // the item whose table answers; -1 nothing; -2 a side of the join
    const char* alias;
  } cases[] = {{"A", 0, "a"}, {"Items", 0, "a"}, {"b", -2, "b"}, {"c", -2, "c"}, {"z", -1, ""}};
  for (const Case& c : cases) {
    std::vector<TkrSqlFieldProxy*> fields;
    TkrSqlTableProxy* table = select.FromList()->CollectFieldsOf(context(), c.name, fields);
    if (c.item == -1) {
      EXPECT_EQ(table, nullptr) << c.name;
      EXPECT_TRUE(fields.empty());
      continue;
    }
    ASSERT_NE(table, nullptr) << c.name;
    EXPECT_EQ(fields.size(), 2u) << c.name;
    EXPECT_EQ(fields[0], table->FieldByName("ID"));
    // The sides of a join are not items of the FROM list, so Ref can't reach them and the alias
    // below has to identify their table.
    if (c.item >= 0) {
      EXPECT_EQ(table, Ref(select, c.item).Proxy()) << c.name;
    }
    EXPECT_EQ(table->Alias(), c.alias) << c.name;
  }
}

}  // namespace

// ---- Binding of the query ------------------------------------------------------------------

namespace {

TEST_F(TableRefBindTest, PrepareOpensTheTablesAndNamesTheResultColumns) {
  TkrSqlSELECT& select = Select("SELECT ID, Name AS N, ID, 1 + 1, 2 * 2 FROM Items WHERE ID > 0");
  select.Prepare(1, context());
  EXPECT_TRUE(select.IsBound());
  ASSERT_EQ(select.InternalTableRefs().Count(), 1);
  ASSERT_NE(select.InternalTableRefs().GetItem(0)->Proxy(), nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < select.Columns().Count(); ++i)
    names.push_back(select.Columns().GetItem(i)->GetName());
  // A repeated name gets a number from the second use on: the third column becomes ID_2.
  // Expressions without a name are called EXPR and counted the same way.
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "N", "ID_2", "EXPR", "EXPR_2"}));
  // Binding again starts afresh.
  select.Prepare(1, context());
  // 1 and not 2: Prepare drops the registrations and columns of the previous binding before it
  // adds new ones.
  EXPECT_EQ(select.InternalTableRefs().Count(), 1);
  EXPECT_EQ(select.Columns().Count(), 5);
}

TEST_F(TableRefBindTest, PrepareRefusesBadTopAndTablesItCannotTellApartOrOpen) {
  // Positions in the messages point at the column name. In the join of a and b, 39 is the ID in
  // the WHERE clause, not the one in the selection list at 8. In "Items.ID", 36 is the ID behind
  // the qualifier.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"SELECT TOP 5, 0 ID FROM Items", "The optional start value on TOP must be 1 or greater"},
      {"SELECT ID FROM Items, items", "Ambiguous table reference: items"},
      {"SELECT ID FROM Nothing", "Error in statement: Unable to open table: \"Nothing\""},
      {"SELECT ID FROM Items a, Items b WHERE ID > 0",
       "Error in statement: Ambiguous column reference:\"ID\" - member of b and a  at line 1, "
       "pos 39"},
      {"SELECT ID FROM Items a WHERE Items.ID > 0",
       "Unable to resolve the identifier \"Items\".\"ID\" at line 1, pos 36"},
  };
  for (const Case& c : cases) ExpectPrepareFails(c.text, c.message);
  // TOP 0 is valid, and one correlation name tells the same table apart.
  for (const char* text : {"SELECT TOP 0 ID FROM Items", "SELECT a.ID FROM Items a, Items"}) {
    TkrSqlSELECT& select = Select(text);
    EXPECT_NO_THROW(select.Prepare(1, context())) << text;
  }
}

TEST_F(TableRefBindTest, BoundQueryResolvesQualifiedAndUnqualifiedColumns) {
  // ID is in both tables, yet Prepare accepts it in the selection list. The ambiguity is raised
  // when the column is resolved, as the look-up without a table name shows below.
  TkrSqlSELECT& select = Select("SELECT ID FROM Items a, Items");
  select.Prepare(1, context());
  // Registrations follow the order of the FROM list, so item 0 is the aliased table and item 1 the
  // plain one.
  TkrSqlTableProxy* aliased = select.InternalTableRefs().GetItem(0)->Proxy();
  TkrSqlTableProxy* plain = select.InternalTableRefs().GetItem(1)->Proxy();
  uint8_t outer = 0;
  auto resolve = [&](const std::string& table, const std::string& field) {
    return select.ResolveColumn(context(), 0, table, field, "", &select, 0, outer, false);
  };
  EXPECT_EQ(resolve("A", "id"), aliased->FieldByName("ID"));
  // The aliased item no longer answers to its table name, so "Items" means the second one without
  // ambiguity.
  EXPECT_EQ(resolve("Items", "Name"), plain->FieldByName("Name"));
  EXPECT_EQ(resolve("a", "Missing"), nullptr);
  EXPECT_THROW(resolve("", "ID"), rtl::Exception);  // in both tables
  // None of the look-ups may change this value.
  EXPECT_EQ(outer, 0);
}

}  // namespace

namespace {

TEST_F(TableRefBindTest, WildcardsExpandToTheColumnsOfTheirTables) {
  struct Case {
    const char* text;
    const char* expanded;  // the selection list's text after binding (items as they write)
    bool selectStar;
  } cases[] = {
      {"SELECT * FROM Items", " Items.ID,  Items.Name", true},
      {"SELECT * FROM Items a, Items b", " a.ID,  a.Name,  b.ID,  b.Name", false},
      {"SELECT b.*, 1 FROM Items a, Items b", " b.ID,  b.Name,  1", false},
      {"SELECT a.ID, * FROM Items a", " a.ID,  a.ID,  a.Name", false},
      {"SELECT items.* FROM Items", " Items.ID,  Items.Name", false},
  };
  for (const Case& c : cases) {
    TkrSqlSELECT& select = Select(c.text);
    select.Prepare(1, context());
    EXPECT_EQ(rtl::WideToAnsi(select.SelectionList()->GetSqlText()), c.expanded) << c.text;
    // True just for a lone star over a single table. A star over two tables, a qualified star and
    // a star beside another column expand the same way but do not count.
    EXPECT_EQ(select.IsSelectStar(), c.selectStar) << c.text;
  }
  TkrSqlSELECT& select = Select("SELECT * FROM Items a, Items b");
  select.Prepare(1, context());
  std::vector<std::string> names;
  for (int i = 0; i < select.Columns().Count(); ++i)
    names.push_back(select.Columns().GetItem(i)->GetName());
  // The same numbering as for columns written out: the second table's ID and Name become ID_2 and
  // Name_2, so result names stay unique.
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "Name", "ID_2", "Name_2"}));

  ExpectPrepareFails("SELECT x.* FROM Items a", "Unable to resolve table or alias x.");
}

}  // namespace

namespace {

TEST_F(TableRefBindTest, DistinctRefusesColumnsWhoseValuesDoNotCompare) {
  {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    dictionary->FieldsDescriptor()->AddField("ID", "", krtInt32, 0, 0, true);
    dictionary->FieldsDescriptor()->AddField("Memo", "", krtBlobMemo, 0, 0, false);
    dictionary->AddRecordDescriptor();
    ASSERT_EQ(db->TableCreate(false, "Notes", "", dictionary.get(), 0, false), 0);
  }
  // The refusal names the result column: Memo AS M is reported as M. The star is expanded before
  // the check, so it is reported as Memo. Without DISTINCT the same column binds.
  struct Case {
    const char* text;
    std::string message;  // empty: binds
  } cases[] = {
      {"SELECT DISTINCT ID FROM Notes", ""},
      {"SELECT Memo FROM Notes", ""},
      {"SELECT DISTINCT ID, Memo FROM Notes",
       "Error in statement: The column Memo has a data type (" + krFieldTypeSqlName(krtBlobMemo) +
           "), which is not supported in DISTINCT operations"},
      {"SELECT DISTINCT Memo AS M FROM Notes", "The column M has a data type ("},
      {"SELECT DISTINCT * FROM Notes", "The column Memo has a data type"},
  };
  for (const Case& c : cases) {
    if (!c.message.empty()) {
      ExpectPrepareFails(c.text, c.message);
      continue;
    }
    TkrSqlSELECT& select = Select(c.text);
    EXPECT_NO_THROW(select.Prepare(1, context())) << c.text;
  }
}

}  // namespace

namespace {

TEST_F(TableRefBindTest, GroupedQueriesSelectOnlyGroupedColumnsOutsideAggregates) {
  struct Case {
    const char* text;
    const char* refused;  // the item refused; empty: accepted
    // Decides how a query without GROUP BY is judged. "SELECT ID, COUNT(*) FROM Items" appears
    // twice: refused with false, accepted with true.
    bool skipWithoutGroupBy;
  } cases[] = {
      {"SELECT Name, COUNT(*) FROM Items GROUP BY Name", "", false},
      {"SELECT name, COUNT(*), 1 FROM Items GROUP BY Name", "", false},
      {"SELECT ID, COUNT(*) FROM Items GROUP BY Name", "ID", false},
      {"SELECT ID + 1, COUNT(*) FROM Items GROUP BY ID", "ID +  1", false},  // as the item writes
      {"SELECT ID, COUNT(*) FROM Items", "ID", false},
      {"SELECT ID, COUNT(*) FROM Items", "", true},
      {"SELECT COUNT(*), MAX(ID) FROM Items", "", false},
  };
  for (const Case& c : cases) {
    TkrSqlSELECT& select = Select(c.text);
    // Prepare accepts even the queries that are refused below; the grouping rule is applied by the
    // separate CheckGroupedColumns call, which needs a bound query.
    select.Prepare(1, context());
    const std::string message =
        sqltest::MessageOf([&] { select.CheckGroupedColumns(context(), c.skipWithoutGroupBy); });
    // An item is matched as a whole against the grouped columns: "ID + 1" is refused although ID
    // is grouped. Case does not matter, so name matches Name, and a constant needs no grouping.
    if (*c.refused == '\0') {
      // MessageOf answers this text when the call raises nothing.
      EXPECT_EQ(message, "(no exception)") << c.text;
    } else {
      EXPECT_NE(message.find("Error in statement: Column references must either be in aggregate "
                             "functions or grouped on: \"" +
                             std::string(c.refused) + "\""),
                std::string::npos)
          << c.text << ": " << message;
    }
  }
}

}  // namespace

namespace {

// Binding again opens the tables afresh: the items must not keep fields of the tables the
// previous binding opened (and freed).
TEST_F(TableRefBindTest, BindingAgainForgetsTheFieldsOfThePreviousTables) {
  TkrSqlSELECT& select = Select("SELECT DISTINCT ID, Name FROM Items");
  select.Prepare(1, context());
  // Run between the bindings so that any field the check looks up is also one the next Prepare has
  // to forget.
  select.CheckGroupedColumns(context(), true);
  // Binds on top of a bound query; the calls after it unbind explicitly first. Both ways have to
  // release the fields of the earlier tables.
  select.Prepare(1, context());
  select.Unprepare();
  select.Prepare(1, context());
  EXPECT_TRUE(select.IsBound());
  TkrSqlFieldRef* ref = nullptr;
  // The lambda captures nothing and gets the address of ref as user data, as the visitor takes an
  // untyped pointer. The item is a single column, so the reference it finds is the one for ID.
  select.SelectionList()->GetSelection(0)->ForEachNode(
      [](void* userData, TkrSqlNode* node, void*) {
        if (auto* r = dynamic_cast<TkrSqlFieldRef*>(node))
          *static_cast<TkrSqlFieldRef**>(userData) = r;
      },
      &ref, nullptr, false);
  ASSERT_NE(ref, nullptr);
  // Compares addresses with the table opened by the last binding. A field kept from an earlier one
  // would belong to a freed proxy.
  EXPECT_EQ(ref->GetField(context(), false),
            select.InternalTableRefs().GetItem(0)->Proxy()->FieldByName("ID"));
}

}  // namespace
