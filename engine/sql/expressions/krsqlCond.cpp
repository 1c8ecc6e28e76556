/*
 * Evaluates and rewrites search conditions held as three levels: a condition joins terms with OR,
 * a term joins factors with AND, and a factor is a predicate with or without NOT. Truth has three
 * values, and Unknown travels as Null in variants. EvaluateTruth runs down the levels to the
 * predicates and stops at the first child that decides; constant results are kept in the nodes
 * until Unbind. A level with one child passes its value and type through, so a bare value can be a
 * condition. Simplify works in steps, returning true after each change.
 */
#include "engine/sql/expressions/krsqlCond.h"

#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// ---- Truth values --------------------------------------------------------------------------

void krSqlTruthToVariant(TkrSqlTruth truth, rtl::Variant& value) {
  if (truth == TkrSqlTruth::Unknown)
    value = rtl::Variant::NullValue();
  else
    value = rtl::Variant(truth == TkrSqlTruth::True);
}

TkrSqlTruth krSqlVariantTruth(const rtl::Variant& value) {
  // Has to come before AsBoolean: Null has no Boolean value, and Unknown must survive the round
  // trip through a variant.
  if (value.IsNull()) return TkrSqlTruth::Unknown;
  return krSqlTruthOf(value.AsBoolean());
}

TkrSqlTruth krSqlTruthNot(TkrSqlTruth t) {
  // NOT Unknown is Unknown; only True and False swap.
  if (t == TkrSqlTruth::Unknown) return t;
  return t == TkrSqlTruth::True ? TkrSqlTruth::False : TkrSqlTruth::True;
}

namespace {

// The lists of the three levels share their stream form, copy, comparison and walk.
template <class T, class List>
void AssignList(List& target, const List& source, TkrSqlNode* parent) {
  // The target is emptied first, so source must be another list. Each copy gets the new parent,
  // which upward walks such as OnlyTrueCounts depend on.
  target.clear();
  for (const auto& item : source) target.push_back(krSqlOwnedAs<T>(item->Clone(parent)));
}

template <class List>
bool ListsEqual(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->Equals(b[i].get())) return false;
  return true;
}

template <class List>
void SaveList(TkrSqlPSMWriter& writer, const List& list) {
  writer.WriteInteger(static_cast<int32_t>(list.size()));
  for (const auto& item : list) writer.WriteNode(*item);
}

template <class T, class List>
void LoadList(TkrSqlPSMReader& reader, List& list, TkrSqlNode* parent, const char* holder) {
  list.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) {
    TkrSqlNodePtr node = reader.ReadNode(parent);
    // The stream decides which class ReadNode creates, so the class is tested before the node is
    // taken as a T.
    if (!node->Is<T>()) reader.RaiseDamaged(std::string(holder) + " holds a " + node->ClassName());
    list.push_back(krSqlOwnedAs<T>(std::move(node)));
  }
}

template <class List>
void WalkList(const List& list, TkrSqlNodeCallback callback, void* userData, void* data,
              bool includeSubqueries) {
  for (const auto& item : list) item->ForEachNode(callback, userData, data, includeSubqueries);
}

template <class List>
std::u16string JoinedText(const List& list, std::u16string_view separator) {
  std::u16string text;
  for (size_t i = 0; i < list.size(); ++i) {
    // The separator has a blank in front but none behind: each child's text has to start with its
    // own blank, as the NOT of a factor does.
    if (i > 0) text += separator;
    text += list[i]->GetSqlText();
  }
  return text;
}

template <class List, class F>
bool AnyOf(const List& list, F&& f) {
  for (const auto& item : list)
    if (f(*item)) return true;
  return false;
}

template <class List, class F>
bool AllOf(const List& list, F&& f) {
  for (const auto& item : list)
    if (!f(*item)) return false;
  return true;
}

// The data type of a level: a single child's, else every child must be Boolean.
template <class List>
TkrFieldType ListDataType(const List& list, TkrSqlContext& context) {
  // One child passes its own type through, so a condition that is just a bare value may be of a
  // type other than Boolean. With two or more children AND or OR is applied, and an empty list
  // counts as Boolean too.
  if (list.size() == 1) return list[0]->GetDataType(context);
  for (const auto& item : list)
    if (item->GetDataType(context) != krtBoolean) TkrSqlNode::RaiseTypeMismatch("");
  return krtBoolean;
}

// The column a comparison operand consists of, or null.
TkrSqlFieldRef* OperandColumn(TkrSqlSimpleExpression* e) {
  TkrSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!f || f->Negated() || !f->Is<TkrSqlFacColumn>()) return nullptr;
  TkrSqlFieldRef* ref = static_cast<TkrSqlFacColumn*>(f)->FieldRef();
  if (!ref || ref->Wildcard() || ref->HasArgumentList()) return nullptr;
  return ref;
}

}  // namespace

// ---- Predicate base ------------------------------------------------------------------------

void TkrSqlCP::CheckBooleanOperand(TkrSqlContext&, TkrFieldType fieldType) {
  if (fieldType != krtBoolean) RaiseTypeMismatch("");
}

void TkrSqlCP::Unbind() {
  typesChecked_ = false;
  constantDecided_ = false;
  constant_ = false;
}

// Finds the condition in a predicate that is nothing but (condition), and gives null for any other
// shape, a negated one included. The result still belongs to the predicate, so callers clone what
// they need before they replace it.
TkrSqlCondExp* krSqlParenthesizedCondition(TkrSqlCP* predicate) {
  if (!predicate || !predicate->IsBareExpression()) return nullptr;
  TkrSqlFac* f = static_cast<TkrSqlCPSimple*>(predicate)->Left()
                     ? static_cast<TkrSqlCPSimple*>(predicate)->Left()->SingleFactor()
                     : nullptr;
  if (!f || f->Negated() || !f->Is<TkrSqlFacCond>()) return nullptr;
  TkrSqlExprNode* c = static_cast<TkrSqlFacCond*>(f)->Condition();
  return c && c->Is<TkrSqlCondExp>() ? static_cast<TkrSqlCondExp*>(c) : nullptr;
}

// ---- Factor --------------------------------------------------------------------------------

TkrSqlCP& TkrSqlCondFactor::RequiredPredicate() const {
  if (!predicate_) RaiseNotImplemented(" a condition without its predicate");
  return *predicate_;
}

void TkrSqlCondFactor::SetForced(uint8_t v) {
  // 0 means not forced, 1 forced to False, 2 forced to True. The term sums up the values of its
  // factors, so it has to be told of each change.
  forcedTruth_ = v;
  if (Parent() && Parent()->Is<TkrSqlCondTerm>())
    static_cast<TkrSqlCondTerm*>(Parent())->RecomputeForced();
}

TkrSqlTruth TkrSqlCondFactor::EvaluateTruth(TkrSqlContext& context) {
  if (forcedTruth_ == 2) return TkrSqlTruth::True;
  if (forcedTruth_ == 1) return TkrSqlTruth::False;
  if (IsConstant(context)) return constantTruth_;
  return Compute(context);
}

TkrSqlTruth TkrSqlCondFactor::Compute(TkrSqlContext& context) {
  TkrSqlCP& predicate = RequiredPredicate();
  TkrSqlTruth quick;
  if (predicate.QuickTruth(context, quick)) return negated_ ? krSqlTruthNot(quick) : quick;
  rtl::Variant v;
  predicate.Evaluate(context, v);
  if (v.IsNull()) return TkrSqlTruth::Unknown;
  // The unequal test applies NOT: with negated_ set, true != true gives False and false != true
  // gives True.
  return krSqlTruthOf(v.AsBoolean() != negated_);
}

void TkrSqlCondFactor::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  if (IsConstant(context)) {
    // PrepareConstant fills constantTruth_ for a Boolean result and constantValue_ otherwise; the
    // same question has to pick the member here.
    if (YieldsBoolean(context))
      krSqlTruthToVariant(constantTruth_, value);
    else
      value = constantValue_;
    return;
  }
  // Under NOT only the truth counts; without it the predicate writes its own value, which for a
  // bare expression need not be Boolean.
  if (negated_) {
    krSqlTruthToVariant(EvaluateTruth(context), value);
    return;
  }
  RequiredPredicate().Evaluate(context, value);
}

void TkrSqlCondFactor::PrepareConstant(TkrSqlContext& context) {
  // Set before the operands are asked, with constant_ turned on only in the last line, so that an
  // exception on the way leaves no half-made constant in use.
  constantDecided_ = true;
  constant_ = false;
  if (!RequiredPredicate().IsConstant(context)) return;
  if (YieldsBoolean(context)) {
    // Calls Compute directly: EvaluateTruth would ask IsConstant again while the answer is still
    // being prepared.
    constantTruth_ = Compute(context);
  } else {
    constantValue_.Clear();
    predicate_->Evaluate(context, constantValue_);
  }
  constant_ = true;
}

TkrFieldType TkrSqlCondFactor::GetDataType(TkrSqlContext& context) {
  return negated_ ? krtBoolean : RequiredPredicate().GetDataType(context);
}

int32_t TkrSqlCondFactor::GetDecimals(TkrSqlContext& context) {
  return RequiredPredicate().GetDecimals(context);
}

int32_t TkrSqlCondFactor::GetUnits(TkrSqlContext& context) {
  return negated_ ? 1 : RequiredPredicate().GetUnits(context);
}

void TkrSqlCondFactor::Assign(const TkrSqlNode& source) {
  const TkrSqlCondFactor& s = AssignSource<TkrSqlCondFactor>(source);
  negated_ = s.negated_;
  predicate_ = s.predicate_ ? krSqlOwnedAs<TkrSqlCP>(s.predicate_->Clone(this)) : nullptr;
}

void TkrSqlCondFactor::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(negated_ ? 1 : 0);
  writer.WriteNode(RequiredPredicate());
}

void TkrSqlCondFactor::LoadFromPSM(TkrSqlPSMReader& reader) {
  negated_ = reader.ReadInteger() == 1;
  TkrSqlNodePtr node = reader.ReadNode(this);
  if (!node->Is<TkrSqlCP>()) reader.RaiseDamaged("a condition factor holds a " + node->ClassName());
  predicate_ = krSqlOwnedAs<TkrSqlCP>(std::move(node));
}

bool TkrSqlCondFactor::IsAggregated(bool strict) {
  return !negated_ && predicate_ && predicate_->IsAggregated(strict);
}

std::string TkrSqlCondFactor::GetColumnName(bool qualified) const {
  return RequiredPredicate().GetColumnName(qualified);
}

TkrLocaleDescriptor* TkrSqlCondFactor::GetLocale(TkrSqlContext& context) {
  return RequiredPredicate().GetLocale(context);
}

void TkrSqlCondFactor::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType fieldType) {
  if (negated_) {
    if (fieldType != krtBoolean) RaiseTypeMismatch("");
    return;
  }
  RequiredPredicate().CheckBooleanOperand(context, fieldType);
}

bool TkrSqlCondFactor::YieldsBoolean(TkrSqlContext& context) {
  return negated_ || RequiredPredicate().YieldsBoolean(context);
}

void TkrSqlCondFactor::ResolveTypes(TkrSqlContext& context) {
  RequiredPredicate().ResolveTypes(context);
}

bool TkrSqlCondFactor::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  return RequiredPredicate().IsDeterministic(context, columnsDeterministic);
}

bool TkrSqlCondFactor::IsSelfContained() {
  return RequiredPredicate().IsSelfContained();
}

bool TkrSqlCondFactor::IsCorrelated(TkrSqlContext& context) {
  return RequiredPredicate().IsCorrelated(context);
}

bool TkrSqlCondFactor::ReferencesTable(const std::string& name) {
  return RequiredPredicate().ReferencesTable(name);
}

bool TkrSqlCondFactor::ReferencesColumn(const std::string& table, const std::string& field) {
  return RequiredPredicate().ReferencesColumn(table, field);
}

bool TkrSqlCondFactor::UsesVariables(TkrSqlContext& context) {
  return RequiredPredicate().UsesVariables(context);
}

bool TkrSqlCondFactor::RequiresScan() {
  return RequiredPredicate().RequiresScan();
}

void TkrSqlCondFactor::Unbind() {
  if (predicate_) predicate_->Unbind();
  constantDecided_ = false;
  constant_ = false;
}

bool TkrSqlCondFactor::DoEquals(const TkrSqlNode& other) const {
  const auto* o =
      other.Is<TkrSqlCondFactor>() ? static_cast<const TkrSqlCondFactor*>(&other) : nullptr;
  return o && o->negated_ == negated_ && krSqlNodesEqual(predicate_.get(), o->predicate_.get());
}

std::u16string TkrSqlCondFactor::DoGetSqlText() const {
  return (negated_ ? u" NOT" : u"") + (predicate_ ? predicate_->GetSqlText() : std::u16string());
}

void TkrSqlCondFactor::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool includeSubqueries) {
  callback(userData, this, data);
  if (predicate_) predicate_->ForEachNode(callback, userData, data, includeSubqueries);
}

bool TkrSqlCondFactor::Simplify() {
  TkrSqlCP& p = RequiredPredicate();
  if (p.IsBareExpression()) {
    // (single factor) folds into this factor, its NOT combined with ours.
    TkrSqlCondExp* inner = krSqlParenthesizedCondition(&p);
    if (inner && inner->TermCount() == 1 && inner->GetTerm(0)->FactorCount() == 1) {
      TkrSqlCondFactor* f = inner->GetTerm(0)->GetFactor(0);
      if (f->Predicate()) {
        // Read before predicate_ is replaced, because f lives inside the old predicate and ends
        // with it. For NOT (NOT a = b) both flags are true, true != true is false, and a = b
        // remains without NOT.
        const bool negated = f->Negated() != negated_;
        predicate_ = krSqlOwnedAs<TkrSqlCP>(f->Predicate()->Clone(this));
        negated_ = negated;
        return true;
      }
    }
    return p.Simplify();
  }
  // NOT a op b is a op' b.
  if (negated_ && p.Is<TkrSqlCPSimple>()) {
    auto& s = static_cast<TkrSqlCPSimple&>(p);
    // NOT a < b turns into a >= b; with a Null operand both forms are Unknown, so the truth is
    // kept. A quantified comparison is left out, since its ANY or ALL would have to change as
    // well, and a bare expression has no operator to turn.
    if (s.Operator() != krSqlOpNone && !s.Quantifier()) {
      s.SetOperator(krSqlNegatedRelOp(s.Operator()));
      negated_ = false;
      return true;
    }
  }
  return p.Simplify();
}

// ---- The two list levels ------------------------------------------------------------------

template <class Child>
TkrSqlTruth TkrSqlCondList<Child>::EvaluateTruthAtLevel(int32_t level, TkrSqlContext& context) {
  // A constant covers every factor, so it holds for whatever level is asked.
  if (IsConstant(context)) return constantTruth_;
  return Compute(context, level);
}

template <class Child>
void TkrSqlCondList<Child>::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  if (IsConstant(context)) {
    if (YieldsBoolean(context))
      krSqlTruthToVariant(constantTruth_, value);
    else
      value = constantValue_;
    return;
  }
  if (items_.size() == 1) {
    items_[0]->Evaluate(context, value);
    return;
  }
  krSqlTruthToVariant(EvaluateTruth(context), value);
}

template <class Child>
void TkrSqlCondList<Child>::PrepareConstant(TkrSqlContext& context) {
  constantDecided_ = true;
  constant_ = false;
  for (const auto& item : items_)
    if (!item->IsConstant(context)) return;
  if (YieldsBoolean(context)) {
    // kAllLevels leaves no factor out, as the kept truth later answers calls for any level.
    constantTruth_ = Compute(context, kAllLevels);
  } else {
    constantValue_.Clear();
    // YieldsBoolean is false only for exactly one item, so items_[0] exists here.
    items_[0]->Evaluate(context, constantValue_);
  }
  constant_ = true;
}

template <class Child>
TkrFieldType TkrSqlCondList<Child>::GetDataType(TkrSqlContext& context) {
  return ListDataType(items_, context);
}

template <class Child>
int32_t TkrSqlCondList<Child>::GetDecimals(TkrSqlContext& context) {
  return items_.size() == 1 ? items_[0]->GetDecimals(context) : 0;
}

template <class Child>
int32_t TkrSqlCondList<Child>::GetUnits(TkrSqlContext& context) {
  return items_.size() == 1 ? items_[0]->GetUnits(context) : 1;
}

template <class Child>
void TkrSqlCondList<Child>::AssignItems(const TkrSqlCondList& source) {
  AssignList<Child>(items_, source.items_, this);
}

template <class Child>
void TkrSqlCondList<Child>::SaveToPSM(TkrSqlPSMWriter& writer) const {
  SaveList(writer, items_);
}

template <class Child>
void TkrSqlCondList<Child>::LoadFromPSM(TkrSqlPSMReader& reader) {
  LoadList<Child>(reader, items_, this, "a condition level");
}

template <class Child>
bool TkrSqlCondList<Child>::IsAggregated(bool strict) {
  return items_.size() == 1 && items_[0]->IsAggregated(strict);
}

template <class Child>
std::string TkrSqlCondList<Child>::GetColumnName(bool qualified) const {
  return items_.size() == 1 ? items_[0]->GetColumnName(qualified) : "COND";
}

template <class Child>
TkrLocaleDescriptor* TkrSqlCondList<Child>::GetLocale(TkrSqlContext& context) {
  return items_.size() == 1 ? items_[0]->GetLocale(context) : nullptr;
}

template <class Child>
bool TkrSqlCondList<Child>::YieldsBoolean(TkrSqlContext& context) {
  return items_.size() != 1 || items_[0]->YieldsBoolean(context);
}

template <class Child>
void TkrSqlCondList<Child>::ResolveTypes(TkrSqlContext& context) {
  for (const auto& item : items_) item->ResolveTypes(context);
}

template <class Child>
bool TkrSqlCondList<Child>::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  return AllOf(items_, [&](Child& c) { return c.IsDeterministic(context, columnsDeterministic); });
}

template <class Child>
bool TkrSqlCondList<Child>::IsSelfContained() {
  return AllOf(items_, [](Child& c) { return c.IsSelfContained(); });
}

template <class Child>
bool TkrSqlCondList<Child>::IsCorrelated(TkrSqlContext& context) {
  return items_.size() == 1 && items_[0]->IsCorrelated(context);
}

template <class Child>
bool TkrSqlCondList<Child>::ReferencesTable(const std::string& name) {
  return AnyOf(items_, [&](Child& c) { return c.ReferencesTable(name); });
}

template <class Child>
bool TkrSqlCondList<Child>::ReferencesColumn(const std::string& table, const std::string& field) {
  return AnyOf(items_, [&](Child& c) { return c.ReferencesColumn(table, field); });
}

template <class Child>
bool TkrSqlCondList<Child>::UsesVariables(TkrSqlContext& context) {
  return AnyOf(items_, [&](Child& c) { return c.UsesVariables(context); });
}

template <class Child>
bool TkrSqlCondList<Child>::RequiresScan() {
  return AnyOf(items_, [](Child& c) { return c.RequiresScan(); });
}

template <class Child>
void TkrSqlCondList<Child>::Unbind() {
  for (const auto& item : items_) item->Unbind();
  constantDecided_ = false;
  constant_ = false;
}

template <class Child>
bool TkrSqlCondList<Child>::DoEquals(const TkrSqlNode& other) const {
  return other.NodeClass() == NodeClass() &&
         ListsEqual(items_, static_cast<const TkrSqlCondList&>(other).items_);
}

template <class Child>
void TkrSqlCondList<Child>::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                          bool includeSubqueries) {
  callback(userData, this, data);
  WalkList(items_, callback, userData, data, includeSubqueries);
}

template <class Child>
bool TkrSqlCondList<Child>::RemoveDuplicate() {
  // Drops at most one child per call, and the later one of a pair, so the remaining order stays:
  // a, b, a becomes a, b. For an empty list the outer loop does not run, and size() - 1 is not
  // reached.
  for (size_t i = 0; i < items_.size(); ++i)
    for (size_t j = items_.size() - 1; j > i; --j)
      if (items_[i]->Equals(items_[j].get())) {
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(j));
        return true;
      }
  return false;
}

// The template bodies stand in this file, so both child types need an explicit instantiation for
// other users of the header to link.
template class TkrSqlCondList<TkrSqlCondFactor>;
template class TkrSqlCondList<TkrSqlCondTerm>;

// ---- Term ----------------------------------------------------------------------------------

void TkrSqlCondTerm::AddFactor(rtl::Owned<TkrSqlCondFactor> factor) {
  items_.push_back(std::move(factor));
  // The forced truth of a term depends on all its factors, so whatever changes items_ has to end
  // with this call.
  RecomputeForced();
}

void TkrSqlCondTerm::InsertFactor(int index, rtl::Owned<TkrSqlCondFactor> factor) {
  items_.insert(items_.begin() + index, std::move(factor));
  RecomputeForced();
}

rtl::Owned<TkrSqlCondFactor> TkrSqlCondTerm::RemoveFactor(TkrSqlCondFactor* factor) {
  for (auto it = items_.begin(); it != items_.end(); ++it)
    if (it->get() == factor) {
      rtl::Owned<TkrSqlCondFactor> taken = std::move(*it);
      items_.erase(it);
      RecomputeForced();
      return taken;
    }
  throw rtl::Exception("Factor not found");
}

// Forces the term only if all factors are forced the same way: 2, 2 gives 2, while 2, 0 and 2, 1
// give 0. With 0 the term is evaluated normally, and there a factor forced to False can still
// decide.
void TkrSqlCondTerm::RecomputeForced() {
  forcedTruth_ = 0;
  if (items_.empty()) return;
  const uint8_t first = items_[0]->ForcedTruth();
  if (first == 0) return;
  for (const auto& f : items_)
    if (f->ForcedTruth() != first) return;
  forcedTruth_ = first;
}

bool TkrSqlCondFactor::UsesTable(TkrSqlContext& context, const TkrSqlTableProxy* table) {
  return krSqlNodeUsesTable(context, predicate_.get(), table, ownRefs_, allRefs_);
}

// Three-valued AND. False ends the loop at once; Unknown is only noted, because a later False
// still wins. With no factor tested the result is True, as for an empty AND.
TkrSqlTruth TkrSqlCondTerm::Compute(TkrSqlContext& context, int32_t level) {
  bool unknown = false;
  for (const auto& f : items_) {
    // A lower level means that the factor uses a table in front of the requested position. It is
    // left out, so True for a higher level says only that the factors tested hold.
    if (f->Level() < level) continue;
    const TkrSqlTruth t = f->EvaluateTruth(context);
    if (t == TkrSqlTruth::False) return t;
    if (t == TkrSqlTruth::Unknown) unknown = true;
  }
  return unknown ? TkrSqlTruth::Unknown : TkrSqlTruth::True;
}

// Gives each factor the lowest index of the tables it uses. With tables t0, t1, t2, a factor on t1
// and t2 first gets 2, then 1; one that uses none keeps 3, the table count, and so is tested at
// levels 0 to 3.
void TkrSqlCondTerm::AssignLevels(TkrSqlContext& context,
                                  std::span<TkrSqlTableProxy* const> tables) {
  for (const auto& f : items_) {
    int32_t level = static_cast<int32_t>(tables.size());
    for (int32_t i = level - 1; i >= 0; --i)
      if (f->UsesTable(context, tables[static_cast<size_t>(i)])) level = i;
    f->SetLevel(level);
  }
}

TkrSqlTruth TkrSqlCondTerm::EvaluateTruthAtLevel(int32_t level, TkrSqlContext& context) {
  if (forcedTruth_ == 2) return TkrSqlTruth::True;
  if (forcedTruth_ == 1) return TkrSqlTruth::False;
  // The class name is needed: without it the method would call itself.
  return TkrSqlCondList::EvaluateTruthAtLevel(level, context);
}

void TkrSqlCondTerm::Assign(const TkrSqlNode& source) {
  AssignItems(AssignSource<TkrSqlCondTerm>(source));
  RecomputeForced();
}

void TkrSqlCondTerm::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlCondList::LoadFromPSM(reader);
  RecomputeForced();
}

void TkrSqlCondTerm::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType fieldType) {
  if (items_.size() == 1) {
    items_[0]->CheckTypeCompatibility(context, fieldType);
    return;
  }
  if (fieldType != krtBoolean) RaiseTypeMismatch("");
  if (items_.empty()) return;
  const TkrFieldType first = items_[0]->GetDataType(context);
  for (size_t i = 1; i < items_.size(); ++i) items_[i]->CheckTypeCompatibility(context, first);
}

std::u16string TkrSqlCondTerm::DoGetSqlText() const {
  return JoinedText(items_, u" AND");
}

bool TkrSqlCondTerm::RemoveDuplicateFactor() {
  if (!RemoveDuplicate()) return false;
  RecomputeForced();
  return true;
}

namespace {

// True for an operand whose value is known before any row is read and is not Null: it
// reads no column, variable, parameter or sub-query and computes without a context.
bool NeverNullConstant(TkrSqlSimpleExpression& operand) {
  bool outside = false;
  // Parameters and sub-queries are looked for by hand, the insides of sub-queries included.
  // Columns fall out below, where IsDeterministic is asked with columnsDeterministic false.
  operand.ForEachNode(
      [](void* found, TkrSqlNode* node, void*) {
        if (node->Is<TkrSqlFacParm>() || node->Is<TkrSqlFacSub>())
          *static_cast<bool*>(found) = true;
      },
      &outside, nullptr, true);
  if (outside) return false;
  try {
    TkrSqlContext empty(nullptr, 0);
    if (!operand.IsDeterministic(empty, false)) return false;
    rtl::Variant value;
    operand.GetValue(empty, value);
    // The value was worked out under the empty context; Unbind drops what the nodes kept of it
    // before the context goes away. The handler does the same.
    operand.Unbind();
    return !value.IsNull() && !value.IsEmpty();
  } catch (const rtl::Exception&) {
    operand.Unbind();
    return false;
  }
}

}  // namespace

// Makes one kind of change and returns, as every change may move or replace the factors the loop
// works on. Duplicates go first, then each factor is tried, and comparisons are derived only when
// no factor can be simplified.
bool TkrSqlCondTerm::Simplify() {
  if (RemoveDuplicateFactor()) return true;
  for (size_t i = 0; i < items_.size(); ++i) {
    TkrSqlCondFactor& f = *items_[i];
    TkrSqlCP* p = f.Predicate();
    if (!p) continue;
    // A positive BETWEEN becomes x >= low AND x <= high. A Null bound makes the BETWEEN
    // Unknown, while the two comparisons may be False: only bounds that are never Null split.
    if (p->Is<TkrSqlCPBetween>()) {
      auto& b = static_cast<TkrSqlCPBetween&>(*p);
      // x NOT BETWEEN under NOT is positive again, hence the test that both flags are equal.
      if (b.Negated() == f.Negated() && b.Tested() && b.Low() && b.High() &&
          NeverNullConstant(*b.Low()) && NeverNullConstant(*b.High())) {
        auto comparison = [&](TkrSqlCondFactor& owner, TkrSqlRelOp op,
                              TkrSqlSimpleExpression& bound) {
          auto s = krSqlOwnedAs<TkrSqlCPSimple>(TkrSqlCPSimple::StaticClassInfo()->Create(&owner));
          s->SetLeft(krSqlOwnedAs<TkrSqlSimpleExpression>(b.Tested()->Clone(s.get())));
          s->SetRight(krSqlOwnedAs<TkrSqlSimpleExpression>(bound.Clone(s.get())));
          s->SetOperator(op);
          return s;
        };
        auto low =
            krSqlOwnedAs<TkrSqlCondFactor>(TkrSqlCondFactor::StaticClassInfo()->Create(this));
        // Both comparisons are cloned from b, so they must be built before f.SetPredicate destroys
        // it.
        low->SetPredicate(comparison(*low, krSqlOpGreaterEqual, *b.Low()));
        rtl::Owned<TkrSqlCPSimple> high = comparison(f, krSqlOpLessEqual, *b.High());
        f.SetPredicate(std::move(high));
        f.SetNegated(false);
        // x BETWEEN 1 AND 5 at position i ends as x >= 1 at i and x <= 5 at i + 1. The insertion
        // comes last since it shifts items_; f refers to the node itself and stays good.
        InsertFactor(static_cast<int>(i), std::move(low));
        return true;
      }
    }
    // (f1 AND f2 ...) as a factor: its factors join this term.
    TkrSqlCondExp* inner = f.Negated() ? nullptr : krSqlParenthesizedCondition(p);
    if (inner && inner->TermCount() == 1 && inner->GetTerm(0)->FactorCount() > 0) {
      TkrSqlCondTerm& t = *inner->GetTerm(0);
      // The further factors go to the end first, while t still exists: replacing items_[i]
      // destroys it. a AND (b AND c) AND d becomes a, b, d, c.
      for (int k = 1; k < t.FactorCount(); ++k)
        items_.push_back(krSqlOwnedAs<TkrSqlCondFactor>(t.GetFactor(k)->Clone(this)));
      rtl::Owned<TkrSqlCondFactor> first =
          krSqlOwnedAs<TkrSqlCondFactor>(t.GetFactor(0)->Clone(this));
      items_[i] = std::move(first);
      RecomputeForced();
      return true;
    }
    if (f.Simplify()) return true;
  }
  if (DeriveImpliedComparisons()) return true;
  return RemoveDuplicateFactor();
}

namespace {

// One column of a term with what it is compared to.
struct TRelEntry {
  // One side of a comparison seen from the entry's column, so a < b is stored as < b for a and as
  // > a for b.
  struct TRelation {
    TkrSqlRelOp op;
    int other;                      // another entry, or -1
    // Borrowed from the factor it was found in; a derived factor must clone it.
    TkrSqlSimpleExpression* value;  // the other expression when other is -1
    bool derived;
  };
  std::string table, field;  // as written
  std::string key;           // upper-cased "table.field"
  std::vector<TRelation> relations;
};

// Returns an index and not a pointer, because adding an entry can move the others. The spelling
// met first is the one derived factors use.
int EntryOf(std::vector<TRelEntry>& entries, TkrSqlFieldRef& ref) {
  const std::string key = rtl::UpperCase(ref.TableName() + "." + ref.FieldName());
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key == key) return static_cast<int>(i);
  entries.push_back({ref.TableName(), ref.FieldName(), key, {}});
  return static_cast<int>(entries.size()) - 1;
}

bool SameRelation(const TRelEntry::TRelation& a, const TRelEntry::TRelation& b) {
  if (a.op != b.op || a.other != b.other) return false;
  return a.other >= 0 || krSqlNodesEqual(a.value, b.value);
}

}  // namespace

// Adds what equal columns imply: from a = b AND b < 5 follows a < 5. First all plain comparisons
// are gathered per column, then each column takes over the relations of the columns it equals, and
// last the new relations are built as factors.
bool TkrSqlCondTerm::DeriveImpliedComparisons() {
  // a = b AND b = 5 is Unknown when b is Null, while a = 5 may be False: the derived factor
  // keeps the term's truth only where Unknown and False count alike.
  auto* owner =
      Parent() && Parent()->Is<TkrSqlCondExp>() ? static_cast<TkrSqlCondExp*>(Parent()) : nullptr;
  if (!owner || !owner->OnlyTrueCounts()) return false;
  std::vector<TRelEntry> entries;
  for (const auto& f : items_) {
    TkrSqlCP* p = f->Predicate();
    if (f->Negated() || !p || !p->Is<TkrSqlCPSimple>()) continue;
    auto& s = static_cast<TkrSqlCPSimple&>(*p);
    const TkrSqlRelOp op = s.Operator();
    // The range test relies on the comparison operators lying between these two in the
    // enumeration. Quantified comparisons are left out, as they compare with a set and not with
    // one value.
    if (op < krSqlOpEqual || op > krSqlOpGreaterEqual || s.Quantifier() || !s.Right()) continue;
    TkrSqlFieldRef* l = OperandColumn(s.Left());
    TkrSqlFieldRef* r = OperandColumn(s.Right());
    if (l && r) {
      // Both indexes are taken before entries is used, since the second call may make the vector
      // grow.
      const int le = EntryOf(entries, *l), re = EntryOf(entries, *r);
      entries[static_cast<size_t>(le)].relations.push_back({op, re, nullptr, false});
      entries[static_cast<size_t>(re)].relations.push_back(
          {krSqlSwappedRelOp(op), le, nullptr, false});
    } else if (l) {
      entries[static_cast<size_t>(EntryOf(entries, *l))].relations.push_back(
          {op, -1, s.Right(), false});
    } else if (r) {
      entries[static_cast<size_t>(EntryOf(entries, *r))].relations.push_back(
          {krSqlSwappedRelOp(op), -1, s.Left(), false});
    }
  }
  bool derived = false;
  for (size_t e = 0; e < entries.size(); ++e) {
    // Fixed before the loop: relations added below are not followed in this pass.
    const size_t own = entries[e].relations.size();
    for (size_t k = 0; k < own; ++k) {
      // A copy, because push_back on this entry's relations could leave a reference dangling.
      const TRelEntry::TRelation eq = entries[e].relations[k];
      if (eq.op != krSqlOpEqual || eq.other < 0 || eq.other == static_cast<int>(e)) continue;
      const TRelEntry& other = entries[static_cast<size_t>(eq.other)];
      for (const TRelEntry::TRelation& r : other.relations) {
        // A relation back to e itself would give a = a. Derived ones wait for the next call: a = b
        // AND b = c AND c = 5 yields b = 5 now and a = 5 after that.
        if (r.other == static_cast<int>(e) || r.derived) continue;
        bool known = false;
        for (const TRelEntry::TRelation& mine : entries[e].relations)
          known = known || SameRelation(mine, r);
        if (known) continue;
        TRelEntry::TRelation copy = r;
        copy.derived = true;
        entries[e].relations.push_back(copy);
        derived = true;
      }
    }
  }
  if (!derived) return false;
  bool added = false;
  for (const TRelEntry& e : entries)
    for (const TRelEntry::TRelation& r : e.relations) {
      if (!r.derived) continue;
      auto factor =
          krSqlOwnedAs<TkrSqlCondFactor>(TkrSqlCondFactor::StaticClassInfo()->Create(this));
      auto s =
          krSqlOwnedAs<TkrSqlCPSimple>(TkrSqlCPSimple::StaticClassInfo()->Create(factor.get()));
      s->SetLeft(krSqlColumnExpression(s.get(), e.table, e.field));
      s->SetOperator(r.op);
      s->SetRight(r.other >= 0
                      ? krSqlColumnExpression(s.get(), entries[static_cast<size_t>(r.other)].table,
                                              entries[static_cast<size_t>(r.other)].field)
                      : krSqlOwnedAs<TkrSqlSimpleExpression>(r.value->Clone(s.get())));
      factor->SetPredicate(std::move(s));
      // A comparison that is already there is not added again; when nothing new remains, the
      // method returns false and repeated calls of Simplify come to an end.
      if (AnyOf(items_, [&](TkrSqlCondFactor& f) { return f.Equals(factor.get()); })) continue;
      items_.push_back(std::move(factor));
      added = true;
    }
  if (added) RecomputeForced();
  return added;
}

// ---- Condition -----------------------------------------------------------------------------

void TkrSqlCondExp::AddTerm(rtl::Owned<TkrSqlCondTerm> term) {
  items_.push_back(std::move(term));
}

TkrSqlCP* TkrSqlCondExp::SinglePredicate() const {
  if (items_.size() != 1 || items_[0]->FactorCount() != 1) return nullptr;
  TkrSqlCondFactor* f = items_[0]->GetFactor(0);
  return f->Negated() ? nullptr : f->Predicate();
}

void TkrSqlCondExp::AssignLevels(TkrSqlContext& context,
                                 std::span<TkrSqlTableProxy* const> tables) {
  for (const auto& t : items_) t->AssignLevels(context, tables);
}

TkrSqlTruth TkrSqlCondExp::Compute(TkrSqlContext& context, int32_t level) {
  // An empty condition is Unknown, whereas an empty term is True.
  if (items_.empty()) return TkrSqlTruth::Unknown;
  // Three-valued OR: True decides at once, and Unknown is kept in mind because a later True still
  // wins; False needs all terms.
  bool unknown = false;
  for (const auto& t : items_) {
    const TkrSqlTruth r = t->EvaluateTruthAtLevel(level, context);
    if (r == TkrSqlTruth::True) return r;
    if (r == TkrSqlTruth::Unknown) unknown = true;
  }
  return unknown ? TkrSqlTruth::Unknown : TkrSqlTruth::False;
}

void TkrSqlCondExp::Assign(const TkrSqlNode& source) {
  AssignItems(AssignSource<TkrSqlCondExp>(source));
}

void TkrSqlCondExp::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType fieldType) {
  if (items_.size() == 1) {
    items_[0]->CheckTypeCompatibility(context, fieldType);
    return;
  }
  if (fieldType != GetDataType(context)) RaiseTypeMismatch("");
}

std::u16string TkrSqlCondExp::DoGetSqlText() const {
  return JoinedText(items_, u" OR");
}

// Tells whether Unknown may be treated like False for this condition. Held by anything but a
// TkrSqlFacCond it may; within a value the answer comes from the enclosing condition, asked upward
// step by step. Without a parent the use is not known, and the answer is false.
bool TkrSqlCondExp::OnlyTrueCounts() const {
  const TkrSqlNode* holder = Parent();
  if (!holder) return false;
  if (!holder->Is<TkrSqlFacCond>()) return true;
  // Inside a value: only as the parenthesized operand of a factor without NOT whose term
  // belongs to a condition of which only True counts.
  const TkrSqlNode* n = holder;
  while (n && !n->Is<TkrSqlCondFactor>()) n = n->Parent();
  if (!n) return false;
  const auto* factor = static_cast<const TkrSqlCondFactor*>(n);
  // Under NOT, False would become True while Unknown stays, so the two differ. The comparison with
  // this makes sure that the factor consists of this condition and does not merely contain it, for
  // instance in a function argument.
  if (factor->Negated() || krSqlParenthesizedCondition(factor->Predicate()) != this) return false;
  const TkrSqlNode* term = factor->Parent();
  const TkrSqlNode* condition = term ? term->Parent() : nullptr;
  return term && term->Is<TkrSqlCondTerm>() && condition && condition->Is<TkrSqlCondExp>() &&
         static_cast<const TkrSqlCondExp*>(condition)->OnlyTrueCounts();
}

bool TkrSqlCondExp::Simplify() {
  // Multiplying out adds terms, so a condition above the limit is left as it is to stop the
  // growth.
  if (items_.size() > kMaxSimplifiedTerms) return false;
  if (RemoveDuplicate()) return true;
  for (size_t i = 0; i < items_.size(); ++i) {
    TkrSqlCondTerm& term = *items_[i];
    // A term that is one parenthesized AND list takes that list's factors.
    if (term.FactorCount() == 1 && !term.GetFactor(0)->Negated()) {
      TkrSqlCondExp* inner = krSqlParenthesizedCondition(term.GetFactor(0)->Predicate());
      if (inner && inner->TermCount() == 1) {
        std::vector<rtl::Owned<TkrSqlCondFactor>> copies;
        TkrSqlCondTerm& t = *inner->GetTerm(0);
        // All copies are made before items_ is replaced, because t lives inside the factor that
        // goes away then.
        for (int k = 0; k < t.FactorCount(); ++k)
          copies.push_back(krSqlOwnedAs<TkrSqlCondFactor>(t.GetFactor(k)->Clone(&term)));
        term.items_ = std::move(copies);
        term.RecomputeForced();
        return true;
      }
    }
    if (term.Simplify()) return true;
    // A AND (B OR C) becomes B AND A OR C AND A, unless a predicate inside must scan.
    for (int k = 0; k < term.FactorCount(); ++k) {
      TkrSqlCondFactor* f = term.GetFactor(k);
      TkrSqlCondExp* inner = f->Negated() ? nullptr : krSqlParenthesizedCondition(f->Predicate());
      if (!inner || inner->RequiresScan()) continue;
      for (int n = 0; n < inner->TermCount(); ++n) {
        // Each new term starts with the factors of one inner term and then takes the other factors
        // of the outer one. The terms A AND (B OR C), D become D, B AND A, C AND A.
        auto made = krSqlOwnedAs<TkrSqlCondTerm>(inner->GetTerm(n)->Clone(this));
        for (int m = 0; m < term.FactorCount(); ++m)
          if (m != k)
            made->AddFactor(krSqlOwnedAs<TkrSqlCondFactor>(term.GetFactor(m)->Clone(made.get())));
        items_.push_back(std::move(made));
      }
      // The old term goes last, as the new ones are cloned from it and from inner.
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  // Absorption: A OR (A AND B) is A.
  for (size_t a = 0; a < items_.size(); ++a)
    for (size_t b = 0; b < items_.size(); ++b) {
      // Only a term with more factors can be dropped, so two terms of equal length never remove
      // each other.
      if (a == b || items_[b]->FactorCount() <= items_[a]->FactorCount()) continue;
      const TkrSqlCondTerm& big = *items_[b];
      // The order of factors does not matter here: b = 2 AND a = 1 is covered by a = 1, and its
      // removal keeps the result, since whenever the longer term is True the shorter one is too.
      const bool covered = AllOf(items_[a]->items_, [&](TkrSqlCondFactor& f) {
        return AnyOf(big.items_, [&](TkrSqlCondFactor& g) { return f.Equals(&g); });
      });
      if (covered) {
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(b));
        return true;
      }
    }
  return false;
}

}  // namespace kr
