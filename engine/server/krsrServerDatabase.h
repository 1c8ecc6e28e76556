// The embedded engine's databases and transaction contexts.
//
// A transaction context owns the session's current transaction and starts, nests,
// commits and rolls it back; databases forward their transaction operations to the
// context they use. A database is one opening of a folder by a session: it checks names,
// enters the session's activity lock, tells its extenders, and carries out the table
// operations on its folder, on its own private in-memory tables ("##" names) or through a
// table cursor.
//
// The frame of every public operation: the name checks first (their failures answer at
// once), then the thread's deadline is armed from the object's timeout (an enclosing
// operation's deadline stays), then the session's activity lock is entered (its refusals,
// 8455 another thread is inside and 9990 the session is terminated, are raised as
// EkrBaseException), the work runs with its exceptions turned into codes, and the lock is
// left. Nothing of the object is touched after the lock is left. The Do operations are the
// bodies: they run with the activity lock held and are called directly by other server
// code.
//
// Locks, outermost first: the session's activity lock; the folder's table padlock; the
// database's private table list (the mapper's padlock); a table's cursor padlock. The
// private table list is always entered with the folder's table padlock held. A context's
// padlock guards only its current-transaction reference.
#pragma once

#include <atomic>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/server/krsrServerFolder.h"
#include "engine/server/krsrServerTransaction.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Classes.h"
#include "platform/vendor/krllObjects.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

class TkrServerEngine;
class TkrServerSession;
class TkrServerBaseTable;
class TkrServerRootTable;
class TkrServerTableCursor;
class TkrServerDatabase;
class TkrServerTaskInfo;
class TkrBlobLinkHandler;

// The code; when it is not 0 and the thread's last error holds another code, the code and
// its text become the last error.
int32_t krEnsureErrorText(int32_t code);

// The frame of a public operation of a server database, transaction context or cursor:
// arms the thread's deadline from timeout (an enclosing operation's stays), enters the
// session's activity lock (its refusals are raised), runs work with its exceptions turned
// into codes by the object, and leaves the lock. object is not touched once the lock is
// left: the session's cleanup may have freed it. A code answered without a text of its
// own leaves the code's text as the thread's last error.
template <class F>
int32_t krServerOperation(TkrAbstractTimeoutObject& object, uint32_t timeout, F&& work) {
  krTimeoutStart(timeout, false);
  TkrSimpleLock* lock = object.ActivityLock();
  int32_t rc;
  if (lock) {
    TkrSimpleLockGuard inside(*lock);
    rc = object.Guard(work);
  } else {
    rc = object.Guard(work);
  }
  return rc == 0 ? 0 : krEnsureErrorText(rc);
}

// ---- Private tables --------------------------------------------------------------------

// A database's in-memory tables of storage kind 2, shared with the work databases of its
// tasks: name (compared without regard to case) -> TkrServerRootTable.
class IkrTableMapper {
 public:
  virtual ~IkrTableMapper() = default;
  // Enters the padlock and answers the list.
  virtual rtl::TStringList& LockList() = 0;
  virtual void UnlockList() = 0;
  // Under the padlock: whether the name is listed.
  virtual bool Contains(std::string_view name) = 0;
  // The list, without locking.
  virtual rtl::TStringList& List() = 0;
};

// Counted; when the last reference goes, every listed table is freed, the last first.
class TkrTableMapper : public TkrInterfacedObject, public IkrTableMapper {
  RTL_CLASS(TkrTableMapper, TkrInterfacedObject)
 public:
  TkrTableMapper();
  void BeforeDestruction() override;

  rtl::TStringList& LockList() override;
  void UnlockList() override;
  bool Contains(std::string_view name) override;
  rtl::TStringList& List() override { return list_; }
  bool LockedByCurrentThread() const { return padlock_.LockedByCurrentThread(); }

 private:
  TkrPadlock padlock_;
  // Guarded by padlock_.
  rtl::TStringList list_;
};

// ---- TkrServerTransContext ---------------------------------------------------------------

class TkrServerTransContext : public TkrAbstractTransContext, public IkrTransactionOwner {
  RTL_CLASS(TkrServerTransContext, TkrAbstractTransContext)
 public:
  TkrServerTransContext(TkrAbstractSession* session, uint32_t timeout);
  // The abstract destruction (it rolls back and moves the databases away); a transaction
  // the rollback could not end is freed.
  void BeforeDestruction() override;
  ~TkrServerTransContext() override;

  TkrServerSession* ServerSession() const;

  // ---- Public operations (deadline from the context's timeout, activity lock) ----

  int32_t TransactionStart(bool failSafe, bool snapshot) override;
  int32_t TransactionStartWith(bool failSafe, bool snapshot,
                               std::span<TkrAbstractCursor* const> cursors) override;
  int32_t TransactionCommit() override;
  int32_t TransactionRollback() override;
  // 10257 without a transaction.
  int32_t TransactionMarkCorrupted() override;
  // 10257 without a transaction, else the newest level's depth.
  int32_t TransactionGetLevel(int32_t& level) override;
  // Rolls the current transaction back level by level until none is left.
  void RollbackAll() override;
  // Closing and RollbackAll; a transaction that is still there is marked failed.
  void Terminate() override;

  // ---- Bodies ----

  // With a transaction: its status when not 0 (a closing context first marks it
  // corrupted), else a nested level. Without one: 15443 for a closing context, else a new
  // transaction (a snapshot transaction with snapshot). Extender action 12 before and
  // after; flag goes to the extenders only. implicit (the engine's own record operations)
  // flattens the level: later starts inside it only count nesting.
  int32_t DoStartTransaction(bool flag, bool snapshot, bool implicit);
  // Every cursor must be a server cursor of a database using this context (9990); the
  // transaction or level is started, then each cursor, in order, must be a table cursor
  // (9990) and takes write access to its table; the first failure rolls the level back.
  int32_t DoStartTransactionWith(bool flag, bool snapshot,
                                 std::span<TkrAbstractCursor* const> cursors);
  // 10257 without a transaction; 8455 while operations run on the level; the status when
  // not 0 (a closing context first marks the transaction corrupted), the transaction then
  // stays. Action 13.
  int32_t DoCommit();
  // 10257 without a transaction; 8455 while operations run on the level. Action 14 (the
  // before answer is ignored).
  int32_t DoRollback();
  int32_t DoMarkCorrupted();

  // The current transaction; null when none.
  TkrServerTransContextOwnedTransaction* CurrentTransaction() const;
  TkrPadlock& Padlock() const { return padlock_; }
  // The transaction goes: the reference is cleared when it is this one.
  void TransactionDestroyed(TkrServerTransaction* transaction) override;

 private:
  // The frame of the public operations.
  template <class F>
  int32_t Run(F&& work);
  // The before-notification and the start of the transaction or of a nested level.
  int32_t StartLevel(bool flag, bool snapshot);

  mutable TkrPadlock padlock_;
  // Changed under padlock_; CurrentTransaction reads it without (every record operation
  // asks for it, and the padlock never kept an answered transaction alive).
  std::atomic<TkrServerTransContextOwnedTransaction*> transaction_ = nullptr;
};

// ---- TkrServerDatabase -------------------------------------------------------------------

// Called by ForEachTableDictionary for each table; 1 stops the walk.
using TkrTableDictionaryCallback = int32_t (*)(void* proxy, TkrDataDictionary& dictionary,
                                               void* context);

class TkrServerDatabase : public TkrAbstractDatabase {
  RTL_CLASS(TkrServerDatabase, TkrAbstractDatabase)
 public:
  // openMode is the effective one (0 or 2). A null transContext gives the database a
  // context of its own. Takes the block cache's transaction number and a new private
  // table list.
  TkrServerDatabase(TkrServerSession* session, TkrAbstractTransContext* transContext,
                    std::string aliasName, TkrServerFolder* folder, uint32_t timeout,
                    TkrOpenMode openMode, TkrShareMode shareMode);
  // The abstract construction; the opener then checks the folder's share rules and calls
  // RegisterInFolder.
  void AfterConstruction() override;
  // The abstract destruction (statements, cursors, the own context), the private tables
  // reference, then UnregisterFromFolder.
  void BeforeDestruction() override;
  ~TkrServerDatabase() override;

  TkrServerEngine* ServerEngine() const { return engine_; }
  TkrServerSession* ServerSession() const;
  // The server context in use; null when the database has none.
  TkrServerTransContext* ServerTransContext() const;
  // Empty when opened by path.
  const std::string& AliasName() const { return aliasName_; }
  TkrServerFolder* Folder() const { return folder_; }
  TkrOpenMode OpenMode() const { return openMode_; }
  TkrShareMode ShareMode() const { return shareMode_; }
  TkrTableMapper* PrivateTables() const { return privateTables_.Get(); }
  // The mark GetChangedTables compares the open tables with.
  uint64_t LastSeenTransactionNumber() const { return lastSeenTransactionNumber_; }
  // Reads the BLOBs that link BLOBs of this database's tables refer to.
  TkrBlobLinkHandler* BlobLinkHandler() const { return blobLinkHandler_; }

  // ---- Public operations ----

  // The dictionary is validated (upgrading allowed) before anything else; a failure there
  // raises.
  int32_t TableCreate(bool overwrite, const std::string& tableName, const std::string& password,
                      TkrDataDictionary* dictionary, uint8_t storageKind,
                      bool allowReserved) override;
  int32_t TableAddIndex(const std::string& tableName, const std::string& password,
                        TkrIndexDescriptor* indexDescriptor, bool makeDefault) override;
  int32_t TableDropIndex(const std::string& tableName, const std::string& password,
                         const std::string& indexName, int32_t indexNumber) override;
  int32_t TableRename(const std::string& tableName, const std::string& newTableName,
                      const std::string& password) override;
  // Asynchronous (krsrServerTaskRebuildIndex.cpp): a task rebuilds the index on a second
  // database of the folder. A nested table path is allowed; a non-empty index name must be
  // an identifier (10022).
  int32_t TableRebuildIndex(const std::string& tableName, const std::string& password,
                            const std::string& indexName, int32_t indexNumber,
                            TkrAbstractTaskInfo*& taskInfo) override;
  // Asynchronous (krsrServerTaskRecover.cpp): a task salvages the records of the table
  // into "<name>_Recovered" and "<name>_Failed".
  int32_t TableRecover(const std::string& tableName, const std::string& password,
                       TkrAbstractTaskInfo*& taskInfo) override;
  int32_t TableDelete(const std::string& tableName, const std::string& password) override;
  int32_t TableEmpty(const std::string& tableName, const std::string& password) override;
  int32_t TableChangePassword(const std::string& tableName, const std::string& password,
                              const std::string& newPassword) override;
  int32_t TableExists(const std::string& tableName, const std::string& password, bool& exists,
                      bool allowReserved) override;
  int32_t TableGetDictionary(const std::string& tableName, const std::string& password,
                             TkrDataDictionary* dictionary) override;
  // Names that are not valid table names (those beginning with "$" among them) are never
  // listed.
  int32_t GetTableNames(rtl::TStringList& list) override;
  int32_t TableGetAutoIncValue(const std::string& tableName, const std::string& password,
                               uint32_t& value) override;
  int32_t GetChangedTables(rtl::TStringList& list) override;
  int32_t TableOpen(TkrAbstractCursor*& cursor, const std::string& tableName,
                    const std::string& password, TkrOpenMode openMode, TkrShareMode shareMode,
                    uint32_t timeout, bool allowReserved) override;
  int32_t StatementAlloc(TkrAbstractStatement*& statement, uint32_t timeout) override;
  // The deadline comes from timeout instead of the database's.
  int32_t SqlExecDirect(uint32_t timeout, uint8_t mode, const std::u16string& sqlText,
                        rtl::TStream* errorStream, TkrSqlParamList& params,
                        rtl::TStream* setParamsStream, TkrAbstractCursor*& cursor,
                        uint8_t cursorMode, rtl::TStream* resultStream,
                        rtl::TStream* outParamsStream, uint8_t& failureStage) override;
  // 11047 when the system cannot tell.
  int32_t GetFreeSpace(int64_t& kBytes) override;
  // The folder path (with its trailing separator, or the in-memory name); no deadline, no
  // lock.
  int32_t GetPath(std::string& path) override;

  // ---- Table tasks (krsrServerRestructure.cpp) ----

  // The table is rebuilt into a work table ("_PACK") of its dictionary brought to the
  // current version, which then replaces it. 10501 for a read-only database; action 16
  // before, to the folder's extenders, then to the database's.
  int32_t TablePack(const std::string& tableName, const std::string& password,
                    TkrAbstractTaskInfo*& taskInfo) override;
  // The table is copied into a new table of its name in the target database: a server
  // database of the same session (9986, 10760) on another folder (15489), not read-only
  // (10501). Action 17 before, to the database's extenders.
  int32_t TableCopy(const std::string& tableName, const std::string& password,
                    TkrAbstractDatabase* targetDatabase, TkrAbstractTaskInfo*& taskInfo) override;
  // StartTableRestructure inside the operation's frame, then the task's thread.
  int32_t TableRestructure(const std::string& tableName, const std::string& password,
                           TkrDataDictionary* newDictionary,
                           TkrBaseTableMapperDescriptor* tableMapper,
                           TkrAbstractTaskInfo*& taskInfo) override;
  // Prepares the restructure of a root table (9986 for a nested path or without a table
  // mapper, 10501 read-only, 10031 while a snapshot reads the table) into a work table
  // ("_REST") of the new dictionary, the records moved by the table mapper (the task keeps
  // a copy of it). Action 19 before. The activity lock must be held; the task is not
  // started (the caller starts it, or runs it on its own thread).
  int32_t StartTableRestructure(const std::string& tableName, const std::string& password,
                                TkrDataDictionary* newDictionary,
                                TkrBaseTableMapperDescriptor* tableMapper,
                                TkrServerTaskInfo*& taskInfo);
  // baseName, or baseName followed by 1, 2, ... when a table of the folder or a private
  // table has that name (under the folder's table padlock).
  int32_t UniqueWorkTableName(const std::string& baseName, std::string& name);

  // The folder's options (local, then inherited) come before the transaction context's.
  int32_t DoOptionGetInherited(const std::string& name, std::string& value) override;
  int32_t DoOptionsGetInherited(rtl::TStringList& list) override;

  // ---- Bodies (activity lock held) ----

  int32_t DoTableCreate(bool overwrite, const std::string& tableName, const std::string& password,
                        TkrDataDictionary* dictionary, uint8_t storageKind);
  int32_t DoTableRename(const std::string& tableName, const std::string& newName,
                        const std::string& password);
  int32_t DoTableDelete(const std::string& tableName, const std::string& password);
  // 0 when the table (a nested path too) exists, 8712 when not.
  int32_t DoTableExists(const std::string& tableName, const std::string& password,
                        uint8_t encryptionLevel);
  int32_t DoTableGetDictionary(const std::string& tableName, const std::string& password,
                               TkrDataDictionary* dictionary);
  // The folder's table names and the private ones, sorted, each once.
  int32_t DoGetTableNames(rtl::TStringList& list);
  int32_t DoGetChangedTables(rtl::TStringList& list);
  // A table cursor on the table (a nested path too). skipShareCheck leaves out the check
  // against the cursors open on the table.
  int32_t DoTableOpen(TkrServerTableCursor*& cursor, const std::string& tableName,
                      const std::string& password, uint8_t encryptionLevel, TkrOpenMode openMode,
                      TkrShareMode shareMode, bool skipShareCheck, uint32_t timeout);
  // The preparations of the index rebuild and the recovery (activity lock held): the task,
  // not yet started, or nil with the code. 10501 read-only; for a rebuild 9997 an unknown
  // index and 12289 an index that cannot be rebuilt; for a recovery 9986 a nested path
  // and 10031 a table whose blocks a snapshot transaction reads.
  int32_t StartTableRebuildIndex(const std::string& tableName, const std::string& password,
                                 const std::string& indexName, int32_t indexID,
                                 TkrServerTaskInfo*& taskInfo);
  int32_t StartTableRecover(const std::string& tableName, const std::string& password,
                            TkrServerTaskInfo*& taskInfo);
  // 12289 "An SQL Engine is required" without an SQL engine.
  int32_t DoStatementAlloc(TkrAbstractStatement*& statement, uint32_t timeout);
  int32_t DoSqlExecDirect(uint32_t timeout, uint8_t mode, const std::u16string& sqlText,
                          rtl::TStream* errorStream, TkrSqlParamList& params,
                          rtl::TStream* setParamsStream, TkrAbstractCursor*& cursor,
                          uint8_t cursorMode, rtl::TStream* resultStream,
                          rtl::TStream* outParamsStream, uint8_t& failureStage);
  // The open root table of the name's first part (a private one, one open in the folder,
  // or one opened now), then the nested table the rest names. The folder's table padlock
  // and the private table list must be held.
  int32_t FindOrOpenRootTable(TkrServerBaseTable*& table, const std::string& tableName,
                              const std::string& password, uint8_t encryptionLevel);
  // password alone when not empty, else the session's passwords.
  std::unique_ptr<rtl::TStringList> PasswordsToTry(const std::string& password);
  // Calls callback with the dictionary of every table of the database, in name order,
  // until it answers 1; the last answer. A failing listing or dictionary read raises.
  int32_t ForEachTableDictionary(void* context, TkrTableDictionaryCallback callback, void* proxy);

  // A second database for a task on this database's table: opened on this database's
  // folder for its session, alias name, timeout, open mode and share mode, without the
  // share check. ownTransContext gives it a transaction context of its own; otherwise it
  // uses this database's context. It shares this database's private tables. The caller
  // owns it (second is nil unless 0 is answered). Called on another database it gives that
  // database's task database (a copy's target side).
  int32_t OpenTaskDatabase(bool ownTransContext, TkrServerDatabase*& second);

  // Joins the newest end of the folder's database list, then has the folder recover the
  // journals left in it (once per folder).
  void RegisterInFolder();
  // Leaves the folder's list. With seoCloseInactiveFolders a folder left without databases
  // that can close is freed. The locks are taken in the layer's order: the engine's folder
  // padlock, then the folder's database padlock; a thread inside the folder's own padlocks
  // (an opener still using the folder) leaves the folder open.
  void UnregisterFromFolder();

 private:
  // The frame of the public operations, with the deadline armed from timeout.
  template <class F>
  int32_t RunWithTimeout(uint32_t timeout, F&& work);
  template <class F>
  int32_t Run(F&& work);
  // 10501 for a database opened read-only (with its text).
  int32_t RefuseWhenReadOnly() const;
  // The private table of the name; null when none (private list held).
  TkrServerRootTable* FindPrivateTable(std::string_view name) const;
  // The passwords must open a table the folder has open (the folder takes an open table's
  // dictionary and files without asking); 0 when it has none of that name.
  int32_t VerifyOpenTablePasswords(const std::string& tableName, const rtl::TStringList* passwords);
  // Frees a private table when nothing keeps it (the list keeps it listed); false when it
  // stays.
  bool ReleasePrivateTable(TkrServerRootTable* table);
  int32_t DoTableEmpty(const std::string& tableName, const std::string& password);
  // The preparations of pack and copy (activity lock held).
  int32_t PrepareTablePack(const std::string& tableName, const std::string& password,
                           TkrServerTaskInfo*& taskInfo);
  int32_t PrepareTableCopy(const std::string& tableName, const std::string& password,
                           TkrServerDatabase* targetDatabase, TkrServerTaskInfo*& taskInfo);
  // Opens a cursor, runs work on it and frees it.
  template <class F>
  int32_t NotifyFolderAround(TkrExtenderAction action, TkrExtenderArgs args, F&& work);
  template <class F>
  int32_t WithCursor(const std::string& tableName, const std::string& password,
                     TkrOpenMode openMode, TkrShareMode shareMode, F&& work);

  TkrServerEngine* engine_;
  std::string aliasName_;
  TkrServerFolder* folder_;
  TkrIntf<TkrTableMapper> privateTables_;
  TkrFolderDatabaseLink folderLink_;
  TkrOpenMode openMode_;
  TkrShareMode shareMode_;
  TkrBlobLinkHandler* blobLinkHandler_ = nullptr;  // owned; its cursors go before the others
  uint64_t lastSeenTransactionNumber_ = 0;
};

}  // namespace kr
