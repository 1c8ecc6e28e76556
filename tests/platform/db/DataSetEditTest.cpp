/*
 * Checks how an in-memory dataset behaves while records are edited, inserted, deleted, posted and
 * cancelled. The tests start from rows with the IDs 1 to n and compare the state, the active
 * record, the record order or the error text after each step. Tests that loop over cases free the
 * table and call SetUp again, so a case never sees the rows of the one before. Ids() walks to the
 * end of the dataset, so a check of the active record has to come before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/db/DbTestSupport.h"

namespace {

using namespace vcl;
using dbtest::DbErrorOf;
using dbtest::EventLog;
using dbtest::MemTableFixture;

// Reads the active record as it stands; during an insert or edit that is the pending value, not a
// stored one.
std::string NameOf(TDataSet* ds) {
  return ds->FieldByName("Name")->AsString();
}

TEST_F(MemTableFixture, EditPostAndCancel) {
  OpenWithRows(3);
  // OpenWithRows leaves record 1 active, so this step makes record 2, named "N2", the one under
  // test.
  table->Next();
  table->Edit();
  EXPECT_EQ(table->State(), dsEdit);
  EXPECT_FALSE(table->Modified());
  table->FieldByName("Name")->SetAsString("Changed");
  EXPECT_TRUE(table->Modified());
  EXPECT_EQ(table->FieldByName("Name")->OldValue().AsString(), "N2");
  table->Post();
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_FALSE(table->Modified());
  // Leaving the record and coming back makes the name come from the stored row rather than from
  // the buffer that was just edited.
  table->Next();
  table->Prior();
  EXPECT_EQ(NameOf(table), "Changed");

  table->Edit();
  table->FieldByName("Name")->SetAsString("Dropped");
  // Cancel returns to the last posted text, not to the "N2" the row began with, and record 2 stays
  // active.
  table->Cancel();
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(NameOf(table), "Changed");
  EXPECT_EQ(Id(), 2);
}

// One placement case, where 9 is the ID of the new record. Insert puts it before the active record
// and Append behind the last one: with 1 to 4 stored, Insert at 3 gives 1, 2, 9, 3, 4.
struct PlaceCase {
  const char* action;    // "Insert" or "Append"
  int at;                // the ID of the active record before (0: empty table)
  std::vector<int> ids;  // the order afterwards
};

TEST_F(MemTableFixture, InsertAndAppendPlaceTheNewRecord) {
  const PlaceCase cases[] = {
      {"Insert", 3, {1, 2, 9, 3, 4}},
      {"Insert", 1, {9, 1, 2, 3, 4}},
      {"Insert", 4, {1, 2, 3, 9, 4}},
      {"Append", 2, {1, 2, 3, 4, 9}},
      {"Insert", 0, {9}},
      {"Append", 0, {9}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " at " + std::to_string(c.at));
    // SetUp overwrites the table pointer without freeing the old object, so the old one has to go
    // first. TearDown frees the table of the last case.
    table->Close();
    table->Free();
    SetUp();
    // A start of 0 opens an empty table. The positioning loop below must then be skipped, because
    // no record could ever match the ID.
    OpenWithRows(c.at == 0 ? 0 : 4);
    while (c.at != 0 && Id() != c.at) table->Next();
    if (std::string(c.action) == "Insert")
      table->Insert();
    else
      table->Append();
    EXPECT_EQ(table->State(), dsInsert);
    EXPECT_TRUE(table->FieldByName("ID")->IsNull());
    table->FieldByName("ID")->SetAsInteger(9);
    table->Post();
    // Has to precede Ids(), which leaves the dataset at its end.
    EXPECT_EQ(Id(), 9);  // the new record stays active
    EXPECT_EQ(Ids(), c.ids);
  }
}

TEST_F(MemTableFixture, CancelledInsertLeavesNoRecord) {
  OpenWithRows(4);
  // Makes record 3 active, so the insert opens before it and the cancel has to return to it.
  table->MoveBy(2);
  table->Insert();
  table->FieldByName("ID")->SetAsInteger(9);
  table->Cancel();
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(Id(), 3);
  // The four rows of OpenWithRows account for the whole count; the cancelled insert wrote nothing.
  EXPECT_EQ(table->Stores(), 4);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(MemTableFixture, DeleteMovesToTheNextOrLastRecord) {
  struct Case {
    int at, activeAfter;
    std::vector<int> ids;
  };
  // Deleting 2 makes its successor 3 active. Deleting 4, which has no successor, falls back to 3.
  const Case cases[] = {{2, 3, {1, 3, 4}}, {4, 3, {1, 2, 3}}, {1, 2, {2, 3, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    table->Close();
    table->Free();
    SetUp();
    OpenWithRows(4);
    while (Id() != c.at) table->Next();
    table->Delete();
    EXPECT_EQ(Id(), c.activeAfter);
    EXPECT_EQ(Ids(), c.ids);
  }
  // Deleting in the insert state cancels the insert.
  table->Insert();
  // The last case left 2, 3 and 4 in the table, so a count of 3 shows that no stored row was
  // removed.
  table->Delete();
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(table->RecordCount(), 3);
}

TEST_F(MemTableFixture, RequiredFieldRefusesThePost) {
  OpenWithRows(1);
  table->Append();
  table->FieldByName("Name")->SetAsString("x");
  // The refused post stays in the insert state with Name kept, so the same record can be completed
  // and posted again below.
  EXPECT_EQ(DbErrorOf([&] { table->Post(); }), "Field 'ID' must have a value");
  EXPECT_EQ(table->State(), dsInsert);
  table->FieldByName("ID")->SetAsInteger(2);
  table->Post();
  EXPECT_EQ(table->RecordCount(), 2);
}

TEST_F(MemTableFixture, ReadOnlyDataSetRefusesChanges) {
  OpenWithRows(2);
  // Set after the rows are in, since adding rows is itself a change.
  table->SetReadOnly(true);
  const std::string text = "Table1: Cannot modify a read-only dataset";
  EXPECT_EQ(DbErrorOf([&] { table->Edit(); }), text);
  EXPECT_EQ(DbErrorOf([&] { table->Insert(); }), text);
  EXPECT_EQ(DbErrorOf([&] { table->Append(); }), text);
  // The refusals come before any change of state, so there is nothing to cancel.
  EXPECT_EQ(table->State(), dsBrowse);
}

TEST_F(MemTableFixture, WritingOutsideTheEditModesIsRefused) {
  OpenWithRows(1);
  EXPECT_EQ(DbErrorOf([&] { table->FieldByName("Name")->SetAsString("x"); }),
            "Table1: Dataset not in edit or insert mode");
  EXPECT_EQ(NameOf(table), "N1");
}

// Moving away from a pending edit posts it when modified and cancels it otherwise.
TEST_F(MemTableFixture, NavigationEndsAPendingEdit) {
  OpenWithRows(3);
  // The count already includes the added rows, so the checks compare against this base.
  int stores = table->Stores();
  table->Edit();
  table->Next();
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(table->Stores(), stores);
  table->Edit();
  // Record 2 is active here. Next stores it once and goes to 3, and Prior comes back to read the
  // stored name.
  table->FieldByName("Name")->SetAsString("Moved");
  table->Next();
  EXPECT_EQ(table->Stores(), stores + 1);
  table->Prior();
  EXPECT_EQ(NameOf(table), "Moved");
}

// The handler's action decides how a failed post ends: daFail raises the database error, daAbort
// raises EAbort instead, and daRetry tries the store again.
TEST_F(MemTableFixture, PostErrorEventDecides) {
  struct Case {
    TDataAction action;
    const char* outcome;  // "raised", "aborted" or "stored"
  };
  const Case cases[] = {{daFail, "raised"}, {daAbort, "aborted"}, {daRetry, "stored"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    table->Close();
    table->Free();
    SetUp();
    OpenWithRows(1);
    // The handler gets its data as a plain void pointer, which cannot point at the const case, so
    // it is given a local copy.
    TDataAction action = c.action;
    table->OnPostError =
        TDataSetErrorEvent{&action, [](void* self, TDataSet*, EDatabaseError& e, TDataAction& a) {
                             EXPECT_EQ(e.Message(), "Table1: disk full");
                             a = *static_cast<TDataAction*>(self);
                           }};
    table->Edit();
    table->FieldByName("Name")->SetAsString("New");
    // The failure applies to one store, which is why daRetry succeeds on its second attempt.
    table->FailNextStore("disk full");
    std::string outcome = "stored";
    try {
      table->Post();
    } catch (const EDatabaseError&) {
      outcome = "raised";
    } catch (const rtl::EAbort&) {
      outcome = "aborted";
    }
    EXPECT_EQ(outcome, c.outcome);
    // A post that fails either way leaves the edit pending; a stored one returns to browsing.
    EXPECT_EQ(table->State(), outcome == "stored" ? dsBrowse : dsEdit);
  }
}

TEST_F(MemTableFixture, NewRecordValidateAndChangeEvents) {
  OpenWithRows(1);
  // Runs during Append, so the default name is there before the caller writes any field.
  table->OnNewRecord = TDataSetNotifyEvent{
      nullptr, [](void*, TDataSet* ds) { ds->FieldByName("Name")->SetAsString("Default"); }};
  TField* id = table->FieldByName("ID");
  // Refuses negative values; sees the proposed value while it decides.
  id->OnValidate = TFieldNotifyEvent{nullptr, [](void*, TField* f) {
                                       if (f->AsInteger() < 0) DatabaseError("negative");
                                     }};
  int changes = 0;
  id->OnChange =
      TFieldNotifyEvent{&changes, [](void* self, TField*) { ++*static_cast<int*>(self); }};

  table->Append();
  EXPECT_EQ(NameOf(table), "Default");
  EXPECT_FALSE(table->Modified());  // the defaults do not count as a change
  id->SetAsInteger(5);
  EXPECT_EQ(changes, 1);
  // Validation comes before the value is taken: the change count stays at 1 and the field keeps 5.
  EXPECT_EQ(DbErrorOf([&] { id->SetAsInteger(-1); }), "negative");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(id->AsInteger(), 5);
  table->Post();
  EXPECT_EQ(Ids(), (std::vector<int>{1, 5}));
}

TEST_F(MemTableFixture, EventSequences) {
  OpenWithRows(2);
  EventLog log;
  // Hooked after opening, so the open events stay out of the log. Each Take() empties it, and
  // every comparison covers just the steps since the last one.
  log.HookAll(table);
  table->Append();
  table->FieldByName("ID")->SetAsInteger(3);
  table->Post();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"BeforeInsert", "BeforeScroll", "AfterInsert",
                                                  "AfterScroll", "BeforePost", "AfterPost"}));
  table->Edit();
  table->Cancel();
  EXPECT_EQ(log.Take(),
            (std::vector<std::string>{"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel"}));
  // Cancelling an insert leaves the new record for another one and so adds scroll events, which
  // cancelling the edit above did not.
  table->Insert();
  table->Cancel();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"BeforeInsert", "BeforeScroll", "AfterInsert",
                                                  "AfterScroll", "BeforeCancel", "BeforeScroll",
                                                  "AfterCancel", "AfterScroll"}));
  table->Delete();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"BeforeDelete", "BeforeScroll", "AfterDelete",
                                                  "AfterScroll"}));
}

TEST_F(MemTableFixture, NullValues) {
  OpenWithRows(1);
  table->Edit();
  TField* name = table->FieldByName("Name");
  TField* id = table->FieldByName("ID");
  name->Clear();
  id->SetAsVariant(rtl::Null());
  for (TField* f : {name, id}) {
    SCOPED_TRACE(f->FieldName());
    EXPECT_TRUE(f->IsNull());
    EXPECT_TRUE(f->AsVariant().IsNull());
    EXPECT_EQ(f->AsString(), "");
  }
  // A null reads as 0 or as empty text, so IsNull is what tells it apart from a real value.
  EXPECT_EQ(id->AsInteger(), 0);
  id->SetAsInteger(0);
  EXPECT_FALSE(id->IsNull());  // zero is a value
  // For a string field empty text is a value; Clear is what makes it null.
  name->SetAsString("");
  EXPECT_FALSE(name->IsNull());
  table->Post();
  EXPECT_FALSE(id->IsNull());
  table->Edit();
  name->Clear();
  table->Post();
  // Moves to the first record so that the name is read from the stored row.
  table->First();
  EXPECT_TRUE(name->IsNull());  // a stored null reads back as null
}

}  // namespace
