// The record mapper engine of the system: one field mapper engine per mapped target field,
// in ascending target names, then one for every other target field that has a default
// value (when the descriptor asks for defaults) or a special engine.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/mapping/krsdFieldMapperEngineBase.h"
#include "engine/mapping/krsdRecordMapperDescriptor.h"
#include "engine/mapping/krsdRecordMapperEngineBase.h"

namespace kr {

class TkrRecordMapperEngine : public TkrBaseRecordMapperEngine {
  KR_REGISTERABLE_CLASS(TkrRecordMapperEngine, TkrBaseRecordMapperEngine)
 public:
  // The descriptor must be a TkrRecordMapperDescriptor (the invalid-cast error otherwise).
  // A failure while the field engines are made destroys what was made and passes on.
  TkrRecordMapperEngine(const TkrBaseRecordMapperDescriptor* descriptor,
                        IkrMappingCursor* sourceCursor, IkrMappingCursor* targetCursor);

  void BeginMapping() override;
  void EndMapping() override;
  int32_t MapRecord(const void* sourceRecord, void* targetRecord) override;

  int32_t FieldEngineCount() const { return static_cast<int32_t>(fieldEngines_.size()); }
  TkrBaseFieldMapperEngine* FieldEngine(int32_t index) const {
    return fieldEngines_[static_cast<size_t>(index)].get();
  }
  // The descriptors made up for the unmapped target fields.
  int32_t DefaultedFieldMapperCount() const {
    return static_cast<int32_t>(defaultedFieldMappers_.size());
  }
  const TkrFieldMapperDescriptor* DefaultedFieldMapper(int32_t index) const {
    return defaultedFieldMappers_[static_cast<size_t>(index)].get();
  }

 private:
  // Declared first, destroyed last: the field engines go before their descriptors.
  std::vector<rtl::Owned<TkrFieldMapperDescriptor>> defaultedFieldMappers_;
  std::vector<rtl::Owned<TkrBaseFieldMapperEngine>> fieldEngines_;
};

void krsrRecordMapperEngine_Initialize();
void krsrRecordMapperEngine_Finalize();

}  // namespace kr
