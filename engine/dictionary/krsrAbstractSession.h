// The client's view of an engine session, of a database (a folder of tables opened through
// a session) and of a transaction context: the abstract classes every engine
// implementation derives from, with the concrete behaviour they carry themselves (the
// ownership lists, timeouts, the activity lock around every public operation, the
// session's description lines, the database's transaction forwarding) and the checks of
// table and alias names.
//
// Rules for implementations (the server engine and any other):
// - Every public operation answers a 32-bit engine error code (0 for success) and never
//   lets an exception out: run the body through Operation(), which arms the thread's
//   deadline from Timeout(), enters the session's activity lock, turns an exception into
//   its code through HandleException (code and text stay in the thread's last-error
//   pair) and leaves the lock. Out parameters are cleared first.
// - An operation with an extender action tells the object's extenders before its work (a
//   non-zero answer ends it with that code) and after its success; NotifyAround does both.
// - The bases answer 12289 ("Capability not supported.") for every operation an
//   implementation does not offer.
// - An object is made with rtl::Create and freed with Free or SafeFree. Whatever must
//   reach an implementation's overrides while the object goes (rolling back, freeing the
//   children) happens in BeforeDestruction, while the whole object is still alive.
// - A session is never freed from inside one of its own operations.
// - The deadline comes through gkrTimeoutStartHook (krsrBaseServerEngine.h), which the
//   layer owning the per-thread deadline installs at start-up.
//
// A typical operation of an implementation:
//
//   int32_t TkrServerDatabase::TableDelete(const std::string& tableName,
//                                          const std::string& password) {
//     return Operation([&] {
//       const int32_t rc = krCheckTableNamePath(tableName, true, false);
//       if (rc != 0) return rc;
//       return NotifyAround(eaTableDelete, {tableName}, [&] { return DoTableDelete(...); });
//     });
//   }
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/dictionary/krsrServerObjects.h"
#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

class TkrAbstractSession;
class TkrAbstractDatabase;
class TkrAbstractTransContext;
class TkrAbstractCursor;
class TkrAbstractStatement;
class TkrAbstractTaskInfo;
class TkrDataDictionary;
class TkrIndexDescriptor;
class TkrBaseTableMapperDescriptor;

// ---- Values passed by clients ----------------------------------------------------------

// Open mode of a database or a table: 0 read-only, 2 read and write.
using TkrOpenMode = uint8_t;
constexpr TkrOpenMode krOpenReadOnly = 0;
constexpr TkrOpenMode krOpenReadWrite = 2;
// Share mode: 0 exclusive, 1 shared.
using TkrShareMode = uint8_t;
constexpr TkrShareMode krShareExclusive = 0;
constexpr TkrShareMode krShareShared = 1;

// Kinds of GetRegisteredClassNames.
constexpr uint8_t krClassKindAutoIncEngines = 0;
constexpr uint8_t krClassKindBlobDescriptors = 1;
constexpr uint8_t krClassKindEncryptionEngines = 3;
constexpr uint8_t krClassKindDefaultValueDescriptors = 4;
constexpr uint8_t krClassKindValidationDescriptors = 5;
constexpr uint8_t krClassKindRecordEngines = 6;
constexpr uint8_t krClassKindActionDescriptors = 7;

// Stores 12289 and its text in the thread's last-error pair and answers 12289: the answer
// of the bases for an operation an implementation does not offer.
int32_t krNotSupported();

// One alias of AliasGetList.
struct TkrAliasDescriptor {
  std::string AliasName;
  std::string Path;
};
// The list AliasGetList fills (an object, so that extenders receive it as one).
class TkrAliasList : public TkrObject {
  RTL_CLASS(TkrAliasList, TkrObject)
 public:
  std::vector<TkrAliasDescriptor> Items;
};

// ---- Ownership lists -------------------------------------------------------------------

// A server object's place in one list of its owner; the object embeds it.
struct TkrServerObjectLink {
  TkrAbstractServerObject* Object = nullptr;
  TkrServerObjectLink* Prev = nullptr;  // newer
  TkrServerObjectLink* Next = nullptr;  // older
  bool Linked = false;
};

// An owner's list of server objects with its own padlock, newest at the head. Linking,
// unlinking and every walk take the padlock.
class TkrServerObjectList {
 public:
  TkrServerObjectList() = default;
  TkrServerObjectList(const TkrServerObjectList&) = delete;
  TkrServerObjectList& operator=(const TkrServerObjectList&) = delete;

  TkrPadlock& Padlock() const { return padlock_; }
  // At the head; a link already in a list is left as it is.
  void Link(TkrServerObjectLink& link, TkrAbstractServerObject* object);
  // Nothing for a link not in the list.
  void Unlink(TkrServerObjectLink& link);
  bool Contains(const TkrAbstractServerObject* object) const;
  int Count() const;
  // A copy of the list, oldest or newest first.
  std::vector<TkrAbstractServerObject*> Objects(bool oldestFirst) const;
  // Shutdown of every object not being destroyed, oldest first; an exception from one is
  // handed to owner's HandleException and the walk goes on.
  void ShutdownAll(TkrAbstractServerObject& owner);
  // Frees every object, newest or oldest first; an object that another thread is
  // destroying is left to unlink itself. The padlock is held to choose each object, not
  // while it is freed: the owner's walk is the only one freeing the objects then. An
  // exception from one is handed to owner's HandleException and the walk goes on.
  void FreeAll(TkrAbstractServerObject& owner, bool oldestFirst);

 private:
  mutable TkrPadlock padlock_;
  TkrServerObjectLink* newest_ = nullptr;
  TkrServerObjectLink* oldest_ = nullptr;
};

// ---- TkrAbstractTimeoutObject ----------------------------------------------------------

// A server object with an operation timeout, run under its session's activity lock.
class TkrAbstractTimeoutObject : public TkrExtendableServerObject {
  RTL_CLASS(TkrAbstractTimeoutObject, TkrExtendableServerObject)
 public:
  TkrAbstractTimeoutObject(TkrExtendableServerObject* parent, uint32_t timeout);
  // Takes the object out of the engine's live count when it was counted.
  void BeforeDestruction() override;

  // Milliseconds; the deadline each public operation arms.
  uint32_t Timeout() const { return timeout_.load(std::memory_order_relaxed); }
  // A database passes the timeout on to its own transaction context.
  virtual void SetTimeout(uint32_t milliseconds);
  // The owning session's lock (a session's own).
  TkrSimpleLock* ActivityLock() const { return activityLock_; }
  // The owning session; a session answers itself.
  TkrAbstractSession* Session() const;
  // Set once the engine's live count of the object's kind counts it.
  bool Counted() const { return counted_; }

  // The public option operations run under the activity lock.
  int32_t OptionRemove(const std::string& name) override;
  int32_t OptionSet(const std::string& name, const std::string& value) override;
  int32_t OptionGetLocal(const std::string& name, std::string& value) override;
  int32_t OptionGet(const std::string& name, std::string& value) override;
  int32_t OptionsGetLocal(rtl::TStringList& list) override;
  int32_t OptionsGet(rtl::TStringList& list) override;

  // The frame of a public operation: arms the thread's deadline from Timeout (an outer
  // operation's deadline stays), enters the activity lock, runs body and leaves the lock.
  // Answers body's code (0 for a body without result), the code of what it raised, or
  // the lock's refusal (8455 another thread is inside, 9990 the session is terminated).
  // Nothing of the object is touched after the lock is left: the session's cleanup may
  // have freed it.
  template <class F>
  int32_t Operation(F&& body) noexcept {
    try {
      StartTimeout();
    } catch (...) {
      return HandleCurrentException();
    }
    return Locked(body);
  }
  // The same without arming the deadline.
  template <class F>
  int32_t Locked(F&& body) noexcept {
    TkrSimpleLock* lock = activityLock_;
    if (lock) {
      try {
        lock->Lock();
      } catch (...) {
        return HandleCurrentException();
      }
    }
    const int32_t rc = Guard(body);
    if (lock) LeaveLock(*lock);
    return rc;
  }

  // Tells the extenders of action before work (a non-zero answer is the result, work
  // does not run), runs work and, when it answered 0, tells them after. Exceptions from
  // work propagate (the caller's frame converts them).
  template <class F>
  int32_t NotifyAround(TkrExtenderAction action, TkrExtenderArgs args, F&& work) {
    int32_t rc = NotifyExtenders(action, true, args);
    if (rc != 0) return rc;
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      rc = 0;
    } else {
      rc = static_cast<int32_t>(work());
    }
    if (rc == 0) NotifyExtenders(action, false, args);
    return rc;
  }

 protected:
  // Arms the thread's deadline from Timeout through gkrTimeoutStartHook.
  void StartTimeout() const;
  void SetActivityLock(TkrSimpleLock* lock) { activityLock_ = lock; }
  // Counts the object in the engine's live count of kind (after its construction).
  void CountLive(TkrLiveCount kind);

 private:
  static void LeaveLock(TkrSimpleLock& lock) noexcept;

  std::atomic<uint32_t> timeout_;
  TkrSimpleLock* activityLock_ = nullptr;
  TkrBaseServerEngine* countedEngine_ = nullptr;
  TkrLiveCount countKind_ = TkrLiveCount::Sessions;
  bool counted_ = false;
};

// ---- TkrAbstractSession ----------------------------------------------------------------

// One client's session with an engine: owns its databases, transaction contexts and tasks
// and its activity lock, and lives in the engine's session list.
class TkrAbstractSession : public TkrAbstractTimeoutObject {
  RTL_CLASS(TkrAbstractSession, TkrAbstractTimeoutObject)
 public:
  // Creates the activity lock (cleanup: CloseAll) and records the local time.
  TkrAbstractSession(TkrBaseServerEngine* engine, uint32_t timeout, std::string userName,
                     std::string password, std::string clientName);
  // UnlinkFromEngine, then the activity lock goes.
  ~TkrAbstractSession() override;
  // Links into the engine's session list, then the inherited construction; counted.
  void AfterConstruction() override;

  bool IsSession() const override { return true; }
  TkrBaseServerEngine* GetServerEngine() const override { return engine_; }
  // Terminate(True, True), then the extenders are told ObjectClosing.
  void Shutdown() override;

  TkrBaseServerEngine* Engine() const { return engine_; }
  // Set by CloseAll once everything of the session was freed.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  rtl::TDateTime ConnectedSince() const { return connectedSince_; }
  const std::string& UserName() const { return userName_; }
  const std::string& Password() const { return password_; }
  const std::string& ClientName() const { return clientName_; }
  // Set by an implementation that checked the user name and password.
  bool Authenticated() const { return authenticated_; }
  void SetAuthenticated(bool value) { authenticated_ = value; }

  TkrServerObjectList& Databases() { return databases_; }
  TkrServerObjectList& TransContexts() { return transContexts_; }
  TkrServerObjectList& Tasks() { return tasks_; }

  // ---- Virtual operations, in slot order ----

  // The client's engine version × 10000; the base: krEngineVersion.
  virtual int32_t GetClientVersion();
  // The serving side's engine version; the base: krEngineVersion.
  virtual int32_t GetServerVersion();
  // Out of the engine's session list (under the engine's session padlock).
  virtual void UnlinkFromEngine();
  // Terminate of the activity lock: refuses new calls, cancels the running one and, with
  // close, runs CloseAll once the lock is free; with close and wait, waits for it.
  virtual void Terminate(bool close, bool wait);
  // The activity lock's cleanup: shuts down every task, database and transaction context
  // (oldest first), frees them (newest first), sets Closed and signals the lock's done
  // event.
  virtual void CloseAll(rtl::TObject* sender);
  // 0 and the session for the handle of a live session, else 9990 and null.
  static int32_t ValidateSessionHandle(uint32_t handle, TkrAbstractSession*& session) noexcept;

  // Operations 7 to 11 work on the engine's alias list; 12289 when the engine has no
  // alias handler. Extender actions 4 to 8.
  virtual int32_t AliasAdd(const std::string& alias, const std::string& path);
  virtual int32_t AliasDelete(const std::string& alias);
  virtual int32_t AliasModify(const std::string& alias, const std::string& newAlias,
                              const std::string& newPath);
  // Clears list, then one entry per alias whose name is a valid alias name (krCheckAliasName).
  virtual int32_t AliasGetList(TkrAliasList& list);
  virtual int32_t AliasGetPath(const std::string& alias, std::string& path);
  // The session's passwords tried when a table is opened without one: 10009 for a
  // duplicate; 8712 when absent.
  virtual int32_t PasswordAdd(const std::string& password);
  virtual int32_t PasswordRemove(const std::string& password);
  virtual int32_t PasswordRemoveAll();
  // Closes every folder of the engine without open databases or busy tables (action 9);
  // every table no cursor uses (action 10).
  virtual int32_t CloseInactiveFolders();
  virtual int32_t CloseInactiveTables();
  // kind "Name": aliasOrPath is an alias (krCheckAliasName(…, True): 10067, 10014 when
  // empty); "Path": a folder (10018 when it does not exist); another kind 12289. A null
  // transContext makes the database create its own.
  virtual int32_t DatabaseOpen(TkrAbstractDatabase*& database, const std::string& kind,
                               const std::string& aliasOrPath,
                               TkrAbstractTransContext* transContext, TkrOpenMode openMode,
                               TkrShareMode shareMode, uint32_t timeout);
  virtual int32_t TransContextCreate(TkrAbstractTransContext*& transContext, uint32_t timeout);
  // Clears list and adds the class names registered for a kind (krClassKind...); 8712
  // for another kind. Action 11.
  virtual int32_t GetRegisteredClassNames(uint8_t kind, rtl::TStringList& list);
  // Appends the session's description lines (handle and connection time, user, client).
  virtual void GetInfo(rtl::TStringList& lines);

 private:
  static void CloseAllEvent(void* self, rtl::TObject* sender);

  TkrBaseServerEngine* engine_;
  TkrEngineSessionLink engineLink_;
  std::unique_ptr<TkrSimpleLock> lock_;
  std::atomic<bool> closed_{false};
  rtl::TDateTime connectedSince_;
  std::string userName_;
  std::string password_;
  std::string clientName_;
  bool authenticated_ = false;
  TkrServerObjectList databases_;
  TkrServerObjectList transContexts_;
  TkrServerObjectList tasks_;
};

// ---- TkrBaseTransContext ---------------------------------------------------------------

// The six transaction operations, shared by transaction contexts and databases.
class TkrBaseTransContext : public TkrAbstractTimeoutObject {
  RTL_CLASS(TkrBaseTransContext, TkrAbstractTimeoutObject)
 public:
  using TkrAbstractTimeoutObject::TkrAbstractTimeoutObject;

  // Starts a transaction, or a nested level when one runs. Action 12 (fail-safe, snapshot).
  virtual int32_t TransactionStart(bool failSafe, bool snapshot);
  // The same, first locking the tables of the cursors. Action 12.
  virtual int32_t TransactionStartWith(bool failSafe, bool snapshot,
                                       std::span<TkrAbstractCursor* const> cursors);
  // Commits the current level; 10257 without a transaction. Action 13.
  virtual int32_t TransactionCommit();
  // Rolls the current level back; 10257 without a transaction. Action 14.
  virtual int32_t TransactionRollback();
  // Makes the current level's commit fail with 15443; 10257 without a transaction.
  virtual int32_t TransactionMarkCorrupted();
  // The nesting level; 10257 without a transaction.
  virtual int32_t TransactionGetLevel(int32_t& level);
};

// ---- TkrAbstractTransContext -----------------------------------------------------------

// A transaction context of a session, shared by the databases that use it.
class TkrAbstractTransContext : public TkrBaseTransContext {
  RTL_CLASS(TkrAbstractTransContext, TkrBaseTransContext)
 public:
  TkrAbstractTransContext(TkrAbstractSession* session, uint32_t timeout);
  ~TkrAbstractTransContext() override;
  // Links into the session's context list, then the inherited construction; counted.
  void AfterConstruction() override;
  // Rolls back, leaves the session's list and gives every database still using the
  // context a new own one.
  void BeforeDestruction() override;
  // The extenders are told ObjectClosing, then Terminate.
  void Shutdown() override;

  // Set by Terminate.
  bool Closing() const { return closing_.load(std::memory_order_acquire); }
  // The databases using the context.
  TkrServerObjectList& Databases() { return databases_; }

  // ---- Virtual operations, in slot order ----

  // Rolls back every open level; nothing in the base.
  virtual void RollbackAll() {}
  // Closing, then RollbackAll.
  virtual void Terminate();

 private:
  friend class TkrAbstractDatabase;
  void MoveDatabasesAway();

  std::atomic<bool> closing_{false};
  TkrServerObjectLink sessionLink_;
  TkrServerObjectList databases_;
};

// ---- TkrAbstractDatabase ---------------------------------------------------------------

// A folder of tables opened through a session. Its transaction operations go to the
// transaction context in use (a shared one given at opening, else its own).
class TkrAbstractDatabase : public TkrBaseTransContext {
  RTL_CLASS(TkrAbstractDatabase, TkrBaseTransContext)
 public:
  // transContext null: the database makes its own through session.TransContextCreate.
  TkrAbstractDatabase(TkrAbstractSession* session, TkrAbstractTransContext* transContext,
                      uint32_t timeout);
  ~TkrAbstractDatabase() override;
  // Links into the session's list, makes its own context when none was given and links
  // into the context's list, then the inherited construction; counted. A failing
  // TransContextCreate raises its code.
  void AfterConstruction() override;
  // Then leaves the context and the session and frees every statement, then every cursor
  // (oldest first), then its own transaction context.
  void BeforeDestruction() override;
  // The extenders are told ObjectClosing; then Shutdown of its own transaction context, of
  // each cursor and of each statement.
  void Shutdown() override;

  // The options of a database come from its transaction context (the session while it
  // has none).
  TkrExtendableServerObject* GetParent() const override;
  void SetTimeout(uint32_t milliseconds) override;

  // The context in use; null only when making a new own one failed after the shared one
  // went (its transaction operations then answer 9990).
  TkrAbstractTransContext* TransContext() const { return transContext_; }
  // The own context; null when one was given at opening.
  TkrAbstractTransContext* OwnTransContext() const { return ownTransContext_; }
  TkrServerObjectList& Cursors() { return cursors_; }
  TkrServerObjectList& Statements() { return statements_; }

  // Forwarded unchanged to the transaction context in use.
  int32_t TransactionStart(bool failSafe, bool snapshot) override;
  int32_t TransactionStartWith(bool failSafe, bool snapshot,
                               std::span<TkrAbstractCursor* const> cursors) override;
  int32_t TransactionCommit() override;
  int32_t TransactionRollback() override;
  int32_t TransactionMarkCorrupted() override;
  int32_t TransactionGetLevel(int32_t& level) override;

  // ---- Virtual operations, in slot order ----

  // krCheckTableName(tableName, False, allowReserved); storageKind 0 lets the engine
  // choose. Action 15 (the extender may change the storage kind).
  virtual int32_t TableCreate(bool overwrite, const std::string& tableName,
                              const std::string& password, TkrDataDictionary* dictionary,
                              uint8_t storageKind, bool allowReserved);
  // Asynchronous; action 16 before.
  virtual int32_t TablePack(const std::string& tableName, const std::string& password,
                            TkrAbstractTaskInfo*& taskInfo);
  // Into another database of the same session: 9986 not a database of the engine, 10760
  // of another session, 15489 the same folder. Asynchronous; action 17 before.
  virtual int32_t TableCopy(const std::string& tableName, const std::string& password,
                            TkrAbstractDatabase* targetDatabase, TkrAbstractTaskInfo*& taskInfo);
  // One index by name or number; a non-empty name must be an identifier (10022).
  // Asynchronous; action 18 before.
  virtual int32_t TableRebuildIndex(const std::string& tableName, const std::string& password,
                                    const std::string& indexName, int32_t indexNumber,
                                    TkrAbstractTaskInfo*& taskInfo);
  // Asynchronous; the table mapper moves the records. Action 19 before.
  virtual int32_t TableRestructure(const std::string& tableName, const std::string& password,
                                   TkrDataDictionary* newDictionary,
                                   TkrBaseTableMapperDescriptor* tableMapper,
                                   TkrAbstractTaskInfo*& taskInfo);
  // On an exclusively opened table; makeDefault also makes it the default index (undone
  // when the addition fails). Action 20.
  virtual int32_t TableAddIndex(const std::string& tableName, const std::string& password,
                                TkrIndexDescriptor* indexDescriptor, bool makeDefault);
  // By name or number (a non-empty name must be an identifier: 10022). Action 21.
  virtual int32_t TableDropIndex(const std::string& tableName, const std::string& password,
                                 const std::string& indexName, int32_t indexNumber);
  // Action 22.
  virtual int32_t TableRename(const std::string& tableName, const std::string& newTableName,
                              const std::string& password);
  // Asynchronous; action 23 before.
  virtual int32_t TableRecover(const std::string& tableName, const std::string& password,
                               TkrAbstractTaskInfo*& taskInfo);
  // Action 24.
  virtual int32_t TableDelete(const std::string& tableName, const std::string& password);
  // Recreates the table with its own dictionary; 10031 while it is open. Action 25.
  virtual int32_t TableEmpty(const std::string& tableName, const std::string& password);
  // Re-keys the table's files.
  virtual int32_t TableChangePassword(const std::string& tableName, const std::string& password,
                                      const std::string& newPassword);
  // exists False and 0 for an empty name; else krCheckTableNamePath(tableName, True,
  // allowReserved). Action 26.
  virtual int32_t TableExists(const std::string& tableName, const std::string& password,
                              bool& exists, bool allowReserved);
  // Fills the caller's dictionary. Action 27.
  virtual int32_t TableGetDictionary(const std::string& tableName, const std::string& password,
                                     TkrDataDictionary* dictionary);
  // The table names of the folder. Action 28.
  virtual int32_t GetTableNames(rtl::TStringList& list);
  // The table's last auto-increment value.
  virtual int32_t TableGetAutoIncValue(const std::string& tableName, const std::string& password,
                                       uint32_t& value);
  // Open tables changed since the previous call. Action 29.
  virtual int32_t GetChangedTables(rtl::TStringList& list);
  // A table cursor; krCheckTableNamePath(tableName, True, allowReserved).
  virtual int32_t TableOpen(TkrAbstractCursor*& cursor, const std::string& tableName,
                            const std::string& password, TkrOpenMode openMode,
                            TkrShareMode shareMode, uint32_t timeout, bool allowReserved);
  virtual int32_t StatementAlloc(TkrAbstractStatement*& statement, uint32_t timeout);
  // Prepares, sets the parameters, executes and reads the output parameters at once;
  // failureStage: 1 preparation, 2 setting parameters, 3 execution, 4 getting parameters,
  // 0 and 5 other. The SQL engine gives the streams their contents.
  virtual int32_t SqlExecDirect(uint32_t timeout, uint8_t mode, const std::u16string& sqlText,
                                rtl::TStream* errorStream, TkrSqlParamList& params,
                                rtl::TStream* setParamsStream, TkrAbstractCursor*& cursor,
                                uint8_t cursorMode, rtl::TStream* resultStream,
                                rtl::TStream* outParamsStream, uint8_t& failureStage);
  // Free space of the folder's disk in kilobytes.
  virtual int32_t GetFreeSpace(int64_t& kBytes);
  virtual int32_t GetPath(std::string& path);

 private:
  friend class TkrAbstractTransContext;
  // Moves the database from its context to target (null: none), making target its own.
  void SwitchTransContext(TkrAbstractTransContext* target);

  TkrServerObjectLink sessionLink_;
  TkrAbstractTransContext* transContext_ = nullptr;
  TkrAbstractTransContext* ownTransContext_ = nullptr;  // owned
  TkrServerObjectLink contextLink_;
  TkrServerObjectList cursors_;
  TkrServerObjectList statements_;
};

// ---- Name checks -----------------------------------------------------------------------
// Each answers an engine code and leaves code and message in the thread's last-error pair.

// ":" anywhere: 10039 "… Child name separators ":" are not allowed."; a name of at least
// three characters in angle brackets is checked without them; else an identifier (10039;
// "$" first only with allowReserved). A failing empty name gives 10024 with emptyIsMissing.
int32_t krCheckTableName(std::string_view name, bool emptyIsMissing, bool allowReserved);
// The part before the first ":" as krCheckTableName(part, False, allowReserved); every
// further part "." or ".." or an identifier (10039, "$" allowed); the first error wins;
// then the 10024 rule.
int32_t krCheckTableNamePath(std::string_view name, bool emptyIsMissing, bool allowReserved);
// An identifier (10067, "$" allowed); an empty name with emptyIsMissing gives 10014.
int32_t krCheckAliasName(std::string_view name, bool emptyIsMissing);
// A name longer than two characters in angle brackets, or of more than three characters
// beginning with exactly three "#".
bool krIsInternalTableName(std::string_view name);
// More than two characters, beginning with exactly two "#".
bool krIsDoubleHashName(std::string_view name);
// At least two characters, beginning with exactly one "#".
bool krIsSingleHashName(std::string_view name);

}  // namespace kr
