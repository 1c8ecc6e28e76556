// A repair that loses power at any point: the disk is modelled by the file layer's
// observer over the data folder, the backup folder and the trash, cut after each step of a
// whole run; what survives is written back and the next run goes to its end. Every table
// then holds every record it held before: nothing lives only in the backup or the trash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/repair/RepairTable_run.h"
#include "app/repair/lxKRutils.h"
#include "platform/rtl/DateUtils.h"
#include "tests/app/repair/RepairFixture.h"
#include "tests/platform/os/PowerLossFiles.h"

namespace {

using namespace repairtest;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr int32_t kRecords = 30;
// The steps at the end of a run (the moves into the backup), each cut.
constexpr size_t kLastSteps = 30;

class RepairPowerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krtools::MakeRepairFixture(data.Path(), kRecords);
    backup = qx::CreatePreRepairFolder(data.Path(), rtl::EncodeDateTime(2026, 12, 13, 8, 0, 0, 0));
    const char* trashRoot = std::getenv("QX6_TRASH");
    ASSERT_NE(trashRoot, nullptr);
    trash = std::string(trashRoot) + "/files";
    fs::create_directories(trash);
    fs::create_directories(std::string(trashRoot) + "/info");
    start = {ostest::TPowerLossFiles::ReadFolder(data.Path()),
             ostest::TPowerLossFiles::ReadFolder(backup),
             ostest::TPowerLossFiles::ReadFolder(trash)};
  }
  std::vector<std::string> Folders() const { return {data.Path(), backup, trash}; }
  void Restore(const std::vector<ostest::TFolderImage>& images) {
    const Names folders = Folders();
    for (size_t i = 0; i < folders.size(); ++i)
      ostest::TPowerLossFiles::WriteFolder(folders[i], images[i]);
  }
  void RunToTheEnd(const std::string& backupFolder) {
    TRepairComponents c(data.Path());
    qx::TRepairTableCopy copier;
    qx::IRepairRunView view;
    qx::TRepairRun run(*c.engine, *c.session, *c.database, copier, view, nullptr);
    run.SetBackupFolder(backupFolder);
    run.Execute();
  }
  void CheckTables() { ExpectWholeFixtureFolder(data.Path(), kRecords); }

  TTempDir data;
  std::string backup;
  std::string trash;
  std::vector<ostest::TFolderImage> start;
};

TEST_F(RepairPowerLossTest, APowerLossAnywhereLosesNoRecord) {
  // One whole run counts the steps.
  size_t steps = 0;
  {
    ostest::TPowerLossFiles disk(Folders());
    RunToTheEnd(backup);
    steps = disk.Events().size();
  }
  ASSERT_GT(steps, 10u);
  // The moves into the backup come last: every cut there is tried, a spread elsewhere.
  std::set<size_t> cuts;
  for (size_t k = 1; k < steps; k += std::max<size_t>(1, steps / 16)) cuts.insert(k);
  for (size_t k = steps > kLastSteps ? steps - kLastSteps : 1; k <= steps; ++k) cuts.insert(k);
  for (const size_t cut : cuts) {
    for (const uint32_t seed : {0u, 7u + static_cast<uint32_t>(cut)}) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(steps) + ", seed " +
                   std::to_string(seed));
      Restore(start);
      std::vector<ostest::TFolderImage> left;
      {
        ostest::TPowerLossFiles disk(Folders());
        disk.CutAfter(cut);
        RunToTheEnd(backup);
        for (size_t f = 0; f < Folders().size(); ++f) left.push_back(disk.AfterPowerLoss(seed, f));
      }
      Restore(left);
      // The next run, with a backup folder of its own, goes to its end.
      const std::string next = backup + "_next";
      fs::create_directories(next);
      RunToTheEnd(next);
      CheckTables();
      fs::remove_all(next);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
