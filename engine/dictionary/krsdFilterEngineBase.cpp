/*
 * Turns filter descriptors into engines and gives each engine its default handling of activation,
 * cloning and release. The static CreateForDescriptor goes through the metaclass, which looks up
 * the engine class by the descriptor's class name and calls its create function. Clone takes the
 * same path backwards and forwards again, from engine to descriptor to new engine.
 */
#include "engine/dictionary/krsdFilterEngineBase.h"

namespace kr {

namespace {
constexpr const char* kUnit = "krsdFilterEngineBase";
}  // namespace

// ---- Metaclass ---------------------------------------------------------------------------

TkrBaseFilterEngine* TkrFilterEngineClassInfo::Create(const TkrBaseFilterDescriptor* descriptor,
                                                      IkrFieldsSource* fieldsSource) const {
  // The metaclass constructor leaves create null for an abstract class.
  if (!create) rtl::AssertFailed(kUnit, "Create of an abstract filter engine class", __LINE__);
  return create(descriptor, fieldsSource);
}

TkrBaseFilterEngine* TkrFilterEngineClassInfo::CreateForDescriptor(
    const TkrBaseFilterDescriptor* descriptor, IkrFieldsSource* fieldsSource) const {
  RTL_ASSERT(kUnit, descriptor != nullptr);
  // The cast gives null for a class info of another kind, so the check below covers that case as
  // well.
  const auto* cls = dynamic_cast<TkrFilterEngineClass>(krFindEngineClassFor(
      this, *descriptor, "Filter", EkrBaseFilterEngineException::StaticClassInfo()));
  // A class of another family or one that cannot be built serves no descriptor.
  if (!cls || !cls->InheritsFrom(TkrBaseFilterEngine::StaticClassInfo()) || !cls->create)
    krRaiseUnknownEngine(EkrBaseFilterEngineException::StaticClassInfo(), "Filter",
                         krEngineClassNameOf(descriptor->ClassName()));
  return cls->create(descriptor, fieldsSource);
}

// ---- TkrBaseFilterEngine -----------------------------------------------------------------

TkrEngineRegistry& TkrBaseFilterEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseFilterEngine::TkrBaseFilterEngine(const TkrBaseFilterDescriptor*,
                                         IkrFieldsSource* fieldsSource)
    : fieldsSource_(fieldsSource) {}

TkrBaseFilterEngine* TkrBaseFilterEngine::CreateForDescriptor(
    const TkrBaseFilterDescriptor* descriptor, IkrFieldsSource* fieldsSource) {
  return StaticClassInfo()->CreateForDescriptor(descriptor, fieldsSource);
}

TkrBaseFilterEngine* TkrBaseFilterEngine::Clone(IkrFieldsSource* fieldsSource) const {
  // The temporary descriptor is freed on return, so an engine must not keep a pointer to it.
  rtl::Owned<TkrBaseFilterDescriptor> descriptor(CreateDescriptor());
  TkrBaseFilterEngine* engine = CreateForDescriptor(descriptor.get(), fieldsSource);
  // The active state is not passed through CreateDescriptor or the constructor, so it is copied
  // separately.
  engine->SetActive(GetActive());
  return engine;
}

int32_t TkrBaseFilterEngine::ReleaseFilter(TkrFilterHandle handle, TkrBaseFilterEngine*& ref) {
  // Unlike activation, release does not accept a null handle as meaning this engine.
  if (handle != krFilterHandleOf(this)) return krErrInvalidFilterHandle;
  RTL_ASSERT(kUnit, ref == this);
  // The holder's reference is cleared before Free, since no member may be touched once the engine
  // has destroyed itself.
  ref = nullptr;
  Free();
  return 0;
}

int32_t TkrBaseFilterEngine::ActivateFilter(TkrFilterHandle handle) {
  if (handle && handle != krFilterHandleOf(this)) return krErrInvalidFilterHandle;
  SetActive(true);
  return 0;
}

int32_t TkrBaseFilterEngine::DeactivateFilter(TkrFilterHandle handle) {
  if (handle && handle != krFilterHandleOf(this)) return krErrInvalidFilterHandle;
  SetActive(false);
  return 0;
}

}  // namespace kr
