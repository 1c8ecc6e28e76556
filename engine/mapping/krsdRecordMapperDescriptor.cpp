/*
 * Keeps the field mappings ordered by target name without regard to letter case, fills the list
 * one by one or by merging the names of two field lists, and streams it. Additions by hand, by
 * name and while reading all end in Add, which finds the place by binary search, so the list never
 * needs sorting. The same comparison orders the list, sorts the names and steers the merge; with
 * differing comparisons, equal names would be missed.
 */
#include "engine/mapping/krsdRecordMapperDescriptor.h"

#include <algorithm>

#include "platform/os/Collation.h"
#include "platform/rtl/Registry.h"

namespace kr {

// The collator answers 1, 2 or 3, and taking off CSTR_EQUAL (2) leaves -1, 0 or 1. Its 0 means
// failure and must be caught first, or it would come out as -2, "less".
int krCompareNamesNoCase(std::string_view a, std::string_view b) {
  const int r = os::CompareStringA(os::GetUserDefaultLCID(), os::NORM_IGNORECASE, a, b);
  if (r == 0) return rtl::CompareText(a, b);  // a name the collator refuses: ASCII folding
  return r - os::CSTR_EQUAL;
}

TkrExceptionClass TkrRecordMapperDescriptor::ExceptionClass() const {
  return EkrRecordMapperDescriptorException::StaticClassInfo();
}

void TkrRecordMapperDescriptor::Add(rtl::Owned<TkrFieldMapperDescriptor> descriptor) {
  const std::string& name = descriptor->TargetName();
  auto at = std::lower_bound(fieldMappers_.begin(), fieldMappers_.end(), name,
                             [](const auto& entry, const std::string& key) {
                               return krCompareNamesNoCase(entry.first, key) < 0;
                             });
  // The search stops at the first entry not less than the name, so this is the one place where an
  // equal name can stand.
  if (at != fieldMappers_.end() && krCompareNamesNoCase(at->first, name) == 0)
    rtl::RaiseDuplicateName();  // the descriptor is freed on the way out
  fieldMappers_.emplace(at, name, std::move(descriptor));
}

TkrFieldMapperDescriptor* TkrRecordMapperDescriptor::AddFieldMapper(
    std::string_view sourceName, std::string_view targetName, TkrDataLossAction action,
    TkrFieldMapperDescriptorClass cls) {
  if (!cls) cls = TkrFieldMapperDescriptor::StaticClassInfo();
  rtl::Owned<TkrFieldMapperDescriptor> descriptor(cls->Create(sourceName, targetName, action));
  // Taken before the move, because Add empties the owner.
  TkrFieldMapperDescriptor* result = descriptor.get();
  Add(std::move(descriptor));
  return result;
}

namespace {

std::vector<std::string> SortedNames(const TkrFieldsDescriptor* fields) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < fields->FieldCount(); ++i) names.push_back(fields->Field(i)->fdName());
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return krCompareNamesNoCase(a, b) < 0;
  });
  return names;
}

}  // namespace

void TkrRecordMapperDescriptor::MapFieldsByName(const TkrFieldsDescriptor* sourceFields,
                                                const TkrFieldsDescriptor* targetFields,
                                                TkrDataLossAction action) {
  const std::vector<std::string> sources = SortedNames(sourceFields);
  const std::vector<std::string> targets = SortedNames(targetFields);
  size_t s = 0, t = 0;
  while (s < sources.size() && t < targets.size()) {
    // Sources A, C and targets B, c: A is passed over, then B, and C pairs with c. A target name
    // mapped before the call raises in AddFieldMapper, and the pairs added until then stay.
    const int c = krCompareNamesNoCase(sources[s], targets[t]);
    if (c < 0) {
      ++s;
    } else if (c > 0) {
      ++t;
    } else {
      AddFieldMapper(sources[s], targets[t], action);
      ++s;
      ++t;
    }
  }
}

void TkrRecordMapperDescriptor::WriteProperties(TkrWriter& writer, int32_t) const {
  // The base's own part (a version integer) is not written: one version for both.
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const auto& entry : fieldMappers_) entry.second->WriteToWriter(writer);
  writer.WriteListEnd();
  writer.WriteBoolean(defaultsForUnmapped_);
}

void TkrRecordMapperDescriptor::ReadProperties(TkrReader& reader) {
  if (reader.ReadInteger() != 1) ExceptionClass()->createCode(krErrIncompatibleStream)->Raise();
  // Cleared once the version is accepted, so a stream of another version leaves the old mappings
  // in place.
  fieldMappers_.clear();
  reader.ReadListBegin();
  while (!reader.EndOfList())
    Add(rtl::Owned<TkrFieldMapperDescriptor>(TkrFieldMapperDescriptor::ReadFromReader(reader)));
  reader.ReadListEnd();
  const rtl::TValueType value = reader.ReadValue();
  if (value != rtl::vaFalse && value != rtl::vaTrue)
    ExceptionClass()->createCode(krErrIncompatibleStream)->Raise();
  defaultsForUnmapped_ = value == rtl::vaTrue;
}

void krsdRecordMapperDescriptor_Initialize() {
  TkrRecordMapperDescriptor::StaticClassInfo()->RegisterDescriptor();
}

void krsdRecordMapperDescriptor_Finalize() {
  TkrRecordMapperDescriptor::StaticClassInfo()->UnregisterDescriptor();
}

}  // namespace kr
