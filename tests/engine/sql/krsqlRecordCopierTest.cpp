// The record copier over real tables: whole-record moves or field by field, the copier each
// pair gets, Nulls, failed conversions for narrow and wide field numbers, BLOB links into
// private result tables; the record hash with its growth.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlRecordCopier.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "platform/rtl/Variants.h"
#include "tests/engine/sql/krsqlDatabaseProxyTestSupport.h"

namespace {

using namespace kr;
using sqltest::TProxyFixture;

// Only the name, type and units vary between the test's fields. The other arguments are fixed, so
// two definitions made here can differ in nothing else. The units carry the length of string
// fields, such as 10 for a krtNullString.
void AddDef(TkrSqlFieldDefList& defs, const std::string& name, TkrFieldType type,
            int32_t units = 0) {
  defs.Add(name, "", type, units, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
}

// The byte array is one-based, so its high bound equals the number of bytes: "abc" gets the bounds
// 1 to 3. BytesOf relies on this.
rtl::Variant Bytes(const std::string& content) {
  rtl::Variant array = rtl::VarArrayCreate({1, static_cast<int32_t>(content.size())}, rtl::varByte);
  std::memcpy(rtl::VarArrayLock(array), content.data(), content.size());
  rtl::VarArrayUnlock(array);
  return array;
}

// Reverses Bytes. The high bound serves as the length, which holds only for arrays whose low bound
// is 1. A Null comes back as the text "(null)", so that it can be told from empty content.
std::string BytesOf(const rtl::Variant& v) {
  if (v.IsNull()) return "(null)";
  const int32_t n = rtl::VarArrayHighBound(v, 1);
  std::string s(static_cast<size_t>(n), '\0');
  std::memcpy(s.data(), rtl::VarArrayLock(v), s.size());
  rtl::VarArrayUnlock(v);
  return s;
}

// Gives each test a database, its proxy with an open transaction, and private tables that live
// until TearDown.
class SqlRecordCopierTest : public TProxyFixture {
 protected:
  void SetUp() override {
    TProxyFixture::SetUp();
    db = OpenDatabase();
    proxy = ProxyOf(db);
    // BLOBs are written inside a transaction, as the table copies write them.
    proxy->StartTransactionFor({}, false, false);
  }
  void TearDown() override {
    // The order matters: the transaction ends first, then the tables go, and the database they
    // were created in is freed last. The null checks cover a SetUp that stopped early.
    if (proxy) proxy->Rollback();
    tables.clear();
    if (db) db->Free();
    TProxyFixture::TearDown();
  }
  // The fixture owns the table and the caller gets a plain pointer. Growth of the vector moves the
  // owners, not the tables, so earlier pointers stay valid until TearDown.
  TkrSqlTableProxy* Temp(const TkrSqlFieldDefList& defs) {
    tables.emplace_back(proxy->CreateTempTable(nullptr, defs));
    return tables.back().get();
  }
  static std::string Text(TkrSqlTableProxy* table, int32_t field) {
    rtl::Variant v;
    table->GetField(field)->GetValue(nullptr, v);
    return v.IsNull() ? "(null)" : rtl::WideToAnsi(rtl::VarToWideStr(v));
  }

  TkrServerDatabase* db = nullptr;
  TkrSqlDatabaseProxy* proxy = nullptr;
  std::vector<rtl::Owned<TkrSqlTableProxy>> tables;
};

TEST_F(SqlRecordCopierTest, WholeRecordsOnlyForEveryFieldInOrder) {
  TkrSqlFieldDefList defs;
  AddDef(defs, "A", krtInt32);
  AddDef(defs, "B", krtNullString, 10);
  AddDef(defs, "C", krtDouble);
  TkrSqlTableProxy* source = Temp(defs);
  source->InitRecord();
  source->GetField(0)->SetValue(rtl::Variant(7), false, true);
  // The source record is never inserted: the copier reads the values straight from the record
  // buffer.
  source->GetField(1)->SetValue(rtl::Variant("x"), false, true);  // C stays Null

  // Each case lists source and target field numbers in the order they are added. Only the full
  // list in ascending order may be moved as a whole record; the same three pairs in another order
  // must give the same values field by field.
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> pairs;
    bool whole;
    const char* expected;  // A|B|C of the target
  } cases[] = {
      {"all in order", {{0, 0}, {1, 1}, {2, 2}}, true, "7|x|(null)"},
      {"another order", {{0, 0}, {2, 2}, {1, 1}}, false, "7|x|(null)"},
      {"one left out", {{0, 0}, {1, 1}}, false, "7|x|1.5"},
      {"crossed", {{1, 1}, {0, 0}}, false, "7|x|1.5"},
      {"shifted", {{1, 1}, {2, 2}}, false, "(null)|x|(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TkrSqlTableProxy* target = Temp(defs);
    target->InitRecord();
    // The preset tells a copied Null from a field that was not copied: C ends as "(null)" where
    // the pair {2, 2} is present and keeps 1.5 where it is missing.
    target->GetField(2)->SetValue(rtl::Variant(1.5), false, true);  // overwritten by a Null
    TkrSqlRecordCopier copier(false);
    for (const auto& [s, t] : c.pairs) copier.AddField(source->GetField(s), target->GetField(t));
    copier.CopyRecord();
    EXPECT_EQ(copier.WholeRecord(), c.whole);
    EXPECT_EQ(Text(target, 0) + "|" + Text(target, 1) + "|" + Text(target, 2), c.expected);
    // Each pair has its own field copier even in the case that moves whole records, so the class
    // is the same in all cases.
    for (int i = 0; i < copier.Count(); ++i)
      EXPECT_TRUE(copier.Copier(i)->Is<TkrSqlNarrowMapFieldCopier>());
  }
}

TEST_F(SqlRecordCopierTest, ABlobPairRulesWholeRecordsOutAndCopiesTheContent) {
  TkrSqlFieldDefList defs;
  AddDef(defs, "A", krtInt32);
  AddDef(defs, "D", krtBlob);
  TkrSqlTableProxy* source = Temp(defs);
  source->InitRecord();
  source->GetField(0)->SetValue(rtl::Variant(1), false, true);
  source->GetField(1)->SetValue(Bytes("abc"), false, true);
  // The record is stored and read back, so the copier meets the BLOB as a field of a table record
  // and not just as a value set in the buffer.
  ASSERT_EQ(source->InsertRecord(true), 0);
  ASSERT_TRUE(source->First());
  TkrSqlTableProxy* target = Temp(defs);
  target->InitRecord();
  TkrSqlRecordCopier copier(false);
  copier.AddField(source->GetField(0), target->GetField(0));
  copier.AddField(source->GetField(1), target->GetField(1));
  copier.CopyRecord();
  EXPECT_FALSE(copier.WholeRecord());
  // A private source whose BLOB is no link: copied by value, into a BLOB of the target.
  EXPECT_TRUE(copier.BlobByValue());
  rtl::Variant v;
  target->GetField(1)->GetValue(nullptr, v);
  EXPECT_EQ(BytesOf(v), "abc");
  // A BLOB number other than 0 together with no link info shows that the target holds a BLOB of
  // its own.
  EXPECT_NE(target->GetField(1)->GetBlobNr(), 0);
  std::string table;
  int64_t info = 0;
  EXPECT_FALSE(target->GetField(1)->GetBlobLinkInfo(table, info));
}

// With a system table on one side, fields of one layout are moved as they are and BLOBs by
// value get a new BLOB per copy: a target buffer that still holds the previous record's BLOB
// number must not have that BLOB overwritten.
TEST_F(SqlRecordCopierTest, SystemTablePairsBlitAndCopyEachBlobIntoANewOne) {
  TkrSqlFieldDefList defs;
  AddDef(defs, "A", krtInt32);
  AddDef(defs, "D", krtBlob);
  AddDef(defs, "N", krtNullString, 8);
  TkrSqlTableProxy* source = Temp(defs);
  for (const char* content : {"one", "two"}) {
    source->InitRecord();
    source->GetField(0)->SetValue(rtl::Variant(1), false, true);
    source->GetField(1)->SetValue(Bytes(content), false, true);
    ASSERT_EQ(source->InsertRecord(true), 0);
  }
  // The mark is set before the pairs are added, because the class of each copier is already
  // checked before the first copy.
  source->SetSystemTable(true);
  TkrSqlFieldDefList other;
  AddDef(other, "A", krtInt32);
  AddDef(other, "D", krtBlob);
  AddDef(other, "N", krtNullString, 12);  // another length: read and stored as a value
  TkrSqlTableProxy* target = Temp(other);
  TkrSqlRecordCopier copier(true);
  for (int i = 0; i < 3; ++i) copier.AddField(source->GetField(i), target->GetField(i));
  EXPECT_TRUE(copier.Copier(0)->Is<TkrSqlNarrowBlitFieldCopier>());
  // This compares the exact class, while the neighbouring checks ask with Is.
  EXPECT_EQ(copier.Copier(1)->ClassType(), TkrSqlBLOBFieldCopier::StaticClassInfo());
  EXPECT_TRUE(copier.Copier(2)->Is<TkrSqlCalcFieldCopier>());
  // InitRecord is called once, outside the loop, on purpose: on the second pass the buffer still
  // holds the BLOB number of the first record.
  target->InitRecord();
  for (bool more = source->First(); more; more = source->Next()) {
    copier.CopyRecord();
    ASSERT_EQ(target->InsertRecord(true), 0);
  }
  EXPECT_FALSE(copier.WholeRecord());
  std::vector<std::string> read;
  for (bool more = target->First(); more; more = target->Next()) {
    rtl::Variant v;
    target->GetField(1)->GetValue(nullptr, v);
    read.push_back(BytesOf(v));
  }
  // Had the second copy written into the BLOB of the first, both records would read "two".
  EXPECT_EQ(read, (std::vector<std::string>{"one", "two"}));
}

// 300 does not fit a byte: the mapper's code is raised by narrow and wide copiers alike, and a
// Null source gives a Null target.
TEST_F(SqlRecordCopierTest, FailedConversionsRaiseTheirCode) {
  TkrSqlFieldDefList sourceDefs;
  AddDef(sourceDefs, "A", krtInt32);
  TkrSqlTableProxy* source = Temp(sourceDefs);
  // The padding is also the number of the target field: 0 gets the narrow copier, while 300, which
  // is more than a byte can hold, must get another one.
  for (const int padding : {0, 300}) {
    SCOPED_TRACE(padding);
    TkrSqlFieldDefList defs;
    for (int i = 0; i < padding; ++i) AddDef(defs, "P" + std::to_string(i), krtInt32);
    AddDef(defs, "Small", krtByte);
    TkrSqlTableProxy* target = Temp(defs);
    target->InitRecord();
    TkrSqlRecordCopier copier(false);
    copier.AddField(source->GetField(0), target->GetField(padding));
    EXPECT_EQ(copier.Copier(0)->Is<TkrSqlNarrowMapFieldCopier>(), padding == 0);
    TkrSqlFieldProxy* small = target->GetField(padding);

    source->InitRecord();
    // 200 still fits a byte, whose largest value is 255, so the same copier succeeds here before
    // it fails on 300.
    source->GetField(0)->SetValue(rtl::Variant(200), false, true);
    copier.CopyRecord();
    EXPECT_EQ(Text(target, padding), "200");

    source->GetField(0)->SetValue(rtl::Variant(300), false, true);
    try {
      copier.CopyRecord();
      // Reached only if the copy did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "no exception";
    } catch (const EkrSqlMapFieldCopierException& e) {
      EXPECT_EQ(e.ErrorCode(), 10002);
    }
    // The copier is used again after its failure, and the Null must replace whatever the target
    // field held before.
    source->GetField(0)->SetNull();
    copier.CopyRecord();
    EXPECT_TRUE(small->IsNull());
  }
}

// Adds a stored table, Docs, with one record whose BLOB the private result tables can link to.
class SqlRecordCopierBlobTest : public SqlRecordCopierTest {
 protected:
  void SetUp() override {
    SqlRecordCopierTest::SetUp();
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    dictionary->FieldsDescriptor()->AddField("ID", "", krtInt32, 0, 0, false);
    dictionary->FieldsDescriptor()->AddField("Data", "", krtBlob, 0, 0, false);
    dictionary->AddRecordDescriptor();
    dictionary->AddBlobDescriptor();
    // A failed ASSERT leaves only this SetUp. GoogleTest then skips the test body but still runs
    // TearDown, which copes with an empty docs.
    ASSERT_EQ(db->TableCreate(false, "Docs", "", dictionary.get(), 0, false), 0);
    docs.reset(proxy->OpenTable(nullptr, "", "Docs", "", 1, true, ""));
    docs->InitRecord();
    docs->GetField(0)->SetValue(rtl::Variant(1), false, true);
    docs->GetField(1)->SetValue(Bytes("payload"), false, true);
    ASSERT_EQ(docs->InsertRecord(true), 0);
    ASSERT_TRUE(docs->First());
  }
  void TearDown() override {
    // The table must be released before the base class rolls back and frees the database.
    docs.reset();
    SqlRecordCopierTest::TearDown();
  }
  // Every field of from into a new private table; the table is positioned on its record.
  TkrSqlTableProxy* CopyInto(TkrSqlTableProxy* from, TkrSqlRecordCopier& copier) {
    // The new table takes its definitions from the source, so the field numbers match one to one.
    // The copier belongs to the caller, who inspects its choices afterwards.
    TkrSqlTableProxy* to = Temp(*from->GetFieldDefs());
    to->InitRecord();
    for (int i = 0; i < from->FieldCount(); ++i)
      copier.AddField(from->GetField(i), to->GetField(i));
    copier.CopyRecord();
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a pointer.
    EXPECT_EQ(to->InsertRecord(true), 0);
    EXPECT_TRUE(to->First());
    return to;
  }
  rtl::Owned<TkrSqlTableProxy> docs;
};

TEST_F(SqlRecordCopierBlobTest, PrivateResultsLinkToTheFirstBlobNeverToALink) {
  const int64_t original = docs->GetField(1)->GetBlobNr();
  TkrSqlRecordCopier first(false);
  TkrSqlTableProxy* r1 = CopyInto(docs.get(), first);
  EXPECT_TRUE(first.Copier(1)->Is<TkrSqlBLOBFieldRefCopier>());
  EXPECT_FALSE(first.BlobByValue());
  std::string table;
  int64_t target = 0;
  ASSERT_TRUE(r1->GetField(1)->GetBlobLinkInfo(table, target));
  EXPECT_EQ(target, original);
  const std::string docsName = table;
  rtl::Variant v;
  r1->GetField(1)->GetValue(nullptr, v);
  EXPECT_EQ(BytesOf(v), "payload");

  TkrSqlRecordCopier second(false);
  // The source is now itself a link. The new link must name the table and BLOB number that r1
  // names, not r1 and its own field.
  TkrSqlTableProxy* r2 = CopyInto(r1, second);
  EXPECT_TRUE(second.Copier(1)->Is<TkrSqlBLOBFieldRefCopier>());
  ASSERT_TRUE(r2->GetField(1)->GetBlobLinkInfo(table, target));
  EXPECT_EQ(table, docsName);
  EXPECT_EQ(target, original);
  r2->GetField(1)->GetValue(nullptr, v);
  EXPECT_EQ(BytesOf(v), "payload");

  // By value, the content is copied into a BLOB of the target's own.
  TkrSqlRecordCopier byValue(true);
  TkrSqlTableProxy* r3 = CopyInto(docs.get(), byValue);
  EXPECT_TRUE(byValue.BlobByValue());
  EXPECT_FALSE(r3->GetField(1)->GetBlobLinkInfo(table, target));
  r3->GetField(1)->GetValue(nullptr, v);
  EXPECT_EQ(BytesOf(v), "payload");
}

TEST(SqlRecordHashTest, HashOfAKey) {
  // The two 32-bit halves of the first number are 1 and 2. The second number folds to 0 xor 3 = 3,
  // so the last step is 3 xor 6 = 5.
  const int64_t key[] = {0x100000002, 3};
  // (1 xor 2) = 3; then 3 xor (3 rotated left by 1) = 3 xor 6.
  EXPECT_EQ(TkrNRecordHash::Hash(key, 1), 3u);
  EXPECT_EQ(TkrNRecordHash::Hash(key, 2), 5u);
  // The halves fold to 0x80000001. Rotating left by 1 brings the top bit round to the bottom and
  // gives 3, where a plain shift would lose it and give 2.
  const int64_t high[] = {int64_t(0x8000000000000001ull), 0};
  EXPECT_EQ(TkrNRecordHash::Hash(high, 2), 0x00000003u);  // 0x80000001 rotated
}

TEST_F(SqlRecordCopierTest, RecordHashKeepsCombinationsAndGrows) {
  TkrSqlFieldDefList defs;
  AddDef(defs, "A", krtInt32);
  TkrSqlTableProxy* left = Temp(defs);
  TkrSqlTableProxy* right = Temp(defs);
  for (TkrSqlTableProxy* t : {left, right}) {
    t->BeginBulkInsert();
    for (int i = 0; i < 260; ++i) {
      t->InitRecord();
      t->GetField(0)->SetValue(rtl::Variant(i), false, true);
      t->InsertRecord();
    }
    t->EndBulkInsert(false);
  }
  // An entry stands for the combination of the current records of the added tables, so both tables
  // must be positioned before AddCurrent or FindCurrent.
  TkrNRecordHash hash;
  hash.AddTable(left);
  hash.AddTable(right);
  EXPECT_EQ(hash.BucketCount(), 16843u);
  ASSERT_TRUE(left->First());
  ASSERT_TRUE(right->First());
  EXPECT_FALSE(hash.FindCurrent());
  EXPECT_TRUE(hash.AddCurrent());
  EXPECT_FALSE(hash.AddCurrent());
  EXPECT_TRUE(hash.FindCurrent());

  // 260 x 260 combinations: past 4 x 16843 entries the hash has grown once.
  int added = 0;
  // AddCurrent answers true only for a new combination, so the sum counts the new ones. The pair
  // of first records is already present, which leaves 67,600 - 1 = 67,599.
  for (bool l = left->First(); l; l = left->Next())
    for (bool r = right->First(); r; r = right->Next()) added += hash.AddCurrent();
  EXPECT_EQ(added, 260 * 260 - 1);
  EXPECT_EQ(hash.EntryCount(), 260 * 260);
  // The limit of 4 x 16,843 = 67,372 entries lies just below the 67,600 added, so the growth
  // happens near the end of the loops.
  EXPECT_EQ(hash.BucketCount(), 33703u);
  int found = 0;
  // Looking up every combination again shows that the entries made before the growth are still
  // found among the new buckets.
  for (bool l = left->First(); l; l = left->Next())
    for (bool r = right->First(); r; r = right->Next()) found += hash.FindCurrent();
  EXPECT_EQ(found, 260 * 260);
  hash.Clear();
  EXPECT_EQ(hash.EntryCount(), 0);
  EXPECT_FALSE(hash.FindCurrent());
}

}  // namespace
