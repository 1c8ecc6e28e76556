// The ORDER BY list of a query: its items and columns, and the scope that maps the names of
// result columns to their positions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/sql/framework/krsqlNode.h"

namespace kr {

class TkrSqlCompareFlags;

// The column an ORDER BY item names.
class TkrSqlOrderColumn : public TkrSqlBaseColumn {
  KR_SQL_NODE_CLASS(TkrSqlOrderColumn, TkrSqlBaseColumn)
 public:
  using TkrSqlBaseColumn::TkrSqlBaseColumn;

  // The field name, in double quotes when it holds a blank or is a reserved word.
  std::string QuotedFieldName() const;
  // qualifier "." QuotedFieldName with a qualifier, else QuotedFieldName.
  std::string QualifiedName() const;

  void Assign(const TkrSqlNode& source) override;

 protected:
  // Qualifier and field name, without regard to case by the locale's rules.
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;
};

// One ORDER BY item: a column or a column position, and its ordering options.
class TkrSqlOrderItem : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlOrderItem, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;
  ~TkrSqlOrderItem() override;

  // Null when the item gives a column position.
  TkrSqlOrderColumn* Column() const;
  // Takes the column (a TkrSqlOrderColumn, or null).
  void SetColumn(TkrSqlNodePtr column);
  int32_t ColumnNumber() const { return columnNumber_; }
  void SetColumnNumber(int32_t v) { columnNumber_ = v; }
  bool Descending() const { return descending_; }
  void SetDescending(bool v) { descending_ = v; }
  bool IgnoreCase() const { return ignoreCase_; }
  void SetIgnoreCase(bool v) { ignoreCase_ = v; }
  TkrSqlCompareFlags* CompareFlags() const;
  // Takes the flags (a TkrSqlCompareFlags, or null).
  void SetCompareFlags(TkrSqlNodePtr flags);
  int32_t LocaleId() const { return localeId_; }
  void SetLocaleId(int32_t v) { localeId_ = v; }
  TkrNullBehaviour NullOrder() const { return nullOrder_; }
  void SetNullOrder(TkrNullBehaviour v) { nullOrder_ = v; }
  std::string GetCollationName() const { return collationName_.Get(); }
  void SetCollationName(std::string_view v) { collationName_.Set(v); }
  void SetCollationNameToken(const TToken* t) { collationName_.SetToken(t); }

  // LocaleId when set; else the id of the collation name, kept in LocaleId ("Unknown
  // collation:%s" for a name no locale bears); else 0.
  int32_t GetLocale();
  // Adds to Names the field name of the item when its qualifier equals TableName (ASCII
  // case); false when the item has no column or the column no qualifier.
  bool CollectColumnsOf(std::string_view tableName, std::vector<std::string>& names) const;

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  // Everything but the collation name.
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlNodePtr column_;
  TkrSqlNodePtr compareFlags_;
  TkrSqlName collationName_;
  int32_t columnNumber_ = 0;
  int32_t localeId_ = 0;
  TkrNullBehaviour nullOrder_ = nbTop;
  bool descending_ = false;
  bool ignoreCase_ = false;
};

class TkrSqlOrderList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlOrderList, TkrSqlNodeList)
 public:
  using TkrSqlNodeList::TkrSqlNodeList;

  TkrSqlOrderItem* GetOrderItem(int i) const { return static_cast<TkrSqlOrderItem*>(GetItem(i)); }
  // Asks the items in order; false at the first item without a qualified column.
  bool CollectColumnsOf(std::string_view tableName, std::vector<std::string>& names) const;

 protected:
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
};

// The names of the result columns of a query with the position each was added at.
class TkrSqlOrderByScope : public TkrObject {
  RTL_CLASS(TkrSqlOrderByScope, TkrObject)
 public:
  TkrSqlOrderByScope() = default;
  // A name already present keeps its first position; every Add counts a position.
  void Add(std::string_view name);
  void Clear();
  // Clear, then Add of each of the Count names Name(i) gives; nothing to do when the scope
  // already holds exactly these names, in this order, from the last such call.
  // nameIs(i, text): whether name(i) is text.
  template <class TName, class TNameIs>
  void AssignNames(int count, TName&& name, TNameIs&& nameIs) {
    bool same = assigned_ && static_cast<int>(order_.size()) == count;
    for (int i = 0; same && i < count; ++i) same = nameIs(i, order_[static_cast<size_t>(i)]);
    if (same) return;
    Clear();
    for (int i = 0; i < count; ++i) Add(name(i));
    order_.clear();
    for (int i = 0; i < count; ++i) order_.emplace_back(name(i));
    assigned_ = true;
  }
  // The position of Name (by the locale's comparison without regard to case), or -1; with
  // RaiseIfMissing an absent name raises "Unknown column in ORDER BY clause:%s".
  int IndexOfColumn(std::string_view name, bool raiseIfMissing) const;

 private:
  struct TEntry {
    std::string name;
    int position;
  };
  std::vector<TEntry> names_;  // sorted by the locale's comparison without regard to case
  int added_ = 0;
  // The names of the last AssignNames in their order; valid while Assigned is set (any other
  // change clears it).
  std::vector<std::string> order_;
  bool assigned_ = false;
};

}  // namespace kr
