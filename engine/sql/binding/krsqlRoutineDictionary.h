// The stored-routine dictionary of a database: its stored procedures, functions, views and
// triggers live in four engine tables ("$SQL$PROCEDURES", "$SQL$FUNCTIONS", "$SQL$VIEWS",
// "$SQL$TRIGGERS"), each object as its statement-tree stream ("Code") beside its SQL text
// ("Source") and description. Every lookup is a one-key range on the unique "ixName" index,
// so names match without regard to case and lists come out in index order.
//
// Opening a database for writing creates the tables that are missing (and brings tables of
// older versions up to date); a database opened read-only gets none: a folder opened only to
// be read (a repair's source, a backup) is never changed by looking at it. In such a database
// nothing can be stored, lookups answer nothing, and the tables stay absent for the
// dictionary's life.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/routines/krsqlResolvers.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSqlPSMException, EkrBaseException);

class TkrSqlTableProxy;

// The kinds of stored objects, each with its own table.
enum class TkrSqlPSMKind : uint8_t { Procedure, View, Function, Trigger };
inline constexpr int kSqlPSMKindCount = 4;

// The table name of a kind ("$SQL$PROCEDURES", ...).
const char* krSqlPSMTableName(TkrSqlPSMKind kind);

class TkrSqlPSMDictionary : public IkrSqlRoutineStore {
 public:
  // Builds the resolvers and opens (writable database: creates, upgrades) the four tables.
  TkrSqlPSMDictionary(TkrSqlDatabaseProxy* proxy, TkrSqlPSMDictionaryMode mode);
  // Resolvers first, then the tables.
  ~TkrSqlPSMDictionary() override;
  TkrSqlPSMDictionary(const TkrSqlPSMDictionary&) = delete;
  TkrSqlPSMDictionary& operator=(const TkrSqlPSMDictionary&) = delete;

  TkrSqlPSMDictionaryMode Mode() const { return mode_; }
  TkrSqlDatabaseProxy* DatabaseProxy() const { return proxy_; }
  TkrDatabaseResolverHub* ResolverHub() const { return hub_.get(); }
  TkrStoredProcsResolver* StoredProcsResolver() const { return storedProcs_.get(); }
  // The table proxy of the kind; null when the table is absent.
  TkrSqlTableProxy* Table(TkrSqlPSMKind kind) const;

  // Re-entrant for the holding thread; every operation below needs it held (the ones that
  // answer nothing when disabled or absent answer that before they need it).
  void Lock();
  void Unlock();
  int32_t NestingCount() const { return nesting_; }
  // EkrSqlPSMException 12289 when disabled.
  void CheckEnabled() const;

  // ---- Per kind ----

  // An empty stream for the object's tree; refuses an empty name and a stored one.
  std::unique_ptr<rtl::TMemoryStream> AddBegin(TkrSqlPSMKind kind, const std::string& name);
  // Stores the object (the stream is taken over; target only for triggers).
  void AddEnd(TkrSqlPSMKind kind, const std::string& name, const std::string& target,
              std::u16string_view description, std::u16string_view source,
              std::unique_ptr<rtl::TMemoryStream> stream);
  void Drop(TkrSqlPSMKind kind, const std::string& name);
  // Leaves the table restricted to the name.
  bool Locate(TkrSqlPSMKind kind, const std::string& name);
  // A new list of the names in index order.
  std::unique_ptr<rtl::TStringList> Names(TkrSqlPSMKind kind);
  // The stored tree at position 0.
  std::unique_ptr<rtl::TMemoryStream> Load(TkrSqlPSMKind kind, const std::string& name);
  void Release(TkrSqlPSMKind kind, std::unique_ptr<rtl::TMemoryStream> stream);
  // False (values untouched) when disabled, absent or not found.
  bool Info(TkrSqlPSMKind kind, const std::string& name, std::string* target,
            std::u16string& description, std::u16string& source);
  // The triggers of a table; leaves "ixName" active.
  std::unique_ptr<rtl::TStringList> TriggerNamesForTable(const std::string& tableName);

  // ---- Dependency checks ----

  // Whether a stored object of the kind refers to the table (or routine or view). For
  // functions, name holds on entry the function to pass over; for procedures the one named
  // table is passed over. The referring object's name goes to name.
  bool ReferencingTable(TkrSqlPSMKind kind, const std::string& table, std::string& name);
  bool ReferencingColumn(TkrSqlPSMKind kind, const std::string& table, const std::string& column,
                         std::string& name);

  // ---- The routine store of the stored-procedure resolver ----

  TkrSqlNodePtr LoadRoutine(TkrSqlDatabaseProxy* database, const std::string& name) override;
  void StoreFunction(TkrSqlDatabaseProxy* database, const std::string& name,
                     const TkrSqlAbstractFunc& routine, std::u16string_view sourceText,
                     std::u16string_view description) override;
  void DropFunction(TkrSqlDatabaseProxy* database, const std::string& name) override;

 private:
  // Whether the database was opened for writing: only then are tables created or changed.
  bool Writable() const;
  void OpenOrCreate(TkrSqlPSMKind kind);
  // (Re)opens the kind's table, read-write when writable; a failed open leaves it absent.
  void OpenTable(TkrSqlPSMKind kind);
  bool NeedsUpgrade(TkrSqlTableProxy& table, TkrSqlPSMKind kind);
  void Upgrade(TkrSqlPSMKind kind);
  void EnsureIndex(TkrSqlTableProxy& table, const char* indexName, const char* column,
                   uint8_t duplicates);
  void RequireLock(int line) const;
  // The kind's missing-table error when absent.
  TkrSqlTableProxy& RequireTable(TkrSqlPSMKind kind) const;

  TkrPadlock padlock_;
  int32_t nesting_ = 0;
  TkrSqlDatabaseProxy* proxy_;
  TkrSqlPSMDictionaryMode mode_;
  rtl::Owned<TkrDatabaseResolverHub> hub_;
  rtl::Owned<TkrStoredProcsResolver> storedProcs_;
  // Procedures, views, functions, triggers (TkrSqlPSMKind order); null when absent.
  rtl::Owned<TkrSqlTableProxy> tables_[kSqlPSMKindCount];
};

// RAII over Lock/Unlock.
class TkrSqlPSMLockGuard {
 public:
  explicit TkrSqlPSMLockGuard(TkrSqlPSMDictionary& dictionary) : dictionary_(dictionary) {
    dictionary_.Lock();
  }
  ~TkrSqlPSMLockGuard() { dictionary_.Unlock(); }
  TkrSqlPSMLockGuard(const TkrSqlPSMLockGuard&) = delete;
  TkrSqlPSMLockGuard& operator=(const TkrSqlPSMLockGuard&) = delete;

 private:
  TkrSqlPSMDictionary& dictionary_;
};

}  // namespace kr
