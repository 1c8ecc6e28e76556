/*
 * Turns a record compression descriptor into a working engine, or has the engine class it names
 * check it. Both paths look the class up by the descriptor's engine name in the family's registry,
 * so a class must be registered before a descriptor naming it is used. A null descriptor skips the
 * lookup and gets the engine that never compresses.
 */
#include "engine/storage/krsrRecordCompressionEngineBase.h"

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllRegisterable.h"

namespace kr {

namespace {

TkrRecordCompressionEngineClass RegisteredClass(TkrBaseRecordCompressionDescriptor* descriptor) {
  const std::string& name = descriptor->CompressionEngineName();
  TkrRecordCompressionEngineClass cls =
      TkrBaseRecordCompressionEngine::StaticClassInfo()
          ->FindEngineClassAs<TkrRecordCompressionEngineClassInfo>(name);
  // Both callers dereference the result unchecked, so an unknown name has to end here with the
  // raise.
  if (!cls)
    krRaiseUnknownEngine(EkrBaseRecordCompressionEngineException::StaticClassInfo(),
                         "RecordCompression", name);
  return cls;
}

}  // namespace

rtl::Owned<TkrBaseRecordCompressionEngine> TkrRecordCompressionEngineClassInfo::Create(
    TkrBaseRecordCompressionDescriptor* descriptor) const {
  // The metaclass hands back a raw pointer; wrapping it at once gives it a single owner.
  return rtl::Owned<TkrBaseRecordCompressionEngine>(create(descriptor));
}

TkrBaseRecordCompressionEngine::TkrBaseRecordCompressionEngine(
    TkrBaseRecordCompressionDescriptor* descriptor)
    : TkrBaseSubEngine(descriptor ? descriptor->ID() : 0), Descriptor(descriptor) {}

TkrSubEngineRegistry& TkrBaseRecordCompressionEngine::EngineRegistry() {
  // Built on the first call, so registration at start-up does not depend on the order in which
  // units initialise their statics.
  static TkrSubEngineRegistry registry;
  return registry;
}

void TkrBaseRecordCompressionEngine::ValidateCompressionDescriptor(
    TkrBaseRecordCompressionDescriptor* descriptor) {
  // Unlike CreateForDescriptor, a null descriptor is not accepted here.
  RTL_ASSERT("krsrRecordCompressionEngineBase", descriptor != nullptr);
  RegisteredClass(descriptor)->ValidateDescriptor(descriptor);
}

rtl::Owned<TkrBaseRecordCompressionEngine> TkrBaseRecordCompressionEngine::CreateForDescriptor(
    TkrBaseRecordCompressionDescriptor* descriptor) {
  if (!descriptor) return rtl::MakeOwned<TkrNullRecordCompressionEngine>(nullptr);
  return RegisteredClass(descriptor)->Create(descriptor);
}

void TkrNullRecordCompressionEngine::Decompress(const uint8_t*, uint16_t, uint8_t*) {
  throw EkrNullRecordCompressionEngineException(krErrCapabilityNotSupported);
}

void krsrRecordCompressionEngineBase_Initialize() {
  krRegisterSubEngineFamily(TkrBaseRecordCompressionEngine::StaticClassInfo());
  krRegisterSubEngine(TkrNullRecordCompressionEngine::StaticClassInfo(), "Null");
}

void krsrRecordCompressionEngineBase_Finalize() {
  // Reverse order of the start-up: the class goes before the family it belongs to.
  krUnregisterSubEngine(TkrNullRecordCompressionEngine::StaticClassInfo());
  krUnregisterSubEngineFamily(TkrBaseRecordCompressionEngine::StaticClassInfo());
}

}  // namespace kr
