// Pack, copy and restructure of a table as a client runs them: the database's operation
// answers a task, the client follows it with GetStatus and may Cancel it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/mapping/krsdTableMapperDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerRestructure.h"
#include "engine/server/krsrServerSession.h"
#include "engine/server/krsrServerTaskRebuildIndex.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/server/krsrServerTestFixtures.h"
#include "tests/platform/os/PowerLossFiles.h"

namespace {

using namespace kr;
using namespace krtest;

// Records of the fixture table, filled once for the suite and copied into each test's
// folder.
constexpr int32_t kRecords = 100000;
// Every this many records carry a BLOB.
constexpr int32_t kBlobEvery = 10;

std::string NameOf(int32_t id) {
  return "N" + std::to_string(id);
}
std::string BlobOf(int32_t id) {
  return "blob of record " + std::to_string(id) + std::string(static_cast<size_t>(id % 300), 'x');
}

// One record of the fixture table as the tests compare it.
struct TRow {
  int64_t id = 0;
  std::string name;
  std::string blob;
  bool operator==(const TRow&) const = default;
};

// The fixture dictionary with ID an Int64, Name 40 characters long, Notes dropped and a new
// Int32 field "Extra".
rtl::Owned<TkrServerDataDict> ChangedDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt64, 0, 0, true);
  fields->AddField("Name", "", krtShortString, 40, 0, false);
  fields->AddField("Data", "", krtBlob, 0, 0, false);
  fields->AddField("Extra", "", krtInt32, 0, 0, false);
  fields->AddField("Counter", "", krtAutoInc, 0, 0, false);
  fields->AddField("Revision", "", krtRecRev, 0, 0, false);
  AddFullTableParts(*dictionary, false);
  dictionary->Validate(true);
  return dictionary;
}

// Vetoes the rename of a work table into place.
class TVetoWorkRename : public TkrBaseEngineExtender {
  RTL_CLASS(TVetoWorkRename, TkrBaseEngineExtender)
 public:
  explicit TVetoWorkRename(TkrExtendableServerObject* object)
      : TkrBaseEngineExtender(nullptr, object) {}
  int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs args) override {
    if (action != eaTableRename || !before || args.size() < 1) return 0;
    return args[0].AsString().starts_with("_REST") ? krErrTableIsOpen : 0;
  }
};

class TableTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    session = s.OpenSession();
    ASSERT_NE(session, nullptr);
    db = Open(session, data.Path());
    ASSERT_NE(db, nullptr);
  }
  void TearDown() override {
    if (db) db->Free();
  }

  static TkrServerDatabase* Open(TkrAbstractSession* in, const std::string& path,
                                 TkrOpenMode openMode = 2) {
    TkrAbstractDatabase* made = nullptr;
    EXPECT_EQ(in->DatabaseOpen(made, "Path", path, nullptr, openMode, 1, 0), 0) << LastErrorText();
    return static_cast<TkrServerDatabase*>(made);
  }
  static TkrAbstractCursor* OpenTable(TkrAbstractDatabase* in, const std::string& name) {
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(in->TableOpen(cursor, name, "", 2, 1, 0, false), 0)
        << name << ": " << LastErrorText();
    return cursor;
  }

  // The fixture table: records 1..count with their names, a BLOB on every tenth, indices
  // by ID and by name, three records in the nested table Lines and two in Tags, and the
  // named stream "S".
  static void Fill(TkrAbstractDatabase* in, const std::string& name, int32_t count) {
    ASSERT_EQ(in->TableCreate(false, name, "", FullDictionary().get(), 0, false), 0)
        << LastErrorText();
    TkrAbstractCursor* cursor = OpenTable(in, name);
    ASSERT_NE(cursor, nullptr);
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    ASSERT_EQ(in->TransactionStart(false, false), 0);
    for (int32_t id = 1; id <= count; ++id) {
      fields.InitRecord(record.data());
      fields.SetFieldData(kId, record.data(), &id);
      const std::string text = NameOf(id);
      uint8_t shortString[21] = {static_cast<uint8_t>(text.size())};
      std::memcpy(shortString + 1, text.data(), text.size());
      fields.SetFieldData(kName, record.data(), shortString);
      if (id % kBlobEvery == 0) {
        int64_t blobNr = 0;
        const std::string blob = BlobOf(id);
        ASSERT_EQ(cursor->BlobCreate(kData, blobNr), 0);
        ASSERT_EQ(
            cursor->BlobWrite(kData, 0, blobNr, static_cast<uint32_t>(blob.size()), blob.data()),
            0);
        fields.SetFieldData(kData, record.data(), &blobNr);
      }
      ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0) << LastErrorText();
      if (id % 5000 == 0) {
        ASSERT_EQ(in->TransactionCommit(), 0);
        ASSERT_EQ(in->TransactionStart(false, false), 0);
      }
    }
    ASSERT_EQ(in->TransactionCommit(), 0);
    rtl::TMemoryStream stream;
    stream.WriteBuffer("kept", 4);
    stream.SetPosition(0);
    ASSERT_EQ(cursor->StreamWrite("S", stream), 0);
    cursor->Free();
    for (const auto& [nested, lines] : {std::pair{":Lines", 3}, std::pair{":Tags", 2}}) {
      TkrAbstractCursor* n = OpenTable(in, name + nested);
      ASSERT_NE(n, nullptr);
      std::vector<uint8_t> line(static_cast<size_t>(n->GetFieldsDescriptor()->GetRecordLength()));
      for (int32_t i = 1; i <= lines; ++i) {
        n->GetFieldsDescriptor()->InitRecord(line.data());
        n->GetFieldsDescriptor()->SetFieldData(0, line.data(), &i);
        ASSERT_EQ(n->RecordInsert(0, line.data()), 0) << LastErrorText();
      }
      n->Free();
    }
  }

  // The table's records in ID order (ID read as either width), its nested record counts and
  // its stream "S".
  struct TContent {
    std::vector<TRow> rows;
    uint32_t lines = 0;
    uint32_t tags = 0;
    std::string stream;
    bool operator==(const TContent&) const = default;
  };
  static TContent Content(TkrAbstractDatabase* in, const std::string& name) {
    TContent content;
    TkrAbstractCursor* cursor = OpenTable(in, name);
    if (!cursor) return content;
    EXPECT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    const bool wide = fields.Field(0)->fdType() == krtInt64;
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    int32_t rc;
    while ((rc = cursor->RecordGetNext(0, record.data())) == 0) {
      TRow row;
      bool isNull = false;
      if (wide) {
        fields.GetFieldData(0, record.data(), isNull, &row.id);
      } else {
        int32_t id = 0;
        fields.GetFieldData(0, record.data(), isNull, &id);
        row.id = id;
      }
      uint8_t text[41] = {};
      fields.GetFieldData(1, record.data(), isNull, text);
      row.name.assign(reinterpret_cast<const char*>(text + 1), text[0]);
      int64_t blobNr = 0;
      fields.GetFieldData(2, record.data(), isNull, &blobNr);
      if (!isNull && blobNr != 0) {
        rtl::TMemoryStream blob;
        EXPECT_EQ(cursor->BlobRead(2, 0, blobNr, 0xFFFFFFFF, blob, false), 0);
        row.blob.assign(static_cast<const char*>(blob.Memory()), static_cast<size_t>(blob.Size()));
      }
      content.rows.push_back(std::move(row));
    }
    EXPECT_EQ(rc, krErrEof) << LastErrorText();
    rtl::TMemoryStream stream;
    if (cursor->StreamRead("S", stream) == 0)
      content.stream.assign(static_cast<const char*>(stream.Memory()),
                            static_cast<size_t>(stream.Size()));
    cursor->Free();
    for (auto [nested, count] :
         {std::pair{":Lines", &content.lines}, std::pair{":Tags", &content.tags}}) {
      TkrAbstractCursor* n = OpenTable(in, name + nested);
      if (!n) continue;
      EXPECT_EQ(n->GetRecordCountEx(0, *count, false), 0);
      n->Free();
    }
    return content;
  }
  static TContent Expected(int32_t count) {
    TContent content;
    for (int32_t id = 1; id <= count; ++id)
      content.rows.push_back({id, NameOf(id), id % kBlobEvery == 0 ? BlobOf(id) : ""});
    content.lines = 3;
    content.tags = 2;
    content.stream = "kept";
    return content;
  }

  // Polls the task until it reports finished (bounded).
  static TkrTaskStatus WaitFor(TkrAbstractTaskInfo* task) {
    bool finished = false;
    TkrTaskStatus status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(task->GetStatus(finished, status), 0);
      if (finished) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the task did not finish";
    return status;
  }
  // Cancels the task once it has read some records, then waits for its end.
  static TkrTaskStatus CancelMidway(TkrAbstractTaskInfo* task) {
    bool finished = false;
    TkrTaskStatus status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      EXPECT_EQ(task->GetStatus(finished, status), 0);
    } while (!finished && status.Read < 100 && std::chrono::steady_clock::now() < until);
    EXPECT_FALSE(finished) << "the task ended before it could be cancelled";
    EXPECT_EQ(task->Cancel(), 0);
    const TkrTaskStatus last = WaitFor(task);
    EXPECT_GE(last.Read, 100u);
    EXPECT_LT(last.Read, last.Total);
    return last;
  }

  // The fixture table "T" of kRecords records, made at the first request of the suite.
  static const TTempFolder& BigTable() {
    if (!bigTable_) {
      bigTable_ = std::make_unique<TTempFolder>();
      TStartedEngine engine;
      TkrServerSession* maker = engine.OpenSession();
      TkrServerDatabase* in = Open(maker, bigTable_->Path());
      Fill(in, "T", kRecords);
      in->Free();
      maker->Free();
    }
    return *bigTable_;
  }
  static void TearDownTestSuite() { bigTable_.reset(); }
  // The fixture table into this test's folder; the folder's own files (its transaction
  // counter) stay.
  void UseBigTable() {
    for (const auto& entry : std::filesystem::directory_iterator(BigTable().Path()))
      std::filesystem::copy_file(entry.path(), data.Path() + entry.path().filename().string(),
                                 std::filesystem::copy_options::skip_existing);
  }

  static inline std::unique_ptr<TTempFolder> bigTable_;
  TStartedEngine s;
  TTempFolder data;
  TTempFolder other;
  TkrServerSession* session = nullptr;
  TkrServerDatabase* db = nullptr;
};

// Pack rebuilds the table under its name: the same records, keys, BLOBs, nested records and
// named streams; a table called "_PACK" makes the work table "_PACK1" and stays.
TEST_F(TableTaskTest, PackRunsToItsEndThroughATakenWorkName) {
  UseBigTable();
  ASSERT_EQ(db->TableCreate(false, "_PACK", "", NewDictionary().get(), 0, false), 0);
  TkrAbstractTaskInfo* task = nullptr;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(db->TablePack("T", "", task), 0) << LastErrorText();
  ASSERT_NE(task, nullptr);
  const TkrTaskStatus status = WaitFor(task);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status.ErrorCode, 0);
  const uint32_t all = kRecords + 3 + 2;
  EXPECT_EQ(status.Total, all);
  EXPECT_EQ(status.Read, all);
  EXPECT_EQ(status.Written, all);
  EXPECT_EQ(status.PercentDone, 100);
  task->Free();
  RecordProperty("PackMilliseconds",
                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_EQ(Names(db), (std::vector<std::string>{"_PACK", "T"}));
  EXPECT_EQ(Content(db, "T"), Expected(kRecords));
  // The keys came through the bulk builder: the name index finds a record.
  TkrAbstractCursor* cursor = OpenTable(db, "T");
  ASSERT_EQ(cursor->SwitchToIndex("ByName", -1, false), 0);
  uint32_t keys = 0;
  ASSERT_EQ(cursor->GetRecordCountEx(1, keys, false), 0);
  EXPECT_EQ(keys, static_cast<uint32_t>(kRecords));
  cursor->Free();
}

// A restructure through a table mapper: ID widened, Name lengthened, Notes dropped, Extra
// added; the records come out mapped, the nested tables too.
TEST_F(TableTaskTest, RestructureMapsEveryRecordIntoTheNewDictionary) {
  UseBigTable();
  rtl::Owned<TkrServerDataDict> changed = ChangedDictionary();
  auto old = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(db->TableGetDictionary("T", "", old.get()), 0);
  auto mapper = rtl::MakeOwned<TkrTableMapperDescriptor>();
  mapper->MapByName(old.get(), changed.get(), dlaFail);
  std::vector<std::string> log;
  TkrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRestructure("T", "", changed.get(), mapper.get(), task), 0) << LastErrorText();
  // The caller's mapper is its own again at once.
  mapper.reset();
  const TkrTaskStatus status = WaitFor(task);
  EXPECT_EQ(status.ErrorCode, 0);
  EXPECT_EQ(status.Written, static_cast<uint32_t>(kRecords + 5));
  task->Free();
  EXPECT_EQ(Names(db), (std::vector<std::string>{"T"}));
  EXPECT_EQ(Content(db, "T"), Expected(kRecords));
  auto now = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(db->TableGetDictionary("T", "", now.get()), 0);
  const TkrFieldsDescriptor& fields = *now->FieldsDescriptor();
  EXPECT_EQ(fields.Field(0)->fdType(), krtInt64);
  EXPECT_EQ(fields.FieldIndexByName("Notes"), -1);
  const int32_t extra = fields.FieldIndexByName("Extra");
  ASSERT_GE(extra, 0);
  TkrAbstractCursor* cursor = OpenTable(db, "T");
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  EXPECT_TRUE(cursor->GetFieldsDescriptor()->IsFieldNull(extra, record.data()));
  cursor->Free();
}

// The copy makes the table of the same name in the other folder; the source stays.
TEST_F(TableTaskTest, CopyRunsToItsEndIntoAnotherFolder) {
  UseBigTable();
  TkrServerDatabase* target = Open(session, other.Path());
  TkrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableCopy("T", "", target, task), 0) << LastErrorText();
  const TkrTaskStatus status = WaitFor(task);
  EXPECT_EQ(status.ErrorCode, 0);
  EXPECT_EQ(status.Written, static_cast<uint32_t>(kRecords + 5));
  task->Free();
  EXPECT_EQ(Content(target, "T"), Expected(kRecords));
  EXPECT_EQ(Content(db, "T"), Expected(kRecords));
  EXPECT_EQ(Names(target), (std::vector<std::string>{"T"}));
  target->Free();
}

// Cancelled midway, each task reports 13062 once its run has ended and leaves the source as
// it was: pack and restructure without their work tables, copy with an empty target.
TEST_F(TableTaskTest, CancelledMidwayTheSourceStaysAndWorkTablesGo) {
  UseBigTable();
  TkrServerDatabase* target = Open(session, other.Path());
  rtl::Owned<TkrServerDataDict> changed = ChangedDictionary();
  auto old = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(db->TableGetDictionary("T", "", old.get()), 0);
  auto mapper = rtl::MakeOwned<TkrTableMapperDescriptor>();
  mapper->MapByName(old.get(), changed.get(), dlaFail);
  const std::vector<std::string> kinds{"pack", "restructure", "copy"};
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    TkrAbstractTaskInfo* task = nullptr;
    int32_t rc;
    if (kind == "pack")
      rc = db->TablePack("T", "", task);
    else if (kind == "restructure")
      rc = db->TableRestructure("T", "", changed.get(), mapper.get(), task);
    else
      rc = db->TableCopy("T", "", target, task);
    ASSERT_EQ(rc, 0) << LastErrorText();
    const TkrTaskStatus status = CancelMidway(task);
    EXPECT_EQ(status.ErrorCode, krErrTaskAborted);
    EXPECT_EQ(status.Written, 0u) << "nothing of the cancelled node was committed";
    task->Free();
    EXPECT_EQ(Names(db), (std::vector<std::string>{"T"}));
  }
  EXPECT_EQ(Content(db, "T"), Expected(kRecords));
  // The copy's target table stays, holding what was committed: nothing.
  TContent copied = Content(target, "T");
  EXPECT_TRUE(copied.rows.empty());
  target->Free();
}

// The checks of the requests, as a table of cases: each answers its code and leaves no task.
TEST_F(TableTaskTest, RequestsAreRefusedWithTheirCodes) {
  Fill(db, "T", 20);
  TkrServerDatabase* sameFolder = Open(session, data.Path());
  TkrServerDatabase* readOnly = Open(session, other.Path(), 0);
  TkrServerSession* otherSession = s.OpenSession();
  TkrServerDatabase* foreign = Open(otherSession, other.Path());
  TkrServerDatabase* readOnlyHere = Open(session, data.Path(), 0);
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(db->TableGetDictionary("T", "", dictionary.get()), 0);
  struct Case {
    const char* what;
    std::function<int32_t(TkrAbstractTaskInfo*&)> request;
    int32_t code;
  };
  const std::vector<Case> cases{
      {"copy to the same folder", [&](auto& t) { return db->TableCopy("T", "", sameFolder, t); },
       krErrSameTable},
      {"copy to another session", [&](auto& t) { return db->TableCopy("T", "", foreign, t); },
       krErrDifferentSessions},
      {"copy to a read-only database", [&](auto& t) { return db->TableCopy("T", "", readOnly, t); },
       krErrReadOnlyDatabase},
      {"copy to no database", [&](auto& t) { return db->TableCopy("T", "", nullptr, t); },
       krErrInvalidParameter},
      {"pack in a read-only database", [&](auto& t) { return readOnlyHere->TablePack("T", "", t); },
       krErrReadOnlyDatabase},
      {"pack of a missing table", [&](auto& t) { return db->TablePack("Missing", "", t); },
       krErrTableDoesNotExist},
      {"restructure without a mapper",
       [&](auto& t) { return db->TableRestructure("T", "", dictionary.get(), nullptr, t); },
       krErrInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TkrAbstractTaskInfo* task = reinterpret_cast<TkrAbstractTaskInfo*>(1);
    EXPECT_EQ(c.request(task), c.code) << LastErrorText();
    EXPECT_EQ(task, nullptr);
  }
  EXPECT_EQ(Names(db), (std::vector<std::string>{"T"}));
  for (TkrServerDatabase* d : {sameFolder, readOnly, foreign, readOnlyHere}) d->Free();
  otherSession->Free();
}

// A table a snapshot transaction reads is not restructured.
TEST_F(TableTaskTest, RestructureOfATableReadByASnapshotIsRefused) {
  Fill(db, "T", 20);
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(db->TableGetDictionary("T", "", dictionary.get()), 0);
  auto mapper = rtl::MakeOwned<TkrTableMapperDescriptor>();
  mapper->MapByName(dictionary.get(), dictionary.get(), dlaFail);
  TkrServerDatabase* reader = Open(session, data.Path());
  ASSERT_EQ(reader->TransactionStart(false, true), 0);
  TkrAbstractCursor* cursor = OpenTable(reader, "T");
  std::vector<uint8_t> record(
      static_cast<size_t>(cursor->GetFieldsDescriptor()->GetRecordLength()));
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  cursor->Free();
  // A change committed meanwhile keeps the blocks the snapshot read.
  TkrAbstractCursor* writer = OpenTable(db, "T");
  ASSERT_EQ(writer->SetToBegin(), 0);
  ASSERT_EQ(writer->RecordGetNext(0, record.data()), 0);
  ASSERT_EQ(writer->RecordDelete(nullptr), 0) << LastErrorText();
  writer->Free();
  TkrAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(db->TableRestructure("T", "", dictionary.get(), mapper.get(), task), krErrTableIsOpen);
  EXPECT_EQ(task, nullptr);
  ASSERT_EQ(reader->TransactionCommit(), 0);
  reader->Free();
  EXPECT_EQ(Names(db), (std::vector<std::string>{"T"}));
}

// When the work table cannot take the source's name, the source gets its name back and the
// work table goes.
TEST_F(TableTaskTest, AFailedSwapPutsTheSourceBack) {
  Fill(db, "T", 200);
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(db->TableGetDictionary("T", "", dictionary.get()), 0);
  auto mapper = rtl::MakeOwned<TkrTableMapperDescriptor>();
  mapper->MapByName(dictionary.get(), dictionary.get(), dlaFail);
  new TVetoWorkRename(db->Folder());
  TkrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRestructure("T", "", dictionary.get(), mapper.get(), task), 0);
  const TkrTaskStatus status = WaitFor(task);
  EXPECT_EQ(status.ErrorCode, krErrTableIsOpen);
  task->Free();
  EXPECT_EQ(Names(db), (std::vector<std::string>{"T"}));
  EXPECT_EQ(Content(db, "T"), Expected(200));
}

// The extenders hear of the requests before anything is prepared; a veto is the answer.
TEST_F(TableTaskTest, ExtendersHearOfTheRequestsFirst) {
  Fill(db, "T", 20);
  auto* folderExtender = new TRecordingExtender(db->Folder());
  auto* dbExtender = new TRecordingExtender(db);
  dbExtender->vetoAction = eaTablePack;
  dbExtender->veto = 12345;
  TkrAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(db->TablePack("T", "", task), 12345);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(folderExtender->calls, (std::vector<std::string>{"16 before T"}));
  EXPECT_EQ(dbExtender->calls, (std::vector<std::string>{"16 before T"}));
  EXPECT_EQ(Names(db), (std::vector<std::string>{"T"}));
}

}  // namespace

namespace {

// Even IDs pass, slowly, so that a walk lasts while the client goes on.
bool SlowEvenFilter(uint32_t, const void* record) {
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return rtl::GetI32(static_cast<const uint8_t*>(record)) % 2 == 0;
}

// The walking record count and the client's calls on the session do not hold each other
// up: the walk goes over a clone, the client reads, lists and writes meanwhile; a
// cancellation reports finished once the walk has ended.
TEST_F(TableTaskTest, RecordCountWalkAndClientCallsDoNotBlockEachOther) {
  Fill(db, "T", 2000);
  TkrAbstractCursor* cursor = OpenTable(db, "T");
  ASSERT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
  TkrFilterHandle even = nullptr;
  ASSERT_EQ(cursor->FilterAddCallback(0, &SlowEvenFilter, even), 0);
  ASSERT_EQ(cursor->FilterActivate(even), 0);
  auto* server = static_cast<TkrServerTableCursor*>(cursor);

  TkrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(cursor->GetRecordCountAsyncEx(4, task), 0) << LastErrorText();
  ASSERT_NE(server->RecordCountTask(), nullptr);
  // The client's calls while the walk runs.
  std::vector<uint8_t> record(
      static_cast<size_t>(cursor->GetFieldsDescriptor()->GetRecordLength()));
  ASSERT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(cursor->RecordGetNext(0, record.data()), 0) << LastErrorText();
  EXPECT_EQ(rtl::GetI32(record.data()), 2);
  EXPECT_EQ(Names(db), (std::vector<std::string>{"T"}));
  TkrAbstractCursor* other = OpenTable(db, "T");
  ASSERT_NE(other, nullptr);
  other->Free();
  bool finished = true;
  TkrTaskStatus status;
  ASSERT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_FALSE(finished) << "the walk ended before the client's calls";
  // A second walk of the cursor waits for the first one's end.
  TkrAbstractTaskInfo* second = nullptr;
  EXPECT_EQ(cursor->GetRecordCountAsyncEx(4, second), krErrReentered);
  status = WaitFor(task);
  EXPECT_EQ(status.ErrorCode, 0);
  EXPECT_EQ(status.Read, 1000u);
  task->Free();
  EXPECT_EQ(server->RecordCountTask(), nullptr);

  // Cancelled, the task is finished only once its walk has ended.
  ASSERT_EQ(cursor->GetRecordCountAsyncEx(4, task), 0) << LastErrorText();
  ASSERT_EQ(task->Cancel(), 0);
  ASSERT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_EQ(status.ErrorCode, krErrTaskAborted);
  if (finished) {
    EXPECT_FALSE(static_cast<TkrServerTaskInfo*>(task)->ThreadRunning());
  }
  status = WaitFor(task);
  EXPECT_FALSE(static_cast<TkrServerTaskInfo*>(task)->ThreadRunning());
  EXPECT_EQ(status.ErrorCode, krErrTaskAborted);
  EXPECT_LT(status.Read, 1000u);
  task->Free();

  // Inside a transaction the count is the transaction's view, taken at once.
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  ASSERT_EQ(cursor->RecordDelete(nullptr), 0) << LastErrorText();
  ASSERT_EQ(cursor->GetRecordCountAsyncEx(4, task), 0) << LastErrorText();
  ASSERT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.Read, 999u);
  task->Free();
  ASSERT_EQ(db->TransactionRollback(), 0);
  cursor->Free();
}

}  // namespace

namespace {

// Tables in memory (of an in-memory folder, or private to the database) are packed and
// restructured too; a swap that fails there also keeps the source.
TEST_F(TableTaskTest, TablesInMemoryArePackedAndKeptWhenTheSwapFails) {
  TkrServerDatabase* memory = Open(session, "#tasks");
  ASSERT_NE(memory, nullptr);
  struct Case {
    const char* what;
    TkrServerDatabase* in;
    std::string name;
  };
  const Case cases[] = {{"in-memory folder", memory, "T"}, {"private table", db, "##T"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fill(c.in, c.name, 300);
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(c.in->TablePack(c.name, "", task), 0) << LastErrorText();
    TkrTaskStatus status = WaitFor(task);
    EXPECT_EQ(status.ErrorCode, 0);
    EXPECT_EQ(status.Written, 305u);
    task->Free();
    EXPECT_EQ(Names(c.in), (std::vector<std::string>{c.name}));
    EXPECT_EQ(Content(c.in, c.name), Expected(300));
  }
  // The work table cannot take the name: the source keeps it.
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(memory->TableGetDictionary("T", "", dictionary.get()), 0);
  auto mapper = rtl::MakeOwned<TkrTableMapperDescriptor>();
  mapper->MapByName(dictionary.get(), dictionary.get(), dlaFail);
  new TVetoWorkRename(memory->Folder());
  TkrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(memory->TableRestructure("T", "", dictionary.get(), mapper.get(), task), 0);
  EXPECT_EQ(WaitFor(task).ErrorCode, krErrTableIsOpen);
  task->Free();
  EXPECT_EQ(Names(memory), (std::vector<std::string>{"T"}));
  EXPECT_EQ(Content(memory, "T"), Expected(300));
  memory->Free();
}

}  // namespace

namespace {

// The SQL layer's road: the restructure prepared by the starter and run on the caller's own
// thread; a task freed without its run leaves no work table; a nested path is refused.
TEST_F(TableTaskTest, StartedRestructureRunsOnTheCallersThread) {
  Fill(db, "T", 50);
  rtl::Owned<TkrServerDataDict> changed = ChangedDictionary();
  auto old = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(db->TableGetDictionary("T", "", old.get()), 0);
  auto mapper = rtl::MakeOwned<TkrTableMapperDescriptor>();
  mapper->MapByName(old.get(), changed.get(), dlaFail);
  TkrServerTaskInfo* task = nullptr;
  EXPECT_EQ(db->StartTableRestructure("T:Lines", "", changed.get(), mapper.get(), task),
            krErrInvalidParameter);
  EXPECT_EQ(task, nullptr);

  ASSERT_EQ(db->StartTableRestructure("T", "", changed.get(), mapper.get(), task), 0)
      << LastErrorText();
  EXPECT_EQ(Names(db), (std::vector<std::string>{"_REST", "T"}));
  task->Free();
  EXPECT_EQ(Names(db), (std::vector<std::string>{"T"}));

  ASSERT_EQ(db->StartTableRestructure("T", "", changed.get(), mapper.get(), task), 0);
  task->Run();
  bool finished = false;
  TkrTaskStatus status;
  ASSERT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.ErrorCode, 0);
  EXPECT_EQ(status.Written, 55u);
  task->Free();
  EXPECT_EQ(Names(db), (std::vector<std::string>{"T"}));
  EXPECT_EQ(Content(db, "T"), Expected(50));
}

}  // namespace

namespace {

// Refuses the first transaction start of every transaction context made while it is armed.
class TRefuseFirstTransaction : public TkrBaseEngineMonitor {
  KR_COMPONENT_CLASS(TRefuseFirstTransaction, TkrBaseEngineMonitor)
 public:
  explicit TRefuseFirstTransaction(rtl::TComponent* owner) : TkrBaseEngineMonitor(owner) {}
  std::atomic<bool> armed{false};

  class TRefusal : public TkrBaseEngineExtender {
    RTL_CLASS(TRefusal, TkrBaseEngineExtender)
   public:
    explicit TRefusal(TkrExtendableServerObject* object) : TkrBaseEngineExtender(nullptr, object) {}
    bool refused = false;
    int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs) override {
      if (action != eaTransactionStart || !before || refused) return 0;
      refused = true;
      return 12346;
    }
  };

  void ObjectCreated(TkrAbstractServerObject* object) override {
    if (armed.load())
      if (auto* context = dynamic_cast<TkrServerTransContext*>(object)) new TRefusal(context);
  }
};

// The named streams come over first; when one cannot be written the task fails (it does not
// go on to a table without them) and the source stays as it was.
TEST_F(TableTaskTest, ANamedStreamThatCannotBeCopiedFailsTheTask) {
  Fill(db, "T", 50);
  auto* monitor = rtl::Create<TRefuseFirstTransaction>(nullptr);
  s.engine->AddDependency(monitor);
  monitor->Open();
  monitor->armed.store(true);
  TkrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TablePack("T", "", task), 0) << LastErrorText();
  monitor->armed.store(false);
  const TkrTaskStatus status = WaitFor(task);
  EXPECT_EQ(status.ErrorCode, 12346);
  EXPECT_EQ(status.Written, 0u);
  task->Free();
  s.engine->RemoveDependency(monitor);
  monitor->Free();
  EXPECT_EQ(Names(db), (std::vector<std::string>{"T"}));
  EXPECT_EQ(Content(db, "T"), Expected(50));
}

}  // namespace

// A pack builds every index from the records: an index whose rebuild had not finished is
// whole again afterwards, and the mark of the unfinished rebuild does not come along.
TEST_F(TableTaskTest, APackedTableKeepsNoMarkOfAnUnfinishedRebuild) {
  Fill(db, "T", 50);
  TkrAbstractCursor* cursor = OpenTable(db, "T");
  ASSERT_NE(cursor, nullptr);
  rtl::TMemoryStream mark;
  mark.WriteBuffer("|ByName\n", 8);
  mark.SetPosition(0);
  ASSERT_EQ(cursor->StreamWrite(krIndexRebuildStream, mark), 0) << LastErrorText();
  cursor->Free();
  cursor = OpenTable(db, "T");
  EXPECT_NE(cursor->SwitchToIndex("ByName", -1, false), 0);
  cursor->Free();

  TkrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TablePack("T", "", task), 0) << LastErrorText();
  EXPECT_EQ(WaitFor(task).ErrorCode, 0);
  task->Free();

  cursor = OpenTable(db, "T");
  ASSERT_EQ(cursor->SwitchToIndex("ByName", -1, false), 0) << LastErrorText();
  uint32_t keys = 0;
  ASSERT_EQ(cursor->GetRecordCountEx(1, keys, false), 0);
  EXPECT_EQ(keys, 50u);
  rtl::TStringList names;
  ASSERT_EQ(cursor->StreamGetNames(names), 0);
  EXPECT_EQ(names.IndexOf(krIndexRebuildStream), -1);
  EXPECT_NE(names.IndexOf("S"), -1);
  cursor->Free();
}

namespace {

// A packed table that reported success is on the disk: a power loss right after the task
// leaves the table whole under its name, with only what was synced surviving.
TEST_F(TableTaskTest, APackedTableSurvivesAPowerLossAfterItsSuccess) {
  for (const auto& entry : std::filesystem::directory_iterator(BigTable().Path()))
    std::filesystem::copy_file(entry.path(), other.Path() + entry.path().filename().string());
  ostest::TFolderImage image;
  {
    ostest::TPowerLossFiles disk(other.Path());
    {
      TStartedEngine engine;
      // A small cache: the work table's blocks leave it before their commits.
      engine.engine->BufferManager()->SetMaxRAM(3);
      TkrServerSession* packer = engine.OpenSession();
      TkrServerDatabase* in = Open(packer, other.Path());
      TkrAbstractTaskInfo* task = nullptr;
      ASSERT_EQ(in->TablePack("T", "", task), 0) << LastErrorText();
      EXPECT_EQ(WaitFor(task).ErrorCode, 0);
      task->Free();
      // Only what was synced when the task ended counts.
      image = disk.AfterPowerLoss(0);
      in->Free();
      packer->Free();
    }
  }
  ostest::TPowerLossFiles::WriteFolder(other.Path(), image);
  TStartedEngine engine;
  TkrServerSession* reader = engine.OpenSession();
  TkrServerDatabase* in = Open(reader, other.Path());
  EXPECT_EQ(Names(in), (std::vector<std::string>{"T"}));
  EXPECT_EQ(Content(in, "T"), Expected(kRecords));
  in->Free();
  reader->Free();
}

}  // namespace

namespace {

// A copy's target is a table of its own, not a work table: a copy cancelled long after the
// cache began to run short (3 MB) rolls its node back whole and leaves the target empty, as
// its status says.
TEST_F(TableTaskTest, ACopyCancelledAfterAnEarlyWriteLeavesNoHalfTable) {
  UseBigTable();
  s.engine->BufferManager()->SetMaxRAM(3);
  TkrServerDatabase* target = Open(session, other.Path());
  TkrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableCopy("T", "", target, task), 0) << LastErrorText();
  bool finished = false;
  TkrTaskStatus status;
  do {
    ASSERT_EQ(task->GetStatus(finished, status), 0);
  } while (!finished && status.Read < 40000);
  ASSERT_FALSE(finished);
  ASSERT_EQ(task->Cancel(), 0);
  status = WaitFor(task);
  EXPECT_EQ(status.ErrorCode, krErrTaskAborted);
  EXPECT_EQ(status.Written, 0u);
  task->Free();
  TkrAbstractCursor* cursor = OpenTable(target, "T");
  ASSERT_NE(cursor, nullptr);
  uint32_t records = 0, keys = 0;
  EXPECT_EQ(cursor->GetRecordCountEx(0, records, false), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
  EXPECT_EQ(cursor->GetRecordCountEx(1, keys, false), 0);
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(keys, 0u);
  cursor->Free();
  target->Free();
}

}  // namespace
