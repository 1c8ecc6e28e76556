/*
 * Implements the tree nodes for parenthesised operands, INTERSECT chains and their single
 * operands: copying, comparing, storing, printing and walking them, and passing questions down to
 * the SELECT blocks. A call enters at an expression, goes to its term and from there to the
 * primaries. Filter work and simplification follow the first primary alone, while reference and
 * variable queries try the operands in turn and stop at the first true answer. Each node owns its
 * children, and copies or loads them with itself as parent. SaveToPSM and LoadFromPSM of a class
 * must keep the same field order, because the stream is read back purely by position.
 */
#include "engine/sql/query/krsqlSetOps.h"

#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlSelect.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

// Unit name handed to AssertFailed together with the line number, so that a failed assertion can
// be located.
constexpr std::string_view kUnit = "krsqlSetOps";

// Accepts a null node, so the DoForEachNode methods can pass optional children without testing
// them first.
void Walk(TkrSqlNode* node, TkrSqlNodeCallback callback, void* userData, void* data,
          bool includeSubqueries) {
  if (node) node->ForEachNode(callback, userData, data, includeSubqueries);
}

// The procedure call of a primary as the statement it is.
TkrSqlRootNode* CallStatement(TkrSqlNode* call) {
  // The operand is held as a plain TkrSqlNode, which does not offer the reference and variable
  // queries used below. The cast gives null for a null operand as well as for a node of another
  // type, so callers need a single test.
  return dynamic_cast<TkrSqlRootNode*>(call);
}

}  // namespace

// ---- Non-join expression -------------------------------------------------------------------

TkrSqlNonJoinTableExp::TkrSqlNonJoinTableExp(TkrSqlNode* parent) : TkrSqlNode(parent) {}

// Defined here because the term's class is still incomplete where the header declares this one,
// and destroying the owned term needs the full type.
TkrSqlNonJoinTableExp::~TkrSqlNonJoinTableExp() = default;

void TkrSqlNonJoinTableExp::SetTerm(rtl::Owned<TkrSqlNonJoinTableTerm> term) {
  term_ = std::move(term);
}

void TkrSqlNonJoinTableExp::Clear() {
  term_.reset();
}

TkrSqlNonJoinTableTerm& TkrSqlNonJoinTableExp::RequiredTerm() const {
  // The dereference that follows relies on AssertFailed not returning.
  if (!term_) rtl::AssertFailed(kUnit, "a non-join table expression without its term", __LINE__);
  return *term_;
}

void TkrSqlNonJoinTableExp::Assign(const TkrSqlNode& source) {
  // AssignSource yields the source as this class; the term is then cloned with this node as its
  // parent, so the two trees share no nodes.
  const auto& s = AssignSource<TkrSqlNonJoinTableExp>(source);
  Clear();
  term_ = krSqlCloneOf(s.term_, this);
}

void TkrSqlNonJoinTableExp::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // Saving asserts that there is a term, because the loader reads it as a mandatory node.
  writer.WriteNode(RequiredTerm());
}

void TkrSqlNonJoinTableExp::LoadFromPSM(TkrSqlPSMReader& reader) {
  Clear();
  // The false marks the node as required, matching WriteNode in SaveToPSM; nodes written with
  // WriteOptionalNode are read with true.
  term_ = krSqlReadNodeAs<TkrSqlNonJoinTableTerm>(reader, this, false);
}

bool TkrSqlNonJoinTableExp::DoEquals(const TkrSqlNode& other) const {
  // The class test must come first, since it is what makes the static_cast valid. The terms are
  // passed as raw pointers and may be null.
  return other.Is<TkrSqlNonJoinTableExp>() &&
         krSqlNodesEqual(term_.get(), static_cast<const TkrSqlNonJoinTableExp&>(other).term_.get());
}

std::u16string TkrSqlNonJoinTableExp::DoGetSqlText() const {
  // An expression without a term prints as empty text instead of asserting, unlike saving and
  // filtering.
  return term_ ? term_->GetSqlText() : std::u16string();
}

void TkrSqlNonJoinTableExp::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                          bool includeSubqueries) {
  // The node itself is reported before its children, so a callback sees parents first.
  callback(userData, this, data);
  Walk(term_.get(), callback, userData, data, includeSubqueries);
}

bool TkrSqlNonJoinTableExp::CanServeAsFilter() {
  // Answers false when there is no term, so it can be asked at any time; the filter methods below
  // assert instead.
  return term_ && term_->CanServeAsFilter();
}

void TkrSqlNonJoinTableExp::PrepareFilter(TkrSqlContext& context) {
  RequiredTerm().PrepareFilter(context);
}

uint8_t TkrSqlNonJoinTableExp::EvaluateFilter(TkrSqlContext& context) {
  return RequiredTerm().EvaluateFilter(context);
}

void TkrSqlNonJoinTableExp::GetFilterValue(TkrSqlContext& context, rtl::Variant& value) {
  RequiredTerm().GetFilterValue(context, value);
}

bool TkrSqlNonJoinTableExp::ReferencesTable(const std::string& name) {
  return term_ && term_->ReferencesTable(name);
}

bool TkrSqlNonJoinTableExp::ReferencesColumn(const std::string& table, const std::string& field) {
  return term_ && term_->ReferencesColumn(table, field);
}

bool TkrSqlNonJoinTableExp::UsesVariables(TkrSqlContext& context) {
  return term_ && term_->UsesVariables(context);
}

bool TkrSqlNonJoinTableExp::Simplify() {
  return RequiredTerm().Simplify();
}

void TkrSqlNonJoinTableExp::Unprepare() {
  // Tolerates an empty expression, whereas Simplify requires a term.
  if (term_) term_->Unprepare();
}

bool TkrSqlNonJoinTableExp::HasIntoTarget() {
  return term_ && term_->HasIntoTarget();
}

// ---- Term ----------------------------------------------------------------------------------

TkrSqlNonJoinTableTerm::TkrSqlNonJoinTableTerm(TkrSqlNode* parent) : TkrSqlNode(parent) {}

TkrSqlNonJoinTableTerm::~TkrSqlNonJoinTableTerm() {
  // The destructor body runs before the members are destroyed, so the primaries still exist while
  // the kept result is freed.
  FreeResult();
}

void TkrSqlNonJoinTableTerm::SetFirstPrimary(rtl::Owned<TkrSqlNonJoinTablePrimary> primary) {
  firstPrimary_ = std::move(primary);
}

// Takes ownership of the operand and overwrites its own ALL flag with the one given. The list is
// created on the first call; until then a null list counts as zero further primaries.
void TkrSqlNonJoinTableTerm::AddPrimary(rtl::Owned<TkrSqlNonJoinTablePrimary> primary, bool all) {
  if (!primary) rtl::AssertFailed(kUnit, "an INTERSECT operand that is null", __LINE__);
  primary->SetAll(all);
  if (!primaries_)
    primaries_ = std::make_unique<std::vector<rtl::Owned<TkrSqlNonJoinTablePrimary>>>();
  primaries_->push_back(std::move(primary));
}

TkrSqlNonJoinTablePrimary* TkrSqlNonJoinTableTerm::GetPrimary(int i) const {
  // Index 0 is the second operand of the chain, since the first is held apart. For A INTERSECT B
  // INTERSECT C, 0 gives B, 1 gives C, and 2 raises the error.
  if (i < 0 || i >= PrimaryCount())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {i}));
  return (*primaries_)[static_cast<size_t>(i)].get();
}

// Drops the operands but leaves all_ and kind_ as they are; Assign and LoadFromPSM set both again
// afterwards.
void TkrSqlNonJoinTableTerm::Clear() {
  primaries_.reset();
  firstPrimary_.reset();
}

TkrSqlNonJoinTablePrimary& TkrSqlNonJoinTableTerm::RequiredFirstPrimary() const {
  if (!firstPrimary_) rtl::AssertFailed(kUnit, "a term without its first primary", __LINE__);
  return *firstPrimary_;
}

void TkrSqlNonJoinTableTerm::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlNonJoinTableTerm>(source);
  Clear();
  firstPrimary_ = krSqlCloneOf(s.firstPrimary_, this);
  all_ = s.all_;
  kind_ = s.kind_;
  for (int i = 0; i < s.PrimaryCount(); ++i) {
    rtl::Owned<TkrSqlNonJoinTablePrimary> p = krSqlCloneOf((*s.primaries_)[size_t(i)], this);
    // The flag is read before the call because std::move(p) may empty p before a p->All() in the
    // same argument list is evaluated.
    const bool all = p->All();
    AddPrimary(std::move(p), all);
  }
}

void TkrSqlNonJoinTableTerm::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // The first primary is mandatory, and the count precedes the further ones so that the loader
  // knows how many to read. Their ALL flags are not written here, because each primary stores its
  // own.
  writer.WriteNode(RequiredFirstPrimary());
  writer.WriteBoolean(all_);
  writer.WriteInteger(kind_);
  writer.WriteInteger(PrimaryCount());
  for (int i = 0; i < PrimaryCount(); ++i) writer.WriteNode(*(*primaries_)[size_t(i)]);
}

void TkrSqlNonJoinTableTerm::LoadFromPSM(TkrSqlPSMReader& reader) {
  Clear();
  firstPrimary_ = krSqlReadNodeAs<TkrSqlNonJoinTablePrimary>(reader, this, false);
  all_ = reader.ReadBoolean();
  const int32_t kind = reader.ReadInteger();
  // The check is made on the full 32-bit value, before narrowing. A damaged 256 would otherwise
  // become 0 in the uint8_t and pass as UNION.
  if (kind != kSqlSetUnion && kind != kSqlSetExcept)
    reader.RaiseDamaged("a set operation of kind " + std::to_string(kind));
  kind_ = static_cast<uint8_t>(kind);
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) {
    rtl::Owned<TkrSqlNonJoinTablePrimary> p =
        krSqlReadNodeAs<TkrSqlNonJoinTablePrimary>(reader, this, false);
    // AddPrimary sets the flag again, so the value just loaded with the primary is handed back to
    // it, and is read before p is moved from.
    const bool all = p->All();
    AddPrimary(std::move(p), all);
  }
}

bool TkrSqlNonJoinTableTerm::DoEquals(const TkrSqlNode& other) const {
  if (!other.Is<TkrSqlNonJoinTableTerm>()) return false;
  const auto& o = static_cast<const TkrSqlNonJoinTableTerm&>(other);
  // Equal counts are established here, so the loop can index both terms within range. Operands are
  // compared by position: A INTERSECT B does not equal B INTERSECT A.
  if (all_ != o.all_ || kind_ != o.kind_ || PrimaryCount() != o.PrimaryCount() ||
      !krSqlNodesEqual(firstPrimary_.get(), o.firstPrimary_.get()))
    return false;
  for (int i = 0; i < PrimaryCount(); ++i)
    if (!krSqlNodesEqual(GetPrimary(i), o.GetPrimary(i))) return false;
  return true;
}

// The INTERSECT operands are written too, so that the text reads back as the same term.
std::u16string TkrSqlNonJoinTableTerm::DoGetSqlText() const {
  std::u16string text = firstPrimary_ ? firstPrimary_->GetSqlText() : std::u16string();
  for (int i = 0; i < PrimaryCount(); ++i) {
    const TkrSqlNonJoinTablePrimary* p = GetPrimary(i);
    // The flag belongs to the operand on the right of the operator. With A, then B with ALL, then
    // C without, the text is A INTERSECT ALL B INTERSECT C. The term's own all_ and kind_ do not
    // appear, since they describe how the whole term joins what stands before it.
    text += p->All() ? u" INTERSECT ALL " : u" INTERSECT ";
    text += p->GetSqlText();
  }
  return text;
}

void TkrSqlNonJoinTableTerm::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                           bool includeSubqueries) {
  callback(userData, this, data);
  Walk(firstPrimary_.get(), callback, userData, data, includeSubqueries);
  for (int i = 0; i < PrimaryCount(); ++i)
    Walk(GetPrimary(i), callback, userData, data, includeSubqueries);
}

bool TkrSqlNonJoinTableTerm::CanServeAsFilter() {
  return firstPrimary_ && firstPrimary_->CanServeAsFilter();
}

void TkrSqlNonJoinTableTerm::PrepareFilter(TkrSqlContext& context) {
  RequiredFirstPrimary().PrepareFilter(context);
}

uint8_t TkrSqlNonJoinTableTerm::EvaluateFilter(TkrSqlContext& context) {
  return RequiredFirstPrimary().EvaluateFilter(context);
}

void TkrSqlNonJoinTableTerm::GetFilterValue(TkrSqlContext& context, rtl::Variant& value) {
  RequiredFirstPrimary().GetFilterValue(context, value);
}

bool TkrSqlNonJoinTableTerm::ReferencesTable(const std::string& name) {
  if (firstPrimary_ && firstPrimary_->ReferencesTable(name)) return true;
  for (int i = 0; i < PrimaryCount(); ++i)
    if (GetPrimary(i)->ReferencesTable(name)) return true;
  return false;
}

bool TkrSqlNonJoinTableTerm::ReferencesColumn(const std::string& table, const std::string& field) {
  if (firstPrimary_ && firstPrimary_->ReferencesColumn(table, field)) return true;
  for (int i = 0; i < PrimaryCount(); ++i)
    if (GetPrimary(i)->ReferencesColumn(table, field)) return true;
  return false;
}

bool TkrSqlNonJoinTableTerm::UsesVariables(TkrSqlContext& context) {
  if (firstPrimary_ && firstPrimary_->UsesVariables(context)) return true;
  for (int i = 0; i < PrimaryCount(); ++i)
    if (GetPrimary(i)->UsesVariables(context)) return true;
  return false;
}

bool TkrSqlNonJoinTableTerm::Simplify() {
  return RequiredFirstPrimary().Simplify();
}

void TkrSqlNonJoinTableTerm::Unprepare() {
  // The kept INTERSECT result is released before the primaries it came from are unprepared.
  FreeResult();
  if (firstPrimary_) firstPrimary_->Unprepare();
  for (int i = 0; i < PrimaryCount(); ++i) GetPrimary(i)->Unprepare();
}

bool TkrSqlNonJoinTableTerm::HasIntoTarget() {
  // With any further primary the answer is false, even if the first SELECT has an INTO target.
  return PrimaryCount() == 0 && firstPrimary_ && firstPrimary_->HasIntoTarget();
}

// ---- Primary -------------------------------------------------------------------------------

TkrSqlNonJoinTablePrimary::TkrSqlNonJoinTablePrimary(TkrSqlNode* parent) : TkrSqlNode(parent) {}

// Defined here because the header only forward-declares TkrSqlSELECT, whose full type is needed to
// destroy the owned query.
TkrSqlNonJoinTablePrimary::~TkrSqlNonJoinTablePrimary() = default;

// None of the three setters clears the other two operands, so a caller replacing one kind by
// another must call Clear first to keep exactly one set.
void TkrSqlNonJoinTablePrimary::SetQuery(rtl::Owned<TkrSqlSELECT> query) {
  query_ = std::move(query);
}

void TkrSqlNonJoinTablePrimary::SetNested(rtl::Owned<TkrSqlNonJoinTableExp> nested) {
  nested_ = std::move(nested);
}

void TkrSqlNonJoinTablePrimary::SetCall(TkrSqlNodePtr call) {
  call_ = std::move(call);
}

void TkrSqlNonJoinTablePrimary::Clear() {
  call_.reset();
  query_.reset();
  nested_.reset();
}

void TkrSqlNonJoinTablePrimary::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlNonJoinTablePrimary>(source);
  Clear();
  call_ = krSqlCloneOf(s.call_, this);
  query_ = krSqlCloneOf(s.query_, this);
  nested_ = krSqlCloneOf(s.nested_, this);
  all_ = s.all_;
}

void TkrSqlNonJoinTablePrimary::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // All three operands are written as optional nodes, in the order nested, query, call, so the
  // loader can tell which one is present.
  writer.WriteOptionalNode(nested_.get());
  writer.WriteOptionalNode(query_.get());
  writer.WriteOptionalNode(call_.get());
  writer.WriteBoolean(all_);
}

void TkrSqlNonJoinTablePrimary::LoadFromPSM(TkrSqlPSMReader& reader) {
  Clear();
  nested_ = krSqlReadNodeAs<TkrSqlNonJoinTableExp>(reader, this, true);
  query_ = krSqlReadNodeAs<TkrSqlSELECT>(reader, this, true);
  // The call is read as a TkrSqlRootNode although the member is a plain node pointer, which is the
  // type CallStatement looks for.
  call_ = krSqlReadNodeAs<TkrSqlRootNode>(reader, this, true);
  all_ = reader.ReadBoolean();
  // Adds one for each operand present. No operand gives 0 and a query together with a call gives
  // 2; both are rejected as damaged.
  if ((nested_ ? 1 : 0) + (query_ ? 1 : 0) + (call_ ? 1 : 0) != 1)
    reader.RaiseDamaged("a query primary that is not exactly one operand");
}

bool TkrSqlNonJoinTablePrimary::DoEquals(const TkrSqlNode& other) const {
  if (!other.Is<TkrSqlNonJoinTablePrimary>()) return false;
  const auto& o = static_cast<const TkrSqlNonJoinTablePrimary&>(other);
  return all_ == o.all_ && krSqlNodesEqual(query_.get(), o.query_.get()) &&
         krSqlNodesEqual(nested_.get(), o.nested_.get()) &&
         krSqlNodesEqual(call_.get(), o.call_.get());
}

std::u16string TkrSqlNonJoinTablePrimary::DoGetSqlText() const {
  // The call and nested forms supply their own leading space and brackets; the brackets keep a
  // nested expression grouped as one operand when the text is parsed again.
  if (call_) return u" TABLE(" + call_->GetSqlText() + u")";
  if (query_) return query_->GetSqlText();
  if (nested_) return u" (" + nested_->GetSqlText() + u")";
  return {};
}

void TkrSqlNonJoinTablePrimary::DoForEachNode(TkrSqlNodeCallback callback, void* userData,
                                              void* data, bool includeSubqueries) {
  callback(userData, this, data);
  Walk(query_.get(), callback, userData, data, includeSubqueries);
  Walk(nested_.get(), callback, userData, data, includeSubqueries);
  Walk(call_.get(), callback, userData, data, includeSubqueries);
}

TkrSqlSELECT& TkrSqlNonJoinTablePrimary::FilterQuery() const {
  // Reached for a nested expression or a procedure call as well as for an empty primary. A
  // parenthesised SELECT sits in nested_, so it is refused here too.
  if (!query_) throw rtl::Exception("Only SELECT is allowed in SQL filter expressions");
  return *query_;
}

bool TkrSqlNonJoinTablePrimary::CanServeAsFilter() {
  return query_ && query_->CanServeAsFilter();
}

void TkrSqlNonJoinTablePrimary::PrepareFilter(TkrSqlContext& context) {
  FilterQuery().PrepareFilter(context);
}

uint8_t TkrSqlNonJoinTablePrimary::EvaluateFilter(TkrSqlContext& context) {
  return FilterQuery().EvaluateFilter(context);
}

void TkrSqlNonJoinTablePrimary::GetFilterValue(TkrSqlContext& context, rtl::Variant& value) {
  FilterQuery().GetFilterValue(context, value);
}

bool TkrSqlNonJoinTablePrimary::ReferencesTable(const std::string& name) {
  // A missing call, or one that does not reference the table, falls through to the query and the
  // nested expression.
  if (TkrSqlRootNode* call = CallStatement(call_.get()); call && call->ReferencesTable(name))
    return true;
  return (query_ && query_->ReferencesTable(name)) || (nested_ && nested_->ReferencesTable(name));
}

bool TkrSqlNonJoinTablePrimary::ReferencesColumn(const std::string& table,
                                                 const std::string& field) {
  if (TkrSqlRootNode* call = CallStatement(call_.get());
      call && call->ReferencesColumn(table, field))
    return true;
  return (query_ && query_->ReferencesColumn(table, field)) ||
         (nested_ && nested_->ReferencesColumn(table, field));
}

bool TkrSqlNonJoinTablePrimary::UsesVariables(TkrSqlContext& context) {
  if (TkrSqlRootNode* call = CallStatement(call_.get()); call && call->UsesVariables(context))
    return true;
  return (query_ && query_->UsesVariables(context)) || (nested_ && nested_->UsesVariables(context));
}

bool TkrSqlNonJoinTablePrimary::Simplify() {
  if (query_) return query_->Simplify();
  if (nested_) return nested_->Simplify();
  // A procedure call has no simplification step, so it reports false.
  return false;
}

void TkrSqlNonJoinTablePrimary::Unprepare() {
  if (query_) query_->Unprepare();
  if (nested_) nested_->Unprepare();
}

bool TkrSqlNonJoinTablePrimary::HasIntoTarget() {
  // An INTO target inside a parenthesised expression is not reported, because nested_ is not
  // asked.
  return query_ && query_->HasIntoTarget();
}

}  // namespace kr
