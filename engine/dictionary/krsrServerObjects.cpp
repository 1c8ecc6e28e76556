/*
 * Registers live server objects under numeric handles, ties each to its session, resolves their
 * options through the parents and passes their life events to extenders and to the engine.
 * AfterConstruction gives the handle first, then tells the engine, whose monitors may attach
 * extenders, then those extenders, then the parent's. Destruction tells the extenders while the
 * object is still whole, marks it as destroying, shuts it down, frees the extenders and gives the
 * handle up last. The handle table and the options stamp are shared by the whole process; extender
 * lists are walked and changed under the owning object's padlock.
 */
#include "engine/dictionary/krsrServerObjects.h"

#include <atomic>
#include <unordered_map>
#include <utility>

#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/dictionary/krsrOptionsStamp.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrServerObjects";

// The live server objects by handle. Never destroyed, so that objects freed during the
// process's exit still find it.
// The class is kept beside the object: a validation never calls into an object that
// another thread may be destroying.
struct THandleEntry {
  TkrAbstractServerObject* object;
  rtl::TClass cls;
};
// lock guards both the map and next; code that touches either must hold it.
struct THandleTable {
  std::mutex lock;
  std::unordered_map<uint32_t, THandleEntry> objects;
  uint32_t next = 1;
};

// The function-local static is built once even when several threads make the first call together.
THandleTable& Handles() {
  static THandleTable* table = new THandleTable;
  return *table;
}

uint32_t RegisterHandle(TkrAbstractServerObject* obj) {
  THandleTable& t = Handles();
  std::lock_guard<std::mutex> lock(t.lock);
  uint32_t h;
  // After 0xFFFFFFFF the counter wraps: 0 is refused because it means no handle, then 1 is tried,
  // and if the object holding 1 is still alive, 2. A long-lived object therefore keeps its handle
  // without clashing with a new one.
  do {
    h = t.next++;
  } while (h == 0 || t.objects.count(h) != 0);
  t.objects.emplace(h, THandleEntry{obj, obj->ClassType()});
  return h;
}

// Zero is the handle of an object that never reached AfterConstruction, so there is nothing to
// erase.
void UnregisterHandle(uint32_t handle) noexcept {
  if (handle == 0) return;
  THandleTable& t = Handles();
  std::lock_guard<std::mutex> lock(t.lock);
  t.objects.erase(handle);
}

// The kinds are not converted into one another: an Integer argument read with AsInt64 does not
// match, although both values sit in the same field.
void CheckKind(const TkrExtenderArg& a, TkrExtenderArgKind kind) {
  RTL_ASSERT(kUnit, a.kind == kind);
}

}  // namespace

// ---- Arguments ---------------------------------------------------------------------------

int32_t TkrExtenderArg::AsInteger() const {
  CheckKind(*this, TkrExtenderArgKind::Integer);
  return static_cast<int32_t>(i);
}

bool TkrExtenderArg::AsBoolean() const {
  CheckKind(*this, TkrExtenderArgKind::Boolean);
  return i != 0;
}

int64_t TkrExtenderArg::AsInt64() const {
  CheckKind(*this, TkrExtenderArgKind::Int64);
  return i;
}

std::string_view TkrExtenderArg::AsString() const {
  CheckKind(*this, TkrExtenderArgKind::String);
  return s;
}

std::u16string_view TkrExtenderArg::AsWideString() const {
  CheckKind(*this, TkrExtenderArgKind::WideString);
  return w;
}

void* TkrExtenderArg::AsPointer() const {
  CheckKind(*this, TkrExtenderArgKind::Pointer);
  return p;
}

rtl::TObject* TkrExtenderArg::AsObject() const {
  CheckKind(*this, TkrExtenderArgKind::Object);
  return o;
}

const TkrExtenderArg& TkrExtenderArgs::operator[](size_t index) const {
  RTL_ASSERT(kUnit, index < size_);
  return data_[index];
}

void krRaiseExceptionForCode(TkrExceptionClass exceptionClass, int32_t code) {
  if (!exceptionClass) throw EkrBaseException(code);
  std::string text;
  // The thread's message counts only when it was left for this very code. It is moved out, not
  // copied, so that a later error with the same code does not show this one's text. Otherwise the
  // standard text of the code is used.
  if (gkrThreadErrorCode() == code && !gkrThreadErrorMessage().empty())
    text = std::exchange(gkrThreadErrorMessage(), std::string());
  else
    text = krErrorCodeText(code);
  std::unique_ptr<EkrBaseException> e = exceptionClass->createMsg(code, text);
  e->Raise();
  throw EkrBaseException(code);  // not reached: Raise throws
}

// ---- TkrAbstractServerObject -------------------------------------------------------------

TkrAbstractServerObject::~TkrAbstractServerObject() {
  // Erasing waits for the table lock, so a validation that is just reading this object's flag and
  // session finishes before the memory goes away.
  UnregisterHandle(handle_);
  session_ = nullptr;
}

void TkrAbstractServerObject::AfterConstruction() {
  TkrPersistent::AfterConstruction();
  if (handle_ == 0) handle_ = RegisterHandle(this);
}

void TkrAbstractServerObject::BeforeDestruction() {
  // Set ahead of Shutdown, so that ValidateHandle and SafeFree already turn the object down while
  // it is closing, though its table entry stays until the destructor.
  destroying_.store(0xFF, std::memory_order_release);
  Shutdown();
  TkrPersistent::BeforeDestruction();
}

// The engine's conversion is preferred because it can also write to the event log; an object
// without an engine gets the plain conversion.
int32_t TkrAbstractServerObject::HandleException(const rtl::Exception& e) {
  if (TkrBaseServerEngine* engine = GetServerEngine()) return engine->HandleException(e, this);
  return krConvertException(e);
}

// To be called from inside a catch block, since it works on the exception being handled there.
int32_t TkrAbstractServerObject::HandleCurrentException() noexcept {
  try {
    std::unique_ptr<rtl::Exception> e = rtl::AcquireCurrentException();
    return HandleException(*e);
  } catch (...) {
    // The conversion itself failed: the plain conversion of that failure.
    return krConvertCurrentException();
  }
}

int32_t TkrAbstractServerObject::ValidateHandle(rtl::TClass cls,
                                                const TkrAbstractServerObject* session,
                                                uint32_t handle,
                                                TkrAbstractServerObject*& obj) noexcept {
  // obj stays null on each failure, and all failures give the same code, so the caller cannot tell
  // a freed handle from one of the wrong class or session.
  obj = nullptr;
  if (handle == 0) return krErrInvalidHandle;
  try {
    THandleTable& t = Handles();
    // Held over all the checks, so that the object cannot leave the table, and thus finish its
    // destructor, between being found and being examined.
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.objects.find(handle);
    if (it == t.objects.end()) return krErrInvalidHandle;
    TkrAbstractServerObject* found = it->second.object;
    if (found->Destroying()) return krErrInvalidHandle;
    // A null cls accepts any class; otherwise a descendant of cls passes too.
    if (cls && !it->second.cls->InheritsFrom(cls)) return krErrInvalidHandle;
    // A handle is good only within its own session: one from session A given with session B is
    // refused. A null session matches just the objects that have none.
    if (found->session_ != session) return krErrInvalidHandle;
    obj = found;
    return 0;
  } catch (...) {
    return krErrInvalidHandle;
  }
}

// Null is accepted, and an object already on its way out is left to the destruction in progress
// instead of being freed twice.
void TkrAbstractServerObject::SafeFree(TkrAbstractServerObject* obj) {
  if (obj && !obj->Destroying()) obj->Free();
}

// ---- TkrExtendableServerObject -----------------------------------------------------------

TkrExtendableServerObject::TkrExtendableServerObject(TkrExtendableServerObject* parent)
    : parent_(parent) {
  // A direct child of a session takes the parent itself as its session, a deeper object takes over
  // its parent's, and an object without a parent gets null.
  if (parent && !parent->IsSession())
    SetSessionObject(parent->SessionObject());
  else
    SetSessionObject(parent);
}

void TkrExtendableServerObject::AfterConstruction() {
  TkrAbstractServerObject::AfterConstruction();
  // Remembered for the destructor, where a derived class's GetServerEngine can no longer be
  // reached.
  createdEngine_ = GetServerEngine();
  if (createdEngine_) {
    // Set before the call, so that a monitor that throws halfway does not keep the others from
    // hearing of the destruction.
    engineNotified_ = true;
    createdEngine_->NotifyObjectCreated(this);
  }
  // Comes after the engine's notice, so that extenders attached by the monitors just now also see
  // the creation.
  int32_t rc = NotifyExtenders(eaObjectCreated, false, {});
  if (rc == 0 && parent_) {
    // Also set before the call: if the parent's first extender accepts the child and the second
    // refuses it, the destruction is still announced to the parent. When the object's own
    // extenders refuse, the parent hears neither notice.
    parentNotified_ = true;
    rc = parent_->NotifyExtenders(eaChildCreated, false, {static_cast<rtl::TObject*>(this)});
  }
  if (rc != 0) {
    // Undone by the caller's two-phase construction, which frees the object.
    krRaiseExceptionForCode(createdEngine_ ? createdEngine_->GetExceptionClass() : nullptr, rc);
  }
}

// The notices go out before the inherited method marks the object as destroying. Their results are
// dropped, as a destruction cannot be refused.
void TkrExtendableServerObject::BeforeDestruction() {
  NotifyExtenders(eaObjectDestroying, true, {});
  if (parent_ && parentNotified_)
    parent_->NotifyExtenders(eaChildDestroying, true, {static_cast<rtl::TObject*>(this)});
  TkrAbstractServerObject::BeforeDestruction();
}

TkrExtendableServerObject::~TkrExtendableServerObject() {
  {
    // Held while the extenders are freed, and each extender's destructor takes the same padlock
    // again, so the padlock has to be re-entrant.
    TkrPadlockGuard lock(extenderPadlock_);
    // Each extender unlinks itself.
    while (TkrBaseEngineExtender* e = firstExtender_.load(std::memory_order_relaxed)) {
      // Each pass must take e off the list, or the loop would meet it again. After a throw, e
      // still standing at the head shows that it did not unlink itself.
      try {
        e->Free();
      } catch (...) {
        // A failing extender must not keep the others attached to a freed object.
        if (firstExtender_.load(std::memory_order_relaxed) == e) UnlinkExtender(e);
      }
    }
  }
  // The handle is still registered here, because the base destructor that drops it runs
  // afterwards.
  if (engineNotified_ && createdEngine_) {
    try {
      createdEngine_->NotifyObjectDestroyed(this);
    } catch (...) {
      // A destructor does not throw.
    }
  }
}

// Climbs from parent to parent, so an object at any depth gets the engine of its topmost ancestor.
TkrBaseServerEngine* TkrExtendableServerObject::GetServerEngine() const {
  return parent_ ? parent_->GetServerEngine() : TkrAbstractServerObject::GetServerEngine();
}

void TkrExtendableServerObject::Shutdown() {
  TkrAbstractServerObject::Shutdown();
  if (!firstExtender_.load(std::memory_order_acquire)) return;
  TkrPadlockGuard lock(extenderPadlock_);
  for (TkrBaseEngineExtender* e = firstExtender_.load(std::memory_order_relaxed); e;) {
    // Read before the call, since ObjectClosing may free e.
    TkrBaseEngineExtender* next = e->objectNext_;
    try {
      e->ObjectClosing();
    } catch (...) {
      // The code is dropped and the walk goes on: unlike in NotifyExtenders, one failure does not
      // keep the rest from closing.
      HandleCurrentException();
    }
    e = next;
  }
}

// ---- Options -----------------------------------------------------------------------------

namespace {
std::atomic<uint64_t> gOptionsStamp{1};
}  // namespace

// Take the stamp before the lookup it is to vouch for. With stamp 5 read first, a change during
// the lookup moves it to 6, and the mismatch makes the reader look again; read afterwards, 6 could
// be stored beside the old value.
uint64_t krOptionsStamp() {
  return gOptionsStamp.load(std::memory_order_acquire);
}

// One counter serves all objects, because a change on a parent can alter what its children
// inherit. Call it after the change is made, so that whoever sees the new stamp also sees the new
// option.
void krOptionsMoved() {
  gOptionsStamp.fetch_add(1, std::memory_order_acq_rel);
}

int32_t TkrExtendableServerObject::DoOptionRemove(const std::string& name) {
  if (!options_) return krErrObjectNotFound;
  const int index = options_->IndexOfName(name);
  if (index < 0) return krErrObjectNotFound;
  options_->Delete(index);
  // An object without options keeps no list, which lets lookups end at the null test.
  if (options_->Count() == 0) options_.reset();
  krOptionsMoved();
  // Called once the list and the stamp have moved on, so a lookup made from it finds the new
  // state.
  OptionChanged(name, std::string());
  return 0;
}

int32_t TkrExtendableServerObject::DoOptionSet(const std::string& name, const std::string& value) {
  if (!options_) options_ = std::make_unique<rtl::TStringList>();
  options_->SetValues(name, value);
  krOptionsMoved();
  OptionChanged(name, value);
  return 0;
}

// The not-found code, not an empty value, tells that the option is unset here.
int32_t TkrExtendableServerObject::DoOptionGetLocal(const std::string& name, std::string& value) {
  value.clear();
  if (!options_) return krErrObjectNotFound;
  const int index = options_->IndexOfName(name);
  if (index < 0) return krErrObjectNotFound;
  value = options_->ValueFromIndex(index);
  return 0;
}

int32_t TkrExtendableServerObject::DoOptionGetInherited(const std::string& name,
                                                        std::string& value) {
  value.clear();
  TkrExtendableServerObject* parent = GetParent();
  if (!parent) return krErrObjectNotFound;
  // Asks for the parent's full lookup, not its local one, so the search climbs until an ancestor
  // has the option or none is left.
  return parent->DoOptionGet(name, value);
}

int32_t TkrExtendableServerObject::DoOptionGet(const std::string& name, std::string& value) {
  int32_t rc = DoOptionGetLocal(name, value);
  // Only not found leads to the parent; a local value hides the inherited one even when it is
  // empty.
  if (rc == krErrObjectNotFound) rc = DoOptionGetInherited(name, value);
  return rc;
}

int32_t TkrExtendableServerObject::DoOptionsGetLocal(rtl::TStringList& list) {
  list.BeginUpdate();
  try {
    list.Clear();
    if (options_)
      for (int i = 0; i < options_->Count(); ++i) list.Add(options_->Strings(i));
  } catch (...) {
    // BeginUpdate has to be matched on the failing path too, or the caller's list would stay in
    // its updating state.
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
  return 0;
}

int32_t TkrExtendableServerObject::DoOptionsGetInherited(rtl::TStringList& list) {
  TkrExtendableServerObject* parent = GetParent();
  if (!parent) return 0;
  return parent->DoOptionsGetLocal(list);
}

int32_t TkrExtendableServerObject::DoOptionsGet(rtl::TStringList& list) {
  list.Clear();
  int32_t rc = DoOptionsGetLocal(list);
  if (rc != 0) return rc;
  // A list of its own, because DoOptionsGetLocal clears the one it is given.
  rtl::TStringList inherited;
  rc = DoOptionsGetInherited(inherited);
  if (rc != 0) return rc;
  return OptionsMerge(list, inherited);
}

// The target wins: merging A=2 and B=3 into A=1 leaves A=1 and B=3.
int32_t TkrExtendableServerObject::OptionsMerge(rtl::TStringList& target,
                                                const rtl::TStringList& source) {
  for (int i = 0; i < source.Count(); ++i) {
    const std::string name = source.Names(i);
    if (target.IndexOfName(name) < 0)
      target.Add(name + target.NameValueSeparator() + source.ValueFromIndex(i));
  }
  return 0;
}

int32_t TkrExtendableServerObject::OptionRemove(const std::string& name) {
  return Guard([&] { return DoOptionRemove(name); });
}

int32_t TkrExtendableServerObject::OptionSet(const std::string& name, const std::string& value) {
  return Guard([&] { return DoOptionSet(name, value); });
}

int32_t TkrExtendableServerObject::OptionGetLocal(const std::string& name, std::string& value) {
  // Cleared ahead of Guard, so that value is empty even when the guarded body does not run.
  value.clear();
  return Guard([&] { return DoOptionGetLocal(name, value); });
}

int32_t TkrExtendableServerObject::OptionGet(const std::string& name, std::string& value) {
  value.clear();
  return Guard([&] { return DoOptionGet(name, value); });
}

int32_t TkrExtendableServerObject::OptionsGetLocal(rtl::TStringList& list) {
  return Guard([&] { return DoOptionsGetLocal(list); });
}

int32_t TkrExtendableServerObject::OptionsGet(rtl::TStringList& list) {
  return Guard([&] { return DoOptionsGet(list); });
}

// ---- Extenders ---------------------------------------------------------------------------

int32_t TkrExtendableServerObject::NotifyExtenders(TkrExtenderAction action, bool before,
                                                   TkrExtenderArgs args) {
  // Spares objects without extenders the padlock. The acquire pairs with the release in
  // LinkExtender, so a head seen here is fully linked.
  if (!firstExtender_.load(std::memory_order_acquire)) return 0;
  int32_t rc = 0;
  try {
    TkrPadlockGuard lock(extenderPadlock_);
    for (TkrBaseEngineExtender* e = firstExtender_.load(std::memory_order_relaxed); e;) {
      // Taken first because Notify may free e. As a result, an extender that the last one attaches
      // during the walk is not reached by this notice.
      TkrBaseEngineExtender* next = e->objectNext_;
      try {
        rc = e->Notify(action, before, args);
      } catch (...) {
        rc = HandleCurrentException();
      }
      // The first refusal ends the walk and becomes the result: of three extenders, if the second
      // returns non-zero, the third is not asked.
      if (rc != 0) break;
      e = next;
    }
  } catch (...) {
    rc = HandleCurrentException();
  }
  return rc;
}

// Gives the earliest attached extender of the class or of a descendant. The padlock is released on
// return, so the caller must know that the extender stays attached.
TkrBaseEngineExtender* TkrExtendableServerObject::FindExtender(rtl::TClass extenderClass) const {
  if (!firstExtender_.load(std::memory_order_acquire)) return nullptr;
  TkrPadlockGuard lock(extenderPadlock_);
  for (TkrBaseEngineExtender* e = firstExtender_.load(std::memory_order_relaxed); e;
       e = e->objectNext_)
    if (e->InheritsFrom(extenderClass)) return e;
  return nullptr;
}

int TkrExtendableServerObject::ExtenderCount() const {
  TkrPadlockGuard lock(extenderPadlock_);
  int n = 0;
  for (TkrBaseEngineExtender* e = firstExtender_.load(std::memory_order_relaxed); e;
       e = e->objectNext_)
    ++n;
  return n;
}

TkrExtendableServerObject* TkrExtendableServerObject::IncInternalUse() {
  // Relaxed is enough for a bare count; it orders no other memory, so do not use it to publish
  // data.
  internalUse_.fetch_add(1, std::memory_order_relaxed);
  return this;
}

TkrExtendableServerObject* TkrExtendableServerObject::DecInternalUse() {
  internalUse_.fetch_sub(1, std::memory_order_relaxed);
  return this;
}

// The caller holds extenderPadlock_. Adding at the end makes notices run in the order of
// attachment.
void TkrExtendableServerObject::LinkExtender(TkrBaseEngineExtender* e) {
  e->objectPrev_ = lastExtender_;
  e->objectNext_ = nullptr;
  if (lastExtender_)
    lastExtender_->objectNext_ = e;
  else
    firstExtender_.store(e, std::memory_order_release);
  lastExtender_ = e;
}

// The caller holds extenderPadlock_, and e must be in this list: an extender without neighbours is
// taken for the only one, and both ends are set to null.
void TkrExtendableServerObject::UnlinkExtender(TkrBaseEngineExtender* e) {
  if (e->objectPrev_)
    e->objectPrev_->objectNext_ = e->objectNext_;
  else
    firstExtender_.store(e->objectNext_, std::memory_order_release);
  if (e->objectNext_)
    e->objectNext_->objectPrev_ = e->objectPrev_;
  else
    lastExtender_ = e->objectPrev_;
  e->objectPrev_ = e->objectNext_ = nullptr;
}

// ---- TkrLockedOptionsExtendableServerObject ----------------------------------------------

int32_t TkrLockedOptionsExtendableServerObject::DoOptionRemove(const std::string& name) {
  TkrPadlockGuard lock(optionsPadlock_);
  // OptionChanged runs inside the inherited method, hence with optionsPadlock_ held; an override
  // should be brief and mind which other locks it takes.
  return TkrExtendableServerObject::DoOptionRemove(name);
}

int32_t TkrLockedOptionsExtendableServerObject::DoOptionSet(const std::string& name,
                                                            const std::string& value) {
  TkrPadlockGuard lock(optionsPadlock_);
  return TkrExtendableServerObject::DoOptionSet(name, value);
}

int32_t TkrLockedOptionsExtendableServerObject::DoOptionGetLocal(const std::string& name,
                                                                 std::string& value) {
  // Covers the local lookup alone. DoOptionGet has let go of it by the time it turns to the
  // parent, so a climb does not pile up the padlocks of several objects.
  TkrPadlockGuard lock(optionsPadlock_);
  return TkrExtendableServerObject::DoOptionGetLocal(name, value);
}

int32_t TkrLockedOptionsExtendableServerObject::DoOptionsGetLocal(rtl::TStringList& list) {
  TkrPadlockGuard lock(optionsPadlock_);
  return TkrExtendableServerObject::DoOptionsGetLocal(list);
}

// ---- TkrBaseEngineExtender ---------------------------------------------------------------

TkrBaseEngineExtender::TkrBaseEngineExtender(TkrBaseEngineMonitor* monitor,
                                             TkrExtendableServerObject* serverObject)
    : monitor_(monitor), serverObject_(serverObject) {
  // Either side may be null, and its list is then skipped. The two padlocks are taken one after
  // the other, not nested.
  if (monitor_) {
    TkrPadlockGuard lock(monitor_->extenderPadlock_);
    monitorPrev_ = monitor_->lastExtender_;
    if (monitor_->lastExtender_)
      monitor_->lastExtender_->monitorNext_ = this;
    else
      monitor_->firstExtender_ = this;
    monitor_->lastExtender_ = this;
  }
  if (serverObject_) {
    TkrPadlockGuard lock(serverObject_->extenderPadlock_);
    serverObject_->LinkExtender(this);
  }
}

// When the server object frees its extenders, this thread already holds that object's padlock and
// takes the monitor's inside it. Code holding a monitor's padlock must therefore not wait for an
// object's, or the two threads could block each other.
TkrBaseEngineExtender::~TkrBaseEngineExtender() {
  if (monitor_) {
    TkrPadlockGuard lock(monitor_->extenderPadlock_);
    if (monitorPrev_)
      monitorPrev_->monitorNext_ = monitorNext_;
    else
      monitor_->firstExtender_ = monitorNext_;
    if (monitorNext_)
      monitorNext_->monitorPrev_ = monitorPrev_;
    else
      monitor_->lastExtender_ = monitorPrev_;
    monitor_ = nullptr;
  }
  if (serverObject_) {
    TkrPadlockGuard lock(serverObject_->extenderPadlock_);
    serverObject_->UnlinkExtender(this);
    serverObject_ = nullptr;
  }
}

}  // namespace kr
