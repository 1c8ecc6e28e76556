// The index side of the table proxy: naming and describing indices, choosing one, ranges,
// the page fit of keys, adding indices (never losing the one replaced) and borrowed indices.
#include <gtest/gtest.h>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/server/krsrServerSession.h"
#include "engine/server/krsrServerTransaction.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlProxyExtenders.h"
#include "tests/engine/sql/krsqlBindingTestSupport.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace sqltest::binding {
namespace {

// The caller owns the list. A temporary lives to the end of the full expression, so
// `*Names({...})` can be passed straight into a call but must not be kept by reference afterwards.
std::unique_ptr<rtl::TStringList> Names(std::initializer_list<const char*> names) {
  auto list = std::make_unique<rtl::TStringList>();
  for (const char* n : names) list->Add(n);
  return list;
}

// Items with the names c, a, b, a, Null, b (IDs 0 to 5, Qty = ID) and a second index on
// (Name, Qty).
class TableIndicesTest : public ProxyTest {
 protected:
  // The extra index has to be in the dictionary before CreateTable, because the table is made from
  // that description. Together with the sequential access index this gives four index numbers, 0
  // to 3, which the tests below rely on.
  void SetUp() override {
    ProxyTest::SetUp();
    rtl::Owned<TkrServerDataDict> items = ItemsDictionary();
    auto* key = static_cast<TkrCompKeyDescriptor*>(
        items->IndicesDescriptor()->AddIndex("ByNameQty", 0, 2, "")->KeyDescriptor());
    key->AddKeyField(1);
    key->AddKeyField(2);
    CreateTable("Items", items.get());
    proxy = OpenProxy("Items");
    FillItems(*proxy, 6, {"c", "a", "b", "a", "", "b"});
    // RefOf walks the active index, so one that lists all six records is chosen before the record
    // is looked up. FillItems gave this record an empty string, and SetNull followed by
    // ModifyRecord turns that into a real Null.
    proxy->SetActiveIndex("ByID");
    // The fifth item gets no name.
    ASSERT_EQ(proxy->GotoRefNr(RefOf(4)), 0);
    proxy->FieldByName("Name")->SetNull();
    ASSERT_EQ(proxy->ModifyRecord(), 0);
  }
  // Scans from the first record in the order of the active index and leaves the cursor on the
  // match, so the caller's position is lost. The result 0 means that no record has this ID.
  int64_t RefOf(int id) {
    for (bool on = proxy->First(); on; on = proxy->Next()) {
      rtl::Variant v;
      proxy->FieldByName("ID")->GetValue(nullptr, v);
      if (v.AsInteger() == id) return proxy->GetRefNr();
    }
    return 0;
  }
  // The result follows the active index and the range in force, which is how the tests see the
  // effect of both.
  std::vector<std::string> Ids() { return Column(*proxy, "ID"); }
  rtl::Owned<TkrSqlTableProxy> proxy;
};

TEST_F(TableIndicesTest, NamesNumbersAndUniqueNames) {
  EXPECT_EQ(proxy->IndexCount(), 4);
  std::string name;
  // Numbers outside 0 to 3 yield a placeholder name and raise nothing. The ternary below also
  // keeps `expected` from being read out of bounds for 4, 100 and -1.
  for (int32_t i : {0, 1, 2, 3, 4, 100, -1}) {
    proxy->IndexName(i, name);
    const char* expected[] = {"Sequential Access Index", "ByID", "ByName", "ByNameQty"};
    EXPECT_EQ(name, i >= 0 && i < 4 ? expected[i] : "$$$UnKnOwN$$$") << i;
  }
  // Index names are matched without regard to case, and an unknown one gives -1. Since 0 is a
  // valid number, callers must test for a negative result.
  EXPECT_EQ(proxy->IndexNumber("byname"), 2);
  EXPECT_EQ(proxy->IndexNumber("Nope"), -1);
  EXPECT_TRUE(proxy->IndexExists("BYID"));
  // This takes the suffix 0, so UniqueIndexName has to pass over it and answer with the suffix 1.
  ASSERT_TRUE(proxy->AddIndex("$SQL$UNIQUE$INDEX#0", *Names({"Qty"}), 2, false, false));
  proxy->UniqueIndexName("$SQL$UNIQUE$INDEX#", name);
  EXPECT_EQ(name, "$SQL$UNIQUE$INDEX#1");
  proxy->DefaultIndexName(name);
  EXPECT_EQ(name, "ByID");
  EXPECT_TRUE(proxy->HasPrimaryKey());
}

TEST_F(TableIndicesTest, DescribesKeysAndFindsIndicesForColumns) {
  // The outputs start with values the call must replace, such as 9 and -1, so an output left
  // untouched fails the checks below.
  uint8_t kind = 9;
  std::string constraint = "x";
  TkrSqlIndexSegmentInfoArray segments;
  int32_t count = -1;
  bool filtered = true;
  proxy->GetIndexInfo("ByNameQty", kind, constraint, segments, count, filtered);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(constraint, "");
  EXPECT_FALSE(filtered);
  ASSERT_EQ(count, 2);
  // Field numbers count from 0 in dictionary order: ID is 0, Name is 1 and Qty is 2. Segments come
  // in key order.
  EXPECT_EQ(segments[0].FieldNumber, 1);
  EXPECT_EQ(segments[1].FieldNumber, 2);
  EXPECT_TRUE(segments[0].Ascending);

  TkrSqlStringArray names;
  // An index counts only if the field leads its key. Qty is the second key field of ByNameQty, so
  // the search for Qty below finds nothing and leaves the reused array empty.
  EXPECT_EQ(proxy->IndicesOnField(proxy->FieldByName("Name"), false, true, false, names), 2);
  EXPECT_EQ(names, (TkrSqlStringArray{"ByName", "ByNameQty"}));
  EXPECT_EQ(proxy->IndicesOnField(proxy->FieldByName("Qty"), false, true, false, names), 0);

  std::string name;
  int32_t reserved = 7;
  // The whole column list must be served: Name with Qty leads to ByNameQty, while Qty alone gives
  // an empty name and no exception. `reserved` starts at 7 to show that the call sets it to 0.
  proxy->FindIndexForColumns(name, {proxy->FieldByName("Name"), proxy->FieldByName("Qty")}, false,
                             true, false, reserved, false);
  EXPECT_EQ(name, "ByNameQty");
  EXPECT_EQ(reserved, 0);
  proxy->FindIndexForColumns(name, {proxy->FieldByName("Qty")}, false, true, false, reserved,
                             false);
  EXPECT_EQ(name, "");

  // The key of ByID lies entirely inside the list {ID, Qty}, which is enough. ByName and ByNameQty
  // lie inside {Name, Qty} as well, but the second argument asks for a unique index and both allow
  // duplicates.
  EXPECT_TRUE(proxy->HasIndexWithin(*Names({"ID", "Qty"}), false));
  EXPECT_FALSE(proxy->HasIndexWithin(*Names({"Name", "Qty"}), true)) << "duplicates allowed";
  // Here the order of the columns counts: the same two names the other way round do not match the
  // key (Name, Qty).
  EXPECT_TRUE(proxy->HasIndexStartingWith(*Names({"Name", "Qty"}), 2));
  EXPECT_FALSE(proxy->HasIndexStartingWith(*Names({"Qty", "Name"}), 2));

  std::string text;
  // There are three outcomes to keep apart: true with a text when an index leads with the column,
  // false when the column exists but leads none, and an exception when the table has no such
  // column.
  EXPECT_TRUE(proxy->DescribeColumnIndex("Name", text));
  EXPECT_EQ(text, "Index: ByName - Constraint: ");
  EXPECT_FALSE(proxy->DescribeColumnIndex("Qty", text));
  EXPECT_EQ(MessageOf([&] { proxy->DescribeColumnIndex("Price", text); }),
            "Exception: Unknown column:Price");
  // The last argument decides what an unknown constraint does: false raises, true gives an empty
  // index name.
  const std::string message = MessageOf([&] { proxy->IndexNameOfConstraint(name, "PK", false); });
  EXPECT_TRUE(message.starts_with("EkrSqlProxyException: ")) << message;
  EXPECT_NE(message.find("No such constraint found:\"PK\""), std::string::npos) << message;
  proxy->IndexNameOfConstraint(name, "PK", true);
  EXPECT_EQ(name, "");
}

TEST_F(TableIndicesTest, SetActiveIndexSwitchesOnlyForAnotherName) {
  proxy->SetActiveIndex("ByName");
  EXPECT_EQ(proxy->ActiveIndexNumber(), 2);
  // The cursor moved by someone else stays where it was: the name is the same.
  ASSERT_EQ(proxy->GetCursor()->InternalSwitchToIndex("ByID", -1, false), 0);
  proxy->SetActiveIndex("ByName");
  EXPECT_EQ(proxy->ActiveIndexNumber(), 1);
  // A failed switch raises and keeps the remembered name, so the proxy still answers "ByName"
  // afterwards.
  const std::string message = MessageOf([&] { proxy->SetActiveIndex("Nope"); });
  // The reason is the engine's text for its code.
  EXPECT_NE(message.find("Unable to set active index to \"Nope\" on table \"Items\". Reason: "
                         "Index does not exist."),
            std::string::npos)
      << message;
  EXPECT_EQ(proxy->ActiveIndexName(), "ByName");
}

TEST_F(TableIndicesTest, RangesOverOneAndTwoKeyFields) {
  using V = rtl::Variant;
  // Null and an Empty variant differ as bounds: Null is a key value that sorts first, while an
  // Empty one leaves that end of the range open.
  const V null = V::NullValue();
  // The counts say how many leading values of each array form the bound, so the two ends can have
  // different depths. `ids` is the expected result in index order.
  struct Case {
    const char* what;
    const char* index;
    TkrSqlVariantArray low, high;
    int32_t lowCount, highCount;
    bool lowInclusive, highInclusive;
    std::vector<std::string> ids;
  };
  // Under (Name, Qty) the records run Null/4, a/1, a/3, b/2, b/5, c/0, where the number is both
  // Qty and ID. Low (b, 3) to high (b, 9) therefore selects only 5. Low (b, 2) with a high count
  // of 1 ends at plain "b", which covers each record named b, hence 2 and 5. An equal low and high
  // key with one end exclusive selects nothing.
  const Case cases[] = {
      {"one name", "ByName", {V("a")}, {V("a")}, 1, 1, true, true, {"1", "3"}},
      {"exclusive both ends", "ByName", {V("a")}, {V("c")}, 1, 1, false, false, {"2", "5"}},
      {"a lone Null is a bound", "ByName", {null}, {null}, 1, 1, true, true, {"4"}},
      {"an Empty value is no bound", "ByName", {V()}, {V("a")}, 1, 1, true, true, {"4", "1", "3"}},
      {"both fields", "ByNameQty", {V("b"), V(3)}, {V("b"), V(9)}, 2, 2, true, true, {"5"}},
      {"a last Null of two is dropped",
       "ByNameQty",
       {V("b"), null},
       {V("b"), V(9)},
       2,
       2,
       true,
       true,
       {"2", "5"}},
      // Equal values make one image for both bounds only to the same depth and type.
      {"the same values to another depth",
       "ByNameQty",
       {V("b"), V(2)},
       {V("b"), V(2)},
       2,
       1,
       true,
       true,
       {"2", "5"}},
      {"the same values, the low bound deeper by its count",
       "ByNameQty",
       {V("a"), V(3)},
       {V("a"), V(3)},
       1,
       2,
       true,
       true,
       {"1", "3"}},
      {"one number in two types",
       "ByNameQty",
       {V("b"), V(int64_t{5})},
       {V("b"), V(5)},
       2,
       2,
       true,
       true,
       {"5"}},
      {"one key, exclusive at one end",
       "ByNameQty",
       {V("b"), V(2)},
       {V("b"), V(2)},
       2,
       2,
       true,
       false,
       {}},
      {"counts beyond the key are cut",
       "ByName",
       {V("b"), V(1)},
       {V("b"), V(1)},
       2,
       2,
       true,
       true,
       {"2", "5"}},
  };
  for (const Case& c : cases) {
    // The values of a range are matched to the key fields of the active index, so the index must
    // be chosen before SetRange.
    proxy->SetActiveIndex(c.index);
    EXPECT_EQ(
        proxy->SetRange(c.low, c.high, c.lowCount, c.highCount, c.lowInclusive, c.highInclusive, 0),
        0);
    EXPECT_EQ(Ids(), c.ids) << c.what;
    // The range is lifted after each case, so that the next one starts from the whole table.
    EXPECT_EQ(proxy->CancelRange(), 0);
  }
  proxy->SetActiveIndex("ByNameQty");
  // A single value on a key of two fields bounds just the leading field, so both records named "a"
  // are selected whatever their Qty.
  proxy->SetRangeToValue(V("a"));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "3"}));
  proxy->CancelRange();
  EXPECT_EQ(Ids().size(), 6u);
}

TEST_F(TableIndicesTest, KeyFitsPageAgainstTheBlockSize) {
  rtl::Owned<TkrServerDataDict> wide = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = wide->FieldsDescriptor();
  // Field lengths in a key: units + 1; a key adds one null-flag byte per 8 fields.
  fields->AddField("A", "", krtNullString, 1000, 0, true);  // 1001
  fields->AddField("B", "", krtNullString, 1000, 0, true);  // 1001
  fields->AddField("C", "", krtNullString, 24, 0, true);    // 25
  fields->AddField("D", "", krtNullString, 25, 0, true);    // 26
  fields->AddField("G", "", krtNullString, 16, 0, false);   // 17
  fields->AddField("H", "", krtNullString, 17, 0, false);   // 18
  wide->AddRecordDescriptor();
  // The block size is set before the table is created from this dictionary. Of the 8192 bytes 8188
  // are reported back, and the assertion below stops the test if that basis of the expected
  // lengths changes.
  wide->FilesDescriptor()->File(0)->SetBlockSizeBytes(8192);
  CreateTable("Wide", wide.get());
  rtl::Owned<TkrSqlTableProxy> table = OpenProxy("Wide");
  ASSERT_EQ(
      table->GetCursor()->GetDictionary()->FilesDescriptor()->File(0)->GetDictionaryBlockSize(),
      8188);
  // A and B take 2002 bytes and the null flags 1, so the third field decides. C gives 2003 + 25 =
  // 2028, D gives 2029, G gives 2003 + 17 = 2020 and H gives 2021. C fits with duplicates 0 or 1,
  // since all its key fields are required, but not with 2, where the limit is 8 bytes lower. G and
  // H may be Null, so duplicates 1 already brings the lower limit.
  struct Case {
    int32_t last;  // the key is A, B and this field
    uint8_t duplicates;
    bool fits;
  };
  // Keys without reference numbers (unique, or unique-but-Nulls over required fields): 2028
  // bytes fit a page of 8188, 2029 (taken as 2032, which would need exactly 8188) do not.
  // With reference numbers (duplicates, or unique-but-Nulls over a field that may be Null):
  // 2020 fit and 2021 do not.
  for (const Case& c : {Case{2, 0, true}, Case{3, 0, false}, Case{2, 1, true}, Case{2, 2, false},
                        Case{4, 1, true}, Case{5, 1, false}, Case{4, 2, true}, Case{5, 2, false}}) {
    // The index is never added to the table. KeyFitsPage works from the descriptor alone, with its
    // field numbers read against the fields of the table, where A is 0 and H is 5.
    rtl::Owned<TkrIndexDescriptor> index(TkrIndexDescriptor::CreateNumbered(0, nullptr, 0, "K"));
    index->SetDuplicates(c.duplicates);
    auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
    for (int32_t field : {0, 1, c.last}) key->AddKeyField(field);
    EXPECT_EQ(table->KeyFitsPage(index.get()), c.fits)
        << "last field " << c.last << " duplicates " << int(c.duplicates);
  }
}

TEST_F(TableIndicesTest, AddIndexLeavesLargeObjectsOutAndKeepsTheDefault) {
  CreateTable("Orders");
  rtl::Owned<TkrSqlTableProxy> orders = OpenProxy("Orders");
  // The call succeeds although Data cannot be part of a key. That column is dropped silently, and
  // the key is left with ID alone, field 0.
  ASSERT_TRUE(orders->AddIndex("ByData", *Names({"Data", "ID"}), 2, false, false));
  uint8_t kind;
  std::string constraint;
  TkrSqlIndexSegmentInfoArray segments;
  int32_t count = 0;
  bool filtered;
  orders->GetIndexInfo("ByData", kind, constraint, segments, count, filtered);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(segments[0].FieldNumber, 0);

  EXPECT_EQ(MessageOf([&] { proxy->AddIndex("PK", *Names({"Qty"}), 0, true, false); }),
            "Exception: Table Items already has a primary key");
  // One unknown name in the list spoils the whole call, even after a valid one. The index count
  // checked below shows that neither refused call left anything behind.
  EXPECT_EQ(MessageOf([&] {
              proxy->AddIndex("X", *Names({"Qty", "Nope"}), 2, false, false);
            }),
            "Exception: Error in AddIndex list. Unknown column:Nope");
  EXPECT_EQ(proxy->IndexCount(), 4);

  // A table whose default index is the reference-number index has no primary key; one added
  // as primary key does not become the default index.
  rtl::Owned<TkrServerDataDict> plain = ItemsDictionary();
  plain->IndicesDescriptor()->SetDefaultIndex(0);
  CreateTable("Plain", plain.get());
  rtl::Owned<TkrSqlTableProxy> p = OpenProxy("Plain");
  EXPECT_FALSE(p->HasPrimaryKey());
  ASSERT_TRUE(p->AddIndex("PK", *Names({"Qty"}), 0, true, false));
  std::string name;
  p->DefaultIndexName(name);
  EXPECT_EQ(name, "Sequential Access Index");
}

TEST_F(TableIndicesTest, AddIndexOnSegmentsRaisesWhatItCannotAdd) {
  // `defs` owns the field definitions and `segments` only points to them, so `defs` must outlive
  // each call that is given the pointers.
  std::vector<std::unique_ptr<TkrIndexFieldDef>> defs;
  // The first argument is the field number, the second asks for descending order and the third for
  // ignoring case. The key is thus Qty descending with Nulls at the bottom, then Name without
  // regard to case.
  defs.push_back(TkrIndexFieldDef::CreateFromFlags(2, true, false, 0, 0, nbBottom));
  defs.push_back(TkrIndexFieldDef::CreateFromFlags(1, false, true, 0, 0, nbTop));
  std::vector<TkrIndexFieldDef*> segments{defs[0].get(), defs[1].get()};
  proxy->AddIndexOnSegments("ByQtyName", 2, false, segments, "QN");
  uint8_t kind = 0;
  std::string constraint;
  TkrSqlIndexSegmentInfoArray info;
  int32_t count = 0;
  bool filtered;
  proxy->GetIndexInfo("ByQtyName", kind, constraint, info, count, filtered);
  EXPECT_EQ(constraint, "QN");
  ASSERT_EQ(count, 2);
  EXPECT_FALSE(info[0].Ascending);
  EXPECT_EQ(info[0].NullBehaviour, nbBottom);
  EXPECT_TRUE(info[1].IsText && info[1].IgnoreCase);
  std::string name;
  // Constraint names, like index names, are found without regard to case: "qn" leads to the index
  // added under "QN".
  proxy->IndexNameOfConstraint(name, "qn", false);
  EXPECT_EQ(name, "ByQtyName");

  // The helper reuses the same segments, so the refusals below come from the constraint name or
  // the primary flag and not from the key.
  const auto raised = [&](const char* index, uint8_t duplicates, bool primary,
                          const char* constraintName) {
    return MessageOf(
        [&] { proxy->AddIndexOnSegments(index, duplicates, primary, segments, constraintName); });
  };
  EXPECT_EQ(raised("X", 2, false, "QN"), "Exception: Constraint name already in use: \"QN\"");
  EXPECT_EQ(raised("X", 2, true, ""), "Exception: Table Items already has a primary key");
  // Names repeat: a unique index cannot be built and none is left behind.
  const std::vector<TkrIndexFieldDef*> byName{defs[1].get()};
  // "a" and "b" both occur twice. Unlike AddIndex, which returns false when the data forbids a
  // unique index, this method raises.
  EXPECT_THROW(proxy->AddIndexOnSegments("UniqueName", 0, false, byName, ""),
               EkrSqlTableProxyException);
  EXPECT_EQ(proxy->IndexNumber("UniqueName"), -1);

  TkrSqlIndexSegmentInfoArray qty(1), names(1);
  qty[0].FieldNumber = 2;
  names[0].FieldNumber = 1;
  // The check returns silently while no unique index covers exactly these columns. ByQtyName leads
  // with Qty but allows duplicates, so it does not count.
  proxy->CheckUniqueColumnsFree(qty);
  const std::vector<TkrIndexFieldDef*> byQty{defs[0].get()};
  // Duplicates 1, unique except for Nulls, is enough to make the set {Qty} taken. {Name} stays
  // free, because the indices on it allow duplicates.
  proxy->AddIndexOnSegments("UniqueQty", 1, false, byQty, "UQ");
  EXPECT_EQ(MessageOf([&] { proxy->CheckUniqueColumnsFree(qty); }),
            "Exception: Table Items already has a unique constraint with this set of columns");
  proxy->CheckUniqueColumnsFree(names);
}

// An index that leaves out the records with a Null in a later key field, or those without
// one, cannot list every record a search on the first field selects, whether that search
// looks for Nulls or for values: it is skipped, and the search goes on.
TEST_F(TableIndicesTest, IndicesOnFieldSkipsAKeyThatDropsNullsInALaterField) {
  std::vector<std::unique_ptr<TkrIndexFieldDef>> defs;
  // The three definitions differ in their null behaviour: the first keeps every record, the second
  // leaves out Nulls in Qty and the third leaves out values in Qty. The first one leads all the
  // indices added below.
  defs.push_back(TkrIndexFieldDef::CreateFromFlags(1, false, false, 0, 0, nbTop));
  defs.push_back(TkrIndexFieldDef::CreateFromFlags(2, false, false, 0, 0, nbFilterNull));
  defs.push_back(TkrIndexFieldDef::CreateFromFlags(2, false, false, 0, 0, nbFilterNonNull));
  proxy->AddIndexOnSegments("NameNoNullQty", 2, false, {defs[0].get(), defs[1].get()}, "");
  proxy->AddIndexOnSegments("NameNullQtyOnly", 2, false, {defs[0].get(), defs[2].get()}, "");
  // This index is added last, behind the two that must be skipped, so finding it proves that the
  // search did not stop at them.
  proxy->AddIndexOnSegments("NameAgain", 2, false, {defs[0].get()}, "");
  TkrSqlStringArray names;
  proxy->IndicesOnField(proxy->FieldByName("Name"), false, false, false, names);
  EXPECT_EQ(names, (TkrSqlStringArray{"ByName", "ByNameQty", "NameAgain"}));
  // Only the third argument differs from the call before. The array is filled afresh and not
  // appended to, or the names would appear twice.
  proxy->IndicesOnField(proxy->FieldByName("Name"), false, true, false, names);
  EXPECT_EQ(names, (TkrSqlStringArray{"ByName", "ByNameQty", "NameAgain"}));
}

// What ByName looks like: its key fields and the IDs in its order.
std::string Describe(TkrSqlTableProxy& proxy, const std::string& index) {
  uint8_t kind = 0;
  std::string constraint;
  TkrSqlIndexSegmentInfoArray segments;
  int32_t count = 0;
  bool filtered;
  // A missing index is answered here, before GetIndexInfo is asked about a name it does not know.
  // For ByNameQty the text would be "dup 2 on 1 2".
  if (proxy.IndexNumber(index) < 0) return "(none)";
  proxy.GetIndexInfo(index, kind, constraint, segments, count, filtered);
  std::string text = "dup " + std::to_string(kind) + " on";
  for (int32_t j = 0; j < count; ++j) text += " " + std::to_string(segments[j].FieldNumber);
  return text;
}

TEST_F(TableIndicesTest, AddIndexNeverLosesTheIndexItReplaces) {
  // The comma operator makes the switch to ByName happen before the IDs are read, so this is the
  // order of the index before any attempt to replace it.
  const std::vector<std::string> byName = (proxy->SetActiveIndex("ByName"), Ids());
  struct Case {
    const char* what;
    std::vector<const char*> columns;
    uint8_t duplicates;
  };
  rtl::Owned<TkrServerDataDict> wide = ItemsDictionary();
  for (const Case& c : {Case{"the names repeat", {"Name"}, 0}}) {
    // The name is already taken, so this is a request to replace. Two names occur twice, a unique
    // index cannot be built, and the method answers false while the old index stays in use.
    EXPECT_FALSE(proxy->AddIndex("ByName", *Names({c.columns[0]}), c.duplicates, false, false))
        << c.what;
    EXPECT_EQ(Describe(*proxy, "ByName"), "dup 2 on 1") << c.what;
    EXPECT_EQ(proxy->IndexCount(), 4) << c.what << ": no trial index is left behind";
    proxy->SetActiveIndex("ByName");
    EXPECT_EQ(Ids(), byName) << c.what;
  }
  // A key too wide for the page changes nothing either.
  rtl::Owned<TkrServerDataDict> big = ItemsDictionary();
  // By the measure of the page test above, the key takes 2000 + 1 bytes and one byte of null
  // flags, 2002 in all. AddIndex reports the misfit with false and no exception.
  big->FieldsDescriptor()->AddField("Big", "", krtNullString, 2000, 0, false);
  CreateTable("Big", big.get());
  rtl::Owned<TkrSqlTableProxy> table = OpenProxy("Big");
  EXPECT_FALSE(table->AddIndex("ByName", *Names({"Big"}), 2, false, false));
  EXPECT_EQ(Describe(*table, "ByName"), "dup 2 on 1");

  // A replacement that can be built takes the name.
  ASSERT_TRUE(proxy->AddIndex("ByName", *Names({"Qty"}), 0, false, false));
  EXPECT_EQ(Describe(*proxy, "ByName"), "dup 0 on 2");
  EXPECT_EQ(proxy->IndexCount(), 4);
  proxy->SetActiveIndex("ByName");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

// Borrowed indices need the database proxy (temporary tables, transactions).
class BorrowedIndexTest : public TableIndicesTest {
 protected:
  // The inherited set-up runs first, because the server database and the Items table must exist
  // before a database proxy is asked for.
  void SetUp() override {
    TableIndicesTest::SetUp();
    database = krSqlDatabaseProxyOf(ServerDb(), kSqlDefaultLocaleId, dmDisabled);
    rtl::Owned<TkrServerDataDict> items = ItemsDictionary();
    CreateTable("Many", items.get());
    // The database proxy is passed as the last argument, which `proxy` of the parent fixture may
    // lack. The tests below use `base` where an index is borrowed.
    base = rtl::Owned<TkrSqlTableProxy>(
        TkrSqlTableProxy::Create(nullptr, "Many", "Many", Open("Many"), database));
    std::vector<std::string> names;
    // Record i gets the letter i modulo 26, so a Qty of 10 belongs to "k" and the names repeat
    // through all 300 records.
    for (int i = 0; i < 300; ++i) names.push_back(std::string(1, static_cast<char>('a' + i % 26)));
    base->BeginBulkInsert();
    FillItems(*base, 300, names);
    base->EndBulkInsert(false);
  }
  TkrSqlDatabaseProxy* database = nullptr;
  rtl::Owned<TkrSqlTableProxy> base;
};

TEST_F(BorrowedIndexTest, ABorrowedIndexServesWalksAndRanges) {
  // A column list that is declined gives false, so the caller can go on without the index. A name
  // that is already in use on the table raises instead.
  EXPECT_FALSE(base->AddExtraIndex("X4", *Names({"Qty", "Name", "ID", "Qty"})));
  EXPECT_FALSE(base->AddExtraIndex("XN", *Names({"Name"}))) << "ByName already leads with it";
  EXPECT_EQ(MessageOf([&] { base->AddExtraIndex("ByID", *Names({"Qty"})); }),
            "Exception: An index named ByID already exists on this table");
  const int32_t before = base->IndexCount();
  ASSERT_TRUE(base->AddExtraIndex("XQ", *Names({"Qty"})));
  EXPECT_EQ(base->IndexCount(), before + 1);
  // The borrowed index is numbered after the table's own, so its position is the last one.
  std::string name;
  base->IndexName(base->IndexCount() - 1, name);
  EXPECT_EQ(name, "XQ");
  uint8_t kind = 0;
  std::string constraint;
  TkrSqlIndexSegmentInfoArray segments;
  int32_t count = 0;
  bool filtered;
  base->GetIndexInfo("XQ", kind, constraint, segments, count, filtered);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(segments[0].FieldNumber, 2) << "the base table's Qty";

  base->SetActiveIndex("XQ");
  // Qty 10 to 12, both ends included, are the letters k, l and m. The walk must show fields of the
  // base table, though it is driven by the borrowed index.
  base->SetRange({rtl::Variant(10)}, {rtl::Variant(12)}, 1, 1, true, true, 0);
  // ForEachRecord takes a plain function and an object pointer, so the static Step casts the
  // pointer back to reach its lists. Returning true continues the walk.
  struct Seen {
    TkrSqlTableProxy* proxy;
    std::vector<std::string> names;
    std::vector<int64_t> refs;
    static bool Step(void* object, void*) {
      auto* self = static_cast<Seen*>(object);
      rtl::Variant v;
      self->proxy->FieldByName("Name")->GetValue(nullptr, v);
      self->names.push_back(rtl::VarToStr(v));
      self->refs.push_back(self->proxy->GetRefNr());
      return true;
    }
  } seen{base.get(), {}, {}};
  base->ForEachRecord(nullptr, false, false, &Seen::Step, &seen);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"k", "l", "m"}));
  for (int64_t ref : seen.refs) EXPECT_NE(ref, 0);
  // During the walk each record had a reference number. Once it is over the proxy stands on no
  // record, and the number is 0.
  EXPECT_EQ(base->GetRefNr(), 0);
  base->CancelRange();
}

TEST_F(BorrowedIndexTest, BuiltIndexOrdersAPrivateTableByIndexAndABaseTableBySorting) {
  TkrSqlFieldDefList defs;
  defs.Add("Name", "", krtShortString, 10, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  defs.Add("N", "", krtInt32, 0, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  struct Case {
    bool caseSensitive;
    std::vector<std::string> names;
  };
  // Without regard to case the order is a, B, c. With it the capital comes first, since "B" has
  // the code 66 and "a" has 97.
  for (const Case& c : {Case{false, {"a", "B", "c"}}, Case{true, {"B", "a", "c"}}}) {
    rtl::Owned<TkrSqlTableProxy> work(database->CreateTempTable(nullptr, defs));
    ASSERT_TRUE(work->IsPrivate());
    for (const char* name : {"c", "a", "B"}) {
      work->InitRecord();
      work->FieldByName("Name")->SetValue(name, false, false);
      work->InsertRecord();
    }
    // The call returns 0 on success and makes the new index the active one itself, so the column
    // can be read in order without SetActiveIndex.
    EXPECT_EQ(work->AddBuiltIndex(nullptr, krSqlBuildIndexOnAllFields, nullptr, nullptr, nullptr,
                                  c.caseSensitive, false),
              0);
    EXPECT_EQ(work->ActiveIndexName(), "IndexOnAllFields");
    EXPECT_EQ(Column(*work, "Name"), c.names) << c.caseSensitive;
  }
  // A base table is sorted in place (the cursor in record order).
  rtl::Owned<TkrServerDataDict> plain = rtl::MakeOwned<TkrServerDataDict>();
  plain->FieldsDescriptor()->AddField("Name", "", krtShortString, 10, 0, false);
  plain->AddRecordDescriptor();
  // With the index descriptions removed, no index can supply the order. What is read back sorted
  // after c, a, b went in must come from the sort.
  plain->RemoveIndicesDescriptor();
  CreateTable("Plain", plain.get());
  rtl::Owned<TkrSqlTableProxy> table(
      TkrSqlTableProxy::Create(nullptr, "Plain", "Plain", Open("Plain"), database));
  for (const char* name : {"c", "a", "b"}) {
    table->InitRecord();
    table->FieldByName("Name")->SetValue(name, false, false);
    table->InsertRecord();
  }
  EXPECT_EQ(table->AddBuiltIndex(nullptr, krSqlBuildIndexOnAllFields, nullptr, nullptr, nullptr,
                                 false, false),
            0);
  EXPECT_EQ(Column(*table, "Name"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TableIndicesTest, TheStandardBuilderRefusesLargeObjectsUnlessAllowed) {
  CreateTable("Orders");
  rtl::Owned<TkrSqlTableProxy> orders = OpenProxy("Orders");
  TkrBaseTableDescriptor* table = orders->GetCursor()->GetTableDescriptor();
  const std::string message = MessageOf([&] {
    // The owner frees the descriptor should the builder return one instead of raising.
    rtl::Owned<TkrIndexDescriptor>(
        krSqlBuildIndexOnAllFields(nullptr, nullptr, table, true, false, false, nullptr, nullptr));
  });
  EXPECT_TRUE(message.starts_with("EkrSqlTableProxyException: ")) << message;
  EXPECT_NE(message.find("Columns of large object type are not allowed in contexts where "
                         "ordering is required: Data."),
            std::string::npos)
      << message;
  // The fifth argument is the permission: with true the same table yields a descriptor of three
  // key fields, which the caller owns.
  rtl::Owned<TkrIndexDescriptor> index(
      krSqlBuildIndexOnAllFields(nullptr, nullptr, table, true, true, false, nullptr, nullptr));
  EXPECT_EQ(index->Name(), "IndexOnAllFields");
  EXPECT_EQ(static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor())->GetKeyFieldCount(), 3);
}

TEST_F(BorrowedIndexTest, InsertsReportNewAutoIncrementValuesAsTheIdentity) {
  CreateTable("Orders");
  rtl::Owned<TkrSqlTableProxy> orders(
      TkrSqlTableProxy::Create(nullptr, "Orders", "Orders", Open("Orders"), database));
  // The value is cleared first, so that what is read after each insert can only come from that
  // insert. In a new table the counter runs 1, 2, which is why it can be compared with the ID.
  database->SetLastIdentity(0);
  for (int32_t id : {1, 2}) {
    orders->InitRecord();
    orders->FieldByName("ID")->SetValue(id, false, false);
    ASSERT_EQ(orders->InsertRecord(), 0);
    rtl::Variant counter;
    orders->FieldByName("Counter")->GetValue(nullptr, counter);
    EXPECT_EQ(database->LastIdentity(), id) << "the auto-increment value of the insert";
  }
  // A table without an auto-increment field leaves the value alone.
  base->InitRecord();
  // The ID 1000 lies beyond the 300 records already stored, so the insert does not collide with an
  // existing key.
  base->FieldByName("ID")->SetValue(1000, false, false);
  ASSERT_EQ(base->InsertRecordNoDefaults(), 0);
  EXPECT_EQ(database->LastIdentity(), 2);
}

TEST_F(BorrowedIndexTest, NonStrictAssignmentIsTheSessionsOption) {
  EXPECT_FALSE(base->NonStrictAssignment());
  // The order of the checks matters. The first read found no value and kept nothing, so "1" is
  // seen here. After that the answer is held by the proxy, and the later change to "0" no longer
  // reaches it.
  ASSERT_EQ(session->OptionSet("NONSTRICTASSIGNMENT", "1"), 0);
  EXPECT_TRUE(base->NonStrictAssignment()) << "an empty value is read again";
  ASSERT_EQ(session->OptionSet("NONSTRICTASSIGNMENT", "0"), 0);
  EXPECT_TRUE(base->NonStrictAssignment()) << "a value read is kept";
}

TEST_F(BorrowedIndexTest, AProxyOfAShutDownDatabaseLeavesItsCursorAlone) {
  TkrServerTableCursor* cursor = Open("Items");
  // This local proxy hides the fixture's member of the same name. It wraps a cursor that the test
  // goes on using through its own pointer.
  rtl::Owned<TkrSqlTableProxy> proxy(
      TkrSqlTableProxy::Create(nullptr, "Items", "Items", cursor, database));
  // `base` works through the same database proxy and is therefore released before the shutdown,
  // while the local proxy is deliberately released after it.
  base.reset();
  database->Shutdown();
  proxy.reset();
  // Still the database's.
  EXPECT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(Count(cursor), 6u);
  // The proxy left the cursor alone, so the test has to free it.
  cursor->Free();
}

// A field proxy whose value reads fail once the countdown reaches 0.
struct FailingReads {
  // A negative countdown switches the failures off. The fields are static because the factory and
  // the notification are plain functions with no object of the test to reach.
  static inline int countdown = -1;
  static inline std::vector<int32_t> auxBatches;
  static inline bool watching = false;
};
class TFailingField : public TkrSqlFieldProxy {
 public:
  using TkrSqlFieldProxy::TkrSqlFieldProxy;
  void GetValue(const IkrSqlGroupKey* group, rtl::Variant& value) override {
    // The test for 0 comes before the decrement, so a countdown of n lets n reads pass and fails
    // the next. It then stays at 0, and further reads fail too until it is reset.
    if (FailingReads::countdown == 0) throw rtl::Exception("read failed");
    if (FailingReads::countdown > 0) --FailingReads::countdown;
    TkrSqlFieldProxy::GetValue(group, value);
  }
};
// Runs while the table proxy still exists, and copies the batch sizes out because they cannot be
// asked for once it is gone.
void OnAuxGone(void*, TkrSqlTableProxy* proxy) {
  FailingReads::auxBatches = proxy->BulkBatches();
}
TkrSqlFieldProxy* FailingFactory(TkrSqlTableProxy* table, int32_t position) {
  // The auxiliary table (no name) tells what its bulk insertion stored when it goes.
  if (FailingReads::watching && table->TableName().empty() && position == 0)
    table->AddNotification({nullptr, &OnAuxGone});
  // Only fields of Many get the failing reads. The auxiliary table has ordinary ones, so the
  // failure arises on the reading side of the copy. The check for position 0 above registers the
  // notification once per table, not once per field.
  if (table->TableName() == "Many") return rtl::Create<TFailingField>(table, position);
  return krSqlDefaultFieldProxyFactory(table, position);
}

TEST_F(BorrowedIndexTest, AFailedCopyStoresNothingOfItsLastBatch) {
  // The factory is global, so the installed one is saved and put back. It must be replaced before
  // `failing` makes its fields, whereas `base` was set up with the usual factory.
  TkrSqlFieldProxyFactory installed = gkrSqlFieldProxyFactory;
  gkrSqlFieldProxyFactory = FailingFactory;
  rtl::Owned<TkrSqlTableProxy> failing(
      TkrSqlTableProxy::Create(nullptr, "Many", "Many", Open("Many"), database));
  FailingReads::watching = true;
  FailingReads::countdown = 280;  // one read per record: the 281st record fails
  // MessageOf turns the exception into a text, so the resets that follow are reached even though
  // the copy fails.
  const std::string message = MessageOf([&] { failing->AddExtraIndex("XQ", *Names({"Qty"})); });
  FailingReads::watching = false;
  FailingReads::countdown = -1;
  gkrSqlFieldProxyFactory = installed;
  EXPECT_EQ(message, "Exception: read failed");
  // The first 256 went in one batch; the 24 records buffered after it were never sent.
  EXPECT_EQ(FailingReads::auxBatches, std::vector<int32_t>{256});
  // The three are the sequential access index, ByID and ByName.
  EXPECT_EQ(failing->IndexCount(), 3) << "no borrowed index";
  EXPECT_FALSE(database->TransContext()->CurrentTransaction())
      << "the copy's transaction is rolled back";
}

}  // namespace
}  // namespace sqltest::binding
