/*
 * Creates field mapper engines in two ways: from the class name of a descriptor, through the
 * family registry, or from a table with one slot per target field type. The slots are shared by
 * the whole process, and registering, unregistering, querying and creating each take the same
 * mutex before touching them. Both ways end in the metaclass's Create, which passes the descriptor
 * and the two cursors to the engine's constructor.
 */
#include "engine/mapping/krsdFieldMapperEngineBase.h"

#include <mutex>

#include "engine/dictionary/krsdDataDictionary.h"

namespace kr {

namespace {

std::mutex gSpecialLock;
std::array<TkrFieldMapperEngineClass, krFieldTypeCount> gSpecialEngines{};

// Returns a reference into the shared table, so the caller must hold gSpecialLock for as long as
// it uses the result. The type is checked first because it serves directly as the array index.
TkrFieldMapperEngineClass& SpecialEntry(TkrFieldType fieldType) {
  RTL_ASSERT("krsdFieldMapperEngineBase", krIsValidFieldType(fieldType));
  return gSpecialEngines[fieldType];
}

}  // namespace

TkrBaseFieldMapperEngine* TkrFieldMapperEngineClassInfo::Create(
    const TkrFieldMapperDescriptor* descriptor, IkrMappingCursor* sourceCursor,
    IkrMappingCursor* targetCursor) const {
  // The metaclass fills create only for concrete engine classes, so a null pointer here marks an
  // abstract one.
  if (!create)
    rtl::AssertFailed("krsdFieldMapperEngineBase", "Create of an abstract class", __LINE__);
  return create(descriptor, sourceCursor, targetCursor);
}

TkrEngineRegistry& TkrBaseFieldMapperEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

rtl::Owned<TkrBaseFieldMapperEngine> TkrBaseFieldMapperEngine::CreateForDescriptor(
    const TkrFieldMapperDescriptor* descriptor, IkrMappingCursor* sourceCursor,
    IkrMappingCursor* targetCursor) {
  RTL_ASSERT("krsdFieldMapperEngineBase", descriptor != nullptr);
  const TkrExceptionClass exceptionClass = EkrBaseFieldMapperEngineException::StaticClassInfo();
  const auto* cls = dynamic_cast<TkrFieldMapperEngineClass>(
      krFindEngineClassFor(StaticClassInfo(), *descriptor, "FieldMapper", exceptionClass));
  // A class that was found but is abstract is reported as an unknown engine here, before Create
  // could run into its assertion.
  if (!cls || !cls->create)
    krRaiseUnknownEngine(exceptionClass, "FieldMapper",
                         krEngineClassNameOf(descriptor->ClassName()));
  return rtl::Owned<TkrBaseFieldMapperEngine>(cls->Create(descriptor, sourceCursor, targetCursor));
}

TkrFieldsDescriptor* krMappingFields(IkrMappingCursor* cursor) {
  TkrBaseTableDescriptor* table = cursor ? cursor->GetTableDescriptor() : nullptr;
  if (!table || !table->FieldsDescriptor()) throw rtl::EInvalidCast("Invalid class typecast");
  return table->FieldsDescriptor();
}

void krRegisterSpecialFieldMapperEngine(TkrFieldMapperEngineClass engineClass,
                                        TkrFieldType fieldType) {
  std::lock_guard<std::mutex> lock(gSpecialLock);
  TkrFieldMapperEngineClass& entry = SpecialEntry(fieldType);
  // An occupied slot is never overwritten by a different class; the first one stays until it is
  // unregistered.
  if (entry && entry != engineClass)
    EkrBaseFieldMapperEngineException(
        krNoCode, "A special Field Mapper has already been registered for this FieldType")
        .Raise();
  entry = engineClass;
}

void krUnregisterSpecialFieldMapperEngine(TkrFieldMapperEngineClass engineClass,
                                          TkrFieldType fieldType) {
  std::lock_guard<std::mutex> lock(gSpecialLock);
  TkrFieldMapperEngineClass& entry = SpecialEntry(fieldType);
  // A class whose registration was refused can therefore unregister without removing the class
  // that holds the slot.
  if (entry == engineClass) entry = nullptr;
}

bool krHasSpecialFieldMapperEngine(TkrFieldType fieldType) {
  std::lock_guard<std::mutex> lock(gSpecialLock);
  return SpecialEntry(fieldType) != nullptr;
}

rtl::Owned<TkrBaseFieldMapperEngine> krCreateSpecialFieldMapperEngine(
    TkrFieldType fieldType, const TkrFieldMapperDescriptor* descriptor,
    IkrMappingCursor* sourceCursor, IkrMappingCursor* targetCursor) {
  TkrFieldMapperEngineClass cls;
  {
    // Only the class pointer is copied under the lock. The engine is built after it is released,
    // because the mutex is not recursive and a constructor that used these functions would
    // otherwise block itself.
    std::lock_guard<std::mutex> lock(gSpecialLock);
    cls = SpecialEntry(fieldType);
  }
  if (!cls) return nullptr;
  return rtl::Owned<TkrBaseFieldMapperEngine>(cls->Create(descriptor, sourceCursor, targetCursor));
}

void krsdFieldMapperEngineBase_Initialize() {}

void krsdFieldMapperEngineBase_Finalize() {}

}  // namespace kr
