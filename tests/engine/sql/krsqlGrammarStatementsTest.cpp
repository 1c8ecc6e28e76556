// Recognition of whole statements: queries and table references, data manipulation and
// control, routines, triggers, views and procedural statements, and data definition.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/engine/sql/GrammarTestSupport.h"

namespace {

using namespace kr;
using kr::test::RecognizeAs;

// Holds one text to both checks: it is recognized as a statement, and the replay agrees with that.
// Both checks are EXPECTs, so a loop over many texts goes on after a bad one and one run shows
// each text that fails.
void ExpectAccepted(std::string_view text) {
  // The member pointer picks the grammar rule to start from. The whole text has to fit it: a token
  // left over after a complete statement counts as a refusal, as the row "CREATE TABLE t (a INT)
  // x" in kRefusals shows.
  const test::TRecognized r = RecognizeAs(text, &TkrSQLParser::Statement);
  EXPECT_TRUE(r.ok) << text << "\n  refused at: " << r.at << "\n  expected: " << r.expected;
  // The two outcomes are compared with each other, not with true. A text that is refused and not
  // replayed therefore fails once, on the check above, and this one speaks up only when the passes
  // disagree.
  EXPECT_EQ(r.ok, r.replayed) << text << ": the replay strays from pass 1";
}

// Typical statements of every form, with their optional parts written and left out.
TEST(SqlGrammarStatementsTest, AcceptsQueries) {
  // Neighbouring literals join into one text, so the commas matter: a lost comma would silently
  // merge two queries. A query split over two lines needs the blank at the break, or "> 1" and
  // "ORDER BY" would run together as "1ORDER".
  for (std::string_view text : {
           "SELECT * FROM t",
           "SELECT TOP 10, 5 * FROM t",
           "SELECT TOP 10 PERCENT * FROM t",
           "SELECT ALL TOP 1 PERCENT, 2 a FROM t",
           "SELECT DISTINCT a, b AS c, d e FROM t WHERE a = 1 GROUP BY a, t.b HAVING COUNT(*) > 1 "
           "ORDER BY 2 DESC NULLS LAST, a, t.c ASC",
           "SELECT a.b.c FROM d.a",
           "SELECT t.*, x = 1 FROM t",
           "SELECT name FROM name",
           "SELECT * INTO d.u FROM t",
           "SELECT * INTO u FROM t AS x, d.v y",
           "SELECT * FROM a JOIN b ON x JOIN c USING (k, l)",
           "SELECT * FROM a LEFT JOIN b ON a.x = b.x LEFT OUTER JOIN c ON 1 = 1",
           "SELECT * FROM a NATURAL JOIN b CROSS JOIN c",
           "SELECT * FROM a NATURAL RIGHT OUTER JOIN b FULL JOIN c ON x INNER JOIN d ON y",
           "SELECT * FROM a JOIN b ON x AS j",
           "SELECT * FROM t1, (SELECT * FROM t2) x (c1, c2)",
           "SELECT * FROM (SELECT * FROM a) y",
           "SELECT * FROM (a JOIN b ON x)",
           "SELECT * FROM TABLE(f(1, 'x')) AS r",
           "SELECT * FROM TABLE(d()) r",
           "SELECT x FROM t UNION ALL SELECT y FROM u EXCEPT SELECT z FROM v",
           "SELECT x FROM t UNION DISTINCT SELECT y FROM u",
           "SELECT x FROM t INTERSECT ALL SELECT y FROM u INTERSECT SELECT z FROM v",
           "(SELECT x FROM t) UNION (SELECT y FROM u)",
           "TABLE(f(1)) UNION TABLE(g())",
           "a JOIN b ON x",
           "SELECT a FROM t GROUP BY a COLLATE 'de' IGNORE WIDTH ORDER BY a LOCALE 1031 IGNORE "
           "CASE",
           "SELECT (SELECT MAX(a) FROM u) FROM t WHERE a IN (SELECT b FROM u)",
       })
    ExpectAccepted(text);
}

// Only the form is tested, so no table or column named here has to exist. The INSERT texts cover
// both meanings of a "(" after the table name: in "t (a, b) SELECT" it opens a column list, in "t
// (SELECT * FROM u)" the query itself.
TEST(SqlGrammarStatementsTest, AcceptsDataManipulationAndControl) {
  // A statement standing alone carries no ";", while those inside TRY and CATCH each end with one.
  // In "CATCH a = 1 LEAVE; ROLLBACK; CATCH TRUE END" the first handler holds two statements and
  // the second holds none, so a handler's body may be empty.
  for (std::string_view text : {
           "INSERT INTO t VALUES (1)",
           "INSERT INTO t VALUES (1, DEFAULT, NULL, 'a' || 'b'), (2, 3, 4, -5)",
           "INSERT INTO d.t (a, b) VALUES (1, 2)",
           "INSERT INTO t (a, b) SELECT x, y FROM u",
           "INSERT INTO t SELECT * FROM u UNION SELECT * FROM v",
           "INSERT INTO t (SELECT * FROM u)",
           "INSERT INTO t DEFAULT VALUES",
           "UPDATE t SET a = 1",
           "UPDATE d.t AS x SET a = DEFAULT, t.b = NULL, c = c + 1 WHERE d = 2",
           "UPDATE t x SET a = (SELECT MAX(b) FROM u)",
           "DELETE FROM t",
           "DELETE FROM d.t x WHERE a = 1 AND NOT b",
           "LOGMESSAGE()",
           "LOGMESSAGE('a', 1 + 2)",
           "ASSERT TABLE a = TABLE b",
           "ASSERT TABLE a = TABLE b IGNORE ORDER",
           "CALL p()",
           "CALL d.p(1, 'x', a + b)",
           "p()",
           "p(1, 2)",
           "START TRANSACTION",
           "START TRANSACTION SERIALIZABLE",
           "START TRANSACTION SNAPSHOT",
           "COMMIT",
           "COMMIT WORK",
           "ROLLBACK",
           "ROLLBACK WORK",
           "TRY SELECT * FROM t; CATCH x = 1 END",
           "TRY DELETE FROM t; COMMIT; CATCH a = 1 LEAVE; ROLLBACK; CATCH TRUE END",
           "SIGNAL 'x' || 'y'",
           "SET PASSWORDS",
           "SET PASSWORDS 'a', 'b'",
           "SET PASSWORDS ADD 'a'",
           "SET PASSWORDS REMOVE 'a', 'b'",
       })
    ExpectAccepted(text);
}

// Recognition does not weigh clauses against each other: one function here is both NOT
// DETERMINISTIC and DETERMINISTIC and is still accepted. Likewise LEAVE, ITERATE and RETURN pass
// outside any loop or routine, so a check of such rules cannot be expected from the grammar.
TEST(SqlGrammarStatementsTest, AcceptsRoutinesTriggersViewsAndProceduralStatements) {
  // The pair "RETURN ((SELECT * FROM t))" and "RETURN (a) = 1" guards the choice after RETURN,
  // where a "(" can open a query or the left side of a condition. In "BEGIN ATOMIC BEGIN COMMIT;
  // END; END" the inner block is a statement of the outer one, so its END takes a ";" and the last
  // END does not.
  for (std::string_view text : {
           "CREATE FUNCTION f(a INT) RETURNS INT RETURN a + 1",
           "CREATE FUNCTION d.f(a AS INT, b VARCHAR(10)) RETURNS INT DETERMINISTIC "
           "READS SQL DATA DESCRIPTION 'x' AS BEGIN RETURN a; END",
           "CREATE FUNCTION f() RETURNS TABLE RETURN SELECT * FROM t",
           "CREATE FUNCTION f() RETURNS TABLE RETURN ((SELECT * FROM t))",
           "CREATE FUNCTION f() RETURNS BOOLEAN RETURN (a) = 1",
           "CREATE FUNCTION f() RETURNS INT LANGUAGE CLR EXTERNAL NAME a.b.c",
           "CREATE FUNCTION f() RETURNS INT EXTERNAL",
           "CREATE FUNCTION f() RETURNS INT NOT DETERMINISTIC DETERMINISTIC CALLED ON NULL "
           "INPUT RETURNS NULL ON NULL INPUT NO SQL CONTAINS SQL MODIFIES SQL DATA "
           "LANGUAGE SQL RETURN 1",
           "CREATE PROCEDURE p(IN a INT, OUT b INT, INOUT c INT, d INT) MODIFIES SQL DATA "
           "BEGIN NOT ATOMIC SET b = a; END",
           "CREATE PROCEDURE d.p() DESCRIPTION 'x' AS DELETE FROM t",
           "CREATE PROCEDURE p() EXTERNAL NAME x",
           "CREATE TRIGGER tr AFTER INSERT, UPDATE OF a, b ON t REFERENCING OLD ROW AS o NEW n "
           "DESCRIPTION 'x' AS FOR EACH ROW WHEN (n.a > 1) BEGIN ATOMIC INSERT INTO g VALUES "
           "(1); END",
           "CREATE TRIGGER d.tr BEFORE DELETE ON t DELETE FROM u",
           "CREATE VIEW v AS SELECT * FROM t",
           "CREATE VIEW d.v (a, b) DESCRIPTION 'x' AS SELECT a, b FROM t UNION SELECT c, d "
           "FROM u",
           "CREATE ASSEMBLY x FROM 'y'",
           "CREATE ASSEMBLY x AUTHORIZATION y FROM 'z'",
           "BEGIN SELECT * FROM t; END",
           "BEGIN ATOMIC BEGIN COMMIT; END; END",
           "BEGIN DECLARE a, b INTEGER DEFAULT 0; SET a = 1; SET t.c = NULL; SET b = DEFAULT; "
           "SET c = a < b; IF a = 1 THEN LEAVE; ELSEIF b THEN ITERATE; ELSEIF c THEN "
           "ITERATE; ELSE RETURN; END IF; WHILE a < 10 DO SET a = a + 1; END WHILE; REPEAT "
           "SET a = a - 1; UNTIL a = 0 END REPEAT; RETURN (SELECT 1 FROM t); END",
           "DECLARE a VARCHAR(20)",
           "IF x THEN SELECT * FROM t; END IF",
           "RETURN",
           "RETURN a + 1",
           "RETURN SELECT * FROM t",
           "LEAVE",
           "ITERATE",
       })
    ExpectAccepted(text);
}

// After the table name a "(" opens either column definitions, as in "(a INT)", or bare names for a
// following query, as in "(a, b) AS (SELECT x, y FROM u)". Both forms have to stay accepted; bare
// names without the AS are refused in kRefusals.
TEST(SqlGrammarStatementsTest, AcceptsDataDefinition) {
  // Optional parts appear in several spellings and orders: BLOCK SIZE, BLOCKSIZE and BLOCK alone,
  // or ON DELETE before and after ON UPDATE. When a spelling is added to the grammar, a text using
  // it belongs here, since nothing else in this list would reach it.
  for (std::string_view text : {
           "CREATE TABLE t (a INT)",
           "CREATE TABLE t BLOCK SIZE 8 (a INT)",
           "CREATE TABLE t BLOCK SIZE 8192 (a INT)",
           "CREATE TABLE t BLOCKSIZE 8 INITIAL SIZE 4 GROWSIZE 1 (a INT)",
           "CREATE TABLE d.t DESCRIPTION 'x' BLOCK 8 INITIALSIZE 4 GROW SIZE 2 STORAGE ENGINE "
           "'e' ENCRYPTION 's' ENCRYPT WITH 'p' DEFAULT CODEPAGE 1252 DEFAULT LOCALE 1033 "
           "IGNORE KANA TYPE (a INT)",
           "CREATE TABLE t STORAGE 'e' ENCRYPTION ENGINE 's' DEFAULT CHARACTER SET 'x' "
           "DEFAULT COLLATION 'y' (a INT)",
           "CREATE LOCAL TEMPORARY TABLE #t (a INT)",
           "CREATE GLOBAL TEMPORARY TABLE ###t (a INT)",
           "CREATE TABLE t (a INT PRIMARY KEY, b VARCHAR(10) DEFAULT 'x' NOT NULL CONSTRAINT u "
           "UNIQUE CHECK (b <> '') REFERENCES u (b) ON DELETE CASCADE ON UPDATE SET NULL "
           "DESCRIPTION 'bee', CONSTRAINT pk PRIMARY KEY (a, b), UNIQUE (b), FOREIGN KEY (a) "
           "REFERENCES u (c) ON UPDATE RESTRICT ON DELETE SET DEFAULT, CHECK (a > 0), "
           "LIKE d.other, c INT CONSTRAINT r REFERENCES v)",
           "CREATE TABLE t (a, b) AS (SELECT x, y FROM u) WITH NO DATA",
           "CREATE TABLE t AS (SELECT * FROM u) WITH DATA",
           "CREATE INDEX i ON t (a)",
           "CREATE UNIQUE INDEX i ON d.t (a DESC, b COLLATE 'x' NULLS FIRST)",
           "CREATE PRIMARY INDEX i ON t (a IGNORE CASE)",
           "DROP TABLE t",
           "DROP TABLE IF EXISTS d.t RESTRICT",
           "DROP INDEX t.i",
           "DROP INDEX IF EXISTS d.t.i",
           "DROP FUNCTION IF EXISTS d.f RESTRICT NORESTRICT",
           "DROP PROCEDURE p",
           "DROP ROUTINE r NORESTRICT",
           "DROP TRIGGER IF EXISTS d.tr",
           "DROP VIEW v RESTRICT",
           "DROP ASSEMBLY IF EXISTS a",
           "ALTER TABLE t ADD COLUMN c INT",
           "ALTER TABLE d.t ADD c INT DEFAULT 1 NOT NULL",
           "ALTER TABLE t ADD CONSTRAINT pk PRIMARY KEY (a)",
           "ALTER TABLE t ADD UNIQUE (a)",
           "ALTER TABLE t ALTER COLUMN c SET DEFAULT 1",
           "ALTER TABLE t ALTER c DROP DEFAULT",
           "ALTER TABLE t ALTER c DROP CONSTRAINT NOT NULL",
           "ALTER TABLE t ALTER c ADD CONSTRAINT NOT NULL",
           "ALTER TABLE t ALTER c SET DESCRIPTION 'x'",
           "ALTER TABLE t ALTER c CAST AS BIGINT IGNORE",
           "ALTER TABLE t ALTER c CAST VARCHAR(5) RESTRICT",
           "ALTER TABLE t ALTER COLUMN c RENAME TO d IGNORE",
           "ALTER TABLE t ALTER c RENAME d RESTRICT",
           "ALTER TABLE t DROP COLUMN IF EXISTS c RESTRICT",
           "ALTER TABLE t DROP c",
           "ALTER TABLE t DROP CONSTRAINT IF EXISTS k RESTRICT",
           "ALTER TABLE t SET DESCRIPTION 'x'",
           "ALTER TABLE t RENAME TO u IGNORE",
           "ALTER TABLE t RENAME u RESTRICT",
       })
    ExpectAccepted(text);
}

// Refused texts: the token where recognition stopped (<end> for the end of the text) and,
// where the list is short enough to read, exactly what was expected there.
struct TRefusal {
  std::string_view text;
  // Compared exactly, in the spelling of the source: the lower case of "select" and the quotes
  // around "a" are kept.
  std::string_view at;
  // The full list as one string, so the order of its entries and the "or" before the last one
  // count too. Keywords stand bare, most punctuation stands in single quotes and literals in angle
  // brackets, as in '(' or <integer_literal>.
  std::string_view expected;  // empty: not compared
};

// The stopping token is the first one that cannot continue the text, not the start of the faulty
// clause. In "IF a THEN LEAVE; END" the END is still read, and the refusal comes at <end> because
// IF must follow it. "BEGIN END" stops at its END, since a block needs at least one statement.
const TRefusal kRefusals[] = {
    // A statement of a block ends with ";", the last one included.
    {"BEGIN SELECT * FROM t END", "END", ""},
    {"BEGIN END", "END", ""},
    {"TRY SELECT * FROM t; END", "END", ""},
    {"IF a THEN LEAVE; END", "<end>", "IF"},
    {"WHILE a DO LEAVE; END", "<end>", "WHILE"},
    {"REPEAT LEAVE; UNTIL a END", "<end>", "REPEAT"},
    // Renaming a table or a column needs a loss action.
    {"ALTER TABLE t RENAME TO u", "<end>", "IGNORE or RESTRICT"},
    {"ALTER TABLE t ALTER COLUMN c RENAME TO d", "<end>", "IGNORE or RESTRICT"},
    {"ALTER TABLE t ALTER c CAST INT", "<end>", ""},
    {"ALTER TABLE t", "<end>", ""},
    // After a condition: its operators, then every clause that may follow WHERE.
    {"SELECT * FROM x WHERE a = 1 b", "b",
     "'-', '*', '/', '+', <eof>, ||, AND, EXCEPT, GROUP, HAVING, INTERSECT, OR, ORDER or UNION"},
    // FROM is required; a reserved word is no name.
    {"SELECT a", "<end>", ""},
    {"SELECT * FROM select", "select", ""},
    {"SELECT * FROM t AS", "<end>", ""},
    // TOP is no reserved word: without a count it is a column, multiplied here by nothing.
    {"SELECT TOP * FROM t", "FROM", ""},
    {"SELECT TOP 1, * FROM t", "*", "<integer_literal>"},
    {"SELECT * FROM t ORDER a", "a", "BY"},
    {"SELECT * FROM t GROUP BY 1", "1", ""},
    {"SELECT * FROM a JOIN b USING ()", ")", ""},
    {"SELECT * FROM a CROSS JOIN b ON x", "ON", ""},
    // A parenthesized query is taken for good as a query without joins, so an alias after it
    // is left over.
    {"(SELECT * FROM t) x", "<end>", ""},
    {"SELECT * FROM ((SELECT * FROM a) x) y", ")", ""},
    {"SELECT * FROM a JOIN ((SELECT * FROM b) x) ON c", ")", ""},
    // A table function needs its alias.
    {"SELECT * FROM TABLE(f())", "<end>", ""},
    {"INSERT t VALUES (1)", "t", "INTO"},
    {"INSERT INTO t VALUES ()", ")", ""},
    {"INSERT INTO t VALUES 1", "1", "'('"},
    {"INSERT INTO t () VALUES (1)", ")", ""},
    {"UPDATE t SET", "<end>", ""},
    {"UPDATE t SET a", "<end>", ""},
    {"DELETE t", "t", "FROM"},
    {"SET PASSWORDS ADD", "<end>", "<character_string_literal>"},
    {"COMMIT TRANSACTION", "TRANSACTION", ""},
    // A parenthesized query after RETURN is a value: the condition is tried first.
    {"RETURN (SELECT * FROM t) UNION SELECT * FROM u", "UNION", ""},
    {"START TRANSACTION READ", "READ", ""},
    {"CALL d.p", "<end>", "'('"},
    {"CREATE FUNCTION f() RETURNS INT", "<end>", ""},
    {"CREATE FUNCTION f RETURNS INT RETURN 1", "RETURNS", ""},
    {"CREATE TRIGGER tr AFTER ON t DELETE FROM u", "ON", ""},
    {"CREATE VIEW v SELECT * FROM t", "SELECT", ""},
    {"CREATE ASSEMBLY x", "<end>", ""},
    // Declared names are plain names.
    {"DECLARE \"a\" INT", "\"a\"", ""},
    {"DROP INDEX i", "<end>", "'.'"},
    {"DROP t", "t", ""},
    {"CREATE TABLE t ()", ")", ""},
    {"CREATE TABLE t (a)", "<end>", "AS"},
    {"CREATE TABLE t BLOCK SIZE (a INT)", "(", ""},
    {"CREATE TABLE t AS SELECT * FROM u WITH DATA", "SELECT", ""},
    {"CREATE INDEX i ON t", "<end>", ""},
    {"CREATE TABLE t (a INT) x", "x", ""},
};

TEST(SqlGrammarStatementsTest, RefusesMalformedStatementsWhereTheyGoWrong) {
  for (const TRefusal& c : kRefusals) {
    const test::TRecognized r = RecognizeAs(c.text, &TkrSQLParser::Statement);
    EXPECT_FALSE(r.ok) << c.text;
    // The message adds the expected list even for rows that do not compare it, which shows where
    // the parser was when the position is wrong.
    EXPECT_EQ(r.at, c.at) << c.text << "\n  expected: " << r.expected;
    // Without this guard a row with an empty list would demand that the parser expected nothing at
    // all.
    if (!c.expected.empty()) {
      EXPECT_EQ(r.expected, c.expected) << c.text;
    }
  }
}

// After the last statement of a block, the expected list names the separator and everything
// that could have continued the query.
TEST(SqlGrammarStatementsTest, StatementBeforeEndOfBlockNeedsItsSemicolon) {
  // The same text opens kRefusals, where its list is left uncompared; here the list is searched
  // for single entries instead.
  const test::TRecognized r = RecognizeAs("BEGIN SELECT * FROM t END", &TkrSQLParser::Statement);
  // Stops the test here if the text is accepted, because the position and the list describe a
  // refusal.
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.at, "END");
  // The semicolon is looked up together with its single quotes, the way the list prints it.
  for (std::string_view symbol : {"';'", "WHERE", "GROUP", "ORDER", "UNION", "INTERSECT", "JOIN"}) {
    // A plain substring search: the list may hold further entries, in any order, without failing
    // the test.
    EXPECT_NE(r.expected.find(symbol), std::string::npos) << symbol << " in " << r.expected;
  }
}

// A parenthesized query expression is tried as a joined table, as a query without joins and
// as itself: without remembering what was recognized at each token, every level of nesting
// multiplied the work (18 levels took seconds, 40 would take days).
TEST(SqlGrammarStatementsTest, DeeplyNestedQueriesAreRecognizedOnce) {
  // Builds head, then depth opening parentheses, then inner, then as many closing ones if closed
  // is set. With depth 2, "SELECT * FROM " and "a JOIN b ON x" give "SELECT * FROM ((a JOIN b ON
  // x))". A negative depth would turn into a huge count in the conversion to size_t.
  const auto nested = [](std::string_view head, int depth, std::string_view inner, bool closed) {
    std::string text(head);
    // Round brackets select the constructor taking a count and a character; braces would ask for a
    // list of characters.
    text += std::string(std::size_t(depth), '(');
    text += inner;
    if (closed) text += std::string(std::size_t(depth), ')');
    return text;
  };
  // No time is measured: if the work multiplied again, this test would hang instead of reporting a
  // failed check. The three texts nest in different places: after FROM, at the start of the
  // statement, and after INSERT INTO t, where the "(" could also open a column list.
  ExpectAccepted(nested("SELECT * FROM ", 40, "a JOIN b ON x", true));
  ExpectAccepted(nested("", 40, "a JOIN b ON x", true));
  ExpectAccepted(nested("INSERT INTO t ", 40, "SELECT * FROM a UNION SELECT * FROM b", true));

  // Forty parentheses are opened and none is closed, so attempts at each level end in failure.
  // This covers the cost of repeated failures, which the accepted texts above do not show by
  // themselves.
  const test::TRecognized unclosed =
      RecognizeAs(nested("SELECT * FROM ", 40, "a JOIN b ON x", false), &TkrSQLParser::Statement);
  EXPECT_FALSE(unclosed.ok);
  // The refusal has to name the end of the text, the furthest point reached, and not one of the
  // parentheses where an attempt began.
  EXPECT_EQ(unclosed.at, "<end>");

  // Deeper than the parser's marks reach: a syntax error, not a crash.
  EXPECT_FALSE(
      RecognizeAs(nested("SELECT * FROM ", 400, "a JOIN b ON x", true), &TkrSQLParser::Statement)
          .ok);
}

}  // namespace
