// The small lists of the query unit: the column names of JOIN ... USING, the rows of a
// VALUES clause, and the wrapper of one argument of a routine call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

class TkrSqlContext;
class TkrSqlSimpleExpression;
class TkrSqlTableProxy;

// ---- USING -------------------------------------------------------------------------------

// One column name of JOIN ... USING.
class TkrSqlUsingItem : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlUsingItem, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  std::string Name() const { return name_.Get(); }
  void SetName(std::string_view v) { name_.Set(v); }
  void SetNameToken(const TToken* t) { name_.SetToken(t); }
  const TToken* NameToken() const { return name_.Token(); }
  std::string PositionText() const { return name_.PositionText(); }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  // Names compare without regard to ASCII case.
  bool DoEquals(const TkrSqlNode& other) const override;
  // " " + the name, in double quotes when it needs them.
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlName name_;
};

class TkrSqlUsingList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlUsingList, TkrSqlNodeList)
 public:
  using TkrSqlNodeList::TkrSqlNodeList;

  TkrSqlUsingItem* GetUsingItem(int i) const { return static_cast<TkrSqlUsingItem*>(GetItem(i)); }
  // Some item's name equals Name without regard to ASCII case.
  bool Contains(std::string_view name) const;

 protected:
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
};

// ---- VALUES ------------------------------------------------------------------------------

// One value of a VALUES row: DEFAULT, NULL (no expression) or an expression.
class TkrSqlValueItem : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlValueItem, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;
  ~TkrSqlValueItem() override;

  bool IsDefault() const { return isDefault_; }
  void SetIsDefault(bool v) { isDefault_ = v; }
  TkrSqlSimpleExpression* Expression() const;
  // Takes the expression (null for NULL and DEFAULT).
  void SetExpression(TkrSqlNodePtr expression);

  // DEFAULT, no expression, or an expression whose value is the same for the whole
  // statement.
  bool IsConstant(TkrSqlContext& context);
  bool IsNullOrDefault() const { return !expression_; }
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  void Unbind();

  // The expression's; without one 0, 1, and "undefined" for the type.
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  TkrFieldType GetDataType(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  // "DEFAULT ", the expression's text, or "NULL ".
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlNodePtr expression_;  // a TkrSqlSimpleExpression
  bool isDefault_ = false;
};

// One row of a VALUES clause.
class TkrSqlValueList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlValueList, TkrSqlNodeList)
 public:
  using TkrSqlNodeList::TkrSqlNodeList;

  // The item must be a TkrSqlValueItem (assertion failure otherwise). AllConstant stays set
  // while every item added is constant.
  TkrSqlNode* Add(TkrSqlNodePtr item) override;
  TkrSqlValueItem* GetValueItem(int i) const { return static_cast<TkrSqlValueItem*>(GetItem(i)); }
  bool IsAllConstant() const { return allConstant_; }

  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  void Unbind();

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;

 protected:
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
  // "(" + the items' texts joined by ", " + ")".
  std::u16string DoGetSqlText() const override;

 private:
  bool allConstant_ = true;
};

// The VALUES clause: its rows, and the table a later step fills from them.
class TkrSqlValueListList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlValueListList, TkrSqlNodeList)
 public:
  using TkrSqlNodeList::TkrSqlNodeList;
  ~TkrSqlValueListList() override;

  // The row must be a TkrSqlValueList (assertion failure otherwise).
  TkrSqlNode* Add(TkrSqlNodePtr row) override;
  TkrSqlValueList* GetRow(int i) const { return static_cast<TkrSqlValueList*>(GetItem(i)); }
  bool IsAllConstant() const { return allConstant_; }
  // Appends every row of List (another VALUES clause) and empties it without freeing the
  // rows; AllConstant is left as it is.
  void TakeRowsFrom(TkrSqlNodeList& list);

  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  // Unbinds every row; the result table is the executing step's (it frees an owned one).
  void Unprepare();
  TkrSqlTableProxy* Result() const { return result_; }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;

 protected:
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
  // "VALUES " + the rows, each but the last followed by "," and CR LF.
  std::u16string DoGetSqlText() const override;

 private:
  TkrSqlTableProxy* result_ = nullptr;  // made and freed by the executing step
  bool allConstant_ = true;
};

// ---- Routine arguments -------------------------------------------------------------------

// One argument of a procedure call or of a table-function reference.
class TkrSqlExecParm : public TkrObject {
  RTL_CLASS(TkrSqlExecParm, TkrObject)
 public:
  // Takes the expression (a TkrSqlSimpleExpression).
  explicit TkrSqlExecParm(TkrSqlNodePtr expression);
  ~TkrSqlExecParm() override;

  TkrSqlSimpleExpression* Expression() const;
  TkrSqlNode* ExpressionNode() const { return expression_.get(); }
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  std::u16string GetSqlText() const;
  void Unbind();

 private:
  TkrSqlNodePtr expression_;
};

}  // namespace kr
