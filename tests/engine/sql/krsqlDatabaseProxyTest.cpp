// The database proxy over a real server database: one proxy per database held by its
// extender, table opening by mode and by "#" name, temporary tables, transactions, the
// session services, the dictionary cache and shutdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlProxyExtenders.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/routines/krsqlBuiltinFuncs.h"
#include "engine/sql/routines/krsqlResolvers.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/server/krsrServerTestFixtures.h"
#include "tests/engine/sql/krsqlDatabaseProxyTestSupport.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;
using namespace krtest;
using sqltest::TProxyFixture;

// The message of what action raised, or "(no exception)".
template <class F>
std::string Raised(F&& action) {
  try {
    action();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

class SqlDatabaseProxyTest : public TProxyFixture {};

TEST_F(SqlDatabaseProxyTest, OneProxyPerDatabaseAndANewOneAfterReopen) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* first = krSqlDatabaseProxyOf(db, kSqlDefaultLocaleId, dmPersistant);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ServerDatabase(), db);
  EXPECT_EQ(first->ServerSession(), session);
  // Later calls get the same proxy, whatever locale and mode they pass.
  EXPECT_EQ(krSqlDatabaseProxyOf(db, 1031, dmDisabled), first);
  EXPECT_EQ(first->PSMMode(), dmPersistant);
  EXPECT_EQ(first->LocaleId(), kSqlDefaultLocaleId);
  TkrServerTableCursor* cursor = OpenCursor(db, "Items");
  EXPECT_EQ(krSqlCursorDatabaseProxy(cursor, 0, dmDisabled), first);
  cursor->Free();
  EXPECT_EQ(db->ExtenderCount(), 1);

  // A second database of the same folder has its own proxy.
  TkrServerDatabase* other = OpenDatabase();
  TkrSqlDatabaseProxy* otherProxy = krSqlDatabaseProxyOf(other, kSqlDefaultLocaleId, dmPersistant);
  EXPECT_NE(otherProxy, first);
  EXPECT_EQ(otherProxy->ServerDatabase(), other);
  other->Free();

  // Closing the database shuts its proxy down with it; the database opened again gets a new
  // proxy over the new database.
  db->Free();
  TkrServerDatabase* again = OpenDatabase();
  TkrSqlDatabaseProxy* fresh = krSqlDatabaseProxyOf(again, kSqlDefaultLocaleId, dmPersistant);
  EXPECT_EQ(fresh->ServerDatabase(), again);
  EXPECT_FALSE(fresh->IsShutDown());
  EXPECT_NE(fresh->PSMDictionary(), nullptr);
  again->Free();
}

TEST_F(SqlDatabaseProxyTest, TheExtenderShutsTheProxyDownWhenTheDatabaseGoes) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* proxy = krSqlDatabaseProxyOf(db, kSqlDefaultLocaleId, dmPersistant);
  auto* extender = db->FindExtender<TkrSqlDatabaseProxyExtender>();
  ASSERT_NE(extender, nullptr);
  // Other actions change nothing and every action answers 0.
  EXPECT_EQ(extender->Notify(eaTableCreate, true, {}), 0);
  EXPECT_FALSE(proxy->IsShutDown());
  EXPECT_EQ(extender->Notify(eaObjectDestroying, true, {}), 0);
  EXPECT_TRUE(proxy->IsShutDown());
  EXPECT_EQ(proxy->PSMDictionary(), nullptr);
  // Shutting down twice does nothing the second time.
  proxy->Shutdown();
  EXPECT_EQ(extender->Notify(eaObjectDestroying, true, {}), 0);
  db->Free();
}

TEST_F(SqlDatabaseProxyTest, FormatSettingsDoNotDependOnTheLocale) {
  TkrServerDatabase* db = OpenDatabase();
  // German writes "1.234,5" and "13.12.2026" by its own settings.
  auto proxy = rtl::MakeOwned<TkrSqlDatabaseProxy>(db, dmDisabled, 1031);
  const rtl::TFormatSettings& fs = proxy->FormatSettings();
  EXPECT_EQ(fs.DecimalSeparator, '.');
  EXPECT_EQ(fs.ThousandSeparator, ',');
  EXPECT_EQ(fs.DateSeparator, '-');
  EXPECT_EQ(fs.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(rtl::FloatToStr(1234.5L, fs), "1234.5");
  EXPECT_EQ(rtl::FormatDateTime("ddddd", rtl::EncodeDate(2026, 12, 13), fs), "2026-12-13");
  proxy.reset();
  db->Free();
}

TEST_F(SqlDatabaseProxyTest, OpenTableByMode) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* proxy = ProxyOf(db);
  struct TCase {
    int32_t mode;
    bool readOnly;
    TkrShareMode share;
  } cases[] = {{0, true, krShareShared}, {1, false, krShareShared}, {2, false, krShareExclusive}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.mode);
    rtl::Owned<TkrSqlTableProxy> table(
        proxy->OpenTable(nullptr, "", "items", "i", c.mode, true, ""));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->TableName(), "Items");  // the table's own spelling
    EXPECT_EQ(table->Alias(), "i");
    EXPECT_EQ(table->DatabaseProxy(), proxy);
    EXPECT_EQ(table->GetCursor()->ReadOnly(), c.readOnly);
    EXPECT_EQ(table->TableCursor()->ShareMode(), c.share);
  }
  db->Free();
}

TEST_F(SqlDatabaseProxyTest, OpenTableFailures) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* proxy = ProxyOf(db);
  // A table that does not exist is no error, whatever raiseOnError says.
  EXPECT_EQ(proxy->OpenTable(nullptr, "", "Missing", "", 0, true, ""), nullptr);
  EXPECT_FALSE(proxy->TableExists("Missing", ""));
  EXPECT_TRUE(proxy->TableExists("ITEMS", ""));
  // A table held exclusively elsewhere cannot be opened: nil without raiseOnError, the
  // engine's code and text with it.
  TkrServerDatabase* other = OpenDatabase();
  TkrServerTableCursor* exclusive = nullptr;
  ASSERT_EQ(
      other->DoTableOpen(exclusive, "Items", "", 0, krOpenReadWrite, krShareExclusive, false, 0),
      0);
  EXPECT_EQ(proxy->OpenTable(nullptr, "", "Items", "", 0, false, ""), nullptr);
  int32_t code = 0;
  std::string message;
  try {
    proxy->OpenTable(nullptr, "", "Items", "", 0, true, "");
  } catch (const EkrSqlDatabaseProxyException& e) {
    code = e.ErrorCode();
    message = e.Message();
  }
  EXPECT_NE(code, 0);
  EXPECT_NE(
      message.find("Unable to open cursor on table \"Items\". Reason: " + krErrorCodeText(code)),
      std::string::npos)
      << message;
  exclusive->Free();
  other->Free();
  db->Free();
}

TkrSqlTableProxy* MakeMetaTable(TkrSqlNode* owner, TkrSqlDatabaseProxy* database) {
  TkrServerTableCursor* cursor = nullptr;
  EXPECT_EQ(database->ServerDatabase()->DoTableOpen(cursor, "Items", "", 0, krOpenReadOnly,
                                                    krShareShared, false, 0),
            0);
  return TkrSqlTableProxy::Create(owner, "", "#TABLES", cursor, database);
}

TEST_F(SqlDatabaseProxyTest, HashNamesOpenSystemAndTemporaryTables) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* proxy = ProxyOf(db);
  // The installed class of "#TABLES" comes back at the end: other tests of the program use it.
  const TkrSqlMetaTableFactory installed = krSqlMetaTableFactory(1);
  krSqlSetMetaTableFactory(1, &MakeMetaTable);
  for (const char* name : {"#TABLES", "#tables"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(krSqlIsMetaTableName(name));
    EXPECT_TRUE(proxy->TableExists(name, ""));
    rtl::Owned<TkrSqlTableProxy> table(proxy->OpenTable(nullptr, "", name, "", 0, true, ""));
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->IsSystemTable());
  }
  krSqlSetMetaTableFactory(1, nullptr);
  // A system table whose class is not installed, an unknown single-hash name: nothing, no
  // error.
  EXPECT_EQ(proxy->OpenTable(nullptr, "", "#TABLES", "", 0, true, ""), nullptr);
  krSqlSetMetaTableFactory(1, installed);
  EXPECT_EQ(proxy->OpenTable(nullptr, "", "#Nothing", "", 0, true, ""), nullptr);
  EXPECT_FALSE(proxy->TableExists("#Nothing", ""));
  EXPECT_FALSE(krSqlIsMetaTableName("##TABLES"));
  EXPECT_FALSE(krSqlIsMetaTableName("TABLES"));
  // A double-hash name is a table of the server database.
  EXPECT_FALSE(proxy->TableExists("##Work", ""));
  ASSERT_EQ(proxy->DoCreateTable("##Work", *sqltest::ItemsDictionary(), 0), 0);
  EXPECT_TRUE(proxy->TableExists("##Work", ""));
  rtl::Owned<TkrSqlTableProxy> work(proxy->OpenTable(nullptr, "", "##Work", "", 1, true, ""));
  ASSERT_NE(work, nullptr);
  EXPECT_FALSE(work->IsPrivate());
  work.reset();
  EXPECT_EQ(proxy->DoDropTable("##Work"), 0);
  db->Free();
}

TEST_F(SqlDatabaseProxyTest, TemporaryTables) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* proxy = ProxyOf(db);
  TkrSqlFieldDefList defs;
  defs.Add("A", "", krtInt32, 0, 0, 1, 1, true, 0, rtl::Variant(), false, nullptr);
  defs.Add("B", "", krtNullString, 10, 0, 1, 1, false, 0, rtl::Variant(), true, nullptr);

  // An unindexed result table: private, no index, the hidden flag kept, Required not taken.
  rtl::Owned<TkrSqlTableProxy> result(proxy->CreateTempTable(nullptr, defs));
  EXPECT_TRUE(result->IsPrivate());
  EXPECT_EQ(result->IndexCount(), 0);
  EXPECT_TRUE(result->FieldByName("B")->IsHidden());
  EXPECT_FALSE(result->FieldByName("A")->FieldDescriptor()->fdRequired());
  result->InitRecord();
  result->FieldByName("A")->SetValue(rtl::Variant(int32_t{7}), false, true);
  EXPECT_EQ(result->InsertRecord(true), 0);
  EXPECT_EQ(result->RecordCount(), 1u);

  // The indexed form keeps Required and has the one index over the fields given.
  const int32_t keyFields[] = {1, 0};
  rtl::Owned<TkrSqlTableProxy> sorted(
      proxy->CreateIndexedTempTable(nullptr, defs, keyFields, "#SORTINDEX"));
  EXPECT_TRUE(sorted->IsPrivate());
  EXPECT_TRUE(sorted->IndexExists("#SORTINDEX"));
  EXPECT_TRUE(sorted->FieldByName("A")->FieldDescriptor()->fdRequired());

  // Result columns may be BLOBs.
  TkrSqlFieldDefList withMemo;
  withMemo.Add("Text", "", krtBlobMemo, 0, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  rtl::Owned<TkrSqlTableProxy> memo(proxy->CreateTempTable(nullptr, withMemo));
  memo->InitRecord();
  memo->FieldByName("Text")->WriteBlob(rtl::Variant("a memo"));
  EXPECT_EQ(memo->InsertRecord(true), 0);
  ASSERT_TRUE(memo->First());
  rtl::Variant text;
  memo->FieldByName("Text")->ReadBlob(text);
  EXPECT_EQ(rtl::VarToStr(text), "a memo");
  memo.reset();

  // A registered cursor is a named temporary table; opening it gives a private clone.
  TkrServerBaseCursor* taken = result->GetCursor();
  result->SetKeepCursor(true);
  result.reset();
  proxy->RegisterTempTable("#T", taken);
  EXPECT_EQ(proxy->TempTableCount(), 1);
  EXPECT_TRUE(proxy->TableExists("#t", ""));
  rtl::Owned<TkrSqlTableProxy> clone(proxy->OpenTable(nullptr, "", "#T", "x", 0, true, ""));
  ASSERT_NE(clone, nullptr);
  EXPECT_TRUE(clone->IsPrivate());
  EXPECT_EQ(clone->Alias(), "x");
  EXPECT_NE(clone->GetCursor(), taken);
  EXPECT_EQ(clone->RecordCount(), 1u);
  clone.reset();

  // A second registration of the name replaces the first table.
  rtl::Owned<TkrSqlTableProxy> second(proxy->CreateTempTable(nullptr, defs));
  TkrServerBaseCursor* secondCursor = second->GetCursor();
  second->SetKeepCursor(true);
  second.reset();
  proxy->RegisterTempTable("#T", secondCursor);
  EXPECT_EQ(proxy->TempTableCount(), 1);
  clone.reset(proxy->OpenTable(nullptr, "", "#T", "", 0, true, ""));
  EXPECT_EQ(clone->RecordCount(), 0u);
  clone.reset();

  // Dropping: an unknown single-hash name answers 10024 and DropTable raises it.
  EXPECT_EQ(proxy->DoDropTable("#Other"), krErrTableDoesNotExist);
  int32_t code = 0;
  try {
    proxy->DropTable("#Other");
  } catch (const EkrSqlDatabaseProxyException& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, krErrTableDoesNotExist);
  // The statement's end releases its temporary tables.
  proxy->ReleaseStatementObjects();
  EXPECT_EQ(proxy->TempTableCount(), 0);
  EXPECT_FALSE(proxy->TableExists("#T", ""));
  EXPECT_EQ(proxy->OpenTable(nullptr, "", "#T", "", 0, true, ""), nullptr);
  sorted.reset();
  // A temporary table still registered when the database closes goes with the database.
  rtl::Owned<TkrSqlTableProxy> last(proxy->CreateTempTable(nullptr, defs));
  TkrServerBaseCursor* lastCursor = last->GetCursor();
  last->SetKeepCursor(true);
  last.reset();
  proxy->RegisterTempTable("#Last", lastCursor);
  db->Free();
}

TEST_F(SqlDatabaseProxyTest, TransactionsCommitAndRollBack) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* proxy = ProxyOf(db);
  TkrServerTransContext* context = db->ServerTransContext();
  rtl::Owned<TkrSqlTableProxy> items(proxy->OpenTable(nullptr, "", "Items", "", 1, true, ""));

  // Without a transaction: rollback does nothing, commit raises the engine's 10257.
  EXPECT_EQ(context->CurrentTransaction(), nullptr);
  EXPECT_NO_THROW(proxy->Rollback());
  int32_t code = 0;
  try {
    proxy->Commit();
  } catch (const EkrSqlDatabaseProxyException& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, krErrNoTransaction);

  // Rolled back: the record is gone.
  TkrSqlTableProxy* target[] = {items.get()};
  EXPECT_EQ(proxy->StartTransactionFor(target, false, true), 0);
  EXPECT_NE(context->CurrentTransaction(), nullptr);
  InsertItem(*items, 1, "one");
  proxy->Rollback();
  EXPECT_EQ(context->CurrentTransaction(), nullptr);
  EXPECT_EQ(items->RecordCount(), 0u);

  // Committed (a plain transaction, no table proxies): the record stays.
  EXPECT_EQ(proxy->StartTransactionFor({}, false, false), 0);
  InsertItem(*items, 2, "two");
  proxy->Commit();
  EXPECT_EQ(context->CurrentTransaction(), nullptr);
  EXPECT_EQ(items->RecordCount(), 1u);

  // The explicit-transaction flag lasts until no transaction is left, beyond the end of the
  // statement object that started it; a statement's own level ending inside it leaves it set.
  proxy->SetInExplicitTransaction(true);
  proxy->ReleaseStatementObjects();
  EXPECT_FALSE(proxy->InExplicitTransaction());
  EXPECT_EQ(proxy->TryStartTransaction(false, false), 0);
  proxy->SetInExplicitTransaction(true);
  proxy->ReleaseStatementObjects();
  EXPECT_TRUE(proxy->InExplicitTransaction());
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    proxy->SetInExplicitTransaction(true);
    EXPECT_EQ(proxy->StartTransactionFor(target, false, false), 0);
    commit ? proxy->Commit() : proxy->Rollback();
    EXPECT_TRUE(proxy->InExplicitTransaction());
    commit ? proxy->Commit() : proxy->Rollback();
    EXPECT_FALSE(proxy->InExplicitTransaction());
    if (commit) break;
    EXPECT_EQ(proxy->TryStartTransaction(false, false), 0);
  }
  items.reset();
  db->Free();
}

TEST_F(SqlDatabaseProxyTest, SessionServicesIdentityAndUser) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* proxy = ProxyOf(db);
  rtl::Variant identity;
  proxy->GetLastIdentity(identity);
  EXPECT_TRUE(identity.IsNull());
  proxy->SetLastIdentity(41);
  proxy->GetLastIdentity(identity);
  EXPECT_EQ(identity.AsInteger(), 41);

  std::string user;
  proxy->GetCurrentUser(user);
  EXPECT_EQ(user, "user");

  rtl::TStringList passwords;
  passwords.Add("alpha");
  passwords.Add("beta");
  proxy->AddPasswords(passwords);
  EXPECT_EQ(session->PasswordsToTry("")->Count(), 2);
  rtl::TStringList one;
  one.Add("alpha");
  proxy->RemovePasswords(one);
  ASSERT_EQ(session->PasswordsToTry("")->Count(), 1);
  EXPECT_EQ((*session->PasswordsToTry(""))[0], "beta");
  proxy->RemoveAllPasswords();
  EXPECT_EQ(session->PasswordsToTry("")->Count(), 0);
  db->Free();
}

// A statement of the database reads IDENTITY, CURRENT_USER and its stored routines through
// its proxy.
TEST_F(SqlDatabaseProxyTest, StatementsReachTheirDatabaseThroughTheProxy) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* proxy = ProxyOf(db);
  rtl::Owned<sqltest::TTestStatement> statement(rtl::Create<sqltest::TTestStatement>(nullptr));
  statement->SetDatabase(proxy);
  TkrSqlContext context(nullptr, 0);
  auto value = [&](std::u16string text) {
    TkrSqlParsedExpression parsed = krSqlParseExpression(std::move(text), statement.get());
    auto& e = *krSqlNodeAs<TkrSqlSimpleExpression>(parsed.Node.get());
    e.GetDataType(context);
    rtl::Variant v;
    e.GetValue(context, v);
    return v.IsNull() ? std::string("<Null>") : rtl::VarToStr(v);
  };
  EXPECT_EQ(value(u"IDENTITY"), "<Null>");
  proxy->SetLastIdentity(17);
  EXPECT_EQ(value(u"IDENTITY"), "17");
  EXPECT_EQ(value(u"CURRENT_USER"), "user");
  EXPECT_EQ(gkrSqlDatabaseResolverHub(proxy), proxy->ResolverHub());
  // Built-in functions still resolve through the database's hub.
  EXPECT_EQ(value(u"ABS(-2)"), "2");
  statement.reset();
  db->Free();
}

TEST_F(SqlDatabaseProxyTest, DictionaryCacheNestsAndEndsWithShutdown) {
  TkrServerDatabase* db = OpenDatabase();
  auto proxy = rtl::MakeOwned<TkrSqlDatabaseProxy>(db, dmDisabled, kSqlDefaultLocaleId);
  EXPECT_EQ(Raised([&] { proxy->CachedDictionary("Items"); }).find("Assertion"), 0u);
  EXPECT_NE(Raised([&] { proxy->EndDictionaryCache(); }), "(no exception)");
  proxy->BeginDictionaryCache();
  proxy->BeginDictionaryCache();
  proxy->EndDictionaryCache();
  TkrDataDictionary* items = proxy->CachedDictionary("Items");
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->FieldsDescriptor()->FieldCount(), 2);
  EXPECT_EQ(proxy->CachedDictionary("ITEMS"), items);  // read once
  EXPECT_NE(Raised([&] { proxy->CachedDictionary("Missing"); }), "(no exception)");
  proxy->Shutdown();
  EXPECT_EQ(proxy->DictionaryCacheNesting(), 0);
  proxy.reset();
  db->Free();
}

TEST_F(SqlDatabaseProxyTest, DatabasesByAlias) {
  ASSERT_EQ(session->AliasAdd("Main", data.Path()), 0);
  ASSERT_EQ(session->AliasAdd("Other", otherFolder.Path()), 0);
  TkrAbstractDatabase* opened = nullptr;
  ASSERT_EQ(
      session->DatabaseOpen(opened, "Name", "Main", nullptr, krOpenReadWrite, krShareShared, 0), 0);
  auto* db = static_cast<TkrServerDatabase*>(opened);
  TkrSqlDatabaseProxy* proxy = ProxyOf(db);
  EXPECT_EQ(proxy->DatabaseByAlias(""), proxy);
  EXPECT_EQ(proxy->DatabaseByAlias("MAIN"), proxy);
  TkrSqlDatabaseProxy* other = proxy->DatabaseByAlias("Other");
  ASSERT_NE(other, proxy);
  EXPECT_TRUE(other->OwnsDatabase());
  EXPECT_EQ(proxy->DatabaseByAlias("Other"), other);
  EXPECT_EQ(proxy->SecondaryDatabaseCount(), 1);
  // A folder path works as an alias too.
  TkrSqlDatabaseProxy* byPath = proxy->DatabaseByAlias(otherFolder.Path());
  EXPECT_NE(byPath, other);
  EXPECT_EQ(proxy->SecondaryDatabaseCount(), 2);
  // A table of the other database through the alias.
  rtl::Owned<TkrSqlTableProxy> table(proxy->OpenTable(nullptr, "Other", "Items", "", 0, true, ""));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->DatabaseProxy(), other);
  table.reset();
  EXPECT_NE(Raised([&] { proxy->DatabaseByAlias("NoSuchAlias"); }), "(no exception)");
  proxy->ReleaseStatementObjects();
  EXPECT_EQ(proxy->SecondaryDatabaseCount(), 0);
  db->Free();
}

TEST_F(SqlDatabaseProxyTest, SameBaseTableName) {
  struct TCase {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{"T:Lines", "t", true}, {"t", "T:Lines", true}, {"T:Lines", "U", false},
               {"T", "T", false},      {"A:x", "A:y", false},  {"orders:a:b", "ORDERS", true}};
  for (const TCase& c : cases) EXPECT_EQ(krSqlSameBaseTableName(c.a, c.b), c.same) << c.a << c.b;
}

}  // namespace
