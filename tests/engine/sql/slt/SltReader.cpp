/*
 * Turns a result-test script into records, one per call of TReader::Next, and finds and loads the
 * script files. Next pulls lines through NextLine, which alone moves the position and line
 * counter, and splits them with Words into views of the reader's own text. The hash threshold, the
 * skip count and the halted flag carry over from call to call, so records must be read in order.
 * Format errors leave through Malformed as exceptions.
 */
#include "tests/engine/sql/slt/SltReader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace slt {

namespace {

// Splits on runs of spaces and tabs, so "query  II rowsort" gives three words. The views point
// into the caller's buffer and are valid only as long as it is.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Uses the same separators as Words, so a line that is not blank has at least one word and Next
// may read words[0] unchecked.
bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

[[noreturn]] void Malformed(int line, const std::string& what) {
  throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

}  // namespace

TReader::TReader(std::string text, std::string_view engine)
    : text_(std::move(text)), engine_(engine) {}

bool TReader::NextLine(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  std::size_t end = text_.find('\n', pos_);
  if (end == std::string::npos) end = text_.size();
  line = std::string_view(text_).substr(pos_, end - pos_);
  // Files are read in binary mode, so a CRLF ending leaves a '\r' that would otherwise stick to
  // the last word or value.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Without a final line feed this lands one past the size, which the >= test above takes as the
  // end. A final line feed yields no extra empty line.
  pos_ = end + 1;
  ++line_;
  return true;
}

bool TReader::Next(TRecord& record) {
  std::string_view line;
  while (!halted_) {
    // Skip blank lines and comments up to a record.
    do {
      if (!NextLine(line)) return false;
    } while (IsBlank(line) || line.front() == '#');

    // Conditions stack: one that rules the engine out is enough, and no later one resets the flag.
    // For engine "karvidb", "onlyif other" sets it and "skipif other" does not.
    bool skip = false;
    std::vector<std::string_view> words = Words(line);
    // Conditions come before the record they apply to.
    while (words[0] == "skipif" || words[0] == "onlyif") {
      if (words.size() < 2) Malformed(line_, "a condition without an engine");
      bool named = words[1] == engine_;
      if (words[0] == "skipif" ? named : !named) skip = true;
      if (!NextLine(line) || IsBlank(line)) Malformed(line_, "a condition without its record");
      words = Words(line);
    }

    if (words[0] == "halt") {
      // The flag outlives the call, so each later Next returns false at once.
      if (!skip) halted_ = true;
      continue;
    }
    if (words[0] == "hash-threshold") {
      if (words.size() < 2) Malformed(line_, "hash-threshold without its number");
      if (!skip) hashThreshold_ = std::stoi(std::string(words[1]));
      continue;
    }

    TRecord r;
    r.Line = line_;
    // Each record takes a copy, so a later hash-threshold line affects only the records after it.
    r.HashThreshold = hashThreshold_;
    bool query = false;
    if (words[0] == "statement") {
      if (words.size() < 2 || (words[1] != "ok" && words[1] != "error"))
        Malformed(line_, "statement neither ok nor error");
      r.Kind = words[1] == "ok" ? TRecordKind::StatementOk : TRecordKind::StatementError;
    } else if (words[0] == "query") {
      query = true;
      r.Kind = TRecordKind::Query;
      if (words.size() < 2) Malformed(line_, "query without its types");
      r.Types = words[1];
      if (words.size() > 2) {
        if (words[2] == "nosort")
          r.Sort = TSortMode::NoSort;
        else if (words[2] == "rowsort")
          r.Sort = TSortMode::RowSort;
        else if (words[2] == "valuesort")
          r.Sort = TSortMode::ValueSort;
        else
          Malformed(line_, "unknown sort mode");
      }
      if (words.size() > 3) r.Label = words[3];
    } else {
      Malformed(line_, "unknown record \"" + std::string(words[0]) + "\"");
    }

    // The SQL text up to a blank line, or for a query up to "----".
    bool results = false;
    // The blank line that ends the SQL is consumed here, and a query ended by it has no expected
    // values. In a statement, "----" is ordinary SQL text.
    while (NextLine(line) && !IsBlank(line)) {
      if (query && line == "----") {
        results = true;
        break;
      }
      if (!r.Sql.empty()) r.Sql += '\n';
      r.Sql += line;
    }
    if (r.Sql.empty()) Malformed(r.Line, "a record without SQL");
    if (results) {
      // Only a truly empty line ends the results; one made of spaces is kept as an expected value.
      while (NextLine(line) && !line.empty()) {
        std::vector<std::string_view> w = Words(line);
        // Only the first result line can be the hash form: "30 values hashing to abc" gives
        // HashedCount 30 and Hash "abc". After a listed value, the same text counts as a value.
        if (r.Expected.empty() && !r.Hashed && w.size() == 5 && w[1] == "values" &&
            w[2] == "hashing" && w[3] == "to") {
          r.Hashed = true;
          r.HashedCount = std::stoul(std::string(w[0]));
          r.Hash = w[4];
          continue;
        }
        r.Expected.emplace_back(line);
      }
    }
    // Tested only after the whole record is parsed, so its body is consumed and a malformed record
    // raises even when skipped.
    if (skip) {
      ++skipped_;
      continue;
    }
    // The caller's record is written only here, so it stays unchanged when Next returns false or
    // throws.
    record = std::move(r);
    return true;
  }
  return false;
}

std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  // Reflects opening only, so an empty file gives an empty string with ok true.
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string CorpusFolder() {
  namespace fs = std::filesystem;
  // Beside the project's root: ../shared/slt.
  fs::path candidate = fs::path(KR_SOURCE_ROOT) / ".." / "shared" / "slt";
  std::error_code ec;
  // The error_code overloads report a missing folder as an empty result instead of throwing.
  return fs::is_directory(candidate, ec) ? fs::canonical(candidate, ec).string() : std::string();
}

std::vector<std::string> CorpusFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  // Throws if the folder cannot be opened, so check the result of CorpusFolder first.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && e.path().extension() == ".test") files.push_back(e.path().string());
  // Directory iteration order is unspecified; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace slt
