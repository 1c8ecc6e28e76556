#include "engine/storage/krsdJournalLayout.h"
#include "engine/storage/krseJournalEngine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/os/Files.h"
#include "tests/engine/storage/krsrCacheTestFixtures.h"
#include "tests/platform/os/PowerLossFiles.h"

namespace {

using namespace kr;
using namespace krtest;
using ostest::TFolderImage;
using ostest::TPowerLossFiles;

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
  constexpr size_t kEntry = krjbSize + 4096;
  ASSERT_EQ(bytes.size(), krjhSize + 5 * kEntry);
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
    const uint8_t* r = bytes.data() + krjhSize + i * kEntry;
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(r, "KRJR", 4), 0);
    EXPECT_EQ(GetDWord(r + 4), expected[i].block);
    EXPECT_EQ(r[8], 0);
    EXPECT_EQ(r[9], expected[i].flag);
    EXPECT_EQ(r[10] | r[11], 0);
    ASSERT_EQ(r[12], fileName.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 13), fileName.size()), fileName);
    if (expected[i].block != 0) {
      EXPECT_EQ(GetDWord(r + krjbSize + kValueOffset), expected[i].value);
    }
  }
  // The header's after image counts the new block; its before image does not.
  EXPECT_EQ(GetDWord(bytes.data() + krjhSize + 2 * kEntry + krjbSize + 32), 2u);
  EXPECT_EQ(GetDWord(bytes.data() + krjhSize + 3 * kEntry + krjbSize + 32), 3u);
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
  // The callback hears of every journal applied, and the direction.
  const TCase cases[] = {
      {Tkr1xRollbackJournalEngine::StaticClassInfo(), true, true, false, {krjrApplied}},
      {Tkr1xCommitJournalEngine::StaticClassInfo(), false, false, true, {krjrApplied}},
      {Tkr1xJournalEngine::StaticClassInfo(), false, true, false, {krjrAskDirection, krjrApplied}},
      {Tkr1xJournalEngine::StaticClassInfo(), true, false, true, {krjrAskDirection, krjrApplied}},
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
    EXPECT_EQ(log.messages.back(), c.committed ? "after images" : "before images");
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

// A transaction that changed more blocks than the cache holds: the before images of the
// blocks whose committed bytes left memory are read for the journal without coming back
// into the cache (the commit replaces them at once), and they are what the file held, as
// the recovery shows by undoing the commit with them.
TEST_F(JournalTest, BeforeImagesOfBlocksOutOfMemoryAreJournaledWithoutEnteringTheCache) {
  constexpr uint32_t kBlocks = 120;
  for (const char* encryption : {"", "CacheXor"}) {
    SCOPED_TRACE(*encryption ? "encrypted" : "plain");
    const bool encrypted = *encryption != 0;
    auto table = NewTable("big.dat", kBlocks, encryption);
    TkrBufferManagerTestPeer peer(*bm_);
    peer.Available[2][0] = peer.Available[2][1] = 8;
    bm_->Evict(true);
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= kBlocks; ++i) table->Set(t.get(), i, i + 1000);
    const int64_t before = peer.Used[2][0] + peer.Used[2][1];
    LeaveJournal(Tkr1xRollbackJournalEngine::StaticClassInfo(), t.get(), true);
    EXPECT_LE(peer.Used[2][0] + peer.Used[2][1], before);
    bm_->Commit(t.get(), nullptr, false);
    EXPECT_EQ(ValueOnDisk(Path("big.dat"), kBlocks, encrypted), kBlocks + 1000);
    table.reset();
    Recover(Tkr1xRollbackJournalEngine::StaticClassInfo());
    for (uint32_t i = 1; i <= kBlocks; ++i)
      ASSERT_EQ(ValueOnDisk(Path("big.dat"), i, encrypted), i) << i;
    peer.Available[2][0] = peer.Available[2][1] = 1280;
    os::DeleteFile(Path("big.dat"));
  }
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
  EXPECT_EQ(CodeOf([&] { Recover(Tkr1xRollbackJournalEngine::StaticClassInfo()); }), 9992);
  EXPECT_TRUE(os::FileExists(name));

  EXPECT_EQ(CodeOf([&] {
              Tkr1xRollbackJournalEngine::StaticClassInfo()->RecoverJournals(Path("missing"),
                                                                             nullptr);
            }),
            10018);
}

// ---- Journals that cannot be trusted
// -------------------------------------------------------------------

// A folder with a table t.dat of four data blocks, a text file and a complete journal
// of before and after images of a commit that changed blocks 1 and 3 and appended block
// 5 (records: 1 before, 1 after, 3 before, 3 after, 0 before, 0 after, 5 after), the
// table as before the commit; and a file beside the folder.
// A commit over two folders: a journal in each, of one group.
class GroupJournalTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    auto a = NewTable("t.dat", 3);
    auto b = std::make_unique<TTestTable>(*bm_, second_.File("u.dat"), true);
    {
      auto t = NewTransaction(*bm_);
      for (uint32_t i = 1; i <= 3; ++i) b->Append(t.get(), 100 + i);
      bm_->Commit(t.get(), nullptr, false);
    }
    auto t = NewTransaction(*bm_);
    a->Set(t.get(), 1, 10);
    b->Set(t.get(), 2, 20);
    b->Append(t.get(), 40);
    names_[0] = krJournalFileName(folder_.Path(), t->TransactionNumber);
    names_[1] = krJournalFileName(second_.Path(), t->TransactionNumber);
    rtl::Owned<TkrBaseJournalEngine> journal =
        Tkr1xRollbackJournalEngine::StaticClassInfo()->Create(names_[0]);
    static_cast<Tkr1xJournalEngine&>(*journal).SetGroup({folder_.Path(), second_.Path()});
    {
      TkrPadlockGuard guard(bm_->Padlock);
      journal->BeginJournal();
      for (TkrReadOnlyBlock* block = t->FirstBlock; block; block = block->TransactionNext)
        journal->JournalBlock(t.get(), block);
      journal->EndJournal();
      journal->Abandon();
    }
    bm_->Rollback(t.get());
    a.reset();
    b.reset();
    // The commit wrote some of its blocks before the power went.
    for (const auto& [path, block] :
         {std::pair{folder_.File("t.dat"), 1u}, {second_.File("u.dat"), 2u}}) {
      auto f = TkrBaseFile::CreateForPath(path, false, nullptr);
      f->Open(2, 0, false, false);
      uint8_t torn[4] = {0xEE, 0xEE, 0xEE, 0xEE};
      f->WriteExactAt(4, torn, uint64_t{block} * 4096 + kValueOffset);
      f->Close();
    }
    start_[0] = TPowerLossFiles::ReadFolder(folder_.Path());
    start_[1] = TPowerLossFiles::ReadFolder(second_.Path());
  }
  // The values of both tables' changed blocks on disk.
  std::string Values() {
    return std::to_string(ValueOnDisk(folder_.File("t.dat"), 1)) + " " +
           std::to_string(ValueOnDisk(second_.File("u.dat"), 2));
  }
  std::string Folder(size_t place) const { return place == 0 ? folder_.Path() : second_.Path(); }

  TTempFolder second_;
  std::string names_[2];
  TFolderImage start_[2];
};

// Pins the group record of docs/formats/journal.md: each journal names both folders and
// its own place, and holds the blocks of its own folder's files only.
TEST_F(GroupJournalTest, EachFolderHoldsAJournalOfTheGroup) {
  for (size_t place = 0; place < 2; ++place) {
    SCOPED_TRACE(place);
    const std::vector<uint8_t>& bytes = start_[place].at(os::ExtractFileName(names_[place]));
    const std::string a = folder_.Path(), b = second_.Path();
    std::vector<uint8_t> group = {'K', 'R', 'J', 'G', 2, 0, 0, 0, static_cast<uint8_t>(place),
                                  0,   0,   0};
    const uint32_t namesSize = static_cast<uint32_t>(4 + a.size() + b.size());
    for (int i = 0; i < 4; ++i) group.push_back(static_cast<uint8_t>(namesSize >> (8 * i)));
    for (const std::string& folder : {a, b}) {
      group.push_back(static_cast<uint8_t>(folder.size()));
      group.push_back(static_cast<uint8_t>(folder.size() >> 8));
      group.insert(group.end(), folder.begin(), folder.end());
    }
    ASSERT_GE(bytes.size(), krjhSize + group.size());
    const uint8_t header[krjhSize] = {'K', 'R', 'J', 'H', 255, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_TRUE(std::equal(header, header + krjhSize, bytes.begin()));
    EXPECT_TRUE(std::equal(group.begin(), group.end(), bytes.begin() + krjhSize));
    // Before images only: the changed block of the folder's table, and the header of u.dat,
    // which counts the block appended (the new block has none).
    const size_t records = (bytes.size() - krjhSize - group.size()) / (krjbSize + 4096);
    EXPECT_EQ(bytes.size(), krjhSize + group.size() + records * (krjbSize + 4096));
    EXPECT_EQ(records, place + 1);
    for (size_t r = 0; r < records; ++r) {
      const uint8_t* record = bytes.data() + krjhSize + group.size() + r * (krjbSize + 4096);
      const std::string name(reinterpret_cast<const char*>(record + 13), record[12]);
      EXPECT_EQ(name, Folder(place) + (place == 0 ? "t.dat" : "u.dat"));
    }
  }
}

// Whichever folder is recovered first recovers the whole group, and the other folder then
// finds nothing left to do; a journal whose first is gone is of a commit that is over.
TEST_F(GroupJournalTest, EitherFolderRecoversTheWholeGroup) {
  struct TCase {
    const char* what;
    size_t first;  // the folder recovered first
    std::function<void()> damage;
    std::string values;        // after recovering both
    int32_t code;              // of the first recovery
    bool leavesOther = false;  // the first recovery leaves the other folder's journal
  };
  const auto firstGone = [&] { std::filesystem::remove(names_[0]); };
  const auto firstIncomplete = [&] {
    std::fstream f(names_[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(krjhComplete);
    f.put('\0');
  };
  const auto otherGone = [&] { std::filesystem::remove(names_[1]); };
  const auto otherOfAnotherGroup = [&] {
    std::fstream f(names_[1], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(krjhSize + krjgPlace);
    f.put('\0');
  };
  const TCase cases[] = {
      {"from the first", 0, [] {}, "1 102", 0},
      {"from the other", 1, [] {}, "1 102", 0},
      // The commit finished: the blocks on disk are its own.
      {"first gone, from the other", 1, firstGone, "4008636142 4008636142", 0},
      // The first is completed last: no table block can have been written, these were
      // written by hand.
      {"first incomplete, from the other", 1, firstIncomplete, "4008636142 4008636142", 0},
      // The first goes alone: the other's folder discards its journal as one whose first is
      // gone.
      {"first incomplete, from the first", 0, firstIncomplete, "4008636142 4008636142", 0, true},
      {"other gone, from the first", 0, otherGone, "", 9992},
      {"other not of the group, from the other", 1, otherOfAnotherGroup, "", 9992},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TPowerLossFiles::WriteFolder(folder_.Path(), start_[0]);
    TPowerLossFiles::WriteFolder(second_.Path(), start_[1]);
    c.damage();
    const TFolderImage damaged[2] = {TPowerLossFiles::ReadFolder(folder_.Path()),
                                     TPowerLossFiles::ReadFolder(second_.Path())};
    TCallbackLog log;
    gkrJournalRecoveryCallback.store(nullptr);
    int32_t code = 0;
    try {
      Tkr1xRollbackJournalEngine::StaticClassInfo()->RecoverJournals(Folder(c.first), &log);
    } catch (const EkrBaseException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, c.code);
    if (code != 0) {
      // Nothing was applied or deleted anywhere.
      EXPECT_EQ(TPowerLossFiles::ReadFolder(folder_.Path()), damaged[0]);
      EXPECT_EQ(TPowerLossFiles::ReadFolder(second_.Path()), damaged[1]);
      continue;
    }
    // The first folder's recovery left nothing of the group in either folder...
    if (std::string(c.what).find("first gone") == std::string::npos && !c.leavesOther) {
      EXPECT_FALSE(os::FileExists(names_[0]));
      EXPECT_FALSE(os::FileExists(names_[1]));
    }
    Tkr1xRollbackJournalEngine::StaticClassInfo()->RecoverJournals(Folder(1 - c.first), nullptr);
    EXPECT_FALSE(os::FileExists(names_[0]) || os::FileExists(names_[1]));
    EXPECT_EQ(Values(), c.values);
  }
}

class UntrustedJournalTest : public JournalTest {
 protected:
  static constexpr size_t kEntry = krjbSize + 4096;
  static size_t Record(size_t k) { return krjhSize + k * kEntry; }
  static std::vector<uint8_t> Text(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  }

  void SetUp() override {
    JournalTest::SetUp();
    auto table = NewTable("t.dat", 4);
    auto t = NewTransaction(*bm_);
    table->Set(t.get(), 1, 10);
    table->Set(t.get(), 3, 30);
    table->Append(t.get(), 50);
    journalName_ = LeaveJournal(Tkr1xJournalEngine::StaticClassInfo(), t.get(), true);
    bm_->Rollback(t.get());
    table.reset();
    const TFolderImage folder = TPowerLossFiles::ReadFolder(folder_.Path());
    journal_ = folder.at(os::ExtractFileName(journalName_));
    original_ = {{"t.dat", folder.at("t.dat")}, {"notes.txt", Text("not a table")}};
  }

  // The folder as set up, with the journal given.
  TFolderImage WithJournal(const std::vector<uint8_t>& journal) const {
    TFolderImage image = original_;
    image[os::ExtractFileName(journalName_)] = journal;
    return image;
  }
  // Recovers the folder holding the journal given; answers the engine code (0 when
  // none) and keeps the message.
  int32_t RecoverWith(const std::vector<uint8_t>& journal, TkrJournalEngineClass cls) {
    TPowerLossFiles::WriteFolder(folder_.Path(), WithJournal(journal));
    message_.clear();
    try {
      TPowerLossFiles unsynced(folder_.Path());
      Recover(cls);
      return 0;
    } catch (const EkrBaseException& e) {
      message_ = e.what();
      return e.ErrorCode();
    }
  }
  TFolderImage Folder() const { return TPowerLossFiles::ReadFolder(folder_.Path()); }
  void SetName(std::vector<uint8_t>& journal, size_t record, const std::string& name) {
    journal[record + 12] = static_cast<uint8_t>(name.size());
    std::memcpy(journal.data() + record + 13, name.data(), name.size());
  }

  std::string journalName_;
  std::vector<uint8_t> journal_;
  TFolderImage original_;
  TTempFolder elsewhere_;
  std::string message_;
};

TEST_F(UntrustedJournalTest, AJournalIsAppliedOnlyWhenEveryFieldPasses) {
  const TkrJournalEngineClass backward = Tkr1xRollbackJournalEngine::StaticClassInfo();
  const TkrJournalEngineClass forward = Tkr1xCommitJournalEngine::StaticClassInfo();
  struct TCase {
    const char* what;
    TkrJournalEngineClass cls;
    int32_t code;
    std::function<void(std::vector<uint8_t>&)> mutate;
  };
  const TCase cases[] = {
      {"valid, backward", backward, 0, [](auto&) {}},
      {"valid, forward", forward, 0, [](auto&) {}},
      {"header kind", backward, 9992, [](auto& j) { j[8] = 3; }},
      {"header reserved byte", backward, 9992, [](auto& j) { j[6] = 1; }},
      {"header complete flag", backward, 9992, [](auto& j) { j[4] = 7; }},
      {"record tag", backward, 9992, [](auto& j) { j[Record(2)] = 'X'; }},
      {"size code beyond 4", backward, 9992, [](auto& j) { j[Record(0) + 8] = 5; }},
      {"size code not the table's", backward, 9992, [](auto& j) { j[Record(0) + 8] = 1; }},
      {"image flag", backward, 9992, [](auto& j) { j[Record(1) + 9] = 7; }},
      {"reserved record byte", backward, 9992, [](auto& j) { j[Record(1) + 11] = 1; }},
      {"no file name", backward, 9992, [](auto& j) { j[Record(3) + 12] = 0; }},
      // A flipped high byte of a block number: 2.2 TB of sparse table before.
      {"before image beyond the end", backward, 9992, [](auto& j) { j[Record(2) + 7] ^= 0x80; }},
      {"after image beyond what the journal adds", forward, 9992,
       [](auto& j) { j[Record(6) + 4] = 6; }},
      {"header image of no format", backward, 9992, [](auto& j) { j[Record(4) + krjbSize] = 'X'; }},
      {"cut inside a record", backward, 9217, [](auto& j) { j.resize(Record(6) + 100); }},
      {"cut inside an image", backward, 9217, [](auto& j) { j.resize(j.size() - 100); }},
      {"a file elsewhere", backward, 9992,
       [&](auto& j) { SetName(j, Record(2), elsewhere_.File("x.dat")); }},
      {"a file that is no table", backward, 9992,
       [&](auto& j) { SetName(j, Record(2), folder_.File("notes.txt")); }},
      {"a name that is no file", backward, 9992,
       [&](auto& j) { SetName(j, Record(2), folder_.Path()); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Elsewhere a table of the same name, which the records would fit.
    TPowerLossFiles::WriteFolder(elsewhere_.Path(), {{"t.dat", original_.at("t.dat")}});
    std::vector<uint8_t> journal = journal_;
    c.mutate(journal);
    EXPECT_EQ(RecoverWith(journal, c.cls), c.code) << message_;
    const TFolderImage after = Folder();
    if (c.code == 0) {
      EXPECT_EQ(after.size(), 2u);
      EXPECT_EQ(ValueOnDisk(folder_.File("t.dat"), 1), c.cls == forward ? 10u : 1u);
      EXPECT_EQ(ValueOnDisk(folder_.File("t.dat"), 3), c.cls == forward ? 30u : 3u);
    } else {
      // Reported with the journal's name, neither applied nor deleted.
      EXPECT_NE(message_.find(journalName_), std::string::npos) << message_;
      EXPECT_EQ(after, WithJournal(journal));
    }
    EXPECT_EQ(TPowerLossFiles::ReadFolder(elsewhere_.Path()),
              (TFolderImage{{"t.dat", original_.at("t.dat")}}));
  }
}

TEST_F(UntrustedJournalTest, AJournalWritesTheTablesOfItsOwnFolder) {
  // The folder copied elsewhere, its table renamed in another case: recovery there
  // repairs the copy, by the names stored for the original.
  TTempFolder copy;
  TFolderImage image = WithJournal(journal_);
  image["T.DAT"] = image.at("t.dat");
  image.erase("t.dat");
  TPowerLossFiles::WriteFolder(copy.Path(), image);
  TPowerLossFiles::WriteFolder(folder_.Path(), original_);
  {
    TPowerLossFiles unsynced(copy.Path());
    Tkr1xCommitJournalEngine::StaticClassInfo()->RecoverJournals(copy.Path(), nullptr);
  }
  EXPECT_EQ(copy.EntryCount(), 2);
  EXPECT_EQ(ValueOnDisk(copy.File("T.DAT"), 1), 10u);
  EXPECT_EQ(ValueOnDisk(copy.File("T.DAT"), 5), 50u);
  EXPECT_EQ(Folder(), original_);
}

TEST_F(UntrustedJournalTest, AJournalWhoseHeaderNeverReachedTheDiskIsDiscarded) {
  struct TCase {
    std::vector<uint8_t> journal;
    bool discarded;
  };
  std::vector<TCase> cases;
  // Cut inside the header: a prefix of an incomplete header is discarded, a complete
  // flag with the header cut short is not a journal of this engine.
  for (size_t n = 0; n < krjhSize; ++n)
    cases.push_back({std::vector<uint8_t>(journal_.begin(), journal_.begin() + n), n <= 4});
  std::vector<uint8_t> zeros = journal_;
  std::fill(zeros.begin(), zeros.begin() + krjhSize, 0);
  cases.push_back({zeros, true});
  std::vector<uint8_t> incomplete = journal_;
  incomplete[4] = 0;
  cases.push_back({incomplete, true});
  std::vector<uint8_t> foreign = journal_;
  std::memcpy(foreign.data(), "NOPE", 4);
  cases.push_back({foreign, false});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.journal.size());
    EXPECT_EQ(RecoverWith(c.journal, Tkr1xRollbackJournalEngine::StaticClassInfo()),
              c.discarded ? 0 : 9992);
    EXPECT_EQ(Folder(), c.discarded ? original_ : WithJournal(c.journal));
  }
}

// Every byte of the header and of every record header, changed in turn: recovery either
// refuses the journal and leaves the folder as it was, or does exactly what the journal
// undamaged does. The only change the format cannot tell is a complete flag cleared,
// which discards the journal as one never finished.
TEST_F(UntrustedJournalTest, NoSingleDamagedByteOfTheHeadersIsAppliedSilently) {
  const TkrJournalEngineClass classes[] = {Tkr1xRollbackJournalEngine::StaticClassInfo(),
                                           Tkr1xCommitJournalEngine::StaticClassInfo()};
  TFolderImage sound[2];
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(RecoverWith(journal_, classes[c]), 0) << message_;
    sound[c] = Folder();
  }
  std::vector<size_t> offsets;
  for (size_t at = 0; at < krjhSize; ++at) offsets.push_back(at);
  for (size_t record = 0; Record(record) < journal_.size(); ++record)
    for (size_t at = 0; at < krjbSize; ++at) offsets.push_back(Record(record) + at);
  int refused = 0;
  for (const size_t at : offsets) {
    for (const int change : {0x01, 0x02, 0x80, -1, -2}) {
      std::vector<uint8_t> journal = journal_;
      journal[at] = change == -1 ? 0 : change == -2 ? 0xFF : journal[at] ^ change;
      if (journal == journal_) continue;
      const int c = (at + static_cast<size_t>(change + 2)) % 2;
      SCOPED_TRACE(testing::Message() << "offset " << at << " change " << change << " class " << c);
      const int32_t code = RecoverWith(journal, classes[c]);
      if (code != 0) {
        ++refused;
        ASSERT_EQ(Folder(), WithJournal(journal)) << message_;
      } else if (at == krjhComplete && journal[at] == 0) {
        ASSERT_EQ(Folder(), original_);
      } else {
        ASSERT_EQ(Folder(), sound[c]);
      }
    }
  }
  EXPECT_GT(refused, 1000);
}

// Seeded random damage to a valid journal: recovery ends with an engine error that
// leaves everything as it was, or applies the journal as it reads, never writing beyond
// the images it holds, nor outside the table.
TEST_F(UntrustedJournalTest, RandomDamageEndsInAnEngineErrorOrAnApplyOfWhatTheJournalSays) {
  std::mt19937 random(20240607);
  int failed = 0;
  int applied = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> journal = journal_;
    const uint32_t kind = random() % 10;
    if (kind < 7) {
      // Bytes of the header or a record (the images are opaque).
      for (uint32_t n = 1 + random() % 4; n > 0; --n) {
        const size_t record = random() % 8;
        const size_t at = record == 7 ? random() % krjhSize : Record(record) + random() % krjbSize;
        journal[at] = random() % 3 == 0 ? static_cast<uint8_t>(random())
                                        : journal[at] ^ (1u << (random() % 8));
      }
    } else if (kind < 9) {
      journal.resize(random() % journal.size());
    } else {
      for (uint32_t n = random() % 600; n > 0; --n)
        journal.push_back(static_cast<uint8_t>(random()));
    }
    const TkrJournalEngineClass cls = random() % 2 ? Tkr1xRollbackJournalEngine::StaticClassInfo()
                                                   : Tkr1xCommitJournalEngine::StaticClassInfo();
    const int32_t code = RecoverWith(journal, cls);
    const TFolderImage after = Folder();
    if (code != 0) {
      ++failed;
      ASSERT_EQ(after, WithJournal(journal)) << message_;
      continue;
    }
    ++applied;
    ASSERT_EQ(after.size(), 2u);
    ASSERT_EQ(after.at("notes.txt"), original_.at("notes.txt"));
    // Every block of the table is as it was or one of the journal's images.
    const std::vector<uint8_t>& table = after.at("t.dat");
    const std::vector<uint8_t>& old = original_.at("t.dat");
    ASSERT_LE(table.size(), old.size() + 7 * 4096);
    ASSERT_EQ(table.size() % 4096, 0u);
    for (size_t block = 0; block < table.size() / 4096; ++block) {
      auto bytes = table.begin() + block * 4096;
      bool known = (block + 1) * 4096 <= old.size() &&
                   std::equal(bytes, bytes + 4096, old.begin() + block * 4096);
      for (size_t at = krjhSize + krjbSize; !known && at + 4096 <= journal.size(); at += kEntry)
        known = std::equal(bytes, bytes + 4096, journal.begin() + at);
      ASSERT_TRUE(known) << "block " << block;
    }
  }
  EXPECT_GT(failed, 1000);
  // Most damage to a header is refused; what is applied is damage the format cannot tell
  // (a name's directory part) or that leaves the images' direction (the other image flag).
  EXPECT_GT(applied, 10);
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
