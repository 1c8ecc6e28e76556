/*
 * Implements the engine's component base: exceptions that carry the name of the failing component,
 * links between components, and a state machine that takes a component up and down one step at a
 * time. Links are kept on both sides, so either side can tell the other of broadcasts, state
 * changes and its destruction. A state change asks the linked components first, runs the step,
 * stores the new state and then tells them. Linked components may veto the change or move along
 * with it. The link list and the destroy flag are guarded by a mutex per component that is not
 * held while another component is being called.
 */
#include "engine/foundation/krllComponents.h"

#include <algorithm>
#include <new>

#include "engine/foundation/krllStreams.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Registry.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krllComponents";

// The version of the components' stream form.
constexpr int32_t kStreamVersion = 1;

// The registry is built on first use, so a class can be registered from a static initializer
// whatever order the units are initialized in.
rtl::TNameRegistry<TkrRegisterableComponentClass>& ComponentClassRegistry() {
  static rtl::TNameRegistry<TkrRegisterableComponentClass> registry;
  return registry;
}

// Raises the exception with its dynamic type.
[[noreturn]] void RaiseOwned(const std::unique_ptr<EkrComponentException>& e) {
  e->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

bool IsDesigning(const rtl::TComponent& c) {
  return c.ComponentState().Contains(rtl::csDesigning);
}

}  // namespace

const char* const krEngineBuildLabel = "Linux x64";

// Zero fraction digits with grouping: 1234567 gives 1,234,567 where the thousands separator is a
// comma.
std::string krFormatThousands(int64_t value) {
  return rtl::Format("%.0n", {static_cast<rtl::Extended>(value)});
}

// ---- EkrComponentException -------------------------------------------------------------

EkrComponentException::EkrComponentException(const rtl::TComponent* component, std::string_view msg)
    : EkrBaseException(TkrDeferredInit{}),
      hasComponent_(true),
      componentName_(ComponentName(component)) {
  InitNoCode(msg);
}

// When the thread's stored error has the same code, its message is more specific than the general
// text and is used. It is cleared on the way, so a later exception with the same code does not
// show a stale message.
EkrComponentException::EkrComponentException(const rtl::TComponent* component, int32_t code)
    : EkrBaseException(TkrDeferredInit{}),
      hasComponent_(true),
      componentName_(ComponentName(component)) {
  if (code == gkrThreadErrorCode() && !gkrThreadErrorMessage().empty()) {
    const std::string stored = std::move(gkrThreadErrorMessage());
    gkrThreadErrorMessage().clear();
    InitMsg(code, stored);
  } else {
    InitCode(code);
  }
}

EkrComponentException::EkrComponentException(const rtl::TComponent* component, int32_t code,
                                             std::string_view msg)
    : EkrBaseException(TkrDeferredInit{}),
      hasComponent_(true),
      componentName_(ComponentName(component)) {
  InitMsg(code, msg);
}

EkrComponentException::EkrComponentException(const rtl::TComponent* component, std::string_view fmt,
                                             rtl::ArrayOfConst args)
    : EkrBaseException(TkrDeferredInit{}),
      hasComponent_(true),
      componentName_(ComponentName(component)) {
  InitNoCode(rtl::Format(fmt, args));
}

// The name is copied as text when the exception is built, so the exception can outlive the
// component. It also runs from the constructors' initializer lists and must therefore not read
// members of this class.
std::string EkrComponentException::ComponentName(const rtl::TComponent* component) const {
  if (!component) return "<nil pointer>";
  if (!component->Name().empty()) return component->Name();
  return rtl::Format("<unnamed %s instance>", {component->ClassName()});
}

std::string EkrComponentException::ShownMessage() const {
  if (!hasComponent_) return EkrBaseException::ShownMessage();
  if (NoCode())
    return rtl::Format("KarviDB: %s: %s [no error code]", {componentName_, ErrorString()});
  // The code appears in hex and decimal: 9985 is shown as [$2701/9985].
  return rtl::Format("KarviDB: %s: %s [$%x/%d]",
                     {componentName_, ErrorString(), ErrorCode(), ErrorCode()});
}

// ---- TkrComponent ----------------------------------------------------------------------

TkrComponentExceptionClass TkrComponent::ClassExceptionClass() {
  // The fallback exception class; descendants such as TkrBaseLog and TkrStateComponent name their
  // own, which ExceptionClass finds through the class information.
  return EkrComponentException::StaticClassInfo();
}

TkrComponent::TkrComponent(rtl::TComponent* owner) : TkrComponent_BCB(owner) {}

TkrComponent::~TkrComponent() {
  try {
    // Does nothing when BeforeDestruction has already sent the notice and the destroy flag is
    // still set.
    NotifyDependents(TkrDependencyOperation::Destroying, nullptr, nullptr);
  } catch (...) {
    // A destructor does not throw; the links are taken apart below in any case.
  }
  UnlinkFromAll();
}

// The notice goes out here because the object is still whole: virtual calls made by dependents
// still reach the derived class, which is no longer so in the destructor.
void TkrComponent::BeforeDestruction() {
  NotifyDependents(TkrDependencyOperation::Destroying, nullptr, nullptr);
  TkrComponent_BCB::BeforeDestruction();
}

// The list is swapped out under this component's lock, which is released before any other
// component's lock is taken. Two locks are never held together here, so two components unlinking
// at once cannot deadlock.
void TkrComponent::UnlinkFromAll() noexcept {
  // A dependent that did not drop its link when told must not keep a dangling one.
  std::vector<TkrComponent*> rest;
  {
    std::lock_guard<std::mutex> lock(dependentsLock_);
    rest.swap(dependents_);
  }
  for (TkrComponent* d : rest) {
    std::lock_guard<std::mutex> lock(d->dependentsLock_);
    auto it = std::lower_bound(d->dependents_.begin(), d->dependents_.end(), this);
    if (it != d->dependents_.end() && *it == this) d->dependents_.erase(it);
  }
}

// Walks up from the object's actual class to the nearest class information that can name an
// exception class.
TkrComponentExceptionClass TkrComponent::ExceptionClass() const {
  for (const rtl::TClassInfo* c = ClassType(); c; c = c->parent)
    if (auto* k = dynamic_cast<const TkrComponentClassInfo*>(c)) return k->ExceptionClass();
  return EkrComponentException::StaticClassInfo();
}

void TkrComponent::Check(int32_t code) const {
  if (code != 0) RaiseError(code);
}

void TkrComponent::RaiseError(int32_t code) const {
  RaiseOwned(ExceptionClass()->createForCode(this, code));
}

void TkrComponent::RaiseErrorMsg(std::string_view msg) const {
  RaiseOwned(ExceptionClass()->createForMsg(this, msg));
}

void TkrComponent::RaiseErrorFmt(std::string_view fmt, rtl::ArrayOfConst args) const {
  RaiseOwned(ExceptionClass()->createForMsg(this, rtl::Format(fmt, args)));
}

void TkrComponent::RaiseErrorRes(std::string_view res) const {
  RaiseOwned(ExceptionClass()->createForMsg(this, res));
}

void TkrComponent::RaiseErrorResFmt(std::string_view res, rtl::ArrayOfConst args) const {
  RaiseOwned(ExceptionClass()->createForMsg(this, rtl::Format(res, args)));
}

// The list is sorted by address and holds no duplicates, which the binary searches rely on. Links
// are not counted: adding twice keeps one entry, and a single removal takes it away.
void TkrComponent::AddDependent(TkrComponent* c) {
  RTL_ASSERT(kUnit, c != this);
  if (!c) return;
  std::lock_guard<std::mutex> lock(dependentsLock_);
  auto it = std::lower_bound(dependents_.begin(), dependents_.end(), c);
  if (it == dependents_.end() || *it != c) dependents_.insert(it, c);
}

void TkrComponent::RemoveDependent(TkrComponent* c) {
  std::lock_guard<std::mutex> lock(dependentsLock_);
  auto it = std::lower_bound(dependents_.begin(), dependents_.end(), c);
  if (it != dependents_.end() && *it == c) dependents_.erase(it);
}

void TkrComponent::AddDependency(TkrComponent* c) {
  // A side that has already sent its destroy notice would not send it again, so a new link to it
  // could be left dangling. The call then returns without linking, and a caller that needs the
  // link must check with HasDependent, as SetEventLog does.
  if (!c || c->DestroyNotified() || DestroyNotified()) return;
  c->AddDependent(this);
  AddDependent(c);
}

void TkrComponent::RemoveDependency(TkrComponent* c) {
  if (!c) return;
  c->RemoveDependent(this);
  RemoveDependent(c);
}

// Hands out a copy, so the caller can walk it without the lock; an entry may be unlinked in the
// meantime.
std::vector<TkrComponent*> TkrComponent::Dependents() const {
  std::lock_guard<std::mutex> lock(dependentsLock_);
  return dependents_;
}

bool TkrComponent::HasDependent(const TkrComponent* c) const {
  std::lock_guard<std::mutex> lock(dependentsLock_);
  return std::binary_search(dependents_.begin(), dependents_.end(), c);
}

bool TkrComponent::DestroyNotified() const {
  std::lock_guard<std::mutex> lock(dependentsLock_);
  return destroyNotified_;
}

// Sends the operation to every linked component but `except`. An exception from a receiver ends
// the round and reaches the caller, which is how a state change is vetoed.
void TkrComponent::NotifyDependents(TkrDependencyOperation operation, void* data,
                                    TkrComponent* except) {
  std::vector<TkrComponent*> round;
  {
    std::lock_guard<std::mutex> lock(dependentsLock_);
    if (operation == TkrDependencyOperation::Destroying && destroyNotified_) return;
    destroyNotified_ = operation == TkrDependencyOperation::Destroying;
    // The round works on a copy with the lock released, because receivers call RemoveDependency,
    // which takes this same non-recursive mutex.
    round = dependents_;
  }
  for (auto it = round.rbegin(); it != round.rend(); ++it) {
    TkrComponent* d = *it;
    // An earlier receiver may have unlinked or even destroyed this one, so the pointer is used
    // only while it is still in the live list.
    if (d == except || !HasDependent(d)) continue;
    d->DependencyNotification(this, operation, data);
  }
}

void TkrComponent::DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                                          void* data) {
  switch (operation) {
    case TkrDependencyOperation::Broadcast: {
      if (!data) break;
      auto* b = static_cast<TkrBroadcastData*>(data);
      // Links run both ways, so a broadcast comes back to its sender. The list of reached
      // components stops it from circling forever.
      if (std::find(b->Reached.begin(), b->Reached.end(), this) != b->Reached.end()) break;
      // Only the component's own class name is compared, ignoring case; descendants of a listed
      // class are not skipped. A skipped component does not pass the broadcast on either.
      if (b->SkipClasses) {
        const std::string name = ClassName();
        if (std::any_of(b->SkipClassNames.begin(), b->SkipClassNames.end(),
                        [&](const std::string& s) { return rtl::SameText(s, name); }))
          break;
      }
      b->Reached.push_back(this);
      NotifyDependents(TkrDependencyOperation::Broadcast, data, nullptr);
      break;
    }
    case TkrDependencyOperation::Destroying:
      // Removes the link on both sides, so the sender finds this component gone from its list when
      // it takes its remaining links apart.
      RemoveDependency(sender);
      break;
    default:
      break;
  }
}

// Tries the class itself and then its ancestors: for TkrStateComponent with "Settings" it looks up
// TkrStateComponentSettings first, then the same suffix on the parent's name. A descendant without
// a companion thus shares the nearest ancestor's.
rtl::TClass TkrComponent::FindCompanionClass(std::string_view suffix) const {
  for (const rtl::TClassInfo* c = ClassType(); c; c = c->parent) {
    std::string name = c->name;
    name += suffix;
    if (rtl::TClass found = rtl::GetClass(name)) return found;
  }
  return nullptr;
}

bool TkrComponent::HasSettingsClass() const {
  return FindCompanionClass("Settings") != nullptr;
}

// Asks the virtual GetStatisticNames, so a descendant that adds a name there needs no override
// here.
bool TkrComponent::HasStatistics() const {
  rtl::TStringList names;
  GetStatisticNames(names);
  return names.Count() > 0;
}

void TkrComponent::GetStatisticNames(rtl::TStringList&) const {}
void TkrComponent::GetStatisticValues(rtl::TStringList&) const {}
void TkrComponent::ResetStatistics() {}
void TkrComponent::DefineSettings(TkrSettingList&) const {}
void TkrComponent::LoadSettings(const TkrSettingsSource&) {}
void TkrComponent::SaveSettings(TkrSettingsTarget&) const {}

void TkrComponent::LoadFromReader(TkrReader& reader) {
  // The name is what ties a stream to its component, so it must be set before loading.
  RTL_ASSERT(kUnit, !Name().empty());
  if (reader.ReadInteger() != kStreamVersion) throw EkrComponentException(krErrIncompatibleStream);
  // The stream belongs to another component: as incompatible as a wrong version.
  if (reader.ReadString() != Name()) throw EkrComponentException(krErrIncompatibleStream);
}

// The order, version and then name, must match LoadFromReader. Descendants call this first and
// append their own part.
void TkrComponent::SaveToWriter(TkrWriter& writer) const {
  writer.WriteInteger(kStreamVersion);
  writer.WriteString(Name());
}

std::string TkrComponent::GetDisplayName() const {
  if (!displayName_.empty()) return displayName_;
  if (!Name().empty()) return Name();
  return ClassName();
}

// A display name equal to the component or class name, ignoring case, need not be stored, since
// GetDisplayName falls back to those.
bool TkrComponent::IsDisplayNameStored() const {
  return !displayName_.empty() && !rtl::SameText(displayName_, Name()) &&
         !rtl::SameText(displayName_, ClassName());
}

std::string TkrComponent::Version() const {
  std::string fraction = std::to_string(krEngineVersion % 10000);
  // Pads the fraction to four digits: a version number of 50007 gives 5 and 0007, shown as 5.0007
  // before the build label, not 5.7.
  fraction.insert(0, 4 - fraction.size(), '0');
  return std::to_string(krEngineVersion / 10000) + "." + fraction + " " + krEngineBuildLabel;
}

// ---- TkrRegisterableComponent ----------------------------------------------------------

void TkrRegisterableComponentClassInfo::RegisterClass() const {
  try {
    // The registry reports a name already taken with its own exception, which is turned into the
    // exception class of the component being registered.
    ComponentClassRegistry().Add(name, this);
  } catch (const rtl::EStringListError&) {
    RaiseOwned(ExceptionClass()->createForMsg(
        nullptr, rtl::Format("The class \"%s\" is already registered", {name})));
  }
}

void TkrRegisterableComponentClassInfo::UnregisterClass() const {
  ComponentClassRegistry().RemoveValue(this);
}

TkrComponentExceptionClass TkrRegisterableComponent::ClassExceptionClass() {
  return EkrRegisterableComponentException::StaticClassInfo();
}

TkrRegisterableComponentClass TkrRegisterableComponent::FindRegisteredClass(std::string_view name) {
  return ComponentClassRegistry().Find(name);
}

// ---- TkrBaseLog ------------------------------------------------------------------------

TkrComponentExceptionClass TkrBaseLog::ClassExceptionClass() {
  return EkrBaseLogException::StaticClassInfo();
}

bool TkrBaseLog::Enabled() const {
  // Shares the mutex of the link list, which is not recursive, so neither this nor SetEnabled may
  // be called with that lock held.
  std::lock_guard<std::mutex> lock(DependentsLock());
  return enabled_;
}

void TkrBaseLog::SetEnabled(bool value) {
  std::lock_guard<std::mutex> lock(DependentsLock());
  enabled_ = value;
}

// ---- TkrLoggableComponent --------------------------------------------------------------

TkrComponentExceptionClass TkrLoggableComponent::ClassExceptionClass() {
  return EkrLoggableComponentException::StaticClassInfo();
}

void TkrLoggableComponent::SetEventLog(TkrBaseLog* log) {
  if (log == eventLog_) return;
  RemoveDependency(eventLog_);
  AddDependency(log);
  // Kept only when linked: a log that is already going would never tell us it went.
  eventLog_ = (log && HasDependent(log)) ? log : nullptr;
}

void TkrLoggableComponent::LogEntry(const std::string& text, int32_t code, TkrLogPriority priority,
                                    const std::string& category, rtl::TDateTime timeStamp,
                                    uint32_t tag) {
  // Without an active log the entry is dropped silently; the other logging methods do the same.
  if (TkrBaseLog* log = ActiveLog()) log->LogEntry(text, code, priority, category, timeStamp, tag);
}

void TkrLoggableComponent::LogEntryFmt(std::string_view fmt, rtl::ArrayOfConst args, int32_t code,
                                       TkrLogPriority priority, const std::string& category,
                                       rtl::TDateTime timeStamp, uint32_t tag) {
  if (TkrBaseLog* log = ActiveLog())
    log->LogEntryFmt(fmt, args, code, priority, category, timeStamp, tag);
}

void TkrLoggableComponent::LogBuffer(const void* buffer, int32_t size, int32_t code,
                                     TkrLogPriority priority, const std::string& category,
                                     rtl::TDateTime timeStamp, uint32_t tag) {
  if (TkrBaseLog* log = ActiveLog())
    log->LogBuffer(buffer, size, code, priority, category, timeStamp, tag);
}

void TkrLoggableComponent::LogLines(const rtl::TStringList& lines, int32_t code,
                                    TkrLogPriority priority, const std::string& category,
                                    rtl::TDateTime timeStamp, uint32_t tag) {
  if (TkrBaseLog* log = ActiveLog()) log->LogLines(lines, code, priority, category, timeStamp, tag);
}

void TkrLoggableComponent::DependencyNotification(TkrComponent* sender,
                                                  TkrDependencyOperation operation, void* data) {
  // The inherited handler takes the links apart; the pointer to the log is then cleared as well,
  // so that nothing is written to a destroyed log.
  TkrRegisterableComponent::DependencyNotification(sender, operation, data);
  if (operation == TkrDependencyOperation::Destroying && eventLog_ && sender == eventLog_)
    eventLog_ = nullptr;
}

// ---- State tables ----------------------------------------------------------------------

namespace {

using S = TkrStateComponentState;
using T = TkrStateTransition;

// Row is the current state, column the target, and the entry is the next single step. Inactive to
// Started gives Stopped first and Started on the next lookup; Started to Inactive also passes
// through Stopped. Unsupported leads nowhere.
constexpr S kNextState[4][4] = {
    /* Inactive    */ {S::Inactive, S::Unsupported, S::Stopped, S::Stopped},
    /* Unsupported */ {S::Unsupported, S::Unsupported, S::Unsupported, S::Unsupported},
    /* Stopped     */ {S::Inactive, S::Inactive, S::Stopped, S::Started},
    /* Started     */ {S::Stopped, S::Stopped, S::Stopped, S::Started},
};

// Names the step between two states. Only neighbours have one: Inactive to Started directly is
// Invalid, so callers must go through krNextState first.
constexpr T kTransition[4][4] = {
    /* Inactive    */ {T::None, T::None, T::Activate, T::Invalid},
    /* Unsupported */ {T::Invalid, T::None, T::Invalid, T::Invalid},
    /* Stopped     */ {T::Deactivate, T::Invalid, T::None, T::Start},
    /* Started     */ {T::Invalid, T::Invalid, T::Stop, T::None},
};

size_t Ord(S s) {
  const auto i = static_cast<size_t>(s);
  RTL_ASSERT(kUnit, i < 4);
  return i;
}

}  // namespace

std::string krStateComponentStateText(TkrStateComponentState state) {
  static const char* const kTexts[] = {"Inactive", "Unsupported", "Stopped", "Started"};
  return kTexts[Ord(state)];
}

TkrStateComponentState krNextState(TkrStateComponentState from, TkrStateComponentState target) {
  return kNextState[Ord(from)][Ord(target)];
}

TkrStateTransition krStateTransition(TkrStateComponentState from, TkrStateComponentState to) {
  return kTransition[Ord(from)][Ord(to)];
}

bool krTransitionGoesUp(TkrStateTransition t) {
  return t == TkrStateTransition::Activate || t == TkrStateTransition::Start;
}

// ---- TkrStateComponent -----------------------------------------------------------------

TkrComponentExceptionClass TkrStateComponent::ClassExceptionClass() {
  return EkrStateComponentException::StaticClassInfo();
}

TkrStateComponent::TkrStateComponent(rtl::TComponent* owner) : TkrLoggableComponent(owner) {}

TkrStateComponent::~TkrStateComponent() {
  // Only reached active when the object was deleted without Free; the derived class's
  // steps are gone by now, so only this class's (empty) ones run.
  try {
    SetActive(false);
  } catch (...) {
  }
}

void TkrStateComponent::BeforeDestruction() {
  // Marked as destroying first, so that no dependent can veto going down.
  Destroying();
  // Done while the derived class's DoStop and DoDeactivate still exist, and before the inherited
  // call sends the destroy notice, so dependents still hear of the state changes.
  SetActive(false);
  TkrLoggableComponent::BeforeDestruction();
}

// Stopped counts as active too: the component has been activated and only its start step is
// undone.
bool TkrStateComponent::GetActive() const {
  return state_ == TState::Stopped || state_ == TState::Started;
}

// Can return without reaching the requested state and without an exception: a veto ends the
// change, and an Unsupported component stays as it is. Callers that depend on the result must look
// at the state.
void TkrStateComponent::SetActive(bool value) {
  if (value) {
    ChangeState(TState::Started);
  } else if (state_ != TState::Unsupported) {
    ChangeState(TState::Inactive);
  }
}

void TkrStateComponent::SetEnabled(bool value) {
  if (value == enabled_) return;
  // Going down comes before the flag is cleared. Enabling again does not start the component.
  if (!value) SetActive(false);
  enabled_ = value;
}

void TkrStateComponent::SetActiveDesigntime(bool value) {
  activeDesigntime_ = value;
  // While the component is loading, the value is only remembered; Loaded applies it once all
  // properties have been read.
  if (IsDesigning(*this) && !ComponentState().Contains(rtl::csLoading)) {
    try {
      SetActive(value);
    } catch (...) {
      activeDesigntime_ = GetActive();
      throw;
    }
    // Read back from the real state, because a vetoed change returns without an exception and
    // would otherwise leave the requested value standing.
    activeDesigntime_ = GetActive();
  }
}

void TkrStateComponent::SetActiveRuntime(bool value) {
  activeRuntime_ = value;
  // The run-time twin of SetActiveDesigntime, with the same delay while loading and the same
  // reading back.
  if (!IsDesigning(*this) && !ComponentState().Contains(rtl::csLoading)) {
    try {
      SetActive(value);
    } catch (...) {
      activeRuntime_ = GetActive();
      throw;
    }
    activeRuntime_ = GetActive();
  }
}

void TkrStateComponent::Loaded() {
  TkrLoggableComponent::Loaded();
  if (GetActive()) return;
  if (IsDesigning(*this)) {
    // In the designer a component that cannot start must not keep its form from loading, so the
    // error goes to the application's handler. At run time it passes on to whoever loads the
    // component.
    try {
      SetActive(activeDesigntime_);
    } catch (...) {
      if (rtl::TApplicationHandleException handler = rtl::ApplicationHandleException())
        handler(this);
    }
  } else {
    SetActive(activeRuntime_);
  }
}

void TkrStateComponent::RestoreTransition(TTransition outer) noexcept {
  transition_ = outer;
  try {
    TransitionChanged(outer);
  } catch (...) {
    // The undo of a failed step goes on whatever a listener does.
  }
}

void TkrStateComponent::RunStep(TTransition kind) {
  switch (kind) {
    case TTransition::None:
      break;
    case TTransition::Deactivate:
      DoDeactivate();
      break;
    case TTransition::Stop:
      DoStop();
      break;
    // The steps that krNextState yields never map to Invalid; this catches a change to one table
    // that was not made in the other.
    case TTransition::Invalid:
      RaiseErrorRes("Invalid state transition.");
      break;
    case TTransition::Activate:
      // Checked outside the try block, so a disabled component does not run the undo of a step
      // that never began.
      if (!enabled_) RaiseErrorRes("The Component is disabled.");
      try {
        DoActivate();
      } catch (...) {
        try {
          // Undoes a partly finished activation, so DoDeactivate must cope with a component that
          // is only half set up. The same holds for DoStop after a failed DoStart.
          DoDeactivate();
        } catch (...) {
          // The caller learns of the failure that ended the step, not of its undo.
        }
        // The inner handler has ended by now, so this rethrows the exception of DoActivate.
        throw;
      }
      break;
    case TTransition::Start:
      if (!enabled_) RaiseErrorRes("The Component is disabled.");
      try {
        DoStart();
      } catch (...) {
        try {
          DoStop();
        } catch (...) {
        }
        throw;
      }
      break;
  }
}

// Logs the failed step and then takes the component all the way down, so a failed Start leaves it
// Inactive and not Stopped. Nothing may escape, because the caller is about to rethrow the
// original exception.
void TkrStateComponent::StepFailed(TState from, TState next, const rtl::Exception& e) noexcept {
  try {
    const int32_t code = krConvertException(e, nullptr);
    LogEntryFmt("Error while changing state (%s -> %s): %s: %s",
                {krStateComponentStateText(from), krStateComponentStateText(next), e.ClassName(),
                 e.Message()},
                code, lpError, "default", 0, krLogEntryTag);
  } catch (...) {
    // A failing log does not keep the component up.
  }
  try {
    ChangeState(TState::Inactive);
  } catch (...) {
  }
}

// Moves one step per pass until the target is reached: Inactive to Started runs Activate, then
// Start, each with its own veto, notices and error handling. Going up, a failure brings the
// component down and is rethrown; going down, failures are swallowed.
void TkrStateComponent::ChangeState(TState target) {
  while (state_ != target) {
    const TState from = state_;
    const TState next = krNextState(from, target);
    const TTransition outer = transition_;
    try {
      transition_ = krStateTransition(from, next);
      TransitionChanged(transition_);
      // No step leads on, as from Unsupported; the change ends without asking the dependents.
      bool stop = next == state_;
      if (!stop && !CanChangeState(state_, next)) {
        // A veto ends the change, except on the way down of a component being destroyed.
        stop = !(target == TState::Inactive && ComponentState().Contains(rtl::csDestroying));
      }
      if (stop) {
        transition_ = outer;
        TransitionChanged(transition_);
        break;
      }
      // A step must not begin another state change of the same component from within.
      RTL_ASSERT(kUnit, outer == TTransition::None);
      RunStep(transition_);
      RTL_ASSERT(kUnit, state_ == from);
      // Stored before the notices go out, so listeners already see the new state, while
      // transition_ still names the running step.
      state_ = next;
      StateChanged(from, next);
      transition_ = outer;
      TransitionChanged(transition_);
    } catch (...) {
      // Must come before StepFailed, whose own ChangeState call requires that no transition is
      // running.
      RestoreTransition(outer);
      if (target == TState::Inactive) {
        // A component can always be brought down.
        if (next == from) break;
        // Counts the step as done despite the failure, so the loop goes on: after a failed DoStop
        // the state is Stopped and DoDeactivate still gets its turn.
        state_ = next;
        continue;
      }
      try {
        // Rethrown only to sort it by type for the log. The throw after this block passes on the
        // original exception, so a caller still sees std::bad_alloc and not the EOutOfMemory made
        // for the log.
        throw;
      } catch (const rtl::Exception& e) {
        StepFailed(from, next, e);
      } catch (const std::bad_alloc&) {
        StepFailed(from, next, rtl::EOutOfMemory("Out of memory"));
      } catch (...) {
        // Not one of the platform's exceptions: passes on untouched.
      }
      throw;
    }
  }
}

// Dependents may bring themselves up or down during this call, or veto by raising
// EkrAbortStateChange, which also ends the round for those not yet asked. Other exceptions count
// as a failed step in ChangeState.
bool TkrStateComponent::CanChangeState(TState from, TState to) {
  TkrStateChangeData data{from, to};
  try {
    NotifyDependents(TkrDependencyOperation::StateChanging, &data, nullptr);
  } catch (const EkrAbortStateChange&) {
    return false;
  }
  return true;
}

// The active property for the current mode is true only in Started, so a component that is merely
// Stopped reads as not active there although GetActive answers True.
void TkrStateComponent::StateChanged(TState from, TState to) {
  if (IsDesigning(*this))
    activeDesigntime_ = to == TState::Started;
  else
    activeRuntime_ = to == TState::Started;
  TkrStateChangeData data{from, to};
  NotifyDependents(TkrDependencyOperation::StateChanged, &data, nullptr);
  OnStateChanged(this);
  // Set after the listeners have run. Leaving Started resets it to 0, which UptimeText reads as
  // not running.
  startTime_ = (to == TState::Started && to != from) ? rtl::Now() : 0;
}

void TkrStateComponent::TransitionChanged(TTransition) {
  OnStateTransChanged(this);
}

void TkrStateComponent::DependencyNotification(TkrComponent* sender,
                                               TkrDependencyOperation operation, void* data) {
  TkrLoggableComponent::DependencyNotification(sender, operation, data);
  if (operation == TkrDependencyOperation::StateChanging ||
      operation == TkrDependencyOperation::StateChanged) {
    // Both state operations must come from a state component and carry a TkrStateChangeData, as
    // CanChangeState and StateChanged send it.
    auto* stateSender = dynamic_cast<TkrStateComponent*>(sender);
    RTL_ASSERT(kUnit, stateSender != nullptr && data != nullptr);
    const auto* change = static_cast<const TkrStateChangeData*>(data);
    DependencyStateChanging(stateSender, operation == TkrDependencyOperation::StateChanging,
                            change->FromState, change->ToState);
  }
}

void TkrStateComponent::DependencyStateChanging(TkrStateComponent* sender, bool before,
                                                TState fromState, TState toState) {
  // A component in the middle of its own step ignores the notices of others. Since links run both
  // ways, this keeps two components from driving each other in circles.
  if (transition_ != TTransition::None) return;
  const TTransition kind = krStateTransition(fromState, toState);
  if (kind == TTransition::None || kind == TTransition::Invalid) return;
  if (FollowsDependency(sender, before, kind, toState)) ChangeState(toState);
}

// Going up, a component the sender depends on goes first; going down, those that depend on the
// sender go first. If the sender goes from Inactive to Stopped and this one is Inactive, its own
// step is Activate, so it follows when sender->DependsOn(this). If this one is already Started,
// its step would be Stop, so it stays.
bool TkrStateComponent::FollowsDependency(TkrStateComponent* sender, bool before, TTransition kind,
                                          TState toState) {
  if (!before) return false;
  const TTransition mine = krStateTransition(state_, krNextState(state_, toState));
  if (krTransitionGoesUp(kind)) return krTransitionGoesUp(mine) && sender->DependsOn(this);
  return !krTransitionGoesUp(mine) && DependsOn(sender);
}

// With this default no component follows another; descendants override it to name the components
// they need.
bool TkrStateComponent::DependsOn(const TkrComponent*) const {
  return false;
}

void TkrStateComponent::CheckInactive() {
  if (!GetActive()) return;
  const rtl::TComponentState cs = ComponentState();
  // In the designer or during an update the component is taken down instead of refusing. Otherwise
  // the caller has to do so, and a Stopped component is refused as well.
  if (cs.Contains(rtl::csDesigning) || cs.Contains(rtl::csUpdating))
    SetActive(false);
  else
    RaiseErrorRes("This component must be inactive when performing this operation.");
}

void TkrStateComponent::CheckInactiveOrStopped() {
  if (state_ != TState::Started) return;
  const rtl::TComponentState cs = ComponentState();
  if (cs.Contains(rtl::csDesigning) || cs.Contains(rtl::csUpdating))
    ChangeState(TState::Stopped);
  else
    RaiseErrorRes("This component must be inactive or stopped when performing this operation.");
}

void TkrStateComponent::CheckStarted() {
  if (state_ == TState::Started) return;
  const rtl::TComponentState cs = ComponentState();
  if (cs.Contains(rtl::csDesigning) || cs.Contains(rtl::csUpdating)) SetActive(true);
  // Checked again because SetActive can end without an exception and without having started the
  // component.
  if (state_ != TState::Started)
    RaiseErrorRes("This component must be started when performing this operation.");
}

// Times are counted in days, so the whole part is the days and the rest the clock time: 1.5 gives
// 1.12:00:00.
std::string TkrStateComponent::UptimeText() const {
  if (startTime_ == 0) return std::string();
  rtl::TDateTime up = rtl::Now() - startTime_;
  // The clock may have been set back since the start.
  if (up < 0) up = 0;
  return std::to_string(static_cast<int64_t>(up)) + "." + rtl::FormatDateTime("hh:nn:ss", up);
}

void TkrStateComponent::GetStatisticNames(rtl::TStringList& list) const {
  TkrLoggableComponent::GetStatisticNames(list);
  if (HasUptime()) list.Add("Uptime");
}

// Must add values under the same conditions and in the same order as GetStatisticNames, since the
// two lists are matched by position.
void TkrStateComponent::GetStatisticValues(rtl::TStringList& list) const {
  TkrLoggableComponent::GetStatisticValues(list);
  if (HasUptime()) list.Add(UptimeText());
}

void TkrStateComponent::DefineSettings(TkrSettingList& list) const {
  TkrLoggableComponent::DefineSettings(list);
  list.push_back({"Active", "Active", TkrSettingKind::Boolean, "false", ""});
  list.push_back({"EventLogEnabled", "EventLogEnabled", TkrSettingKind::Boolean, "false", ""});
}

void TkrStateComponent::LoadSettings(const TkrSettingsSource& source) {
  TkrLoggableComponent::LoadSettings(source);
  // The present values are passed as defaults, so a missing setting changes nothing. Active is
  // only remembered here; ApplyStoredActive starts the component later.
  SetEventLogEnabled(source.ReadBoolean("EventLogEnabled", GetEventLogEnabled()));
  storedActive_ = source.ReadBoolean("Active", storedActive_);
}

void TkrStateComponent::SaveSettings(TkrSettingsTarget& target) const {
  TkrLoggableComponent::SaveSettings(target);
  target.WriteBoolean("EventLogEnabled", GetEventLogEnabled());
  // A Stopped component is also saved as active and comes back as Started.
  target.WriteBoolean("Active", GetActive());
}

void TkrStateComponent::ApplyStoredActive() {
  const bool apply = storedActive_;
  // Cleared before starting, so the stored wish is used once even when SetActive raises.
  storedActive_ = false;
  if (apply) SetActive(true);
}

void TkrStateComponent::LoadFromReader(TkrReader& reader) {
  TkrLoggableComponent::LoadFromReader(reader);
  // A second version number, for this class's own part of the stream after the inherited one. The
  // two flags must be read in the order SaveToWriter writes them.
  if (reader.ReadInteger() != kStreamVersion) throw EkrComponentException(krErrIncompatibleStream);
  SetEventLogEnabled(reader.ReadBoolean());
  storedActive_ = reader.ReadBoolean();
}

void TkrStateComponent::SaveToWriter(TkrWriter& writer) const {
  TkrLoggableComponent::SaveToWriter(writer);
  writer.WriteInteger(kStreamVersion);
  writer.WriteBoolean(GetEventLogEnabled());
  writer.WriteBoolean(GetActive());
}

}  // namespace kr
