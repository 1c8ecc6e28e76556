// Power losses at every point of a table's creation and of a commit into it: after the
// folder's recovery a table is either absent without remains or whole, and what was
// reported done is there.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "tests/engine/server/krsrServerTestFixtures.h"
#include "tests/platform/os/PowerLossFiles.h"

namespace krtest {
namespace {

using ostest::TFolderImage;
using ostest::TPowerLossFiles;

// Power losses sampled at each cut: none and all of the unsynced changes, then random
// subsets.
constexpr uint32_t kPowerLossSamples = 12;

// A stream's content as a state: quoted, a long one cut short with its length.
std::string Shown(const std::string& text) {
  if (text.size() <= 16) return "\"" + text + "\"";
  return "\"" + text.substr(0, 8) + "...\" (" + std::to_string(text.size()) + " bytes)";
}

class ServerCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { krTimeoutStart(0, true); }

  // Runs the step on a new engine over the folder; the engine is freed at the end, after
  // the hook.
  void WithEngine(const std::function<void(TFolderTestEngine&, TkrServerFolder&)>& step,
                  const std::function<void()>& beforeClose = {}) {
    TFolderTestEngine* engine = rtl::Create<TFolderTestEngine>(nullptr);
    step(*engine, *TkrServerFolder::FindOrCreate(engine, dir.Path()));
    if (beforeClose) beforeClose();
    engine->Free();
  }

  // The state of the folder after a power loss and its recovery: "none" (no table and
  // nothing left of one), or the table's stream "TEST"; else what is wrong.
  std::string Recovered() {
    std::string state;
    WithEngine([&](TFolderTestEngine& engine, TkrServerFolder& folder) {
      folder.RecoverJournals(nullptr);
      for (const auto& [name, bytes] : TPowerLossFiles::ReadFolder(dir.Path()))
        if (name != "krTrans.cfg" && name != "T.kr1" && name != "T.blb")
          state = "left behind: " + name;
      if (!state.empty()) return;
      if (folder.TableExists("T") != 0) {
        state = dir.Has("T.blb") ? "companion left behind" : "none";
        return;
      }
      TkrPadlockGuard guard(folder.TablePadlock);
      auto* table = rtl::Create<TkrServerRootTable>(&folder, "T", 0, 2, krStorageFiles);
      if (table->OpenFiles(nullptr, nullptr, 0, 0) != 0)
        state = "unreadable";
      else
        state = Shown(ReadTestStream(*table, nullptr));
      table->Free();
      (void)engine;
    });
    return state;
  }

  // Every cut of the step and of the engine's close after it, each after power losses
  // that keep none, all or a random part of what was not synced. Once the step returned
  // (before anything is closed) the state must be done.
  void CutEverywhere(const std::function<void(TFolderTestEngine&, TkrServerFolder&)>& step,
                     const std::string& before, const std::string& done) {
    const TFolderImage start = TPowerLossFiles::ReadFolder(dir.Path());
    size_t changes = 0;
    size_t returned = 0;
    {
      TPowerLossFiles disk(dir.Path());
      WithEngine(step, [&] { returned = disk.Events().size(); });
      changes = disk.Events().size();
    }
    ASSERT_GT(returned, 0u);
    for (size_t cut = 0; cut <= changes; ++cut) {
      TPowerLossFiles::WriteFolder(dir.Path(), start);
      std::optional<TPowerLossFiles> disk;
      disk.emplace(dir.Path());
      disk->CutAfter(cut);
      WithEngine(step);
      const std::vector<TFolderImage> images = disk->AfterPowerLosses(kPowerLossSamples);
      disk.reset();
      for (size_t seed = 0; seed < images.size(); ++seed) {
        SCOPED_TRACE(testing::Message() << "cut " << cut << " of " << changes << ", seed " << seed);
        TPowerLossFiles::WriteFolder(dir.Path(), images[seed]);
        const std::string state = Recovered();
        if (cut >= returned)
          EXPECT_EQ(state, done);
        else
          EXPECT_TRUE(state == before || state == done) << state;
      }
    }
  }

  TServerTempFolder dir;
};

// The new table has every engine and a nested table, whose headers are written with its
// files: after a crash it opens with all of them, or is absent.
TEST_F(ServerCrashTest, CreatedTableIsWholeOrAbsent) {
  CutEverywhere(
      [](TFolderTestEngine&, TkrServerFolder& folder) {
        rtl::Owned<TkrServerDataDict> dictionary = FullDictionary();
        dictionary->FilesDescriptor()->AddFile("blb", 0, "");
        EXPECT_EQ(folder.TableCreate(false, "T", "", 0, *dictionary, krStorageFiles), 0);
      },
      "none", Shown(""));
}

// A commit is durable when it returns, whatever the encryption level the table was opened
// with.
class ServerCommitCrashTest : public ServerCrashTest,
                              public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ServerCommitCrashTest, CommitIsWholeOrAbsent) {
  const uint8_t level = GetParam();
  WithEngine([](TFolderTestEngine&, TkrServerFolder& folder) {
    ASSERT_EQ(folder.TableCreate(false, "T", "", 0, *NewDictionary({"blb"}), krStorageFiles), 0);
  });
  const auto write = [level](const std::string& text) {
    return [level, text](TFolderTestEngine& engine, TkrServerFolder& folder) {
      TkrPadlockGuard guard(folder.TablePadlock);
      auto* table = rtl::Create<TkrServerRootTable>(&folder, "T", 2, 0, krStorageFiles);
      ASSERT_EQ(table->OpenFiles(nullptr, nullptr, level, 0), 0);
      TkrServerTransaction* t = NewTransaction(engine, nullptr);
      TkrServerTransactionLevelTableLink* link = nullptr;
      ASSERT_EQ(TkrServerTransactionLevelTableLink::Acquire(t, table, true, true, nullptr, link),
                0);
      WriteTestStream(*table, t, text);
      t->Commit();
    };
  };
  WithEngine(write("old"));
  CutEverywhere(write(std::string(20000, 'n')), Shown("old"), Shown(std::string(20000, 'n')));
}

INSTANTIATE_TEST_SUITE_P(EncryptionLevels, ServerCommitCrashTest, ::testing::Values(0, 1));

}  // namespace
}  // namespace krtest
