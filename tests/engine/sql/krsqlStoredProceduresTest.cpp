// Stored procedures: definitions checked and stored in the routine dictionary, read back after
// a restart, called with IN, OUT and INOUT parameters, dropped with their dependency checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace sqltest {
namespace {

class StoredProcedureTest : public TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    // A restart sets up again on the same folder.
    if (!TableExists("r")) MakeIntTable("r", {"n"}, {});
  }
  TRows Numbers(const std::string& script) {
    TResult r = Run(rtl::AnsiToWide(script + " SELECT n FROM r;"));
    EXPECT_EQ(r.code, 0) << script << ": " << r.message;
    return r.rows;
  }
  void Expect(const std::string& script, const std::string& message) {
    TResult r = Run(rtl::AnsiToWide(script));
    EXPECT_NE(r.code, 0) << script;
    EXPECT_NE(r.message.find(message), std::string::npos) << script << " -> " << r.message;
  }
  // Runs the text with one 32-bit integer parameter per entry (IN with its value, or OUT for
  // none) and answers the values the statement hands back, 0 for an IN parameter.
  std::vector<int32_t> RunWithParams(const std::u16string& text,
                                     const std::vector<const int32_t*>& values) {
    TkrSqlParamList params(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      params[i].DataType = krtInt32;
      params[i].ParamType = values[i] ? krSqlParamIn : krSqlParamOut;
      if (values[i]) {
        params[i].Data.resize(4);
        std::memcpy(params[i].Data.data(), values[i], 4);
      }
    }
    rtl::TMemoryStream errors, reply, out;
    TkrAbstractCursor* cursor = nullptr;
    uint8_t stage = 0;
    const int32_t code = database->SqlExecDirect(60000, 0, text, &errors, params, nullptr, cursor,
                                                 0, &reply, &out, stage);
    EXPECT_EQ(code, 0) << rtl::WideToAnsi(text);
    if (cursor) cursor->Free();
    std::vector<int32_t> result;
    for (const TkrSqlParamDesc& p : params) {
      int32_t v = 0;
      if (p.ParamType == krSqlParamOut && p.Data.size() >= 4) std::memcpy(&v, p.Data.data(), 4);
      result.push_back(v);
    }
    return result;
  }
};

TEST_F(StoredProcedureTest, ProcedureOutlivesARestartAndHandsOutBackThroughParameters) {
  Ok(u"CREATE PROCEDURE p (IN a INT, OUT b INT) BEGIN SET b = a + 41; END;");
  Restart();
  const int32_t one = 1;
  EXPECT_EQ(RunWithParams(u"CALL p(?, ?);", {&one, nullptr}), (std::vector<int32_t>{0, 42}));
  // The stored source is what was written.
  EXPECT_EQ(Rows(u"SELECT Source FROM \"$SQL$PROCEDURES\";"),
            TRows{"CREATE PROCEDURE p (IN a INT, OUT b INT) BEGIN SET b = a + 41; END"});
}

TEST_F(StoredProcedureTest, OutAndInOutParametersWriteBackIntoVariables) {
  const std::u16string create =
      u"CREATE PROCEDURE q (OUT a INTEGER, INOUT b INTEGER, IN c INTEGER) MODIFIES SQL DATA "
      u"BEGIN INSERT INTO r VALUES (a); INSERT INTO r VALUES (c); SET a = 7; SET b = b * 2; "
      u"SET c = 0; END;";
  Ok(create);
  // The OUT parameter starts as Null whatever the variable held; an IN parameter changed by
  // the procedure leaves its variable alone.
  EXPECT_EQ(Numbers("DECLARE x, y, z INTEGER; SET x = 99; SET y = 5; SET z = 3; "
                    "CALL q(x, y, z); INSERT INTO r VALUES (x); INSERT INTO r VALUES (y); "
                    "INSERT INTO r VALUES (z);"),
            (TRows{"(null)", "3", "7", "10", "3"}));
  // Called again in a loop: every call has its own variables.
  // A fresh table: the procedure reading it goes first.
  Ok(u"DROP PROCEDURE q;");
  Ok(u"DROP TABLE r;");
  MakeIntTable("r", {"n"}, {});
  Ok(create);
  EXPECT_EQ(Numbers("DECLARE i, x, y INTEGER DEFAULT 0; SET y = 1; WHILE i < 3 DO "
                    "CALL q(x, y, i); SET i = i + 1; END WHILE; INSERT INTO r VALUES (y);"),
            (TRows{"(null)", "0", "(null)", "1", "(null)", "2", "8"}));
}

struct TRangeCase {
  const char* type;
  const char* fits;
  const char* misfits;
};

TEST_F(StoredProcedureTest, SizedParametersTakeOnlyTheValuesOfTheirRange) {
  const TRangeCase cases[] = {
      {"BYTE", "200", "300"},         {"BYTE", "0", "-1"},
      {"WORD", "65535", "65536"},     {"SHORTINT", "-128", "-129"},
      {"SMALLINT", "32767", "32768"}, {"INTEGER", "-2147483648", "2147483648"},
      {"DWORD", "4294967295", "-1"},  {"VARCHAR(5)", "'abc'", "3"},
      {"FLOAT", "3", "TRUE"},         {"BIGINT", "5", "1.5"},
  };
  int n = 0;
  for (const TRangeCase& c : cases) {
    const std::string name = "pr" + std::to_string(n++);
    Ok(rtl::AnsiToWide("CREATE PROCEDURE " + name + " (a " + c.type + ") BEGIN SET a = a; END;"));
    const TResult fits = Run(rtl::AnsiToWide(std::string("CALL ") + name + "(" + c.fits + ");"));
    EXPECT_EQ(fits.code, 0) << c.type << " " << c.fits << ": " << fits.message;
    Expect(std::string("CALL ") + name + "(" + c.misfits + ");",
           "Type mismatch between formal and actual argument at line 1, pos 6 (expression: \"");
  }
}

struct TDefinitionCase {
  const char* definition;
  const char* message;  // empty: the definition is accepted
};

TEST_F(StoredProcedureTest, DefinitionsAreCheckedBeforeAnythingIsStored) {
  Ok(u"CREATE PROCEDURE taken () BEGIN SET x = 1; END;");
  const TDefinitionCase cases[] = {
      {"CREATE PROCEDURE d1 () BEGIN SELECT * FROM r; END;",
       "Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may "
       "invoke SELECT"},
      {"CREATE PROCEDURE d2 () READS SQL DATA BEGIN SELECT * FROM r; END;", ""},
      {"CREATE PROCEDURE d3 () READS SQL DATA BEGIN DELETE FROM r; END;",
       "Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke "
       "INSERT, UPDATE or DELETE"},
      {"CREATE PROCEDURE d4 () NO SQL BEGIN SET x = 1; END;",
       "Only CLR routines may specify NO SQL as SQL-data access indication"},
      {"CREATE PROCEDURE d5 () RETURNS NULL ON NULL INPUT BEGIN SET x = 1; END;",
       "Procedures may not specify a Null-call clause"},
      {"CREATE PROCEDURE TAKEN () BEGIN SET x = 1; END;",
       "A procedure with the name TAKEN already exists"},
      {"CREATE PROCEDURE d6 (a INTEGER, A INTEGER) BEGIN SET a = 1; END;",
       "Duplicate name in parameter list:\"A\""},
      {"CREATE PROCEDURE d7 () MODIFIES SQL DATA INSERT INTO r VALUES (1);", ""},
  };
  for (const TDefinitionCase& c : cases) {
    if (*c.message)
      Expect(c.definition, c.message);
    else
      Ok(rtl::AnsiToWide(c.definition));
  }
  EXPECT_EQ(SortedRows(u"SELECT Name FROM \"$SQL$PROCEDURES\";"), (TRows{"d2", "d7", "taken"}));
  // A single-statement body runs as a body of one statement.
  EXPECT_EQ(Numbers("CALL d7();"), TRows{"1"});
}

TEST_F(StoredProcedureTest, CallsAreCheckedAgainstTheStoredProcedure) {
  Ok(u"CREATE PROCEDURE two (a INTEGER, b INTEGER) BEGIN SET a = b; END;");
  Ok(u"CREATE PROCEDURE writer () MODIFIES SQL DATA BEGIN INSERT INTO r VALUES (1); END;");
  Ok(u"CREATE PROCEDURE reader () READS SQL DATA BEGIN CALL writer(); END;");
  Ok(u"CREATE PROCEDURE ret_p () BEGIN RETURN; END;");
  Expect("CALL two(1);",
         "Argument count mismatch between declaration (stored procedure: 2) and use (call "
         "statement:1)  at line 1, pos 6");
  Expect("CALL nowhere();", "A stored procedure with the name nowhere does not exist");
  Expect("CALL reader();",
         "You only call procedures and functions with SQL Data access lower or equal to that of "
         "the calling scope");
  Expect("CALL ret_p();", "Calling RETURN from a procedure is not allowed");
  // A failed call changes nothing.
  EXPECT_EQ(Rows(u"SELECT n FROM r;"), TRows{});
  EXPECT_EQ(Numbers("CALL writer();"), TRows{"1"});
}

TEST_F(StoredProcedureTest, DropChecksNamesAndReferences) {
  Ok(u"CREATE PROCEDURE inner_p () BEGIN SET x = 1; END;");
  Ok(u"CREATE PROCEDURE outer_p () BEGIN CALL inner_p(); END;");
  Expect("DROP PROCEDURE inner_p;",
         "The routine \"inner_p\" cannot be dropped. It is referred to from the stored procedure "
         "\"outer_p\"");
  Expect("DROP PROCEDURE nothing;", "No procedure found with the name \"nothing\"");
  Expect("DROP FUNCTION nothing;", "No function found with the name \"nothing\"");
  Expect("DROP ROUTINE nothing;", "No routine found with the name \"nothing\"");
  Ok(u"DROP PROCEDURE IF EXISTS nothing;");
  Ok(u"DROP ROUTINE IF EXISTS nothing;");
  // NORESTRICT drops a routine that others still call; the caller then fails to find it.
  Ok(u"DROP ROUTINE inner_p NORESTRICT;");
  Expect("CALL outer_p();", "A stored procedure with the name inner_p does not exist");
  Ok(u"DROP PROCEDURE outer_p;");
  EXPECT_EQ(Rows(u"SELECT Name FROM \"$SQL$PROCEDURES\";"), TRows{});
  Expect("CALL outer_p();", "A stored procedure with the name outer_p does not exist");
}

// A procedure runs in the locale of the session that created it, whatever the caller's: under
// locale 1033 'a' sorts before 'B', by code units after it.
TEST_F(StoredProcedureTest, CallsRunInTheLocaleOfTheCreatingSession) {
  const std::string compare =
      "IF N'a' < N'B' THEN INSERT INTO r VALUES (1); ELSE INSERT INTO r VALUES (0); END IF;";
  ASSERT_EQ(session->OptionSet("SQL_DEFAULT_LOCALE", "1033"), 0);
  EXPECT_EQ(Numbers(compare), TRows{"1"});
  Ok(rtl::AnsiToWide("CREATE PROCEDURE linguistic() MODIFIES SQL DATA BEGIN DELETE FROM r; " +
                     compare + " END;"));
  Restart();
  // The new session has no locale of its own.
  EXPECT_EQ(Numbers("DELETE FROM r; " + compare), TRows{"0"});
  EXPECT_EQ(Numbers("CALL linguistic();"), TRows{"1"});
}

}  // namespace
}  // namespace sqltest
