/*
 * Builds heap engines from descriptors and ties each one to its two helpers. The descriptor's
 * engine name selects a registered class, whose metaclass validates the descriptor or creates the
 * engine. The base constructor takes over the header handler, creates the block heap engine and
 * connects its free-space callback to the new engine. Block linking and hint access then pass
 * through the engine to the handler.
 */
#include "engine/storage/krsrHeapEngineBase.h"

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllRegisterable.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrHeapEngineBase";

// Validation and creation both resolve the class here, so a descriptor is checked by the same
// class that builds its engine.
TkrHeapEngineClass RegisteredClass(TkrBaseHeapDescriptor* descriptor) {
  const std::string& name = descriptor->HeapEngineName();
  TkrHeapEngineClass cls =
      TkrBaseHeapEngine::StaticClassInfo()->FindEngineClassAs<TkrHeapEngineClassInfo>(name);
  if (!cls) krRaiseUnknownEngine(EkrBaseHeapEngineException::StaticClassInfo(), "Heap", name);
  return cls;
}

}  // namespace

rtl::Owned<TkrBaseHeapEngine> TkrHeapEngineClassInfo::Create(TkrBaseHeapDescriptor* descriptor,
                                                             TkrHeapHeaderHandler* handler,
                                                             TkrBlockAccess* blockAccess) const {
  return rtl::Owned<TkrBaseHeapEngine>(create(descriptor, handler, blockAccess));
}

// The base initializer accepts a null descriptor so that the assertion can report it.
// HeaderHandler owns the handler before the body runs, so an exception thrown there still frees
// it.
TkrBaseHeapEngine::TkrBaseHeapEngine(TkrBaseHeapDescriptor* descriptor,
                                     TkrHeapHeaderHandler* handler, TkrBlockAccess* blockAccess)
    : TkrBaseSubEngine(descriptor ? descriptor->ID() : 0),
      BlockAccess(blockAccess),
      HeaderHandler(handler) {
  RTL_ASSERT(kUnit, handler != nullptr && blockAccess != nullptr && descriptor != nullptr);
  handler->HeapEngine = this;
  BlockHeap = TkrBaseBlockHeapEngine::CreateForDescriptor(
      descriptor->BlockHeapDescriptor(), blockAccess->UsableBytes(), handler->BlockHeaderBytes());
  RTL_ASSERT(kUnit, BlockHeap != nullptr);
  // The lambda captures nothing, so the engine travels as self. FreeSpaceChanged is virtual, but a
  // call made while this constructor runs would reach only the base's empty version.
  BlockHeap->SetFreeSpaceCallback(
      [](void* self, uint8_t* block, uint16_t liveCount, uint16_t looseFree, uint16_t chunkSize) {
        static_cast<TkrBaseHeapEngine*>(self)->FreeSpaceChanged(block, liveCount, looseFree,
                                                                chunkSize);
      },
      this);
}

TkrSubEngineRegistry& TkrBaseHeapEngine::EngineRegistry() {
  static TkrSubEngineRegistry registry;
  return registry;
}

void TkrBaseHeapEngine::ValidateDescriptor(TkrBaseHeapDescriptor* descriptor) {
  if (!descriptor->BlockHeapDescriptor())
    throw EkrBaseHeapEngineException(krErrInvalidDescriptor, "A block heap descriptor is required");
  TkrBaseBlockHeapEngine::ValidateBlockHeapDescriptor(descriptor->BlockHeapDescriptor());
}

void TkrBaseHeapEngine::ValidateHeapDescriptor(TkrBaseHeapDescriptor* descriptor) {
  RTL_ASSERT(kUnit, descriptor != nullptr);
  RegisteredClass(descriptor)->ValidateDescriptor(descriptor);
}

rtl::Owned<TkrBaseHeapEngine> TkrBaseHeapEngine::CreateForDescriptor(
    TkrBaseHeapDescriptor* descriptor, TkrHeapHeaderHandler* handler, TkrBlockAccess* blockAccess) {
  // Owns the handler from the start, so an unknown engine name does not leak it; release gives it
  // up only once the class is known.
  rtl::Owned<TkrHeapHeaderHandler> owned(handler);
  RTL_ASSERT(kUnit, descriptor != nullptr);
  TkrHeapEngineClass cls = RegisteredClass(descriptor);
  return cls->Create(descriptor, owned.release(), blockAccess);
}

// This and the three functions below only forward to the handler by default; they are virtual, so
// a derived engine can add its own handling.
void TkrBaseHeapEngine::LinkBlock(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess* header,
                                  uint8_t* block) {
  HeaderHandler->BlockLinked(transaction, header, block);
}

void TkrBaseHeapEngine::UnlinkBlock(TkrBaseTransaction* transaction,
                                    TkrBaseFileHeaderAccess* header, uint8_t* block) {
  HeaderHandler->BlockUnlinked(transaction, header, block);
}

uint32_t TkrBaseHeapEngine::GetHint(TkrBaseFileHeaderAccess* header) {
  return HeaderHandler->GetHint(header);
}

void TkrBaseHeapEngine::SetHint(TkrBaseFileHeaderAccess* header, uint32_t value) {
  HeaderHandler->SetHint(header, value);
}

void krsrHeapEngineBase_Initialize() {
  krRegisterSubEngineFamily(TkrBaseHeapEngine::StaticClassInfo());
}

void krsrHeapEngineBase_Finalize() {
  krUnregisterSubEngineFamily(TkrBaseHeapEngine::StaticClassInfo());
}

}  // namespace kr
