// Table references: one item of a FROM list (and each side of a joined table), naming a
// table, a view, a table function call or a nested table expression, with an optional
// correlation name and derived column names; and the FROM list.
//
// This unit holds the structure of the references (names, children, copy, comparison,
// stream form, SQL text, walks) and their binding: opening a table through the statement's
// database proxy, holding the proxy (its notifications and ownership), the column and table
// look-ups over it, and the registration with the enclosing query. Views, nested table
// expressions and table functions are opened by the query engine's later steps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/query/krsqlValueLists.h"

namespace kr {

class TkrSqlContext;
class TkrSqlDatabaseProxy;
class TkrSqlFieldProxy;
class TkrSqlJoinTableExp;
class TkrSqlSELECT;
class TkrSqlSimpleExpression;
class TkrSqlTableExp;
class TkrSqlTableProxy;

class TkrSqlTableRef : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlTableRef, TkrSqlNode)
 public:
  explicit TkrSqlTableRef(TkrSqlNode* parent);
  ~TkrSqlTableRef() override;

  // ---- Names (a token of the parsed text or a stored string) ----
  std::string GetTableName() const { return tableName_.Get(); }
  void SetTableName(std::string_view v) { tableName_.Set(v); }
  void SetTableNameToken(const TToken* t) { tableName_.SetToken(t); }
  std::string GetAlias() const { return alias_.Get(); }
  void SetAlias(std::string_view v) { alias_.Set(v); }
  void SetAliasToken(const TToken* t) { alias_.SetToken(t); }
  std::string GetDatabaseName() const { return databaseName_.Get(); }
  void SetDatabaseName(std::string_view v) { databaseName_.Set(v); }
  void SetDatabaseNameToken(const TToken* t) { databaseName_.SetToken(t); }
  std::string GetFunctionName() const { return functionName_.Get(); }
  void SetFunctionName(std::string_view v) { functionName_.Set(v); }
  void SetFunctionNameToken(const TToken* t) { functionName_.SetToken(t); }
  // " at line %d, pos %d" of the name's token; empty without one.
  std::string AliasPositionText() const { return alias_.PositionText(); }
  std::string TableNamePositionText() const { return tableName_.PositionText(); }
  std::string DatabaseNamePositionText() const { return databaseName_.PositionText(); }
  std::string FunctionNamePositionText() const { return functionName_.PositionText(); }
  // The alias when set, else the table name when set, else "UNNAMED".
  std::string GetDisplayName() const;

  // ---- The nested table expression (a TkrSqlTableExp, owned) ----
  TkrSqlTableExp* TableExpression() const;
  // Takes the expression; it must be a TkrSqlTableExp under this reference.
  void SetTableExpression(TkrSqlNodePtr expression);

  // ---- Derived column names (a TkrSqlNodeList of TkrSqlInsertItem, owned) ----
  TkrSqlNodeList* ColumnNames() const;
  // Takes the list (null removes it).
  void SetColumnNames(TkrSqlNodePtr list);
  // The list, made empty under this reference when there is none.
  TkrSqlNodeList& EnsureColumnNames();

  // ---- Arguments of a table function, in call order ----
  // Takes the expression (a TkrSqlSimpleExpression).
  void AddArgument(TkrSqlNodePtr expression);
  TkrSqlSimpleExpression* GetArgument(int i) const;
  int ArgumentCount() const { return static_cast<int>(arguments_.size()); }

  // ---- What the binding holds ----
  // The open table of a base table or view; registered for its notifications.
  TkrSqlTableProxy* Proxy() const { return proxy_; }
  bool IsView() const { return isView_; }
  // Evaluates the view again into the same proxy (its cursor is replaced); nothing for a table.
  void ReopenView(TkrSqlContext& context);
  // The resolved function statement (owned) and its result table.
  TkrSqlNode* Function() const { return function_.get(); }
  // Takes the function the name resolved to.
  void SetFunction(TkrSqlNodePtr function) { function_ = std::move(function); }
  TkrSqlTableProxy* FunctionResult() const { return functionResult_; }
  // Replaces the proxy: stops listening to the old one and frees it when its owner is this
  // reference, then listens to the new one (the reference forgets a proxy freed elsewhere).
  void SetProxy(TkrSqlTableProxy* proxy);
  // The proxy goes away: the reference forgets it.
  void ProxyGone(TkrSqlTableProxy* proxy);

  // ---- Binding ----
  // The database proxy of the owning statement; null without one.
  TkrSqlDatabaseProxy* GetDatabaseProxy() const;
  // Opens the source once and answers it: a table of the database (null when there is no
  // such table; the caller reports it), owned by Statement, in Mode (0 read-only shared, 1
  // read-write shared, 2 exclusive). A database name whose folder does not exist raises
  // code 10018 naming the database and its position. With derived column names the answer
  // is a copy of the table whose columns bear them; it replaces the opened table.
  TkrSqlTableProxy* OpenTable(TkrSqlContext& context, TkrSqlNode* statement, int32_t mode);
  TkrSqlTableProxy* GetTableProxy(TkrSqlContext& context) { return OpenTable(context, this, 0); }
  // The field FieldName of this reference's table when Qualifier names the reference (its
  // alias, or its table name when it has no alias; ASCII case); a reference with neither
  // name asks its nested expression. Null otherwise or when the table has no such field.
  TkrSqlFieldProxy* FindColumn(TkrSqlContext& context, const std::string& qualifier,
                               const std::string& fieldName);
  // The opened table when Name is the alias or the table name (ASCII case); a reference
  // without alias asks its nested expression; else null.
  TkrSqlTableProxy* FindTableProxy(TkrSqlContext& context, TkrSqlNode* statement,
                                   const std::string& name);
  // The proxy is held and has a field of that name.
  bool HasColumn(std::string_view name) const;
  // The field of this reference's result that Field (a field of a table inside the nested
  // expression) became; null when none did or there is no nested expression.
  TkrSqlFieldProxy* MapField(TkrSqlContext& context, TkrSqlFieldProxy* field);
  // The nested expression is a joined table without NATURAL whose operands both have a
  // column Name that no USING list merges.
  bool IsAmbiguousJoinColumn(std::string_view name);
  // Registers the reference with Query: an internal reference for the table still to be
  // opened, and the alias in the query's alias list ("Ambiguous table reference:" with the
  // alias and its position when the query has it already).
  void BindToQuery(TkrSqlContext& context, TkrSqlSELECT& query);

  // ---- Questions over the structure ----
  // With a table name, whether it equals Name (ASCII case); else the nested expression's
  // answer (false without one).
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  // The table name begins with exactly one "#" and is no meta-table, or the nested
  // expression reads such a table.
  bool RefersToTemporaryTable();
  bool UsesProxy(const TkrSqlTableProxy* proxy);
  bool UsesVariables(TkrSqlContext&) { return false; }
  // The joined table when the nested expression is a bare joined table of kind FULL OUTER
  // (respectively LEFT OUTER or RIGHT OUTER), else null.
  TkrSqlJoinTableExp* FullOuterJoinOf() const;
  TkrSqlJoinTableExp* OneSidedOuterJoinOf() const;
  // One rewrite step of the nested expression; false without one.
  bool Simplify();
  // Gives up the proxy, then unprepares the nested expression.
  void Unprepare();
  // Frees the function, the arguments, the nested expression and the column list, gives up
  // the proxy and empties the names.
  void Clear();

  // ---- Node operations ----
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  // Table name, database name and alias (locale's comparison without regard to case), the
  // nested expressions and the column lists; arguments and function name are not compared.
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  // The reference, the nested expression when IncludeSubqueries is set, the column list.
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // The text of the nested table expression.
  std::u16string NestedText() const;
  static void NotifyProxyGone(void* object, TkrSqlTableProxy* proxy);
  void OpenFunctionResult(TkrSqlContext& context);
  // Opens the named table, or else the view of that name, into Proxy.
  void OpenBaseTable(TkrSqlContext& context, TkrSqlNode* statement, int32_t mode);
  // The derived column names in order.
  std::vector<std::string> DerivedNames() const;

  TkrSqlName functionName_;
  std::vector<rtl::Owned<TkrSqlExecParm>> arguments_;
  TkrSqlNodePtr function_;
  TkrSqlTableProxy* functionResult_ = nullptr;
  TkrSqlName alias_;
  TkrSqlName tableName_;
  TkrSqlNodePtr tableExpression_;
  TkrSqlNodePtr columnNames_;
  TkrSqlName databaseName_;
  TkrSqlTableProxy* proxy_ = nullptr;
  bool isView_ = false;
  // The run that opened the view and has not read it again yet.
  TkrSqlContext* viewOpenedIn_ = nullptr;
};

// TABLE(f(...)) of a reference: the stored function's result table, owned by the function
// (installed by the stored-function unit; without one a table function is refused).
using TkrSqlOpenTableFunctionFn = TkrSqlTableProxy* (*)(TkrSqlTableRef& ref,
                                                        TkrSqlContext& context);
extern TkrSqlOpenTableFunctionFn gkrSqlOpenTableFunction;

// The FROM list. Its questions ask the items in list order and stop at the first answer.
class TkrSqlTableRefList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlTableRefList, TkrSqlNodeList)
 public:
  using TkrSqlNodeList::TkrSqlNodeList;

  TkrSqlTableRef* GetTableRef(int i) const { return static_cast<TkrSqlTableRef*>(GetItem(i)); }
  // Some alias equals Name (ASCII case).
  bool HasAlias(std::string_view name) const;
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool RefersToTemporaryTable();
  bool UsesProxy(const TkrSqlTableProxy* proxy);
  void Unprepare();
  // The first answer of the items.
  TkrSqlFieldProxy* FindColumn(TkrSqlContext& context, const std::string& qualifier,
                               const std::string& fieldName);
  TkrSqlTableProxy* FindTableProxy(TkrSqlContext& context, TkrSqlNode* statement,
                                   const std::string& name);
  // For a selection item Name.*: the first item whose alias or table name is Name (alias
  // first, ASCII case) is opened and all its fields are appended to Fields in field order;
  // answers its table. Without such an item the joined tables of the items are searched
  // side by side; null when nothing matches.
  TkrSqlTableProxy* CollectFieldsOf(TkrSqlContext& context, const std::string& name,
                                    std::vector<TkrSqlFieldProxy*>& fields);
  // One rewrite step; true when something changed (the caller repeats it until nothing
  // does). The list must belong to a TkrSqlSELECT. An item over a CROSS JOIN, or over an
  // INNER JOIN without NATURAL and USING whose ON condition has at most one OR-term, becomes
  // its two sides in its place (the columns of "*" keep their order), the factors of the ON
  // condition joining every OR-term of the query's WHERE condition. Otherwise the first
  // nested expression that changes in one step of its own.
  bool Simplify();

 protected:
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
};

// The enclosing query's record of one source it must open or already holds.
class TkrInternalTableRef : public TkrObject {
  RTL_CLASS(TkrInternalTableRef, TkrObject)
 public:
  // Run before the source is read again (reopens a view, re-evaluates a nested expression).
  using TRefreshFn = void (*)(void* object, TkrSqlContext& context);

  TkrInternalTableRef() = default;
  // Stops listening to the proxy, and frees it when the record owns it.
  ~TkrInternalTableRef() override;
  TkrInternalTableRef(const TkrInternalTableRef&) = delete;
  TkrInternalTableRef& operator=(const TkrInternalTableRef&) = delete;

  // The source's table, tracked through its notifications: a proxy freed elsewhere is
  // forgotten. Replacing it frees an owned one.
  TkrSqlTableProxy* Proxy() const { return proxy_; }
  void SetProxy(TkrSqlTableProxy* proxy, bool owned);
  TRefreshFn Refresh = nullptr;
  void* RefreshObject = nullptr;
  // The table name, or "$$UNNAMED" or "$$UNNAMED_" and a number for a computed source.
  std::string Name;
  TkrSqlTableRef* TableRef = nullptr;         // null for a computed source
  TkrSqlTableExp* TableExpression = nullptr;  // the nested expression of a computed source
  // False for a table or view still to be opened; true when the result is present.
  bool HoldsResult = false;

 private:
  static void ProxyGone(void* object, TkrSqlTableProxy* proxy);

  TkrSqlTableProxy* proxy_ = nullptr;
  bool ownsProxy_ = false;
};

// The internal references of a query, in the order they were bound.
class TkrInternalTableRefList : public TkrObject {
  RTL_CLASS(TkrInternalTableRefList, TkrObject)
 public:
  TkrInternalTableRefList() = default;
  ~TkrInternalTableRefList() override;
  TkrInternalTableRefList(const TkrInternalTableRefList&) = delete;
  TkrInternalTableRefList& operator=(const TkrInternalTableRefList&) = delete;

  // Takes the item; the list is made on the first one.
  TkrInternalTableRef* Add(rtl::Owned<TkrInternalTableRef> item);
  // Frees every item and the list.
  void Clear();
  int Count() const { return items_ ? static_cast<int>(items_->size()) : 0; }
  // "Index out of range" without a list or out of its range.
  TkrInternalTableRef* GetItem(int i) const;
  // The first item whose name equals Name without regard to ASCII case, or -1.
  int IndexOf(std::string_view name) const;
  // The first free name of the series "$$UNNAMED", "$$UNNAMED_2", "$$UNNAMED_3", ...
  std::string NextUnnamed() const;

 private:
  std::unique_ptr<std::vector<rtl::Owned<TkrInternalTableRef>>> items_;
};

}  // namespace kr
