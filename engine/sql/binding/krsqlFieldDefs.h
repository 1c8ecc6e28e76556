// Column descriptions between SQL and the engine: the definitions of a result, temporary or
// new table's columns, and the key columns of an index definition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/Variants.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrLocaleDescriptor;
class TkrSqlSimpleExpression;

// One column.
struct TkrSqlFieldDef {
  std::string Name;
  std::string Description;
  TkrFieldType Type = krtBoolean;
  // 0 for the short, null-terminated and wide strings is stored as 255.
  int32_t Units = 0;
  int32_t Decimals = 0;
  int32_t AutoIncStart = 1;
  int32_t AutoIncStep = 1;
  bool Required = false;
  int32_t DefaultKind = 0;    // 0-7
  rtl::Variant DefaultValue;  // held in OLE-compatible form
  bool Hidden = false;
  TkrLocaleDescriptor* Locale = nullptr;         // to copy; not owned
  bool Extra = false;                            // kept for the query executor
  TkrSqlSimpleExpression* Expression = nullptr;  // a computed column's; not owned
};

// The columns in order, with lookup by name (without regard to case).
class TkrSqlFieldDefList : public TkrObject {
  RTL_CLASS(TkrSqlFieldDefList, TkrObject)
 public:
  TkrSqlFieldDefList() = default;

  // Appends (Insert: places at index); a name already defined raises the string list's
  // duplicate error. The default value is converted to its OLE-compatible form first.
  TkrSqlFieldDef& Add(std::string_view name, std::string_view description, TkrFieldType type,
                      int32_t units, int32_t decimals, int32_t autoIncStart, int32_t autoIncStep,
                      bool required, int32_t defaultKind, const rtl::Variant& defaultValue,
                      bool hidden, TkrLocaleDescriptor* locale);
  TkrSqlFieldDef& Insert(int32_t index, std::string_view name, std::string_view description,
                         TkrFieldType type, int32_t units, int32_t decimals, int32_t autoIncStart,
                         int32_t autoIncStep, bool required, int32_t defaultKind,
                         const rtl::Variant& defaultValue, bool hidden,
                         TkrLocaleDescriptor* locale);
  TkrSqlFieldDef& AddWithOleDefault(std::string_view name, std::string_view description,
                                    TkrFieldType type, int32_t units, int32_t decimals,
                                    int32_t autoIncStart, int32_t autoIncStep, bool required,
                                    int32_t defaultKind, const rtl::Variant& defaultValue,
                                    bool hidden, TkrLocaleDescriptor* locale, bool extra,
                                    TkrSqlSimpleExpression* expression);
  int32_t Count() const { return static_cast<int32_t>(defs_.size()); }
  TkrSqlFieldDef& GetDef(int32_t i) const { return *defs_[static_cast<size_t>(i)]; }
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  // Null when the name is not defined.
  TkrSqlFieldDef* Find(std::string_view name) const;
  // "Column not found:" and the name in double quotes when unknown.
  void SetRequired(std::string_view name);
  // Combines each column's type with other's at the same position (UNION, EXCEPT,
  // INTERSECT); incompatible types raise.
  void MergeTypes(const TkrSqlFieldDefList& other);

 private:
  TkrSqlFieldDef& Place(size_t index, TkrSqlFieldDef def);

  std::vector<std::unique_ptr<TkrSqlFieldDef>> defs_;
  // Sorted by name without regard to case.
  std::vector<TkrSqlFieldDef*> names_;
};

// One key column of an index definition.
class TkrIndexFieldDef : public rtl::TObject {
  RTL_CLASS(TkrIndexFieldDef, rtl::TObject)
 public:
  TkrIndexFieldDef(int32_t fieldNumber, bool descending, bool ignoreCase, bool ignoreKanaType,
                   bool ignoreNonSpace, bool ignoreSymbols, bool ignoreWidth, int32_t localeId,
                   bool useStringSort, TkrNullBehaviour nullBehaviour);
  // From the comparison flags of the string comparison: $10000 kana type, 2 non-spacing
  // marks, 4 symbols, $20000 width, $1000 string sort.
  static std::unique_ptr<TkrIndexFieldDef> CreateFromFlags(int32_t fieldNumber, bool descending,
                                                           bool ignoreCase, uint32_t compareFlags,
                                                           int32_t localeId,
                                                           TkrNullBehaviour nullBehaviour);
  // 2 extended text key (a locale or a comparison flag), 1 text key (ignore case), 0 plain.
  int32_t KeyKind() const;
  // The comparison flags the five Booleans stand for.
  uint32_t CompareFlags() const;

  int32_t FieldNumber;
  bool Descending;
  bool IgnoreCase;
  bool IgnoreKanaType;
  bool IgnoreNonSpace;
  bool IgnoreSymbols;
  bool IgnoreWidth;
  int32_t LocaleId;
  bool UseStringSort;
  TkrNullBehaviour NullBehaviour;
};

}  // namespace kr
