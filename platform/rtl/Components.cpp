/*
 * Keeps a tree of components: each has a list of those it owns and a pointer to its owner, and
 * InsertInList and RemoveFromList change the two together. Insertions and removals are announced
 * through Notification, which passes them down the owned components. Components under different
 * owners can be linked through freeNotifies_, kept on both sides, so that the one destroyed first
 * tells the other. Destruction marks the subtree as destroying, tells the linked components, frees
 * the owned ones, and only then leaves the owner's list.
 */
#include "platform/rtl/Components.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/rtl/SysUtils.h"

namespace rtl {

namespace {

// Atomic, so that one thread can replace the handler while another reads it; null means none is
// set.
std::atomic<TApplicationHandleException> gApplicationHandleException{nullptr};

// ASCII only: a byte of a multi-byte UTF-8 character makes a name invalid.
bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9');
}

}  // namespace

bool IsValidIdent(std::string_view s) {
  if (s.empty() || !IsIdentStart(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), IsIdentChar);
}

void SetApplicationHandleException(TApplicationHandleException handler) {
  gApplicationHandleException = handler;
}
TApplicationHandleException ApplicationHandleException() {
  return gApplicationHandleException;
}

TComponent* TComponentClassInfo::CreateInstance(TComponent* owner) const {
  RTL_ASSERT("Components", create != nullptr);
  return create(owner);
}

// ---- TComponent -------------------------------------------------------------------------

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

// The descendant parts are already gone, so virtual calls on this object reach the TComponent
// versions: a descendant's Notification no longer hears of its owned components going.
TComponent::~TComponent() {
  Destroying();
  RemoveFreeNotifications();
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::BeforeDestruction() {
  if (!state_.Contains(csDestroying)) Destroying();
}

void TComponent::Destroying() {
  if (state_.Contains(csDestroying)) return;
  state_.Include(csDestroying);
  for (TComponent* c : components_) c->Destroying();
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return components_[static_cast<size_t>(index)];
}

int TComponent::ComponentIndex() const {
  if (!owner_) return -1;
  const auto& list = owner_->components_;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameText(c->name_, name)) return c;
  return nullptr;
}

void TComponent::SetName(const std::string& newName) {
  if (name_ == newName) return;
  if (!newName.empty() && !IsValidIdent(newName))
    throw EComponentError("'" + newName + "' is not a valid component name");
  // The owner checks the name against its other components. Without an owner ValidateRename still
  // runs, with null, so that an override can refuse the name.
  if (owner_)
    owner_->ValidateRename(this, name_, newName);
  else
    ValidateRename(nullptr, name_, newName);
  name_ = newName;
}

void TComponent::ValidateRename(TComponent* component, const std::string& curName,
                                const std::string& newName) {
  // A change of letter case alone passes, because FindComponent would find the component itself:
  // button1 may become Button1. An empty new name passes too, as FindComponent answers null for
  // it.
  if (component && !SameText(curName, newName) && FindComponent(newName))
    throw EComponentError("A component named " + newName + " already exists");
}

void TComponent::InsertComponent(TComponent* component) {
  RTL_ASSERT("Components", component && component != this);
  if (component->owner_ == this) return;
  // Checked before the previous owner lets go, so a name clash throws with the component still
  // where it was.
  ValidateRename(component, std::string(), component->name_);
  if (component->owner_) component->owner_->RemoveComponent(component);
  InsertInList(component);
  if (state_.Contains(csDesigning)) component->SetDesigning(true);
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  if (!component || component->owner_ != this) return;
  // Sent while the component is still in the list, so the component itself is told as well.
  Notification(component, opRemove);
  RemoveFromList(component);
}

void TComponent::InsertInList(TComponent* component) {
  components_.push_back(component);
  component->owner_ = this;
}

void TComponent::RemoveFromList(TComponent* component) {
  auto it = std::find(components_.begin(), components_.end(), component);
  if (it != components_.end()) components_.erase(it);
  component->owner_ = nullptr;
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* instance = components_.back();
    // A component with csFreeNotification may be referred to by its siblings, so it leaves through
    // RemoveComponent, which tells them. Either way owner_ is null before Free, so the destructor
    // does not come back to this list.
    if (instance->state_.Contains(csFreeNotification) ||
        (state_.Contains(csDesigning) && state_.Contains(csInline)))
      RemoveComponent(instance);
    else
      RemoveFromList(instance);
    try {
      instance->Free();
    } catch (...) {
      // BeforeDestruction failed: the object is still destroyed, and the others too.
      delete instance;
    }
  }
}

// ---- Free notifications ----------------------------------------------------------------

void TComponent::FreeNotification(TComponent* component) {
  if (!component || component == this) return;
  if (!owner_ || component->owner_ != owner_) {
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end()) {
      freeNotifies_.push_back(component);
      // Makes the other half of the link. That call comes back here once more, finds the entry
      // just added and goes no further.
      component->FreeNotification(this);
    }
  }
  // Set for components of one owner too: DestroyComponents reads it to decide whether the siblings
  // must be told.
  state_.Include(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (!component) return;
  RemoveNotify(component);
  component->RemoveNotify(this);
}

void TComponent::RemoveNotify(TComponent* component) {
  auto it = std::find(freeNotifies_.begin(), freeNotifies_.end(), component);
  if (it != freeNotifies_.end()) freeNotifies_.erase(it);
}

void TComponent::RemoveFreeNotifications() {
  // Each link is dropped on both sides before the other side is told, so a Notification
  // that does not call the inherited one cannot keep this loop going.
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    other->RemoveNotify(this);
    other->Notification(this, opRemove);
  }
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component) RemoveFreeNotification(component);
  // Forward to what this component owns; a handler may remove owned components.
  int i = ComponentCount() - 1;
  while (i >= 0) {
    components_[static_cast<size_t>(i)]->Notification(component, operation);
    --i;
    // One call may remove several components: with i at 3 and two left, i falls to 1.
    if (i >= ComponentCount()) i = ComponentCount() - 1;
  }
}

// ---- State flags ------------------------------------------------------------------------

void TComponent::Loading() {
  state_.Include(csLoading);
}

void TComponent::Loaded() {
  state_.Exclude(csLoading);
}

void TComponent::SetDesigning(bool value, bool setChildren) {
  SetComponentStateFlag(csDesigning, value);
  if (setChildren)
    for (TComponent* c : components_) c->SetDesigning(value, true);
}

void TComponent::SetDesignInstance(bool value) {
  SetComponentStateFlag(csDesignInstance, value);
}

void TComponent::Updating() {
  state_.Include(csUpdating);
}

void TComponent::Updated() {
  state_.Exclude(csUpdating);
}

void TComponent::SetComponentStateFlag(TComponentStateFlag f, bool value) {
  if (value)
    state_.Include(f);
  else
    state_.Exclude(f);
}

}  // namespace rtl
