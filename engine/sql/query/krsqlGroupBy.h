// The GROUP BY list of a query, and two small routines the query shares: the split of a
// qualified name and the match of two locales.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

class TkrLocaleDescriptor;
class TkrSqlCompareFlags;
class TkrSqlContext;

// One GROUP BY column: an optionally qualified name with an optional collation.
class TkrSqlGroupColumn : public TkrSqlBaseColumn {
  KR_SQL_NODE_CLASS(TkrSqlGroupColumn, TkrSqlBaseColumn)
 public:
  using TkrSqlBaseColumn::TkrSqlBaseColumn;
  ~TkrSqlGroupColumn() override;

  TkrSqlCompareFlags* CompareFlags() const;
  // Takes the flags (a TkrSqlCompareFlags, or null).
  void SetCompareFlags(TkrSqlNodePtr flags);
  int32_t LocaleId() const { return localeId_; }
  void SetLocaleId(int32_t v) { localeId_ = v; }
  std::string GetLocaleName() const { return localeName_.Get(); }
  void SetLocaleName(std::string_view v) { localeName_.Set(v); }
  void SetLocaleNameToken(const TToken* t) { localeName_.SetToken(t); }

  // "table.field" with a qualifier, else the field name.
  void GetQualifiedName(TkrSqlContext& context, std::string& name) const;

  // The collation's locale number: the LOCALE given, else the one COLLATE names ("Unknown
  // collation:name" when none has it), else 0.
  int32_t GetLocale() const;

  // Copies the qualifier, the field name and the collation.
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  // Qualifier and field name, without regard to case by the locale's rules.
  bool DoEquals(const TkrSqlNode& other) const override;
  // " " [qualifier "."] field, each in double quotes when it needs them, then the
  // collation as it was written.
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlNodePtr compareFlags_;
  TkrSqlName localeName_;
  int32_t localeId_ = 0;
};

class TkrSqlGroupColumnList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlGroupColumnList, TkrSqlNodeList)
 public:
  using TkrSqlNodeList::TkrSqlNodeList;

  TkrSqlGroupColumn* GetColumn(int i) const { return static_cast<TkrSqlGroupColumn*>(GetItem(i)); }
  // True for "*"; otherwise whether some column's field name equals Name without regard to
  // case by the locale's rules (the qualifier is not looked at).
  bool ContainsField(TkrSqlContext& context, std::string_view name) const;

 protected:
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
};

// The text of a collation: " LOCALE n" for a locale number, else " COLLATE 'name'", then the
// compare flags; empty without either.
std::u16string krSqlCollationText(std::string_view name, int32_t localeId,
                                  const TkrSqlNode* compareFlags);
// The locale of a collation written as LOCALE n (LocaleId) or COLLATE 'name' (Name); 0 for
// none. A name no locale has raises "Unknown collation:name".
int32_t krSqlCollationLocale(int32_t localeId, const std::string& name);
// Splits Name at the first Separator; both parts upper-cased by the locale's rules.
void krSqlSplitNameUpper(char separator, std::string_view name, std::string& before,
                         std::string& after);
// A locale is given when not null and its identifier is not 0. With A given: true when B is
// not given or equals A, Effective = A. Without A: true, Effective = B. Effective is null
// when the answer is false or the effective locale is not given.
bool krSqlLocalesMatch(TkrLocaleDescriptor* a, TkrLocaleDescriptor* b,
                       TkrLocaleDescriptor*& effective);
bool krSqlLocalesMatch(TkrLocaleDescriptor* a, TkrLocaleDescriptor* b);

}  // namespace kr
