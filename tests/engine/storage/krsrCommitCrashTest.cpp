// Crash safety of a journaled commit through the block cache: a power loss cut after every
// change of the disk that a commit or a recovery makes, and a loop of killed processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krseHeaderAccess.h"
#include "tests/engine/storage/krsrEngineTestFixtures.h"
#include "tests/platform/os/PowerLossFiles.h"

namespace {

using namespace kr;
using namespace krtest;
using ostest::TDiskOp;
using ostest::TFolderImage;
using ostest::TPowerLossFiles;
using THeader = rtl::Owned<TkrBaseFileHeaderAccess>;

constexpr uint32_t kBlockSize = 4096;
// Power losses sampled at each cut of the commit: none and all of the unsynced changes,
// then random subsets; each is recovered, cut at every point of the recovery, once more.
constexpr uint32_t kPowerLossSamples = 8;
constexpr uint32_t kDataBlocks = 3;  // data blocks of each table before the commit
constexpr const char* kTables[] = {"a.dat", "b.dat"};

// Fills the data of a block (behind its 16-byte block header) with the value's bytes.
void Fill(uint8_t* block, uint32_t value) {
  for (uint32_t at = 16; at + 4 <= kBlockSize; at += 4) PutDWord(block + at, value);
}

uint32_t BlocksInUse(const std::vector<uint8_t>& file) {
  return file.size() >= 36 ? GetDWord(file.data() + 32) : 0;
}

class CommitCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { savedClass_ = gkrJournalEngineClass.load(); }
  void TearDown() override { gkrJournalEngineClass.store(savedClass_); }

  // a.dat and b.dat with kDataBlocks data blocks each, block n holding n, committed and
  // closed.
  void CreateTables() {
    auto bm = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
    for (const char* name : kTables) {
      TEngineTestTable table(*bm, folder_.File(name), true);
      auto t = NewTransaction(*bm);
      for (uint32_t i = 0; i < kDataBlocks; ++i) {
        THeader h(table.Access->HeaderAccess(t.get(), true));
        TkrBlockGuard b;
        b.Data = h->AllocateBlock(t.get(), 1, b.Releaser);
        Fill(b.Data, GetDWord(b.Data + 4));
      }
      t->Commit();
    }
  }

  // The commit under test, in a block cache of its own: blocks 1 of a.dat and 2 of b.dat
  // get new values and a.dat one more block, in one commit with a journal of the class.
  // With tableCount 1, only block 1 of a.dat changes. With appended > 0, a.dat gets that
  // many blocks more through a cache of a few blocks with the temporary storage on: they
  // leave memory before the commit (written early, or spilled); then, with room in the
  // cache again, every third one is read back and changed again.
  void CommitChanges(TkrJournalEngineClass cls, int tableCount = 2, uint32_t appended = 0) {
    // (The temporary storage's file lies apart from the tables.)
    auto bm = rtl::MakeOwned<TkrBufferManager>(appended > 0 ? spillFolder_.Path() : folder_.Path());
    TEngineTestTable a(*bm, folder_.File("a.dat"), false);
    std::unique_ptr<TEngineTestTable> b;
    if (tableCount > 1) b = std::make_unique<TEngineTestTable>(*bm, folder_.File("b.dat"), false);
    auto t = NewTransaction(*bm);
    t->Journal = cls->Create(krJournalFileName(folder_.Path(), t->TransactionNumber));
    Change(*bm, a, t.get(), 1, 101);
    if (b) {
      Change(*bm, *b, t.get(), 2, 202);
      THeader h(a.Access->HeaderAccess(t.get(), true));
      TkrBlockGuard block;
      block.Data = h->AllocateBlock(t.get(), 1, block.Releaser);
      Fill(block.Data, 303);
    }
    if (appended > 0) {
      bm->SetTempStorageSize(16);
      TkrBufferManagerTestPeer peer(*bm);
      const int64_t budget = peer.Available[2][0];
      peer.Available[2][0] = peer.Available[2][1] = 2;
      std::vector<uint32_t> numbers;
      for (uint32_t i = 0; i < appended; ++i) {
        THeader h(a.Access->HeaderAccess(t.get(), true));
        TkrBlockGuard block;
        block.Data = h->AllocateBlock(t.get(), 1, block.Releaser);
        numbers.push_back(GetDWord(block.Data + 4));
        Fill(block.Data, 400 + i);
      }
      peer.Available[2][0] = peer.Available[2][1] = budget;
      for (size_t i = 0; i < numbers.size(); i += 3) Change(*bm, a, t.get(), numbers[i], 500 + i);
    }
    t->Commit();
  }

  void Change(TkrBufferManager& bm, TEngineTestTable& table, TkrBaseTransaction* t, uint32_t n,
              uint32_t value) {
    TkrBlockGuard b;
    b.Data = bm.AccessBlockEx(*table.File, t, n, true, b.Releaser);
    Fill(b.Data, value);
  }

  // Recovers the folder; unless a power loss is being recorded, the disk is not synced
  // (nothing here needs it to be).
  void Recover(TkrJournalEngineClass cls) {
    std::optional<TPowerLossFiles> unsynced;
    if (!os::FileObserver()) unsynced.emplace(folder_.Path());
    cls->RecoverJournals(folder_.Path(), nullptr);
  }

  // "old" or "new" when the folder holds exactly the two tables, each with the blocks in
  // use of that state byte for byte; else what is wrong.
  std::string StateOf(const TFolderImage& disk) {
    std::string state;
    if (disk.size() != std::size(kTables)) return "files left: " + std::to_string(disk.size());
    for (const char* name : kTables) {
      if (!disk.count(name)) return std::string(name) + " missing";
      const std::vector<uint8_t>& file = disk.at(name);
      std::string found = "torn";
      for (const auto& [label, reference] : {std::pair{"old", &old_}, std::pair{"new", &new_}}) {
        const std::vector<uint8_t>& ref = reference->at(name);
        const size_t used = size_t{BlocksInUse(ref)} * kBlockSize;
        if (file.size() >= used && std::equal(ref.begin(), ref.begin() + used, file.begin()))
          found = label;
      }
      if (found == "torn") return std::string(name) + " torn";
      if (!state.empty() && state != found) return "tables differ";
      state = found;
    }
    return state;
  }

  TFolderImage Disk() { return TPowerLossFiles::ReadFolder(folder_.Path()); }

  // Every cut of the commit, each recovered after a power loss with several seeds; and
  // for each of those, every cut of the recovery, recovered once more.
  void CutEverywhere(TkrJournalEngineClass cls, uint32_t appended = 0) {
    CreateTables();
    old_ = Disk();
    size_t commitChanges = 0;
    {
      TPowerLossFiles disk(folder_.Path());
      CommitChanges(cls, 2, appended);
      commitChanges = disk.Events().size();
    }
    new_ = Disk();
    ASSERT_EQ(StateOf(old_), "old");
    ASSERT_EQ(StateOf(new_), "new");
    int recoveries = 0;
    bool durable = false;  // the synced changes alone give the new state
    for (size_t cut = 0; cut <= commitChanges; ++cut) {
      TPowerLossFiles::WriteFolder(folder_.Path(), old_);
      std::vector<TFolderImage> images;
      {
        TPowerLossFiles disk(folder_.Path());
        disk.CutAfter(cut);
        CommitChanges(cls, 2, appended);
        images = disk.AfterPowerLosses(kPowerLossSamples);
      }
      for (size_t seed = 0; seed < images.size(); ++seed) {
        SCOPED_TRACE(::testing::Message()
                     << "commit cut after " << cut << " of " << commitChanges << ", seed " << seed);
        TPowerLossFiles::WriteFolder(folder_.Path(), images[seed]);
        size_t recoveryChanges = 0;
        {
          TPowerLossFiles disk(folder_.Path());
          ASSERT_NO_THROW(Recover(cls));
          recoveryChanges = disk.Events().size();
        }
        ++recoveries;
        const std::string outcome = StateOf(Disk());
        ASSERT_TRUE(outcome == "old" || outcome == "new") << outcome;
        // The commit returned: it is durable; and what was durable stays so.
        if (cut == commitChanges || durable) {
          EXPECT_EQ(outcome, "new");
        }
        if (seed == 0 && outcome == "new") durable = true;
        // A recovery cut short and repeated ends where the uncut one did.
        for (size_t recoveryCut = 0; recoveryCut < recoveryChanges; ++recoveryCut) {
          TPowerLossFiles::WriteFolder(folder_.Path(), images[seed]);
          std::vector<TFolderImage> interrupted;
          {
            TPowerLossFiles disk(folder_.Path());
            disk.CutAfter(recoveryCut);
            ASSERT_NO_THROW(Recover(cls));
            interrupted.push_back(disk.AfterPowerLoss(0));
            interrupted.push_back(disk.AfterPowerLoss(static_cast<uint32_t>(2 + seed * 31 + cut)));
          }
          for (const TFolderImage& image : interrupted) {
            TPowerLossFiles::WriteFolder(folder_.Path(), image);
            ASSERT_NO_THROW(Recover(cls));
            ++recoveries;
            EXPECT_EQ(StateOf(Disk()), outcome) << "recovery cut after " << recoveryCut;
          }
        }
      }
    }
    EXPECT_GT(recoveries, 100);
  }

  TEngineFormatScope format_;
  TTempFolder folder_;
  TTempFolder spillFolder_;
  TkrJournalEngineClass savedClass_ = nullptr;
  TFolderImage old_;
  TFolderImage new_;
};

TEST_F(CommitCrashTest, APowerLossAnywhereInACommitOrItsRecoveryLeavesOldOrNewWithBeforeImages) {
  CutEverywhere(Tkr1xRollbackJournalEngine::StaticClassInfo());
}

TEST_F(CommitCrashTest, APowerLossAnywhereInACommitOrItsRecoveryLeavesOldOrNewWithAfterImages) {
  CutEverywhere(Tkr1xCommitJournalEngine::StaticClassInfo());
}

// A transaction larger than its cache: blocks appended past the committed end leave memory
// before the commit (to the table file itself with before images, to the temporary storage
// with after images), some come back to be changed again.
TEST_F(CommitCrashTest, APowerLossAnywhereInACommitLargerThanTheCacheLeavesOldOrNew) {
  for (const TkrJournalEngineClass cls : {Tkr1xRollbackJournalEngine::StaticClassInfo(),
                                          Tkr1xCommitJournalEngine::StaticClassInfo()}) {
    SCOPED_TRACE(cls->ClassName());
    CutEverywhere(cls, 10);
    if (HasFatalFailure()) return;
    for (const char* name : kTables) std::filesystem::remove(folder_.File(name));
  }
}

// With before images, what lies past the committed end has no image to restore: a commit
// journals the blocks the committed header counts, not those it appended.
TEST_F(CommitCrashTest, ARollbackJournalHoldsNoImageOfBlocksPastTheCommittedEnd) {
  CreateTables();
  for (const uint32_t appended : {0u, 30u}) {
    SCOPED_TRACE(appended);
    TPowerLossFiles disk(folder_.Path());
    CommitChanges(Tkr1xRollbackJournalEngine::StaticClassInfo(), 2, appended);
    uint64_t journalBytes = 0;
    for (const auto& e : disk.Events())
      if (e.op == TDiskOp::Write && e.name.ends_with(".k$2")) journalBytes += e.size;
    // The two headers and the two data blocks changed, whatever was appended.
    EXPECT_GT(journalBytes, 4u * kBlockSize);
    EXPECT_LT(journalBytes, 6u * kBlockSize);
  }
}

// What a commit of one block costs in syncs, and what each one is for.
TEST_F(CommitCrashTest, AOneBlockCommitSyncsOnlyWhatAPowerLossNeeds) {
  CreateTables();
  TPowerLossFiles disk(folder_.Path());
  CommitChanges(Tkr1xRollbackJournalEngine::StaticClassInfo(), 1);
  std::vector<std::string> syncs;
  for (const auto& e : disk.Events()) {
    if (e.op == TDiskOp::DataSync)
      syncs.push_back(e.name.ends_with(".k$2") ? "journal" : e.name);
    else if (e.op == TDiskOp::FolderSync)
      syncs.push_back("folder");
  }
  const std::vector<std::string> expected = {
      "folder",   // the journal's name, before any table block is written
      "journal",  // its records, before the header that marks it complete
      "journal",  // the complete header, before any table block is written
      "a.dat",    // the table's blocks, before the journal goes
      "folder",   // the journal's deletion, before the commit is reported
  };
  EXPECT_EQ(syncs, expected);
}

// Sets blocks 1 and 2 of both tables to the number, in one journaled commit.
void CommitNumber(TkrBufferManager& bm, TEngineTestTable& a, TEngineTestTable& b,
                  const std::string& folder, uint32_t number) {
  auto t = NewTransaction(bm);
  t->Journal =
      gkrJournalEngineClass.load()->Create(krJournalFileName(folder, t->TransactionNumber));
  for (TEngineTestTable* table : {&a, &b}) {
    for (uint32_t n : {1u, 2u}) {
      TkrBlockGuard block;
      block.Data = bm.AccessBlockEx(*table->File, t.get(), n, true, block.Releaser);
      Fill(block.Data, number);
    }
  }
  t->Commit();
}

TEST_F(CommitCrashTest, AProcessKilledWhileCommittingOrRecoveringLeavesOneCommitOrTheNext) {
  CreateTables();
  gkrJournalEngineClass.store(Tkr1xRollbackJournalEngine::StaticClassInfo());
  uint32_t reported = 1000;  // the last number a commit returned for
  {
    auto bm = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
    TEngineTestTable a(*bm, folder_.File("a.dat"), false);
    TEngineTestTable b(*bm, folder_.File("b.dat"), false);
    CommitNumber(*bm, a, b, folder_.Path(), reported);
  }
  std::mt19937 random(7);
  int killedInCommit = 0;  // a journal was left
  int killedInRecovery = 0;
  // Thirty rounds at least, and on until a kill has met a commit and a recovery: on a loaded
  // machine the random moments may miss them for a while.
  for (int round = 0; round < 30 || ((killedInCommit == 0 || killedInRecovery == 0) && round < 300);
       ++round) {
    SCOPED_TRACE(round);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Commits the following numbers until it is killed, reporting each one done. The
      // disk is not synced: a killed process loses nothing the system already has.
      ::close(report[0]);
      TPowerLossFiles unsynced(folder_.Path());
      auto bm = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
      TEngineTestTable a(*bm, folder_.File("a.dat"), false);
      TEngineTestTable b(*bm, folder_.File("b.dat"), false);
      const uint32_t ready = 0;
      if (::write(report[1], &ready, sizeof ready) != sizeof ready) ::_exit(2);
      for (uint32_t n = reported + 1;; ++n) {
        CommitNumber(*bm, a, b, folder_.Path(), n);
        if (::write(report[1], &n, sizeof n) != sizeof n) ::_exit(2);
      }
    }
    ::close(report[1]);
    uint32_t ready = 1;
    ASSERT_EQ(::read(report[0], &ready, sizeof ready), sizeof ready);
    ASSERT_EQ(ready, 0u);
    ::usleep(random() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (uint32_t n = 0; ::read(report[0], &n, sizeof n) == sizeof n;) reported = n;
    ::close(report[0]);
    killedInCommit += Disk().size() > 2;

    if (round % 3 == 1) {
      // A recovery killed on its way.
      const pid_t recovering = ::fork();
      ASSERT_GE(recovering, 0);
      if (recovering == 0) {
        Recover(gkrJournalEngineClass.load());
        ::_exit(0);
      }
      ::usleep(random() % 3000);
      ::kill(recovering, SIGKILL);
      ASSERT_EQ(::waitpid(recovering, &status, 0), recovering);
      killedInRecovery += WIFSIGNALED(status);
    }
    Recover(gkrJournalEngineClass.load());
    const TFolderImage disk = Disk();
    ASSERT_EQ(disk.size(), 2u) << "a journal is left";
    const uint32_t value = GetDWord(disk.at("a.dat").data() + kBlockSize + 16);
    std::vector<uint8_t> expected(kBlockSize);
    Fill(expected.data(), value);
    for (const char* name : kTables) {
      for (uint32_t n : {1u, 2u}) {
        const auto block = disk.at(name).begin() + n * kBlockSize;
        EXPECT_TRUE(std::equal(expected.begin() + 16, expected.end(), block + 16))
            << name << " block " << n;
      }
    }
    // Every commit that returned is there; one more may be.
    EXPECT_TRUE(value == reported || value == reported + 1) << value << " after " << reported;
    reported = value;
  }
  EXPECT_GT(killedInCommit, 0);
  EXPECT_GT(killedInRecovery, 0);
}

}  // namespace
