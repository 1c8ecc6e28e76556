// The field mapper engines: one per target field of a record mapping, made from a field
// mapper descriptor, writing that field of a target record from a source record. Besides
// the engine family found by the descriptor's class name, a target field type may have one
// special engine that a field engine of that type runs after each value.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/foundation/krllRegisterable.h"
#include "engine/mapping/krsdFieldMapperDescriptor.h"
#include "engine/mapping/krsdMappingCursor.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseFieldMapperEngineException, EkrBaseException);

class TkrBaseFieldMapperEngine;

// Metaclass of the field mapper engines: the family's registry and the virtual constructor
// Create(Descriptor, SourceCursor, TargetCursor).
struct TkrFieldMapperEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseFieldMapperEngine* (*create)(const TkrFieldMapperDescriptor*, IkrMappingCursor*,
                                      IkrMappingCursor*) = nullptr;

  template <class Cls>
  TkrFieldMapperEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](const TkrFieldMapperDescriptor* d, IkrMappingCursor* s,
                  IkrMappingCursor* t) -> TkrBaseFieldMapperEngine* {
        return rtl::Create<Cls>(d, s, t);
      };
  }
  // Creating an abstract class is an assertion failure.
  TkrBaseFieldMapperEngine* Create(const TkrFieldMapperDescriptor* descriptor,
                                   IkrMappingCursor* sourceCursor,
                                   IkrMappingCursor* targetCursor) const;
};
using TkrFieldMapperEngineClass = const TkrFieldMapperEngineClassInfo*;

class TkrBaseFieldMapperEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrFieldMapperEngineClassInfo;
  RTL_CLASS_META(TkrBaseFieldMapperEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  // The cursors are on the source and the target table; they must outlive the engine.
  TkrBaseFieldMapperEngine(const TkrFieldMapperDescriptor*, IkrMappingCursor*, IkrMappingCursor*) {}

  // Once before the first record and once after the last.
  virtual void BeginMapping() = 0;
  virtual void EndMapping() = 0;
  // Writes this engine's target field of targetRecord from sourceRecord; 0 or an engine
  // error code.
  virtual int32_t MapField(const void* sourceRecord, void* targetRecord) = 0;

  // The engine registered under the descriptor's class name with "Descriptor" replaced by
  // "Engine"; 15503 "Unknown FieldMapper engine: ..." when there is none. The caller owns it.
  static rtl::Owned<TkrBaseFieldMapperEngine> CreateForDescriptor(
      const TkrFieldMapperDescriptor* descriptor, IkrMappingCursor* sourceCursor,
      IkrMappingCursor* targetCursor);
};

class TkrFieldsDescriptor;
// The fields of the table descriptor a cursor returns records of; a missing cursor (or
// one without a table descriptor) raises the platform's invalid-cast error.
TkrFieldsDescriptor* krMappingFields(IkrMappingCursor* cursor);

// ---- Special engines by target field type -----------------------------------------------

// Another class already registered for the type raises EkrBaseFieldMapperEngineException
// without a code: "A special Field Mapper has already been registered for this FieldType";
// the same class again is accepted.
void krRegisterSpecialFieldMapperEngine(TkrFieldMapperEngineClass engineClass,
                                        TkrFieldType fieldType);
// Clears the entry only when it holds that class.
void krUnregisterSpecialFieldMapperEngine(TkrFieldMapperEngineClass engineClass,
                                          TkrFieldType fieldType);
bool krHasSpecialFieldMapperEngine(TkrFieldType fieldType);
// A new engine of the type's special class, or nothing when the type has none.
rtl::Owned<TkrBaseFieldMapperEngine> krCreateSpecialFieldMapperEngine(
    TkrFieldType fieldType, const TkrFieldMapperDescriptor* descriptor,
    IkrMappingCursor* sourceCursor, IkrMappingCursor* targetCursor);

void krsdFieldMapperEngineBase_Initialize();
void krsdFieldMapperEngineBase_Finalize();

}  // namespace kr
