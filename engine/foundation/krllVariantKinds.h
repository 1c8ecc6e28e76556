// The Variant kinds that the value conversions tell apart by family: the integers that a
// 64-bit signed integer holds, and the numbers read as numbers without going through text.
#pragma once

#include "platform/rtl/Variants.h"

namespace kr {

// Smallint, Integer, ShortInt, Byte, Word, LongWord and Int64 (not UInt64).
inline bool krVarTypeIsInteger(rtl::TVarType type) {
  switch (type) {
    case rtl::varSmallint:
    case rtl::varInteger:
    case rtl::varShortInt:
    case rtl::varByte:
    case rtl::varWord:
    case rtl::varLongWord:
    case rtl::varInt64:
      return true;
    default:
      return false;
  }
}

// Those integers, Single, Double and Currency.
inline bool krVarTypeIsNumber(rtl::TVarType type) {
  return krVarTypeIsInteger(type) || type == rtl::varSingle || type == rtl::varDouble ||
         type == rtl::varCurrency;
}

}  // namespace kr
