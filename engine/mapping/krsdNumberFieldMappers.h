// The field mappers whose source is a Boolean, an integer, a floating-point or a currency
// field. Each converts a stored value into the Boolean, the integers, the floating-point
// types, Currency, BCD, the two character types, the three text types and byte arrays.
// Routines that need the target's length, units, decimals or number format are bound to a
// mapper instance made for the pair; all others are bound to the class.
#pragma once

#include <cstdint>

#include "engine/mapping/krsdFieldMapperBase.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// krtBoolean: one byte, 0 False, anything else True; True is written as $FF. Never
// instantiated; its routines never fail.
class TkrBooleanMapper : public TkrBaseFieldMapper {
  KR_FIELD_MAPPER_CLASS(TkrBooleanMapper, TkrBaseFieldMapper)
 public:
  KR_FIELD_MAPPER_TRY_CREATE;
};

// The state of an integer mapper made for a character, text or BCD target.
class TkrIntegerMapperBase : public TkrBaseFieldMapper {
 public:
  int32_t TargetLength() const { return targetLength_; }
  int32_t TargetUnits() const { return targetUnits_; }
  int32_t TargetDecimals() const { return targetDecimals_; }
  TkrFieldType TargetType() const { return targetType_; }
  // The most characters of a text target.
  int32_t Capacity() const { return capacity_; }

 protected:
  explicit TkrIntegerMapperBase(const TkrFieldDescriptor* targetField);

 private:
  int32_t targetLength_;
  int32_t targetUnits_;
  int32_t targetDecimals_;
  TkrFieldType targetType_;
  int32_t capacity_;
};

#define KR_INTEGER_MAPPER(Cls)                                                           \
  class Cls : public TkrIntegerMapperBase {                                              \
    KR_FIELD_MAPPER_CLASS(Cls, TkrBaseFieldMapper)                                       \
   public:                                                                               \
    KR_FIELD_MAPPER_TRY_CREATE;                                                          \
    /* Copies the target's length, units and decimals and binds the target's routine. */ \
    Cls(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,    \
        const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter); \
  }

KR_INTEGER_MAPPER(TkrInt8Mapper);    // krtInt8
KR_INTEGER_MAPPER(TkrInt16Mapper);   // krtInt16
KR_INTEGER_MAPPER(TkrInt32Mapper);   // krtInt32
KR_INTEGER_MAPPER(TkrInt64Mapper);   // krtInt64
KR_INTEGER_MAPPER(TkrByte8Mapper);   // krtByte
KR_INTEGER_MAPPER(TkrWord16Mapper);  // krtWord16
KR_INTEGER_MAPPER(TkrWord32Mapper);  // krtWord32, krtAutoInc, krtRecRev

// The state of a floating-point or currency mapper made for a character, text or BCD
// target: the target's length, units and decimals and the number format of its locale.
class TkrFloatMapperBase : public TkrBaseFieldMapper {
 public:
  int32_t TargetLength() const { return targetLength_; }
  const rtl::TFormatSettings& FormatSettings() const { return *formatSettings_; }
  int32_t TargetUnits() const { return targetUnits_; }
  int32_t TargetDecimals() const { return targetDecimals_; }
  TkrFieldType TargetType() const { return targetType_; }
  int32_t Capacity() const { return capacity_; }

 protected:
  explicit TkrFloatMapperBase(const TkrFieldDescriptor* targetField);

 private:
  int32_t targetLength_;
  const rtl::TFormatSettings* formatSettings_;
  int32_t targetUnits_;
  int32_t targetDecimals_;
  TkrFieldType targetType_;
  int32_t capacity_;
};

#define KR_FLOAT_MAPPER(Cls)                                                             \
  class Cls : public TkrFloatMapperBase {                                                \
    KR_FIELD_MAPPER_CLASS(Cls, TkrBaseFieldMapper)                                       \
   public:                                                                               \
    KR_FIELD_MAPPER_TRY_CREATE;                                                          \
    Cls(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,    \
        const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter); \
  }

KR_FLOAT_MAPPER(TkrSingleMapper);    // krtSingle
KR_FLOAT_MAPPER(TkrDoubleMapper);    // krtDouble
KR_FLOAT_MAPPER(TkrExtendedMapper);  // krtExtended
KR_FLOAT_MAPPER(TkrCurrencyMapper);  // krtCurrency, krtBCD

#undef KR_INTEGER_MAPPER
#undef KR_FLOAT_MAPPER

}  // namespace kr
