/*
 * Moves one field's value from a source record into a target record. The constructor resolves both
 * fields by name, keeps their offsets and looks up a converter, so that MapField needs no name
 * lookup for a record. A MapField call ends with a converted value, with a default or null in its
 * place, with the target as it was, or with an error code handed to the caller. Unless it ends in
 * an error, the special engine of the target's type runs last, so that it sees the field as it
 * will be stored.
 */
#include "engine/mapping/krsrFieldMapperEngine.h"

#include <string>

#include "engine/dictionary/krsdDefaultValueEngine.h"
#include "engine/foundation/krllExceptions.h"

namespace kr {

namespace {

// 10038 with the standard text followed by the field's name and where it is missing.
[[noreturn]] void RaiseFieldNotFound(const std::string& name, const char* where) {
  std::string message(krStandardTextPlaceholder);
  message += " Field \"";
  message += name;
  message += "\" not in ";
  message += where;
  message += " dictionary";
  EkrFieldMapperEngineException::StaticClassInfo()
      ->createMsg(krErrInvalidFieldName, message)
      ->Raise();
  __builtin_unreachable();
}

}  // namespace

TkrFieldMapperEngine::TkrFieldMapperEngine(const TkrFieldMapperDescriptor* descriptor,
                                           IkrMappingCursor* sourceCursor,
                                           IkrMappingCursor* targetCursor)
    : TkrBaseFieldMapperEngine(descriptor, sourceCursor, targetCursor),
      targetFieldList_(krMappingFields(targetCursor)),
      dataLossAction_(descriptor->DataLossAction()) {
  // The target is resolved even when there is no source, because defaults and nulls are written
  // through its index and offset.
  targetFieldIndex_ = targetFieldList_->FieldIndexByName(descriptor->TargetName());
  if (targetFieldIndex_ < 0) RaiseFieldNotFound(descriptor->TargetName(), "target");
  targetField_ = targetFieldList_->Field(targetFieldIndex_);
  targetStart_ = targetField_->fdOffset();
  // An empty source name is allowed. The converter then stays unassigned and the source list null,
  // which is why MapField tests the converter before it touches the list.
  if (!descriptor->SourceName().empty()) {
    sourceFieldList_ = krMappingFields(sourceCursor);
    sourceFieldIndex_ = sourceFieldList_->FieldIndexByName(descriptor->SourceName());
    if (sourceFieldIndex_ < 0) RaiseFieldNotFound(descriptor->SourceName(), "source");
    sourceField_ = sourceFieldList_->Field(sourceFieldIndex_);
    sourceStart_ = sourceField_->fdOffset();
    // The lookup fills converter_ and returns the mapper object, which is kept as long as the
    // engine. Success is judged by the converter alone.
    mapper_ = krFindFieldMapper(sourceField_, sourceCursor, targetField_, targetCursor, descriptor,
                                converter_);
    if (!converter_.Assigned())
      EkrFieldMapperEngineException::StaticClassInfo()
          ->createCode(krErrInvalidFieldTransformation)
          ->Raise();
  }
  // Both conditions count: a default in the dictionary is ignored unless the descriptor asks for
  // it. Without this engine a null source value leaves the target field untouched.
  if (descriptor->ApplyDefault() && targetField_->fdDefaultValue())
    defaultValueEngine_.reset(TkrBaseDefaultValueEngine::CreateForDescriptor(
        targetField_->fdDefaultValue(), targetCursor->AbstractCursor()));
  specialEngine_ = krCreateSpecialFieldMapperEngine(targetField_->fdType(), descriptor,
                                                    sourceCursor, targetCursor);
}

TkrFieldMapperEngine::~TkrFieldMapperEngine() = default;

void TkrFieldMapperEngine::BeginMapping() {
  if (specialEngine_) specialEngine_->BeginMapping();
}

void TkrFieldMapperEngine::EndMapping() {
  if (specialEngine_) specialEngine_->EndMapping();
}

void TkrFieldMapperEngine::ApplyDefault(void* targetRecord) {
  if (!defaultValueEngine_) return;
  const bool written =
      defaultValueEngine_->GetValue(static_cast<uint8_t*>(targetRecord) + targetStart_);
  // The null flag follows the answer in both directions, so a target that was null before becomes
  // a value once a default has been written.
  targetFieldList_->SetFieldNull(targetFieldIndex_, targetRecord, !written);
}

// Differs from ApplyDefault only when there is no default: a value was present but could not be
// kept, so the field is made null instead of keeping its former content.
void TkrFieldMapperEngine::GiveUp(void* targetRecord) {
  if (defaultValueEngine_)
    ApplyDefault(targetRecord);
  else
    targetFieldList_->SetFieldNull(targetFieldIndex_, targetRecord, true);
}

int32_t TkrFieldMapperEngine::MapField(const void* sourceRecord, void* targetRecord) {
  if (!converter_.Assigned() ||
      sourceFieldList_->IsFieldNullUnchecked(sourceFieldIndex_, sourceRecord)) {
    // No source field, or a null value: the default, or the target as it is.
    ApplyDefault(targetRecord);
  } else {
    // The converter sees only the two value addresses and not the records, so the target's null
    // flag has to be set here from its result.
    const int32_t result = converter_(static_cast<const uint8_t*>(sourceRecord) + sourceStart_,
                                      static_cast<uint8_t*>(targetRecord) + targetStart_);
    // The null action answers a value that does not fit (10002); any other failure (of the
    // storage a BLOB mapper reads or writes) is the mapping's under every action.
    if (result == 0) {
      targetFieldList_->SetFieldNull(targetFieldIndex_, targetRecord, false);
    } else if (result == krMapperGiveUp ||
               (dataLossAction_ == dlaNull && result == krErrInvalidFieldTransformation)) {
      GiveUp(targetRecord);
    } else {
      // Returning here skips the special engine, so a failed value has no effect on what that
      // engine keeps, such as an auto-increment counter.
      return result;
    }
  }
  return specialEngine_ ? specialEngine_->MapField(sourceRecord, targetRecord) : 0;
}

void krsrFieldMapperEngine_Initialize() {
  TkrFieldMapperEngine::StaticClassInfo()->RegisterEngine();
}

void krsrFieldMapperEngine_Finalize() {
  TkrFieldMapperEngine::StaticClassInfo()->UnregisterEngine();
}

}  // namespace kr
