// The index rebuild and the record recovery tasks, driven as a client drives them: the
// database's public operation, then the task's GetStatus and Cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "engine/server/krsrServerTaskRebuildIndex.h"
#include "engine/server/krsrServerTaskRecover.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "tests/engine/server/krsrCursorTestFixture.h"
#include "tests/platform/os/PowerLossFiles.h"

namespace {

using namespace kr;
using namespace krtest;

// Records of the big fixture; BLOBs on every hundredth.
constexpr int32_t kBigTable = 100000;
constexpr int32_t kBlobEvery = 100;
// The recovery stores each record in a transaction level of its own: under the sanitizer
// build 100,000 records take it past half a minute, so its large table is smaller.
constexpr int32_t kRecoverTable = 60000;
// Records of a table whose "ByLabel" keys are committed in several steps with a 3 MB cache.
constexpr int32_t kLabelTable = 12000;
constexpr int32_t kLabel = 4;

std::string NameOf(int32_t id) {
  char text[16];
  std::snprintf(text, sizeof(text), "Rec%06d", id);
  return text;
}
std::string BlobText(int32_t id) {
  return std::string(static_cast<size_t>(50 + id % 300), static_cast<char>('A' + id % 26));
}

// A table file whose block reads fail, for the blocks of the files named here.
struct TUnreadable {
  std::mutex lock;
  std::string fileEnd;  // the end of the file's name
  std::set<uint64_t> blocks;
};
TUnreadable gUnreadable;

class TUnreadableBlockFile : public TkrDualWin32File {
  RTL_CLASS_META(TUnreadableBlockFile, TkrDualWin32File, TkrFileClassInfo)
 public:
  void ReadBlockData(uint32_t size, void* buffer, uint64_t position) override {
    {
      std::lock_guard<std::mutex> guard(gUnreadable.lock);
      if (!gUnreadable.fileEnd.empty() && FileName.ends_with(gUnreadable.fileEnd) &&
          gUnreadable.blocks.count(position >> BlockShift()))
        throw EkrBaseFileException(krErrCorruptBlock, "unreadable");
    }
    TkrDualWin32File::ReadBlockData(size, buffer, position);
  }
};

class TaskRecoverTest : public CursorTest {
 protected:
  void TearDown() override { FreeTasks(); }
  // A recovery holds its tables until its task goes.
  void FreeTasks() {
    for (TkrAbstractTaskInfo* task : tasks_) task->Free();
    tasks_.clear();
  }

  // "Orders" records 1 .. count in one transaction, named by NameOf, every blobEvery-th with
  // its BLOB. withLabel adds the field "Label" (NameOf with "L" before it, in 200 bytes) and
  // its unique index "ByLabel", whose wide keys fill index blocks fast.
  void Fill(const std::string& table, int32_t count, int32_t blobEvery = kBlobEvery,
            bool withLabel = false) {
    rtl::Owned<TkrServerDataDict> dictionary = OrdersDictionary();
    if (withLabel) {
      dictionary->FieldsDescriptor()->AddField("Label", "", krtShortString, 200, 0, false);
      static_cast<TkrCompKeyDescriptor*>(
          dictionary->EnsureIndicesDescriptor()->AddIndex("ByLabel", 0, 0, "")->KeyDescriptor())
          ->AddKeyField(kLabel);
    }
    CreateTable(table, dictionary.get());
    TkrServerTableCursor* cursor = Open(table);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(db->TransactionStart(false, false), 0);
    for (int32_t id = 1; id <= count; ++id) {
      std::vector<uint8_t> record = Order(cursor, id, NameOf(id));
      if (withLabel) {
        const std::string label = "L" + NameOf(id);
        uint8_t text[201] = {static_cast<uint8_t>(label.size())};
        std::memcpy(text + 1, label.data(), label.size());
        Fields(cursor).SetFieldData(kLabel, record.data(), text);
      }
      if (blobEvery > 0 && id % blobEvery == 0)
        SetBlob(cursor, record.data(), NewBlob(cursor, BlobText(id)));
      ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0) << LastErrorText();
    }
    ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();
    cursor->Free();
  }

  TkrAbstractTaskInfo* Track(TkrAbstractTaskInfo* task) {
    if (task) tasks_.push_back(task);
    return task;
  }
  // Polls the task until it finished (bounded), and answers its last status.
  static TkrTaskStatus WaitFinished(TkrAbstractTaskInfo* task) {
    TkrTaskStatus status;
    bool finished = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(task->GetStatus(finished, status), 0);
      if (finished) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "task did not finish";
    return status;
  }
  // Polls until done answers true for the status (bounded); false when the task finished
  // first.
  template <class F>
  static bool WaitFor(TkrAbstractTaskInfo* task, F done) {
    TkrTaskStatus status;
    bool finished = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(task->GetStatus(finished, status), 0);
      if (done(status)) return true;
      if (finished) return false;
      std::this_thread::yield();
    }
    return false;
  }

  TkrAbstractTaskInfo* Rebuild(const std::string& table, const std::string& index,
                               int32_t number = -1, int32_t expected = 0) {
    TkrAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(db->TableRebuildIndex(table, "", index, number, task), expected) << LastErrorText();
    if (expected != 0) {
      EXPECT_EQ(task, nullptr);
    }
    return Track(task);
  }
  TkrAbstractTaskInfo* Recover(const std::string& table, int32_t expected = 0) {
    TkrAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(db->TableRecover(table, "", task), expected) << LastErrorText();
    if (expected != 0) {
      EXPECT_EQ(task, nullptr);
    }
    return Track(task);
  }

  // Every ID the table holds, in record order, sorted.
  std::vector<int32_t> StoredIds(const std::string& table) {
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(db->TableOpen(cursor, table, "", 0, 1, 0, false), 0) << LastErrorText();
    if (!cursor) return {};
    std::vector<int32_t> ids = Ids(cursor);
    cursor->Free();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The first field (a 32-bit number) of every record, in the cursor's order from its start.
  static std::vector<int32_t> FirstFields(TkrAbstractCursor* cursor) {
    std::vector<int32_t> values;
    std::vector<uint8_t> record = NewRecord(cursor);
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(0, record.data()) == 0) {
      int32_t value = 0;
      bool isNull = false;
      Fields(cursor).GetFieldData(0, record.data(), isNull, &value);
      values.push_back(value);
    }
    return values;
  }
  // The first field of every record of the table, sorted.
  std::vector<int32_t> LineIds(const std::string& table) {
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(db->TableOpen(cursor, table, "", 0, 1, 0, false), 0) << LastErrorText();
    if (!cursor) return {};
    std::vector<int32_t> ids = FirstFields(cursor);
    cursor->Free();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The IDs walked through the index (8965 and the like as {-code}).
  std::vector<int32_t> IndexIds(const std::string& table, const std::string& index = "ByID") {
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(db->TableOpen(cursor, table, "", 0, 1, 0, false), 0) << LastErrorText();
    if (!cursor) return {};
    std::vector<int32_t> ids;
    if (const int32_t rc = cursor->SwitchToIndex(index, -1, false))
      ids = {-rc};
    else
      ids = Ids(cursor);
    cursor->Free();
    return ids;
  }
  // id -> BLOB content of the table's records that have one.
  std::map<int32_t, std::string> Blobs(const std::string& table) {
    std::map<int32_t, std::string> blobs;
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(db->TableOpen(cursor, table, "", 0, 1, 0, false), 0);
    if (!cursor) return blobs;
    EXPECT_EQ(cursor->SetToBegin(), 0);
    std::vector<uint8_t> record = NewRecord(cursor);
    while (cursor->RecordGetNext(0, record.data()) == 0)
      if (const int64_t blob = BlobOf(cursor, record.data()))
        blobs[AsOrder(cursor, record.data()).id] = ReadBlob(cursor, blob);
    cursor->Free();
    return blobs;
  }
  static std::vector<int32_t> Range(int32_t from, int32_t to) {
    std::vector<int32_t> ids;
    for (int32_t id = from; id <= to; ++id) ids.push_back(id);
    return ids;
  }

  // Stops the engine, lets patch change the bytes of the table's main file, and starts it
  // again with a new session and database.
  template <class F>
  void PatchStopped(const std::string& table, F patch) {
    FreeTasks();
    db->Free();
    session->Free();
    s.engine->SetActive(false);
    const std::string file = data.Path() + table + ".kr1";
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(bytes.empty()) << file;
    patch(bytes);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    s.engine->SetActive(true);
    session = s.OpenSession();
    db = OpenDatabase(session);
  }
  // Where the field lies in the table's records.
  size_t FieldOffset(const std::string& table, int32_t fieldNo) {
    TkrServerTableCursor* cursor = Open(table);
    EXPECT_NE(cursor, nullptr);
    if (!cursor) return 0;
    const size_t offset = static_cast<size_t>(Fields(cursor).Field(fieldNo)->fdOffset());
    cursor->Free();
    return offset;
  }
  // The stored record of the ID, found by its name (a length byte, then the text), gets
  // patch (record start, bytes) applied, in the file.
  template <class F>
  void DamageRecord(const std::string& table, int32_t id, F patch) {
    const size_t nameOffset = FieldOffset(table, kOrderName);
    PatchStopped(table, [&](std::string& bytes) {
      const std::string name = NameOf(id);
      const size_t at = bytes.find(std::string(1, static_cast<char>(name.size())) + name);
      ASSERT_NE(at, std::string::npos);
      patch(at - nameOffset, bytes);
    });
  }
  // The label of the record of the ID becomes the text (of a label's length).
  void DamageLabel(const std::string& table, int32_t id, const std::string& label) {
    const size_t labelOffset = FieldOffset(table, kLabel);
    DamageRecord(table, id, [&](size_t start, std::string& bytes) {
      ASSERT_EQ(static_cast<size_t>(static_cast<uint8_t>(bytes[start + labelOffset])),
                label.size());
      bytes.replace(start + labelOffset + 1, label.size(), label);
    });
  }
  // The owner IDs of the table's record blocks and of its "ByID" index blocks, and the
  // owner's place in a block.
  struct TOwners {
    int32_t records = 0;
    int32_t index = 0;
    uint32_t ownerOffset = 0;
    uint32_t blockSize = 0;
  };
  static int32_t IndexNumber(TkrServerTableCursor* cursor, const std::string& index) {
    return cursor->Table()->Descriptor->IndicesDescriptor()->IndexNumberByName(index);
  }
  TOwners OwnersOf(const std::string& table) {
    TOwners owners;
    TkrServerTableCursor* cursor = Open(table);
    EXPECT_NE(cursor, nullptr);
    owners.records = static_cast<int32_t>(cursor->Table()->RecordEngine->DataBlockOwnerID());
    owners.index =
        cursor->Table()->IndicesEngine->IndexEngine(IndexNumber(cursor, "ByID"))->BlockOwnerID;
    owners.ownerOffset = cursor->RootTable()->MainFile->UsableBytes;
    owners.blockSize = cursor->RootTable()->MainFile->BlockSize();
    cursor->Free();
    return owners;
  }
  static int32_t OwnerAt(const std::string& bytes, const TOwners& owners, size_t block) {
    int32_t owner = 0;
    std::memcpy(&owner, &bytes[block * owners.blockSize + owners.ownerOffset], sizeof(owner));
    return owner;
  }

  std::vector<TkrAbstractTaskInfo*> tasks_;
};

// ---- Index rebuild -----------------------------------------------------------------------

// The index is built again from every record of a large table, in several committed steps
// when the cache is small; the extenders hear of it first, and the status counts it all.
TEST_F(TaskRecoverTest, RebuildIndexRunsToItsEndOverALargeTable) {
  Fill("Big", kBigTable);
  // 1 MB a level: the keys are committed in steps.
  s.engine->BufferManager()->SetMaxRAM(3);
  TRecordingExtender* extender = rtl::Create<TRecordingExtender>(db);
  TkrAbstractTaskInfo* task = Rebuild("Big", "ByID");
  ASSERT_NE(task, nullptr);
  const TkrTaskStatus status = WaitFinished(task);
  EXPECT_EQ(status.ErrorCode, 0);
  EXPECT_EQ(status.Total, static_cast<uint32_t>(kBigTable));
  EXPECT_EQ(status.Read, static_cast<uint32_t>(kBigTable));
  EXPECT_EQ(status.Written, static_cast<uint32_t>(kBigTable));
  EXPECT_EQ(status.PercentDone, 100);
  EXPECT_EQ(extender->calls, std::vector<std::string>{"18 before Big"});
  EXPECT_EQ(IndexIds("Big"), Range(1, kBigTable));
  EXPECT_EQ(Blobs("Big").size(), static_cast<size_t>(kBigTable / kBlobEvery));
  // By number too, and the stream of unfinished rebuilds is gone.
  TkrServerTableCursor* big = Open("Big");
  const int32_t number = IndexNumber(big, "ByID");
  big->Free();
  const TkrTaskStatus again = WaitFinished(Rebuild("Big", "", number));
  EXPECT_EQ(again.ErrorCode, 0);
  TkrServerTableCursor* cursor = Open("Big");
  rtl::TStringList streams;
  ASSERT_EQ(cursor->StreamGetNames(streams), 0);
  EXPECT_LT(streams.IndexOf(krIndexRebuildStream), 0);
  cursor->Free();
}

// A rebuild cancelled after it committed a step leaves an index that is refused (its rebuild
// did not finish) rather than one that silently misses keys; the records are untouched and a
// new rebuild makes the index whole again.
TEST_F(TaskRecoverTest, CancelledRebuildNeverLeavesAHalfIndexInUse) {
  Fill("Labels", kLabelTable, 0, true);
  s.engine->BufferManager()->SetMaxRAM(3);
  TkrAbstractTaskInfo* task = Rebuild("Labels", "ByLabel");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(WaitFor(task, [](const TkrTaskStatus& st) { return st.Written > 0; }))
      << "no step was committed";
  ASSERT_EQ(task->Cancel(), 0);
  const TkrTaskStatus status = WaitFinished(task);
  EXPECT_EQ(status.ErrorCode, krErrTaskAborted);
  EXPECT_GT(status.Written, 0u);
  EXPECT_LT(status.Written, static_cast<uint32_t>(kLabelTable));
  EXPECT_EQ(StoredIds("Labels"), Range(1, kLabelTable));
  EXPECT_EQ(IndexIds("Labels", "ByLabel"), std::vector<int32_t>{-krErrCorruptIndex});
  EXPECT_EQ(IndexIds("Labels"), Range(1, kLabelTable)) << "another index of the table";
  // The stream's bytes. Pins docs/formats/index-rebuild-stream.md.
  {
    TkrServerTableCursor* cursor = Open("Labels");
    rtl::TMemoryStream stream;
    ASSERT_EQ(cursor->StreamRead(krIndexRebuildStream, stream), 0);
    EXPECT_EQ(
        std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size())),
        "|ByLabel\n");
    cursor->Free();
  }

  EXPECT_EQ(WaitFinished(Rebuild("Labels", "ByLabel")).ErrorCode, 0);
  EXPECT_EQ(IndexIds("Labels", "ByLabel"), Range(1, kLabelTable));
}

// A record damaged on disk so that two hold one key: the unique index cannot be rebuilt
// (9729). Without a committed step the index stays as it was; after committed steps it is
// refused until the records are put right and the rebuild runs again.
TEST_F(TaskRecoverTest, RebuildOfUniqueIndexOverDuplicatesFails) {
  struct TCase {
    int32_t records;
    uint32_t cacheMB;
    bool indexKept;
  };
  for (const TCase& k : {TCase{300, 16, true}, TCase{kLabelTable, 3, false}}) {
    SCOPED_TRACE(k.records);
    const std::string table = "Dup" + std::to_string(k.records);
    Fill(table, k.records, 0, true);
    const int32_t damaged = k.records - 3;
    DamageLabel(table, damaged, "L" + NameOf(damaged - 1));
    s.engine->BufferManager()->SetMaxRAM(k.cacheMB);
    const TkrTaskStatus status = WaitFinished(Rebuild(table, "bylabel"));
    EXPECT_EQ(status.ErrorCode, krErrKeyViolation);
    EXPECT_EQ(status.Read, static_cast<uint32_t>(damaged));
    EXPECT_EQ(StoredIds(table), Range(1, k.records));
    if (k.indexKept) {
      EXPECT_EQ(status.Written, 0u);
      EXPECT_EQ(IndexIds(table, "ByLabel"), Range(1, k.records)) << "the index as it was";
    } else {
      EXPECT_GT(status.Written, 0u);
      EXPECT_EQ(IndexIds(table, "ByLabel"), std::vector<int32_t>{-krErrCorruptIndex});
      DamageLabel(table, damaged, "L" + NameOf(damaged));
      EXPECT_EQ(IndexIds(table, "ByLabel"), std::vector<int32_t>{-krErrCorruptIndex});
      EXPECT_EQ(WaitFinished(Rebuild(table, "ByLabel")).ErrorCode, 0);
      EXPECT_EQ(IndexIds(table, "ByLabel"), Range(1, k.records));
    }
  }
}

// Dropping an index whose rebuild did not finish and adding it again gives a whole index.
TEST_F(TaskRecoverTest, IndexAddedAgainAfterUnfinishedRebuildIsUsable) {
  Fill("Labels", kLabelTable, 0, true);
  s.engine->BufferManager()->SetMaxRAM(3);
  TkrAbstractTaskInfo* task = Rebuild("Labels", "ByLabel");
  ASSERT_TRUE(WaitFor(task, [](const TkrTaskStatus& st) { return st.Written > 0; }));
  ASSERT_EQ(task->Cancel(), 0);
  EXPECT_EQ(WaitFinished(task).ErrorCode, krErrTaskAborted);
  ASSERT_EQ(db->TableDropIndex("Labels", "", "ByLabel", -1), 0) << LastErrorText();
  TkrIndexDescriptor* descriptor = nullptr;
  {
    TkrServerTableCursor* cursor = Open("Labels");
    rtl::Owned<TkrServerDataDict> dictionary = OrdersDictionary();
    dictionary->FieldsDescriptor()->AddField("Label", "", krtShortString, 200, 0, false);
    descriptor = dictionary->EnsureIndicesDescriptor()->AddIndex("ByLabel", 0, 0, "");
    static_cast<TkrCompKeyDescriptor*>(descriptor->KeyDescriptor())->AddKeyField(kLabel);
    cursor->Free();
    ASSERT_EQ(db->TableAddIndex("Labels", "", descriptor, false), 0) << LastErrorText();
  }
  EXPECT_EQ(IndexIds("Labels", "ByLabel"), Range(1, kLabelTable));
}

// The checks of the request: nothing is started.
TEST_F(TaskRecoverTest, RebuildRequestsThatCannotStart) {
  Fill("T", 20);
  Rebuild("T", "NoSuchIndex", -1, krErrIndexDoesNotExist);
  Rebuild("T", "", 5, krErrIndexDoesNotExist);
  Rebuild("T", "", -1, krErrIndexDoesNotExist);
  Rebuild("T", "i*", -1, krErrInvalidIndexName);
  Rebuild("Missing", "ByID", -1, 10024);
  // An open table cannot be had exclusively.
  TkrServerTableCursor* open = Open("T");
  TkrAbstractTaskInfo* task = nullptr;
  EXPECT_NE(db->TableRebuildIndex("T", "", "ByID", -1, task), 0);
  EXPECT_EQ(task, nullptr);
  open->Free();
  TkrAbstractDatabase* readOnly = nullptr;
  ASSERT_EQ(session->DatabaseOpen(readOnly, "Path", data.Path(), nullptr, 0, 1, 0), 0);
  EXPECT_EQ(readOnly->TableRebuildIndex("T", "", "ByID", -1, task), krErrReadOnlyDatabase);
  readOnly->Free();
  EXPECT_EQ(IndexIds("T"), Range(1, 20));
}

// ---- Recovery ------------------------------------------------------------------------------

// Every record with its BLOB lands in the recovered table, which replaces the table of that
// name (as the failed table does); every block of the file is scanned and readable.
TEST_F(TaskRecoverTest, RecoverRunsToItsEndOverALargeTable) {
  Fill("Big", kRecoverTable);
  Fill("Big_Recovered", 3);
  Fill("Big_Failed", 2);
  TRecordingExtender* extender = rtl::Create<TRecordingExtender>(db);
  TkrAbstractTaskInfo* task = Recover("Big");
  ASSERT_NE(task, nullptr);
  const TkrTaskStatus status = WaitFinished(task);
  EXPECT_EQ(status.ErrorCode, 0) << LastErrorText();
  EXPECT_GT(status.Total, 0u);
  EXPECT_EQ(status.Read, status.Total);
  EXPECT_EQ(status.Written, status.Total);
  EXPECT_EQ(status.PercentDone, 100);
  EXPECT_EQ(extender->calls, std::vector<std::string>{"23 before Big"});
  FreeTasks();

  EXPECT_EQ(StoredIds("Big_Recovered"), Range(1, kRecoverTable));
  EXPECT_EQ(IndexIds("Big_Recovered"), Range(1, kRecoverTable));
  EXPECT_EQ(StoredIds("Big_Failed"), std::vector<int32_t>{});
  const std::map<int32_t, std::string> blobs = Blobs("Big_Recovered");
  ASSERT_EQ(blobs.size(), static_cast<size_t>(kRecoverTable / kBlobEvery));
  for (const auto& [id, text] : blobs) ASSERT_EQ(text, BlobText(id)) << id;
  EXPECT_EQ(StoredIds("Big"), Range(1, kRecoverTable));
}

// Blocks overwritten on disk: a record block (its records are lost), an index block (the
// recovery never reads it) and the IDs of two records made those of a third (they cannot be
// stored under the unique index and land in the failed table, whose indexes take equal keys).
// Every record of an undamaged block is recovered with its BLOB.
TEST_F(TaskRecoverTest, RecoverSalvagesEveryRecordOfTheUndamagedBlocks) {
  constexpr int32_t kRecords = 3000;
  constexpr int32_t kTaken = 2499;  // the ID the damaged records take
  const std::set<int32_t> duplicates = {2500, 2510};
  Fill("Dmg", kRecords, 10);
  const TOwners owners = OwnersOf("Dmg");
  const size_t idOffset = FieldOffset("Dmg", kOrderId);
  DamageRecord("Dmg", 2510, [&](size_t start, std::string& bytes) {
    std::memcpy(&bytes[start + idOffset], &kTaken, sizeof(kTaken));
  });
  std::set<int32_t> lost;
  DamageRecord("Dmg", 2500, [&](size_t start, std::string& bytes) {
    std::memcpy(&bytes[start + idOffset], &kTaken, sizeof(kTaken));
    // The third record block and the second index block, whole.
    std::vector<size_t> records, index;
    for (size_t b = 1; (b + 1) * owners.blockSize <= bytes.size(); ++b) {
      const int32_t owner = OwnerAt(bytes, owners, b);
      if (owner == owners.records) records.push_back(b);
      if (owner == owners.index) index.push_back(b);
    }
    ASSERT_GT(records.size(), 3u);
    ASSERT_GT(index.size(), 1u);
    const size_t garbled = records[2];
    for (int32_t id = 1; id <= kRecords; ++id) {
      const std::string name = NameOf(id);
      const size_t at = bytes.find(std::string(1, static_cast<char>(name.size())) + name);
      if (at / owners.blockSize == garbled) lost.insert(id);
    }
    ASSERT_FALSE(lost.empty());
    for (const int32_t id : duplicates) ASSERT_EQ(lost.count(id), 0u);
    for (const size_t b : {garbled, index[1]})
      std::fill_n(&bytes[b * owners.blockSize], owners.blockSize, '\xA5');
  });
  const TkrTaskStatus status = WaitFinished(Recover("Dmg"));
  EXPECT_EQ(status.ErrorCode, 0) << LastErrorText();
  EXPECT_EQ(status.Read, status.Total);
  EXPECT_EQ(status.Written, status.Total);
  FreeTasks();

  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= kRecords; ++id)
    if (!lost.count(id) && !duplicates.count(id)) expected.push_back(id);
  EXPECT_EQ(StoredIds("Dmg_Recovered"), expected);
  EXPECT_EQ(StoredIds("Dmg_Failed"), (std::vector<int32_t>{kTaken, kTaken}));
  EXPECT_EQ(IndexIds("Dmg_Failed"), (std::vector<int32_t>{kTaken, kTaken}));
  std::map<int32_t, std::string> blobs = Blobs("Dmg_Recovered");
  size_t withBlob = 0;
  for (const int32_t id : expected)
    if (id % 10 == 0) {
      ++withBlob;
      EXPECT_EQ(blobs[id], BlobText(id)) << id;
    }
  EXPECT_EQ(blobs.size(), withBlob);
  // The failed records keep their BLOBs.
  TkrAbstractCursor* failed = nullptr;
  ASSERT_EQ(db->TableOpen(failed, "Dmg_Failed", "", 0, 1, 0, false), 0);
  std::set<std::string> failedBlobs;
  std::vector<uint8_t> record = NewRecord(failed);
  while (failed->RecordGetNext(0, record.data()) == 0)
    failedBlobs.insert(ReadBlob(failed, BlobOf(failed, record.data())));
  failed->Free();
  EXPECT_EQ(failedBlobs, (std::set<std::string>{BlobText(2500), BlobText(2510)}));
}

// A recovery cancelled midway stops with 13062 and keeps what it salvaged so far; the source
// stays as it was.
TEST_F(TaskRecoverTest, CancelledRecoveryThreadKeepsTheSourceAndWhatItSalvaged) {
  constexpr int32_t kRecords = 20000;
  Fill("Big", kRecords, 0);
  TkrAbstractTaskInfo* task = Recover("Big");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(WaitFor(task, [](const TkrTaskStatus& st) { return st.Read > 2; }));
  ASSERT_EQ(task->Cancel(), 0);
  const TkrTaskStatus status = WaitFinished(task);
  EXPECT_EQ(status.ErrorCode, krErrTaskAborted);
  EXPECT_GT(status.Read, 0u);
  EXPECT_LT(status.Read, status.Total);
  FreeTasks();
  EXPECT_EQ(StoredIds("Big"), Range(1, kRecords));
  const std::vector<int32_t> salvaged = StoredIds("Big_Recovered");
  EXPECT_LT(salvaged.size(), static_cast<size_t>(kRecords));
  for (const int32_t id : salvaged) ASSERT_TRUE(id >= 1 && id <= kRecords) << id;
}

// The checks of the request: nothing is started and no table is left behind.
TEST_F(TaskRecoverTest, RecoverRequestsThatCannotStart) {
  Fill("T", 20);
  // A nested path is no table name here.
  Recover("T:Lines", krErrInvalidTableName);
  Recover("Missing", 10024);
  TkrServerTableCursor* open = Open("T");
  TkrAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(db->TableRecover("T", "", task), 10253);
  EXPECT_EQ(task, nullptr);
  open->Free();
  // A recovered table in use cannot be replaced.
  Fill("T_Recovered", 1);
  open = Open("T_Recovered");
  EXPECT_NE(db->TableRecover("T", "", task), 0);
  EXPECT_EQ(task, nullptr);
  open->Free();
  bool exists = true;
  ASSERT_EQ(db->TableExists("T_Failed", "", exists, false), 0);
  EXPECT_FALSE(exists);
  EXPECT_EQ(StoredIds("T_Recovered"), std::vector<int32_t>{1});
  TkrAbstractDatabase* readOnly = nullptr;
  ASSERT_EQ(session->DatabaseOpen(readOnly, "Path", data.Path(), nullptr, 0, 1, 0), 0);
  EXPECT_EQ(readOnly->TableRecover("T", "", task), krErrReadOnlyDatabase);
  readOnly->Free();
}

// The records of a nested table go to the nested table of the recovered table; the source's
// auto-increment value and its named streams (but its rebuild stream) come along.
TEST_F(TaskRecoverTest, RecoverCarriesNestedTablesStreamsAndTheAutoIncrement) {
  // Compressed records of variable length in the root table.
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, true);
  fields->AddField("Name", "", krtShortString, 20, 0, false);
  fields->AddField("Data", "", krtBlob, 0, 0, false);
  fields->AddField("Counter", "", krtAutoInc, 0, 0, false);
  auto* records = static_cast<TkrHeapRecordDescriptor*>(
      dictionary->AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()));
  records->SetRecordEngineName("Variable");
  records->AddRecordCompression();
  dictionary->AddBlobDescriptor();
  dictionary->AddAutoIncDescriptor();
  static_cast<TkrCompKeyDescriptor*>(
      dictionary->EnsureIndicesDescriptor()->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(kOrderId);
  TkrNestedTableDescriptor* nested = dictionary->TablesDescriptor()->AddTable("Lines");
  nested->FieldsDescriptor()->AddField("Line", "", krtInt32, 0, 0, false);
  nested->AddRecordDescriptor();
  CreateTable("Nest", dictionary.get());
  TkrServerTableCursor* root = Open("Nest");
  for (int32_t id = 1; id <= 30; ++id) {
    std::vector<uint8_t> record = Order(root, id, NameOf(id));
    if (id % 3 == 0) SetBlob(root, record.data(), NewBlob(root, BlobText(id)));
    ASSERT_EQ(root->RecordInsert(0, record.data()), 0) << LastErrorText();
  }
  const uint32_t autoInc = root->InternalAutoIncGet();
  rtl::TMemoryStream note;
  note.WriteBuffer("note", 4);
  note.SetPosition(0);
  ASSERT_EQ(root->StreamWrite("NOTE", note), 0);
  root->Free();
  TkrServerTableCursor* lines = Open("Nest:Lines");
  ASSERT_NE(lines, nullptr);
  for (int32_t line = 1; line <= 200; ++line) {
    std::vector<uint8_t> record = NewRecord(lines);
    Fields(lines).SetFieldData(0, record.data(), &line);
    ASSERT_EQ(lines->RecordInsert(0, record.data()), 0) << LastErrorText();
  }
  lines->Free();

  EXPECT_EQ(WaitFinished(Recover("Nest")).ErrorCode, 0) << LastErrorText();
  FreeTasks();
  EXPECT_EQ(StoredIds("Nest_Recovered"), Range(1, 30));
  const std::map<int32_t, std::string> blobs = Blobs("Nest_Recovered");
  ASSERT_EQ(blobs.size(), 10u);
  for (const auto& [id, text] : blobs) EXPECT_EQ(text, BlobText(id)) << id;
  EXPECT_EQ(LineIds("Nest_Recovered:Lines"), Range(1, 200));
  EXPECT_EQ(LineIds("Nest_Failed:Lines"), std::vector<int32_t>{});
  EXPECT_EQ(LineIds("Nest:Lines"), Range(1, 200));
  uint32_t value = 0;
  ASSERT_EQ(db->TableGetAutoIncValue("Nest_Recovered", "", value), 0);
  EXPECT_EQ(value, autoInc);
  ASSERT_EQ(db->TableGetAutoIncValue("Nest_Failed", "", value), 0);
  EXPECT_EQ(value, autoInc);
  TkrServerTableCursor* recovered = Open("Nest_Recovered");
  rtl::TMemoryStream copied;
  ASSERT_EQ(recovered->StreamRead("NOTE", copied), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(copied.Memory()), 4), "note");
  recovered->Free();
}

// Blocks whose reads fail are scanned but not readable; their records are missing, every
// other record is recovered, and the recovery ends well.
TEST_F(TaskRecoverTest, RecoverSkipsUnreadableBlocks) {
  constexpr int32_t kRecords = 2000;
  Fill("Unr", kRecords, 0);
  const TOwners owners = OwnersOf("Unr");
  std::set<int32_t> lost;
  std::set<uint64_t> blocks;
  PatchStopped("Unr", [&](std::string& bytes) {
    std::vector<size_t> records;
    for (size_t b = 1; (b + 1) * owners.blockSize <= bytes.size(); ++b)
      if (OwnerAt(bytes, owners, b) == owners.records) records.push_back(b);
    ASSERT_GT(records.size(), 4u);
    blocks = {records[1], records[3]};
    for (int32_t id = 1; id <= kRecords; ++id) {
      const std::string name = NameOf(id);
      const size_t at = bytes.find(std::string(1, static_cast<char>(name.size())) + name);
      if (blocks.count(at / owners.blockSize)) lost.insert(id);
    }
  });
  ASSERT_FALSE(lost.empty());
  TkrFileClass previous =
      TkrBaseFile::TableFileInfoClass.exchange(TUnreadableBlockFile::StaticClassInfo());
  {
    std::lock_guard<std::mutex> guard(gUnreadable.lock);
    gUnreadable.fileEnd = "Unr.kr1";
    gUnreadable.blocks = blocks;
  }
  const TkrTaskStatus status = WaitFinished(Recover("Unr"));
  FreeTasks();
  {
    std::lock_guard<std::mutex> guard(gUnreadable.lock);
    gUnreadable.fileEnd.clear();
  }
  TkrBaseFile::TableFileInfoClass.store(previous);
  EXPECT_EQ(status.ErrorCode, 0) << LastErrorText();
  EXPECT_EQ(status.Read, status.Total);
  EXPECT_EQ(status.Written, status.Total - 2);
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= kRecords; ++id)
    if (!lost.count(id)) expected.push_back(id);
  EXPECT_EQ(StoredIds("Unr_Recovered"), expected);
  EXPECT_EQ(StoredIds("Unr"), Range(1, kRecords));
}

// The recovered table of a recovery that reported success is on the disk: of a power loss
// right after the task, what was synced alone holds every record (a small cache writes the
// new tables' blocks before their commit).
TEST_F(TaskRecoverTest, RecoveredRecordsSurviveAPowerLossAfterTheTask) {
  constexpr int32_t kRecords = 10000;
  Fill("T", kRecords, 10);
  s.engine->BufferManager()->SetMaxRAM(3);
  ostest::TFolderImage image;
  {
    ostest::TPowerLossFiles disk(data.Path());
    EXPECT_EQ(WaitFinished(Recover("T")).ErrorCode, 0);
    FreeTasks();
    image = disk.AfterPowerLoss(0);
  }
  TTempFolder after;
  ostest::TPowerLossFiles::WriteFolder(after.Path(), image);
  TkrAbstractDatabase* mine = std::exchange(db, nullptr);
  ASSERT_EQ(session->DatabaseOpen(db, "Path", after.Path(), nullptr, 2, 1, 0), 0);
  EXPECT_EQ(StoredIds("T_Recovered"), Range(1, kRecords));
  EXPECT_EQ(IndexIds("T_Recovered"), Range(1, kRecords));
  db->Free();
  db = mine;
}

// A session that closes with its tasks alive frees them before its databases: the tables
// of a recovery are released, a running rebuild stops first.
TEST_F(TaskRecoverTest, ClosingTheSessionWaitsForItsTaskThreads) {
  Fill("T", 50, 10);
  Fill("Labels", kLabelTable, 0, true);
  EXPECT_EQ(WaitFinished(Recover("T")).ErrorCode, 0);
  TkrAbstractTaskInfo* running = Rebuild("Labels", "ByLabel");
  ASSERT_NE(running, nullptr);
  tasks_.clear();
  session->Free();
  session = s.OpenSession();
  db = OpenDatabase(session);
  EXPECT_EQ(StoredIds("T_Recovered"), Range(1, 50));
  const std::vector<int32_t> labels = IndexIds("Labels", "ByLabel");
  EXPECT_TRUE(labels == Range(1, kLabelTable) ||
              labels == std::vector<int32_t>{-krErrCorruptIndex});
}

// A client may free a task the moment it reports finished: its thread touches nothing of
// the task after that (under the sanitizer a late touch is a use after free; the window is
// short, so a round catches it now and then, not every time).
TEST_F(TaskRecoverTest, TasksFreedTheMomentTheyFinishOutliveNoThread) {
  Fill("T", 20, 10);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    TkrAbstractTaskInfo* task = nullptr;
    if (round % 2 == 0)
      ASSERT_EQ(db->TableRebuildIndex("T", "", "ByID", -1, task), 0) << LastErrorText();
    else
      ASSERT_EQ(db->TableRecover("T", "", task), 0) << LastErrorText();
    bool finished = false;
    TkrTaskStatus status;
    while (!finished) ASSERT_EQ(task->GetStatus(finished, status), 0);
    EXPECT_EQ(status.ErrorCode, 0);
    task->Free();
  }
}

// The rebuild run on a cursor its caller owns, on the caller's thread: the index is built
// again in the caller's database, the cursor stays the caller's.
TEST_F(TaskRecoverTest, RebuildOnTheCallersCursor) {
  Fill("T", 500, 50);
  TkrServerTableCursor* cursor = Open("T", nullptr, 2, 0);
  ASSERT_NE(cursor, nullptr);
  const int32_t number = IndexNumber(cursor, "ByID");
  auto* task = rtl::Create<TkrBaseServerRebuildIndexTaskInfo>(cursor, number);
  EXPECT_EQ(task->Database(), cursor->ServerDatabase());
  OnOtherThread([&] {
    krTimeoutStart(0, true);
    task->Run();
    return 0;
  });
  bool finished = false;
  TkrTaskStatus status;
  ASSERT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.ErrorCode, 0);
  EXPECT_EQ(status.Read, 500u);
  EXPECT_EQ(status.Written, 500u);
  task->Free();
  ASSERT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
  EXPECT_EQ(Ids(cursor), Range(1, 500));
  cursor->Free();
}

// An index of a nested table is rebuilt through the nested table's path.
TEST_F(TaskRecoverTest, RebuildIndexOfNestedTable) {
  rtl::Owned<TkrServerDataDict> dictionary = OrdersDictionary();
  TkrNestedTableDescriptor* nested = dictionary->TablesDescriptor()->AddTable("Lines");
  nested->FieldsDescriptor()->AddField("Line", "", krtInt32, 0, 0, false);
  nested->AddRecordDescriptor();
  static_cast<TkrCompKeyDescriptor*>(
      nested->EnsureIndicesDescriptor()->AddIndex("ByLine", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(0);
  CreateTable("Nest", dictionary.get());
  TkrServerTableCursor* lines = Open("Nest:Lines");
  ASSERT_NE(lines, nullptr);
  for (int32_t line = 300; line >= 1; --line) {
    std::vector<uint8_t> record = NewRecord(lines);
    Fields(lines).SetFieldData(0, record.data(), &line);
    ASSERT_EQ(lines->RecordInsert(0, record.data()), 0) << LastErrorText();
  }
  lines->Free();
  const TkrTaskStatus status = WaitFinished(Rebuild("Nest:Lines", "ByLine"));
  EXPECT_EQ(status.ErrorCode, 0) << LastErrorText();
  EXPECT_EQ(status.Written, 300u);
  lines = Open("Nest:Lines");
  ASSERT_EQ(lines->SwitchToIndex("ByLine", -1, false), 0);
  const std::vector<int32_t> walked = FirstFields(lines);
  lines->Free();
  EXPECT_EQ(walked, Range(1, 300));
}

}  // namespace
