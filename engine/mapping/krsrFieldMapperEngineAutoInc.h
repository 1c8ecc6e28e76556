// The special engine of auto-increment target fields: it keeps the target table's counter
// above every value copied into the field and, when asked, numbers the records whose field
// stays null.
#pragma once

#include <cstdint>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/mapping/krsdFieldMapperEngineBase.h"
#include "engine/mapping/krsrFieldMapperEngine.h"

namespace kr {

class TkrFieldMapperEngineAutoInc : public TkrBaseFieldMapperEngine {
  KR_REGISTERABLE_CLASS(TkrFieldMapperEngineAutoInc, TkrBaseFieldMapperEngine)
 public:
  // The target cursor is needed, the source cursor when the descriptor names a source
  // field (the invalid-cast error otherwise); 10038 when the target field is not in the
  // target's dictionary. NumberNulls is the descriptor's ApplyDefault.
  TkrFieldMapperEngineAutoInc(const TkrFieldMapperDescriptor* descriptor,
                              IkrMappingCursor* sourceCursor, IkrMappingCursor* targetCursor);

  // Highest := the source table's counter (with a source), then the target's := Highest.
  void BeginMapping() override;
  // Highest := the larger of it and the source table's counter (with a source), then the
  // target's := Highest.
  void EndMapping() override;
  // Looks only at the target field: a larger value raises Highest and the target counter;
  // a null field, when numbering nulls, gets Highest + 1. Always 0.
  int32_t MapField(const void* sourceRecord, void* targetRecord) override;

  uint32_t Highest() const { return highest_; }
  bool NumberNulls() const { return numberNulls_; }

 private:
  IkrMappingCursor* sourceCursor_ = nullptr;
  IkrMappingCursor* targetCursor_;
  const TkrFieldsDescriptor* targetFieldList_;
  int32_t targetFieldIndex_ = -1;
  int32_t targetStart_ = 0;
  bool numberNulls_;
  uint32_t highest_ = 0;
};

// Registers the engine as the special engine of krtAutoInc (not in the engine family).
void krsrFieldMapperEngineAutoInc_Initialize();
void krsrFieldMapperEngineAutoInc_Finalize();

}  // namespace kr
