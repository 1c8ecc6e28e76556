// The field mapper whose source is a byte array: into another byte array, a GUID or a text,
// the bytes taken as characters in the source field's code page. A byte array always has
// the same length, so most of the fitting is decided when the mapper is made: under the
// check routines a pair whose target might be too small gets no converter at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/mapping/krsdFieldMapperBase.h"

namespace kr {

struct TkrByteArrayAccess;

class TkrByteArrayMapper : public TkrBaseFieldMapper {
  KR_FIELD_MAPPER_CLASS(TkrByteArrayMapper, TkrBaseFieldMapper)
 public:
  KR_FIELD_MAPPER_TRY_CREATE;
  TkrByteArrayMapper(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,
                     const TkrFieldMapperDescriptor* mapperDescriptor,
                     TkrFieldConverter& converter);

  int32_t SourceLength() const { return sourceLength_; }
  int32_t TargetLength() const { return targetLength_; }
  uint16_t SourceCodePage() const { return sourceCodePage_; }
  uint16_t TargetCodePage() const { return targetCodePage_; }
  // True when a text target is reached through UTF-16.
  bool Converts() const { return convert_; }

 private:
  friend struct TkrByteArrayAccess;

  int32_t sourceLength_;
  int32_t targetLength_;
  uint16_t sourceCodePage_;
  uint16_t targetCodePage_;
  TkrFieldType targetType_;
  bool convert_ = false;
  std::string actionToWide_;
  std::string actionToAnsi_;
  mutable std::vector<char16_t> wide_;
};

}  // namespace kr
