/*
 * Turns sqllogictest scripts into records and rewrites their SQL for the engine under test.
 * ReadFile loads a script and hands its text to ParseText, which walks the lines with one index
 * and fills a TFile. Translate then works on one SQL text: it lexes the text without loss, runs a
 * fixed sequence of passes over the lexemes and joins them again, so what no pass touches keeps
 * its spelling and blanks. Texts of one script must go through the same TTranslator in script
 * order, because a DROP INDEX is completed from the CREATE INDEX seen before it.
 */
#include "tests/engine/sql/SltReader.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace krslt {

namespace {

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Upper(std::string_view s) {
  std::string r(s);
  // toupper is undefined for negative values, so bytes above 0x7F go through unsigned char first.
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool Blank(std::string_view line) {
  // An empty line counts as blank too, since all_of over no characters is true.
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

// ---- Reader -------------------------------------------------------------------------------

bool ParseText(std::string_view text, TFile& file, std::string& error) {
  // The views point into text, which must outlive the loop; records copy what they keep. A final
  // newline yields one more empty line, which is harmless as a blank.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  int hashThreshold = 0;
  std::size_t i = 0;
  while (i < lines.size()) {
    // Comments are recognized only between records: a line starting with "#" inside a record's SQL
    // or expected values is taken as part of it.
    if (Blank(lines[i]) || lines[i].starts_with("#")) {
      ++i;
      continue;
    }
    // Taken before the conditions are consumed, so a record under "skipif" reports the condition's
    // line, while the error messages use the line reached by then.
    const int firstLine = static_cast<int>(i) + 1;
    bool skip = false;
    std::vector<std::string> head = SplitWords(lines[i]);
    // Conditions before the record.
    while (!head.empty() && (head[0] == "skipif" || head[0] == "onlyif")) {
      if (head.size() < 2) {
        error = "line " + std::to_string(i + 1) + ": condition without an engine";
        return false;
      }
      // Skips when both comparisons agree: "skipif karvidb" gives true == true and "onlyif mysql"
      // gives false == false, while "onlyif karvidb" gives false == true and runs. With several
      // conditions, one that says skip is enough.
      if ((head[0] == "skipif") == (head[1] == kEngineName)) skip = true;
      if (++i >= lines.size()) return true;
      head = SplitWords(lines[i]);
    }
    // A blank line right after a condition ends it: the outer loop starts over and the condition
    // applies to nothing.
    if (head.empty()) continue;
    if (head[0] == "halt") {
      if (skip) {
        ++i;
        continue;
      }
      return true;
    }
    if (head[0] == "hash-threshold" && head.size() >= 2) {
      hashThreshold = std::stoi(head[1]);
      ++i;
      continue;
    }
    TRecord record;
    record.line = firstLine;
    // The threshold is copied into each record, so a later "hash-threshold" line changes just the
    // records after it.
    record.hashThreshold = hashThreshold;
    if (head[0] == "statement" && head.size() >= 2) {
      record.kind = TRecord::TKind::Statement;
      record.expectError = head[1] == "error";
    } else if (head[0] == "query" && head.size() >= 2) {
      record.kind = TRecord::TKind::Query;
      record.types = head[1];
      record.sortMode = head.size() >= 3 ? head[2] : "nosort";
      if (head.size() >= 4) record.label = head[3];
    } else {
      error =
          "line " + std::to_string(i + 1) + ": unknown record \"" + std::string(lines[i]) + "\"";
      return false;
    }
    ++i;
    // The SQL, up to a blank line or "----".
    for (; i < lines.size() && !Blank(lines[i]) && lines[i] != "----"; ++i) {
      if (!record.sql.empty()) record.sql += '\n';
      record.sql += lines[i];
    }
    if (i < lines.size() && lines[i] == "----") {
      // The values end at the first blank line, so an expected value cannot itself be an empty
      // line.
      for (++i; i < lines.size() && !Blank(lines[i]); ++i) record.expected.emplace_back(lines[i]);
    }
    // A skipped record is parsed in full first, because the index has to move past its SQL and
    // values; otherwise these would be read as record heads.
    if (skip)
      ++file.skipped;
    else
      file.records.push_back(std::move(record));
  }
  return true;
}

bool ReadFile(const std::filesystem::path& path, TFile& file, std::string& error) {
  // Binary mode leaves line ends as they are on each platform; ParseText strips the carriage
  // return itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path.string();
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  file.path = path.string();
  return ParseText(buffer.str(), file, error);
}

std::optional<std::filesystem::path> DevelopmentSet() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = KR_SOURCE_ROOT;
  // Looks beside the source root and then beside its next two ancestors: for /a/b/c it tries
  // /a/b/shared/slt, /a/shared/slt and /shared/slt. The error_code overload makes a missing folder
  // a plain false instead of an exception.
  for (int up = 0; up < 3 && !root.empty(); ++up) {
    fs::path candidate = root.parent_path() / "shared" / "slt";
    if (fs::is_directory(candidate, ec)) return candidate;
    root = root.parent_path();
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> TestFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".test")
      files.push_back(entry.path());
    // Files of a family folder without an extension ("index/delete/1") hold tests too.
    else if (entry.is_regular_file() && entry.path().extension().empty() &&
             entry.path().filename() != "README")
      files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes runs and their reports comparable.
  std::sort(files.begin(), files.end());
  return files;
}

// ---- Translation --------------------------------------------------------------------------

namespace {

// One piece of the SQL. The passes match words by upper and write to text, so a word whose text
// has been extended is still recognized by later passes.
struct TLexeme {
  enum TKind { kSpace, kWord, kNumber, kString, kQuoted, kPunct } kind;
  std::string text;
  std::string upper;  // words: upper case
};

// Splits SQL into lexemes whose texts, joined in order, give back the input exactly. Strings and
// quoted names become single lexemes, which is why a "!=" or "-" inside them is never rewritten.
std::vector<TLexeme> Lex(std::string_view s) {
  std::vector<TLexeme> out;
  std::size_t i = 0;
  auto isWord = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#' ||
           c == '@' || static_cast<unsigned char>(c) >= 0x80;
  };
  while (i < s.size()) {
    std::size_t start = i;
    char c = s[i];
    TLexeme::TKind kind;
    if (std::isspace(static_cast<unsigned char>(c))) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      kind = TLexeme::kSpace;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      for (++i; i < s.size(); ++i) {
        if (s[i] == close) {
          // A doubled quote is an escaped one and stays inside: 'it''s' is one lexeme. Brackets
          // have no such escape here. An unclosed quote runs to the end of the text.
          if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
            ++i;
            continue;
          }
          ++i;
          break;
        }
      }
      kind = c == '\'' ? TLexeme::kString : TLexeme::kQuoted;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < s.size() &&
                std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      kind = TLexeme::kNumber;
    } else if (isWord(c)) {
      while (i < s.size() && isWord(s[i])) ++i;
      kind = TLexeme::kWord;
    } else {
      // Two-character operators must come out as one lexeme, or "!=" would reach the passes as "!"
      // and "=".
      static constexpr std::string_view kPairs[] = {"<=", ">=", "<>", "!=", "||", "=="};
      ++i;
      for (std::string_view p : kPairs)
        if (s.substr(start, 2) == p) i = start + 2;
      kind = TLexeme::kPunct;
    }
    TLexeme l{kind, std::string(s.substr(start, i - start)), {}};
    if (kind == TLexeme::kWord) l.upper = Upper(l.text);
    out.push_back(std::move(l));
  }
  return out;
}

bool IsWord(const TLexeme& l, std::string_view upper) {
  return l.kind == TLexeme::kWord && l.upper == upper;
}
bool IsPunct(const TLexeme& l, std::string_view p) {
  return l.kind == TLexeme::kPunct && l.text == p;
}

// Words after which a sign cannot be binary.
bool OperandExpectedAfterWord(const std::string& w) {
  static constexpr std::string_view kWords[] = {
      "SELECT", "WHERE",   "AND",  "OR",     "NOT",    "THEN", "ELSE", "WHEN",
      "CASE",   "BETWEEN", "IN",   "ON",     "HAVING", "BY",   "ALL",  "DISTINCT",
      "RETURN", "IS",      "LIKE", "VALUES", "SET",    "AS"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Indexes of the lexemes that are not blanks.
std::vector<std::size_t> Significant(const std::vector<TLexeme>& ls) {
  // The result holds positions in ls, so it goes stale as soon as lexemes are inserted or removed.
  std::vector<std::size_t> r;
  for (std::size_t i = 0; i < ls.size(); ++i)
    if (ls[i].kind != TLexeme::kSpace) r.push_back(i);
  return r;
}

std::string Join(const std::vector<TLexeme>& ls) {
  std::string s;
  for (const TLexeme& l : ls) s += l.text;
  return s;
}

TLexeme Word(std::string text) {
  TLexeme l{TLexeme::kWord, text, Upper(text)};
  return l;
}

}  // namespace

const char* TTranslator::CategoryName(int category) {
  static constexpr const char* kNames[] = {
      "unary signs folded",    "FROM the one-row table", "NULL as UNKNOWN", "AVG over REAL",
      "NULLS LAST after DESC", "TEXT and FLOAT columns", "DROP INDEX t.i",  "!= as <>"};
  // The names stand in the order of TCategory, and category must be from 0 to kCategoryCount - 1,
  // as nothing checks it.
  return kNames[category];
}

std::string TTranslator::Translate(std::string_view sql) {
  std::vector<TLexeme> ls = Lex(sql);
  bool touched[kCategoryCount] = {};

  // != as <>.
  for (TLexeme& l : ls)
    if (IsPunct(l, "!=")) {
      l.text = "<>";
      touched[kNotEqual] = true;
    }

  // Runs of unary signs: an odd count of minus signs leaves one, else none.
  {
    std::vector<std::size_t> sig = Significant(ls);
    std::vector<bool> drop(ls.size(), false);
    for (std::size_t k = 0; k < sig.size(); ++k) {
      const TLexeme& l = ls[sig[k]];
      if (!IsPunct(l, "+") && !IsPunct(l, "-")) continue;
      bool unary = k == 0;
      if (!unary) {
        const TLexeme& prev = ls[sig[k - 1]];
        // A sign is unary at the start, after punctuation other than ")" and after the listed
        // words. After a name, a number or ")" it is binary, so in "a - - + - 30" the first minus
        // stays and the other three signs form the run. That run has two minus signs and vanishes,
        // leaving "a - 30".
        unary = (prev.kind == TLexeme::kPunct && !IsPunct(prev, ")")) ||
                (prev.kind == TLexeme::kWord && OperandExpectedAfterWord(prev.upper));
      }
      if (!unary) continue;
      std::size_t end = k;
      int minus = 0;
      while (end < sig.size() && (IsPunct(ls[sig[end]], "+") || IsPunct(ls[sig[end]], "-"))) {
        if (IsPunct(ls[sig[end]], "-")) ++minus;
        ++end;
      }
      bool keepOne = minus % 2 == 1;
      // A lone minus is left as it is and not counted; a lone plus is dropped and counted.
      if (end - k > 1 || !keepOne) touched[kUnarySigns] = true;
      for (std::size_t j = k; j < end; ++j) {
        // Keep the first sign as "-" when the count is odd; drop the others and the blanks
        // after them.
        if (j == k && keepOne) {
          ls[sig[j]].text = "-";
          continue;
        }
        drop[sig[j]] = true;
        if (sig[j] + 1 < ls.size() && ls[sig[j] + 1].kind == TLexeme::kSpace)
          drop[sig[j] + 1] = true;
      }
      // Continues after the run; the loop's own increment steps past its last sign.
      k = end - 1;
    }
    std::vector<TLexeme> kept;
    for (std::size_t i = 0; i < ls.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(ls[i]));
    ls = std::move(kept);
  }

  // Built anew because dropping signs has shifted the positions. From here to the inserts at the
  // end no lexeme is added or removed, so this list serves all remaining passes.
  std::vector<std::size_t> sig = Significant(ls);
  const bool isCreate = !sig.empty() && IsWord(ls[sig[0]], "CREATE");

  // Column types of CREATE TABLE; indices declared, and dropped with their table.
  if (isCreate && sig.size() > 2 && IsWord(ls[sig[1]], "TABLE")) {
    // Here k is already a position in ls, not in sig as in the other loops.
    for (std::size_t k : sig) {
      if (IsWord(ls[k], "TEXT")) {
        ls[k] = Word("VARCHAR(255)");
        touched[kColumnTypes] = true;
      } else if (IsWord(ls[k], "FLOAT")) {
        ls[k] = Word("REAL");
        touched[kColumnTypes] = true;
      }
    }
  }
  if (isCreate) {
    // Searching for INDEX instead of fixing its place also covers CREATE UNIQUE INDEX. The name is
    // stored in upper case for lookup, the table as written.
    for (std::size_t k = 1; k + 3 < sig.size(); ++k)
      if (IsWord(ls[sig[k]], "INDEX") && IsWord(ls[sig[k + 2]], "ON"))
        indexTables_[ls[sig[k + 1]].upper] = ls[sig[k + 3]].text;
  }
  // Exactly three lexemes: an already qualified "DROP INDEX t.i" has five and passes unchanged.
  if (sig.size() == 3 && IsWord(ls[sig[0]], "DROP") && IsWord(ls[sig[1]], "INDEX")) {
    auto found = indexTables_.find(ls[sig[2]].upper);
    if (found != indexTables_.end()) {
      ls[sig[2]].text = found->second + "." + ls[sig[2]].text;
      touched[kDropIndexTable] = true;
    }
  }

  // NULLS LAST after DESC of an ORDER BY.
  if (!isCreate) {
    // CREATE texts are left out since a DESC there belongs to an index column. The addition goes
    // into the DESC lexeme's own text, which keeps sig valid.
    bool ordered = false;
    for (std::size_t k = 0; k < sig.size(); ++k) {
      if (IsWord(ls[sig[k]], "ORDER")) ordered = true;
      if (ordered && IsWord(ls[sig[k]], "DESC") &&
          !(k + 1 < sig.size() && IsWord(ls[sig[k + 1]], "NULLS"))) {
        ls[sig[k]].text += " NULLS LAST";
        touched[kNullsLast] = true;
      }
    }
  }

  // NULL where a truth value stands: after WHERE, AND, OR, NOT, HAVING, ON or the WHEN of a
  // searched CASE, and before what ends a condition.
  {
    // In "CASE a WHEN NULL" the NULL is a value compared with a, in "CASE WHEN NULL" a condition.
    // The stack tells which form the innermost open CASE has.
    std::vector<bool> searchedCase;  // per open CASE
    for (std::size_t k = 0; k < sig.size(); ++k) {
      TLexeme& l = ls[sig[k]];
      if (IsWord(l, "CASE"))
        searchedCase.push_back(k + 1 < sig.size() && IsWord(ls[sig[k + 1]], "WHEN"));
      if (IsWord(l, "END") && !searchedCase.empty()) searchedCase.pop_back();
      if (!IsWord(l, "NULL") || k == 0) continue;
      const TLexeme& prev = ls[sig[k - 1]];
      bool truthBefore = IsWord(prev, "WHERE") || IsWord(prev, "AND") || IsWord(prev, "OR") ||
                         IsWord(prev, "NOT") || IsWord(prev, "HAVING") || IsWord(prev, "ON") ||
                         (IsWord(prev, "WHEN") && !searchedCase.empty() && searchedCase.back());
      if (!truthBefore) continue;
      // AND after a BETWEEN's lower bound is no logical AND.
      if (IsWord(prev, "AND")) {
        int depth = 0;
        bool between = false;
        // Walks back from just before the AND, jumping over closed parentheses and stopping at the
        // enclosing "(". In "a BETWEEN 1 AND NULL" it meets 1, then BETWEEN, so NULL stays a
        // value; in "a BETWEEN 1 AND 2 AND NULL" it meets the other AND first, so NULL becomes
        // UNKNOWN.
        for (std::size_t j = k - 1; j-- > 0;) {
          const TLexeme& b = ls[sig[j]];
          if (IsPunct(b, ")")) ++depth;
          if (IsPunct(b, "(")) {
            if (depth == 0) break;
            --depth;
          }
          if (depth > 0) continue;
          if (IsWord(b, "BETWEEN")) between = true;
          if (IsWord(b, "BETWEEN") || IsWord(b, "AND") || IsWord(b, "OR") || IsWord(b, "WHERE") ||
              IsWord(b, "WHEN") || IsWord(b, "ON") || IsWord(b, "HAVING"))
            break;
        }
        if (between) continue;
      }
      // What follows must end the condition: in "WHERE NULL IS NULL" the first NULL is an operand
      // and stays.
      bool truthAfter = k + 1 == sig.size();
      if (!truthAfter) {
        const TLexeme& next = ls[sig[k + 1]];
        truthAfter = IsWord(next, "AND") || IsWord(next, "OR") || IsWord(next, "THEN") ||
                     IsPunct(next, ")") || IsPunct(next, ";") || IsWord(next, "GROUP") ||
                     IsWord(next, "ORDER") || IsWord(next, "HAVING") || IsWord(next, "UNION") ||
                     IsWord(next, "EXCEPT") || IsWord(next, "INTERSECT");
      }
      if (truthAfter) {
        l = Word("UNKNOWN");
        touched[kTruthNull] = true;
      }
    }
  }

  // Where a FROM of the one-row table goes (inserted last: the passes below change texts
  // only).
  std::vector<std::pair<std::size_t, std::string>> inserts;  // before lexeme index
  // FROM the one-row table for each SELECT without FROM.
  {
    for (std::size_t k = 0; k < sig.size(); ++k) {
      if (!IsWord(ls[sig[k]], "SELECT")) continue;
      // Only a FROM at the SELECT's own depth counts, so one in a subquery of the select list does
      // not. A ")" at depth 0 closes the subquery this SELECT belongs to; inner SELECTs get their
      // own turn in the outer loop.
      int depth = 0;
      std::size_t j = k + 1;
      bool hasFrom = false;
      for (; j < sig.size(); ++j) {
        const TLexeme& l = ls[sig[j]];
        if (IsPunct(l, "(")) ++depth;
        if (IsPunct(l, ")")) {
          if (depth == 0) break;
          --depth;
        }
        if (depth > 0) continue;
        if (IsWord(l, "FROM")) {
          hasFrom = true;
          break;
        }
        if (IsWord(l, "WHERE") || IsWord(l, "GROUP") || IsWord(l, "HAVING") || IsWord(l, "ORDER") ||
            IsWord(l, "UNION") || IsWord(l, "EXCEPT") || IsWord(l, "INTERSECT") ||
            IsPunct(l, ";") || IsWord(l, "LIMIT"))
          break;
      }
      if (hasFrom) continue;
      // Right after the last item of the select list, before any blank.
      std::size_t at = j < sig.size() ? sig[j] : ls.size();
      while (at > 0 && ls[at - 1].kind == TLexeme::kSpace) --at;
      inserts.emplace_back(at, " FROM " + std::string(kOneRowTable));
      touched[kOneRowFrom] = true;
    }
  }

  // AVG(x) as AVG(CAST(x AS REAL)).
  for (std::size_t k = 0; k + 1 < sig.size(); ++k) {
    if (!IsWord(ls[sig[k]], "AVG") || !IsPunct(ls[sig[k + 1]], "(")) continue;
    std::size_t open = k + 1, j = open + 1;
    int depth = 1;
    for (; j < sig.size(); ++j) {
      if (IsPunct(ls[sig[j]], "(")) ++depth;
      if (IsPunct(ls[sig[j]], ")") && --depth == 0) break;
    }
    if (j >= sig.size()) break;
    std::size_t first = open + 1;
    // The CAST goes behind ALL or DISTINCT, which belong to AVG and not to its argument.
    if (first < j && (IsWord(ls[sig[first]], "ALL") || IsWord(ls[sig[first]], "DISTINCT"))) ++first;
    if (first >= j) continue;
    ls[sig[first]].text = "CAST(" + ls[sig[first]].text;
    ls[sig[j]].text = " AS REAL))";
    touched[kAvgReal] = true;
  }

  // Inserting from the back keeps the smaller positions valid. For "SELECT 1 UNION SELECT 2" the
  // places are 9 and 3, in that order.
  std::sort(inserts.begin(), inserts.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, text] : inserts)
    ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(at), TLexeme{TLexeme::kSpace, text, {}});

  // Counts texts, not places: two AVG calls in one text add 1.
  for (int c = 0; c < kCategoryCount; ++c)
    if (touched[c]) ++counts_[c];
  return Join(ls);
}

}  // namespace krslt
