// The field mapper contract: the converter that turns one stored value of a source field
// into the storage bytes of a target field of another type, the base of every mapper class,
// and the registry that finds the mapper classes for a pair of field types.
//
// A converter is called once per value that is not null, with the addresses of the source
// field's bytes in the source record and of the target field's bytes in the target record.
// It writes only the target field's bytes (never null flags) and answers 0 (converted),
// 10002 (the value does not fit the target, or a text cannot be read as a value of the
// target's type) or 1 (give the target up whatever the action). It raises only when a
// platform conversion fails for another reason than the value.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllFieldTypes.h"
#include "engine/mapping/krsdFieldMapperDescriptor.h"
#include "engine/mapping/krsdMappingCursor.h"
#include "platform/rtl/System.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

// The result of a converter that asks for the target to be given up.
constexpr int32_t krMapperGiveUp = 1;

class TkrBaseFieldMapper;
struct TkrFieldMapperClassInfo;
using TkrFieldMapperClass = const TkrFieldMapperClassInfo*;

// A routine bound to a mapper instance or a mapper class: called as
// Converter(Source, Target). Assigned when its code is set. No allocation, no indirection
// beyond the one call.
struct TkrFieldConverter {
  using Code = int32_t (*)(const void* self, const void* source, void* target);

  Code code = nullptr;
  const void* self = nullptr;  // the mapper instance, or the class for class routines

  bool Assigned() const { return code != nullptr; }
  void Clear() {
    code = nullptr;
    self = nullptr;
  }
  int32_t operator()(const void* source, void* target) const { return code(self, source, target); }

  // A routine of the class that needs no instance state.
  static TkrFieldConverter OfClass(TkrFieldMapperClass cls, Code code) {
    return TkrFieldConverter{code, cls};
  }
  // A const member function int32_t C::F(const void*, void*) const of an instance.
  template <auto Method, class C>
  static TkrFieldConverter Of(const C* mapper) {
    return TkrFieldConverter{[](const void* self, const void* source, void* target) -> int32_t {
                               return (static_cast<const C*>(self)->*Method)(source, target);
                             },
                             mapper};
  }
};

// The class function every mapper class answers: the mapper for the pair of fields, or
// nothing. cls is the class it is asked on.
using TkrFieldMapperTryCreate = rtl::Owned<TkrBaseFieldMapper> (*)(
    TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter);

// Metaclass of the field mappers: the class function TryCreate, as the class (or the
// nearest ancestor that declares one) defines it.
struct TkrFieldMapperClassInfo : rtl::TClassInfo {
  TkrFieldMapperTryCreate tryCreate;

  template <class Cls>
  TkrFieldMapperClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p), tryCreate(&Cls::TryCreate) {}

  rtl::Owned<TkrBaseFieldMapper> TryCreate(const TkrFieldDescriptor* sourceField,
                                           IkrMappingCursor* sourceCursor,
                                           const TkrFieldDescriptor* targetField,
                                           IkrMappingCursor* targetCursor,
                                           const TkrFieldMapperDescriptor* mapperDescriptor,
                                           TkrFieldConverter& converter) const {
    return tryCreate(this, sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                     converter);
  }
};

// Gives a mapper class its identity and metaclass.
#define KR_FIELD_MAPPER_CLASS(Cls, Parent) RTL_CLASS_META(Cls, Parent, Parent::MetaClass)

// Declares the class function TryCreate in a mapper class.
#define KR_FIELD_MAPPER_TRY_CREATE                                                      \
  static rtl::Owned<TkrBaseFieldMapper> TryCreate(                                      \
      TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField,                   \
      IkrMappingCursor* sourceCursor, const TkrFieldDescriptor* targetField,            \
      IkrMappingCursor* targetCursor, const TkrFieldMapperDescriptor* mapperDescriptor, \
      TkrFieldConverter& converter)

// The base of every field mapper. A class whose routines need no per-pair state is never
// instantiated: its converters are bound to the class and TryCreate answers nothing.
class TkrBaseFieldMapper : public TkrObject {
 public:
  using MetaClass = TkrFieldMapperClassInfo;
  RTL_CLASS_META(TkrBaseFieldMapper, TkrObject, MetaClass)
 public:
  // The mapper for the pair, with Converter assigned when the class handles it. The
  // cursors are needed only by the BLOB mappers; the mapper descriptor may be absent,
  // which counts as dlaFail. The base answers nothing and leaves Converter as it was.
  static rtl::Owned<TkrBaseFieldMapper> TryCreate(TkrFieldMapperClass cls,
                                                  const TkrFieldDescriptor* sourceField,
                                                  IkrMappingCursor* sourceCursor,
                                                  const TkrFieldDescriptor* targetField,
                                                  IkrMappingCursor* targetCursor,
                                                  const TkrFieldMapperDescriptor* mapperDescriptor,
                                                  TkrFieldConverter& converter);
};

// ---- The registry ------------------------------------------------------------------------

// One cell per (source type, target type), number source * 31 + target: the mapper classes
// in the order they were registered. Filled only by unit start-up.
constexpr int krFieldMapperCellCount = krFieldTypeCount * krFieldTypeCount;
const std::vector<TkrFieldMapperClass>& krFieldMapperCell(TkrFieldType sourceType,
                                                          TkrFieldType targetType);
// The number of cells that hold at least one class.
int krFieldMapperFilledCells();

// Appends the class to the cell.
void krRegisterFieldMapper(TkrFieldMapperClass mapperClass, TkrFieldType sourceType,
                           TkrFieldType targetType);

// The converter for the pair of fields: the cell's classes are asked from the last
// registered to the first until one assigns the converter; the answer is that class's
// mapper instance (often nothing). No class handles the pair: Converter stays unassigned.
rtl::Owned<TkrBaseFieldMapper> krFindFieldMapper(const TkrFieldDescriptor* sourceField,
                                                 IkrMappingCursor* sourceCursor,
                                                 const TkrFieldDescriptor* targetField,
                                                 IkrMappingCursor* targetCursor,
                                                 const TkrFieldMapperDescriptor* mapperDescriptor,
                                                 TkrFieldConverter& converter);

// Unit start-up: nothing; the finalisation empties every cell.
void krsdFieldMapperBase_Initialize();
void krsdFieldMapperBase_Finalize();

}  // namespace kr
