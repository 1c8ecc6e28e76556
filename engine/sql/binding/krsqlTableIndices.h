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
class TkrSqlFieldProxy;
class TkrSqlTableProxy;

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

// What the table proxy tells of one index.
struct TkrSqlIndexInfo {
  std::string Name;
  // 0: no equal keys, 1: equal keys only with a Null in them, 2: duplicates allowed.
  uint8_t Kind = 0;
  std::string Constraint;
  TkrSqlIndexSegmentInfoArray Segments;
  // At most the number of Segments.
  int32_t SegmentCount = 0;
  bool Filtered = false;
};
TkrSqlIndexInfo krSqlIndexInfo(TkrSqlTableProxy* table, const std::string& name);
// The index of that number (0 .. IndexCount - 1), its name included.
TkrSqlIndexInfo krSqlIndexInfoByNumber(TkrSqlTableProxy* table, int32_t number);

// Whether a key field leaves records out of its index: those with a Null in it (NO NULLS)
// or those without one (NULLS ONLY).
bool krSqlKeyFieldFiltersNulls(const TkrSqlIndexSegmentInfo& segment);
// Whether the index lists every record of its table: no key filter and no key field that
// leaves records out by their Nulls.
bool krSqlIndexListsEveryRecord(const TkrSqlIndexInfo& info);
// A read of the whole table must see every record: when the active index leaves records out,
// the table is read in its natural order instead.
void krSqlLeavePartialIndex(TkrSqlTableProxy* table);

// Character and text types: their index segments compare by a locale and a case rule.
bool krSqlIsTextFieldType(TkrFieldType t);

// The collation a text key field sorts by, or a comparison compares by: the locale and its
// compare flags (none: 0 and 0, by code units).
struct TkrSqlCollation {
  uint32_t Locale = 0;
  uint32_t Flags = 0;
  bool operator==(const TkrSqlCollation&) const = default;
};
TkrSqlCollation krSqlCollationOf(const TkrLocaleDescriptor* locale);
// A key field without a locale of its own sorts by its field's (Field: the field proxy of
// the segment's field).
TkrSqlCollation krSqlKeyCollation(const TkrSqlIndexSegmentInfo& segment,
                                  const TkrSqlFieldProxy* field);

// The name the active index has until one is chosen, and the name IndexName gives for a
// number with no index.
inline constexpr const char* krSqlUnknownIndexName = "$$$UnKnOwN$$$";
// The reference-number index of tables made without indices.
inline constexpr const char* krSqlSequentialIndexName = "Sequential Access Index";
// The last column of a borrowed index's auxiliary table: the base record's reference number.
inline constexpr const char* krSqlBorrowedRefNrField = "$$REC#";

}  // namespace kr
