// The repair window on the offscreen platform: what it shows, Start running the repair with
// the rows and the gauge following it, Abort, closing during a run, and the log handed to
// the desktop's viewer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/Utility/lxAppInfo.h"
#include "app/Utility/teskLog.h"
#include "app/product/qxBaseFolders.h"
#include "app/repair/RepairTable_main.h"
#include "app/repair/lxKRutils.h"
#include "platform/os/Shell.h"
#include "platform/rtl/DateUtils.h"
#include "platform/ui/Forms.h"
#include "tests/app/repair/RepairFixture.h"

namespace {

using namespace repairtest;
using Names = std::vector<std::string>;

// Each test gets a fresh form over a newly built data folder. The form takes its copier through a
// static setter and the shell call goes through a process-wide handler, so both are replaced in
// SetUp and put back in TearDown to keep tests independent.
class RepairWindowTest : public ::testing::Test {
 protected:
  // The base folders come first because ServerDataFolder is read from them. The folder is emptied
  // before the fixture is built, so tables and PreRepair folders left by an earlier run cannot
  // change the row counts.
  void SetUp() override {
    qx::SetupBaseFolders(true);
    data = qx::ServerDataFolder;
    std::filesystem::remove_all(data);
    krtools::MakeRepairFixture(data, 150);
    // The handler records the request as operation, space, file and reports success, so no viewer
    // is started. The call returns the handler it replaced, which TearDown needs.
    previousShell = os::SetShellExecuteHandler([this](const os::TShellExecuteRequest& r) {
      opened.push_back(r.operation + " " + r.file);
      return os::kShellExecuteOk;
    });
    qx::TfrmMergeXML::SetTableCopier(&copier);
    form = rtl::Create<qx::TfrmMergeXML>(nullptr);
  }
  // The form is freed while the copier and the shell handler are still in place. The static copier
  // pointer is then cleared, because it points into this fixture object, which is destroyed after
  // the test.
  void TearDown() override {
    form->Free();
    qx::TfrmMergeXML::SetTableCopier(nullptr);
    os::SetShellExecuteHandler(previousShell);
    std::filesystem::remove_all(data);
    if (qx::AppLog) qx::AppLog->SetActive(false);
  }
  // Returns the cells in column order: the caption is the first column and the subitems are the
  // rest. The index is not checked, so tests assert the row count before relying on a row that may
  // be absent.
  Names Row(int index) {
    vcl::TListItem* item = form->lvStatistics->Items()[index];
    Names cells{item->Caption()};
    for (int i = 0; i < item->SubItems().Count(); ++i) cells.push_back(item->SubItems()[i]);
    return cells;
  }
  // Perform delivers the message directly, so a click on B_Start returns only when the run has
  // ended. Anything that must happen during a run therefore has to be done from copier.onRecord.
  void Click(vcl::TControl* button) { button->Perform(vcl::BM_CLICK); }

  std::string data;
  TStandInCopier copier;
  os::TShellExecuteHandler previousShell;
  Names opened;
  qx::TfrmMergeXML* form = nullptr;
};

TEST_F(RepairWindowTest, ShowsItsTextsAndRunsTheRepairOnStart) {
  EXPECT_EQ(qx::AppInfoState, 1);
  EXPECT_EQ(form->Caption(), "QX6 Utility : Repair the tables on the QX6 Database");
  EXPECT_EQ(form->L_Msg->Caption(), "The utility will process each QX6 database table");
  EXPECT_EQ(form->Label2->Caption(),
            "The original tables will be copied to a sub-folder \"PreRepair_yyyymmddhhnn\"");
  EXPECT_EQ(form->Label1->Caption(),
            "If there are any failed records, check the LOG file (same folder as EXE)");
  EXPECT_EQ(form->B_Start->Hint(), "Begin the Import");
  EXPECT_EQ(form->B_Abort->Hint(), "Abort the Import");
  EXPECT_EQ(form->B_Close->Hint(), "Exit the application");
  Names columns;
  for (int i = 0; i < form->lvStatistics->Columns().Count(); ++i)
    columns.push_back(form->lvStatistics->Columns()[i]->Caption());
  EXPECT_EQ(columns, (Names{"Table", "\"old\" Count", "\"new\" Count", "Failed"}));

  // The clock is replaced before Show because the backup folder is named from the time at that
  // point: 2026-12-12 16:30 gives PreRepair_202612121630.
  rtl::TManualClock clock(rtl::EncodeDateTime(2026, 12, 12, 16, 30, 0, 0));
  rtl::TClockOverride useClock(clock);
  form->Show();
  EXPECT_EQ(qx::AppInfoState, 4);
  EXPECT_EQ(form->Width(), 802);
  EXPECT_EQ(form->Height(), 592);
  EXPECT_LT(form->L_Msg->Top(), form->Label2->Top());
  EXPECT_LT(form->Label2->Top(), form->Label1->Top());
  EXPECT_EQ(form->PreRepairFolder, data + "/PreRepair_202612121630");
  EXPECT_TRUE(std::filesystem::is_directory(form->PreRepairFolder));
  EXPECT_TRUE(form->B_Start->Showing());
  EXPECT_FALSE(form->B_Abort->Visible());
  EXPECT_FALSE(form->B_Close->Visible());

  // Rows and gauge follow the copy; two seconds pass per 100 records.
  copier.failIds = {5};
  std::vector<int> gauge;
  copier.onRecord = [&](int64_t copied) {
    if (copied % 100 == 0) clock.Advance(2000);
    gauge.push_back(form->G->Progress());
    EXPECT_TRUE(form->B_Abort->Visible());
    EXPECT_FALSE(form->B_Start->Enabled());
  };
  Click(form->B_Start);
  EXPECT_EQ(form->StatusBar->SimpleText(), "Done");
  ASSERT_EQ(form->lvStatistics->Items().Count(), 3);
  // Id 5 fails in both tables that have 150 records, leaving 149 copied and 1 failed. NoId keeps
  // all 16, so the failing id does not affect it.
  EXPECT_EQ(Row(0), (Names{"Everything", "150", "149", "1"}));
  EXPECT_EQ(Row(1), (Names{"NoId", "16", "16", "0"}));
  EXPECT_EQ(Row(2), (Names{"Plain", "150", "149", "1"}));
  EXPECT_EQ(form->lvStatistics->CellText(0, 0), "Everything");
  EXPECT_EQ(form->G->MaxValue(), 150);
  // The gauge still shows the last table, Plain. It counts copied records only, so one failure
  // among 150 leaves it at 149, short of its maximum.
  EXPECT_EQ(form->G->Progress(), 149);
  EXPECT_FALSE(form->B_Abort->Visible());
  EXPECT_TRUE(form->B_Close->Visible());
  EXPECT_FALSE(form->B_Start->Enabled());
  EXPECT_FALSE(form->Timer1->Enabled());
  // The log has the failed records and is handed to the viewer.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "notepad " + qx::AppLog->GetFileName());
  // The log names the last id before the failure, so the failing id 5 is reported as just after 4.
  EXPECT_NE(qx::AppLog->LinesText().find("Plain : FAILED record (just after : 4)"),
            std::string::npos);
  EXPECT_FALSE(Entries(form->PreRepairFolder).empty());
  Click(form->B_Close);
  EXPECT_FALSE(form->Visible());
}

TEST_F(RepairWindowTest, RecordsPerSecondAppearAfterHalfASecond) {
  rtl::TManualClock clock(rtl::EncodeDateTime(2026, 12, 12, 16, 31, 0, 0));
  rtl::TClockOverride useClock(clock);
  form->Show();
  // The rate is measured from TableStartTime, which is set by hand here because CopyProgress is
  // called without a run.
  form->TableStartTime = clock.Now();
  form->StatusBar->SetSimpleText("before");
  clock.Advance(400);
  // Only 400 ms have passed, below the half second needed, so the status text must stay as it was.
  form->CopyProgress("original_T", "T", 10, 4, 1);
  EXPECT_EQ(form->StatusBar->SimpleText(), "before");
  clock.Advance(600);
  // Now 400 + 600 ms make one full second. The rate counts failed records as well as copied ones:
  // (4 + 1) / 1 s = 5.
  form->CopyProgress("original_T", "T", 10, 4, 1);
  EXPECT_EQ(form->StatusBar->SimpleText(), "5 records per second");
}

TEST_F(RepairWindowTest, AbortStopsTheRunAfterTheCurrentRecord) {
  form->Show();
  copier.onRecord = [&](int64_t copied) {
    // Two rows mean the second table, NoId, is being copied. Aborting at its third record leaves
    // Plain without a row, hence the count of 2 below.
    if (form->lvStatistics->Items().Count() == 2 && copied == 3) Click(form->B_Abort);
  };
  Click(form->B_Start);
  EXPECT_EQ(qx::AppInfoState, 8);
  EXPECT_EQ(form->StatusBar->SimpleText(), "Aborted");
  EXPECT_EQ(form->lvStatistics->Items().Count(), 2);
  EXPECT_TRUE(form->B_Close->Visible());
  EXPECT_FALSE(form->B_Start->Enabled());
  TRepairComponents c(data);
  // The list is compared exactly, so a lost table or a leftover working table after the abort
  // would both fail here.
  EXPECT_EQ(c.Tables(), (Names{"Everything", "NoId", "Plain"}));
}

TEST_F(RepairWindowTest, ClosingDuringARunAbortsItAndClosesWhenItEnded) {
  form->Show();
  // Starts as true so that the test also fails if the callback never reaches Close during the run.
  bool closedDuringRun = true;
  copier.onRecord = [&](int64_t copied) {
    if (copied == 10 && form->Running()) {
      // Close returns with the window still visible while the run is active. The window disappears
      // once the run has wound down, which is why Visible is false after the click returns.
      form->Close();
      closedDuringRun = !form->Visible();
    }
  };
  Click(form->B_Start);
  EXPECT_FALSE(closedDuringRun);
  EXPECT_FALSE(form->Visible());
  EXPECT_EQ(form->lvStatistics->Items().Count(), 1);
  TRepairComponents c(data);
  EXPECT_EQ(c.Tables(), (Names{"Everything", "NoId", "Plain"}));
}

// A table whose rebuild fails is left as it was and its row says so; the run goes on to
// "Done", which names the tables not repaired, and the log is handed to the viewer.
TEST_F(RepairWindowTest, ATableThatCannotBeRebuiltShowsNotRepairedAndTheRunIsDone) {
  form->Show();
  copier.onRecord = [&](int64_t copied) {
    // Throwing from the record callback makes the copy of NoId fail after two records, while
    // Everything is already finished and Plain is still to come.
    if (form->lvStatistics->Items().Count() == 2 && copied == 2)
      throw rtl::Exception("The disk is gone");
  };
  Click(form->B_Start);
  EXPECT_EQ(form->StatusBar->SimpleText(), "Done - 1 table(s) not repaired, see the log");
  ASSERT_EQ(form->lvStatistics->Items().Count(), 3);
  // A table that was not repaired has no counts: the text stands in the "new" column and the cells
  // on both sides of it are empty.
  EXPECT_EQ(Row(1), (Names{"NoId", "", "not repaired", ""}));
  EXPECT_EQ(Row(2), (Names{"Plain", "150", "150", "0"}));
  EXPECT_FALSE(form->B_Abort->Visible());
  EXPECT_TRUE(form->B_Close->Visible());
  EXPECT_FALSE(form->Timer1->Enabled());
  EXPECT_FALSE(form->Running());
  EXPECT_FALSE(form->ServerEngine->GetActive());
  ASSERT_EQ(opened.size(), 1u);
  const std::string logText = qx::AppLog->LinesText();
  EXPECT_NE(logText.find("NoId : not repaired, the table is left as it was: The disk is gone"),
            std::string::npos);
  EXPECT_NE(logText.find("Tables not repaired: NoId"), std::string::npos);
  TRepairComponents c(data);
  EXPECT_EQ(c.Tables(), (Names{"Everything", "NoId", "Plain"}));
  // All 16 records are still there although the copy broke off after two, which shows the original
  // table was kept and not the partial one.
  EXPECT_EQ(c.Ids("NoId").size(), 16u);
  c.Deactivate();
}

// A data folder without a table to repair ends in "Done" saying so.
TEST_F(RepairWindowTest, AFolderWithoutTablesSaysSo) {
  std::filesystem::remove_all(data);
  form->Show();
  Click(form->B_Start);
  EXPECT_EQ(form->StatusBar->SimpleText(), "Done - no table was found in " + data);
  EXPECT_EQ(form->lvStatistics->Items().Count(), 0);
}

// With the program's table copy, the gauge and the row follow the records of a table as
// they are copied, not only the batches sent.
TEST_F(RepairWindowTest, TheGaugeMovesWithinATable) {
  std::filesystem::remove_all(data);
  krtools::MakeRepairFixture(data, 1000);
  // The copy's reports reach the window through the run; the gauge is read after each.
  class TTap : public qx::IRepairCopyEvents {
   public:
    TTap(qx::IRepairCopyEvents& run, std::function<void()> after) : run_(run), after_(after) {}
    void CopyProgress(const std::string& s, const std::string& t, int64_t total, int64_t copied,
                      int64_t failed) override {
      // The run is told first, so that the row and the gauge are already updated when after_ reads
      // them.
      run_.CopyProgress(s, t, total, copied, failed);
      after_();
    }
    void CopyFailure(const std::string& t, int64_t lastId) override { run_.CopyFailure(t, lastId); }
    // The run's answer is passed back unchanged, since the copy depends on it and the tap must not
    // alter the outcome.
    bool CopyPump() override { return run_.CopyPump(); }
    void CopyNote(const std::string& text) override { run_.CopyNote(text); }

   private:
    // Not owned; the tap lives only for one CopyTable call, during which the caller's events
    // object exists.
    qx::IRepairCopyEvents& run_;
    std::function<void()> after_;
  };
  class TTappedCopy : public qx::IRepairTableCopier {
   public:
    // Must be set before the run starts, because calling an empty std::function throws.
    std::function<void()> after;
    bool CopyTable(TkrDatabase& database, const std::string& sourceName,
                   const std::string& targetName, qx::IRepairCopyEvents& events) override {
      TTap tap(events, after);
      return copy_.CopyTable(database, sourceName, targetName, tap);
    }

   private:
    qx::TRepairTableCopy copy_;
  } copy;
  std::vector<std::pair<std::string, int>> seen;  // table, gauge
  copy.after = [&] {
    // The last row belongs to the table being copied. Before the first row exists an empty name is
    // stored, which avoids indexing at -1.
    seen.emplace_back(
        form->lvStatistics->Items().Count() > 0
            ? form->lvStatistics->Items()[form->lvStatistics->Items().Count() - 1]->Caption()
            : std::string(),
        form->G->Progress());
  };
  qx::TfrmMergeXML::SetTableCopier(&copy);
  form->Show();
  Click(form->B_Start);
  EXPECT_EQ(form->StatusBar->SimpleText(), "Done");
  std::set<int> within;
  for (const auto& [table, gauge] : seen)
    if (table == "Everything" && gauge > 0 && gauge < 1000) within.insert(gauge);
  EXPECT_GE(within.size(), 5u);
  EXPECT_EQ(Row(0), (Names{"Everything", "1000", "1000", "0"}));
}

}  // namespace
