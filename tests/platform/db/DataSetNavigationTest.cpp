/*
 * Checks moving through a dataset and the conditions around it: end flags, record buffers, opening
 * and closing, forward-only reading, block reading and held-back notifications. One table of steps
 * drives the same walk twice, first with a single record buffer and then with the window of three
 * that an attached link asks for, so both must give the same records and flags. Event order is
 * read from a log hooked to the dataset, and notifications are counted through a data source.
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

// A data link that asks for a window of several record buffers.
class TWindowLink : public TDataLink {
 public:
  // The count is set before the link joins a source, so the dataset meets it at the moment of
  // joining.
  explicit TWindowLink(int count) { SetBufferCount(count); }
};

// One move and what must hold after it. Each step starts where the previous one ended, so the
// order of the steps matters. The moved value is compared for MoveBy alone and is negative for
// moves towards the start.
struct NavStep {
  const char* op;
  int arg;
  int id;  // the active record's ID afterwards
  bool bof;
  bool eof;
  int moved;  // MoveBy's answer
};

// One walk over five records; every move is checked against the active record and the
// two end flags.
const NavStep kWalk[] = {
    {"First", 0, 1, true, false, 0},     {"Next", 0, 2, false, false, 1},
    {"MoveBy", 2, 4, false, false, 2},   {"Next", 0, 5, false, false, 1},
    {"Next", 0, 5, false, true, 0},      {"Next", 0, 5, false, true, 0},
    {"Prior", 0, 4, false, false, -1},   {"MoveBy", -10, 1, true, false, -3},
    {"Prior", 0, 1, true, false, 0},     {"Last", 0, 5, false, true, 0},
    {"MoveBy", -2, 3, false, false, -2}, {"MoveBy", 1, 4, false, false, 1},
    {"MoveBy", 5, 5, false, true, 1},    {"First", 0, 1, true, false, 0},
    {"MoveBy", 0, 1, true, false, 0},
};

// Needs a dataset with the IDs 1 to 5; the first step is First, so any record may be active
// before. Reaching record 5 leaves Eof false, and the Next that finds no further record sets it.
// MoveBy stops at the ends: from record 4, MoveBy(-10) arrives at 1, answers -3 and sets Bof.
void RunWalk(MemTableFixture& f) {
  for (const NavStep& step : kWalk) {
    SCOPED_TRACE(std::string(step.op) + " " + std::to_string(step.arg));
    int moved = 0;
    std::string op = step.op;
    if (op == "First")
      f.table->First();
    else if (op == "Last")
      f.table->Last();
    else if (op == "Next")
      f.table->Next();
    else if (op == "Prior")
      f.table->Prior();
    else
      moved = f.table->MoveBy(step.arg);
    if (op == "MoveBy") {
      EXPECT_EQ(moved, step.moved);
    }
    EXPECT_EQ(f.Id(), step.id);
    EXPECT_EQ(f.table->Bof(), step.bof);
    EXPECT_EQ(f.table->Eof(), step.eof);
  }
}

TEST_F(MemTableFixture, NavigationWalksRecordsAndSetsEndFlags) {
  OpenWithRows(5);
  // With no link attached the dataset keeps a window of one record.
  EXPECT_EQ(table->BufferCountValue(), 1);
  RunWalk(*this);
}

// The same walk while a link keeps a window of three buffers: records move through the
// window and the active record stays inside the link's view.
TEST_F(MemTableFixture, NavigationWithBufferWindow) {
  OpenWithRows(5);
  // Record 3 has neighbours on both sides, so the window can grow around it when the link joins.
  table->MoveBy(2);
  // A link that joins an open dataset widens the window around the active record.
  TDataSource* source = rtl::Create<TDataSource>(nullptr);
  TWindowLink link(3);
  link.SetDataSource(source);
  source->SetDataSet(table);
  EXPECT_EQ(table->BufferCountValue(), 3);
  // One buffer more than the window is handed out: 4 for a window of 3, and 2 for the window of 1
  // further down.
  EXPECT_EQ(table->BuffersOut(), 4);
  EXPECT_EQ(Id(), 3);
  RunWalk(*this);
  for (table->First(); !table->Eof(); table->Next()) {
    // The link's active record is an index into its window, 0 to 2 here, and not a record number.
    EXPECT_GE(link.ActiveRecord(), 0);
    EXPECT_LT(link.ActiveRecord(), 3);
  }
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4, 5}));
  // Backwards through the whole window.
  std::vector<int> back;
  // Bof turns true when Prior fails on record 1, after that record was collected, so the loop
  // takes in all five.
  for (table->Last(); !table->Bof(); table->Prior()) back.push_back(Id());
  EXPECT_EQ(back, (std::vector<int>{5, 4, 3, 2, 1}));
  // Narrowing the window keeps the active record.
  table->Last();
  // On the last record the window holds 3, 4 and 5, with the active one at index 2. Narrowing must
  // therefore keep the buffer at the end, not the first one.
  EXPECT_EQ(table->ActiveRecordValue(), 2);
  link.SetDataSource(nullptr);
  EXPECT_EQ(table->BufferCountValue(), 1);
  EXPECT_EQ(table->BuffersOut(), 2);
  EXPECT_EQ(Id(), 5);
  // Moving once more shows that the cursor still agrees with the buffer kept after narrowing.
  table->Prior();
  EXPECT_EQ(Id(), 4);
  // The source was created without an owner, so the test frees it.
  source->Free();
  table->Close();
  EXPECT_EQ(table->BuffersOut(), 0);
}

TEST_F(MemTableFixture, EmptyDataSet) {
  table->Open();
  EXPECT_TRUE(table->IsEmpty());
  EXPECT_TRUE(table->Bof());
  EXPECT_TRUE(table->Eof());
  EXPECT_EQ(table->RecordCount(), 0);
  table->First();
  table->Last();
  // With no records there is nothing to move over, so the answer is 0 and both end flags stay set.
  EXPECT_EQ(table->MoveBy(3), 0);
  EXPECT_TRUE(table->Bof() && table->Eof());
  EXPECT_TRUE(table->FieldByName("ID")->IsNull());
  EXPECT_EQ(table->Bookmark(), "");
  EXPECT_EQ(DbErrorOf([&] { table->Delete(); }),
            "Table1: Cannot perform this operation on an empty dataset");
  // Edit of an empty dataset inserts.
  table->Edit();
  EXPECT_EQ(table->State(), dsInsert);
  // Cancelling the insert that Edit began leaves the dataset without a record again.
  table->Cancel();
  EXPECT_TRUE(table->IsEmpty());
}

TEST_F(MemTableFixture, OperationsOnAClosedDataSet) {
  const std::string closed = "Table1: Cannot perform this operation on a closed dataset";
  EXPECT_EQ(DbErrorOf([&] { table->First(); }), closed);
  EXPECT_EQ(DbErrorOf([&] { table->Next(); }), closed);
  EXPECT_EQ(DbErrorOf([&] { table->Append(); }), closed);
  EXPECT_EQ(DbErrorOf([&] { table->Delete(); }), closed);
  // Post looks for a pending edit, and a closed dataset has none, so the text differs from the
  // other calls.
  EXPECT_EQ(DbErrorOf([&] { table->Post(); }), "Table1: Dataset not in edit or insert mode");
  // Fields exist only while open (default fields).
  EXPECT_EQ(table->FieldCount(), 0);
  EXPECT_EQ(DbErrorOf([&] { table->FieldByName("ID"); }), "Table1: Field 'ID' not found");
}

TEST_F(MemTableFixture, OpenAndCloseEventsAndBuffers) {
  OpenWithRows(2);
  // Closed again so that the log sees a complete open. The rows outlast the close, as record 1 is
  // there after reopening.
  table->Close();
  EventLog log;
  log.HookAll(table);
  table->Open();
  // There is no record to leave when a dataset opens, so AfterScroll comes without a BeforeScroll.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"BeforeOpen", "AfterOpen", "AfterScroll"}));
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(Id(), 1);
  table->Next();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"BeforeScroll", "AfterScroll"}));
  table->Close();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"BeforeClose", "AfterClose"}));
  EXPECT_EQ(table->State(), dsInactive);
  EXPECT_EQ(table->BuffersOut(), 0);
  EXPECT_EQ(table->FieldCount(), 0);
}

// A failing open leaves the dataset closed, its buffers returned and no AfterOpen.
TEST_F(MemTableFixture, FailedOpenLeavesTheDataSetClosed) {
  // The duplicate name makes the open fail after BeforeOpen has already fired.
  table->SetFieldList({{"ID", ftInteger}, {"ID", ftInteger}});
  EventLog log;
  log.HookAll(table);
  EXPECT_EQ(DbErrorOf([&] { table->Open(); }), "Table1: Duplicate name 'ID' in TFieldDefs");
  EXPECT_FALSE(table->Active());
  EXPECT_EQ(table->BuffersOut(), 0);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"BeforeOpen"}));
}

TEST_F(MemTableFixture, UniDirectionalReading) {
  OpenWithRows(3);
  // Switched on once the rows are in, so the First in OpenWithRows is still an ordinary move.
  table->SetUniDirectionalValue(true);
  const std::string text = "Table1: Operation not allowed on a unidirectional dataset";
  EXPECT_EQ(DbErrorOf([&] { table->Prior(); }), text);
  EXPECT_EQ(DbErrorOf([&] { table->Last(); }), text);
  EXPECT_EQ(DbErrorOf([&] { table->SetFiltered(true); }), text);
  table->Next();
  table->Next();
  EXPECT_EQ(Id(), 3);
  // Going back to the start opens the dataset again.
  EventLog log;
  log.HookAll(table);
  // The scroll events of First enclose a full close and open. The first AfterScroll belongs to
  // that open and the second to First itself.
  table->First();
  EXPECT_EQ(Id(), 1);
  EXPECT_EQ(log.Take(),
            (std::vector<std::string>{"BeforeScroll", "BeforeClose", "AfterClose", "BeforeOpen",
                                      "AfterOpen", "AfterScroll", "AfterScroll"}));
}

TEST_F(MemTableFixture, BlockReadState) {
  EXPECT_EQ(DbErrorOf([&] { table->SetBlockReadSize(10); }),
            "Table1: Cannot perform this operation on a closed dataset");
  TDataSource* source = rtl::Create<TDataSource>(nullptr);
  source->SetDataSet(table);
  int changes = 0;
  source->OnDataChange = TDataChangeEvent{
      &changes, [](void* self, rtl::TObject*, TField*) { ++*static_cast<int*>(self); }};
  OpenWithRows(3);
  table->SetBlockReadSize(10);
  EXPECT_EQ(table->State(), dsBlockRead);
  EXPECT_EQ(source->State(), dsBrowse);  // the sources are not told while reading blocks
  // Discards what opening and loading reported, so only the two moves in block reading are
  // counted.
  changes = 0;
  table->Next();
  table->Next();
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(changes, 0);
  table->SetBlockReadSize(0);
  EXPECT_EQ(table->State(), dsBrowse);
  table->Close();  // closing leaves block reading
  EXPECT_EQ(table->BlockReadSize(), 0);
  source->Free();
}

TEST_F(MemTableFixture, RecNoAndRecordCount) {
  OpenWithRows(4);
  EXPECT_EQ(table->RecordCount(), 4);
  table->Last();
  // Record numbers count from 1, so the last of four is 4.
  EXPECT_EQ(table->RecNo(), 4);
  table->Prior();
  EXPECT_EQ(table->RecNo(), 3);
}

TEST_F(MemTableFixture, ControlsDisabledHoldBackDataEvents) {
  TDataSource* source = rtl::Create<TDataSource>(nullptr);
  source->SetDataSet(table);
  int changes = 0;
  source->OnDataChange = TDataChangeEvent{
      &changes, [](void* self, rtl::TObject*, TField*) { ++*static_cast<int*>(self); }};
  OpenWithRows(3);
  // Opening and loading have already raised notifications; the count starts afresh for the moves.
  changes = 0;
  table->DisableControls();
  table->Next();
  table->Next();
  EXPECT_EQ(changes, 0);
  // The two moves made while disabled come out as a single notification here. Afterwards a move
  // notifies at once again.
  table->EnableControls();
  EXPECT_EQ(changes, 1);
  table->Prior();
  EXPECT_EQ(changes, 2);
  source->Free();
}

}  // namespace
