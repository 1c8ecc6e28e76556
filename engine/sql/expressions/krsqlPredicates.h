// The predicates that compare values: the comparison and the bare value used as a condition
// (with the quantified ALL/ANY form), BETWEEN, IS [NOT] NULL/TRUE/FALSE/UNKNOWN, IN over a value
// list or a sub-query, EXISTS, UNIQUE and MATCH, and the comparability rule of two types.
//
// The sub-query forms are built and stored here; they are evaluated by the query engine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlValues.h"

namespace kr {

class TToken;
class TkrSqlFieldProxy;
class TkrSqlFieldRef;

// Session options that change the comparability rule.
inline constexpr char kSqlOptionNonStrictAssignment[] = "NONSTRICTASSIGNMENT";
inline constexpr char kSqlOptionExtendedDateTime[] = "EXTENDED_DATETIME_COMPATIBLE";

// Whether a value of type T1 may be compared with one of type T2; otherwise raises "Type
// mismatch (%s <> %s) when comparing %s " with both types' identifiers and Text. The session
// options count: read from the context's option source when it has one, else from the session
// that owns Node's statement (gkrSqlStatementOption).
void krSqlCheckComparable(TkrSqlContext& context, const TkrSqlNode& node, TkrFieldType t1,
                          TkrFieldType t2, const std::string& text);

// Operand holders shared by the predicates.
using TkrSqlExprPtr = rtl::Owned<TkrSqlSimpleExpression>;

// ---- Comparison ----------------------------------------------------------------------------

// ALL or ANY (SOME) with its sub-query.
class TkrSqlAllOrAnyClause : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlAllOrAnyClause, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;
  bool IsAll() const { return isAll_; }
  void SetIsAll(bool v) { isAll_ = v; }
  TkrSqlNode* SubQuery() const { return subQuery_.get(); }
  void SetSubQuery(TkrSqlNodePtr q) { subQuery_ = std::move(q); }

  // The sub-query is bound with several columns allowed; only the first is compared.
  void Prepare(TkrSqlContext& context);
  // left op ALL/ANY (sub-query): True, False or Null; left is not Null.
  void Evaluate(TkrSqlContext& context, TkrSqlRelOp op, const rtl::Variant& left,
                rtl::Variant& result);
  bool Simplify();
  void Unbind();

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlNodePtr subQuery_;
  bool isAll_ = false;
};

// Left op Right, Left op ALL/ANY (q), or Left alone (Operator 0).
class TkrSqlCPSimple : public TkrSqlCP {
  KR_SQL_NODE_CLASS(TkrSqlCPSimple, TkrSqlCP)
 public:
  using TkrSqlCP::TkrSqlCP;

  TkrSqlSimpleExpression* Left() const { return left_.get(); }
  void SetLeft(TkrSqlExprPtr e) {
    left_ = std::move(e);
    ForgetQuickForm();
  }
  TkrSqlSimpleExpression* Right() const { return right_.get(); }
  void SetRight(TkrSqlExprPtr e) {
    right_ = std::move(e);
    ForgetQuickForm();
  }
  TkrSqlRelOp Operator() const { return operator_; }
  void SetOperator(TkrSqlRelOp op) {
    operator_ = op;
    ForgetQuickForm();
  }
  TkrSqlAllOrAnyClause* Quantifier() const { return quantifier_.get(); }
  void SetQuantifier(rtl::Owned<TkrSqlAllOrAnyClause> q) {
    quantifier_ = std::move(q);
    ForgetQuickForm();
  }
  const TToken* Token() const { return token_; }
  void SetToken(const TToken* t) { token_ = t; }

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;
  bool IsAggregated(bool strict) override;

  void CheckTypes(TkrSqlContext& context) override;
  bool IsBareExpression() const override { return operator_ == krSqlOpNone; }
  void CheckBooleanOperand(TkrSqlContext& context, TkrFieldType fieldType) override;
  void Clear() override;
  std::string GetColumnName(bool qualified) const override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  // A numeric column against a numeric literal, read from the record.
  bool QuickTruth(TkrSqlContext& context, TkrSqlTruth& truth) override;
  bool YieldsBoolean(TkrSqlContext& context) override;
  bool IsCorrelated(TkrSqlContext& context) override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool Simplify() override;
  void Unbind() override;
  void ResolveTypes(TkrSqlContext& context) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // Whether QuickTruth serves this comparison: not decided yet, no, or yes with the
  // column's reference and the literal's number.
  enum class TQuickForm : uint8_t { Undecided, No, Yes };

  void Compute(TkrSqlContext& context, rtl::Variant& value);
  void CheckOperandTypes(TkrSqlContext& context);
  void ForgetQuickForm() {
    quickForm_ = TQuickForm::Undecided;
    quickField_ = nullptr;
  }
  // Decides the quick form from the operands' shapes; Yes fills the members below.
  TQuickForm DecideQuickForm(TkrSqlContext& context);
  // The field the column reads now when QuickTruth may read it, else null.
  TkrSqlFieldProxy* QuickField();

  TkrSqlExprPtr left_;
  TkrSqlExprPtr right_;
  rtl::Owned<TkrSqlAllOrAnyClause> quantifier_;
  rtl::Variant constantValue_;
  rtl::Variant rightValue_;  // kept to reuse its storage
  const TToken* token_ = nullptr;
  TkrLocaleDescriptor* leftLocale_ = nullptr;
  TkrLocaleDescriptor* rightLocale_ = nullptr;
  TkrSqlRelOp operator_ = krSqlOpNone;
  bool leftTrimBlanks_ = false;
  bool rightTrimBlanks_ = false;
  TQuickForm quickForm_ = TQuickForm::Undecided;
  TkrSqlFieldRef* quickColumn_ = nullptr;   // the left operand's column
  TkrSqlFieldProxy* quickField_ = nullptr;  // the field it read when last checked
  TkrSqlNumber quickLiteral_;               // the right operand's value
};

// The operator that holds exactly when Op does not (for two non-Null values).
TkrSqlRelOp krSqlNegatedRelOp(TkrSqlRelOp op);
// The operator with its operands swapped (a < b is b > a).
TkrSqlRelOp krSqlSwappedRelOp(TkrSqlRelOp op);

// The trailing-blank flags of a comparison of A with B (B may be absent), handed to the
// value comparison: trailing blanks do not count in a fixed-length text (decimals not 0) and
// count in any other. An operand made only of literals and parameters (no column, variable,
// sub-query or aggregate) has no length kind of its own and takes the other operand's;
// between two such operands trailing blanks do not count.
void krSqlTrailingBlankRule(TkrSqlContext& context, TkrSqlSimpleExpression* a,
                            TkrSqlSimpleExpression* b, bool& trimA, bool& trimB);
// The same rule for a value looked up among the keys of Column: true when the value's
// trailing blanks do not count against the column (the key value is then looked up without
// them). A stored fixed-length text keeps no trailing blanks.
bool krSqlKeyValueIgnoresTrailingBlanks(TkrSqlContext& context, TkrSqlSimpleExpression& value,
                                        const TkrSqlFieldProxy& column);
// The same rule for A against a column of its own length kind (a sub-query's result column),
// fixed-length when ColumnFixed.
void krSqlTrailingBlankRuleAgainstColumn(TkrSqlContext& context, TkrSqlSimpleExpression* a,
                                         bool columnFixed, bool& trimA, bool& trimColumn);

// ---- BETWEEN -------------------------------------------------------------------------------

class TkrSqlCPBetween : public TkrSqlCP {
  KR_SQL_NODE_CLASS(TkrSqlCPBetween, TkrSqlCP)
 public:
  using TkrSqlCP::TkrSqlCP;
  bool Negated() const { return negated_; }
  void SetNegated(bool v) { negated_ = v; }
  TkrSqlSimpleExpression* Tested() const { return tested_.get(); }
  void SetTested(TkrSqlExprPtr e) { tested_ = std::move(e); }
  TkrSqlSimpleExpression* Low() const { return low_.get(); }
  void SetLow(TkrSqlExprPtr e) { low_ = std::move(e); }
  TkrSqlSimpleExpression* High() const { return high_.get(); }
  void SetHigh(TkrSqlExprPtr e) { high_ = std::move(e); }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;

  void CheckTypes(TkrSqlContext& context) override;
  void Clear() override;
  std::string GetColumnName(bool) const override { return "BETWEEN"; }
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool Simplify() override;
  void Unbind() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  void Compute(TkrSqlContext& context, rtl::Variant& value);

  TkrSqlExprPtr tested_;
  TkrSqlExprPtr high_;
  TkrSqlExprPtr low_;
  rtl::Variant constantValue_;
  // Set by CheckTypes: the operands' locales and the trailing-blank flags of the two
  // comparisons (tested against low, tested against high).
  TkrLocaleDescriptor* testedLocale_ = nullptr;
  TkrLocaleDescriptor* lowLocale_ = nullptr;
  TkrLocaleDescriptor* highLocale_ = nullptr;
  bool trimTestedToLow_ = false;
  bool trimLow_ = false;
  bool trimTestedToHigh_ = false;
  bool trimHigh_ = false;
  bool negated_ = false;
};

// ---- IS ------------------------------------------------------------------------------------

enum TkrSqlIsKind : uint8_t {
  krSqlIsNull = 0,
  krSqlIsTrue = 1,
  krSqlIsFalse = 2,
  krSqlIsUnknown = 3
};

// IS [NOT] NULL / TRUE / FALSE / UNKNOWN. IS [NOT] NULL over a single column reference binds
// to the column on its first evaluation and reads its null state directly (the fast road);
// every other operand is evaluated (the general road). Both give the same answers.
class TkrSqlCPIs : public TkrSqlCP {
  KR_SQL_NODE_CLASS(TkrSqlCPIs, TkrSqlCP)
 public:
  using TkrSqlCP::TkrSqlCP;
  TkrSqlIsKind Kind() const { return kind_; }
  void SetKind(TkrSqlIsKind k) { kind_ = k; }
  bool Negated() const { return negated_; }
  void SetNegated(bool v) { negated_ = v; }
  TkrSqlSimpleExpression* Operand() const { return operand_.get(); }
  void SetOperand(TkrSqlExprPtr e) { operand_ = std::move(e); }
  // Whether the null test is bound to a column (the fast road).
  bool BoundToColumn() const { return boundColumn_ != nullptr; }
  // Leaves the fast road for good (tests compare the two roads with it).
  void UseGeneralRoad() { generalOnly_ = true; }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;

  void CheckTypes(TkrSqlContext& context) override;
  void Clear() override;
  std::string GetColumnName(bool) const override { return "IS"; }
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsCorrelated(TkrSqlContext& context) override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  bool IsSelfContained() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool Simplify() override;
  void Unbind() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  bool Compute(TkrSqlContext& context);
  void BindColumn(TkrSqlContext& context);

  TkrSqlExprPtr operand_;
  TkrSqlFieldRef* boundColumn_ = nullptr;  // the fast road's column; not owned
  TkrSqlIsKind kind_ = krSqlIsNull;
  bool negated_ = false;
  bool constantResult_ = false;
  bool generalOnly_ = false;
};

// ---- IN ------------------------------------------------------------------------------------

// The right side of IN: a value list or a sub-query.
class TkrSqlIn : public TkrSqlExprNode {
  KR_SQL_NODE_CLASS(TkrSqlIn, TkrSqlExprNode)
 public:
  using TkrSqlExprNode::TkrSqlExprNode;
  bool Negated() const { return negated_; }
  void SetNegated(bool v) { negated_ = v; }

  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

  virtual void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType fieldType) = 0;
  // Whether Value is in the list, XOR Negated. With Trim the list's texts are compared without
  // their trailing blanks.
  virtual bool Contains(TkrSqlContext& context, const rtl::Variant& value, bool trim) = 0;
  virtual bool IsCorrelated(TkrSqlContext&) { return false; }
  virtual bool IsSelfContained() { return true; }
  virtual bool ReferencesTable(const std::string& name) = 0;
  virtual bool ReferencesColumn(const std::string& table, const std::string& field) = 0;
  virtual bool UsesVariables(TkrSqlContext& context) = 0;
  virtual bool RequiresScan() { return false; }
  virtual bool Simplify() { return false; }
  virtual void Unbind() {}

 protected:
  bool negated_ = false;
};

class TkrSqlInSimple : public TkrSqlIn {
  KR_SQL_NODE_CLASS(TkrSqlInSimple, TkrSqlIn)
 public:
  using TkrSqlIn::TkrSqlIn;
  TkrSqlSimpleExpressionList* Items() const { return items_.get(); }
  void SetItems(rtl::Owned<TkrSqlSimpleExpressionList> l) { items_ = std::move(l); }

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;

  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType fieldType) override;
  bool Contains(TkrSqlContext& context, const rtl::Variant& value, bool trim) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool Simplify() override;
  void Unbind() override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic);

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlSimpleExpressionList& RequiredItems() const;
  rtl::Owned<TkrSqlSimpleExpressionList> items_;
};

// IN over a sub-query: the value is looked up in the sub-query's result.
class TkrSqlInSub : public TkrSqlIn {
  KR_SQL_NODE_CLASS(TkrSqlInSub, TkrSqlIn)
 public:
  using TkrSqlIn::TkrSqlIn;
  TkrSqlNode* SubQuery() const { return subQuery_.get(); }
  void SetSubQuery(TkrSqlNodePtr q) { subQuery_ = std::move(q); }
  // Set while an index range reads this sub-query's values as keys: every record it delivers
  // is in the list.
  bool KeyScanActive() const { return keyScanActive_; }
  void SetKeyScanActive(bool v) { keyScanActive_ = v; }

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext&) override { constantDecided_ = true; }

  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType fieldType) override;
  bool Contains(TkrSqlContext& context, const rtl::Variant& value, bool trim) override;
  bool IsCorrelated(TkrSqlContext& context) override;
  bool IsSelfContained() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool RequiresScan() override { return true; }
  bool Simplify() override;
  void Unbind() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlNodePtr subQuery_;
  bool keyScanActive_ = false;
};

class TkrSqlCPIn : public TkrSqlCP {
  KR_SQL_NODE_CLASS(TkrSqlCPIn, TkrSqlCP)
 public:
  using TkrSqlCP::TkrSqlCP;
  TkrSqlSimpleExpression* Tested() const { return tested_.get(); }
  void SetTested(TkrSqlExprPtr e) { tested_ = std::move(e); }
  TkrSqlIn* InPart() const { return inPart_.get(); }
  void SetInPart(rtl::Owned<TkrSqlIn> p) { inPart_ = std::move(p); }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;

  void CheckTypes(TkrSqlContext& context) override;
  void Clear() override;
  std::string GetColumnName(bool) const override { return "COND"; }
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsCorrelated(TkrSqlContext& context) override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  bool IsSelfContained() override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool RequiresScan() override;
  bool Simplify() override;
  void Unbind() override;
  // Types the tested value only: a sub-query is bound when it is first asked.
  void ResolveTypes(TkrSqlContext& context) override;
  // IN over a sub-query: whether the tested value's trailing blanks and those of the
  // sub-query's values do not count (the rule of comparisons, krSqlTrailingBlankRule, with
  // the sub-query's column as an operand of its own length kind).
  void SubQueryBlanks(TkrSqlContext& context, bool& trimTested, bool& trimRows);

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  void Compute(TkrSqlContext& context, rtl::Variant& value);

  TkrSqlExprPtr tested_;
  rtl::Owned<TkrSqlIn> inPart_;
  // Set by CheckTypes for a value list: per item, the trailing-blank flags of the tested
  // value and of the item (krSqlTrailingBlankRule).
  std::vector<std::pair<bool, bool>> itemBlanks_;
  // Set by CheckTypes for a sub-query (SubQueryBlanks).
  bool trimTested_ = false;
  bool trimRows_ = false;
  rtl::Variant constantValue_;
};

// ---- EXISTS, UNIQUE, MATCH -----------------------------------------------------------------

// The predicates over a sub-query (UNIQUE's is a whole table expression). None is constant,
// none is ever Unknown except through its tested value.
class TkrSqlCPSubQuery : public TkrSqlCP {
  KR_SQL_NODE_CLASS(TkrSqlCPSubQuery, TkrSqlCP)
 public:
  using TkrSqlCP::TkrSqlCP;
  TkrSqlNode* SubQuery() const { return subQuery_.get(); }
  void SetSubQuery(TkrSqlNodePtr q) { subQuery_ = std::move(q); }

  void PrepareConstant(TkrSqlContext&) override { constantDecided_ = true; }
  void Clear() override { subQuery_.reset(); }
  bool IsCorrelated(TkrSqlContext& context) override;
  bool IsDeterministic(TkrSqlContext&, bool) override { return false; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool RequiresScan() override { return true; }
  bool Simplify() override;
  void Unbind() override;
  // Nothing to type before the sub-query runs.
  void ResolveTypes(TkrSqlContext&) override {}

 protected:
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;
  TkrSqlNodePtr subQuery_;
};

class TkrSqlCPExists : public TkrSqlCPSubQuery {
  KR_SQL_NODE_CLASS(TkrSqlCPExists, TkrSqlCPSubQuery)
 public:
  using TkrSqlCPSubQuery::TkrSqlCPSubQuery;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  std::string GetColumnName(bool) const override { return "EXISTS"; }
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsSelfContained() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
};

class TkrSqlCPUnique : public TkrSqlCPSubQuery {
  KR_SQL_NODE_CLASS(TkrSqlCPUnique, TkrSqlCPSubQuery)
 public:
  using TkrSqlCPSubQuery::TkrSqlCPSubQuery;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  std::string GetColumnName(bool) const override { return "UNIQUE"; }
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsCorrelated(TkrSqlContext&) override { return true; }

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
};

class TkrSqlCPMatch : public TkrSqlCPSubQuery {
  KR_SQL_NODE_CLASS(TkrSqlCPMatch, TkrSqlCPSubQuery)
 public:
  using TkrSqlCPSubQuery::TkrSqlCPSubQuery;
  // 0 SIMPLE (the default), 1 PARTIAL, 2 FULL.
  int32_t Kind() const { return kind_; }
  void SetKind(int32_t k) { kind_ = k; }
  bool Unique() const { return unique_; }
  void SetUnique(bool v) { unique_ = v; }
  TkrSqlSimpleExpression* Tested() const { return tested_.get(); }
  void SetTested(TkrSqlExprPtr e) { tested_ = std::move(e); }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void Clear() override;
  std::string GetColumnName(bool) const override { return "MATCH"; }
  void CheckTypes(TkrSqlContext& context) override;
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsCorrelated(TkrSqlContext&) override { return false; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  void Unbind() override;
  void ResolveTypes(TkrSqlContext& context) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlExprPtr tested_;
  int32_t kind_ = 0;
  bool unique_ = false;
};

}  // namespace kr
