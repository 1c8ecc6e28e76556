/*
 * Implements the conditional value forms CASE, COALESCE and NULLIF, together with the WHEN clauses
 * and clause lists that CASE is built from. Binding asks for the data type, which is worked out
 * from the operands and kept until Assign or Unbind drops it. For each row, Evaluate picks one
 * operand's value or Null; CASE and NULLIF first look for a constant value that PrepareConstant
 * has stored. Assign copies parts deeply under the new parent, and the PSM methods store and read
 * the parts in one fixed order. The remaining questions (tables, columns, variables, locale) are
 * passed on to the parts.
 */
#include "engine/sql/expressions/krsqlCaseForms.h"

#include "engine/sql/expressions/krsqlCond.h"

#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The text of a result that may be absent; a clause without one yields Null, and its text says so.
std::u16string TextOrNull(const TkrSqlNode* node) {
  return node ? node->GetSqlText() : u" NULL";
}

// An absent part yields Null, which never varies, so it does not stop a form from being constant.
bool ConstantOrAbsent(TkrSqlExprNode* node, TkrSqlContext& context) {
  return !node || node->IsConstant(context);
}

bool IsCharOrBlob(TkrFieldType t) {
  return krSqlIsStringOrBlobType(t);
}

// The target-type rule of CASE and NULLIF.
bool FitsTarget(TkrFieldType r, TkrFieldType b, bool integerRule) {
  // r is the type the form gives and b the type wanted. Character and blob types are
  // interchangeable, and so are the date and time types. Two different integer types fit each
  // other only with integerRule, which NULLIF leaves off; everything else needs the same type.
  if (IsCharOrBlob(b)) return IsCharOrBlob(r);
  if (krSqlIsDateTimeType(b)) return krSqlIsDateTimeType(r);
  if (integerRule && krSqlIsIntegerType(b)) return krSqlIsIntegerType(r);
  return r == b;
}

[[noreturn]] void RaiseIncompatibleLocales(const TkrSqlNode& node) {
  throw rtl::Exception(
      rtl::Format("Incompatible locales in expression:%s", {rtl::WideToAnsi(node.GetSqlText())}));
}

}  // namespace

// ---- WHEN clauses ------------------------------------------------------------------------

void TkrSqlWhenClause::Assign(const TkrSqlNode& source) {
  // Each part is cloned with this clause as its parent, so the copy shares no nodes with the
  // source.
  const TkrSqlWhenClause& s = AssignSource<TkrSqlWhenClause>(source);
  condition_ = krSqlCloneOf(s.condition_, this);
  result_ = krSqlCloneOf(s.result_, this);
}

bool TkrSqlWhenClause::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlWhenClause*>(&other);
  return o && krSqlNodesEqual(condition_.get(), o->condition_.get()) &&
         krSqlNodesEqual(result_.get(), o->result_.get());
}

std::u16string TkrSqlWhenClause::DoGetSqlText() const {
  return u" WHEN " + (condition_ ? condition_->GetSqlText() : std::u16string()) + u" THEN " +
         TextOrNull(result_.get());
}

void TkrSqlWhenClause::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool includeSubqueries) {
  // The node is reported before its parts, and the parts follow in the order of the SQL text.
  callback(userData, this, data);
  if (condition_) condition_->ForEachNode(callback, userData, data, includeSubqueries);
  if (result_) result_->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlWhenClause::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // The reader takes the condition as required and the result as optional, so a clause without a
  // condition must not reach the stream.
  if (!condition_) RaiseNotImplemented(" storing a WHEN clause without its condition");
  writer.WriteNode(*condition_);
  writer.WriteOptionalNode(result_.get());
}

void TkrSqlWhenClause::LoadFromPSM(TkrSqlPSMReader& reader) {
  condition_ = krSqlReadNodeAs<TkrSqlExprNode>(reader, this, false);
  result_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, true);
}

// A constant clause needs both a constant condition and a constant result. The flag is set in
// either case, so the outcome counts as decided even when it is negative.
void TkrSqlWhenClause::PrepareConstant(TkrSqlContext& context) {
  constantDecided_ = true;
  constant_ =
      condition_ && condition_->IsConstant(context) && ConstantOrAbsent(result_.get(), context);
}

// A condition is either a logical expression with its own truth value or a value expression read
// as a Boolean; any other node, or none, raises. Only a plain True takes the branch.
bool TkrSqlWhenClause::ConditionHolds(TkrSqlContext& context) {
  if (condition_ && condition_->Is<TkrSqlCondExp>())
    return static_cast<TkrSqlCondExp*>(condition_.get())->EvaluateTruth(context) ==
           TkrSqlTruth::True;
  auto* value = condition_ && condition_->Is<TkrSqlSimpleExpression>()
                    ? static_cast<TkrSqlSimpleExpression*>(condition_.get())
                    : nullptr;
  if (!value) RaiseNotImplemented(" the truth of a WHEN condition");
  rtl::Variant v;
  value->GetValue(context, v);
  // Null is tested before the conversion, so a Null condition simply does not hold and the search
  // moves on to the next clause.
  return !v.IsNull() && v.AsBoolean();
}

void TkrSqlSimpleWhenClause::Assign(const TkrSqlNode& source) {
  const TkrSqlSimpleWhenClause& s = AssignSource<TkrSqlSimpleWhenClause>(source);
  value_ = krSqlCloneOf(s.value_, this);
  result_ = krSqlCloneOf(s.result_, this);
}

bool TkrSqlSimpleWhenClause::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlSimpleWhenClause*>(&other);
  return o && krSqlNodesEqual(value_.get(), o->value_.get()) &&
         krSqlNodesEqual(result_.get(), o->result_.get());
}

std::u16string TkrSqlSimpleWhenClause::DoGetSqlText() const {
  return u" WHEN " + (value_ ? value_->GetSqlText() : std::u16string()) + u" THEN " +
         TextOrNull(result_.get());
}

void TkrSqlSimpleWhenClause::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                           bool includeSubqueries) {
  callback(userData, this, data);
  if (value_) value_->ForEachNode(callback, userData, data, includeSubqueries);
  if (result_) result_->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlSimpleWhenClause::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // The value is required on reading too; Compute calls it for each clause it tries, without
  // testing for null.
  if (!value_) RaiseNotImplemented(" storing a WHEN clause without its value");
  writer.WriteNode(*value_);
  writer.WriteOptionalNode(result_.get());
}

void TkrSqlSimpleWhenClause::LoadFromPSM(TkrSqlPSMReader& reader) {
  value_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
  result_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, true);
}

// Here the WHEN value takes the place of the condition. The operand it is compared with belongs to
// the CASE, which checks that separately.
void TkrSqlSimpleWhenClause::PrepareConstant(TkrSqlContext& context) {
  constantDecided_ = true;
  constant_ = value_ && value_->IsConstant(context) && ConstantOrAbsent(result_.get(), context);
}

// ---- Clause lists ------------------------------------------------------------------------

namespace {

template <class Clause>
std::u16string ClauseListText(const TkrSqlNodeList& list) {
  std::u16string text;
  // The clauses stay in their order; the added blank goes to the front, so the leading blanks grow
  // with the number of clauses.
  for (int i = 0; i < list.Count(); ++i) text = u" " + text + list.GetItem(i)->GetSqlText();
  return text;
}

template <class Clause>
void LoadClauses(TkrSqlNodeList& list, TkrSqlPSMReader& reader) {
  // Reads the count, then that many nodes with the list as their parent. The class is checked
  // before a node joins the list, so a stream holding another node is reported as damaged at once.
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) {
    TkrSqlNodePtr node = reader.ReadNode(&list);
    if (!node->Is<Clause>()) reader.RaiseDamaged("a clause list holds a " + node->ClassName());
    list.Add(std::move(node));
  }
}

// The copy is made by the list class's own factory and filled through Assign, so that copying the
// clauses is left to Assign.
template <class List>
TkrSqlNodePtr CloneList(const List& list, TkrSqlNode* newParent) {
  TkrSqlNodePtr copy = List::StaticClassInfo()->Create(newParent);
  copy->Assign(list);
  return copy;
}

}  // namespace

// An empty list is constant; otherwise the first clause that is not constant settles the answer.
bool TkrSqlWhenClauseList::IsConstant(TkrSqlContext& context) {
  for (int i = 0; i < Count(); ++i)
    if (!Clause(i)->IsConstant(context)) return false;
  return true;
}

void TkrSqlWhenClauseList::LoadFromPSM(TkrSqlPSMReader& reader) {
  LoadClauses<TkrSqlWhenClause>(*this, reader);
}

std::u16string TkrSqlWhenClauseList::DoGetSqlText() const {
  return ClauseListText<TkrSqlWhenClause>(*this);
}

TkrSqlNodePtr TkrSqlWhenClauseList::DoClone(TkrSqlNode* newParent) const {
  return CloneList(*this, newParent);
}

bool TkrSqlSimpleWhenClauseList::IsConstant(TkrSqlContext& context) {
  for (int i = 0; i < Count(); ++i)
    if (!Clause(i)->IsConstant(context)) return false;
  return true;
}

void TkrSqlSimpleWhenClauseList::LoadFromPSM(TkrSqlPSMReader& reader) {
  LoadClauses<TkrSqlSimpleWhenClause>(*this, reader);
}

std::u16string TkrSqlSimpleWhenClauseList::DoGetSqlText() const {
  return ClauseListText<TkrSqlSimpleWhenClause>(*this);
}

TkrSqlNodePtr TkrSqlSimpleWhenClauseList::DoClone(TkrSqlNode* newParent) const {
  return CloneList(*this, newParent);
}

// ---- CASE --------------------------------------------------------------------------------

std::vector<TkrSqlSimpleExpression*> TkrSqlsfCase::Results() const {
  // The results in clause order with the ELSE value last. Clauses without a result are left out,
  // so they have no say in type, decimals, units or locale. The pointers stay owned by the CASE,
  // and a new vector is built on each call, which is why the per-row path in Compute does not use
  // it.
  std::vector<TkrSqlSimpleExpression*> results;
  if (searched_)
    for (int i = 0; i < searched_->Count(); ++i)
      if (TkrSqlSimpleExpression* r = searched_->Clause(i)->Result()) results.push_back(r);
  if (simple_)
    for (int i = 0; i < simple_->Count(); ++i)
      if (TkrSqlSimpleExpression* r = simple_->Clause(i)->Result()) results.push_back(r);
  if (else_) results.push_back(else_.get());
  return results;
}

// Folds the result types from left to right: each must be compatible with the type combined so
// far, not merely with its neighbour. Without any result the type is Boolean. The answer is kept
// only once everything has passed, so after an error the next call starts over.
TkrFieldType TkrSqlsfCase::GetDataType(TkrSqlContext& context) {
  if (typeKnown_) return dataType_;
  const std::vector<TkrSqlSimpleExpression*> results = Results();
  TkrFieldType t = results.empty() ? krtBoolean : results[0]->GetDataType(context);
  for (size_t i = 1; i < results.size(); ++i) {
    const TkrFieldType u = results[i]->GetDataType(context);
    if (!krFieldTypeCompatible[t][u])
      throw rtl::Exception("Error: Type mismatch between cases in CASE statement");
    t = krFieldTypeCombined[t][u];
  }
  // The conditions and WHEN values are typed too, so that their errors show while binding.
  if (operand_) operand_->GetDataType(context);
  if (simple_)
    for (int i = 0; i < simple_->Count(); ++i)
      if (TkrSqlSimpleExpression* v = simple_->Clause(i)->Value()) v->GetDataType(context);
  if (searched_)
    for (int i = 0; i < searched_->Count(); ++i)
      if (TkrSqlExprNode* c = searched_->Clause(i)->Condition()) c->GetDataType(context);
  dataType_ = t;
  typeKnown_ = true;
  return t;
}

int32_t TkrSqlsfCase::GetDecimals(TkrSqlContext& context) {
  int32_t d = 0;
  // Only decimal results count. Two decimal results with 2 and 4 decimals beside an integer give
  // 4; without a decimal result the answer is 0.
  for (TkrSqlSimpleExpression* r : Results()) {
    const TkrFieldType t = r->GetDataType(context);
    if (t == krtBCD || t == krtFmtBCD) d = std::max(d, r->GetDecimals(context));
  }
  return d;
}

int32_t TkrSqlsfCase::GetUnits(TkrSqlContext& context) {
  int32_t u = 0;
  // The largest result decides, so that any branch fits: 10 and 25 units give 25.
  for (TkrSqlSimpleExpression* r : Results()) u = std::max(u, r->GetUnits(context));
  return u;
}

void TkrSqlsfCase::Assign(const TkrSqlNode& source) {
  const TkrSqlsfCase& s = AssignSource<TkrSqlsfCase>(source);
  operand_ = krSqlCloneOf(s.operand_, this);
  searched_ = krSqlCloneOf(s.searched_, this);
  simple_ = krSqlCloneOf(s.simple_, this);
  else_ = krSqlCloneOf(s.else_, this);
  // The copy may be bound to other columns, so the type is worked out anew.
  typeKnown_ = false;
}

bool TkrSqlsfCase::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlsfCase*>(&other);
  return o && krSqlNodesEqual(operand_.get(), o->operand_.get()) &&
         krSqlNodesEqual(searched_.get(), o->searched_.get()) &&
         krSqlNodesEqual(simple_.get(), o->simple_.get()) &&
         krSqlNodesEqual(else_.get(), o->else_.get());
}

std::u16string TkrSqlsfCase::DoGetSqlText() const {
  // An operand selects the simple form, otherwise the searched form is written. The ELSE part
  // always appears, as NULL when there is none.
  std::u16string text = u" CASE ";
  if (operand_) {
    text += operand_->GetSqlText();
    if (simple_) text += simple_->GetSqlText();
  } else if (searched_) {
    text += searched_->GetSqlText();
  }
  return text + u" ELSE " + (else_ ? else_->GetSqlText() : u"NULL") + u" END";
}

void TkrSqlsfCase::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                 bool includeSubqueries) {
  callback(userData, this, data);
  if (operand_) operand_->ForEachNode(callback, userData, data, includeSubqueries);
  if (searched_) searched_->ForEachNode(callback, userData, data, includeSubqueries);
  if (simple_) simple_->ForEachNode(callback, userData, data, includeSubqueries);
  if (else_) else_->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlsfCase::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // LoadFromPSM reads the four parts in this same order. Each is optional in the stream, so the
  // one layout serves both forms of CASE.
  writer.WriteOptionalNode(operand_.get());
  writer.WriteOptionalNode(searched_.get());
  writer.WriteOptionalNode(simple_.get());
  writer.WriteOptionalNode(else_.get());
}

void TkrSqlsfCase::LoadFromPSM(TkrSqlPSMReader& reader) {
  operand_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, true);
  searched_ = krSqlReadNodeAs<TkrSqlWhenClauseList>(reader, this, true);
  simple_ = krSqlReadNodeAs<TkrSqlSimpleWhenClauseList>(reader, this, true);
  else_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, true);
  // A simple CASE compares its operand with its WHEN values: neither goes without the other.
  if ((operand_ != nullptr) != (simple_ != nullptr))
    reader.RaiseDamaged("a CASE with an operand and no simple clauses, or the reverse");
}

// Computes the value once when every part is constant. constant_ is set only after Compute has
// returned, so if Compute raises, Evaluate does not hand out an unfinished value.
void TkrSqlsfCase::PrepareConstant(TkrSqlContext& context) {
  constantDecided_ = true;
  if (!ConstantOrAbsent(operand_.get(), context) ||
      (searched_ && !searched_->IsConstant(context)) ||
      (simple_ && !simple_->IsConstant(context)) || !ConstantOrAbsent(else_.get(), context))
    return;
  constantValue_.Clear();
  Compute(context, constantValue_);
  constant_ = true;
}

void TkrSqlsfCase::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  // The stored value is used only when it has been decided and is constant; otherwise the clauses
  // are worked through for each call.
  if (constant_ && constantDecided_) {
    value = constantValue_;
    return;
  }
  Compute(context, value);
}

// Tries the clauses in order and evaluates only the result that is chosen. CASE WHEN X = 0 THEN 0
// ELSE 1 / X END depends on this: for X = 0 the division is never reached.
void TkrSqlsfCase::Compute(TkrSqlContext& context, rtl::Variant& value) {
  auto take = [&](TkrSqlSimpleExpression* result) {
    if (result)
      result->GetValue(context, value);
    else
      value = rtl::Variant::NullValue();
  };
  if (searched_) {
    for (int i = 0; i < searched_->Count(); ++i) {
      TkrSqlWhenClause& clause = *searched_->Clause(i);
      if (clause.ConditionHolds(context)) return take(clause.Result());
    }
  } else if (simple_ && operand_) {
    // The operand once; a Null operand equals only a Null WHEN value.
    operand_->GetValue(context, value);
    for (int i = 0; i < simple_->Count(); ++i) {
      TkrSqlSimpleWhenClause& clause = *simple_->Clause(i);
      clause.Value()->GetValue(context, whenValue_);
      if (krSqlVariantsEqual(value, whenValue_)) return take(clause.Result());
    }
  }
  // Reached when no clause matched; without an ELSE value the result is Null.
  take(else_.get());
}

// True when each present result is aggregated; absent results are passed over, and with no results
// at all the answer is true.
bool TkrSqlsfCase::IsAggregated(bool strict) {
  for (TkrSqlSimpleExpression* r : Results())
    if (!r->IsAggregated(strict)) return false;
  return true;
}

namespace {

// Any part of a CASE (operand, every condition, WHEN value and result, ELSE value); F takes
// a value expression or a condition.
template <class F>
bool AnyCasePart(TkrSqlSimpleExpression* operand, TkrSqlWhenClauseList* searched,
                 TkrSqlSimpleWhenClauseList* simple, TkrSqlSimpleExpression* elseValue, F&& f) {
  // Stops at the first part for which f returns true. An f that always returns false therefore
  // visits everything, which is how Unbind and Simplify use it.
  if (operand && f(*operand)) return true;
  if (searched)
    for (int i = 0; i < searched->Count(); ++i) {
      TkrSqlWhenClause& c = *searched->Clause(i);
      // f is called with the concrete class, so the condition is sorted into a value expression or
      // a logical one; at most one of the two pointers is used, and a condition of another class
      // is passed over.
      auto* cond = c.Condition() && c.Condition()->Is<TkrSqlSimpleExpression>()
                       ? static_cast<TkrSqlSimpleExpression*>(c.Condition())
                       : nullptr;
      auto* held = c.Condition() && c.Condition()->Is<TkrSqlCondExp>()
                       ? static_cast<TkrSqlCondExp*>(c.Condition())
                       : nullptr;
      if ((cond && f(*cond)) || (held && f(*held)) || (c.Result() && f(*c.Result()))) return true;
    }
  if (simple)
    for (int i = 0; i < simple->Count(); ++i) {
      TkrSqlSimpleWhenClause& c = *simple->Clause(i);
      if ((c.Value() && f(*c.Value())) || (c.Result() && f(*c.Result()))) return true;
    }
  return elseValue && f(*elseValue);
}

}  // namespace

// The table may be named anywhere in the CASE, so conditions and WHEN values are searched as well
// as results.
bool TkrSqlsfCase::ReferencesTable(const std::string& name) {
  return AnyCasePart(operand_.get(), searched_.get(), simple_.get(), else_.get(),
                     [&](auto& e) { return e.ReferencesTable(name); });
}

bool TkrSqlsfCase::ReferencesColumn(const std::string& table, const std::string& field) {
  return AnyCasePart(operand_.get(), searched_.get(), simple_.get(), else_.get(),
                     [&](auto& e) { return e.ReferencesColumn(table, field); });
}

bool TkrSqlsfCase::UsesVariables(TkrSqlContext& context) {
  return AnyCasePart(operand_.get(), searched_.get(), simple_.get(), else_.get(),
                     [&](auto& e) { return e.UsesVariables(context); });
}

bool TkrSqlsfCase::Simplify() {
  bool changed = false;
  TkrSqlSimpleExpression* const operand = operand_.get();
  AnyCasePart(nullptr, searched_.get(), simple_.get(), else_.get(), [&](auto& e) {
    // Simplify stands before "|| changed" on purpose: the other way round, the first change would
    // keep all later parts from being simplified.
    if (static_cast<const void*>(&e) != operand) changed = e.Simplify() || changed;
    return false;
  });
  return changed;
}

void TkrSqlsfCase::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) {
  // Integer results fit any integer target here, unlike in NULLIF.
  if (!FitsTarget(GetDataType(context), dataType, true)) RaiseTypeMismatch("");
}

TkrLocaleDescriptor* TkrSqlsfCase::GetLocale(TkrSqlContext& context) {
  // Narrows the locale result by result, with l as both input and output. A pair without a common
  // locale raises an error that quotes the whole CASE.
  const TkrLocaleDescriptor* l = nullptr;
  for (TkrSqlSimpleExpression* r : Results())
    if (!krSqlCommonLocale(l, r->GetLocale(context), l)) RaiseIncompatibleLocales(*this);
  return const_cast<TkrLocaleDescriptor*>(l);
}

bool TkrSqlsfCase::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  for (TkrSqlSimpleExpression* r : Results())
    if (!r->IsDeterministic(context, columnsDeterministic)) return false;
  return true;
}

void TkrSqlsfCase::Unbind() {
  // The operand is included here, so no part keeps its binding. The type goes too, since the next
  // binding may bring other column types.
  AnyCasePart(operand_.get(), searched_.get(), simple_.get(), else_.get(), [](auto& e) {
    e.Unbind();
    return false;
  });
  typeKnown_ = false;
}

// ---- COALESCE ----------------------------------------------------------------------------

void TkrSqlsfCoalesce::AddOperand(rtl::Owned<TkrSqlSimpleExpression> operand) {
  // The order of adding is the order of evaluation. Operands belong in before the first
  // GetDataType, whose answer is kept until Assign or Unbind.
  operands_.push_back(std::move(operand));
}

TkrFieldType TkrSqlsfCoalesce::GetDataType(TkrSqlContext& context) {
  if (typeKnown_) return dataType_;
  if (operands_.empty()) RaiseNotImplemented(" COALESCE without operands");
  // The first operand gives the starting type, and each further one may replace it.
  TkrFieldType t = operands_[0]->GetDataType(context);
  for (size_t i = 1; i < operands_.size(); ++i) {
    const TkrFieldType u = operands_[i]->GetDataType(context);
    if (krSqlCommonType(t, u) != t) t = u;
    // A text or blob operand wins over a numeric type found so far, whatever the common type says:
    // an integer followed by a text gives the text type.
    if (krSqlIsNumericType(t) && krSqlIsStringOrBlobType(u)) t = u;
  }
  dataType_ = t;
  typeKnown_ = true;
  return t;
}

int32_t TkrSqlsfCoalesce::GetDecimals(TkrSqlContext& context) {
  int32_t d = 0;
  // Every operand counts, whatever its type, whereas CASE asks only its decimal results.
  for (const auto& o : operands_) d = std::max(d, o->GetDecimals(context));
  return d;
}

int32_t TkrSqlsfCoalesce::GetUnits(TkrSqlContext& context) {
  int32_t u = 0;
  for (const auto& o : operands_) u = std::max(u, o->GetUnits(context));
  return u;
}

void TkrSqlsfCoalesce::Assign(const TkrSqlNode& source) {
  const TkrSqlsfCoalesce& s = AssignSource<TkrSqlsfCoalesce>(source);
  operands_.clear();
  for (const auto& o : s.operands_) operands_.push_back(krSqlCloneOf(o, this));
  typeKnown_ = false;
}

bool TkrSqlsfCoalesce::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlsfCoalesce*>(&other);
  // The sizes must agree before the loop, which indexes both lists with the same i.
  if (!o || o->operands_.size() != operands_.size()) return false;
  for (size_t i = 0; i < operands_.size(); ++i)
    if (!operands_[i]->Equals(o->operands_[i].get())) return false;
  return true;
}

std::u16string TkrSqlsfCoalesce::DoGetSqlText() const {
  std::u16string text = u" COALESCE(";
  for (size_t i = 0; i < operands_.size(); ++i) {
    if (i > 0) text += u", ";
    text += operands_[i]->GetSqlText();
  }
  return text + u")";
}

void TkrSqlsfCoalesce::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool includeSubqueries) {
  callback(userData, this, data);
  for (const auto& o : operands_) o->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlsfCoalesce::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // The count goes first because the number of operands varies; LoadFromPSM needs it to know where
  // the list ends.
  writer.WriteInteger(static_cast<int32_t>(operands_.size()));
  for (const auto& o : operands_) writer.WriteNode(*o);
}

void TkrSqlsfCoalesce::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  // At least one operand is required, since GetDataType starts from the first.
  if (count <= 0) reader.RaiseDamaged("a COALESCE without operands");
  operands_.clear();
  for (int32_t i = 0; i < count; ++i)
    operands_.push_back(krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false));
}

// Returns at the first value that is not Null and leaves the later operands unevaluated:
// COALESCE(NULL, 5, X) gives 5 without touching X. If all are Null, the value of the last one
// stands, and without operands the Null set at the start does.
void TkrSqlsfCoalesce::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  value = rtl::Variant::NullValue();
  for (const auto& o : operands_) {
    o->GetValue(context, value);
    if (!value.IsNull()) return;
  }
}

// One operand that is not aggregated is enough for false.
bool TkrSqlsfCoalesce::IsAggregated(bool strict) {
  for (const auto& o : operands_)
    if (!o->IsAggregated(strict)) return false;
  return true;
}

bool TkrSqlsfCoalesce::ReferencesTable(const std::string& name) {
  for (const auto& o : operands_)
    if (o->ReferencesTable(name)) return true;
  return false;
}

bool TkrSqlsfCoalesce::ReferencesColumn(const std::string& table, const std::string& field) {
  for (const auto& o : operands_)
    if (o->ReferencesColumn(table, field)) return true;
  return false;
}

bool TkrSqlsfCoalesce::UsesVariables(TkrSqlContext& context) {
  for (const auto& o : operands_)
    if (o->UsesVariables(context)) return true;
  return false;
}

bool TkrSqlsfCoalesce::Simplify() {
  bool changed = false;
  // Each operand is simplified even after a change was found, because the call stands before "||
  // changed".
  for (const auto& o : operands_) changed = o->Simplify() || changed;
  return changed;
}

void TkrSqlsfCoalesce::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) {
  const TkrFieldType r = GetDataType(context);
  const bool ok =
      krSqlIsNumericType(r) ? krSqlIsNumericType(dataType) : FitsTarget(r, dataType, true);
  if (!ok) RaiseTypeMismatch("");
}

TkrLocaleDescriptor* TkrSqlsfCoalesce::GetLocale(TkrSqlContext& context) {
  if (operands_.empty()) return nullptr;
  // Starts from the first operand's locale and reconciles it with each of the others in turn,
  // raising an error when two have none in common.
  const TkrLocaleDescriptor* l = operands_[0]->GetLocale(context);
  for (size_t i = 1; i < operands_.size(); ++i)
    if (!krSqlCommonLocale(l, operands_[i]->GetLocale(context), l)) RaiseIncompatibleLocales(*this);
  return const_cast<TkrLocaleDescriptor*>(l);
}

bool TkrSqlsfCoalesce::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  for (const auto& o : operands_)
    if (!o->IsDeterministic(context, columnsDeterministic)) return false;
  return true;
}

void TkrSqlsfCoalesce::Unbind() {
  for (const auto& o : operands_) o->Unbind();
  typeKnown_ = false;
}

// ---- NULLIF ------------------------------------------------------------------------------

TkrFieldType TkrSqlsfNullIf::GetDataType(TkrSqlContext& context) {
  // The type is that of the first operand alone: the result is either its value or Null, and the
  // second operand only serves for the comparison.
  if (!typeKnown_) {
    if (!first_) RaiseNotImplemented(" NULLIF without operands");
    dataType_ = first_->GetDataType(context);
    typeKnown_ = true;
  }
  return dataType_;
}

int32_t TkrSqlsfNullIf::GetUnits(TkrSqlContext& context) {
  // The second operand's length does not matter, as its value is never returned.
  return first_ ? first_->GetUnits(context) : 0;
}

void TkrSqlsfNullIf::Assign(const TkrSqlNode& source) {
  const TkrSqlsfNullIf& s = AssignSource<TkrSqlsfNullIf>(source);
  first_ = krSqlCloneOf(s.first_, this);
  second_ = krSqlCloneOf(s.second_, this);
  typeKnown_ = false;
}

bool TkrSqlsfNullIf::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlsfNullIf*>(&other);
  return o && krSqlNodesEqual(first_.get(), o->first_.get()) &&
         krSqlNodesEqual(second_.get(), o->second_.get());
}

std::u16string TkrSqlsfNullIf::DoGetSqlText() const {
  return u" NULLIF(" + (first_ ? first_->GetSqlText() : u"") + u" , " +
         (second_ ? second_->GetSqlText() : u"") + u")";
}

void TkrSqlsfNullIf::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                   bool includeSubqueries) {
  callback(userData, this, data);
  if (first_) first_->ForEachNode(callback, userData, data, includeSubqueries);
  if (second_) second_->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlsfNullIf::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // Both operands are read back as required nodes, so an incomplete NULLIF is refused before
  // anything is written.
  if (!first_ || !second_) RaiseNotImplemented(" storing NULLIF without its operands");
  writer.WriteNode(*first_);
  writer.WriteNode(*second_);
}

void TkrSqlsfNullIf::LoadFromPSM(TkrSqlPSMReader& reader) {
  first_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
  second_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
}

void TkrSqlsfNullIf::PrepareConstant(TkrSqlContext& context) {
  constantDecided_ = true;
  // Compute uses both operands without testing them, so their presence is checked here along with
  // their being constant.
  if (!first_ || !second_ || !first_->IsConstant(context) || !second_->IsConstant(context)) return;
  constantValue_.Clear();
  Compute(context, constantValue_);
  // Set last, so that an error raised in Compute leaves no value marked as constant.
  constant_ = true;
}

void TkrSqlsfNullIf::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  if (constant_ && constantDecided_) {
    value = constantValue_;
    return;
  }
  Compute(context, value);
}

// Both operands are evaluated on every call, the second into a member that is reused from row to
// row. NULLIF(5, 5) gives Null, and NULLIF(5, 3) leaves the 5 already in value.
void TkrSqlsfNullIf::Compute(TkrSqlContext& context, rtl::Variant& value) {
  first_->GetValue(context, value);
  second_->GetValue(context, secondValue_);
  if (krSqlVariantsEqual(value, secondValue_)) value = rtl::Variant::NullValue();
}

bool TkrSqlsfNullIf::ReferencesTable(const std::string& name) {
  return (first_ && first_->ReferencesTable(name)) || (second_ && second_->ReferencesTable(name));
}

bool TkrSqlsfNullIf::ReferencesColumn(const std::string& table, const std::string& field) {
  return (first_ && first_->ReferencesColumn(table, field)) ||
         (second_ && second_->ReferencesColumn(table, field));
}

bool TkrSqlsfNullIf::UsesVariables(TkrSqlContext& context) {
  return (first_ && first_->UsesVariables(context)) || (second_ && second_->UsesVariables(context));
}

bool TkrSqlsfNullIf::Simplify() {
  // Two separate statements, because joining the calls with || would skip the second operand
  // whenever the first one changed.
  const bool a = first_ && first_->Simplify();
  const bool b = second_ && second_->Simplify();
  return a || b;
}

void TkrSqlsfNullIf::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) {
  // Without the integer rule, an integer NULLIF fits only a target of exactly its own type.
  if (!FitsTarget(GetDataType(context), dataType, false)) RaiseTypeMismatch("");
}

TkrLocaleDescriptor* TkrSqlsfNullIf::GetLocale(TkrSqlContext& context) {
  // Only the first operand's value can come out, so its locale is the locale of the result.
  return first_ ? first_->GetLocale(context) : nullptr;
}

bool TkrSqlsfNullIf::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  // Both operands matter, since the second decides whether the result is Null; a missing operand
  // answers false.
  return first_ && second_ && first_->IsDeterministic(context, columnsDeterministic) &&
         second_->IsDeterministic(context, columnsDeterministic);
}

void TkrSqlsfNullIf::Unbind() {
  if (first_) first_->Unbind();
  if (second_) second_->Unbind();
  // The kept type came from the first operand's old binding and must not outlive it.
  typeKnown_ = false;
}

}  // namespace kr
