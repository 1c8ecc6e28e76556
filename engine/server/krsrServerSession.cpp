/*
 * Carries out what a client asks of its server session (alias maintenance, passwords, listing
 * registered classes, opening databases on folders, the SQL default locale) and keeps the status
 * of long-running table tasks. Session requests mostly run their work inside Guard, which yields
 * the result code, and many also pass it through NotifyAround with an action code. A database
 * request is resolved to a folder path, then to a folder object, and last checked against the
 * databases already open there before it is registered. Task status is shared between the running
 * thread and its observers under the task's padlock, and cancellation is a flag the run picks up
 * when it reports progress.
 */
#include "engine/server/krsrServerSession.h"

#include <limits>
#include <vector>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdRefIntegrityDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrAliasHandler.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/storage/krsrAutoIncEngineBase.h"
#include "engine/storage/krsrEncryptionEngineBase.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "platform/os/Files.h"
#include "platform/os/Threads.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrServerSession";
constexpr const char* kSqlDefaultLocaleOption = "SQL_DEFAULT_LOCALE";

// Appends to the list without clearing it; the registry needs an Entries() range whose elements
// have a name. GetRegisteredClassNames clears the list beforehand.
template <class Registry>
void AddRegistryNames(const Registry& registry, rtl::TStringList& list) {
  for (const auto& entry : registry.Entries()) list.Add(entry.name);
}

}  // namespace

// ---- TkrServerSession --------------------------------------------------------------------

TkrServerSession::TkrServerSession(TkrServerEngine* engine, uint32_t timeout,
                                   const std::string& userName, const std::string& password,
                                   const std::string& clientName, int32_t clientVersion)
    : TkrAbstractSession(engine, timeout, userName, password, clientName),
      clientVersion_(clientVersion) {
  // Passwords that differ in case are different passwords: "Abc" and "abc" can both be held.
  // PasswordAdd and PasswordRemove compare with == to the same effect.
  passwords_.SetCaseSensitive(true);
}

TkrServerSession::~TkrServerSession() = default;

// The cast holds because the constructor accepts nothing but a TkrServerEngine and hands it to the
// base class.
TkrServerEngine* TkrServerSession::ServerEngine() const {
  return static_cast<TkrServerEngine*>(Engine());
}

// Appends the lines GetInfo gives for this session to the reason, so that a refused lock can tell
// who holds it.
void TkrServerSession::DescribeLockSession(TkrLockFailureReason& reason) {
  rtl::TStringList lines;
  GetInfo(lines);
  reason.AddStrings(lines);
}

int32_t TkrServerSession::GetClientVersion() {
  return clientVersion_;
}

// The common path of the alias methods. The caller evaluates the name check first and passes its
// code in; a nonzero code returns before the timeout is started or an extender is notified.
// Without an engine or an alias handler the result is krNotSupported. The work gets the handler by
// reference, so it need not test for null itself.
template <class F>
int32_t TkrServerSession::AliasOperation(int32_t nameCheck, TkrExtenderAction action,
                                         TkrExtenderArgs args, F&& work) {
  if (nameCheck != 0) return nameCheck;
  TkrServerEngine* engine = ServerEngine();
  TkrBaseAliasHandler* handler = engine ? engine->AliasHandler() : nullptr;
  if (!handler) return krNotSupported();
  return Guard([&] {
    StartTimeout();
    return NotifyAround(action, args, [&] { return work(*handler); });
  });
}

int32_t TkrServerSession::AliasAdd(const std::string& alias, const std::string& path) {
  return AliasOperation(krCheckAliasName(alias, false), eaAliasAdd, {alias, path},
                        [&](TkrBaseAliasHandler& h) { return h.AliasAdd(alias, path); });
}

int32_t TkrServerSession::AliasDelete(const std::string& alias) {
  return AliasOperation(krCheckAliasName(alias, true), eaAliasDelete, {alias},
                        [&](TkrBaseAliasHandler& h) { return h.AliasDelete(alias); });
}

int32_t TkrServerSession::AliasModify(const std::string& alias, const std::string& newAlias,
                                      const std::string& newPath) {
  // The current name is checked first and its error wins. An empty newAlias skips the second check
  // and goes to the handler as it is.
  int32_t nameCheck = krCheckAliasName(alias, true);
  if (nameCheck == 0 && !newAlias.empty()) nameCheck = krCheckAliasName(newAlias, false);
  return AliasOperation(
      nameCheck, eaAliasModify, {alias, newAlias, newPath},
      [&](TkrBaseAliasHandler& h) { return h.AliasModify(alias, newAlias, newPath); });
}

// Drops the entries whose names fail the same check AliasAdd applies to a new alias, so a list of
// three with one such name comes back with two. The handler's own result code is returned whatever
// was dropped.
int32_t TkrServerSession::AliasGetList(TkrAliasList& list) {
  list.Items.clear();
  return AliasOperation(
      0, eaAliasGetList, {static_cast<rtl::TObject*>(&list)}, [&](TkrBaseAliasHandler& h) {
        const int32_t rc = h.AliasGetList(list);
        // The checks' texts do not stay behind as the thread's error.
        int32_t code;
        std::string text;
        krGetThreadError(code, text);
        // Walks from the back so that an erase does not shift entries still to be tested. The
        // counter stays one above the index, which keeps the unsigned value from passing below
        // zero.
        for (size_t i = list.Items.size(); i > 0; --i)
          if (krCheckAliasName(list.Items[i - 1].AliasName, false) != 0)
            list.Items.erase(list.Items.begin() + static_cast<std::ptrdiff_t>(i - 1));
        krStoreThreadError(code, text);
        return rc;
      });
}

int32_t TkrServerSession::AliasGetPath(const std::string& alias, std::string& path) {
  // Cleared before the name check, so a refused name leaves an empty path and not the caller's old
  // value.
  path.clear();
  return AliasOperation(krCheckAliasName(alias, true), eaAliasGetPath,
                        {alias, static_cast<void*>(&path)},
                        [&](TkrBaseAliasHandler& h) { return h.AliasGetPath(alias, path); });
}

// Runs the work under the session's activity lock, which keeps the password methods from changing
// passwords_ at the same time. The lock is taken outside Guard: a failure in the work becomes a
// result code, but one in taking the lock does not.
template <class F>
int32_t TkrServerSession::PasswordOperation(F&& work) {
  StartTimeout();
  TkrSimpleLock* lock = ActivityLock();
  RTL_ASSERT(kUnit, lock != nullptr);
  // The refusals of the lock leave as exceptions.
  TkrSimpleLockGuard inside(*lock);
  return Guard(work);
}

int32_t TkrServerSession::PasswordAdd(const std::string& password) {
  return PasswordOperation([&] {
    if (password.empty()) return krRefuse(krErrInvalidParameter);
    // A duplicate is refused, not ignored, so a password is in the list at most once and
    // PasswordRemove can stop at its first match.
    for (int i = 0; i < passwords_.Count(); ++i)
      if (passwords_.Strings(i) == password) return krRefuse(krErrNameNotUnique);
    passwords_.Add(password);
    return 0;
  });
}

int32_t TkrServerSession::PasswordRemove(const std::string& password) {
  return PasswordOperation([&] {
    if (password.empty()) return krRefuse(krErrInvalidParameter);
    for (int i = 0; i < passwords_.Count(); ++i) {
      if (passwords_.Strings(i) == password) {
        passwords_.Delete(i);
        return 0;
      }
    }
    return krRefuse(krErrObjectNotFound);
  });
}

// Succeeds on an empty list too, unlike PasswordRemove, which refuses a password it does not find.
int32_t TkrServerSession::PasswordRemoveAll() {
  return PasswordOperation([&] {
    passwords_.Clear();
    return 0;
  });
}

int32_t TkrServerSession::CloseInactiveFolders() {
  return Guard([&] {
    StartTimeout();
    return NotifyAround(eaCloseInactiveFolders, {},
                        [&] { return ServerEngine()->CloseInactiveFolders(); });
  });
}

int32_t TkrServerSession::CloseInactiveTables() {
  return Guard([&] {
    StartTimeout();
    return NotifyAround(eaCloseInactiveTables, {},
                        [&] { return ServerEngine()->CloseInactiveTables(); });
  });
}

int32_t TkrServerSession::GetRegisteredClassNames(uint8_t kind, rtl::TStringList& list) {
  list.Clear();
  list.BeginUpdate();
  // The code is held in rc and not returned at once, so that EndUpdate also follows a refusal and
  // the list is not left in its updating state.
  const int32_t rc = Guard([&] {
    return NotifyAround(eaGetRegisteredClassNames,
                        {static_cast<int32_t>(kind), static_cast<rtl::TObject*>(&list)}, [&] {
                          switch (kind) {
                            case krClassKindAutoIncEngines:
                              AddRegistryNames(TkrBaseAutoIncEngine::EngineRegistry(), list);
                              return 0;
                            case krClassKindBlobDescriptors:
                              AddRegistryNames(TkrBaseBlobDescriptor::Registry(), list);
                              return 0;
                            case krClassKindEncryptionEngines:
                              TkrBaseEncryptionEngine::ListEngines(list, 0);
                              return 0;
                            case krClassKindDefaultValueDescriptors:
                              AddRegistryNames(TkrBaseDefaultValueDescriptor::Registry(), list);
                              return 0;
                            case krClassKindValidationDescriptors:
                              AddRegistryNames(TkrBaseFieldValidationDescriptor::Registry(), list);
                              return 0;
                            case krClassKindRecordEngines:
                              AddRegistryNames(TkrBaseRecordEngine::EngineRegistry(), list);
                              return 0;
                            case krClassKindActionDescriptors:
                              AddRegistryNames(TkrBaseActionDescriptor::Registry(), list);
                              return 0;
                            // An unknown kind is refused, and the list stays empty because it was
                            // cleared at the start.
                            default:
                              return krRefuse(krErrObjectNotFound);
                          }
                        });
  });
  list.EndUpdate();
  return rc;
}

// Tells whether a database with the given modes may not join those already open in a folder. For
// example, a shared read-write request conflicts with an open readers-only database, while a
// shared read-only request does not; a readers-only request conflicts with any open writer, even a
// shared one.
bool krDatabaseShareConflict(std::span<const TkrDatabaseModes> open, TkrOpenMode openMode,
                             TkrShareMode shareMode) {
  if (open.empty()) return false;
  // Looking at the first entry is enough for exclusive use: an exclusive database admitted by this
  // check came into an empty folder, and later requests are then refused here. An exclusive
  // request is itself refused as soon as anything is open.
  if (open.front().ShareMode == krShareExclusive || shareMode == krShareExclusive) return true;
  const bool writes = openMode != krOpenReadOnly;
  for (const TkrDatabaseModes& other : open) {
    const bool otherWrites = other.OpenMode != krOpenReadOnly;
    switch (shareMode) {
      case krShareShared:
        // Another database lets readers only in.
        if (writes && other.ShareMode == krShareReadersOnly) return true;
        break;
      case krShareReadersOnly:
        // Readers only: no other database may write, and a writer cannot join another
        // readers-only database.
        if (otherWrites || (writes && other.ShareMode == krShareReadersOnly)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

int32_t TkrServerSession::DatabaseOpen(TkrAbstractDatabase*& database, const std::string& kind,
                                       const std::string& aliasOrPath,
                                       TkrAbstractTransContext* transContext, TkrOpenMode openMode,
                                       TkrShareMode shareMode, uint32_t timeout) {
  database = nullptr;
  TkrAbstractDatabase* made = nullptr;
  const int32_t rc = Guard([&] {
    StartTimeout();
    std::string aliasName, path;
    // The kind is compared without regard to case. An alias is resolved by the handler directly,
    // so no eaAliasGetPath notification is sent from here.
    if (rtl::SameText(kind, "Name")) {
      int32_t check = krCheckAliasName(aliasOrPath, true);
      if (check != 0) return check;
      TkrBaseAliasHandler* handler = ServerEngine()->AliasHandler();
      if (!handler) return krNotSupported();
      check = handler->AliasGetPath(aliasOrPath, path);
      if (check != 0) return check;
      aliasName = aliasOrPath;
    } else if (rtl::SameText(kind, "Path")) {
      path = aliasOrPath;
    } else {
      return krNotSupported();
    }
    // Trimming comes before the in-memory test, so a path of blanks counts as empty and skips the
    // directory check.
    path = rtl::Trim(path);
    // An empty path and one beginning with "#" name an in-memory folder.
    if (!path.empty() && path.front() != '#') {
      path = krServerFolderPath(path);
      if (!os::DirectoryExists(path)) return krRefuse(krErrFolderMissing);
    }
    TkrServerEngine* engine = ServerEngine();
    // Held from the lookup until the database is registered in the folder, so no other holder of
    // this padlock sees the folder between the two steps. The order is the engine's folder padlock
    // first, then the folder's database padlock inside OpenDatabaseOnFolder.
    TkrPadlockGuard folders(engine->FolderPadlock());
    // A folder made here stays registered when the database cannot be opened.
    TkrServerFolder* folder = TkrServerFolder::FindOrCreate(engine, path);
    return OpenDatabaseOnFolder(made, aliasName, transContext, folder, openMode, shareMode, false,
                                timeout);
  });
  if (rc != 0) {
    if (made) SafeFree(made);
    return rc;
  }
  database = made;
  return 0;
}

int32_t TkrServerSession::TransContextCreate(TkrAbstractTransContext*& transContext,
                                             uint32_t timeout) {
  transContext = nullptr;
  return Guard([&] { transContext = rtl::Create<TkrServerTransContext>(this, timeout); });
}

int32_t TkrServerSession::OpenDatabaseOnFolder(TkrAbstractDatabase*& database,
                                               const std::string& aliasName,
                                               TkrAbstractTransContext* transContext,
                                               TkrServerFolder* folder, TkrOpenMode openMode,
                                               TkrShareMode shareMode, bool skipShareCheck,
                                               uint32_t timeout) {
  database = nullptr;
  TkrServerDatabase* made = nullptr;
  const int32_t rc = Guard([&] {
    // The share check and the new database both use the effective mode. Write-only is widened to
    // read-write, and a read-only folder turns any request into read-only, so a read-write request
    // there is not counted as a writer.
    TkrOpenMode effective = openMode == krOpenWriteOnly ? krOpenReadWrite : openMode;
    if (folder->ReadOnly) effective = krOpenReadOnly;
    // Made (and so in this session's list) before the folder's database padlock is taken:
    // a session frees its databases under its list's padlock, and a database leaves its
    // folder under the folder's, so the two are never taken the other way round.
    made = rtl::Create<TkrServerDatabase>(this, transContext, aliasName, folder, timeout, effective,
                                          shareMode);
    TkrPadlockGuard databases(folder->DatabasePadlock);
    // The check and RegisterInFolder happen under one hold of the padlock; otherwise two
    // conflicting requests could both pass before either was in the list.
    if (!skipShareCheck) {
      std::vector<TkrDatabaseModes> open;
      for (TkrFolderDatabaseLink* l = folder->FirstDatabase; l; l = l->Next) {
        const auto* other = static_cast<const TkrServerDatabase*>(l->Database);
        open.push_back({other->OpenMode(), other->ShareMode()});
      }
      if (krDatabaseShareConflict(open, effective, shareMode))
        return krRefuse(krErrNoExclusiveAccess);
    }
    made->RegisterInFolder();
    return 0;
  });
  if (rc != 0) {
    // Reached after the lambda has released the database padlock, so freeing the refused database
    // does not happen under it.
    if (made) SafeFree(made);
    return rc;
  }
  database = made;
  return 0;
}

// A given password is tried alone; an empty one means the session's passwords in list order. The
// result is a separate list owned by the caller, and it is empty when the session holds none.
std::unique_ptr<rtl::TStringList> TkrServerSession::PasswordsToTry(const std::string& password) {
  auto list = std::make_unique<rtl::TStringList>();
  if (!password.empty())
    list->Add(password);
  else
    for (int i = 0; i < passwords_.Count(); ++i) list->Add(passwords_.Strings(i));
  return list;
}

// Returns a descriptor the session keeps owning, or null when there is no usable default. The
// release store in TDone pairs with the acquire load here, so a thread that sees the flag also
// sees the finished pointer. The second test under the lock stops a thread that waited from
// reading the option again.
TkrLocaleDescriptor* TkrServerSession::GetSqlDefaultLocale() {
  // Looked up once: from then on read without the lock.
  if (localeLookedUp_.load(std::memory_order_acquire)) return sqlDefaultLocale_.get();
  std::lock_guard<std::mutex> lock(localeLock_);
  if (!localeLookedUp_.load(std::memory_order_relaxed)) {
    // Done even when the reading fails (the session then has no default locale).
    struct TDone {
      std::atomic<bool>& LookedUp;
      ~TDone() { LookedUp.store(true, std::memory_order_release); }
    } done{localeLookedUp_};
    ReadSqlDefaultLocale();
  }
  return sqlDefaultLocale_.get();
}

void TkrServerSession::ReadSqlDefaultLocale() {
  sqlDefaultLocale_.reset();
  std::string text;
  if (DoOptionGet(kSqlDefaultLocaleOption, text) != 0) return;
  int64_t id;
  // Parsed in 64 bits so that a large number is rejected, not wrapped: "3000000000" parses but
  // exceeds 2147483647. Zero, negative numbers and text that is no number also leave the session
  // without a default locale.
  if (!rtl::TryStrToInt64(text, id) || id <= 0 || id > std::numeric_limits<int32_t>::max()) return;
  auto descriptor = std::make_unique<TkrLocaleDescriptor>(nullptr);
  descriptor->SetIsLiteralDefaultLocale(true);
  descriptor->SetLocale(static_cast<int32_t>(id));
  // Handed over only once fully set up, so an exception in the setters leaves the pointer null.
  sqlDefaultLocale_ = std::move(descriptor);
}

// ---- TkrServerTaskInfo -------------------------------------------------------------------

TkrServerTaskInfo::TkrServerTaskInfo(TkrAbstractSession* session, uint32_t total, uint8_t priority)
    : TkrAbstractTaskInfo(session), priority_(priority) {
  status_.Total = total;
  status_.StartTick = os::GetTickCount();
}

// Asks the run to stop and waits for it before the base class is torn down, since the run still
// uses this object.
void TkrServerTaskInfo::BeforeDestruction() {
  if (threadRunning_.load()) {
    {
      // Released before the wait below: the run takes the same padlock in UpdateProgress and could
      // not end while it was held here.
      TkrPadlockGuard lock(padlock_);
      cancelRequested_ = true;
    }
    while (threadRunning_.load()) os::Sleep(ThreadWaitStep);
  }
  TkrAbstractTaskInfo::BeforeDestruction();
}

// Waits for the run to end but sets no cancel flag itself after the base class's Shutdown.
void TkrServerTaskInfo::Shutdown() {
  TkrAbstractTaskInfo::Shutdown();
  while (threadRunning_.load()) os::Sleep(ThreadWaitStep);
}

int32_t TkrServerTaskInfo::GetStatus(bool& finished, TkrTaskStatus& status) {
  return Guard([&] {
    // The whole status is copied under the padlock, so the counts, percentage and error code
    // belong to the same update.
    TkrPadlockGuard lock(padlock_);
    finished = status_.Finished;
    status = status_;
  });
}

int32_t TkrServerTaskInfo::Cancel() {
  return Guard([&] {
    TkrPadlockGuard lock(padlock_);
    // A repeated call changes nothing, so the tick of the first cancellation stays.
    if (cancelRequested_) return;
    cancelRequested_ = true;
    status_.ErrorCode = krErrTaskAborted;
    status_.LastUpdateTick = os::GetTickCount();
    // A running task is finished when its run has ended (MarkFinished), not before: a caller
    // that sees Finished may free what the run still uses.
    if (!threadRunning_.load()) status_.Finished = true;
  });
}

// Called by the run to report its counts; true tells it to stop. After a cancellation the status
// is left untouched, so the krErrTaskAborted set by Cancel is not overwritten by a later report.
bool TkrServerTaskInfo::UpdateProgress(uint32_t read, uint32_t written, int32_t errorCode) {
  TkrPadlockGuard lock(padlock_);
  if (cancelRequested_) return true;
  status_.Read = read;
  status_.Written = written;
  status_.ErrorCode = errorCode;
  status_.LastUpdateTick = os::GetTickCount();
  const uint32_t total = status_.Total;
  if (total != 0) {
    // Large counts are scaled down first so that the product stays within 32 bits.
    if (read < (1u << 24))
      status_.PercentDone = static_cast<uint8_t>(read * 100u / total);
    else if ((total >> 7) != 0)
      status_.PercentDone = static_cast<uint8_t>((read >> 7) * 100u / (total >> 7));
  }
  return false;
}

// Leaves the error code as the last UpdateProgress or Cancel set it, so the outcome has to be
// reported before this call.
void TkrServerTaskInfo::MarkFinished() {
  TkrPadlockGuard lock(padlock_);
  status_.Finished = true;
}

bool TkrServerTaskInfo::CancelRequested() const {
  TkrPadlockGuard lock(padlock_);
  return cancelRequested_;
}

}  // namespace kr
