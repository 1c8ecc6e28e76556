// Registerable engines and descriptors: the bases of every family of pluggable classes
// chosen by name at run time, the naming rule from a descriptor class to its engine class,
// and the list of parties told when a session closes.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/Registry.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/System.h"

namespace kr {

// ---- Registerable engines --------------------------------------------------------------

struct TkrRegisterableEngineClassInfo;
// The registry of one family of engines: class by name, letter case ignored.
using TkrEngineRegistry = rtl::TNameRegistry<const TkrRegisterableEngineClassInfo*>;

// Metaclass of the registerable engines: the class function Registry (the family's
// registry) and the registry operations, which work on the registry of the class they
// are called on. A family derives its own metaclass from this to add its factory.
struct TkrRegisterableEngineClassInfo : rtl::TClassInfo {
  TkrEngineRegistry& (*registry)();

  template <class Cls>
  TkrRegisterableEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p), registry(&Cls::Registry) {}

  TkrEngineRegistry& Registry() const { return registry(); }
  // Adds the class under its own name; a name already present in the family raises
  // EStringListError "String list does not allow duplicates".
  void RegisterEngine() const;
  // Removes every entry of this class from the family.
  void UnregisterEngine() const;
  // The class registered in this class's family under the name, or null.
  const TkrRegisterableEngineClassInfo* FindEngineClass(std::string_view name) const;
};
using TkrRegisterableEngineClass = const TkrRegisterableEngineClassInfo*;

// Gives a registerable engine or descriptor class its identity, with the metaclass of its
// family.
#define KR_REGISTERABLE_CLASS(Cls, Parent) RTL_CLASS_META(Cls, Parent, Parent::MetaClass)

// The base of every family of engines. A family's base class declares its own
//   static TkrEngineRegistry& Registry();
// answering the family's process-wide registry.
class TkrBaseRegisterableEngine : public TkrPersistent {
  RTL_CLASS_META(TkrBaseRegisterableEngine, TkrPersistent, TkrRegisterableEngineClassInfo)
 public:
  using MetaClass = TkrRegisterableEngineClassInfo;
  // Abstract: reaching it through a class of no family is an assertion failure.
  static TkrEngineRegistry& Registry();
};

// ---- Registerable descriptors ----------------------------------------------------------

struct TkrRegisterableDescriptorClassInfo;
using TkrDescriptorRegistry = rtl::TNameRegistry<const TkrRegisterableDescriptorClassInfo*>;

// Metaclass of the registerable descriptors, with the same registry rules as the engines;
// a descriptor class may also be registered under further names.
struct TkrRegisterableDescriptorClassInfo : rtl::TClassInfo {
  TkrDescriptorRegistry& (*registry)();

  template <class Cls>
  TkrRegisterableDescriptorClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p), registry(&Cls::Registry) {}

  TkrDescriptorRegistry& Registry() const { return registry(); }
  // Adds the class under name (empty: its own name).
  void RegisterDescriptor(std::string_view name = {}) const;
  // Removes every entry of this class (all its names) from the family.
  void UnregisterDescriptor() const;
  const TkrRegisterableDescriptorClassInfo* FindDescriptorClass(std::string_view name) const;
};
using TkrRegisterableDescriptorClass = const TkrRegisterableDescriptorClassInfo*;

class TkrBaseRegisterableDescriptor : public TkrPersistent {
  RTL_CLASS_META(TkrBaseRegisterableDescriptor, TkrPersistent, TkrRegisterableDescriptorClassInfo)
 public:
  using MetaClass = TkrRegisterableDescriptorClassInfo;
  // Abstract: reaching it through a class of no family is an assertion failure.
  static TkrDescriptorRegistry& Registry();
};

// The exception of the registerable descriptor families that raise their own.
KR_DECLARE_EXCEPTION(EkrBaseRegisterableDescriptorException, EkrBaseException);

// ---- From a descriptor to its engine ---------------------------------------------------

// The engine class name of a descriptor class name: every "Descriptor", in any letter
// case, replaced by "Engine".
std::string krEngineClassNameOf(std::string_view descriptorClassName);

// Raises an exception of the class (null: EkrBaseException) with code 15503 and the
// message Unknown <familyWord> engine: "<engineName>".
[[noreturn]] void krRaiseUnknownEngine(TkrExceptionClass exceptionClass,
                                       std::string_view familyWord, std::string_view engineName);

// The engine class that serves the descriptor in the family of familyBase (any class of
// the family), or the family's exception with code 15503 when none is registered under
// the name.
TkrRegisterableEngineClass krFindEngineClassFor(TkrRegisterableEngineClass familyBase,
                                                const rtl::TObject& descriptor,
                                                std::string_view familyWord,
                                                TkrExceptionClass exceptionClass);

// ---- Session notifications -------------------------------------------------------------

// Told when the session it registered with closes.
class IkrSessionNotifier {
 public:
  virtual ~IkrSessionNotifier() = default;
  virtual void NotifySessionClosing() = 0;
};

// Identifies one registration. Owner and Item are numbers handed out by the notifications
// object, never addresses; Check = Owner xor Item xor TickCount. The null handle is all
// zeros.
struct TkrSessionNotifierHandle {
  uint32_t Owner = 0;
  uint32_t Item = 0;
  uint32_t TickCount = 0;
  uint32_t Check = 0;
  friend bool operator==(const TkrSessionNotifierHandle&,
                         const TkrSessionNotifierHandle&) = default;
};

class IkrSessionNotifications {
 public:
  virtual ~IkrSessionNotifications() = default;
  virtual void RegisterNotifier(std::shared_ptr<IkrSessionNotifier> notifier,
                                TkrSessionNotifierHandle& handle) = 0;
  virtual void UnregisterNotifier(const TkrSessionNotifierHandle& handle) = 0;
};

// The requests that plug-in engines of a transport make through a session: what a request
// and its reply mean belongs to the transport and the plug-in. The two operations with a
// result answer an engine code; a timeout of 0 leaves the session's own timeout in force.
class IkrSessionRequests {
 public:
  virtual ~IkrSessionRequests() = default;
  // Sends the request and waits for the reply.
  virtual int32_t RequestExecute(uint32_t requestId, rtl::TStream* request, rtl::TStream* reply,
                                 uint32_t timeout) = 0;
  // Sends the request without waiting for a reply.
  virtual int32_t RequestPost(uint32_t requestId, rtl::TStream* request, uint32_t timeout) = 0;
  // Gives up the requests of that identifier still under way.
  virtual void RequestCancel(uint32_t requestId, uint32_t timeout) = 0;
};

// The parties to tell when a session closes. A handle is honoured only while its item is
// registered here: it is looked up among the live items, so a stale, forged or repeated
// handle does nothing.
class TkrSessionNotifications : public IkrSessionNotifications {
 public:
  TkrSessionNotifications();
  // Tells every party still registered.
  ~TkrSessionNotifications() override;
  TkrSessionNotifications(const TkrSessionNotifications&) = delete;
  TkrSessionNotifications& operator=(const TkrSessionNotifications&) = delete;

  // A null notifier gives the null handle and registers nothing.
  void RegisterNotifier(std::shared_ptr<IkrSessionNotifier> notifier,
                        TkrSessionNotifierHandle& handle) override;
  void UnregisterNotifier(const TkrSessionNotifierHandle& handle) override;
  // Tells and drops every registered party, first registered first; a party that fails
  // does not keep the others from being told. Parties registered meanwhile are told too.
  void NotifyAll();
  int Count() const;

 private:
  struct Item {
    uint32_t id;
    uint32_t tickCount;
    std::shared_ptr<IkrSessionNotifier> notifier;
  };

  uint32_t NewItemId();  // under the lock

  const uint32_t id_;
  mutable std::mutex padlock_;
  std::list<Item> items_;  // in order of registration
  std::unordered_map<uint32_t, std::list<Item>::iterator> live_;
  uint32_t nextItemId_ = 1;
};

}  // namespace kr
