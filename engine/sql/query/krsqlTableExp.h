// The root of every query statement: a table expression. It has exactly one of three parts
// (a joined table, a non-join expression leading to a SELECT block, or a
// parenthesised table expression) followed by the operands of UNION and EXCEPT.
//
// It is also the query side of the filter road: the SQL filters and check constraints of a
// table wrap their condition into "SELECT * FROM x WHERE " + condition + ";" and evaluate
// only that WHERE against the current record, through CanServeAsFilter, PrepareFilter,
// EvaluateFilter and GetFilterValue, without ever opening "x". The column references of the
// condition ask their enclosing nodes up to the statement's parent, which must therefore live
// as long as the statement (a script's statements hang under a node the script keeps).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/expressions/krsqlSubQuery.h"
#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/query/krsqlSetOps.h"

namespace kr {

class TkrSqlContext;
class TkrSqlFieldProxy;
class TkrSqlJoinTableExp;
class TkrSqlNonJoinTableExp;
class TkrSqlNonJoinTableTerm;
class TkrSqlSELECT;
class TkrSqlTableProxy;

// As a sub-query (the operand of UNIQUE) a table expression answers through its SELECT block;
// set operations and joined tables are not answered there yet.
class TkrSqlTableExp : public TkrSqlRootNode, public TkrSqlSubQuery {
  KR_SQL_NODE_CLASS(TkrSqlTableExp, TkrSqlRootNode)
 public:
  explicit TkrSqlTableExp(TkrSqlNode* parent);
  ~TkrSqlTableExp() override;

  // ---- Parts (at most one of the three is set) ----
  TkrSqlJoinTableExp* JoinedTable() const { return joinedTable_.get(); }
  void SetJoinedTable(rtl::Owned<TkrSqlJoinTableExp> join);
  TkrSqlNonJoinTableExp* NonJoinTableExp() const { return nonJoinTableExp_.get(); }
  void SetNonJoinTableExp(rtl::Owned<TkrSqlNonJoinTableExp> exp);
  TkrSqlTableExp* NestedTableExp() const { return nestedTableExp_.get(); }
  void SetNestedTableExp(rtl::Owned<TkrSqlTableExp> exp);

  // ---- Operands of UNION and EXCEPT, in source order ----
  // Sets the operand's Kind (kSqlSetUnion or kSqlSetExcept) and All, and appends it.
  void AddSetOperand(rtl::Owned<TkrSqlNonJoinTableTerm> operand, uint8_t kind, bool all);
  // Appends without touching the operand's flags.
  void AddOperand(rtl::Owned<TkrSqlNonJoinTableTerm> operand);
  TkrSqlNonJoinTableTerm* GetOperand(int i) const;
  int OperandCount() const { return operands_ ? static_cast<int>(operands_->size()) : 0; }
  // Frees the three parts and the operands.
  void Clear();

  // The SELECT block of a simple SELECT statement (the non-join part's single term
  // and primary lead to it, without operands), else null.
  TkrSqlSELECT* SimpleSelect() const;

  // The result table of a set operation, kept from the first OpenResult to Unprepare.
  TkrSqlTableProxy* ResultTable() const { return resultTable_; }
  // UNION or EXCEPT operands, or INTERSECT in the single term.
  bool HasSetOperations() const;
  // A new table (owned by this node) holding the result of the UNION and EXCEPT operands
  // applied to the first operand's result (krsqlSetOperations.cpp).
  TkrSqlTableProxy* EvaluateSetOperations(TkrSqlContext& context);

  // ---- Node operations ----
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

  // ---- Root-node operations ----
  // Queries bind lazily: nothing happens here.
  void Prepare(int phase, TkrSqlContext& context) override;
  // False with operands, a nested expression or a joined table; else the query's answer.
  bool CanServeAsFilter() override;
  void PrepareFilter(TkrSqlContext& context) override;
  // "Set operations are not supported in this context" with operands, "Only simple SELECTs
  // are supported in SQL filters" for a nested expression or a joined table; else the
  // query's truth ("Only SELECT is allowed in SQL filter expressions" when the primary is
  // not a query).
  uint8_t EvaluateFilter(TkrSqlContext& context) override;
  void GetFilterValue(TkrSqlContext& context, rtl::Variant& value) override;
  // A set operation hands out its result table's cursor, never live; everything else runs
  // the SELECT block's (or the nested expression's) execution.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool Simplify() override;
  void Unprepare() override;

  // A single SELECT block with an INTO target and no INTERSECT operand.
  bool IsSelectInto();

  // The result as a table source: a set operation's kept result table, the nested
  // expression's, the joined table's (its rows computed when Live is set), else the non-join
  // part's.
  TkrSqlTableProxy* OpenResult(TkrSqlContext& context, bool live);

  // ---- Look-ups through a nested expression or a joined table (krsqlJoin's) ----
  // The first answer of the nested part or the joined table; null for the other parts.
  TkrSqlFieldProxy* FindColumn(TkrSqlContext& context, const std::string& tableName,
                               const std::string& fieldName);
  TkrSqlTableProxy* FindTableProxy(TkrSqlContext& context, TkrSqlNode* statement,
                                   const std::string& name);
  TkrSqlFieldProxy* FindFieldForRef(TkrSqlContext& context, TkrSqlFieldProxy* field);
  bool IsAmbiguousJoinColumn(std::string_view name);
  // The joined table this expression stands for (through nested parentheses, without set
  // operands), else null.
  TkrSqlJoinTableExp* BareJoin() const;

  // ---- Sub-query operations: those of the SELECT block ----
  void ExecuteSubQuery(TkrSqlContext& context, bool allowSeveralColumns) override;
  void ScalarValue(TkrSqlContext& context, rtl::Variant& value) override;
  bool HasRows(TkrSqlContext& context) override;
  bool Contains(TkrSqlContext& context, const rtl::Variant& value, bool trimRows) override;
  bool MatchRow(TkrSqlContext& context, const rtl::Variant& value, bool unique) override;
  void CompareAll(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                  const rtl::Variant& value) override;
  void CompareAny(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                  const rtl::Variant& value) override;
  bool HasUniqueRows(TkrSqlContext& context) override;
  TkrLocaleDescriptor* FirstColumnLocale(TkrSqlContext& context) override;
  bool IsCorrelatedQuery(TkrSqlContext& context) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // The non-join part of a filter statement after the shape checks of the filter road.
  TkrSqlNonJoinTableExp& FilterPart() const;
  // The SELECT block that answers for a sub-query; the not-implemented error otherwise.
  TkrSqlSELECT& SubQuerySelect() const;
  // A new table owned by this node with the result of the set operation (UNION/EXCEPT
  // operands, or the single term's INTERSECT).
  TkrSqlTableProxy* ComputeSetResult(TkrSqlContext& context);
  // The result a sub-query reads when it is not a simple SELECT.
  TkrSqlTableProxy& SubQueryTable(TkrSqlContext& context);
  void FreeResultTable();

  rtl::Owned<TkrSqlJoinTableExp> joinedTable_;
  rtl::Owned<TkrSqlNonJoinTableExp> nonJoinTableExp_;
  rtl::Owned<TkrSqlTableExp> nestedTableExp_;
  // Made on the first added operand.
  std::unique_ptr<std::vector<rtl::Owned<TkrSqlNonJoinTableTerm>>> operands_;
  TkrSqlTableProxy* resultTable_ = nullptr;
};

}  // namespace kr
