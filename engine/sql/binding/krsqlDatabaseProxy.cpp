/*
 * Gives SQL statements their view of a server database: it resolves table names to system,
 * temporary or stored tables, opens further databases by alias, and creates tables, runs
 * transactions and caches dictionaries. OpenTable is the main path; it first picks the database,
 * then the kind of table, and wraps the resulting cursor in a table proxy. Temporary tables and
 * secondary databases live in lists that are emptied at statement end or at shutdown. Shutdown and
 * DatabaseDestroying are two alternative endings, depending on whether the proxy or the server
 * database goes first.
 */
#include "engine/sql/binding/krsqlDatabaseProxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllInPlaceArray.h"
#include "engine/foundation/krllUtils.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/routines/krsqlBuiltinFuncs.h"
#include "engine/sql/routines/krsqlResolvers.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlDatabaseProxy";

// A row's position is its identity: the factory array below uses the same index, so reordering
// rows would pair names with the wrong factories. Names must be upper case for the lookup to find
// them. #INDICES and #INDEXES are separate rows and each needs its own factory.
constexpr TkrSqlMetaTableEntry kMetaTables[kSqlMetaTableCount] = {
    {"#META", "This table"},
    {"#TABLES", "Base tables"},
    {"#FIELDS", "Fields"},
    {"#INDICES", "Indices"},
    {"#INDEXES", "Indexes"},
    {"#INDEXFIELDS", "Index segments"},
    {"#FILES", "Physical files"},
    {"#DUMMY", "Virtual test table with NULL as only row/column"},
    {"#FUNCTIONS", "User-defined functions"},
    {"#PROCEDURES", "Stored procedures"},
    {"#PROCEDURE_ARGUMENTS", "Stored procedure arguments"},
    {"#TRIGGERS", "Triggers"},
    {"#VIEWS", "Views"},
    {"#COLLATIONS", "Supported collations"},
    {"#CODEPAGES", "Supported code pages"},
    {"#CHECK_CONSTRAINTS", "Check constraints"},
    {"#REFERENCES", "Referential constraints"},
    {"#FUNCTION_ARGUMENTS", "Stored function arguments"},
    {"#SCHEMAS", "Known database aliases"},
    {"#FOREIGNKEY_CONSTRAINTS", "Foreign Key Constraints"},
    {"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS", "Foreign Key Constraints Referencing Columns"},
    {"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS", "Foreign Key Constraints Referenced Columns"},
};

// Installed by the system tables' unit start, read by the sessions' threads.
std::array<std::atomic<TkrSqlMetaTableFactory>, kSqlMetaTableCount> gMetaTableFactories{};

// The row of a system-table name (any letter case), -1 when none.
int MetaTableIndex(std::string_view name) {
  // Folded once before the scan, so "#tables" and "#Tables" both find row 1.
  const std::string upper = rtl::UpperCase(name);
  for (int i = 0; i < kSqlMetaTableCount; ++i)
    if (upper == kMetaTables[i].Name) return i;
  return -1;
}

// The caller passes its own line, so the assertion points at the operation that got the empty name
// rather than at this helper.
void RequireName(std::string_view name, int line) {
  if (name.empty()) rtl::AssertFailed(kUnit, "a table name", line);
}

// The open and share modes a table-opening mode stands for.
struct TOpenModes {
  TkrOpenMode Open;
  TkrShareMode Share;
};
// Mode 0 reads and mode 1 writes, both sharing the table with others; every other value, such as 2
// or -1, opens for writing with exclusive use.
TOpenModes OpenModesOf(int32_t mode) {
  switch (mode) {
    case 0:
      return {krOpenReadOnly, krShareShared};
    case 1:
      return {krOpenReadWrite, krShareShared};
    default:
      return {krOpenReadWrite, krShareExclusive};
  }
}

// A dictionary of the definitions' fields (Required taken from the definitions when asked).
rtl::Owned<TkrServerDataDict> DictionaryOf(const TkrSqlFieldDefList& fieldDefs, bool takeRequired) {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  for (int32_t i = 0; i < fieldDefs.Count(); ++i) {
    const TkrSqlFieldDef& def = fieldDefs.GetDef(i);
    // Fields are added in definition order. With takeRequired false, a definition marked Required
    // still yields a field that accepts missing values.
    TkrFieldDescriptor* field = fields->AddField(def.Name, "", def.Type, def.Units, def.Decimals,
                                                 takeRequired && def.Required);
    field->SetHidden(def.Hidden);
    if (def.Locale) field->AddLocaleDescriptor()->Assign(def.Locale);
  }
  // Added only when the dictionary does not have one yet.
  if (!dictionary->RecordDescriptor()) dictionary->AddRecordDescriptor();
  return dictionary;
}

}  // namespace

const TkrSqlMetaTableEntry (&krSqlMetaTables())[kSqlMetaTableCount] {
  return kMetaTables;
}

// The release store pairs with the acquire loads in krSqlMetaTableFactory and OpenMetaTable, so a
// thread that sees the pointer also sees what was written before it was installed. An index
// outside the table is an assertion failure.
void krSqlSetMetaTableFactory(int index, TkrSqlMetaTableFactory factory) {
  if (index < 0 || index >= kSqlMetaTableCount)
    rtl::AssertFailed(kUnit, "a system table row", __LINE__);
  gMetaTableFactories[static_cast<size_t>(index)].store(factory, std::memory_order_release);
}

TkrSqlMetaTableFactory krSqlMetaTableFactory(int index) {
  if (index < 0 || index >= kSqlMetaTableCount)
    rtl::AssertFailed(kUnit, "a system table row", __LINE__);
  return gMetaTableFactories[static_cast<size_t>(index)].load(std::memory_order_acquire);
}

// True for a name in the table even if no factory has been installed for it, so a true answer does
// not promise that OpenMetaTable will succeed.
bool krSqlIsMetaTableName(std::string_view name) {
  return krIsSingleHashName(name) && MetaTableIndex(name) >= 0;
}

// Compares the part before the colon on one side with the whole other name, ignoring letter case:
// "orders:1" matches "Orders", from either side. Without a colon in either name the answer is
// false, even for equal names, so this complements a plain comparison and does not replace it.
bool krSqlSameBaseTableName(std::string_view a, std::string_view b) {
  if (const size_t colon = a.find(':'); colon != std::string_view::npos)
    return rtl::SameText(a.substr(0, colon), b);
  if (const size_t colon = b.find(':'); colon != std::string_view::npos)
    return rtl::SameText(a, b.substr(0, colon));
  return false;
}

// ---- TkrSqlSecondaryDatabase ----------------------------------------------------------------

TkrSqlSecondaryDatabase::TkrSqlSecondaryDatabase(rtl::Owned<TkrSqlDatabaseProxy> proxy,
                                                 std::string alias)
    : proxy_(std::move(proxy)), alias_(std::move(alias)) {}

// Destroying an entry destroys its proxy, which in turn frees the server database when it has been
// made the owner.
TkrSqlSecondaryDatabase::~TkrSqlSecondaryDatabase() = default;

// ---- TkrSqlDictionaryCache ------------------------------------------------------------------

TkrSqlDictionaryCache::TkrSqlDictionaryCache(TkrServerDatabase* database) : database_(database) {
  // Find needs the sorted order. The list owns its dictionaries, so they all go when the cache
  // does.
  dictionaries_.SetSorted(true);
  dictionaries_.SetDuplicates(rtl::TDuplicates::dupError);
  dictionaries_.SetOwnsObjects(true);
}

TkrSqlDictionaryCache::~TkrSqlDictionaryCache() = default;

// Reads a dictionary from the server on the first request and returns the same object afterwards.
// A failed read raises and stores nothing, so a later request tries again. The result belongs to
// the cache and must not be freed by the caller.
TkrDataDictionary* TkrSqlDictionaryCache::Dictionary(const std::string& tableName) {
  int index;
  if (dictionaries_.Find(tableName, index))
    return static_cast<TkrDataDictionary*>(dictionaries_.Objects(index));
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  if (const int32_t rc = database_->DoTableGetDictionary(tableName, "", dictionary.get()))
    krRaiseExceptionForCode(EkrSqlDatabaseProxyException::StaticClassInfo(), rc);
  // Taken before release, which leaves the owner empty as the list takes over.
  TkrDataDictionary* result = dictionary.get();
  dictionaries_.AddObject(tableName, dictionary.release());
  return result;
}

// ---- TkrSqlDatabaseProxy --------------------------------------------------------------------

TkrSqlDatabaseProxy::TkrSqlDatabaseProxy(TkrServerDatabase* serverDatabase,
                                         TkrSqlPSMDictionaryMode psmMode, uint32_t localeId)
    : psmMode_(psmMode),
      serverDatabase_(serverDatabase),
      localeId_(localeId),
      formatSettings_(krFormatSettings(localeId)) {
  // Sorted for the lookups by name; a second entry under the same name is an error, which is why
  // RegisterTempTable drops the old one first.
  tempTables_.SetSorted(true);
  tempTables_.SetDuplicates(rtl::TDuplicates::dupError);
  // These four settings are fixed whatever the locale, so SQL text reads the same everywhere: a
  // comma groups thousands and a point marks decimals, as in 1,234.5. The remaining settings still
  // follow the locale.
  formatSettings_.ThousandSeparator = ',';
  formatSettings_.DecimalSeparator = '.';
  formatSettings_.DateSeparator = '-';
  formatSettings_.ShortDateFormat = "yyyy-mm-dd";
}

void TkrSqlDatabaseProxy::AfterConstruction() {
  TkrObject::AfterConstruction();
  // A snapshot transaction reads a fixed past: no stored routine may be written, and the
  // dictionary's tables are not even opened.
  TkrSqlPSMDictionaryMode mode = psmMode_;
  // Either pointer can be null, and then the mode given to the constructor stands.
  if (TkrServerTransContext* context = TransContext())
    if (TkrServerTransContextOwnedTransaction* transaction = context->CurrentTransaction())
      if (transaction->IsSnapshot()) mode = dmDisabled;
  psmDictionary_ = std::make_unique<TkrSqlPSMDictionary>(this, mode);
  psmDictionary_->ResolverHub()->SetDatabase(this);
}

// The cleanup runs here, before the destructor, while all members are still intact.
void TkrSqlDatabaseProxy::BeforeDestruction() {
  destroying_ = true;
  Shutdown();
  TkrObject::BeforeDestruction();
}

TkrSqlDatabaseProxy::~TkrSqlDatabaseProxy() = default;

// The ending used when the proxy goes first. Its order matters: the dictionary cache, then the
// routine dictionary while cursors can still be returned, then secondary databases and temporary
// tables, and the server database last because the others depend on it.
void TkrSqlDatabaseProxy::Shutdown() {
  // Makes repeated calls harmless, including one that arrives while a shutdown is already running
  // or after DatabaseDestroying has done the work.
  if (shutDown_ || shuttingDown_) return;
  shuttingDown_ = true;
  while (cacheNesting_ > 0) EndDictionaryCache();
  if (dictionaryCache_) rtl::AssertFailed(kUnit, "no dictionary cache after shutdown", __LINE__);
  // The dictionary's tables give their cursors back while the database still has them (a
  // table proxy leaves its cursor alone once the proxy counts as shut down).
  psmDictionary_.reset();
  shutDown_ = true;
  secondaries_.clear();
  FreeTempTables();
  // A database that is merely borrowed is left open. The member is cleared before Free, so
  // ServerSession and TransContext answer null while the database is being destroyed.
  if (ownsDatabase_ && serverDatabase_) {
    TkrServerDatabase* database = serverDatabase_;
    serverDatabase_ = nullptr;
    database->Free();
  }
}

// The ending used when the server database goes first. Since it marks the proxy as shut down, the
// later Shutdown returns at once and does not free an owned database a second time.
void TkrSqlDatabaseProxy::DatabaseDestroying() {
  if (shutDown_ || shuttingDown_) return;
  // Counted as shut down first: the table proxies of the dictionary leave their cursors
  // alone, and the temporary tables' cursors are forgotten, not freed. The database frees
  // all its cursors right after telling its extenders; freeing them here would take the
  // folder's table padlock inside the database's extender walk.
  shutDown_ = true;
  while (cacheNesting_ > 0) EndDictionaryCache();
  psmDictionary_.reset();
  secondaries_.clear();
  tempTables_.Clear();
}

// Walks backwards so that removals do not shift the entries still to come. Each entry leaves the
// list before its cursor is freed, so the list never holds a dead pointer.
void TkrSqlDatabaseProxy::FreeTempTables() {
  for (int i = tempTables_.Count() - 1; i >= 0; --i) {
    rtl::TObject* cursor = tempTables_.Objects(i);
    tempTables_.Delete(i);
    if (cursor) cursor->Free();
  }
}

void TkrSqlDatabaseProxy::RaiseCode(int32_t code) {
  krRaiseExceptionForCode(EkrSqlDatabaseProxyException::StaticClassInfo(), code);
}

TkrServerSession* TkrSqlDatabaseProxy::ServerSession() const {
  return serverDatabase_ ? serverDatabase_->ServerSession() : nullptr;
}

TkrServerTransContext* TkrSqlDatabaseProxy::TransContext() const {
  return serverDatabase_ ? serverDatabase_->ServerTransContext() : nullptr;
}

// Null once the routine dictionary is gone, that is, after either kind of shutdown.
TkrBaseResolverHub* TkrSqlDatabaseProxy::ResolverHub() const {
  return psmDictionary_ ? psmDictionary_->ResolverHub() : nullptr;
}

// ---- Opening ----

TkrSqlTableProxy* TkrSqlDatabaseProxy::OpenTable(TkrSqlNode* owner,
                                                 const std::string& databaseAlias,
                                                 const std::string& tableName,
                                                 const std::string& correlationName, int32_t mode,
                                                 bool raiseOnError, const std::string& password) {
  // The other database's proxy gets an empty alias, which ends the recursion after one step. The
  // table proxy it returns is tied to that database, not to this one.
  if (!databaseAlias.empty())
    return DatabaseByAlias(databaseAlias)
        ->OpenTable(owner, "", tableName, correlationName, mode, raiseOnError, password);
  RequireName(tableName, __LINE__);
  // System tables take precedence over temporary ones. The correlation name is applied to
  // temporary tables only on this path, and an unknown hash name gives null.
  if (krIsSingleHashName(tableName)) {
    if (TkrSqlTableProxy* meta = OpenMetaTable(owner, tableName)) return meta;
    TkrSqlTableProxy* temp = OpenTempTable(owner, tableName);
    if (temp) temp->SetAlias(correlationName);
    return temp;
  }
  // A missing table gives null whatever raiseOnError says; that flag decides only what happens
  // when an existing table cannot be opened. Callers must therefore check for null in both cases.
  if (!TableExists(tableName, password)) return nullptr;
  const TOpenModes modes = OpenModesOf(mode);
  TkrServerTableCursor* cursor = nullptr;
  const int32_t rc =
      serverDatabase_->DoTableOpen(cursor, tableName, password, 0, modes.Open, modes.Share, false,
                                   static_cast<uint32_t>(krTimeoutRemaining()));
  if (rc != 0) {
    if (!raiseOnError) return nullptr;
    throw EkrSqlDatabaseProxyException(rc,
                                       "Unable to open cursor on table \"" + tableName +
                                           "\". Reason: " + std::string(krStandardTextPlaceholder));
  }
  return TkrSqlTableProxy::Create(owner, correlationName, tableName, cursor, this);
}

TkrSqlTableProxy* TkrSqlDatabaseProxy::OpenMetaTable(TkrSqlNode* owner, const std::string& name) {
  const int index = MetaTableIndex(name);
  if (index < 0) return nullptr;
  const TkrSqlMetaTableFactory factory =
      gMetaTableFactories[static_cast<size_t>(index)].load(std::memory_order_acquire);
  // A known name without an installed factory also gives null, and OpenTable then goes on to look
  // among the temporary tables.
  if (!factory) return nullptr;
  TkrSqlTableProxy* table = factory(owner, this);
  if (table) table->SetSystemTable(true);
  return table;
}

// Each opening works on its own clone, so several uses of one temporary table in a statement keep
// separate positions, while the stored cursor stays in the list. An unknown name gives null, but a
// clone that fails twice always raises.
TkrSqlTableProxy* TkrSqlDatabaseProxy::OpenTempTable(TkrSqlNode* owner, const std::string& name) {
  int index;
  if (!tempTables_.Find(name, index)) return nullptr;
  auto* stored = static_cast<TkrServerBaseCursor*>(tempTables_.Objects(index));
  TkrAbstractCursor* clone = nullptr;
  // A clone can fail for a passing reason (a lock, the deadline): once more before giving up.
  int32_t rc = stored->InternalCursorClone(stored->OpenMode(), clone, true);
  if (rc != 0) rc = stored->InternalCursorClone(stored->OpenMode(), clone, true);
  if (rc != 0 || !clone)
    throw EkrSqlDatabaseProxyException(krNoCode,
                                       rtl::Format("Can't open temporary table \"%s\"", {name}));
  TkrSqlTableProxy* table =
      TkrSqlTableProxy::Create(owner, "", name, static_cast<TkrServerBaseCursor*>(clone), this);
  table->SetPrivate(true);
  return table;
}

// Hash names are answered from the system names and the temporary list, without asking the server.
// For other names the server's code 0 means the table exists; any other code, whatever its cause,
// counts as absent.
bool TkrSqlDatabaseProxy::TableExists(const std::string& name, const std::string& password) {
  RequireName(name, __LINE__);
  if (krIsSingleHashName(name)) {
    int index;
    return MetaTableIndex(name) >= 0 || tempTables_.Find(name, index);
  }
  return serverDatabase_->DoTableExists(name, password, 0) == 0;
}

// An empty alias or this database's own one gives this proxy. Others are opened once and then
// reused until the secondary list is cleared, so the result must not be freed or kept beyond the
// statement.
TkrSqlDatabaseProxy* TkrSqlDatabaseProxy::DatabaseByAlias(const std::string& alias) {
  if (alias.empty() || rtl::SameText(alias, serverDatabase_->AliasName())) return this;
  for (const auto& secondary : secondaries_)
    if (secondary->Alias() == alias) return secondary->Proxy();
  TkrServerSession* session = ServerSession();
  TkrAbstractDatabase* opened = nullptr;
  // The alias is tried as a name first and then as a path. Both attempts hand over this database's
  // transaction context, modes and timeout.
  int32_t rc = session->DatabaseOpen(opened, "Name", alias, serverDatabase_->TransContext(),
                                     serverDatabase_->OpenMode(), serverDatabase_->ShareMode(),
                                     serverDatabase_->Timeout());
  if (rc != 0) {
    // Cleared so that nothing left by the first attempt can pass for the result of the second.
    opened = nullptr;
    rc = session->DatabaseOpen(opened, "Path", alias, serverDatabase_->TransContext(),
                               serverDatabase_->OpenMode(), serverDatabase_->ShareMode(),
                               serverDatabase_->Timeout());
  }
  // The code raised is that of the path attempt; success without a database is reported as an
  // unknown database.
  if (rc != 0 || !opened) RaiseCode(rc != 0 ? rc : krErrUnknownDatabase);
  auto* database = static_cast<TkrServerDatabase*>(opened);
  rtl::Owned<TkrSqlDatabaseProxy> proxy;
  // Until SetOwnsDatabase below, the new proxy does not free the database, so a failure while
  // building it has to free the database here. After that call the proxy does it, and freeing in
  // both places would be a double free.
  try {
    proxy = rtl::MakeOwned<TkrSqlDatabaseProxy>(
        database, psmDictionary_ ? psmDictionary_->Mode() : psmMode_, localeId_);
  } catch (...) {
    database->Free();
    throw;
  }
  proxy->SetOwnsDatabase(true);
  TkrSqlDatabaseProxy* result = proxy.get();
  secondaries_.push_back(rtl::MakeOwned<TkrSqlSecondaryDatabase>(std::move(proxy), alias));
  return result;
}

// ---- Creating and dropping ----

TkrSqlTableProxy* TkrSqlDatabaseProxy::CreateTempTable(TkrSqlNode* owner,
                                                       const TkrSqlFieldDefList& fieldDefs) {
  // The definitions' Required marks are dropped here, unlike in CreateIndexedTempTable, which
  // keeps them.
  rtl::Owned<TkrServerDataDict> dictionary = DictionaryOf(fieldDefs, false);
  dictionary->RemoveIndicesDescriptor();
  TkrServerTableCursor* cursor = TkrServerTableCursor::CreateTemporary(
      serverDatabase_, dictionary.get(), static_cast<uint32_t>(krTimeoutRemaining()));
  // The table has no name and is not entered in the temporary list; only RegisterTempTable makes a
  // cursor reachable by name.
  TkrSqlTableProxy* table = TkrSqlTableProxy::Create(owner, "", "", cursor, this);
  table->SetPrivate(true);
  return table;
}

TkrSqlTableProxy* TkrSqlDatabaseProxy::CreateIndexedTempTable(TkrSqlNode* owner,
                                                              const TkrSqlFieldDefList& fieldDefs,
                                                              std::span<const int32_t> fieldNumbers,
                                                              const std::string& indexName) {
  rtl::Owned<TkrServerDataDict> dictionary = DictionaryOf(fieldDefs, true);
  // The index allows duplicates, so rows with equal keys are accepted.
  TkrIndexDescriptor* index =
      dictionary->EnsureIndicesDescriptor()->AddIndexAllowDups(indexName, 0, true, "");
  auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  // The order of the numbers is the order of the key: {2, 0} puts field 2 before field 0.
  for (const int32_t fieldNumber : fieldNumbers) key->AddKeyField(fieldNumber);
  TkrServerTableCursor* cursor = TkrServerTableCursor::CreateTemporary(
      serverDatabase_, dictionary.get(), static_cast<uint32_t>(krTimeoutRemaining()));
  TkrSqlTableProxy* table = TkrSqlTableProxy::Create(owner, "", "", cursor, this);
  table->SetPrivate(true);
  return table;
}

int32_t TkrSqlDatabaseProxy::DoCreateTable(const std::string& tableName,
                                           TkrDataDictionary& dictionary, uint8_t storageKind) {
  RequireName(tableName, __LINE__);
  // Checked before the server is asked to create anything.
  dictionary.Validate(true);
  return serverDatabase_->DoTableCreate(false, tableName, "", &dictionary, storageKind);
}

// A table already registered under the name is dropped and its cursor freed, so the latest
// registration wins. The list then holds the cursor, and DoDropTable or FreeTempTables frees it;
// the caller must not. Lookups reach the list only for single-hash names.
void TkrSqlDatabaseProxy::RegisterTempTable(const std::string& name, TkrServerBaseCursor* cursor) {
  int index;
  if (tempTables_.Find(name, index)) DropTable(name);
  tempTables_.AddObject(name, cursor);
}

// Returns a code where DropTable raises. A system table's name is looked up only in the temporary
// list, so it normally gives krErrTableDoesNotExist.
int32_t TkrSqlDatabaseProxy::DoDropTable(const std::string& name) {
  RequireName(name, __LINE__);
  if (krIsSingleHashName(name)) {
    int index;
    if (!tempTables_.Find(name, index)) return krErrTableDoesNotExist;
    rtl::TObject* cursor = tempTables_.Objects(index);
    // Removed before the cursor is freed, so the name can no longer lead to it.
    tempTables_.Delete(index);
    if (cursor) cursor->Free();
    return 0;
  }
  return serverDatabase_->DoTableDelete(name, "");
}

void TkrSqlDatabaseProxy::DropTable(const std::string& name) {
  if (const int32_t rc = DoDropTable(name)) RaiseCode(rc);
}

// ---- Transactions ----

// The server's start operations take (flag for the extenders, snapshot, implicit); statements
// never start snapshot transactions: a snapshot refuses every write.
int32_t TkrSqlDatabaseProxy::StartTransactionFor(std::span<TkrSqlTableProxy* const> proxies,
                                                 bool returnCode, bool flag) {
  TkrServerTransContext* context = TransContext();
  int32_t rc;
  // The first entry decides: when it is set, the transaction covers the listed tables and flag is
  // not used; when the list is empty or starts with null, it covers the whole database.
  if (!proxies.empty() && proxies.front()) {
    // A few cursors (the usual case) are listed in place.
    size_t count = 0;
    // Null entries are skipped, so the array is sized by the others: {A, null, B} counts 2, and
    // the filler below returns A, steps over the null and returns B. The count must match the
    // filler, or next would run past the end.
    for (TkrSqlTableProxy* table : proxies) count += table ? 1 : 0;
    size_t next = 0;
    TkrInPlaceArray<TkrAbstractCursor*, 8> cursors(count, [&](size_t) {
      while (!proxies[next]) ++next;
      return proxies[next++]->GetCursor();
    });
    rc = context->DoStartTransactionWith(false, false, cursors);
  } else {
    rc = context->DoStartTransaction(false, false, flag);
  }
  // With returnCode set the caller handles the failure; otherwise it is raised.
  if (rc != 0 && !returnCode) RaiseCode(rc);
  return rc;
}

// Passes first as the snapshot argument and second as the implicit one, and leaves any error to
// the caller as a code.
int32_t TkrSqlDatabaseProxy::TryStartTransaction(bool first, bool second) {
  return TransContext()->DoStartTransaction(false, first, second);
}

// An explicit transaction that is no longer there is not in progress either.
void TkrSqlDatabaseProxy::ForgetEndedTransaction() {
  // Clears the mark only when no transaction is current, so a commit or rollback that fails and
  // leaves one open keeps it.
  TkrServerTransContext* context = TransContext();
  if (!context || !context->CurrentTransaction()) explicitTransaction_ = false;
}

void TkrSqlDatabaseProxy::Commit() {
  const int32_t rc = TransContext()->DoCommit();
  // Done before raising, so the mark is right even when the commit failed.
  ForgetEndedTransaction();
  if (rc != 0) RaiseCode(rc);
}

void TkrSqlDatabaseProxy::Rollback() {
  TkrServerTransContext* context = TransContext();
  // Rolling back with no transaction is a quiet no-op, whereas Commit passes the request on to the
  // server regardless.
  if (!context || !context->CurrentTransaction()) return;
  const int32_t rc = context->DoRollback();
  ForgetEndedTransaction();
  if (rc != 0) RaiseCode(rc);
}

// ---- Session services ----

void TkrSqlDatabaseProxy::AddPasswords(const rtl::TStringList& list) {
  TkrServerSession* session = ServerSession();
  for (int i = 0; i < list.Count(); ++i) session->PasswordAdd(list[i]);
}

void TkrSqlDatabaseProxy::RemovePasswords(const rtl::TStringList& list) {
  TkrServerSession* session = ServerSession();
  for (int i = 0; i < list.Count(); ++i) session->PasswordRemove(list[i]);
}

void TkrSqlDatabaseProxy::RemoveAllPasswords() {
  ServerSession()->PasswordRemoveAll();
}

// Zero stands for no identity so far and becomes SQL NULL.
void TkrSqlDatabaseProxy::GetLastIdentity(rtl::Variant& value) const {
  if (lastIdentity_ != 0)
    value = rtl::Variant(lastIdentity_);
  else
    value = rtl::Null();
}

void TkrSqlDatabaseProxy::GetCurrentUser(std::string& name) const {
  TkrServerSession* session = ServerSession();
  name = session ? session->UserName() : std::string();
}

// ---- Dictionary cache ----

void TkrSqlDatabaseProxy::BeginDictionaryCache() {
  if (cacheNesting_ == 0)
    dictionaryCache_ = std::make_unique<TkrSqlDictionaryCache>(serverDatabase_);
  ++cacheNesting_;
}

// The dictionary stays valid only until the outermost EndDictionaryCache.
TkrDataDictionary* TkrSqlDatabaseProxy::CachedDictionary(const std::string& tableName) {
  if (!dictionaryCache_) rtl::AssertFailed(kUnit, "an active dictionary cache", __LINE__);
  return dictionaryCache_->Dictionary(tableName);
}

void TkrSqlDatabaseProxy::EndDictionaryCache() {
  if (cacheNesting_ <= 0) rtl::AssertFailed(kUnit, "a dictionary cache to end", __LINE__);
  if (--cacheNesting_ == 0) dictionaryCache_.reset();
}

// ---- Statement end ----

void TkrSqlDatabaseProxy::ReleaseStatementObjects() {
  secondaries_.clear();
  FreeTempTables();
  ForgetEndedTransaction();
}

// ---- Unit ----

namespace {

// A node without an owning statement has no database, and the hooks below then answer with null,
// an empty name or 0.
TkrSqlDatabaseProxy* DatabaseOfCaller(const TkrSqlNode& caller) {
  TkrSqlRootNode* statement = caller.Owner();
  return statement ? statement->Database() : nullptr;
}

TkrBaseResolverHub* HubOf(TkrSqlDatabaseProxy* database) {
  return database ? database->ResolverHub() : nullptr;
}

std::string SessionUserOf(const TkrSqlNode& caller) {
  std::string name;
  if (TkrSqlDatabaseProxy* database = DatabaseOfCaller(caller)) database->GetCurrentUser(name);
  return name;
}

uint32_t LastAutoIncOf(const TkrSqlNode& caller) {
  TkrSqlDatabaseProxy* database = DatabaseOfCaller(caller);
  return database ? static_cast<uint32_t>(database->LastIdentity()) : 0;
}

}  // namespace

// Installs the functions through which the SQL routines reach the hub, user name and last identity
// of a calling node's database.
void krsqlDatabaseProxy_Initialize() {
  gkrSqlDatabaseResolverHub = &HubOf;
  gkrSqlSessionUserName = &SessionUserOf;
  gkrSqlLastAutoInc = &LastAutoIncOf;
}

void krsqlDatabaseProxy_Finalize() {
  // Each hook is cleared only if it is still the one installed here, so a replacement set by
  // someone else survives.
  if (gkrSqlLastAutoInc == &LastAutoIncOf) gkrSqlLastAutoInc = nullptr;
  if (gkrSqlSessionUserName == &SessionUserOf) gkrSqlSessionUserName = nullptr;
  if (gkrSqlDatabaseResolverHub == &HubOf) gkrSqlDatabaseResolverHub = nullptr;
}

}  // namespace kr
