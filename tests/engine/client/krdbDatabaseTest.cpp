// Database and transaction-context components over the embedded engine: tables of a folder
// created, listed, renamed and deleted through the database component, transactions, the
// names and paths a database takes, timeouts and the component errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/client/krdb.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/server/krsrAliasHandler.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "tests/engine/client/ClientTestSupport.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/server/krsrServerTestFixtures.h"

namespace {

using namespace kr;
using cltest::RaisedDatabaseError;
using State = TkrStateComponentState;

std::vector<std::string> Names(TkrDatabase& database) {
  rtl::TStringList list;
  list.Add("stale");
  database.GetTableNames(&list);
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  return names;
}

// The cursor component of a dataset as its database sees it: it counts what it is told.
class TFakeCursor : public TkrDataAccessStateComponent, public IkrDatasetCursor {
  KR_COMPONENT_CLASS(TFakeCursor, TkrDataAccessStateComponent)
 public:
  explicit TFakeCursor(rtl::TComponent* owner) : TkrDataAccessStateComponent(owner) {}
  TkrCursor* Cursor() override { return nullptr; }
  TkrDataset* Dataset() override { return nullptr; }
  TDatasetKind DatasetKind() const override { return kind; }
  void DatasetTimeoutChanged() override { ++timeoutsTold; }
  void ReleaseServerStatement() override { ++statementsReleased; }

  TDatasetKind kind = TDatasetKind::Other;
  int timeoutsTold = 0;
  int statementsReleased = 0;
};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    session = rtl::MakeOwned<TkrSession>(nullptr);
    session->SetName("S1");
    session->SetServerEngine(s.engine.get());
    database = NewDatabase("Db", data.Path());
  }
  rtl::Owned<TkrDatabase> NewDatabase(const std::string& name, const std::string& path) {
    auto d = rtl::MakeOwned<TkrDatabase>(nullptr);
    d->SetName(name);
    d->SetSession(session.get());
    d->SetAliasPath(path);
    return d;
  }

  krtest::TStartedEngine s;
  krtest::TTempFolder data;
  rtl::Owned<TkrSession> session;
  rtl::Owned<TkrDatabase> database;
};

// What the repair does with a folder: tables created, listed, renamed and deleted through
// the database component, on the real engine.
TEST_F(DatabaseTest, TablesOfAFolder) {
  database->Open();
  EXPECT_EQ(session->State(), State::Started);
  ASSERT_NE(database->ServerDatabase(), nullptr);
  EXPECT_EQ(Names(*database), std::vector<std::string>{});

  database->CreateTable(true, "Orders", "", krtest::FullDictionary().get(), 0);
  database->CreateTable(false, "Items", "", krtest::NewDictionary().get(), 0);
  database->CreateTable(true, "Items", "", krtest::NewDictionary().get(), 0);
  EXPECT_EQ(RaisedDatabaseError([&] {
              database->CreateTable(false, "items", "", krtest::NewDictionary().get(), 0);
            }).code,
            13060);
  EXPECT_EQ(Names(*database), (std::vector<std::string>{"Items", "Orders"}));
  EXPECT_TRUE(database->TableExists("orders", ""));
  EXPECT_FALSE(database->TableExists("Nope", ""));

  database->RenameTable("Orders", "Sales", "");
  EXPECT_EQ(Names(*database), (std::vector<std::string>{"Items", "Sales"}));
  const auto missing = RaisedDatabaseError([&] { database->RenameTable("Orders", "X", ""); });
  EXPECT_EQ(missing.code, 10024);
  EXPECT_NE(missing.message.find("Table does not exist."), std::string::npos);

  database->DeleteTable("Items", "");
  database->DeleteTable("Items", "");  // a table that does not exist is no error
  database->DeleteTable("", "");
  EXPECT_EQ(Names(*database), (std::vector<std::string>{"Sales"}));

  // A second database on the same folder sees the same tables.
  auto again = NewDatabase("Again", data.Path());
  again->SetReadOnly(true);
  again->Open();
  EXPECT_EQ(Names(*again), (std::vector<std::string>{"Sales"}));
  EXPECT_NE(RaisedDatabaseError([&] { again->DeleteTable("Sales", ""); }).code, -1);
  EXPECT_TRUE(again->TableExists("Sales", ""));
}

TEST_F(DatabaseTest, TablesOfAnAliasName) {
  ASSERT_EQ(s.engine->AliasHandler()->AliasAdd("Stock", data.Path()), 0);
  auto byName = rtl::MakeOwned<TkrDatabase>(nullptr);
  byName->SetSession(session.get());
  byName->SetAliasName("  Stock ");
  EXPECT_EQ(byName->AliasName(), "Stock");
  session->Open();  // aliases are looked up through the server session
  EXPECT_TRUE(byName->IsAvailable());
  byName->Open();
  byName->CreateTable(false, "Parts", "", krtest::NewDictionary().get(), 0);
  database->Open();
  EXPECT_EQ(Names(*database), (std::vector<std::string>{"Parts"}));
}

// The texts of a database's own errors and of the engine's codes it raises.
TEST_F(DatabaseTest, ErrorsOfTheDatabase) {
  // Operations that need no server: an empty name asks nothing.
  EXPECT_FALSE(database->TableExists("", ""));
  database->DeleteTable("", "");
  auto raised = RaisedDatabaseError([&] { database->TableExists("$hidden", ""); });
  EXPECT_EQ(raised.code, 10039);
  raised = RaisedDatabaseError([&] { database->TableExists("Orders", ""); });
  EXPECT_EQ(raised.message,
            "KarviDB: Db: This component must be started when performing this operation. "
            "[no error code]");
  EXPECT_EQ(database->TryCreateTable(false, "T", "", nullptr, 0), 9986);
  EXPECT_EQ(database->TryCreateTable(false, "", "", krtest::NewDictionary().get(), 0), 10039);

  database->Open();
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"no list", [&] { database->GetTableNames(nullptr); },
       "KarviDB: Db: Invalid parameter. [$2702/9986]"},
      {"no dictionary", [&] { database->CreateTable(false, "T", "", nullptr, 0); },
       "KarviDB: Db: Invalid parameter. [$2702/9986]"},
      {"create without a name",
       [&] { database->CreateTable(false, "", "", krtest::NewDictionary().get(), 0); },
       "KarviDB: Db: Invalid table name. [$2737/10039]"},
      {"rename without a name", [&] { database->RenameTable("", "X", ""); },
       "KarviDB: Db: Invalid table name. [$2737/10039]"},
      {"rename to no name", [&] { database->RenameTable("X", "", ""); },
       "KarviDB: Db: Invalid table name. [$2737/10039]"},
      {"commit without a transaction", [&] { database->Commit(); },
       "KarviDB: Db: No user transaction is currently in progress. [$2811/10257]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RaisedDatabaseError(c.call).message, c.message);
  }

  // Activation without a session, and without a name or path.
  auto lone = rtl::MakeOwned<TkrDatabase>(nullptr);
  lone->SetName("Lone");
  lone->SetAliasPath(data.Path());
  EXPECT_EQ(RaisedDatabaseError([&] { lone->Open(); }).message,
            "KarviDB: Lone: No owning session [no error code]");
  EXPECT_EQ(lone->State(), State::Inactive);
  lone->SetSession(session.get());
  lone->SetAliasPath("");
  EXPECT_EQ(RaisedDatabaseError([&] { lone->Open(); }).message,
            "KarviDB: Lone: AliasName or AliasPath must be specified [no error code]");
  EXPECT_EQ(lone->State(), State::Inactive);
  EXPECT_EQ(lone->ServerDatabase(), nullptr);
  // A folder that does not exist.
  lone->SetAliasPath(data.Path() + "missing");
  EXPECT_NE(RaisedDatabaseError([&] { lone->Open(); }).code, -1);
  EXPECT_EQ(lone->State(), State::Inactive);
}

TEST_F(DatabaseTest, AliasNameAndPath) {
  database->SetAliasPath("C:");
  EXPECT_EQ(database->AliasPath(), "C:/");
  database->SetAliasPath(" /srv/data/ ");
  EXPECT_EQ(database->AliasPath(), "/srv/data");
  database->SetAliasPath("/");
  EXPECT_EQ(database->AliasPath(), "/");
  database->SetAliasName("Stock");
  EXPECT_EQ(database->AliasPath(), "");
  database->SetAliasPath(data.Path());
  EXPECT_EQ(database->AliasName(), "");

  // Only the letter case may change while the database is open.
  database->Open();
  const std::string upper = rtl::UpperCase(database->AliasPath());
  database->SetAliasPath(upper);
  EXPECT_EQ(database->AliasPath(), upper);
  EXPECT_EQ(RaisedDatabaseError([&] { database->SetAliasName("Other"); }).message,
            "KarviDB: Db: This component must be inactive when performing this operation. "
            "[no error code]");
  EXPECT_EQ(RaisedDatabaseError([&] { database->SetReadOnly(true); }).code, 0);
  database->SetReadOnly(false);

  // An implicit database keeps its name but for the letter case.
  ASSERT_EQ(s.engine->AliasHandler()->AliasAdd("Stock", data.Path()), 0);
  TkrDatabase* implicit = session->FindOrCreateDatabase("Stock", true);
  implicit->SetName("Imp");
  implicit->SetAliasName("STOCK");
  EXPECT_EQ(implicit->AliasName(), "STOCK");
  for (auto change : {+[](TkrDatabase* d) { d->SetAliasName("Other"); },
                      +[](TkrDatabase* d) { d->SetAliasPath("/srv"); }})
    EXPECT_EQ(RaisedDatabaseError([&] { change(implicit); }).message,
              "KarviDB: Imp: AliasName can't be changed for an implicit database [no error code]");
  // Nor its session.
  auto other = rtl::MakeOwned<TkrSession>(nullptr);
  implicit->SetSession(other.get());
  EXPECT_EQ(implicit->Session(), session.get());
}

TEST_F(DatabaseTest, IsAvailable) {
  EXPECT_TRUE(database->IsAvailable());
  EXPECT_EQ(database->State(), State::Inactive);
  auto missing = NewDatabase("Missing", data.Path() + "nothing");
  EXPECT_FALSE(missing->IsAvailable());
  database->Open();
  EXPECT_TRUE(database->IsAvailable());
  ASSERT_EQ(s.engine->AliasHandler()->AliasAdd("Stock", data.Path()), 0);
  auto byName = rtl::MakeOwned<TkrDatabase>(nullptr);
  EXPECT_FALSE(byName->IsAvailable());  // no session
  byName->SetSession(session.get());
  EXPECT_TRUE(byName->IsAvailable());  // neither name nor path
  byName->SetAliasName("Stock");
  EXPECT_TRUE(byName->IsAvailable());
  byName->SetAliasName("Unknown");
  EXPECT_FALSE(byName->IsAvailable());
}

// Transactions through a database, and through two databases sharing a context.
TEST_F(DatabaseTest, TransactionsAndSharedTransactionContexts) {
  EXPECT_FALSE(database->InTransaction());
  database->Open();
  EXPECT_FALSE(database->InTransaction());
  database->StartTransaction(false);
  EXPECT_TRUE(database->InTransaction());
  database->Rollback();
  EXPECT_FALSE(database->InTransaction());
  database->Close();

  krtest::TTempFolder second;
  auto context = rtl::MakeOwned<TkrTransContext>(nullptr);
  context->SetSession(session.get());
  database->SetTransContext(context.get());
  auto other = NewDatabase("Other", second.Path());
  other->SetTransContext(context.get());
  EXPECT_EQ(context->DatabaseCount(), 2);
  other->Open();
  EXPECT_EQ(context->State(), State::Started);
  database->Open();
  database->StartTransaction(false);
  EXPECT_TRUE(other->InTransaction());
  other->Commit();
  EXPECT_FALSE(database->InTransaction());

  // A context that goes takes its databases down.
  context.reset();
  EXPECT_EQ(database->State(), State::Inactive);
  EXPECT_EQ(database->TransContext(), nullptr);
  EXPECT_EQ(other->State(), State::Inactive);
}

// A transaction context takes its session with it; a database takes the session's default
// transaction context when it changes session.
TEST_F(DatabaseTest, SessionsAndTransactionContexts) {
  auto second = rtl::MakeOwned<TkrSession>(nullptr);
  auto context = rtl::MakeOwned<TkrTransContext>(nullptr);
  context->SetSession(second.get());
  context->SetDefault(true);
  EXPECT_EQ(second->GetDefaultTransContext(), context.get());
  database->SetTransContext(context.get());
  EXPECT_EQ(database->Session(), second.get());
  database->SetSession(session.get());
  EXPECT_EQ(database->TransContext(), nullptr);
  database->SetSession(second.get());
  EXPECT_EQ(database->TransContext(), context.get());

  database->SetDefault(true);
  EXPECT_TRUE(database->GetDefault());
  auto another = NewDatabase("Another", data.Path());
  another->SetSession(second.get());
  another->SetDefault(false);  // not the default: the default stays
  EXPECT_EQ(second->GetDefaultDatabase(), database.get());
  database.reset();
  EXPECT_EQ(second->GetDefaultDatabase(), nullptr);
  EXPECT_EQ(context->DatabaseCount(), 1);  // another took it as second's default
  context->SetDefault(false);
  EXPECT_EQ(second->GetDefaultTransContext(), nullptr);
}

// The cursor components that link to a database are listed by their dataset's kind, told of
// timeout changes, and a statement dataset releases its statement when the database stops.
TEST_F(DatabaseTest, CursorComponentsOfDatasets) {
  using Kind = IkrDatasetCursor::TDatasetKind;
  std::vector<rtl::Owned<TFakeCursor>> cursors;
  for (Kind kind : {Kind::Table, Kind::Statement, Kind::Table, Kind::Other}) {
    cursors.push_back(rtl::MakeOwned<TFakeCursor>(nullptr));
    cursors.back()->kind = kind;
    cursors.back()->AddDependency(database.get());
  }
  EXPECT_EQ(database->CursorCount(), 4);
  EXPECT_EQ(database->TableCursorCount(), 2);
  EXPECT_EQ(database->StatementDataSetCount(), 1);
  database->Open();
  database->SetTimeout(100);
  for (const auto& c : cursors) EXPECT_EQ(c->timeoutsTold, 1);
  database->Close();
  EXPECT_EQ(cursors[1]->statementsReleased, 1);
  EXPECT_EQ(cursors[0]->statementsReleased, 0);
  cursors.erase(cursors.begin());
  cursors.erase(cursors.begin());
  EXPECT_EQ(database->CursorCount(), 2);
  EXPECT_EQ(database->TableCursorCount(), 1);
  EXPECT_EQ(database->StatementDataSetCount(), 0);
  EXPECT_THROW(database->GetCursor(2), rtl::EListError);
}

// -1 takes the session's timeout (10 000 ms without a session); a change reaches the open
// server objects.
TEST_F(DatabaseTest, Timeouts) {
  auto loose = rtl::MakeOwned<TkrDatabase>(nullptr);
  EXPECT_EQ(loose->GetEffectiveTimeout(), 10000);
  session->SetTimeout(2500);
  auto context = rtl::MakeOwned<TkrTransContext>(nullptr);
  context->SetSession(session.get());
  database->Open();
  context->Open();
  EXPECT_EQ(database->ServerDatabase()->Timeout(), 2500u);
  EXPECT_EQ(context->ServerTransContext()->Timeout(), 2500u);
  session->SetTimeout(300);
  EXPECT_EQ(session->ServerSession()->Timeout(), 300u);
  EXPECT_EQ(database->ServerDatabase()->Timeout(), 300u);
  EXPECT_EQ(context->ServerTransContext()->Timeout(), 300u);
  database->SetTimeout(0);
  EXPECT_EQ(database->ServerDatabase()->Timeout(), 0u);
  session->SetTimeout(-1);
  EXPECT_EQ(database->ServerDatabase()->Timeout(), 0u);
  EXPECT_EQ(context->ServerTransContext()->Timeout(), 10000u);
}

}  // namespace
