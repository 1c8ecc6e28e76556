// The component base class: ownership (owned components are freed with their owner),
// names, the component state flags, loading, and free notifications.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/rtl/Persistent.h"
#include "platform/rtl/System.h"

namespace rtl {

// EComponentError: "A component named %s already exists", "'%s' is not a valid component
// name".
RTL_DECLARE_EXCEPTION(EComponentError, Exception);

enum TOperation : uint8_t { opInsert, opRemove };

enum TComponentStateFlag : uint8_t {
  csLoading,
  csReading,
  csWriting,
  csDestroying,
  csDesigning,
  csAncestor,
  csUpdating,
  csFixups,
  csFreeNotification,
  csInline,
  csDesignInstance
};

// A set of component state flags.
class TComponentState {
 public:
  constexpr TComponentState() = default;
  constexpr TComponentState(std::initializer_list<TComponentStateFlag> flags) {
    for (TComponentStateFlag f : flags) Include(f);
  }
  constexpr bool Contains(TComponentStateFlag f) const { return (bits_ >> f) & 1u; }
  constexpr void Include(TComponentStateFlag f) { bits_ |= 1u << f; }
  constexpr void Exclude(TComponentStateFlag f) { bits_ &= ~(1u << f); }
  constexpr bool Empty() const { return bits_ == 0; }
  friend constexpr bool operator==(TComponentState a, TComponentState b) {
    return a.bits_ == b.bits_;
  }

 private:
  uint32_t bits_ = 0;
};

class TComponent;

// Metaclass of the component family: the virtual constructor Create(Owner). Abstract
// classes and classes without a constructor from the owner have no factory.
struct TComponentClassInfo : TClassInfo {
  TComponent* (*create)(TComponent* owner) = nullptr;

  template <class Cls>
  TComponentClassInfo(const char* n, const TClassInfo* p, Cls*) : TClassInfo(n, p) {
    if constexpr (!std::is_abstract_v<Cls> && std::is_constructible_v<Cls, TComponent*>)
      create = [](TComponent* owner) -> TComponent* { return ::rtl::Create<Cls>(owner); };
  }
  // Makes an instance with two-phase construction; EAssertionFailed for a class that
  // cannot be made.
  TComponent* CreateInstance(TComponent* owner) const;
};
using TComponentClass = const TComponentClassInfo*;

// Called with the sender when Loaded of a component at design time fails (inside the
// handler, so the exception being handled may be inspected). Without a handler the
// failure is dropped.
using TApplicationHandleException = void (*)(TObject* sender);
void SetApplicationHandleException(TApplicationHandleException handler);
TApplicationHandleException ApplicationHandleException();

// A component. Made with Create<T>(owner) and freed with Free(); an owner frees the
// components it owns (last first, each through Free) when it is destroyed.
class TComponent : public TPersistent {
  RTL_CLASS_META(TComponent, TPersistent, TComponentClassInfo)
 public:
  using MetaClass = TComponentClassInfo;

  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  // Marks this component and everything it owns as destroying.
  void BeforeDestruction() override;

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  // EListError "List index out of bounds (%d)" outside 0..ComponentCount-1.
  TComponent* Components(int index) const;
  // The position in the owner's list; -1 without owner.
  int ComponentIndex() const;
  // The owned component of that name (ASCII letter case ignored), or null.
  TComponent* FindComponent(std::string_view name) const;

  const std::string& Name() const { return name_; }
  // A name is empty or an identifier; it is unique among the owner's components.
  virtual void SetName(const std::string& newName);
  intptr_t Tag() const { return tag_; }
  void SetTag(intptr_t v) { tag_ = v; }

  TComponentState ComponentState() const { return state_; }

  // Takes ownership of the component (removing it from a previous owner first) and tells
  // this component and what it owns (opInsert).
  void InsertComponent(TComponent* component);
  // Gives up ownership, after telling this component and what it owns (opRemove).
  void RemoveComponent(TComponent* component);
  // Frees every owned component, last first.
  void DestroyComponents();
  // Sets csDestroying on this component and on everything it owns.
  void Destroying();

  // Links this component and the other both ways: each is told (Notification with
  // opRemove) when the other is destroyed. Links between components of one owner are
  // not needed (the owner tells them) and are not made.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

 protected:
  // Told when a component is inserted into or removed from this one's list, when a
  // component this one is linked to is destroyed, and forwarded to everything this one
  // owns. The base drops the free-notification link of a removed component.
  virtual void Notification(TComponent* component, TOperation operation);
  // Loading: csLoading is set by Loading and cleared by Loaded; a descendant overrides
  // Loaded to act on the values it was given while loading.
  virtual void Loading();
  virtual void Loaded();
  void SetDesigning(bool value, bool setChildren = true);
  void SetDesignInstance(bool value);
  virtual void Updating();
  virtual void Updated();
  void SetComponentStateFlag(TComponentStateFlag f, bool value);
  virtual void ValidateRename(TComponent* component, const std::string& curName,
                              const std::string& newName);

 private:
  void InsertInList(TComponent* component);
  void RemoveFromList(TComponent* component);
  void RemoveNotify(TComponent* component);
  void RemoveFreeNotifications();

  TComponent* owner_ = nullptr;
  std::string name_;
  intptr_t tag_ = 0;
  TComponentState state_;
  std::vector<TComponent*> components_;  // owned
  std::vector<TComponent*> freeNotifies_;
};

// Delphi identifier rule: a letter or '_' first, then letters, digits and '_'.
bool IsValidIdent(std::string_view s);

}  // namespace rtl
