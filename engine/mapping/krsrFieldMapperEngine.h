// The field mapper engine of the system: finds the converter of its source and target field
// in the field-mapper registry, decides what a failed conversion or a null value becomes
// (an error, null, or the target field's default value) and runs the special engine of the
// target field's type after each value.
#pragma once

#include <cstdint>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/mapping/krsdFieldMapperBase.h"
#include "engine/mapping/krsdFieldMapperEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrFieldMapperEngineException, EkrBaseFieldMapperEngineException);

class TkrBaseDefaultValueEngine;

class TkrFieldMapperEngine : public TkrBaseFieldMapperEngine {
  KR_REGISTERABLE_CLASS(TkrFieldMapperEngine, TkrBaseFieldMapperEngine)
 public:
  // 10038 for a field that is not in its dictionary; 10002 when no converter serves the
  // pair.
  TkrFieldMapperEngine(const TkrFieldMapperDescriptor* descriptor, IkrMappingCursor* sourceCursor,
                       IkrMappingCursor* targetCursor);
  ~TkrFieldMapperEngine() override;

  void BeginMapping() override;
  void EndMapping() override;
  int32_t MapField(const void* sourceRecord, void* targetRecord) override;

  const TkrFieldDescriptor* SourceField() const { return sourceField_; }
  const TkrFieldDescriptor* TargetField() const { return targetField_; }
  TkrDataLossAction DataLossAction() const { return dataLossAction_; }
  bool HasDefaultValueEngine() const { return defaultValueEngine_ != nullptr; }
  TkrBaseFieldMapperEngine* SpecialEngine() const { return specialEngine_.get(); }

 private:
  // Writes the default value when there is one (null when it gives none), else null.
  void GiveUp(void* targetRecord);
  // The default value when there is one; else the target stays as it is.
  void ApplyDefault(void* targetRecord);

  const TkrFieldsDescriptor* sourceFieldList_ = nullptr;
  const TkrFieldDescriptor* sourceField_ = nullptr;
  int32_t sourceFieldIndex_ = -1;
  int32_t sourceStart_ = 0;
  const TkrFieldsDescriptor* targetFieldList_;
  const TkrFieldDescriptor* targetField_ = nullptr;
  int32_t targetFieldIndex_ = -1;
  int32_t targetStart_ = 0;
  TkrDataLossAction dataLossAction_;
  TkrFieldConverter converter_;
  rtl::Owned<TkrBaseFieldMapper> mapper_;
  rtl::Owned<TkrBaseDefaultValueEngine> defaultValueEngine_;
  rtl::Owned<TkrBaseFieldMapperEngine> specialEngine_;
};

void krsrFieldMapperEngine_Initialize();
void krsrFieldMapperEngine_Finalize();

}  // namespace kr
