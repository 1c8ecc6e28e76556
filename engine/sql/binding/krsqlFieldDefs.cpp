/*
 * Keeps column definitions in two views: a vector that owns them in column order, and a second
 * vector of plain pointers sorted by name without regard to case for binary search. Appends and
 * inserts all end in one placing step, which rejects duplicates, normalizes lengths and defaults
 * and updates both views together. Set operations then merge the types of two lists position by
 * position, without touching names. The index key part translates between comparison flag bits and
 * separate Booleans and derives the kind of key from them.
 */
#include "engine/sql/binding/krsqlFieldDefs.h"

#include <algorithm>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// A default in the form OLE automation holds: 8-bit text becomes wide text.
rtl::Variant OleDefault(const rtl::Variant& value) {
  // Only 8-bit text is converted; a value of another kind, Null included, passes through
  // unchanged.
  if (value.VarType() == rtl::varString) return rtl::Variant(rtl::VarToWideStr(value));
  return value;
}

// The types for which Place turns a length of 0 into 255; a 0 for another type stays 0.
bool StoredAsMaxUnits(TkrFieldType type) {
  return type == krtShortString || type == krtNullString || type == krtWideString;
}

}  // namespace

TkrSqlFieldDef* TkrSqlFieldDefList::Find(std::string_view name) const {
  // The search must compare exactly as Place does when it inserts, or the binary search would miss
  // names that are present.
  auto it = std::lower_bound(
      names_.begin(), names_.end(), name,
      [](const TkrSqlFieldDef* d, std::string_view n) { return rtl::CompareText(d->Name, n) < 0; });
  // lower_bound gives the first name not less than the one sought, so equality still has to be
  // checked.
  return it != names_.end() && rtl::CompareText((*it)->Name, name) == 0 ? *it : nullptr;
}

// Each definition has its own heap allocation, so the returned reference and the pointers in
// names_ stay valid when either vector grows. The name of a placed definition must not change,
// because names_ is sorted by it.
TkrSqlFieldDef& TkrSqlFieldDefList::Place(size_t index, TkrSqlFieldDef def) {
  // Checked before anything is changed, so a refused duplicate leaves the list as it was; "Id" and
  // "ID" count as the same name.
  if (Find(def.Name)) throw rtl::EStringListError("String list does not allow duplicates");
  if (def.Units == 0 && StoredAsMaxUnits(def.Type)) def.Units = 255;
  def.DefaultValue = OleDefault(def.DefaultValue);
  auto owned = std::make_unique<TkrSqlFieldDef>(std::move(def));
  TkrSqlFieldDef* added = owned.get();
  // An index past the end appends: index 10 in a list of 2 places the column third.
  defs_.insert(defs_.begin() + static_cast<std::ptrdiff_t>(std::min(index, defs_.size())),
               std::move(owned));
  auto at = std::lower_bound(names_.begin(), names_.end(), added->Name,
                             [](const TkrSqlFieldDef* d, const std::string& n) {
                               return rtl::CompareText(d->Name, n) < 0;
                             });
  names_.insert(at, added);
  return *added;
}

TkrSqlFieldDef& TkrSqlFieldDefList::Add(std::string_view name, std::string_view description,
                                        TkrFieldType type, int32_t units, int32_t decimals,
                                        int32_t autoIncStart, int32_t autoIncStep, bool required,
                                        int32_t defaultKind, const rtl::Variant& defaultValue,
                                        bool hidden, TkrLocaleDescriptor* locale) {
  return Insert(Count(), name, description, type, units, decimals, autoIncStart, autoIncStep,
                required, defaultKind, defaultValue, hidden, locale);
}

TkrSqlFieldDef& TkrSqlFieldDefList::Insert(int32_t index, std::string_view name,
                                           std::string_view description, TkrFieldType type,
                                           int32_t units, int32_t decimals, int32_t autoIncStart,
                                           int32_t autoIncStep, bool required, int32_t defaultKind,
                                           const rtl::Variant& defaultValue, bool hidden,
                                           TkrLocaleDescriptor* locale) {
  TkrSqlFieldDef def;
  def.Name = name;
  def.Description = description;
  def.Type = type;
  def.Units = units;
  def.Decimals = decimals;
  def.AutoIncStart = autoIncStart;
  def.AutoIncStep = autoIncStep;
  def.Required = required;
  def.DefaultKind = defaultKind;
  def.DefaultValue = defaultValue;
  def.Hidden = hidden;
  def.Locale = locale;
  // A negative index becomes 0 here, before the cast to an unsigned type would turn it into a huge
  // one and append instead.
  return Place(static_cast<size_t>(std::max(index, 0)), std::move(def));
}

TkrSqlFieldDef& TkrSqlFieldDefList::AddWithOleDefault(
    std::string_view name, std::string_view description, TkrFieldType type, int32_t units,
    int32_t decimals, int32_t autoIncStart, int32_t autoIncStep, bool required, int32_t defaultKind,
    const rtl::Variant& defaultValue, bool hidden, TkrLocaleDescriptor* locale, bool extra,
    TkrSqlSimpleExpression* expression) {
  // Add already converts the default; the two remaining members are set on the stored definition
  // through the returned reference.
  TkrSqlFieldDef& def = Add(name, description, type, units, decimals, autoIncStart, autoIncStep,
                            required, defaultKind, defaultValue, hidden, locale);
  def.Extra = extra;
  def.Expression = expression;
  return def;
}

void TkrSqlFieldDefList::SetRequired(std::string_view name) {
  TkrSqlFieldDef* def = Find(name);
  if (!def) throw rtl::Exception("Column not found:\"" + std::string(name) + "\"");
  def->Required = true;
}

// This list takes the combined types and other stays unchanged. Surplus columns of other are not
// read. When a pair is incompatible, the columns before it have already been merged.
void TkrSqlFieldDefList::MergeTypes(const TkrSqlFieldDefList& other) {
  RTL_ASSERT("krsqlFieldDefs", other.Count() >= Count());
  for (int32_t i = 0; i < Count(); ++i) {
    TkrSqlFieldDef& mine = GetDef(i);
    const TkrSqlFieldDef& theirs = other.GetDef(i);
    const TkrFieldType a = mine.Type;
    const TkrFieldType b = theirs.Type;
    if (!krFieldTypeCompatible[a][b])
      throw rtl::Exception(
          rtl::Format("Union/except/intersect error: Types %s and %s are not compatible",
                      {krFieldTypeSqlName(a), krFieldTypeSqlName(b)}));
    const TkrFieldType combined = krFieldTypeCombined[a][b];
    mine.Type = combined;
    // For these types the longer length wins, so 20 and 50 give 50; any other combined type keeps
    // this list's Units.
    switch (combined) {
      case krtByteArray:
      case krtShortString:
      case krtNullString:
      case krtWideString:
      case krtBCD:
      case krtFmtBCD:
        mine.Units = std::max(mine.Units, theirs.Units);
        break;
      default:
        break;
    }
    // For strings a 0 on either side wins: 10 and 0 give 0, 10 and 20 give 20. Other types take
    // the larger value, so 2 and 0 give 2.
    if (krSqlIsStringType(combined))
      mine.Decimals =
          mine.Decimals != 0 && theirs.Decimals != 0 ? std::max(mine.Decimals, theirs.Decimals) : 0;
    else
      mine.Decimals = std::max(mine.Decimals, theirs.Decimals);
  }
}

// ---- TkrIndexFieldDef --------------------------------------------------------------------

TkrIndexFieldDef::TkrIndexFieldDef(int32_t fieldNumber, bool descending, bool ignoreCase,
                                   bool ignoreKanaType, bool ignoreNonSpace, bool ignoreSymbols,
                                   bool ignoreWidth, int32_t localeId, bool useStringSort,
                                   TkrNullBehaviour nullBehaviour)
    : FieldNumber(fieldNumber),
      Descending(descending),
      IgnoreCase(ignoreCase),
      IgnoreKanaType(ignoreKanaType),
      IgnoreNonSpace(ignoreNonSpace),
      IgnoreSymbols(ignoreSymbols),
      IgnoreWidth(ignoreWidth),
      LocaleId(localeId),
      UseStringSort(useStringSort),
      NullBehaviour(nullBehaviour) {}

// Case is taken from ignoreCase alone; a case bit in compareFlags is not looked at.
std::unique_ptr<TkrIndexFieldDef> TkrIndexFieldDef::CreateFromFlags(
    int32_t fieldNumber, bool descending, bool ignoreCase, uint32_t compareFlags, int32_t localeId,
    TkrNullBehaviour nullBehaviour) {
  using L = TkrLocaleDescriptor;
  return std::make_unique<TkrIndexFieldDef>(
      fieldNumber, descending, ignoreCase, (compareFlags & L::NORM_IGNOREKANATYPE) != 0,
      (compareFlags & L::NORM_IGNORENONSPACE) != 0, (compareFlags & L::NORM_IGNORESYMBOLS) != 0,
      (compareFlags & L::NORM_IGNOREWIDTH) != 0, localeId, (compareFlags & L::SORT_STRINGSORT) != 0,
      nullBehaviour);
}

// The reverse of CreateFromFlags for its five bits: kana type and width together give $30000.
// IgnoreCase is left out, which KeyKind relies on.
uint32_t TkrIndexFieldDef::CompareFlags() const {
  using L = TkrLocaleDescriptor;
  return (IgnoreKanaType ? L::NORM_IGNOREKANATYPE : 0) |
         (IgnoreNonSpace ? L::NORM_IGNORENONSPACE : 0) |
         (IgnoreSymbols ? L::NORM_IGNORESYMBOLS : 0) | (IgnoreWidth ? L::NORM_IGNOREWIDTH : 0) |
         (UseStringSort ? L::SORT_STRINGSORT : 0);
}

int32_t TkrIndexFieldDef::KeyKind() const {
  // Locales 0 and 2048 need no extended key by themselves. This test comes first, so locale 1031
  // with IgnoreCase gives 2, while locale 2048 with IgnoreCase and no flags gives 1.
  if ((LocaleId != 0 && LocaleId != 2048) || CompareFlags() != 0) return 2;
  return IgnoreCase ? 1 : 0;
}

}  // namespace kr
