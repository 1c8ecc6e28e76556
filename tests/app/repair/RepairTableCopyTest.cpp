// The table copy of the repair: a whole run over the fixture folder with equal records,
// keys and BLOBs; records the engine refuses inside a batch; a record that cannot be read;
// records an index walk misses; a table without "ID"; a table damaged on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/Utility/teskLog.h"
#include "app/repair/RepairTable_run.h"
#include "app/repair/lxKRutils.h"
#include "engine/dictionary/krsdBookmarkHandling.h"
#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerTable.h"
#include "platform/rtl/DateUtils.h"
#include "tests/app/repair/RepairDamage.h"
#include "tests/app/repair/RepairFixture.h"

namespace {

using namespace repairtest;
using Lines = std::vector<std::string>;

// Every record of the table, in the order of the index (physical order for ""), as its
// image with each BLOB field's number replaced by the BLOB's content.
Lines Content(TRepairComponents& c, const std::string& table, const std::string& index = "") {
  c.Activate();
  TkrAbstractCursor* cursor = nullptr;
  krCheck(c.database->ServerDatabase()->TableOpen(cursor, table, "", 0, 1, 0, false));
  if (!index.empty()) krCheck(cursor->SwitchToIndex(index, -1, false));
  const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
  std::vector<int32_t> blobFields;
  fields.GetBlobFields(&blobFields);
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  Lines lines;
  cursor->SetToBegin();
  while (cursor->RecordGetNext(0, record.data()) == 0) {
    std::string blobs;
    for (const int32_t f : blobFields) {
      int64_t blobNr = 0;
      bool isNull = false;
      fields.GetFieldData(f, record.data(), isNull, &blobNr);
      if (isNull) continue;
      rtl::TMemoryStream stream;
      krCheck(cursor->BlobRead(f, 0, blobNr, 0xFFFFFFFF, stream, false));
      blobs += "|" + std::to_string(f) + ":" +
               std::string(static_cast<const char*>(stream.Memory()),
                           static_cast<size_t>(stream.Size()));
      const int64_t none = 0;  // the number is the table's own
      fields.SetFieldData(f, record.data(), &none);
    }
    lines.push_back(std::string(record.begin(), record.end()) + blobs);
  }
  uint32_t autoInc = 0;
  if (cursor->AutoIncGet(autoInc) == 0) lines.push_back("autoinc " + std::to_string(autoInc));
  cursor->Free();
  return lines;
}

// What a copy reports.
class TRecordingEvents : public qx::IRepairCopyEvents {
 public:
  Lines progress;  // "total copied failed"
  std::vector<int64_t> failures;
  Lines notes;
  void CopyProgress(const std::string&, const std::string&, int64_t total, int64_t copied,
                    int64_t failed) override {
    progress.push_back(std::to_string(total) + " " + std::to_string(copied) + " " +
                       std::to_string(failed));
  }
  void CopyFailure(const std::string&, int64_t lastId) override { failures.push_back(lastId); }
  bool CopyPump() override { return true; }
  void CopyNote(const std::string& text) override { notes.push_back(text); }
};

class RepairCopyTest : public ::testing::Test {
 protected:
  TTempDir data;
  TRepairComponents c{data.Path()};

  // The run's log, written to repair.log in a folder of its own.
  static void StartLog(qx::TteskLog& log, const TTempDir& logDir) {
    log.SetFileName(logDir.File("repair.log"));
    log.SetActive(true);
  }
  static std::string LogText(const TTempDir& logDir) {
    std::ifstream in(logDir.File("repair.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The backup folder the repair makes for a run at Hour o'clock.
  void SetBackup(qx::TRepairRun& run, int hour = 15) {
    run.SetBackupFolder(
        qx::CreatePreRepairFolder(data.Path(), rtl::EncodeDateTime(2026, 12, 12, hour, 0, 0, 0)));
  }
};

TEST_F(RepairCopyTest, ARunWithTheCopyRebuildsEveryTableWithEqualRecordsKeysAndBlobs) {
  krtools::MakeRepairFixture(data.Path(), 150);
  const Lines tables = {krtools::kEverythingTable, krtools::kPlainTable, krtools::kNoIdTable};
  std::vector<Lines> before, byId, byName;
  for (const std::string& t : tables) {
    before.push_back(Content(c, t));
    byId.push_back(t == krtools::kNoIdTable ? Lines{} : Content(c, t, "I_ID"));
    byName.push_back(t == krtools::kNoIdTable ? Lines{} : Content(c, t, "ByName"));
  }
  EXPECT_EQ(before[0].size(), 151u);  // the records and the counter
  c.Deactivate();

  TTempDir logDir;
  qx::TteskLog log;
  StartLog(log, logDir);
  qx::TRepairTableCopy copy;
  TRecordingView view;
  qx::TRepairRun run(*c.engine, *c.session, *c.database, copy, view, &log);
  SetBackup(run);
  ASSERT_TRUE(run.Execute());
  EXPECT_EQ(run.CompletedTables(), (Lines{"Everything", "NoId", "Plain"}));
  EXPECT_EQ(run.FailedRecords(), 0);
  EXPECT_EQ(view.progress.back(), "Plain 150 150 0");

  for (size_t i = 0; i < tables.size(); ++i) {
    // The same images (every field, the revision and the counter among them), the same
    // BLOBs and memos, and the same order in each index.
    EXPECT_EQ(Content(c, tables[i]), before[i]) << tables[i];
    if (!byId[i].empty()) {
      EXPECT_EQ(Content(c, tables[i], "I_ID"), byId[i]) << tables[i];
    }
    if (!byName[i].empty()) {
      EXPECT_EQ(Content(c, tables[i], "ByName"), byName[i]) << tables[i];
    }
  }
  c.Deactivate();
}

// The copy is the repair's own job, held to no time limit: under a session whose limit
// every operation outlasts (1 ms: an operation under it ends at its first look at the
// time, a batch within its first hundred records), every batch and each table's commit still go
// through whole, and no record fails or is logged as failed for the time.
TEST_F(RepairCopyTest, ARunLongerThanTheSessionsTimeLimitLosesNoRecord) {
  krtools::MakeRepairFixture(data.Path(), 1000);
  const Lines tables = {krtools::kEverythingTable, krtools::kPlainTable, krtools::kNoIdTable};
  std::vector<Lines> before;
  for (const std::string& t : tables) before.push_back(Content(c, t));
  c.Deactivate();

  TTempDir logDir;
  {
    qx::TteskLog log;
    StartLog(log, logDir);
    c.session->SetTimeout(1);
    qx::TRepairTableCopy copy;
    TRecordingView view;
    qx::TRepairRun run(*c.engine, *c.session, *c.database, copy, view, &log);
    SetBackup(run);
    ASSERT_TRUE(run.Execute());
    EXPECT_EQ(run.CompletedTables(), (Lines{"Everything", "NoId", "Plain"}));
    EXPECT_EQ(run.FailedRecords(), 0);
    EXPECT_EQ(view.failures, Lines{});
    EXPECT_EQ(view.notRepaired, Lines{});
    c.session->SetTimeout(-1);
  }
  const std::string logText = LogText(logDir);
  EXPECT_EQ(logText.find("FAILED"), std::string::npos) << logText;
  for (size_t i = 0; i < tables.size(); ++i)
    EXPECT_EQ(Content(c, tables[i]), before[i]) << tables[i];
  c.Deactivate();
}

// A lock another session holds on the new table is no record's fault either: the copy has
// no time to wait for it, so that table's copy ends with the lock's error instead of failing
// each record on its own, and no record is failed or logged as failed. The half-made table
// keeps the name while the other session holds it; the next run rebuilds the table whole
// from the intact copy.
TEST_F(RepairCopyTest, ALockOnTheNewTableEndsItsCopyWithoutFailingRecords) {
  krtools::MakeRepairFixture(data.Path(), 300);
  const Lines before = Content(c, krtools::kEverythingTable);
  c.Deactivate();
  // The other session reads the new table inside a transaction (a shared hold on it until
  // the transaction ends) as soon as the copy into it starts, and lets go once the run has
  // gone on to the next table.
  TkrAbstractSession* other = nullptr;
  TkrAbstractDatabase* otherDb = nullptr;
  TkrAbstractCursor* reader = nullptr;
  TRecordingView view;
  view.onPump = [&] {
    if (view.started.empty()) return;
    if (view.started.back() == krtools::kEverythingTable) {
      if (other) return;
      krCheck(c.engine->SessionOpen(other, "other", "", "client", 0));
      krCheck(other->DatabaseOpen(otherDb, "Path", data.Path(), nullptr, 2, 1, 0));
      krCheck(otherDb->TableOpen(reader, krtools::kEverythingTable, "", 2, 1, 0, false));
      krCheck(otherDb->TransactionStart(false, false));
      krCheck(dynamic_cast<TkrServerTableCursor&>(*reader).AcquireTableAccess(false, false));
    } else if (reader) {
      krCheck(otherDb->TransactionRollback());
      std::exchange(reader, nullptr)->Free();
      otherDb->Free();
      other->Free();
    }
  };
  qx::TRepairTableCopy copy;
  TTempDir logDir;
  {
    qx::TteskLog log;
    StartLog(log, logDir);
    qx::TRepairRun run(*c.engine, *c.session, *c.database, copy, view, &log);
    SetBackup(run);
    EXPECT_TRUE(run.Execute());
    EXPECT_EQ(reader, nullptr) << "the run did not go on to the next table";
    EXPECT_EQ(run.CompletedTables(), (Lines{"NoId", "Plain"}));
    EXPECT_EQ(run.FailedRecords(), 0);
    EXPECT_EQ(view.failures, Lines{});
    EXPECT_EQ(view.notRepaired, Lines{"Everything: Table Everything cannot be rebuilt: " +
                                      krErrorCodeText(krErrLockTimeout) + " [" +
                                      std::to_string(krErrLockTimeout) + "]"});
  }
  const std::string logText = LogText(logDir);
  EXPECT_EQ(logText.find("FAILED"), std::string::npos) << logText;

  TRecordingView again;
  qx::TRepairRun next(*c.engine, *c.session, *c.database, copy, again, nullptr);
  SetBackup(next, 16);
  ASSERT_TRUE(next.Execute());
  EXPECT_EQ(next.FailedRecords(), 0);
  EXPECT_EQ(Content(c, krtools::kEverythingTable), before);
  c.Deactivate();
}

// A table whose "Name" is required and whose "Grp" has a default, with a hidden field and a
// packed BCD. The source's records are stored with validations, defaults and
// auto-increment values off, so that some break the rule (no "Name") and some hold Nulls
// where the engine would put values.
struct TCheckedCase {
  const char* title;
  bool withId;
  std::set<int32_t> bad;           // numbers of the records without "Name"
  TkrFieldType idType = krtInt32;  // the type of the first field
};

class RepairCopyBatchTest : public RepairCopyTest,
                            public ::testing::WithParamInterface<TCheckedCase> {
 protected:
  static constexpr int32_t kRecords = 40;

  void MakeChecked(const TCheckedCase& k) {
    c.Activate();
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    fields->AddField(k.withId ? "ID" : "Nr", "", k.idType, 0, 0, false);
    fields->AddField("Name", "", krtShortString, 20, 0, true);
    fields->AddField("Counter", "", krtAutoInc, 0, 0, false);
    fields->AddField("Grp", "", krtInt32, 0, 0, false);
    static_cast<TkrConstDefaultValueDescriptor*>(fields->Field(3)->AddDefaultValue())
        ->SetDefaultValue(rtl::Variant(5));
    fields->AddField("Secret", "", krtInt64, 0, 0, false)->SetHidden(true);
    fields->AddField("Precise", "", krtFmtBCD, 20, 4, false);  // packed BCD of 20 digits
    dictionary->AddRecordDescriptor();
    dictionary->AddAutoIncDescriptor();
    TkrBaseIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
    static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("I_ID", 0, 0, "")->KeyDescriptor())
        ->AddKeyField(0);
    TkrAbstractDatabase* db = c.database->ServerDatabase();
    krCheck(db->TableCreate(true, "Checked", "", dictionary.get(), 0, false));
    TkrAbstractCursor* cursor = nullptr;
    krCheck(db->TableOpen(cursor, "Checked", "", 2, 1, 0, false));
    for (const char* option :
         {krOptionInsertSetDefault, krOptionInsertSetAutoInc, krOptionInsertValidate})
      krCheck(cursor->OptionSet(option, "False"));
    const TkrFieldsDescriptor& f = *cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
    for (int32_t id = 1; id <= kRecords; ++id) {
      f.InitRecord(record.data());
      const int64_t number = id;  // its low bytes fill a narrower field
      f.SetFieldData(0, record.data(), &number);
      if (!k.bad.count(id)) {
        const std::string name = "N" + std::to_string(id);
        uint8_t text[21] = {static_cast<uint8_t>(name.size())};
        std::copy(name.begin(), name.end(), text + 1);
        f.SetFieldData(1, record.data(), text);
      }
      const int32_t counter = id * 3, grp = id;
      if (id % 2) f.SetFieldData(2, record.data(), &counter);
      if (id % 3) f.SetFieldData(3, record.data(), &grp);
      const int64_t secret = -(int64_t{id} << 35);
      f.SetFieldData(4, record.data(), &secret);
      // 12345678901234.56xx: precision 20, 4 places, ten bytes of digits.
      uint8_t bcd[12] = {20, 4, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45};
      bcd[11] = static_cast<uint8_t>(((id / 10) % 10) << 4 | id % 10);
      f.SetFieldData(5, record.data(), bcd);
      krCheck(cursor->RecordInsert(0, record.data()));
    }
    cursor->Free();
  }
};

TEST_P(RepairCopyBatchTest, RefusedRecordsFailAloneAndTheOthersKeepTheirValues) {
  const TCheckedCase& k = GetParam();
  MakeChecked(k);
  Lines expected;
  for (int32_t id = 1; id <= kRecords; ++id)
    if (!k.bad.count(id)) expected.push_back(std::to_string(id));

  const Lines source = Content(c, "Checked");
  c.database->RenameTable("Checked", "original_Checked", "");
  qx::TRepairTableCopy copy;
  TRecordingEvents events;
  ASSERT_TRUE(copy.CopyTable(*c.database, "original_Checked", "Checked", events));

  // Each bad record fails on its own, reported after the last good one before it.
  std::vector<int64_t> lastIds;
  int32_t last = 0;
  for (int32_t id = 1; id <= kRecords; ++id) {
    if (k.bad.count(id))
      lastIds.push_back(k.withId ? last : 0);
    else
      last = id;
  }
  EXPECT_EQ(events.failures, lastIds);
  const int64_t good = kRecords - static_cast<int64_t>(k.bad.size());
  EXPECT_EQ(events.progress.back(), std::to_string(kRecords) + " " + std::to_string(good) + " " +
                                        std::to_string(k.bad.size()));

  // The good records as they were: Nulls stay Null (no default, no counter value), the
  // counters stay as copied, and the table's counter goes on where the source's did.
  Lines stored;
  for (int32_t id : c.Ids("Checked")) stored.push_back(std::to_string(id));
  EXPECT_EQ(stored, expected);
  Lines kept;
  for (size_t i = 0; i < source.size(); ++i)
    if (i + 1 == source.size() || !k.bad.count(static_cast<int32_t>(i) + 1))
      kept.push_back(source[i]);
  EXPECT_EQ(Content(c, "Checked"), kept);
  c.Deactivate();
}

INSTANTIATE_TEST_SUITE_P(Cases, RepairCopyBatchTest,
                         ::testing::Values(TCheckedCase{"AllGood", true, {}},
                                           TCheckedCase{"First", true, {1}},
                                           TCheckedCase{"OneInside", true, {17}},
                                           TCheckedCase{"Neighbours", true, {5, 6, 30}},
                                           TCheckedCase{"Last", true, {40}},
                                           TCheckedCase{"NoId", false, {3, 20}},
                                           TCheckedCase{"ByteId", true, {9}, krtByte},
                                           TCheckedCase{"Int16Id", true, {1, 21}, krtInt16},
                                           TCheckedCase{"Word32Id", true, {40}, krtWord32},
                                           TCheckedCase{"Int64Id", true, {2, 3, 33}, krtInt64}),
                         [](const auto& info) { return std::string(info.param.title); });

// An "I_ID" that leaves records out (its key skips a Null "ID"): the walk in its order
// misses them, the copy finds them in physical order, and the log says so.
TEST_F(RepairCopyTest, RecordsTheIndexWalkMissesAreCopiedInPhysicalOrder) {
  c.Activate();
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt64, 0, 0, false);
  fields->AddField("Name", "", krtShortString, 20, 0, false);
  dictionary->AddRecordDescriptor();
  TkrBaseIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("I_ID", 0, 2, "")->KeyDescriptor())
      ->AddKeyField(0)
      ->SetNullBehaviour(nbFilterNull);
  TkrAbstractDatabase* db = c.database->ServerDatabase();
  krCheck(db->TableCreate(true, "original_Loose", "", dictionary.get(), 0, false));
  TkrAbstractCursor* cursor = nullptr;
  krCheck(db->TableOpen(cursor, "original_Loose", "", 2, 1, 0, false));
  const TkrFieldsDescriptor& f = *cursor->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
  constexpr int64_t kBig = int64_t{1} << 40;  // an ID beyond 32 bits
  for (int32_t i = 1; i <= 250; ++i) {
    f.InitRecord(record.data());
    const int64_t id = kBig + i;
    if (i % 50 != 7) f.SetFieldData(0, record.data(), &id);  // 5 records without "ID"
    uint8_t text[21] = {3, 'R', static_cast<uint8_t>('0' + i % 10), 'x'};
    f.SetFieldData(1, record.data(), text);
    krCheck(cursor->RecordInsert(0, record.data()));
  }
  cursor->Free();
  const Lines source = Content(c, "original_Loose");

  qx::TRepairTableCopy copy;
  TRecordingEvents events;
  ASSERT_TRUE(copy.CopyTable(*c.database, "original_Loose", "Loose", events));
  EXPECT_TRUE(events.failures.empty());
  EXPECT_EQ(events.progress.back(), "250 250 0");
  EXPECT_EQ(events.notes, (Lines{qx::IndexMissedRecordsText("Loose", "I_ID", 5)}));
  EXPECT_EQ(events.notes[0], "Loose : index I_ID missed 5 records, copied in physical order");
  // Every record is there: the ones of the index in its order, then the others.
  Lines stored = Content(c, "Loose");
  Lines expected = source;
  std::sort(stored.begin(), stored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
  c.Deactivate();
}

// A record whose BLOB is gone (its number points at nothing): that record fails, reported
// after the record stored before it; every other one is copied with its BLOB.
TEST_F(RepairCopyTest, ARecordWithAnUnreadableBlobFailsAlone) {
  c.Activate();
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, false);
  fields->AddField("Data", "", krtBlob, 0, 0, false);
  dictionary->AddRecordDescriptor();
  dictionary->AddBlobDescriptor();
  TkrAbstractDatabase* db = c.database->ServerDatabase();
  krCheck(db->TableCreate(true, "original_Blobs", "", dictionary.get(), 0, false));
  TkrAbstractCursor* cursor = nullptr;
  krCheck(db->TableOpen(cursor, "original_Blobs", "", 2, 1, 0, false));
  const TkrFieldsDescriptor& f = *cursor->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
  for (int32_t id = 1; id <= 8; ++id) {
    f.InitRecord(record.data());
    f.SetFieldData(0, record.data(), &id);
    const std::string content(static_cast<size_t>(id) * 100, static_cast<char>('a' + id));
    int64_t blobNr = int64_t{1} << 40;  // record 5: a number no BLOB has
    if (id != 5) {
      krCheck(cursor->BlobCreate(1, blobNr));
      krCheck(
          cursor->BlobWrite(1, 0, blobNr, static_cast<uint32_t>(content.size()), content.data()));
    }
    f.SetFieldData(1, record.data(), &blobNr);
    krCheck(cursor->RecordInsert(0, record.data()));
  }
  cursor->Free();

  qx::TRepairTableCopy copy;
  TRecordingEvents events;
  ASSERT_TRUE(copy.CopyTable(*c.database, "original_Blobs", "Blobs", events));
  EXPECT_EQ(events.failures, (std::vector<int64_t>{4}));
  EXPECT_EQ(events.progress.back(), "8 7 1");
  EXPECT_EQ(c.Ids("Blobs"), (std::vector<int32_t>{1, 2, 3, 4, 6, 7, 8}));
  const std::vector<std::string> blobs = c.Blobs("Blobs", "Data");
  ASSERT_EQ(blobs.size(), 7u);
  EXPECT_EQ(blobs[4], "6:" + std::string(600, 'g'));

  // A copy stopped midway stores nothing, not even the records sent before the failing one.
  struct TStopping : TRecordingEvents {
    int pumps = 0;
    bool CopyPump() override { return ++pumps < 7; }
  } stopping;
  EXPECT_FALSE(copy.CopyTable(*c.database, "original_Blobs", "Stopped", stopping));
  EXPECT_EQ(stopping.failures, (std::vector<int64_t>{4}));
  EXPECT_TRUE(c.Ids("Stopped").empty());
  EXPECT_EQ(c.Ids("Blobs").size(), 7u);
  c.Deactivate();
}

// A table damaged in one way while the engine is stopped: its records hold "ID" 1 to
// kRecords, a name "Rec0001" ... and a date; every tenth a BLOB. "I_ID" is unique.
enum class TDamage { None, Date, Duplicate, Blob, Garbage, GarbageBlock };
struct TDamageCase {
  const char* title;
  TDamage damage;
  int32_t at;                     // the record damaged (the first one for garbage)
  std::vector<int64_t> failures;  // the "ID" reported for each failed record
  std::set<int32_t> lost;         // the records not in the new table
};

class RepairCopyDamageTest : public RepairCopyTest,
                             public ::testing::WithParamInterface<TDamageCase> {
 protected:
  static constexpr int32_t kRecords = 300;
  static constexpr int32_t kGarbageRecords = 3;
  std::set<int32_t> garbled_;  // the records of a block overwritten

  static std::string Name(int32_t id) {
    char text[8];
    std::snprintf(text, sizeof(text), "Rec%04d", id);
    return text;
  }

  void MakeDamaged(const TDamageCase& k) {
    c.Activate();
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    fields->AddField("ID", "", krtInt32, 0, 0, false);
    fields->AddField("Name", "", krtShortString, 20, 0, false);
    fields->AddField("Day", "", krtDate, 0, 0, false);
    fields->AddField("Data", "", krtBlob, 0, 0, false);
    dictionary->AddRecordDescriptor();
    dictionary->AddBlobDescriptor();
    static_cast<TkrCompKeyDescriptor*>(
        dictionary->EnsureIndicesDescriptor()->AddIndex("I_ID", 0, 0, "")->KeyDescriptor())
        ->AddKeyField(0);
    TkrAbstractDatabase* db = c.database->ServerDatabase();
    krCheck(db->TableCreate(true, "original_Damaged", "", dictionary.get(), 0, false));
    TkrAbstractCursor* cursor = nullptr;
    krCheck(db->TableOpen(cursor, "original_Damaged", "", 2, 1, 0, false));
    const TkrFieldsDescriptor& f = *cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
    for (int32_t id = 1; id <= kRecords; ++id) {
      f.InitRecord(record.data());
      f.SetFieldData(0, record.data(), &id);
      const std::string name = Name(id);
      uint8_t text[21] = {static_cast<uint8_t>(name.size())};
      std::copy(name.begin(), name.end(), text + 1);
      f.SetFieldData(1, record.data(), text);
      // A day no calendar shows for the damaged record, an ordinary one for the others.
      const int32_t day = k.damage == TDamage::Date && id == k.at ? -2000000000 : 738000 + id;
      f.SetFieldData(2, record.data(), &day);
      if (id % 10 == 0 || (k.damage == TDamage::Blob && id == k.at)) {
        int64_t blobNr = int64_t{1} << 40;  // a number no BLOB has
        if (k.damage != TDamage::Blob || id != k.at) {
          const std::string content(static_cast<size_t>(id) * 50, static_cast<char>('A' + id % 26));
          krCheck(cursor->BlobCreate(3, blobNr));
          krCheck(cursor->BlobWrite(3, 0, blobNr, static_cast<uint32_t>(content.size()),
                                    content.data()));
        }
        f.SetFieldData(3, record.data(), &blobNr);
      }
      krCheck(cursor->RecordInsert(0, record.data()));
    }
    const int32_t idOffset = f.Field(0)->fdOffset();
    const int32_t nameOffset = f.Field(1)->fdOffset();
    const int32_t length = f.GetRecordLength();
    cursor->Free();
    c.Deactivate();
    if (k.damage == TDamage::None || k.damage == TDamage::Date || k.damage == TDamage::Blob) return;

    // The stored bytes, patched where the damaged record's name is.
    const std::string file = data.File("original_Damaged.kr1");
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t at = bytes.find(Name(k.at));
    ASSERT_NE(at, std::string::npos);
    const size_t start = at - 1 - static_cast<size_t>(nameOffset);
    if (k.damage == TDamage::Duplicate) {
      const int32_t earlier = k.at - 1;  // the ID of the record before it, twice in the table
      std::memcpy(&bytes[start + static_cast<size_t>(idOffset)], &earlier, sizeof(earlier));
    } else if (k.damage == TDamage::GarbageBlock) {
      // The whole block holding the record, header and chain included; the records in it
      // are lost.
      constexpr size_t kBlock = 4096;
      const size_t block = start / kBlock * kBlock;
      for (int32_t id = 1; id <= kRecords; ++id) {
        const size_t pos = bytes.find(Name(id));
        if (pos >= block && pos < block + kBlock) garbled_.insert(id);
      }
      std::fill_n(&bytes[block], kBlock, '\xA5');
    } else {
      // The slots of kGarbageRecords records (slot size = record length here) overwritten.
      const size_t next = bytes.find(Name(k.at + 1));
      ASSERT_NE(next, std::string::npos);
      const size_t slot = next - at;
      ASSERT_GE(slot, static_cast<size_t>(length));
      std::fill_n(&bytes[start], slot * kGarbageRecords, '\xA5');
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_P(RepairCopyDamageTest, EveryGoodRecordIsCopiedAndEachBadOneFailsOnce) {
  TDamageCase k = GetParam();
  MakeDamaged(k);
  if (k.damage == TDamage::GarbageBlock) {
    EXPECT_GT(garbled_.size(), 10u);
  }
  for (const int32_t id : garbled_) {
    k.failures.push_back(*garbled_.begin() - 1);
    k.lost.insert(id);
  }
  c.Activate();
  qx::TRepairTableCopy copy;
  TRecordingEvents events;
  ASSERT_TRUE(copy.CopyTable(*c.database, "original_Damaged", "Damaged", events));
  EXPECT_EQ(events.failures, k.failures);
  EXPECT_EQ(events.progress.back(),
            std::to_string(kRecords) + " " +
                std::to_string(kRecords - static_cast<int64_t>(k.failures.size())) + " " +
                std::to_string(k.failures.size()));
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= kRecords; ++id)
    if (!k.lost.count(id)) expected.push_back(id);
  std::vector<int32_t> stored = c.Ids("Damaged");
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);
  // The good records with their BLOBs; the damaged date carried over as stored.
  if (k.damage == TDamage::Date) {
    Lines source = Content(c, "original_Damaged"), target = Content(c, "Damaged");
    std::sort(source.begin(), source.end());
    std::sort(target.begin(), target.end());
    EXPECT_EQ(target, source);
  }
  size_t blobsExpected = 0;
  for (int32_t id = 10; id <= kRecords; id += 10)
    if (!k.lost.count(id)) ++blobsExpected;
  EXPECT_EQ(c.Blobs("Damaged", "Data").size(), blobsExpected);
  c.Deactivate();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepairCopyDamageTest,
    ::testing::Values(TDamageCase{"Undamaged", TDamage::None, 0, {}, {}},
                      TDamageCase{"UnconvertibleDate", TDamage::Date, 23, {}, {}},
                      TDamageCase{"KeyViolationInABatch", TDamage::Duplicate, 31, {30}, {31}},
                      TDamageCase{"UnreadableBlob", TDamage::Blob, 44, {43}, {44}},
                      TDamageCase{
                          "GarbageOverRecords", TDamage::Garbage, 12, {11, 11, 11}, {12, 13, 14}},
                      TDamageCase{"GarbageOverABlock", TDamage::GarbageBlock, 150, {}, {}}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace

// ---- Progress and damage over whole tables -------------------------------------------------

// A table of small records: the progress follows the records copied every 100 records,
// long before the first batch is full, and the final report is exact.
TEST_F(RepairCopyTest, ProgressFollowsTheRecordsNotTheBatches) {
  krtools::MakeRepairFixture(data.Path(), 1000);
  c.Activate();
  qx::TRepairTableCopy copy;
  TRecordingEvents events;
  ASSERT_TRUE(copy.CopyTable(*c.database, krtools::kPlainTable, "Copied", events));
  Lines expected;
  // Before the 99th, 199th ... record: the records before it.
  for (int64_t before = 98; before < 1000; before += 100)
    expected.push_back("1000 " + std::to_string(before) + " 0");
  expected.push_back("1000 1000 0");
  EXPECT_EQ(events.progress, expected);
  c.Deactivate();
}

// The key of each record of a table (physical order): "ID", or the fixture's "Number" of a
// table without it (the record's number shifted by 33 bits).
std::vector<int32_t> Keys(TRepairComponents& c, const std::string& table) {
  c.Activate();
  TkrAbstractCursor* cursor = nullptr;
  krCheck(c.database->ServerDatabase()->TableOpen(cursor, table, "", 0, 1, 0, false));
  const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
  const bool wide = fields.Field(0)->fdType() == krtInt64;
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  std::vector<int32_t> keys;
  cursor->SetToBegin();
  while (cursor->RecordGetNext(0, record.data()) == 0) {
    int64_t value = 0;
    bool isNull = false;
    fields.GetFieldData(0, record.data(), isNull, &value);
    keys.push_back(static_cast<int32_t>(wide ? value >> 33 : static_cast<int32_t>(value)));
  }
  cursor->Free();
  return keys;
}

// The block of the record file each record (by key) lies in: the high half of its reference.
std::map<int32_t, uint32_t> BlockOfEachRecord(TRepairComponents& c, const std::string& table) {
  const std::vector<int32_t> keys = Keys(c, table);
  TkrAbstractCursor* cursor = nullptr;
  krCheck(c.database->ServerDatabase()->TableOpen(cursor, table, "", 0, 1, 0, false));
  std::vector<uint8_t> record(
      static_cast<size_t>(cursor->GetFieldsDescriptor()->GetRecordLength()));
  std::map<int32_t, uint32_t> blocks;
  cursor->SetToBegin();
  for (size_t i = 0; cursor->RecordGetNext(0, record.data()) == 0; ++i) {
    uint8_t bookmark[256] = {};
    krCheck(cursor->GetBookmark(bookmark, sizeof(bookmark)));
    blocks[keys[i]] = static_cast<uint32_t>(rtl::GetU64(bookmark + krBookmarkOffsetRefNr) >> 32);
  }
  cursor->Free();
  return blocks;
}

// The number of the table's index (as its leaves carry it).
int32_t IndexNumber(TRepairComponents& c, const std::string& table, const std::string& index) {
  c.Activate();
  TkrAbstractCursor* cursor = nullptr;
  krCheck(c.database->ServerDatabase()->TableOpen(cursor, table, "", 0, 1, 0, false));
  auto* server = dynamic_cast<TkrServerTableCursor*>(cursor);
  const int32_t number =
      server ? server->Table()->Descriptor->IndicesDescriptor()->IndexNumberByName(index) : -1;
  cursor->Free();
  return number;
}

// What one copy of a damaged table kept and reported.
struct TCopyOutcome {
  std::vector<int32_t> stored;  // the keys of the rebuilt table, sorted
  std::set<int32_t> missing;    // the records of the source not in it
  TRecordingEvents events;
};

// Copies the table into "Rebuilt" and checks the accounting every damage must keep: no
// record twice, none that was not in the source, each missing record reported as failed
// exactly once, the final progress exact.
void CopyAndAccount(TRepairComponents& c, const std::string& table, int32_t records,
                    TCopyOutcome& out) {
  c.Activate();
  qx::TRepairTableCopy copy;
  ASSERT_TRUE(copy.CopyTable(*c.database, table, "Rebuilt", out.events));
  out.stored = Keys(c, "Rebuilt");
  std::sort(out.stored.begin(), out.stored.end());
  EXPECT_EQ(std::adjacent_find(out.stored.begin(), out.stored.end()), out.stored.end())
      << "a record copied twice";
  std::set<int32_t> kept(out.stored.begin(), out.stored.end());
  for (int32_t id = 1; id <= records; ++id)
    if (!kept.count(id)) out.missing.insert(id);
  EXPECT_EQ(kept.size() + out.missing.size(), static_cast<size_t>(records)) << "foreign records";
  EXPECT_EQ(out.events.failures.size(), out.missing.size());
  ASSERT_FALSE(out.events.progress.empty());
  EXPECT_EQ(out.events.progress.back(), std::to_string(records) + " " +
                                            std::to_string(kept.size()) + " " +
                                            std::to_string(out.missing.size()));
}

// A damage of the case table over the fixture's tables and what it may cost.
enum class TBar {
  TheBlock,      // all but the records of the damaged block
  BlobRecords,   // only records with a BLOB (every tenth)
  IntactBlocks,  // at least every record (without BLOB) of the blocks before the cut
  Everything,    // every record, no failure
};
struct TBarCase {
  const char* title;
  const char* table;
  repairdamage::TDamage damage;
  TBar bar;
};

class RepairCopyBarTest : public ::testing::TestWithParam<TBarCase> {
 protected:
  // 20,000 records as the figures are for; the fixture is made once.
  static constexpr int32_t kRecords = 20000;
  static TTempDir* fixture_;

  static void SetUpTestSuite() {
    fixture_ = new TTempDir;
    krtools::MakeRepairFixture(fixture_->Path(), kRecords);
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  static int32_t RecordsOf(const std::string& table) {
    return table == krtools::kNoIdTable ? kRecords / 10 + 1 : kRecords;
  }

  TTempDir data;
  TRepairComponents c{data.Path()};
};
TTempDir* RepairCopyBarTest::fixture_ = nullptr;

TEST_P(RepairCopyBarTest, EveryRecordIsKeptOrReportedAndTheKeptReachTheBar) {
  const TBarCase& k = GetParam();
  for (const auto& e : std::filesystem::directory_iterator(fixture_->Path()))
    std::filesystem::copy_file(e.path(), data.File(e.path().filename().string()));
  const int32_t records = RecordsOf(k.table);
  const std::map<int32_t, uint32_t> blockOf = BlockOfEachRecord(c, k.table);
  ASSERT_EQ(blockOf.size(), static_cast<size_t>(records));
  const int32_t idIndex = IndexNumber(c, k.table, qx::kCopyOrderIndex);
  c.Deactivate();
  const repairdamage::TDamageDone done =
      repairdamage::Damage(data.File(std::string(k.table) + ".kr1"), k.damage, idIndex);

  TCopyOutcome out;
  CopyAndAccount(c, k.table, records, out);
  std::cout << "[ figures  ] " << k.title << ": " << out.stored.size() << " of " << records
            << " kept, " << out.events.failures.size() << " failed\n";
  std::set<int32_t> allowed;  // the records the damage may cost
  switch (k.bar) {
    case TBar::TheBlock:
      for (const auto& [id, block] : blockOf)
        if (block == done.blocks.at(0)) allowed.insert(id);
      EXPECT_FALSE(allowed.empty());
      break;
    case TBar::BlobRecords:
      for (int32_t id = 10; id <= records; id += 10) allowed.insert(id);
      break;
    case TBar::IntactBlocks: {
      const uint64_t whole =
          done.cutAt /
          repairdamage::TTableFile(data.File(std::string(k.table) + ".kr1")).BlockSize();
      for (const auto& [id, block] : blockOf)
        if (block >= whole || (std::string(k.table) == krtools::kEverythingTable && id % 10 == 0))
          allowed.insert(id);
      break;
    }
    case TBar::Everything:
      break;
  }
  for (const int32_t id : out.missing) EXPECT_TRUE(allowed.count(id)) << "record " << id << " lost";
  c.Deactivate();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepairCopyBarTest,
    ::testing::Values(TBarCase{"ZeroedDataBlock", krtools::kEverythingTable,
                               repairdamage::TDamage::ZeroDataBlock, TBar::TheBlock},
                      TBarCase{"FlippedDataBlockHeader", krtools::kEverythingTable,
                               repairdamage::TDamage::FlipDataBlockHeader, TBar::TheBlock},
                      TBarCase{"DamagedBlobBlock", krtools::kEverythingTable,
                               repairdamage::TDamage::DamageBlobBlock, TBar::BlobRecords},
                      TBarCase{"CutAt60", krtools::kEverythingTable, repairdamage::TDamage::Cut60,
                               TBar::IntactBlocks},
                      TBarCase{"CutAt99_5", krtools::kEverythingTable,
                               repairdamage::TDamage::Cut995, TBar::IntactBlocks},
                      TBarCase{"PlainCutAt60", krtools::kPlainTable, repairdamage::TDamage::Cut60,
                               TBar::IntactBlocks},
                      TBarCase{"IdLeaves", krtools::kEverythingTable,
                               repairdamage::TDamage::IdLeaves, TBar::Everything},
                      // The walk of "I_ID" breaks inside the copy's transaction.
                      TBarCase{"EveryFourthLeaf", krtools::kEverythingTable,
                               repairdamage::TDamage::EveryFourthLeaf, TBar::Everything},
                      TBarCase{"PlainZeroedDataBlock", krtools::kPlainTable,
                               repairdamage::TDamage::ZeroDataBlock, TBar::TheBlock},
                      TBarCase{"NoIdZeroedDataBlock", krtools::kNoIdTable,
                               repairdamage::TDamage::ZeroDataBlock, TBar::TheBlock}),
    [](const auto& info) { return std::string(info.param.title); });

// Records that moved and records that went: a table of either record engine whose records
// were updated to grow (the variable engine moves their bodies to other blocks) and some
// deleted (whole blocks freed among them), with every leaf of "I_ID" zeroed. The scan of the
// record blocks finds the records the walk missed: each record once, no deleted one back.
class RepairCopyScanTest : public RepairCopyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RepairCopyScanTest, MovedRecordsAreCopiedOnceAndDeletedOnesStayGone) {
  const bool variable = GetParam();
  constexpr int32_t kRecords = 3000;
  c.Activate();
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, false);
  fields->AddField("Name", "", krtShortString, 200, 0, false);
  if (variable) {
    auto* record = static_cast<TkrHeapRecordDescriptor*>(
        dictionary->AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()));
    record->SetRecordEngineName("Variable");
    record->AddRecordCompression();
  } else {
    dictionary->AddRecordDescriptor();
  }
  static_cast<TkrCompKeyDescriptor*>(
      dictionary->EnsureIndicesDescriptor()->AddIndex("I_ID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(0);
  TkrAbstractDatabase* db = c.database->ServerDatabase();
  krCheck(db->TableCreate(true, "Moved", "", dictionary.get(), 0, false));
  TkrAbstractCursor* cursor = nullptr;
  krCheck(db->TableOpen(cursor, "Moved", "", 2, 1, 0, false));
  krCheck(db->TransactionStart(false, false));
  const TkrFieldsDescriptor& f = *cursor->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
  auto setName = [&](int32_t id, size_t length) {
    uint8_t text[201] = {static_cast<uint8_t>(length)};
    std::fill_n(text + 1, length, static_cast<uint8_t>('a' + id % 26));
    f.SetFieldData(1, record.data(), text);
  };
  for (int32_t id = 1; id <= kRecords; ++id) {
    f.InitRecord(record.data());
    f.SetFieldData(0, record.data(), &id);
    setName(id, 4);
    krCheck(cursor->RecordInsert(0, record.data()));
  }
  // Every third record grows; the ones from 1001 to 1600 and every seventh go.
  std::vector<int32_t> expected;
  krCheck(cursor->SetToBegin());
  while (cursor->RecordGetNext(0, record.data()) == 0) {
    int32_t id = 0;
    bool isNull = false;
    f.GetFieldData(0, record.data(), isNull, &id);
    if ((id > 1000 && id <= 1600) || id % 7 == 0) {
      krCheck(cursor->RecordDelete(nullptr));
      continue;
    }
    if (id % 3 == 0) {
      setName(id, 150);
      krCheck(cursor->RecordModify(record.data(), true));
    }
    expected.push_back(id);
  }
  krCheck(db->TransactionCommit());
  cursor->Free();
  const Lines source = Content(c, "Moved");
  ASSERT_EQ(source.size(), expected.size() + 1);  // and the counter
  const int32_t idIndex = IndexNumber(c, "Moved", "I_ID");
  c.Deactivate();
  repairdamage::Damage(data.File("Moved.kr1"), repairdamage::TDamage::IdLeaves, idIndex);

  c.Activate();
  qx::TRepairTableCopy copy;
  TRecordingEvents events;
  ASSERT_TRUE(copy.CopyTable(*c.database, "Moved", "Rebuilt", events));
  EXPECT_TRUE(events.failures.empty());
  EXPECT_EQ(events.progress.back(),
            std::to_string(expected.size()) + " " + std::to_string(expected.size()) + " 0");
  std::vector<int32_t> stored = Keys(c, "Rebuilt");
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);
  Lines copied = Content(c, "Rebuilt");
  Lines sorted = source;
  std::sort(copied.begin(), copied.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(copied, sorted);
  c.Deactivate();
}

INSTANTIATE_TEST_SUITE_P(Engines, RepairCopyScanTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "Variable" : "Static");
                         });
