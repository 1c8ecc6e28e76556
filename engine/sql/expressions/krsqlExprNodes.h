// Expression nodes: the base of every value and condition node with its constant cache, the
// literal and special-form bases, the seven factor kinds, terms and value expressions.
//
// A value expression (TkrSqlSimpleExpression) is a list of terms joined by "+", "-" and "||";
// a term (TkrSqlTerm) a list of factors joined by "*" and "/"; a factor (TkrSqlFac) wraps one
// child: an aggregate, a literal, a column or routine reference, a parenthesized condition, a
// statement parameter, a special form or a scalar sub-query. Every node types itself once and
// caches the type; a node whose operands are all constant evaluates itself once and caches
// the value.
//
// Evaluation per record allocates nothing once the types are cached: the values move through
// the caller's variant, and the arithmetic works in place (krsqlArithmetic.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlNode.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Variants.h"

namespace kr {

struct TkrSqlParamValue;

class TkrLocaleDescriptor;
class TkrSqlAggregate;
class TkrSqlContext;
class TkrSqlFieldRef;

// The operator in front of a factor inside its term, and in front of a term inside its value
// expression.
using TkrSqlMulOp = uint8_t;
constexpr TkrSqlMulOp krSqlMulOpMultiply = 0;
constexpr TkrSqlMulOp krSqlMulOpDivide = 1;
using TkrSqlAddOp = uint8_t;
constexpr TkrSqlAddOp krSqlAddOpPlus = 0;
constexpr TkrSqlAddOp krSqlAddOpMinus = 1;
constexpr TkrSqlAddOp krSqlAddOpConcat = 2;

// ---- Expression node ---------------------------------------------------------------------

class TkrSqlExprNode : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlExprNode, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  // Decides once whether the node's value depends on nothing of the run, then answers it.
  bool IsConstant(TkrSqlContext& context) {
    if (!constantDecided_) PrepareConstant(context);
    return constant_;
  }
  bool ConstantDecided() const { return constantDecided_; }
  // Decided constant already: reading the value gives the cached constant.
  bool KnownConstant() const { return constant_ && constantDecided_; }

  // Decides Constant (and fills the value cache of a constant node); sets ConstantDecided.
  virtual void PrepareConstant(TkrSqlContext& context) = 0;
  // Whether the value is computed from aggregates only; Strict does not count literals.
  virtual bool IsAggregated(bool strict);

  // "Error in statement: Operator/operand mismatch", with the token's position when given.
  [[noreturn]] static void RaiseOperatorMismatch(const TToken* token);

 protected:
  bool constant_ = false;
  bool constantDecided_ = false;
};

// ---- Special-form base -------------------------------------------------------------------

// The base of CASE, COALESCE, NULLIF, CAST, POSITION, SUBSTRING, TRIM, the lengths, EXTRACT
// and SYSTEM_ROW#.
class TkrSqlSimpleFunc : public TkrSqlExprNode {
  KR_SQL_NODE_CLASS(TkrSqlSimpleFunc, TkrSqlExprNode)
 public:
  using TkrSqlExprNode::TkrSqlExprNode;

  int32_t GetDecimals(TkrSqlContext&) override { return 0; }
  int32_t GetUnits(TkrSqlContext&) override { return 0; }
  void PrepareConstant(TkrSqlContext&) override { constantDecided_ = true; }

  virtual std::string GetColumnName(bool qualified) const = 0;
  virtual bool ReferencesTable(const std::string& name) = 0;
  virtual bool ReferencesColumn(const std::string& table, const std::string& field) = 0;
  virtual bool UsesVariables(TkrSqlContext& context) = 0;
  virtual bool Simplify() { return false; }
  virtual void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) = 0;
  virtual TkrLocaleDescriptor* GetLocale(TkrSqlContext&) { return nullptr; }
  virtual void Evaluate(TkrSqlContext& context, rtl::Variant& value) = 0;
  virtual bool IsValueOnly() const { return true; }
  virtual bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) = 0;
  virtual void Unbind() {}

 protected:
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

class TkrSqlSimpleExpression;

// ---- Factor ------------------------------------------------------------------------------

// One operand of a term: one child, the operator in front of it, an optional unary minus and
// the cached type. The factor owns its child.
class TkrSqlFac : public TkrSqlExprNode {
  KR_SQL_NODE_CLASS(TkrSqlFac, TkrSqlExprNode)
 public:
  using TkrSqlExprNode::TkrSqlExprNode;

  TkrSqlMulOp MulOperator() const { return mulOperator_; }
  void SetMulOperator(TkrSqlMulOp op) { mulOperator_ = op; }
  bool Negated() const { return negated_; }
  void SetNegated(bool v) { negated_ = v; }
  const TToken* OperatorToken() const { return operatorToken_; }
  void SetOperatorToken(const TToken* t) { operatorToken_ = t; }
  TkrSqlNode* Child() const { return child_.get(); }
  // Takes the child; a child of another class than the kind holds raises "Invalid factor".
  void SetChild(TkrSqlNodePtr child);
  // The class of child this kind holds (null: none).
  virtual TkrSqlNodeClass ChildClass() const = 0;

  // ---- Node operations ----
  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;

  // ---- Factor operations ----
  virtual rtl::TDateTime AddIntervalTo(rtl::TDateTime dateTime);
  virtual rtl::TDateTime SubtractIntervalFrom(rtl::TDateTime dateTime);
  virtual void ComputeDataType(TkrSqlContext& context);
  // Frees the child.
  virtual void Clear() { child_.reset(); }
  virtual bool ReferencesColumns() { return false; }
  virtual void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType);
  virtual bool Simplify() { return false; }
  virtual TkrLocaleDescriptor* GetLocale(TkrSqlContext& context);
  virtual std::string GetColumnName(bool qualified) const = 0;
  // The value for the current record, with the unary minus applied.
  virtual void GetValue(TkrSqlContext& context, rtl::Variant& value);
  virtual bool IsColumnRef() const { return false; }
  virtual bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) = 0;
  virtual bool IsValueOnly() const { return false; }
  virtual bool IsLocalVariable(TkrSqlContext& context, std::string& name);
  virtual bool IsLiteral() const { return false; }
  virtual bool IsNull(TkrSqlContext& context);
  virtual bool IsNullLiteral() const { return false; }
  virtual bool ReferencesTable(const std::string& name) = 0;
  virtual bool ReferencesColumn(const std::string& table, const std::string& field) = 0;
  virtual bool IsVariableOrExternal(TkrSqlContext& context) = 0;
  // The argument of UPPER(x), for the index search (see TkrSqlFieldRef).
  virtual bool GetUpperArgument(TkrSqlSimpleExpression*& argument) {
    argument = nullptr;
    return false;
  }
  // A plain column (not a routine call): its names; setting them renames it.
  virtual bool GetColumnNames(std::string&, std::string&) { return false; }
  virtual bool SetColumnName(const std::string&, const std::string&) { return false; }
  virtual bool IsOuterReference(TkrSqlContext&) { return false; }
  // A special form: the factor itself.
  virtual bool IsSimpleFunction(TkrSqlFac*& factor) {
    factor = nullptr;
    return false;
  }
  // Forgets the cached type (the constant decision stands).
  virtual void Unbind() { typeKnown_ = false; }

  bool TypeKnown() const { return typeKnown_; }

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;
  // The child's value without the unary minus.
  virtual void GetChildValue(TkrSqlContext& context, rtl::Variant& value) = 0;
  // The factor kinds whose value may be constant.
  virtual bool ChildIsConstant(TkrSqlContext&) { return false; }
  // The child as a node of the kind's class; the factor must have one.
  TkrSqlNode& RequiredChild() const;

  rtl::Variant constantValue_;
  TkrSqlNodePtr child_;
  const TToken* operatorToken_ = nullptr;
  TkrFieldType dataType_ = krtBoolean;
  TkrSqlMulOp mulOperator_ = krSqlMulOpMultiply;
  bool negated_ = false;
  bool typeKnown_ = false;
};

class TkrSqlFacAgg : public TkrSqlFac {
  KR_SQL_NODE_CLASS(TkrSqlFacAgg, TkrSqlFac)
 public:
  using TkrSqlFac::TkrSqlFac;
  TkrSqlAggregate* Aggregate() const;
  TkrSqlNodeClass ChildClass() const override;
  bool IsAggregated(bool) override { return true; }
  std::string GetColumnName(bool qualified) const override;
  bool IsDeterministic(TkrSqlContext&, bool) override { return false; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool IsVariableOrExternal(TkrSqlContext& context) override;
  void Unbind() override;

 protected:
  void GetChildValue(TkrSqlContext& context, rtl::Variant& value) override;
};

class TkrSqlFacLit : public TkrSqlFac {
  KR_SQL_NODE_CLASS(TkrSqlFacLit, TkrSqlFac)
 public:
  using TkrSqlFac::TkrSqlFac;
  TkrSqlLiteral* Literal() const { return static_cast<TkrSqlLiteral*>(child_.get()); }
  TkrSqlNodeClass ChildClass() const override { return TkrSqlLiteral::StaticClassInfo(); }
  bool IsAggregated(bool strict) override { return !strict; }
  rtl::TDateTime AddIntervalTo(rtl::TDateTime dateTime) override;
  rtl::TDateTime SubtractIntervalFrom(rtl::TDateTime dateTime) override;
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;
  std::string GetColumnName(bool) const override { return "LIT"; }
  bool IsDeterministic(TkrSqlContext&, bool) override { return true; }
  bool IsValueOnly() const override { return true; }
  bool IsLiteral() const override { return true; }
  bool IsNull(TkrSqlContext& context) override;
  bool IsNullLiteral() const override;
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool IsVariableOrExternal(TkrSqlContext&) override { return false; }

 protected:
  void GetChildValue(TkrSqlContext& context, rtl::Variant& value) override;
  bool ChildIsConstant(TkrSqlContext&) override;
};

class TkrSqlFacColumn : public TkrSqlFac {
  KR_SQL_NODE_CLASS(TkrSqlFacColumn, TkrSqlFac)
 public:
  using TkrSqlFac::TkrSqlFac;
  TkrSqlFieldRef* FieldRef() const;
  TkrSqlNodeClass ChildClass() const override;
  bool IsAggregated(bool strict) override;
  bool ReferencesColumns() override;
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;
  std::string GetColumnName(bool qualified) const override;
  bool IsColumnRef() const override { return child_ != nullptr; }
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  bool IsLocalVariable(TkrSqlContext& context, std::string& name) override;
  bool IsNull(TkrSqlContext& context) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool IsVariableOrExternal(TkrSqlContext& context) override;
  void Unbind() override;
  bool GetUpperArgument(TkrSqlSimpleExpression*& argument) override;
  bool GetColumnNames(std::string& table, std::string& field) override;
  bool SetColumnName(const std::string& table, const std::string& field) override;
  bool IsOuterReference(TkrSqlContext& context) override;

 protected:
  void GetChildValue(TkrSqlContext& context, rtl::Variant& value) override;

 private:
  // A reference that is no routine call.
  bool IsPlainColumn() const;
};

// A parenthesized search condition used as a value. Until the condition nodes are built, a
// parenthesized bare value holds its value expression here directly.
class TkrSqlFacCond : public TkrSqlFac {
  KR_SQL_NODE_CLASS(TkrSqlFacCond, TkrSqlFac)
 public:
  using TkrSqlFac::TkrSqlFac;
  TkrSqlExprNode* Condition() const { return static_cast<TkrSqlExprNode*>(child_.get()); }
  TkrSqlNodeClass ChildClass() const override { return TkrSqlExprNode::StaticClassInfo(); }
  bool IsAggregated(bool strict) override;
  std::string GetColumnName(bool qualified) const override;
  bool Simplify() override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool IsVariableOrExternal(TkrSqlContext& context) override;
  void Unbind() override;
  // The value expression of a parenthesized bare value, else null.
  TkrSqlSimpleExpression* ValueExpression() const;
  // A NULL literal in parentheses is one as much as the bare literal.
  bool IsNullLiteral() const override;

 protected:
  std::u16string DoGetSqlText() const override;
  void GetChildValue(TkrSqlContext& context, rtl::Variant& value) override;
  bool ChildIsConstant(TkrSqlContext& context) override;
};

// A statement parameter "?": numbered in its script by order of appearance.
class TkrSqlFacParm : public TkrSqlFac {
  KR_SQL_NODE_CLASS(TkrSqlFacParm, TkrSqlFac)
 public:
  using TkrSqlFac::TkrSqlFac;
  int32_t ParamIndex() const { return paramIndex_; }
  void SetParamIndex(int32_t i) { paramIndex_ = i; }
  TkrSqlNodeClass ChildClass() const override { return nullptr; }
  // The type the statement gave the parameter's value (a BLOB may carry the type of what it
  // holds), cached once the script holds values; INTERVAL while it holds none.
  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext&) override { return 0; }
  // A BLOB's byte count, a text's length; 0 for a Null value and any other type.
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  // Parameters cannot be stored: both raise ":-style parameter references cannot be streamed".
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void ComputeDataType(TkrSqlContext& context) override;
  std::string GetColumnName(bool) const override { return "PARAM"; }
  bool IsDeterministic(TkrSqlContext&, bool) override { return true; }
  bool IsValueOnly() const override { return true; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool IsVariableOrExternal(TkrSqlContext&) override { return false; }

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void GetChildValue(TkrSqlContext& context, rtl::Variant& value) override;

 private:
  int32_t paramIndex_ = 0;
  // The script's value slot of the parameter, taken on first use.
  TkrSqlParamValue* slot_ = nullptr;
};

class TkrSqlFacFunc : public TkrSqlFac {
  KR_SQL_NODE_CLASS(TkrSqlFacFunc, TkrSqlFac)
 public:
  using TkrSqlFac::TkrSqlFac;
  TkrSqlSimpleFunc* Function() const { return static_cast<TkrSqlSimpleFunc*>(child_.get()); }
  TkrSqlNodeClass ChildClass() const override { return TkrSqlSimpleFunc::StaticClassInfo(); }
  bool IsAggregated(bool strict) override;
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  bool Simplify() override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;
  std::string GetColumnName(bool qualified) const override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  bool IsValueOnly() const override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool IsVariableOrExternal(TkrSqlContext& context) override;
  void Unbind() override;
  bool IsSimpleFunction(TkrSqlFac*& factor) override {
    factor = this;
    return true;
  }

 protected:
  void GetChildValue(TkrSqlContext& context, rtl::Variant& value) override;
  bool ChildIsConstant(TkrSqlContext& context) override;
};

// A sub-query used as a scalar value: Null without rows, an error with two rows or two
// columns; typed by the query's first result column.
class TkrSqlFacSub : public TkrSqlFac {
  KR_SQL_NODE_CLASS(TkrSqlFacSub, TkrSqlFac)
 public:
  using TkrSqlFac::TkrSqlFac;
  TkrSqlNodeClass ChildClass() const override;
  std::string GetColumnName(bool) const override { return "SUB"; }
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;
  bool IsDeterministic(TkrSqlContext&, bool) override { return false; }
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool IsVariableOrExternal(TkrSqlContext& context) override;
  bool Simplify() override;
  void Unbind() override;

 protected:
  std::u16string DoGetSqlText() const override;
  void GetChildValue(TkrSqlContext& context, rtl::Variant& value) override;
};

// ---- Term --------------------------------------------------------------------------------

class TkrSqlTerm : public TkrSqlExprNode {
  KR_SQL_NODE_CLASS(TkrSqlTerm, TkrSqlExprNode)
 public:
  using TkrSqlExprNode::TkrSqlExprNode;

  int FactorCount() const { return static_cast<int>(factors_.size()); }
  TkrSqlFac* Factor(int i) const { return factors_[static_cast<size_t>(i)].get(); }
  // Appends a factor made under this term.
  void AddFactor(rtl::Owned<TkrSqlFac> factor);
  // Replaces factor I by one made under this term; the old one is freed.
  void ReplaceFactor(int i, rtl::Owned<TkrSqlFac> factor);
  void Clear() { factors_.clear(); }
  TkrSqlAddOp AddOperator() const { return addOperator_; }
  void SetAddOperator(TkrSqlAddOp op) { addOperator_ = op; }
  const TToken* OperatorToken() const { return operatorToken_; }
  void SetOperatorToken(const TToken* t) { operatorToken_ = t; }

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;
  bool IsAggregated(bool strict) override;

  void ComputeDataType(TkrSqlContext& context);
  void GetValue(TkrSqlContext& context, rtl::Variant& value);
  rtl::TDateTime AddIntervalTo(rtl::TDateTime dateTime) {
    return Factor(0)->AddIntervalTo(dateTime);
  }
  rtl::TDateTime SubtractIntervalFrom(rtl::TDateTime dateTime) {
    return Factor(0)->SubtractIntervalFrom(dateTime);
  }
  // The single factor's locale; none for a term of several factors.
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context);
  std::string GetColumnName(bool qualified) const;
  bool Simplify();
  void Unbind();

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // The value without the constant cache.
  void Compute(TkrSqlContext& context, rtl::Variant& value);

  std::vector<rtl::Owned<TkrSqlFac>> factors_;
  rtl::Variant constantValue_;
  rtl::Variant operand_;  // the value of a later factor, kept to reuse its storage
  const TToken* operatorToken_ = nullptr;
  TkrFieldType dataType_ = krtBoolean;
  TkrSqlAddOp addOperator_ = krSqlAddOpPlus;
  bool typeKnown_ = false;
};

// ---- Value expression --------------------------------------------------------------------

class TkrSqlSimpleExpression : public TkrSqlExprNode {
  KR_SQL_NODE_CLASS(TkrSqlSimpleExpression, TkrSqlExprNode)
 public:
  using TkrSqlExprNode::TkrSqlExprNode;

  int TermCount() const { return static_cast<int>(terms_.size()); }
  TkrSqlTerm* Term(int i) const { return terms_[static_cast<size_t>(i)].get(); }
  void AddTerm(rtl::Owned<TkrSqlTerm> term);
  void Clear() { terms_.clear(); }
  // The factor of an expression of one term of one factor, else null.
  TkrSqlFac* SingleFactor() const;

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;
  bool IsAggregated(bool strict) override;

  void ComputeDataType(TkrSqlContext& context);
  void GetValue(TkrSqlContext& context, rtl::Variant& value);
  // The value GetValue gives when the expression is known constant, else null.
  const rtl::Variant* KnownConstantValue() const {
    return KnownConstant() ? &constantValue_ : nullptr;
  }
  // Raises "Incompatible locale information in expression:%s" when the terms' locales clash.
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context);
  bool ContainsAggregate(bool strict);
  bool IsNull(TkrSqlContext& context);
  bool IsLiteral() const;
  bool IsNullLiteral() const;
  bool IsParameter() const;
  std::string GetColumnName(bool qualified) const;
  bool ReferencesColumns();
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType);
  bool Simplify();
  void Unbind();
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic);
  bool IsLocalVariable(TkrSqlContext& context, std::string& name);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool YieldsBoolean(TkrSqlContext& context);
  bool UsesVariables(TkrSqlContext& context);
  bool HasBlobOperand(TkrSqlContext& context);
  // Single: the one factor's answer.
  bool GetUpperArgument(TkrSqlSimpleExpression*& argument);
  bool GetColumnNames(std::string& table, std::string& field);
  bool SetColumnName(const std::string& table, const std::string& field);
  bool IsSimpleFunction(TkrSqlFac*& factor);
  // Any factor resolved in an enclosing query.
  bool HasOuterReference(TkrSqlContext& context);

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  void Compute(TkrSqlContext& context, rtl::Variant& value);

  std::vector<rtl::Owned<TkrSqlTerm>> terms_;
  rtl::Variant constantValue_;
  rtl::Variant operand_;  // the value of a later term, kept to reuse its storage
  TkrFieldType dataType_ = krtBoolean;
  bool typeKnown_ = false;
};

// An ordered list of value expressions (IN and VALUES lists, arguments).
class TkrSqlSimpleExpressionList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlSimpleExpressionList, TkrSqlNodeList)
 public:
  using TkrSqlNodeList::TkrSqlNodeList;
  TkrSqlSimpleExpression* GetExpression(int i) const {
    return static_cast<TkrSqlSimpleExpression*>(GetItem(i));
  }
  // Decided once: every expression is constant (an empty list is).
  bool IsConstant(TkrSqlContext& context);
  // Evaluates the expressions in order, skipping Nulls; true at the first value equal to
  // Value. TrimText compares the expressions' texts without their trailing blanks.
  bool Contains(TkrSqlContext& context, const rtl::Variant& value, bool trimText);
  void Unbind();

 private:
  bool constantDecided_ = false;
  bool allConstant_ = false;
};

// A column reference Table.Field (Field alone for an empty table) as a value expression
// under Parent.
rtl::Owned<TkrSqlSimpleExpression> krSqlColumnExpression(TkrSqlNode* parent, std::string_view table,
                                                         std::string_view field);

void krsqlExprNodes_Initialize();
void krsqlExprNodes_Finalize();

}  // namespace kr
