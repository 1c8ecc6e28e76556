/*
 * Finds the engine class that belongs to a record mapper descriptor and makes the engine through
 * that class's create pointer, which is null for an abstract class.
 */
#include "engine/mapping/krsdRecordMapperEngineBase.h"

namespace kr {

TkrBaseRecordMapperEngine* TkrRecordMapperEngineClassInfo::Create(
    const TkrBaseRecordMapperDescriptor* descriptor, IkrMappingCursor* sourceCursor,
    IkrMappingCursor* targetCursor) const {
  if (!create)
    rtl::AssertFailed("krsdRecordMapperEngineBase", "Create of an abstract class", __LINE__);
  return create(descriptor, sourceCursor, targetCursor);
}

TkrEngineRegistry& TkrBaseRecordMapperEngine::Registry() {
  // Built on the first call, so classes can register during start-up whatever the order of the
  // units.
  static TkrEngineRegistry registry;
  return registry;
}

rtl::Owned<TkrBaseRecordMapperEngine> TkrBaseRecordMapperEngine::CreateForDescriptor(
    const TkrBaseRecordMapperDescriptor* descriptor, IkrMappingCursor* sourceCursor,
    IkrMappingCursor* targetCursor) {
  RTL_ASSERT("krsdRecordMapperEngineBase", descriptor != nullptr);
  const TkrExceptionClass exceptionClass = EkrBaseRecordMapperEngineException::StaticClassInfo();
  const auto* cls = dynamic_cast<TkrRecordMapperEngineClass>(
      krFindEngineClassFor(StaticClassInfo(), *descriptor, "RecordMapper", exceptionClass));
  // A class of another kind fails the cast and an abstract one has no create; both are reported as
  // an unknown engine here, before Create could assert. The caller owns the engine answered.
  if (!cls || !cls->create)
    krRaiseUnknownEngine(exceptionClass, "RecordMapper",
                         krEngineClassNameOf(descriptor->ClassName()));
  return rtl::Owned<TkrBaseRecordMapperEngine>(cls->Create(descriptor, sourceCursor, targetCursor));
}

void krsdRecordMapperEngineBase_Initialize() {}

void krsdRecordMapperEngineBase_Finalize() {}

}  // namespace kr
