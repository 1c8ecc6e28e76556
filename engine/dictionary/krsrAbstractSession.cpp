/*
 * Carries the behaviour that engine implementations inherit: intrusive ownership lists, live
 * counting, locked option calls, and the opening and closing of sessions, databases and
 * transaction contexts. A session owns lists of tasks, databases and contexts; a database sits in
 * both its session's list and the list of the context it uses, and forwards its transaction calls
 * to that context. Objects link themselves in AfterConstruction and unlink in BeforeDestruction,
 * with the destructors repeating the unlinking for objects that skipped that step. Closing runs
 * from the session's activity lock into CloseAll, which shuts everything down before it frees
 * anything. Operations without a base implementation reset their out parameters and answer
 * krErrCapabilityNotSupported. The table and alias name checks at the end use no object state.
 */
#include "engine/dictionary/krsrAbstractSession.h"

#include <utility>

#include "engine/dictionary/krsrOptionsStamp.h"
#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "platform/os/Threads.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ObjectAs.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrAbstractSession";

// Answer of a database's transaction calls while it has no context. Code and text also go to the
// thread's last-error pair, as with any other failing operation.
int32_t NoTransContext() {
  return krSetThreadError(krErrInvalidHandle, krErrorCodeText(krErrInvalidHandle));
}

TkrExceptionClass EngineExceptionClass(const TkrAbstractServerObject& obj) {
  TkrBaseServerEngine* engine = obj.GetServerEngine();
  return engine ? engine->GetExceptionClass() : nullptr;
}

}  // namespace

int32_t krNotSupported() {
  return krSetThreadError(krErrCapabilityNotSupported,
                          krErrorCodeText(krErrCapabilityNotSupported));
}

// ---- TkrServerObjectList -----------------------------------------------------------------

void TkrServerObjectList::Link(TkrServerObjectLink& link, TkrAbstractServerObject* object) {
  TkrPadlockGuard lock(padlock_);
  // Tested under the padlock, so two threads linking the same link cannot both insert it. The flag
  // does not say which list holds the link: a link still in another list is ignored here too, so
  // it has to be unlinked there first.
  if (link.Linked) return;
  link.Object = object;
  link.Prev = nullptr;
  // Linking A and then B gives newest_ = B, B.Next = A, A.Prev = B and oldest_ = A. Next therefore
  // leads to older objects and Prev to newer ones.
  link.Next = newest_;
  if (newest_)
    newest_->Prev = &link;
  else
    oldest_ = &link;
  newest_ = &link;
  link.Linked = true;
}

void TkrServerObjectList::Unlink(TkrServerObjectLink& link) {
  TkrPadlockGuard lock(padlock_);
  // Makes a second Unlink harmless, which the classes below rely on: BeforeDestruction and the
  // destructor both unlink the same link. The caller must pass a link of this list, because the
  // end pointers changed below are this list's own.
  if (!link.Linked) return;
  if (link.Prev)
    link.Prev->Next = link.Next;
  else
    newest_ = link.Next;
  if (link.Next)
    link.Next->Prev = link.Prev;
  else
    oldest_ = link.Prev;
  link.Prev = link.Next = nullptr;
  link.Linked = false;
}

// The pointer is only compared, not followed, so it may belong to an object that no longer exists.
bool TkrServerObjectList::Contains(const TkrAbstractServerObject* object) const {
  TkrPadlockGuard lock(padlock_);
  for (TkrServerObjectLink* l = newest_; l; l = l->Next)
    if (l->Object == object) return true;
  return false;
}

// Walks the whole list, as no counter is kept. The number can be out of date as soon as the
// padlock is released.
int TkrServerObjectList::Count() const {
  TkrPadlockGuard lock(padlock_);
  int n = 0;
  for (TkrServerObjectLink* l = newest_; l; l = l->Next) ++n;
  return n;
}

// The pointers are not owned and nothing keeps the objects alive. A caller that uses them must
// hold Padlock() from before this call until it is done, as ShutdownAll and MoveDatabasesAway do;
// this means the padlock is entered again by the same thread.
std::vector<TkrAbstractServerObject*> TkrServerObjectList::Objects(bool oldestFirst) const {
  TkrPadlockGuard lock(padlock_);
  std::vector<TkrAbstractServerObject*> result;
  if (oldestFirst)
    for (TkrServerObjectLink* l = oldest_; l; l = l->Prev) result.push_back(l->Object);
  else
    for (TkrServerObjectLink* l = newest_; l; l = l->Next) result.push_back(l->Object);
  return result;
}

void TkrServerObjectList::ShutdownAll(TkrAbstractServerObject& owner) {
  // Held throughout: an object of the list cannot finish its destruction meanwhile (it
  // unlinks itself under this padlock), and one that began it is skipped.
  TkrPadlockGuard lock(padlock_);
  // The walk goes over a copy, so an object may unlink itself during its Shutdown without breaking
  // the iteration.
  for (TkrAbstractServerObject* obj : Objects(true)) {
    if (obj->Destroying()) continue;
    try {
      obj->Shutdown();
    } catch (...) {
      owner.HandleCurrentException();
    }
  }
}

void TkrServerObjectList::FreeAll(TkrAbstractServerObject& owner, bool oldestFirst) {
  for (;;) {
    // The next object is chosen under the padlock, and freed without it: freeing takes the
    // locks of the object's own relations (its folder, its tables), which may be held while
    // objects join this list, so this list's padlock must not be held around them.
    TkrServerObjectLink* link;
    {
      // Each round starts again from the end of the list instead of remembering a position, since
      // links can change while the padlock is released. The loop moves on because a freed object
      // unlinks itself in BeforeDestruction. An object that neither unlinked nor counted as
      // Destroying after a successful Free would be chosen again.
      TkrPadlockGuard lock(padlock_);
      link = oldestFirst ? oldest_ : newest_;
      while (link && link->Object->Destroying()) link = oldestFirst ? link->Prev : link->Next;
      // Also reached with objects still in the list, when all of them are already being destroyed.
      // A return thus does not prove that the list is empty.
      if (!link) return;
    }
    try {
      link->Object->Free();
    } catch (...) {
      owner.HandleCurrentException();
      // An object that failed to go must not hold the walk.
      Unlink(*link);
    }
  }
}

// ---- TkrAbstractTimeoutObject ------------------------------------------------------------

TkrAbstractTimeoutObject::TkrAbstractTimeoutObject(TkrExtendableServerObject* parent,
                                                   uint32_t timeout)
    : TkrExtendableServerObject(parent), timeout_(timeout) {
  // The session's lock, reached through the parent (a database for a cursor): a session
  // sets its own.
  if (auto* p = rtl::ObjectAs<TkrAbstractTimeoutObject>(parent)) activityLock_ = p->ActivityLock();
}

// The flag is cleared before the count is lowered, so another call cannot lower it twice. The
// inherited step runs whether or not the object was counted, which covers a construction that
// failed before CountLive.
void TkrAbstractTimeoutObject::BeforeDestruction() {
  if (counted_) {
    counted_ = false;
    if (countedEngine_) countedEngine_->DecLiveCount(countKind_);
  }
  TkrExtendableServerObject::BeforeDestruction();
}

void TkrAbstractTimeoutObject::SetTimeout(uint32_t milliseconds) {
  // Relaxed order is enough because the value guards no other data. An operation reads it once
  // when it arms its deadline, so a change affects later operations and not one already running.
  timeout_.store(milliseconds, std::memory_order_relaxed);
}

// Answers null when no session is found, and most callers here test for that. A session answers
// itself directly, having no parent to search.
TkrAbstractSession* TkrAbstractTimeoutObject::Session() const {
  if (IsSession())
    return rtl::ObjectAs<TkrAbstractSession>(const_cast<TkrAbstractTimeoutObject*>(this));
  return rtl::ObjectAs<TkrAbstractSession>(SessionObject());
}

void TkrAbstractTimeoutObject::StartTimeout() const {
  // The hook is loaded at each call and called without a test, so a callable function must be
  // installed before the first operation.
  gkrTimeoutStartHook.load()(Timeout());
}

// Engine and kind are remembered so that BeforeDestruction lowers exactly the counter raised here.
// Without an engine the object is still marked as counted, but neither step touches a counter.
void TkrAbstractTimeoutObject::CountLive(TkrLiveCount kind) {
  if (counted_) return;
  countedEngine_ = GetServerEngine();
  countKind_ = kind;
  if (countedEngine_) countedEngine_->IncLiveCount(kind);
  counted_ = true;
}

void TkrAbstractTimeoutObject::LeaveLock(TkrSimpleLock& lock) noexcept {
  try {
    lock.Unlock();
  } catch (...) {
    // Entered by this thread just before: a leave cannot be refused.
  }
}

// The option calls use Locked and not Operation: they wait on the activity lock's rules and turn
// exceptions into codes, but arm no deadline.
int32_t TkrAbstractTimeoutObject::OptionRemove(const std::string& name) {
  return Locked([&] { return DoOptionRemove(name); });
}

int32_t TkrAbstractTimeoutObject::OptionSet(const std::string& name, const std::string& value) {
  return Locked([&] { return DoOptionSet(name, value); });
}

int32_t TkrAbstractTimeoutObject::OptionGetLocal(const std::string& name, std::string& value) {
  // Cleared before the lock is tried, so the caller gets an empty value even when the lock refuses
  // the call and the body never runs.
  value.clear();
  return Locked([&] { return DoOptionGetLocal(name, value); });
}

int32_t TkrAbstractTimeoutObject::OptionGet(const std::string& name, std::string& value) {
  value.clear();
  return Locked([&] { return DoOptionGet(name, value); });
}

int32_t TkrAbstractTimeoutObject::OptionsGetLocal(rtl::TStringList& list) {
  return Locked([&] { return DoOptionsGetLocal(list); });
}

int32_t TkrAbstractTimeoutObject::OptionsGet(rtl::TStringList& list) {
  return Locked([&] { return DoOptionsGet(list); });
}

// ---- TkrAbstractSession ------------------------------------------------------------------

TkrAbstractSession::TkrAbstractSession(TkrBaseServerEngine* engine, uint32_t timeout,
                                       std::string userName, std::string password,
                                       std::string clientName)
    : TkrAbstractTimeoutObject(nullptr, timeout),
      engine_(engine),
      lock_(std::make_unique<TkrSimpleLock>(rtl::TNotifyEvent{this, &CloseAllEvent})),
      connectedSince_(rtl::Now()),
      userName_(std::move(userName)),
      password_(std::move(password)),
      clientName_(std::move(clientName)) {
  // The base constructor got a null parent and so found no lock to take over. Databases and
  // contexts made later copy this pointer from their parent in their own constructors, so it has
  // to be set before any of them is created.
  SetActivityLock(lock_.get());
}

// Virtual calls made from here reach this class's versions, because the derived part is already
// gone. Work that needs an implementation's UnlinkFromEngine or CloseAll must be done before
// destruction gets this far.
TkrAbstractSession::~TkrAbstractSession() {
  try {
    UnlinkFromEngine();
  } catch (...) {
    // A destructor does not throw.
  }
  // Children left by a close that did not happen (a terminate whose wait ran out) would
  // keep the lock and this session: free them now when no other thread is inside.
  if (!Closed() && !lock_->CleanupStarted() && lock_->Owner() == 0) {
    try {
      CloseAll(lock_.get());
    } catch (...) {
    }
  }
}

void TkrAbstractSession::AfterConstruction() {
  if (engine_) engine_->LinkSession(engineLink_, this);
  TkrAbstractTimeoutObject::AfterConstruction();
  CountLive(TkrLiveCount::Sessions);
}

void TkrAbstractSession::Shutdown() {
  // Close and wait are both requested, so the children are normally freed before the inherited
  // Shutdown reports the closing. The exception is a wait that runs out, which the destructor
  // deals with.
  Terminate(true, true);
  TkrAbstractTimeoutObject::Shutdown();
}

void TkrAbstractSession::CloseAllEvent(void* self, rtl::TObject* sender) {
  static_cast<TkrAbstractSession*>(self)->CloseAll(sender);
}

int32_t TkrAbstractSession::GetClientVersion() {
  return krEngineVersion;
}

int32_t TkrAbstractSession::GetServerVersion() {
  return krEngineVersion;
}

void TkrAbstractSession::UnlinkFromEngine() {
  if (engine_) engine_->UnlinkSession(engineLink_);
}

void TkrAbstractSession::Terminate(bool close, bool wait) {
  if (lock_) lock_->Terminate(close, wait);
}

// All three lists are shut down before anything is freed, so running work is told to stop while
// the objects it uses still exist. Databases go before contexts: freeing a context that still has
// databases would make MoveDatabasesAway create a new context for each. A database frees its own
// context, so the last FreeAll mainly meets shared ones.
void TkrAbstractSession::CloseAll(rtl::TObject*) {
  tasks_.ShutdownAll(*this);
  databases_.ShutdownAll(*this);
  transContexts_.ShutdownAll(*this);
  tasks_.FreeAll(*this, false);
  databases_.FreeAll(*this, false);
  transContexts_.FreeAll(*this, false);
  // Set after the last free and before the signal, so a thread woken by the done event finds
  // Closed() true. The release store pairs with the acquire load in Closed(), which makes the
  // effects of the freeing visible to that thread.
  closed_.store(true, std::memory_order_release);
  lock_->SignalDone();
}

int32_t TkrAbstractSession::ValidateSessionHandle(uint32_t handle,
                                                  TkrAbstractSession*& session) noexcept {
  return ValidateHandle<TkrAbstractSession>(nullptr, handle, session);
}

int32_t TkrAbstractSession::AliasAdd(const std::string&, const std::string&) {
  return krNotSupported();
}

int32_t TkrAbstractSession::AliasDelete(const std::string&) {
  return krNotSupported();
}

int32_t TkrAbstractSession::AliasModify(const std::string&, const std::string&,
                                        const std::string&) {
  return krNotSupported();
}

// This and the other refusing operations with out parameters reset them first, so a caller that
// looks at the result without testing the code finds nothing left from an earlier call.
int32_t TkrAbstractSession::AliasGetList(TkrAliasList& list) {
  list.Items.clear();
  return krNotSupported();
}

int32_t TkrAbstractSession::AliasGetPath(const std::string&, std::string& path) {
  path.clear();
  return krNotSupported();
}

int32_t TkrAbstractSession::PasswordAdd(const std::string&) {
  return krNotSupported();
}

int32_t TkrAbstractSession::PasswordRemove(const std::string&) {
  return krNotSupported();
}

int32_t TkrAbstractSession::PasswordRemoveAll() {
  return krNotSupported();
}

int32_t TkrAbstractSession::CloseInactiveFolders() {
  return krNotSupported();
}

int32_t TkrAbstractSession::CloseInactiveTables() {
  return krNotSupported();
}

int32_t TkrAbstractSession::DatabaseOpen(TkrAbstractDatabase*& database, const std::string&,
                                         const std::string&, TkrAbstractTransContext*, TkrOpenMode,
                                         TkrShareMode, uint32_t) {
  database = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractSession::TransContextCreate(TkrAbstractTransContext*& transContext, uint32_t) {
  transContext = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractSession::GetRegisteredClassNames(uint8_t, rtl::TStringList& list) {
  list.Clear();
  return krNotSupported();
}

// Lines are appended and the list is not cleared, so several objects can describe themselves into
// one list. Each readable text is joined with named values from krAddExtraInfo. An authenticated
// user "demo" gives "Username: demo [authenticated]" plus two such values; an empty name gives the
// anonymous line without Session.Authenticated. The password is not written.
void TkrAbstractSession::GetInfo(rtl::TStringList& lines) {
  const std::string since = rtl::DateTimeToStr(connectedSince_);
  lines.Add(krAddExtraInfo("Session.ID", rtl::UIntToStr(Handle())) + "Connected since: " + since +
            krAddExtraInfo("Session.ConnectedSince", since));
  if (!userName_.empty()) {
    lines.Add("Username: " + userName_ + " [" +
              (authenticated_ ? "authenticated" : "not authenticated") + "]" +
              krAddExtraInfo("Session.UserName", userName_) +
              krAddExtraInfo("Session.Authenticated", authenticated_ ? "1" : "0"));
  } else {
    lines.Add("anonymous User" + krAddExtraInfo("Session.UserName", ""));
  }
  if (!clientName_.empty()) lines.Add("Connected from: " + clientName_);
}

// ---- TkrBaseTransContext -----------------------------------------------------------------

int32_t TkrBaseTransContext::TransactionStart(bool, bool) {
  return krNotSupported();
}

int32_t TkrBaseTransContext::TransactionStartWith(bool, bool, std::span<TkrAbstractCursor* const>) {
  return krNotSupported();
}

int32_t TkrBaseTransContext::TransactionCommit() {
  return krNotSupported();
}

int32_t TkrBaseTransContext::TransactionRollback() {
  return krNotSupported();
}

int32_t TkrBaseTransContext::TransactionMarkCorrupted() {
  return krNotSupported();
}

int32_t TkrBaseTransContext::TransactionGetLevel(int32_t& level) {
  level = 0;
  return krNotSupported();
}

// ---- TkrAbstractTransContext -------------------------------------------------------------

TkrAbstractTransContext::TkrAbstractTransContext(TkrAbstractSession* session, uint32_t timeout)
    : TkrBaseTransContext(session, timeout) {}

TkrAbstractTransContext::~TkrAbstractTransContext() {
  // What BeforeDestruction did not reach (a context freed without Free).
  if (TkrAbstractSession* s = Session()) s->TransContexts().Unlink(sessionLink_);
  // Normally the list is empty by now. Databases found here lose their context without getting a
  // new one, unlike in MoveDatabasesAway. Objects() returns a copy, so SwitchTransContext can
  // unlink each database during the walk.
  TkrPadlockGuard lock(databases_.Padlock());
  for (TkrAbstractServerObject* obj : databases_.Objects(false))
    static_cast<TkrAbstractDatabase*>(obj)->SwitchTransContext(nullptr);
}

void TkrAbstractTransContext::AfterConstruction() {
  if (TkrAbstractSession* s = Session()) s->TransContexts().Link(sessionLink_, this);
  TkrBaseTransContext::AfterConstruction();
  CountLive(TkrLiveCount::TransContexts);
}

void TkrAbstractTransContext::BeforeDestruction() {
  TkrBaseTransContext::BeforeDestruction();
  try {
    // Runs here because an implementation's RollbackAll can no longer be reached from the
    // destructor. An exception is handled on the spot so that the steps below still run; otherwise
    // the databases would be left to the destructor, which gives them no replacement.
    RollbackAll();
  } catch (...) {
    HandleCurrentException();
  }
  if (TkrAbstractSession* s = Session()) s->TransContexts().Unlink(sessionLink_);
  MoveDatabasesAway();
}

void TkrAbstractTransContext::Shutdown() {
  TkrBaseTransContext::Shutdown();
  Terminate();
}

// Closing() is already true while RollbackAll runs, so an override can test it. RollbackAll may be
// called several times for one context: an own context is shut down by its database and again
// through the session's list, and it rolls back once more in BeforeDestruction. Overrides must
// accept having nothing open.
void TkrAbstractTransContext::Terminate() {
  closing_.store(true, std::memory_order_release);
  RollbackAll();
}

// Databases that shared this context each get a separate one, created with the database's own
// timeout, so two databases that shared transactions before no longer do.
void TkrAbstractTransContext::MoveDatabasesAway() {
  TkrAbstractSession* session = Session();
  TkrPadlockGuard lock(databases_.Padlock());
  for (TkrAbstractServerObject* obj : databases_.Objects(true)) {
    auto* db = static_cast<TkrAbstractDatabase*>(obj);
    TkrAbstractTransContext* own = nullptr;
    // Starts as a failure, so a missing session or a database being destroyed takes the same path
    // as a failed creation: the database is switched to no context, and its transaction calls then
    // answer krErrInvalidHandle.
    int32_t rc = krErrInvalidHandle;
    if (session && !db->Destroying()) {
      try {
        rc = session->TransContextCreate(own, db->Timeout());
      } catch (...) {
        rc = HandleCurrentException();
      }
    }
    if (rc != 0) own = nullptr;
    db->SwitchTransContext(own);
  }
}

// ---- TkrAbstractDatabase -----------------------------------------------------------------

TkrAbstractDatabase::TkrAbstractDatabase(TkrAbstractSession* session,
                                         TkrAbstractTransContext* transContext, uint32_t timeout)
    : TkrBaseTransContext(session, timeout), transContext_(transContext) {}

TkrAbstractDatabase::~TkrAbstractDatabase() {
  // What BeforeDestruction did not reach (a failed construction frees through it too).
  SwitchTransContext(nullptr);
  if (TkrAbstractSession* s = Session()) s->Databases().Unlink(sessionLink_);
}

void TkrAbstractDatabase::AfterConstruction() {
  TkrAbstractSession* session = Session();
  RTL_ASSERT(kUnit, session != nullptr);
  session->Databases().Link(sessionLink_, this);
  if (!transContext_) {
    TkrAbstractTransContext* own = nullptr;
    const int32_t rc = session->TransContextCreate(own, Timeout());
    // Leaves the construction after the database was linked into the session's list. The
    // destructor takes it out again, and contextLink_, not yet linked, is ignored by Unlink.
    if (rc != 0) krRaiseExceptionForCode(EngineExceptionClass(*this), rc);
    RTL_ASSERT(kUnit, own != nullptr);
    ownTransContext_ = own;
    transContext_ = own;
  }
  transContext_->Databases().Link(contextLink_, this);
  TkrBaseTransContext::AfterConstruction();
  CountLive(TkrLiveCount::Databases);
}

void TkrAbstractDatabase::BeforeDestruction() {
  TkrBaseTransContext::BeforeDestruction();
  TkrAbstractTransContext* own = ownTransContext_;
  // The database leaves its context before that context is freed below. If it were still in the
  // list, the context's MoveDatabasesAway would find it there. While statements and cursors are
  // freed, TransContext() is therefore already null, and their cleanup cannot use it.
  if (transContext_) transContext_->Databases().Unlink(contextLink_);
  transContext_ = nullptr;
  ownTransContext_ = nullptr;
  if (TkrAbstractSession* s = Session()) s->Databases().Unlink(sessionLink_);
  statements_.FreeAll(*this, true);
  cursors_.FreeAll(*this, true);
  if (own) {
    try {
      SafeFree(own);
    } catch (...) {
      HandleCurrentException();
    }
  }
}

void TkrAbstractDatabase::Shutdown() {
  TkrBaseTransContext::Shutdown();
  // Only an own context is shut down, since a shared one may still serve other databases. It goes
  // before the cursors and statements, so its rollback happens while they still exist.
  if (ownTransContext_ && !ownTransContext_->Destroying()) ownTransContext_->Shutdown();
  cursors_.ShutdownAll(*this);
  statements_.ShutdownAll(*this);
}

// The answer changes during the object's life, when the context is switched or dropped, so it
// should not be cached.
TkrExtendableServerObject* TkrAbstractDatabase::GetParent() const {
  if (transContext_) return transContext_;
  return TkrBaseTransContext::GetParent();
}

void TkrAbstractDatabase::SetTimeout(uint32_t milliseconds) {
  TkrBaseTransContext::SetTimeout(milliseconds);
  // A shared context keeps its timeout, because other databases may depend on it.
  if (ownTransContext_) ownTransContext_->SetTimeout(milliseconds);
}

// The target must be a context made for this database alone, as BeforeDestruction will free it as
// the own one. The previous own context is not freed here.
void TkrAbstractDatabase::SwitchTransContext(TkrAbstractTransContext* target) {
  // Comes first because the old list can only be reached through transContext_. The same
  // contextLink_ is used for the new list, and Link would ignore it while it is still marked as
  // linked.
  if (transContext_) transContext_->Databases().Unlink(contextLink_);
  transContext_ = target;
  // The options this database inherits now come from the target.
  krOptionsMoved();
  // The own context that calls this is the one going; a new one becomes the own.
  ownTransContext_ = target;
  if (target) target->Databases().Link(contextLink_, this);
}

int32_t TkrAbstractDatabase::TransactionStart(bool failSafe, bool snapshot) {
  // The pointer is read once, so the test and the call use the same value. The forwarding calls
  // below do the same.
  TkrAbstractTransContext* c = transContext_;
  return c ? c->TransactionStart(failSafe, snapshot) : NoTransContext();
}

int32_t TkrAbstractDatabase::TransactionStartWith(bool failSafe, bool snapshot,
                                                  std::span<TkrAbstractCursor* const> cursors) {
  TkrAbstractTransContext* c = transContext_;
  return c ? c->TransactionStartWith(failSafe, snapshot, cursors) : NoTransContext();
}

int32_t TkrAbstractDatabase::TransactionCommit() {
  TkrAbstractTransContext* c = transContext_;
  return c ? c->TransactionCommit() : NoTransContext();
}

int32_t TkrAbstractDatabase::TransactionRollback() {
  TkrAbstractTransContext* c = transContext_;
  return c ? c->TransactionRollback() : NoTransContext();
}

int32_t TkrAbstractDatabase::TransactionMarkCorrupted() {
  TkrAbstractTransContext* c = transContext_;
  return c ? c->TransactionMarkCorrupted() : NoTransContext();
}

int32_t TkrAbstractDatabase::TransactionGetLevel(int32_t& level) {
  // Cleared here as well, so the level is 0 when there is no context to forward to.
  level = 0;
  TkrAbstractTransContext* c = transContext_;
  return c ? c->TransactionGetLevel(level) : NoTransContext();
}

int32_t TkrAbstractDatabase::TableCreate(bool, const std::string&, const std::string&,
                                         TkrDataDictionary*, uint8_t, bool) {
  return krNotSupported();
}

// taskInfo is nulled in every refusing operation that would start a task, so the caller has no
// task to wait for.
int32_t TkrAbstractDatabase::TablePack(const std::string&, const std::string&,
                                       TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableCopy(const std::string&, const std::string&, TkrAbstractDatabase*,
                                       TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableRebuildIndex(const std::string&, const std::string&,
                                               const std::string&, int32_t,
                                               TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableRestructure(const std::string&, const std::string&,
                                              TkrDataDictionary*, TkrBaseTableMapperDescriptor*,
                                              TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableAddIndex(const std::string&, const std::string&,
                                           TkrIndexDescriptor*, bool) {
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableDropIndex(const std::string&, const std::string&,
                                            const std::string&, int32_t) {
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableRename(const std::string&, const std::string&,
                                         const std::string&) {
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableRecover(const std::string&, const std::string&,
                                          TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableDelete(const std::string&, const std::string&) {
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableEmpty(const std::string&, const std::string&) {
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableChangePassword(const std::string&, const std::string&,
                                                 const std::string&) {
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableExists(const std::string&, const std::string&, bool& exists,
                                         bool) {
  exists = false;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableGetDictionary(const std::string&, const std::string&,
                                                TkrDataDictionary*) {
  return krNotSupported();
}

int32_t TkrAbstractDatabase::GetTableNames(rtl::TStringList& list) {
  list.Clear();
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableGetAutoIncValue(const std::string&, const std::string&,
                                                  uint32_t& value) {
  value = 0;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::GetChangedTables(rtl::TStringList& list) {
  list.Clear();
  return krNotSupported();
}

int32_t TkrAbstractDatabase::TableOpen(TkrAbstractCursor*& cursor, const std::string&,
                                       const std::string&, TkrOpenMode, TkrShareMode, uint32_t,
                                       bool) {
  cursor = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::StatementAlloc(TkrAbstractStatement*& statement, uint32_t) {
  statement = nullptr;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::SqlExecDirect(uint32_t, uint8_t, const std::u16string&, rtl::TStream*,
                                           TkrSqlParamList&, rtl::TStream*,
                                           TkrAbstractCursor*& cursor, uint8_t, rtl::TStream*,
                                           rtl::TStream*, uint8_t& failureStage) {
  cursor = nullptr;
  failureStage = 0;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::GetFreeSpace(int64_t& kBytes) {
  kBytes = 0;
  return krNotSupported();
}

int32_t TkrAbstractDatabase::GetPath(std::string& path) {
  path.clear();
  return krNotSupported();
}

// ---- Name checks -------------------------------------------------------------------------

namespace {

// Replaces a failure only, and only for an empty name: if the validation accepted the name, the
// result stays 0. The new code also overwrites the last-error pair the validation left.
int32_t MissingWhenEmpty(int32_t rc, std::string_view name, bool emptyIsMissing) {
  if (rc != 0 && emptyIsMissing && name.empty())
    return krSetThreadError(krErrTableDoesNotExist, krErrorCodeText(krErrTableDoesNotExist));
  return rc;
}

}  // namespace

int32_t krCheckTableName(std::string_view name, bool emptyIsMissing, bool allowReserved) {
  int32_t rc;
  // Tested before the brackets, so "<a:b>" is refused because of its separator.
  if (name.find(':') != std::string_view::npos) {
    rc = krSetThreadError(
        krErrInvalidTableName,
        std::string(krStandardTextPlaceholder) + " Child name separators \":\" are not allowed.");
  } else if (name.size() >= 3 && name.front() == '<' && name.back() == '>') {
    // "<abc>" has five characters, so substr(1, 3) passes "abc" on. "<>" is too short for this
    // branch and is validated whole, brackets included.
    rc = krValidateIdentifier(name.substr(1, name.size() - 2), krErrInvalidTableName, false,
                              allowReserved);
  } else {
    rc = krValidateIdentifier(name, krErrInvalidTableName, false, allowReserved);
  }
  return MissingWhenEmpty(rc, name, emptyIsMissing);
}

int32_t krCheckTableNamePath(std::string_view name, bool emptyIsMissing, bool allowReserved) {
  size_t colon = name.find(':');
  // Without a colon, substr(0, npos) is the whole name. The empty-name rule is switched off here
  // and applied once to the full name at the end: if the empty first part of ":x" fails, it keeps
  // its own error, since the whole name is not empty.
  int32_t rc = krCheckTableName(name.substr(0, colon), false, allowReserved);
  while (rc == 0 && colon != std::string_view::npos) {
    const size_t start = colon + 1;
    // Moved on before the part is examined, so that the continue below cannot repeat the same
    // part. For "main:child:.." colon is 4, then 10, then npos, giving the parts "child" and "..".
    // A trailing colon as in "main:" gives an empty part, which goes to krValidateIdentifier.
    colon = name.find(':', start);
    const std::string_view part = name.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (part == "." || part == "..") continue;
    rc = krValidateIdentifier(part, krErrInvalidTableName, false, true);
  }
  return MissingWhenEmpty(rc, name, emptyIsMissing);
}

int32_t krCheckAliasName(std::string_view name, bool emptyIsMissing) {
  const int32_t rc = krValidateIdentifier(name, krErrInvalidAliasName, false, true);
  if (rc != 0 && emptyIsMissing && name.empty())
    return krSetThreadError(krErrUnknownDatabase, krErrorCodeText(krErrUnknownDatabase));
  return rc;
}

// "<a>" and "###a" qualify; "<>", "###" and "####a" do not. The length tests come first, so
// name[3] is read only when it exists.
bool krIsInternalTableName(std::string_view name) {
  if (name.size() > 2 && name.front() == '<' && name.back() == '>') return true;
  return name.size() > 3 && name.substr(0, 3) == "###" && name[3] != '#';
}

// "##a" qualifies, while "##" and "###a" do not. No name passes more than one of the three
// hash-prefix tests.
bool krIsDoubleHashName(std::string_view name) {
  return name.size() > 2 && name[0] == '#' && name[1] == '#' && name[2] != '#';
}

// "#a" qualifies; a lone "#" and "##a" do not.
bool krIsSingleHashName(std::string_view name) {
  return name.size() >= 2 && name[0] == '#' && name[1] != '#';
}

}  // namespace kr
