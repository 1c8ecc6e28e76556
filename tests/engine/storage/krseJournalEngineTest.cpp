#include "engine/storage/krseJournalEngine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/Files.h"
#include "tests/engine/storage/krsrCacheTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

std::vector<uint8_t> FileBytes(const std::string& path) {
  auto f = TkrBaseFile::CreateForPath(path, false, nullptr);
  f->Open(0, 1, false, false);
  std::vector<uint8_t> bytes(f->GetSize());
  if (!bytes.empty()) f->ReadExactAt(static_cast<uint32_t>(bytes.size()), bytes.data(), 0);
  f->Close();
  return bytes;
}

// What the recovery callback heard.
struct TCallbackLog {
  std::vector<int32_t> actions;
  std::vector<std::string> journals;
  std::vector<std::string> messages;
  bool direction = true;
};
bool RecordingCallback(int32_t action, void* context, const std::string&,
                       const std::string& message, const std::string& journal) {
  auto* log = static_cast<TCallbackLog*>(context);
  log->actions.push_back(action);
  log->journals.push_back(journal);
  log->messages.push_back(message);
  return log->direction;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bm_ = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
    savedClass_ = gkrJournalEngineClass.load();
  }
  void TearDown() override {
    gkrJournalRecoveryCallback.store(nullptr);
    gkrJournalEngineClass.store(savedClass_);
  }

  std::string Path(const char* name) { return folder_.File(name); }
  // A table with blocks 1..count holding 1..count, committed.
  std::unique_ptr<TTestTable> NewTable(const char* name, uint32_t count,
                                       std::string encryption = {}) {
    auto table = std::make_unique<TTestTable>(*bm_, Path(name), true, 0, encryption);
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= count; ++i) table->Append(t.get(), i);
    bm_->Commit(t.get(), nullptr, false);
    return table;
  }
  // Writes a journal of the class for the transaction's changes and leaves it on disk.
  std::string LeaveJournal(TkrJournalEngineClass cls, TkrBaseTransaction* t, bool complete) {
    const std::string name = krJournalFileName(folder_.Path(), t->TransactionNumber);
    rtl::Owned<TkrBaseJournalEngine> journal = cls->Create(name);
    TkrPadlockGuard guard(bm_->Padlock);
    journal->BeginJournal();
    for (TkrReadOnlyBlock* b = t->FirstBlock; b; b = b->TransactionNext)
      journal->JournalBlock(t, b);
    if (complete) journal->EndJournal();
    journal->Abandon();
    return name;
  }
  void Recover(TkrJournalEngineClass cls, void* context = nullptr) {
    cls->RecoverJournals(folder_.Path(), context);
  }

  TCacheFormatScope formats_;
  TTempFolder folder_;
  rtl::Owned<TkrBufferManager> bm_;
  TkrJournalEngineClass savedClass_ = nullptr;
};

TEST_F(JournalTest, TheUnitSetsTheRollbackJournalAsDefault) {
  EXPECT_EQ(savedClass_, Tkr1xRollbackJournalEngine::StaticClassInfo());
  EXPECT_EQ(rtl::GetClass("Tkr1xCommitJournalEngine"), Tkr1xCommitJournalEngine::StaticClassInfo());
  EXPECT_EQ(krJournalFileName(folder_.Path(), 42), folder_.Path() + "42.k$2");
  EXPECT_EQ(Tkr1xJournalEngine::StaticClassInfo()->JournalKind(), krjkBeforeAndAfterImages);
  EXPECT_EQ(Tkr1xCommitJournalEngine::StaticClassInfo()->JournalKind(), krjkAfterImagesOnly);
}

// Pins docs/formats/journal.md.
TEST_F(JournalTest, AJournalHoldsTheHeaderAndOneRecordPerImage) {
  auto table = NewTable("t.dat", 1);
  auto t = NewTransaction(*bm_);
  table->Set(t.get(), 1, 50);  // block 1: before and after image
  table->Append(t.get(), 60);  // the header (both images), new block 2 (after image only)
  const std::string name = LeaveJournal(Tkr1xJournalEngine::StaticClassInfo(), t.get(), true);
  const std::vector<uint8_t> bytes = FileBytes(name);
  constexpr size_t kEntry = krJournalRecordSize + 4096;
  ASSERT_EQ(bytes.size(), krJournalHeaderSize + 5 * kEntry);
  const uint8_t header[12] = {'K', 'R', 'J', 'H', 255, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data(), header, 12), 0);
  struct TExpected {
    uint32_t block;
    uint8_t flag;
    uint32_t value;
  };
  const TExpected expected[] = {{1, 255, 1}, {1, 0, 50}, {0, 255, 0}, {0, 0, 0}, {2, 0, 60}};
  const std::string fileName = table->File->FileName;
  for (size_t i = 0; i < 5; ++i) {
    const uint8_t* r = bytes.data() + krJournalHeaderSize + i * kEntry;
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(r, "KRJR", 4), 0);
    EXPECT_EQ(GetDWord(r + 4), expected[i].block);
    EXPECT_EQ(r[8], 0);
    EXPECT_EQ(r[9], expected[i].flag);
    EXPECT_EQ(r[10] | r[11], 0);
    ASSERT_EQ(r[12], fileName.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 13), fileName.size()), fileName);
    if (expected[i].block != 0) {
      EXPECT_EQ(GetDWord(r + krJournalRecordSize + kValueOffset), expected[i].value);
    }
  }
  // The header's after image counts the new block; its before image does not.
  EXPECT_EQ(GetDWord(bytes.data() + krJournalHeaderSize + 2 * kEntry + krJournalRecordSize + 32),
            2u);
  EXPECT_EQ(GetDWord(bytes.data() + krJournalHeaderSize + 3 * kEntry + krJournalRecordSize + 32),
            3u);
  bm_->Rollback(t.get());
}

TEST_F(JournalTest, AnIncompleteJournalIsDiscardedWithoutTouchingTheTables) {
  auto table = NewTable("t.dat", 2);
  auto t = NewTransaction(*bm_);
  table->Set(t.get(), 1, 10);
  table->Set(t.get(), 2, 20);
  const std::string name =
      LeaveJournal(Tkr1xCommitJournalEngine::StaticClassInfo(), t.get(), false);
  bm_->Rollback(t.get());
  TCallbackLog log;
  gkrJournalRecoveryCallback.store(RecordingCallback);
  Recover(Tkr1xCommitJournalEngine::StaticClassInfo(), &log);
  EXPECT_EQ(log.actions, std::vector<int32_t>{krjrIncompleteDiscarded});
  EXPECT_EQ(log.journals, std::vector<std::string>{name});
  EXPECT_FALSE(os::FileExists(name));
  EXPECT_EQ(ValueOnDisk(Path("t.dat"), 1), 1u);
  EXPECT_EQ(ValueOnDisk(Path("t.dat"), 2), 2u);
}

TEST_F(JournalTest, ACompleteJournalIsAppliedInTheDirectionOfItsKind) {
  struct TCase {
    TkrJournalEngineClass cls;
    bool answer;        // of the callback, when it is asked
    bool commitTables;  // the table files hold the commit when recovery runs
    bool committed;     // what they hold afterwards
    std::vector<int32_t> actions;
  };
  const TCase cases[] = {
      {Tkr1xRollbackJournalEngine::StaticClassInfo(), true, true, false, {}},
      {Tkr1xCommitJournalEngine::StaticClassInfo(), false, false, true, {}},
      {Tkr1xJournalEngine::StaticClassInfo(), false, true, false, {krjrAskDirection}},
      {Tkr1xJournalEngine::StaticClassInfo(), true, false, true, {krjrAskDirection}},
  };
  int round = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(round);
    const std::string tableName = "t" + std::to_string(round++) + ".dat";
    auto table = NewTable(tableName.c_str(), 2);
    auto t = NewTransaction(*bm_);
    table->Set(t.get(), 1, 10);
    table->Set(t.get(), 2, 20);
    const std::string name = LeaveJournal(c.cls, t.get(), true);
    if (c.commitTables)
      bm_->Commit(t.get(), nullptr, false);
    else
      bm_->Rollback(t.get());
    table.reset();
    TCallbackLog log;
    log.direction = c.answer;
    gkrJournalRecoveryCallback.store(RecordingCallback);
    Recover(c.cls, &log);
    EXPECT_EQ(log.actions, c.actions);
    EXPECT_FALSE(os::FileExists(name));
    EXPECT_EQ(ValueOnDisk(folder_.File(tableName), 1), c.committed ? 10u : 1u);
    EXPECT_EQ(ValueOnDisk(folder_.File(tableName), 2), c.committed ? 20u : 2u);
  }
}

TEST_F(JournalTest, AnEncryptedTablesJournaledBlocksComeBackReadable) {
  auto table = NewTable("e.dat", 1, "CacheXor");
  EXPECT_EQ(ValueOnDisk(Path("e.dat"), 1, true), 1u);
  auto t = NewTransaction(*bm_);
  table->Set(t.get(), 1, 10);
  table->Append(t.get(), 20);
  const std::string name =
      LeaveJournal(Tkr1xRollbackJournalEngine::StaticClassInfo(), t.get(), true);
  bm_->Commit(t.get(), nullptr, false);
  table.reset();
  Recover(Tkr1xRollbackJournalEngine::StaticClassInfo());
  auto bm2 = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
  TTestTable reopened(*bm2, Path("e.dat"), false);
  EXPECT_EQ(reopened.File->EncryptionEngineName, "CacheXor");
  EXPECT_EQ(reopened.BlocksInUse(nullptr), 2u);
  EXPECT_EQ(reopened.Get(nullptr, 1), 1u);
}

TEST_F(JournalTest, RecoveryFailuresAreReportedOrPassedOn) {
  // A foreign file with the journal extension.
  {
    auto f = TkrBaseFile::CreateForPath(Path("7.k$2"), false, nullptr);
    f->Open(2, 0, false, true);
    f->WriteExactAt(12, "NOPE00000000", 0);
    f->Close();
  }
  EXPECT_EQ(CodeOf([&] { Recover(Tkr1xRollbackJournalEngine::StaticClassInfo()); }), 9992);
  TCallbackLog log;
  gkrJournalRecoveryCallback.store(RecordingCallback);
  Recover(Tkr1xRollbackJournalEngine::StaticClassInfo(), &log);
  EXPECT_EQ(log.actions, std::vector<int32_t>{krjrOtherError});
  EXPECT_NE(log.messages[0].find("is not a KarviDB formatted file"), std::string::npos);
  EXPECT_TRUE(os::FileExists(Path("7.k$2")));
  os::DeleteFile(Path("7.k$2"));

  // A journal whose table is gone: the journal stays for a later try.
  auto table = NewTable("gone.dat", 1);
  auto t = NewTransaction(*bm_);
  table->Set(t.get(), 1, 5);
  const std::string name =
      LeaveJournal(Tkr1xRollbackJournalEngine::StaticClassInfo(), t.get(), true);
  bm_->Rollback(t.get());
  table.reset();
  os::DeleteFile(Path("gone.dat"));
  log = TCallbackLog();
  EXPECT_THROW(Recover(Tkr1xRollbackJournalEngine::StaticClassInfo(), &log), rtl::EAbort);
  EXPECT_EQ(log.actions, std::vector<int32_t>{krjrApplyFailed});
  EXPECT_TRUE(os::FileExists(name));
  gkrJournalRecoveryCallback.store(nullptr);
  EXPECT_EQ(CodeOf([&] { Recover(Tkr1xRollbackJournalEngine::StaticClassInfo()); }), 9221);
  EXPECT_TRUE(os::FileExists(name));

  EXPECT_EQ(CodeOf([&] {
              Tkr1xRollbackJournalEngine::StaticClassInfo()->RecoverJournals(Path("missing"),
                                                                             nullptr);
            }),
            10018);
}

TEST_F(JournalTest, AJournalCutShortBeforeItsHeaderIsDiscarded) {
  auto f = TkrBaseFile::CreateForPath(Path("9.k$2"), false, nullptr);
  f->Open(2, 0, false, true);
  f->Close();
  Recover(Tkr1xRollbackJournalEngine::StaticClassInfo());
  EXPECT_FALSE(os::FileExists(Path("9.k$2")));
}

// A table file whose writes fail on demand after the first two blocks.
class TWriteFailingFile : public TkrDualWin32File {
  RTL_CLASS_META(TWriteFailingFile, TkrDualWin32File, TkrFileClassInfo)
 public:
  void WriteDirtyBlocks(bool flushNow, IkrReplicaLog* log) override {
    if (failWrites) {
      for (int i = 0; i < 2; ++i) {
        IkrFileBlock* block = DirtyBlocks.front();
        WriteBlockData(BlockSize(), block->BeginFileBlockWrite(),
                       uint64_t{block->FileBlockNumber()} << BlockShift());
        block->EndFileBlockWrite();
        DirtyBlocks.erase(DirtyBlocks.begin());
      }
      throw EkrBaseFileException(9218, "disk gone");
    }
    TkrDualWin32File::WriteDirtyBlocks(flushNow, log);
  }
  bool failWrites = false;
};

TEST_F(JournalTest, ACommitWithAJournalDeletesItAndAFailedWriteKeepsIt) {
  TTestTransactionMgr mgr(bm_.get(), folder_.Path());
  auto table = std::make_unique<TTestTable>(*bm_, Path("t.dat"), true, 0, "",
                                            rtl::MakeOwned<TWriteFailingFile>());
  {
    auto t = NewTransaction(*bm_);
    table->Append(t.get(), 1);
    table->Append(t.get(), 2);
    t->Journal = mgr.CreateJournal(t->TransactionNumber);
    bm_->Commit(t.get(), nullptr, false);
    EXPECT_EQ(folder_.EntryCount(), 1);
    EXPECT_EQ(ValueOnDisk(Path("t.dat"), 2), 2u);
  }
  dynamic_cast<TWriteFailingFile&>(*table->File).failWrites = true;
  auto t = NewTransaction(*bm_);
  t->Journal = mgr.CreateJournal(t->TransactionNumber);
  const std::string name = t->Journal->FileName;
  table->Set(t.get(), 1, 8);
  table->Set(t.get(), 2, 9);
  EXPECT_EQ(CodeOf([&] { bm_->Commit(t.get(), nullptr, false); }), 9218);
  EXPECT_EQ(ValueOnDisk(Path("t.dat"), 1), 8u);  // written before the failure
  EXPECT_TRUE(os::FileExists(name));
  EXPECT_TRUE(table->File->NeedsRecovery);
  auto next = NewTransaction(*bm_);
  EXPECT_EQ(CodeOf([&] { table->Set(next.get(), 1, 10); }), 9218);
  table.reset();
  Recover(Tkr1xRollbackJournalEngine::StaticClassInfo());
  EXPECT_FALSE(os::FileExists(name));
  EXPECT_EQ(ValueOnDisk(Path("t.dat"), 1), 1u);
  EXPECT_EQ(ValueOnDisk(Path("t.dat"), 2), 2u);
}

// ---- Crash safety
// ---------------------------------------------------------------------------------

// Where the child process dies.
struct TCrashPlan {
  int afterRecords = -1;      // journal records written
  int afterBlocks = -1;       // table blocks written
  bool beforeFinish = false;  // tables flushed, journal still there
};
TCrashPlan gPlan;
int gRecords = 0;
int gBlocks = 0;

template <class Base>
class TCrashJournal : public Base {
 public:
  using Base::Base;
  void WriteJournalRecord(TkrReadOnlyBlock* block, TkrBaseTransaction* t, uint8_t code,
                          bool before) override {
    Base::WriteJournalRecord(block, t, code, before);
    if (++gRecords == gPlan.afterRecords) _exit(0);
  }
  void Finish() override {
    if (gPlan.beforeFinish) _exit(0);
    Base::Finish();
  }
};

class TCrashFile : public TkrDualWin32File {
  RTL_CLASS_META(TCrashFile, TkrDualWin32File, TkrFileClassInfo)
 public:
  void WriteDirtyBlocks(bool flushNow, IkrReplicaLog* log) override {
    if (gPlan.afterBlocks >= 0) {
      for (IkrFileBlock* block : DirtyBlocks) {
        if (gBlocks == gPlan.afterBlocks) _exit(0);
        const uint32_t n = block->FileBlockNumber();
        WriteBlockData(BlockSize(), block->BeginFileBlockWrite(), uint64_t{n} << BlockShift());
        ++gBlocks;
      }
    }
    TkrDualWin32File::WriteDirtyBlocks(flushNow, log);
  }
};

class CrashTest : public JournalTest {
 protected:
  static constexpr uint32_t kBlocks = 4;

  // In a child process: every block of both tables gets value + 100 and each table one
  // more block, in one journaled commit that the plan may cut short.
  void CommitInChild(TkrJournalEngineClass cls) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      gRecords = gBlocks = 0;
      auto bm = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
      TTestTable a(*bm, Path("a.dat"), false, 0, {}, rtl::MakeOwned<TCrashFile>());
      TTestTable b(*bm, Path("b.dat"), false, 0, {}, rtl::MakeOwned<TCrashFile>());
      auto t = NewTransaction(*bm);
      t->Journal = cls->Create(krJournalFileName(folder_.Path(), t->TransactionNumber));
      for (uint32_t i = 1; i <= kBlocks; ++i) {
        a.Set(t.get(), i, i + 100);
        b.Set(t.get(), i, i + 100);
      }
      a.Append(t.get(), kBlocks + 101);
      b.Append(t.get(), kBlocks + 101);
      bm->Commit(t.get(), nullptr, false);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Both tables hold the old values (and no extra block) or both the new ones.
  void ExpectAll(bool committed) {
    auto bm = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
    for (const char* name : {"a.dat", "b.dat"}) {
      SCOPED_TRACE(name);
      TTestTable table(*bm, Path(name), false);
      ASSERT_EQ(table.BlocksInUse(nullptr), committed ? kBlocks + 2 : kBlocks + 1);
      for (uint32_t i = 1; i <= kBlocks + (committed ? 1 : 0); ++i)
        EXPECT_EQ(table.Get(nullptr, i), committed ? i + 100 : i);
    }
  }

  void Run(TkrJournalEngineClass cls, TCrashPlan plan, bool committed) {
    NewTable("a.dat", kBlocks);
    NewTable("b.dat", kBlocks);
    gPlan = plan;
    CommitInChild(cls);
    gPlan = TCrashPlan();
    Recover(cls);
    EXPECT_EQ(folder_.EntryCount(), 2);  // the journal is gone
    ExpectAll(committed);
  }
};

using TRollbackCrash = TCrashJournal<Tkr1xRollbackJournalEngine>;
using TCommitCrash = TCrashJournal<Tkr1xCommitJournalEngine>;

// The journal classes of the crash tests, with their identity.
class TRollbackCrashJournal : public TRollbackCrash {
  RTL_CLASS_META(TRollbackCrashJournal, Tkr1xRollbackJournalEngine, TkrJournalEngineClassInfo)
 public:
  using TRollbackCrash::TRollbackCrash;
};
class TCommitCrashJournal : public TCommitCrash {
  RTL_CLASS_META(TCommitCrashJournal, Tkr1xCommitJournalEngine, TkrJournalEngineClassInfo)
 public:
  using TCommitCrash::TCommitCrash;
};

TEST_F(CrashTest, WithBeforeImagesOnlyAFinishedCommitSurvives) {
  const TkrJournalEngineClass cls = TRollbackCrashJournal::StaticClassInfo();
  struct TCase {
    TCrashPlan plan;
    bool committed;
  };
  const TCase cases[] = {
      {{3, -1, false}, false},  // journal incomplete
      {{-1, 0, false}, false},  // journal complete, no table block written
      {{-1, 5, false}, false},  // part of the tables written
      {{-1, -1, true}, false},  // tables flushed, journal not yet deleted
      {{-1, -1, false}, true},  // the commit returned
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.plan.afterRecords << "/" << c.plan.afterBlocks << "/" << c.plan.beforeFinish);
    Run(cls, c.plan, c.committed);
  }
}

TEST_F(CrashTest, WithAfterImagesOnlyACompleteJournalFinishesTheCommit) {
  const TkrJournalEngineClass cls = TCommitCrashJournal::StaticClassInfo();
  struct TCase {
    TCrashPlan plan;
    bool committed;
  };
  const TCase cases[] = {
      {{2, -1, false}, false},
      {{-1, 0, false}, true},
      {{-1, 5, false}, true},
      {{-1, -1, true}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.plan.afterRecords << "/" << c.plan.afterBlocks);
    Run(cls, c.plan, c.committed);
  }
}

}  // namespace
