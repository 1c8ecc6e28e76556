// Stored triggers: CREATE TRIGGER checks its table and stores the definition, "#TRIGGERS" lists
// it across a restart, DROP TRIGGER removes it, and the other definitions' dependency checks
// see it; changing rows never runs one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/routines/krsqlTriggers.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace sqltest {
namespace {

class SqlTriggersTest : public TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    // A restart sets up again on the same folder.
    if (!TableExists("t")) MakeIntTable("t", {"a", "b"}, {});
    if (!TableExists("u")) MakeIntTable("u", {"n"}, {});
  }
  void Expect(const std::string& script, const std::string& message) {
    TResult r = Run(rtl::AnsiToWide(script));
    EXPECT_NE(r.code, 0) << script;
    EXPECT_NE(r.message.find(message), std::string::npos) << script << " -> " << r.message;
  }
  // Name, target, description, condition, column list, timing, events, new and old alias of
  // every stored trigger.
  TRows Listing() {
    return Rows(
        u"SELECT TRIGGER_NAME, TRIGGER_TARGET, TRIGGER_DESCRIPTION, TRIGGER_CONDITION, "
        u"TRIGGER_FOR_UPDATE_OF_COLUMN_LIST, TRIGGER_TIMING, TRIGGER_EVENTS, TRIGGER_NEW_REF, "
        u"TRIGGER_OLD_REF FROM \"#TRIGGERS\" ORDER BY TRIGGER_NAME;");
  }
  std::string Source(const std::string& trigger) {
    TRows rows = Rows(rtl::AnsiToWide(
        "SELECT TRIGGER_SOURCE FROM \"#TRIGGERS\" WHERE TRIGGER_NAME = '" + trigger + "';"));
    return rows.size() == 1 ? rows[0] : std::string("<" + std::to_string(rows.size()) + " rows>");
  }
};

TEST_F(SqlTriggersTest, TriggersAreKeptListedAndDroppedAcrossARestart) {
  const std::string first =
      "CREATE TRIGGER tr1 AFTER INSERT, UPDATE OF a, b ON t REFERENCING OLD AS o NEW ROW n "
      "DESCRIPTION 'first' FOR EACH ROW WHEN (1 = 1) BEGIN INSERT INTO u VALUES (1); END";
  Ok(rtl::AnsiToWide(first + ";"));
  Ok(u"CREATE TRIGGER tr2 BEFORE DELETE ON t AS INSERT INTO u VALUES (2);");
  const TRows listed = {
      "tr1|t|first|1 = 1|a, b|AFTER|INSERT UPDATE |n|o",
      "tr2|t||(null)|(null)|BEFORE|DELETE ||",
  };
  EXPECT_EQ(Listing(), listed);
  EXPECT_EQ(Source("tr1"), first);
  // Rows change without any trigger action.
  Ok(u"INSERT INTO t VALUES (1, 2); UPDATE t SET a = 3; DELETE FROM t;");
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM u;"), TRows{"0"});

  Restart();
  EXPECT_EQ(Listing(), listed);
  EXPECT_EQ(Source("tr1"), first);
  Ok(u"DROP TRIGGER tr1;");
  EXPECT_EQ(Listing(), TRows{listed[1]});
  Expect("DROP TRIGGER tr1;", "Unknown trigger:tr1");
  Ok(u"DROP TRIGGER IF EXISTS tr1;");
  Restart();
  EXPECT_EQ(Listing(), TRows{listed[1]});
}

// Every refusal leaves the stored triggers as they were.
TEST_F(SqlTriggersTest, RefusedDefinitionsStoreNothing) {
  Ok(u"CREATE TRIGGER tr BEFORE INSERT ON t INSERT INTO u VALUES (1);");
  const TRows before = Listing();
  Ok(u"CREATE TABLE #temp (a INTEGER);");
  const struct {
    const char* script;
    const char* message;
  } cases[] = {
      {"CREATE TRIGGER tr AFTER DELETE ON u INSERT INTO u VALUES (1);",
       "Error in TriggerAddBegin: Trigger already exists: tr"},
      {"CREATE TRIGGER x AFTER DELETE ON #temp INSERT INTO u VALUES (1);",
       "Triggers on temporary tables are not supported"},
      {"CREATE TRIGGER x AFTER DELETE ON #nosuch INSERT INTO u VALUES (1);",
       "Triggers on temporary tables are not supported"},
      {"CREATE TRIGGER x AFTER DELETE ON nosuch INSERT INTO u VALUES (1);",
       "Unable to open table \"nosuch\""},
  };
  for (const auto& c : cases) {
    Expect(c.script, c.message);
    EXPECT_EQ(Listing(), before) << c.script;
  }
}

TEST_F(SqlTriggersTest, ATableInUseCannotGainOrLoseATrigger) {
  Ok(u"CREATE TRIGGER tr BEFORE INSERT ON t INSERT INTO u VALUES (1);");
  {
    // Another cursor keeps the table open.
    rtl::Owned<TkrSqlTableProxy> open;
    {
      TkrSimpleLockGuard lock(*session->ActivityLock());
      open.reset(Proxy()->OpenTable(nullptr, "", "t", "", 1, true, ""));
    }
    ASSERT_NE(open, nullptr);
    Expect("CREATE TRIGGER x AFTER DELETE ON t INSERT INTO u VALUES (1);",
           "Error in statement: Unable to obtain exclusive access to table: \"t\" at line 1");
    Expect("DROP TRIGGER tr;", "Unable to open table");
    TkrSimpleLockGuard lock(*session->ActivityLock());
    open.reset();
  }
  EXPECT_EQ(Listing().size(), 1u);
  Ok(u"DROP TRIGGER tr;");
  EXPECT_TRUE(Listing().empty());
}

// A trigger counts as a reference of what its body or condition reads and of its UPDATE OF
// columns; a table that goes takes its triggers with it.
TEST_F(SqlTriggersTest, DependencyChecksSeeTriggers) {
  Ok(u"CREATE PROCEDURE p() MODIFIES SQL DATA BEGIN INSERT INTO u VALUES (5); END;");
  Ok(u"CREATE TRIGGER tr AFTER UPDATE OF b ON t WHEN (EXISTS (SELECT * FROM u)) CALL p();");
  const struct {
    const char* script;
    const char* message;
  } refused[] = {
      {"DROP TABLE u;",
       "The table \"u\" cannot be dropped. It is referred to from the trigger \"tr\""},
      {"DROP PROCEDURE p;",
       "The routine \"p\" cannot be dropped. It is referred to from the trigger \"tr\""},
      {"ALTER TABLE t DROP COLUMN b;",
       "The column \"t.b\" cannot be dropped. It is referred to from the trigger \"tr\""},
  };
  for (const auto& c : refused) Expect(c.script, c.message);
  // A column outside the UPDATE OF list may go.
  Ok(u"ALTER TABLE t DROP COLUMN a;");
  // The trigger's own table does not refer to the trigger: it goes, and its triggers with it.
  Ok(u"DROP TABLE t;");
  EXPECT_TRUE(Listing().empty());
  Ok(u"DROP PROCEDURE p;");
  Ok(u"DROP TABLE u;");
}

// OLD and NEW (or their aliases) name row tables that no change of rows ever sets here.
TEST(SqlTriggerNode, RowPrefixesAndUnknownColumnsAreRefused) {
  TkrSqlParsedText parsed = krSqlParse(
      u"CREATE TRIGGER tr AFTER UPDATE ON t REFERENCING OLD ROW AS was NEW AS now "
      u"SET x = 1;");
  ASSERT_EQ(parsed.Block->StatementCount(), 1);
  auto* trigger = dynamic_cast<TkrSqlCREATETRIGGER*>(parsed.Block->Statement(0));
  ASSERT_NE(trigger, nullptr);
  const struct {
    const char* qualifier;
    bool raise;
    const char* message;  // null: nothing resolves and nothing is raised
  } cases[] = {
      {"OLD", false, "Invalid use of OLD. pseudo-table prefix."},
      {"was", false, "Invalid use of OLD. pseudo-table prefix."},
      {"new", false, "Invalid use of trigger pseudo-table prefix."},
      {"NOW", false, "Invalid use of trigger pseudo-table prefix."},
      {"", false, nullptr},
      {"other", false, nullptr},
      {"", true, "Unknown column c"},
      {"other", true, "No node could resolve the column name other.c "},
  };
  TkrSqlContext context(nullptr, 0);
  for (const auto& c : cases) {
    uint8_t outer = 0;
    std::string message;
    TkrSqlFieldProxy* field = nullptr;
    try {
      field = trigger->ResolveColumn(context, 0, c.qualifier, "c", "", nullptr, 0, outer, c.raise);
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(field, nullptr);
    if (c.message)
      EXPECT_NE(message.find(c.message), std::string::npos) << c.qualifier << " -> " << message;
    else
      EXPECT_EQ(message, "") << c.qualifier;
  }
}

}  // namespace
}  // namespace sqltest
