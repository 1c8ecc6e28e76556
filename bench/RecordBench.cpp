// Records with their indices, each case in a child process of its own beside its SQLite twin
// doing the same work: one durable transaction storing a fixed number of records (a 64-bit
// ID, two integers, a float, two short texts and a date) into a new table with a unique index
// on the ID and an index on the first text, through the record engine and the indices engine
// of a table file on disk with the journal; and point lookups by ID in such a table (the
// index searched, then the record read).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchRows.h"
#include "bench/BenchSupport.h"
#include "bench/BenchTables.h"
#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "engine/storage/krsrStreamEngineBase.h"
#include "engine/storage/krsrTemporaryStorageBase.h"
#include "engine/storage/krsrTimeoutHandling.h"

namespace {

using namespace kr;
using krbench::TBenchFolder;
using krbench::TRow;
using krbench::TRows;
using krbench::TSqliteDb;
using krbench::TSqliteStatement;

using krbench::kId;
// Point lookups timed per case.
constexpr uint64_t kLookups = 200000;

class TBenchTransaction : public TkrBaseTransaction {
  RTL_CLASS(TBenchTransaction, TkrBaseTransaction)
 public:
  using TkrBaseTransaction::TkrBaseTransaction;
  void Commit() override { BufferManager->Commit(this, nullptr, false); }
  void Rollback() override { BufferManager->Rollback(this); }
};

// A new table file on disk made from the bench dictionary with the dictionary's own engines
// (found by the names it stores), with a 256 MB cache budget and the temporary storage on.
class TBenchRecordTable {
 public:
  TBenchRecordTable() {
    krTimeoutStart(0, true);
    if (!gkrTempStorageClass.load()) throw std::runtime_error("no temporary storage class");
    bm = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
    bm->SetMaxRAM(krbench::kCacheMB);
    bm->SetTempStorageSize(krbench::kTempStorageMB);
    dict = rtl::MakeOwned<TkrServerDataDict>();
    krbench::AddRowFields(*dict);
    if (!dict->RecordDescriptor()) dict->AddRecordDescriptor();
    // Only the two indices: no index on the reference.
    if (dict->IndicesDescriptor()) dict->RemoveIndicesDescriptor();
    krbench::AddRowIndices(*dict);
    const TkrFieldsDescriptor* f = dict->FieldsDescriptor();

    file = TkrBaseFile::CreateForPath(folder_.File("bench.dat"), true, bm.get());
    file->FileName = folder_.File("bench.dat");
    file->Folder = folder_.Path();
    file->BufferManager = bm.get();
    file->StreamEngineName = std::string(krDefaultEngineName);
    file->Open(2, 0, false, true);
    auto t = StartTransaction();
    file->SetHeaderFormatSignature(t.get(), nullptr, krHeaderSignature("KR!2"));
    access = rtl::MakeOwned<TkrBlockAccess>(file.get(), 0, "bench", nullptr);
    accessPtr_ = access.get();
    stream = TkrBaseStreamEngine::CreateForDictionary(*dict, access.get(), t.get());
    dict->SaveToStreamEngine(*stream, t.get());
    records = TkrBaseRecordEngine::CreateForDictionary(*dict, Accesses(), t.get());
    indices_ =
        TkrBaseIndicesEngine::CreateForDictionary(*dict, Accesses(), records.get(), t.get(), false);
    t->Commit();
    recordLength = static_cast<size_t>(f->GetRecordLength());
  }
  ~TBenchRecordTable() {
    indices_.reset();
    records.reset();
    stream.reset();
    access.reset();
    bm->ReleaseFileBlocks(*file);
    file->Close();
    file.reset();
    bm.reset();
  }

  // A transaction with its journal in the table's folder, as the server starts one.
  rtl::Owned<TBenchTransaction> StartTransaction() {
    auto t = rtl::MakeOwned<TBenchTransaction>(bm.get(), false, nullptr);
    const TkrJournalEngineClass cls = gkrJournalEngineClass.load();
    if (!cls) throw std::runtime_error("no journal engine class registered");
    t->Journal = cls->Create(krJournalFileName(folder_.Path(), t->TransactionNumber));
    return t;
  }

  // The record image of a row.
  void Build(const TRow& row, uint8_t* record) const {
    krbench::BuildRow(*dict->FieldsDescriptor(), row, record);
  }

  // Stores the rows in one durable transaction.
  void Store(const TRows& rows) {
    std::vector<uint8_t> record(recordLength);
    TRow row;
    auto t = StartTransaction();
    for (uint32_t i = 0; i < rows.Count(); ++i) {
      rows.Row(i, row);
      Build(row, record.data());
      TkrRefNr ref = 0;
      records->RecordAdd(t.get(), ref, record.data());
      const int32_t code =
          indices_->InsertRecordKeys(t.get(), record.data(), static_cast<int64_t>(ref), nullptr);
      if (code != 0) throw std::runtime_error("key insert failed: " + std::to_string(code));
    }
    t->Commit();
  }

  TkrBaseIndicesEngine& Indices() { return *indices_; }
  TkrBlockAccesses Accesses() { return TkrBlockAccesses(&accessPtr_, 1); }
  const TBenchFolder& Folder() const { return folder_; }

  rtl::Owned<TkrBufferManager> bm;
  rtl::Owned<TkrServerDataDict> dict;
  rtl::Owned<TkrBaseFile> file;
  rtl::Owned<TkrBlockAccess> access;
  rtl::Owned<TkrBaseStreamEngine> stream;
  rtl::Owned<TkrBaseRecordEngine> records;
  size_t recordLength = 0;

 private:
  TBenchFolder folder_;
  TkrBlockAccess* accessPtr_ = nullptr;
  rtl::Owned<TkrBaseIndicesEngine> indices_;
};

// SQLite's twin: the same columns, the ID as the integer primary key and an index on the
// name, the rollback journal with its deletion synced (as durable as ours), the same page
// size and cache budget.
class TSqliteRecordTable {
 public:
  TSqliteRecordTable() : db_(folder_.File("bench.db")) {
    db_.UseBenchPagesAndCache();
    db_.UseDurableRollbackJournal();
    db_.Exec(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, f REAL, name TEXT, "
        "city TEXT, day INTEGER)");
    db_.Exec("CREATE INDEX t_name ON t(name)");
  }
  void Store(const TRows& rows) {
    TSqliteStatement insert(db_.Handle(), "INSERT INTO t VALUES(?, ?, ?, ?, ?, ?, ?)");
    TRow row;
    db_.Exec("BEGIN");
    for (uint32_t i = 0; i < rows.Count(); ++i) {
      rows.Row(i, row);
      krbench::BindRow(insert, row);
      insert.Step();
      insert.Reset();
    }
    db_.Exec("COMMIT");
  }
  TSqliteDb& Db() { return db_; }
  const TBenchFolder& Folder() const { return folder_; }

 private:
  TBenchFolder folder_;
  TSqliteDb db_;
};

double FileMiB(const std::string& path) {
  return static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}

// One durable transaction storing Arg() records with their keys into the new table.
void StoreRecords(krbench::TCaseRun& run) {
  const TRows rows(run);
  TBenchRecordTable table;
  run.StartTimer();
  table.Store(rows);
  run.StopTimer();
  run.SetFigure("file_MiB", FileMiB(table.Folder().File("bench.dat")));
  run.SetItems(static_cast<double>(run.Arg()));
  run.SetFigure("records", static_cast<double>(run.Arg()));
}

void StoreRecordsSqlite(krbench::TCaseRun& run) {
  const TRows rows(run);
  TSqliteRecordTable table;
  run.StartTimer();
  table.Store(rows);
  run.StopTimer();
  run.SetFigure("file_MiB", FileMiB(table.Folder().File("bench.db")));
  run.SetItems(static_cast<double>(run.Arg()));
  run.SetFigure("records", static_cast<double>(run.Arg()));
}

// The IDs the lookups ask for, in random order.
std::vector<int64_t> LookupIds(uint32_t count) {
  std::vector<int64_t> ids(kLookups);
  std::mt19937_64 random(7);
  for (int64_t& id : ids) id = static_cast<int64_t>(random() % count) + 1;
  return ids;
}

// Point lookups by ID in a table of Arg() records: the ID index searched for the key, then
// the record read; each record's ID checked.
void LookupById(krbench::TCaseRun& run) {
  const TRows rows(run);
  TBenchRecordTable table;
  table.Store(rows);
  const std::vector<int64_t> ids = LookupIds(rows.Count());
  TkrBaseIndexEngine& index = *table.Indices().IndexEngine(0);
  rtl::Owned<TkrBaseIndexPath> path(index.CreateIndexPath());
  std::vector<uint8_t> probe(table.recordLength), record(table.recordLength);
  std::vector<uint8_t> key(index.KeyEngine->KeyByteCount());
  const TkrFieldsDescriptor* f = table.dict->FieldsDescriptor();
  auto t = rtl::MakeOwned<TBenchTransaction>(table.bm.get(), true, nullptr);
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    const int64_t id = ids[i % ids.size()];
    f->InitRecord(probe.data());
    f->SetFieldData(kId, probe.data(), &id);
    index.KeyEngine->BuildKey(probe.data(), key.data(), 0, true);
    if (!index.FindKey(t.get(), key.data(), 0, 0, 0, path.get(), 0, nullptr))
      throw std::runtime_error("ID not found");
    table.records->RecordGet(t.get(), record.data(), static_cast<TkrRefNr>(path->RefNr));
    int64_t got = 0;
    std::memcpy(&got, f->GetFieldPtr(kId, record.data()), sizeof got);
    if (got != id) throw std::runtime_error("wrong record");
  }
  run.StopTimer();
  run.SetItems(static_cast<double>(run.Operations()));
}

void LookupByIdSqlite(krbench::TCaseRun& run) {
  const TRows rows(run);
  TSqliteRecordTable table;
  table.Store(rows);
  const std::vector<int64_t> ids = LookupIds(rows.Count());
  TSqliteStatement select(table.Db().Handle(),
                          "SELECT id, a, b, f, name, city, day FROM t WHERE id=?");
  table.Db().Exec("BEGIN");
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    const int64_t id = ids[i % ids.size()];
    select.BindInt(1, id);
    if (!select.Step() || select.ColumnInt(0) != id) throw std::runtime_error("wrong row");
    select.ColumnBlob(4);
    select.Reset();
  }
  run.StopTimer();
  table.Db().Exec("COMMIT");
  run.SetItems(static_cast<double>(run.Operations()));
}

[[maybe_unused]] auto* const kStoreRecords =
    krbench::RegisterRecordCase("BM_StoreIndexedRecords", StoreRecords, "KR_BENCH_RECORDS");
[[maybe_unused]] auto* const kStoreRecordsSqlite = krbench::RegisterRecordCase(
    "BM_StoreIndexedRecords_SQLiteDelete", StoreRecordsSqlite, "KR_BENCH_RECORDS");
[[maybe_unused]] auto* const kLookupById =
    krbench::RegisterRecordCase("BM_LookupById", LookupById, "KR_BENCH_RECORDS")
        -> Iterations(kLookups) -> Unit(benchmark::kMicrosecond);
[[maybe_unused]] auto* const kLookupByIdSqlite =
    krbench::RegisterRecordCase("BM_LookupById_SQLite", LookupByIdSqlite, "KR_BENCH_RECORDS")
        -> Iterations(kLookups) -> Unit(benchmark::kMicrosecond);

}  // namespace
