// Running statement blocks and scripts over a database: the statement loop and its counters,
// the log, ATOMIC blocks, the DDL guard, transactions left open by nested blocks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/foundation/krllErrorCodes.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/statements/krsqlTransactions.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/sql/krsqlDatabaseProxyTestSupport.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;

// A statement that runs a step of the test's and answers its code and counters.
class TRunStatement : public sqltest::TTestStatement {
  KR_SQL_NODE_CLASS(TRunStatement, sqltest::TTestStatement)
 public:
  using TTestStatement::TTestStatement;
  std::function<void()> step;
  int32_t code = 0;
  int32_t read = 0;
  int32_t affected = 0;
  bool ddl = false;
  std::vector<std::string>* trace = nullptr;

  bool IsDDL() override { return ddl; }
  int32_t Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override {
    cursor = nullptr;
    if (trace) trace->push_back(name + "@" + std::to_string(context.ScopeCount()));
    if (step) step();
    rowsRead = read;
    rowsAffected = affected;
    return code;
  }
};

class SqlBlockRunTest : public sqltest::TProxyFixture {
 protected:
  void SetUp() override {
    sqltest::TProxyFixture::SetUp();
    db = OpenDatabase();
    proxy = ProxyOf(db);
    script.reset(rtl::Create<TkrSqlBlock>(nullptr));
  }
  void TearDown() override {
    items.reset();
    script.reset();
    if (db) db->Free();
    sqltest::TProxyFixture::TearDown();
  }

  TRunStatement* Add(TkrSqlStatementBlock& block, std::string name) {
    rtl::Owned<TkrSqlRootNode> s(rtl::Create<TRunStatement>(&block));
    auto* r = static_cast<TRunStatement*>(s.get());
    r->name = std::move(name);
    r->trace = &trace;
    block.AddStatement(std::move(s));
    return r;
  }
  TkrSqlStatementBlock* AddBlock(TkrSqlStatementBlock& parent, bool atomic) {
    rtl::Owned<TkrSqlRootNode> b(rtl::Create<TkrSqlStatementBlock>(&parent));
    auto* block = static_cast<TkrSqlStatementBlock*>(b.get());
    block->SetAtomic(atomic);
    parent.AddStatement(std::move(b));
    return block;
  }
  int32_t Run() {
    script->SetDatabase(proxy);
    TkrSqlContext context(nullptr, rtl::Now());
    uint8_t live = 0;
    TkrAbstractCursor* cursor = nullptr;
    rowsRead = rowsAffected = -1;
    const int32_t rc = script->Execute(context, live, cursor, rowsRead, rowsAffected);
    scopesLeft = context.ScopeCount();
    return rc;
  }
  // A step that stores an item.
  std::function<void()> Insert(int32_t id) {
    return [this, id] {
      if (!items) items.reset(proxy->OpenTable(nullptr, "", "Items", "", 1, true, ""));
      InsertItem(*items, id, "x");
    };
  }
  size_t ItemCount() {
    rtl::Owned<TkrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "Items", "", 0, true, ""));
    size_t n = 0;
    for (bool more = t->First(); more; more = t->Next()) ++n;
    return n;
  }

  TkrServerDatabase* db = nullptr;
  TkrSqlDatabaseProxy* proxy = nullptr;
  rtl::Owned<TkrSqlBlock> script;
  rtl::Owned<TkrSqlTableProxy> items;
  std::vector<std::string> trace;
  int32_t rowsRead = 0, rowsAffected = 0;
  int scopesLeft = -1;
};

TEST_F(SqlBlockRunTest, StatementsRunInOrderUpToTheFirstCode) {
  Add(*script, "a")->read = 3;
  TkrSqlStatementBlock* block = AddBlock(*script, false);
  Add(*block, "b")->affected = 2;
  TRunStatement* failing = Add(*block, "c");
  failing->code = 9999;
  failing->read = 7;
  Add(*block, "d");
  Add(*script, "e");
  EXPECT_EQ(Run(), 9999);
  // The script's statements run in no scope; the block pushes the routine scope (outermost).
  EXPECT_EQ(trace, (std::vector<std::string>{"a@0", "b@1", "c@1"}));
  EXPECT_EQ(rowsRead, 7);  // the last statement's counters, in their own places
  EXPECT_EQ(rowsAffected, 0);
  EXPECT_EQ(scopesLeft, 0);
}

TEST_F(SqlBlockRunTest, TheLogHasFourLinesPerStatement) {
  script->SetLogging(true);
  Add(*script, "a")->read = 5;
  Add(*script, "b")->affected = 1;
  EXPECT_EQ(Run(), 0);
  const rtl::TStringList& log = *script->SqlLog();
  ASSERT_EQ(log.Count(), 9);
  EXPECT_EQ(log[1], std::string(62, '='));
  EXPECT_EQ(log[2], "Executing STMT a ();");
  EXPECT_EQ(log[3], "Rows read:5 Affected:0");
  EXPECT_EQ(log[4].rfind("Elapsed time (ms):", 0), 0u);
  EXPECT_EQ(log[7], "Rows read:0 Affected:1");
}

TEST_F(SqlBlockRunTest, AtomicBlocksAreAllOrNothing) {
  // A statement that raises takes the block's first insert with it.
  TkrSqlStatementBlock* atomic = AddBlock(*script, true);
  Add(*atomic, "first")->step = Insert(101);
  Add(*atomic, "second")->step = [] { throw rtl::Exception("second fails"); };
  EXPECT_EQ(sqltest::RaisedMessage([&] { Run(); }), "second fails");
  items.reset();
  EXPECT_EQ(ItemCount(), 0u);
  EXPECT_FALSE(proxy->InExplicitTransaction());

  // So does a statement that fails with a code.
  script.reset(rtl::Create<TkrSqlBlock>(nullptr));
  atomic = AddBlock(*script, true);
  Add(*atomic, "first")->step = Insert(102);
  Add(*atomic, "second")->code = 10000;
  EXPECT_EQ(Run(), 10000);
  items.reset();
  EXPECT_EQ(ItemCount(), 0u);

  // Succeeding, it commits.
  script.reset(rtl::Create<TkrSqlBlock>(nullptr));
  atomic = AddBlock(*script, true);
  Add(*atomic, "first")->step = Insert(103);
  EXPECT_EQ(Run(), 0);
  items.reset();
  EXPECT_EQ(ItemCount(), 1u);
  EXPECT_FALSE(proxy->InExplicitTransaction());

  // Inside an explicit transaction it is refused.
  ASSERT_EQ(proxy->TryStartTransaction(false, false), 0);
  proxy->SetInExplicitTransaction(true);
  EXPECT_EQ(sqltest::RaisedMessage([&] { Run(); }),
            "Error on ATOMIC request. Explicit transaction already in progress - nested "
            "transactions are not supported");
}

TEST_F(SqlBlockRunTest, ANestedBlockMustEndTheTransactionItBegan) {
  TkrSqlStatementBlock* outer = AddBlock(*script, false);
  TkrSqlStatementBlock* nested = AddBlock(*outer, false);
  Add(*nested, "begin")->step = [this] {
    ASSERT_EQ(proxy->TryStartTransaction(false, false), 0);
    proxy->SetInExplicitTransaction(true);
  };
  EXPECT_EQ(sqltest::RaisedMessage([&] { Run(); }),
            "A transaction started with BEGIN TRANSACTION must be explicitly committed or "
            "rolled back");
  // The script's failure rolls the explicit transaction back.
  EXPECT_FALSE(proxy->InExplicitTransaction());
  EXPECT_EQ(scopesLeft, -1);  // Run did not return

  // At the top of a script (the outermost block) it may stay open.
  script.reset(rtl::Create<TkrSqlBlock>(nullptr));
  outer = AddBlock(*script, false);
  Add(*outer, "begin")->step = [this] {
    ASSERT_EQ(proxy->TryStartTransaction(false, false), 0);
    proxy->SetInExplicitTransaction(true);
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(proxy->InExplicitTransaction());
  proxy->Rollback();
}

TEST_F(SqlBlockRunTest, DataDefinitionWaitsForTheTransactionToEnd) {
  Add(*script, "first");
  Add(*script, "ddl")->ddl = true;
  // Without a transaction it runs.
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(trace.size(), 2u);
  // Inside one, the script is refused before its first statement.
  trace.clear();
  ASSERT_EQ(proxy->TryStartTransaction(false, false), 0);
  EXPECT_EQ(sqltest::RaisedMessage([&] { Run(); }),
            "DDL statements cannot execute while a transaction is active");
  EXPECT_TRUE(trace.empty());
  proxy->Rollback();
}

// The guard counts the script's own START TRANSACTION, COMMIT and ROLLBACK.
TEST_F(SqlBlockRunTest, TheDdlGuardFollowsTheScriptsTransactionStatements) {
  auto add = [&](TkrSqlNodeClass cls) {
    script->AddStatement(krSqlOwnedAs<TkrSqlRootNode>(cls->Create(script.get())));
  };
  add(TkrSqlBeginTransaction::StaticClassInfo());
  Add(*script, "ddl")->ddl = true;
  EXPECT_EQ(sqltest::RaisedMessage([&] { Run(); }),
            "DDL statements cannot execute while a transaction is active");
  EXPECT_TRUE(trace.empty());
  EXPECT_FALSE(proxy->InExplicitTransaction());  // nothing ran

  script.reset(rtl::Create<TkrSqlBlock>(nullptr));
  add(TkrSqlBeginTransaction::StaticClassInfo());
  Add(*script, "work")->step = Insert(201);
  add(TkrSqlCommitTransaction::StaticClassInfo());
  Add(*script, "ddl")->ddl = true;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(trace, (std::vector<std::string>{"work@0", "ddl@0"}));
  items.reset();
  EXPECT_EQ(ItemCount(), 1u);
}

}  // namespace
