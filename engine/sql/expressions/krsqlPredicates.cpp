/*
 * Evaluates the predicates of SQL conditions (comparison, ALL/ANY, BETWEEN, IS, IN, EXISTS,
 * UNIQUE, MATCH) in three-valued logic, a NULL Variant standing for Unknown. Typing comes first:
 * CheckTypes settles operand types and, where strings are compared, locales and trailing-blank
 * flags, which the evaluation then reads without asking again. PrepareConstant computes a
 * predicate over constant operands once and keeps the result; otherwise Compute works on the
 * current record. Operands and sub-queries are owned child nodes, so pointers cached into them
 * have to be dropped whenever the operands are replaced or unbound. Each SaveToPSM and its
 * LoadFromPSM must keep the same order of fields.
 */
#include "engine/sql/expressions/krsqlPredicates.h"

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/expressions/krsqlSubQuery.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Turns an owned operand into a reference and raises a statement error when it is absent, so the
// callers can use the result without a null test of their own.
TkrSqlSimpleExpression& Required(const TkrSqlExprPtr& e) {
  if (!e) TkrSqlNode::RaiseNotImplemented(" a predicate without its operand");
  return *e;
}

// A missing child renders as empty text instead of raising, so an incomplete predicate can still
// be shown, for example inside an error message.
std::u16string TextOf(const TkrSqlNode* node) {
  return node ? node->GetSqlText() : std::u16string();
}

// Skips a null child, which lets the DoForEachNode methods pass optional operands without testing
// them.
void Walk(TkrSqlNode* node, TkrSqlNodeCallback callback, void* userData, void* data,
          bool includeSubqueries) {
  if (node) node->ForEachNode(callback, userData, data, includeSubqueries);
}

// The sub-query as a statement: the questions every statement answers.
TkrSqlRootNode* QueryRoot(const TkrSqlNodePtr& q) {
  // The cast gives null both for an empty pointer and for a node that is no statement; the helpers
  // below then answer false or do nothing.
  return dynamic_cast<TkrSqlRootNode*>(q.get());
}

bool QueryReferencesTable(const TkrSqlNodePtr& q, const std::string& name) {
  TkrSqlRootNode* root = QueryRoot(q);
  return root && root->ReferencesTable(name);
}

bool QueryReferencesColumn(const TkrSqlNodePtr& q, const std::string& table,
                           const std::string& field) {
  TkrSqlRootNode* root = QueryRoot(q);
  return root && root->ReferencesColumn(table, field);
}

bool QueryUsesVariables(const TkrSqlNodePtr& q, TkrSqlContext& context) {
  TkrSqlRootNode* root = QueryRoot(q);
  return root && root->UsesVariables(context);
}

bool QuerySimplify(const TkrSqlNodePtr& q) {
  TkrSqlRootNode* root = QueryRoot(q);
  return root && root->Simplify();
}

// Forgets the sub-query's binding and result.
void QueryUnprepare(const TkrSqlNodePtr& q) {
  if (TkrSqlRootNode* root = QueryRoot(q)) root->Unprepare();
}

// Sub-queries written here carry no presence mark in the stream, and the matching loaders call
// ReadNode unconditionally. A missing one therefore has to be refused at the time of writing.
void WriteSubQuery(TkrSqlPSMWriter& writer, const TkrSqlNodePtr& q) {
  if (!q) TkrSqlNode::RaiseNotImplemented(" storing a predicate without its sub-query");
  writer.WriteNode(*q);
}

// Both ends belong to the range. The test relies on the declaration order of the field types, so
// moving a type in that enumeration changes which types compare with each other.
bool InRange(TkrFieldType t, TkrFieldType first, TkrFieldType last) {
  return t >= first && t <= last;
}

bool IsComparedNumber(TkrFieldType t) {
  return InRange(t, krtByte, krtCurrency) || t == krtRecRev || t == krtBCD || t == krtFmtBCD;
}

bool IsComparedBinary(TkrFieldType t) {
  return t == krtBlob || t == krtBlobGraphic || t == krtByteArray;
}

bool IsComparedDateTime(TkrFieldType t) {
  return t == krtDate || t == krtTime || t == krtDateTime;
}

// A session option of the statement: from the context's session when it has one, else from
// the session that owns the node's statement.
bool OptionIsOne(TkrSqlContext& context, const TkrSqlNode& node, const char* name) {
  // In both branches the option must be on explicitly: in the fallback only the exact text "1"
  // counts, and an option that is not set, or a missing gkrSqlStatementOption, reads as off.
  if (context.OptionSource()) return context.OptionIsOne(name);
  std::string value;
  return gkrSqlStatementOption && gkrSqlStatementOption(node, name, value) && value == "1";
}

// The rule is chosen by t2, so the order of the two types matters. With t1 = krtByte and t2 =
// krtBoolean the pair passes at once; with t1 = krtBoolean and t2 = krtByte it passes only under
// kSqlOptionNonStrictAssignment. A t2 that belongs to none of the groups compares only with its
// own type, which the first line has already accepted.
bool Comparable(TkrSqlContext& context, const TkrSqlNode& node, TkrFieldType t1, TkrFieldType t2) {
  if (t1 == t2) return true;
  if (t2 == krtBoolean) return InRange(t1, krtByte, krtInt64);
  if (krSqlIsStringType(t2)) return krSqlIsStringType(t1);
  if (IsComparedNumber(t2))
    return IsComparedNumber(t1) ||
           (t1 == krtBoolean && OptionIsOne(context, node, kSqlOptionNonStrictAssignment));
  // Equal types have returned true above, so the option matters only for a mix such as krtDate
  // with krtDateTime.
  if (IsComparedDateTime(t2))
    return IsComparedDateTime(t1) && OptionIsOne(context, node, kSqlOptionExtendedDateTime);
  if (IsComparedBinary(t2)) return IsComparedBinary(t1);
  return false;
}

}  // namespace

// Raises when the types do not compare and otherwise does nothing. A comparison passes its left
// type as t1 and its right type as t2, whereas IN passes the list's type as t1 and the tested
// value's as t2; text only completes the message.
void krSqlCheckComparable(TkrSqlContext& context, const TkrSqlNode& node, TkrFieldType t1,
                          TkrFieldType t2, const std::string& text) {
  if (Comparable(context, node, t1, t2)) return;
  throw rtl::Exception(rtl::Format(
      "Type mismatch (%s <> %s) when comparing %s ",
      {std::string(gkrFieldTypeIdentifiers[t1]), std::string(gkrFieldTypeIdentifiers[t2]), text}));
}

namespace {

// An operand whose length kind is its own: it reads a column, a variable, an externally
// supplied value, a sub-query or an aggregate (a routine over such operands included).
bool HasOwnLengthKind(TkrSqlSimpleExpression& operand) {
  if (operand.IsNullLiteral()) return false;
  bool own = false;
  // The walk leaves out the inside of sub-queries, because the TkrSqlFacSub node itself already
  // settles the answer. The callback cannot end the walk, so it only ever sets the flag and never
  // clears it.
  operand.ForEachNode(
      [](void* found, TkrSqlNode* node, void*) {
        // A routine reference does not count by itself; what decides is whether one of the
        // operands below it is a column, a variable or another operand with a length kind.
        if (node->Is<TkrSqlFieldRef>()) {
          if (static_cast<TkrSqlFieldRef*>(node)->Kind() != TkrSqlRefKind::Routine)
            *static_cast<bool*>(found) = true;
        } else if (node->Is<TkrSqlFacSub>() || node->Is<TkrSqlFacAgg>()) {
          *static_cast<bool*>(found) = true;
        }
      },
      &own, nullptr, false);
  return own;
}

}  // namespace

// Decides for each side whether trailing blanks are dropped before comparing. Non-zero decimals
// mark a string operand as fixed-length. Two operands with their own kind are trimmed each by its
// own; if only one has a kind, it decides for both. So a fixed-length column holding 'ab   '
// equals the literal 'ab ', while against a varying-length column the literal's blank counts.
void krSqlTrailingBlankRule(TkrSqlContext& context, TkrSqlSimpleExpression* a,
                            TkrSqlSimpleExpression* b, bool& trimA, bool& trimB) {
  const bool ownA = a && HasOwnLengthKind(*a);
  const bool ownB = b && HasOwnLengthKind(*b);
  // GetDecimals is asked only of operands with a length kind of their own, which keeps the
  // question away from an absent operand and from a NULL literal.
  const bool fixedA = ownA && a->GetDecimals(context) != 0;
  const bool fixedB = ownB && b->GetDecimals(context) != 0;
  if (ownA && ownB) {
    trimA = fixedA;
    trimB = fixedB;
  } else if (ownA || ownB) {
    trimA = trimB = ownA ? fixedA : fixedB;
  } else {
    // Neither side has a kind of its own, as with two literals: both are trimmed, so 'a' = 'a  '
    // holds. If one side is absent, nothing is trimmed.
    trimA = trimB = a && b;
  }
}

// Gives the value's side of the trailing-blank rule for a key lookup: a value with its own length
// kind follows that kind, and any other value, such as a literal, takes over the kind of the
// column it is looked up in.
bool krSqlKeyValueIgnoresTrailingBlanks(TkrSqlContext& context, TkrSqlSimpleExpression& value,
                                        const TkrSqlFieldProxy& column) {
  if (HasOwnLengthKind(value)) return value.GetDecimals(context) != 0;
  return column.GetDecimals() != 0;
}

// The rule for a column known only by its fixed or varying kind, such as the result column of a
// sub-query. The column always follows its own kind; the operand follows its own if it has one and
// otherwise the column's, also when the operand is absent.
void krSqlTrailingBlankRuleAgainstColumn(TkrSqlContext& context, TkrSqlSimpleExpression* a,
                                         bool columnFixed, bool& trimA, bool& trimColumn) {
  trimColumn = columnFixed;
  trimA = a && HasOwnLengthKind(*a) ? a->GetDecimals(context) != 0 : columnFixed;
}

// Gives the operator that holds exactly where op fails for two non-NULL values, so NOT (a < b)
// becomes a >= b. With a NULL operand both forms stay Unknown, since Compute never gets as far as
// the operator. Negating twice returns the first operator; one without a counterpart comes back
// unchanged.
TkrSqlRelOp krSqlNegatedRelOp(TkrSqlRelOp op) {
  switch (op) {
    case krSqlOpEqual:
      return krSqlOpNotEqual;
    case krSqlOpNotEqual:
      return krSqlOpEqual;
    case krSqlOpLess:
      return krSqlOpGreaterEqual;
    case krSqlOpGreaterEqual:
      return krSqlOpLess;
    case krSqlOpGreater:
      return krSqlOpLessEqual;
    case krSqlOpLessEqual:
      return krSqlOpGreater;
    case krSqlOpPercent:
      return krSqlOpPercent2;
    case krSqlOpPercent2:
      return krSqlOpPercent;
    default:
      return op;
  }
}

// Gives the operator for exchanged operands, so 5 < x becomes x > 5. This is not negation: < turns
// into > and not into >=. Operators without a mirrored form, equality among them, are returned as
// they are.
TkrSqlRelOp krSqlSwappedRelOp(TkrSqlRelOp op) {
  switch (op) {
    case krSqlOpLessEqual:
      return krSqlOpGreaterEqual;
    case krSqlOpLess:
      return krSqlOpGreater;
    case krSqlOpGreater:
      return krSqlOpLess;
    case krSqlOpGreaterEqual:
      return krSqlOpLessEqual;
    default:
      return op;
  }
}

// ---- ALL / ANY -----------------------------------------------------------------------------

void TkrSqlAllOrAnyClause::Assign(const TkrSqlNode& source) {
  // The sub-query is cloned with this clause as its owner, so binding or unbinding the copy leaves
  // the source's sub-query alone.
  const TkrSqlAllOrAnyClause& s = AssignSource<TkrSqlAllOrAnyClause>(source);
  isAll_ = s.isAll_;
  subQuery_ = krSqlCloneOf(s.subQuery_, this);
}

void TkrSqlAllOrAnyClause::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteBoolean(isAll_);
  WriteSubQuery(writer, subQuery_);
}

void TkrSqlAllOrAnyClause::LoadFromPSM(TkrSqlPSMReader& reader) {
  isAll_ = reader.ReadBoolean();
  subQuery_ = reader.ReadNode(this);
}

bool TkrSqlAllOrAnyClause::DoEquals(const TkrSqlNode& other) const {
  const auto* o =
      other.Is<TkrSqlAllOrAnyClause>() ? static_cast<const TkrSqlAllOrAnyClause*>(&other) : nullptr;
  return o && o->isAll_ == isAll_ && krSqlNodesEqual(subQuery_.get(), o->subQuery_.get());
}

std::u16string TkrSqlAllOrAnyClause::DoGetSqlText() const {
  return (isAll_ ? u" ALL (" : u" ANY (") + TextOf(subQuery_.get()) + u")";
}

// Runs the sub-query during the type check of the comparison, in place of the operand type check
// that a plain right operand gets.
void TkrSqlAllOrAnyClause::Prepare(TkrSqlContext& context) {
  krSqlSubQueryOf(subQuery_.get()).ExecuteSubQuery(context, true);
}

// The left value is read while the result is being produced, so the two must be different
// variables; TkrSqlCPSimple::Compute copies its value for this reason.
void TkrSqlAllOrAnyClause::Evaluate(TkrSqlContext& context, TkrSqlRelOp op,
                                    const rtl::Variant& left, rtl::Variant& result) {
  TkrSqlSubQuery& query = krSqlSubQueryOf(subQuery_.get());
  if (isAll_)
    query.CompareAll(context, op, result, left);
  else
    query.CompareAny(context, op, result, left);
}

bool TkrSqlAllOrAnyClause::Simplify() {
  return QuerySimplify(subQuery_);
}

void TkrSqlAllOrAnyClause::Unbind() {
  QueryUnprepare(subQuery_);
}

void TkrSqlAllOrAnyClause::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                         bool includeSubqueries) {
  callback(userData, this, data);
  // Without includeSubqueries a walk stays within the enclosing statement and sees this clause but
  // nothing of the inner query.
  if (includeSubqueries) Walk(subQuery_.get(), callback, userData, data, includeSubqueries);
}

// ---- Comparison ----------------------------------------------------------------------------

TkrFieldType TkrSqlCPSimple::GetDataType(TkrSqlContext& context) {
  // Without an operator the node is only a wrapper around its left expression, and type, decimals,
  // units, locale and column name all come from there. With an operator the result is Boolean, and
  // asking for the type also checks the operands. A quantified right side is left out because
  // Prepare handles it.
  if (operator_ == krSqlOpNone) return Required(left_).GetDataType(context);
  if (right_ && !quantifier_) CheckOperandTypes(context);
  return krtBoolean;
}

// The comparability of the two operands' types, then the right operand's compatibility with
// the left's type. A NULL literal compares with anything (the comparison is Unknown); a
// Boolean compared with a number passes on the comparability rule alone.
void TkrSqlCPSimple::CheckOperandTypes(TkrSqlContext& context) {
  TkrSqlSimpleExpression& left = Required(left_);
  TkrSqlSimpleExpression& right = Required(right_);
  if (left.IsNullLiteral() || right.IsNullLiteral()) return;
  const TkrFieldType t1 = left.GetDataType(context);
  const TkrFieldType t2 = right.GetDataType(context);
  // The text is made before the check because it has to name the token position and both operands
  // should krSqlCheckComparable raise.
  const std::string text = TokenPositionText(token_) + "(" + rtl::WideToAnsi(left.GetSqlText()) +
                           ", " + rtl::WideToAnsi(right.GetSqlText()) + ")";
  krSqlCheckComparable(context, *this, t1, t2, text);
  // The condition is true when both sides are Boolean or neither is. For INT against INT it reads
  // false == false, so the right operand is checked against the left type; for Boolean against a
  // number it reads true == false and the check is skipped.
  if ((t1 == krtBoolean) == (t2 == krtBoolean)) right.CheckTypeCompatibility(context, t1);
}

int32_t TkrSqlCPSimple::GetDecimals(TkrSqlContext& context) {
  return operator_ == krSqlOpNone ? Required(left_).GetDecimals(context) : 0;
}

int32_t TkrSqlCPSimple::GetUnits(TkrSqlContext& context) {
  return operator_ == krSqlOpNone ? Required(left_).GetUnits(context) : 1;
}

void TkrSqlCPSimple::Assign(const TkrSqlNode& source) {
  const TkrSqlCPSimple& s = AssignSource<TkrSqlCPSimple>(source);
  // Clear drops the old operands and the quick form that points into them before the new ones are
  // cloned. The source must therefore be a different node, since its operands are read only
  // afterwards.
  Clear();
  left_ = krSqlCloneOf(s.left_, this);
  right_ = krSqlCloneOf(s.right_, this);
  quantifier_ = krSqlCloneOf(s.quantifier_, this);
  operator_ = s.operator_;
  token_ = s.token_;
}

// The layout is left operand, operator, then a 1 or 0 before each of the two optional parts. The
// loader reads a part only after a 1. The token is not stored.
void TkrSqlCPSimple::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteNode(Required(left_));
  writer.WriteInteger(operator_);
  writer.WriteInteger(right_ ? 1 : 0);
  if (right_) writer.WriteNode(*right_);
  writer.WriteInteger(quantifier_ ? 1 : 0);
  if (quantifier_) writer.WriteNode(*quantifier_);
}

void TkrSqlCPSimple::LoadFromPSM(TkrSqlPSMReader& reader) {
  Clear();
  left_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
  const int32_t op = reader.ReadInteger();
  // The number is checked before the cast because operator_ later serves as an index into
  // gkrSqlRelOpNames.
  if (op < krSqlOpNone || op > krSqlOpPercent2)
    reader.RaiseDamaged("a comparison operator out of range");
  operator_ = static_cast<TkrSqlRelOp>(op);
  if (reader.ReadInteger() == 1)
    right_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
  if (reader.ReadInteger() == 1)
    quantifier_ = krSqlReadNodeAs<TkrSqlAllOrAnyClause>(reader, this, false);
}

void TkrSqlCPSimple::PrepareConstant(TkrSqlContext& context) {
  // Typing has to come before the decision is recorded: CheckTypes clears constantDecided_ and
  // constant_, so running it later would throw the decision away.
  EnsureTypes(context);
  constantDecided_ = true;
  constant_ = false;
  if (!Required(left_).IsConstant(context)) return;
  // A comparison is constant only if both sides are. One with ALL or ANY never is, because its
  // right side comes from a sub-query.
  if (operator_ != krSqlOpNone && (quantifier_ || !right_ || !right_->IsConstant(context))) return;
  constantValue_.Clear();
  // constant_ is set only after Compute has filled constantValue_. If the computation raises,
  // constant_ stays false and no half-made value is handed out.
  Compute(context, constantValue_);
  constant_ = true;
}

// Only the bare expression form passes on an aggregate in its operand; a node with an operator
// answers false.
bool TkrSqlCPSimple::IsAggregated(bool strict) {
  return operator_ == krSqlOpNone && left_ && left_->IsAggregated(strict);
}

// Settles everything Compute needs for each record. A bare expression only resolves its type, a
// quantified comparison runs its sub-query, and a plain one checks its two operands against each
// other. Locales and blank flags are stored afterwards. The NULL literal is not asked for its
// type, as it raises in a context that does not allow it.
void TkrSqlCPSimple::CheckTypes(TkrSqlContext& context) {
  TkrSqlSimpleExpression& left = Required(left_);
  if (operator_ == krSqlOpNone && !left.IsNullLiteral())
    left.GetDataType(context);
  else if (quantifier_)
    quantifier_->Prepare(context);
  else if (right_)
    CheckOperandTypes(context);
  // A NULL literal has neither locale nor decimals.
  TkrSqlSimpleExpression* right = right_ && !right_->IsNullLiteral() ? right_.get() : nullptr;
  const bool leftNull = left.IsNullLiteral();
  leftLocale_ = leftNull ? nullptr : left.GetLocale(context);
  rightLocale_ = right ? right->GetLocale(context) : nullptr;
  // A missing locale, as for a NULL literal or an absent right side, is passed as null.
  if (!krSqlLocalesCompatible(leftLocale_, rightLocale_))
    throw rtl::Exception("Incompatible locale information in comparison");
  krSqlTrailingBlankRule(context, &left, right_.get(), leftTrimBlanks_, rightTrimBlanks_);
  typesChecked_ = true;
  // New types or locales can change the outcome, so an earlier constant result is dropped and has
  // to be decided again.
  constantDecided_ = false;
  constant_ = false;
}

// Checks the node where a value of fieldType is wanted. A bare expression must itself be
// compatible with that type. A comparison has its operands checked and then accepts only
// krtBoolean, since that is what it yields; a quantified one returns before either test.
void TkrSqlCPSimple::CheckBooleanOperand(TkrSqlContext& context, TkrFieldType fieldType) {
  if (operator_ == krSqlOpNone) {
    Required(left_).CheckTypeCompatibility(context, fieldType);
    return;
  }
  if (quantifier_) return;
  if (right_) CheckOperandTypes(context);
  if (fieldType != krtBoolean) RaiseTypeMismatch("");
}

void TkrSqlCPSimple::Clear() {
  // The quick form holds a raw pointer to the column inside left_, so it must be forgotten before
  // that operand is destroyed.
  ForgetQuickForm();
  left_.reset();
  right_.reset();
  quantifier_.reset();
}

std::string TkrSqlCPSimple::GetColumnName(bool qualified) const {
  return operator_ == krSqlOpNone && left_ ? left_->GetColumnName(qualified) : "COND";
}

TkrLocaleDescriptor* TkrSqlCPSimple::GetLocale(TkrSqlContext& context) {
  return operator_ == krSqlOpNone && !quantifier_ ? Required(left_).GetLocale(context) : nullptr;
}

void TkrSqlCPSimple::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  EnsureTypes(context);
  if (IsConstant(context)) {
    value = constantValue_;
    return;
  }
  Compute(context, value);
}

// The caller's value doubles as the buffer for the left operand. For a bare expression that is
// already the result. A NULL on the left is the result too, so the right operand is not evaluated
// at all.
void TkrSqlCPSimple::Compute(TkrSqlContext& context, rtl::Variant& value) {
  Required(left_).GetValue(context, value);
  if (operator_ == krSqlOpNone || value.IsNull()) return;
  if (quantifier_) {
    // The left value is moved aside because the clause writes its result into value while still
    // comparing with the left one. rightValue_ is free to serve as the buffer, as a quantified
    // comparison has no right operand to read.
    rightValue_ = value;
    quantifier_->Evaluate(context, operator_, rightValue_, value);
    return;
  }
  Required(right_).GetValue(context, rightValue_);
  if (rightValue_.IsNull()) {
    value = rtl::Variant::NullValue();
    return;
  }
  // Both values are non-NULL here, so the outcome is a definite true or false: for x < 5 with x =
  // 3 the variant becomes true.
  const bool holds = krSqlCompareVariants(operator_, value, rightValue_, leftLocale_, rightLocale_,
                                          leftTrimBlanks_, rightTrimBlanks_, true);
  value = rtl::Variant(holds);
}

namespace {

// A stored field QuickTruth can read: a table's own field (no computed column), no BLOB, of
// a type with a number.
bool QuickReadable(TkrSqlFieldProxy* field) {
  TkrSqlNumber unused;
  static const uint8_t kZero[8] = {};
  // The class must match exactly, so a proxy class derived from TkrSqlFieldProxy is turned down.
  // krSqlNumberOfField is called only for its return value, which tells whether the type can be
  // read as a number; the zero bytes are there to give it something to read and the number is
  // ignored.
  return field && !field->IsBlob() && field->ClassType() == TkrSqlFieldProxy::StaticClassInfo() &&
         krSqlNumberOfField(field->DataType(), kZero, unused);
}

}  // namespace

// Recognises the form column, operator, numeric literal, which QuickTruth can answer from the
// record bytes without variants. x < 5 qualifies. 5 < x does not, because the right side must be
// the literal; -x < 5 fails on the sign and x < y on its right operand. The cheap tests of the
// shape run before the types are resolved.
TkrSqlCPSimple::TQuickForm TkrSqlCPSimple::DecideQuickForm(TkrSqlContext& context) {
  // The operator test is a range over the enumeration, so every operator declared between
  // krSqlOpEqual and krSqlOpNotEqual must be one that krSqlCompareNumbers can handle.
  if (operator_ < krSqlOpEqual || operator_ > krSqlOpNotEqual || quantifier_ || !right_ || !left_ ||
      !right_->IsLiteral())
    return TQuickForm::No;
  EnsureTypes(context);
  if (IsConstant(context) || !right_->IsConstant(context)) return TQuickForm::No;
  const rtl::Variant* literal = right_->KnownConstantValue();
  // The literal is converted to a number once and kept in quickLiteral_, which saves the
  // conversion for each record.
  if (!literal || !krSqlNumberOfVariant(*literal, quickLiteral_)) return TQuickForm::No;
  // The left operand is one column factor without a sign (a column is never constant).
  TkrSqlFac* factor = left_->SingleFactor();
  if (!factor || factor->Negated() || !factor->Is<TkrSqlFacColumn>()) return TQuickForm::No;
  quickColumn_ = static_cast<TkrSqlFacColumn*>(factor)->FieldRef();
  if (!quickColumn_) return TQuickForm::No;
  // No field has been tested yet; QuickField tests the column's field on its first use.
  quickField_ = nullptr;
  return TQuickForm::Yes;
}

// Returns the field the column reads at the moment, or null if it cannot be read the quick way.
// The last field that passed is remembered, so the test runs again only when the column switches
// to another one. A refused field does not replace the remembered one.
TkrSqlFieldProxy* TkrSqlCPSimple::QuickField() {
  // Grouped execution may have the column read another field for a while.
  TkrSqlFieldProxy* field = quickColumn_->ColumnField();
  if (field == quickField_) return field;
  if (!QuickReadable(field)) return nullptr;
  quickField_ = field;
  return field;
}

// Returns false when the quick way does not apply. The truth is then left untouched and the caller
// has to evaluate the predicate in the general way. The choice of form is made once and holds
// until ForgetQuickForm.
bool TkrSqlCPSimple::QuickTruth(TkrSqlContext& context, TkrSqlTruth& truth) {
  if (quickForm_ == TQuickForm::Undecided) quickForm_ = DecideQuickForm(context);
  if (quickForm_ != TQuickForm::Yes) return false;
  TkrSqlFieldProxy* field = QuickField();
  if (!field) return false;
  const uint8_t* record = field->TableProxy()->RecordBuffer();
  // A table without a current record counts like a NULL field and gives Unknown. The null state
  // must be tested before the field's bytes are read, as they are not looked at for a NULL.
  if (!record || field->FieldsDescriptor()->IsFieldNullUnchecked(field->FieldNumber(), record)) {
    truth = TkrSqlTruth::Unknown;
    return true;
  }
  TkrSqlNumber left;
  // The return value can be ignored because QuickReadable has already accepted this data type.
  krSqlNumberOfField(field->DataType(), record + field->Offset(), left);
  truth = krSqlTruthOf(krSqlCompareNumbers(operator_, left, quickLiteral_));
  return true;
}

bool TkrSqlCPSimple::YieldsBoolean(TkrSqlContext& context) {
  return operator_ != krSqlOpNone || Required(left_).YieldsBoolean(context);
}

bool TkrSqlCPSimple::IsCorrelated(TkrSqlContext&) {
  return false;
}

bool TkrSqlCPSimple::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  return Required(left_).IsDeterministic(context, columnsDeterministic) &&
         (!right_ || right_->IsDeterministic(context, columnsDeterministic));
}

bool TkrSqlCPSimple::ReferencesTable(const std::string& name) {
  return (left_ && left_->ReferencesTable(name)) || (right_ && right_->ReferencesTable(name));
}

bool TkrSqlCPSimple::ReferencesColumn(const std::string& table, const std::string& field) {
  return (left_ && left_->ReferencesColumn(table, field)) ||
         (right_ && right_->ReferencesColumn(table, field));
}

bool TkrSqlCPSimple::UsesVariables(TkrSqlContext& context) {
  return (left_ && left_->UsesVariables(context)) || (right_ && right_->UsesVariables(context));
}

bool TkrSqlCPSimple::Simplify() {
  // Simplifying may rebuild the left operand, and the quick form points to a column inside it. In
  // the next line the first operand that returns true ends the call, so the later ones are reached
  // only by a call in which the earlier ones return false.
  ForgetQuickForm();
  return (left_ && left_->Simplify()) || (right_ && right_->Simplify()) ||
         (quantifier_ && quantifier_->Simplify());
}

void TkrSqlCPSimple::Unbind() {
  TkrSqlCP::Unbind();
  // The quick form depends on the column's bound field, and the locales below were obtained from
  // the bound operands, so neither may outlive the binding.
  ForgetQuickForm();
  if (left_) left_->Unbind();
  if (right_) right_->Unbind();
  if (quantifier_) quantifier_->Unbind();
  leftLocale_ = rightLocale_ = nullptr;
}

void TkrSqlCPSimple::ResolveTypes(TkrSqlContext& context) {
  Required(left_).GetDataType(context);
  if (right_) right_->GetDataType(context);
  // The locale test applies only to a real comparison; a bare expression has nothing to be
  // incompatible with. CheckTypes then repeats the typing and stores the results.
  if (operator_ != krSqlOpNone &&
      !krSqlLocalesCompatible(left_->GetLocale(context),
                              right_ ? right_->GetLocale(context) : nullptr))
    throw rtl::Exception("Incompatible locale information in comparison");
  CheckTypes(context);
}

bool TkrSqlCPSimple::DoEquals(const TkrSqlNode& other) const {
  const auto* o = other.Is<TkrSqlCPSimple>() ? static_cast<const TkrSqlCPSimple*>(&other) : nullptr;
  return o && o->operator_ == operator_ && krSqlNodesEqual(left_.get(), o->left_.get()) &&
         krSqlNodesEqual(right_.get(), o->right_.get()) &&
         krSqlNodesEqual(quantifier_.get(), o->quantifier_.get());
}

std::u16string TkrSqlCPSimple::DoGetSqlText() const {
  std::u16string text = TextOf(left_.get());
  if (operator_ == krSqlOpNone) return text;
  text += u" " + rtl::AnsiToWide(gkrSqlRelOpNames[operator_]);
  return text + (quantifier_ ? quantifier_->GetSqlText() : TextOf(right_.get()));
}

void TkrSqlCPSimple::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                   bool includeSubqueries) {
  callback(userData, this, data);
  Walk(left_.get(), callback, userData, data, includeSubqueries);
  Walk(right_.get(), callback, userData, data, includeSubqueries);
  Walk(quantifier_.get(), callback, userData, data, includeSubqueries);
}

// ---- BETWEEN -------------------------------------------------------------------------------

void TkrSqlCPBetween::Assign(const TkrSqlNode& source) {
  const TkrSqlCPBetween& s = AssignSource<TkrSqlCPBetween>(source);
  negated_ = s.negated_;
  tested_ = krSqlCloneOf(s.tested_, this);
  low_ = krSqlCloneOf(s.low_, this);
  high_ = krSqlCloneOf(s.high_, this);
}

// The order is negation, tested value, low end, high end. All three operands are required, so the
// stream needs no presence marks.
void TkrSqlCPBetween::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteBoolean(negated_);
  writer.WriteNode(Required(tested_));
  writer.WriteNode(Required(low_));
  writer.WriteNode(Required(high_));
}

void TkrSqlCPBetween::LoadFromPSM(TkrSqlPSMReader& reader) {
  negated_ = reader.ReadBoolean();
  tested_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
  low_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
  high_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
}

void TkrSqlCPBetween::PrepareConstant(TkrSqlContext& context) {
  EnsureTypes(context);
  constantDecided_ = true;
  // All three operands must be constant; a single column among them means computing for each
  // record.
  constant_ = Required(tested_).IsConstant(context) && Required(low_).IsConstant(context) &&
              Required(high_).IsConstant(context);
  if (!constant_) return;
  constantValue_.Clear();
  Compute(context, constantValue_);
}

// The tested value sets the type, and both ends have to be compatible with it.
void TkrSqlCPBetween::CheckTypes(TkrSqlContext& context) {
  const TkrFieldType t = Required(tested_).GetDataType(context);
  Required(low_).CheckTypeCompatibility(context, t);
  Required(high_).CheckTypeCompatibility(context, t);
  // The two ends compare as the comparisons x >= low and x <= high do.
  auto localeOf = [&context](TkrSqlSimpleExpression& e) {
    return e.IsNullLiteral() ? nullptr : e.GetLocale(context);
  };
  testedLocale_ = localeOf(*tested_);
  lowLocale_ = localeOf(*low_);
  highLocale_ = localeOf(*high_);
  // Each end is paired with the tested value separately, because the tested value may need
  // trimming against one end and not the other. A literal tested between a fixed-length column and
  // a varying-length one is trimmed for the low comparison but kept whole for the high one.
  krSqlTrailingBlankRule(context, tested_.get(), low_.get(), trimTestedToLow_, trimLow_);
  krSqlTrailingBlankRule(context, tested_.get(), high_.get(), trimTestedToHigh_, trimHigh_);
  typesChecked_ = true;
}

void TkrSqlCPBetween::Clear() {
  tested_.reset();
  low_.reset();
  high_.reset();
}

void TkrSqlCPBetween::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  if (IsConstant(context)) {
    value = constantValue_;
    return;
  }
  Compute(context, value);
}

// All three operands are read before anything is decided. A NULL among them makes the result NULL,
// and negated_ plays no part then.
void TkrSqlCPBetween::Compute(TkrSqlContext& context, rtl::Variant& value) {
  rtl::Variant low, high;
  Required(tested_).GetValue(context, value);
  Required(low_).GetValue(context, low);
  Required(high_).GetValue(context, high);
  if (value.IsNull() || low.IsNull() || high.IsNull()) {
    value = rtl::Variant::NullValue();
    return;
  }
  // Both ends belong to the range, and the high end is compared only if the low one holds. 5
  // BETWEEN 3 AND 7 gives 5 >= 3 and 5 <= 7, so inside is true; with NOT, true != true gives
  // false. Ends in the wrong order, as in 5 BETWEEN 7 AND 3, contain nothing.
  const bool inside = krSqlCompareVariants(krSqlOpGreaterEqual, value, low, testedLocale_,
                                           lowLocale_, trimTestedToLow_, trimLow_, true) &&
                      krSqlCompareVariants(krSqlOpLessEqual, value, high, testedLocale_,
                                           highLocale_, trimTestedToHigh_, trimHigh_, true);
  value = rtl::Variant(inside != negated_);
}

bool TkrSqlCPBetween::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  return Required(tested_).IsDeterministic(context, columnsDeterministic) &&
         Required(low_).IsDeterministic(context, columnsDeterministic) &&
         Required(high_).IsDeterministic(context, columnsDeterministic);
}

bool TkrSqlCPBetween::ReferencesTable(const std::string& name) {
  return Required(tested_).ReferencesTable(name) || Required(low_).ReferencesTable(name) ||
         Required(high_).ReferencesTable(name);
}

bool TkrSqlCPBetween::ReferencesColumn(const std::string& table, const std::string& field) {
  return Required(tested_).ReferencesColumn(table, field) ||
         Required(low_).ReferencesColumn(table, field) ||
         Required(high_).ReferencesColumn(table, field);
}

bool TkrSqlCPBetween::UsesVariables(TkrSqlContext& context) {
  return Required(tested_).UsesVariables(context) || Required(low_).UsesVariables(context) ||
         Required(high_).UsesVariables(context);
}

bool TkrSqlCPBetween::Simplify() {
  return Required(tested_).Simplify() || Required(low_).Simplify() || Required(high_).Simplify();
}

void TkrSqlCPBetween::Unbind() {
  TkrSqlCP::Unbind();
  // Unbinding tolerates missing operands, so a cleared or partly built predicate can be unbound
  // without raising.
  for (TkrSqlSimpleExpression* e : {tested_.get(), low_.get(), high_.get()})
    if (e) e->Unbind();
}

bool TkrSqlCPBetween::DoEquals(const TkrSqlNode& other) const {
  const auto* o =
      other.Is<TkrSqlCPBetween>() ? static_cast<const TkrSqlCPBetween*>(&other) : nullptr;
  return o && o->negated_ == negated_ && krSqlNodesEqual(tested_.get(), o->tested_.get()) &&
         krSqlNodesEqual(low_.get(), o->low_.get()) && krSqlNodesEqual(high_.get(), o->high_.get());
}

std::u16string TkrSqlCPBetween::DoGetSqlText() const {
  return TextOf(tested_.get()) + (negated_ ? u" NOT" : u"") + u" BETWEEN " + TextOf(low_.get()) +
         u" AND " + TextOf(high_.get());
}

void TkrSqlCPBetween::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                    bool includeSubqueries) {
  callback(userData, this, data);
  for (TkrSqlSimpleExpression* e : {tested_.get(), low_.get(), high_.get()})
    Walk(e, callback, userData, data, includeSubqueries);
}

// ---- IS ------------------------------------------------------------------------------------

void TkrSqlCPIs::Assign(const TkrSqlNode& source) {
  const TkrSqlCPIs& s = AssignSource<TkrSqlCPIs>(source);
  kind_ = s.kind_;
  negated_ = s.negated_;
  operand_ = krSqlCloneOf(s.operand_, this);
  // boundColumn_ points into the operand that has just been replaced, so it must not be kept.
  boundColumn_ = nullptr;
}

void TkrSqlCPIs::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(kind_);
  writer.WriteNode(Required(operand_));
  writer.WriteBoolean(negated_);
}

void TkrSqlCPIs::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t kind = reader.ReadInteger();
  // The kind is checked before the cast because it later serves as an index into gkrSqlTruthNames.
  if (kind < krSqlIsNull || kind > krSqlIsUnknown) reader.RaiseDamaged("an IS test out of range");
  kind_ = static_cast<TkrSqlIsKind>(kind);
  operand_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
  negated_ = reader.ReadBoolean();
  boundColumn_ = nullptr;
}

void TkrSqlCPIs::PrepareConstant(TkrSqlContext& context) {
  EnsureTypes(context);
  constantDecided_ = true;
  constant_ = Required(operand_).IsConstant(context);
  // A constant operand gives a result that is kept; otherwise the search for a directly readable
  // column is done here, once, and not for every record.
  if (constant_)
    constantResult_ = Compute(context);
  else
    BindColumn(context);
}

// IS [NOT] NULL over a single column reads the column's null state itself.
void TkrSqlCPIs::BindColumn(TkrSqlContext& context) {
  boundColumn_ = nullptr;
  // The other tests need the operand's value and not just its null state, and generalOnly_ keeps
  // the predicate on the general path.
  if (kind_ != krSqlIsNull || generalOnly_) return;
  TkrSqlFac* f = operand_->SingleFactor();
  // Only a plain column factor without a sign will do; for anything else boundColumn_ stays null
  // and Compute asks the whole operand.
  if (!f || f->Negated() || !f->Is<TkrSqlFacColumn>()) return;
  TkrSqlFieldRef* ref = static_cast<TkrSqlFacColumn*>(f)->FieldRef();
  if (!ref || ref->HasArgumentList() || ref->Wildcard()) return;
  // Typing resolves the name: only a column (of a table or supplied by the caller) binds.
  operand_->GetDataType(context);
  if (ref->Kind() == TkrSqlRefKind::Column || ref->Kind() == TkrSqlRefKind::Supplied)
    boundColumn_ = ref;
}

// Only IS UNKNOWN insists on a Boolean operand here. The tests for NULL, TRUE and FALSE pass
// without asking for the type.
void TkrSqlCPIs::CheckTypes(TkrSqlContext& context) {
  if (kind_ == krSqlIsUnknown && Required(operand_).GetDataType(context) != krtBoolean)
    throw rtl::Exception(
        "Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
  typesChecked_ = true;
}

void TkrSqlCPIs::Clear() {
  operand_.reset();
  boundColumn_ = nullptr;
}

void TkrSqlCPIs::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  EnsureTypes(context);
  // The result is a plain bool, so an IS predicate is true or false even where its operand is
  // NULL.
  value = rtl::Variant(IsConstant(context) ? constantResult_ : Compute(context));
}

// Works out the test without NOT and applies the negation at the end. A NULL operand is neither
// true nor false: IS TRUE leaves holds at false, and IS NOT TRUE then yields false != true, which
// is true.
bool TkrSqlCPIs::Compute(TkrSqlContext& context) {
  bool holds = false;
  if (kind_ == krSqlIsNull) {
    holds = boundColumn_ ? boundColumn_->IsNull(context) : Required(operand_).IsNull(context);
  } else {
    rtl::Variant v;
    Required(operand_).GetValue(context, v);
    if (kind_ == krSqlIsUnknown)
      holds = v.IsNull();
    else
      holds = !v.IsNull() && v.AsBoolean() == (kind_ == krSqlIsTrue);
  }
  return holds != negated_;
}

bool TkrSqlCPIs::IsCorrelated(TkrSqlContext&) {
  return false;
}

bool TkrSqlCPIs::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  return Required(operand_).IsDeterministic(context, columnsDeterministic);
}

// Tries the type check with an empty context that knows no tables; an exception means the
// predicate needs something from outside. Unbind follows on both paths, so nothing resolved during
// the trial is left behind.
bool TkrSqlCPIs::IsSelfContained() {
  TkrSqlContext empty(nullptr, 0);
  bool contained = true;
  try {
    CheckTypes(empty);
  } catch (const rtl::Exception&) {
    contained = false;
  }
  Unbind();
  return contained;
}

bool TkrSqlCPIs::ReferencesTable(const std::string& name) {
  return Required(operand_).ReferencesTable(name);
}

bool TkrSqlCPIs::ReferencesColumn(const std::string& table, const std::string& field) {
  return Required(operand_).ReferencesColumn(table, field);
}

bool TkrSqlCPIs::UsesVariables(TkrSqlContext& context) {
  return Required(operand_).UsesVariables(context);
}

bool TkrSqlCPIs::Simplify() {
  return Required(operand_).Simplify();
}

void TkrSqlCPIs::Unbind() {
  TkrSqlCP::Unbind();
  if (operand_) operand_->Unbind();
  boundColumn_ = nullptr;
}

bool TkrSqlCPIs::DoEquals(const TkrSqlNode& other) const {
  const auto* o = other.Is<TkrSqlCPIs>() ? static_cast<const TkrSqlCPIs*>(&other) : nullptr;
  return o && o->kind_ == kind_ && o->negated_ == negated_ &&
         krSqlNodesEqual(operand_.get(), o->operand_.get());
}

std::u16string TkrSqlCPIs::DoGetSqlText() const {
  return TextOf(operand_.get()) + u" IS" + (negated_ ? u" NOT" : u"") + u" " +
         rtl::AnsiToWide(gkrSqlTruthNames[kind_]);
}

void TkrSqlCPIs::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                               bool includeSubqueries) {
  callback(userData, this, data);
  Walk(operand_.get(), callback, userData, data, includeSubqueries);
}

// ---- IN ------------------------------------------------------------------------------------

void TkrSqlIn::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteBoolean(negated_);
}

void TkrSqlIn::LoadFromPSM(TkrSqlPSMReader& reader) {
  negated_ = reader.ReadBoolean();
}

TkrSqlSimpleExpressionList& TkrSqlInSimple::RequiredItems() const {
  if (!items_) RaiseNotImplemented(" an IN list without its items");
  return *items_;
}

// In (NULL, 5, 7) the type comes from 5. A list that is empty or holds nothing but NULL literals
// has no type to offer and ends in the mismatch error.
TkrFieldType TkrSqlInSimple::GetDataType(TkrSqlContext& context) {
  // The first item that is not the NULL literal types the list.
  TkrSqlSimpleExpressionList& items = RequiredItems();
  for (int i = 0; i < items.Count(); ++i)
    if (!items.GetExpression(i)->IsNullLiteral())
      return items.GetExpression(i)->GetDataType(context);
  RaiseTypeMismatch("");
}

void TkrSqlInSimple::Assign(const TkrSqlNode& source) {
  const TkrSqlInSimple& s = AssignSource<TkrSqlInSimple>(source);
  negated_ = s.negated_;
  // The old list goes first, so copying from a source without items leaves this one without items
  // as well.
  items_.reset();
  if (!s.items_) return;
  // A list's own clone is a plain list: the copy is made as a value list.
  items_ = krSqlOwnedAs<TkrSqlSimpleExpressionList>(
      TkrSqlSimpleExpressionList::StaticClassInfo()->Create(this));
  items_->Assign(*s.items_);
}

void TkrSqlInSimple::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlIn::SaveToPSM(writer);
  writer.WriteNode(RequiredItems());
}

void TkrSqlInSimple::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlIn::LoadFromPSM(reader);
  items_ = krSqlReadNodeAs<TkrSqlSimpleExpressionList>(reader, this, false);
}

// Records only whether all items together count as constant. There is no value to keep at this
// level; TkrSqlCPIn combines the answer with the tested operand and stores the result.
void TkrSqlInSimple::PrepareConstant(TkrSqlContext& context) {
  constantDecided_ = true;
  constant_ = RequiredItems().IsConstant(context);
}

void TkrSqlInSimple::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType fieldType) {
  TkrSqlSimpleExpressionList& items = RequiredItems();
  for (int i = 0; i < items.Count(); ++i)
    items.GetExpression(i)->CheckTypeCompatibility(context, fieldType);
}

// The membership answer with NOT already applied: a value found in a negated list gives true !=
// true, so false.
bool TkrSqlInSimple::Contains(TkrSqlContext& context, const rtl::Variant& value, bool trim) {
  return RequiredItems().Contains(context, value, trim) != negated_;
}

namespace {

// Asks the items in order and stops at the first one that answers true; an empty list gives false.
template <class F>
bool AnyItem(TkrSqlSimpleExpressionList& items, F&& f) {
  for (int i = 0; i < items.Count(); ++i)
    if (f(*items.GetExpression(i))) return true;
  return false;
}

}  // namespace

bool TkrSqlInSimple::ReferencesTable(const std::string& name) {
  return AnyItem(RequiredItems(),
                 [&](TkrSqlSimpleExpression& e) { return e.ReferencesTable(name); });
}

bool TkrSqlInSimple::ReferencesColumn(const std::string& table, const std::string& field) {
  return AnyItem(RequiredItems(),
                 [&](TkrSqlSimpleExpression& e) { return e.ReferencesColumn(table, field); });
}

bool TkrSqlInSimple::UsesVariables(TkrSqlContext& context) {
  return AnyItem(RequiredItems(),
                 [&](TkrSqlSimpleExpression& e) { return e.UsesVariables(context); });
}

bool TkrSqlInSimple::Simplify() {
  // The walk ends at the first item whose Simplify returns true, so the items after it are not
  // reached in the same call.
  return AnyItem(RequiredItems(), [](TkrSqlSimpleExpression& e) { return e.Simplify(); });
}

void TkrSqlInSimple::Unbind() {
  if (items_) items_->Unbind();
}

bool TkrSqlInSimple::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  // Phrased as "no item is non-deterministic", which lets the search stop at the first one that is
  // and makes an empty list deterministic.
  return !AnyItem(RequiredItems(), [&](TkrSqlSimpleExpression& e) {
    return !e.IsDeterministic(context, columnsDeterministic);
  });
}

bool TkrSqlInSimple::DoEquals(const TkrSqlNode& other) const {
  const auto* o = other.Is<TkrSqlInSimple>() ? static_cast<const TkrSqlInSimple*>(&other) : nullptr;
  return o && o->negated_ == negated_ && krSqlNodesEqual(items_.get(), o->items_.get());
}

// Only the items with commas between them; the parentheses, IN and NOT are added by TkrSqlCPIn,
// which holds both sides.
std::u16string TkrSqlInSimple::DoGetSqlText() const {
  std::u16string text;
  if (!items_) return text;
  for (int i = 0; i < items_->Count(); ++i) {
    if (i > 0) text += u",";
    text += items_->GetExpression(i)->GetSqlText();
  }
  return text;
}

void TkrSqlInSimple::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                   bool includeSubqueries) {
  callback(userData, this, data);
  Walk(items_.get(), callback, userData, data, includeSubqueries);
}

// The type of the sub-query's first result column.
TkrFieldType TkrSqlInSub::GetDataType(TkrSqlContext& context) {
  krSqlSubQueryOf(subQuery_.get());
  return subQuery_->GetDataType(context);
}

void TkrSqlInSub::Assign(const TkrSqlNode& source) {
  const TkrSqlInSub& s = AssignSource<TkrSqlInSub>(source);
  negated_ = s.negated_;
  subQuery_ = krSqlCloneOf(s.subQuery_, this);
}

void TkrSqlInSub::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlIn::SaveToPSM(writer);
  WriteSubQuery(writer, subQuery_);
}

void TkrSqlInSub::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlIn::LoadFromPSM(reader);
  subQuery_ = reader.ReadNode(this);
}

// The wanted type is not used here, as TkrSqlCPIn::CheckTypes has already compared it with the
// type of the result column. What this step does is run the sub-query.
void TkrSqlInSub::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType) {
  krSqlSubQueryOf(subQuery_.get()).ExecuteSubQuery(context, true);
}

bool TkrSqlInSub::Contains(TkrSqlContext& context, const rtl::Variant& value, bool trim) {
  // While keyScanActive_ is set, every value counts as a match without a look at the sub-query or
  // at negated_. Whoever sets the flag must therefore deliver only records that satisfy the
  // predicate, and must clear it afterwards.
  if (keyScanActive_) return true;
  return krSqlSubQueryOf(subQuery_.get()).Contains(context, value, trim) != negated_;
}

bool TkrSqlInSub::IsCorrelated(TkrSqlContext& context) {
  return krSqlSubQueryOf(subQuery_.get()).IsCorrelatedQuery(context);
}

// A sub-query reads tables of its own: it depends on more than the record it is asked about
// whether or not its condition does.
bool TkrSqlInSub::IsSelfContained() {
  return false;
}

bool TkrSqlInSub::ReferencesTable(const std::string& name) {
  return QueryReferencesTable(subQuery_, name);
}

bool TkrSqlInSub::ReferencesColumn(const std::string& table, const std::string& field) {
  return QueryReferencesColumn(subQuery_, table, field);
}

bool TkrSqlInSub::UsesVariables(TkrSqlContext& context) {
  return QueryUsesVariables(subQuery_, context);
}

bool TkrSqlInSub::Simplify() {
  return QuerySimplify(subQuery_);
}

void TkrSqlInSub::Unbind() {
  QueryUnprepare(subQuery_);
}

bool TkrSqlInSub::DoEquals(const TkrSqlNode& other) const {
  const auto* o = other.Is<TkrSqlInSub>() ? static_cast<const TkrSqlInSub*>(&other) : nullptr;
  return o && o->negated_ == negated_ && krSqlNodesEqual(subQuery_.get(), o->subQuery_.get());
}

std::u16string TkrSqlInSub::DoGetSqlText() const {
  return TextOf(subQuery_.get());
}

void TkrSqlInSub::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                bool includeSubqueries) {
  callback(userData, this, data);
  if (includeSubqueries) Walk(subQuery_.get(), callback, userData, data, includeSubqueries);
}

void TkrSqlCPIn::Assign(const TkrSqlNode& source) {
  const TkrSqlCPIn& s = AssignSource<TkrSqlCPIn>(source);
  tested_ = krSqlCloneOf(s.tested_, this);
  inPart_ = krSqlCloneOf(s.inPart_, this);
}

// The list or sub-query is stored ahead of the tested operand, the reverse of the order in the SQL
// text; the loader depends on this.
void TkrSqlCPIn::SaveToPSM(TkrSqlPSMWriter& writer) const {
  if (!inPart_) RaiseNotImplemented(" an IN without its list");
  writer.WriteNode(*inPart_);
  writer.WriteNode(Required(tested_));
}

void TkrSqlCPIn::LoadFromPSM(TkrSqlPSMReader& reader) {
  inPart_ = krSqlReadNodeAs<TkrSqlIn>(reader, this, false);
  tested_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
}

void TkrSqlCPIn::PrepareConstant(TkrSqlContext& context) {
  EnsureTypes(context);
  constantDecided_ = true;
  // inPart_ needs no test here, because the type check just before raises when it is missing.
  constant_ = Required(tested_).IsConstant(context) && inPart_->IsConstant(context);
  if (!constant_) return;
  constantValue_.Clear();
  Compute(context, constantValue_);
}

// Checks the tested value against the list or sub-query and settles how blanks are treated. An
// item list gets a pair of flags for each item, while a sub-query gets one pair for all its rows.
void TkrSqlCPIn::CheckTypes(TkrSqlContext& context) {
  if (!inPart_) RaiseNotImplemented(" an IN without its list");
  // A NULL tested value makes the IN Unknown whatever the list holds.
  if (!Required(tested_).IsNullLiteral()) {
    const TkrFieldType tested = tested_->GetDataType(context);
    // The list's type goes in first and the tested type second. A Boolean tested against a krtByte
    // list therefore passes without an option, while a krtByte tested against a Boolean list needs
    // kSqlOptionNonStrictAssignment.
    krSqlCheckComparable(context, *this, inPart_->GetDataType(context), tested, "");
    inPart_->CheckTypeCompatibility(context, tested);
  }
  // The flags are rebuilt on every check and stand in item order, since Compute finds them by
  // index. The first of a pair is for the tested value, the second for the item.
  itemBlanks_.clear();
  if (auto* list = dynamic_cast<TkrSqlInSimple*>(inPart_.get()); list && list->Items()) {
    for (int i = 0; i < list->Items()->Count(); ++i) {
      std::pair<bool, bool> flags;
      krSqlTrailingBlankRule(context, tested_.get(), list->Items()->GetExpression(i), flags.first,
                             flags.second);
      itemBlanks_.push_back(flags);
    }
  } else if (auto* sub = dynamic_cast<TkrSqlInSub*>(inPart_.get()); sub && sub->SubQuery()) {
    // The sub-query's column counts as fixed-length when its decimals are not zero, the same sign
    // that the trailing-blank rule uses for operands.
    krSqlTrailingBlankRuleAgainstColumn(
        context, tested_.get(), sub->SubQuery()->GetDecimals(context) != 0, trimTested_, trimRows_);
  }
  typesChecked_ = true;
}

void TkrSqlCPIn::Clear() {
  tested_.reset();
  inPart_.reset();
}

void TkrSqlCPIn::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  EnsureTypes(context);
  if (IsConstant(context)) {
    value = constantValue_;
    return;
  }
  Compute(context, value);
}

// Evaluates the tested value once and then takes one of two ways: a list of items is compared
// here, item by item, while a sub-query answers through Contains. A NULL tested value is returned
// as it is, so the predicate is Unknown and neither list nor sub-query is looked at.
void TkrSqlCPIn::Compute(TkrSqlContext& context, rtl::Variant& value) {
  TkrSqlSimpleExpression& tested = Required(tested_);
  tested.GetValue(context, value);
  if (value.IsNull()) return;
  if (auto* list = dynamic_cast<TkrSqlInSimple*>(inPart_.get()); list && list->Items()) {
    // x IN (a, b) is x = a OR x = b as far as blanks go: each item pairs with the tested
    // value under the trailing-blank rule of comparisons.
    TkrSqlSimpleExpressionList& items = *list->Items();
    // Trims only strings, and only when the flag asks for it; any other value passes through
    // unchanged, so numbers are compared as they are.
    auto text = [](const rtl::Variant& v, bool trim) {
      return trim && rtl::VarIsStr(v) ? rtl::Variant(krSqlTrimTrailingBlanks(v.AsWideString())) : v;
    };
    bool in = false;
    rtl::Variant item;
    // The loop ends at the first match. For 2 IN (1, 2, 3) the third item is not evaluated; in is
    // true, and the result is true, or false with NOT.
    for (int i = 0; i < items.Count() && !in; ++i) {
      items.GetExpression(i)->GetValue(context, item);
      if (item.IsNull()) continue;
      // An item without a recorded pair is compared untrimmed.
      const std::pair<bool, bool> flags =
          size_t(i) < itemBlanks_.size() ? itemBlanks_[size_t(i)] : std::pair(false, false);
      in = rtl::VarSameValue(text(item, flags.second), text(value, flags.first));
    }
    value = rtl::Variant(in != list->Negated());
    return;
  }
  // x IN (SELECT y ...) holds where x = y holds for some row.
  if (trimTested_ && rtl::VarIsStr(value))
    value = rtl::Variant(krSqlTrimTrailingBlanks(value.AsWideString()));
  // Contains has already applied NOT, so the answer must not be negated again here. The tested
  // value was trimmed above, and trimRows_ asks for the same on the side of the rows.
  const bool in = inPart_->Contains(context, value, trimRows_);
  value = rtl::Variant(in);
}

// Hands out the flags of the sub-query form. They are settled by the type check, so that has to
// run before they are read; for an item list the flags are kept per item instead.
void TkrSqlCPIn::SubQueryBlanks(TkrSqlContext& context, bool& trimTested, bool& trimRows) {
  EnsureTypes(context);
  trimTested = trimTested_;
  trimRows = trimRows_;
}

bool TkrSqlCPIn::IsCorrelated(TkrSqlContext& context) {
  return inPart_ && inPart_->IsCorrelated(context);
}

bool TkrSqlCPIn::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  return Required(tested_).IsDeterministic(context, columnsDeterministic);
}

bool TkrSqlCPIn::IsSelfContained() {
  return !inPart_ || inPart_->IsSelfContained();
}

bool TkrSqlCPIn::ReferencesTable(const std::string& name) {
  return Required(tested_).ReferencesTable(name) || (inPart_ && inPart_->ReferencesTable(name));
}

bool TkrSqlCPIn::ReferencesColumn(const std::string& table, const std::string& field) {
  return Required(tested_).ReferencesColumn(table, field) ||
         (inPart_ && inPart_->ReferencesColumn(table, field));
}

bool TkrSqlCPIn::UsesVariables(TkrSqlContext& context) {
  return Required(tested_).UsesVariables(context) || (inPart_ && inPart_->UsesVariables(context));
}

bool TkrSqlCPIn::RequiresScan() {
  return inPart_ && inPart_->RequiresScan();
}

bool TkrSqlCPIn::Simplify() {
  return Required(tested_).Simplify() || (inPart_ && inPart_->Simplify());
}

// Resolves only the tested operand; the list or sub-query is typed later, in CheckTypes.
void TkrSqlCPIn::ResolveTypes(TkrSqlContext& context) {
  Required(tested_).GetDataType(context);
}

void TkrSqlCPIn::Unbind() {
  TkrSqlCP::Unbind();
  if (tested_) tested_->Unbind();
  if (inPart_) inPart_->Unbind();
}

bool TkrSqlCPIn::DoEquals(const TkrSqlNode& other) const {
  const auto* o = other.Is<TkrSqlCPIn>() ? static_cast<const TkrSqlCPIn*>(&other) : nullptr;
  return o && krSqlNodesEqual(tested_.get(), o->tested_.get()) &&
         krSqlNodesEqual(inPart_.get(), o->inPart_.get());
}

std::u16string TkrSqlCPIn::DoGetSqlText() const {
  // The negation belongs to the IN part and not to this node, so NOT is taken from there, and the
  // parentheses are put around whatever that part renders.
  return TextOf(tested_.get()) + (inPart_ && inPart_->Negated() ? u" NOT" : u"") + u" IN (" +
         TextOf(inPart_.get()) + u")";
}

void TkrSqlCPIn::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                               bool includeSubqueries) {
  callback(userData, this, data);
  Walk(tested_.get(), callback, userData, data, includeSubqueries);
  Walk(inPart_.get(), callback, userData, data, includeSubqueries);
}

// ---- EXISTS, UNIQUE, MATCH -----------------------------------------------------------------

bool TkrSqlCPSubQuery::IsCorrelated(TkrSqlContext& context) {
  return krSqlSubQueryOf(subQuery_.get()).IsCorrelatedQuery(context);
}

bool TkrSqlCPSubQuery::ReferencesTable(const std::string& name) {
  return QueryReferencesTable(subQuery_, name);
}

bool TkrSqlCPSubQuery::ReferencesColumn(const std::string& table, const std::string& field) {
  return QueryReferencesColumn(subQuery_, table, field);
}

bool TkrSqlCPSubQuery::UsesVariables(TkrSqlContext& context) {
  return QueryUsesVariables(subQuery_, context);
}

bool TkrSqlCPSubQuery::Simplify() {
  return QuerySimplify(subQuery_);
}

// Unpreparing makes the sub-query forget its result as well as its binding, so it has to be
// prepared and run anew before the next evaluation.
void TkrSqlCPSubQuery::Unbind() {
  TkrSqlCP::Unbind();
  QueryUnprepare(subQuery_);
}

void TkrSqlCPSubQuery::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool includeSubqueries) {
  callback(userData, this, data);
  if (includeSubqueries) Walk(subQuery_.get(), callback, userData, data, includeSubqueries);
}

void TkrSqlCPExists::Assign(const TkrSqlNode& source) {
  subQuery_ = krSqlCloneOf(AssignSource<TkrSqlCPExists>(source).subQuery_, this);
}

void TkrSqlCPExists::SaveToPSM(TkrSqlPSMWriter& writer) const {
  WriteSubQuery(writer, subQuery_);
}

void TkrSqlCPExists::LoadFromPSM(TkrSqlPSMReader& reader) {
  subQuery_ = reader.ReadNode(this);
}

// The answer is whether the sub-query has rows, whatever they contain, so EXISTS is true or false
// and never Unknown.
void TkrSqlCPExists::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  EnsureTypes(context);
  value = rtl::Variant(krSqlSubQueryOf(subQuery_.get()).HasRows(context));
}

// Like IN, the sub-query reads tables of its own.
bool TkrSqlCPExists::IsSelfContained() {
  return false;
}

bool TkrSqlCPExists::DoEquals(const TkrSqlNode& other) const {
  return other.Is<TkrSqlCPExists>() &&
         krSqlNodesEqual(subQuery_.get(),
                         static_cast<const TkrSqlCPExists&>(other).subQuery_.get());
}

std::u16string TkrSqlCPExists::DoGetSqlText() const {
  return u" EXISTS (" + TextOf(subQuery_.get()) + u")";
}

void TkrSqlCPUnique::Assign(const TkrSqlNode& source) {
  subQuery_ = krSqlCloneOf(AssignSource<TkrSqlCPUnique>(source).subQuery_, this);
}

void TkrSqlCPUnique::SaveToPSM(TkrSqlPSMWriter& writer) const {
  WriteSubQuery(writer, subQuery_);
}

void TkrSqlCPUnique::LoadFromPSM(TkrSqlPSMReader& reader) {
  subQuery_ = reader.ReadNode(this);
}

// HasUniqueRows gives a plain bool, so the result is never NULL here either.
void TkrSqlCPUnique::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  value = rtl::Variant(krSqlSubQueryOf(subQuery_.get()).HasUniqueRows(context));
}

bool TkrSqlCPUnique::DoEquals(const TkrSqlNode& other) const {
  return other.Is<TkrSqlCPUnique>() &&
         krSqlNodesEqual(subQuery_.get(),
                         static_cast<const TkrSqlCPUnique&>(other).subQuery_.get());
}

std::u16string TkrSqlCPUnique::DoGetSqlText() const {
  return u" UNIQUE (" + TextOf(subQuery_.get()) + u")";
}

void TkrSqlCPMatch::Assign(const TkrSqlNode& source) {
  const TkrSqlCPMatch& s = AssignSource<TkrSqlCPMatch>(source);
  kind_ = s.kind_;
  unique_ = s.unique_;
  tested_ = krSqlCloneOf(s.tested_, this);
  subQuery_ = krSqlCloneOf(s.subQuery_, this);
}

// Both nodes are stored as optional ones, so an incomplete MATCH can be written and read back,
// whereas EXISTS and UNIQUE refuse to store a missing sub-query.
void TkrSqlCPMatch::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(kind_);
  writer.WriteBoolean(unique_);
  writer.WriteOptionalNode(tested_.get());
  writer.WriteOptionalNode(subQuery_.get());
}

void TkrSqlCPMatch::LoadFromPSM(TkrSqlPSMReader& reader) {
  kind_ = reader.ReadInteger();
  // The kind is used as an index into the three names in DoGetSqlText, so nothing outside 0..2 may
  // get through.
  if (kind_ < 0 || kind_ > 2) reader.RaiseDamaged("a MATCH kind out of range");
  unique_ = reader.ReadBoolean();
  tested_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, true);
  subQuery_ = reader.ReadOptionalNode(this);
}

void TkrSqlCPMatch::Clear() {
  tested_.reset();
  subQuery_.reset();
}

// Runs the sub-query as part of typing, which is why Evaluate calls EnsureTypes before it asks for
// a matching row.
void TkrSqlCPMatch::CheckTypes(TkrSqlContext& context) {
  krSqlSubQueryOf(subQuery_.get()).ExecuteSubQuery(context, false);
  typesChecked_ = true;
}

void TkrSqlCPMatch::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  EnsureTypes(context);
  Required(tested_).GetValue(context, value);
  // A NULL tested value counts as matched without a question to the sub-query, so MATCH yields
  // true in that case and not Unknown. Otherwise unique_ is passed on and MatchRow decides.
  const bool matched =
      value.IsNull() || krSqlSubQueryOf(subQuery_.get()).MatchRow(context, value, unique_);
  value = rtl::Variant(matched);
}

void TkrSqlCPMatch::Unbind() {
  TkrSqlCPSubQuery::Unbind();
  if (tested_) tested_->Unbind();
}

void TkrSqlCPMatch::ResolveTypes(TkrSqlContext& context) {
  Required(tested_).GetDataType(context);
}

bool TkrSqlCPMatch::ReferencesTable(const std::string& name) {
  return tested_ && tested_->ReferencesTable(name);
}

bool TkrSqlCPMatch::ReferencesColumn(const std::string& table, const std::string& field) {
  return tested_ && tested_->ReferencesColumn(table, field);
}

bool TkrSqlCPMatch::UsesVariables(TkrSqlContext& context) {
  return tested_ && tested_->UsesVariables(context);
}

bool TkrSqlCPMatch::DoEquals(const TkrSqlNode& other) const {
  const auto* o = other.Is<TkrSqlCPMatch>() ? static_cast<const TkrSqlCPMatch*>(&other) : nullptr;
  return o && o->kind_ == kind_ && o->unique_ == unique_ &&
         krSqlNodesEqual(tested_.get(), o->tested_.get()) &&
         krSqlNodesEqual(subQuery_.get(), o->subQuery_.get());
}

std::u16string TkrSqlCPMatch::DoGetSqlText() const {
  // Kind 0 adds no word, 1 gives PARTIAL and 2 gives FULL, so kind 2 with unique_ set renders as x
  // MATCH UNIQUE FULL(...).
  static const char16_t* const kKinds[] = {u"", u" PARTIAL", u" FULL"};
  return TextOf(tested_.get()) + u" MATCH" + (unique_ ? u" UNIQUE" : u"") + kKinds[kind_] + u"(" +
         TextOf(subQuery_.get()) + u")";
}

void TkrSqlCPMatch::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                  bool includeSubqueries) {
  callback(userData, this, data);
  Walk(tested_.get(), callback, userData, data, includeSubqueries);
  // The tested operand belongs to the enclosing statement and is always visited; the inner query
  // is visited only on request.
  if (includeSubqueries) Walk(subQuery_.get(), callback, userData, data, includeSubqueries);
}

}  // namespace kr
