/*
 * Creates the referential-integrity engine for a table's cursor, choosing its class through the
 * family's registry from the table's descriptor.
 */
#include "engine/storage/krsrRefIntEngineBase.h"

#include "engine/dictionary/krsdRefIntegrityDescriptor.h"

namespace kr {

namespace {
constexpr const char* kUnit = "krsrRefIntEngineBase";
}

TkrEngineRegistry& TkrBaseRefIntegrityEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseRefIntegrityEngine* TkrBaseRefIntegrityEngine::CreateForTable(
    const TkrBaseTableDescriptor* table, TkrAbstractCursor* cursor) {
  const TkrRefIntegrityDescriptor* descriptor =
      table ? krFindRefIntegrityDescriptor(table) : nullptr;
  // A null table ends here too, as it yields no descriptor.
  if (!descriptor) return nullptr;
  const auto* cls = dynamic_cast<TkrRefIntegrityEngineClass>(
      krFindEngineClassFor(StaticClassInfo(), *descriptor, "RefIntegrity",
                           EkrBaseRefIntegrityEngineException::StaticClassInfo()));
  // The metaclass leaves create null for an abstract class, so a registered but abstract class
  // stops here instead of being called through a null pointer.
  if (!cls || !cls->create)
    rtl::AssertFailed(kUnit, "not a concrete referential-integrity engine class", __LINE__);
  return cls->create(descriptor, cursor);
}

void krsrRefIntEngineBase_Finalize() {
  TkrBaseRefIntegrityEngine::Registry().Clear();
}

}  // namespace kr
