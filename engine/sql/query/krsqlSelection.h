// The selection list of a query: its output items, each an expression with an optional AS
// name (a wildcard is a single column reference without a field name), and the naming of
// the result columns they define.
#pragma once

#include <string>

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

class TkrSqlContext;
class TkrSqlFieldDefList;
class TkrSqlSimpleExpression;

// Result column names are cut to this many characters.
inline constexpr size_t kSqlMaxColumnNameLength = 128;

// A column name the engine makes for a table of its own (a join's or a grouping's result) from
// Text and Suffix: Text cut so that the name stays within kSqlMaxColumnNameLength with the
// suffix, every character identifiers do not allow (and a blank at either end) made "_", and
// numbered before the suffix (Separator, then 2, 3 ...) while Defs already holds the name.
std::string krSqlMadeColumnName(const std::string& text, const std::string& suffix,
                                const std::string& separator, const TkrSqlFieldDefList& defs);

// The value a selection item's expression stands for: the bare value inside the condition
// factor the grammar wraps every item in, else the expression itself; null for an item that is
// a condition.
TkrSqlSimpleExpression* krSqlSelectionValue(const TkrSqlSimpleExpression* expression);

class TkrSqlSelection : public TkrSqlColumnDefiner {
  KR_SQL_NODE_CLASS(TkrSqlSelection, TkrSqlColumnDefiner)
 public:
  explicit TkrSqlSelection(TkrSqlNode* parent);
  ~TkrSqlSelection() override;

  // The AS name, or null.
  TkrSqlColumn* Column() const { return column_.get(); }
  void SetColumn(rtl::Owned<TkrSqlColumn> column);
  TkrSqlSimpleExpression* Expression() const { return expression_.get(); }
  void SetExpression(rtl::Owned<TkrSqlSimpleExpression> expression);
  // The item is "*" or "T.*": one column reference without a field name.
  bool IsWildcard() const;
  // The field name of an item that is a bare column reference, else empty.
  std::string BareColumnName() const;
  // The field name of an item whose values are the column's own (a bare column reference
  // not negated), else empty.
  std::string CopiedColumnName() const;
  // The table name of a wildcard item ("T" of "T.*"; empty for "*").
  std::string WildcardTable() const;

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  // Appends the item's result column: its AS name, else its expression's default name made
  // an identifier; a name already in the list (ignoring case) gets "_2", "_3", ...
  void DefineColumn(TkrColumnList& columns) override;

  // Each asks the expression.
  bool ContainsAggregate(bool strict);
  bool ReferencesColumns();
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool UsesVariables(TkrSqlContext& context);
  bool Simplify();

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlColumn> column_;
  rtl::Owned<TkrSqlSimpleExpression> expression_;
};

// The items in order. One item object may stand in the list more than once; the list frees
// each distinct object once.
class TkrSqlSelectionList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlSelectionList, TkrSqlNodeList)
 public:
  explicit TkrSqlSelectionList(TkrSqlNode* parent);
  ~TkrSqlSelectionList() override;

  TkrSqlSelection* GetSelection(int i) const { return static_cast<TkrSqlSelection*>(GetItem(i)); }
  // Appends an item already in the list once more.
  void AddAgain(TkrSqlSelection* item);
  // Removes slot I without freeing its item; the caller takes the item when no other slot
  // holds it (else the answer is empty).
  rtl::Owned<TkrSqlSelection> Delete(int i);
  // Frees every distinct item once and empties the list.
  void FreeItems();

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;

  // Simplifies the items in order up to the first that changed.
  bool Simplify();
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool UsesVariables(TkrSqlContext& context);
  // False for an empty name; else whether every item's text begins with "NAME.".
  bool AllQualifiedBy(const std::string& name) const;
  // Gives every unqualified column reference of the items not yet qualified by Name the table
  // name Name (nothing for an empty name or "."); routine calls keep their names.
  void QualifyColumns(const std::string& name);

 protected:
  // A clone keeps the class.
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
};

}  // namespace kr
