// The stored-routine dictionary over a real database: which tables a database gets (none when
// it is opened read-only), their columns and indices, storing, finding, listing, loading and
// dropping by name without regard to case, the disabled mode, and the dependency checks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerFolder.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/routines/krsqlResolvers.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlDatabaseProxyTestSupport.h"

namespace {

using namespace kr;
using sqltest::TProxyFixture;

constexpr TkrSqlPSMKind kAllKinds[] = {TkrSqlPSMKind::Procedure, TkrSqlPSMKind::View,
                                       TkrSqlPSMKind::Function, TkrSqlPSMKind::Trigger};

// A stored statement that names the tables and columns ("T.C") it refers to.
class TRefStatement : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TRefStatement, TkrSqlRootNode)
 public:
  using TkrSqlRootNode::TkrSqlRootNode;
  std::vector<std::string> refs;

  void Assign(const TkrSqlNode& source) override {
    refs = AssignSource<TRefStatement>(source).refs;
  }
  void SaveToPSM(TkrSqlPSMWriter& w) const override {
    w.WriteInteger(static_cast<int32_t>(refs.size()));
    for (const std::string& r : refs) w.WriteString(r);
  }
  void LoadFromPSM(TkrSqlPSMReader& r) override {
    const int32_t n = r.ReadCount(4);
    for (int32_t i = 0; i < n; ++i) refs.push_back(r.ReadString());
  }
  void Prepare(int, TkrSqlContext&) override {}
  int32_t Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&, int32_t&) override {
    return 0;
  }
  bool ReferencesTable(const std::string& table) override {
    for (const std::string& r : refs)
      if (rtl::SameText(r.substr(0, r.find('.')), table)) return true;
    return false;
  }
  bool ReferencesColumn(const std::string& table, const std::string& column) override {
    for (const std::string& r : refs)
      if (rtl::SameText(r, table + "." + column)) return true;
    return false;
  }
  bool Simplify() override { return false; }
  void Unprepare() override {}

 protected:
  bool DoEquals(const TkrSqlNode& other) const override {
    const auto* o = dynamic_cast<const TRefStatement*>(&other);
    return o && o->refs == refs;
  }
  std::u16string DoGetSqlText() const override { return u"REF"; }
  void DoForEachNode(TkrSqlNodeCallback cb, void* userData, void* data, bool) override {
    cb(userData, this, data);
  }
};

// The message of what action raised (with the engine code, when it had one).
template <class F>
std::string Raised(F&& action) {
  try {
    action();
  } catch (const EkrBaseException& e) {
    return std::to_string(e.ErrorCode()) + " " + e.Message();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

class SqlRoutineDictionaryTest : public TProxyFixture {
 protected:
  void SetUp() override {
    TProxyFixture::SetUp();
    krSqlRegisterPSMClass(TRefStatement::StaticClassInfo());
  }
  void TearDown() override {
    krSqlUnregisterPSMClass(TRefStatement::StaticClassInfo());
    TProxyFixture::TearDown();
  }

  // Stores an object of the kind that refers to refs.
  static void Store(TkrSqlPSMDictionary& d, TkrSqlPSMKind kind, const std::string& name,
                    std::vector<std::string> refs = {}, const std::string& target = "") {
    TkrSqlPSMLockGuard lock(d);
    std::unique_ptr<rtl::TMemoryStream> stream = d.AddBegin(kind, name);
    rtl::Owned<TRefStatement> node(rtl::Create<TRefStatement>(nullptr));
    node->refs = std::move(refs);
    TkrSqlPSMWriter(*stream).WriteNode(*node);
    d.AddEnd(kind, name, target, u"about " + rtl::AnsiToWide(name),
             u"CREATE " + rtl::AnsiToWide(name), std::move(stream));
  }
  static std::vector<std::string> NamesOf(TkrSqlPSMDictionary& d, TkrSqlPSMKind kind) {
    TkrSqlPSMLockGuard lock(d);
    std::unique_ptr<rtl::TStringList> list = d.Names(kind);
    std::vector<std::string> names;
    for (int i = 0; i < list->Count(); ++i) names.push_back((*list)[i]);
    return names;
  }
};

TEST_F(SqlRoutineDictionaryTest, AReadOnlyDatabaseGetsNoTablesAWritableOneAllFour) {
  // Read-only first: nothing is created, nothing found, and storing names the missing table.
  TkrServerDatabase* readOnly = OpenDatabase(krOpenReadOnly);
  TkrSqlPSMDictionary& ro = *ProxyOf(readOnly)->PSMDictionary();
  for (const TkrSqlPSMKind kind : kAllKinds) {
    SCOPED_TRACE(krSqlPSMTableName(kind));
    EXPECT_EQ(ro.Table(kind), nullptr);
    EXPECT_EQ(readOnly->DoTableExists(krSqlPSMTableName(kind), "", 0), krErrObjectNotFound);
  }
  {
    TkrSqlPSMLockGuard lock(ro);
    EXPECT_FALSE(ro.Locate(TkrSqlPSMKind::Procedure, "P"));
    EXPECT_EQ(ro.Names(TkrSqlPSMKind::Procedure)->Count(), 0);
    std::unique_ptr<rtl::TMemoryStream> stream = ro.AddBegin(TkrSqlPSMKind::Procedure, "P");
    EXPECT_EQ(
        Raised([&] { ro.AddEnd(TkrSqlPSMKind::Procedure, "P", "", u"", u"", std::move(stream)); }),
        "No stored procedure table exists for this databaset");
    EXPECT_EQ(Raised([&] { ro.Load(TkrSqlPSMKind::View, "V"); }),
              "No view table is available for this database");
    std::string name;
    EXPECT_FALSE(ro.ReferencingTable(TkrSqlPSMKind::Trigger, "Items", name));
  }
  readOnly->Free();

  // Writable: the four tables with their columns and indices, "ixName" the default index.
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlPSMDictionary& d = *ProxyOf(db)->PSMDictionary();
  for (const TkrSqlPSMKind kind : kAllKinds) {
    SCOPED_TRACE(krSqlPSMTableName(kind));
    ASSERT_NE(d.Table(kind), nullptr);
    EXPECT_EQ(d.Table(kind)->ActiveIndexName(), "ixName");
    TkrServerTableCursor* cursor = OpenCursor(db, krSqlPSMTableName(kind));
    TkrDataDictionary* dictionary = cursor->GetDictionary();
    TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    const bool trigger = kind == TkrSqlPSMKind::Trigger;
    EXPECT_EQ(fields->FieldCount(), trigger ? 8 : 5);
    EXPECT_EQ(fields->FieldByName("Name")->fdType(), krtNullString);
    EXPECT_TRUE(fields->FieldByName("Name")->fdRequired());
    EXPECT_EQ(fields->FieldByName("Code")->fdType(), krtBlob);
    EXPECT_EQ(fields->FieldByName("Source")->fdType(), krtBlobWideMemo);
    TkrMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
    ASSERT_NE(indices, nullptr);
    TkrIndexDescriptor* ixName = indices->IndexDescriptorByName("ixName");
    ASSERT_NE(ixName, nullptr);
    EXPECT_EQ(ixName->Duplicates(), 0);
    EXPECT_EQ(indices->DefaultIndex(), ixName->Number());
    TkrIndexDescriptor* ixTarget = indices->IndexDescriptorByName("ixTarget");
    EXPECT_EQ(ixTarget != nullptr, trigger);
    if (ixTarget) {
      EXPECT_EQ(ixTarget->Duplicates(), 2);
    }
    cursor->Free();
  }
  db->Free();

  // Opened again, the tables are found, not made again, and a read-only database now reads
  // them.
  TkrServerDatabase* again = OpenDatabase(krOpenReadOnly);
  TkrSqlPSMDictionary& found = *ProxyOf(again)->PSMDictionary();
  for (const TkrSqlPSMKind kind : kAllKinds) EXPECT_NE(found.Table(kind), nullptr);
  again->Free();
}

// A proxy that goes while its database stays gives the routine tables back: nothing of it
// keeps a table open.
TEST_F(SqlRoutineDictionaryTest, AProxyThatGoesGivesItsTablesBack) {
  TkrServerDatabase* db = OpenDatabase();
  auto proxy = rtl::MakeOwned<TkrSqlDatabaseProxy>(db, dmPersistant, kSqlDefaultLocaleId);
  ASSERT_NE(proxy->PSMDictionary()->Table(TkrSqlPSMKind::Procedure), nullptr);
  proxy.reset();
  for (const TkrSqlPSMKind kind : kAllKinds) {
    TkrServerTableCursor* cursor = nullptr;
    EXPECT_EQ(db->DoTableOpen(cursor, krSqlPSMTableName(kind), "", 0, krOpenReadWrite,
                              krShareExclusive, false, 0),
              0)
        << krSqlPSMTableName(kind);
    if (cursor) cursor->Free();
  }
  db->Free();
}

// Sessions that open the same new folder at once each get a proxy over the same four tables:
// one of them makes each table, the others find it.
TEST_F(SqlRoutineDictionaryTest, ConcurrentSessionsOpeningOneFolderMakeEachTableOnce) {
  krtest::TTempFolder fresh;
  constexpr int kSessions = 4;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::vector<std::string> outcomes(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      krTimeoutStart(0, true);
      TkrServerSession* own = engine.OpenSession();
      TkrAbstractDatabase* opened = nullptr;
      if (own->DatabaseOpen(opened, "Path", fresh.Path(), nullptr, krOpenReadWrite, krShareShared,
                            0) != 0) {
        outcomes[i] = "open failed";
        return;
      }
      auto* db = static_cast<TkrServerDatabase*>(opened);
      ready.fetch_add(1);
      while (ready.load() < kSessions) std::this_thread::yield();
      try {
        TkrSimpleLockGuard inside(*own->ActivityLock());
        TkrSqlPSMDictionary& d = *ProxyOf(db)->PSMDictionary();
        int open = 0;
        for (const TkrSqlPSMKind kind : kAllKinds) open += d.Table(kind) != nullptr;
        outcomes[i] = std::to_string(open) + " tables";
      } catch (const rtl::Exception& e) {
        outcomes[i] = e.Message();
      }
      db->Free();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "4 tables");
}

// A cursor being opened makes the check statements of its table, and they ask for the
// database's proxy: the proxy is then made with the folder's table padlock and the private
// table list held, and makes its tables all the same.
TEST_F(SqlRoutineDictionaryTest, AProxyMadeWhileATableIsBeingOpened) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* proxy = nullptr;
  {
    TkrPadlockGuard tables(db->Folder()->TablePadlock);
    db->PrivateTables()->LockList();
    proxy = ProxyOf(db);
    db->PrivateTables()->UnlockList();
  }
  for (const TkrSqlPSMKind kind : kAllKinds)
    EXPECT_NE(proxy->PSMDictionary()->Table(kind), nullptr);
  db->Free();
}

// Read-only by the engine's option or by the open mode: the same, nothing made.
TEST_F(SqlRoutineDictionaryTest, AReadOnlyFolderGetsNoTables) {
  engine.engine->SetOptions(TkrServerEngineOptions{seoReadOnly});
  krtest::TTempFolder fresh;  // a folder the engine opens from now on
  TkrServerDatabase* db = OpenDatabase(krOpenReadWrite, fresh.Path());
  EXPECT_EQ(db->OpenMode(), krOpenReadOnly);
  TkrSqlPSMDictionary& d = *ProxyOf(db)->PSMDictionary();
  for (const TkrSqlPSMKind kind : kAllKinds) {
    EXPECT_EQ(d.Table(kind), nullptr);
    EXPECT_EQ(db->DoTableExists(krSqlPSMTableName(kind), "", 0), krErrObjectNotFound);
  }
  db->Free();
}

// The routine tables are the dictionary's own business: a database where they cannot be
// made still gets its proxy, so its checks and filters work; only storing routines fails.
TEST_F(SqlRoutineDictionaryTest, TablesThatCannotBeMadeLeaveTheProxyWorking) {
  TkrServerDatabase* db = OpenDatabase();
  auto* veto = new krtest::TRecordingExtender(db);
  veto->vetoAction = eaTableCreate;
  veto->veto = krErrReadOnlyDatabase;
  TkrSqlDatabaseProxy* proxy = nullptr;
  EXPECT_NO_THROW(proxy = ProxyOf(db));
  ASSERT_NE(proxy, nullptr);
  TkrSqlPSMDictionary& d = *proxy->PSMDictionary();
  for (const TkrSqlPSMKind kind : kAllKinds) EXPECT_EQ(d.Table(kind), nullptr);
  d.Lock();
  std::unique_ptr<rtl::TMemoryStream> stream = d.AddBegin(TkrSqlPSMKind::Function, "F");
  EXPECT_EQ(
      Raised([&] { d.AddEnd(TkrSqlPSMKind::Function, "F", "", u"", u"", std::move(stream)); }),
      "No function table exists for this databaset");
  d.Unlock();
  rtl::Owned<TkrSqlTableProxy> items(proxy->OpenTable(nullptr, "", "Items", "", 0, true, ""));
  EXPECT_NE(items, nullptr);
  items.reset();
  db->Free();
}

TEST_F(SqlRoutineDictionaryTest, AnOlderTriggerTableIsUpgradedWithItsRows) {
  // A trigger table as older versions wrote it: short strings for the names, no indices.
  TkrServerDatabase* db = OpenDatabase();
  auto old = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = old->FieldsDescriptor();
  fields->AddField("Name", "", krtShortString, 128, 0, true);
  fields->AddField("Target", "", krtShortString, 60, 0, true);
  fields->AddField("Description", "", krtWideString, 128, 0, false);
  fields->AddField("Code", "", krtBlob, 0, 0, false);
  fields->AddField("Source", "", krtBlobWideMemo, 0, 0, false);
  old->AddRecordDescriptor();
  old->AddBlobDescriptor();
  ASSERT_EQ(db->DoTableCreate(false, "$SQL$TRIGGERS", "", old.get(), 0), 0);
  {
    auto plain = rtl::MakeOwned<TkrSqlDatabaseProxy>(db, dmDisabled, kSqlDefaultLocaleId);
    rtl::Owned<TkrSqlTableProxy> raw(
        TkrSqlTableProxy::Create(nullptr, "", "$SQL$TRIGGERS",
                                 OpenCursor(db, "$SQL$TRIGGERS", krOpenReadWrite), plain.get()));
    for (const char* name : {"Old2", "Old1"}) {
      raw->InitRecord();
      raw->FieldByName("Name")->SetValue(rtl::Variant(name), false, true);
      raw->FieldByName("Target")->SetValue(rtl::Variant("Items"), false, true);
      ASSERT_EQ(raw->InsertRecord(true), 0);
    }
  }
  db->Free();

  // A read-only database can neither upgrade nor index it: without its name index the
  // table counts as absent, and the proxy is made all the same.
  TkrServerDatabase* readOnly = OpenDatabase(krOpenReadOnly);
  TkrSqlDatabaseProxy* readOnlyProxy = nullptr;
  EXPECT_NO_THROW(readOnlyProxy = ProxyOf(readOnly));
  ASSERT_NE(readOnlyProxy, nullptr);
  EXPECT_EQ(readOnlyProxy->PSMDictionary()->Table(TkrSqlPSMKind::Trigger), nullptr);
  readOnly->Free();

  // Not while a table of the database is being opened: the older table is indexed and read
  // as it is.
  TkrServerDatabase* opening = OpenDatabase();
  TkrSqlDatabaseProxy* openingProxy = nullptr;
  {
    TkrPadlockGuard tables(opening->Folder()->TablePadlock);
    openingProxy = ProxyOf(opening);
  }
  TkrSqlPSMDictionary& asIs = *openingProxy->PSMDictionary();
  ASSERT_NE(asIs.Table(TkrSqlPSMKind::Trigger), nullptr);
  EXPECT_EQ(asIs.Table(TkrSqlPSMKind::Trigger)->FieldByName("Name")->DataType(), krtShortString);
  EXPECT_EQ(NamesOf(asIs, TkrSqlPSMKind::Trigger), (std::vector<std::string>{"Old1", "Old2"}));
  opening->Free();

  TkrServerDatabase* again = OpenDatabase();
  TkrSqlPSMDictionary& d = *ProxyOf(again)->PSMDictionary();
  TkrSqlTableProxy* triggers = d.Table(TkrSqlPSMKind::Trigger);
  ASSERT_NE(triggers, nullptr);
  EXPECT_EQ(triggers->FieldByName("Name")->DataType(), krtNullString);
  EXPECT_EQ(triggers->FieldByName("Target")->DataType(), krtNullString);
  EXPECT_TRUE(triggers->IndexExists("ixName"));
  EXPECT_TRUE(triggers->IndexExists("ixTarget"));
  EXPECT_EQ(triggers->ActiveIndexName(), "ixName");
  EXPECT_EQ(NamesOf(d, TkrSqlPSMKind::Trigger), (std::vector<std::string>{"Old1", "Old2"}));
  {
    TkrSqlPSMLockGuard lock(d);
    EXPECT_EQ(d.TriggerNamesForTable("ITEMS")->Count(), 2);
  }
  again->Free();
}

TEST_F(SqlRoutineDictionaryTest, NamesMatchWithoutRegardToCase) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlPSMDictionary& d = *ProxyOf(db)->PSMDictionary();
  Store(d, TkrSqlPSMKind::Procedure, "myProc");
  Store(d, TkrSqlPSMKind::Procedure, "Beta");
  Store(d, TkrSqlPSMKind::Procedure, "alpha");
  d.Lock();
  EXPECT_TRUE(d.Locate(TkrSqlPSMKind::Procedure, "MYPROC"));
  EXPECT_FALSE(d.Locate(TkrSqlPSMKind::Function, "myProc"));  // each kind its own table
  EXPECT_EQ(Raised([&] { d.AddBegin(TkrSqlPSMKind::Procedure, "MYPROC"); }),
            "Error in ProcedureAddBegin: Procedure already exists: MYPROC");
  EXPECT_EQ(Raised([&] { d.AddBegin(TkrSqlPSMKind::Function, ""); }),
            "Function name cannot be blank");
  // Index order, not insertion order.
  EXPECT_EQ(NamesOf(d, TkrSqlPSMKind::Procedure),
            (std::vector<std::string>{"alpha", "Beta", "myProc"}));

  std::u16string description, source;
  EXPECT_TRUE(d.Info(TkrSqlPSMKind::Procedure, "BETA", nullptr, description, source));
  EXPECT_EQ(description, u"about Beta");
  EXPECT_EQ(source, u"CREATE Beta");
  EXPECT_FALSE(d.Info(TkrSqlPSMKind::Procedure, "Gamma", nullptr, description, source));
  EXPECT_EQ(description, u"about Beta");  // untouched

  // The stored tree comes back byte for byte.
  std::unique_ptr<rtl::TMemoryStream> stream = d.Load(TkrSqlPSMKind::Procedure, "ALPHA");
  EXPECT_EQ(stream->Position(), 0);
  TkrSqlNodePtr node = TkrSqlPSMReader(*stream).ReadNode(nullptr);
  EXPECT_NE(dynamic_cast<TRefStatement*>(node.get()), nullptr);
  d.Release(TkrSqlPSMKind::Procedure, std::move(stream));
  EXPECT_EQ(Raised([&] { d.Load(TkrSqlPSMKind::Procedure, "Gamma"); }),
            "Error loading procedure Gamma");

  d.Drop(TkrSqlPSMKind::Procedure, "MyProc");
  EXPECT_FALSE(d.Locate(TkrSqlPSMKind::Procedure, "myProc"));
  EXPECT_EQ(Raised([&] { d.Drop(TkrSqlPSMKind::Procedure, "myProc"); }),
            "Procedure myProc was not found");
  EXPECT_EQ(Raised([&] { d.Drop(TkrSqlPSMKind::Function, "F"); }), "Function F was not found");
  EXPECT_EQ(NamesOf(d, TkrSqlPSMKind::Procedure), (std::vector<std::string>{"alpha", "Beta"}));
  d.Unlock();
  db->Free();

  // What was stored is there for the next proxy of the folder.
  TkrServerDatabase* again = OpenDatabase();
  EXPECT_EQ(NamesOf(*ProxyOf(again)->PSMDictionary(), TkrSqlPSMKind::Procedure),
            (std::vector<std::string>{"alpha", "Beta"}));
  again->Free();
}

TEST_F(SqlRoutineDictionaryTest, TriggersByTable) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlPSMDictionary& d = *ProxyOf(db)->PSMDictionary();
  Store(d, TkrSqlPSMKind::Trigger, "t2", {}, "Items");
  Store(d, TkrSqlPSMKind::Trigger, "t1", {}, "ITEMS");
  Store(d, TkrSqlPSMKind::Trigger, "t3", {}, "Orders");
  d.Lock();
  std::unique_ptr<rtl::TStringList> names = d.TriggerNamesForTable("items");
  ASSERT_EQ(names->Count(), 2);
  EXPECT_EQ(d.Table(TkrSqlPSMKind::Trigger)->ActiveIndexName(), "ixName");
  EXPECT_EQ(d.TriggerNamesForTable("Nothing")->Count(), 0);
  EXPECT_EQ(d.Table(TkrSqlPSMKind::Trigger)->ActiveIndexName(), "ixName");
  std::string target;
  std::u16string description, source;
  EXPECT_TRUE(d.Info(TkrSqlPSMKind::Trigger, "T3", &target, description, source));
  EXPECT_EQ(target, "Orders");
  d.Unlock();
  db->Free();
}

TEST_F(SqlRoutineDictionaryTest, DisabledModeStoresNothing) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlPSMDictionary& d = *ProxyOf(db, dmDisabled)->PSMDictionary();
  EXPECT_EQ(d.Mode(), dmDisabled);
  for (const TkrSqlPSMKind kind : kAllKinds) EXPECT_EQ(d.Table(kind), nullptr);
  // Refused before the name is looked at, even an empty one.
  d.Lock();
  EXPECT_EQ(Raised([&] { d.AddBegin(TkrSqlPSMKind::Function, ""); }).rfind("12289 ", 0), 0u);
  EXPECT_EQ(Raised([&] { d.Drop(TkrSqlPSMKind::View, "V"); }).rfind("12289 ", 0), 0u);
  EXPECT_FALSE(d.Locate(TkrSqlPSMKind::Function, "F"));
  EXPECT_EQ(d.Names(TkrSqlPSMKind::View)->Count(), 0);
  // The disabled mode made no table.
  EXPECT_EQ(db->DoTableExists("$SQL$PROCEDURES", "", 0), krErrObjectNotFound);
  d.Unlock();
  db->Free();

  // A proxy made inside a snapshot transaction runs its dictionary disabled; the mode asked
  // for stays its own.
  TkrServerDatabase* snapshot = OpenDatabase();
  ASSERT_EQ(snapshot->ServerTransContext()->DoStartTransaction(false, true, false), 0);
  TkrSqlDatabaseProxy* proxy = ProxyOf(snapshot, dmPersistant);
  EXPECT_EQ(proxy->PSMMode(), dmPersistant);
  EXPECT_EQ(proxy->PSMDictionary()->Mode(), dmDisabled);
  EXPECT_EQ(proxy->PSMDictionary()->Table(TkrSqlPSMKind::Procedure), nullptr);
  EXPECT_EQ(snapshot->ServerTransContext()->DoRollback(), 0);
  snapshot->Free();
}

TEST_F(SqlRoutineDictionaryTest, DependencyChecks) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlPSMDictionary& d = *ProxyOf(db)->PSMDictionary();
  Store(d, TkrSqlPSMKind::Function, "F", {"F"});
  Store(d, TkrSqlPSMKind::View, "V", {"Items.Name"});
  Store(d, TkrSqlPSMKind::Procedure, "Items", {"Items"});
  d.Lock();
  std::string name = "F";
  // F refers to itself only: dropping F is not blocked by F.
  EXPECT_FALSE(d.ReferencingTable(TkrSqlPSMKind::Function, "F", name));
  Store(d, TkrSqlPSMKind::Function, "G", {"f"});
  name = "F";
  EXPECT_TRUE(d.ReferencingTable(TkrSqlPSMKind::Function, "F", name));
  EXPECT_EQ(name, "G");
  // A procedure named like the table is passed over.
  name.clear();
  EXPECT_FALSE(d.ReferencingTable(TkrSqlPSMKind::Procedure, "Items", name));
  EXPECT_TRUE(d.ReferencingTable(TkrSqlPSMKind::View, "ITEMS", name));
  EXPECT_EQ(name, "V");
  EXPECT_TRUE(d.ReferencingColumn(TkrSqlPSMKind::View, "items", "name", name));
  EXPECT_FALSE(d.ReferencingColumn(TkrSqlPSMKind::View, "Items", "ID", name));
  EXPECT_FALSE(d.ReferencingTable(TkrSqlPSMKind::Trigger, "Items", name));
  d.Unlock();
  db->Free();
}

TEST_F(SqlRoutineDictionaryTest, TheStoredRoutineResolverReadsThroughTheDictionary) {
  TkrServerDatabase* db = OpenDatabase();
  TkrSqlDatabaseProxy* proxy = ProxyOf(db);
  TkrSqlPSMDictionary& d = *proxy->PSMDictionary();
  EXPECT_EQ(proxy->ResolverHub(), d.ResolverHub());
  EXPECT_EQ(gkrSqlDatabaseResolverHub(proxy), d.ResolverHub());
  Store(d, TkrSqlPSMKind::Procedure, "Proc1");
  // Procedures are found first, then functions; unknown names are no error.
  TkrSqlNodePtr node = d.LoadRoutine(proxy, "PROC1");
  EXPECT_NE(dynamic_cast<TRefStatement*>(node.get()), nullptr);
  EXPECT_EQ(d.LoadRoutine(proxy, "Nothing"), nullptr);
  EXPECT_EQ(d.NestingCount(), 0);
  db->Free();
}

}  // namespace
