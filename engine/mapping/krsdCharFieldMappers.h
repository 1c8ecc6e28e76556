// The field mappers whose source is a character: krtChar (one byte in the field's code
// page) and krtWideChar (one UTF-16 unit). They convert into the numeric types (a character
// is a number only when it is a decimal digit), the character and text types and byte
// arrays.
#pragma once

#include <cstdint>

#include "engine/mapping/krsdFieldMapperBase.h"

namespace kr {

// The state of a character mapper made for a character or text target: the target's
// length and the storage code pages of the two fields (0 without locale; the system ANSI
// code page in the conversions).
class TkrCharMapperBase : public TkrBaseFieldMapper {
 public:
  int32_t TargetLength() const { return targetLength_; }
  uint16_t SourceCodePage() const { return sourceCodePage_; }
  uint16_t TargetCodePage() const { return targetCodePage_; }
  TkrFieldType TargetType() const { return targetType_; }

 protected:
  TkrCharMapperBase(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField);

 private:
  int32_t targetLength_;
  uint16_t sourceCodePage_;
  uint16_t targetCodePage_;
  TkrFieldType targetType_;
};

class TkrCharMapper : public TkrCharMapperBase {
  KR_FIELD_MAPPER_CLASS(TkrCharMapper, TkrBaseFieldMapper)
 public:
  KR_FIELD_MAPPER_TRY_CREATE;
  TkrCharMapper(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,
                const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter);
};

class TkrWideCharMapper : public TkrCharMapperBase {
  KR_FIELD_MAPPER_CLASS(TkrWideCharMapper, TkrBaseFieldMapper)
 public:
  KR_FIELD_MAPPER_TRY_CREATE;
  TkrWideCharMapper(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,
                    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter);
};

}  // namespace kr
