/*
 * Keeps the table of mapper classes, one cell for each pair of source and target type, and
 * searches it for a converter. Registration appends to a cell, and the search asks that cell's
 * classes from the newest to the oldest, so a later registration takes precedence.
 */
#include "engine/mapping/krsdFieldMapperBase.h"

namespace kr {

namespace {

// Built on first use, so registration does not depend on the order in which static objects are
// initialised.
std::array<std::vector<TkrFieldMapperClass>, krFieldMapperCellCount>& Cells() {
  static std::array<std::vector<TkrFieldMapperClass>, krFieldMapperCellCount> cells;
  return cells;
}

// Row by source, column by target: with 31 types, source 2 and target 5 give cell 2 * 31 + 5 = 67.
std::vector<TkrFieldMapperClass>& Cell(TkrFieldType sourceType, TkrFieldType targetType) {
  RTL_ASSERT("krsdFieldMapperBase",
             krIsValidFieldType(sourceType) && krIsValidFieldType(targetType));
  return Cells()[static_cast<size_t>(sourceType) * krFieldTypeCount + targetType];
}

}  // namespace

rtl::Owned<TkrBaseFieldMapper> TkrBaseFieldMapper::TryCreate(
    TkrFieldMapperClass, const TkrFieldDescriptor*, IkrMappingCursor*, const TkrFieldDescriptor*,
    IkrMappingCursor*, const TkrFieldMapperDescriptor*, TkrFieldConverter&) {
  return nullptr;
}

const std::vector<TkrFieldMapperClass>& krFieldMapperCell(TkrFieldType sourceType,
                                                          TkrFieldType targetType) {
  return Cell(sourceType, targetType);
}

int krFieldMapperFilledCells() {
  int count = 0;
  for (const auto& cell : Cells())
    if (!cell.empty()) ++count;
  return count;
}

void krRegisterFieldMapper(TkrFieldMapperClass mapperClass, TkrFieldType sourceType,
                           TkrFieldType targetType) {
  RTL_ASSERT("krsdFieldMapperBase", mapperClass != nullptr);
  Cell(sourceType, targetType).push_back(mapperClass);
}

rtl::Owned<TkrBaseFieldMapper> krFindFieldMapper(const TkrFieldDescriptor* sourceField,
                                                 IkrMappingCursor* sourceCursor,
                                                 const TkrFieldDescriptor* targetField,
                                                 IkrMappingCursor* targetCursor,
                                                 const TkrFieldMapperDescriptor* mapperDescriptor,
                                                 TkrFieldConverter& converter) {
  // Cleared first, since a converter left from an earlier call would end the search at the first
  // class.
  converter.Clear();
  RTL_ASSERT("krsdFieldMapperBase", sourceField != nullptr && targetField != nullptr);
  // A stored type outside the enumeration has no cell, hence no converter.
  if (!krIsValidFieldType(sourceField->fdType()) || !krIsValidFieldType(targetField->fdType()))
    return nullptr;
  const std::vector<TkrFieldMapperClass>& cell = Cell(sourceField->fdType(), targetField->fdType());
  rtl::Owned<TkrBaseFieldMapper> mapper;
  for (auto it = cell.rbegin(); it != cell.rend(); ++it) {
    mapper = (*it)->TryCreate(sourceField, sourceCursor, targetField, targetCursor,
                              mapperDescriptor, converter);
    // The converter decides, not the mapper: a class with stateless routines assigns it and
    // returns no instance.
    if (converter.Assigned()) break;
  }
  return mapper;
}

void krsdFieldMapperBase_Initialize() {}

void krsdFieldMapperBase_Finalize() {
  for (auto& cell : Cells()) {
    // clear keeps the vector's memory; shrink_to_fit asks for its release.
    cell.clear();
    cell.shrink_to_fit();
  }
}

}  // namespace kr
