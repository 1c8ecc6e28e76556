/*
 * Finds the block heap engine class a descriptor names and lets that class check the descriptor or
 * build the engine. Both paths go through one registry lookup, which raises when the name is
 * unknown, and then through the function pointers of the class found. The family must be
 * registered at start-up and is removed at finalization.
 */
#include "engine/storage/krsrBlockHeapEngineBase.h"

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllRegisterable.h"

namespace kr {

rtl::Owned<TkrBaseBlockHeapEngine> TkrBlockHeapEngineClassInfo::Create(
    TkrBaseBlockHeapDescriptor* descriptor, uint32_t usableBytes, uint16_t reservedBytes) const {
  return rtl::Owned<TkrBaseBlockHeapEngine>(create(descriptor, usableBytes, reservedBytes));
}

// The owner ID is taken from the descriptor here; a null descriptor gives owner 0.
TkrBaseBlockHeapEngine::TkrBaseBlockHeapEngine(TkrBaseBlockHeapDescriptor* descriptor,
                                               uint32_t usableBytes, uint16_t reservedBytes)
    : TkrBaseSubEngine(descriptor ? descriptor->ID() : 0),
      UsableBytes(usableBytes),
      ReservedBytes(reservedBytes) {}

TkrSubEngineRegistry& TkrBaseBlockHeapEngine::EngineRegistry() {
  // Built at the first call, so classes can register whatever the order in which units start up.
  static TkrSubEngineRegistry registry;
  return registry;
}

namespace {

TkrBlockHeapEngineClass RegisteredClass(TkrBaseBlockHeapDescriptor* descriptor) {
  const std::string& name = descriptor->BlockHeapEngineName();
  TkrBlockHeapEngineClass cls =
      TkrBaseBlockHeapEngine::StaticClassInfo()->FindEngineClassAs<TkrBlockHeapEngineClassInfo>(
          name);
  if (!cls)
    krRaiseUnknownEngine(EkrBaseBlockHeapEngineException::StaticClassInfo(), "BlockHeap", name);
  return cls;
}

}  // namespace

void TkrBaseBlockHeapEngine::ValidateBlockHeapDescriptor(TkrBaseBlockHeapDescriptor* descriptor) {
  RTL_ASSERT("krsrBlockHeapEngineBase", descriptor != nullptr);
  RegisteredClass(descriptor)->ValidateDescriptor(descriptor);
}

rtl::Owned<TkrBaseBlockHeapEngine> TkrBaseBlockHeapEngine::CreateForDescriptor(
    TkrBaseBlockHeapDescriptor* descriptor, uint32_t usableBytes, uint16_t reservedBytes) {
  // A null descriptor is a normal answer here, while ValidateBlockHeapDescriptor asserts on it.
  if (!descriptor) return nullptr;
  return RegisteredClass(descriptor)->Create(descriptor, usableBytes, reservedBytes);
}

void TkrBaseBlockHeapEngine::NotifyFreeSpace(uint8_t* block, uint16_t liveCount, uint16_t looseFree,
                                             uint16_t chunkSize) {
  // Without an installed callback the report is dropped, so engines can notify unconditionally.
  if (freeSpaceProc_) freeSpaceProc_(freeSpaceContext_, block, liveCount, looseFree, chunkSize);
}

void krsrBlockHeapEngineBase_Initialize() {
  krRegisterSubEngineFamily(TkrBaseBlockHeapEngine::StaticClassInfo());
}

void krsrBlockHeapEngineBase_Finalize() {
  krUnregisterSubEngineFamily(TkrBaseBlockHeapEngine::StaticClassInfo());
}

}  // namespace kr
