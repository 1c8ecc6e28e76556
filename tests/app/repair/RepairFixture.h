// Shared pieces of the repair tests: the engine components of a run over a temporary
// folder made by the fixture generator, and a copier that stands in for the table copy
// routine (native record images, BLOB fields left Null) with scripted failures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/repair/RepairTable_run.h"
#include "engine/client/krdb.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Paths.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Streams.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"
#include "tools/RepairFixture.h"

namespace repairtest {

using namespace kr;

// A fresh folder, removed with everything in it at the end.
using TTempDir = krtest::TTempFolder;

// The names of the folder's entries (files and folders), sorted.
inline std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The engine, session and database of a run, as the window sets them up.
struct TRepairComponents {
  explicit TRepairComponents(const std::string& folder) {
    engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
    engine->SetName("ServerEngine");
    engine->SetTableExtension("kr1");
    engine->SetTempStoreSize(0);
    engine->SetMaxRAM(16);
    session = rtl::MakeOwned<TkrSession>(nullptr);
    session->SetName("Session");
    session->SetServerEngine(engine.get());
    database = rtl::MakeOwned<TkrDatabase>(nullptr);
    database->SetName("Database");
    database->SetSession(session.get());
    database->SetAliasPath(folder);
  }
  ~TRepairComponents() {
    database.reset();
    session.reset();
    engine.reset();
  }
  // The table names of the folder (the components are made active).
  std::vector<std::string> Tables() {
    Activate();
    rtl::TStringList list;
    database->GetTableNames(&list);
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
    return names;
  }
  void Activate() {
    engine->SetActive(true);
    session->SetActive(true);
    database->SetActive(true);
  }
  void Deactivate() {
    database->SetActive(false);
    session->SetActive(false);
    engine->SetActive(false);
  }
  // The "ID" of every record of the table in physical order (the first field, an Int32), or
  // in the order of the index named.
  std::vector<int32_t> Ids(const std::string& table, const std::string& index = "") {
    Activate();
    TkrAbstractCursor* cursor = nullptr;
    krCheck(database->ServerDatabase()->TableOpen(cursor, table, "", 0, 1, 0, false));
    if (!index.empty()) krCheck(cursor->SwitchToIndex(index, -1, false));
    std::vector<int32_t> ids;
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    cursor->SetToBegin();
    while (cursor->RecordGetNext(0, record.data()) == 0) {
      int64_t id = 0;  // room for an Int64 first field; an Int32 fills the low half
      bool isNull = false;
      fields.GetFieldData(0, record.data(), isNull, &id);
      ids.push_back(static_cast<int32_t>(id));
    }
    cursor->Free();
    return ids;
  }

  // Each record's BLOB fields by field name, as "ID:content" lines (Null BLOBs left out).
  std::vector<std::string> Blobs(const std::string& table, const std::string& field) {
    Activate();
    TkrAbstractCursor* cursor = nullptr;
    krCheck(database->ServerDatabase()->TableOpen(cursor, table, "", 0, 1, 0, false));
    std::vector<std::string> blobs;
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    const int32_t at = fields.FieldIndexByName(field);
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    cursor->SetToBegin();
    while (cursor->RecordGetNext(0, record.data()) == 0) {
      int32_t id = 0;
      int64_t blobNr = 0;
      bool isNull = false;
      fields.GetFieldData(0, record.data(), isNull, &id);
      fields.GetFieldData(at, record.data(), isNull, &blobNr);
      if (isNull) continue;
      rtl::TMemoryStream stream;
      krCheck(cursor->BlobRead(at, 0, blobNr, 0xFFFFFFFF, stream, false));
      blobs.push_back(std::to_string(id) + ":" +
                      std::string(static_cast<const char*>(stream.Memory()),
                                  static_cast<size_t>(stream.Size())));
    }
    cursor->Free();
    return blobs;
  }

  rtl::Owned<TkrServerEngine> engine;
  rtl::Owned<TkrSession> session;
  rtl::Owned<TkrDatabase> database;
};

// Raised by the copier where a test makes the copy break off.
class TCopyBrokenOff : public std::runtime_error {
 public:
  TCopyBrokenOff() : std::runtime_error("copy broken off") {}
};

// Copies the records natively in physical order. Records whose "ID" is in failIds are
// reported as failed, not stored. With breakTable set, the copy of that table raises after
// breakAfter records stored (the target is left half-made). The pump is asked after each
// record; progress is told every 100 records and at the end.
class TStandInCopier : public qx::IRepairTableCopier {
 public:
  std::set<int32_t> failIds;
  std::string breakTable;
  int breakAfter = 0;
  std::vector<std::string> copies;  // "source>target"
  // Called after each record stored, with the count so far.
  std::function<void(int64_t copied)> onRecord;

  bool CopyTable(TkrDatabase& database, const std::string& sourceName,
                 const std::string& targetName, qx::IRepairCopyEvents& events) override {
    copies.push_back(sourceName + ">" + targetName);
    TkrAbstractDatabase* db = database.ServerDatabase();
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    krCheck(db->TableGetDictionary(sourceName, "", dictionary.get()));
    krCheck(db->TableCreate(true, targetName, "", dictionary.get(), 0, false));
    TkrAbstractCursor* source = nullptr;
    TkrAbstractCursor* target = nullptr;
    krCheck(db->TableOpen(source, sourceName, "", 0, 1, 0, false));
    const int32_t rc = db->TableOpen(target, targetName, "", 2, 1, 0, false);
    if (rc != 0) {
      source->Free();
      krCheck(rc);
    }
    struct TClose {
      TkrAbstractCursor* a;
      TkrAbstractCursor* b;
      ~TClose() {
        a->Free();
        b->Free();
      }
    } close{source, target};
    const TkrFieldsDescriptor& fields = *source->GetFieldsDescriptor();
    const bool hasId = fields.FieldCount() > 0 && fields.Field(0)->fdName() == "ID";
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    uint32_t total = 0;
    source->GetRecordCountEx(4, total, false);
    int64_t copied = 0, failed = 0, lastId = 0, counter = 0;
    source->SetToBegin();
    while (source->RecordGetNext(0, record.data()) == 0) {
      if (++counter % 100 == 0) events.CopyProgress(sourceName, targetName, total, copied, failed);
      int32_t id = 0;
      bool isNull = true;
      if (hasId) fields.GetFieldData(0, record.data(), isNull, &id);
      if (failIds.count(id)) {
        ++failed;
        events.CopyFailure(targetName, lastId);
      } else {
        for (int32_t f = 0; f < fields.FieldCount(); ++f) {
          const TkrFieldType t = fields.Field(f)->fdType();
          if (t == krtBlob || t == krtBlobMemo || t == krtBlobGraphic || t == krtBlobWideMemo)
            fields.SetFieldNull(f, record.data(), true);
        }
        krCheck(target->RecordInsert(0, record.data()));
        ++copied;
        lastId = hasId ? id : 0;
        if (!breakTable.empty() && sourceName.size() > qx::kOriginalPrefixLength &&
            sourceName.substr(qx::kOriginalPrefixLength) == breakTable && copied == breakAfter)
          throw TCopyBrokenOff();
        if (onRecord) onRecord(copied);
      }
      if (!events.CopyPump()) return false;
    }
    events.CopyProgress(sourceName, targetName, total, copied, failed);
    return true;
  }
};

// Records what the run tells its view; onPump runs at each message processing.
class TRecordingView : public qx::IRepairRunView {
 public:
  std::vector<std::string> started;
  std::vector<std::string> progress;  // "target total copied failed"
  std::vector<std::string> failures;  // "target lastId"
  int pumps = 0;
  std::function<void()> onPump;

  void TableStarted(const std::string& tableName) override { started.push_back(tableName); }
  void CopyProgress(const std::string&, const std::string& targetName, int64_t total,
                    int64_t copied, int64_t failed) override {
    progress.push_back(targetName + " " + std::to_string(total) + " " + std::to_string(copied) +
                       " " + std::to_string(failed));
  }
  void CopyFailure(const std::string& targetName, int64_t lastId) override {
    failures.push_back(targetName + " " + std::to_string(lastId));
  }
  void ProcessMessages() override {
    ++pumps;
    if (onPump) onPump();
  }
  void TableNotRepaired(const std::string& tableName, const std::string& reason) override {
    notRepaired.push_back(tableName + ": " + reason);
  }
  std::vector<std::string> notRepaired;  // "table: reason"
};

// The stand-in copy of one table outside a run (an old copy, a half-made table), the
// components active.
inline bool StandInCopy(TRepairComponents& c, TStandInCopier& copier, const std::string& source,
                        const std::string& target) {
  TRecordingView sink;
  qx::TRepairRun events(*c.engine, *c.session, *c.database, copier, sink, nullptr);
  return copier.CopyTable(*c.database, source, target, events);
}

// A fixture folder of records records after a repair that went to its end: every table
// holds every record and BLOB it was made with, under its own name.
inline void ExpectWholeFixtureFolder(const std::string& folder, int32_t records) {
  std::vector<int32_t> ids;
  for (int32_t i = 1; i <= records; ++i) ids.push_back(i);
  TRepairComponents c(folder);
  EXPECT_EQ(c.Tables(), (std::vector<std::string>{"Everything", "NoId", "Plain"}));
  EXPECT_EQ(c.Ids("Everything"), ids);
  EXPECT_EQ(c.Ids("Plain"), ids);
  EXPECT_EQ(c.Ids("NoId").size(), static_cast<size_t>(records / 10 + 1));
  // The name index holds a key for every record (a copy puts its keys in at the commit).
  for (const char* table : {"Everything", "Plain"}) {
    std::vector<int32_t> byName = c.Ids(table, "ByName");
    std::sort(byName.begin(), byName.end());
    EXPECT_EQ(byName, ids) << table;
  }
  std::vector<std::string> blobs;
  for (int32_t id = 10; id <= records; id += 10)
    blobs.push_back(std::to_string(id) + ":" + krtools::FixtureBlob(id));
  EXPECT_EQ(c.Blobs("Everything", "Data"), blobs);
  c.Deactivate();
}

}  // namespace repairtest
