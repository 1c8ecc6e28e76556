// The conditional value forms: the searched and the simple CASE with their WHEN clauses,
// COALESCE and NULLIF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlExprNodes.h"

namespace kr {

// WHEN condition THEN result (no result for THEN NULL). The condition is a condition node;
// until those are built, a bare value (its truth taken from a Boolean value) stands here.
class TkrSqlWhenClause : public TkrSqlExprNode {
  KR_SQL_NODE_CLASS(TkrSqlWhenClause, TkrSqlExprNode)
 public:
  using TkrSqlExprNode::TkrSqlExprNode;
  TkrSqlExprNode* Condition() const { return condition_.get(); }
  // Takes over the node. The clause drops the condition it held, so pointers got from Condition()
  // before must not be used afterwards.
  void SetCondition(rtl::Owned<TkrSqlExprNode> c) { condition_ = std::move(c); }
  // Null stands for THEN NULL, so a caller has to test the pointer before it asks for a type or a
  // value.
  TkrSqlSimpleExpression* Result() const { return result_.get(); }
  void SetResult(rtl::Owned<TkrSqlSimpleExpression> r) { result_ = std::move(r); }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;
  // True only when the condition is True (False and Unknown go on).
  bool ConditionHolds(TkrSqlContext& context);

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // Typed as the wider expression node, not as TkrSqlSimpleExpression like result_, so that both a
  // condition node and a bare value fit here.
  rtl::Owned<TkrSqlExprNode> condition_;
  rtl::Owned<TkrSqlSimpleExpression> result_;
};

// WHEN value THEN result (no result for THEN NULL).
class TkrSqlSimpleWhenClause : public TkrSqlExprNode {
  KR_SQL_NODE_CLASS(TkrSqlSimpleWhenClause, TkrSqlExprNode)
 public:
  using TkrSqlExprNode::TkrSqlExprNode;
  TkrSqlSimpleExpression* Value() const { return value_.get(); }
  void SetValue(rtl::Owned<TkrSqlSimpleExpression> v) { value_ = std::move(v); }
  TkrSqlSimpleExpression* Result() const { return result_.get(); }
  void SetResult(rtl::Owned<TkrSqlSimpleExpression> r) { result_ = std::move(r); }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlSimpleExpression> value_;
  rtl::Owned<TkrSqlSimpleExpression> result_;
};

class TkrSqlWhenClauseList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlWhenClauseList, TkrSqlNodeList)
 public:
  using TkrSqlNodeList::TkrSqlNodeList;
  // The cast is unchecked, so the list may hold nothing but TkrSqlWhenClause items; whoever adds
  // items has to keep to that.
  TkrSqlWhenClause* Clause(int i) const { return static_cast<TkrSqlWhenClause*>(GetItem(i)); }
  bool IsConstant(TkrSqlContext& context);
  // Every item read must be a clause of the list's kind.
  void LoadFromPSM(TkrSqlPSMReader& reader) override;

 protected:
  // Each clause's text after a blank.
  std::u16string DoGetSqlText() const override;
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
};

// Separate from TkrSqlWhenClauseList because the two clause classes share no base beyond
// TkrSqlExprNode: one holds a condition to test, the other a value to compare, and one unchecked
// cast could not serve both.
class TkrSqlSimpleWhenClauseList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlSimpleWhenClauseList, TkrSqlNodeList)
 public:
  using TkrSqlNodeList::TkrSqlNodeList;
  TkrSqlSimpleWhenClause* Clause(int i) const {
    return static_cast<TkrSqlSimpleWhenClause*>(GetItem(i));
  }
  bool IsConstant(TkrSqlContext& context);
  // Every item read must be a clause of the list's kind.
  void LoadFromPSM(TkrSqlPSMReader& reader) override;

 protected:
  std::u16string DoGetSqlText() const override;
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
};

// Both CASE forms in one node. The searched form, CASE WHEN a > 1 THEN 'x' END, keeps its clauses
// in searched_ and has no operand; the simple form, CASE a WHEN 1 THEN 'x' END, keeps a in
// operand_ and its clauses in simple_. Code that walks, copies or compares the node must therefore
// expect null members.
class TkrSqlsfCase : public TkrSqlSimpleFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfCase, TkrSqlSimpleFunc)
 public:
  using TkrSqlSimpleFunc::TkrSqlSimpleFunc;

  TkrSqlSimpleExpression* Operand() const { return operand_.get(); }
  void SetOperand(rtl::Owned<TkrSqlSimpleExpression> v) { operand_ = std::move(v); }
  TkrSqlWhenClauseList* SearchedClauses() const { return searched_.get(); }
  void SetSearchedClauses(rtl::Owned<TkrSqlWhenClauseList> v) { searched_ = std::move(v); }
  TkrSqlSimpleWhenClauseList* SimpleClauses() const { return simple_.get(); }
  void SetSimpleClauses(rtl::Owned<TkrSqlSimpleWhenClauseList> v) { simple_ = std::move(v); }
  // Null when there is no ELSE; by the SQL rules a CASE in which no clause applies then yields
  // Null.
  TkrSqlSimpleExpression* ElseValue() const { return else_.get(); }
  void SetElseValue(rtl::Owned<TkrSqlSimpleExpression> v) { else_ = std::move(v); }

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;
  bool IsAggregated(bool strict) override;
  // The name is fixed and the flag ignored, as a CASE belongs to no table.
  std::string GetColumnName(bool) const override { return "CASE"; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool Simplify() override;
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  void Unbind() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // The results that take part in typing, in order (the clauses', then the ELSE value).
  std::vector<TkrSqlSimpleExpression*> Results() const;
  void Compute(TkrSqlContext& context, rtl::Variant& value);

  rtl::Owned<TkrSqlSimpleExpression> operand_;
  rtl::Owned<TkrSqlWhenClauseList> searched_;
  rtl::Owned<TkrSqlSimpleWhenClauseList> simple_;
  rtl::Owned<TkrSqlSimpleExpression> else_;
  // Belongs to the node and outlives a call, so it is valid only for the operands and the binding
  // it was computed with.
  rtl::Variant constantValue_;
  // Since evaluation writes to this member, one node must not be evaluated by two callers at the
  // same time.
  rtl::Variant whenValue_;  // the WHEN value being compared, kept to reuse its storage
  // krtBoolean is just a defined start value; it means nothing while typeKnown_ is false. The two
  // members have to change together, since a type once found depends on the types of the results
  // below.
  TkrFieldType dataType_ = krtBoolean;
  bool typeKnown_ = false;
};

// COALESCE yields the first operand that is not Null, so the order of operands_ is part of the
// meaning: COALESCE(a, b, 0) gives 0 only if a and b are both Null. Unlike CASE and NULLIF it
// overrides no PrepareConstant and keeps no constant value of its own.
class TkrSqlsfCoalesce : public TkrSqlSimpleFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfCoalesce, TkrSqlSimpleFunc)
 public:
  using TkrSqlSimpleFunc::TkrSqlSimpleFunc;

  void AddOperand(rtl::Owned<TkrSqlSimpleExpression> operand);
  int OperandCount() const { return static_cast<int>(operands_.size()); }
  // No range check: i must lie in 0 to OperandCount() - 1. With three operands 0, 1 and 2 are
  // valid; -1 would turn into a huge size_t and read outside the vector.
  TkrSqlSimpleExpression* Operand(int i) const { return operands_[static_cast<size_t>(i)].get(); }

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  bool IsAggregated(bool strict) override;
  std::string GetColumnName(bool) const override { return "COALESCE"; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool Simplify() override;
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  void Unbind() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // Owned one by one, so growth of the vector moves the handles and not the nodes; pointers from
  // Operand() stay good when another operand is added.
  std::vector<rtl::Owned<TkrSqlSimpleExpression>> operands_;
  // Used as in TkrSqlsfCase: read it only once typeKnown_ is true.
  TkrFieldType dataType_ = krtBoolean;
  bool typeKnown_ = false;
};

// NULLIF(a, b) yields Null when a equals b and otherwise a: NULLIF(5, 5) is Null, NULLIF(5, 3) is
// 5. The second operand thus only serves the comparison. GetDecimals and IsAggregated are not
// overridden, so the inherited versions answer for them.
class TkrSqlsfNullIf : public TkrSqlSimpleFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfNullIf, TkrSqlSimpleFunc)
 public:
  using TkrSqlSimpleFunc::TkrSqlSimpleFunc;

  TkrSqlSimpleExpression* First() const { return first_.get(); }
  void SetFirst(rtl::Owned<TkrSqlSimpleExpression> v) { first_ = std::move(v); }
  TkrSqlSimpleExpression* Second() const { return second_.get(); }
  void SetSecond(rtl::Owned<TkrSqlSimpleExpression> v) { second_ = std::move(v); }

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;
  std::string GetColumnName(bool) const override { return "NULLIF"; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool Simplify() override;
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  void Unbind() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  void Compute(TkrSqlContext& context, rtl::Variant& value);

  rtl::Owned<TkrSqlSimpleExpression> first_;
  // Not interchangeable with first_: if the two differ, NULLIF(a, b) gives a and NULLIF(b, a)
  // gives b.
  rtl::Owned<TkrSqlSimpleExpression> second_;
  rtl::Variant constantValue_;
  // Kept in the node like whenValue_ of TkrSqlsfCase, with the same rule: no two evaluations of
  // one node at a time.
  rtl::Variant secondValue_;
  TkrFieldType dataType_ = krtBoolean;
  bool typeKnown_ = false;
};

}  // namespace kr
