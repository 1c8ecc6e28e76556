// Function resolvers and hubs. A resolver answers, for a routine name, the routine node of
// that name; a hub asks its members in order; a function storage also adds and drops
// routines. One server-wide hub per process holds the built-in functions; every database
// has a hub whose members are the server-wide hub and the database's stored routines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/routines/krsqlRoutineBase.h"
#include "platform/rtl/Classes.h"

namespace kr {

class TkrBaseResolverHub;
class TkrBaseSqlFunctionResolver;
class TkrSqlDatabaseProxy;

// The lock of a resolver's lists: readers share it and never wait for each other, and a
// writer that waits goes before readers that come after it, so that name lookups that run
// without pause in every session cannot keep an add, drop or membership change out for
// ever. Not recursive: a thread that holds it shared must not take it again.
class TkrSqlResolverLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable readersGo_;
  std::condition_variable writerGoes_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writing_ = false;
};

// One entry of a multi-function resolver: a named routine node (owned) with its texts and
// its enabled flag.
class TkrBaseSqlFunction : public TkrObject {
  RTL_CLASS(TkrBaseSqlFunction, TkrObject)
 public:
  // The routine gets the entry's name and description.
  TkrBaseSqlFunction(TkrBaseSqlFunctionResolver* owner, rtl::Owned<TkrSqlAbstractFunc> routine,
                     std::u16string description, std::u16string extraText1,
                     std::u16string extraText2, std::u16string extraText3, std::u16string name);

  const std::u16string& GetName() const { return name_; }
  const std::u16string& GetDescription() const { return description_; }
  const std::u16string& GetExtraText1() const { return extraText1_; }
  const std::u16string& GetExtraText2() const { return extraText2_; }
  const std::u16string& GetExtraText3() const { return extraText3_; }
  const std::u16string& GetExtraText4() const { return extraText4_; }
  TkrSqlAbstractFunc* Routine() const { return routine_.get(); }
  TkrBaseSqlFunctionResolver* Owner() const { return owner_; }
  // Read and written under the owning resolver's entry lock.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v) { enabled_ = v; }

 private:
  std::u16string description_;
  std::u16string name_;
  rtl::Owned<TkrSqlAbstractFunc> routine_;
  std::u16string extraText1_, extraText3_, extraText2_, extraText4_;
  TkrBaseSqlFunctionResolver* owner_;
  bool enabled_ = false;
};

using TkrSqlRoutineCallback = void (*)(void* userData, TkrBaseSqlFunction* entry);
using TkrSqlResolverCallback = void (*)(void* userData, TkrBaseSqlFunctionResolver* resolver);

// Where stored routines live: the routine dictionary of a database. The stored-routine
// resolver reads, writes and deletes through it.
class IkrSqlRoutineStore {
 public:
  virtual ~IkrSqlRoutineStore() = default;
  // A new node of the stored procedure (first) or function of that name, or null.
  virtual TkrSqlNodePtr LoadRoutine(TkrSqlDatabaseProxy* database, const std::string& name) = 0;
  virtual void StoreFunction(TkrSqlDatabaseProxy* database, const std::string& name,
                             const TkrSqlAbstractFunc& routine, std::u16string_view sourceText,
                             std::u16string_view description) = 0;
  virtual void DropFunction(TkrSqlDatabaseProxy* database, const std::string& name) = 0;
};

class TkrBaseSqlFunctionResolver : public TkrObject {
  RTL_CLASS(TkrBaseSqlFunctionResolver, TkrObject)
 public:
  TkrBaseSqlFunctionResolver(std::string identifier, std::string description,
                             std::string displayName);
  // Leaves every hub, last joined first, before anything of the resolver goes.
  void BeforeDestruction() override;

  const std::string& Identifier() const { return identifier_; }
  const std::string& Description() const { return description_; }
  const std::string& DisplayName() const { return displayName_; }
  static constexpr std::string_view DisplayCategory() { return "Sql Engine"; }
  TkrSqlDatabaseProxy* DatabaseProxy() const { return database_; }
  void SetDatabaseLink(TkrSqlDatabaseProxy* proxy) { database_ = proxy; }
  bool ServerWide() const { return serverWide_; }
  rtl::TObject* Engine() const { return engine_.load(std::memory_order_acquire); }
  void SetRoutineStore(IkrSqlRoutineStore* store) { store_ = store; }

  // ---- New virtual operations, in slot order ----

  // Joins (true) or leaves (false) the server-wide hub when the value changes.
  virtual void SetServerWide(bool value);
  virtual void SetEngine(rtl::TObject* engine) { engine_.store(engine, std::memory_order_release); }
  // The routine node of that name, or null, and the resolver that answered. A node that
  // another call site may share is given back with krSqlReleaseRoutine.
  virtual TkrSqlNode* FindRoutine(const std::string& name, TkrBaseSqlFunctionResolver*& resolver);
  virtual void ReservedHook1(void*) {}
  virtual void ReservedHook2(void*) {}
  virtual void SetDatabase(TkrSqlDatabaseProxy*) {}
  virtual void ForEachRoutine(TkrSqlRoutineCallback, void*) {}

  // A stored routine of the database: procedures hide functions of the same name. Missing:
  // null when allowed, else "A stored procedure with the name %s does not exist".
  TkrSqlNodePtr LoadRoutine(TkrSqlDatabaseProxy* database, const std::string& name,
                            bool allowMissing);

  // ---- Hub membership (the hubs call these under their member lock) ----
  void RememberHub(TkrBaseResolverHub* hub);
  void ForgetHub(TkrBaseResolverHub* hub);
  void LeaveAllHubs();

 protected:
  IkrSqlRoutineStore* store_ = nullptr;

 private:
  // The server-wide hub is a member of every database's hub: the hubs that sessions make at
  // once read and set it together.
  std::atomic<rtl::TObject*> engine_{nullptr};
  std::string identifier_;
  std::string description_;
  std::string displayName_;
  std::mutex hubsLock_;                    // guards hubs_
  std::vector<TkrBaseResolverHub*> hubs_;  // the hubs this resolver is a member of
  TkrSqlDatabaseProxy* database_ = nullptr;
  bool serverWide_ = false;
};

// A resolver that asks its members in order.
class TkrBaseResolverHub : public TkrBaseSqlFunctionResolver {
  RTL_CLASS(TkrBaseResolverHub, TkrBaseSqlFunctionResolver)
 public:
  explicit TkrBaseResolverHub(std::string identifier = "TkrBaseResolverHub",
                              std::string displayName = "");
  // Removes the members, always the first, until none is left.
  void BeforeDestruction() override;

  // A member already present is not added again; a member without an engine gets the hub's.
  void AddMember(TkrBaseSqlFunctionResolver* member);
  // The member must be present (assertion failure otherwise).
  void RemoveMember(TkrBaseSqlFunctionResolver* member);
  int MemberCount() const;
  bool Initialised() const { return initialised_.load(std::memory_order_acquire); }

  TkrSqlNode* FindRoutine(const std::string& name, TkrBaseSqlFunctionResolver*& resolver) override;
  void ReservedHook1(void* argument) override;
  void ReservedHook2(void* argument) override;
  void SetDatabase(TkrSqlDatabaseProxy* proxy) override;
  void ForEachRoutine(TkrSqlRoutineCallback callback, void* userData) override;

  // ---- New virtual operations ----
  virtual void MarkInitialised() { initialised_.store(true, std::memory_order_release); }
  // Each member in order; a member that is itself a hub is then walked the same way.
  virtual void ForEachResolver(TkrSqlResolverCallback callback, void* userData);

 private:
  // Walks hold it shared for their whole duration, so sessions resolve names at once;
  // membership changes hold it exclusively. Taken before a member's hub-list lock.
  mutable TkrSqlResolverLock membersLock_;
  std::vector<TkrBaseSqlFunctionResolver*> members_;  // guarded by membersLock_
  std::atomic<bool> initialised_{false};              // set by the first SetDatabase of any session
};

// A resolver that also adds and drops routines.
class TkrBaseFunctionStorage : public TkrBaseSqlFunctionResolver {
  RTL_CLASS(TkrBaseFunctionStorage, TkrBaseSqlFunctionResolver)
 public:
  using TkrBaseSqlFunctionResolver::TkrBaseSqlFunctionResolver;
  virtual TkrBaseSqlFunction* AddRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name,
                                         std::u16string_view description,
                                         std::u16string_view sourceText,
                                         std::u16string_view extraText1,
                                         std::u16string_view extraText2,
                                         std::u16string_view extraText3, int32_t reserved,
                                         rtl::Owned<TkrSqlAbstractFunc> routine, bool store) = 0;
  virtual void DropRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name) = 0;
};

// Named routines held in memory, in name order (the locale's case-insensitive rules).
class TkrMultiFunctionResolver : public TkrBaseFunctionStorage {
  RTL_CLASS(TkrMultiFunctionResolver, TkrBaseFunctionStorage)
 public:
  using TkrBaseFunctionStorage::TkrBaseFunctionStorage;

  TkrSqlNode* FindRoutine(const std::string& name, TkrBaseSqlFunctionResolver*& resolver) override;
  void ForEachRoutine(TkrSqlRoutineCallback callback, void* userData) override;
  // A name already present changes nothing and answers null (the routine is freed).
  TkrBaseSqlFunction* AddRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name,
                                 std::u16string_view description, std::u16string_view sourceText,
                                 std::u16string_view extraText1, std::u16string_view extraText2,
                                 std::u16string_view extraText3, int32_t reserved,
                                 rtl::Owned<TkrSqlAbstractFunc> routine, bool store) override;
  // An unknown name raises "Function %s does not exist".
  void DropRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name) override;

  virtual void EnableAll();
  virtual void DisableAll();
  // One line per entry in name order: the name, then "=1" when enabled, "=0" otherwise.
  virtual void SaveEnabled(rtl::TStringList& strings);
  // Enabled exactly when the value of the entry's name is "1".
  virtual void LoadEnabled(const rtl::TStringList& strings);
  int EntryCount() const;

 protected:
  // The new entry, enabled or not; null when the name is present.
  TkrBaseSqlFunction* AddEntry(std::u16string_view name, std::u16string_view description,
                               std::u16string_view extraText1, std::u16string_view extraText2,
                               std::u16string_view extraText3,
                               rtl::Owned<TkrSqlAbstractFunc> routine, bool enabled);

 private:
  struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  // Sessions resolve names while start-up, unit end and administration add, drop and
  // enable entries: readers share the lock, changes hold it exclusively.
  mutable TkrSqlResolverLock entriesLock_;
  std::map<std::string, rtl::Owned<TkrBaseSqlFunction>, NameLess> entries_;
};

// The built-in functions.
class TkrInternalSqlFunctionResolver : public TkrMultiFunctionResolver {
  RTL_CLASS(TkrInternalSqlFunctionResolver, TkrMultiFunctionResolver)
 public:
  TkrInternalSqlFunctionResolver();
  // As the base, with the new entry enabled.
  TkrBaseSqlFunction* AddRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name,
                                 std::u16string_view description, std::u16string_view sourceText,
                                 std::u16string_view extraText1, std::u16string_view extraText2,
                                 std::u16string_view extraText3, int32_t reserved,
                                 rtl::Owned<TkrSqlAbstractFunc> routine, bool store) override;
  // Adds with every text empty.
  void AddFunction(std::string_view name, rtl::Owned<TkrSqlAbstractFunc> routine);
  void RemoveFunction(std::string_view name);
};

// The stored procedures and functions of one database, read anew on every lookup.
class TkrStoredProcsResolver : public TkrBaseFunctionStorage {
  RTL_CLASS(TkrStoredProcsResolver, TkrBaseFunctionStorage)
 public:
  TkrStoredProcsResolver();

  TkrSqlNode* FindRoutine(const std::string& name, TkrBaseSqlFunctionResolver*& resolver) override;
  // With Store, writes the routine to the database; answers null.
  TkrBaseSqlFunction* AddRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name,
                                 std::u16string_view description, std::u16string_view sourceText,
                                 std::u16string_view extraText1, std::u16string_view extraText2,
                                 std::u16string_view extraText3, int32_t reserved,
                                 rtl::Owned<TkrSqlAbstractFunc> routine, bool store) override;
  void DropRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name) override;
  virtual void StoreRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name,
                            const TkrSqlAbstractFunc& routine, std::u16string_view sourceText,
                            std::u16string_view description);
};

// One per database: the server-wide hub is its first member for its whole life.
class TkrDatabaseResolverHub : public TkrBaseResolverHub {
  RTL_CLASS(TkrDatabaseResolverHub, TkrBaseResolverHub)
 public:
  TkrDatabaseResolverHub();
  void AfterConstruction() override;
};

// The process's hub with the built-in functions.
class TkrServerWideResolverHub : public TkrBaseResolverHub {
  RTL_CLASS(TkrServerWideResolverHub, TkrBaseResolverHub)
 public:
  TkrServerWideResolverHub();
  void AfterConstruction() override;
  void BeforeDestruction() override;
  TkrInternalSqlFunctionResolver& Builtins() const { return *builtins_; }

 private:
  rtl::Owned<TkrInternalSqlFunctionResolver> builtins_;
};

// The single server-wide hub, between the unit's start and end (null outside).
TkrServerWideResolverHub* krSqlServerWideResolverHub();

// The hub of a database, from its routine dictionary; installed by the dictionary's unit.
// Without one, or when it answers null, names resolve server-wide.
using TkrSqlDatabaseHubFn = TkrBaseResolverHub* (*)(TkrSqlDatabaseProxy* database);
extern TkrSqlDatabaseHubFn gkrSqlDatabaseResolverHub;

// The routine a reference names: through the hub of its statement's database, or the
// server-wide hub when the statement has none.
TkrSqlNode* krSqlFindRoutineFor(TkrSqlNode* reference, const std::string& name);

void krsqlResolvers_Initialize();
void krsqlResolvers_Finalize();

}  // namespace kr
