// Indexes added to and dropped from tables with records, through table cursors opened by a
// database and through the database's own index calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/engine/server/krsrCursorTestFixture.h"

namespace krtest {
namespace {

constexpr uint8_t kUnique = 0;
constexpr uint8_t kDuplicatesAllowed = 2;

// An index on Name (and ID after it when withId) in a scratch dictionary of the Orders
// layout: the descriptor AddIndex takes a copy of.
class TNameIndex {
 public:
  explicit TNameIndex(const std::string& name, uint8_t duplicates = kDuplicatesAllowed,
                      int32_t field = kOrderName)
      : dictionary_(OrdersDictionary(false)) {
    index_ = dictionary_->EnsureIndicesDescriptor()->AddIndex(name, 0, duplicates, "");
    static_cast<TkrCompKeyDescriptor*>(index_->KeyDescriptor())->AddKeyField(field);
  }
  TkrIndexDescriptor* Get() const { return index_; }

 private:
  rtl::Owned<TkrServerDataDict> dictionary_;
  TkrIndexDescriptor* index_ = nullptr;
};

class CursorIndicesTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    CreateTable("Orders");
    cursor = Open("Orders");
    ASSERT_NE(cursor, nullptr);
    for (const auto& [id, name] : kRecords) ASSERT_EQ(Insert(cursor, id, name), 0);
  }
  static int32_t Insert(TkrAbstractCursor* into, int32_t id, const std::string& name) {
    std::vector<uint8_t> record = Order(into, id, name);
    return into->RecordInsert(0, record.data());
  }
  // The IDs in the order of the named index.
  static std::vector<int32_t> IdsBy(TkrAbstractCursor* on, const std::string& index) {
    EXPECT_EQ(on->SwitchToIndex(index, -1, false), 0) << index << ": " << LastErrorText();
    return Ids(on);
  }
  // The index names the stored dictionary lists, read through the database.
  std::vector<std::string> StoredIndexes(const std::string& table = "Orders") {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    EXPECT_EQ(db->TableGetDictionary(table, "", dictionary.get()), 0) << LastErrorText();
    return IndexNames(*dictionary);
  }
  static std::vector<std::string> IndexNames(const TkrDataDictionary& dictionary) {
    std::vector<std::string> names;
    if (const TkrMainIndicesDescriptor* indices = dictionary.IndicesDescriptor())
      for (int32_t i = 0; i < indices->IndexCount(); ++i)
        names.push_back(indices->Index(i)->Name());
    return names;
  }
  using Names = std::vector<std::string>;
  // Every table is made with it, as its first index.
  static constexpr const char* kSeq = "Sequential Access Index";

  // Two records share the name "b".
  const std::vector<std::pair<int32_t, std::string>> kRecords = {{5, "e"}, {1, "b"}, {4, "a"},
                                                                 {2, "d"}, {3, "b"}, {6, "c"}};
  TkrServerTableCursor* cursor = nullptr;
};

// The keys an added index holds are those of a table created with the index and then filled;
// later writes keep them, and the table opened again has the index.
TEST_F(CursorIndicesTest, AddedIndexEqualsAFreshBuildAndIsStored) {
  TNameIndex byName("ByName");
  ASSERT_EQ(cursor->AddIndex(byName.Get(), true), 0) << LastErrorText();
  EXPECT_EQ(IndexNames(*cursor->GetDictionary()), (Names{kSeq, "ByID", "ByName"}));
  EXPECT_EQ(cursor->GetDictionary()->IndicesDescriptor()->DefaultIndex(), 2);

  rtl::Owned<TkrServerDataDict> fresh = OrdersDictionary();
  fresh->IndicesDescriptor()->AddIndexFrom(TNameIndex("ByName").Get());
  CreateTable("Fresh", fresh.get());
  TkrServerTableCursor* built = Open("Fresh");
  for (const auto& [id, name] : kRecords) ASSERT_EQ(Insert(built, id, name), 0);
  EXPECT_EQ(IdsBy(cursor, "ByName"), IdsBy(built, "ByName"));
  EXPECT_EQ(IdsBy(cursor, "ByName"), (std::vector<int32_t>{4, 1, 3, 6, 2, 5}));
  EXPECT_EQ(Count(cursor), kRecords.size());

  ASSERT_EQ(Insert(cursor, 7, "a"), 0);
  ASSERT_EQ(Insert(built, 7, "a"), 0);
  EXPECT_EQ(IdsBy(cursor, "ByName"), IdsBy(built, "ByName"));
  cursor->Free();
  built->Free();

  EXPECT_EQ(StoredIndexes(), (Names{kSeq, "ByID", "ByName"}));
  TkrServerTableCursor* again = Open("Orders");
  EXPECT_EQ(IdsBy(again, "ByName"), (std::vector<int32_t>{4, 7, 1, 3, 6, 2, 5}));
  again->Free();
}

// Dropping an index leaves the records and the other indexes; dropping the last one removes
// the indices descriptor and leaves the cursor in record order; an index added then to the
// table without indexes is built from its records.
TEST_F(CursorIndicesTest, DropToNoIndexAndAddAgain) {
  TNameIndex byName("ByName");
  ASSERT_EQ(cursor->AddIndex(byName.Get(), false), 0) << LastErrorText();
  ASSERT_EQ(cursor->SwitchToIndex("ByName", -1, false), 0);
  ASSERT_EQ(cursor->DropIndex("ByName", -1), 0) << LastErrorText();
  int32_t active = -2;
  ASSERT_EQ(cursor->GetIndexID(active), 0);
  EXPECT_EQ(active, cursor->GetDictionary()->IndicesDescriptor()->DefaultIndex());
  EXPECT_EQ(IdsBy(cursor, "ByID"), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(cursor->SwitchToIndex("ByName", -1, false), krErrIndexDoesNotExist);

  ASSERT_EQ(cursor->DropIndex("ByID", -1), 0) << LastErrorText();
  EXPECT_EQ(IndexNames(*cursor->GetDictionary()), (Names{kSeq}));
  ASSERT_EQ(cursor->DropIndex("", 0), 0) << LastErrorText();
  EXPECT_EQ(cursor->GetDictionary()->IndicesDescriptor(), nullptr);
  ASSERT_EQ(cursor->GetIndexID(active), 0);
  EXPECT_EQ(active, -1);
  EXPECT_EQ(Count(cursor), kRecords.size());
  ASSERT_EQ(Insert(cursor, 1, "dup"), 0);  // no unique index any more
  cursor->Free();
  EXPECT_EQ(StoredIndexes(), Names{});

  // Through the database, as its callers do.
  ASSERT_EQ(db->TableAddIndex("Orders", "", TNameIndex("ByName").Get(), true), 0)
      << LastErrorText();
  EXPECT_EQ(StoredIndexes(), (Names{"ByName"}));
  TkrServerTableCursor* again = Open("Orders");
  EXPECT_EQ(IdsBy(again, "ByName"), (std::vector<int32_t>{4, 1, 3, 6, 2, 1, 5}));
  again->Free();
  ASSERT_EQ(db->TableDropIndex("Orders", "", "ByName", -1), 0) << LastErrorText();
  EXPECT_EQ(StoredIndexes(), Names{});
}

// A build that fails (a unique index over equal names) leaves nothing behind: not in the
// dictionary in memory or stored, not in the engines (the name can be used again, writes go
// on), with the table's former default index.
TEST_F(CursorIndicesTest, FailedBuildLeavesNoIndexBehind) {
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "table with an index" : "table without indexes");
    if (!indexed) {
      ASSERT_EQ(cursor->DropIndex("ByID", -1), 0) << LastErrorText();
      ASSERT_EQ(cursor->DropIndex("", 0), 0) << LastErrorText();
    }
    const Names before = IndexNames(*cursor->GetDictionary());
    const TkrMainIndicesDescriptor* indices = cursor->GetDictionary()->IndicesDescriptor();
    const int32_t defaultBefore = indices ? indices->DefaultIndex() : -1;
    EXPECT_EQ(cursor->AddIndex(TNameIndex("ByName", kUnique).Get(), true), krErrKeyViolation);
    EXPECT_NE(LastErrorText().find("Index: \"ByName\""), std::string::npos) << LastErrorText();
    EXPECT_EQ(IndexNames(*cursor->GetDictionary()), before);
    EXPECT_EQ(cursor->GetDictionary()->IndicesDescriptor() != nullptr, indexed);
    if (indexed) {
      EXPECT_EQ(cursor->GetDictionary()->IndicesDescriptor()->DefaultIndex(), defaultBefore);
    }
    EXPECT_EQ(cursor->SwitchToIndex("ByName", -1, false), krErrIndexDoesNotExist);
    ASSERT_EQ(Insert(cursor, indexed ? 10 : 11, "z"), 0) << LastErrorText();

    ASSERT_EQ(cursor->AddIndex(TNameIndex("ByName").Get(), false), 0) << LastErrorText();
    EXPECT_EQ(IdsBy(cursor, "ByName").size(), Count(cursor, krRecordCountScopeTable));
    ASSERT_EQ(cursor->DropIndex("ByName", -1), 0) << LastErrorText();
  }
  cursor->Free();
  EXPECT_EQ(StoredIndexes(), Names{});
}

TEST_F(CursorIndicesTest, RefusedChangesLeaveTheTableAsItWas) {
  TkrServerTableCursor* reader = Open("Orders", nullptr, 0);
  TkrServerTableCursor* walker = Open("Orders");
  rtl::Owned<TkrServerDataDict> crowded = OrdersDictionary();
  for (int32_t i = 2; i < 256; ++i)
    crowded->IndicesDescriptor()->AddIndexFrom(TNameIndex("N" + std::to_string(i)).Get());
  CreateTable("Crowded", crowded.get());
  TkrServerTableCursor* full = Open("Crowded");
  CreateTable("Plain", OrdersDictionary(false).get());
  TkrServerTableCursor* plain = Open("Plain");
  ASSERT_EQ(plain->DropIndex("", 0), 0) << LastErrorText();

  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"a name in use", [&] { return cursor->AddIndex(TNameIndex("ByID").Get(), false); },
       krErrIndexExists},
      {"no descriptor", [&] { return cursor->AddIndex(nullptr, false); },
       krErrInvalidIndexDescriptor},
      {"a field the table lacks",
       [&] { return cursor->AddIndex(TNameIndex("ByMissing", 2, 9).Get(), false); },
       krErrInvalidIndexDescriptor},
      {"a 257th index", [&] { return full->AddIndex(TNameIndex("More").Get(), false); },
       krErrTooManyIndexes},
      {"a read-only cursor adds", [&] { return reader->AddIndex(TNameIndex("X").Get(), false); },
       krErrReadOnlyTable},
      {"a read-only cursor drops", [&] { return reader->DropIndex("ByID", -1); },
       krErrReadOnlyTable},
      {"an unknown name", [&] { return cursor->DropIndex("Nowhere", 0); }, krErrIndexDoesNotExist},
      {"a number past the last", [&] { return cursor->DropIndex("", 2); }, krErrIndexDoesNotExist},
      {"a negative number", [&] { return cursor->DropIndex("", -1); }, krErrIndexDoesNotExist},
      {"a table without indexes", [&] { return plain->DropIndex("", 0); }, krErrTableNotIndexed},
      {"an index another cursor walks", [&] { return cursor->DropIndex("ByID", -1); },
       krErrObjectInUse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_EQ(LastErrorText(), krErrorCodeText(c.code)) << c.what;
    EXPECT_EQ(IndexNames(*cursor->GetDictionary()), (Names{kSeq, "ByID"})) << c.what;
  }
  // Inside a transaction: its rollback could not take the change back in memory.
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  EXPECT_EQ(cursor->AddIndex(TNameIndex("ByName").Get(), false), krErrTransactionActive);
  EXPECT_EQ(cursor->DropIndex("", 0), krErrTransactionActive);
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(IndexNames(*cursor->GetDictionary()), (Names{kSeq, "ByID"}));

  EXPECT_EQ(IdsBy(walker, "ByID"), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(full->GetDictionary()->IndicesDescriptor()->IndexCount(), 256);
  for (TkrServerTableCursor* c : {reader, walker, full, plain, cursor}) c->Free();
  EXPECT_EQ(StoredIndexes(), (Names{kSeq, "ByID"}));
}

// Salvaged records land in the target table with their BLOBs, or, when a BLOB cannot be
// read or the insert fails, in the failed table with the BLOBs that could be read.
TEST_F(CursorIndicesTest, RecoveredRecordsLandInTheTargetOrTheFailedTable) {
  std::vector<uint8_t> salvaged = Find(cursor, 1);
  SetBlob(cursor, salvaged.data(), NewBlob(cursor, "one"));
  ASSERT_EQ(cursor->RecordModify(salvaged.data(), true), 0) << LastErrorText();
  salvaged = Find(cursor, 1);
  CreateTable("Recovered");
  CreateTable("Failed", OrdersDictionary(false).get());
  TkrServerTableCursor* target = Open("Recovered");
  TkrServerTableCursor* failed = Open("Failed");
  TkrRecordRecoveryContext context;
  context.Source = cursor;
  context.Target = target;
  context.Failed = failed;
  context.BlobFields = {kOrderData};
  const TkrRecordCallback callback = TkrServerTableCursor::RecoveryCallback(context);
  auto recover = [&](std::vector<uint8_t> record) { return callback(0, record.data(), 0); };

  EXPECT_FALSE(recover(salvaged)) << LastErrorText();
  EXPECT_EQ(context.Result, 0);
  EXPECT_EQ(context.Depth, 1);
  EXPECT_EQ(ReadBlob(target, BlobOf(target, Find(target, 1).data())), "one");

  // The same ID again: the insert fails, the record keeps its BLOB in the failed table.
  EXPECT_FALSE(recover(salvaged)) << LastErrorText();
  // A BLOB the damaged table cannot deliver: stored without it.
  std::vector<uint8_t> unreadable = Find(cursor, 2);
  SetBlob(cursor, unreadable.data(), 987654321);
  EXPECT_FALSE(recover(unreadable)) << LastErrorText();
  EXPECT_EQ(context.Result, 0);
  EXPECT_EQ(context.Depth, 1);

  EXPECT_EQ(Ids(target), (std::vector<int32_t>{1}));
  std::vector<std::string> failedBlobs;
  std::vector<uint8_t> record = NewRecord(failed);
  ASSERT_EQ(failed->SetToBegin(), 0);
  while (failed->RecordGetNext(0, record.data()) == 0) {
    const bool isNull = Fields(failed).IsFieldNull(kOrderData, record.data());
    failedBlobs.push_back(std::to_string(AsOrder(failed, record.data()).id) + ":" +
                          (isNull ? "<null>" : ReadBlob(failed, BlobOf(failed, record.data()))));
  }
  EXPECT_EQ(failedBlobs, (std::vector<std::string>{"1:one", "2:<null>"}));

  // Called inside a record's transaction (depth 2): refused, recovery stops.
  context.Depth = 2;
  EXPECT_TRUE(recover(salvaged));
  EXPECT_EQ(context.Result, krErrInvalidParameter);
  for (TkrServerTableCursor* c : {target, failed, cursor}) c->Free();
}

}  // namespace
}  // namespace krtest
