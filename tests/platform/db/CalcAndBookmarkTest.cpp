/*
 * Tests calculated fields and bookmarks of a dataset held in memory. Fields of kind fkCalculated
 * get their values from OnCalcFields as records are read or edited, while an internal calculated
 * field is written into the record and survives closing. The bookmark tests save a position, move
 * away and return, and check what becomes of a bookmark once its record is deleted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/platform/db/DbTestSupport.h"

namespace {

using namespace vcl;
using dbtest::DbErrorOf;
using dbtest::MemTableFixture;
using dbtest::TMemDataSet;

// ---- Calculated fields ------------------------------------------------------------------

// Orders of Qty and Price with the calculated Total = Qty * Price and the calculated text
// Label; the handler counts its calls.
struct CalcFixture : ::testing::Test {
  void SetUp() override {
    table = rtl::Create<TMemDataSet>(nullptr);
    table->SetName("Orders");
    table->SetFieldList({{"Qty", ftInteger}, {"Price", ftFloat}});
    // Qty and Price need field objects of their own here: once a table has persistent fields, Open
    // makes no default ones, and only Total and Label would exist.
    table->MakePersistentFields();
    // The table is the owner of both added fields, so freeing it in TearDown frees them too.
    total = rtl::Create<TFloatField>(table);
    total->SetFieldName("Total");
    total->SetFieldKind(fkCalculated);
    total->SetDataSet(table);
    label = rtl::Create<TStringField>(table);
    label->SetFieldName("Label");
    label->SetSize(12);
    label->SetFieldKind(fkCalculated);
    label->SetDataSet(table);
    // The handler is a lambda without captures, so the fixture reaches it as the self pointer.
    table->OnCalcFields = TDataSetNotifyEvent{
        this, [](void* self, TDataSet* ds) {
          auto* f = static_cast<CalcFixture*>(self);
          ++f->calls;
          TField* qty = ds->FieldByName("Qty");
          if (qty->IsNull()) return;  // no value: the calculated fields stay empty
          f->total->SetAsFloat(qty->AsInteger() * ds->FieldByName("Price")->AsFloat());
          f->label->SetAsString("Qty " + qty->AsString());
        }};
    table->Open();
    table->AddRow({rtl::Variant(2), rtl::Variant(1.5)});
    table->AddRow({rtl::Variant(3), rtl::Variant(10.0)});
    table->First();
  }
  void TearDown() override { table->Free(); }

  TMemDataSet* table = nullptr;
  TFloatField* total = nullptr;
  TStringField* label = nullptr;
  int calls = 0;
};

TEST_F(CalcFixture, CalculatedFieldsFollowTheRecord) {
  EXPECT_FALSE(table->DefaultFields());
  // A calculated field has no place in the stored record, hence -1; the internal kind further down
  // has a positive number.
  EXPECT_EQ(total->FieldNo(), -1);
  EXPECT_DOUBLE_EQ(total->AsFloat(), 3.0);
  EXPECT_EQ(label->AsString(), "Qty 2");
  table->Next();
  EXPECT_DOUBLE_EQ(total->AsFloat(), 30.0);
  // Writing a calculated field outside the handler is refused like any write in browse.
  EXPECT_EQ(DbErrorOf([&] { total->SetAsFloat(1); }), "Orders: Dataset not in edit or insert mode");
}

TEST_F(CalcFixture, EditRecalculatesWhenAutoCalcFields) {
  table->Edit();
  table->FieldByName("Qty")->SetAsInteger(4);
  // Recalculated as soon as Qty changes, before any Post: 4 * 1.5 = 6.0.
  EXPECT_DOUBLE_EQ(total->AsFloat(), 6.0);
  table->SetAutoCalcFields(false);
  table->FieldByName("Qty")->SetAsInteger(5);
  EXPECT_DOUBLE_EQ(total->AsFloat(), 6.0);  // not yet
  table->Post();
  // Posting makes up for the skipped calculation: 5 * 1.5 = 7.5.
  EXPECT_DOUBLE_EQ(total->AsFloat(), 7.5);  // the record read back is calculated again
}

TEST_F(CalcFixture, NewRecordStartsWithoutCalculatedValues) {
  table->Append();
  // The new record's Qty is null, so the handler returns early and leaves both fields empty.
  EXPECT_TRUE(total->IsNull());
  EXPECT_TRUE(label->IsNull());
  table->FieldByName("Qty")->SetAsInteger(1);
  table->FieldByName("Price")->SetAsFloat(2.25);
  EXPECT_DOUBLE_EQ(total->AsFloat(), 2.25);
  table->Cancel();
}

TEST(CalcFieldBinding, BlobCannotBeCalculated) {
  TMemDataSet* table = rtl::Create<TMemDataSet>(nullptr);
  table->SetName("T");
  table->SetFieldList({{"ID", ftInteger}});
  table->MakePersistentFields();
  TBlobField* blob = rtl::Create<TBlobField>(table);
  blob->SetFieldName("Pic");
  // Setting the kind is accepted for a blob; the refusal comes when the table opens, and it must
  // leave the table closed.
  blob->SetFieldKind(fkCalculated);
  blob->SetDataSet(table);
  EXPECT_EQ(DbErrorOf([&] { table->Open(); }),
            "Field 'Pic' cannot be a calculated or lookup field");
  EXPECT_FALSE(table->Active());
  table->Free();
}

// An internal calculated field is computed into the record when a data field changes and
// stored with it.
TEST(InternalCalcFields, ComputedIntoTheRecordAndStored) {
  TMemDataSet* table = rtl::Create<TMemDataSet>(nullptr);
  table->SetFieldList({{"Name", ftString, 10}, {"Upper", ftString, 10, false, true}});
  table->OnCalcFields = TDataSetNotifyEvent{
      nullptr, [](void*, TDataSet* ds) {
        // Writes only in the state meant for internal calculation; a call in another state leaves
        // the record alone.
        if (ds->State() != dsInternalCalc) return;
        ds->FieldByName("Upper")->SetAsString(rtl::UpperCase(ds->FieldByName("Name")->AsString()));
      }};
  table->Open();
  TField* upper = table->FieldByName("Upper");
  EXPECT_EQ(upper->FieldKind(), fkInternalCalc);
  EXPECT_GT(upper->FieldNo(), 0);
  table->Append();
  table->FieldByName("Name")->SetAsString("abc");
  EXPECT_EQ(upper->AsString(), "ABC");
  table->Post();
  table->Close();
  table->Open();  // the default fields are made again
  // Looked up again because closing discards the default fields, so the pointer in upper no longer
  // holds.
  EXPECT_EQ(table->FieldByName("Upper")->AsString(), "ABC");
  table->Free();
}

// ---- Bookmarks --------------------------------------------------------------------------

TEST_F(MemTableFixture, BookmarksReturnToTheirRecord) {
  OpenWithRows(5);
  // From the first row, two steps lead to Id 3, the record bookmarked next.
  table->MoveBy(2);
  TBookmarkStr third = table->Bookmark();
  ASSERT_EQ(third.size(), 4u);
  table->Last();
  TBookmarkStr last = table->GetBookmark();
  table->SetBookmark(third);
  EXPECT_EQ(Id(), 3);
  // Last had run the table to its end; going to a bookmark has to clear that state.
  EXPECT_FALSE(table->Eof());
  table->GotoBookmark(nullptr);  // nothing happens
  EXPECT_EQ(Id(), 3);

  struct Case {
    TBookmark a, b;
    int sign;
  };
  const Case cases[] = {{BookmarkOf(third), BookmarkOf(last), -1},
                        {BookmarkOf(last), BookmarkOf(third), 1},
                        {BookmarkOf(third), BookmarkOf(third), 0}};
  for (const Case& c : cases) {
    int r = table->CompareBookmarks(c.a, c.b);
    // Only the sign of the comparison counts, so it is reduced to -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }

  EXPECT_TRUE(table->BookmarkValid(BookmarkOf(third)));
  // The table stands on Id 3, so this deletes the very record that third marks.
  table->Delete();
  EXPECT_FALSE(table->BookmarkValid(BookmarkOf(third)));
  EXPECT_EQ(DbErrorOf([&] { table->SetBookmark(third); }), "Table1: Record not found");
  // A bookmark names a record and not a row position: with Id 3 gone, last still leads to Id 5.
  table->SetBookmark(last);
  EXPECT_EQ(Id(), 5);
}

TEST_F(MemTableFixture, NoBookmarkForANewRecord) {
  OpenWithRows(2);
  EXPECT_TRUE(table->BookmarkAvailable());
  // The appended record has not been posted, so there is nothing yet to return to and the bookmark
  // is empty.
  table->Append();
  EXPECT_FALSE(table->BookmarkAvailable());
  EXPECT_EQ(table->Bookmark(), "");
  table->Cancel();
}

}  // namespace
