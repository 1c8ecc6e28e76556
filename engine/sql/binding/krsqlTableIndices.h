// The index side of the table proxy, as statements and the query executor see it: the
// description of a composite key, one element per key field, and the names of indices.
// The operations themselves are members of TkrSqlTableProxy (krsqlTableIndices.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrKeyFieldDescriptor;
class TkrLocaleDescriptor;

// One key field of a composite key.
struct TkrSqlIndexSegmentInfo {
  int32_t FieldNumber = 0;
  bool IgnoreCase = false;  // text key fields only
  bool Ascending = true;
  bool IsText = false;
  uint8_t NullBehaviour = 0;              // TkrNullBehaviour
  TkrLocaleDescriptor* Locale = nullptr;  // the key field's, not owned
};
using TkrSqlIndexSegmentInfoArray = std::vector<TkrSqlIndexSegmentInfo>;
// The description of one key field of a composite key.
TkrSqlIndexSegmentInfo krSqlKeyFieldInfo(const TkrKeyFieldDescriptor* keyField);
using TkrSqlStringArray = std::vector<std::string>;
// The bound values of SetRange, key field by key field.
using TkrSqlVariantArray = std::vector<rtl::Variant>;

// Character and text types: their index segments compare by a locale and a case rule.
bool krSqlIsTextFieldType(TkrFieldType t);

// The name the active index has until one is chosen, and the name IndexName gives for a
// number with no index.
inline constexpr const char* krSqlUnknownIndexName = "$$$UnKnOwN$$$";
// The reference-number index of tables made without indices.
inline constexpr const char* krSqlSequentialIndexName = "Sequential Access Index";
// The last column of a borrowed index's auxiliary table: the base record's reference number.
inline constexpr const char* krSqlBorrowedRefNrField = "$$REC#";

}  // namespace kr
