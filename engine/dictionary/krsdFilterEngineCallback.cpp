/*
 * Lets a client function decide whether a record passes, by carrying the function and its user
 * data from descriptor to engine. The engine copies both, so it does not depend on the
 * descriptor's lifetime, and CreateDescriptor hands them back for cloning.
 */
#include "engine/dictionary/krsdFilterEngineCallback.h"

namespace kr {

namespace {
constexpr const char* kUnit = "krsdFilterEngineCallback";
}  // namespace

TkrCallbackFilterEngine::TkrCallbackFilterEngine(const TkrBaseFilterDescriptor* descriptor,
                                                 IkrFieldsSource* fieldsSource)
    : TkrBaseFilterEngine(descriptor, fieldsSource) {
  const auto* own = dynamic_cast<const TkrCallbackFilterDescriptor*>(descriptor);
  RTL_ASSERT(kUnit, own != nullptr);
  callback_ = own->Callback();
  userData_ = own->UserData();
}

TkrBaseFilterDescriptor* TkrCallbackFilterEngine::CreateDescriptor() const {
  return rtl::Create<TkrCallbackFilterDescriptor>(userData_, callback_);
}

bool TkrCallbackFilterEngine::MatchRecord(const void* record) {
  // The tests run left to right, so the callback is not called while the engine is inactive or has
  // none; the record then passes.
  return !(GetActive() && callback_ && !callback_(userData_, record));
}

void krsdFilterEngineCallback_Initialize() {
  TkrCallbackFilterDescriptor::StaticClassInfo()->RegisterDescriptor();
  TkrCallbackFilterEngine::StaticClassInfo()->RegisterEngine();
}

void krsdFilterEngineCallback_Finalize() {
  TkrCallbackFilterEngine::StaticClassInfo()->UnregisterEngine();
  TkrCallbackFilterDescriptor::StaticClassInfo()->UnregisterDescriptor();
}

}  // namespace kr
