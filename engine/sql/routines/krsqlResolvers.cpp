/*
 * Turns routine names into routine nodes by passing each lookup down a tree of resolvers.
 * krSqlFindRoutineFor picks the root hub for a reference, the hub asks its members one after
 * another, and the leaves answer from an in-memory map or from the routine store. Hubs and members
 * point at each other, so joining and leaving update both sides, with the hub's member lock taken
 * before the member's hub-list lock. Teardown unlinks both directions before objects go. The
 * Initialize function must run before server-wide lookups can succeed, and Finalize withdraws the
 * lookup hook before freeing the hub.
 */
#include "engine/sql/routines/krsqlResolvers.h"

#include <algorithm>

#include "engine/sql/expressions/krsqlFieldRef.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlResolvers";

// Created by krsqlResolvers_Initialize and freed by krsqlResolvers_Finalize. It is a plain pointer
// read without a lock, so both must run while no session is resolving names.
TkrServerWideResolverHub* gServerWideHub = nullptr;

}  // namespace

TkrSqlDatabaseHubFn gkrSqlDatabaseResolverHub = nullptr;

// ---- The lock of the lists ----------------------------------------------------------------

void TkrSqlResolverLock::lock_shared() {
  std::unique_lock guard(mutex_);
  // A reader also waits while a writer is merely queued. If A reads, B waits to write and C then
  // asks to read, C stays out until B has finished. This is why a second shared lock in one thread
  // can hang: it would wait for B, which waits for the first.
  readersGo_.wait(guard, [this] { return !writing_ && waitingWriters_ == 0; });
  ++readers_;
}

void TkrSqlResolverLock::unlock_shared() {
  std::unique_lock guard(mutex_);
  // Only the last reader out has anyone to wake, and that is a writer: readers block only while a
  // writer is active or queued.
  if (--readers_ == 0 && waitingWriters_ > 0) writerGoes_.notify_one();
}

void TkrSqlResolverLock::lock() {
  std::unique_lock guard(mutex_);
  // Counted before the wait, because this count is what stops new readers from entering while the
  // writer waits for the present ones to leave.
  ++waitingWriters_;
  writerGoes_.wait(guard, [this] { return !writing_ && readers_ == 0; });
  --waitingWriters_;
  writing_ = true;
}

void TkrSqlResolverLock::unlock() {
  std::unique_lock guard(mutex_);
  writing_ = false;
  // Queued writers go one after another, and readers are woken only when none is left. Waking
  // readers earlier would be useless, since their condition also requires a zero count of waiting
  // writers.
  if (waitingWriters_ > 0)
    writerGoes_.notify_one();
  else
    readersGo_.notify_all();
}

// ---- Entries -----------------------------------------------------------------------------

TkrBaseSqlFunction::TkrBaseSqlFunction(TkrBaseSqlFunctionResolver* owner,
                                       rtl::Owned<TkrSqlAbstractFunc> routine,
                                       std::u16string description, std::u16string extraText1,
                                       std::u16string extraText2, std::u16string extraText3,
                                       std::u16string name)
    : description_(std::move(description)),
      name_(std::move(name)),
      routine_(std::move(routine)),
      extraText1_(std::move(extraText1)),
      extraText3_(std::move(extraText3)),
      extraText2_(std::move(extraText2)),
      owner_(owner) {
  // The body reads the fields and not the parameters, which the initialisers have already moved
  // from. An entry may be built without a routine.
  if (routine_) {
    routine_->SetName(rtl::WideToAnsi(name_));
    routine_->SetDescription(description_);
  }
}

// ---- The resolver base -------------------------------------------------------------------

TkrBaseSqlFunctionResolver::TkrBaseSqlFunctionResolver(std::string identifier,
                                                       std::string description,
                                                       std::string displayName)
    : identifier_(std::move(identifier)),
      description_(std::move(description)),
      displayName_(std::move(displayName)) {}

void TkrBaseSqlFunctionResolver::BeforeDestruction() {
  LeaveAllHubs();
}

void TkrBaseSqlFunctionResolver::SetServerWide(bool value) {
  if (value == serverWide_) return;
  serverWide_ = value;
  TkrServerWideResolverHub* hub = krSqlServerWideResolverHub();
  // Without a server-wide hub only the flag changes; no membership is made or ended.
  if (!hub) return;
  if (value)
    hub->AddMember(this);
  else
    hub->RemoveMember(this);
}

TkrSqlNode* TkrBaseSqlFunctionResolver::FindRoutine(const std::string&,
                                                    TkrBaseSqlFunctionResolver*& resolver) {
  resolver = nullptr;
  return nullptr;
}

TkrSqlNodePtr TkrBaseSqlFunctionResolver::LoadRoutine(TkrSqlDatabaseProxy* database,
                                                      const std::string& name, bool allowMissing) {
  TkrSqlNodePtr node;
  // A resolver with no store behaves as if the routine were missing, so allowMissing alone decides
  // between null and the exception.
  if (store_) node = store_->LoadRoutine(database, name);
  if (!node && !allowMissing)
    throw rtl::Exception(rtl::Format("A stored procedure with the name %s does not exist", {name}));
  return node;
}

void TkrBaseSqlFunctionResolver::RememberHub(TkrBaseResolverHub* hub) {
  std::lock_guard lock(hubsLock_);
  hubs_.push_back(hub);
}

void TkrBaseSqlFunctionResolver::ForgetHub(TkrBaseResolverHub* hub) {
  std::lock_guard lock(hubsLock_);
  auto it = std::find(hubs_.begin(), hubs_.end(), hub);
  if (it != hubs_.end()) hubs_.erase(it);
}

void TkrBaseSqlFunctionResolver::LeaveAllHubs() {
  // A hub takes its member lock before this list's lock, so the list is not held while
  // the hubs let go of this resolver.
  std::vector<TkrBaseResolverHub*> hubs;
  {
    std::lock_guard lock(hubsLock_);
    hubs = hubs_;
  }
  // RemoveMember calls back into ForgetHub, which erases from hubs_. Walking the copy keeps the
  // iterators valid during those erasures.
  for (auto it = hubs.rbegin(); it != hubs.rend(); ++it) (*it)->RemoveMember(this);
}

// ---- Hubs --------------------------------------------------------------------------------

TkrBaseResolverHub::TkrBaseResolverHub(std::string identifier, std::string displayName)
    : TkrBaseSqlFunctionResolver(std::move(identifier), "", std::move(displayName)) {}

void TkrBaseResolverHub::BeforeDestruction() {
  // Leaves the parent hubs first, so that lookups through them no longer reach this hub while its
  // own members are being removed.
  TkrBaseSqlFunctionResolver::BeforeDestruction();
  for (;;) {
    TkrBaseSqlFunctionResolver* first = nullptr;
    {
      // The shared lock covers only the peek at the first member. RemoveMember takes the same lock
      // exclusively and would wait for ever if this thread still held it shared.
      std::shared_lock lock(membersLock_);
      if (members_.empty()) break;
      first = members_.front();
    }
    RemoveMember(first);
  }
}

void TkrBaseResolverHub::AddMember(TkrBaseSqlFunctionResolver* member) {
  std::unique_lock lock(membersLock_);
  if (std::find(members_.begin(), members_.end(), member) != members_.end()) return;
  members_.push_back(member);
  // Runs under the member lock, so the list of members and the member's list of hubs change
  // together as seen by other membership changes on this hub.
  member->RememberHub(this);
  if (!member->Engine()) member->SetEngine(Engine());
}

void TkrBaseResolverHub::RemoveMember(TkrBaseSqlFunctionResolver* member) {
  std::unique_lock lock(membersLock_);
  auto it = std::find(members_.begin(), members_.end(), member);
  // The erase below needs a valid position, so an absent member has to stop here.
  if (it == members_.end()) rtl::AssertFailed(kUnit, "the resolver is a member", __LINE__);
  members_.erase(it);
  member->ForgetHub(this);
}

int TkrBaseResolverHub::MemberCount() const {
  std::shared_lock lock(membersLock_);
  return static_cast<int>(members_.size());
}

TkrSqlNode* TkrBaseResolverHub::FindRoutine(const std::string& name,
                                            TkrBaseSqlFunctionResolver*& resolver) {
  std::shared_lock lock(membersLock_);
  // Member order is precedence: the first non-null answer ends the search. In a database hub whose
  // first member is the server-wide hub, an enabled built-in therefore hides a stored routine of
  // the same name.
  for (TkrBaseSqlFunctionResolver* member : members_) {
    TkrBaseSqlFunctionResolver* answered = nullptr;
    if (TkrSqlNode* routine = member->FindRoutine(name, answered)) {
      // The caller is told this hub, not the member that held the routine; the member's own answer
      // stays in the local variable.
      resolver = this;
      return routine;
    }
  }
  resolver = nullptr;
  return nullptr;
}

void TkrBaseResolverHub::ReservedHook1(void* argument) {
  TkrBaseSqlFunctionResolver::ReservedHook1(argument);
  std::shared_lock lock(membersLock_);
  for (TkrBaseSqlFunctionResolver* member : members_) member->ReservedHook1(argument);
}

// Mirrors ReservedHook1: there the base part runs before the members, here it runs after them and
// outside the lock.
void TkrBaseResolverHub::ReservedHook2(void* argument) {
  {
    std::shared_lock lock(membersLock_);
    for (TkrBaseSqlFunctionResolver* member : members_) member->ReservedHook2(argument);
  }
  TkrBaseSqlFunctionResolver::ReservedHook2(argument);
}

void TkrBaseResolverHub::SetDatabase(TkrSqlDatabaseProxy* proxy) {
  // Two sessions may both see false here; the base MarkInitialised then just stores true twice.
  if (!Initialised()) MarkInitialised();
  std::shared_lock lock(membersLock_);
  for (TkrBaseSqlFunctionResolver* member : members_) member->SetDatabase(proxy);
}

void TkrBaseResolverHub::ForEachRoutine(TkrSqlRoutineCallback callback, void* userData) {
  // The callback runs under the shared lock, so it must not change this hub's membership: the
  // exclusive lock would wait for this very walk to end.
  std::shared_lock lock(membersLock_);
  for (TkrBaseSqlFunctionResolver* member : members_) member->ForEachRoutine(callback, userData);
}

void TkrBaseResolverHub::ForEachResolver(TkrSqlResolverCallback callback, void* userData) {
  std::shared_lock lock(membersLock_);
  for (TkrBaseSqlFunctionResolver* member : members_) {
    // A hub is reported before its own members, and the hub the walk starts from is not reported.
    // For a database hub holding the server-wide hub and a stored-routine resolver, the calls are
    // the server-wide hub, its members, then the stored-routine resolver. The callback must not
    // add or remove members of a hub being walked.
    callback(userData, member);
    if (auto* hub = dynamic_cast<TkrBaseResolverHub*>(member))
      hub->ForEachResolver(callback, userData);
  }
}

// ---- Multi-function resolver -------------------------------------------------------------

bool TkrMultiFunctionResolver::NameLess::operator()(const std::string& a,
                                                    const std::string& b) const {
  // Names that differ only in case compare equal, so "Abs" finds, collides with and drops an entry
  // added as "ABS".
  return rtl::AnsiCompareText(a, b) < 0;
}

TkrSqlNode* TkrMultiFunctionResolver::FindRoutine(const std::string& name,
                                                  TkrBaseSqlFunctionResolver*& resolver) {
  std::shared_lock lock(entriesLock_);
  auto it = entries_.find(name);
  // A disabled entry answers like a missing one, so a hub goes on to its next member. The entry
  // still occupies its name, and AddEntry refuses a second one.
  if (it == entries_.end() || !it->second->Enabled()) {
    resolver = nullptr;
    return nullptr;
  }
  resolver = this;
  return it->second->Routine();
}

void TkrMultiFunctionResolver::ForEachRoutine(TkrSqlRoutineCallback callback, void* userData) {
  std::shared_lock lock(entriesLock_);
  // Disabled entries are passed too, so a callback that cares must check Enabled. It runs under
  // the shared entry lock and must not add, drop or enable entries here.
  for (const auto& [name, entry] : entries_) callback(userData, entry.get());
}

TkrBaseSqlFunction* TkrMultiFunctionResolver::AddEntry(
    std::u16string_view name, std::u16string_view description, std::u16string_view extraText1,
    std::u16string_view extraText2, std::u16string_view extraText3,
    rtl::Owned<TkrSqlAbstractFunc> routine, bool enabled) {
  const std::string key = rtl::WideToAnsi(name);
  std::unique_lock lock(entriesLock_);
  if (entries_.find(key) != entries_.end()) return nullptr;
  auto entry = rtl::MakeOwned<TkrBaseSqlFunction>(
      this, std::move(routine), std::u16string(description), std::u16string(extraText1),
      std::u16string(extraText2), std::u16string(extraText3), std::u16string(name));
  entry->SetEnabled(enabled);
  // Taken before the move empties the owner. The pointer stays good while other entries come and
  // go, until this one is dropped.
  TkrBaseSqlFunction* added = entry.get();
  entries_.emplace(key, std::move(entry));
  return added;
}

TkrBaseSqlFunction* TkrMultiFunctionResolver::AddRoutine(
    TkrSqlDatabaseProxy*, std::u16string_view name, std::u16string_view description,
    std::u16string_view, std::u16string_view extraText1, std::u16string_view extraText2,
    std::u16string_view extraText3, int32_t, rtl::Owned<TkrSqlAbstractFunc> routine, bool) {
  // New entries start disabled, so FindRoutine does not see them until EnableAll, LoadEnabled or
  // SetEnabled turns them on. The proxy, source text and store flag are not used.
  return AddEntry(name, description, extraText1, extraText2, extraText3, std::move(routine), false);
}

void TkrMultiFunctionResolver::DropRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name) {
  const std::string key = rtl::WideToAnsi(name);
  {
    // The lock ends with this block, so lookups are not held up while the store deletes its copy.
    // Erasing the entry also frees the routine node it owns.
    std::unique_lock lock(entriesLock_);
    auto it = entries_.find(key);
    if (it == entries_.end())
      throw rtl::Exception(rtl::Format("Function %s does not exist", {key}));
    entries_.erase(it);
  }
  // With a null proxy only the entry in memory goes, which is how RemoveFunction uses it.
  if (proxy && store_) store_->DropFunction(proxy, key);
}

void TkrMultiFunctionResolver::EnableAll() {
  std::unique_lock lock(entriesLock_);
  for (auto& [name, entry] : entries_) entry->SetEnabled(true);
}

void TkrMultiFunctionResolver::DisableAll() {
  std::unique_lock lock(entriesLock_);
  for (auto& [name, entry] : entries_) entry->SetEnabled(false);
}

void TkrMultiFunctionResolver::SaveEnabled(rtl::TStringList& strings) {
  strings.Clear();
  std::shared_lock lock(entriesLock_);
  for (const auto& [name, entry] : entries_)
    strings.Add(rtl::WideToAnsi(entry->GetName()) + (entry->Enabled() ? "=1" : "=0"));
}

void TkrMultiFunctionResolver::LoadEnabled(const rtl::TStringList& strings) {
  std::unique_lock lock(entriesLock_);
  // Walks the entries, not the lines: an entry the list does not mention is disabled, and a line
  // without an entry has no effect.
  for (auto& [name, entry] : entries_)
    entry->SetEnabled(strings.Values(rtl::WideToAnsi(entry->GetName())) == "1");
}

int TkrMultiFunctionResolver::EntryCount() const {
  std::shared_lock lock(entriesLock_);
  return static_cast<int>(entries_.size());
}

// ---- Built-in resolver -------------------------------------------------------------------

TkrInternalSqlFunctionResolver::TkrInternalSqlFunctionResolver()
    : TkrMultiFunctionResolver("InternalStorage", "KarviDB Core", "(Internal)") {}

TkrBaseSqlFunction* TkrInternalSqlFunctionResolver::AddRoutine(
    TkrSqlDatabaseProxy*, std::u16string_view name, std::u16string_view description,
    std::u16string_view, std::u16string_view extraText1, std::u16string_view extraText2,
    std::u16string_view extraText3, int32_t, rtl::Owned<TkrSqlAbstractFunc> routine, bool) {
  return AddEntry(name, description, extraText1, extraText2, extraText3, std::move(routine), true);
}

void TkrInternalSqlFunctionResolver::AddFunction(std::string_view name,
                                                 rtl::Owned<TkrSqlAbstractFunc> routine) {
  // The result is dropped, so adding a name that is already present leaves the old routine in
  // place without notice.
  AddRoutine(nullptr, rtl::AnsiToWide(name), u"", u"", u"", u"", u"", 0, std::move(routine), false);
}

void TkrInternalSqlFunctionResolver::RemoveFunction(std::string_view name) {
  DropRoutine(nullptr, rtl::AnsiToWide(name));
}

// ---- Stored routines ---------------------------------------------------------------------

TkrStoredProcsResolver::TkrStoredProcsResolver()
    : TkrBaseFunctionStorage("StoredProcs", "Stored Procedure Storage", "StoredProcs") {}

TkrSqlNode* TkrStoredProcsResolver::FindRoutine(const std::string& name,
                                                TkrBaseSqlFunctionResolver*& resolver) {
  // Missing routines are allowed, so that a hub gets null and not an exception. The database is
  // the one given to SetDatabaseLink; SetDatabase does not set it here.
  TkrSqlNodePtr node = LoadRoutine(DatabaseProxy(), name, true);
  resolver = node ? this : nullptr;
  // Ownership of the freshly loaded node passes to the caller, whereas a node found in a
  // multi-function resolver stays owned by its entry.
  return node.release();
}

TkrBaseSqlFunction* TkrStoredProcsResolver::AddRoutine(
    TkrSqlDatabaseProxy* proxy, std::u16string_view name, std::u16string_view description,
    std::u16string_view sourceText, std::u16string_view, std::u16string_view, std::u16string_view,
    int32_t, rtl::Owned<TkrSqlAbstractFunc> routine, bool store) {
  // Nothing is kept in memory: the routine is lent to the store and freed on return, and without
  // the store flag the call has no effect.
  if (store && routine) StoreRoutine(proxy, name, *routine, sourceText, description);
  return nullptr;
}

void TkrStoredProcsResolver::DropRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name) {
  // An unknown name is left to the store to judge; unlike the in-memory version, nothing is
  // checked here.
  if (proxy && store_) store_->DropFunction(proxy, rtl::WideToAnsi(name));
}

void TkrStoredProcsResolver::StoreRoutine(TkrSqlDatabaseProxy* proxy, std::u16string_view name,
                                          const TkrSqlAbstractFunc& routine,
                                          std::u16string_view sourceText,
                                          std::u16string_view description) {
  if (!store_) rtl::AssertFailed(kUnit, "a routine store", __LINE__);
  store_->StoreFunction(proxy, rtl::WideToAnsi(name), routine, sourceText, description);
}

// ---- The database and server-wide hubs ---------------------------------------------------

TkrDatabaseResolverHub::TkrDatabaseResolverHub() : TkrBaseResolverHub() {}

void TkrDatabaseResolverHub::AfterConstruction() {
  TkrBaseResolverHub::AfterConstruction();
  // Joining at this point puts the built-ins ahead of members added later. A hub made while there
  // is no server-wide hub starts empty.
  if (TkrServerWideResolverHub* serverWide = krSqlServerWideResolverHub()) AddMember(serverWide);
}

TkrServerWideResolverHub::TkrServerWideResolverHub()
    : TkrBaseResolverHub("ServerWideResolver", "SQL Function Resolver") {}

void TkrServerWideResolverHub::AfterConstruction() {
  TkrBaseResolverHub::AfterConstruction();
  builtins_ = rtl::MakeOwned<TkrInternalSqlFunctionResolver>();
  // The member list holds plain pointers; builtins_ is what keeps the resolver alive.
  AddMember(builtins_.get());
}

void TkrServerWideResolverHub::BeforeDestruction() {
  // The base empties the member list first, so the built-in resolver has left this hub by the time
  // it is freed.
  TkrBaseResolverHub::BeforeDestruction();
  builtins_.reset();
}

TkrServerWideResolverHub* krSqlServerWideResolverHub() {
  return gServerWideHub;
}

TkrSqlNode* krSqlFindRoutineFor(TkrSqlNode* reference, const std::string& name) {
  TkrBaseResolverHub* hub = nullptr;
  TkrSqlRootNode* statement = reference ? reference->Owner() : nullptr;
  if (statement && statement->Database() && gkrSqlDatabaseResolverHub)
    hub = gkrSqlDatabaseResolverHub(statement->Database());
  // Reached for a null reference, a node without a statement or database, no installed hub
  // function, or a null answer from it.
  if (!hub) hub = gServerWideHub;
  if (!hub) return nullptr;
  TkrBaseSqlFunctionResolver* resolver = nullptr;
  return hub->FindRoutine(name, resolver);
}

void krsqlResolvers_Initialize() {
  // The hub exists before the hook is installed, so the first lookup through the hook already
  // finds it.
  gServerWideHub = rtl::Create<TkrServerWideResolverHub>();
  gkrSqlFindRoutine = &krSqlFindRoutineFor;
}

void krsqlResolvers_Finalize() {
  // Clears the hook only if it is still this function, leaving a replacement installed by other
  // code alone.
  if (gkrSqlFindRoutine == &krSqlFindRoutineFor) gkrSqlFindRoutine = nullptr;
  TkrServerWideResolverHub* hub = gServerWideHub;
  // Cleared before the hub is freed, so code that runs during its destruction gets null and not a
  // half-dismantled hub.
  gServerWideHub = nullptr;
  if (hub) hub->Free();
}

}  // namespace kr
