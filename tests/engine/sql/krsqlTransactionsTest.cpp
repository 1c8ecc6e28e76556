// START TRANSACTION, COMMIT and ROLLBACK: what the parser builds, their text and stored form,
// and their run over a real database: the explicit-transaction flag, no nesting, the work
// kept or undone.
#include <gtest/gtest.h>

#include <string>

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/statements/krsqlTransactions.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlDatabaseProxyTestSupport.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;
using sqltest::MessageOf;
using sqltest::TProxyFixture;

TEST(SqlTransactionsTest, ParsedStatementsTextAndStoredForm) {
  // SERIALIZABLE leaves no trace in the expected text, so that statement has to equal a plain
  // START TRANSACTION when its text is parsed again. WORK is added to the text even where the
  // source left it out.
  const struct {
    const char* sql;
    TkrSqlNodeClass cls;
    bool snapshot;
    const char16_t* text;
  } cases[] = {
      {"START TRANSACTION", TkrSqlBeginTransaction::StaticClassInfo(), false,
       u" START TRANSACTION"},
      {"START TRANSACTION SERIALIZABLE", TkrSqlBeginTransaction::StaticClassInfo(), false,
       u" START TRANSACTION"},
      {"start transaction snapshot", TkrSqlBeginTransaction::StaticClassInfo(), true,
       u" START TRANSACTION SNAPSHOT"},
      {"COMMIT", TkrSqlCommitTransaction::StaticClassInfo(), false, u" COMMIT WORK"},
      {"COMMIT WORK", TkrSqlCommitTransaction::StaticClassInfo(), false, u" COMMIT WORK"},
      {"ROLLBACK", TkrSqlRollbackTransaction::StaticClassInfo(), false, u" ROLLBACK WORK"},
      {"ROLLBACK WORK", TkrSqlRollbackTransaction::StaticClassInfo(), false, u" ROLLBACK WORK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TkrSqlParsedText parsed = krSqlParse(rtl::AnsiToWide(std::string(c.sql) + ";"));
    ASSERT_EQ(parsed.Block->StatementCount(), 1);
    // Points into the parsed block, so it is valid only while parsed lives.
    TkrSqlRootNode* statement = parsed.Block->Statement(0);
    ASSERT_EQ(statement->NodeClass(), c.cls);
    EXPECT_EQ(statement->Parent(), parsed.Block.get());
    // Only the begin statement has the option; for COMMIT and ROLLBACK the cast gives null and the
    // snapshot column goes unchecked.
    if (auto* begin = dynamic_cast<TkrSqlBeginTransaction*>(statement)) {
      EXPECT_EQ(begin->Snapshot(), c.snapshot);
    }
    // The text reads back as the same statement.
    EXPECT_EQ(statement->GetSqlText(), c.text);
    TkrSqlParsedText again = krSqlParse(statement->GetSqlText() + u";");
    ASSERT_EQ(again.Block->StatementCount(), 1);
    EXPECT_TRUE(again.Block->Statement(0)->Equals(statement));
    // Stream and copy keep the option; another setting is another statement.
    TkrSqlNodePtr read = krSqlLoadTree(krSqlSaveTree(*statement), parsed.Block.get());
    // The block is given as the parent of the loaded node, but the local pointer owns it, so the
    // block's own statements do not change.
    EXPECT_TRUE(read->Equals(statement));
    EXPECT_TRUE(statement->Clone(parsed.Block.get())->Equals(statement));
  }
}

TEST(SqlTransactionsTest, EqualityAssignAndTheFirstStoredForm) {
  // Declared first and therefore destroyed last, so the parent outlives the statements created
  // under it.
  rtl::Owned<TkrSqlBlock> script(rtl::Create<TkrSqlBlock>(nullptr));
  rtl::Owned<TkrSqlBeginTransaction> plain(rtl::Create<TkrSqlBeginTransaction>(script.get()));
  rtl::Owned<TkrSqlBeginTransaction> snapshot(rtl::Create<TkrSqlBeginTransaction>(script.get()));
  snapshot->SetSnapshot(true);
  rtl::Owned<TkrSqlCommitTransaction> commit(rtl::Create<TkrSqlCommitTransaction>(script.get()));
  rtl::Owned<TkrSqlRollbackTransaction> rollback(
      rtl::Create<TkrSqlRollbackTransaction>(script.get()));
  EXPECT_FALSE(plain->Equals(snapshot.get()));
  // Commit and rollback are compared both ways round, since each class has its own say in whether
  // the other equals it.
  EXPECT_FALSE(commit->Equals(rollback.get()));
  EXPECT_FALSE(rollback->Equals(commit.get()));
  EXPECT_TRUE(commit->Equals(commit->Clone(script.get()).get()));
  plain->Assign(*snapshot);
  EXPECT_TRUE(plain->Snapshot());
  // Looks for a fragment of the message. If nothing is raised, MessageOf returns "(no exception)",
  // which lacks the fragment, so the check fails then as well.
  EXPECT_NE(MessageOf([&] { commit->Assign(*rollback); }).find("not compatible"),
            std::string::npos);
  EXPECT_NE(MessageOf([&] { plain->Assign(*commit); }).find("not compatible"), std::string::npos);

  // A node stored as version 1 had no options: it reads as not snapshot.
  std::string bytes = krSqlSaveTree(*snapshot);
  // The snapshot option is the last byte, 1 because it was set above. These two ASSERTs make sure
  // that the bytes edited by hand are the intended ones.
  ASSERT_EQ(bytes.back(), '\1');
  // Together with the version byte set to 1 below, this builds the older form: the option is gone,
  // so a reader that still expected it would find no byte for it.
  bytes.pop_back();
  ASSERT_EQ(bytes[1], '\2');  // the version follows the node marker
  bytes[1] = '\1';
  TkrSqlNodePtr read = krSqlLoadTree(bytes, script.get());
  EXPECT_FALSE(krSqlNodeAs<TkrSqlBeginTransaction>(read.get())->Snapshot());
}

class SqlTransactionsRunTest : public TProxyFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up before the database is opened.
    TProxyFixture::SetUp();
    proxy = ProxyOf(OpenDatabase());
    context = std::make_unique<TkrSqlContext>(nullptr, rtl::Now());
  }
  // The script's statements run in order; the code of the last.
  int32_t Run(const std::string& sql) {
    // The parsed text is kept in a member, so its statements live on after Run returns, also when
    // one of them raises.
    parsed.push_back(krSqlParse(rtl::AnsiToWide(sql)));
    TkrSqlBlock& block = *parsed.back().Block;
    int32_t code = 0;
    // A nonzero code does not stop the loop: later statements still run and overwrite it. An
    // exception does stop it and reaches the caller. An empty script gives 0.
    for (int i = 0; i < block.StatementCount(); ++i) {
      TkrSqlRootNode* statement = block.Statement(i);
      // Needed before Execute, which refuses a statement without a database, as the last test
      // shows.
      statement->SetDatabase(proxy);
      uint8_t live = 0;
      TkrAbstractCursor* cursor = nullptr;
      int32_t read = 0, affected = 0;
      code = statement->Execute(*context, live, cursor, read, affected);
      // Transaction statements open no cursor and count no rows, so the outputs must keep their
      // initial values.
      EXPECT_EQ(cursor, nullptr);
      EXPECT_EQ(read + affected, 0);
    }
    return code;
  }
  uint32_t ItemCount() {
    // The table is opened anew for each count and closed on return, so no open table is carried
    // from one step of a test to the next.
    rtl::Owned<TkrSqlTableProxy> items(proxy->OpenTable(nullptr, "", "Items", "", 1, true, ""));
    return items->RecordCount();
  }
  void AddItem(int32_t id) { EXPECT_EQ(TryAddItem(id), 0); }
  // Returns the engine's code instead of checking it, so a test can expect a refusal; AddItem is
  // the form that demands 0.
  int32_t TryAddItem(int32_t id) {
    rtl::Owned<TkrSqlTableProxy> items(proxy->OpenTable(nullptr, "", "Items", "", 1, true, ""));
    items->InitRecord();
    items->FieldByName("ID")->SetValue(rtl::Variant(id), false, true);
    return items->InsertRecord(true);
  }
  // Asks the transaction context itself, while InExplicitTransaction asks the proxy. The tests
  // check both, so that one cannot change without the other.
  bool Running() const { return proxy->TransContext()->CurrentTransaction() != nullptr; }

  // A plain pointer that this class does not free.
  TkrSqlDatabaseProxy* proxy = nullptr;
  std::unique_ptr<TkrSqlContext> context;
  std::vector<TkrSqlParsedText> parsed;
};

TEST_F(SqlTransactionsRunTest, CommitKeepsAndRollbackUndoesTheWork) {
  EXPECT_EQ(Run("START TRANSACTION"), 0);
  EXPECT_TRUE(proxy->InExplicitTransaction());
  EXPECT_TRUE(Running());
  AddItem(1);
  EXPECT_EQ(Run("COMMIT WORK"), 0);
  EXPECT_FALSE(proxy->InExplicitTransaction());
  EXPECT_FALSE(Running());
  EXPECT_EQ(ItemCount(), 1u);

  EXPECT_EQ(Run("START TRANSACTION SERIALIZABLE"), 0);
  AddItem(2);
  // The uncommitted record is visible inside its own transaction; the count falls back to 1 after
  // ROLLBACK.
  EXPECT_EQ(ItemCount(), 2u);
  EXPECT_EQ(Run("ROLLBACK"), 0);
  EXPECT_FALSE(proxy->InExplicitTransaction());
  EXPECT_FALSE(Running());
  EXPECT_EQ(ItemCount(), 1u);

  // The snapshot option reaches the transaction: it reads, and refuses writes.
  EXPECT_EQ(Run("START TRANSACTION SNAPSHOT"), 0);
  EXPECT_EQ(ItemCount(), 1u);
  // The refusal comes back as a code, not as an exception, and the transaction stays open for the
  // COMMIT that follows.
  EXPECT_EQ(TryAddItem(3), 10763);
  EXPECT_EQ(Run("COMMIT"), 0);
  // The same record goes in once the snapshot transaction has ended, so the refusal was due to the
  // transaction and not to the record.
  EXPECT_EQ(TryAddItem(3), 0);
}

TEST_F(SqlTransactionsRunTest, NoNestingAndNothingToEndWithoutAStart) {
  // Starts with the class name because MessageOf puts it there; the comparison covers the class
  // and the whole message.
  const std::string none = "Exception: No explicit transaction is currently in progress";
  EXPECT_EQ(MessageOf([&] { Run("COMMIT"); }), none);
  EXPECT_EQ(MessageOf([&] { Run("ROLLBACK WORK"); }), none);

  EXPECT_EQ(Run("START TRANSACTION"), 0);
  // This record is the witness: had the refused START TRANSACTION committed or replaced the first
  // transaction, the count after ROLLBACK would not be 0.
  AddItem(1);
  EXPECT_EQ(MessageOf([&] { Run("START TRANSACTION"); }),
            "Exception: Explicit transaction already in progress - nested transactions are not "
            "supported");
  // The first one is still open and still holds the work.
  EXPECT_TRUE(proxy->InExplicitTransaction());
  EXPECT_TRUE(Running());
  EXPECT_EQ(Run("ROLLBACK"), 0);
  EXPECT_EQ(ItemCount(), 0u);
  EXPECT_EQ(MessageOf([&] { Run("COMMIT"); }), none);

  // A transaction that ended under the statements (here: the statement objects released)
  // cannot be committed any more.
  EXPECT_EQ(Run("START TRANSACTION"), 0);
  // Ends the transaction through the proxy, without a ROLLBACK statement, so COMMIT has to notice
  // it from the proxy's state.
  proxy->Rollback();
  EXPECT_EQ(MessageOf([&] { Run("COMMIT"); }), none);
}

TEST_F(SqlTransactionsRunTest, AStatementWithoutADatabaseIsRefused) {
  // Run is not used here, because it would give the statement a database.
  TkrSqlParsedText text = krSqlParse(u"COMMIT");
  uint8_t live = 0;
  TkrAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  EXPECT_NE(MessageOf([&] {
              text.Block->Statement(0)->Execute(*context, live, cursor, read, affected);
            }).find("needs a database"),
            std::string::npos);
}

}  // namespace
