// The base of the referential-integrity engines: the server engine's engine that runs a
// table's referential-integrity descriptor for the extender actions it watches.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/dictionary/krsrServerObjects.h"
#include "engine/foundation/krllRegisterable.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseRefIntegrityEngineException, EkrBaseException);

class TkrRefIntegrityDescriptor;
class TkrBaseTableDescriptor;
class TkrAbstractCursor;
class TkrBaseRefIntegrityEngine;

// Metaclass: the virtual constructor (referential-integrity descriptor, table cursor).
struct TkrRefIntegrityEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseRefIntegrityEngine* (*create)(const TkrRefIntegrityDescriptor* descriptor,
                                       TkrAbstractCursor* cursor) = nullptr;

  template <class Cls>
  TkrRefIntegrityEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](const TkrRefIntegrityDescriptor* d,
                  TkrAbstractCursor* cursor) -> TkrBaseRefIntegrityEngine* {
        return rtl::Create<Cls>(d, cursor);
      };
  }
};
using TkrRefIntegrityEngineClass = const TkrRefIntegrityEngineClassInfo*;

class TkrBaseRefIntegrityEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrRefIntegrityEngineClassInfo;
  RTL_CLASS_META(TkrBaseRefIntegrityEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  // The registry of the referential-integrity engine classes.
  static TkrEngineRegistry& Registry();

  TkrBaseRefIntegrityEngine(const TkrRefIntegrityDescriptor*, TkrAbstractCursor*) {}

  // Runs the engine for one extender notification; a non-zero result vetoes the operation.
  virtual int32_t NotifyAction(TkrExtenderAction action, bool before, TkrExtenderArgs args) = 0;

  // Null when the table has no referential-integrity descriptor; else an engine of the
  // class named by the descriptor's class name with "Descriptor" replaced by "Engine"
  // (EkrBaseRefIntegrityEngineException 15503 "Unknown RefIntegrity engine: "%s"" when
  // none is registered). The caller frees it.
  static TkrBaseRefIntegrityEngine* CreateForTable(const TkrBaseTableDescriptor* table,
                                                   TkrAbstractCursor* cursor);
};

// Unit finalization: empties the registry.
void krsrRefIntEngineBase_Finalize();

}  // namespace kr
