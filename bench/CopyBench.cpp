// A table copied into a fresh one with the same dictionary, each side in a child process of
// its own: ours the way a client copies, reading batches of records with their BLOBs out of
// the old table (RecordGetBatchEx) and storing each into the new one (RecordInsertBatch,
// one durable transaction per batch of 16 MiB), through the server's session, database and
// table cursors on a folder on disk; SQLite's twin runs INSERT INTO new SELECT * FROM old
// (one durable transaction). Both tables have the rows of the record benchmarks with a BLOB
// of 1,000 bytes on every tenth, a unique index on the ID and an index on the name.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchRows.h"
#include "bench/BenchSupport.h"
#include "engine/dictionary/krsdRecordBatchLayout.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "tests/engine/server/krsrBatchStreamBuilder.h"

namespace {

using namespace kr;
using krbench::TBenchFolder;
using krbench::TRow;
using krbench::TRows;

constexpr int32_t kData = krbench::kDate + 1;
constexpr size_t kBlobSize = 1000;
// The batch size of a client's copy.
constexpr uint32_t kBatchBytes = 16u << 20;

int64_t CopyRecords() {
  const uint64_t n = krbench::SizeFromEnv("KR_BENCH_COPY_RECORDS", 1000000);
  if (n == 0 || n >= 0x7FFFFFFF) throw std::runtime_error("KR_BENCH_COPY_RECORDS is out of range");
  return static_cast<int64_t>(n);
}

bool HasBlob(int64_t id) {
  return id % 10 == 0;
}

void Check(int32_t code, const char* what) {
  if (code != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(code));
}

// A started engine with a session and a database on a folder, the old table filled.
class TServerCopy {
 public:
  explicit TServerCopy(const TRows& rows) {
    krTimeoutStart(0, true);
    engine_ = rtl::MakeOwned<TkrServerEngine>(nullptr);
    engine_->SetTempStorePath(temp_.Path());
    engine_->SetMaxRAM(static_cast<int32_t>(krbench::kCacheMB));
    engine_->SetActive(true);
    TkrAbstractSession* session = nullptr;
    Check(engine_->SessionOpen(session, "user", "", "client", 0), "session open");
    Check(session->DatabaseOpen(db_, "Path", folder_.Path(), nullptr, 2, 1, 0), "database open");
    rtl::Owned<TkrServerDataDict> dict = rtl::MakeOwned<TkrServerDataDict>();
    krbench::AddRowFields(*dict);
    dict->FieldsDescriptor()->AddField("Data", "", krtBlob, 0, 0, false);
    dict->AddRecordDescriptor();
    dict->AddBlobDescriptor();
    if (dict->IndicesDescriptor()) dict->RemoveIndicesDescriptor();
    krbench::AddRowIndices(*dict);
    Check(db_->TableCreate(false, "Old", "", dict.get(), 0, false), "create old");
    Check(db_->TableCreate(false, "New", "", dict.get(), 0, false), "create new");
    Check(db_->TableOpen(old_, "Old", "", 2, 1, 0, false), "open old");
    Check(db_->TableOpen(new_, "New", "", 2, 1, 0, false), "open new");
    Fill(rows);
  }
  ~TServerCopy() {
    old_->Free();
    new_->Free();
  }

  // Every record of the old table into the new one, batch by batch.
  void Copy() {
    Check(old_->SetToBegin(), "set to begin");
    TkrMemoryStream stream;
    for (;;) {
      Check(old_->RecordGetBatchEx(kBatchBytes, krBatchOption(gboBlobs), stream, -1, true),
            "batch read");
      Check(new_->RecordInsertBatch(stream), "batch insert");
      const int32_t status = rtl::GetI32(static_cast<const uint8_t*>(stream.Memory()) + krrbStatus);
      if (status == krErrEof) break;
      Check(status, "batch read");
    }
  }
  uint32_t NewCount() {
    uint32_t count = 0;
    Check(new_->GetRecordCountEx(4, count, false), "count");
    return count;
  }

 private:
  void Fill(const TRows& rows) {
    const TkrFieldsDescriptor& fields = *old_->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    auto builder = std::make_unique<krtest::TBatchStreamBuilder>(fields);
    auto flush = [&] {
      TkrMemoryStream stream;
      stream.WriteBuffer(builder->Bytes().data(), static_cast<int64_t>(builder->Bytes().size()));
      Check(old_->RecordInsertBatch(stream), "fill");
      builder = std::make_unique<krtest::TBatchStreamBuilder>(fields);
    };
    TRow row;
    for (uint32_t i = 0; i < rows.Count(); ++i) {
      rows.Row(i, row);
      krbench::BuildRow(fields, row, record.data());
      if (HasBlob(row.id)) {
        const auto* blob = reinterpret_cast<const char*>(
            krbench::Payload(static_cast<uint64_t>(row.id), kBlobSize));
        builder->Add(record.data(), {{kData, std::string(blob, kBlobSize)}});
      } else {
        builder->Add(record.data());
      }
      if (builder->Bytes().size() >= kBatchBytes) flush();
    }
    flush();
  }

  TBenchFolder temp_, folder_;
  rtl::Owned<TkrServerEngine> engine_;
  TkrAbstractDatabase* db_ = nullptr;
  TkrAbstractCursor* old_ = nullptr;
  TkrAbstractCursor* new_ = nullptr;
};

void CopyTable(krbench::TCaseRun& run) {
  const TRows rows(static_cast<uint32_t>(run.Arg()));
  TServerCopy copy(rows);
  run.StartTimer();
  copy.Copy();
  run.StopTimer();
  if (copy.NewCount() != rows.Count()) throw std::runtime_error("records missing after the copy");
  run.SetItems(static_cast<double>(run.Arg()));
  run.SetFigure("records", static_cast<double>(run.Arg()));
}

void CopyTableSqlite(krbench::TCaseRun& run) {
  const TRows rows(static_cast<uint32_t>(run.Arg()));
  TBenchFolder folder;
  krbench::TSqliteDb db(folder.File("bench.db"));
  db.UseBenchPagesAndCache();
  db.Exec("PRAGMA journal_mode=DELETE");
  db.Exec("PRAGMA synchronous=EXTRA");
  for (const char* table : {"old", "new"}) {
    const std::string t(table);
    db.Exec("CREATE TABLE " + t +
            "(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, f REAL, name TEXT, city TEXT, "
            "day INTEGER, data BLOB)");
    db.Exec("CREATE INDEX " + t + "_name ON " + t + "(name)");
  }
  {
    krbench::TSqliteStatement insert(db.Handle(), "INSERT INTO old VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    TRow row;
    db.Exec("BEGIN");
    for (uint32_t i = 0; i < rows.Count(); ++i) {
      rows.Row(i, row);
      insert.BindInt(1, row.id);
      insert.BindInt(2, row.a);
      insert.BindInt(3, row.b);
      insert.BindDouble(4, row.f);
      insert.BindText(5, row.name, row.nameLength);
      insert.BindText(6, row.city, row.cityLength);
      insert.BindInt(7, row.date);
      if (HasBlob(row.id))
        insert.BindBlob(8, krbench::Payload(static_cast<uint64_t>(row.id), kBlobSize),
                        static_cast<int>(kBlobSize));
      insert.Step();
      insert.Reset();
    }
    db.Exec("COMMIT");
  }
  run.StartTimer();
  db.Exec("INSERT INTO new SELECT * FROM old");
  run.StopTimer();
  krbench::TSqliteStatement count(db.Handle(), "SELECT count(*) FROM new");
  if (!count.Step() || count.ColumnInt(0) != rows.Count())
    throw std::runtime_error("rows missing after the copy");
  run.SetItems(static_cast<double>(run.Arg()));
  run.SetFigure("records", static_cast<double>(run.Arg()));
}

[[maybe_unused]] auto* const kCopyTable =
    krbench::RegisterIsolated("BM_CopyTableByBatches", CopyTable) -> Arg(CopyRecords())
        -> Iterations(1) -> Unit(benchmark::kSecond);
[[maybe_unused]] auto* const kCopyTableSqlite =
    krbench::RegisterIsolated("BM_CopyTableByBatches_SQLiteDelete", CopyTableSqlite)
        -> Arg(CopyRecords()) -> Iterations(1) -> Unit(benchmark::kSecond);

}  // namespace
