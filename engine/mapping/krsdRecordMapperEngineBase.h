// The record mapper engines: made from a record mapper descriptor and the cursors on the
// source and the target table, they convert one source record buffer into one target
// record buffer. A caller creates the engine, calls BeginMapping, then for each source
// record initialises the target buffer (every field null) and calls MapRecord, storing the
// target record when it answers 0, calls EndMapping after the last record and frees the
// engine.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/dictionary/krsdMapperDescriptorBase.h"
#include "engine/foundation/krllRegisterable.h"
#include "engine/mapping/krsdMappingCursor.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseRecordMapperEngineException, EkrBaseException);

class TkrBaseRecordMapperEngine;

struct TkrRecordMapperEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseRecordMapperEngine* (*create)(const TkrBaseRecordMapperDescriptor*, IkrMappingCursor*,
                                       IkrMappingCursor*) = nullptr;

  template <class Cls>
  TkrRecordMapperEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](const TkrBaseRecordMapperDescriptor* d, IkrMappingCursor* s,
                  IkrMappingCursor* t) -> TkrBaseRecordMapperEngine* {
        return rtl::Create<Cls>(d, s, t);
      };
  }
  TkrBaseRecordMapperEngine* Create(const TkrBaseRecordMapperDescriptor* descriptor,
                                    IkrMappingCursor* sourceCursor,
                                    IkrMappingCursor* targetCursor) const;
};
using TkrRecordMapperEngineClass = const TkrRecordMapperEngineClassInfo*;

class TkrBaseRecordMapperEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrRecordMapperEngineClassInfo;
  RTL_CLASS_META(TkrBaseRecordMapperEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  TkrBaseRecordMapperEngine(const TkrBaseRecordMapperDescriptor*, IkrMappingCursor*,
                            IkrMappingCursor*) {}

  virtual void BeginMapping() = 0;
  virtual void EndMapping() = 0;
  // 0, or the first field's failure (the later fields stay as they are).
  virtual int32_t MapRecord(const void* sourceRecord, void* targetRecord) = 0;

  // The engine registered under the descriptor's class name with "Descriptor" replaced by
  // "Engine"; 15503 "Unknown RecordMapper engine: ..." when there is none.
  static rtl::Owned<TkrBaseRecordMapperEngine> CreateForDescriptor(
      const TkrBaseRecordMapperDescriptor* descriptor, IkrMappingCursor* sourceCursor,
      IkrMappingCursor* targetCursor);
};

void krsdRecordMapperEngineBase_Initialize();
void krsdRecordMapperEngineBase_Finalize();

}  // namespace kr
