// Test support: the reader of sqllogictest files and the translation of their SQL into this
// engine's dialect. The runner of the result tests executes what the reader yields; the
// recognizer's corpus test feeds every text to the parser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krslt {

// The engine's name in skipif / onlyif lines.
inline constexpr std::string_view kEngineName = "karvidb";
// The one-row table a SELECT without FROM reads from (the runner creates it).
inline constexpr std::string_view kOneRowTable = "slt_one_row";

struct TRecord {
  enum class TKind { Statement, Query };
  TKind kind = TKind::Statement;
  int line = 0;                       // of the record's first line in its file
  bool expectError = false;           // "statement error"
  std::string sql;                    // lines joined by "\n"
  std::string types;                  // query: one letter per column (I, R, T)
  std::string sortMode;               // query: "nosort" (default), "rowsort" or "valuesort"
  std::string label;                  // query: optional
  std::vector<std::string> expected;  // query: the value lines after "----"
  int hashThreshold = 0;              // in force for this record (0: none)
};

struct TFile {
  std::string path;
  std::vector<TRecord> records;  // those this engine runs (skipif / onlyif applied)
  int skipped = 0;               // records skipped for this engine
};

// Reads the records of a file's text; stops at "halt". Unknown record heads are an error
// (false, with the line in Error).
bool ParseText(std::string_view text, TFile& file, std::string& error);
bool ReadFile(const std::filesystem::path& path, TFile& file, std::string& error);

// The development set's folder (../shared/slt from the project's root or one above), or none.
std::optional<std::filesystem::path> DevelopmentSet();
// Every *.test file under a folder, in a stable order.
std::vector<std::filesystem::path> TestFiles(const std::filesystem::path& folder);

// The translation a runner applies to each text before running it. Keeps what one file
// declared (indices and their tables) for the texts after it, so one translator per file.
class TTranslator {
 public:
  // What was translated, by category: counts of texts touched.
  enum TCategory {
    kUnarySigns,      // runs of unary signs folded, unary "+" dropped
    kOneRowFrom,      // FROM of the one-row table added to a SELECT without FROM
    kTruthNull,       // NULL in a truth position written as UNKNOWN
    kAvgReal,         // AVG(x) as AVG(CAST(x AS REAL))
    kNullsLast,       // NULLS LAST after DESC
    kColumnTypes,     // TEXT columns as VARCHAR(255), FLOAT as REAL
    kDropIndexTable,  // DROP INDEX i as DROP INDEX t.i
    kNotEqual,        // != as <>
    kCategoryCount
  };
  static const char* CategoryName(int category);

  std::string Translate(std::string_view sql);
  const std::int64_t* Counts() const { return counts_; }

 private:
  std::map<std::string, std::string> indexTables_;  // index name (upper case) -> table
  std::int64_t counts_[kCategoryCount] = {};
};

}  // namespace krslt
