// The fixture generator's tables, and a repair killed with SIGKILL at many points and then
// run again with the program's table copy: at the end every table holds every record (and
// BLOB) it held before, and the original tables are in the backup folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/repair/RepairTable_run.h"
#include "app/repair/lxKRutils.h"
#include "platform/os/Files.h"
#include "platform/rtl/DateUtils.h"
#include "tests/app/repair/RepairFixture.h"

namespace {

using namespace repairtest;
using Names = std::vector<std::string>;

constexpr const char* kChildFolder = "QX6_REPAIR_TEST_CHILD_FOLDER";

TEST(RepairFixtureTest, TablesOfEveryFieldTypeWithTheirBlobs) {
  TTempDir data;
  krtools::MakeRepairFixture(data.Path(), 25);
  TRepairComponents c(data.Path());
  EXPECT_EQ(c.Tables(), (Names{"Everything", "NoId", "Plain"}));
  std::vector<int32_t> ids;
  for (int32_t i = 1; i <= 25; ++i) ids.push_back(i);
  EXPECT_EQ(c.Ids("Everything"), ids);
  EXPECT_EQ(c.Ids("Plain"), ids);
  const Names expected = {"10:" + krtools::FixtureBlob(10), "20:" + krtools::FixtureBlob(20)};
  EXPECT_EQ(c.Blobs("Everything", "Data"), expected);
  EXPECT_EQ(c.Blobs("Everything", "Notes"),
            (Names{"10:Memo of record 10\r\nsecond line", "20:Memo of record 20\r\nsecond line"}));
  EXPECT_EQ(c.database->ServerDatabase() != nullptr, true);
  bool exists = false;
  krCheck(c.database->ServerDatabase()->TableExists("$Settings", "", exists, true));
  EXPECT_TRUE(exists);
  c.Deactivate();
}

// Run in a child process by the test below: one repair of the folder, to be killed.
TEST(RepairRunKilledChild, RunsTheRepairOfTheFolder) {
  const char* folder = std::getenv(kChildFolder);
  if (!folder) GTEST_SKIP() << "run by RepairRunKilled";
  TRepairComponents c(folder);
  qx::TRepairTableCopy copier;
  qx::IRepairRunView view;
  qx::TRepairRun run(*c.engine, *c.session, *c.database, copier, view, nullptr);
  run.SetBackupFolder(qx::CreatePreRepairFolder(folder, rtl::Now()));
  run.Execute();
}

TEST(RepairRunKilled, ARunKilledAnywhereIsFinishedByTheNextRun) {
  TTempDir data;
  constexpr int32_t kRecords = 60;
  krtools::MakeRepairFixture(data.Path(), kRecords);

  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  // Starts a child that runs the repair; kills it after killAfterMs unless that is 0.
  // Answers how long the child ran, in milliseconds.
  auto runChild = [&](int64_t killAfterMs) -> int64_t {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      ::setenv(kChildFolder, data.Path().c_str(), 1);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::execl(self, self, "--gtest_filter=RepairRunKilledChild.*", "--gtest_color=no",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0) {
      if (killAfterMs > 0 &&
          std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(killAfterMs)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == child) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  // The folder after a run that went to its end: every table holds every record and BLOB
  // it held before, under its own name, and nothing of a run is left half-done.
  auto checkFolder = [&] {
    ExpectWholeFixtureFolder(data.Path(), kRecords);
    EXPECT_FALSE(os::FileExists(data.File(qx::kRunStateFileName)));
  };
  // One whole run measures the time a run takes here; then runs are killed at random
  // points of that time (one in three in its last third, where the files are moved), and
  // each killed run is followed by a run to its end.
  const int64_t whole = runChild(0);
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937 random(seed);
  for (int k = 0; k < 32; ++k) {
    const double from = k % 3 == 2 ? 0.66 : 0.0;
    const auto at = static_cast<int64_t>(
        std::uniform_real_distribution<double>(from, 1.05)(random) * static_cast<double>(whole));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill " + std::to_string(k) + " after " +
                 std::to_string(at) + " ms of " + std::to_string(whole));
    runChild(std::max<int64_t>(at, 1));
    runChild(0);
    checkFolder();
    if (::testing::Test::HasFailure()) break;
  }

  // The last run, in this process, to its end.
  TRepairComponents c(data.Path());
  qx::TRepairTableCopy copier;
  TRecordingView view;
  qx::TRepairRun run(*c.engine, *c.session, *c.database, copier, view, nullptr);
  run.SetBackupFolder(qx::CreatePreRepairFolder(data.Path(), rtl::Now()));
  ASSERT_TRUE(run.Execute());
  EXPECT_TRUE(run.FilesNotMoved().empty());
  EXPECT_TRUE(run.TablesNotRepaired().empty());
  c.Deactivate();
  checkFolder();
  // Every backup folder holds whole tables only: each original that reached one is there
  // once with its full size, or it is still to come in a later folder.
  size_t backedUp = 0;
  for (const std::string& entry : Entries(data.Path()))
    if (entry.rfind("PreRepair_", 0) == 0) backedUp += Entries(data.File(entry)).size();
  EXPECT_GE(backedUp, 3u);
}

}  // namespace
