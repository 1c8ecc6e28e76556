// The database proxy: what SQL statements reach a server database through. One proxy per
// server database (held by an extender of the database, krsqlProxyExtenders.h), shared by every
// statement, SQL filter and check of that database. It opens tables as table proxies (base
// tables, "#" system tables, "#" temporary tables, tables of other databases by alias),
// creates and drops tables, makes the unindexed result tables of queries, runs transactions
// and keeps the last auto-increment value that IDENTITY reports.
//
// No lock of its own: every caller runs on the thread that holds the session's activity lock,
// and the proxy calls the bodies ("Do...") of the server database, never the framed public
// operations.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/binding/krsqlForeignKeys.h"
#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrServerDatabase;
class TkrServerSession;
class TkrServerTransContext;
class TkrServerBaseCursor;
class TkrDataDictionary;
class TkrServerDataDict;
class TkrSqlNode;
class TkrSqlTableProxy;
class TkrSqlFieldDefList;
class TkrSqlPSMDictionary;
class TkrSqlDatabaseProxy;
class TkrBaseResolverHub;

// How the stored-routine dictionary keeps its tables; the ordinal is the storage kind the
// tables are created with.
enum TkrSqlPSMDictionaryMode : int32_t {
  dmPersistant = 0,         // ordinary table files of the database
  dmTemporaryGlobal = 1,    // storage kind 1
  dmTemporaryDatabase = 2,  // storage kind 2
  dmDisabled = 3,           // no table is opened or created
};

// A table definition of CREATE TABLE, handed to TkrSqlDatabaseProxy::CreateTable.
//   IndexDefs: one group per key: kind (0 unique, 1 duplicates allowed, 2 unique ignoring
//   Nulls), primary-key flag, position of its name in ConstraintNames, (field number,
//   descending) pairs, -1. Named "$SQL$PRIMARYKEY$INDEX#n", "$SQL$UNIQUE$INDEX#n" or
//   "$SQL$INDEX#n"; an empty constraint name becomes the index name.
//   Checks: "name@condition"; an empty name becomes "$SQL$DEFAULTCHECKn" (n its position).
//   ForeignKeys: resolved (ReferencedIndex set), each with its referenced columns.
struct TkrSqlTableDefinition {
  std::string Name;
  const TkrSqlFieldDefList* FieldDefs = nullptr;
  std::vector<int32_t> IndexDefs;
  std::vector<std::string> ConstraintNames;
  std::vector<std::string> Checks;
  uint8_t BlockSizeIndex = 0;  // 0..4: 4 to 64 KB
  uint32_t InitialSize = 4;
  uint32_t GrowSize = 1;
  std::string Description;
  std::string RecordEngine;
  std::string EncryptionEngine;
  std::string Password;
  int32_t LocaleId = 0;
  int32_t CodePage = 0;
  uint32_t CompareFlags = 0;  // TkrLocaleDescriptor's flags
  uint8_t StorageKind = 0;
  std::vector<TkrSqlForeignKeyConstraint> ForeignKeys;
};

// The locale the SQL engine gives its proxies (the system default locale).
inline constexpr uint32_t kSqlDefaultLocaleId = 2048;

// A database reached by alias from a statement of another database, with its own proxy
// (which owns its server database).
class TkrSqlSecondaryDatabase : public TkrObject {
  RTL_CLASS(TkrSqlSecondaryDatabase, TkrObject)
 public:
  TkrSqlSecondaryDatabase(rtl::Owned<TkrSqlDatabaseProxy> proxy, std::string alias);
  ~TkrSqlSecondaryDatabase() override;
  TkrSqlDatabaseProxy* Proxy() const { return proxy_.get(); }
  const std::string& Alias() const { return alias_; }

 private:
  rtl::Owned<TkrSqlDatabaseProxy> proxy_;
  std::string alias_;
};

// The dictionaries of a database's tables read once while the cache is active.
class TkrSqlDictionaryCache : public TkrObject {
  RTL_CLASS(TkrSqlDictionaryCache, TkrObject)
 public:
  explicit TkrSqlDictionaryCache(TkrServerDatabase* database);
  ~TkrSqlDictionaryCache() override;
  // The dictionary of the table, read at the first request; a failed read raises
  // EkrSqlDatabaseProxyException with its code.
  TkrDataDictionary* Dictionary(const std::string& tableName);

 private:
  TkrServerDatabase* database_;
  rtl::TStringList dictionaries_;  // table name (no case) -> owned TkrDataDictionary
};

// One system table: its name, its description and the factory of its table proxy.
using TkrSqlMetaTableFactory = TkrSqlTableProxy* (*)(TkrSqlNode* owner,
                                                     TkrSqlDatabaseProxy* database);
struct TkrSqlMetaTableEntry {
  const char* Name;
  const char* Description;
};
inline constexpr int kSqlMetaTableCount = 22;
// The system tables in their fixed order ("#META", "#TABLES", ...).
const TkrSqlMetaTableEntry (&krSqlMetaTables())[kSqlMetaTableCount];
// The unit of the system tables installs the class of each row (null: the row opens nothing).
void krSqlSetMetaTableFactory(int index, TkrSqlMetaTableFactory factory);
TkrSqlMetaTableFactory krSqlMetaTableFactory(int index);

class TkrSqlDatabaseProxy : public TkrObject {
  RTL_CLASS(TkrSqlDatabaseProxy, TkrObject)
 public:
  // Made with rtl::Create: the stored-routine dictionary is built in AfterConstruction (it
  // opens tables through this proxy). The database is not owned unless SetOwnsDatabase.
  TkrSqlDatabaseProxy(TkrServerDatabase* serverDatabase, TkrSqlPSMDictionaryMode psmMode,
                      uint32_t localeId);
  void AfterConstruction() override;
  // Sets the destroying flag and shuts down.
  void BeforeDestruction() override;
  ~TkrSqlDatabaseProxy() override;

  // Once: ends every dictionary cache, frees the stored-routine dictionary, the secondary
  // databases, the temporary tables and (when owned) the server database. Later calls do
  // nothing.
  void Shutdown();
  // The database is being destroyed and frees its cursors itself: Shutdown without giving
  // any cursor back.
  void DatabaseDestroying();
  bool IsShutDown() const { return shutDown_; }
  bool Destroying() const { return destroying_; }

  TkrServerDatabase* ServerDatabase() const { return serverDatabase_; }
  // The session that owns the server database.
  TkrServerSession* ServerSession() const;
  TkrServerTransContext* TransContext() const;
  // As given at creation (the dictionary may run disabled, see PSMDictionary()->Mode()).
  TkrSqlPSMDictionaryMode PSMMode() const { return psmMode_; }
  uint32_t LocaleId() const { return localeId_; }
  // The locale's settings with "," thousands, "." decimals, "-" dates and "yyyy-mm-dd":
  // SQL text converts the same on every machine.
  const rtl::TFormatSettings& FormatSettings() const { return formatSettings_; }
  // Null after Shutdown.
  TkrSqlPSMDictionary* PSMDictionary() const { return psmDictionary_.get(); }
  // The database's resolver hub (through the dictionary); null after Shutdown.
  TkrBaseResolverHub* ResolverHub() const;
  bool OwnsDatabase() const { return ownsDatabase_; }
  void SetOwnsDatabase(bool v) { ownsDatabase_ = v; }

  // ---- Opening and existence ----

  // Mode 0 read-only shared, 1 read-write shared, 2 read-write exclusive. A base table that
  // does not exist and an unknown "#" name give null whatever raiseOnError says; a failed
  // open raises "Unable to open cursor on table "<name>". Reason: <text>" with raiseOnError,
  // else gives null.
  TkrSqlTableProxy* OpenTable(TkrSqlNode* owner, const std::string& databaseAlias,
                              const std::string& tableName, const std::string& correlationName,
                              int32_t mode, bool raiseOnError, const std::string& password);
  TkrSqlTableProxy* OpenMetaTable(TkrSqlNode* owner, const std::string& name);
  // A private proxy over a clone of the named temporary table's cursor; null when there is
  // no such table.
  TkrSqlTableProxy* OpenTempTable(TkrSqlNode* owner, const std::string& name);
  bool TableExists(const std::string& name, const std::string& password);
  // The proxy of the database SQL names by the alias (this proxy for an empty alias or its
  // own, in any letter case).
  TkrSqlDatabaseProxy* DatabaseByAlias(const std::string& alias);

  // ---- Creating and dropping ----

  // An unindexed temporary result table (private proxy).
  TkrSqlTableProxy* CreateTempTable(TkrSqlNode* owner, const TkrSqlFieldDefList& fieldDefs);
  // The same with one index over the fields (duplicates allowed).
  TkrSqlTableProxy* CreateIndexedTempTable(TkrSqlNode* owner, const TkrSqlFieldDefList& fieldDefs,
                                           std::span<const int32_t> fieldNumbers,
                                           const std::string& indexName);
  // A base table of the database from the dictionary; an engine error code.
  int32_t DoCreateTable(const std::string& tableName, TkrDataDictionary& dictionary,
                        uint8_t storageKind);
  // Builds the dictionary of the definition and creates the table: a base table through the
  // server database (an engine code raises EkrSqlDatabaseProxyException), a "#" name as a
  // temporary table of this proxy. Definition errors raise before anything is created.
  void CreateTable(const TkrSqlTableDefinition& definition);
  // ---- Foreign keys (krsqlForeignKeys.cpp) ----

  // The index of refTable (thisProxy's table when refTable is thisTable) that the constraint
  // names or implies: with refColumns, the first unique key over those columns with types
  // compatible with the constraint's; without, the primary key, whose column names then
  // fill refColumns. The messages of a missing table, column or key raise.
  void ResolveForeignKey(const std::string& refTable, const std::string& thisTable,
                         std::string& indexName, const std::vector<std::string>& columnNames,
                         const TkrSqlForeignKeyConstraint& constraint, TkrSqlTableProxy* thisProxy,
                         std::vector<std::string>& refColumns);
  // The master side of a foreign key added to refTable (opened exclusively and restructured;
  // detailProxy's table itself when refTable is detailTable).
  void AddReference(const std::string& refTable, const std::string& detailTable,
                    TkrSqlTableProxy* detailProxy, const std::string& detailIndex,
                    const std::vector<std::string>& columns, int32_t updateRule,
                    int32_t deleteRule);
  // The master side of the detail index taken off refTable again (opened exclusively).
  void RemoveReference(const std::string& refTable, const std::string& detailTable,
                       const std::string& detailIndex);
  // The first other table (stored-routine tables left out) with a foreign key on table.
  bool FindTableReferencingTable(const std::string& table, std::string& otherTable);
  // The first other table with a foreign key on a key of table that holds column.
  bool FindTableReferencingColumn(const std::string& table, const std::string& column,
                                  std::string& otherTable);

  // The cursor (taken over) becomes the named temporary table; one of that name goes first.
  void RegisterTempTable(const std::string& name, TkrServerBaseCursor* cursor);
  // 10024 for a "#" name that is no temporary table.
  int32_t DoDropTable(const std::string& name);
  void DropTable(const std::string& name);

  // ---- Transactions ----

  // With table proxies (the first not null), a transaction (or nested level) that first
  // takes write access to their tables; otherwise a plain one, implicit when flag is set (the
  // level flattens: starts inside it only count). A failure raises unless returnCode.
  int32_t StartTransactionFor(std::span<TkrSqlTableProxy* const> proxies, bool returnCode,
                              bool flag);
  int32_t TryStartTransaction(bool first, bool second);
  // Both clear the explicit-transaction flag once no transaction is left.
  void Commit();
  // Nothing without a running transaction.
  void Rollback();
  bool InExplicitTransaction() const { return explicitTransaction_; }
  void SetInExplicitTransaction(bool v) { explicitTransaction_ = v; }
  // Clears the explicit-transaction flag when the session has no transaction left. An explicit
  // transaction belongs to the session, not to the statement object that started it: it stays
  // until COMMIT or ROLLBACK, whatever statement objects come and go meanwhile.
  void ForgetEndedTransaction();

  // ---- Session services ----

  void AddPasswords(const rtl::TStringList& list);
  void RemovePasswords(const rtl::TStringList& list);
  void RemoveAllPasswords();
  // The last identity value, else the database's last auto-increment value; Null for 0.
  void GetLastIdentity(rtl::Variant& value) const;
  int32_t LastIdentity() const { return lastIdentity_; }
  // Table proxies report each auto-increment value an insert produced.
  void SetLastIdentity(int32_t value) { lastIdentity_ = value; }
  void GetCurrentUser(std::string& name) const;

  // ---- Dictionary cache ----

  void BeginDictionaryCache();
  TkrDataDictionary* CachedDictionary(const std::string& tableName);
  void EndDictionaryCache();
  int32_t DictionaryCacheNesting() const { return cacheNesting_; }

  // ---- Statement end ----

  // Frees the secondary databases and the temporary tables, and forgets an explicit
  // transaction that has ended.
  void ReleaseStatementObjects();
  // Frees the secondary databases (a script that failed drops them).
  void DropSecondaryDatabases() { secondaries_.clear(); }
  int TempTableCount() const { return tempTables_.Count(); }
  int SecondaryDatabaseCount() const { return static_cast<int>(secondaries_.size()); }

 private:
  void FreeTempTables();
  // CreateTable's foreign keys: the detail sides (and a self-reference's master side) into
  // the new table's dictionary; once the table exists, the master sides into the referenced
  // tables, a failure taking back what was added and dropping the new table.
  void AddForeignKeyDetails(TkrServerDataDict& dictionary, const TkrSqlTableDefinition& definition);
  void AddForeignKeyMasters(const TkrSqlTableDefinition& definition);
  [[noreturn]] static void RaiseCode(int32_t code);

  bool shutDown_ = false;
  bool shuttingDown_ = false;  // Shutdown runs
  TkrSqlPSMDictionaryMode psmMode_;
  TkrServerDatabase* serverDatabase_;
  // Temporary table name -> owned TkrServerBaseCursor; sorted, duplicates an error.
  rtl::TStringList tempTables_;
  int32_t lastIdentity_ = 0;
  uint32_t localeId_;
  rtl::TFormatSettings formatSettings_;
  bool explicitTransaction_ = false;
  std::vector<rtl::Owned<TkrSqlSecondaryDatabase>> secondaries_;
  bool ownsDatabase_ = false;
  std::unique_ptr<TkrSqlPSMDictionary> psmDictionary_;
  std::unique_ptr<TkrSqlDictionaryCache> dictionaryCache_;
  int32_t cacheNesting_ = 0;
  bool destroying_ = false;
};

// Whether the name is single-hash and names one of the system tables (any letter case).
bool krSqlIsMetaTableName(std::string_view name);
// Whether one name is the other's base table with a nested path ("T:Lines" and "T"),
// letter case ignored.
bool krSqlSameBaseTableName(std::string_view a, std::string_view b);

// Splits a stored check text "name@condition" at its first "@" (no "@": no name).
void krSqlSplitCheckText(std::string_view text, std::string& name, std::string& condition);

class TkrFieldDescriptor;
class TkrFieldsDescriptor;
struct TkrSqlFieldDef;
// The default of the field by the definition's default kind (0 none, 1 the constant, which
// must suit the field's type, 2 empty, 3-5 current date/time/timestamp, 6 new GUID, 7 current
// user). A constant that is Null or Empty gives no default.
void krSqlSetFieldDefault(TkrFieldDescriptor* field, const TkrSqlFieldDef& def);
// Appends the field the definition describes: its locale, hidden flag, default and, for an
// auto-increment field that does not start at 1 and step by 1, the table's advanced
// auto-increment descriptor.
TkrFieldDescriptor* krSqlAddFieldOf(TkrDataDictionary& dictionary, const TkrSqlFieldDef& def);
// A record-level CHECK validation named name whose failure message quotes the condition.
void krSqlAddCheckValidation(TkrFieldsDescriptor& fields, const std::string& name,
                             const std::string& condition);

// Installs the hooks through which statements reach their database's resolver hub, session
// user and last identity value.
void krsqlDatabaseProxy_Initialize();
void krsqlDatabaseProxy_Finalize();

// Runs fill inside a transaction level of database (taking write access to proxies'
// tables): committed, or rolled back (that level only: an enclosing explicit transaction
// stays open) and raised again.
template <class F>
void krSqlFillInTransaction(TkrSqlDatabaseProxy& database, F&& fill,
                            std::span<TkrSqlTableProxy* const> proxies = {}) {
  database.StartTransactionFor(proxies, false, true);
  try {
    fill();
  } catch (...) {
    database.Rollback();
    throw;
  }
  database.Commit();
}

}  // namespace kr
