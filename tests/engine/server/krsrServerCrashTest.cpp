// Power losses at every point of a table's creation and of a commit into it: after the
// folder's recovery a table is either absent without remains or whole, and what was
// reported done is there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "engine/storage/krseJournalEngine.h"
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
                     const std::string& before, const std::string& done,
                     const std::function<std::string()>& recovered = {}) {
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
        const std::string state = recovered ? recovered() : Recovered();
        if (cut >= returned)
          EXPECT_EQ(state, done);
        else
          EXPECT_TRUE(state == before || state == done) << state;
      }
    }
  }

  // The table "T" opened at the encryption level (under the folder's table padlock, which
  // the caller holds), and a new transaction holding its write link.
  static std::pair<TkrServerRootTable*, TkrServerTransaction*> OpenForWrite(
      TFolderTestEngine& engine, TkrServerFolder& folder, uint8_t level = 0) {
    auto* table = rtl::Create<TkrServerRootTable>(&folder, "T", 2, 0, krStorageFiles);
    EXPECT_EQ(table->OpenFiles(nullptr, nullptr, level, 0), 0);
    TkrServerTransaction* t = NewTransaction(engine, nullptr);
    TkrServerTransactionLevelTableLink* link = nullptr;
    EXPECT_EQ(TkrServerTransactionLevelTableLink::Acquire(t, table, true, true, nullptr, link), 0);
    return {table, t};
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

// A table of two files renamed: cut between any two changes, the folder's recovery leaves
// the table whole under its old name or its new one, never a file under each.
TEST_F(ServerCrashTest, RenamedTableOpensUnderOneNameOrTheOther) {
  WithEngine([](TFolderTestEngine& engine, TkrServerFolder& folder) {
    ASSERT_EQ(folder.TableCreate(false, "T", "", 0, *NewDictionary({"blb"}), krStorageFiles), 0);
    TkrPadlockGuard guard(folder.TablePadlock);
    const auto [table, t] = OpenForWrite(engine, folder);
    WriteTestStream(*table, t, "kept");
    t->Commit();
    table->Free();
  });
  const auto state = [this] {
    std::string found;
    WithEngine([&](TFolderTestEngine&, TkrServerFolder& folder) {
      folder.RecoverJournals(nullptr);
      std::set<std::string> names;
      for (const auto& [name, bytes] : TPowerLossFiles::ReadFolder(dir.Path()))
        if (name != "krTrans.cfg") names.insert(name);
      for (const std::string table : {"T", "U"}) {
        if (names != std::set<std::string>{table + ".kr1", table + ".blb"}) continue;
        TkrPadlockGuard guard(folder.TablePadlock);
        auto* opened = rtl::Create<TkrServerRootTable>(&folder, table, 0, 2, krStorageFiles);
        if (opened->OpenFiles(nullptr, nullptr, 0, 0) == 0)
          found = table + " " + Shown(ReadTestStream(*opened, nullptr));
        opened->Free();
        return;
      }
      for (const std::string& name : names) found += name + " ";
    });
    return found;
  };
  CutEverywhere(
      [](TFolderTestEngine&, TkrServerFolder& folder) {
        EXPECT_EQ(folder.TableRename("T", "U", nullptr, 0), 0);
      },
      "T \"kept\"", "U \"kept\"", state);
}

// Keys a copy held back (the name index's; the sequential index takes its keys at once) go
// into their index inside the outermost commit, before its blocks: after a power loss
// anywhere the table holds its records with every key of both indices, or none of them.
TEST_F(ServerCrashTest, HeldBackKeysAreCommittedWithTheirRecords) {
  constexpr int32_t kRecords = 3000;
  WithEngine([](TFolderTestEngine&, TkrServerFolder& folder) {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    fields->AddField("ID", "", krtInt32, 0, 0, true);
    fields->AddField("Name", "", krtShortString, 20, 0, false);
    dictionary->AddRecordDescriptor();
    static_cast<TkrCompKeyDescriptor*>(
        dictionary->EnsureIndicesDescriptor()->AddIndex("ByName", 0, 2, "")->KeyDescriptor())
        ->AddKeyField(1, TkrTextKeyFieldDescriptor::StaticClassInfo());
    ASSERT_EQ(folder.TableCreate(false, "T", "", 0, *dictionary, krStorageFiles), 0);
  });
  const auto copy = [](TFolderTestEngine& engine, TkrServerFolder& folder) {
    TkrPadlockGuard guard(folder.TablePadlock);
    const auto [table, t] = OpenForWrite(engine, folder);
    const TkrFieldsDescriptor& fields = *table->FieldsDescriptor;
    std::vector<uint8_t> images(static_cast<size_t>(fields.GetRecordLength()) * kRecords);
    std::vector<const uint8_t*> records;
    std::vector<int64_t> refs;
    for (int32_t i = 0; i < kRecords; ++i) {
      uint8_t* record = images.data() + static_cast<size_t>(fields.GetRecordLength()) * i;
      fields.InitRecord(record);
      const int32_t id = i + 1;
      fields.SetFieldData(0, record, &id);
      const std::string name = "name " + std::to_string(i * 7919 % kRecords);
      uint8_t text[21] = {static_cast<uint8_t>(name.size())};
      std::memcpy(text + 1, name.data(), name.size());
      fields.SetFieldData(1, record, text);
      TkrRefNr refNr = 0;
      table->RecordEngine->RecordAdd(t, refNr, record);
      records.push_back(record);
      refs.push_back(static_cast<int64_t>(refNr));
    }
    std::vector<TkrIndexKeyRun> runs;
    ASSERT_EQ(table->IndicesEngine->InsertRecordKeysInKeyOrder(t, records, refs, &runs), 0);
    ASSERT_EQ(runs.size(), 1u);
    t->DeferredKeys(table).Add(std::move(runs), 0);
    t->Commit();
    table->Free();
  };
  // The records and the keys of each index.
  const auto counts = [&] {
    std::string state;
    WithEngine([&](TFolderTestEngine&, TkrServerFolder& folder) {
      folder.RecoverJournals(nullptr);
      TkrPadlockGuard guard(folder.TablePadlock);
      auto* table = rtl::Create<TkrServerRootTable>(&folder, "T", 0, 2, krStorageFiles);
      if (table->OpenFiles(nullptr, nullptr, 0, 0) != 0) {
        state = "unreadable";
      } else {
        uint32_t count = 0;
        table->RecordEngine->RecordCount(nullptr, count);
        state = std::to_string(count);
        for (int32_t i = 0; i < table->IndicesEngine->NumberOfIndices(); ++i)
          state += " " + std::to_string(table->IndicesEngine->IndexEngine(i)->KeyCount(nullptr));
      }
      table->Free();
    });
    return state;
  };
  const std::string all = std::to_string(kRecords);
  CutEverywhere(copy, "0 0 0", all + " " + all + " " + all, counts);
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
      const auto [table, t] = OpenForWrite(engine, folder, level);
      WriteTestStream(*table, t, text);
      t->Commit();
    };
  };
  WithEngine(write("old"));
  CutEverywhere(write(std::string(20000, 'n')), Shown("old"), Shown(std::string(20000, 'n')));
}

INSTANTIATE_TEST_SUITE_P(EncryptionLevels, ServerCommitCrashTest, ::testing::Values(0, 1));

// One transaction writes a table in each of two folders. Cut at every change and after
// power losses that keep none, all or a random part of what was not synced, the commit is
// in both folders or in neither, whichever folder is recovered first; once the commit
// returned, it is in both.
class TwoFolderCommitCrashTest : public ::testing::Test {
 protected:
  // The table T, of two files, in both folders.
  void SetUp() override {
    krTimeoutStart(0, true);
    for (const TServerTempFolder& dir : dirs) {
      TFolderTestEngine* engine = rtl::Create<TFolderTestEngine>(nullptr);
      EXPECT_EQ(TkrServerFolder::FindOrCreate(engine, dir.Path())
                    ->TableCreate(false, "T", "", 0, *NewDictionary({"blb"}), krStorageFiles),
                0);
      engine->Free();
    }
  }

  TkrServerRootTable* Open(TkrServerFolder& folder) {
    auto* table = rtl::Create<TkrServerRootTable>(&folder, "T", 2, 0, krStorageFiles);
    EXPECT_EQ(table->OpenFiles(nullptr, nullptr, 0, 0), 0);
    return table;
  }
  // Writes the text into T of both folders in one transaction.
  void Write(const std::string& text) {
    TFolderTestEngine* engine = rtl::Create<TFolderTestEngine>(nullptr);
    TkrServerFolder* folders[2] = {TkrServerFolder::FindOrCreate(engine, dirs[0].Path()),
                                   TkrServerFolder::FindOrCreate(engine, dirs[1].Path())};
    TkrServerTransaction* t = NewTransaction(*engine, nullptr);
    for (TkrServerFolder* folder : folders) {
      TkrPadlockGuard guard(folder->TablePadlock);
      TkrServerRootTable* table = Open(*folder);
      TkrServerTransactionLevelTableLink* link = nullptr;
      ASSERT_EQ(TkrServerTransactionLevelTableLink::Acquire(t, table, true, true, nullptr, link),
                0);
      WriteTestStream(*table, t, text + folder->Path);
    }
    t->Commit();
    if (beforeClose) beforeClose();
    engine->Free();
  }
  // The text both tables hold after recovery, the folder given first; else what is wrong.
  std::string Recovered(size_t first) {
    TFolderTestEngine* engine = rtl::Create<TFolderTestEngine>(nullptr);
    std::string texts[2];
    std::string state;
    for (const size_t place : {first, 1 - first}) {
      TkrServerFolder* folder = TkrServerFolder::FindOrCreate(engine, dirs[place].Path());
      folder->RecoverJournals(nullptr);
      for (const auto& e : folder->JournalRecoveryEvents)
        if (e.Action == krjrApplyFailed || e.Action == krjrOtherError)
          state = "recovery failed: " + e.Message;
      TkrPadlockGuard guard(folder->TablePadlock);
      TkrServerRootTable* table = Open(*folder);
      texts[place] = ReadTestStream(*table, nullptr);
      texts[place].resize(texts[place].size() - std::min(texts[place].size(), folder->Path.size()));
      table->Free();
    }
    engine->Free();
    for (const TServerTempFolder& dir : dirs)
      for (const auto& [name, bytes] : TPowerLossFiles::ReadFolder(dir.Path()))
        if (name != "krTrans.cfg" && name != "T.kr1" && name != "T.blb")
          state = "left behind: " + name;
    if (!state.empty()) return state;
    if (texts[0] != texts[1]) return "mixed: " + Shown(texts[0]) + " and " + Shown(texts[1]);
    return Shown(texts[0]);
  }
  std::vector<std::string> Paths() const { return {dirs[0].Path(), dirs[1].Path()}; }

  TServerTempFolder dirs[2];
  std::function<void()> beforeClose;
};

TEST_F(TwoFolderCommitCrashTest, CommitIsInBothFoldersOrInNeither) {
  Write("old");
  const std::string text(9000, 'n');
  const TFolderImage start[2] = {TPowerLossFiles::ReadFolder(dirs[0].Path()),
                                 TPowerLossFiles::ReadFolder(dirs[1].Path())};
  size_t changes = 0;
  size_t returned = 0;
  {
    TPowerLossFiles disk(Paths());
    beforeClose = [&] { returned = disk.Events().size(); };
    Write(text);
    changes = disk.Events().size();
    // Both folders' files take part.
    size_t inSecond = 0;
    for (const ostest::TDiskEvent& e : disk.Events()) inSecond += e.folder == 1;
    EXPECT_GT(inSecond, 0u);
    beforeClose = nullptr;
  }
  ASSERT_GT(returned, 0u);
  std::map<std::string, int> outcomes;
  for (size_t cut = 0; cut <= changes; ++cut) {
    for (size_t place = 0; place < 2; ++place)
      TPowerLossFiles::WriteFolder(dirs[place].Path(), start[place]);
    std::vector<std::pair<TFolderImage, TFolderImage>> images;
    {
      TPowerLossFiles disk(Paths());
      disk.CutAfter(cut);
      Write(text);
      for (const uint32_t seed : {0u, 1u, 2u, 3u, 4u, 5u})
        images.emplace_back(disk.AfterPowerLoss(seed, 0), disk.AfterPowerLoss(seed, 1));
    }
    for (size_t seed = 0; seed < images.size(); ++seed) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << " of " << changes << ", seed " << seed);
      TPowerLossFiles::WriteFolder(dirs[0].Path(), images[seed].first);
      TPowerLossFiles::WriteFolder(dirs[1].Path(), images[seed].second);
      const std::string state = Recovered(seed % 2);
      ++outcomes[state];
      if (cut >= returned)
        ASSERT_EQ(state, Shown(text));
      else
        ASSERT_TRUE(state == Shown("old") || state == Shown(text)) << state;
    }
  }
  // Both outcomes were met before the commit returned.
  EXPECT_EQ(outcomes.size(), 2u);
}

// A child process commits numbered values into both folders' tables, one transaction
// each, and reports every commit that returned; it is killed at a random moment. Whichever
// folder is recovered first, both hold the same value: the last one reported or the next.
TEST_F(TwoFolderCommitCrashTest, AProcessKilledMidCommitLeavesBothFoldersAlike) {
  std::mt19937 random(5);
  uint32_t reported = 0;
  std::set<std::string> mixed;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      // A killed process loses nothing the system already has: syncing is left out.
      TPowerLossFiles unsynced(Paths());
      for (uint32_t n = reported + 1;; ++n) {
        // Large enough to take many blocks of both files of each table.
        Write(std::to_string(n) + std::string(6000 + n % 7 * 1000, 'v'));
        if (::write(report[1], &n, sizeof n) != sizeof n) ::_exit(2);
      }
    }
    ::close(report[1]);
    uint32_t value = 0;
    for (uint32_t wait = random() % 3; wait > 0; --wait)
      if (::read(report[0], &value, sizeof value) == sizeof value) reported = value;
    ::usleep(random() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended " << status;
    while (::read(report[0], &value, sizeof value) == sizeof value) reported = value;
    ::close(report[0]);
    const std::string state = Recovered(static_cast<size_t>(round % 2));
    ASSERT_EQ(state.rfind("\"", 0), 0u) << state;
    const uint32_t found = state.size() > 1 && state[1] != '"'
                               ? static_cast<uint32_t>(std::stoul(state.substr(1)))
                               : 0;
    ASSERT_TRUE(found == reported || found == reported + 1)
        << state << " after " << reported << " was reported";
    reported = found;
  }
  EXPECT_GT(reported, 0u);
}

}  // namespace
}  // namespace krtest
