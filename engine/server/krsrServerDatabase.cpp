// The server's databases and transaction contexts.
#include "engine/server/krsrServerDatabase.h"

#include <utility>

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrBlobLinkHandler.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/server/krsrServerStatement.h"
#include "engine/server/krsrServerTable.h"
#include "engine/server/krsrSqlEngineBase.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Files.h"
#include "platform/rtl/ObjectAs.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrServerEngine";

// The part of a table name before its first ":" and the nested path after it.
std::pair<std::string, std::string> SplitTableName(const std::string& tableName) {
  // The split is at the first colon only, so a deeper path stays whole: "orders:lines:parts" gives
  // "orders" and "lines:parts", and a plain "orders" gives "orders" and an empty path. Callers
  // take the empty second part to mean the root table itself.
  const size_t colon = tableName.find(':');
  if (colon == std::string::npos) return {tableName, std::string()};
  return {tableName.substr(0, colon), tableName.substr(colon + 1)};
}

// The folder's table padlock, then the database's private table list.
class TPrivateListGuard {
 public:
  // The order is fixed: folder padlock first, then list. Code that took the list first and then
  // waited for the folder's table padlock could deadlock with a thread in here. One thread may
  // hold several of these guards at once, as ForEachTableDictionary does when it calls
  // DoGetTableNames, so both padlocks have to let their owner in again.
  TPrivateListGuard(TkrServerFolder& folder, TkrTableMapper& mapper)
      : folder_(folder), mapper_(mapper) {
    folder_.TablePadlock.Lock();
    list_ = &mapper_.LockList();
  }
  ~TPrivateListGuard() {
    // Released in the reverse of the order taken.
    mapper_.UnlockList();
    folder_.TablePadlock.Unlock();
  }
  // A copy would unlock both padlocks a second time.
  TPrivateListGuard(const TPrivateListGuard&) = delete;
  TPrivateListGuard& operator=(const TPrivateListGuard&) = delete;

  // The reference is only good while the guard lives; after that another thread may change the
  // list.
  rtl::TStringList& List() { return *list_; }

 private:
  TkrServerFolder& folder_;
  TkrTableMapper& mapper_;
  rtl::TStringList* list_ = nullptr;
};

// Raises the code as EkrServerException, with the thread's text when it is the code's.
void RaiseOnFailure(int32_t code) {
  // The thread's text is used only if it was stored for this very code. Otherwise it belongs to
  // some earlier error, and the exception is made from the code alone.
  if (code == 0) return;
  int32_t stored;
  std::string text;
  krGetThreadError(stored, text);
  if (stored == code) throw EkrServerException(code, text);
  throw EkrServerException(code);
}

const char* const kLevelInUse = "The current transaction level is in use. Can't commit or rollback";
const char* const kSqlEngineRequired = "An SQL Engine is required";

}  // namespace

// Makes sure the thread's last error matches the code about to be returned. A text already stored
// for that code is more specific and stays; a different stored code is replaced by the general
// text. The code comes back unchanged, so the call can stand in a return statement, and 0 leaves
// the thread's error as it was.
int32_t krEnsureErrorText(int32_t code) {
  if (code == 0) return 0;
  int32_t stored;
  std::string text;
  krGetThreadError(stored, text);
  if (stored != code) krSetThreadError(code, krErrorCodeText(code));
  return code;
}

// ---- TkrTableMapper ----------------------------------------------------------------------

TkrTableMapper::TkrTableMapper() {
  // Names differing only in case are one table, so "Orders" finds "orders". The list is sorted for
  // Find, and adding a name it already holds is an error. That is why code replacing or renaming a
  // private table deletes the old entry before it adds the new one.
  list_.SetCaseSensitive(false);
  list_.SetSorted(true);
  list_.SetDuplicates(rtl::TDuplicates::dupError);
}

void TkrTableMapper::BeforeDestruction() {
  // The last reference is gone: no one else uses the list. The tables are taken out under
  // the padlock and freed outside it, so that freeing one (which takes its folder's table
  // padlock) keeps the layer's lock order.
  std::vector<TkrServerRootTable*> tables;
  {
    TkrPadlockGuard guard(padlock_);
    for (int i = list_.Count() - 1; i >= 0; --i)
      tables.push_back(static_cast<TkrServerRootTable*>(list_.Objects(i)));
    // Drops the entries only. The tables themselves have to survive this, since they are freed
    // from the vector below.
    list_.Clear();
  }
  for (TkrServerRootTable* table : tables) {
    // Each table has its own try block, so a failure while freeing one doesn't keep the remaining
    // ones from being freed.
    try {
      TkrPadlockGuard guard(table->Folder->TablePadlock);
      table->Free();
    } catch (...) {
      table->HandleCurrentException();
    }
  }
  TkrInterfacedObject::BeforeDestruction();
}

// Returns with the padlock still held. The caller owes one UnlockList for each call, on exception
// paths too, which is what TPrivateListGuard is for.
rtl::TStringList& TkrTableMapper::LockList() {
  padlock_.Lock();
  return list_;
}

void TkrTableMapper::UnlockList() {
  padlock_.Unlock();
}

// Takes the padlock just for the lookup. Unless the caller holds the list locked itself, another
// thread may add or remove the name right after the answer is given.
bool TkrTableMapper::Contains(std::string_view name) {
  TkrPadlockGuard guard(padlock_);
  int index;
  return list_.Find(name, index);
}

// ---- TkrServerTransContext -----------------------------------------------------------------

TkrServerTransContext::TkrServerTransContext(TkrAbstractSession* session, uint32_t timeout)
    : TkrAbstractTransContext(session, timeout) {}

// Ends a transaction that is still open when the context goes. The two pointers between context
// and transaction are cut under the padlock, so that neither side can reach the other any more,
// and the free itself happens after the padlock is released. An exception from it is handled here
// and doesn't stop the destruction.
void TkrServerTransContext::BeforeDestruction() {
  TkrAbstractTransContext::BeforeDestruction();
  TkrServerTransContextOwnedTransaction* left;
  {
    TkrPadlockGuard guard(padlock_);
    left = transaction_.exchange(nullptr);
    if (left) left->Context = nullptr;
  }
  if (left) {
    try {
      left->Free();
    } catch (...) {
      HandleCurrentException();
    }
  }
}

TkrServerTransContext::~TkrServerTransContext() {
  // BeforeDestruction normally leaves nothing here. A transaction that is still referenced is not
  // freed at this point, it only loses its pointer to the context that is going away.
  if (TkrServerTransContextOwnedTransaction* left = transaction_.load()) left->Context = nullptr;
}

TkrServerSession* TkrServerTransContext::ServerSession() const {
  return static_cast<TkrServerSession*>(Session());
}

// Wraps the work of the public methods as a server operation with this context's timeout. The
// Do... methods hold the same work without the wrapper, so that code already inside an operation
// can call them directly.
template <class F>
int32_t TkrServerTransContext::Run(F&& work) {
  return krServerOperation(*this, Timeout(), work);
}

TkrServerTransContextOwnedTransaction* TkrServerTransContext::CurrentTransaction() const {
  // Read without the padlock. The acquire order pairs with the store in StartLevel, so a thread
  // that sees the pointer also sees the finished transaction behind it. The pointer carries
  // neither a lock nor ownership: a commit or rollback of the outermost level makes it invalid.
  return transaction_.load(std::memory_order_acquire);
}

void TkrServerTransContext::TransactionDestroyed(TkrServerTransaction* transaction) {
  TkrPadlockGuard guard(padlock_);
  // Clears the reference only if it still names this transaction, so a late call for an old one
  // can't wipe out its successor. The padlock may already be held by the same thread, because
  // RollbackAll keeps it while its last rollback frees the transaction.
  if (transaction_.load() == transaction) transaction_.store(nullptr);
}

int32_t TkrServerTransContext::TransactionStart(bool failSafe, bool snapshot) {
  return Run([&] { return DoStartTransaction(failSafe, snapshot, false); });
}

int32_t TkrServerTransContext::TransactionStartWith(bool failSafe, bool snapshot,
                                                    std::span<TkrAbstractCursor* const> cursors) {
  return Run([&] { return DoStartTransactionWith(failSafe, snapshot, cursors); });
}

int32_t TkrServerTransContext::TransactionCommit() {
  return Run([&] { return DoCommit(); });
}

int32_t TkrServerTransContext::TransactionRollback() {
  return Run([&] { return DoRollback(); });
}

int32_t TkrServerTransContext::TransactionMarkCorrupted() {
  return Run([&] { return DoMarkCorrupted(); });
}

int32_t TkrServerTransContext::TransactionGetLevel(int32_t& level) {
  // Set before the operation starts, so that the caller reads 0 with any failure, among them the
  // refusal when no transaction is running.
  level = 0;
  return Run([&] {
    TkrServerTransContextOwnedTransaction* transaction = CurrentTransaction();
    if (!transaction) return krRefuse(krErrNoTransaction);
    level = transaction->CurrentLevel->Depth();
    return 0;
  });
}

// Opens a level in one of two ways: with a transaction running it nests inside that one, otherwise
// it creates the transaction. The first start therefore creates the object, and a second start
// before the commit only adds a level to it. Only the "before" notification is sent from here; the
// callers send the "after" one once their own part has succeeded.
int32_t TkrServerTransContext::StartLevel(bool flag, bool snapshot) {
  if (TkrServerTransContextOwnedTransaction* transaction = CurrentTransaction()) {
    // A closing context takes no new levels. Marking the running transaction corrupted gives the
    // status check on the next line something to refuse with, and it also stands in the way of a
    // later commit.
    if (Closing()) transaction->MarkCorrupted();
    if (const int32_t status = transaction->Status()) return krRefuse(status);
    // An extender can veto the start. This comes before anything is changed, so its code can be
    // returned without undoing a level.
    if (const int32_t rc = NotifyExtenders(eaTransactionStart, true, {flag, snapshot, transaction}))
      return rc;
    transaction->StartLevel();
    return 0;
  }
  if (Closing()) return krRefuse(krErrCorruptTransaction);
  if (const int32_t rc = NotifyExtenders(eaTransactionStart, true, {flag, snapshot})) return rc;
  TkrServerSession* session = ServerSession();
  TkrBufferManager* cache = session->ServerEngine()->BufferManager();
  RTL_ASSERT(kUnit, cache != nullptr);
  // Terminate holds the same padlock. Either it came first, and the check below sees the context
  // closing, or it comes later and finds the new transaction in transaction_ to mark as failed.
  // Without the second check a transaction could begin unmarked in a terminated context.
  TkrPadlockGuard guard(padlock_);
  // Terminate may have come meanwhile.
  if (Closing()) return krRefuse(krErrCorruptTransaction);
  transaction_ = rtl::Create<TkrServerTransContextOwnedTransaction>(cache, snapshot, session, this);
  return 0;
}

int32_t TkrServerTransContext::DoStartTransaction(bool flag, bool snapshot, bool implicit) {
  if (const int32_t rc = StartLevel(flag, snapshot)) return rc;
  // Read again after StartLevel, which may just have created the transaction. The answer to the
  // "after" notification is ignored, since the level is already open by then.
  TkrServerTransContextOwnedTransaction* transaction = CurrentTransaction();
  NotifyExtenders(eaTransactionStart, false, {flag, snapshot, transaction});
  if (implicit) transaction->FlattenNesting();
  return 0;
}

int32_t TkrServerTransContext::DoStartTransactionWith(bool flag, bool snapshot,
                                                      std::span<TkrAbstractCursor* const> cursors) {
  // The cursors are checked before a level is started, so a wrong handle is refused with nothing
  // to roll back. Each has to be a server cursor whose database uses this very context; otherwise
  // the access would be gained outside the transaction being started. An empty span passes and
  // gives a plain start.
  for (TkrAbstractCursor* cursor : cursors)
    if (!rtl::ObjectAs<TkrServerBaseCursor>(cursor) || cursor->Database()->TransContext() != this)
      return krRefuse(krErrInvalidHandle);
  if (const int32_t rc = StartLevel(flag, snapshot)) return rc;
  TkrServerTransContextOwnedTransaction* transaction = CurrentTransaction();
  int32_t rc = 0;
  for (TkrAbstractCursor* cursor : cursors) {
    // The check above lets other kinds of server cursor through, but only a table cursor can
    // acquire table access. Another kind ends the loop with a refusal, and the level just opened
    // is rolled back. The first failure stops the loop, so later cursors aren't tried.
    auto* tableCursor = rtl::ObjectAs<TkrServerTableCursor>(cursor);
    rc = tableCursor ? tableCursor->AcquireTableAccess(true, false) : krRefuse(krErrInvalidHandle);
    if (rc != 0) break;
  }
  if (rc != 0) {
    // The failure's code and text stay the answer.
    int32_t code;
    std::string text;
    krGetThreadError(code, text);
    // Ends only the level started above. If the caller was already in a transaction, its outer
    // levels stay open. No "after" notification goes out for this start.
    transaction->Rollback();
    krStoreThreadError(code, std::move(text));
    return rc;
  }
  NotifyExtenders(eaTransactionStart, false, {flag, snapshot, transaction});
  return 0;
}

int32_t TkrServerTransContext::DoCommit() {
  TkrServerTransContextOwnedTransaction* transaction = CurrentTransaction();
  if (!transaction) return krRefuse(krErrNoTransaction);
  if (transaction->HasActiveOperations()) return krSetThreadError(krErrReentered, kLevelInUse);
  // A closing context must not commit. The mark is made before the status is read, so that the
  // next line refuses; the transaction then stays in place until it is rolled back.
  if (Closing()) transaction->MarkCorrupted();
  if (const int32_t status = transaction->Status()) return krRefuse(status);
  // The outermost level's commit frees the transaction.
  return NotifyAround(eaTransactionCommit, {}, [&] { transaction->Commit(); });
}

// Unlike DoCommit, this doesn't look at the transaction's status, because rolling back is the way
// out of a corrupted or failed transaction. Active operations still block it. The answer to the
// "before" notification is ignored too: extenders hear of a rollback but can't veto it.
int32_t TkrServerTransContext::DoRollback() {
  TkrServerTransContextOwnedTransaction* transaction = CurrentTransaction();
  if (!transaction) return krRefuse(krErrNoTransaction);
  if (transaction->HasActiveOperations()) return krSetThreadError(krErrReentered, kLevelInUse);
  NotifyExtenders(eaTransactionRollback, true, {});
  transaction->Rollback();
  NotifyExtenders(eaTransactionRollback, false, {});
  return 0;
}

int32_t TkrServerTransContext::DoMarkCorrupted() {
  TkrServerTransContextOwnedTransaction* transaction = CurrentTransaction();
  if (!transaction) return krRefuse(krErrNoTransaction);
  transaction->MarkCorrupted();
  return 0;
}

void TkrServerTransContext::RollbackAll() {
  TkrAbstractTransContext::RollbackAll();
  // Held over the whole loop, so that StartLevel can't store a new transaction between two
  // rollbacks. The pointer is read afresh on each pass: with three levels open the body runs three
  // times, and then the load gives null.
  TkrPadlockGuard guard(padlock_);
  // Each rollback ends one level (or one nesting count); the last frees the transaction,
  // which clears the reference.
  while (TkrServerTransContextOwnedTransaction* transaction = transaction_.load())
    transaction->Rollback();
}

// Marks the transaction as failed and leaves it to be rolled back elsewhere. The mark is made on
// both paths, so an exception from the base class, which is passed on, doesn't leave a transaction
// that could still commit. The padlock is the one StartLevel takes before its last look at
// Closing.
void TkrServerTransContext::Terminate() {
  TkrPadlockGuard guard(padlock_);
  try {
    TkrAbstractTransContext::Terminate();
  } catch (...) {
    if (TkrServerTransContextOwnedTransaction* transaction = transaction_.load())
      transaction->MarkFailed();
    throw;
  }
  if (TkrServerTransContextOwnedTransaction* transaction = transaction_.load())
    transaction->MarkFailed();
}

// ---- TkrServerDatabase ---------------------------------------------------------------------

TkrServerDatabase::TkrServerDatabase(TkrServerSession* session,
                                     TkrAbstractTransContext* transContext, std::string aliasName,
                                     TkrServerFolder* folder, uint32_t timeout,
                                     TkrOpenMode openMode, TkrShareMode shareMode)
    : TkrAbstractDatabase(session, transContext, timeout),
      engine_(session->ServerEngine()),
      aliasName_(std::move(aliasName)),
      folder_(folder),
      privateTables_(krMakeIntf<TkrTableMapper>()),
      openMode_(openMode),
      shareMode_(shareMode) {
  // Starting point for GetChangedTables, which lists a table when its header carries a higher
  // number than this. If the last number is 40 at opening, a table last changed by 40 is not
  // reported and one changed by 41 is.
  if (TkrBufferManager* cache = engine_ ? engine_->BufferManager() : nullptr)
    lastSeenTransactionNumber_ = cache->LastTransactionNumber();
}

void TkrServerDatabase::AfterConstruction() {
  blobLinkHandler_ = rtl::Create<TkrBlobLinkHandler>(this);
  TkrAbstractDatabase::AfterConstruction();
}

// The order matters. The private tables go after the base class has done its part, and the folder
// is left last: freeing a private table takes its folder's table padlock, and UnregisterFromFolder
// may free that very folder. Each step deals with its own exceptions so that the later ones still
// run.
void TkrServerDatabase::BeforeDestruction() {
  if (blobLinkHandler_) Guard([&] { SafeFree(std::exchange(blobLinkHandler_, nullptr)); });
  TkrAbstractDatabase::BeforeDestruction();
  try {
    // Drops this database's reference only. If a database made by OpenTaskDatabase still shares
    // the mapper, the tables live on until the last holder lets go.
    privateTables_.Reset();
  } catch (...) {
    HandleCurrentException();
  }
  UnregisterFromFolder();
}

TkrServerDatabase::~TkrServerDatabase() {
  // What BeforeDestruction did not reach.
  if (folder_ && folderLink_.Linked) folder_->UnlinkDatabase(folderLink_);
}

TkrServerSession* TkrServerDatabase::ServerSession() const {
  return static_cast<TkrServerSession*>(Session());
}

TkrServerTransContext* TkrServerDatabase::ServerTransContext() const {
  // Gives null if the database runs under another kind of context, so callers have to test the
  // result.
  return rtl::ObjectAs<TkrServerTransContext>(TransContext());
}

void TkrServerDatabase::RegisterInFolder() {
  // Linked first, so that the folder already has this database on its list while the journals for
  // its alias are recovered.
  folder_->LinkDatabase(folderLink_, this);
  folder_->RecoverJournals(&aliasName_);
}

void TkrServerDatabase::UnregisterFromFolder() {
  TkrServerFolder* folder = folder_;
  // Makes a second call do nothing, once the link has been undone.
  if (!folder || !folderLink_.Linked) return;
  TkrPadlock& folders = folder->Engine->FolderPadlock();
  const auto insideFolder = [folder] {
    return folder->DatabasePadlock.LockedByCurrentThread() ||
           folder->TablePadlock.LockedByCurrentThread();
  };
  // Closing the folder needs the engine's folder padlock, which comes before the folder's own
  // padlocks in the lock order. A thread already inside one of those may go on only if it took the
  // engine's padlock earlier. Otherwise it would be waiting in the wrong order, so the database is
  // just unlinked and the folder stays open.
  const bool closeInactive = engine_ && engine_->HasOption(seoCloseInactiveFolders) &&
                             (folders.LockedByCurrentThread() || !insideFolder());
  if (!closeInactive) {
    folder->UnlinkDatabase(folderLink_);
    return;
  }
  // The engine's folder padlock first: no other thread can free the folder meanwhile, and
  // no opener can hold the folder's database padlock while waiting for it.
  TkrPadlockGuard guard(folders);
  folder->UnlinkDatabase(folderLink_);
  // The caller still holds a padlock that lives inside the folder. Freeing the folder now would
  // destroy that padlock before the caller unlocks it.
  if (insideFolder()) return;
  // The folder goes only if it says it can close, now that this database is off its list. After
  // this folder_ may point to a freed object, and the destructor therefore looks at the link
  // before using it.
  if (folder->CanClose(false, false)) folder->Free();
}

// Opens another database with the same alias, folder, modes and timeout. With ownTransContext no
// context is handed over; otherwise both databases work in the same one and so see the same
// transaction. On failure second stays null.
int32_t TkrServerDatabase::OpenTaskDatabase(bool ownTransContext, TkrServerDatabase*& second) {
  second = nullptr;
  TkrAbstractDatabase* made = nullptr;
  const int32_t rc = ServerSession()->OpenDatabaseOnFolder(
      made, aliasName_, ownTransContext ? nullptr : TransContext(), folder_, openMode_, shareMode_,
      true, Timeout());
  if (rc != 0) return rc;
  auto* database = static_cast<TkrServerDatabase*>(made);
  // The list made for the new database is empty: dropping it frees nothing.
  database->privateTables_ = privateTables_;
  second = database;
  return 0;
}

// As Run, but with the caller's timeout in place of the database's own; SqlExecDirect uses it
// because each statement brings its own limit.
template <class F>
int32_t TkrServerDatabase::RunWithTimeout(uint32_t timeout, F&& work) {
  return krServerOperation(*this, timeout, work);
}

template <class F>
int32_t TkrServerDatabase::Run(F&& work) {
  return krServerOperation(*this, Timeout(), work);
}

int32_t TkrServerDatabase::RefuseWhenReadOnly() const {
  return openMode_ == krOpenReadOnly ? krRefuse(krErrReadOnlyDatabase) : 0;
}

std::unique_ptr<rtl::TStringList> TkrServerDatabase::PasswordsToTry(const std::string& password) {
  return ServerSession()->PasswordsToTry(password);
}

TkrServerRootTable* TkrServerDatabase::FindPrivateTable(std::string_view name) const {
  // The caller has to hold the list, normally through TPrivateListGuard. The table returned can be
  // released by another thread as soon as the list is unlocked, so it mustn't be kept beyond that.
  // Null means there is no private table of that name.
  RTL_ASSERT(kUnit, privateTables_->LockedByCurrentThread());
  int index;
  if (!privateTables_->List().Find(name, index)) return nullptr;
  return static_cast<TkrServerRootTable*>(privateTables_->List().Objects(index));
}

// Checks the passwords against a folder table only if it is open at the moment. For one that
// isn't, the answer is 0, and the check is left to the folder operation that follows, which is
// given the password as well. The caller holds the folder's table padlock, so the table can't be
// opened or closed in between.
int32_t TkrServerDatabase::VerifyOpenTablePasswords(const std::string& tableName,
                                                    const rtl::TStringList* passwords) {
  TkrServerRootTable* open = folder_->FindOpenTable(tableName);
  return open ? open->VerifyPasswords(passwords) : 0;
}

bool TkrServerDatabase::ReleasePrivateTable(TkrServerRootTable* table) {
  // False means the table is still in use and stays as it was, so its list entry has to stay too.
  // After true the table is gone but the entry isn't: the caller must delete it before it unlocks
  // the list, or later lookups would return a dead pointer.
  return folder_->ReleaseTable(table, true, true);
}

// ---- Table operations ------------------------------------------------------------------------

int32_t TkrServerDatabase::TableCreate(bool overwrite, const std::string& tableName,
                                       const std::string& password, TkrDataDictionary* dictionary,
                                       uint8_t storageKind, bool allowReserved) {
  if (const int32_t rc = krCheckTableName(tableName, false, allowReserved)) return rc;
  if (dictionary) dictionary->Validate(true);
  return Run(
      [&] { return DoTableCreate(overwrite, tableName, password, dictionary, storageKind); });
}

int32_t TkrServerDatabase::DoTableCreate(bool overwrite, const std::string& tableName,
                                         const std::string& password, TkrDataDictionary* dictionary,
                                         uint8_t storageKind) {
  if (const int32_t rc = RefuseWhenReadOnly()) return rc;
  if (!dictionary) return krRefuse(krErrInvalidParameter);
  uint8_t kind = storageKind;
  // Only the plain file kind is redirected by name or folder; a kind the caller asked for
  // explicitly is kept. The tests run in order, so in an in-memory folder a double-hash name also
  // ends up in folder memory and not in this database's private list.
  if (kind == krStorageFiles) {
    if (folder_->InMemory || krIsInternalTableName(tableName))
      kind = krStorageFolderMemory;
    else if (krIsDoubleHashName(tableName))
      kind = krStorageDatabaseMemory;
  }
  // The extenders get a pointer to kind. The work reads it only after the "before" notification,
  // so a kind changed by an extender is the one used.
  return NotifyAround(eaTableCreate, {overwrite, tableName, dictionary, &kind}, [&]() -> int32_t {
    TPrivateListGuard guard(*folder_, *privateTables_);
    rtl::TStringList& list = guard.List();
    TkrServerRootTable* old = FindPrivateTable(tableName);
    if (old && !overwrite) return krRefuse(krErrTableExists);
    if (kind == krStorageDatabaseMemory) {
      TkrServerRootTable* table = nullptr;
      if (const int32_t rc = folder_->CreateRootTable("", password, 0, *dictionary, kind, table))
        return rc;
      // The table is created without a name and is given one here, in the table and in its
      // dictionary. The two have to agree, as later steps read both.
      table->Name = tableName;
      table->Dictionary->SetTableName(tableName);
      // The old table goes only once the new one is there.
      if (old && !ReleasePrivateTable(old)) {
        // The old table is in use and keeps its place in the list. The new one isn't in the list
        // yet, so it has to be freed here or nobody would own it.
        table->Free();
        return krRefuse(krErrTableIsOpen);
      }
      // The old entry goes before the new one is added, because the list refuses a duplicate name.
      // It is found by comparing addresses, so the released table isn't touched.
      if (old) list.Delete(list.IndexOfObject(old));
      list.AddObject(tableName, table);
      return 0;
    }
    // The new table will belong to the folder. A private table left under the same name would hide
    // it, since lookups ask the private list first.
    if (old) {
      if (!ReleasePrivateTable(old)) return krRefuse(krErrTableIsOpen);
      list.Delete(list.IndexOfObject(old));
    }
    // An open table is replaced only with its password, as one that is not open.
    if (overwrite) {
      // Only the password given with this call counts here; the session's other passwords, which
      // PasswordsToTry would add, are left out. An empty password gives an empty list.
      rtl::TStringList passwords;
      if (!password.empty()) passwords.Add(password);
      if (VerifyOpenTablePasswords(tableName, &passwords) != 0) return krRefuse(krErrReadOnlyTable);
    }
    return folder_->TableCreate(overwrite, tableName, password, 0, *dictionary, kind);
  });
}

int32_t TkrServerDatabase::TableRename(const std::string& tableName,
                                       const std::string& newTableName,
                                       const std::string& password) {
  if (const int32_t rc = krCheckTableName(tableName, true, false)) return rc;
  if (const int32_t rc = krCheckTableName(newTableName, false, false)) return rc;
  return Run([&] { return DoTableRename(tableName, newTableName, password); });
}

int32_t TkrServerDatabase::DoTableRename(const std::string& tableName, const std::string& newName,
                                         const std::string& password) {
  if (const int32_t rc = RefuseWhenReadOnly()) return rc;
  TPrivateListGuard guard(*folder_, *privateTables_);
  rtl::TStringList& list = guard.List();
  const std::unique_ptr<rtl::TStringList> passwords = PasswordsToTry(password);
  TkrServerRootTable* other = FindPrivateTable(newName);
  if (TkrServerRootTable* table = FindPrivateTable(tableName)) {
    // Renaming a table to its own name in another case, such as "orders" to "Orders", finds the
    // table itself as other and is allowed. A different private table or a folder table with the
    // new name stops the rename; TableExists of the folder answers 0 when the table is there.
    if ((other && other != table) || folder_->TableExists(newName) == 0)
      return krRefuse(krErrTableExists);
    if (const int32_t rc = table->VerifyPasswords(passwords.get())) return rc;
    // The list is sorted by name, so the entry is taken out and added again under the new name.
    // Changing only the table's Name would leave it to be found under the old one. A private
    // rename sends no notification to the extenders, unlike the folder rename below.
    list.Delete(list.IndexOfObject(table));
    table->Name = newName;
    table->Dictionary->SetTableName(newName);
    list.AddObject(newName, table);
    return 0;
  }
  // A folder table under a private name would be hidden by the private table.
  if (other) return krRefuse(krErrTableExists);
  return NotifyAround(eaTableRename, {tableName, newName}, [&] {
    if (const int32_t rc = VerifyOpenTablePasswords(tableName, passwords.get())) return rc;
    return folder_->TableRename(tableName, newName, passwords.get(), 0);
  });
}

int32_t TkrServerDatabase::TableDelete(const std::string& tableName, const std::string& password) {
  if (const int32_t rc = krCheckTableName(tableName, true, false)) return rc;
  return Run([&] { return DoTableDelete(tableName, password); });
}

int32_t TkrServerDatabase::DoTableDelete(const std::string& tableName,
                                         const std::string& password) {
  if (const int32_t rc = RefuseWhenReadOnly()) return rc;
  return NotifyAround(eaTableDelete, {tableName}, [&]() -> int32_t {
    TPrivateListGuard guard(*folder_, *privateTables_);
    rtl::TStringList& list = guard.List();
    const std::unique_ptr<rtl::TStringList> passwords = PasswordsToTry(password);
    if (TkrServerRootTable* table = FindPrivateTable(tableName)) {
      if (const int32_t rc = table->VerifyPasswords(passwords.get())) return rc;
      // Looked up while the table is still there. The entry is deleted only after a successful
      // release, so a table in use stays both open and listed.
      const int index = list.IndexOfObject(table);
      if (!ReleasePrivateTable(table)) return krRefuse(krErrTableIsOpen);
      list.Delete(index);
      return 0;
    }
    if (const int32_t rc = VerifyOpenTablePasswords(tableName, passwords.get())) return rc;
    return folder_->TableDelete(tableName, passwords.get(), 0);
  });
}

int32_t TkrServerDatabase::TableEmpty(const std::string& tableName, const std::string& password) {
  if (const int32_t rc = krCheckTableName(tableName, true, false)) return rc;
  return Run([&] { return DoTableEmpty(tableName, password); });
}

// A folder table is emptied by the folder. A private one is replaced: a fresh table is built with
// the same dictionary, password, encryption level and storage kind, and takes over the name.
// Cursors still open on the old table make the release fail, and then the old one stays with its
// records.
int32_t TkrServerDatabase::DoTableEmpty(const std::string& tableName, const std::string& password) {
  if (const int32_t rc = RefuseWhenReadOnly()) return rc;
  return NotifyAround(eaTableEmpty, {tableName}, [&]() -> int32_t {
    TPrivateListGuard guard(*folder_, *privateTables_);
    rtl::TStringList& list = guard.List();
    const std::unique_ptr<rtl::TStringList> passwords = PasswordsToTry(password);
    TkrServerRootTable* old = FindPrivateTable(tableName);
    if (!old) {
      if (const int32_t rc = VerifyOpenTablePasswords(tableName, passwords.get())) return rc;
      return folder_->TableEmpty(tableName, passwords.get(), 0);
    }
    if (const int32_t rc = old->VerifyPasswords(passwords.get())) return rc;
    std::string inUse;
    // The new table gets the password the old one has now, not the one passed in, which may be
    // only one of several tried.
    old->GetPassword(inUse);
    TkrServerRootTable* table = nullptr;
    if (const int32_t rc = folder_->CreateRootTable("", inUse, old->EncryptionLevel,
                                                    *old->Dictionary, old->StorageKind, table))
      return rc;
    table->Name = tableName;
    table->Dictionary->SetTableName(tableName);
    // The old table goes only once the new one is there.
    const int index = list.IndexOfObject(old);
    if (!ReleasePrivateTable(old)) {
      table->Free();
      return krRefuse(krErrTableIsOpen);
    }
    list.Delete(index);
    list.AddObject(tableName, table);
    return 0;
  });
}

int32_t TkrServerDatabase::TableExists(const std::string& tableName, const std::string& password,
                                       bool& exists, bool allowReserved) {
  exists = false;
  // An empty name isn't an error here: the answer is simply that no such table exists.
  if (tableName.empty()) return 0;
  if (const int32_t rc = krCheckTableNamePath(tableName, true, allowReserved)) return rc;
  return Run([&] {
    return NotifyAround(eaTableExists, {tableName, &exists}, [&]() -> int32_t {
      // "Not found" is a proper answer, so it becomes success with exists left false. Other
      // failures, such as a wrong password for a nested table's root, are returned as errors, and
      // exists is false then too.
      const int32_t rc = DoTableExists(tableName, password, 0);
      if (rc == krErrObjectNotFound) return 0;
      if (rc == 0) exists = true;
      return rc;
    });
  });
}

int32_t TkrServerDatabase::DoTableExists(const std::string& tableName, const std::string& password,
                                         uint8_t encryptionLevel) {
  TPrivateListGuard guard(*folder_, *privateTables_);
  const auto [rootName, nestedPath] = SplitTableName(tableName);
  // A plain name is settled by the private list and the folder, without opening anything and
  // without a password check. Only a nested path needs the root table: for "orders:lines",
  // "orders" is opened and "lines" looked up in it.
  const bool isPrivate = FindPrivateTable(rootName) != nullptr;
  if (!isPrivate && folder_->TableExists(rootName) != 0) return krErrObjectNotFound;
  if (nestedPath.empty()) return 0;
  // Noted before the lookup, which may open the root table. Only a table opened for this question
  // is closed again below, and only if the engine closes inactive tables; one that was open before
  // is left alone.
  const bool wasOpen = isPrivate || folder_->FindOpenTable(rootName) != nullptr;
  TkrServerBaseTable* table = nullptr;
  int32_t rc = FindOrOpenRootTable(table, tableName, password, encryptionLevel);
  if (!wasOpen && engine_->HasOption(seoCloseInactiveTables))
    if (TkrServerRootTable* root = folder_->FindOpenTable(rootName))
      if (root->CanBeFreed(false, false, 0)) root->Free();
  if (rc == krErrTableDoesNotExist) rc = krErrObjectNotFound;
  return rc;
}

int32_t TkrServerDatabase::TableGetDictionary(const std::string& tableName,
                                              const std::string& password,
                                              TkrDataDictionary* dictionary) {
  if (const int32_t rc = krCheckTableName(tableName, true, false)) return rc;
  return Run([&] { return DoTableGetDictionary(tableName, password, dictionary); });
}

int32_t TkrServerDatabase::DoTableGetDictionary(const std::string& tableName,
                                                const std::string& password,
                                                TkrDataDictionary* dictionary) {
  if (!dictionary) return krRefuse(krErrInvalidParameter);
  return NotifyAround(eaTableGetDictionary, {tableName, dictionary}, [&]() -> int32_t {
    TPrivateListGuard guard(*folder_, *privateTables_);
    const std::unique_ptr<rtl::TStringList> passwords = PasswordsToTry(password);
    if (TkrServerRootTable* table = FindPrivateTable(tableName)) {
      if (const int32_t rc = table->VerifyPasswords(passwords.get())) return rc;
      // The caller gets a copy, so it can keep or change its dictionary after the padlocks are
      // released.
      dictionary->Assign(table->Dictionary.get());
      return 0;
    }
    if (const int32_t rc = VerifyOpenTablePasswords(tableName, passwords.get())) return rc;
    return folder_->TableOpen(tableName, passwords.get(), nullptr, *dictionary, 0);
  });
}

int32_t TkrServerDatabase::GetTableNames(rtl::TStringList& list) {
  return Run([&] {
    const int32_t rc = DoGetTableNames(list);
    // The check of the names must not leave its complaints as the thread's last error.
    int32_t code;
    std::string text;
    krGetThreadError(code, text);
    // Names that fail the check, reserved ones included, are dropped from the public answer;
    // internal callers of DoGetTableNames see them. The loop runs backwards so that a deletion
    // doesn't shift entries still to be checked.
    for (int i = list.Count() - 1; i >= 0; --i)
      if (krCheckTableName(list[i], false, false) != 0) list.Delete(i);
    krStoreThreadError(code, std::move(text));
    return rc;
  });
}

// Collects into a sorted list that ignores case and repeated names, so a name found both in the
// folder and among the private tables appears once. The caller's list is empty when the extenders
// first see it, and is filled only after they agree. If the folder fails, the names gathered so
// far are still handed over, along with its code and without the "after" notification.
int32_t TkrServerDatabase::DoGetTableNames(rtl::TStringList& list) {
  list.BeginUpdate();
  try {
    list.Clear();
  } catch (...) {
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
  if (const int32_t rc = NotifyExtenders(eaGetTableNames, true, {&list})) return rc;
  rtl::TStringList names;
  names.SetCaseSensitive(false);
  names.SetSorted(true);
  names.SetDuplicates(rtl::TDuplicates::dupIgnore);
  int32_t rc;
  {
    rtl::TStringList folderNames;
    rc = folder_->GetTableNames(folderNames);
    names.AddStrings(folderNames);
  }
  {
    TPrivateListGuard guard(*folder_, *privateTables_);
    names.AddStrings(guard.List());
  }
  list.BeginUpdate();
  try {
    list.Clear();
    for (int i = 0; i < names.Count(); ++i) list.Add(names[i]);
  } catch (...) {
    // BeginUpdate has to be matched by EndUpdate even if filling the list throws.
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
  if (rc == 0) NotifyExtenders(eaGetTableNames, false, {&list});
  return rc;
}

int32_t TkrServerDatabase::GetChangedTables(rtl::TStringList& list) {
  return Run([&] { return DoGetChangedTables(list); });
}

int32_t TkrServerDatabase::DoGetChangedTables(rtl::TStringList& list) {
  return Guard([&]() -> int32_t {
    if (const int32_t rc = NotifyExtenders(eaGetChangedTables, true, {&list})) return rc;
    TkrServerTransaction* transaction = nullptr;
    if (TkrServerTransContext* context = ServerTransContext())
      transaction = context->CurrentTransaction();
    // Taken before the scan, so a change made while it runs has a higher number and is reported
    // next time, not lost. Inside a transaction the mark is one below its own number: in
    // transaction 57 it becomes 56, and a header written by 57 itself still counts as changed at
    // the next call.
    const uint64_t mark = transaction ? transaction->TransactionNumber - 1
                                      : engine_->BufferManager()->LastTransactionNumber();
    {
      // Keeps the cursor list still during the scan. Only tables with a cursor open in this
      // database are looked at, so a change to another table goes unreported.
      TkrPadlockGuard guard(Cursors().Padlock());
      list.BeginUpdate();
      try {
        list.Clear();
        rtl::TStringList seen;
        seen.SetCaseSensitive(false);
        seen.SetSorted(true);
        for (TkrAbstractServerObject* object : Cursors().Objects(false)) {
          auto* cursor = dynamic_cast<TkrServerTableCursor*>(object);
          if (!cursor || cursor->Destroying()) continue;
          TkrServerRootTable* root = cursor->RootTable();
          int index;
          // Several cursors may be open on one table; its header is read once.
          if (seen.Find(root->Name, index)) continue;
          seen.Add(root->Name);
          if (root->GetHeaderTransactionNumber(transaction) > lastSeenTransactionNumber_)
            list.Add(root->Name);
        }
      } catch (...) {
        list.EndUpdate();
        throw;
      }
      list.EndUpdate();
    }
    NotifyExtenders(eaGetChangedTables, false, {&list});
    // Moved forward only at the very end. If an extender refuses or the scan throws, the old mark
    // stays and the next call reports the same changes again.
    lastSeenTransactionNumber_ = mark;
    return 0;
  });
}

int32_t TkrServerDatabase::FindOrOpenRootTable(TkrServerBaseTable*& table,
                                               const std::string& tableName,
                                               const std::string& password,
                                               uint8_t encryptionLevel) {
  table = nullptr;
  // Both locks must be held, as between finding no open table and opening its files another thread
  // could open the same table a second time. The search goes from the private list to the folder's
  // open tables and then to the files, so a private table hides a folder table of the same name. A
  // root opened here stays open; the caller decides whether to close it.
  folder_->AssertTablePadlock();
  RTL_ASSERT(kUnit, privateTables_->LockedByCurrentThread());
  const std::unique_ptr<rtl::TStringList> passwords = PasswordsToTry(password);
  const auto [rootName, nestedPath] = SplitTableName(tableName);
  TkrServerRootTable* root = FindPrivateTable(rootName);
  if (!root) root = folder_->FindOpenTable(rootName);
  int32_t rc;
  if (root) {
    rc = root->VerifyPasswords(passwords.get());
  } else if (folder_->InMemory || folder_->TableExists(rootName) != 0) {
    rc = krErrTableDoesNotExist;
  } else {
    const bool readOnly = folder_->ReadOnly;
    root = rtl::Create<TkrServerRootTable>(folder_, rootName, readOnly ? 0 : 2, readOnly ? 2 : 0,
                                           krStorageFiles);
    rc = root->OpenFiles(nullptr, passwords.get(), encryptionLevel, 0);
    // The folder has just said that the table exists, so this code means the files couldn't be
    // opened for writing. The failed object can't be reused, so a new one is made with the
    // read-only arguments. In a read-only folder the first attempt already used those.
    if (rc == krErrTableDoesNotExist && !readOnly) {
      // Another user holds the files: they may still be read.
      root->Free();
      root = rtl::Create<TkrServerRootTable>(folder_, rootName, 0, 2, krStorageFiles);
      rc = root->OpenFiles(nullptr, passwords.get(), encryptionLevel, 0);
    }
    if (rc != 0) {
      root->Free();
      root = nullptr;
    }
  }
  // Stores a text naming the root table, as the bare code wouldn't tell which part of a nested
  // path was missing.
  if (rc == krErrTableDoesNotExist) return krSetThreadError(rc, krRootTableNotFoundText(rootName));
  if (rc != 0) return rc;
  return root->FindNestedTable(nestedPath, table);
}

int32_t TkrServerDatabase::TableOpen(TkrAbstractCursor*& cursor, const std::string& tableName,
                                     const std::string& password, TkrOpenMode openMode,
                                     TkrShareMode shareMode, uint32_t timeout, bool allowReserved) {
  cursor = nullptr;
  if (const int32_t rc = krCheckTableNamePath(tableName, true, allowReserved)) return rc;
  return Run([&] {
    TkrServerTableCursor* made = nullptr;
    const int32_t rc =
        DoTableOpen(made, tableName, password, 0, openMode, shareMode, false, timeout);
    cursor = made;
    return rc;
  });
}

int32_t TkrServerDatabase::DoTableOpen(TkrServerTableCursor*& cursor, const std::string& tableName,
                                       const std::string& password, uint8_t encryptionLevel,
                                       TkrOpenMode openMode, TkrShareMode shareMode,
                                       bool skipShareCheck, uint32_t timeout) {
  cursor = nullptr;
  // Write-only is turned into read-write before the checks below, so they have only reading and
  // writing to tell apart.
  if (openMode == krOpenWriteOnly) openMode = krOpenReadWrite;
  if (openMode_ == krOpenReadOnly && openMode != krOpenReadOnly)
    return krRefuse(krErrReadOnlyDatabase);
  TkrServerTableCursor* made = nullptr;
  TkrServerBaseTable* table = nullptr;
  TPrivateListGuard guard(*folder_, *privateTables_);
  // Failures have to come back as a code here, because the cursor and a table opened on the way
  // are cleaned up after this block.
  int32_t rc = Guard([&]() -> int32_t {
    if (const int32_t code = FindOrOpenRootTable(table, tableName, password, encryptionLevel))
      return code;
    TkrServerRootTable* root = table->RootTable;
    // Made (and so in this database's cursor list) before the table's cursor padlock is
    // taken: a database frees its cursors under its list's padlock, and a cursor leaves its
    // table under the table's, so the two are never taken the other way round.
    made = rtl::Create<TkrServerTableCursor>(this, table, timeout, openMode, shareMode);
    TkrPadlockGuard cursors(table->CursorPadlock);
    if (!skipShareCheck && table->ShareConflict(openMode, shareMode)) {
      // Once, the owners of the other cursors are asked to close them.
      root->UseCount.fetch_add(1);
      root->CanBeFreed(true, true, 1);
      root->UseCount.fetch_sub(1);
      if (table->ShareConflict(openMode, shareMode)) return krRefuse(krErrNoExclusiveAccess);
    }
    if (root->AccessMode == 0 && openMode != krOpenReadOnly) return krRefuse(krErrReadOnlyTable);
    // Joined last, after the share and access checks have passed, so the cursor being opened can't
    // conflict with itself and a refused one doesn't count among the table's cursors.
    made->JoinTable();
    return 0;
  });
  if (rc != 0) {
    // The cursor goes before the table, because it refers to it and would otherwise keep the table
    // from being freed.
    if (made) Guard([&] { SafeFree(made); });
    // A table opened for this goes again when the engine closes inactive tables (an
    // in-memory table never does).
    if (table) {
      TkrServerRootTable* root = table->RootTable;
      if (engine_->HasOption(seoCloseInactiveTables) && root->CanBeFreed(false, false, 0))
        Guard([&] { root->Free(); });
    }
    return rc;
  }
  cursor = made;
  return 0;
}

// Opens a cursor, hands it to the work and frees it whatever the outcome. The work's own failure
// is the one returned; a failure to free the cursor shows only if the work succeeded. It uses
// DoTableOpen, since its callers are already inside an operation.
template <class F>
int32_t TkrServerDatabase::WithCursor(const std::string& tableName, const std::string& password,
                                      TkrOpenMode openMode, TkrShareMode shareMode, F&& work) {
  TkrServerTableCursor* cursor = nullptr;
  if (const int32_t rc =
          DoTableOpen(cursor, tableName, password, 0, openMode, shareMode, false, Timeout()))
    return rc;
  const int32_t rc = Guard([&] { return work(*cursor); });
  const int32_t freed = Guard([&] { SafeFree(cursor); });
  return rc != 0 ? rc : freed;
}

// The folder's extenders hear of an index change before the database's and after them.
template <class F>
int32_t TkrServerDatabase::NotifyFolderAround(TkrExtenderAction action, TkrExtenderArgs args,
                                              F&& work) {
  // The order is folder before, database before, work, database after, folder after. A veto from
  // the folder means the database's extenders hear nothing. If they or the work fail, the folder
  // has heard the "before" but gets no "after".
  if (const int32_t rc = folder_->NotifyExtenders(action, true, args)) return rc;
  const int32_t rc = NotifyAround(action, args, work);
  if (rc == 0) folder_->NotifyExtenders(action, false, args);
  return rc;
}

int32_t TkrServerDatabase::TableAddIndex(const std::string& tableName, const std::string& password,
                                         TkrIndexDescriptor* indexDescriptor, bool makeDefault) {
  if (const int32_t rc = krCheckTableNamePath(tableName, true, false)) return rc;
  return Run([&] {
    if (const int32_t rc = RefuseWhenReadOnly()) return rc;
    // Index changes open the table exclusively, so they fail with krErrNoExclusiveAccess if
    // another cursor on it can't be closed.
    return NotifyFolderAround(eaTableAddIndex, {tableName, indexDescriptor, makeDefault}, [&] {
      return WithCursor(tableName, password, krOpenReadWrite, krShareExclusive,
                        [&](TkrServerTableCursor& cursor) {
                          return cursor.AddIndex(indexDescriptor, makeDefault);
                        });
    });
  });
}

int32_t TkrServerDatabase::TableDropIndex(const std::string& tableName, const std::string& password,
                                          const std::string& indexName, int32_t indexNumber) {
  if (const int32_t rc = krCheckTableNamePath(tableName, true, false)) return rc;
  if (const int32_t rc = krValidateIdentifier(indexName, krErrInvalidIndexName, true, true))
    return rc;
  return Run([&] {
    if (const int32_t rc = RefuseWhenReadOnly()) return rc;
    return NotifyFolderAround(eaTableDropIndex, {tableName, indexName, indexNumber}, [&] {
      return WithCursor(
          tableName, password, krOpenReadWrite, krShareExclusive,
          [&](TkrServerTableCursor& cursor) { return cursor.DropIndex(indexName, indexNumber); });
    });
  });
}

int32_t TkrServerDatabase::TableChangePassword(const std::string& tableName,
                                               const std::string& password,
                                               const std::string& newPassword) {
  if (const int32_t rc = krCheckTableName(tableName, true, false)) return rc;
  return Run([&] {
    // Opened for sharing, so other cursors may stay open on the table unless they themselves
    // demand exclusive use. There is no separate read-only check: DoTableOpen refuses a read-write
    // cursor on a read-only database.
    return WithCursor(
        tableName, password, krOpenReadWrite, krShareShared,
        [&](TkrServerTableCursor& cursor) { return cursor.InternalChangePassword(newPassword); });
  });
}

int32_t TkrServerDatabase::TableGetAutoIncValue(const std::string& tableName,
                                                const std::string& password, uint32_t& value) {
  value = 0;
  if (const int32_t rc = krCheckTableNamePath(tableName, true, false)) return rc;
  return Run([&] {
    // A read-only, shared cursor is enough, so this works on a read-only database as well. On
    // failure value keeps the 0 set above.
    return WithCursor(tableName, password, krOpenReadOnly, krShareShared,
                      [&](TkrServerTableCursor& cursor) {
                        value = cursor.InternalAutoIncGet();
                        return 0;
                      });
  });
}

// ---- Statements --------------------------------------------------------------------------------

int32_t TkrServerDatabase::StatementAlloc(TkrAbstractStatement*& statement, uint32_t timeout) {
  statement = nullptr;
  return Run([&] { return DoStatementAlloc(statement, timeout); });
}

int32_t TkrServerDatabase::DoStatementAlloc(TkrAbstractStatement*& statement, uint32_t timeout) {
  statement = nullptr;
  // The SQL engine is optional. Without one this is the only place that refuses, and SqlExecDirect
  // gets the same answer through it.
  TkrBaseSqlEngine* sqlEngine = engine_->SqlEngine();
  if (!sqlEngine) return krSetThreadError(krErrCapabilityNotSupported, kSqlEngineRequired);
  TkrAbstractStatement* made = nullptr;
  const int32_t rc = Guard([&] { return sqlEngine->StatementAlloc(this, made, timeout); });
  if (rc != 0) {
    // The SQL engine may fail after it has already made the statement. That one is freed here, so
    // the caller sees a statement only with success.
    if (made) SafeFree(made);
    return rc;
  }
  statement = made;
  return 0;
}

int32_t TkrServerDatabase::SqlExecDirect(uint32_t timeout, uint8_t mode,
                                         const std::u16string& sqlText, rtl::TStream* errorStream,
                                         TkrSqlParamList& params, rtl::TStream* setParamsStream,
                                         TkrAbstractCursor*& cursor, uint8_t cursorMode,
                                         rtl::TStream* resultStream, rtl::TStream* outParamsStream,
                                         uint8_t& failureStage) {
  cursor = nullptr;
  failureStage = 0;
  return RunWithTimeout(timeout, [&] {
    return DoSqlExecDirect(timeout, mode, sqlText, errorStream, params, setParamsStream, cursor,
                           cursorMode, resultStream, outParamsStream, failureStage);
  });
}

int32_t TkrServerDatabase::DoSqlExecDirect(uint32_t timeout, uint8_t mode,
                                           const std::u16string& sqlText, rtl::TStream* errorStream,
                                           TkrSqlParamList& params, rtl::TStream* setParamsStream,
                                           TkrAbstractCursor*& cursor, uint8_t cursorMode,
                                           rtl::TStream* resultStream,
                                           rtl::TStream* outParamsStream, uint8_t& failureStage) {
  cursor = nullptr;
  failureStage = 0;
  // Paired with the leave at the end. The steps between report through codes so that the leave is
  // reached, and a return added in between would leave the nesting one too deep.
  krTimeoutNestEnter();
  TkrAbstractStatement* statement = nullptr;
  int32_t rc = Guard([&]() -> int32_t {
    if (const int32_t code = DoStatementAlloc(statement, timeout)) return code;
    // failureStage tells how far the call got: 0 means no statement was made, 1 that preparing
    // failed, 2 setting the parameters, 3 executing, 4 reading the out parameters. Success ends at
    // 5 with an outParamsStream and at 4 without, so the stage has a meaning only together with
    // the returned code.
    failureStage = 1;
    auto* server = dynamic_cast<TkrServerStatement*>(statement);
    if (!server) return krRefuse(krErrCapabilityNotSupported);
    if (const int32_t code = server->DoPrepare(mode, sqlText, errorStream)) return code;
    failureStage = 2;
    if (const int32_t code = server->DoSetParams(params, setParamsStream)) return code;
    failureStage = 3;
    if (const int32_t code = server->DoExecute(cursor, cursorMode, resultStream)) return code;
    failureStage = 4;
    if (outParamsStream) {
      if (const int32_t code = server->DoGetParams(params, outParamsStream)) return code;
      failureStage = 5;
    }
    return 0;
  });
  if (statement) {
    // The statement is freed before the result goes back, so a cursor handed to the caller has to
    // outlive it. If everything else went well, a failure here becomes the answer and the cursor
    // is given up below.
    const int32_t freed = Guard([&] { SafeFree(statement); });
    if (rc == 0) rc = freed;
  }
  if (rc != 0 && cursor) {
    Guard([&] { SafeFree(cursor); });
    cursor = nullptr;
  }
  krTimeoutNestLeave();
  return rc;
}

// ---- Other operations --------------------------------------------------------------------------

int32_t TkrServerDatabase::GetFreeSpace(int64_t& kBytes) {
  kBytes = 0;
  return Run([&] {
    uint64_t available = 0;
    // A folder in memory has no disk to ask, so it gets the same refusal as a failed query.
    if (folder_->InMemory || !os::GetDiskFreeSpaceEx(folder_->Path, &available, nullptr, nullptr))
      return krRefuse(krErrOSError);
    // Whole units of 1024 bytes, rounded down: 10,000,000 bytes free gives 9765.
    kBytes = static_cast<int64_t>(available / 1024);
    return 0;
  });
}

int32_t TkrServerDatabase::GetPath(std::string& path) {
  path = folder_->Path;
  return 0;
}

int32_t TkrServerDatabase::DoOptionGetInherited(const std::string& name, std::string& value) {
  const int32_t rc = folder_->DoOptionGet(name, value);
  // Only "not found" sends the question on to the base class. A value found in the folder settles
  // it, and any other failure is returned as it is.
  if (rc != krErrObjectNotFound) return rc;
  return TkrAbstractDatabase::DoOptionGetInherited(name, value);
}

int32_t TkrServerDatabase::DoOptionsGetInherited(rtl::TStringList& list) {
  if (const int32_t rc = folder_->DoOptionsGet(list)) return rc;
  rtl::TStringList inherited;
  if (const int32_t rc = TkrAbstractDatabase::DoOptionsGetInherited(inherited)) return rc;
  return OptionsMerge(list, inherited);
}

// Calls back once for each table name, the private ones included. An answer of 1 stops the walk,
// and the last answer is returned, or 0 if there are no tables. Both padlocks stay held
// throughout, so the callback runs under them and should be short and take no lock that comes
// before them. Failures are raised here, since the return value belongs to the callback.
int32_t TkrServerDatabase::ForEachTableDictionary(void* context,
                                                  TkrTableDictionaryCallback callback,
                                                  void* proxy) {
  TPrivateListGuard guard(*folder_, *privateTables_);
  rtl::TStringList names;
  RaiseOnFailure(DoGetTableNames(names));
  int32_t answer = 0;
  for (int i = 0; i < names.Count() && answer != 1; ++i) {
    TkrServerRootTable* open = FindPrivateTable(names[i]);
    if (!open) open = folder_->FindOpenTable(names[i]);
    if (open) {
      // An open table's own dictionary is passed, not a copy. The callback mustn't keep the
      // reference, as the table can go once the padlocks are released.
      answer = callback(proxy, *open->Dictionary, context);
      continue;
    }
    // Made anew for each table that isn't open and freed at the end of the pass, so the callback
    // can't keep this one either.
    rtl::Owned<TkrServerDataDict> dictionary = rtl::MakeOwned<TkrServerDataDict>();
    RaiseOnFailure(DoTableGetDictionary(names[i], "", dictionary.get()));
    answer = callback(proxy, *dictionary, context);
  }
  return answer;
}

}  // namespace kr
