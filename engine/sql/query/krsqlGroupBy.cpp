/*
 * Implements the nodes of a GROUP BY list and the collation and locale routines used with them. A
 * column keeps its collation as a number, a name and optional compare flags, and a nonzero number
 * wins over the name both in the SQL text and in the locale lookup. Copying, saving and loading
 * carry the whole collation, while equality looks at the names alone. Grouped execution takes the
 * locale and flags from here twice, for the sort key and for the group boundaries, so both must
 * come from the same column state.
 */
#include "engine/sql/query/krsqlGroupBy.h"

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllUtils.h"
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/os/Collation.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The text upper-cased letter by letter, as the process's text services do it.
std::string UpperByLocale(std::string_view text) {
  // The upper-casing call works in place on UTF-16 text, hence the conversion there and back.
  std::u16string wide = rtl::AnsiToWide(text);
  os::CharUpperBuffW(wide);
  return rtl::WideToAnsi(wide);
}

bool LocaleGiven(const TkrLocaleDescriptor* locale) {
  return locale && locale->Locale() != 0;
}

}  // namespace

// A nonzero number is returned without looking at the name: 7 with "abc" gives 7 even if no locale
// is called "abc".
int32_t krSqlCollationLocale(int32_t localeId, const std::string& name) {
  if (localeId != 0 || name.empty()) return localeId;
  // A negative result means the name was not found, so the sign is tested on the 64-bit value
  // before it is narrowed.
  const int64_t id = krLocaleByName(name);
  if (id < 0) throw rtl::Exception(rtl::Format("Unknown collation:%s", {name}));
  return static_cast<int32_t>(id);
}

// ---- TkrSqlGroupColumn -------------------------------------------------------------------

TkrSqlGroupColumn::~TkrSqlGroupColumn() = default;

TkrSqlCompareFlags* TkrSqlGroupColumn::CompareFlags() const {
  return static_cast<TkrSqlCompareFlags*>(compareFlags_.get());
}

void TkrSqlGroupColumn::SetCompareFlags(TkrSqlNodePtr flags) {
  // Must run before the move, while flags still holds the node; the cast pointer itself is not
  // needed.
  krSqlNodeAs<TkrSqlCompareFlags>(flags.get());
  compareFlags_ = std::move(flags);
}

void TkrSqlGroupColumn::GetQualifiedName(TkrSqlContext&, std::string& name) const {
  const std::string table = TableName();
  // Adds no quotes, unlike DoGetSqlText. ComputeGrouped compares these names to find duplicate
  // items.
  name = table.empty() ? FieldName() : table + "." + FieldName();
}

void TkrSqlGroupColumn::Assign(const TkrSqlNode& source) {
  const TkrSqlGroupColumn& column = AssignSource<TkrSqlGroupColumn>(source);
  SetTableName(column.TableName());
  SetFieldName(column.FieldName());
  // A copy groups the same way: the collation goes with it.
  compareFlags_ = column.compareFlags_ ? column.compareFlags_->Clone(this) : nullptr;
  localeId_ = column.localeId_;
  localeName_.Set(column.GetLocaleName());
}

int32_t TkrSqlGroupColumn::GetLocale() const {
  return krSqlCollationLocale(localeId_, GetLocaleName());
}

// The collation is left out, so two columns that differ only in COLLATE are equal, whereas "t.a"
// and "a" are not.
bool TkrSqlGroupColumn::DoEquals(const TkrSqlNode& other) const {
  const auto* column = dynamic_cast<const TkrSqlGroupColumn*>(&other);
  return column && rtl::AnsiCompareText(TableName(), column->TableName()) == 0 &&
         rtl::AnsiCompareText(FieldName(), column->FieldName()) == 0;
}

std::u16string TkrSqlGroupColumn::DoGetSqlText() const {
  const std::string table = TableName();
  std::string text = " ";
  if (!table.empty()) text += krSqlQuotedName(table) + ".";
  return rtl::AnsiToWide(text + krSqlQuotedName(FieldName())) +
         krSqlCollationText(GetLocaleName(), localeId_, compareFlags_.get());
}

void TkrSqlGroupColumn::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                      bool) {
  // Only the column itself is reported; its compare flags are not visited.
  callback(userData, this, data);
}

// LoadFromPSM reads in this same order: base part, flags, number, name. Change both together.
void TkrSqlGroupColumn::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlBaseColumn::SaveToPSM(writer);
  writer.WriteOptionalNode(compareFlags_.get());
  writer.WriteInteger(localeId_);
  writer.WriteString(GetLocaleName());
}

void TkrSqlGroupColumn::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlBaseColumn::LoadFromPSM(reader);
  compareFlags_ = krSqlReadNodeAs<TkrSqlCompareFlags>(reader, this, true);
  localeId_ = reader.ReadInteger();
  SetLocaleName(reader.ReadString());
}

// ---- TkrSqlGroupColumnList ---------------------------------------------------------------

bool TkrSqlGroupColumnList::ContainsField(TkrSqlContext&, std::string_view name) const {
  // Holds even for an empty list.
  if (name == "*") return true;
  for (int i = 0; i < Count(); ++i)
    if (rtl::AnsiCompareText(GetColumn(i)->FieldName(), name) == 0) return true;
  return false;
}

TkrSqlNodePtr TkrSqlGroupColumnList::DoClone(TkrSqlNode* newParent) const {
  TkrSqlNodePtr copy(rtl::Create<TkrSqlGroupColumnList>(newParent));
  copy->Assign(*this);
  return copy;
}

// ---- Shared routines ---------------------------------------------------------------------

std::u16string krSqlCollationText(std::string_view name, int32_t localeId,
                                  const TkrSqlNode* compareFlags) {
  std::u16string text;
  if (localeId != 0) {
    text = u" LOCALE " + rtl::AnsiToWide(rtl::IntToStr(localeId));
  } else if (!name.empty()) {
    // The name is the text between the quotes of its string, as it was read.
    text = u" COLLATE '" + rtl::AnsiToWide(name) + u"'";
  } else {
    // Compare flags without a number or name are dropped from the text.
    return text;
  }
  if (compareFlags) text += compareFlags->GetSqlText();
  return text;
}

void krSqlSplitNameUpper(char separator, std::string_view name, std::string& before,
                         std::string& after) {
  // Splits first, so the separator is sought in the text as given: '.' with "abc.Def" yields "ABC"
  // and "DEF".
  krSqlSplitAtChar(separator, name, before, after);
  before = UpperByLocale(before);
  after = UpperByLocale(after);
}

bool krSqlLocalesMatch(TkrLocaleDescriptor* a, TkrLocaleDescriptor* b,
                       TkrLocaleDescriptor*& effective) {
  bool match = true;
  if (LocaleGiven(a)) {
    // IsEqual is reached only when both locales are given, so b is not null there.
    match = !LocaleGiven(b) || a->IsEqual(b);
    effective = a;
  } else {
    effective = b;
  }
  // Null covers both a mismatch and two locales not given, so callers must tell them apart by the
  // returned value. Otherwise effective is a or b itself, not a copy.
  if (!match || !LocaleGiven(effective)) effective = nullptr;
  return match;
}

bool krSqlLocalesMatch(TkrLocaleDescriptor* a, TkrLocaleDescriptor* b) {
  TkrLocaleDescriptor* effective = nullptr;
  return krSqlLocalesMatch(a, b, effective);
}

}  // namespace kr
