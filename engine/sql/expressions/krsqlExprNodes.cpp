/*
 * Types, measures and computes SQL value expressions: an expression is a sum of terms, a term a
 * product of factors, and a factor usually wraps a child node such as a column reference, literal,
 * function, condition or sub-query. Questions travel down this tree and answers are combined on
 * the way up, with a null ending a computation early. Terms and expressions keep their type until
 * Unbind, and a folded value once PrepareConstant has found every operand constant. Computing a
 * type is also where operators are checked against their operands.
 */
#include "engine/sql/expressions/krsqlExprNodes.h"

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlPredicates.h"

#include "engine/sql/expressions/krsqlAggregate.h"
#include "engine/sql/expressions/krsqlArithmetic.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlSubQuery.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlExprNodes";

// The line comes from the caller because __LINE__ used in here would name this function's own
// line.
[[noreturn]] void AssertionFailure(std::string_view what, int line) {
  rtl::AssertFailed(kUnit, what, line);
}

bool IsDateTimeType(TkrFieldType t) {
  return t == krtDate || t == krtTime || t == krtDateTime;
}

// Only an interval literal moves a date-time value: an interval-typed operand made any other
// way (a CASE, COALESCE, a sub-query, parentheses) has no amounts to move it by. A parameter
// types as an interval only until its value is there, and is typed again then.
bool MovesDateTime(const TkrSqlTerm& term) {
  // A product is turned away at once: an interval times 2 is not a bare literal, even though one
  // of its factors is.
  if (term.FactorCount() != 1) return false;
  const TkrSqlFac* factor = term.Factor(0);
  return factor->Is<TkrSqlFacLit>() || factor->Is<TkrSqlFacParm>();
}

// Memo blobs are left out, while HasBlobOperand counts them as well.
bool IsBytesType(TkrFieldType t) {
  return t == krtBlob || t == krtBlobGraphic;
}

bool IsDecimalType(TkrFieldType t) {
  return t == krtBCD || t == krtFmtBCD;
}

}  // namespace

// ---- TkrSqlExprNode ----------------------------------------------------------------------

bool TkrSqlExprNode::IsAggregated(bool) {
  return false;
}

void TkrSqlExprNode::RaiseOperatorMismatch(const TToken* token) {
  // With no token there is no position to report. The next line relies on this call not returning,
  // as it needs a token.
  if (!token) RaiseStatementError("Operator/operand mismatch");
  RaiseStatementError("Operator/operand mismatch " + TokenPositionText(token));
}

// ---- TkrSqlFac ---------------------------------------------------------------------------

void TkrSqlFac::SetChild(TkrSqlNodePtr child) {
  // A kind whose ChildClass is null takes no child at all. A null child passes for any kind and
  // empties the factor.
  const TkrSqlNodeClass cls = ChildClass();
  if (child && (!cls || !child->InheritsFrom(cls))) throw rtl::Exception("Invalid factor");
  child_ = std::move(child);
}

TkrSqlNode& TkrSqlFac::RequiredChild() const {
  // Used where the operand is indispensable, as in typing, computing or saving; many of the
  // yes-or-no questions below test child_ themselves and answer false instead.
  if (!child_) RaiseNotImplemented(" " + ClassName() + " without its operand");
  return *child_;
}

TkrFieldType TkrSqlFac::GetDataType(TkrSqlContext& context) {
  if (!typeKnown_) ComputeDataType(context);
  return dataType_;
}

int32_t TkrSqlFac::GetDecimals(TkrSqlContext& context) {
  return RequiredChild().GetDecimals(context);
}

int32_t TkrSqlFac::GetUnits(TkrSqlContext& context) {
  return RequiredChild().GetUnits(context);
}

void TkrSqlFac::ComputeDataType(TkrSqlContext& context) {
  dataType_ = RequiredChild().GetDataType(context);
  // Unary minus needs a number, so `-'abc'` is refused here. typeKnown_ is set last, so after an
  // error the next request runs the check again.
  if (negated_ && !krSqlIsNumericType(dataType_)) RaiseOperatorMismatch(nullptr);
  typeKnown_ = true;
}

void TkrSqlFac::Assign(const TkrSqlNode& source) {
  const TkrSqlFac& s = AssignSource<TkrSqlFac>(source);
  // AssignSource is asked only for the common base, so the exact kind is compared here; a child of
  // one kind would not fit another.
  if (s.NodeClass() != NodeClass()) RaiseIncompatible(source);
  Clear();
  mulOperator_ = s.mulOperator_;
  negated_ = s.negated_;
  // The token pointer is shared with the source, whereas the child is cloned with this factor as
  // its parent.
  operatorToken_ = s.operatorToken_;
  if (s.child_) child_ = s.child_->Clone(this);
}

bool TkrSqlFac::DoEquals(const TkrSqlNode& other) const {
  // Equal classes make the cast below valid. The operator token is not compared, so the same
  // factor from two places in a text can be equal.
  if (other.NodeClass() != NodeClass()) return false;
  const auto& o = static_cast<const TkrSqlFac&>(other);
  return o.mulOperator_ == mulOperator_ && o.negated_ == negated_ &&
         krSqlNodesEqual(child_.get(), o.child_.get());
}

std::u16string TkrSqlFac::DoGetSqlText() const {
  // The multiply or divide sign is not printed here; TkrSqlTerm puts it between the factors.
  std::u16string text = negated_ ? u" - " : u"";
  if (child_) text += child_->GetSqlText();
  return text;
}

void TkrSqlFac::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                              bool includeSubqueries) {
  callback(userData, this, data);
  if (child_) child_->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlFac::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(mulOperator_);
  writer.WriteBoolean(negated_);
  writer.WriteNode(RequiredChild());
}

void TkrSqlFac::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t op = reader.ReadInteger();
  // Checked before the cast, since the operator later indexes gkrSqlMulOpTexts.
  if (op != krSqlMulOpMultiply && op != krSqlMulOpDivide)
    reader.RaiseDamaged("a factor's operator is out of range");
  mulOperator_ = static_cast<TkrSqlMulOp>(op);
  negated_ = reader.ReadBoolean();
  TkrSqlNodePtr child = reader.ReadNode(this);
  // Applies the rule of SetChild, because the factor kinds cast child_ to their class without
  // looking again.
  if (!ChildClass() || !child->InheritsFrom(ChildClass()))
    reader.RaiseDamaged("a factor holds a " + child->ClassName());
  child_ = std::move(child);
}

void TkrSqlFac::PrepareConstant(TkrSqlContext& context) {
  // constantDecided_ on its own means that the question was answered, not that the answer was yes.
  // constant_ is set last, so a computation that throws does not mark the factor as constant.
  constantDecided_ = true;
  if (!ChildIsConstant(context)) return;
  // The value is computed through the factor itself (unary minus included) while Constant
  // is still false.
  constantValue_.Clear();
  GetValue(context, constantValue_);
  constant_ = true;
}

void TkrSqlFac::GetValue(TkrSqlContext& context, rtl::Variant& value) {
  // The stored constant already includes the minus, so it is returned before the negation: for
  // `-5` the cache holds -5, and negating it again would give 5.
  if (constant_ && constantDecided_) {
    value = constantValue_;
    return;
  }
  GetChildValue(context, value);
  // A negated null stays null.
  if (negated_ && !value.IsNull()) krSqlVariantNegate(value);
}

// Default for kinds that cannot move a date; TkrSqlFacLit overrides both directions.
rtl::TDateTime TkrSqlFac::AddIntervalTo(rtl::TDateTime) {
  AssertionFailure("only an interval literal moves a date-time value", __LINE__);
}

rtl::TDateTime TkrSqlFac::SubtractIntervalFrom(rtl::TDateTime) {
  AssertionFailure("only an interval literal moves a date-time value", __LINE__);
}

void TkrSqlFac::CheckTypeCompatibility(TkrSqlContext&, TkrFieldType) {}

TkrLocaleDescriptor* TkrSqlFac::GetLocale(TkrSqlContext&) {
  return nullptr;
}

bool TkrSqlFac::IsLocalVariable(TkrSqlContext&, std::string&) {
  return false;
}

bool TkrSqlFac::IsNull(TkrSqlContext& context) {
  // Computes the whole value just to test it. Literals and columns override this and ask their
  // child directly.
  rtl::Variant v;
  GetValue(context, v);
  return v.IsNull();
}

// ---- Factor kinds ------------------------------------------------------------------------

TkrSqlAggregate* TkrSqlFacAgg::Aggregate() const {
  // The cast needs no test because SetChild and LoadFromPSM admit only a child of ChildClass.
  return static_cast<TkrSqlAggregate*>(child_.get());
}

TkrSqlNodeClass TkrSqlFacAgg::ChildClass() const {
  return TkrSqlAggregate::StaticClassInfo();
}

std::string TkrSqlFacAgg::GetColumnName(bool) const {
  return child_ ? Aggregate()->GetColumnName() : std::string();
}

bool TkrSqlFacAgg::ReferencesTable(const std::string& name) {
  return child_ && Aggregate()->ReferencesTable(name);
}

bool TkrSqlFacAgg::ReferencesColumn(const std::string& table, const std::string& field) {
  return child_ && Aggregate()->ReferencesColumn(table, field);
}

bool TkrSqlFacAgg::IsVariableOrExternal(TkrSqlContext& context) {
  return child_ && Aggregate()->IsVariableOrExternal(context);
}

void TkrSqlFacAgg::Unbind() {
  if (child_) Aggregate()->Unbind();
  TkrSqlFac::Unbind();
}

void TkrSqlFacAgg::GetChildValue(TkrSqlContext&, rtl::Variant& value) {
  // Called for its check alone, since Aggregate() would otherwise hand back null. The literal and
  // function kinds below use it in the same way.
  RequiredChild();
  Aggregate()->GetValue(value);
}

rtl::TDateTime TkrSqlFacLit::AddIntervalTo(rtl::TDateTime dateTime) {
  RequiredChild();
  return Literal()->AddToDateTime(dateTime);
}

rtl::TDateTime TkrSqlFacLit::SubtractIntervalFrom(rtl::TDateTime dateTime) {
  RequiredChild();
  return Literal()->SubtractFromDateTime(dateTime);
}

void TkrSqlFacLit::CheckTypeCompatibility(TkrSqlContext&, TkrFieldType dataType) {
  RequiredChild();
  Literal()->CheckTypeCompatibility(dataType);
}

TkrLocaleDescriptor* TkrSqlFacLit::GetLocale(TkrSqlContext& context) {
  return child_ ? Literal()->GetLocale(context) : nullptr;
}

bool TkrSqlFacLit::IsNull(TkrSqlContext&) {
  return IsNullLiteral();
}

bool TkrSqlFacLit::IsNullLiteral() const {
  return child_ && Literal()->IsNullLiteral();
}

void TkrSqlFacLit::GetChildValue(TkrSqlContext& context, rtl::Variant& value) {
  RequiredChild();
  Literal()->GetValue(context, value);
}

bool TkrSqlFacLit::ChildIsConstant(TkrSqlContext&) {
  // An interval literal has no value to store: the expression asks it to move a date instead.
  // Counting it as not constant also keeps a sum such as `d + interval` from being folded.
  return child_ && !Literal()->IsIntervalLiteral();
}

TkrSqlFieldRef* TkrSqlFacColumn::FieldRef() const {
  return static_cast<TkrSqlFieldRef*>(child_.get());
}

TkrSqlNodeClass TkrSqlFacColumn::ChildClass() const {
  return TkrSqlFieldRef::StaticClassInfo();
}

bool TkrSqlFacColumn::IsAggregated(bool strict) {
  return child_ && FieldRef()->IsAggregated(strict);
}

bool TkrSqlFacColumn::ReferencesColumns() {
  return child_ && FieldRef()->ReferencesColumns();
}

void TkrSqlFacColumn::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) {
  RequiredChild();
  FieldRef()->CheckAssignable(context, dataType);
}

TkrLocaleDescriptor* TkrSqlFacColumn::GetLocale(TkrSqlContext& context) {
  return child_ ? FieldRef()->GetLocale(context) : nullptr;
}

std::string TkrSqlFacColumn::GetColumnName(bool qualified) const {
  return child_ ? FieldRef()->GetQualifiedName(qualified, false) : std::string();
}

bool TkrSqlFacColumn::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  return child_ && FieldRef()->IsDeterministic(context, columnsDeterministic);
}

bool TkrSqlFacColumn::IsLocalVariable(TkrSqlContext& context, std::string& name) {
  if (!child_) return false;
  // Whether a name stands for a variable is known only after the reference is resolved; the same
  // step comes first in IsVariableOrExternal and IsOuterReference.
  if (FieldRef()->Kind() == TkrSqlRefKind::Unresolved) FieldRef()->ResolveReference(context, false);
  return FieldRef()->GetVariableName(name);
}

bool TkrSqlFacColumn::IsNull(TkrSqlContext& context) {
  RequiredChild();
  return FieldRef()->IsNull(context);
}

bool TkrSqlFacColumn::ReferencesTable(const std::string& name) {
  return child_ && FieldRef()->ReferencesTable(name);
}

bool TkrSqlFacColumn::ReferencesColumn(const std::string& table, const std::string& field) {
  return child_ && FieldRef()->ReferencesColumn(table, field);
}

bool TkrSqlFacColumn::IsVariableOrExternal(TkrSqlContext& context) {
  if (!child_) return false;
  if (FieldRef()->Kind() == TkrSqlRefKind::Unresolved) FieldRef()->ResolveReference(context, false);
  return FieldRef()->IsVariableOrExternal();
}

void TkrSqlFacColumn::Unbind() {
  TkrSqlFac::Unbind();
  if (child_) FieldRef()->Unbind();
}

bool TkrSqlFacColumn::IsPlainColumn() const {
  // Calls are excluded, so GetColumnNames and SetColumnName below read or rename only a true
  // column, and otherwise return false with nothing changed.
  return child_ && !FieldRef()->HasArgumentList() && !FieldRef()->IsRoutineCall();
}

bool TkrSqlFacColumn::GetUpperArgument(TkrSqlSimpleExpression*& argument) {
  // Cleared first so that a false answer without a child leaves the caller a null argument.
  argument = nullptr;
  return child_ && FieldRef()->GetUpperArgument(argument);
}

bool TkrSqlFacColumn::GetColumnNames(std::string& table, std::string& field) {
  if (!IsPlainColumn()) return false;
  table = FieldRef()->TableName();
  field = FieldRef()->FieldName();
  return true;
}

bool TkrSqlFacColumn::SetColumnName(const std::string& table, const std::string& field) {
  if (!IsPlainColumn()) return false;
  FieldRef()->SetTableName(table);
  FieldRef()->SetFieldName(field);
  return true;
}

bool TkrSqlFacColumn::IsOuterReference(TkrSqlContext& context) {
  if (!child_) return false;
  if (FieldRef()->Kind() == TkrSqlRefKind::Unresolved) FieldRef()->ResolveReference(context, false);
  return FieldRef()->IsOuterReference();
}

void TkrSqlFacColumn::GetChildValue(TkrSqlContext& context, rtl::Variant& value) {
  if (!child_) AssertionFailure("a column factor without its reference", __LINE__);
  FieldRef()->GetValue(context, value);
}

namespace {

// The condition a parenthesized factor holds (null for a bare value expression).
TkrSqlCondExp* HeldCondition(const TkrSqlNodePtr& child) {
  // A missing child gives null too, so callers need no test of their own.
  return child && child->Is<TkrSqlCondExp>() ? static_cast<TkrSqlCondExp*>(child.get()) : nullptr;
}

}  // namespace

TkrSqlSimpleExpression* TkrSqlFacCond::ValueExpression() const {
  // Parentheses may hold a condition or a bare expression. `(a + 1)` held as a condition with one
  // bare predicate yields `a + 1`, `(a > 1)` yields null because its predicate compares, and an
  // expression held directly yields itself.
  if (TkrSqlCondExp* c = HeldCondition(child_)) {
    TkrSqlCP* p = c->SinglePredicate();
    return p && p->IsBareExpression() ? static_cast<TkrSqlCPSimple*>(p)->Left() : nullptr;
  }
  return child_ && child_->Is<TkrSqlSimpleExpression>()
             ? static_cast<TkrSqlSimpleExpression*>(child_.get())
             : nullptr;
}

bool TkrSqlFacCond::IsNullLiteral() const {
  // Looks through the parentheses, so `(NULL)` counts as a null literal as well.
  const TkrSqlSimpleExpression* e = ValueExpression();
  return e && e->IsNullLiteral();
}

bool TkrSqlFacCond::IsAggregated(bool strict) {
  return child_ && Condition()->IsAggregated(strict);
}

std::string TkrSqlFacCond::GetColumnName(bool qualified) const {
  // The inner expression comes first so that `(a)` takes the name of `a`; a condition that is more
  // than a bare expression is asked for its own name, and EXPR is left for what remains.
  if (TkrSqlSimpleExpression* e = ValueExpression()) return e->GetColumnName(qualified);
  if (TkrSqlCondExp* c = HeldCondition(child_)) return c->GetColumnName(qualified);
  return "EXPR";
}

bool TkrSqlFacCond::Simplify() {
  // The held condition is asked before the value expression because it covers both its bare and
  // its comparing forms; the methods below follow the same order.
  if (TkrSqlCondExp* c = HeldCondition(child_)) return c->Simplify();
  TkrSqlSimpleExpression* e = ValueExpression();
  return e && e->Simplify();
}

bool TkrSqlFacCond::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  if (TkrSqlCondExp* c = HeldCondition(child_))
    return c->IsDeterministic(context, columnsDeterministic);
  TkrSqlSimpleExpression* e = ValueExpression();
  return e && e->IsDeterministic(context, columnsDeterministic);
}

bool TkrSqlFacCond::ReferencesTable(const std::string& name) {
  if (TkrSqlCondExp* c = HeldCondition(child_)) return c->ReferencesTable(name);
  TkrSqlSimpleExpression* e = ValueExpression();
  return e && e->ReferencesTable(name);
}

bool TkrSqlFacCond::ReferencesColumn(const std::string& table, const std::string& field) {
  if (TkrSqlCondExp* c = HeldCondition(child_)) return c->ReferencesColumn(table, field);
  TkrSqlSimpleExpression* e = ValueExpression();
  return e && e->ReferencesColumn(table, field);
}

bool TkrSqlFacCond::IsVariableOrExternal(TkrSqlContext& context) {
  if (TkrSqlCondExp* c = HeldCondition(child_)) return c->UsesVariables(context);
  TkrSqlSimpleExpression* e = ValueExpression();
  return e && e->UsesVariables(context);
}

void TkrSqlFacCond::Unbind() {
  if (TkrSqlCondExp* c = HeldCondition(child_))
    c->Unbind();
  else if (TkrSqlSimpleExpression* e = ValueExpression())
    e->Unbind();
  TkrSqlFac::Unbind();
}

std::u16string TkrSqlFacCond::DoGetSqlText() const {
  // The parentheses are printed back because they carry the grouping: without them `a * (b + c)`
  // would read as `a * b + c`.
  std::u16string text = negated_ ? u" -  (" : u" (";
  if (child_) text += child_->GetSqlText();
  return text + u")";
}

void TkrSqlFacCond::GetChildValue(TkrSqlContext& context, rtl::Variant& value) {
  if (TkrSqlCondExp* c = HeldCondition(child_)) {
    // A held condition is evaluated as a whole, bare expression or not; the path below serves an
    // expression held directly.
    c->Evaluate(context, value);
    return;
  }
  TkrSqlSimpleExpression* e = ValueExpression();
  if (!e) RaiseNotImplemented(" the value of a parenthesized condition");
  e->GetValue(context, value);
}

bool TkrSqlFacCond::ChildIsConstant(TkrSqlContext& context) {
  return child_ && Condition()->IsConstant(context);
}

namespace {

constexpr std::string_view kNoParameterValues =
    "No parameter values specified for query. Verify that the parameters listed in the "
    "TkrQuery.Params property matches the parameters specified in the TkrQuery.SQL property.";

}  // namespace

TkrFieldType TkrSqlFacParm::GetDataType(TkrSqlContext& context) {
  // Until a slot exists the answer is krtInterval while typeKnown_ stays false, so the next call
  // looks again. This provisional type lets `d + ?` pass the operator checks of the expression,
  // where MovesDateTime accepts a parameter.
  if (!typeKnown_) ComputeDataType(context);
  return typeKnown_ ? dataType_ : krtInterval;
}

void TkrSqlFacParm::ComputeDataType(TkrSqlContext&) {
  TkrSqlBlock* block = nullptr;
  // Climbs through the parents to the nearest block, which holds the parameter slots. A parameter
  // therefore has to sit under its block before it can be typed.
  for (TkrSqlNode* n = this; n && !block; n = n->Parent()) block = dynamic_cast<TkrSqlBlock*>(n);
  if (!block || block->ParamCount() == 0) throw rtl::Exception(std::string(kNoParameterValues));
  // Before the statement's values arrive the type stays open: it is asked again later.
  slot_ = block->ParamSlot(paramIndex_);
  if (!slot_) return;
  dataType_ = slot_->DataType;
  if (negated_ && !krSqlIsNumericType(dataType_)) RaiseOperatorMismatch(nullptr);
  typeKnown_ = true;
}

int32_t TkrSqlFacParm::GetUnits(TkrSqlContext& context) {
  // Called before slot_ is looked at, because typing the parameter is what fetches the slot.
  const TkrFieldType type = GetDataType(context);
  if (!slot_ || slot_->Value.IsNull() || slot_->Value.IsEmpty()) return 0;
  if (krIsBlobFieldType(type))
    return slot_->Value.IsArray() ? rtl::VarArrayHighBound(slot_->Value, 1) : 0;
  // Text is measured in UTF-16 units, so `abc` gives 3; types that are neither of these texts nor
  // blobs give 0.
  if (type == krtNullString || type == krtWideString)
    return static_cast<int32_t>(rtl::VarToWideStr(slot_->Value).size());
  return 0;
}

void TkrSqlFacParm::Assign(const TkrSqlNode& source) {
  const TkrSqlFacParm& s = AssignSource<TkrSqlFacParm>(source);
  mulOperator_ = s.mulOperator_;
  negated_ = s.negated_;
  // The index is enough: slot_ is not taken over from the source, so a fresh copy looks it up in
  // its own block.
  paramIndex_ = s.paramIndex_;
}

void TkrSqlFacParm::LoadFromPSM(TkrSqlPSMReader&) {
  // Loading and saving both refuse, so a tree that holds a parameter cannot be streamed.
  throw rtl::Exception(":-style parameter references cannot be streamed");
}

void TkrSqlFacParm::SaveToPSM(TkrSqlPSMWriter&) const {
  throw rtl::Exception(":-style parameter references cannot be streamed");
}

bool TkrSqlFacParm::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlFacParm*>(&other);
  return o && o->paramIndex_ == paramIndex_ && o->mulOperator_ == mulOperator_ &&
         o->negated_ == negated_;
}

std::u16string TkrSqlFacParm::DoGetSqlText() const {
  return rtl::AnsiToWide(rtl::Format(" ? /* %d */", {paramIndex_}));
}

void TkrSqlFacParm::GetChildValue(TkrSqlContext& context, rtl::Variant& value) {
  // Asked only for its side effect of setting slot_; the type itself is dropped. A slot still
  // missing after that means the values have not arrived.
  if (!slot_) GetDataType(context);
  if (!slot_) throw rtl::Exception("Parameter value not yet available");
  value = slot_->Value;
}

bool TkrSqlFacFunc::IsAggregated(bool strict) {
  return child_ && Function()->IsAggregated(strict);
}

void TkrSqlFacFunc::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) {
  RequiredChild();
  Function()->CheckTypeCompatibility(context, dataType);
}

bool TkrSqlFacFunc::Simplify() {
  return child_ && Function()->Simplify();
}

TkrLocaleDescriptor* TkrSqlFacFunc::GetLocale(TkrSqlContext& context) {
  return child_ ? Function()->GetLocale(context) : nullptr;
}

std::string TkrSqlFacFunc::GetColumnName(bool qualified) const {
  return child_ ? Function()->GetColumnName(qualified) : std::string();
}

bool TkrSqlFacFunc::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  return child_ && Function()->IsDeterministic(context, columnsDeterministic);
}

bool TkrSqlFacFunc::IsValueOnly() const {
  // True without a child, unlike the neighbouring questions, which answer false.
  return !child_ || Function()->IsValueOnly();
}

bool TkrSqlFacFunc::ReferencesTable(const std::string& name) {
  return child_ && Function()->ReferencesTable(name);
}

bool TkrSqlFacFunc::ReferencesColumn(const std::string& table, const std::string& field) {
  return child_ && Function()->ReferencesColumn(table, field);
}

bool TkrSqlFacFunc::IsVariableOrExternal(TkrSqlContext& context) {
  return child_ && Function()->UsesVariables(context);
}

void TkrSqlFacFunc::Unbind() {
  if (child_) Function()->Unbind();
  TkrSqlFac::Unbind();
}

void TkrSqlFacFunc::GetChildValue(TkrSqlContext& context, rtl::Variant& value) {
  RequiredChild();
  Function()->Evaluate(context, value);
}

bool TkrSqlFacFunc::ChildIsConstant(TkrSqlContext& context) {
  return child_ && Function()->IsConstant(context);
}

TkrSqlNodeClass TkrSqlFacSub::ChildClass() const {
  // The class is read from gkrSqlSelectClass at each call, so that has to be set before SetChild
  // or LoadFromPSM can accept a query.
  return gkrSqlSelectClass;
}

void TkrSqlFacSub::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType) {
  // The wanted type plays no part here; the check consists of executing the sub-query.
  krSqlSubQueryOf(child_.get()).ExecuteSubQuery(context, true);
}

TkrLocaleDescriptor* TkrSqlFacSub::GetLocale(TkrSqlContext& context) {
  return krSqlSubQueryOf(child_.get()).FirstColumnLocale(context);
}

bool TkrSqlFacSub::ReferencesTable(const std::string& name) {
  // The cast yields null for a missing child too, so a factor without its query answers false.
  auto* query = dynamic_cast<TkrSqlRootNode*>(child_.get());
  return query && query->ReferencesTable(name);
}

bool TkrSqlFacSub::ReferencesColumn(const std::string& table, const std::string& field) {
  auto* query = dynamic_cast<TkrSqlRootNode*>(child_.get());
  return query && query->ReferencesColumn(table, field);
}

bool TkrSqlFacSub::IsVariableOrExternal(TkrSqlContext& context) {
  auto* query = dynamic_cast<TkrSqlRootNode*>(child_.get());
  return query && query->UsesVariables(context);
}

bool TkrSqlFacSub::Simplify() {
  auto* query = dynamic_cast<TkrSqlRootNode*>(child_.get());
  return query && query->Simplify();
}

void TkrSqlFacSub::Unbind() {
  TkrSqlFac::Unbind();
  if (auto* query = dynamic_cast<TkrSqlRootNode*>(child_.get())) query->Unprepare();
}

std::u16string TkrSqlFacSub::DoGetSqlText() const {
  std::u16string text = negated_ ? u" -  (" : u" (";
  if (child_) text += child_->GetSqlText();
  return text + u")";
}

void TkrSqlFacSub::GetChildValue(TkrSqlContext& context, rtl::Variant& value) {
  krSqlSubQueryOf(child_.get()).ScalarValue(context, value);
}

// ---- TkrSqlTerm --------------------------------------------------------------------------

void TkrSqlTerm::AddFactor(rtl::Owned<TkrSqlFac> factor) {
  // The parent link has to be right because a parameter climbs it to find its block; a factor made
  // elsewhere would search another tree.
  if (factor->Parent() != this) AssertionFailure("a factor made under another node", __LINE__);
  factors_.push_back(std::move(factor));
}

void TkrSqlTerm::ReplaceFactor(int i, rtl::Owned<TkrSqlFac> factor) {
  if (factor->Parent() != this) AssertionFailure("a factor made under another node", __LINE__);
  // An index outside the list throws. The replaced factor is destroyed by the assignment, so
  // pointers to it end with this call.
  factors_.at(static_cast<size_t>(i)) = std::move(factor);
}

TkrFieldType TkrSqlTerm::GetDataType(TkrSqlContext& context) {
  if (!typeKnown_) ComputeDataType(context);
  return dataType_;
}

void TkrSqlTerm::ComputeDataType(TkrSqlContext& context) {
  if (factors_.empty()) AssertionFailure("a term without factors", __LINE__);
  TkrFieldType t = factors_[0]->GetDataType(context);
  // A single factor may have any type, but a product needs numbers throughout. The first factor
  // has no sign before it, so its mismatch is reported at the sign of the second: in `'a' * 2`
  // that is the `*`.
  if (factors_.size() > 1 && !krSqlIsNumericType(t))
    RaiseOperatorMismatch(factors_[1]->OperatorToken());
  for (size_t i = 1; i < factors_.size(); ++i) {
    const TkrFieldType f = factors_[i]->GetDataType(context);
    if (!krSqlIsNumericType(f)) RaiseOperatorMismatch(factors_[i]->OperatorToken());
    t = krSqlCommonNumericType(t, f);
  }
  dataType_ = t;
  typeKnown_ = true;
}

int32_t TkrSqlTerm::GetDecimals(TkrSqlContext& context) {
  // Asking for the type also rejects an empty term, since typing asserts on it; the reads of
  // factors_[0] in this branch depend on that.
  if (IsDecimalType(GetDataType(context))) {
    int32_t d = factors_[0]->GetDecimals(context);
    // Decimals add up under multiplication and are capped at 4, and a division gives 4 at once.
    // Factors with 1 and 2 decimals give 3; factors with 3 and 2 give 4 instead of 5.
    for (size_t i = 1; i < factors_.size(); ++i)
      d = factors_[i]->MulOperator() == krSqlMulOpMultiply
              ? std::min(d + factors_[i]->GetDecimals(context), 4)
              : 4;
    return std::min(d, 4);
  }
  int32_t d = 0;
  for (const auto& f : factors_) d = std::max(d, f->GetDecimals(context));
  return d;
}

int32_t TkrSqlTerm::GetUnits(TkrSqlContext& context) {
  if (IsDecimalType(GetDataType(context))) {
    // In a decimal product a factor of another numeric type counts as 20 units, whatever it
    // reports itself.
    auto unitsOf = [&](TkrSqlFac& f) {
      return IsDecimalType(f.GetDataType(context)) ? f.GetUnits(context) : 20;
    };
    int32_t u = unitsOf(*factors_[0]);
    for (size_t i = 1; i < factors_.size(); ++i) u = std::max(u, unitsOf(*factors_[i]));
    // Keeps units and decimals together within 20: with 4 decimals in the result, a largest factor
    // of 20 units becomes 16, while one of 8 stays 8.
    return std::min(u, 20 - GetDecimals(context));
  }
  return factors_[0]->GetUnits(context);
}

void TkrSqlTerm::Assign(const TkrSqlNode& source) {
  const TkrSqlTerm& s = AssignSource<TkrSqlTerm>(source);
  Clear();
  // Clones are made with this term as their parent, as AddFactor demands of the factors it takes.
  for (const auto& f : s.factors_) factors_.push_back(krSqlOwnedAs<TkrSqlFac>(f->Clone(this)));
  addOperator_ = s.addOperator_;
  operatorToken_ = s.operatorToken_;
}

bool TkrSqlTerm::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlTerm*>(&other);
  if (!o || o->addOperator_ != addOperator_ || o->factors_.size() != factors_.size()) return false;
  for (size_t i = 0; i < factors_.size(); ++i)
    if (!factors_[i]->Equals(o->factors_[i].get())) return false;
  return true;
}

std::u16string TkrSqlTerm::DoGetSqlText() const {
  std::u16string text;
  for (size_t i = 0; i < factors_.size(); ++i) {
    // A factor stores the sign that stands before it, so the first factor's operator is not
    // printed.
    if (i > 0) text += rtl::AnsiToWide(gkrSqlMulOpTexts[factors_[i]->MulOperator()]);
    text += factors_[i]->GetSqlText();
  }
  return text;
}

void TkrSqlTerm::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                               bool includeSubqueries) {
  callback(userData, this, data);
  for (const auto& f : factors_) f->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlTerm::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(addOperator_);
  writer.WriteInteger(static_cast<int32_t>(factors_.size()));
  for (const auto& f : factors_) writer.WriteNode(*f);
}

void TkrSqlTerm::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t op = reader.ReadInteger();
  // The operator later indexes gkrSqlAddOpTexts, so a value outside the range is refused before
  // the cast.
  if (op < krSqlAddOpPlus || op > krSqlAddOpConcat)
    reader.RaiseDamaged("a term's operator is out of range");
  addOperator_ = static_cast<TkrSqlAddOp>(op);
  const int32_t count = reader.ReadCount();
  // Compute reads factors_[0] without a test, so an empty term must not get in from a stream.
  if (count <= 0) reader.RaiseDamaged("a term without factors");
  Clear();
  for (int32_t i = 0; i < count; ++i) {
    TkrSqlNodePtr node = reader.ReadNode(this);
    if (!node->Is<TkrSqlFac>()) reader.RaiseDamaged("a term holds a " + node->ClassName());
    factors_.push_back(krSqlOwnedAs<TkrSqlFac>(std::move(node)));
  }
}

void TkrSqlTerm::PrepareConstant(TkrSqlContext& context) {
  constantDecided_ = true;
  // One factor that is not constant keeps the term from being folded. constant_ is set after
  // Compute, so a division by zero raises without marking the term as constant.
  for (const auto& f : factors_)
    if (!f->IsConstant(context)) return;
  constantValue_.Clear();
  Compute(context, constantValue_);
  constant_ = true;
}

bool TkrSqlTerm::IsAggregated(bool strict) {
  // A product is not aggregated even if one of its factors is, so `SUM(a) * 2` answers false;
  // ContainsAggregate looks into the factors instead.
  return factors_.size() == 1 && factors_[0]->IsAggregated(strict);
}

void TkrSqlTerm::GetValue(TkrSqlContext& context, rtl::Variant& value) {
  if (constant_ && constantDecided_) {
    value = constantValue_;
    return;
  }
  Compute(context, value);
}

void TkrSqlTerm::Compute(TkrSqlContext& context, rtl::Variant& value) {
  factors_[0]->GetValue(context, value);
  // Null ends the product before later factors are computed, so `NULL / 0` is null and not a
  // division error. In `1 / 0 * NULL` the division comes first and raises.
  if (factors_.size() == 1 || value.IsNull()) return;
  for (size_t i = 1; i < factors_.size(); ++i) {
    TkrSqlFac& f = *factors_[i];
    // operand_ is a scratch member that is filled anew for each factor; nothing relies on it after
    // the loop.
    f.GetValue(context, operand_);
    if (operand_.IsNull()) {
      value = rtl::Variant::NullValue();
      return;
    }
    // Empty is not the same as null: it means the factor delivered no value, which is treated as
    // an internal error and not as a SQL result.
    if (operand_.IsEmpty()) AssertionFailure("Operand is empty.", __LINE__);
    if (f.MulOperator() == krSqlMulOpMultiply) {
      krSqlVariantArith(value, operand_, TkrSqlArithOp::Multiply);
    } else {
      if (krSqlIsZeroVariant(operand_))
        throw rtl::Exception("Division by 0.\rOperand source: " + rtl::WideToAnsi(f.GetSqlText()));
      // Decided at each step from the running value, so 7 / 2 takes the integer division and 7.5 /
      // 2 does not.
      const bool integral = krSqlIsIntegerVariant(value) && krSqlIsIntegerVariant(operand_);
      krSqlVariantArith(value, operand_,
                        integral ? TkrSqlArithOp::IntDivide : TkrSqlArithOp::Divide);
    }
  }
}

TkrLocaleDescriptor* TkrSqlTerm::GetLocale(TkrSqlContext& context) {
  return factors_.size() == 1 ? factors_[0]->GetLocale(context) : nullptr;
}

std::string TkrSqlTerm::GetColumnName(bool qualified) const {
  // A product has no name of its own, so `a * 2` becomes EXPR while a lone `a` keeps its column
  // name.
  return factors_.size() == 1 ? factors_[0]->GetColumnName(qualified) : "EXPR";
}

bool TkrSqlTerm::Simplify() {
  for (size_t i = 0; i < factors_.size(); ++i) {
    auto* cond =
        factors_[i]->Is<TkrSqlFacCond>() ? static_cast<TkrSqlFacCond*>(factors_[i].get()) : nullptr;
    // Parentheses around one factor are dropped: `a / (b)` becomes `a / b`, while `(b + c)` stays
    // because it has no single factor. A minus before the parentheses blocks this, as the
    // replacement would lose it.
    if (cond && !cond->Negated()) {
      TkrSqlSimpleExpression* inner = cond->ValueExpression();
      if (TkrSqlFac* only = inner ? inner->SingleFactor() : nullptr) {
        // The inner factor belongs to the parentheses that are about to go, so it is cloned, with
        // this term as its parent.
        rtl::Owned<TkrSqlFac> copy = krSqlOwnedAs<TkrSqlFac>(only->Clone(this));
        // The sign before the parentheses must move to the copy, whose own operator came from
        // inside them; without this `a / (b)` could turn into a product.
        copy->SetMulOperator(cond->MulOperator());
        copy->SetOperatorToken(cond->OperatorToken());
        // Destroys the parenthesized factor, so cond, inner and only must not be used after this
        // line.
        factors_[i] = std::move(copy);
        // One rewrite ends the call, so nested parentheses such as `((b))` need a second call to
        // become `b`.
        return true;
      }
    }
    if (factors_[i]->Simplify()) return true;
  }
  return false;
}

void TkrSqlTerm::Unbind() {
  for (const auto& f : factors_) f->Unbind();
  // The factors may resolve differently the next time, so the type is worked out anew on the next
  // request.
  typeKnown_ = false;
}

// ---- TkrSqlSimpleExpression --------------------------------------------------------------

void TkrSqlSimpleExpression::AddTerm(rtl::Owned<TkrSqlTerm> term) {
  if (term->Parent() != this) AssertionFailure("a term made under another node", __LINE__);
  terms_.push_back(std::move(term));
}

TkrSqlFac* TkrSqlSimpleExpression::SingleFactor() const {
  // A factor with a minus still counts as single. The questions whether an expression is a
  // literal, a parameter or a column start from here, so `a + 1` fails them at once.
  if (terms_.size() != 1 || terms_[0]->FactorCount() != 1) return nullptr;
  return terms_[0]->Factor(0);
}

TkrFieldType TkrSqlSimpleExpression::GetDataType(TkrSqlContext& context) {
  if (!typeKnown_) ComputeDataType(context);
  return dataType_;
}

void TkrSqlSimpleExpression::ComputeDataType(TkrSqlContext& context) {
  if (terms_.empty()) AssertionFailure("an expression without terms", __LINE__);
  TkrFieldType t = terms_[0]->GetDataType(context);
  if (terms_.size() > 1) {
    const TkrSqlTerm& second = *terms_[1];
    bool ok = false;
    // The first term has no operator that applies, so its type is tested against the operator of
    // the second term. The loop further down tests the terms from the second on.
    switch (second.AddOperator()) {
      case krSqlAddOpPlus:
        ok = krSqlIsAdditiveType(t);
        break;
      case krSqlAddOpMinus:
        // After `d2 - d1` the running type is krtDouble, so a following `+ 1` is checked as number
        // arithmetic and no longer as a move of a date.
        ok = krSqlIsNumericType(t) || IsDateTimeType(t);
        // The difference of two date-time values is a number of days.
        if (ok && IsDateTimeType(t) && IsDateTimeType(terms_[1]->GetDataType(context)))
          t = krtDouble;
        break;
      default:
        ok = krSqlIsStringOrBlobType(t);
        break;
    }
    if (!ok) RaiseOperatorMismatch(second.OperatorToken());
  }
  TkrLocaleDescriptor* firstLocale = nullptr;
  bool firstLocaleKnown = false;
  for (size_t i = 1; i < terms_.size(); ++i) {
    TkrSqlTerm& term = *terms_[i];
    const TkrFieldType c = term.GetDataType(context);
    if (term.AddOperator() == krSqlAddOpConcat) {
      if (krSqlIsStringType(c)) {
        if (!krSqlIsStringType(t)) RaiseOperatorMismatch(term.OperatorToken());
        // The first term's locale is fetched once, at the first text concatenation, and the later
        // text terms are compared with it.
        if (!firstLocaleKnown) {
          firstLocale = terms_[0]->GetLocale(context);
          firstLocaleKnown = true;
        }
        if (!krSqlLocalesCompatible(firstLocale, term.GetLocale(context)))
          throw rtl::Exception("Incompatible locale information in concatenation");
      } else if (!(IsBytesType(c) && c == t)) {
        // Binary operands join only with their own type: krtBlob with krtBlob, but not with
        // krtBlobGraphic.
        RaiseOperatorMismatch(term.OperatorToken());
      }
    } else {
      // A date-time value difference (date - date) was typed above from the first pair.
      const bool dateDifference = i == 1 && term.AddOperator() == krSqlAddOpMinus &&
                                  t == krtDouble && IsDateTimeType(c) &&
                                  IsDateTimeType(terms_[0]->GetDataType(context));
      // The second date of a difference is excused from the checks below, which accept no date as
      // a right operand. This holds for i == 1 alone, so `d3 - d2 - d1` is refused at its last
      // term.
      if (!dateDifference) {
        if (!krSqlIsAdditiveNonDateType(c) && c != krtInterval)
          RaiseOperatorMismatch(term.OperatorToken());
        // A date takes nothing but intervals, so `d + 1` is refused.
        if (IsDateTimeType(t) && c != krtInterval) RaiseOperatorMismatch(term.OperatorToken());
        // An interval needs a date on its left and must be able to move it: `5 + interval` and `d
        // + (interval)` both fail here.
        if (c == krtInterval && (!IsDateTimeType(t) || !MovesDateTime(term)))
          RaiseOperatorMismatch(term.OperatorToken());
      }
    }
    // A text operand of a numeric expression leaves it numeric.
    if (krSqlIsNumericType(c))
      t = krSqlCommonNumericType(t, c);
    else if (krSqlIsStringType(c) && krSqlIsStringType(t))
      t = krSqlCommonStringType(t, c);
  }
  // An interval is neither a number nor text, so after `d + interval` the result keeps the type of
  // `d`.
  dataType_ = t;
  typeKnown_ = true;
}

int32_t TkrSqlSimpleExpression::GetDecimals(TkrSqlContext& context) {
  if (krSqlIsStringType(GetDataType(context))) {
    int32_t d = terms_[0]->GetDecimals(context);
    for (size_t i = 1; i < terms_.size(); ++i) {
      const int32_t e = terms_[i]->GetDecimals(context);
      // One operand with 0 decimals makes the whole text 0, and it stays 0 for the terms that
      // follow: 2 and 3 give 3, but 2, 0 and 3 give 0.
      d = d == 0 || e == 0 ? 0 : std::max(d, e);
    }
    return d;
  }
  int32_t d = 0;
  for (const auto& t : terms_) d = std::max(d, t->GetDecimals(context));
  return d;
}

int32_t TkrSqlSimpleExpression::GetUnits(TkrSqlContext& context) {
  // Summed in 64 bits and capped at the end, so large operands do not wrap the 32-bit result.
  // Terms of 10 and 20 units give 30, whatever operator stands between them.
  int64_t u = 0;
  for (const auto& t : terms_) u += t->GetUnits(context);
  return static_cast<int32_t>(std::min<int64_t>(u, INT32_MAX));
}

void TkrSqlSimpleExpression::Assign(const TkrSqlNode& source) {
  const TkrSqlSimpleExpression& s = AssignSource<TkrSqlSimpleExpression>(source);
  Clear();
  for (const auto& t : s.terms_) terms_.push_back(krSqlOwnedAs<TkrSqlTerm>(t->Clone(this)));
}

bool TkrSqlSimpleExpression::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlSimpleExpression*>(&other);
  if (!o || o->terms_.size() != terms_.size()) return false;
  // Order counts, so `a + b` and `b + a` are not equal.
  for (size_t i = 0; i < terms_.size(); ++i)
    if (!terms_[i]->Equals(o->terms_[i].get())) return false;
  return true;
}

std::u16string TkrSqlSimpleExpression::DoGetSqlText() const {
  std::u16string text;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (i > 0) text += rtl::AnsiToWide(gkrSqlAddOpTexts[terms_[i]->AddOperator()]);
    text += terms_[i]->GetSqlText();
  }
  return text;
}

void TkrSqlSimpleExpression::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                           bool includeSubqueries) {
  callback(userData, this, data);
  for (const auto& t : terms_) t->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlSimpleExpression::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(static_cast<int32_t>(terms_.size()));
  for (const auto& t : terms_) writer.WriteNode(*t);
}

void TkrSqlSimpleExpression::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  // Compute reads terms_[0] without a test, so an expression without terms is refused here.
  if (count <= 0) reader.RaiseDamaged("an expression without terms");
  Clear();
  for (int32_t i = 0; i < count; ++i) {
    TkrSqlNodePtr node = reader.ReadNode(this);
    if (!node->Is<TkrSqlTerm>()) reader.RaiseDamaged("an expression holds a " + node->ClassName());
    terms_.push_back(krSqlOwnedAs<TkrSqlTerm>(std::move(node)));
  }
}

void TkrSqlSimpleExpression::PrepareConstant(TkrSqlContext& context) {
  constantDecided_ = true;
  // A term that holds an interval literal does not count as constant, so a sum containing one is
  // computed anew on each request.
  for (const auto& t : terms_)
    if (!t->IsConstant(context)) return;
  constantValue_.Clear();
  Compute(context, constantValue_);
  constant_ = true;
}

bool TkrSqlSimpleExpression::IsAggregated(bool strict) {
  // Unlike ContainsAggregate this needs every term to qualify, so one term that is not aggregated
  // makes the answer false. An expression without terms answers false as well.
  for (const auto& t : terms_)
    if (!t->IsAggregated(strict)) return false;
  return !terms_.empty();
}

void TkrSqlSimpleExpression::GetValue(TkrSqlContext& context, rtl::Variant& value) {
  if (constant_ && constantDecided_) {
    value = constantValue_;
    return;
  }
  Compute(context, value);
}

void TkrSqlSimpleExpression::Compute(TkrSqlContext& context, rtl::Variant& value) {
  terms_[0]->GetValue(context, value);
  // A single term or a null first value is already the result, so neither the type nor the later
  // terms are needed.
  if (terms_.size() == 1 || value.IsNull()) return;
  // The result type decides whether intervals move a date and whether bytes are joined. For `d2 -
  // d1` it is krtDouble, so the two dates are plainly subtracted.
  const TkrFieldType r = GetDataType(context);
  for (size_t i = 1; i < terms_.size(); ++i) {
    TkrSqlTerm& term = *terms_[i];
    const TkrFieldType c = term.GetDataType(context);
    // Intervals are applied one after the other to the running value, so in `d + i1 - i2` the
    // second move starts from the result of the first.
    const bool interval = IsDateTimeType(r) && c == krtInterval;
    if (interval) {
      // The interval moves the date-time value; it has no value of its own.
      const rtl::TDateTime moved = term.AddOperator() == krSqlAddOpMinus
                                       ? term.SubtractIntervalFrom(value.AsDateTime())
                                       : term.AddIntervalTo(value.AsDateTime());
      value = rtl::Variant::FromDateTime(moved);
      continue;
    }
    term.GetValue(context, operand_);
    // The first null operand makes the result null, and the terms after it are not computed.
    if (operand_.IsNull()) {
      value = rtl::Variant::NullValue();
      return;
    }
    switch (term.AddOperator()) {
      case krSqlAddOpMinus:
        krSqlVariantArith(value, operand_, TkrSqlArithOp::Subtract);
        break;
      default:
        // Plus and concatenation both arrive here. For concatenation ComputeDataType has already
        // refused bytes beside text, so one side being bytes is enough to choose the joining of
        // bytes.
        if (IsBytesType(r) || IsBytesType(c))
          krSqlConcatBytes(value, operand_);
        else
          krSqlVariantArith(value, operand_, TkrSqlArithOp::Add);
        break;
    }
  }
}

TkrLocaleDescriptor* TkrSqlSimpleExpression::GetLocale(TkrSqlContext& context) {
  TkrLocaleDescriptor* l = terms_.empty() ? nullptr : terms_[0]->GetLocale(context);
  // The later terms are compared with the first one only, and the first one's locale is the
  // result.
  for (size_t i = 1; i < terms_.size(); ++i)
    if (!krSqlLocalesCompatible(l, terms_[i]->GetLocale(context)))
      throw rtl::Exception(rtl::Format("Incompatible locale information in expression:%s",
                                       {rtl::WideToAnsi(GetSqlText())}));
  return l;
}

namespace {

// "Any" over every factor of every term.
template <class F>
bool AnyFactor(const std::vector<rtl::Owned<TkrSqlTerm>>& terms, F&& f) {
  // Stops at the first factor that answers true, so the factors after it are not asked.
  for (const auto& t : terms)
    for (int i = 0; i < t->FactorCount(); ++i)
      if (f(*t->Factor(i))) return true;
  return false;
}

}  // namespace

bool TkrSqlSimpleExpression::ContainsAggregate(bool strict) {
  return AnyFactor(terms_, [&](TkrSqlFac& f) { return f.IsAggregated(strict); });
}

bool TkrSqlSimpleExpression::IsNull(TkrSqlContext& context) {
  // One null operand makes the whole value null, so asking the factors is enough, and the
  // arithmetic between them is not carried out.
  return AnyFactor(terms_, [&](TkrSqlFac& f) { return f.IsNull(context); });
}

bool TkrSqlSimpleExpression::IsLiteral() const {
  const TkrSqlFac* f = SingleFactor();
  return f && f->IsLiteral();
}

bool TkrSqlSimpleExpression::IsNullLiteral() const {
  const TkrSqlFac* f = SingleFactor();
  return f && f->IsNullLiteral();
}

bool TkrSqlSimpleExpression::IsParameter() const {
  const TkrSqlFac* f = SingleFactor();
  return f && f->Is<TkrSqlFacParm>();
}

std::string TkrSqlSimpleExpression::GetColumnName(bool qualified) const {
  return terms_.size() == 1 ? terms_[0]->GetColumnName(qualified) : "EXPR";
}

bool TkrSqlSimpleExpression::ReferencesColumns() {
  return AnyFactor(terms_, [](TkrSqlFac& f) { return f.ReferencesColumns(); });
}

void TkrSqlSimpleExpression::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) {
  // The callback returns false so that AnyFactor goes on to every factor; as the check returns
  // nothing, a mismatch can only show as an exception.
  AnyFactor(terms_, [&](TkrSqlFac& f) {
    f.CheckTypeCompatibility(context, dataType);
    return false;
  });
}

bool TkrSqlSimpleExpression::Simplify() {
  bool changed = false;
  // Simplify stands left of `||` so that it runs for each term; the other way round, the first
  // change would skip the rest. A term returns after its first change, so a further call may still
  // find work.
  for (const auto& t : terms_) changed = t->Simplify() || changed;
  return changed;
}

void TkrSqlSimpleExpression::Unbind() {
  for (const auto& t : terms_) t->Unbind();
  typeKnown_ = false;
}

bool TkrSqlSimpleExpression::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  // Searches for one factor that is not deterministic, so an expression without terms counts as
  // deterministic.
  return !AnyFactor(
      terms_, [&](TkrSqlFac& f) { return !f.IsDeterministic(context, columnsDeterministic); });
}

bool TkrSqlSimpleExpression::IsLocalVariable(TkrSqlContext& context, std::string& name) {
  TkrSqlFac* f = SingleFactor();
  return f && f->IsLocalVariable(context, name);
}

bool TkrSqlSimpleExpression::ReferencesTable(const std::string& name) {
  return AnyFactor(terms_, [&](TkrSqlFac& f) { return f.ReferencesTable(name); });
}

bool TkrSqlSimpleExpression::ReferencesColumn(const std::string& table, const std::string& field) {
  return AnyFactor(terms_, [&](TkrSqlFac& f) { return f.ReferencesColumn(table, field); });
}

bool TkrSqlSimpleExpression::YieldsBoolean(TkrSqlContext& context) {
  // The null literal is ruled out first, so it is not typed at all here.
  return !IsNullLiteral() && GetDataType(context) == krtBoolean;
}

bool TkrSqlSimpleExpression::UsesVariables(TkrSqlContext& context) {
  return AnyFactor(terms_, [&](TkrSqlFac& f) { return f.IsVariableOrExternal(context); });
}

bool TkrSqlSimpleExpression::HasBlobOperand(TkrSqlContext& context) {
  for (const auto& t : terms_) {
    const TkrFieldType c = t->GetDataType(context);
    if (c == krtBlob || c == krtBlobMemo || c == krtBlobGraphic || c == krtBlobWideMemo)
      return true;
  }
  return false;
}

bool TkrSqlSimpleExpression::GetUpperArgument(TkrSqlSimpleExpression*& argument) {
  // Cleared here because without a single factor nothing further down would set it.
  argument = nullptr;
  TkrSqlFac* f = SingleFactor();
  return f && f->GetUpperArgument(argument);
}

bool TkrSqlSimpleExpression::GetColumnNames(std::string& table, std::string& field) {
  TkrSqlFac* f = SingleFactor();
  return f && f->GetColumnNames(table, field);
}

bool TkrSqlSimpleExpression::SetColumnName(const std::string& table, const std::string& field) {
  TkrSqlFac* f = SingleFactor();
  return f && f->SetColumnName(table, field);
}

bool TkrSqlSimpleExpression::IsSimpleFunction(TkrSqlFac*& factor) {
  factor = nullptr;
  TkrSqlFac* f = SingleFactor();
  return f && f->IsSimpleFunction(factor);
}

bool TkrSqlSimpleExpression::HasOuterReference(TkrSqlContext& context) {
  return AnyFactor(terms_, [&](TkrSqlFac& f) { return f.IsOuterReference(context); });
}

// ---- TkrSqlSimpleExpressionList ----------------------------------------------------------

bool TkrSqlSimpleExpressionList::IsConstant(TkrSqlContext& context) {
  // The answer is kept after the first call. The loop ends at the first expression that is not
  // constant, and an empty list counts as constant.
  if (!constantDecided_) {
    allConstant_ = true;
    for (int i = 0; i < Count() && allConstant_; ++i)
      allConstant_ = GetExpression(i)->IsConstant(context);
    constantDecided_ = true;
  }
  return allConstant_;
}

bool TkrSqlSimpleExpressionList::Contains(TkrSqlContext& context, const rtl::Variant& value,
                                          bool trimText) {
  rtl::Variant item;
  for (int i = 0; i < Count(); ++i) {
    GetExpression(i)->GetValue(context, item);
    // A null item does not match and is not reported, so a caller that needs SQL's unknown result
    // has to test for nulls itself.
    if (item.IsNull()) continue;
    // Only the items are trimmed, so value must come in trimmed already: the item `ab  ` matches
    // the value `ab`, but a value `ab ` would not match it.
    if (trimText && rtl::VarIsStr(item))
      item = rtl::Variant(krSqlTrimTrailingBlanks(item.AsWideString()));
    if (rtl::VarSameValue(item, value)) return true;
  }
  return false;
}

void TkrSqlSimpleExpressionList::Unbind() {
  for (int i = 0; i < Count(); ++i) GetExpression(i)->Unbind();
}

rtl::Owned<TkrSqlSimpleExpression> krSqlColumnExpression(TkrSqlNode* parent, std::string_view table,
                                                         std::string_view field) {
  // Nodes are created from the top down, since each takes its parent at creation, and attached
  // from the bottom up once filled. Moving an Owned passes the pointer on and leaves the node
  // where it is, so the parent links stay valid.
  auto expr = krSqlOwnedAs<TkrSqlSimpleExpression>(
      TkrSqlSimpleExpression::StaticClassInfo()->Create(parent));
  auto term = krSqlOwnedAs<TkrSqlTerm>(TkrSqlTerm::StaticClassInfo()->Create(expr.get()));
  auto fac = krSqlOwnedAs<TkrSqlFacColumn>(TkrSqlFacColumn::StaticClassInfo()->Create(term.get()));
  auto ref = krSqlOwnedAs<TkrSqlFieldRef>(TkrSqlFieldRef::StaticClassInfo()->Create(fac.get()));
  // An empty table name is not set at all, which leaves the reference with its field name alone.
  if (!table.empty()) ref->SetTableName(table);
  ref->SetFieldName(field);
  // A moved handle no longer holds its node, so each attachment has to follow the last use of that
  // node.
  fac->SetChild(std::move(ref));
  term->AddFactor(std::move(fac));
  expr->AddTerm(std::move(term));
  return expr;
}

}  // namespace kr
