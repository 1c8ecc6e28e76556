// The engine's component bases: dependency links with notifications, an exception class
// per component class, companion classes, settings and statistics hooks, a versioned
// stream form, a registry of component classes, the event-log link and the four-state
// machine that brings a component up and down one step at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/krllBaseLog.h"
#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Components.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"

namespace kr {

class TkrReader;
class TkrWriter;

// ---- Version ---------------------------------------------------------------------------

// The engine version times 10000.
constexpr int32_t krEngineVersion = 20803;
// The build label shown after the version number.
extern const char* const krEngineBuildLabel;

// A 64-bit integer with thousands separators and no decimals ("%.0n").
std::string krFormatThousands(int64_t value);

// ---- Persistent objects ----------------------------------------------------------------

// The base of the engine's persistent plain objects.
class TkrPersistent : public rtl::TPersistent {
  RTL_CLASS(TkrPersistent, rtl::TPersistent)
};

// ---- Component exceptions --------------------------------------------------------------

class EkrComponentException;

// Metaclass of the component exception family: builds an instance for a component from a
// code or from a message.
struct TkrComponentExceptionClassInfo : TkrExceptionClassInfo {
  std::unique_ptr<EkrComponentException> (*createForCode)(const rtl::TComponent* component,
                                                          int32_t code);
  std::unique_ptr<EkrComponentException> (*createForMsg)(const rtl::TComponent* component,
                                                         std::string_view msg);

  template <class Cls>
  TkrComponentExceptionClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrExceptionClassInfo(n, p, c),
        createForCode([](const rtl::TComponent* component,
                         int32_t code) -> std::unique_ptr<EkrComponentException> {
          return std::make_unique<Cls>(component, code);
        }),
        createForMsg([](const rtl::TComponent* component,
                        std::string_view msg) -> std::unique_ptr<EkrComponentException> {
          return std::make_unique<Cls>(component, msg);
        }) {}
};
using TkrComponentExceptionClass = const TkrComponentExceptionClassInfo*;

// The exception of a component. Shown message "KarviDB: %s: %s [$%x/%d]" (component name,
// ErrorString, code, code) or "KarviDB: %s: %s [no error code]". The constructors with a
// component leave the thread's stored error text alone, except the one from a code: when
// the stored code matches, it takes the stored text and clears it, so that the text is
// used once. The base's forms without a component are available too.
class EkrComponentException : public EkrBaseException {
  RTL_CLASS_META(EkrComponentException, EkrBaseException, TkrComponentExceptionClassInfo)
 public:
  using EkrBaseException::EkrBaseException;
  // Code 0, message Msg.
  EkrComponentException(const rtl::TComponent* component, std::string_view msg);
  // Code; the thread's stored text when its code matches.
  EkrComponentException(const rtl::TComponent* component, int32_t code);
  EkrComponentException(const rtl::TComponent* component, int32_t code, std::string_view msg);
  // Code 0, message Format(Fmt, Args).
  EkrComponentException(const rtl::TComponent* component, std::string_view fmt,
                        rtl::ArrayOfConst args);

  // The component's name; "<unnamed %s instance>" with its class name when it has none;
  // "<nil pointer>" without a component.
  virtual std::string ComponentName(const rtl::TComponent* component) const;
  // The name shown in the message, as ComponentName gave it at construction.
  const std::string& ShownComponentName() const { return componentName_; }

  [[noreturn]] void Raise() const override { throw *this; }
  std::unique_ptr<rtl::Exception> Clone() const override {
    return std::make_unique<EkrComponentException>(*this);
  }

 protected:
  std::string ShownMessage() const override;

 private:
  bool hasComponent_ = false;
  std::string componentName_;
};

// Declares a component exception class with its exact name and parent.
#define KR_DECLARE_COMPONENT_EXCEPTION(Name, Parent)                   \
  class Name : public Parent {                                         \
    RTL_CLASS_META(Name, Parent, ::kr::TkrComponentExceptionClassInfo) \
   public:                                                             \
    using Parent::Parent;                                              \
    [[noreturn]] void Raise() const override { throw *this; }          \
    std::unique_ptr<::rtl::Exception> Clone() const override {         \
      return std::make_unique<Name>(*this);                            \
    }                                                                  \
  }

KR_DECLARE_COMPONENT_EXCEPTION(EkrRegisterableComponentException, EkrComponentException);
KR_DECLARE_COMPONENT_EXCEPTION(EkrBaseLogException, EkrComponentException);
KR_DECLARE_COMPONENT_EXCEPTION(EkrLoggableComponentException, EkrComponentException);
KR_DECLARE_COMPONENT_EXCEPTION(EkrStateComponentException, EkrComponentException);

// Raised by a dependent from its notification handler to veto a state change; silent.
class EkrAbortStateChange : public rtl::EAbort {
  RTL_CLASS(EkrAbortStateChange, rtl::EAbort)
 public:
  using EAbort::EAbort;
  [[noreturn]] void Raise() const override { throw *this; }
  std::unique_ptr<rtl::Exception> Clone() const override {
    return std::make_unique<EkrAbortStateChange>(*this);
  }
};

// ---- Settings --------------------------------------------------------------------------

// Set: a set of names, written as the names that are in the set.
enum class TkrSettingKind : uint8_t { Text = 0, Boolean = 2, Integer = 5, Set = 7 };

// One setting definition; the descriptive fields are read only by a settings editor.
struct TkrBaseSetting {
  std::string Name;
  std::string DisplayName;
  TkrSettingKind Kind = TkrSettingKind::Text;
  std::string DefaultValue;
  std::string Description;
  // The limits of an integer setting, when it has them.
  std::optional<int64_t> Minimum{};
  std::optional<int64_t> Maximum{};
  // A set setting's allowed names, separated by commas.
  std::string AllowedNames{};
};
using TkrSettingList = std::vector<TkrBaseSetting>;

// Where settings are read from: a value for a name, or the default when it has none.
class TkrSettingsSource {
 public:
  virtual ~TkrSettingsSource() = default;
  virtual std::string ReadString(const std::string& name, const std::string& def) const = 0;
  virtual bool ReadBoolean(const std::string& name, bool def) const = 0;
  virtual int64_t ReadInteger(const std::string& name, int64_t def) const = 0;
  // How many values the source holds: a count read from it (of numbered values that
  // follow) names no more values than that.
  virtual int64_t ValueCount() const = 0;
};

// Where settings are written to.
class TkrSettingsTarget {
 public:
  virtual ~TkrSettingsTarget() = default;
  virtual void WriteString(const std::string& name, const std::string& value) = 0;
  virtual void WriteBoolean(const std::string& name, bool value) = 0;
  virtual void WriteInteger(const std::string& name, int64_t value) = 0;
};

// ---- TkrComponent ----------------------------------------------------------------------

class TkrComponent;

// Metaclass of the engine's components: the virtual constructor of the platform's
// components and the class function ExceptionClass.
struct TkrComponentClassInfo : rtl::TComponentClassInfo {
  TkrComponentExceptionClass (*exceptionClass)();

  template <class Cls>
  TkrComponentClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : rtl::TComponentClassInfo(n, p, c), exceptionClass(&Cls::ClassExceptionClass) {}
  TkrComponentExceptionClass ExceptionClass() const { return exceptionClass(); }
};
using TkrComponentClass = const TkrComponentClassInfo*;

// Gives an engine component class its identity, with the metaclass of its family.
#define KR_COMPONENT_CLASS(Cls, Parent) RTL_CLASS_META(Cls, Parent, Parent::MetaClass)

// Operations of dependency notifications.
enum class TkrDependencyOperation : uint8_t {
  Destroying = 1,     // the sender is being destroyed; no data
  StateChanging = 4,  // the sender is about to change state (a dependent may veto)
  StateChanged = 5,   // the sender has changed state
  Broadcast = 6,      // spread once through all links; data is a TkrBroadcastData
};

// The data of a broadcast: the components already reached, and the class names to skip
// when SkipClasses is set. A broadcast that carries more derives from this.
struct TkrBroadcastData {
  virtual ~TkrBroadcastData() = default;
  std::vector<const TkrComponent*> Reached;
  bool SkipClasses = false;
  std::vector<std::string> SkipClassNames;
};

// Between the platform's component and the engine's (allocation from the engine's pools
// on the original platform; nothing of its own here).
class TkrComponent_BCB : public rtl::TComponent {
  RTL_CLASS_META(TkrComponent_BCB, rtl::TComponent, rtl::TComponentClassInfo)
 public:
  using rtl::TComponent::TComponent;
};

// The engine's component. Components are linked both ways as dependents of each other;
// each is told what happens to the others through DependencyNotification.
class TkrComponent : public TkrComponent_BCB {
  RTL_CLASS_META(TkrComponent, TkrComponent_BCB, TkrComponentClassInfo)
 public:
  using MetaClass = TkrComponentClassInfo;
  // The exception class of this component class (a class function; each class that has
  // its own declares it again).
  static TkrComponentExceptionClass ClassExceptionClass();

  explicit TkrComponent(rtl::TComponent* owner);
  ~TkrComponent() override;
  // Tells the dependents that this component goes.
  void BeforeDestruction() override;

  // The exception class of this object's class.
  virtual TkrComponentExceptionClass ExceptionClass() const;
  // Raise ExceptionClass built from this component and the code or message.
  virtual void Check(int32_t code) const;
  [[noreturn]] virtual void RaiseError(int32_t code) const;
  [[noreturn]] virtual void RaiseErrorMsg(std::string_view msg) const;
  [[noreturn]] virtual void RaiseErrorFmt(std::string_view fmt, rtl::ArrayOfConst args) const;
  [[noreturn]] virtual void RaiseErrorRes(std::string_view res) const;
  [[noreturn]] virtual void RaiseErrorResFmt(std::string_view res, rtl::ArrayOfConst args) const;

  // One side of a link; a component is never its own dependent.
  virtual void AddDependent(TkrComponent* c);
  virtual void RemoveDependent(TkrComponent* c);
  // Both sides of a link; no link is made when c is null or either side is going.
  void AddDependency(TkrComponent* c);
  void RemoveDependency(TkrComponent* c);
  // Told of what happens to a linked component. The base relays broadcasts and drops the
  // link to a component that goes.
  virtual void DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                                      void* data);
  // Tells every dependent but except, the last linked first. Runs over a copy of the links
  // without holding the lock, so a handler may change links; a dependent unlinked by an
  // earlier handler of the same round is not told. A second Destroying is not sent.
  virtual void NotifyDependents(TkrDependencyOperation operation, void* data, TkrComponent* except);
  std::vector<TkrComponent*> Dependents() const;
  bool HasDependent(const TkrComponent* c) const;
  // The last notification sent was Destroying.
  bool DestroyNotified() const;

  virtual bool IsSupported() const { return true; }
  // The class registered (rtl::RegisterClass) as this class's name + suffix, or as an
  // ancestor's name + suffix, nearest first; null when there is none.
  virtual rtl::TClass FindCompanionClass(std::string_view suffix) const;
  virtual bool HasSettingsClass() const;
  virtual bool HasStatistics() const;
  virtual void GetStatisticNames(rtl::TStringList& list) const;
  virtual void GetStatisticValues(rtl::TStringList& list) const;
  virtual void ResetStatistics();
  virtual void DefineSettings(TkrSettingList& list) const;
  virtual void LoadSettings(const TkrSettingsSource& source);
  virtual void SaveSettings(TkrSettingsTarget& target) const;

  // The stream form: the version integer 1 and the name. Reading needs a name already
  // set; another version or another name is 15498.
  virtual void LoadFromReader(TkrReader& reader);
  virtual void SaveToWriter(TkrWriter& writer) const;

  // DisplayName, else Name, else the class name.
  std::string GetDisplayName() const;
  const std::string& DisplayName() const { return displayName_; }
  void SetDisplayName(const std::string& v) { displayName_ = v; }
  // Stored only when it differs (letter case ignored) from the name and the class name.
  bool IsDisplayNameStored() const;
  const std::string& DisplayCategory() const { return displayCategory_; }
  void SetDisplayCategory(const std::string& v) { displayCategory_ = v; }
  // "2.0803 " and the build label. Read-only: setting it does nothing.
  std::string Version() const;
  void SetVersion(const std::string&) {}

 protected:
  // The lock of the links, also used by descendants for small flags.
  std::mutex& DependentsLock() const { return dependentsLock_; }

 private:
  void UnlinkFromAll() noexcept;

  mutable std::mutex dependentsLock_;
  std::vector<TkrComponent*> dependents_;  // sorted by address
  bool destroyNotified_ = false;
  std::string displayName_;
  std::string displayCategory_;
};

// ---- TkrRegisterableComponent ----------------------------------------------------------

// Metaclass of registerable components: registration in the one process-wide registry of
// component classes.
struct TkrRegisterableComponentClassInfo : TkrComponentClassInfo {
  using TkrComponentClassInfo::TkrComponentClassInfo;
  // Adds the class under its name; a name already present raises the class's exception
  // class with "The class "%s" is already registered".
  void RegisterClass() const;
  // Removes the class.
  void UnregisterClass() const;
};
using TkrRegisterableComponentClass = const TkrRegisterableComponentClassInfo*;

class TkrRegisterableComponent : public TkrComponent {
  RTL_CLASS_META(TkrRegisterableComponent, TkrComponent, TkrRegisterableComponentClassInfo)
 public:
  using MetaClass = TkrRegisterableComponentClassInfo;
  static TkrComponentExceptionClass ClassExceptionClass();

  explicit TkrRegisterableComponent(rtl::TComponent* owner) : TkrComponent(owner) {}

  // The class registered under the name (letter case ignored), or null.
  static TkrRegisterableComponentClass FindRegisteredClass(std::string_view name);
};

// ---- Event logs ------------------------------------------------------------------------

// The base of the event logs. Enabled is read and written under the links' lock.
class TkrBaseLog : public TkrRegisterableComponent, public TkrEventLogSink {
  KR_COMPONENT_CLASS(TkrBaseLog, TkrRegisterableComponent)
 public:
  static TkrComponentExceptionClass ClassExceptionClass();

  explicit TkrBaseLog(rtl::TComponent* owner) : TkrRegisterableComponent(owner) {}

  bool Enabled() const;
  virtual void SetEnabled(bool value);

  // The bytes of a buffer.
  virtual void LogBuffer(const void* buffer, int32_t size, int32_t code, TkrLogPriority priority,
                         const std::string& category, rtl::TDateTime timeStamp, uint32_t tag) = 0;
  void LogEntry(const std::string& text, int32_t code, TkrLogPriority priority,
                const std::string& category, rtl::TDateTime timeStamp, uint32_t tag) override = 0;
  virtual void LogEntryFmt(std::string_view fmt, rtl::ArrayOfConst args, int32_t code,
                           TkrLogPriority priority, const std::string& category,
                           rtl::TDateTime timeStamp, uint32_t tag) = 0;
  virtual void LogLines(const rtl::TStringList& lines, int32_t code, TkrLogPriority priority,
                        const std::string& category, rtl::TDateTime timeStamp, uint32_t tag) = 0;
  // A block of data under a caption.
  virtual void LogData(const std::string& text, const void* data, int32_t size, int32_t code,
                       TkrLogPriority priority, const std::string& category,
                       rtl::TDateTime timeStamp, uint32_t tag) = 0;

 private:
  bool enabled_ = false;
};

// A component linked to an event log. Its logging operations pass an entry on to the log
// only while EventLogEnabled is set and a log is linked.
class TkrLoggableComponent : public TkrRegisterableComponent {
  KR_COMPONENT_CLASS(TkrLoggableComponent, TkrRegisterableComponent)
 public:
  static TkrComponentExceptionClass ClassExceptionClass();

  explicit TkrLoggableComponent(rtl::TComponent* owner) : TkrRegisterableComponent(owner) {}

  TkrBaseLog* EventLog() const { return eventLog_; }
  virtual void SetEventLog(TkrBaseLog* log);
  virtual bool GetEventLogEnabled() const { return eventLogEnabled_; }
  virtual void SetEventLogEnabled(bool value) { eventLogEnabled_ = value; }

  virtual void LogEntry(const std::string& text, int32_t code, TkrLogPriority priority,
                        const std::string& category, rtl::TDateTime timeStamp, uint32_t tag);
  virtual void LogEntryFmt(std::string_view fmt, rtl::ArrayOfConst args, int32_t code,
                           TkrLogPriority priority, const std::string& category,
                           rtl::TDateTime timeStamp, uint32_t tag);
  virtual void LogBuffer(const void* buffer, int32_t size, int32_t code, TkrLogPriority priority,
                         const std::string& category, rtl::TDateTime timeStamp, uint32_t tag);
  virtual void LogLines(const rtl::TStringList& lines, int32_t code, TkrLogPriority priority,
                        const std::string& category, rtl::TDateTime timeStamp, uint32_t tag);

  // Forgets the log when it announces that it goes.
  void DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                              void* data) override;

 private:
  TkrBaseLog* ActiveLog() const { return eventLogEnabled_ ? eventLog_ : nullptr; }

  TkrBaseLog* eventLog_ = nullptr;
  bool eventLogEnabled_ = false;
};

// ---- TkrStateComponent -----------------------------------------------------------------

enum class TkrStateComponentState : uint8_t { Inactive, Unsupported, Stopped, Started };
enum class TkrStateTransition : uint8_t { None, Activate, Deactivate, Start, Stop, Invalid };

// "Inactive", "Unsupported", "Stopped", "Started".
std::string krStateComponentStateText(TkrStateComponentState state);
// The state of the next step on the way from a state to a target.
TkrStateComponentState krNextState(TkrStateComponentState from, TkrStateComponentState target);
// The kind of the step from one state to the next.
TkrStateTransition krStateTransition(TkrStateComponentState from, TkrStateComponentState to);
// Activate and start go up; the other kinds do not.
bool krTransitionGoesUp(TkrStateTransition t);

// The data of the StateChanging and StateChanged notifications.
struct TkrStateChangeData {
  TkrStateComponentState FromState;
  TkrStateComponentState ToState;
};

// A component with four states. Inactive -> Stopped (DoActivate) -> Started (DoStart) on
// the way up, Started -> Stopped (DoStop) -> Inactive (DoDeactivate) on the way down; an
// Unsupported component never moves. Linked components are told before and after each
// step, may veto it (EkrAbortStateChange) and follow it when one depends on the other.
// Made with rtl::Create and freed with Free: destruction of an active component brings it
// down through the derived class's DoStop and DoDeactivate.
class TkrStateComponent : public TkrLoggableComponent {
  KR_COMPONENT_CLASS(TkrStateComponent, TkrLoggableComponent)
 public:
  using TState = TkrStateComponentState;
  using TTransition = TkrStateTransition;
  static TkrComponentExceptionClass ClassExceptionClass();

  explicit TkrStateComponent(rtl::TComponent* owner);
  ~TkrStateComponent() override;
  // Brings the component down first (a veto does not hold while destroying).
  void BeforeDestruction() override;

  TState State() const { return state_; }
  TTransition Transition() const { return transition_; }
  rtl::TDateTime StartTime() const { return startTime_; }
  bool StoredActive() const { return storedActive_; }
  bool Enabled() const { return enabled_; }
  virtual void SetEnabled(bool value);
  bool ActiveDesigntime() const { return activeDesigntime_; }
  bool ActiveRuntime() const { return activeRuntime_; }
  virtual void SetActiveDesigntime(bool value);
  virtual void SetActiveRuntime(bool value);

  // Stopped or Started.
  virtual bool GetActive() const;
  // True: to Started. False: to Inactive (an Unsupported component stays).
  virtual void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // Moves one step at a time toward the target. A veto ends the change silently. A
  // failed step toward Stopped or Started is undone, logged and the component brought
  // to Inactive before the failure passes on; on the way to Inactive failures are
  // swallowed and the component goes down anyway.
  virtual void ChangeState(TState target);
  // Follows a linked component's step when FollowsDependency says so (never while this
  // component is itself in a step).
  virtual void DependencyStateChanging(TkrStateComponent* sender, bool before, TState fromState,
                                       TState toState);
  // Before a component this one depends on goes down, this one goes down to the same
  // state; before a component that depends on this one goes up, this one goes up.
  virtual bool FollowsDependency(TkrStateComponent* sender, bool before, TTransition kind,
                                 TState toState);
  // True for a component this one needs active; false here.
  virtual bool DependsOn(const TkrComponent* c) const;

  virtual void CheckInactive();
  virtual void CheckInactiveOrStopped();
  virtual void CheckStarted();

  // Statistics: "Uptime" (days "." hh:mm:ss) when HasUptime.
  virtual bool HasUptime() const { return false; }
  void GetStatisticNames(rtl::TStringList& list) const override;
  void GetStatisticValues(rtl::TStringList& list) const override;
  // "Active" and "EventLogEnabled".
  void DefineSettings(TkrSettingList& list) const override;
  void LoadSettings(const TkrSettingsSource& source) override;
  void SaveSettings(TkrSettingsTarget& target) const override;
  // Applies an Active setting read from settings or a stream, once.
  virtual void ApplyStoredActive();

  // The inherited form, then version 1, EventLogEnabled and Active.
  void LoadFromReader(TkrReader& reader) override;
  void SaveToWriter(TkrWriter& writer) const override;

  void DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                              void* data) override;

  rtl::TNotifyEvent OnStateChanged;
  rtl::TNotifyEvent OnStateTransChanged;

 protected:
  void Loaded() override;

  // Resources are acquired and released here; empty in the base.
  virtual void DoActivate() {}
  virtual void DoDeactivate() {}
  virtual void DoStart() {}
  virtual void DoStop() {}
  // Tells the dependents of the coming step; false when one vetoed it.
  virtual bool CanChangeState(TState from, TState to);
  virtual void StateChanged(TState from, TState to);
  virtual void TransitionChanged(TTransition transition);

 private:
  void RunStep(TTransition kind);
  void RestoreTransition(TTransition outer) noexcept;
  void StepFailed(TState from, TState next, const rtl::Exception& e) noexcept;
  std::string UptimeText() const;

  rtl::TDateTime startTime_ = 0;
  bool storedActive_ = false;
  bool enabled_ = true;
  bool activeRuntime_ = false;
  bool activeDesigntime_ = false;
  TState state_ = TState::Inactive;
  TTransition transition_ = TTransition::None;
};

}  // namespace kr
