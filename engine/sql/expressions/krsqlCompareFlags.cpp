/*
 * Carries five yes-or-no collation options through the life of a syntax node: copying, comparing,
 * storing in a stream and printing as SQL. AsCompareFlags turns them into the bit mask of the
 * locale descriptor. The options are independent of one another, so a new one must be added in
 * every method here, and in the same place in both stream methods.
 */
#include "engine/sql/expressions/krsqlCompareFlags.h"

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/sql/framework/krsqlPSM.h"

namespace kr {

uint32_t TkrSqlCompareFlags::AsCompareFlags() const {
  using L = TkrLocaleDescriptor;
  // Each option adds its own flag, so IgnoreWidth with UseStringSort gives NORM_IGNOREWIDTH |
  // SORT_STRINGSORT, and no option gives 0.
  return (IgnoreSymbols ? L::NORM_IGNORESYMBOLS : 0) |
         (IgnoreNonSpace ? L::NORM_IGNORENONSPACE : 0) | (IgnoreWidth ? L::NORM_IGNOREWIDTH : 0) |
         (IgnoreKanaType ? L::NORM_IGNOREKANATYPE : 0) | (UseStringSort ? L::SORT_STRINGSORT : 0);
}

void TkrSqlCompareFlags::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlCompareFlags>(source);
  IgnoreSymbols = s.IgnoreSymbols;
  IgnoreNonSpace = s.IgnoreNonSpace;
  IgnoreWidth = s.IgnoreWidth;
  IgnoreKanaType = s.IgnoreKanaType;
  UseStringSort = s.UseStringSort;
}

void TkrSqlCompareFlags::LoadFromPSM(TkrSqlPSMReader& reader) {
  // The values are stored without names: this order must match SaveToPSM, or options would swap
  // silently.
  IgnoreKanaType = reader.ReadBoolean();
  IgnoreNonSpace = reader.ReadBoolean();
  IgnoreSymbols = reader.ReadBoolean();
  IgnoreWidth = reader.ReadBoolean();
  UseStringSort = reader.ReadBoolean();
}

void TkrSqlCompareFlags::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteBoolean(IgnoreKanaType);
  writer.WriteBoolean(IgnoreNonSpace);
  writer.WriteBoolean(IgnoreSymbols);
  writer.WriteBoolean(IgnoreWidth);
  writer.WriteBoolean(UseStringSort);
}

bool TkrSqlCompareFlags::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlCompareFlags*>(&other);
  return o && o->IgnoreSymbols == IgnoreSymbols && o->IgnoreNonSpace == IgnoreNonSpace &&
         o->IgnoreWidth == IgnoreWidth && o->IgnoreKanaType == IgnoreKanaType &&
         o->UseStringSort == UseStringSort;
}

std::u16string TkrSqlCompareFlags::DoGetSqlText() const {
  std::u16string text;
  if (IgnoreKanaType) text += u" IGNORE KANA TYPE";
  if (IgnoreNonSpace) text += u" IGNORE NONSPACE";
  if (IgnoreSymbols) text += u" IGNORE SYMBOLS";
  if (IgnoreWidth) text += u" IGNORE WIDTH";
  if (UseStringSort) text += u" USE STRING SORT";
  return text;
}

}  // namespace kr
