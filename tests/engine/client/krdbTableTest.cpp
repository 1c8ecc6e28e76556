// The table dataset: the active index chosen by name or by fields, index definitions from
// the dictionary, key search, ranges (also reversed), index-assisted search, master-detail
// links, read-only opening and existence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/DataSource.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/client/ClientDatasetSupport.h"

namespace {

using namespace kr;
using cltest::DatasetFixture;
using cltest::RaisedDatabaseError;
using cltest::TRecordWriter;
using V = std::vector<rtl::Variant>;

// Exposes the index-assisted search and the key buffers.
class TTestTable : public TkrTable {
 public:
  using TkrIndexDataSet::FillKeyBuffer;
  using TkrIndexDataSet::KeyBuffer;
  using TkrTable::TkrTable;
  bool Search(const std::string& fields, const rtl::Variant& values, bool locate,
              vcl::TLocateOptions options = {}) {
    return LocateOnServer(fields, values, locate, options);
  }
};

class TableTest : public DatasetFixture {
 protected:
  // "Rows": names in an order different from the IDs: ID i has Name kNames[i - 1] and
  // FInt32 i * 10.
  void CreateRows() {
    CreateTypesTable("Rows");
    std::vector<cltest::TRecordFill> fills;
    for (size_t i = 0; i < kNames.size(); ++i)
      fills.push_back([i](TRecordWriter& w) {
        w.Value(cltest::tfName, rtl::Variant(std::string(kNames[i])));
        w.Put<int32_t>(cltest::tfInt32, static_cast<int32_t>(i + 1) * 10);
      });
    InsertRecords("Rows", fills);
  }
  rtl::Owned<TTestTable> NewTestTable(const std::string& name) {
    auto table = rtl::MakeOwned<TTestTable>(nullptr);
    table->SetName("T_" + name);
    table->SetDatabase(database.get());
    table->SetTableName(name);
    return table;
  }
  static std::vector<int> Ids(TkrDataset& d) {
    std::vector<int> ids;
    for (d.First(); !d.Eof(); d.Next()) ids.push_back(d.FieldByName("ID")->AsInteger());
    return ids;
  }
  static int Id(TkrDataset& d) { return d.FieldByName("ID")->AsInteger(); }

  static inline const std::vector<const char*> kNames = {"delta", "Alpha", "echo", "bravo",
                                                         "Charlie"};
};

TEST_F(TableTest, TheDefaultIndexIsActiveWithoutAName) {
  CreateRows();
  auto table = NewTable("Rows");
  table->Open();
  EXPECT_EQ(table->IndexName(), "");
  EXPECT_EQ(table->IndexFieldNames(), "");
  EXPECT_EQ(table->ActiveIndexName(), "I_ID");
  EXPECT_EQ(table->KeyFields(), (std::vector<int32_t>{1}));
  EXPECT_EQ(Ids(*table), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(table->GetIsIndexField(table->FieldByName("ID")));
  EXPECT_FALSE(table->GetIsIndexField(table->FieldByName("Name")));
}

// A field reads the record its dataset's state stands for: the browsed record, the edited
// or inserted one (the old value beside it), the search key, and none in an empty range.
TEST_F(TableTest, FieldsReadTheRecordOfTheState) {
  CreateRows();
  auto table = NewTable("Rows");
  table->Open();
  vcl::TField* id = table->FieldByName("ID");
  vcl::TField* name = table->FieldByName("Name");
  table->Next();
  EXPECT_EQ(id->AsInteger(), 2);
  EXPECT_EQ(name->AsString(), "Alpha");

  table->Edit();
  name->SetAsString("Zulu");
  EXPECT_EQ(name->AsString(), "Zulu");
  EXPECT_EQ(rtl::VarToStr(name->OldValue()), "Alpha");
  table->Cancel();
  EXPECT_EQ(name->AsString(), "Alpha");

  table->Insert();
  EXPECT_TRUE(name->IsNull());
  name->SetAsString("Yankee");
  EXPECT_EQ(name->AsString(), "Yankee");
  table->Cancel();
  EXPECT_EQ(name->AsString(), "Alpha");

  table->SetKey();
  id->SetAsInteger(4);
  EXPECT_EQ(id->AsInteger(), 4);
  EXPECT_TRUE(table->GotoKey());
  EXPECT_EQ(name->AsString(), "bravo");

  table->SetRange({rtl::Variant(7)}, {rtl::Variant(9)});
  EXPECT_TRUE(table->IsEmpty());
  EXPECT_TRUE(id->IsNull());
  EXPECT_EQ(id->AsInteger(), 0);
  EXPECT_EQ(name->AsString(), "");
}

// The index chosen by name or by field names, open or closed; names are case-blind and
// the name index ignores case.
TEST_F(TableTest, TheIndexIsChosenByNameOrByFields) {
  CreateRows();
  const std::vector<int> byName = {2, 4, 5, 1, 3};  // Alpha bravo Charlie delta echo
  auto table = NewTable("Rows");
  table->SetIndexName("I_Name");
  table->Open();
  EXPECT_EQ(table->IndexName(), "I_Name");
  EXPECT_EQ(Ids(*table), byName);

  table->SetIndexName("");
  EXPECT_EQ(table->ActiveIndexName(), "I_ID");
  EXPECT_EQ(Ids(*table), (std::vector<int>{1, 2, 3, 4, 5}));

  table->SetIndexFieldNames("name");
  EXPECT_EQ(table->IndexFieldNames(), "name");
  EXPECT_EQ(table->IndexName(), "");
  EXPECT_EQ(table->ActiveIndexName(), "I_Name");
  EXPECT_EQ(Ids(*table), byName);

  // Fields no index starts with, and an unknown index, are refused while open; the index
  // stays as it was.
  EXPECT_THROW(table->SetIndexFieldNames("FInt32"), vcl::EDatabaseError);
  EXPECT_EQ(RaisedDatabaseError([&] { table->SetIndexName("Nope"); }).code, krErrIndexDoesNotExist);
  EXPECT_EQ(table->ActiveIndexName(), "I_Name");
  EXPECT_EQ(Ids(*table), byName);

  // An unknown index name stored while closed fails the open.
  table->Close();
  table->SetIndexName("Nope");
  EXPECT_EQ(RaisedDatabaseError([&] { table->Open(); }).code, krErrIndexDoesNotExist);
  EXPECT_FALSE(table->Active());
  table->SetIndexName("i_name");
  table->Open();
  EXPECT_EQ(Ids(*table), byName);
}

TEST_F(TableTest, SwitchingTheIndexKeepsTheRecord) {
  CreateRows();
  auto table = NewTable("Rows");
  table->Open();
  table->First();
  table->Next();
  table->Next();  // ID 3, "echo"
  table->SetIndexName("I_Name");
  EXPECT_EQ(Id(*table), 3);
  table->Prior();
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "delta");
  // Bookmarks follow the active index's key length.
  EXPECT_EQ(table->GetBookmark().size(),
            static_cast<size_t>(table->TableDescriptor()->GetBookmarkSize(
                table->TableDescriptor()->IndexNumberByName("I_Name"))));
}

TEST_F(TableTest, IndexDefinitionsComeFromTheDictionary) {
  CreateRows();
  auto table = NewTable("Rows");
  // Read while closed: the cursor opens for the information and closes again.
  table->IndexDefs()->Update();
  EXPECT_FALSE(table->Active());
  ASSERT_EQ(table->IndexDefs()->Count(), 3);
  const vcl::TIndexDef* sequential = table->IndexDefs()->Items(0);
  EXPECT_EQ(sequential->Name(), "Sequential Access Index");
  EXPECT_EQ(sequential->Fields(), "");  // not a key of fields
  const vcl::TIndexDef* id = table->IndexDefs()->Items(1);
  EXPECT_EQ(id->Name(), "I_ID");
  EXPECT_EQ(id->Fields(), "ID");
  EXPECT_TRUE(id->Options().Contains(vcl::ixUnique));
  EXPECT_TRUE(id->Options().Contains(vcl::ixPrimary));
  EXPECT_FALSE(id->Options().Contains(vcl::ixCaseInsensitive));
  const vcl::TIndexDef* name = table->IndexDefs()->Items(2);
  EXPECT_EQ(name->Name(), "I_Name");
  EXPECT_EQ(name->Fields(), "Name");
  EXPECT_EQ(name->CaseInsFields(), "Name");
  EXPECT_FALSE(name->Options().Contains(vcl::ixUnique));
  EXPECT_FALSE(name->Options().Contains(vcl::ixPrimary));
  EXPECT_TRUE(name->Options().Contains(vcl::ixCaseInsensitive));

  table->Open();
  ASSERT_NE(table->PSGetDefaultOrder(), nullptr);
  EXPECT_EQ(table->PSGetDefaultOrder()->Name(), "I_ID");
  EXPECT_EQ(table->PSGetKeyFields(), "ID");
  EXPECT_EQ(table->PSGetIndexDefs().size(), 2u);

  // Provider parameters range the key fields, by position or by name.
  table->PSSetParams({{"", rtl::Variant(2)}});
  EXPECT_EQ(Ids(*table), (std::vector<int>{2}));
  table->PSSetParams({{"ID", rtl::Variant(4)}});
  EXPECT_EQ(Ids(*table), (std::vector<int>{4}));
  table->PSSetParams({});
  EXPECT_EQ(Ids(*table), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(TableTest, KeySearch) {
  CreateRows();
  auto table = NewTable("Rows");
  table->Open();
  EXPECT_TRUE(table->FindKey({rtl::Variant(4)}));
  EXPECT_EQ(Id(*table), 4);
  EXPECT_FALSE(table->FindKey({rtl::Variant(9)}));
  EXPECT_EQ(Id(*table), 4);

  // A key edited through the fields.
  table->SetKey();
  EXPECT_EQ(table->State(), vcl::dsSetKey);
  table->FieldByName("ID")->SetAsInteger(2);
  EXPECT_THROW(table->FieldByName("Name")->SetAsString("x"), vcl::EDatabaseError);
  EXPECT_TRUE(table->GotoKey());
  EXPECT_EQ(table->State(), vcl::dsBrowse);
  EXPECT_EQ(Id(*table), 2);

  // The nearest key: at or after (with FlipOrder: at or before) the given one.
  table->SetIndexName("I_Name");
  table->FindNearest({rtl::Variant(std::string("c"))});
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "Charlie");
  table->SetFlipOrder(true);
  table->FindNearest({rtl::Variant(std::string("c"))});
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "bravo");
  table->SetFlipOrder(false);
  EXPECT_TRUE(table->FindKey({rtl::Variant(std::string("ECHO"))}));
  EXPECT_EQ(Id(*table), 3);

  // A cancelled key edit leaves the lookup key as it was.
  table->EditKey();
  table->FieldByName("Name")->SetAsString("alpha");
  table->Cancel();
  EXPECT_TRUE(table->GotoKey());
  EXPECT_EQ(Id(*table), 3);
}

TEST_F(TableTest, RangesLimitTheRecords) {
  CreateRows();
  auto table = NewTable("Rows");
  table->Open();
  table->SetRange({rtl::Variant(2)}, {rtl::Variant(4)});
  EXPECT_EQ(Ids(*table), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(table->RecordCount(), 3);

  // With FlipOrder the range start bounds the end of the index order.
  table->SetFlipOrder(true);
  EXPECT_EQ(Ids(*table), (std::vector<int>{4, 3, 2}));
  // Given while flipped, the range start is where the reversed order starts.
  table->SetRange({rtl::Variant(4)}, {rtl::Variant(3)});
  EXPECT_EQ(Ids(*table), (std::vector<int>{4, 3}));
  table->SetFlipOrder(false);
  EXPECT_EQ(Ids(*table), (std::vector<int>{3, 4}));

  // An exclusive end and an open start.
  table->SetRangeStart();
  table->SetRangeEnd();
  table->FieldByName("ID")->SetAsInteger(3);
  table->SetKeyExclusive(true);
  table->ApplyRange();
  EXPECT_EQ(Ids(*table), (std::vector<int>{1, 2}));

  table->CancelRange();
  EXPECT_EQ(Ids(*table), (std::vector<int>{1, 2, 3, 4, 5}));

  // A partial key on the name index.
  table->SetIndexName("I_Name");
  table->SetRangeStart();
  table->FieldByName("Name")->SetAsString("b");
  table->SetRangeEnd();
  table->FieldByName("Name")->SetAsString("d");
  table->ApplyRange();
  EXPECT_EQ(Ids(*table), (std::vector<int>{4, 5}));  // bravo, Charlie
}

TEST_F(TableTest, ApplyingAnUnchangedRangeAgainChangesNothing) {
  CreateRows();
  auto table = NewTable("Rows");
  table->Open();
  table->SetRange({rtl::Variant(2)}, {rtl::Variant(3)});
  table->Last();
  // The range is not set again, so the dataset keeps its record.
  table->ApplyRange();
  EXPECT_EQ(Id(*table), 3);
  // Cancelling a range that is not there does not resynchronise.
  table->CancelRange();
  table->Last();
  int scrolls = 0;
  table->AfterScroll = rtl::TEvent<vcl::TDataSet*>{
      &scrolls, [](void* n, vcl::TDataSet*) { ++*static_cast<int*>(n); }};
  table->CancelRange();
  EXPECT_EQ(scrolls, 0);
  EXPECT_EQ(Id(*table), 5);
}

TEST_F(TableTest, KeyBuffersCarryTheirHeader) {
  CreateRows();
  auto table = NewTestTable("Rows");
  table->SetIndexName("I_Name");
  table->Open();
  table->FillKeyBuffer(kiLookup, {rtl::Variant(std::string("ch"))}, {},
                       krKeyFlagExclusive | krKeyFlagPartial);
  const uint8_t* buffer = table->KeyBuffer(kiLookup);
  EXPECT_EQ(buffer[krkbModified], 1);
  EXPECT_EQ(buffer[krkbExclusive], 1);
  EXPECT_EQ(rtl::GetU32(buffer + krkbFieldCount), 1u);
  EXPECT_EQ(rtl::GetU32(buffer + krkbPartialLength), static_cast<uint32_t>(krPartialKeyLength));
  // Too many values for the key.
  EXPECT_THROW(table->FillKeyBuffer(kiLookup, {rtl::Variant(1), rtl::Variant(2)}, {}, 0),
               vcl::EDatabaseError);
  EXPECT_EQ(table->State(), vcl::dsBrowse);
}

// The index of reference numbers has a special key: the 64-bit reference itself, given as
// exactly one value.
TEST_F(TableTest, ReferenceKeysTakeOneNumber) {
  CreateRows();
  auto table = NewTestTable("Rows");
  table->SetIndexName("Sequential Access Index");
  table->Open();
  EXPECT_TRUE(table->SpecialKey());
  EXPECT_TRUE(table->KeyFields().empty());
  EXPECT_EQ(Ids(*table), (std::vector<int>{1, 2, 3, 4, 5}));

  table->FillKeyBuffer(kiLookup, {rtl::Variant(std::string("258"))}, {}, 0);
  const uint8_t* buffer = table->KeyBuffer(kiLookup);
  EXPECT_EQ(buffer[krkbModified], 1);
  EXPECT_EQ(rtl::GetU64(buffer + krkbHeaderSize), 258u);
  table->FillKeyBuffer(kiLookup, {}, {rtl::Variant(int64_t{0})}, 0);
  EXPECT_EQ(buffer[krkbModified], 0);
  for (const V& values : {V{}, V{rtl::Variant(1), rtl::Variant(2)}, V{rtl::Variant()},
                          V{rtl::Variant(std::string("x"))}}) {
    const auto raised = RaisedDatabaseError([&] { table->FillKeyBuffer(kiLookup, values, {}, 0); });
    EXPECT_NE(raised.message.find("Invalid value for field '<RefNr>'"), std::string::npos)
        << raised.message;
  }
  EXPECT_EQ(table->State(), vcl::dsBrowse);
  // Key fields cannot be edited through the fields.
  table->SetKey();
  EXPECT_THROW(table->FieldByName("ID")->SetAsInteger(1), vcl::EDatabaseError);
  table->Cancel();
}

// A token key keeps what fits into the key: key length / 2 - 1 code units, never ending on
// the first half of a surrogate pair.
TEST_F(TableTest, TokenKeysAreCutToTheKey) {
  struct Case {
    std::u16string text;
    int32_t keyLength;
    std::u16string stored;
  };
  const Case cases[] = {
      {u"abc", 10, u"abc"},
      {u"abcdef", 10, u"abcd"},
      {u"abc\U0001F600", 10, u"abc"},  // the pair would be cut: its first half goes too
      {u"ab\U0001F600", 10, u"ab\U0001F600"},
      {u"", 10, u""},
      {u"abc", 2, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyLength);
    std::vector<uint8_t> buffer(static_cast<size_t>(krkbHeaderSize + c.keyLength + 2), 0);
    TkrIndexDataSet::StoreTokenKey(buffer.data(), c.text, c.keyLength, krKeyFlagPartial);
    EXPECT_EQ(buffer[krkbModified], c.stored.empty() ? 0 : 1);
    if (c.stored.empty()) {
      EXPECT_EQ(rtl::GetU32(buffer.data() + krkbPartialLength), 0u);
      continue;
    }
    EXPECT_EQ(rtl::GetU32(buffer.data() + krkbFieldCount), 1u);
    EXPECT_EQ(rtl::GetU32(buffer.data() + krkbPartialLength),
              static_cast<uint32_t>(krPartialKeyLength));
    const uint8_t* key = buffer.data() + krkbHeaderSize;
    std::u16string stored(rtl::GetU16(key), u'\0');
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = rtl::GetU16(key + 2 + 2 * i);
    EXPECT_EQ(stored, c.stored);
  }
}

// The index-assisted search: the own cursor on the active index's leading fields, a clone
// switched to another index otherwise.
TEST_F(TableTest, SearchUsesTheBestIndex) {
  CreateRows();
  auto table = NewTestTable("Rows");
  table->Open();
  EXPECT_TRUE(table->Search("ID", rtl::Variant(3), true));
  table->Resync({vcl::rmExact});
  EXPECT_EQ(Id(*table), 3);
  EXPECT_FALSE(table->Search("ID", rtl::Variant(42), true));

  // Name is the leading field of I_Name, which ignores case.
  EXPECT_TRUE(
      table->Search("Name", rtl::Variant(std::string("CHARLIE")), true, {vcl::loCaseInsensitive}));
  table->Resync({vcl::rmExact});
  EXPECT_EQ(Id(*table), 5);
  EXPECT_EQ(table->ActiveIndexName(), "I_ID");
  EXPECT_TRUE(table->Search("Name", rtl::Variant(std::string("ec")), true,
                            {vcl::loCaseInsensitive, vcl::loPartialKey}));
  table->Resync({vcl::rmExact});
  EXPECT_EQ(Id(*table), 3);
}

TEST_F(TableTest, MasterLinksRangeTheDetail) {
  CreateRows();
  CreateTypesTable("Lines");
  InsertRecords(
      "Lines",
      {
          [](TRecordWriter& w) { w.Value(cltest::tfName, rtl::Variant(std::string("Alpha"))); },
          [](TRecordWriter& w) { w.Value(cltest::tfName, rtl::Variant(std::string("echo"))); },
          [](TRecordWriter& w) { w.Value(cltest::tfName, rtl::Variant(std::string("alpha"))); },
      });
  auto master = NewTable("Rows");
  master->Open();
  auto source = rtl::MakeOwned<vcl::TDataSource>(nullptr);
  source->SetDataSet(master.get());
  auto detail = NewTable("Lines");
  detail->SetIndexName("I_Name");
  detail->SetMasterFields("Name");
  detail->SetMasterSource(source.get());
  detail->Open();
  EXPECT_TRUE(Ids(*detail).empty());  // "delta"
  master->Next();                     // "Alpha"
  EXPECT_EQ(Ids(*detail), (std::vector<int>{1, 3}));
  master->Next();  // "echo"
  EXPECT_EQ(Ids(*detail), (std::vector<int>{2}));

  // A master source that is linked to the detail is refused.
  auto back = rtl::MakeOwned<vcl::TDataSource>(nullptr);
  back->SetDataSet(detail.get());
  const auto raised = RaisedDatabaseError([&] { master->SetMasterSource(back.get()); });
  EXPECT_NE(raised.message.find("Circular data link with data source"), std::string::npos);
  detail->Close();
  source.reset();
  back.reset();
}

// A table of a read-only database opens read-only and says so.
TEST_F(TableTest, ReadOnlyDatabaseOpensTheTableReadOnly) {
  CreateRows();
  auto readOnly = rtl::MakeOwned<TkrDatabase>(nullptr);
  readOnly->SetName("RO");
  readOnly->SetSession(session.get());
  readOnly->SetAliasPath(data.Path());
  readOnly->SetReadOnly(true);
  auto table = rtl::MakeOwned<TkrTable>(nullptr);
  table->SetDatabase(readOnly.get());
  table->SetTableName("Rows");
  table->Open();
  EXPECT_EQ(Ids(*table), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(table->CanModify());
  table->Close();
  table.reset();
}

// A table the engine refuses to open for writing opens read-only and says so.
TEST_F(TableTest, ARefusedWriteOpensTheTableReadOnly) {
  CreateRows();
  session->Close();
  s.engine->SetActive(false);
  s.engine->SetOptions(TkrServerEngineOptions{seoReadOnly});
  s.engine->SetActive(true);
  auto table = NewTable("Rows");
  EXPECT_FALSE(table->ReadOnly());
  table->Open();
  EXPECT_TRUE(table->ReadOnly());
  EXPECT_FALSE(table->CanModify());
  EXPECT_EQ(Ids(*table), (std::vector<int>{1, 2, 3, 4, 5}));
  // Asked read-only from the start, the table is not retried.
  table->Close();
  EXPECT_NO_THROW(table->Open());
}

TEST_F(TableTest, PropertiesAndExistence) {
  CreateRows();
  auto table = NewTable("Rows");
  EXPECT_TRUE(table->GetExists());
  EXPECT_FALSE(table->CursorComponent()->GetActive());
  table->SetTableName("ROWS");  // another letter case only
  EXPECT_EQ(table->TableName(), "ROWS");
  table->SetTableName("Missing");
  EXPECT_FALSE(table->GetExists());
  table->SetTableName("");
  EXPECT_FALSE(table->GetExists());
  table->SetTableName("Rows");
  table->Open();
  EXPECT_TRUE(table->GetExists());
  EXPECT_TRUE(table->CanModify());
  EXPECT_THROW(table->SetReadOnly(true), vcl::EDatabaseError);
  EXPECT_THROW(table->SetExclusive(true), vcl::EDatabaseError);
  table->Close();

  // A write-only table reads nothing.
  table->SetWriteOnly(true);
  table->Open();
  EXPECT_TRUE(table->IsEmpty());
  EXPECT_TRUE(table->Eof());
}

}  // namespace
