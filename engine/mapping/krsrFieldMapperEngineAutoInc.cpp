/*
 * Keeps one running maximum, highest_, and copies it to the target cursor's counter whenever it
 * changes. BeginMapping seeds it, MapField raises it record by record, and EndMapping merges the
 * source counter in once more. The source record is not read at all, so the target field must
 * already hold its final value or null when MapField runs.
 */
#include "engine/mapping/krsrFieldMapperEngineAutoInc.h"

#include "engine/mapping/krsdFieldMapperUtils.h"

namespace kr {

TkrFieldMapperEngineAutoInc::TkrFieldMapperEngineAutoInc(const TkrFieldMapperDescriptor* descriptor,
                                                         IkrMappingCursor* sourceCursor,
                                                         IkrMappingCursor* targetCursor)
    : TkrBaseFieldMapperEngine(descriptor, sourceCursor, targetCursor),
      targetCursor_(targetCursor),
      targetFieldList_(krMappingFields(targetCursor)),
      numberNulls_(descriptor->ApplyDefault()) {
  if (!descriptor->SourceName().empty()) {
    if (!sourceCursor) throw rtl::EInvalidCast("Invalid class typecast");
    sourceCursor_ = sourceCursor;
  }
  targetFieldIndex_ = targetFieldList_->FieldIndexByName(descriptor->TargetName());
  if (targetFieldIndex_ < 0)
    EkrFieldMapperEngineException::StaticClassInfo()->createCode(krErrInvalidFieldName)->Raise();
  targetStart_ = targetFieldList_->Field(targetFieldIndex_)->fdOffset();
}

void TkrFieldMapperEngineAutoInc::BeginMapping() {
  // Without a source field highest_ keeps its value, 0 in a new engine. The target counter is then
  // set to 0 and the first numbered null gets 1.
  if (sourceCursor_) highest_ = sourceCursor_->InternalAutoIncGet();
  targetCursor_->AutoIncSetUnlocked(highest_);
}

void TkrFieldMapperEngineAutoInc::EndMapping() {
  if (sourceCursor_) {
    // The source counter is read again because it may have grown during the mapping. With 12
    // copied and a source counter of 10, 12 stays.
    const uint32_t source = sourceCursor_->InternalAutoIncGet();
    if (source > highest_) highest_ = source;
  }
  targetCursor_->AutoIncSetUnlocked(highest_);
}

int32_t TkrFieldMapperEngineAutoInc::MapField(const void*, void* targetRecord) {
  uint8_t* field = static_cast<uint8_t*>(targetRecord) + targetStart_;
  if (!targetFieldList_->IsFieldNullUnchecked(targetFieldIndex_, targetRecord)) {
    const uint32_t value = rtl::GetValue<uint32_t>(field);
    // Equal or smaller values change nothing. With highest_ at 7, a copied 9 raises it to 9, and
    // the next numbered null gets 10.
    if (value > highest_) {
      highest_ = value;
      targetCursor_->AutoIncSetUnlocked(highest_);
    }
  } else if (numberNulls_) {
    ++highest_;
    rtl::PutValue<uint32_t>(field, highest_);
    // PutValue writes only the value's bytes. Without this call the field would still read as
    // null.
    targetFieldList_->SetFieldNull(targetFieldIndex_, targetRecord, false);
    targetCursor_->AutoIncSetUnlocked(highest_);
  }
  return 0;
}

void krsrFieldMapperEngineAutoInc_Initialize() {
  krRegisterSpecialFieldMapperEngine(TkrFieldMapperEngineAutoInc::StaticClassInfo(), krtAutoInc);
}

void krsrFieldMapperEngineAutoInc_Finalize() {
  krUnregisterSpecialFieldMapperEngine(TkrFieldMapperEngineAutoInc::StaticClassInfo(), krtAutoInc);
}

}  // namespace kr
