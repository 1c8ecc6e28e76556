/*
 * Wraps the server's session, database and transaction context objects in components that an
 * application can activate and stop. A session opens its server session through the engine's
 * SessionOpen, and databases and transaction contexts then open their own server objects through
 * that server session. Each component holds its server object from a successful DoStart until
 * DoStop, which clears the pointer and frees the object. Databases and contexts register with
 * their session as dependents, which feeds the session's lists, its defaults and the passing on of
 * timeouts. Server calls answer with integer codes, which Check turns into exceptions. Each thread
 * can have one default session, which components without a session pick up.
 */
#include "engine/client/krdb.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllUtils.h"
#include "platform/os/Locales.h"
#include "platform/os/Paths.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krdb";
constexpr const char* kClientName = "direct";
constexpr const char* kDefaultLocaleOption = "SQL_DEFAULT_LOCALE";
constexpr const char* kDefaultSessionInAnotherThread =
    "Default session has been used in another thread";
constexpr const char* kNoOwningSession = "No owning session";
constexpr const char* kNoAlias = "AliasName or AliasPath must be specified";
constexpr const char* kImplicitAliasName = "AliasName can't be changed for an implicit database";

// ---- Sorted pointer lists ----

template <class T>
void SortedAdd(std::vector<T*>& list, T* item) {
  // std::less gives a total order even for pointers to unrelated objects, where a plain < does not
  // promise one. An item already in the list is not added twice.
  auto at = std::lower_bound(list.begin(), list.end(), item, std::less<T*>());
  if (at == list.end() || *at != item) list.insert(at, item);
}

// By address only: the item may be going and no longer whole.
template <class T>
void SortedRemove(std::vector<T*>& list, const TkrComponent* item) {
  std::erase_if(list, [item](T* p) { return static_cast<const TkrComponent*>(p) == item; });
}

template <class T>
const T& ListItem(const std::vector<T>& list, int index) {
  // Valid indexes run from 0 to size - 1: with three items, 3 and -1 both raise EListError. The
  // check on negatives has to come before the cast to size_t.
  if (index < 0 || index >= static_cast<int>(list.size()))
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {index}));
  return list[static_cast<size_t>(index)];
}

// A client code answered without a server call: its standard text goes with it.
int32_t ClientCode(int32_t code) {
  return krSetThreadError(code, krErrorCodeText(code));
}

void TerminalBeep() {
  // The bell goes out only when stderr is a terminal, so a redirected stderr gets no control byte.
  if (::isatty(STDERR_FILENO)) {
    const char bell = '\a';
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, &bell, 1);
  }
}

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The owner counts too: a component whose owner is still loading may yet have its properties set,
// so its start-up work has to wait.
bool IsLoading(const rtl::TComponent& c) {
  if (c.ComponentState().Contains(rtl::csLoading)) return true;
  return c.Owner() && c.Owner()->ComponentState().Contains(rtl::csLoading);
}

}  // namespace

// ---- TkrDataAccessStateComponent -------------------------------------------------------

TkrDatabaseErrorClass TkrDataAccessStateComponent::GetDatabaseErrorClass() const {
  return EkrDatabaseError::StaticClassInfo();
}

// Zero means success; any other code becomes an exception of the class that GetDatabaseErrorClass
// returns.
void TkrDataAccessStateComponent::Check(int32_t code) const {
  if (code != 0) RaiseError(code);
}

void TkrDataAccessStateComponent::RaiseError(int32_t code) const {
  GetDatabaseErrorClass()->createCode(this, code)->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

void TkrDataAccessStateComponent::RaiseErrorMsg(std::string_view msg) const {
  GetDatabaseErrorClass()->createMsgNoCode(this, msg)->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

void TkrDataAccessStateComponent::RaiseErrorFmt(std::string_view fmt,
                                                rtl::ArrayOfConst args) const {
  RaiseErrorMsg(rtl::Format(fmt, args));
  __builtin_unreachable();
}

void TkrDataAccessStateComponent::RaiseErrorRes(std::string_view res) const {
  RaiseErrorMsg(res);
  __builtin_unreachable();
}

void TkrDataAccessStateComponent::RaiseErrorResFmt(std::string_view res,
                                                   rtl::ArrayOfConst args) const {
  RaiseErrorMsg(rtl::Format(res, args));
  __builtin_unreachable();
}

// Keeps the numeric code for callers that test it while replacing the text, unlike RaiseErrorMsg,
// whose exception carries no code.
void TkrDataAccessStateComponent::RaiseErrorWithCode(int32_t code, std::string_view msg) const {
  GetDatabaseErrorClass()->createMsg(this, code, msg)->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

// ---- Default sessions ------------------------------------------------------------------

// One thread's default session. The thread's variable and the session that is its default
// share the slot, so that a session freed on any thread clears it without touching that
// thread's own storage, and a slot outlives the thread while a session still names it.
struct TkrDefaultSessionSlot {
  // Null while the thread has no default. Atomic because a session destroyed on another thread may
  // clear it while the owning thread reads it.
  std::atomic<TkrBaseSession*> Session{nullptr};
};

namespace {

// The client layer's per-thread state.
struct TkrClientThreadState {
  std::shared_ptr<TkrDefaultSessionSlot> DefaultSession;
};
thread_local TkrClientThreadState tClientThread;

// Makes the slot on first use. Only SetDefault needs this; plain readers look at tClientThread
// directly, so asking for the default allocates nothing.
const std::shared_ptr<TkrDefaultSessionSlot>& ThisThreadSlot() {
  if (!tClientThread.DefaultSession)
    tClientThread.DefaultSession = std::make_shared<TkrDefaultSessionSlot>();
  return tClientThread.DefaultSession;
}

}  // namespace

// Returns null both when the thread has never had a default session and when that session has
// since been cleared or destroyed.
TkrBaseSession* krGetDefaultSession() {
  const auto& slot = tClientThread.DefaultSession;
  return slot ? slot->Session.load(std::memory_order_acquire) : nullptr;
}

// May be swapped at run time or set to null; DoStart loads it once per beep and stays silent on
// null.
std::atomic<TkrLoginBeepHook> krLoginBeepHook{&TerminalBeep};

// ---- TkrBaseSession --------------------------------------------------------------------

// What the server session holds to tell the session that it closes: it outlives the session
// and forgets it when the session goes.
class TkrBaseSession::TNotifierLink : public IkrSessionNotifier {
 public:
  explicit TNotifierLink(TkrBaseSession* session) : session_(session) {}
  void NotifySessionClosing() override {
    // The lock is held throughout the call, so Detach, and with it the session's destructor, waits
    // for a running notification to return. After Detach a late notification finds null and does
    // nothing.
    std::lock_guard<std::mutex> lock(lock_);
    if (session_) session_->NotifySessionClosing();
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(lock_);
    session_ = nullptr;
  }

 private:
  std::mutex lock_;
  TkrBaseSession* session_;  // guarded by lock_
};

TkrBaseSession::TkrBaseSession(rtl::TComponent* owner)
    : TkrDataAccessStateComponent(owner), notifierLink_(std::make_shared<TNotifierLink>(this)) {
  // Aliases are matched without regard to case, so "Sales" and "SALES" reach the same implicit
  // database. With dupError, adding a name twice raises instead of hiding the earlier entry.
  implicitDatabases_.SetCaseSensitive(false);
  implicitDatabases_.SetSorted(true);
  implicitDatabases_.SetDuplicates(rtl::TDuplicates::dupError);
}

TkrBaseSession::~TkrBaseSession() {
  if (defaultSlot_) {
    TkrBaseSession* expected = this;
    // Clears the slot only if it still names this session, so a different default stored there
    // survives. This works from any thread because the slot is shared, not looked up in thread
    // storage.
    defaultSlot_->Session.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }
  // Must come before the notifications are deleted: until the link is detached, the server session
  // can still call in and use them.
  notifierLink_->Detach();
  delete notifications_.exchange(nullptr);
}

// A negative timeout_ means "not set" and falls back to DefaultTimeout; 0 is a real value and is
// passed on as it is.
int32_t TkrBaseSession::GetEffectiveTimeout() const {
  return timeout_ >= 0 ? timeout_ : DefaultTimeout;
}

TkrBaseServerEngine* TkrBaseSession::CheckServerEngine() const {
  TkrBaseServerEngine* engine = GetServerEngine();
  if (!engine) RaiseError(krErrSessionNotConnected);
  return engine;
}

// Does nothing without a server session, since DoStart passes the effective value when it opens
// one. Otherwise dependents are told as well, because those with no timeout of their own take the
// session's.
void TkrBaseSession::TimeoutChanged() {
  if (!serverSession_) return;
  serverSession_->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
  for (TkrDatabase* database : databases_) database->TimeoutChanged();
  for (TkrTransContext* transContext : transContexts_) transContext->TimeoutChanged();
}

// Looks up the implicit database for an alias and, if asked, makes one owned by this session. An
// invalid alias raises; an unknown one gives null when create is false.
TkrDatabase* TkrBaseSession::FindOrCreateDatabase(const std::string& aliasName, bool create) {
  Check(krCheckAliasName(aliasName, true));
  int index = 0;
  if (implicitDatabases_.Find(aliasName, index))
    return static_cast<TkrDatabase*>(implicitDatabases_.Objects(index));
  if (!create) return nullptr;
  TkrDatabase* database = rtl::Create<TkrDatabase>(this);
  try {
    implicitDatabases_.AddObject(aliasName, database);
    database->SetSession(this);
    database->SetAliasName(aliasName);
    // Has to come last: once a database is implicit, SetSession returns without effect and
    // SetAliasName refuses a different name.
    database->SetImplicit();
  } catch (...) {
    database->Free();
    throw;
  }
  return database;
}

TkrDatabase* TkrBaseSession::FindDatabase(const std::string& aliasName) {
  return FindOrCreateDatabase(aliasName, false);
}

TkrDatabase* TkrBaseSession::OpenDatabase(const std::string& aliasName) {
  TkrDatabase* database = FindOrCreateDatabase(aliasName, true);
  database->Open();
  return database;
}

// Reports a bad alias name or a server failure as a return code, with path left empty for a bad
// name. The session must be started before serverSession_ is used.
int32_t TkrBaseSession::GetAliasPath(const std::string& aliasName, std::string& path) {
  path.clear();
  const int32_t rc = krCheckAliasName(aliasName, true);
  if (rc != 0) return rc;
  CheckStarted();
  return serverSession_->AliasGetPath(aliasName, path);
}

bool TkrBaseSession::AliasExists(const std::string& aliasName) {
  std::string path;
  // An alias counts as existing only if the call succeeds and yields a non-empty path; an error
  // code therefore also reads as false.
  return GetAliasPath(aliasName, path) == 0 && !path.empty();
}

TkrDatabase* TkrBaseSession::GetDatabase(int index) const {
  return ListItem(databases_, index);
}

TkrTransContext* TkrBaseSession::GetTransContext(int index) const {
  return ListItem(transContexts_, index);
}

// The name is read when DoStart opens the server session, so a later change would not reach it;
// hence CheckInactive. Assigning the same value returns before that check.
void TkrBaseSession::SetUserName(const std::string& value) {
  if (value == userName_) return;
  CheckInactive();
  userName_ = value;
}

void TkrBaseSession::SetPassword(const std::string& value) {
  if (value == password_) return;
  CheckInactive();
  password_ = value;
}

void TkrBaseSession::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  TimeoutChanged();
}

void TkrBaseSession::SetClientLocaleAsDefault(bool value) {
  CheckInactive();
  clientLocaleAsDefault_ = value;
}

// Compares both sides of the link: the calling thread's slot must name this session exactly when
// the session holds that slot. If the session is the default of thread A and thread B asks,
// isCurrent is false but bound is true, so krErrReentered is raised.
bool TkrBaseSession::GetDefault() const {
  const std::shared_ptr<TkrDefaultSessionSlot>& mine = tClientThread.DefaultSession;
  const bool isCurrent = mine && mine->Session.load(std::memory_order_acquire) == this;
  const bool bound = defaultSlot_ != nullptr;
  if (isCurrent != bound || (isCurrent && defaultSlot_ != mine))
    RaiseErrorWithCode(krErrReentered, kDefaultSessionInAnotherThread);
  return isCurrent;
}

void TkrBaseSession::SetDefault(bool value) {
  // GetDefault also does the thread check here, so trying to set or clear the default from a
  // thread other than the one it is bound to raises before anything changes.
  if (GetDefault() == value) return;
  const std::shared_ptr<TkrDefaultSessionSlot>& mine = ThisThreadSlot();
  if (value) {
    // The previous default must drop its own defaultSlot_ first; otherwise it would still be bound
    // to a slot naming another session, and its next GetDefault would raise.
    if (TkrBaseSession* previous = mine->Session.load(std::memory_order_acquire))
      previous->SetDefault(false);
    mine->Session.store(this, std::memory_order_release);
    defaultSlot_ = mine;
  } else {
    mine->Session.store(nullptr, std::memory_order_release);
    defaultSlot_.reset();
  }
}

// Creates the list on first use without a lock. If two threads race, one exchange wins; the
// loser's object is freed by its unique_ptr, and the failed exchange has loaded the winner's
// pointer into current.
IkrSessionNotifications& TkrBaseSession::SessionNotifications() {
  TkrSessionNotifications* current = notifications_.load(std::memory_order_acquire);
  if (current) return *current;
  auto fresh = std::make_unique<TkrSessionNotifications>();
  if (notifications_.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) {
    current = fresh.release();
    // Covers a server session that is already open. If there is none yet, this does nothing and
    // DoStart registers later.
    RegisterWithServerSession();
  }
  return *current;
}

void TkrBaseSession::RegisterWithServerSession() {
  // The cast gives null both when there is no server session and when the session does not support
  // notifications; either way there is nothing to register with.
  auto* serverNotifications = dynamic_cast<IkrSessionNotifications*>(serverSession_);
  if (!serverNotifications) return;
  TkrSessionNotifierHandle handle;
  serverNotifications->RegisterNotifier(notifierLink_, handle);
}

void TkrBaseSession::NotifyClosing() {
  if (TkrSessionNotifications* n = notifications_.load(std::memory_order_acquire)) n->NotifyAll();
}

void TkrBaseSession::NotifySessionClosing() {
  NotifyClosing();
}

// Null when there is no server session or it does not handle requests. RequestExecute and
// RequestPost then answer krErrCannotConnect, while RequestCancel does nothing.
IkrSessionRequests* TkrBaseSession::ServerRequests() const {
  return dynamic_cast<IkrSessionRequests*>(serverSession_);
}

// A timeout of 0 stands for the session's own. With a session timeout of 5000, a request passing 0
// uses 5000 and one passing 250 uses 250.
uint32_t TkrBaseSession::RequestTimeout(uint32_t timeout) const {
  return timeout == 0 ? static_cast<uint32_t>(GetEffectiveTimeout()) : timeout;
}

int32_t TkrBaseSession::RequestExecute(uint32_t requestId, rtl::TStream* request,
                                       rtl::TStream* reply, uint32_t timeout) {
  if (IkrSessionRequests* r = ServerRequests())
    return r->RequestExecute(requestId, request, reply, RequestTimeout(timeout));
  return ClientCode(krErrCannotConnect);
}

int32_t TkrBaseSession::RequestPost(uint32_t requestId, rtl::TStream* request, uint32_t timeout) {
  if (IkrSessionRequests* r = ServerRequests())
    return r->RequestPost(requestId, request, RequestTimeout(timeout));
  return ClientCode(krErrCannotConnect);
}

void TkrBaseSession::RequestCancel(uint32_t requestId, uint32_t timeout) {
  if (IkrSessionRequests* r = ServerRequests())
    r->RequestCancel(requestId, RequestTimeout(timeout));
}

void TkrBaseSession::AddDependent(TkrComponent* c) {
  TkrDataAccessStateComponent::AddDependent(c);
  if (auto* database = dynamic_cast<TkrDatabase*>(c))
    SortedAdd(databases_, database);
  else if (auto* transContext = dynamic_cast<TkrTransContext*>(c))
    SortedAdd(transContexts_, transContext);
}

// Takes the component out of every place that may point to it, comparing addresses only, so no
// stale pointer is left. Dropping the implicit entry also lets the next FindOrCreateDatabase for
// that alias make a fresh database.
void TkrBaseSession::RemoveDependent(TkrComponent* c) {
  TkrDataAccessStateComponent::RemoveDependent(c);
  SortedRemove(databases_, c);
  SortedRemove(transContexts_, c);
  if (static_cast<TkrComponent*>(defaultDatabase_) == c) defaultDatabase_ = nullptr;
  if (static_cast<TkrComponent*>(defaultTransContext_) == c) defaultTransContext_ = nullptr;
  const int index = implicitDatabases_.IndexOfObject(c);
  if (index >= 0) implicitDatabases_.Delete(index);
}

// An OnLogin handler takes precedence; the global prompt is asked only without one. The result is
// false unless the handler sets it, and false ends the retries. Both strings are changed in place
// and used for the next attempt.
bool TkrBaseSession::DoLogin(std::string& userName, std::string& password) {
  if (OnLogin) {
    bool result = false;
    OnLogin(this, userName, password, result);
    return result;
  }
  if (TkrLoginPromptHook prompt = krLoginPromptHook.load()) return prompt(userName, password);
  return false;
}

// Checks for an engine on activation, so that a missing one is reported before DoStart needs it.
void TkrBaseSession::DoActivate() {
  TkrDataAccessStateComponent::DoActivate();
  CheckServerEngine();
}

void TkrBaseSession::DoStart() {
  TkrDataAccessStateComponent::DoStart();
  RTL_ASSERT(kUnit, serverSession_ == nullptr);
  std::string userName = userName_.empty() ? krDefaultUserName : userName_;
  std::string password = password_.empty() ? krDefaultPassword : password_;
  TkrBaseServerEngine* engine = CheckServerEngine();
  const auto timeout = static_cast<uint32_t>(GetEffectiveTimeout());
  TkrAbstractSession* session = nullptr;
  // Frees whatever the previous attempt left in session before trying again. It captures by
  // reference, so each call uses the user name and password DoLogin last wrote.
  auto open = [&] {
    TkrAbstractServerObject::SafeFree(std::exchange(session, nullptr));
    return engine->SessionOpen(session, userName, password, kClientName, timeout);
  };
  int32_t rc = open();
  try {
    // Only an unknown user is worth asking again; any other code ends the loop. With
    // passwordRetries_ at 3, there are at most three prompts and four open attempts. A cancelled
    // login leaves rc as it was, so Check raises the unknown user error.
    for (int32_t retry = 0; retry < passwordRetries_ && rc == krErrUnknownUser; ++retry) {
      if (beepOnLoginError_)
        if (TkrLoginBeepHook beep = krLoginBeepHook.load()) beep();
      if (!DoLogin(userName, password)) break;
      rc = open();
    }
    Check(rc);
  } catch (...) {
    TkrAbstractServerObject::SafeFree(session);
    throw;
  }
  // Assigned only after Check has passed, so a failed open never leaves a server session in the
  // field.
  serverSession_ = session;
  // Listeners may have asked for notifications before the session started; SessionNotifications
  // could not register them then.
  if (notifications_.load(std::memory_order_acquire)) RegisterWithServerSession();
  if (clientLocaleAsDefault_)
    Check(serverSession_->OptionSet(kDefaultLocaleOption, rtl::IntToStr(os::GetThreadLocale())));
  // This is the name that was accepted, which may come from the login prompt; userName_ keeps the
  // configured value.
  currentUserName_ = userName;
}

void TkrBaseSession::DoStop() {
  // Listeners are told first, while the server session still exists and can be used.
  NotifyClosing();
  currentUserName_.clear();
  TkrDataAccessStateComponent::DoStop();
  TkrAbstractServerObject::SafeFree(std::exchange(serverSession_, nullptr));
}

// ---- TkrSession ------------------------------------------------------------------------

void TkrSession::BeforeDestruction() {
  TkrBaseSession::BeforeDestruction();
  if (serverEngine_) RemoveDependency(std::exchange(serverEngine_, nullptr));
}

void TkrSession::SetServerEngine(TkrBaseServerEngine* engine) {
  if (engine == serverEngine_) return;
  CheckInactive();
  if (serverEngine_) RemoveDependency(serverEngine_);
  serverEngine_ = engine;
  if (engine) AddDependency(engine);
}

bool TkrSession::DependsOn(const TkrComponent* c) const {
  return c && c == serverEngine_;
}

void TkrSession::DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                                        void* data) {
  TkrBaseSession::DependencyNotification(sender, operation, data);
  if (operation == TkrDependencyOperation::Destroying && sender && sender == serverEngine_) {
    // Deactivates while the engine pointer is still set, then forgets it. The engine is being
    // destroyed, so RemoveDependency is not called on it.
    SetActive(false);
    serverEngine_ = nullptr;
  }
}

// ---- TkrSessionOwnedDataAccessStateComponent -------------------------------------------

void TkrSessionOwnedDataAccessStateComponent::AfterConstruction() {
  TkrDataAccessStateComponent::AfterConstruction();
  // While loading, the session may still be about to be assigned, so picking the default one is
  // left to Loaded.
  if (!IsLoading(*this)) EnsureSession();
}

void TkrSessionOwnedDataAccessStateComponent::Loaded() {
  // The session must be in place first: both ApplyDefault implementations below return without
  // effect when there is none.
  EnsureSession();
  ApplyDefault(storedDefault_);
  TkrDataAccessStateComponent::Loaded();
}

void TkrSessionOwnedDataAccessStateComponent::SetSession(TkrBaseSession* session) {
  if (session == session_) return;
  CheckInactive();
  if (session_) RemoveDependency(session_);
  session_ = session;
  if (session) AddDependency(session);
}

void TkrSessionOwnedDataAccessStateComponent::EnsureSession() {
  if (!session_) SetSession(krGetDefaultSession());
}

void TkrSessionOwnedDataAccessStateComponent::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  TimeoutChanged();
}

// The component's own timeout wins if it is 0 or more. With -1 here and 3000 on the session the
// result is 3000; without a session it is DefaultTimeout.
int32_t TkrSessionOwnedDataAccessStateComponent::GetEffectiveTimeout() const {
  if (timeout_ >= 0) return timeout_;
  return session_ ? session_->GetEffectiveTimeout() : TkrBaseSession::DefaultTimeout;
}

void TkrSessionOwnedDataAccessStateComponent::CheckSession() const {
  if (!session_) RaiseErrorRes(kNoOwningSession);
}

// During loading the session may not be known yet, so the value is only stored; Loaded applies it.
void TkrSessionOwnedDataAccessStateComponent::SetDefault(bool value) {
  if (ComponentState().Contains(rtl::csLoading))
    storedDefault_ = value;
  else
    ApplyDefault(value);
}

bool TkrSessionOwnedDataAccessStateComponent::DependsOn(const TkrComponent* c) const {
  return c && c == session_;
}

void TkrSessionOwnedDataAccessStateComponent::DependencyNotification(
    TkrComponent* sender, TkrDependencyOperation operation, void* data) {
  TkrDataAccessStateComponent::DependencyNotification(sender, operation, data);
  if (operation == TkrDependencyOperation::Destroying && sender && sender == session_) {
    SetActive(false);
    session_ = nullptr;
    // Must stay the last statement, because no member may be touched once the component has been
    // freed.
    SessionDestroyed();  // may free this component
  }
}

void TkrSessionOwnedDataAccessStateComponent::DoActivate() {
  TkrDataAccessStateComponent::DoActivate();
  CheckSession();
}

// ---- TkrDatabase -----------------------------------------------------------------------

void TkrDatabase::BeforeDestruction() {
  // Set before the base class starts tearing down, so that SessionDestroyed does not free an
  // implicit database already being destroyed.
  destroying_ = true;
  TkrSessionOwnedDataAccessStateComponent::BeforeDestruction();
}

void TkrDatabase::SetSession(TkrBaseSession* session) {
  if (implicit_) return;
  TkrBaseSession* before = Session();
  TkrSessionOwnedDataAccessStateComponent::SetSession(session);
  TkrBaseSession* now = Session();
  // On a move to another session, takes that session's default context unless the current one
  // already belongs to it. SetTransContext calls back into SetSession, but the session is then the
  // same, so the recursion stops.
  if (now != before && now && (!transContext_ || transContext_->Session() != now))
    SetTransContext(now->GetDefaultTransContext());
}

void TkrDatabase::EnsureSession() {
  TkrSessionOwnedDataAccessStateComponent::EnsureSession();
  // SetSession adopts a context only when the session changes; this covers a database that already
  // has a session but no context.
  if (Session() && !transContext_) SetTransContext(Session()->GetDefaultTransContext());
}

void TkrDatabase::SessionDestroyed() {
  if (implicit_ && !destroying_) Free();
}

void TkrDatabase::TimeoutChanged() {
  if (!serverDatabase_) return;
  serverDatabase_->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
  // Cursors are told after the server database has its new value.
  for (const TCursorEntry& entry : cursors_) entry.Cursor->DatasetTimeoutChanged();
}

void TkrDatabase::SetTransContext(TkrTransContext* transContext) {
  if (transContext == transContext_) return;
  CheckInactive();
  if (transContext_) RemoveDependency(transContext_);
  transContext_ = transContext;
  if (!transContext) return;
  AddDependency(transContext);
  // A context brings its session along, so both come from the same one. Setting null returns
  // earlier and leaves the session alone.
  if (transContext->Session()) SetSession(transContext->Session());
}

// Returns true when the values differ at most in case; such a change is accepted even on an active
// or implicit database. A real change raises on an implicit database and otherwise has to pass
// CheckInactive before false is returned.
bool TkrDatabase::SameNameOtherCase(const std::string& current, const std::string& value) {
  if (rtl::SameText(current, value)) return true;
  if (implicit_) RaiseErrorRes(kImplicitAliasName);
  CheckInactive();
  return false;
}

void TkrDatabase::SetAliasName(const std::string& value) {
  std::string name = rtl::Trim(value);
  // A new non-empty name replaces the path as the way to find the database. Setting an empty name
  // leaves the path in place.
  if (!SameNameOtherCase(aliasName_, name) && !name.empty()) aliasPath_.clear();
  aliasName_ = std::move(name);
}

void TkrDatabase::SetAliasPath(const std::string& value) {
  std::string path = rtl::Trim(value);
  // A path that is the separator alone (the root) keeps it.
  if (path.size() > 1 && os::IsPathDelimiter(path.back())) path.pop_back();
  // A bare drive letter needs its separator to mean the drive's root. "C:/" loses its slash above
  // and gets the separator back here, while "/data/" simply becomes "/data".
  if (path.size() == 2 && IsAsciiLetter(path[0]) && path[1] == ':') path += os::PathDelim;
  if (!SameNameOtherCase(aliasPath_, path) && !path.empty()) aliasName_.clear();
  aliasPath_ = std::move(path);
}

void TkrDatabase::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

void TkrDatabase::SetExclusive(bool value) {
  if (value == exclusive_) return;
  CheckInactive();
  exclusive_ = value;
}

bool TkrDatabase::GetDefault() const {
  return Session() && Session()->GetDefaultDatabase() == this;
}

// Withdrawing affects only this database's own claim: if another database is the default, passing
// false leaves it alone.
void TkrDatabase::ApplyDefault(bool value) {
  if (!Session()) return;
  if (value)
    Session()->SetDefaultDatabase(this);
  else if (GetDefault())
    Session()->SetDefaultDatabase(nullptr);
}

void TkrDatabase::CheckAlias() const {
  if (aliasName_.empty() && aliasPath_.empty()) RaiseErrorRes(kNoAlias);
}

void TkrDatabase::GetTableNames(rtl::TStringList* list) {
  if (!list) RaiseError(krErrInvalidParameter);
  // Comes before Clear, so the caller's list keeps its contents if the database cannot be started.
  CheckStarted();
  list->BeginUpdate();
  try {
    list->Clear();
    Check(serverDatabase_->GetTableNames(*list));
  } catch (...) {
    // Every BeginUpdate needs its EndUpdate, also when the server call fails; the error is then
    // passed on.
    list->EndUpdate();
    throw;
  }
  list->EndUpdate();
}

bool TkrDatabase::TableExists(const std::string& tableName, const std::string& password) {
  // An empty name is answered with false and no server call, whereas a malformed one raises in the
  // next check.
  if (tableName.empty()) return false;
  Check(krCheckTableNamePath(tableName, true, false));
  CheckStarted();
  bool exists = false;
  Check(serverDatabase_->TableExists(tableName, password, exists, false));
  return exists;
}

void TkrDatabase::CreateTable(bool overwrite, const std::string& tableName,
                              const std::string& password, TkrDataDictionary* dictionary,
                              uint8_t storageKind) {
  Check(TryCreateTable(overwrite, tableName, password, dictionary, storageKind));
}

// Gives argument and server errors back as codes; CreateTable is the variant that raises them. The
// argument checks run before the database is started.
int32_t TkrDatabase::TryCreateTable(bool overwrite, const std::string& tableName,
                                    const std::string& password, TkrDataDictionary* dictionary,
                                    uint8_t storageKind) {
  if (!dictionary) return ClientCode(krErrInvalidParameter);
  if (tableName.empty()) return ClientCode(krErrInvalidTableName);
  CheckStarted();
  return serverDatabase_->TableCreate(overwrite, tableName, password, dictionary, storageKind,
                                      false);
}

void TkrDatabase::RenameTable(const std::string& tableName, const std::string& newName,
                              const std::string& password) {
  if (tableName.empty() || newName.empty()) RaiseError(ClientCode(krErrInvalidTableName));
  CheckStarted();
  Check(serverDatabase_->TableRename(tableName, newName, password));
}

void TkrDatabase::DeleteTable(const std::string& tableName, const std::string& password) {
  if (tableName.empty()) return;
  CheckStarted();
  const int32_t rc = serverDatabase_->TableDelete(tableName, password);
  // Deleting a table that is not there counts as done; every other failure raises.
  if (rc != krErrTableDoesNotExist) Check(rc);
}

void TkrDatabase::StartTransaction(bool snapshot) {
  CheckStarted();
  Check(serverDatabase_->TransactionStart(FailSafe(), snapshot));
}

void TkrDatabase::Commit() {
  CheckStarted();
  Check(serverDatabase_->TransactionCommit());
}

void TkrDatabase::Rollback() {
  CheckStarted();
  Check(serverDatabase_->TransactionRollback());
}

// Never starts the database: an inactive one has no transaction. krErrNoTransaction is an answer
// here, not an error, and level 0 already counts as being in a transaction.
bool TkrDatabase::InTransaction() {
  if (!GetActive() || !serverDatabase_) return false;
  int32_t level = 0;
  const int32_t rc = serverDatabase_->TransactionGetLevel(level);
  if (rc == krErrNoTransaction) return false;
  Check(rc);
  return level >= 0;
}

bool TkrDatabase::IsAvailable() {
  if (GetActive()) return true;
  if (!Session()) return false;
  // An alias can be looked up through the session without opening the database.
  if (!aliasName_.empty()) return Session()->AliasExists(aliasName_);
  if (!aliasPath_.empty()) {
    try {
      // A path can only be tested by opening the database, so it is activated and stopped again at
      // once; any exception means it is not available.
      SetActive(true);
      SetActive(false);
      return true;
    } catch (...) {
      return false;
    }
  }
  return true;
}

// The lists are ordered by component address, so an index may refer to a different cursor after
// one is added or removed.
TkrCursor* TkrDatabase::GetCursor(int index) const {
  return ListItem(cursors_, index).Cursor->Cursor();
}

TkrDataset* TkrDatabase::GetStatementDataSet(int index) const {
  return ListItem(statementCursors_, index).Cursor->Dataset();
}

void TkrDatabase::AddDependent(TkrComponent* c) {
  TkrSessionOwnedDataAccessStateComponent::AddDependent(c);
  auto* cursor = dynamic_cast<IkrDatasetCursor*>(c);
  if (!cursor) return;
  auto add = [&](TCursorList& list) {
    auto at =
        std::lower_bound(list.begin(), list.end(), c, [](const TCursorEntry& e, TkrComponent* k) {
          return std::less<TkrComponent*>()(e.Component, k);
        });
    // Keeps the component pointer beside the interface pointer, so that RemoveDependent can match
    // by address without casting a component that is being destroyed.
    if (at == list.end() || at->Component != c) list.insert(at, TCursorEntry{c, cursor});
  };
  // Every cursor goes into the general list; table and statement cursors are also entered in a
  // list of their own kind.
  add(cursors_);
  switch (cursor->DatasetKind()) {
    case IkrDatasetCursor::TDatasetKind::Table:
      add(tableCursors_);
      break;
    case IkrDatasetCursor::TDatasetKind::Statement:
      add(statementCursors_);
      break;
    default:
      break;
  }
}

void TkrDatabase::RemoveDependent(TkrComponent* c) {
  TkrSessionOwnedDataAccessStateComponent::RemoveDependent(c);
  for (TCursorList* list : {&cursors_, &tableCursors_, &statementCursors_})
    std::erase_if(*list, [c](const TCursorEntry& e) { return e.Component == c; });
}

bool TkrDatabase::DependsOn(const TkrComponent* c) const {
  return TkrSessionOwnedDataAccessStateComponent::DependsOn(c) || (c && c == transContext_);
}

void TkrDatabase::DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                                         void* data) {
  if (operation == TkrDependencyOperation::Destroying && sender && sender == transContext_) {
    TkrSessionOwnedDataAccessStateComponent::DependencyNotification(sender, operation, data);
    // The context is still set while the database stops, and is forgotten only afterwards.
    SetActive(false);
    transContext_ = nullptr;
    return;
  }
  // Nothing may follow this call: if the sender is the session, the base class may free this
  // database.
  TkrSessionOwnedDataAccessStateComponent::DependencyNotification(sender, operation, data);
}

void TkrDatabase::DoActivate() {
  TkrSessionOwnedDataAccessStateComponent::DoActivate();
  // Runs after the base class has checked for a session, so a missing session is reported before a
  // missing alias.
  CheckAlias();
}

void TkrDatabase::DoStart() {
  TkrSessionOwnedDataAccessStateComponent::DoStart();
  TkrAbstractTransContext* serverTransContext =
      transContext_ ? transContext_->ServerTransContext() : nullptr;
  const TkrOpenMode openMode = readOnly_ ? krOpenReadOnly : krOpenReadWrite;
  const TkrShareMode shareMode = exclusive_ ? krShareExclusive : krShareShared;
  // ServerSession() is used right after, so the session has to be started first.
  Session()->CheckStarted();
  TkrAbstractSession* serverSession = Session()->ServerSession();
  const bool byName = !aliasName_.empty();
  TkrAbstractDatabase* database = nullptr;
  // The alias name takes precedence; the path is used only when the name is empty.
  const int32_t rc = serverSession->DatabaseOpen(
      database, byName ? "Name" : "Path", byName ? aliasName_ : aliasPath_, serverTransContext,
      openMode, shareMode, static_cast<uint32_t>(GetEffectiveTimeout()));
  if (rc != 0) {
    // The server may have handed back an object along with the error; it is freed before raising,
    // and serverDatabase_ stays unset.
    TkrAbstractServerObject::SafeFree(database);
    RaiseError(rc);
  }
  serverDatabase_ = database;
}

void TkrDatabase::DoStop() {
  TkrSessionOwnedDataAccessStateComponent::DoStop();
  // Server statements are released while the server database they were opened on still exists.
  for (const TCursorEntry& entry : statementCursors_) entry.Cursor->ReleaseServerStatement();
  TkrAbstractServerObject::SafeFree(std::exchange(serverDatabase_, nullptr));
}

// ---- TkrTransContext -------------------------------------------------------------------

void TkrTransContext::TimeoutChanged() {
  if (serverTransContext_)
    serverTransContext_->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
}

bool TkrTransContext::GetDefault() const {
  return Session() && Session()->GetDefaultTransContext() == this;
}

void TkrTransContext::ApplyDefault(bool value) {
  if (!Session()) return;
  if (value)
    Session()->SetDefaultTransContext(this);
  else if (GetDefault())
    Session()->SetDefaultTransContext(nullptr);
}

TkrDatabase* TkrTransContext::GetDatabase(int index) const {
  return ListItem(databases_, index);
}

void TkrTransContext::AddDependent(TkrComponent* c) {
  TkrSessionOwnedDataAccessStateComponent::AddDependent(c);
  if (auto* database = dynamic_cast<TkrDatabase*>(c)) SortedAdd(databases_, database);
}

void TkrTransContext::RemoveDependent(TkrComponent* c) {
  TkrSessionOwnedDataAccessStateComponent::RemoveDependent(c);
  SortedRemove(databases_, c);
}

void TkrTransContext::DoStart() {
  TkrSessionOwnedDataAccessStateComponent::DoStart();
  Session()->CheckStarted();
  TkrAbstractTransContext* transContext = nullptr;
  const int32_t rc = Session()->ServerSession()->TransContextCreate(
      transContext, static_cast<uint32_t>(GetEffectiveTimeout()));
  // Follows the same pattern as TkrDatabase::DoStart: free any partial object, raise, and set the
  // field only on success.
  if (rc != 0) {
    TkrAbstractServerObject::SafeFree(transContext);
    RaiseError(rc);
  }
  serverTransContext_ = transContext;
}

void TkrTransContext::DoStop() {
  TkrSessionOwnedDataAccessStateComponent::DoStop();
  // The field is cleared before the object is freed, so a TimeoutChanged from then on finds null
  // and does nothing.
  TkrAbstractServerObject::SafeFree(std::exchange(serverTransContext_, nullptr));
}

}  // namespace kr
