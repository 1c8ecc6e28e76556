// The field mappers that read the value of a text field as a Boolean, a number, a date or
// time, a GUID, a character or raw bytes: the inverse of the scalar mappers' text routines.
// Numbers are read in the engine's fixed notation ("." as the decimal point); dates and
// times in the notation of the source field's locale. Text-to-text pairs belong to the
// text mappers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/mapping/krsdFieldMapperBase.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

struct TkrTextValueAccess;

// The state of the three classes, set when a mapper is made.
class TkrTextValueMapperBase : public TkrBaseFieldMapper {
 public:
  const rtl::TFormatSettings& FormatSettings() const { return *formatSettings_; }
  int32_t SourceLength() const { return sourceLength_; }
  int32_t TargetLength() const { return targetLength_; }
  uint16_t SourceCodePage() const { return sourceCodePage_; }
  uint16_t TargetCodePage() const { return targetCodePage_; }
  int32_t TargetUnits() const { return targetUnits_; }
  int32_t TargetDecimals() const { return targetDecimals_; }
  // True when an 8-bit text is brought into the system ANSI code page (or, for a krtChar
  // target, the target's) before it is read.
  bool ConversionRoad() const { return road_; }

 protected:
  TkrTextValueMapperBase(std::string_view cls, const TkrFieldDescriptor* sourceField,
                         const TkrFieldDescriptor* targetField,
                         const TkrFieldMapperDescriptor* mapperDescriptor,
                         TkrFieldConverter& converter);

 private:
  friend struct TkrTextValueAccess;

  const rtl::TFormatSettings* formatSettings_;
  int32_t sourceLength_;
  int32_t targetLength_;
  uint16_t sourceCodePage_;
  uint16_t targetCodePage_;
  int32_t targetUnits_;
  int32_t targetDecimals_;
  TkrFieldType sourceType_;
  TkrFieldType targetType_;
  size_t sourceMax_;
  bool road_ = false;
  // The code page the text is read in after a conversion: the system ANSI code page, or a
  // krtChar target's.
  uint16_t readCodePage_ = 0;
  std::string actionToWide_;
  std::string actionToAnsi_;
  mutable std::vector<char16_t> wide_;
  mutable std::array<char, 256> ansi_{};
};

#define KR_TEXT_VALUE_MAPPER(Cls)                                                        \
  class Cls : public TkrTextValueMapperBase {                                            \
    KR_FIELD_MAPPER_CLASS(Cls, TkrBaseFieldMapper)                                       \
   public:                                                                               \
    KR_FIELD_MAPPER_TRY_CREATE;                                                          \
    Cls(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,    \
        const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter); \
  }

KR_TEXT_VALUE_MAPPER(TkrShortStringMapper);  // krtShortString
KR_TEXT_VALUE_MAPPER(TkrNullStringMapper);   // krtNullString
KR_TEXT_VALUE_MAPPER(TkrWideStringMapper);   // krtWideString

#undef KR_TEXT_VALUE_MAPPER

// ---- The parsers -------------------------------------------------------------------------

// An integer text: leading blanks, an optional sign, then decimal digits or a hexadecimal
// number after "$", "x", "X", "0x" or "0X"; nothing may follow. value receives what was
// read before the first character that could not be used (0 when nothing), a number beyond
// the range (32 or 64 bits) its nearest end; the answer is True when the whole text is such
// a number within the range. Hexadecimal numbers fill the unsigned range and read as its
// bit pattern.
bool krParseIntegerText(std::string_view text, bool bits64, int64_t& value);
// A float text: leading blanks, an optional sign, digits with an optional "." and fraction
// digits, an optional exponent; nothing may follow. value and the answer as above.
bool krParseFloatText(std::string_view text, rtl::Extended& value);

}  // namespace kr
