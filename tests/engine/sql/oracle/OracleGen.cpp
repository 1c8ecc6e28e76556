// The generator of the oracle tests.
//
// Where the engine's rules and SQLite's differ, the SQLite form of a query (TGenMode::sqlite)
// leaves the construct out:
// - An IN list skips its Null items (x IN (1, NULL) is false for x = 2, NOT IN true): no Null
//   items.
// - BETWEEN with a Null operand is Unknown as a whole (SQLite: the AND of two comparisons, so
//   false when the other bound fails): bounds are literals, never Null.
// - A Null tested value of IN (sub-query) is Unknown also over an empty result (SQLite:
//   false); a Null in the sub-query's result is never contained (SQLite: Unknown when not
//   found): the tested value is wrapped in COALESCE and the sub-query drops Nulls.
// - EXCEPT keeps the duplicates of its left side, INTERSECT works on distinct rows only
//   without ALL: no EXCEPT and no INTERSECT.
// - Texts compare with trailing blanks ignored for CHAR columns and literals beside them;
//   SQLite never ignores them: no CHAR column and no trailing blanks.
// - LIKE is case-sensitive (SQLite's is not, unless told so: the peer runs with
//   case_sensitive_like on); LIKE ... IGNORE CASE becomes UPPER(x) LIKE UPPER(p).
// - AVG of integers is an integer, "/" of integers an integer division, CAST of a real to an
//   integer rounds: none of them.
// - Dates are literals of their own type and print as m/d/yyyy: no DATE column values.
// - Integer and real results print alike only after both sides are read as numbers: the
//   test compares numbers by value.
#include "tests/engine/sql/oracle/OracleGen.h"

#include <algorithm>

namespace oracle {

// The order is shared by three places: the CREATE TABLE text in TDatabase::Script, the rows pushed
// by TGenerator::Database, and the loops that stop after five names in SQLite mode. c and d stand
// last so that this cut leaves out just those two.
const char* const kColumnNames[kColumnCount] = {"id", "i", "j", "f", "s", "c", "d"};

namespace {

const std::vector<std::string> kTexts = {"a", "A",   "ab", "aB", "Ab", "b",
                                         "B", "abc", "bA", "",   "x",  "a%b"};
// Drawn only outside SQLite mode, since the trailing blanks compare differently there.
const std::vector<std::string> kBlankTexts = {"ab ", "a ", "A  ", " a", "b "};
// Values for the CHAR(4) column c; a longer text would not fit it.
const std::vector<std::string> kFixedTexts = {"a", "A", "ab", "B", "x", "ab "};
const std::vector<std::string> kDates = {"2020-01-02", "1999-12-31", "2021-06-15", "2000-02-29",
                                         "1970-01-01"};
// "%B " ends in a blank that is itself part of the pattern. Predicate strips blanks from the
// pattern it draws in SQLite mode.
const std::vector<std::string> kPatterns = {"a%",  "%b",  "_b%", "A_", "%",   "ab",
                                            "a%b", "%a%", "_",   "B%", "%B ", "a_%"};
const std::vector<std::string> kCompare = {"=", "<>", "<", "<=", ">", ">="};

// Doubles each single quote inside the text, so it's becomes 'it''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Marks a value that may later be a literal or a parameter: byte 1, the kind ('i' or 's'), the
// bare value, byte 2. ReplaceMarks finds the end by the first byte 2, so a value must not contain
// that byte.
std::string ParamMark(char kind, const std::string& value) {
  return std::string("\x01") + kind + value + "\x02";
}

// For text that reads the same in both dialects. In a TText, k is the engine's form and l the
// SQLite form; Join and Wrap build the two side by side, so a difference made in one leaf survives
// up to the whole query.
TText Same(const std::string& text) {
  return {text, text};
}
TText Join(const TText& a, const std::string& middle, const TText& b) {
  return {a.k + middle + b.k, a.l + middle + b.l};
}
TText Wrap(const std::string& before, const TText& a, const std::string& after) {
  return {before + a.k + after, before + a.l + after};
}

}  // namespace

// Each operand gets its own parentheses, so the tree's structure decides the grouping and not the
// precedence of AND over OR: an Or inside an And gives (a) AND ((b) OR (c)).
TText TCond::Render() const {
  switch (kind) {
    case Leaf:
      return text;
    // A Not node has exactly one part; Condition builds it that way.
    case Not:
      return Wrap("NOT (", parts[0].Render(), ")");
    case And:
    case Or: {
      TText out;
      for (size_t n = 0; n < parts.size(); ++n) {
        const TText part = Wrap("(", parts[n].Render(), ")");
        out = n == 0 ? part : Join(out, kind == And ? " AND " : " OR ", part);
      }
      return out;
    }
  }
  return {};
}

// Counts the nodes of the tree, this one included: an And of two leaves has size 3.
int TCond::Size() const {
  int n = 1;
  for (const TCond& p : parts) n += p.Size();
  return n;
}

namespace {

// Text with each parameter mark replaced by what Replace makes of its kind and value.
template <typename TReplace>
std::string ReplaceMarks(const std::string& text, TReplace replace) {
  std::string out;
  for (size_t n = 0; n < text.size(); ++n) {
    if (text[n] != '\x01') {
      out += text[n];
      continue;
    }
    // Expects a closing byte after every opening one, as ParamMark writes them.
    const size_t end = text.find('\x02', n);
    // The kind follows the opening byte and the value follows the kind. For a mark of 'i' and -3
    // starting at 10, end is 14 and the value's length is 14 - 10 - 2 = 2.
    out += replace(text[n + 1], text.substr(n + 2, end - n - 2));
    // Stops on the closing byte; the loop's own step then moves past it.
    n = end;
  }
  return out;
}

}  // namespace

// Turns marks into literals: texts are quoted here because the mark holds them bare, numbers go in
// as they are.
std::string ResolveParams(const std::string& text) {
  return ReplaceMarks(
      text, [](char kind, const std::string& value) { return kind == 's' ? Quote(value) : value; });
}

// Turns each mark into "?" and appends its value in the order of the text, so the nth added entry
// belongs to the nth question mark. Entries already in params are kept, so a caller wanting a
// one-to-one match starts with an empty vector.
std::string Parameterize(const std::string& text, std::vector<TParam>& params) {
  return ReplaceMarks(text, [&](char kind, const std::string& value) {
    params.push_back({kind, value});
    return std::string("?");
  });
}

// Keeps the query's text and draws new values for its marks. A value containing % or _ is replaced
// by a pattern, so a LIKE operand with wildcards stays a pattern; "a%b" from kTexts is treated the
// same way. Integers use the range of IntLiteral.
std::string ReplaceParamValues(const std::string& text, TRandom& random) {
  return ReplaceMarks(text, [&](char kind, const std::string& old) {
    std::string value;
    if (kind == 'i')
      value = std::to_string(random.Between(-3, 8));
    else
      value = old.find('%') != std::string::npos || old.find('_') != std::string::npos
                  ? random.Pick(kPatterns)
                  : random.Pick(kTexts);
    // The new value is marked again, so the result can still go through ResolveParams or
    // Parameterize.
    return ParamMark(kind, value);
  });
}

std::vector<std::string> TDatabase::Script(bool sqlite) const {
  std::vector<std::string> out;
  for (const TTable& t : tables) {
    out.push_back("CREATE TABLE " + t.name +
                  " (id INT, i INT, j SMALLINT, f REAL, s VARCHAR(8), c CHAR(4), d DATE)");
    // An empty table gets its CREATE TABLE alone, because an INSERT without a single row would not
    // parse.
    if (t.rows.empty()) continue;
    std::string insert = "INSERT INTO " + t.name + " VALUES ";
    for (size_t r = 0; r < t.rows.size(); ++r) {
      insert += r ? ", (" : "(";
      for (size_t c = 0; c < t.rows[r].size(); ++c) {
        std::string v = t.rows[r][c];
        // Index 6 is column d. Its stored text is an engine date literal, such as DATE
        // '2020-01-02', which SQLite does not accept.
        if (sqlite && c == 6) v = "NULL";
        insert += (c ? ", " : "") + v;
      }
      insert += ")";
    }
    out.push_back(insert);
  }
  return out;
}

std::vector<std::string> TFrom::Aliases() const {
  std::vector<std::string> out;
  for (const TItem& item : items) out.push_back(item.alias);
  return out;
}

// A non-empty rightColumn replaces the right side of the first join's equality only. With "j", ON
// a.i = b.i becomes ON a.i = b.j; Database gives i and j the same value in every row, so that swap
// should not change which rows join.
TText TFrom::Render(const std::string& rightColumn) const {
  TText out;
  for (size_t n = 0; n < items.size(); ++n) {
    const TItem& item = items[n];
    const std::string ref = item.table + " " + item.alias;
    if (n == 0) {
      // The first item has no join before it, so its join field is not looked at.
      out = Same(ref);
      continue;
    }
    if (item.join == ",") {
      // A comma takes no ON clause, and neither does CROSS JOIN below.
      out = Join(out, ", ", Same(ref));
      continue;
    }
    out = Join(out, " " + item.join + " ", Same(ref));
    if (item.join == "CROSS JOIN") continue;
    TText on;
    bool any = false;
    if (!item.eqLeftColumn.empty()) {
      const std::string right = n == 1 && !rightColumn.empty() ? rightColumn : item.eqRightColumn;
      on = Same(item.eqLeftAlias + "." + item.eqLeftColumn + " = " + item.alias + "." + right);
      any = true;
    }
    if (item.hasOn) {
      // The parentheses keep an OR inside the condition from splitting the equality off: a.i = b.i
      // AND (x OR y).
      const TText rest = Wrap("(", item.on.Render(), ")");
      on = any ? Join(on, " AND ", rest) : rest;
      any = true;
    }
    // The other joins need an ON clause even when the item carries no condition at all.
    if (!any) on = Same("TRUE");
    out = Join(out, " ON ", on);
  }
  return out;
}

// The condition is an argument and the where member is not read, so a caller can put another
// condition on the same select list, joins and tail. An empty engine form means no WHERE clause;
// the SQLite form is not tested separately.
TText TQuery::Render(const TText& condition, const std::string& rightColumn) const {
  TText out = Join(Wrap("SELECT ", selectList, " FROM "), "", from.Render(rightColumn));
  if (!condition.k.empty()) out = Join(out, " WHERE ", condition);
  if (!tail.k.empty()) out = Join(out, " ", tail);
  return out;
}

TDatabase TGenerator::Database() {
  TDatabase db;
  const int tables = random_.Between(2, 3);
  for (int t = 0; t < tables; ++t) {
    TTable table;
    table.name = "t" + std::to_string(t);
    // Most tables get 1 to 9 rows; the 15 percent branch is the one that can give an empty table
    // or up to 30 rows.
    const int rows = random_.Chance(15) ? random_.Between(0, 30) : random_.Between(1, 9);
    for (int r = 0; r < rows; ++r) {
      std::vector<std::string> row;
      // Ids run from 1, 101 and 201 in the three tables. With at most 30 rows the ranges never
      // meet, so an id identifies its table as well, and an equality on id matches rows only when
      // both sides read the same table.
      row.push_back(std::to_string(r + 1 + 100 * t));
      const bool nullI = random_.Chance(15);
      const std::string i = nullI ? "NULL" : std::to_string(random_.Between(-2, 6));
      row.push_back(i);
      // The second push is column j: it repeats i, Null included. TFrom::Render's rightColumn can
      // rely on this.
      row.push_back(i);
      row.push_back(random_.Chance(15) ? "NULL" : RealLiteral().k);
      std::string s;
      // The mode is tested before the second draw, so SQLite mode uses up fewer random numbers
      // here and the same random sequence leads to different data in the two modes.
      if (random_.Chance(12))
        s = "NULL";
      else if (!mode_.sqlite && random_.Chance(20))
        s = Quote(random_.Pick(kBlankTexts));
      else
        s = Quote(random_.Pick(kTexts));
      row.push_back(s);
      row.push_back(random_.Chance(15) ? "NULL" : Quote(random_.Pick(kFixedTexts)));
      row.push_back(random_.Chance(15) ? "NULL" : "DATE " + Quote(random_.Pick(kDates)));
      table.rows.push_back(row);
    }
    db.tables.push_back(table);
  }
  return db;
}

// The range -3 to 8 reaches past the stored -2 to 6 on both sides, so comparisons also meet values
// no row has. With param set, 60 percent of the literals become marks; otherwise the value is
// always plain text.
TText TGenerator::IntLiteral(bool param) {
  const std::string v = std::to_string(random_.Between(-3, 8));
  if (param && random_.Chance(60)) return Same(ParamMark('i', v));
  return Same(v);
}

TText TGenerator::RealLiteral() {
  // Steps of a quarter from -2.00 to 3.00: a draw of -5 prints -1.25. Quarters are exact in binary
  // and in two decimals, so printing loses nothing and small sums do not depend on the order of
  // the rows.
  const int quarters = random_.Between(-8, 12);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", quarters / 4.0);
  return Same(buffer);
}

TText TGenerator::TextLiteral(bool param) {
  std::string v = random_.Pick(kTexts);
  if (!mode_.sqlite && random_.Chance(15)) v = random_.Pick(kBlankTexts);
  if (param && random_.Chance(60)) return Same(ParamMark('s', v));
  return Same(Quote(v));
}

TText TGenerator::DateLiteral() {
  return Same("DATE " + Quote(random_.Pick(kDates)));
}

TText TGenerator::IntExpr(const std::vector<std::string>& scope, int depth) {
  const std::string a = Alias(scope);
  // At depth 0 or below only the first three cases can be drawn. They are plain columns and
  // literals, which ends the recursion.
  switch (depth <= 0 ? random_.Below(3) : random_.Below(10)) {
    case 0:
    case 1:
      return Same(a + "." + (random_.Chance(70) ? "i" : random_.Chance(50) ? "j" : "id"));
    case 2:
      return IntLiteral(false);
    case 3:
      // The blanks around the operator matter: a negative literal on the right gives a.i - -3,
      // while without them the two signs would start an SQL comment.
      return Join(IntExpr(scope, depth - 1), random_.Chance(50) ? " + " : " - ",
                  IntExpr(scope, depth - 1));
    case 4:
      // The left operand gets no parentheses, so a sum there gives a.i + 1 * 2, where the product
      // binds first. Both dialects receive the same text and group it alike.
      return Join(IntExpr(scope, depth - 1), " * ", Same(std::to_string(random_.Between(-2, 3))));
    case 5: {
      // Conditions and expressions call each other; passing depth - 1 makes the nested condition
      // smaller.
      const TText when = Condition(scope, depth - 1).Render();
      return Join(Join(Wrap("CASE WHEN ", when, " THEN "), "", IntExpr(scope, depth - 1)), "",
                  Wrap(" ELSE ", IntExpr(scope, depth - 1), " END"));
    }
    case 6:
      return Join(Same("COALESCE(" + a + ".i, "), "", Wrap("", IntLiteral(false), ")"));
    case 7:
      return {"CHAR_LENGTH(" + a + ".s)", "LENGTH(" + a + ".s)"};
    case 8:
      return Same("-" + a + ".i");
    default:
      if (mode_.sqlite) return Same(a + ".i");
      return Same("CAST(" + a + ".f AS INT)");
  }
}

TText TGenerator::RealExpr(const std::vector<std::string>& scope, int depth) {
  const std::string a = Alias(scope);
  switch (depth <= 0 ? random_.Below(3) : random_.Below(5)) {
    case 0:
    case 1:
      return Same(a + ".f");
    case 2:
      return RealLiteral();
    case 3:
      // The real operand makes the whole sum real, whatever the integer part is.
      return Join(IntExpr(scope, depth - 1), " + ", Same(a + ".f"));
    default:
      return Same("CAST(" + a + ".i AS REAL)");
  }
}

TText TGenerator::TextExpr(const std::vector<std::string>& scope, int depth) {
  const std::string a = Alias(scope);
  switch (depth <= 0 ? random_.Below(3) : random_.Below(8)) {
    case 0:
      return Same(a + ".s");
    case 1:
      if (mode_.sqlite) return Same(a + ".s");
      return Same(a + ".c");
    case 2:
      return TextLiteral(false);
    case 3:
      return Same("UPPER(" + a + ".s)");
    case 4:
      return Same("LOWER(" + a + ".s)");
    case 5:
      return Same(a + ".s || 'x'");
    case 6:
      // Six characters are enough for column i, whose values run from -2 to 6.
      return {"CAST(" + a + ".i AS VARCHAR(6))", "CAST(" + a + ".i AS TEXT)"};
    default:
      return Same("TRIM(" + a + ".s)");
  }
}

TText TGenerator::DateExpr(const std::vector<std::string>& scope) {
  if (random_.Chance(60)) return Same(Alias(scope) + ".d");
  return DateLiteral();
}

// Builds the inside of an IN or EXISTS. For EXISTS the column is ignored and * is selected. The
// inner scope is the outer one plus a new alias, so conditions inside can refer to any enclosing
// table.
TText TGenerator::SubQuery(const std::vector<std::string>& scope, int depth,
                           const std::string& column, bool exists) {
  const std::string alias = NewAlias();
  const std::string table = random_.Pick(database_->tables).name;
  std::vector<std::string> inner = scope;
  inner.push_back(alias);
  TText out = Same("SELECT " + (exists ? std::string("*") : alias + "." + column) + " FROM " +
                   table + " " + alias);
  std::vector<TText> conditions;
  // EXISTS always gets a condition, since without one it would only tell whether the table has
  // rows; an IN sub-query goes without one in 40 percent of cases.
  if (exists || random_.Chance(60)) {
    // Correlated through the new alias and one of the outer ones, or any condition.
    if (random_.Chance(70)) {
      const std::string outer = Alias(scope);
      const std::string col = random_.Chance(50) ? "i" : random_.Chance(50) ? "s" : "j";
      // Pairs columns of one type: s with s, and i or j with i or j.
      const std::string other = col == "s" ? "s" : (random_.Chance(50) ? "i" : "j");
      conditions.push_back(
          Same(alias + "." + other + " " + random_.Pick(kCompare) + " " + outer + "." + col));
    }
    // When no correlated comparison was drawn this one is forced, so the block always adds a
    // condition. The parentheses are needed because the conditions are joined by AND.
    if (random_.Chance(50) || conditions.empty())
      conditions.push_back(Wrap("(", Condition(inner, depth - 1).Render(), ")"));
  }
  if (mode_.sqlite && !exists) conditions.push_back(Same(alias + "." + column + " IS NOT NULL"));
  for (size_t n = 0; n < conditions.size(); ++n)
    out = Join(out, n ? " AND " : " WHERE ", conditions[n]);
  return out;
}

// Draws one leaf of a condition. Depth limits the expressions, but the sub-query cases 6, 9 and 10
// can be drawn at any depth; below zero their nesting ends because they are just 3 of the 12 or 14
// cases, so adding more such cases makes queries longer.
TCond TGenerator::Predicate(const std::vector<std::string>& scope, int depth) {
  TCond leaf;
  const std::string a = Alias(scope);
  auto comparison = [&](const TText& left, const TText& right) {
    return Join(left, " " + random_.Pick(kCompare) + " ", right);
  };
  // Cases 12 and 13 use columns d and c, which the SQLite form leaves out; the smaller bound keeps
  // them from being drawn.
  switch (random_.Below(mode_.sqlite ? 12 : 14)) {
    case 0:
    case 1:
      leaf.text = comparison(IntExpr(scope, depth),
                             random_.Chance(50) ? IntLiteral(true) : IntExpr(scope, depth));
      break;
    case 2:
      leaf.text = comparison(random_.Chance(50) ? RealExpr(scope, depth) : IntExpr(scope, depth),
                             RealExpr(scope, depth));
      break;
    case 3:
      leaf.text = comparison(TextExpr(scope, depth),
                             random_.Chance(50) ? TextLiteral(true) : TextExpr(scope, depth));
      break;
    case 4: {
      const bool text = random_.Chance(40);
      TText tested = text ? TextExpr(scope, depth) : IntExpr(scope, depth);
      // The bounds are drawn independently and are not put in order. BETWEEN 8 AND -3 is a wanted
      // case: it holds for no value.
      TText low = text ? TextLiteral(true) : IntLiteral(true);
      TText high = text ? TextLiteral(true) : IntLiteral(true);
      if (!mode_.sqlite && random_.Chance(10)) (random_.Chance(50) ? low : high) = Same("NULL");
      // A bound read from a column may be Null, as a literal NULL is.
      if (!text && !mode_.sqlite && random_.Chance(30)) high = IntExpr(scope, depth);
      leaf.text = Join(Join(tested, random_.Chance(25) ? " NOT BETWEEN " : " BETWEEN ", low),
                       " AND ", high);
      break;
    }
    case 5: {
      const bool text = random_.Chance(40);
      TText list;
      const int n = random_.Between(1, 4);
      for (int k = 0; k < n; ++k) {
        TText item = text ? TextLiteral(true) : IntLiteral(true);
        // The list takes its first item's type: a NULL never leads it.
        if (!mode_.sqlite && k > 0 && random_.Chance(10)) item = Same("NULL");
        list = k ? Join(list, ", ", item) : item;
      }
      const TText tested = text ? TextExpr(scope, depth) : IntExpr(scope, depth);
      leaf.text = Join(tested, random_.Chance(30) ? " NOT IN (" : " IN (", Wrap("", list, ")"));
      break;
    }
    case 6: {
      // The flag picks the tested value and the selected column together, so both are texts or
      // both are integers.
      const bool text = random_.Chance(35);
      const std::string column = text ? "s" : (random_.Chance(50) ? "i" : "j");
      TText tested = text ? Same(a + ".s") : IntExpr(scope, 0);
      // The substitutes must be values no row holds: 'zz' is not in kTexts and -99 lies far below
      // the stored -2. A Null i thus becomes -99, which the sub-query cannot return, so IN is
      // false and NOT IN true in both engines.
      if (mode_.sqlite)
        tested = Join(Same("COALESCE("), "",
                      Join(tested, ", ", Wrap("", text ? Same("'zz'") : Same("-99"), ")")));
      leaf.text = Join(tested, random_.Chance(30) ? " NOT IN (" : " IN (",
                       Wrap("", SubQuery(scope, depth, column, false), ")"));
      break;
    }
    case 7: {
      TText tested = random_.Chance(70) ? Same(a + ".s") : TextExpr(scope, depth);
      std::string pattern = random_.Pick(kPatterns);
      if (mode_.sqlite)
        pattern.erase(std::remove(pattern.begin(), pattern.end(), ' '), pattern.end());
      const TText p = random_.Chance(40) ? Same(ParamMark('s', pattern)) : Same(Quote(pattern));
      const std::string op = random_.Chance(25) ? " NOT LIKE " : " LIKE ";
      // NOT stays with the operator: a.s NOT LIKE 'a%' IGNORE CASE becomes UPPER(a.s) NOT LIKE
      // UPPER('a%').
      if (random_.Chance(40))
        leaf.text = {tested.k + op + p.k + " IGNORE CASE",
                     "UPPER(" + tested.l + ")" + op + "UPPER(" + p.l + ")"};
      else
        leaf.text = Join(tested, op, p);
      break;
    }
    case 8: {
      // The first five names end at s, which keeps c and d out of the SQLite form.
      const std::string column = kColumnNames[random_.Below(mode_.sqlite ? 5 : kColumnCount)];
      leaf.text = Same(a + "." + column + (random_.Chance(40) ? " IS NOT NULL" : " IS NULL"));
      break;
    }
    case 9:
    case 10:
      leaf.text = Wrap(random_.Chance(30) ? "NOT EXISTS (" : "EXISTS (",
                       SubQuery(scope, depth, "", true), ")");
      break;
    case 11:
      leaf.text = comparison(IntExpr(scope, depth), IntExpr(scope, depth));
      break;
    case 12:
      leaf.text = comparison(DateExpr(scope), DateExpr(scope));
      break;
    default:
      leaf.text = comparison(Same(a + ".c"), TextLiteral(true));
      break;
  }
  return leaf;
}

TCond TGenerator::Condition(const std::vector<std::string>& scope, int depth) {
  // Stops at depth 0, or earlier in 35 percent of the draws, so trees of one starting depth vary
  // in size and shape.
  if (depth <= 0 || random_.Chance(35)) return Predicate(scope, depth - 1);
  TCond node;
  // Of the five values 0 gives Not, 1 and 2 And, 3 and 4 Or.
  const int pick = random_.Below(5);
  if (pick == 0) {
    node.kind = TCond::Not;
    node.parts.push_back(Condition(scope, depth - 1));
    return node;
  }
  node.kind = pick <= 2 ? TCond::And : TCond::Or;
  const int n = random_.Between(2, 3);
  for (int k = 0; k < n; ++k) node.parts.push_back(Condition(scope, depth - 1));
  return node;
}

TQuery TGenerator::Query(const TDatabase& database) {
  // SubQuery picks its tables through this pointer, so it must be set before any condition is
  // generated. Only the address is kept; the database has to outlive the call.
  database_ = &database;
  // Restarts the numbering of sub-query aliases, so they need to be unique within one query only.
  aliases_ = 0;
  TQuery q;
  // One table in 35 percent of the queries, two in about 49 and three in about 16.
  const int tables = random_.Chance(35) ? 1 : random_.Chance(75) ? 2 : 3;
  // LEFT JOIN is listed twice to be drawn twice as often as each of the others.
  static const std::vector<std::string> kJoins = {"JOIN",      "LEFT JOIN", "RIGHT JOIN",
                                                  "FULL JOIN", ",",         "LEFT JOIN"};
  const char* const aliasNames[] = {"a", "b", "c"};
  for (int n = 0; n < tables; ++n) {
    TFrom::TItem item;
    item.table = random_.Pick(database.tables).name;
    item.alias = aliasNames[n];
    if (n > 0) {
      item.join = random_.Pick(kJoins);
      // SQLite reads a, b JOIN c as (a, b) JOIN c, the engine as a, (b JOIN c).
      if (mode_.sqlite && n == 1 && tables == 3 && item.join == ",") item.join = "JOIN";
      // SQLite 3.40 drops the row that a RIGHT or FULL JOIN completes after an inner join
      // found nothing (a JOIN b ON false RIGHT JOIN c gives no row): the peer gets neither.
      if (mode_.sqlite && (item.join == "RIGHT JOIN" || item.join == "FULL JOIN"))
        item.join = "LEFT JOIN";
      if (item.join != ",") {
        // An ON condition sees the tables of its own chain of joins, not those before a comma.
        std::vector<std::string> before;
        // Collects the aliases since the last comma. For a, b JOIN c the item b carries the comma,
        // so the list is cleared and the ON condition of c sees b and c but not a.
        for (const TFrom::TItem& earlier : q.from.items) {
          if (earlier.join == ",") before.clear();
          before.push_back(earlier.alias);
        }
        if (random_.Chance(80)) {
          item.eqLeftAlias = random_.Pick(before);
          item.eqLeftColumn = random_.Chance(80) ? "i" : "id";
          item.eqRightColumn = item.eqLeftColumn;
        }
        std::vector<std::string> scope = before;
        scope.push_back(item.alias);
        // A join without an equality always gets a condition, so every join drawn here has
        // something to put after ON.
        if (item.eqLeftColumn.empty() || random_.Chance(40)) {
          item.hasOn = true;
          item.on = Condition(scope, random_.Between(0, 2));
        }
      }
    }
    q.from.items.push_back(item);
  }
  const std::vector<std::string> scope = q.from.Aliases();
  q.where = Condition(scope, random_.Between(0, 3));

  // Half of the queries list rows, a fifth each are plain aggregates and grouped ones, and a tenth
  // are DISTINCT.
  const int shape = random_.Below(10);
  const std::string a = Alias(scope);
  if (shape < 5) {
    q.shape = TShape::Rows;
    std::string list;
    for (const std::string& alias : scope)
      for (int c = 0; c < (mode_.sqlite ? 5 : kColumnCount); ++c)
        list += (list.empty() ? "" : ", ") + alias + "." + kColumnNames[c];
    q.selectList = Same(list);
  } else if (shape < 7) {
    q.shape = TShape::Aggregates;
    // Without GROUP BY this gives one row even when no row passes the condition, which covers the
    // counts and the Null results of empty input.
    q.selectList = Same("COUNT(*), COUNT(" + a + ".s), SUM(" + a + ".i), MIN(" + a + ".s), MAX(" +
                        a + ".f), MIN(" + a + ".i), MAX(" + a + ".s)");
  } else if (shape < 9) {
    q.shape = TShape::Grouped;
    // The same key text goes into the select list and GROUP BY; everything else selected is an
    // aggregate, so each group has one defined result.
    const std::string key = a + (random_.Chance(60) ? ".i" : ".s");
    q.selectList = Same(key + ", COUNT(*), SUM(" + a + ".f), MAX(" + a + ".s), MIN(" + a + ".i)");
    q.tail = Same("GROUP BY " + key);
  } else {
    q.shape = TShape::Distinct;
    q.selectList = Same("DISTINCT " + a + ".i, " + a + ".s");
  }
  return q;
}

// Hands the chosen operator back through kind as well, so the caller knows it without reading the
// text. Both operands select one column of the same type, as the text flag is drawn once for the
// two.
TText TGenerator::SetOperation(const TDatabase& database, std::string& kind) {
  database_ = &database;
  static const std::vector<std::string> kAll = {"UNION",      "UNION ALL", "EXCEPT",
                                                "EXCEPT ALL", "INTERSECT", "INTERSECT ALL"};
  static const std::vector<std::string> kShared = {"UNION", "UNION ALL"};
  kind = random_.Pick(mode_.sqlite ? kShared : kAll);
  const bool text = random_.Chance(40);
  auto operand = [&](const std::string& alias) {
    // Each operand is a query of its own that sees only its own alias, so sub-query aliases may
    // start again.
    aliases_ = 0;
    const std::string table = random_.Pick(database.tables).name;
    const std::string column = text ? "s" : (random_.Chance(50) ? "i" : "j");
    TText out = Same("SELECT " + alias + "." + column + " FROM " + table + " " + alias);
    if (random_.Chance(70)) out = Join(out, " WHERE ", Condition({alias}, 1).Render());
    return out;
  };
  const TText a = operand("a");
  const TText b = operand("b");
  return Join(a, " " + kind + " ", b);
}

// Draws 1 to 3 indices per table. Only id is declared UNIQUE, since its values never repeat within
// a table while the other columns can.
std::vector<std::string> TGenerator::Indices(const TDatabase& database) {
  static const std::vector<std::string> kShapes = {"UNIQUE INDEX $ ON % (id)",
                                                   "UNIQUE INDEX $ ON % (id DESC)",
                                                   "INDEX $ ON % (i)",
                                                   "INDEX $ ON % (i DESC, f)",
                                                   "INDEX $ ON % (s)",
                                                   "INDEX $ ON % (s IGNORE CASE)",
                                                   "INDEX $ ON % (s LOCALE 1033)",
                                                   "INDEX $ ON % (s IGNORE CASE DESC)",
                                                   "INDEX $ ON % (i NO NULLS)",
                                                   "INDEX $ ON % (s NULLS ONLY)",
                                                   "INDEX $ ON % (c)",
                                                   "INDEX $ ON % (d)",
                                                   "INDEX $ ON % (f DESC)",
                                                   "INDEX $ ON % (j, i)",
                                                   "INDEX $ ON % (i, s IGNORE CASE)",
                                                   "INDEX $ ON % (s DESC, id)",
                                                   "INDEX $ ON % (i NULLS ONLY)",
                                                   "INDEX $ ON % (s NO NULLS)"};
  std::vector<std::string> out;
  for (const TTable& t : database.tables) {
    const int n = random_.Between(1, 3);
    for (int k = 0; k < n; ++k) {
      std::string shape = random_.Pick(kShapes);
      // Each shape holds one $ for the index name and one % for the table: INDEX $ ON % (i) for t1
      // becomes CREATE INDEX ix_t1_0 ON t1 (i). The counter in the name lets one table draw the
      // same shape twice.
      shape.replace(shape.find('$'), 1, "ix_" + t.name + "_" + std::to_string(k));
      shape.replace(shape.find('%'), 1, t.name);
      out.push_back("CREATE " + shape);
    }
  }
  return out;
}

}  // namespace oracle
