// A reader of result-test scripts in the sqllogictest format: records separated by blank
// lines, "statement ok|error", "query <types> [sort] [label]" with "----" and the expected
// values, "hash-threshold N", "skipif"/"onlyif" conditions and "halt".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace slt {

// The engine name that "skipif" and "onlyif" lines are matched against.
inline constexpr std::string_view kEngineName = "karvidb";

enum class TRecordKind { StatementOk, StatementError, Query };

enum class TSortMode { NoSort, RowSort, ValueSort };

struct TRecord {
  TRecordKind Kind = TRecordKind::StatementOk;
  int Line = 0;     // line of the "statement" or "query" line, 1-based
  std::string Sql;  // the SQL lines joined by line feeds
  // Queries only.
  std::string Types;  // one letter per column: I, R or T
  TSortMode Sort = TSortMode::NoSort;
  std::string Label;
  std::vector<std::string> Expected;  // the expected values one by one, when listed
  bool Hashed = false;                // "N values hashing to <md5>"
  std::size_t HashedCount = 0;
  std::string Hash;
  int HashThreshold = 0;  // the threshold in force when the record was read (0: none)
};

class TReader {
 public:
  // Reads the whole script text; the reader keeps its own copy.
  explicit TReader(std::string text, std::string_view engine = kEngineName);

  // The next record this engine runs; false at the end of the text or at "halt".
  // A malformed record raises std::runtime_error naming its line.
  bool Next(TRecord& record);

  // Records passed over by "skipif" and "onlyif".
  int Skipped() const { return skipped_; }

 private:
  bool NextLine(std::string_view& line);

  std::string text_;
  std::string engine_;
  std::size_t pos_ = 0;
  int line_ = 0;
  int hashThreshold_ = 0;
  int skipped_ = 0;
  bool halted_ = false;
};

// The text of a file, or empty with ok false when it cannot be read.
std::string ReadFile(const std::string& path, bool& ok);

// The folder of the shared result tests (../shared/slt from the project's root), or empty
// when it is not there.
std::string CorpusFolder();

// Every ".test" file under a folder, sorted.
std::vector<std::string> CorpusFiles(const std::string& folder);

}  // namespace slt
