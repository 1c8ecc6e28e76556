// Stored functions: definitions checked and stored in the routine dictionary, listed by the
// routine system tables, read back after a restart and called as values, as tables in FROM
// and in the function-call form; dropped with their dependency checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/routines/krsqlStoredFunctions.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace sqltest {
namespace {

// Fixture for the tests below: the engine from the base class plus table r, whose column n holds
// 1, 2 and 3. Scripts are passed as narrow strings and widened here. Declaring Rows and Ok hides
// the base versions that take UTF-16 text, while SortedRows is inherited unchanged and so still
// needs a u"" literal.
class StoredFunctionTest : public TSqlEngineFixture {
 protected:
  // Restart() calls TearDown and then this override, not just the base SetUp, so the code here
  // must work on a data folder that already holds tables.
  void SetUp() override {
    // The base must go first, because TableExists and MakeIntTable use the session and database it
    // opens.
    TSqlEngineFixture::SetUp();
    // A restart sets up again on the same folder.
    if (!TableExists("r")) MakeIntTable("r", {"n"}, {{"1"}, {"2"}, {"3"}});
  }
  // Passes when the script fails and its message contains the given text anywhere, so a case may
  // quote just a part of the message. The searched text is the one Run joins from the reply and
  // the error stream. Both checks are non-fatal, so later cases still run.
  void Expect(const std::string& script, const std::string& message) {
    TResult r = Run(rtl::AnsiToWide(script));
    EXPECT_NE(r.code, 0) << script;
    EXPECT_NE(r.message.find(message), std::string::npos) << script << " -> " << r.message;
  }
  TRows Rows(const std::string& script) { return TSqlEngineFixture::Rows(rtl::AnsiToWide(script)); }
  // The base Ok uses ASSERT, which leaves just that helper: the failure is recorded, but the
  // calling test carries on with its next statement.
  void Ok(const std::string& script) { TSqlEngineFixture::Ok(rtl::AnsiToWide(script)); }
  // The value of a scalar expression, read once.
  std::string Value(const std::string& expression) {
    // The condition n = 1 matches one row of r, so the expression gives one value. A failed query
    // comes back with no rows and yields "<0 rows>", which a comparison then shows next to the
    // expected value.
    const TRows rows = Rows("SELECT " + expression + " FROM r WHERE n = 1;");
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  }
};

// The steps build on one another: define, list, restart, call, then drop in an order where one
// reference at a time blocks the drop.
TEST_F(StoredFunctionTest, FunctionsOutliveARestartAreListedAndDroppedWithTheirChecks) {
  Ok("CREATE FUNCTION addb (a BYTE, s VARCHAR(10)) RETURNS INTEGER DESCRIPTION 'adds' "
     "RETURN a * 2;");
  Ok("CREATE FUNCTION above (m INTEGER) RETURNS TABLE READS SQL DATA "
     "RETURN SELECT n FROM r WHERE n >= m;");
  // A function has a RESULT row with a Null index and name, followed by its arguments numbered
  // from 0. The function above was created second but is expected first, so the listing does not
  // follow creation order. The declared VARCHAR is reported as CHARACTER VARYING.
  const TRows listed{"above|(null)|(null)|<TABLE>|RESULT", "above|0|m|INTEGER|IN",
                     "addb|(null)|(null)|INTEGER|RESULT", "addb|0|a|BYTE|IN",
                     "addb|1|s|CHARACTER VARYING|IN"};
  const std::string arguments =
      "SELECT FUNCTION_NAME, FUNCTION_ARGUMENT_INDEX, FUNCTION_ARGUMENT_NAME, "
      "FUNCTION_ARGUMENT_TYPE, FUNCTION_ARGUMENT_KIND FROM \"#FUNCTION_ARGUMENTS\";";
  EXPECT_EQ(Rows(arguments), listed);
  // Both the server engine and the SQL engine are replaced here, so the same listing afterwards
  // can only come from what was stored in the data folder.
  Restart();
  EXPECT_EQ(Rows(arguments), listed);
  EXPECT_EQ(Rows("SELECT FUNCTION_NAME, FUNCTION_DESCRIPTION, FUNCTION_SOURCE FROM "
                 "\"#FUNCTIONS\" WHERE FUNCTION_NAME = 'addb';"),
            TRows{"addb|adds|CREATE FUNCTION addb (a BYTE, s VARCHAR(10)) RETURNS INTEGER "
                  "DESCRIPTION 'adds' RETURN a * 2;"});
  // The body doubles its first argument, so n = 1, 2, 3 gives 2, 4, 6. The text argument plays no
  // part in the result but must still be supplied.
  EXPECT_EQ(Rows("SELECT addb(n, 'x') FROM r;"), (TRows{"2", "4", "6"}));
  EXPECT_EQ(Rows("SELECT t.n FROM TABLE(above(2)) AS t;"), (TRows{"2", "3"}));
  EXPECT_EQ(Rows("above(3);"), TRows{"3"});

  // What refers to a function keeps it; DROP FUNCTION checks references even with
  // NORESTRICT, DROP ROUTINE ... NORESTRICT does not.
  Ok("CREATE VIEW v AS SELECT addb(n, 'x') AS d FROM r;");
  // Now addb has two referrers, caller and the view v. The refusal names caller first; once caller
  // is dropped, the same statement is refused because of v.
  Ok("CREATE FUNCTION caller (a INTEGER) RETURNS INTEGER RETURN addb(a, 'y') + 1;");
  Expect("DROP FUNCTION above2;", "No function found with the name \"above2\"");
  Ok("DROP FUNCTION IF EXISTS above2;");
  Expect("DROP FUNCTION addb;",
         "The routine \"addb\" cannot be dropped. It is referred to from the user-defined "
         "function \"caller\"");
  Ok("DROP FUNCTION caller;");
  Expect("DROP FUNCTION addb;",
         "The routine \"addb\" cannot be dropped. It is referred to from the view \"v\"");
  Expect("DROP FUNCTION addb NORESTRICT;", "It is referred to from the view \"v\"");
  // This leaves the view v in place without the function it uses, so the failure appears when v is
  // next read.
  Ok("DROP ROUTINE addb NORESTRICT;");
  Expect("SELECT * FROM v;", "Unknown function:addb");
  Ok("DROP FUNCTION above;");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM \"#FUNCTIONS\";"), TRows{"0"});
  // Rows also expects the query to succeed, so an empty result here means the arguments went away
  // with their functions, not that the system table could not be read.
  EXPECT_EQ(Rows(arguments), TRows{});
  Expect("above(3);", "Unknown function:\"above\"");
}

struct TDefinitionCase {
  const char* definition;
  const char* message;  // empty: the definition is accepted
};

// Runs refused and accepted definitions one after another, then reads the dictionary to see that
// the refused ones left no entry.
TEST_F(StoredFunctionTest, DefinitionsAreCheckedBeforeAnythingIsStored) {
  // These two names are taken before the cases run. Procedures and functions share one set of
  // names, compared without regard to case, and the message repeats the spelling of the new
  // statement: PROC_TAKEN collides with proc_taken.
  Ok("CREATE PROCEDURE proc_taken () BEGIN SET x = 1; END;");
  Ok("CREATE FUNCTION fn_taken () RETURNS INTEGER RETURN 1;");
  // Some cases turn on details. In d7 the first RETURN would end the body, yet the unreachable
  // RETURN 2 is still checked against RETURNS TABLE. In d9 the parameters a and A count as
  // duplicates, and position 17 is where the function name starts, after the 16 characters of
  // "CREATE FUNCTION ".
  const TDefinitionCase cases[] = {
      {"CREATE FUNCTION d1 () RETURNS INTEGER NO SQL RETURN 1;",
       "Only CLR routines may specify NO SQL as SQL-data access indication"},
      {"CREATE FUNCTION d2 () RETURNS INTEGER RETURN (SELECT MAX(n) FROM r);",
       "Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may "
       "invoke SELECT"},
      {"CREATE FUNCTION d3 () RETURNS INTEGER READS SQL DATA BEGIN DELETE FROM r; RETURN 1; END;",
       "Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke "
       "INSERT, UPDATE or DELETE"},
      {"CREATE FUNCTION PROC_TAKEN () RETURNS INTEGER RETURN 1;",
       "A procedure with the name PROC_TAKEN already exists"},
      {"CREATE FUNCTION Fn_Taken () RETURNS INTEGER RETURN 1;",
       "A function with the name Fn_Taken already exists"},
      {"CREATE PROCEDURE fn_taken () BEGIN SET x = 1; END;",
       "A function with the name fn_taken already exists"},
      {"CREATE FUNCTION d4 (a INTEGER) RETURNS INTEGER BEGIN SET a = 1; END;",
       "Semantic error: Function \"d4\" must return a value"},
      {"CREATE FUNCTION d5 () RETURNS TABLE RETURN 1;",
       "Semantic error on function \"d5\" : Type mismatch between RETURNS and RETURN statement"},
      {"CREATE FUNCTION d6 () RETURNS INTEGER READS SQL DATA RETURN SELECT n FROM r;",
       "Semantic error on function \"d6\" : Type mismatch between RETURNS and RETURN statement"},
      {"CREATE FUNCTION d7 () RETURNS TABLE READS SQL DATA BEGIN IF 1 = 1 THEN RETURN SELECT n "
       "FROM r; END IF; RETURN 2; END;",
       "Semantic error on function \"d7\" : Type mismatch between RETURNS and RETURN statement"},
      {"CREATE FUNCTION d8 () RETURNS INTEGER READS SQL DATA BEGIN SELECT n FROM r; RETURN 1; "
       "END;",
       "Semantic error on function \"d8\" : Stand-alone table expressions cannot appear in "
       "functions"},
      {"CREATE FUNCTION d9 (a INTEGER, A INTEGER) RETURNS INTEGER RETURN a;",
       "Duplicate name in parameter list:\"A\"  at line 1, pos 17"},
      {"CREATE FUNCTION ok1 (a INTEGER) RETURNS INTEGER READS SQL DATA "
       "RETURN a + (SELECT MAX(n) FROM r);",
       ""},
      {"CREATE FUNCTION ok2 () RETURNS TABLE READS SQL DATA BEGIN DECLARE k INTEGER; "
       "SET k = (SELECT MAX(n) FROM r); RETURN SELECT n FROM r WHERE n < k; END;",
       ""},
  };
  for (const TDefinitionCase& c : cases) {
    if (*c.message)
      Expect(c.definition, c.message);
    else
      Ok(c.definition);
  }
  // The procedure proc_taken is not listed among the functions, and none of d1 to d9 may appear.
  EXPECT_EQ(SortedRows(u"SELECT Name FROM \"$SQL$FUNCTIONS\";"), (TRows{"fn_taken", "ok1", "ok2"}));
  // The largest n in r is 3, so the result is 10 + 3 = 13.
  EXPECT_EQ(Value("ok1(10)"), "13");
  // Here k becomes 3, and the rows with n < 3 are 1 and 2.
  EXPECT_EQ(Rows("SELECT t.n FROM TABLE(ok2()) AS t;"), (TRows{"1", "2"}));
  // The source is kept from CREATE through END, or through the token after a RETURN body.
  EXPECT_EQ(Rows("SELECT Source FROM \"$SQL$FUNCTIONS\" WHERE Name = 'fn_taken';"),
            TRows{"CREATE FUNCTION fn_taken () RETURNS INTEGER RETURN 1;"});
  EXPECT_EQ(Rows("SELECT Source FROM \"$SQL$FUNCTIONS\" WHERE Name = 'ok2';"),
            TRows{"CREATE FUNCTION ok2 () RETURNS TABLE READS SQL DATA BEGIN DECLARE k INTEGER; "
                  "SET k = (SELECT MAX(n) FROM r); RETURN SELECT n FROM r WHERE n < k; END"});
}

struct TCallCase {
  const char* call;
  const char* result;  // the value, or the start of the message when it fails
  bool fails;
};

TEST_F(StoredFunctionTest, ScalarCallsCheckTheirArgumentsAndTheNullCallClause) {
  // The argument is limited to the range of BYTE but the result is an INTEGER, so tiny(255) gives
  // 256 instead of wrapping or failing.
  Ok("CREATE FUNCTION tiny (a BYTE) RETURNS INTEGER RETURN a + 1;");
  Ok("CREATE FUNCTION small (a SMALLINT) RETURNS INTEGER RETURN a;");
  Ok("CREATE FUNCTION exclaim (s VARCHAR(5)) RETURNS VARCHAR(10) RETURN s || '!';");
  // The body would store a row: a Null argument skips it.
  Ok("CREATE FUNCTION noted (a INTEGER) RETURNS INTEGER DETERMINISTIC RETURNS NULL ON NULL "
     "INPUT MODIFIES SQL DATA BEGIN INSERT INTO r VALUES (a); RETURN a * 10; END;");
  // The result -1 for a Null argument can only come from COALESCE, which shows that the body ran.
  Ok("CREATE FUNCTION nullsafe (a INTEGER) RETURNS INTEGER CALLED ON NULL INPUT "
     "RETURN COALESCE(a, -1);");
  // The numeric cases sit on both sides of a type's limits: 255 and 256 for BYTE, -32768 and 32768
  // for SMALLINT. Position 8 in a message is the start of the call, right after the seven
  // characters of "SELECT ".
  const TCallCase cases[] = {
      {"tiny(200)", "201", false},
      {"tiny(255)", "256", false},
      {"tiny(256)",
       "Type mismatch between formal and actual argument at line 1, pos 8 "
       "(expression: \"256\")",
       true},
      {"tiny(-1)", "Type mismatch between formal and actual argument", true},
      {"small(-32768)", "-32768", false},
      {"small(32768)", "Type mismatch between formal and actual argument", true},
      {"exclaim('abc')", "abc!", false},
      {"exclaim(3)", "Type mismatch between formal and actual argument", true},
      {"nullsafe(NULL)", "-1", false},
      {"tiny(1, 2)", "Incorrect number of arguments between declaration and use:tiny", true},
  };
  for (const TCallCase& c : cases) {
    if (c.fails)
      Expect("SELECT " + std::string(c.call) + " FROM r WHERE n = 1;", c.result);
    else
      EXPECT_EQ(Value(c.call), c.result) << c.call;
  }
  // A function that writes is called from a WHERE clause (a selection list refuses it), on a
  // table of one row so that it runs once. Only the call with a value ran the body.
  MakeIntTable("one", {"x"}, {{"1"}});
  EXPECT_EQ(Rows("SELECT x FROM one WHERE noted(NULL) IS NULL;"), TRows{"1"});
  // r is read between the two calls so that a row can be traced to the call that wrote it: none
  // after noted(NULL), and 7 after noted(7).
  EXPECT_EQ(Rows("SELECT n FROM r;"), (TRows{"1", "2", "3"}));
  EXPECT_EQ(Rows("SELECT x FROM one WHERE noted(7) = 70;"), TRows{"1"});
  EXPECT_EQ(Rows("SELECT n FROM r;"), (TRows{"1", "2", "3", "7"}));
}

TEST_F(StoredFunctionTest, TableFunctionsServeFromTheFunctionCallFormAndAsValues) {
  // The two RETURN statements give different rows for m > 2, which shows that the first one ends
  // the body: upto(3) yields n <= 2, whereas falling through would also yield 3.
  Ok("CREATE FUNCTION upto (m INTEGER) RETURNS TABLE READS SQL DATA BEGIN "
     "IF m > 2 THEN RETURN SELECT n FROM r WHERE n <= m - 1; END IF; "
     "RETURN SELECT n FROM r WHERE n <= m; END;");
  Ok("CREATE FUNCTION scalar1 () RETURNS INTEGER RETURN 1;");
  EXPECT_EQ(Rows("SELECT t.n FROM TABLE(upto(1)) AS t;"), TRows{"1"});
  EXPECT_EQ(Rows("SELECT t.n FROM TABLE(upto(3)) AS t;"), (TRows{"1", "2"}));
  // upto(2) supplies 1 and 2, and each joins the row of r that is one larger, giving 1|2 and 2|3.
  EXPECT_EQ(Rows("SELECT t.n, s.n FROM TABLE(upto(2)) AS t, r AS s WHERE s.n = t.n + 1;"),
            (TRows{"1|2", "2|3"}));
  EXPECT_EQ(Rows("upto(2);"), (TRows{"1", "2"}));
  EXPECT_EQ(SortedRows(u"SELECT n FROM r WHERE n = 3 UNION TABLE(upto(1));"), (TRows{"1", "3"}));
  // Arguments are checked as CALL checks them.
  Expect("SELECT t.n FROM TABLE(upto('x')) AS t;",
         "Type mismatch between formal and actual argument");
  Expect("upto(1, 2);",
         "Argument count mismatch between declaration (stored procedure: 1) and use (call "
         "statement:2)");
  // Only a function that returns a cursor serves as a table.
  Expect("scalar1();", "Only functions returning cursors may be called this way");
  // The same scalar function is refused with a different message in FROM than in the function-call
  // form, and an unknown name below likewise has one message for each form.
  Expect("SELECT t.x FROM TABLE(scalar1()) AS t;", "Invalid function call");
  Expect("UPPER('a');", "Only functions returning cursors may be called this way");
  Expect("nowhere(1);", "Unknown function:\"nowhere\"");
  Expect("SELECT t.x FROM TABLE(nowhere()) AS t;", "Function \"nowhere\" not found");

  // A selection list takes no table function as a value.
  Expect("SELECT upto(n) FROM r;",
         "Functions that return a table as result may not be called in this context:upto at "
         "line 1, pos 8");
  // Elsewhere a table function read as a value names its cursor by a handle; the cursor goes
  // with the statement, and its handle then finds nothing.
  Ok("CREATE TABLE h (n INTEGER, handle VARCHAR(40)); INSERT INTO h (n) SELECT n FROM r;");
  // The function runs for each of the three rows of h, and the handle text is stored in the row,
  // so it outlives the cursor it names.
  Ok("UPDATE h SET handle = upto(n);");
  const TRows handles = Rows("SELECT handle FROM h ORDER BY n;");
  // Fatal, because the comparisons at the end index the first three entries.
  ASSERT_EQ(handles.size(), 3u);
  const std::string prefix = "$$ENCAPSULATED$$CURSOR";
  for (const std::string& h : handles) {
    // A handle is the 22-character prefix plus eight hexadecimal digits, 30 characters in all. The
    // length check is fatal because substr throws when its start lies past the end of the string.
    ASSERT_EQ(h.size(), prefix.size() + 8) << h;
    EXPECT_EQ(h.substr(0, prefix.size()), prefix);
    const std::string digits = h.substr(prefix.size());
    EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << h;
    // Eight hexadecimal digits fit exactly in 32 bits, so the cast loses nothing.
    EXPECT_EQ(krSqlFindEncapsulatedCursor(uint32_t(std::stoul(digits, nullptr, 16))), nullptr);
  }
  EXPECT_NE(handles[0], handles[1]);
  EXPECT_NE(handles[1], handles[2]);
}

// The check compares declared access levels, not what a body does: rows_of only selects, but its
// MODIFIES clause is enough for a READS routine to be refused.
TEST_F(StoredFunctionTest, CallsFollowTheDataAccessOfTheCallingRoutine) {
  Ok("CREATE FUNCTION writes (a INTEGER) RETURNS INTEGER MODIFIES SQL DATA BEGIN "
     "INSERT INTO r VALUES (a); RETURN a; END;");
  Ok("CREATE FUNCTION rows_of () RETURNS TABLE MODIFIES SQL DATA RETURN SELECT n FROM r;");
  // The definition is accepted although it calls a function with higher access; the refusal comes
  // when reads_only is called.
  Ok("CREATE FUNCTION reads_only (a INTEGER) RETURNS INTEGER READS SQL DATA "
     "RETURN writes(a);");
  Ok("CREATE PROCEDURE reader () READS SQL DATA BEGIN DECLARE x INTEGER; SET x = writes(5); "
     "END;");
  Ok("CREATE PROCEDURE table_reader () READS SQL DATA BEGIN rows_of(); END;");
  const std::string refused =
      "You only call procedures and functions with SQL Data access lower or equal to that of "
      "the calling scope";
  Expect("CALL reader();", refused);
  Expect("CALL table_reader();", refused);
  Expect("SELECT reads_only(4) FROM r WHERE n = 1;", refused);
  // Neither 4 nor 5 is present, so the refusal came before the body of writes could insert.
  EXPECT_EQ(Rows("SELECT n FROM r;"), (TRows{"1", "2", "3"}));
  // Outside any routine every access is allowed, but a selection list calls nothing that
  // writes; a WHERE clause does.
  Expect("SELECT writes(9) FROM r WHERE n = 1;",
         "Functions that modify data may not be called in this context:writes at line 1, pos 8");
  EXPECT_EQ(Rows("SELECT n FROM r;"), (TRows{"1", "2", "3"}));
  MakeIntTable("one", {"x"}, {{"1"}});
  EXPECT_EQ(Rows("SELECT x FROM one WHERE writes(9) = 9;"), TRows{"1"});
  EXPECT_EQ(Rows("SELECT n FROM r;"), (TRows{"1", "2", "3", "9"}));
}

TEST_F(StoredFunctionTest, SelectionListsRefuseFunctionsThatWriteOrAnswerTables) {
  Ok("CREATE FUNCTION writes (a INTEGER) RETURNS INTEGER MODIFIES SQL DATA BEGIN "
     "INSERT INTO r VALUES (a); RETURN a; END;");
  Ok("CREATE FUNCTION peek (a INTEGER) RETURNS INTEGER READS SQL DATA "
     "RETURN a + (SELECT MAX(n) FROM r);");
  Ok("CREATE FUNCTION listing () RETURNS TABLE READS SQL DATA RETURN SELECT n FROM r;");
  // The body breaks the selection-list rule by using listing() as a value, yet the definition is
  // stored. The rule applies when lister is called.
  Ok("CREATE FUNCTION lister () RETURNS TABLE READS SQL DATA "
     "RETURN SELECT listing() AS c FROM r WHERE n = 1;");
  MakeIntTable("one", {"x"}, {{"1"}});
  const std::string writing = "Functions that modify data may not be called in this context:";
  const std::string table =
      "Functions that return a table as result may not be called in this context:";
  // An empty message means the script must run and return the given rows; otherwise rows is not
  // looked at.
  struct TCase {
    std::string script;
    std::string message;  // the start of the failure's text, empty when it runs
    TRows rows;
  };
  // The order matters, because the cases share r. The call peek(x) expects 1 + 3 = 4 and must run
  // before writes(4) raises the maximum to 4. In the last case writes(6) returns 6, which equals
  // o.x + 5 for the single row of one. The refused cases use 5, so a stray write would show in the
  // final check.
  const TCase cases[] = {
      // Every selection list, however deep, whatever else the item holds.
      {"SELECT writes(5) FROM one;", writing + "writes at line 1, pos 8", {}},
      {"SELECT x + writes(5) AS y FROM one;", writing + "writes", {}},
      {"SELECT x FROM one WHERE x IN (SELECT writes(5) FROM one);", writing + "writes", {}},
      {"SELECT d.y FROM (SELECT writes(5) AS y FROM one) AS d;", writing + "writes", {}},
      {"SELECT COUNT(*) FROM one GROUP BY x HAVING MAX(x) > 0 UNION SELECT writes(x) FROM one;",
       writing + "writes",
       {}},
      {"INSERT INTO r SELECT writes(5) FROM one;", writing + "writes", {}},
      {"SELECT listing() FROM one;", table + "listing at line 1, pos 8", {}},
      // A routine's own selection lists follow the rule when the routine is called.
      {"SELECT t.c FROM TABLE(lister()) AS t;", table + "listing", {}},
      // What only reads, and calls outside a selection list, run.
      {"SELECT peek(x) FROM one;", "", {"4"}},
      {"SELECT x FROM one WHERE writes(4) = 4;", "", {"1"}},
      {"SELECT x FROM one WHERE EXISTS (SELECT * FROM one AS o WHERE writes(6) = o.x + 5);",
       "",
       {"1"}},
  };
  for (const TCase& c : cases) {
    // Adds the script to failures reported from inside the helpers, which would otherwise not tell
    // which case failed.
    SCOPED_TRACE(c.script);
    if (c.message.empty()) {
      EXPECT_EQ(Rows(c.script), c.rows);
    } else {
      Expect(c.script, c.message);
    }
  }
  // Only the calls outside selection lists wrote.
  EXPECT_EQ(SortedRows(u"SELECT n FROM r;"), (TRows{"1", "2", "3", "4", "6"}));
}

TEST_F(StoredFunctionTest, RecursionDeeperThanTheLimitIsRefusedWithItsOwnMessage) {
  Ok("CREATE FUNCTION fact (a INTEGER) RETURNS INTEGER BEGIN IF a <= 1 THEN RETURN 1; END IF; "
     "RETURN a * fact(a - 1); END;");
  // deep(a) runs a + 1 calls inside one another, since deep(0) is itself a call, and returns a.
  Ok("CREATE FUNCTION deep (a INTEGER) RETURNS INTEGER BEGIN IF a <= 0 THEN RETURN 0; END IF; "
     "RETURN deep(a - 1) + 1; END;");
  Ok("CREATE FUNCTION rows_down (a INTEGER) RETURNS TABLE READS SQL DATA BEGIN "
     "IF a <= 0 THEN RETURN SELECT n FROM r; END IF; "
     "RETURN SELECT t.n FROM TABLE(rows_down(a - 1)) AS t; END;");
  Ok("CREATE PROCEDURE down (IN k INTEGER) BEGIN IF k > 0 THEN CALL down(k - 1); END IF; END;");
  // Both the depths tried and the expected message are built from the constant, so changing the
  // limit needs no edit here.
  const std::string limit = std::to_string(TkrSqlRoutineCallDepth::kLimit);
  const std::string message =
      "Routine calls are nested too deeply: more than " + limit + " calls run one inside another";
  EXPECT_EQ(Value("fact(10)"), "3628800");
  // As deep as the limit allows, and one call more.
  const int within = TkrSqlRoutineCallDepth::kLimit - 1;
  // With an argument of kLimit - 1 exactly kLimit calls are nested, which is allowed; an argument
  // of kLimit nests one more and is refused.
  EXPECT_EQ(Value("deep(" + std::to_string(within) + ")"), std::to_string(within));
  Expect("SELECT deep(" + limit + ") FROM r WHERE n = 1;", message);
  // Scalar functions, table functions and procedures must all stop with the same message.
  for (const char* script :
       {"SELECT deep(100000) FROM r WHERE n = 1;", "SELECT t.n FROM TABLE(rows_down(100000)) AS t;",
        "CALL down(100000);"})
    Expect(script, message);
  // The refused calls left nothing behind: the next calls run.
  EXPECT_EQ(Rows("SELECT t.n FROM TABLE(rows_down(3)) AS t;"), (TRows{"1", "2", "3"}));
  // Eleven calls are nested here, from down(10) to down(0). They would be refused if the earlier
  // failures had left the depth count raised.
  Ok("CALL down(10);");
}

TEST_F(StoredFunctionTest, ExternalFunctionsAreStoredAndTheirCallsRefused) {
  Ok("CREATE FUNCTION ext (a INTEGER) RETURNS INTEGER EXTERNAL NAME lib.cls.fn;");
  Restart();
  // An external function is stored and read back after a restart like the others; calling it is
  // what fails, and it can still be dropped.
  EXPECT_EQ(Rows("SELECT FUNCTION_NAME FROM \"#FUNCTIONS\";"), TRows{"ext"});
  const std::string refused =
      "The function ext has an external body, and external routines cannot be called";
  Expect("SELECT ext(1) FROM r WHERE n = 1;", refused);
  Ok("DROP FUNCTION ext;");
}

}  // namespace
}  // namespace sqltest
