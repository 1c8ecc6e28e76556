// Fuzzes the SQL engine's execution: the input's bytes are an SQL script (one byte a
// character) run through the server database's direct execution against a small database
// of two tables with indices, a view, a stored function and a procedure. Every script either
// runs or fails with an error code; a crash, a sanitizer report or a hang is a finding.
//
// Each script runs inside a transaction that is rolled back afterwards; a script that may
// have changed what a rollback does not restore (data definition, its own transaction
// statements, a procedure call) or that left the tables' record counts changed makes the
// database be built again before the next input. A script's time is bounded by the
// statement deadline (KR_SQL_EXEC_FUZZ_MS, 2000 ms by default) besides libFuzzer's -timeout.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/engine/krsqlEngine.h"
#include "engine/sql/sqlUnits.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Units.h"

namespace {

using namespace kr;

const char* const kSchema[] = {
    "CREATE TABLE t0 (id INT PRIMARY KEY, i INT, f REAL, s VARCHAR(12), c CHAR(4), d DATE, "
    "m MONEY, b BOOLEAN, x TEXT)",
    "INSERT INTO t0 VALUES (1, 1, 1.5, 'ab', 'x', DATE '2020-01-02', 2.5, TRUE, 'memo'), "
    "(2, NULL, -0.25, 'AB ', NULL, NULL, NULL, FALSE, NULL), (3, 3, NULL, NULL, 'ab ', "
    "DATE '1999-12-31', 0, NULL, 'x'), (4, -2, 2, 'b%', 'B', DATE '2000-02-29', -1, TRUE, '')",
    "CREATE TABLE t1 (id INT, i INT, j SMALLINT, s VARCHAR(8), t TIMESTAMP)",
    "INSERT INTO t1 VALUES (1, 1, 1, 'a', TIMESTAMP '2020-01-02 10:00:00'), (2, 2, 2, 'ab', "
    "NULL), (3, NULL, NULL, NULL, NULL), (4, 1, 1, 'A', TIMESTAMP '1999-12-31 23:59:59'), "
    "(5, 7, 7, 'zz ', NULL)",
    "CREATE UNIQUE INDEX t0_s ON t0 (s IGNORE CASE DESC)",
    "CREATE INDEX t0_if ON t0 (i, f DESC)",
    "CREATE INDEX t1_i ON t1 (i NO NULLS)",
    "CREATE INDEX t1_s ON t1 (s LOCALE 1033)",
    "CREATE INDEX t1_j ON t1 (j NULLS ONLY)",
    "CREATE VIEW v0 AS SELECT t0.id, t0.s, t1.j FROM t0 LEFT JOIN t1 ON t0.i = t1.i",
    "CREATE FUNCTION f0(a INT) RETURNS INT RETURN a * 2 + 1",
    "CREATE PROCEDURE p0(IN a INT) MODIFIES SQL DATA BEGIN UPDATE t1 SET j = j + a WHERE i = a; "
    "END",
};

// Words after which a rollback may not restore the database.
const char* const kRebuildWords[] = {"CREATE", "DROP",      "ALTER",   "COMMIT", "ROLLBACK",
                                     "START",  "SAVEPOINT", "RELEASE", "RENAME", "GRANT"};

struct TState {
  std::string folder;
  std::string temp;
  rtl::Owned<TkrServerEngine> engine;
  TkrSqlEngine* sql = nullptr;
  TkrServerSession* session = nullptr;
  TkrServerDatabase* database = nullptr;
  uint32_t deadline = 2000;
  std::vector<std::pair<std::string, int64_t>> counts;  // table -> records, as built
};

TState* state = nullptr;

int32_t Exec(const std::u16string& text, uint32_t timeout, std::vector<std::string>* rows) {
  rtl::TMemoryStream errors, reply;
  TkrAbstractCursor* cursor = nullptr;
  TkrSqlParamList params;
  uint8_t stage = 0;
  const int32_t code = state->database->SqlExecDirect(timeout, 0, text, &errors, params, nullptr,
                                                      cursor, 0, &reply, nullptr, stage);
  if (cursor) {
    // Read the rows: the cursor's reading is part of what runs.
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(std::max(fields.GetRecordLength(), 1)));
    if (cursor->SetToBegin() == 0) {
      int n = 0;
      while (n++ < 10000 && cursor->RecordGetNext(0, record.data()) == 0) {
        if (!rows) continue;
        std::string row;
        for (int32_t i = 0; i < fields.FieldCount(); ++i) {
          rtl::Variant v;
          cursor->GetFieldAsVariant(record.data(), i, v);
          row += (i ? "|" : "") + (rtl::VarIsNull(v) ? std::string("-") : rtl::VarToStr(v));
        }
        rows->push_back(row);
      }
    }
    cursor->Free();
  }
  return code;
}

int64_t CountOf(const std::string& table) {
  std::vector<std::string> rows;
  if (Exec(rtl::AnsiToWide("SELECT COUNT(*) FROM " + table), 5000, &rows) != 0 || rows.empty())
    return -1;
  return std::atoll(rows[0].c_str());
}

void Open() {
  krTimeoutStart(0, true);
  state->engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  state->engine->SetTempStorePath(state->temp);
  state->engine->SetMaxRAM(64);
  state->engine->SetTempStoreSize(16);
  state->sql = rtl::Create<TkrSqlEngine>(nullptr);
  state->engine->SetSqlEngine(state->sql);
  state->engine->SetActive(true);
  TkrAbstractSession* s = nullptr;
  if (state->engine->SessionOpen(s, "user", "", "client", 0) != 0) std::abort();
  state->session = static_cast<TkrServerSession*>(s);
  TkrAbstractDatabase* db = nullptr;
  if (state->session->DatabaseOpen(db, "Path", state->folder, nullptr, krOpenReadWrite,
                                   krShareShared, 0) != 0)
    std::abort();
  state->database = static_cast<TkrServerDatabase*>(db);
}

void Close() {
  if (state->database) state->database->Free();
  state->database = nullptr;
  state->engine->SetActive(false);
  state->engine.reset();
  state->sql->Free();
  state->sql = nullptr;
}

// The engine started again on an emptied folder and the database built.
void Build() {
  if (state->engine) Close();
  std::error_code ignored;
  std::filesystem::remove_all(state->folder, ignored);
  std::filesystem::create_directories(state->folder);
  Open();
  for (const char* statement : kSchema)
    if (Exec(rtl::AnsiToWide(statement), 10000, nullptr) != 0) {
      std::fprintf(stderr, "The fuzz database cannot be built: %s\n", statement);
      std::abort();
    }
  state->counts.clear();
  for (const char* table : {"t0", "t1"}) state->counts.emplace_back(table, CountOf(table));
}

bool NeedsRebuild(const std::string& upper) {
  for (const char* word : kRebuildWords)
    if (upper.find(word) != std::string::npos) return true;
  for (const auto& [table, count] : state->counts)
    if (CountOf(table) != count) return true;
  // A table made by SELECT ... INTO.
  rtl::TStringList names;
  return state->database->GetTableNames(names) != 0 || names.Count() != 2;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::InitializeUnits(SqlUnits());
  state = new TState;
  const std::string base =
      (std::filesystem::temp_directory_path() / ("kr_sql_exec_fuzz_" + std::to_string(getpid())))
          .string();
  state->folder = base + "/data/";
  state->temp = base + "/temp/";
  std::filesystem::create_directories(state->temp);
  if (const char* ms = std::getenv("KR_SQL_EXEC_FUZZ_MS"))
    state->deadline = uint32_t(std::atoi(ms));
  Build();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::u16string text;
  std::string upper;
  for (size_t i = 0; i < size; ++i) {
    text += char16_t(data[i]);
    upper += char(std::toupper(data[i]));
  }
  Exec(u"START TRANSACTION", 5000, nullptr);
  Exec(text, state->deadline, nullptr);
  Exec(u"ROLLBACK", 5000, nullptr);
  if (NeedsRebuild(upper)) Build();
  return 0;
}
