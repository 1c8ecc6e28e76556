/*
 * Looks up pluggable classes by name in per-family registries, leads from a descriptor object to
 * the engine class that serves it, and keeps the list of parties to tell when a session closes.
 * Registry operations go through the metaclass, whose function pointer picks the family, so one
 * body serves every family. The engine lookup rewrites the descriptor's class name, searches the
 * family and raises when nothing is found. The notification list pairs an ordered list with an
 * index by item number, both guarded by one mutex that is released before a party is called.
 */
#include "engine/foundation/krllRegisterable.h"

#include <atomic>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krllRegisterable";

}  // namespace

// ---- Engines ---------------------------------------------------------------------------

TkrEngineRegistry& TkrBaseRegisterableEngine::Registry() {
  // Reached only when a class declares no Registry of its own: the metaclass stores
  // &Cls::Registry, so a family's static function hides this one.
  rtl::AssertFailed(kUnit, "Registry of a registerable engine class of no family", __LINE__);
}

void TkrRegisterableEngineClassInfo::RegisterEngine() const {
  Registry().Add(name, this);
}

void TkrRegisterableEngineClassInfo::UnregisterEngine() const {
  Registry().RemoveValue(this);
}

TkrRegisterableEngineClass TkrRegisterableEngineClassInfo::FindEngineClass(
    std::string_view name) const {
  return Registry().Find(name);
}

// ---- Descriptors -----------------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseRegisterableDescriptor::Registry() {
  rtl::AssertFailed(kUnit, "Registry of a registerable descriptor class of no family", __LINE__);
}

void TkrRegisterableDescriptorClassInfo::RegisterDescriptor(std::string_view name) const {
  // The parameter hides the member of the same name, hence this->name for the class's own name.
  Registry().Add(name.empty() ? std::string_view(this->name) : name, this);
}

void TkrRegisterableDescriptorClassInfo::UnregisterDescriptor() const {
  Registry().RemoveValue(this);
}

TkrRegisterableDescriptorClass TkrRegisterableDescriptorClassInfo::FindDescriptorClass(
    std::string_view name) const {
  return Registry().Find(name);
}

// ---- From a descriptor to its engine ---------------------------------------------------

std::string krEngineClassNameOf(std::string_view descriptorClassName) {
  // For example, "TkrFooDescriptor" gives "TkrFooEngine"; a name without the word comes back
  // unchanged and is looked up as it is.
  return rtl::StringReplace(descriptorClassName, "Descriptor", "Engine",
                            rtl::rfReplaceAll | rtl::rfIgnoreCase);
}

void krRaiseUnknownEngine(TkrExceptionClass exceptionClass, std::string_view familyWord,
                          std::string_view engineName) {
  if (!exceptionClass) exceptionClass = EkrBaseException::StaticClassInfo();
  exceptionClass
      ->createMsg(krErrUnknownEngine,
                  rtl::Format("Unknown %s engine: \"%s\"", {familyWord, engineName}))
      ->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

TkrRegisterableEngineClass krFindEngineClassFor(TkrRegisterableEngineClass familyBase,
                                                const rtl::TObject& descriptor,
                                                std::string_view familyWord,
                                                TkrExceptionClass exceptionClass) {
  RTL_ASSERT(kUnit, familyBase != nullptr);
  // ClassName is asked of the object itself, so the descriptor's run-time class decides the
  // engine, not the type the caller holds.
  const std::string engineName = krEngineClassNameOf(descriptor.ClassName());
  if (TkrRegisterableEngineClass cls = familyBase->FindEngineClass(engineName)) return cls;
  krRaiseUnknownEngine(exceptionClass, familyWord, engineName);
}

// ---- Session notifications -------------------------------------------------------------

namespace {

std::atomic<uint32_t> gNextNotificationsId{1};

// The counter wraps to 0 after 4294967295; skipping 0 keeps the null handle, whose Owner is 0,
// from matching a notifications object.
uint32_t NewNotificationsId() {
  uint32_t id;
  do {
    id = gNextNotificationsId.fetch_add(1);
  } while (id == 0);
  return id;
}

// With owner 1, item 2 and tick count 8 the word is 11; changing the item alone to 3 would need
// 10, so the handle is refused.
uint32_t CheckWord(uint32_t owner, uint32_t item, uint32_t tickCount) {
  return owner ^ item ^ tickCount;
}

}  // namespace

TkrSessionNotifications::TkrSessionNotifications() : id_(NewNotificationsId()) {}

TkrSessionNotifications::~TkrSessionNotifications() {
  NotifyAll();
}

uint32_t TkrSessionNotifications::NewItemId() {
  // Numbers are not reused while their item lives; 0 is never handed out.
  for (;;) {
    const uint32_t id = nextItemId_++;
    if (id != 0 && live_.find(id) == live_.end()) return id;
  }
}

void TkrSessionNotifications::RegisterNotifier(std::shared_ptr<IkrSessionNotifier> notifier,
                                               TkrSessionNotifierHandle& handle) {
  handle = TkrSessionNotifierHandle{};
  if (!notifier) return;
  // Cut to 32 bits, which is enough because it is compared only for equality, never for elapsed
  // time.
  const auto tickCount = static_cast<uint32_t>(rtl::Clock().TickCount64());
  std::lock_guard<std::mutex> lock(padlock_);
  const uint32_t itemId = NewItemId();
  items_.push_back(Item{itemId, tickCount, std::move(notifier)});
  // List iterators stay valid while other items come and go, so the index can keep one for each
  // item.
  live_.emplace(itemId, std::prev(items_.end()));
  handle.Owner = id_;
  handle.Item = itemId;
  handle.TickCount = tickCount;
  handle.Check = CheckWord(id_, itemId, tickCount);
}

void TkrSessionNotifications::UnregisterNotifier(const TkrSessionNotifierHandle& handle) {
  // Needs no lock: id_ is const and the rest comes from the caller's handle.
  if (handle.Owner != id_ || handle.Check != CheckWord(handle.Owner, handle.Item, handle.TickCount))
    return;
  std::shared_ptr<IkrSessionNotifier> released;
  {
    std::lock_guard<std::mutex> lock(padlock_);
    auto found = live_.find(handle.Item);
    // The tick count tells apart two registrations that got the same item number after the counter
    // wrapped.
    if (found == live_.end() || found->second->tickCount != handle.TickCount) return;
    // Moved out so that a notifier's destructor may call back into this object; the mutex is not
    // recursive.
    released = std::move(found->second->notifier);
    items_.erase(found->second);
    live_.erase(found);
  }
  // The notifier is released here, outside the lock.
}

void TkrSessionNotifications::NotifyAll() {
  for (;;) {
    std::shared_ptr<IkrSessionNotifier> notifier;
    {
      std::lock_guard<std::mutex> lock(padlock_);
      if (items_.empty()) return;
      notifier = std::move(items_.front().notifier);
      // The index entry goes first, since its key is read from the item about to be popped.
      live_.erase(items_.front().id);
      items_.pop_front();
    }
    try {
      // The item is already gone and the lock free, so a party may unregister itself here, which
      // then does nothing, or register another.
      notifier->NotifySessionClosing();
    } catch (...) {
      // One party's failure does not keep the others from being told.
    }
  }
}

int TkrSessionNotifications::Count() const {
  std::lock_guard<std::mutex> lock(padlock_);
  return static_cast<int>(items_.size());
}

}  // namespace kr
