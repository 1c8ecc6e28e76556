// The folder's transaction counter file and journals, and the durability of commits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/server/krsdTransCounterLayout.h"
#include "engine/storage/krseJournalEngine.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/server/krsrServerTestFixtures.h"

namespace krtest {
namespace {

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

uint64_t CounterIn(const TServerTempFolder& dir) {
  const std::vector<uint8_t> bytes = ReadBytes(dir.File(krTransCounterFileName));
  EXPECT_EQ(bytes.size(), krtcSize);
  return bytes.size() == krtcSize ? rtl::GetU64(bytes.data() + krtcNumber) : 0;
}

class TransCounterTest : public ServerFolderFixture {
 protected:
  // A table file whose header carries a committed transaction number, and that number.
  uint64_t CreateTable(const std::string& name) {
    TkrServerFolder* folder = Folder();
    EXPECT_EQ(folder->TableCreate(false, name, "", 0, *NewDictionary(), krStorageFiles), 0);
    const std::vector<uint8_t> bytes = ReadBytes(dir.File(name + ".kr1"));
    return bytes.size() >= 16 ? rtl::GetU64(bytes.data() + 8) : 0;
  }
  uint64_t LastIssued() { return engine->FolderBufferManager()->LastTransactionNumber(); }
};

// Pins docs/formats/transaction-counter.md: eight bytes, the number little-endian at 0.
TEST_F(TransCounterTest, CounterFileHoldsEightLittleEndianBytes) {
  WriteBytes(dir.File("krTrans.cfg"), {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0x0E});
  Folder();
  // The engine continues above the stored number, and the file holds the next one.
  EXPECT_EQ(LastIssued(), 0x0EDCBA9876543211u);
  EXPECT_EQ(ReadBytes(dir.File("krTrans.cfg")),
            (std::vector<uint8_t>{0x11, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0x0E}));
}

TEST_F(TransCounterTest, NewFolderStartsAtOneAndCreatesTheFile) {
  ASSERT_FALSE(dir.Has("krTrans.cfg"));
  Folder();
  // Raised to 1, then the next number (2) is written: above every number issued.
  EXPECT_EQ(ReadBytes(dir.File("krTrans.cfg")), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(LastIssued(), 2u);
}

// A counter file that is not exactly 8 bytes is not trusted: the table headers are.
TEST_F(TransCounterTest, WrongSizeIsRebuiltFromTheTableHeaders) {
  for (const size_t size : {size_t{7}, size_t{9}}) {
    SCOPED_TRACE(size);
    const uint64_t header = CreateTable("T" + std::to_string(size));
    ASSERT_GT(header, 0u);
    RestartEngine();
    WriteBytes(dir.File("krTrans.cfg"), std::vector<uint8_t>(size, 0));
    Folder();
    EXPECT_EQ(dir.Size("krTrans.cfg"), krtcSize);
    // Rebuilt as the highest header number + 1, then the next number written.
    EXPECT_GE(CounterIn(dir), header + 2);
    EXPECT_EQ(CounterIn(dir), LastIssued());
    RestartEngine();
  }
}

// A table file written long after the counter file makes the engine read the headers.
TEST_F(TransCounterTest, TableNewerThanTheCounterIsScanned) {
  const uint64_t header = CreateTable("T");
  RestartEngine();
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale);
    WriteBytes(dir.File("krTrans.cfg"), {5, 0, 0, 0, 0, 0, 0, 0});
    const auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(dir.File("krTrans.cfg"),
                                     stale ? now - std::chrono::hours(3) : now);
    std::filesystem::last_write_time(dir.File("T.kr1"), now);
    Folder();
    // A fresh counter file is trusted as it is; a stale one gives way to the headers.
    EXPECT_EQ(LastIssued(), stale ? header + 2 : 6u);
    RestartEngine();
  }
}

// A number that cannot grow by the reserve (a damaged counter file or table header) would
// wrap, and the next commits would carry numbers below the ones the tables hold: the
// folder is refused as corrupt instead. The largest number allowed still opens.
TEST_F(TransCounterTest, CounterThatWouldWrapIsRefused) {
  const uint64_t max = TkrServerTransactionMgr::MaxCounter;
  struct TCase {
    uint64_t number;
    bool inHeader;  // else in the counter file
    bool opens;
  };
  for (const TCase c :
       {TCase{~uint64_t{0}, false, false}, TCase{~uint64_t{0} - 1024, false, false},
        TCase{max + 1, false, false}, TCase{max, false, true}, TCase{~uint64_t{0}, true, false},
        TCase{max, true, false}, TCase{max - 1, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.number << (c.inHeader ? " in the header" : ""));
    std::filesystem::remove(dir.File("T.kr1"));
    std::filesystem::remove(dir.File("krTrans.cfg"));
    CreateTable("T");
    RestartEngine();
    std::vector<uint8_t> bytes(8);
    rtl::PutU64(bytes.data(), c.number);
    if (c.inHeader) {
      std::vector<uint8_t> table = ReadBytes(dir.File("T.kr1"));
      std::copy(bytes.begin(), bytes.end(), table.begin() + 8);
      WriteBytes(dir.File("T.kr1"), table);
      bytes.resize(7);  // not trusted: the headers are read
    }
    WriteBytes(dir.File("krTrans.cfg"), bytes);
    int32_t code = 0;
    try {
      Folder();
    } catch (const EkrBaseException& e) {
      code = e.ErrorCode();
    }
    if (c.opens) {
      EXPECT_EQ(code, 0);
      EXPECT_GE(LastIssued(), c.inHeader ? c.number + 1 : c.number);
    } else {
      EXPECT_EQ(code, krErrCannotOpenFile);
      // The file is left as it was for whoever repairs it, also when it was not trusted
      // and the headers refused the folder.
      if (!c.inHeader) EXPECT_EQ(CounterIn(dir), c.number);
      EXPECT_EQ(ReadBytes(dir.File("krTrans.cfg")), bytes);
    }
    RestartEngine();
  }
  // The engine's own counter never wraps either.
  TkrBufferManager* manager = engine->FolderBufferManager();
  manager->RaiseTransactionNumber(~uint64_t{0});
  EXPECT_THROW(manager->NextTransactionNumber(), EkrServerException);
  EXPECT_EQ(manager->LastTransactionNumber(), ~uint64_t{0});
}

TEST_F(TransCounterTest, RegularCloseLeavesOneAboveTheLastNumberIssued) {
  CreateTable("T");
  const uint64_t last = LastIssued();
  engine->Free();
  engine = nullptr;
  EXPECT_EQ(CounterIn(dir), last + 1);
}

TEST_F(TransCounterTest, ReadOnlyFolderNeverWritesTheCounter) {
  engine->readOnly = true;
  Folder();
  RestartEngine();
  EXPECT_FALSE(dir.Has("krTrans.cfg"));
  WriteBytes(dir.File("krTrans.cfg"), {7, 0, 0, 0, 0, 0, 0, 0});
  engine->readOnly = true;
  TkrServerFolder* folder = Folder();
  EXPECT_TRUE(folder->ReadOnly);
  EXPECT_GE(LastIssued(), 7u);
  engine->Free();
  engine = nullptr;
  EXPECT_EQ(ReadBytes(dir.File("krTrans.cfg")), (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
}

// The counter file is held exclusively while the folder exists: a second engine cannot
// open the folder at all, and the first one goes on.
TEST_F(TransCounterTest, CounterFileBelongsToOneFolderObject) {
  TkrServerFolder* folder = Folder();
  TFolderTestEngine* second = rtl::Create<TFolderTestEngine>(nullptr);
  int32_t code = 0;
  try {
    TkrServerFolder::FindOrCreate(second, dir.Path());
  } catch (const EkrBaseException& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, krErrCannotAccessFile);
  second->Free();
  EXPECT_EQ(folder->TableCreate(false, "T", "", 0, *NewDictionary(), krStorageFiles), 0);
}

TEST_F(TransCounterTest, JournalsAreNamedByFolderAndNumber) {
  TkrServerFolder* folder = Folder();
  rtl::Owned<TkrBaseJournalEngine> journal = folder->TransactionMgr->CreateJournal(12345);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->FileName, dir.Path() + "12345.k$2");
  EXPECT_FALSE(TkrServerFolder::FindOrCreate(engine, "#memory")->TransactionMgr->CreateJournal(1));
  RestartEngine();
  engine->readOnly = true;
  EXPECT_FALSE(Folder()->TransactionMgr->CreateJournal(1));
}

// Commit, drop everything, open again: the data is there, and the counter file stayed
// above every number issued also before the regular close wrote it.
TEST_F(TransCounterTest, CommittedDataSurvivesAndTheCounterStaysAhead) {
  TkrServerFolder* folder = Folder();
  TkrServerRootTable* table = nullptr;
  ASSERT_EQ(folder->CreateRootTable("T", "", 0, *NewDictionary({"blb"}), krStorageFiles, table), 0);
  TkrAbstractSession* session = NewSession(engine, "writer");
  TkrServerTransaction* transaction = NewTransaction(*engine, session);
  const uint64_t number = transaction->TransactionNumber;
  TkrServerTransactionLevelTableLink* link = nullptr;
  ASSERT_EQ(
      TkrServerTransactionLevelTableLink::Acquire(transaction, table, true, true, nullptr, link),
      0);
  WriteTestStream(*table, transaction, "committed bytes");
  transaction->Commit();
  EXPECT_GT(CounterIn(dir), LastIssued());
  EXPECT_GT(CounterIn(dir), number);
  // The journal is gone once the files were synced.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            3);  // T.kr1, T.blb, krTrans.cfg
  session->Free();
  const uint64_t last = LastIssued();
  RestartEngine();
  EXPECT_EQ(CounterIn(dir), last + 1);
  folder = Folder();
  EXPECT_GT(LastIssued(), last);
  auto* reopened = rtl::Create<TkrServerRootTable>(folder, "T", 0, 2, krStorageFiles);
  ASSERT_EQ(reopened->OpenFiles(nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(ReadTestStream(*reopened, nullptr), "committed bytes");
  EXPECT_EQ(reopened->GetHeaderTransactionNumber(nullptr), number);
  reopened->Free();
}

}  // namespace
}  // namespace krtest
