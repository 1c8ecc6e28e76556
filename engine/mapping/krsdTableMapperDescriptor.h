// The table mapping as the mapping engines read it: a record mapper descriptor for the
// table's records and one table mapping per nested table, filled by name from two table
// descriptors or built by hand.
#pragma once

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdMapperDescriptorBase.h"
#include "engine/mapping/krsdRecordMapperDescriptor.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrTableMapperDescriptorException, EkrBaseTableMapperDescriptorException);

class TkrTableMapperDescriptor : public TkrBaseTableMapperDescriptor {
  KR_REGISTERABLE_CLASS(TkrTableMapperDescriptor, TkrBaseTableMapperDescriptor)
 public:
  TkrTableMapperDescriptor() = default;

  // A new TkrRecordMapperDescriptor mapping the fields of equal names, and a nested
  // TkrTableMapperDescriptor, mapped the same way, for every nested table of equal name.
  void MapByName(const TkrBaseTableDescriptor* sourceTable,
                 const TkrBaseTableDescriptor* targetTable, TkrDataLossAction action);

  // The base's part, then the version 1.
  void WriteProperties(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadProperties(TkrReader& reader) override;
  TkrExceptionClass ExceptionClass() const override;
};

void krsdTableMapperDescriptor_Initialize();
void krsdTableMapperDescriptor_Finalize();

}  // namespace kr
