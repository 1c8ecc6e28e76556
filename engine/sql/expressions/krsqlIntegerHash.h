// The set hash of whole numbers read straight from a record, without a variant.
#pragma once

#include <cstdint>

namespace kr {

// krSqlVariantSetHash of an Integer and of an Int64 variant holding Value.
uint64_t krSqlInt32SetHash(int32_t value);
uint64_t krSqlInt64SetHash(int64_t value);

}  // namespace kr
