// The procedural statements in scripts: control flow over the scope stack, variables made
// once per run from every DECLARE, TRY ... CATCH with SIGNAL and ERROR_MESSAGE, ATOMIC
// blocks, and the stored form of every procedural statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParse.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace sqltest {
namespace {

class ProceduralTest : public TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    MakeIntTable("r", {"n"}, {});
    Ok(u"CREATE TABLE s (t VARCHAR(200));");
  }
  // An empty r, whose rows come back in insertion order.
  void FreshResults() {
    Ok(u"DROP TABLE r;");
    MakeIntTable("r", {"n"}, {});
  }
  // The rows the script leaves in r, in insertion order.
  TRows Numbers(const std::string& script) {
    TResult r = Run(rtl::AnsiToWide(script + " SELECT n FROM r;"));
    EXPECT_EQ(r.code, 0) << script << ": " << r.message;
    return r.rows;
  }
  // The failure text of a script that must fail.
  std::string Failure(const std::string& script) {
    TResult r = Run(rtl::AnsiToWide(script));
    EXPECT_NE(r.code, 0) << script;
    return r.message;
  }
};

struct TFlowCase {
  const char* what;
  const char* script;
  TRows expected;
};

TEST_F(ProceduralTest, ControlFlowGivesTheRowsOfEachCase) {
  const TFlowCase cases[] = {
      {"LEAVE inside an IF inside a WHILE ends the WHILE",
       "DECLARE i INTEGER DEFAULT 0; WHILE i < 10 DO SET i = i + 1; IF i = 3 THEN LEAVE; END IF; "
       "INSERT INTO r VALUES (i); END WHILE; INSERT INTO r VALUES (100 + i);",
       {"1", "2", "103"}},
      {"ITERATE skips the rest of the pass and the condition runs again",
       "DECLARE i INTEGER DEFAULT 0; WHILE i < 5 DO SET i = i + 1; IF i = 2 THEN ITERATE; END IF; "
       "INSERT INTO r VALUES (i); END WHILE;",
       {"1", "3", "4", "5"}},
      {"LEAVE leaves only the innermost loop",
       "DECLARE i, j INTEGER DEFAULT 0; WHILE i < 2 DO SET i = i + 1; SET j = 0; "
       "WHILE TRUE DO SET j = j + 1; IF j > 2 THEN LEAVE; END IF; "
       "INSERT INTO r VALUES (10 * i + j); END WHILE; END WHILE;",
       {"11", "12", "21", "22"}},
      {"REPEAT whose condition is always Unknown runs until LEAVE",
       "DECLARE i, u INTEGER; SET i = 0; REPEAT SET i = i + 1; INSERT INTO r VALUES (i); "
       "IF i = 3 THEN LEAVE; END IF; UNTIL u = 1 END REPEAT;",
       {"1", "2", "3"}},
      {"REPEAT runs its body once before the condition",
       "REPEAT INSERT INTO r VALUES (7); UNTIL 1 = 1 END REPEAT;",
       {"7"}},
      {"WHILE whose condition is Unknown runs no pass",
       "DECLARE u INTEGER; WHILE u = 1 DO INSERT INTO r VALUES (1); END WHILE;",
       {}},
      {"a DECLARE in a loop body initialises once per run, not per pass",
       "DECLARE i INTEGER DEFAULT 0; WHILE i < 2 DO DECLARE x INTEGER DEFAULT 5; "
       "INSERT INTO r VALUES (x); SET x = x + 10; SET i = i + 1; END WHILE;",
       {"5", "15"}},
      {"SET DEFAULT initialises again from the DEFAULT clause",
       "DECLARE x INTEGER DEFAULT 5; SET x = 9; INSERT INTO r VALUES (x); SET x = DEFAULT; "
       "INSERT INTO r VALUES (x); SET x = NULL; INSERT INTO r VALUES (x);",
       {"9", "5", "(null)"}},
      {"IF takes the first ELSEIF that holds, Unknown counting as not true",
       "DECLARE x, u INTEGER; SET x = 2; "
       "IF u = 1 THEN INSERT INTO r VALUES (1); ELSEIF x = 2 THEN INSERT INTO r VALUES (2); "
       "ELSEIF x > 0 THEN INSERT INTO r VALUES (3); ELSE INSERT INTO r VALUES (4); END IF; "
       "IF u = 1 THEN INSERT INTO r VALUES (5); ELSE INSERT INTO r VALUES (6); END IF; "
       "IF x = 2 THEN INSERT INTO r VALUES (7); END IF; IF u = 1 THEN INSERT INTO r VALUES (8); "
       "END IF;",
       {"2", "6", "7"}},
      {"a compound statement runs its statements in order",
       "BEGIN DECLARE x INTEGER DEFAULT 1; INSERT INTO r VALUES (x); SET x = x + 1; "
       "INSERT INTO r VALUES (x); END;",
       {"1", "2"}},
      {"a handled SIGNAL runs the handler's statements only",
       "TRY INSERT INTO r VALUES (1); SIGNAL 'x'; INSERT INTO r VALUES (2); "
       "CATCH FALSE INSERT INTO r VALUES (3); CATCH TRUE INSERT INTO r VALUES (4); END;",
       {"1", "4"}},
      {"an ATOMIC block takes its changes back when it fails",
       "TRY BEGIN ATOMIC INSERT INTO r VALUES (1); SIGNAL 'stop'; END; CATCH TRUE END; "
       "INSERT INTO r VALUES (2);",
       {"2"}},
  };
  for (const TFlowCase& c : cases) {
    FreshResults();
    EXPECT_EQ(Numbers(c.script), c.expected) << c.what;
  }
}

struct TFailureCase {
  const char* script;
  const char* message;
};

TEST_F(ProceduralTest, MisplacedStatementsFailWithTheirMessages) {
  const TFailureCase cases[] = {
      {"LEAVE;", "BREAK may not appear outside loops"},
      {"BEGIN INSERT INTO r VALUES (1); LEAVE; END;", "BREAK may not appear outside loops"},
      {"ITERATE;", "CONTINUE may not appear outside loops"},
      {"IF TRUE THEN ITERATE; END IF;", "CONTINUE may not appear outside loops"},
      {"SET r.n = DEFAULT;", "DEFAULT cannot be used in this context"},
      {"SET zz = 1;", "Error in TkrSqlContext.SetValue - local variable zz not found"},
      {"TRY RETURN 1; CATCH FALSE END;",
       "Calling RETURN from within a TRY..CATCH..END block is not supported"},
      {"DECLARE t TIMESTAMP; SET t = CURRENT_TIME;",
       "You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP"},
      {"TRY SIGNAL 'a'; CATCH 1 END;", "CATCH phrases must be Boolean expressions"},
      {"INSERT INTO s VALUES (ERROR_MESSAGE());",
       "The ERROR_MESSAGE function may only be called from within a CATCH phrase"},
  };
  for (const TFailureCase& c : cases) {
    const std::string failure = Failure(c.script);
    EXPECT_NE(failure.find(c.message), std::string::npos) << c.script << " -> " << failure;
  }
}

TEST_F(ProceduralTest, TryHandsTheCaughtMessageToErrorMessage) {
  Ok(u"TRY SIGNAL 'x'; CATCH TRUE INSERT INTO s VALUES (ERROR_MESSAGE()); END;");
  // Any other failure is seen with its whole message.
  Ok(u"TRY SET zz = 1; CATCH TRUE INSERT INTO s VALUES (ERROR_MESSAGE()); END;");
  // The condition sees the message too.
  Ok(u"TRY SIGNAL 'keep'; CATCH ERROR_MESSAGE() = 'drop' INSERT INTO s VALUES ('no'); "
     u"CATCH ERROR_MESSAGE() = 'keep' INSERT INTO s VALUES ('yes'); END;");
  const TRows rows = Rows(u"SELECT t FROM s;");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "x");
  EXPECT_NE(rows[1].find("local variable zz not found"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[2], "yes");
}

TEST_F(ProceduralTest, UnhandledSignalLeavesTheTryUnchanged) {
  // No condition holds: the signal itself leaves, with its code.
  TResult r = Run(u"TRY SIGNAL 'out'; CATCH FALSE END;");
  EXPECT_EQ(r.code, 15507);
  EXPECT_NE(r.message.find("out"), std::string::npos) << r.message;
  // A failure inside a handler is not caught by the same TRY.
  r = Run(u"TRY SIGNAL 'first'; CATCH TRUE SIGNAL 'second'; CATCH TRUE END;");
  EXPECT_EQ(r.code, 15507);
  EXPECT_NE(r.message.find("second"), std::string::npos) << r.message;
  // An enclosing TRY catches it.
  Ok(u"TRY TRY SIGNAL 'first'; CATCH TRUE SIGNAL 'second'; END; "
     u"CATCH TRUE INSERT INTO s VALUES (ERROR_MESSAGE()); END;");
  EXPECT_EQ(Rows(u"SELECT t FROM s;"), TRows{"second"});
}

TEST_F(ProceduralTest, LogMessageWritesOneLineWhileLogging) {
  TResult r =
      Run(u"#L+ DECLARE a INTEGER DEFAULT 4; LOGMESSAGE('a is ', a, NULL); SELECT n FROM r;");
  ASSERT_EQ(r.code, 0) << r.message;
  bool found = false;
  for (const std::string& line : r.log) found = found || line == "a is , 4, <null>";
  EXPECT_TRUE(found) << ::testing::PrintToString(r.log);
}

// Every procedural statement reads back from its stored form as the same statement.
TEST(ProceduralStoredForm, EveryStatementReadsBackEqual) {
  const char* scripts[] = {
      "DECLARE a, b INTEGER DEFAULT 5;",
      "DECLARE c VARCHAR(10) DEFAULT 'x';",
      "DECLARE d TIMESTAMP DEFAULT CURRENT_TIMESTAMP;",
      "SET a = a + 1;",
      "SET a = NULL;",
      "SET a = DEFAULT;",
      "SET t.c = 3;",
      "IF a = 1 THEN SET a = 2; ELSEIF a = 2 THEN SET a = 3; ELSE SET a = 4; END IF;",
      "IF a = 1 THEN LEAVE; END IF;",
      "WHILE a < 3 DO SET a = a + 1; ITERATE; END WHILE;",
      "REPEAT SET a = a + 1; UNTIL a > 3 END REPEAT;",
      "BEGIN ATOMIC SET a = 1; BEGIN SET a = 2; END; END;",
      "RETURN a + 1;",
      "RETURN;",
      "LOGMESSAGE(a, 'x', NULL);",
      "SIGNAL 'x' + 'y';",
      "TRY SET a = 1; CATCH a = 1 SET a = 2; CATCH TRUE END;",
  };
  for (const char* script : scripts) {
    TkrSqlParsedText parsed = krSqlParse(rtl::AnsiToWide(script));
    ASSERT_EQ(parsed.Block->StatementCount(), 1) << script;
    TkrSqlRootNode* statement = parsed.Block->Statement(0);
    const std::string bytes = krSqlSaveTree(*statement);
    TkrSqlNodePtr loaded = krSqlLoadTree(bytes);
    ASSERT_NE(loaded, nullptr) << script;
    EXPECT_TRUE(loaded->Equals(statement)) << script;
    EXPECT_EQ(rtl::WideToAnsi(loaded->GetSqlText()), rtl::WideToAnsi(statement->GetSqlText()))
        << script;
    // And the stored form of the copy is the same bytes.
    EXPECT_EQ(krSqlSaveTree(*loaded), bytes) << script;
  }
}

}  // namespace
}  // namespace sqltest
