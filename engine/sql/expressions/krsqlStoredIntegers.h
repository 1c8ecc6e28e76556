// Whole numbers read straight from a record buffer, without a variant.
#pragma once

#include <cstdint>

#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

// The types krSqlReadStoredInteger reads.
inline bool krSqlIsStoredIntegerType(TkrFieldType type) {
  switch (type) {
    case krtByte:
    case krtInt8:
    case krtWord16:
    case krtInt16:
    case krtInt32:
    case krtInt64:
      return true;
    default:
      return false;
  }
}

// Reads the value of a field of type stored at data into value; false (value untouched) for a
// type that is not one of the signed or small whole-number types read this way.
inline bool krSqlReadStoredInteger(TkrFieldType type, const uint8_t* data, int64_t& value) {
  switch (type) {
    case krtByte:
      value = data[0];
      return true;
    case krtInt8:
      value = rtl::GetValue<int8_t>(data);
      return true;
    case krtWord16:
      value = rtl::GetValue<uint16_t>(data);
      return true;
    case krtInt16:
      value = rtl::GetValue<int16_t>(data);
      return true;
    case krtInt32:
      value = rtl::GetValue<int32_t>(data);
      return true;
    case krtInt64:
      value = rtl::GetValue<int64_t>(data);
      return true;
    default:
      return false;
  }
}

}  // namespace kr
