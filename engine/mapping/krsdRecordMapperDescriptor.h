// The record part of a table mapping: which source field feeds which target field, with
// which data-loss action, and whether the target fields no mapping names receive their
// default values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdMapperDescriptorBase.h"
#include "engine/mapping/krsdFieldMapperDescriptor.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrRecordMapperDescriptorException, EkrBaseRecordMapperDescriptorException);

// The locale's comparison of names without regard to letter case: <0, 0 or >0. Names are
// sorted and merged with it.
int krCompareNamesNoCase(std::string_view a, std::string_view b);

class TkrRecordMapperDescriptor : public TkrBaseRecordMapperDescriptor {
  KR_REGISTERABLE_CLASS(TkrRecordMapperDescriptor, TkrBaseRecordMapperDescriptor)
 public:
  // No field mappers; DefaultsForUnmapped True.
  TkrRecordMapperDescriptor() = default;

  bool DefaultsForUnmapped() const { return defaultsForUnmapped_; }
  void SetDefaultsForUnmapped(bool value) { defaultsForUnmapped_ = value; }

  // A field mapper descriptor of the class (TkrFieldMapperDescriptor when none), kept under
  // its target name; a target name already mapped raises EStringListError "String list
  // does not allow duplicates" and the new descriptor is freed. The answer is owned here.
  TkrFieldMapperDescriptor* AddFieldMapper(std::string_view sourceName, std::string_view targetName,
                                           TkrDataLossAction action,
                                           TkrFieldMapperDescriptorClass cls = nullptr);
  // A mapping for every pair of fields of equal names (letter case ignored); field types
  // are not looked at.
  void MapFieldsByName(const TkrFieldsDescriptor* sourceFields,
                       const TkrFieldsDescriptor* targetFields, TkrDataLossAction action);

  int32_t FieldMapperCount() const { return static_cast<int32_t>(fieldMappers_.size()); }
  // In ascending target names.
  TkrFieldMapperDescriptor* FieldMapper(int32_t index) const {
    return fieldMappers_[static_cast<size_t>(index)].second.get();
  }
  void ClearFieldMappers() { fieldMappers_.clear(); }

  // Version 1, the list of field mapper descriptors, DefaultsForUnmapped.
  void WriteProperties(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadProperties(TkrReader& reader) override;
  TkrExceptionClass ExceptionClass() const override;

 private:
  // Adds a descriptor made elsewhere; frees it when the name is taken.
  void Add(rtl::Owned<TkrFieldMapperDescriptor> descriptor);

  std::vector<std::pair<std::string, rtl::Owned<TkrFieldMapperDescriptor>>> fieldMappers_;
  bool defaultsForUnmapped_ = true;
};
using TkrRecordMapperDescriptorClass = const TkrRecordMapperDescriptor::MetaClass*;

void krsdRecordMapperDescriptor_Initialize();
void krsdRecordMapperDescriptor_Finalize();

}  // namespace kr
