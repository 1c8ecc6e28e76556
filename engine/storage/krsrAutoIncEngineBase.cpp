/*
 * Looks up the engine class registered under a descriptor's engine name, then lets that class
 * check the descriptor or build the table's auto-increment engine. The dictionary entry points
 * only take the descriptor out and pass it on, and a null one ends the call with nothing checked
 * or created. Registration goes through one registry for the family, which joins the family list
 * at start-up and leaves it in the finalizer.
 */
#include "engine/storage/krsrAutoIncEngineBase.h"

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/foundation/krllRegisterable.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrAutoIncEngineBase";
constexpr std::string_view kFamilyWord = "autoinc";

TkrAutoIncEngineClass FindClass(const TkrBaseAutoIncDescriptor& descriptor) {
  const std::string& name = descriptor.AutoIncEngineName();
  TkrAutoIncEngineClass cls =
      TkrBaseAutoIncEngine::StaticClassInfo()->FindEngineClassAs<TkrAutoIncEngineClassInfo>(name);
  // The callers dereference the class at once, so an unknown name has to end here as an exception.
  if (!cls)
    krRaiseUnknownEngine(EkrBaseAutoIncEngineException::StaticClassInfo(), kFamilyWord, name);
  return cls;
}

// File numbers index the span from 0: with two accesses, 0 and 1 pass and 2 fails the assertion,
// as does an empty entry.
TkrBlockAccess* AccessOfFile(TkrBlockAccesses blockAccesses, int32_t fileNumber) {
  RTL_ASSERT(kUnit, fileNumber >= 0 && static_cast<size_t>(fileNumber) < blockAccesses.size());
  TkrBlockAccess* access = blockAccesses[static_cast<size_t>(fileNumber)];
  RTL_ASSERT(kUnit, access != nullptr);
  return access;
}

}  // namespace

TkrBaseAutoIncEngine::TkrBaseAutoIncEngine(const TkrBaseAutoIncDescriptor& descriptor,
                                           TkrBlockAccesses blockAccesses, TkrBaseTransaction*)
    : TkrBaseSubEngine(descriptor.ID()),
      BlockAccess(AccessOfFile(blockAccesses, descriptor.FileNumber())) {}

TkrSubEngineRegistry& TkrBaseAutoIncEngine::EngineRegistry() {
  // Built on the first call, so registering does not depend on the order in which units initialize
  // their statics.
  static TkrSubEngineRegistry registry;
  return registry;
}

void TkrBaseAutoIncEngine::ValidateDictionary(const TkrBaseTableDescriptor& dictionary) {
  ValidateAutoIncDescriptor(dictionary.AutoIncDescriptor());
}

void TkrBaseAutoIncEngine::ValidateAutoIncDescriptor(const TkrBaseAutoIncDescriptor* descriptor) {
  if (descriptor) FindClass(*descriptor)->ValidateDescriptor(*descriptor);
}

rtl::Owned<TkrBaseAutoIncEngine> TkrBaseAutoIncEngine::CreateForDescriptor(
    const TkrBaseAutoIncDescriptor* descriptor, TkrBlockAccesses blockAccesses,
    TkrBaseTransaction* transaction) {
  if (!descriptor) return nullptr;
  return FindClass(*descriptor)->Create(*descriptor, blockAccesses, transaction);
}

rtl::Owned<TkrBaseAutoIncEngine> TkrBaseAutoIncEngine::CreateForDictionary(
    const TkrBaseTableDescriptor& dictionary, TkrBlockAccesses blockAccesses,
    TkrBaseTransaction* transaction) {
  return CreateForDescriptor(dictionary.AutoIncDescriptor(), blockAccesses, transaction);
}

void krsrAutoIncEngineBase_Initialize() {
  krRegisterSubEngineFamily(TkrBaseAutoIncEngine::StaticClassInfo());
}

void krsrAutoIncEngineBase_Finalize() {
  krUnregisterSubEngineFamily(TkrBaseAutoIncEngine::StaticClassInfo());
}

}  // namespace kr
