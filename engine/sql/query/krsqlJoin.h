// A joined table: a left and a right table reference joined as CROSS, INNER, LEFT OUTER,
// RIGHT OUTER or FULL OUTER, optionally NATURAL, with an ON condition or a USING list. The
// parser builds a left-deep chain: in a JOIN b JOIN c the second join's left table reference
// wraps a table expression holding the first join.
//
// Binding opens the two operand tables (a nested join or derived table is evaluated into its
// result first), derives the equalities of NATURAL and USING and lays out the result columns:
// every left column, then every right one; a USING or NATURAL column appears once, merged
// (the left value, else the right one) where the join may leave either side Null; a right
// column whose name the left side has already is renamed "T.x" (T the right table's name)
// after CROSS and ON, "x_2" after USING. The rows are made by the row builder into a
// temporary result table that the enclosing query reads like a table; outer joins add the
// unmatched rows of their preserved side with Nulls for the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

class TkrAbstractCursor;
class TkrSqlCondExp;
class TkrSqlContext;
class TkrSqlFieldProxy;
class TkrSqlRowBuilder;
class TkrSqlSimpleExpression;
class TkrSqlTableProxy;
class TkrSqlTableRef;
class TkrSqlUsingList;

enum TkrSqlJoinKind : uint8_t {
  jkCross = 0,
  jkInner = 1,
  jkLeftOuter = 2,
  jkRightOuter = 3,
  jkFullOuter = 4,
};

class TkrSqlJoinTableExp : public TkrSqlLockNode {
  KR_SQL_NODE_CLASS(TkrSqlJoinTableExp, TkrSqlLockNode)
 public:
  explicit TkrSqlJoinTableExp(TkrSqlNode* parent);
  ~TkrSqlJoinTableExp() override;

  // The operands; the setters take a TkrSqlTableRef (another class raises "Invalid class
  // typecast").
  TkrSqlTableRef* LeftTable() const { return left_.get(); }
  void SetLeftTable(TkrSqlNodePtr table);
  TkrSqlTableRef* RightTable() const { return right_.get(); }
  void SetRightTable(TkrSqlNodePtr table);
  TkrSqlCondExp* OnCondition() const { return onCondition_.get(); }
  void SetOnCondition(rtl::Owned<TkrSqlCondExp> condition);
  // The USING column names (a TkrSqlUsingList), owned.
  TkrSqlNode* UsingList() const { return usingList_.get(); }
  void SetUsingList(TkrSqlNodePtr list);
  TkrSqlJoinKind Kind() const { return kind_; }
  void SetKind(TkrSqlJoinKind kind) { kind_ = kind; }
  bool Natural() const { return natural_; }
  void SetNatural(bool v) { natural_ = v; }
  // Frees the operands, the condition and the USING list.
  void Clear();

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

  // The operands' answers, or the ON condition's.
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool UsesVariables(TkrSqlContext& context);
  bool Simplify();
  // Gives the operand tables back to their references, forgets the columns, the builder and
  // the result; the next use binds again.
  void Unprepare();

  // ---- Binding ----
  // Opens the operands, derives the NATURAL or USING condition and lays out the columns;
  // every refusal raises and leaves the join unbound.
  void Bind(TkrSqlContext& context);
  bool Prepared() const { return prepared_; }
  TkrSqlTableProxy* LeftProxy() const { return leftTable_; }
  TkrSqlTableProxy* RightProxy() const { return rightTable_; }
  // The equalities NATURAL or USING stand for (null for none).
  TkrSqlCondExp* DerivedCondition() const { return derivedCondition_.get(); }
  // The result columns as bound.
  int ColumnCount() const { return static_cast<int>(columns_.size()); }
  const std::string& ColumnName(int i) const { return columns_[static_cast<size_t>(i)].Name; }
  // A column reference inside the join (the ON condition): see the unit's rules.
  TkrSqlFieldProxy* ResolveColumn(TkrSqlContext& context, uint8_t insideAggregate,
                                  const std::string& tableName, const std::string& fieldName,
                                  const std::string& positionText, TkrSqlNode* requestingNode,
                                  uint8_t flag, uint8_t& outerReference,
                                  bool raiseIfUnknown) override;

  // ---- Questions of the enclosing query ----
  // Qualified: the result field of the operand column Table.Field (null for a USING column
  // or an unknown one); unqualified: the operand table's field (unknown raises).
  TkrSqlFieldProxy* FindColumn(TkrSqlContext& context, const std::string& tableName,
                               const std::string& fieldName);
  // The table an operand (or a table inside a nested operand) opened under Name.
  TkrSqlTableProxy* FindTableProxy(TkrSqlContext& context, TkrSqlNode* statement,
                                   const std::string& name);
  // The result field that Field (a field of an operand, or of a table inside a nested
  // operand) became; null when none did.
  TkrSqlFieldProxy* FindFieldForRef(TkrSqlContext& context, TkrSqlFieldProxy* field);
  // Not NATURAL, no USING column of that name, and both operands have a column Name.
  bool IsAmbiguousJoinColumn(std::string_view name);
  // Node lies inside the left or the right operand (not in the ON condition).
  bool InsideOperand(const TkrSqlNode* node) const;
  // A USING column of this join, or a column common to both operands of a NATURAL join.
  bool IsMergedName(std::string_view name);

  // ---- The result ----
  // Makes the result table when there is none; with Execute its rows are computed (again
  // when the operands may have changed since).
  void EnsureResult(bool execute, TkrSqlContext& context);
  TkrSqlTableProxy* OpenResult(TkrSqlContext& context, bool execute = true);
  // Computes the rows afresh and hands out the result's cursor (freeing what Cursor held).
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead);
  // The statement runs again: the next use computes the rows afresh.
  void MarkStale() { stale_ = true; }
  TkrSqlTableProxy* Result() const { return result_; }

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // One result column: an operand's field, or the merged value of two.
  struct TColumn {
    std::string Name;
    TkrSqlFieldProxy* Field = nullptr;
    rtl::Owned<TkrSqlSimpleExpression> Merged;
    TkrSqlFieldProxy* LeftSource = nullptr;
    TkrSqlFieldProxy* RightSource = nullptr;
  };
  TkrSqlUsingList* Usings() const;
  int ColumnIndex(std::string_view name) const;
  TkrSqlTableProxy* OpenOperand(TkrSqlContext& context, TkrSqlTableRef& ref);
  // Marks the pair as join columns, adds their equality to Term and answers their column:
  // the right field for RIGHT OUTER, the merged value for FULL OUTER (with Merge for every
  // kind), else the field of the pair's common type.
  TColumn JoinPair(TkrSqlNode& term, TkrSqlFieldProxy* left, TkrSqlFieldProxy* right, bool merge);
  // Appends every visible field of Table whose name no column has yet.
  void AppendUnlisted(TkrSqlTableProxy* table);
  void LayOutNatural(TkrSqlContext& context);
  void LayOutUsing(TkrSqlContext& context);
  void LayOutPlain(TkrSqlContext& context);
  void CheckUsingReferences(const std::string& name);
  // A column expression bound to Field at once, under Parent.
  rtl::Owned<TkrSqlSimpleExpression> ColumnExpression(TkrSqlNode* parent, TkrSqlTableRef& side,
                                                      TkrSqlFieldProxy* field);
  rtl::Owned<TkrSqlSimpleExpression> MergedExpression(TkrSqlFieldProxy* left,
                                                      TkrSqlFieldProxy* right);
  // Left = Right as a factor of Term.
  void AddEquality(TkrSqlNode& term, TkrSqlFieldProxy* left, TkrSqlFieldProxy* right);
  // Binds unless bound or binding (the ON condition resolves its names while the join binds).
  void EnsureBound(TkrSqlContext& context);
  void MakeResult(bool execute, TkrSqlContext& context, TkrSqlTableProxy* reuse);
  TkrSqlTableProxy* CreateResultTable(TkrSqlContext& context);
  void BuildRows(TkrSqlContext& context, int32_t& rowsRead);
  // The operand a nested expression holds is computed again (a derived table, a nested join).
  void RefreshOperand(TkrSqlContext& context, TkrSqlTableRef& ref, TkrSqlTableProxy* table);
  void FreeResult();
  void ReleaseOperands();
  static void OperandGone(void* object, TkrSqlTableProxy* proxy);

  rtl::Owned<TkrSqlTableRef> left_;
  rtl::Owned<TkrSqlTableRef> right_;
  rtl::Owned<TkrSqlCondExp> onCondition_;
  TkrSqlNodePtr usingList_;
  TkrSqlJoinKind kind_ = jkInner;
  bool natural_ = false;

  bool prepared_ = false;
  bool binding_ = false;
  bool correlated_ = false;
  bool resultFilled_ = false;
  bool stale_ = false;
  TkrSqlTableProxy* leftTable_ = nullptr;
  TkrSqlTableProxy* rightTable_ = nullptr;
  std::vector<TColumn> columns_;
  rtl::Owned<TkrSqlCondExp> derivedCondition_;
  TkrSqlRowBuilder* builder_ = nullptr;  // owned
  TkrSqlTableProxy* result_ = nullptr;   // owned while its Owner is this join
};

}  // namespace kr
