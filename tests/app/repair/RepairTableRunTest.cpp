// The repair run over a folder made by the fixture generator, with a copier standing in
// for the table copy routine: the tables it finds, the backup folder, the files it moves,
// the log lines, an abort, and a run again after one that broke off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/Utility/teskLog.h"
#include "app/repair/RepairTable_run.h"
#include "platform/os/Paths.h"
#include "platform/rtl/DateUtils.h"
#include "tests/app/repair/RepairFixture.h"

namespace {

using namespace repairtest;
using Names = std::vector<std::string>;

constexpr int32_t kRecords = 120;

// The time-stamped lines of the log, without their stamps ("hh:nn:ss.zzz ").
Names LogEntries(const qx::TteskLog& log, const std::string& containing) {
  Names lines;
  const std::string text = log.LinesText();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t at = line.find(containing);
    if (at != std::string::npos) lines.push_back(line.substr(line.find(' ', 0) + 1));
    start = end + 1;
  }
  return lines;
}

class RepairRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A trash of the test's own: what an earlier test threw away under the same names would
    // make the trash take other names for this test's files.
    const char* trashBefore = std::getenv("QX6_TRASH");
    if (trashBefore) savedTrash = trashBefore;
    ::setenv("QX6_TRASH", trash.Path().c_str(), 1);
    krtools::MakeRepairFixture(data.Path(), kRecords);
    backup = qx::CreatePreRepairFolder(data.Path(), rtl::EncodeDateTime(2026, 12, 12, 14, 5, 0, 0));
    log.SetFileName(logDir.File("repair.log"));
    log.ShowDate = false;
    log.MaxLines = 2147483647;
    log.SetActive(true);
  }
  // One run of the repair; answers Execute's answer.
  bool Run(TStandInCopier& copier, TRecordingView& view) {
    qx::TRepairRun run(*c.engine, *c.session, *c.database, copier, view, &log);
    run.SetBackupFolder(backup);
    if (view.onPump == nullptr) view.onPump = [] {};
    abort = [&run] { run.RequestAbort(); };
    const bool finished = run.Execute();
    moved = run.CompletedTables();
    notMoved = run.FilesNotMoved();
    return finished;
  }
  std::vector<int32_t> AllIds() const {
    std::vector<int32_t> ids;
    for (int32_t i = 1; i <= kRecords; ++i) ids.push_back(i);
    return ids;
  }

  void TearDown() override {
    if (savedTrash.empty())
      ::unsetenv("QX6_TRASH");
    else
      ::setenv("QX6_TRASH", savedTrash.c_str(), 1);
  }

  TTempDir data;
  TTempDir logDir;
  TTempDir trash;
  std::string savedTrash;
  TRepairComponents c{data.Path()};
  std::string backup;
  qx::TteskLog log;
  std::function<void()> abort;
  Names moved;
  Names notMoved;
};

TEST_F(RepairRunTest, RebuildsEveryUserTableAndMovesTheOriginalsIntoTheBackup) {
  EXPECT_EQ(backup, os::PathJoin(data.Path(), "PreRepair_202612121405"));
  const Names before = Entries(data.Path());
  TStandInCopier copier;
  TRecordingView view;
  ASSERT_TRUE(Run(copier, view));

  // The engine's own table is left alone; every other table is rebuilt from its copy.
  EXPECT_EQ(copier.copies, (Names{"original_Everything>Everything", "original_NoId>NoId",
                                  "original_Plain>Plain"}));
  EXPECT_EQ(view.started, (Names{"Everything", "NoId", "Plain"}));
  EXPECT_EQ(moved, view.started);
  EXPECT_TRUE(notMoved.empty());
  // Progress: every 100 records, then at the end.
  EXPECT_EQ(view.progress, (Names{"Everything 120 99 0", "Everything 120 120 0", "NoId 13 13 0",
                                  "Plain 120 99 0", "Plain 120 120 0"}));
  EXPECT_TRUE(LogEntries(log, "FAILED").empty());

  // The components end inactive; the folder holds the same tables under the same names.
  EXPECT_FALSE(c.engine->GetActive());
  EXPECT_EQ(c.Tables(), (Names{"Everything", "NoId", "Plain"}));
  EXPECT_EQ(c.Ids("Plain"), AllIds());
  EXPECT_EQ(c.Ids("Everything"), AllIds());
  c.Deactivate();

  // The originals' files (every one of each table) are in the backup folder and in the
  // trash, and nowhere else in the data folder.
  Names originals;
  for (const std::string& name : before)
    if (os::ExtractFileExt(name) == ".kr1" && name[0] != '$')
      originals.push_back("original_" + name);
  ASSERT_EQ(originals.size(), 3u);
  EXPECT_EQ(Entries(backup), originals);
  EXPECT_EQ(Entries(data.Path()), before);
  const char* trash = std::getenv("QX6_TRASH");
  ASSERT_NE(trash, nullptr);
  for (const std::string& name : originals)
    EXPECT_TRUE(std::filesystem::exists(std::string(trash) + "/files/" + name)) << name;
}

TEST_F(RepairRunTest, FailedRecordsAreLoggedWithTheIdBeforeThem) {
  TStandInCopier copier;
  copier.failIds = {1, 7, 8};
  TRecordingView view;
  ASSERT_TRUE(Run(copier, view));
  // "Everything" and "Plain" both have IDs 1..120; "NoId" has none.
  const Names expected = {
      "Everything : FAILED record (just after : 0)", "Everything : FAILED record (just after : 6)",
      "Everything : FAILED record (just after : 6)", "Plain : FAILED record (just after : 0)",
      "Plain : FAILED record (just after : 6)",      "Plain : FAILED record (just after : 6)"};
  EXPECT_EQ(LogEntries(log, "FAILED"), expected);
  EXPECT_EQ(view.progress.back(), "Plain 120 117 3");
  EXPECT_EQ(qx::FailedRecordLogText("T", -5), "T : FAILED record (just after : -5)");
  EXPECT_EQ(qx::FailedRecordLogText("T", 5000000000LL),
            "T : FAILED record (just after : 5000000000)");
}

TEST_F(RepairRunTest, ALogThatCannotBeWrittenDoesNotStopTheRun) {
  // The log's folder is taken by a file: every write fails.
  const std::string folder = os::ExcludeTrailingPathDelimiter(logDir.Path());
  std::filesystem::remove_all(folder);
  log.SetActive(false);
  { std::ofstream(folder) << "in the way"; }
  log.SetActive(true);
  TStandInCopier copier;
  copier.failIds = {3};
  TRecordingView view;
  EXPECT_TRUE(Run(copier, view));
  EXPECT_EQ(view.failures, (Names{"Everything 2", "Plain 2"}));
  EXPECT_EQ(moved.size(), 3u);
  std::filesystem::remove(folder);
}

// Abort stops after the current record: that table is given back as it was, the tables
// done before it are moved, the ones after it are not touched.
TEST_F(RepairRunTest, AbortStopsAfterTheCurrentRecordAndGivesTheTableBack) {
  TStandInCopier copier;
  TRecordingView view;
  view.onPump = [&] {
    if (view.started.size() == 2 && view.pumps > 0) abort();
  };
  EXPECT_FALSE(Run(copier, view));
  EXPECT_EQ(view.started, (Names{"Everything", "NoId"}));
  EXPECT_EQ(moved, (Names{"Everything"}));
  EXPECT_EQ(c.Tables(), (Names{"Everything", "NoId", "Plain"}));
  EXPECT_EQ(c.Ids("Plain"), AllIds());
  c.Deactivate();
  Names backed;
  for (const std::string& name : Entries(backup)) backed.push_back(os::ChangeFileExt(name, ""));
  backed.erase(std::unique(backed.begin(), backed.end()), backed.end());
  EXPECT_EQ(backed, (Names{"original_Everything"}));
  EXPECT_EQ(LogEntries(log, "aborted"),
            (Names{"NoId : repair aborted, the table is left as it was"}));
}

// What a crash leaves, as the state file and the tables show it: a rebuild marked and cut
// short during the copy ("Plain": "original_Plain" and a half-made "Plain"), after the
// rename ("NoId": only "original_NoId"), and before the rename ("Everything": the mark
// alone). The next run rebuilds from the intact copies, never from a half-made table.
TEST_F(RepairRunTest, ARunAfterACrashRebuildsFromTheIntactCopy) {
  c.Activate();
  qx::TRepairRunState state(data.Path());
  for (const char* table : {"Plain", "NoId", "Everything"}) state.AddRebuild(table);
  c.database->RenameTable("Plain", "original_Plain", "");
  c.database->RenameTable("NoId", "original_NoId", "");
  {
    TStandInCopier half;
    half.breakTable = "Plain";
    half.breakAfter = 40;
    EXPECT_THROW(StandInCopy(c, half, "original_Plain", "Plain"), TCopyBrokenOff);
  }
  EXPECT_EQ(c.Ids("Plain").size(), 40u);
  c.Deactivate();

  TStandInCopier copier;
  TRecordingView view;
  ASSERT_TRUE(Run(copier, view));
  EXPECT_EQ(copier.copies, (Names{"original_Everything>Everything", "original_NoId>NoId",
                                  "original_Plain>Plain"}));
  EXPECT_EQ(c.Tables(), (Names{"Everything", "NoId", "Plain"}));
  EXPECT_EQ(c.Ids("Plain"), AllIds());
  EXPECT_EQ(c.Ids("Everything"), AllIds());
  c.Deactivate();
  EXPECT_EQ(LogEntries(log, "earlier run"),
            (Names{"NoId : rebuilt from original_NoId left by an earlier run",
                   "Plain : rebuilt from original_Plain left by an earlier run"}));
  EXPECT_FALSE(os::FileExists(data.File(qx::kRunStateFileName)));
}

// A table whose rebuild fails in a way other than single records is given back untouched,
// logged with the error, shown as not repaired, and the run goes on with the next table.
TEST_F(RepairRunTest, ATableThatCannotBeRebuiltIsLeftAsItWasAndTheRunGoesOn) {
  // A file of the table extension that is not a table.
  const std::string junk = data.File("Junk.kr1");
  { std::ofstream(junk, std::ios::binary) << std::string(5000, 'j'); }
  TStandInCopier copier;
  copier.breakTable = "Everything";
  copier.breakAfter = 40;
  TRecordingView view;
  ASSERT_TRUE(Run(copier, view));
  EXPECT_EQ(moved, (Names{"NoId", "Plain"}));
  EXPECT_EQ(view.notRepaired.size(), 2u);
  EXPECT_EQ(c.Tables(), (Names{"Everything", "Junk", "NoId", "Plain"}));
  EXPECT_EQ(c.Ids("Everything"), AllIds());
  c.Deactivate();
  std::ifstream in(junk, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == std::string(5000, 'j'));
  const Names lines = LogEntries(log, "not repaired");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Everything : not repaired, the table is left as it was: copy broken "
                           "off",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("Junk : not repaired, the table is left as it was: ", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "Tables not repaired: Everything, Junk");
  Names backed;
  for (const std::string& name : Entries(backup)) backed.push_back(os::ChangeFileExt(name, ""));
  backed.erase(std::unique(backed.begin(), backed.end()), backed.end());
  EXPECT_EQ(backed, (Names{"original_NoId", "original_Plain"}));
}

// "original_" tables the run did not make: beside their table (letter case aside) they are
// an earlier backup and go untouched into "EarlierRun"; alone they stay where they are. The
// table beside one is rebuilt from its own records, never from the old copy.
TEST_F(RepairRunTest, OriginalsLeftBesideATableGoToTheBackupAndAloneStay) {
  c.Activate();
  {
    // An old copy of "Plain" with half its records, in another letter case.
    TStandInCopier old;
    for (int32_t id = 61; id <= kRecords; ++id) old.failIds.insert(id);
    ASSERT_TRUE(StandInCopy(c, old, "Plain", "Original_Plain"));
  }
  c.database->RenameTable("NoId", "original_Lonely", "");
  c.Deactivate();

  TStandInCopier copier;
  TRecordingView view;
  ASSERT_TRUE(Run(copier, view));
  EXPECT_EQ(copier.copies, (Names{"original_Everything>Everything", "original_Plain>Plain"}));
  EXPECT_EQ(c.Tables(), (Names{"Everything", "original_Lonely", "Plain"}));
  EXPECT_EQ(c.Ids("Plain"), AllIds());
  EXPECT_EQ(c.Ids("original_Lonely").size(), 13u);
  c.Deactivate();
  const std::string earlier = os::PathJoin(backup, "EarlierRun");
  EXPECT_EQ(Entries(earlier), (Names{"Original_Plain.kr1"}));
  EXPECT_EQ(LogEntries(log, "left"),
            (Names{"original_Lonely : left in place (no table Lonely beside it)",
                   "Original_Plain : left by an earlier run, moved untouched to " + earlier}));
  // The old copy is whole in the backup.
  TTempDir check;
  std::filesystem::copy_file(earlier + "/Original_Plain.kr1", check.File("Original_Plain.kr1"));
  TRepairComponents other(check.Path());
  EXPECT_EQ(other.Ids("Original_Plain").size(), 60u);
  other.Deactivate();
}

// A move an earlier run began (its mark in the state file, the sources still in the data
// folder) is finished into that run's backup folder before anything else.
TEST_F(RepairRunTest, AMoveAnEarlierRunBeganIsFinished) {
  const std::string earlierBackup = backup + "_earlier";
  std::filesystem::create_directories(earlierBackup);
  c.Activate();
  {
    TStandInCopier old;
    ASSERT_TRUE(StandInCopy(c, old, "Plain", "original_Plain"));
  }
  c.Deactivate();
  // A copy made before the crash, not known to be durable: it is made again.
  { std::ofstream(earlierBackup + "/original_Plain.kr1") << "torn"; }
  qx::TRepairRunState(data.Path()).AddMove("Plain", earlierBackup);

  TStandInCopier copier;
  TRecordingView view;
  ASSERT_TRUE(Run(copier, view));
  EXPECT_EQ(Entries(earlierBackup), (Names{"original_Plain.kr1"}));
  EXPECT_GT(std::filesystem::file_size(earlierBackup + "/original_Plain.kr1"), 4u);
  EXPECT_EQ(c.Tables(), (Names{"Everything", "NoId", "Plain"}));
  c.Deactivate();
  EXPECT_FALSE(os::FileExists(data.File(qx::kRunStateFileName)));
}

TEST_F(RepairRunTest, AFolderOfTheEnginesOwnTablesOnlyHasNothingToDo) {
  c.Activate();
  for (const char* table : {"Everything", "NoId", "Plain"}) c.database->DeleteTable(table, "");
  c.Deactivate();
  TStandInCopier copier;
  TRecordingView view;
  ASSERT_TRUE(Run(copier, view));
  EXPECT_TRUE(view.started.empty());
  EXPECT_TRUE(copier.copies.empty());
  EXPECT_TRUE(Entries(backup).empty());
  EXPECT_TRUE(os::FileExists(data.File("$Settings.kr1")));
  EXPECT_EQ(LogEntries(log, "No table"), (Names{"No table to repair was found in " +
                                                os::ExcludeTrailingPathDelimiter(data.Path())}));
}

// A table whose files cannot be copied into the backup stays whole in the data folder; the
// next run takes it for an earlier backup and moves it untouched.
TEST_F(RepairRunTest, AFileThatCannotBeMovedIsReportedAndTakenByTheNextRun) {
  const std::string good = backup;
  backup = data.File("missing/folder");
  TStandInCopier copier;
  TRecordingView view;
  ASSERT_TRUE(Run(copier, view));
  EXPECT_EQ(notMoved, (Names{data.File("original_Everything.kr1"), data.File("original_NoId.kr1"),
                             data.File("original_Plain.kr1")}));
  const Names lines = LogEntries(log, "could not be moved to " + backup);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("original_Everything : could not be moved to " + backup, 0), 0u);
  EXPECT_FALSE(os::FileExists(data.File(qx::kRunStateFileName)));
  backup = good;
  ASSERT_TRUE(Run(copier, view));
  EXPECT_TRUE(notMoved.empty());
  EXPECT_EQ(Entries(backup), (Names{"EarlierRun", "original_Everything.kr1", "original_NoId.kr1",
                                    "original_Plain.kr1"}));
  EXPECT_EQ(Entries(backup + "/EarlierRun"),
            (Names{"original_Everything.kr1", "original_NoId.kr1", "original_Plain.kr1"}));
  EXPECT_EQ(c.Ids("Plain"), AllIds());
  c.Deactivate();
}

TEST(PreRepairFolder, AnEarlierBackupIsNeverReused) {
  TTempDir data;
  const rtl::TDateTime at = rtl::EncodeDateTime(2026, 1, 2, 3, 4, 59, 0);
  const std::string first = qx::CreatePreRepairFolder(data.File("Server/Data"), at);
  EXPECT_EQ(first, data.File("Server/Data/PreRepair_202601020304"));
  // An empty one (a window closed without a run) is taken again.
  EXPECT_EQ(qx::CreatePreRepairFolder(data.File("Server/Data"), at), first);
  { std::ofstream(first + "/original_T.kr1") << "x"; }
  EXPECT_EQ(qx::CreatePreRepairFolder(data.File("Server/Data"), at), first + "_2");
  { std::ofstream(first + "_2/original_T.kr1") << "x"; }
  EXPECT_EQ(qx::CreatePreRepairFolder(data.File("Server/Data"), at), first + "_3");
}

TEST(RepairTableNames, WhichTablesTheRunRebuilds) {
  const struct {
    const char* name;
    bool rebuilt;
  } cases[] = {{"Orders", true},
               {"$Settings", false},
               {"original_Orders", false},
               {"Original_Orders", false},
               {"ORIGINAL_x", false},
               {"original", true},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(qx::IsRepairedTableName(c.name), c.rebuilt) << c.name;
}

// Pins docs/formats/repair-state.md.
TEST(RepairRunState, TheStateFileKeepsRebuildsThenMovesOnePerLine) {
  TTempDir data;
  const std::string file = data.File(qx::kRunStateFileName);
  auto bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  qx::TRepairRunState state(data.Path());
  state.AddMove("Orders", "/data/PreRepair_202612130900");
  state.AddRebuild("Plain");
  state.AddRebuild("plain");  // the same table
  EXPECT_EQ(bytes(), "Rebuild\tPlain\nMove\tOrders\t/data/PreRepair_202612130900\n");
  EXPECT_FALSE(os::FileExists(file + ".new"));

  // Lines that do not parse are passed over.
  { std::ofstream(file, std::ios::binary | std::ios::app) << "Move\tNoFolder\nJunk\nRebuild\t\n"; }
  qx::TRepairRunState read(data.Path());
  read.Load();
  EXPECT_EQ(read.Rebuilds(), (Names{"Plain"}));
  ASSERT_EQ(read.Moves().size(), 1u);
  EXPECT_EQ(read.Moves()[0].table, "Orders");
  EXPECT_TRUE(read.Rebuilding("PLAIN"));
  read.RemoveRebuild("PLAIN");
  read.RemoveMove("orders");
  EXPECT_FALSE(os::FileExists(file));
}

}  // namespace
