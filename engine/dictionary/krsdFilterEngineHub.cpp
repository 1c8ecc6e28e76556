/*
 * Combines several filter engines into one that passes a record only when all its members pass it.
 * The hub owns its members, and they are built from the descriptors of a hub descriptor, joined by
 * CreatePair, or cloned from another hub. Its active state and its local or remote answers are
 * worked out from the members on each call. Releasing members can dissolve the hub, so a holder
 * must go on with the reference that ReleaseFilter leaves.
 */
#include "engine/dictionary/krsdFilterEngineHub.h"

#include <algorithm>

namespace kr {

namespace {
constexpr const char* kUnit = "krsdFilterEngineHub";
}  // namespace

// ---- TkrFilterDescriptorHub --------------------------------------------------------------

void TkrFilterDescriptorHub::AddDescriptor(TkrBaseFilterDescriptor* descriptor) {
  // Ownership is taken first, so the descriptor is freed even if the list cannot grow.
  rtl::Owned<TkrBaseFilterDescriptor> taken(descriptor);
  RTL_ASSERT(kUnit, taken != nullptr);
  descriptors_.push_back(std::move(taken));
}

// ---- TkrFilterEngineHub ------------------------------------------------------------------

TkrFilterEngineHub::TkrFilterEngineHub(const TkrBaseFilterDescriptor* descriptor,
                                       IkrFieldsSource* fieldsSource)
    : TkrBaseFilterEngine(descriptor, fieldsSource) {
  // CreatePair and Clone pass null to get an empty hub and add the members themselves.
  if (!descriptor) return;
  const auto* hub = dynamic_cast<const TkrFilterDescriptorHub*>(descriptor);
  RTL_ASSERT(kUnit, hub != nullptr);
  for (int32_t i = 0; i < hub->DescriptorCount(); ++i)
    AddEngine(CreateForDescriptor(hub->Descriptor(i), fieldsSource));
}

TkrFilterEngineHub* TkrFilterEngineHub::CreatePair(TkrBaseFilterEngine* engineA,
                                                   TkrBaseFilterEngine* engineB) {
  // Both engines belong to this function from here on, so a failure while the hub is built frees
  // them.
  rtl::Owned<TkrBaseFilterEngine> a(engineA), b(engineB);
  RTL_ASSERT(kUnit, a != nullptr && b != nullptr);
  rtl::Owned<TkrFilterEngineHub> hub(rtl::Create<TkrFilterEngineHub>(nullptr, a->FieldsSource()));
  hub->AddEngine(a.release());
  hub->AddEngine(b.release());
  return hub.release();
}

void TkrFilterEngineHub::AddEngine(TkrBaseFilterEngine* engine) {
  rtl::Owned<TkrBaseFilterEngine> taken(engine);
  RTL_ASSERT(kUnit, taken != nullptr);
  engines_.push_back(std::move(taken));
}

bool TkrFilterEngineHub::GetActive() const {
  return std::any_of(engines_.begin(), engines_.end(),
                     [](const auto& e) { return e->GetActive(); });
}

TkrBaseFilterEngine* TkrFilterEngineHub::Clone(IkrFieldsSource* fieldsSource) const {
  // The run-time class is used so that a descendant of the hub is cloned as its own class.
  const auto* cls = static_cast<TkrFilterEngineClass>(ClassType());
  rtl::Owned<TkrBaseFilterEngine> copy(cls->Create(nullptr, fieldsSource));
  auto* hub = dynamic_cast<TkrFilterEngineHub*>(copy.get());
  RTL_ASSERT(kUnit, hub != nullptr);
  // Each member's Clone carries over its own active state, so a mix of active and inactive members
  // is kept.
  for (const auto& e : engines_) hub->AddEngine(e->Clone(fieldsSource));
  return copy.release();
}

TkrBaseFilterDescriptor* TkrFilterEngineHub::CreateDescriptor() const {
  rtl::Owned<TkrFilterDescriptorHub> hub(rtl::Create<TkrFilterDescriptorHub>());
  for (const auto& e : engines_) hub->AddDescriptor(e->CreateDescriptor());
  return hub.release();
}

bool TkrFilterEngineHub::MatchRecord(const void* record) {
  // Stops at the first member that rejects the record, so later members may not see it; an empty
  // hub passes every record.
  for (const auto& e : engines_)
    if (!e->MatchRecord(record)) return false;
  return true;
}

int32_t TkrFilterEngineHub::ReleaseFilter(TkrFilterHandle handle, TkrBaseFilterEngine*& ref) {
  if (handle == krFilterHandleOf(this)) return TkrBaseFilterEngine::ReleaseFilter(handle, ref);
  const auto member = std::find_if(engines_.begin(), engines_.end(), [handle](const auto& e) {
    return krFilterHandleOf(e.get()) == handle;
  });
  if (member == engines_.end()) return krErrInvalidFilterHandle;
  // A hub is kept only while at least two members remain. With three, one is erased and the hub
  // and ref stay as they are; with two, one is erased and the survivor takes the hub's place in
  // ref.
  const bool hubGoes = engines_.size() <= 2;
  if (hubGoes) RTL_ASSERT(kUnit, ref == this);
  engines_.erase(member);
  if (!hubGoes) return 0;
  // The survivor is released from the list before the hub frees itself, otherwise it would be
  // destroyed with it; its ownership passes to the holder of ref.
  ref = engines_.empty() ? nullptr : engines_.front().release();
  engines_.clear();
  Free();
  return 0;
}

// With a handle, members are tried until one answers 0. With a null handle every member is called
// and the last answer is returned. An empty hub answers with the invalid-handle code.
template <class F>
int32_t TkrFilterEngineHub::ForMembers(TkrFilterHandle handle, F&& call) {
  int32_t answer = krErrInvalidFilterHandle;
  for (const auto& e : engines_) {
    answer = call(*e);
    if (handle && answer == 0) break;
  }
  return answer;
}

int32_t TkrFilterEngineHub::ActivateFilter(TkrFilterHandle handle) {
  return ForMembers(handle, [handle](TkrBaseFilterEngine& e) { return e.ActivateFilter(handle); });
}

int32_t TkrFilterEngineHub::DeactivateFilter(TkrFilterHandle handle) {
  return ForMembers(handle,
                    [handle](TkrBaseFilterEngine& e) { return e.DeactivateFilter(handle); });
}

void TkrFilterEngineHub::Reset() {
  TkrBaseFilterEngine::Reset();
  for (const auto& e : engines_) e->Reset();
}

// This and FiltersRemotely can both be true: with the base rules, one active and one inactive
// member make the hub filter locally and remotely at once.
bool TkrFilterEngineHub::FiltersLocally() const {
  return std::any_of(engines_.begin(), engines_.end(),
                     [](const auto& e) { return e->FiltersLocally(); });
}

bool TkrFilterEngineHub::FiltersRemotely() const {
  return std::any_of(engines_.begin(), engines_.end(),
                     [](const auto& e) { return e->FiltersRemotely(); });
}

void krsdFilterEngineHub_Initialize() {
  TkrFilterDescriptorHub::StaticClassInfo()->RegisterDescriptor();
  // The names must correspond for the lookup to work: replacing "Descriptor" by "Engine" turns
  // TkrFilterDescriptorHub into TkrFilterEngineHub.
  TkrFilterEngineHub::StaticClassInfo()->RegisterEngine();
}

void krsdFilterEngineHub_Finalize() {
  TkrFilterEngineHub::StaticClassInfo()->UnregisterEngine();
  TkrFilterDescriptorHub::StaticClassInfo()->UnregisterDescriptor();
}

}  // namespace kr
