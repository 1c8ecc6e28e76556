/*
 * Maps a whole record by running a list of field engines over it, one after the other. The
 * constructor builds that list: first an engine for each mapping of the descriptor, then engines
 * for target fields that no mapping names but that still need work. For the second group it makes
 * up descriptors with an empty source name, which it owns beside the engines. BeginMapping,
 * MapRecord and EndMapping then walk the list in the same order.
 */
#include "engine/mapping/krsrRecordMapperEngine.h"

#include <algorithm>
#include <string>

#include "engine/dictionary/krsdDataDictionary.h"

namespace kr {

TkrRecordMapperEngine::TkrRecordMapperEngine(const TkrBaseRecordMapperDescriptor* descriptor,
                                             IkrMappingCursor* sourceCursor,
                                             IkrMappingCursor* targetCursor)
    : TkrBaseRecordMapperEngine(descriptor, sourceCursor, targetCursor) {
  const auto* records = dynamic_cast<const TkrRecordMapperDescriptor*>(descriptor);
  if (!records) throw rtl::EInvalidCast("Invalid class typecast");
  // 1. One engine per field mapper, in ascending target names.
  std::vector<std::string> mapped;
  for (int32_t i = 0; i < records->FieldMapperCount(); ++i) {
    const TkrFieldMapperDescriptor* fieldMapper = records->FieldMapper(i);
    fieldEngines_.push_back(
        TkrBaseFieldMapperEngine::CreateForDescriptor(fieldMapper, sourceCursor, targetCursor));
    // A mapping with an empty target name still gets its engine, but has no name to strike from
    // the target fields below.
    if (!fieldMapper->TargetName().empty()) mapped.push_back(fieldMapper->TargetName());
  }
  // 2. The target fields and the mapped names, both sorted without regard to letter case.
  const TkrFieldsDescriptor* targetFields = krMappingFields(targetCursor);
  std::vector<const TkrFieldDescriptor*> fields;
  for (int32_t i = 0; i < targetFields->FieldCount(); ++i) fields.push_back(targetFields->Field(i));
  // Only this list of pointers is sorted. The dictionary's own field order stays as it is.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const TkrFieldDescriptor* a, const TkrFieldDescriptor* b) {
                     return krCompareNamesNoCase(a->fdName(), b->fdName()) < 0;
                   });
  std::stable_sort(mapped.begin(), mapped.end(), [](const std::string& a, const std::string& b) {
    return krCompareNamesNoCase(a, b) < 0;
  });
  // 3. The target fields no mapping names.
  std::vector<const TkrFieldDescriptor*> unmapped;
  size_t f = 0, m = 0;
  while (f < fields.size()) {
    // A merge of two sorted lists. With fields A, B, C and the mapped name b, A is smaller and so
    // unmapped, B matches, and C is unmapped because the names have run out and the comparison
    // counts as -1.
    const int c = m < mapped.size() ? krCompareNamesNoCase(fields[f]->fdName(), mapped[m]) : -1;
    if (c < 0) {
      unmapped.push_back(fields[f++]);
    } else if (c == 0) {
      ++f;
      ++m;
    } else {
      // The name sorts before the current field, so it is a repeat of one already matched or names
      // no field here. It is passed over.
      ++m;
    }
  }
  // 4. Engines for those with a default value (when asked for) or a special engine.
  const bool defaults = records->DefaultsForUnmapped();
  for (const TkrFieldDescriptor* field : unmapped) {
    // A field that has neither stays out of the list, so mapping leaves its content in the target
    // record alone.
    if (!((defaults && field->fdDefaultValue()) || krHasSpecialFieldMapperEngine(field->fdType())))
      continue;
    rtl::Owned<TkrFieldMapperDescriptor> made(
        rtl::Create<TkrFieldMapperDescriptor>("", field->fdName(), dlaFail));
    made->SetApplyDefault(defaults);
    // The descriptor is stored before its engine is made, because the engine is given a plain
    // pointer to it. Growth of the vector moves the owners, not the descriptors.
    defaultedFieldMappers_.push_back(std::move(made));
    fieldEngines_.push_back(TkrBaseFieldMapperEngine::CreateForDescriptor(
        defaultedFieldMappers_.back().get(), sourceCursor, targetCursor));
  }
}

void TkrRecordMapperEngine::BeginMapping() {
  for (auto& engine : fieldEngines_) engine->BeginMapping();
}

void TkrRecordMapperEngine::EndMapping() {
  for (auto& engine : fieldEngines_) engine->EndMapping();
}

int32_t TkrRecordMapperEngine::MapRecord(const void* sourceRecord, void* targetRecord) {
  // The first failure ends the record. Fields mapped before it keep their new values in the target
  // record, so the caller must not use that record as complete.
  for (auto& engine : fieldEngines_)
    if (const int32_t code = engine->MapField(sourceRecord, targetRecord)) return code;
  return 0;
}

void krsrRecordMapperEngine_Initialize() {
  TkrRecordMapperEngine::StaticClassInfo()->RegisterEngine();
}

void krsrRecordMapperEngine_Finalize() {
  TkrRecordMapperEngine::StaticClassInfo()->UnregisterEngine();
}

}  // namespace kr
