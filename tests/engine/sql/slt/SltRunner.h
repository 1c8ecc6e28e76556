// Runs result-test scripts against an engine: each record's text translated into the
// dialect, run, and its outcome compared with what the record expects; counted per file and
// per family of files.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/sql/slt/SltReader.h"
#include "tests/engine/sql/slt/SltResults.h"

namespace slt {

// What running one text gave.
struct TOutcome {
  bool Ok = false;
  std::string Message;                    // the failure's text
  bool HasRows = false;                   // a result set was handed out
  std::size_t Columns = 0;                // its visible columns
  std::vector<std::vector<TValue>> Rows;  // Columns values each
};

// The engine the scripts run on.
class TExecutor {
 public:
  virtual ~TExecutor() = default;
  // Called once before each script: an empty database, with the one-row table of the
  // translation (kOneRowTable) holding one row.
  virtual void StartScript() = 0;
  virtual TOutcome Execute(const std::string& sql) = 0;
};

struct TFailure {
  int Line = 0;
  std::string Sql;     // as run, after the translation
  std::string Reason;  // the engine's message or the first difference
};

struct TCounts {
  std::int64_t Run = 0;
  std::int64_t Skipped = 0;  // by skipif/onlyif
  std::int64_t Translated = 0;
  std::int64_t Passed = 0;
  std::int64_t Failed = 0;
  std::int64_t NotRun = 0;  // read, but left when the script's time was spent
  void Add(const TCounts& other);
};

struct TFileResult {
  std::string Path;
  std::string Family;
  TCounts Counts;
  std::vector<TFailure> Failures;
  std::map<std::string, int> Translations;  // by category
  std::string Error;                        // a malformed script: where reading stopped
};

// The family of a script from its path under the corpus folder: "select" for selectN.test,
// else its first two folders ("index/commute", "random/expr").
std::string FamilyOf(const std::string& folder, const std::string& path);

// Runs one script's text. Records met after the deadline are read but not run.
TFileResult RunScript(
    TExecutor& executor, const std::string& text,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Runs one record's text and says whether it gave what the record expects; the reason
// when it did not. Labels holds what the script's labels gave so far.
bool RunRecord(TExecutor& executor, const TRecord& record, const std::string& sql, TLabels& labels,
               std::string& reason);

// The summary: counts per file and per family, then the first failures of each file.
std::string Report(const std::vector<TFileResult>& results, std::size_t failuresPerFile);

// A short category for a failure, to count failures by their kind.
std::string FailureCategory(const std::string& reason);

}  // namespace slt
