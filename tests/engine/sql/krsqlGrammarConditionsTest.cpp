// The grammar of conditions and predicates (pass 1).
#include <gtest/gtest.h>

#include "tests/engine/sql/GrammarTestSupport.h"

namespace kr {
namespace {

using P = TkrSQLParser;
using test::ExpectAccepts;
using test::ExpectRefusals;

// Each row pairs a text with whether Condition must take all of it. A valid beginning is not
// enough: "a AND" starts with the condition a, yet is expected to be refused because nothing
// follows AND.
TEST(krsqlGrammarConditionsTest, Levels) {
  // A bare value such as c counts as a condition, so the operands need no comparison. NOT may
  // stand once before an operand, so "NOT NOT a" is refused, while "NOT (a OR b)" passes because
  // the parentheses open a new condition. The rows check recognition only; how AND and OR group is
  // not asserted here.
  ExpectAccepts(&P::Condition, {
                                   {"a", true},
                                   {"NOT a = 1 OR b = 2 AND c", true},
                                   {"NOT (a OR b) AND NOT c", true},
                                   {"(a = 1) AND (b)", true},
                                   {"NOT NOT a", false},
                                   {"a AND", false},
                                   {"a OR OR b", false},
                                   {"AND a", false},
                               });
}

TEST(krsqlGrammarConditionsTest, Comparisons) {
  // A condition holds one comparison at a time: in "x = y = z" the second = has nothing to attach
  // to once x = y is complete. ALL, SOME and ANY need a parenthesized query, so "ALL (1)" fails
  // although (1) is a valid value. Here % and %% join two values at the level of a comparison. The
  // expression tests refuse "x % y", so moving % down into the arithmetic would break that table.
  ExpectAccepts(&P::Condition, {
                                   {"x = 1", true},
                                   {"x <= 1", true},
                                   {"x < 1", true},
                                   {"x > 1", true},
                                   {"x >= 1", true},
                                   {"x <> 1", true},
                                   {"x % y", true},
                                   {"x %% y", true},
                                   {"x = NULL", true},  // refused when built
                                   {"a + 1 = b || 'c'", true},
                                   {"x > ALL (SELECT y FROM t)", true},
                                   {"x = SOME (SELECT y FROM t)", true},
                                   {"x <> ANY (SELECT y FROM t WHERE y > 0)", true},
                                   {"x = ALL (1)", false},
                                   {"x = y = z", false},
                                   {"x ! = 1", false},
                               });
}

TEST(krsqlGrammarConditionsTest, Predicates) {
  // NOT goes before BETWEEN, LIKE and IN, but not before MATCH, and with IS it goes after the
  // word. In "x NOT BETWEEN 1 AND 2 AND y" the first AND belongs to the range and the second joins
  // y, so BETWEEN must claim its AND before the condition level sees it. An IN list needs at least
  // one value and no trailing comma. CONTAINS takes a name, not a string, as its first argument;
  // its search part may be empty, also after OR, but may not be a lone AND.
  ExpectAccepts(&P::Condition, {
                                   {"x BETWEEN 1 AND 2", true},
                                   {"x NOT BETWEEN 1 AND 2 AND y", true},
                                   {"x BETWEEN 1", false},
                                   {"x LIKE 'a%'", true},
                                   {"x LIKE 'a%' ESCAPE '!' IGNORE CASE", true},
                                   {"x NOT LIKE y || '%' IGNORE CASE", true},
                                   {"x LIKE 'a' IGNORE", false},
                                   {"x IN (1)", true},
                                   {"x NOT IN (1, 2)", true},
                                   {"x IN (SELECT y FROM t)", true},
                                   {"x IN ()", false},
                                   {"x IN (1,)", false},
                                   {"x IN 1", false},
                                   {"x MATCH (SELECT a FROM t)", true},
                                   {"x MATCH UNIQUE FULL (SELECT a FROM t)", true},
                                   {"x MATCH PARTIAL (SELECT a FROM t)", true},
                                   {"x NOT MATCH (SELECT a FROM t)", false},
                                   {"x IS NULL", true},
                                   {"x IS NOT UNKNOWN", true},
                                   {"x IS TRUE OR y IS NOT FALSE", true},
                                   {"x IS 1", false},
                                   {"EXISTS (SELECT * FROM t)", true},
                                   {"NOT EXISTS (SELECT * FROM t WHERE a = b)", true},
                                   {"EXISTS (1)", false},
                                   {"UNIQUE (SELECT a FROM t)", true},
                                   {"CONTAINS(doc, 'a' AND NOT 'b' OR 'c')", true},
                                   {"CONTAINS(doc, )", true},
                                   {"CONTAINS(doc, 'a' OR )", true},
                                   {"CONTAINS(doc, AND)", false},
                                   {"CONTAINS(doc)", false},
                                   {"CONTAINS('doc', 'a')", false},
                               });
}

// What may follow at the point of failure; the order of the alternatives decides it.
TEST(krsqlGrammarConditionsTest, ExpectedAtFailures) {
  // A row gives the text, the token at which recognition stopped ("<end>" when the text ran out)
  // and the complete list of what could have stood there. A word newly allowed at one of these
  // points therefore has to be added to its row. "x IN ()" lists SELECT because a query may
  // replace the values, whereas "a >" lists ALL, ANY and SOME instead. In "a b" the name a is
  // already complete, so the list holds what could extend or follow it, including <eof>.
  ExpectRefusals(
      &P::Condition,
      {
          {"x NOT", "<end>", "BETWEEN, IN or LIKE"},
          {"x IS", "<end>", "FALSE, NOT, NULL, TRUE or UNKNOWN"},
          {"x IN ()", ")",
           "'-', ':', '?', '(', <bracketed_binary_string_literal>, "
           "<character_string_literal>, <float_literal>, <identifier>, "
           "<integer_literal>, <quoted_name>, <quoted_temp_name>, AVG, CASE, CAST, "
           "CHAR_LENGTH, CHARACTER_LENGTH, COALESCE, COUNT, DATE, EXTRACT, FALSE, "
           "GUID, INTERVAL, LIST, MAX, MED, MIN, 'N', NULL, NULLIF, OCTET_LENGTH, "
           "POSITION, SELECT, STD, SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, "
           "TRIM, TRUE, 'U', UNKNOWN or 'X'"},
          {"a >", "<end>",
           "'-', ':', '?', '(', <bracketed_binary_string_literal>, <character_string_literal>, "
           "<float_literal>, <identifier>, <integer_literal>, <quoted_name>, <quoted_temp_name>, "
           "ALL, ANY, AVG, CASE, CAST, CHAR_LENGTH, CHARACTER_LENGTH, COALESCE, COUNT, DATE, "
           "EXTRACT, FALSE, GUID, INTERVAL, LIST, MAX, MED, MIN, 'N', NULL, NULLIF, OCTET_LENGTH, "
           "POSITION, SOME, STD, SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE, 'U', "
           "UNKNOWN or 'X'"},
          {"a b", "b",
           "'-', '.', '(', '*', '/', '%', %%, '+', '<', <=, <>, <eof>, '=', '>', >=, ||, AND, "
           "BETWEEN, IN, IS, LIKE, MATCH, NOT or OR"},
          {"x LIKE 'a' ESCAPE '!' IGNORE", "<end>", "CASE"},
      });
}

}  // namespace
}  // namespace kr
