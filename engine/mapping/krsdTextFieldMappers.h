// The field mappers between the three text types: krtShortString (a length byte and up to
// 255 bytes), krtNullString (bytes ended by a zero byte) and krtWideString (UTF-16 units
// ended by a zero unit). They carry the code-page conversion between the locales of the two
// fields, cut or refuse a value too long for the target, and drop the trailing blanks of a
// variable-length text going into a fixed-length one. The routine is fixed when the mapper
// is made; a conversion needs no heap memory per value once a mapper has converted a text
// of that size. The BLOB-to-text mappers use these mappers for the text they read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mapping/krsdFieldMapperBase.h"
#include "engine/mapping/krsdNumberFieldMappers.h"

namespace kr {

// The routines of this unit reach the mappers' state through it.
struct TkrTextMapperAccess;

// ---- Between krtShortString and krtNullString -----------------------------------------

// The state of the four mappers between the 8-bit text types.
class TkrAnsiTextMapperBase : public TkrBaseFieldMapper {
 public:
  int32_t TargetLength() const { return targetLength_; }
  uint16_t SourceCodePage() const { return sourceCodePage_; }
  uint16_t TargetCodePage() const { return targetCodePage_; }
  // True when the text takes the conversion road through UTF-16.
  bool Converts() const { return convert_; }

  // Converts a text given as bytes in the source's code page into the target field.
  int32_t ConvertText(std::string_view text, void* target) const {
    return core_(this, text, target);
  }

  using Core = int32_t (*)(const TkrAnsiTextMapperBase* self, std::string_view text, void* target);

 protected:
  TkrAnsiTextMapperBase(const TkrFieldDescriptor* sourceField,
                        const TkrFieldDescriptor* targetField);

 private:
  friend struct TkrTextMapperAccess;

  int32_t targetLength_;
  uint16_t sourceCodePage_;
  uint16_t targetCodePage_;
  TkrFieldType sourceType_;
  TkrFieldType targetType_;
  size_t sourceMax_;  // the most bytes a stored source value holds
  bool convert_;
  Core core_ = nullptr;
  std::string actionToWide_;
  std::string actionToAnsi_;
  // The UTF-16 form of the text on the conversion road; grows, never shrinks.
  mutable std::vector<char16_t> wide_;
};

#define KR_ANSI_TEXT_MAPPER(Cls)                                                                 \
  class Cls : public TkrAnsiTextMapperBase {                                                     \
    KR_FIELD_MAPPER_CLASS(Cls, TkrBaseFieldMapper)                                               \
   public:                                                                                       \
    KR_FIELD_MAPPER_TRY_CREATE;                                                                  \
    Cls(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,            \
        const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter);         \
    /* sourceLength decides between copying, cutting and refusing; a mapper for texts   */       \
    /* of any length (a BLOB mapper's) passes INT32_MAX.                                 */      \
    Cls(const TkrFieldDescriptor* sourceField, int32_t sourceLength,                             \
        const TkrFieldDescriptor* targetField, const TkrFieldMapperDescriptor* mapperDescriptor, \
        TkrFieldConverter& converter);                                                           \
  }

KR_ANSI_TEXT_MAPPER(TkrShortStringToShortStringMapper);
KR_ANSI_TEXT_MAPPER(TkrShortStringToNullStringMapper);
KR_ANSI_TEXT_MAPPER(TkrNullStringToNullStringMapper);
KR_ANSI_TEXT_MAPPER(TkrNullStringToShortStringMapper);

#undef KR_ANSI_TEXT_MAPPER

// ---- krtWideString to krtShortString or krtNullString ---------------------------------

class TkrWideStringToAnsiStringMapper : public TkrBaseFieldMapper {
  KR_FIELD_MAPPER_CLASS(TkrWideStringToAnsiStringMapper, TkrBaseFieldMapper)
 public:
  KR_FIELD_MAPPER_TRY_CREATE;
  TkrWideStringToAnsiStringMapper(const TkrFieldDescriptor* sourceField,
                                  const TkrFieldDescriptor* targetField,
                                  const TkrFieldMapperDescriptor* mapperDescriptor,
                                  TkrFieldConverter& converter);

  int32_t TargetLength() const { return targetLength_; }
  // 0 stands for the system ANSI code page.
  uint16_t TargetCodePage() const { return targetCodePage_; }
  // Converts n UTF-16 units (aligned) into the target field.
  int32_t ConvertWide(const char16_t* chars, size_t n, void* target) const {
    return core_(this, std::u16string_view(chars, n), target);
  }

  using Core = int32_t (*)(const TkrWideStringToAnsiStringMapper* self, std::u16string_view text,
                           void* target);

 private:
  friend struct TkrTextMapperAccess;

  int32_t targetLength_;
  uint16_t targetCodePage_;
  size_t sourceMax_;
  Core core_ = nullptr;
  std::string action_;
  mutable std::vector<char16_t> wide_;  // the source text, aligned
};

// ---- krtShortString or krtNullString to krtWideString ---------------------------------

class TkrAnsiStringToWideStringMapper : public TkrBaseFieldMapper {
  KR_FIELD_MAPPER_CLASS(TkrAnsiStringToWideStringMapper, TkrBaseFieldMapper)
 public:
  KR_FIELD_MAPPER_TRY_CREATE;
  TkrAnsiStringToWideStringMapper(const TkrFieldDescriptor* sourceField,
                                  const TkrFieldDescriptor* targetField,
                                  const TkrFieldMapperDescriptor* mapperDescriptor,
                                  TkrFieldConverter& converter);

  // 0 stands for the system ANSI code page.
  uint16_t SourceCodePage() const { return sourceCodePage_; }
  int32_t TargetLength() const { return targetLength_; }

 private:
  friend struct TkrTextMapperAccess;

  uint16_t sourceCodePage_;
  int32_t targetLength_;
  TkrFieldType sourceType_;
  size_t sourceMax_;
  std::string action_;
  mutable std::vector<char16_t> wide_;
};

// ---- krtWideString to krtWideString ----------------------------------------------------

class TkrWideStringToWideStringMapper : public TkrBaseFieldMapper {
  KR_FIELD_MAPPER_CLASS(TkrWideStringToWideStringMapper, TkrBaseFieldMapper)
 public:
  KR_FIELD_MAPPER_TRY_CREATE;
  // sourceLength as for the 8-bit text mappers.
  TkrWideStringToWideStringMapper(const TkrFieldDescriptor* sourceField, int32_t sourceLength,
                                  const TkrFieldDescriptor* targetField,
                                  const TkrFieldMapperDescriptor* mapperDescriptor,
                                  TkrFieldConverter& converter);

  int32_t TargetLength() const { return targetLength_; }
  int32_t TargetUnits() const { return targetUnits_; }
  // Converts n UTF-16 units (at any alignment) into the target field.
  int32_t ConvertWide(const void* chars, size_t n, void* target) const {
    return core_(this, chars, n, target);
  }

  using Core = int32_t (*)(const TkrWideStringToWideStringMapper* self, const void* chars, size_t n,
                           void* target);

 private:
  friend struct TkrTextMapperAccess;

  int32_t targetLength_;
  int32_t targetUnits_;
  size_t sourceMax_;
  Core core_ = nullptr;
};

}  // namespace kr
