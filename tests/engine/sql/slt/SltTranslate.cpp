#include "tests/engine/sql/slt/SltTranslate.h"

#include <cctype>
#include <set>
#include <vector>

namespace slt {

namespace {

enum class TKind { Space, Word, Number, String, Quoted, Op };

struct TTok {
  TKind Kind;
  std::string Text;
  // Text put before and after the token by a rewrite; matching sees only Text.
  std::string Prefix = {}, Suffix = {};
};

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Tokens of the source dialect, blanks and comments kept, so that untouched text comes out
// as it went in.
std::vector<TTok> Lex(std::string_view s) {
  std::vector<TTok> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    std::size_t start = i;
    TKind kind;
    if (std::isspace(static_cast<unsigned char>(c))) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      kind = TKind::Space;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
      kind = TKind::Space;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < s.size() &&
                std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      kind = TKind::Number;
    } else if (IsWordChar(c)) {
      while (i < s.size() && IsWordChar(s[i])) ++i;
      kind = TKind::Word;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      ++i;
      while (i < s.size()) {
        if (s[i] == close) {
          if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      kind = c == '\'' ? TKind::String : TKind::Quoted;
    } else {
      static constexpr std::string_view kTwo[] = {"!=", "<>", "<=", ">=", "==", "||", "<<", ">>"};
      kind = TKind::Op;
      ++i;
      for (std::string_view two : kTwo)
        if (s.substr(start, 2) == two) {
          i = start + 2;
          break;
        }
    }
    out.push_back({kind, std::string(s.substr(start, i - start))});
  }
  return out;
}

}  // namespace

// One text's translation: the tokens without blanks are worked on by index into the full
// list, so that the blanks between them survive.
struct TTranslation {
  TTranslator& Owner;
  std::vector<TTok> Toks;

  void Count(const char* category) { ++Owner.counts_[category]; }

  // Index of the next (or previous) token that is not a blank, or -1.
  int NextSolid(int i) const {
    for (++i; i < static_cast<int>(Toks.size()); ++i)
      if (Toks[i].Kind != TKind::Space) return i;
    return -1;
  }
  int PrevSolid(int i) const {
    for (--i; i >= 0; --i)
      if (Toks[i].Kind != TKind::Space) return i;
    return -1;
  }
  bool IsWord(int i, std::string_view upper) const {
    return i >= 0 && Toks[i].Kind == TKind::Word && Upper(Toks[i].Text) == upper;
  }
  bool IsOp(int i, std::string_view op) const {
    return i >= 0 && Toks[i].Kind == TKind::Op && Toks[i].Text == op;
  }
  // The index of the parenthesis that closes the one at open, or -1.
  int Closing(int open) const {
    int depth = 0;
    for (int i = open; i < static_cast<int>(Toks.size()); ++i) {
      if (IsOp(i, "(")) ++depth;
      if (IsOp(i, ")") && --depth == 0) return i;
    }
    return -1;
  }

  // A sign is unary where no operand ends before it.
  bool EndsOperand(int i) const {
    if (i < 0) return false;
    const TTok& t = Toks[i];
    if (t.Kind == TKind::Number || t.Kind == TKind::String || t.Kind == TKind::Quoted) return true;
    if (t.Kind == TKind::Op) return t.Text == ")";
    static const std::set<std::string> kNotOperands = {
        "SELECT", "WHERE", "AND",    "OR",     "NOT",      "WHEN", "THEN",    "ELSE",
        "CASE",   "ON",    "BY",     "HAVING", "IN",       "IS",   "BETWEEN", "LIKE",
        "VALUES", "SET",   "RETURN", "ALL",    "DISTINCT", "AS",   "FROM"};
    return kNotOperands.count(Upper(t.Text)) == 0;
  }

  void NotEqual() {
    for (TTok& t : Toks)
      if (t.Kind == TKind::Op && (t.Text == "!=" || t.Text == "==")) {
        t.Text = t.Text == "!=" ? "<>" : "=";
        Count("comparison operator spelled as in the dialect");
      }
  }

  // Runs of unary signs: "- - x" is x, "+x" is x, "- + - - x" is -x.
  void UnarySigns() {
    for (int i = 0; i < static_cast<int>(Toks.size()); ++i) {
      if (!(IsOp(i, "-") || IsOp(i, "+")) || EndsOperand(PrevSolid(i))) continue;
      int minus = 0, last = i, n = 0;
      for (int j = i; j >= 0 && (IsOp(j, "-") || IsOp(j, "+")); j = NextSolid(j)) {
        minus += IsOp(j, "-");
        last = j;
        ++n;
      }
      if (n == 1 && IsOp(i, "-")) continue;
      for (int j = i; j <= last; ++j) Toks[j] = {TKind::Space, ""};
      if (minus % 2) Toks[i] = {TKind::Op, "-"};
      Count("unary signs folded");
      i = last;
    }
  }

  // Whether the tokens from First up to (not including) Last certainly give a value that is
  // not Null: literals and COUNT(...) joined by arithmetic, casts and parentheses.
  bool CertainlyNotNull(int first, int last) const {
    static const std::set<std::string> kOps = {"+", "-", "*", "/", "%", "(", ")"};
    static const std::set<std::string> kWords = {"CAST",    "AS",   "INTEGER", "INT",
                                                 "SIGNED",  "REAL", "FLOAT",   "DECIMAL",
                                                 "VARCHAR", "CHAR", "TEXT"};
    bool value = false;
    for (int j = first; j >= 0 && j < last; j = NextSolid(j)) {
      const TTok& t = Toks[j];
      // Text a rewrite put around a token is no literal.
      if (!t.Prefix.empty() || !t.Suffix.empty()) return false;
      if (IsWord(j, "COUNT") && IsOp(NextSolid(j), "(")) {
        j = Closing(NextSolid(j));
        if (j < 0 || j >= last) return false;
        value = true;
        continue;
      }
      if (t.Kind == TKind::Number || t.Kind == TKind::String)
        value = true;
      else if (!(t.Kind == TKind::Op && kOps.count(t.Text)) &&
               !(t.Kind == TKind::Word && kWords.count(Upper(t.Text))))
        return false;
    }
    return value;
  }

  // A simple CASE compares its operand with each WHEN value by "=", so that a Null operand
  // matches nothing; the dialect's simple CASE takes a Null WHEN value for a Null operand.
  // The two agree unless both can be Null: where the operand or every WHEN value certainly
  // is a value, the simple CASE stays as written (a comparison would type its operands as
  // the dialect's comparisons do, which a simple CASE does not). Otherwise "CASE x WHEN v
  // THEN" is written "CASE WHEN (x) = (v) THEN". Inner CASEs come first, so an operand is
  // copied as already written. True when any was written.
  bool SimpleCases() {
    bool any = false;
    for (int i = static_cast<int>(Toks.size()) - 1; i >= 0; --i) {
      if (!IsWord(i, "CASE")) continue;
      const int first = NextSolid(i);
      if (first < 0 || IsWord(first, "WHEN")) continue;
      // The operand runs to the first WHEN of this CASE's level.
      std::vector<int> whens;
      int then = -1, end = -1, depth = 0;
      for (int j = first; j >= 0 && end < 0; j = NextSolid(j)) {
        if (IsOp(j, "(") || IsWord(j, "CASE")) ++depth;
        if (IsOp(j, ")") || IsWord(j, "END")) {
          if (depth == 0) end = j;
          --depth;
        }
        if (depth == 0 && IsWord(j, "WHEN")) whens.push_back(j);
        if (depth == 0 && IsWord(j, "THEN") && then < 0) then = j;
      }
      if (whens.empty() || then < 0 || end < 0 || !IsWord(end, "END")) continue;
      // The THEN of each WHEN.
      std::vector<int> thens;
      for (int when : whens) {
        int thenOf = NextSolid(when);
        for (int d = 0; thenOf >= 0 && !(d == 0 && IsWord(thenOf, "THEN"));
             thenOf = NextSolid(thenOf)) {
          if (IsOp(thenOf, "(") || IsWord(thenOf, "CASE")) ++d;
          if (IsOp(thenOf, ")") || IsWord(thenOf, "END")) --d;
        }
        if (thenOf < 0) break;
        thens.push_back(thenOf);
      }
      if (thens.size() != whens.size()) continue;
      bool valuesCertain = true;
      for (size_t w = 0; w < whens.size() && valuesCertain; ++w)
        valuesCertain = CertainlyNotNull(NextSolid(whens[w]), thens[w]);
      if (valuesCertain || CertainlyNotNull(first, whens.front())) continue;
      std::string operand;
      for (int j = first; j < whens.front(); ++j) {
        operand += Toks[j].Prefix + Toks[j].Text + Toks[j].Suffix;
        Toks[j] = {TKind::Space, ""};
      }
      for (size_t w = 0; w < whens.size(); ++w) {
        Toks[whens[w]].Suffix += " (" + operand + ") = (";
        Toks[thens[w]].Prefix = ") " + Toks[thens[w]].Prefix;
      }
      Count("simple CASE as searched CASE");
      any = true;
    }
    return any;
  }

  // AVG(x) averages in floating point, as the expected results were computed.
  void Average() {
    for (int i = 0; i < static_cast<int>(Toks.size()); ++i) {
      if (!IsWord(i, "AVG")) continue;
      int open = NextSolid(i);
      if (!IsOp(open, "(")) continue;
      int close = Closing(open);
      if (close < 0) continue;
      int first = NextSolid(open);
      if (IsWord(first, "DISTINCT") || IsWord(first, "ALL")) first = NextSolid(first);
      if (first < 0 || first >= close) continue;
      Toks[first].Prefix = "CAST(" + Toks[first].Prefix;
      Toks[close].Prefix += " AS REAL)";
      Count("AVG over REAL");
    }
  }

  // NULL as an operand of an operator or comparison gets a type; NULL standing for a truth
  // value is UNKNOWN.
  void NullLiterals() {
    static const std::set<std::string> kValueOps = {"+", "-",  "*", "/", "%",  "||",
                                                    "=", "<>", "<", ">", "<=", ">="};
    static const std::set<std::string> kTruthBefore = {"WHERE",  "AND", "OR",  "NOT",
                                                       "HAVING", "ON",  "WHEN"};
    static const std::set<std::string> kTruthAfter = {"AND", "OR", "THEN"};
    for (int i = 0; i < static_cast<int>(Toks.size()); ++i) {
      if (!IsWord(i, "NULL")) continue;
      int before = PrevSolid(i), after = NextSolid(i);
      // "( NULL )" stands where NULL stands: its place is outside the parentheses (those of a
      // call hold an argument).
      while (IsOp(before, "(") && IsOp(after, ")") && !EndsOperand(PrevSolid(before))) {
        before = PrevSolid(before);
        after = NextSolid(after);
      }
      bool opBefore =
          before >= 0 && Toks[before].Kind == TKind::Op && kValueOps.count(Toks[before].Text);
      bool opAfter =
          after >= 0 && Toks[after].Kind == TKind::Op && kValueOps.count(Toks[after].Text);
      if (IsWord(before, "IS") || IsWord(before, "AS") ||
          (IsWord(before, "NOT") && IsWord(PrevSolid(before), "IS")))
        continue;
      if (opBefore || opAfter || BetweenOperand(before, after) || InTested(after)) {
        if (TextContext(before, after)) {
          Toks[i].Text = "CAST(NULL AS VARCHAR(255))";
          Count("NULL given the type of text it meets");
        } else {
          Toks[i].Text = "CAST(NULL AS INTEGER)";
          Count("NULL given a type");
        }
        continue;
      }
      bool truthBefore = before >= 0 && Toks[before].Kind == TKind::Word &&
                         kTruthBefore.count(Upper(Toks[before].Text));
      bool truthAfter =
          after < 0 || IsOp(after, ")") ||
          (Toks[after].Kind == TKind::Word && kTruthAfter.count(Upper(Toks[after].Text)));
      // "NOT NULL" in a column definition is a constraint, not a truth value.
      if (truthBefore && truthAfter && !(IsWord(before, "NOT") && IsColumnConstraint(before))) {
        Toks[i].Text = "UNKNOWN";
        Count("NULL as a truth value");
      }
    }
  }
  // The value before "[NOT] BETWEEN", or one of its bounds: "BETWEEN NULL" and the "AND
  // NULL" whose AND belongs to a BETWEEN of the same level.
  bool BetweenOperand(int before, int after) const {
    if (IsWord(after, "BETWEEN") || (IsWord(after, "NOT") && IsWord(NextSolid(after), "BETWEEN")))
      return true;
    if (IsWord(before, "BETWEEN")) return true;
    if (!IsWord(before, "AND")) return false;
    int depth = 0;
    for (int j = PrevSolid(before); j >= 0; j = PrevSolid(j)) {
      if (IsOp(j, ")")) ++depth;
      if (IsOp(j, "(") && --depth < 0) return false;
      if (depth > 0) continue;
      if (IsWord(j, "BETWEEN")) return true;
      if (IsWord(j, "AND") || IsWord(j, "OR") || IsWord(j, "WHERE") || IsWord(j, "ON") ||
          IsWord(j, "HAVING") || IsWord(j, "WHEN") || IsWord(j, "THEN") || IsWord(j, "SELECT"))
        return false;
    }
    return false;
  }
  // Whether the NULL between Before and After meets text: it is concatenated, compared with a
  // string literal, or tested against an IN list that begins with one.
  bool TextContext(int before, int after) const {
    static const std::set<std::string> kComparisons = {"=", "<>", "<", ">", "<=", ">="};
    auto isString = [this](int j) { return j >= 0 && Toks[j].Kind == TKind::String; };
    auto isComparison = [&](int j) {
      return j >= 0 && Toks[j].Kind == TKind::Op && kComparisons.count(Toks[j].Text);
    };
    if (IsOp(before, "||") || IsOp(after, "||")) return true;
    if (isComparison(before) && isString(PrevSolid(before))) return true;
    if (isComparison(after) && isString(NextSolid(after))) return true;
    if (InTested(after)) {
      const int in = IsWord(after, "NOT") ? NextSolid(after) : after;
      const int open = NextSolid(in);
      return IsOp(open, "(") && isString(NextSolid(open));
    }
    return false;
  }
  // The value tested by "[NOT] IN".
  bool InTested(int after) const {
    return IsWord(after, "IN") || (IsWord(after, "NOT") && IsWord(NextSolid(after), "IN"));
  }
  bool IsColumnConstraint(int notIndex) const {
    int i = PrevSolid(notIndex);
    return i >= 0 && (Toks[i].Kind == TKind::Word || IsOp(i, ")")) && !IsWord(i, "WHERE") &&
           !IsWord(i, "AND") && !IsWord(i, "OR") && !IsWord(i, "ON") && !IsWord(i, "HAVING") &&
           !IsWord(i, "WHEN");
  }

  // DESC sorts NULL last, as the expected results were computed.
  void DescendingNulls() {
    if (IsWord(NextSolid(-1), "CREATE")) return;
    for (int i = 0; i < static_cast<int>(Toks.size()); ++i)
      if (IsWord(i, "DESC") && !IsWord(NextSolid(i), "NULLS")) {
        Toks[i].Suffix += " NULLS LAST";
        Count("DESC NULLS LAST");
      }
  }

  // Column types: TEXT is a character column, FLOAT a double.
  void ColumnTypes() {
    if (!IsWord(NextSolid(-1), "CREATE") || !IsWord(NextSolid(NextSolid(-1)), "TABLE")) return;
    for (int i = 0; i < static_cast<int>(Toks.size()); ++i) {
      int before = PrevSolid(i);
      if (before < 0 || Toks[before].Kind == TKind::Op) continue;
      if (IsWord(i, "TEXT")) {
        Toks[i].Text = "VARCHAR(255)";
        Count("TEXT as VARCHAR(255)");
      } else if (IsWord(i, "FLOAT")) {
        Toks[i].Text = "REAL";
        Count("FLOAT as REAL");
      }
    }
  }

  // DROP INDEX names its table; CREATE INDEX tells which.
  void Indices() {
    int first = NextSolid(-1), second = NextSolid(first);
    if (IsWord(first, "CREATE")) {
      int index = second;
      if (IsWord(index, "UNIQUE")) index = NextSolid(index);
      if (!IsWord(index, "INDEX")) return;
      int name = NextSolid(index);
      int on = NextSolid(name);
      int table = NextSolid(on);
      if (name >= 0 && IsWord(on, "ON") && table >= 0)
        Owner.indexTables_[Upper(Toks[name].Text)] = Toks[table].Text;
    } else if (IsWord(first, "DROP") && IsWord(second, "INDEX")) {
      int name = NextSolid(second);
      if (name < 0 || IsOp(NextSolid(name), ".")) return;
      auto it = Owner.indexTables_.find(Upper(Toks[name].Text));
      if (it == Owner.indexTables_.end()) return;
      Toks[name].Text = it->second + "." + Toks[name].Text;
      Count("DROP INDEX names its table");
    }
  }

  // A SELECT without FROM reads the one-row table.
  void SelectWithoutFrom() {
    static const std::set<std::string> kEnds = {"WHERE", "GROUP",  "HAVING",    "ORDER",
                                                "UNION", "EXCEPT", "INTERSECT", "LIMIT"};
    for (int i = 0; i < static_cast<int>(Toks.size()); ++i) {
      if (!IsWord(i, "SELECT")) continue;
      int depth = 0, end = static_cast<int>(Toks.size());
      bool from = false;
      for (int j = NextSolid(i); j >= 0; j = NextSolid(j)) {
        if (IsOp(j, "(")) ++depth;
        if (IsOp(j, ")") && --depth < 0) {
          end = j;
          break;
        }
        if (depth == 0 && Toks[j].Kind == TKind::Word) {
          std::string w = Upper(Toks[j].Text);
          if (w == "FROM") {
            from = true;
            break;
          }
          if (kEnds.count(w)) {
            end = j;
            break;
          }
        }
        if (depth == 0 && IsOp(j, ";")) {
          end = j;
          break;
        }
      }
      if (from) continue;
      int last = PrevSolid(end);
      Toks[last].Suffix += " FROM " + std::string(kOneRowTable);
      Count("SELECT without FROM reads one row");
    }
  }

  std::string Text() const {
    std::string s;
    for (const TTok& t : Toks) s += t.Prefix + t.Text + t.Suffix;
    return s;
  }
};

std::string TTranslator::Translate(std::string_view sql) {
  TTranslation t{*this, Lex(sql)};
  // The later rewrites see the searched CASEs as tokens of their own.
  if (t.SimpleCases()) t.Toks = Lex(t.Text());
  t.NotEqual();
  t.UnarySigns();
  t.Average();
  t.NullLiterals();
  t.DescendingNulls();
  t.ColumnTypes();
  t.Indices();
  t.SelectWithoutFrom();
  return t.Text();
}

}  // namespace slt
