// The field mappers whose source is a date, a time, a date and time or a GUID. The temporal
// mappers convert among the three temporal types, into byte arrays and into texts in the
// format of the target field's locale; the GUID mapper copies GUIDs and byte arrays and
// writes the GUID's text. No numeric target is served.
//
// Storage: krtDate a 32-bit day number (0001-01-01 is day 1), krtTime 32-bit milliseconds
// since midnight, krtDateTime a double of day number x 86,400,000 plus milliseconds,
// krtGuid 16 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "engine/mapping/krsdFieldMapperBase.h"
#include "engine/mapping/krsdNumberFieldMappers.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// The state of a temporal mapper made for a text target (or for a target served only under
// best fit): the target's length and the format of its locale.
class TkrTemporalMapperBase : public TkrBaseFieldMapper {
 public:
  TkrFieldType SourceType() const { return sourceType_; }
  int32_t TargetLength() const { return targetLength_; }
  const rtl::TFormatSettings& FormatSettings() const { return *formatSettings_; }
  TkrFieldType TargetType() const { return targetType_; }
  int32_t Capacity() const { return capacity_; }

 protected:
  TkrTemporalMapperBase(const TkrFieldDescriptor* sourceField,
                        const TkrFieldDescriptor* targetField);
  // Binds the text routine for the target: under best fit a text longer than the target is
  // cut, under the other actions it answers 10002.
  void BindText(const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter);

 private:
  TkrFieldType sourceType_;
  int32_t targetLength_;
  const rtl::TFormatSettings* formatSettings_;
  TkrFieldType targetType_;
  int32_t capacity_;

 public:
  // The text of the value being converted; kept to reuse its memory.
  mutable std::string text_;
};

#define KR_TEMPORAL_MAPPER(Cls)                                                          \
  class Cls : public TkrTemporalMapperBase {                                             \
    KR_FIELD_MAPPER_CLASS(Cls, TkrBaseFieldMapper)                                       \
   public:                                                                               \
    KR_FIELD_MAPPER_TRY_CREATE;                                                          \
    Cls(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,    \
        const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter); \
  }

KR_TEMPORAL_MAPPER(TkrDateMapper);      // krtDate
KR_TEMPORAL_MAPPER(TkrTimeMapper);      // krtTime
KR_TEMPORAL_MAPPER(TkrDateTimeMapper);  // krtDateTime

#undef KR_TEMPORAL_MAPPER

// krtGuid; never instantiated, never fails.
class TkrGuidMapper : public TkrBaseFieldMapper {
  KR_FIELD_MAPPER_CLASS(TkrGuidMapper, TkrBaseFieldMapper)
 public:
  KR_FIELD_MAPPER_TRY_CREATE;
};

// The 38-character text of the 16 stored bytes of a GUID: braces, upper-case hexadecimal
// digits in groups of 8, 4, 4, 4 and 12 separated by "-".
constexpr size_t krGuidTextLength = 38;
void krGuidText(const void* guidBytes, char* text);

}  // namespace kr
