/*
 * Keeps the state that a running statement tree shares: variables, found by name through a sorted
 * list whose positions match the value slots, and a stack of scopes that steps through statements.
 * A scope is pushed, given its statement count and advanced with NextStatement until that returns
 * false. BREAK, CONTINUE and RETURN do not jump; they move the affected scopes to their end, so
 * whatever drives those scopes runs out of statements.
 */
#include "engine/sql/framework/krsqlContext.h"

#include <atomic>
#include <cmath>

#include "engine/dictionary/krsrServerObjects.h"
#include "engine/sql/routines/krsqlRoutineBase.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlContext";

}  // namespace

// ---- TkrSqlExecScope ---------------------------------------------------------------------

void TkrSqlExecScope::Finish() {
  current_ = end_;
  finished_ = true;
}

// Leaves finished_ alone, which is how a driver can tell a loop ready for its next pass from one
// ended by BREAK.
void TkrSqlExecScope::EndPass() {
  if (kind_ != skLoop) throw rtl::Exception("Continue is not allowed here");
  current_ = end_;
}

// ---- TkrSqlContext -----------------------------------------------------------------------

namespace {
std::atomic<uint64_t> gContextSerial{0};
}  // namespace

// The serial is incremented before it is read, so the first context gets 1.
TkrSqlContext::TkrSqlContext(TkrLocaleDescriptor* locale, rtl::TDateTime statementTime)
    : statementTime_(statementTime), locale_(locale), serial_(++gContextSerial) {}

TkrSqlContext::~TkrSqlContext() = default;

// Duplicate names collapse into one entry, so the slots are sized from the copy and not from the
// argument: a, b, a gives two slots. All slots exist as Null before the first default is computed,
// and defaults run in sorted order, so a default that reads a variable sorted later sees Null.
void TkrSqlContext::DeclareVariables(const rtl::TStringList& names) {
  auto copy = std::make_unique<rtl::TStringList>();
  copy->SetSorted(true);
  copy->SetDuplicates(rtl::TDuplicates::dupIgnore);
  for (int i = 0; i < names.Count(); ++i) copy->AddObject(names[i], names.Objects(i));
  names_ = std::move(copy);
  variables_.assign(static_cast<size_t>(names_->Count()), Variable{rtl::Null(), nullptr});
  for (int i = 0; i < names_->Count(); ++i) InitVariable((*names_)[i]);
}

int TkrSqlContext::IndexOfVariable(std::string_view name) const {
  if (!names_) return -1;
  int index = -1;
  return names_->Find(name, index) ? index : -1;
}

int TkrSqlContext::VariableIndexOrRaise(std::string_view name, std::string_view message) const {
  const int index = IndexOfVariable(name);
  if (index < 0) throw rtl::Exception(rtl::Format(message, {std::string(name)}));
  return index;
}

// Writes through a reference to the value alone, which leaves the slot's locale as it was. An
// entry whose object is not a TkrSqlParmDef becomes Null.
void TkrSqlContext::InitVariable(std::string_view name) {
  const int index =
      VariableIndexOrRaise(name, "Error in TkrSqlContext.SetValue - local variable %s not found");
  const auto* def = dynamic_cast<const TkrSqlParmDef*>(names_->Objects(index));
  rtl::Variant& value = variables_[static_cast<size_t>(index)].value;
  if (!def) {
    value = rtl::Null();
    return;
  }
  def->DefaultValue(*this, value);
}

void TkrSqlContext::GetValue(std::string_view name, rtl::Variant& value) const {
  const int index =
      VariableIndexOrRaise(name, "Error in TkrSqlContext.GetValue - local variable %s not found");
  value = variables_[static_cast<size_t>(index)].value;
}

void TkrSqlContext::SetValue(std::string_view name, const rtl::Variant& value,
                             TkrLocaleDescriptor* locale) {
  const int index =
      VariableIndexOrRaise(name, "Error in TkrSqlContext.SetValue - local variable %s not found");
  variables_[static_cast<size_t>(index)] = Variable{value, locale};
}

// The returned pointer aims into variables_ and is good only until DeclareVariables rebuilds the
// slots. The definition can be null even when the variable exists.
rtl::Variant* TkrSqlContext::FindVariable(std::string_view name, TkrSqlParmDef*& definition) {
  definition = nullptr;
  const int index = IndexOfVariable(name);
  if (index < 0) return nullptr;
  definition = dynamic_cast<TkrSqlParmDef*>(names_->Objects(index));
  return &variables_[static_cast<size_t>(index)].value;
}

TkrLocaleDescriptor* TkrSqlContext::VariableLocale(std::string_view name) const {
  const int index = IndexOfVariable(name);
  return index < 0 ? nullptr : variables_[static_cast<size_t>(index)].locale;
}

// ---- Scopes ------------------------------------------------------------------------------

void TkrSqlContext::PushScope(std::unique_ptr<TkrSqlExecScope> scope) {
  scopes_.push_back(std::move(scope));
}

void TkrSqlContext::PopScope() {
  RTL_ASSERT(kUnit, !scopes_.empty());
  scopes_.pop_back();
  if (scopes_.empty()) scopes_.shrink_to_fit();
}

TkrSqlExecScope& TkrSqlContext::Innermost() const {
  RTL_ASSERT(kUnit, !scopes_.empty());
  return *scopes_.back();
}

void TkrSqlContext::SetStatementCount(int32_t n) {
  Innermost().SetEnd(n);
}

bool TkrSqlContext::NextStatement() {
  return Innermost().Next();
}

int32_t TkrSqlContext::CurrentStatement() const {
  return Innermost().Current();
}

bool TkrSqlContext::ScopeFinished() const {
  return Innermost().Finished();
}

// With routine, loop and block on the stack, BREAK finishes the block, then the loop, and stops
// there, so the routine can go on with its next statement.
void TkrSqlContext::FinishScopesThrough(TkrSqlScopeKind target, std::string_view message) {
  for (size_t i = scopes_.size(); i > 0; --i) {
    TkrSqlExecScope& scope = *scopes_[i - 1];
    scope.Finish();
    if (scope.Kind() == target) return;
  }
  throw rtl::Exception(std::string(message));
}

void TkrSqlContext::BreakLoop() {
  FinishScopesThrough(skLoop, "BREAK may not appear outside loops");
}

void TkrSqlContext::ContinueLoop() {
  for (size_t i = scopes_.size(); i > 0; --i) {
    TkrSqlExecScope& scope = *scopes_[i - 1];
    if (scope.Kind() == skLoop) {
      // The scopes inside the loop were finished on the way out, but the loop itself is not, so
      // only the rest of this pass is skipped.
      scope.EndPass();
      return;
    }
    scope.Finish();
  }
  throw rtl::Exception("CONTINUE may not appear outside loops");
}

void TkrSqlContext::ReturnFromRoutine() {
  FinishScopesThrough(skRoutine, "RETURN may not appear outside loops");
}

// Clears the pending flag as well, or the next StatementTime call would read the clock again and
// replace this stamp.
void TkrSqlContext::StampStatementTime() {
  stampPending_ = false;
  statementTime_ = rtl::Now();
}

void TkrSqlContext::SetColumnCallbacks(TkrSqlResolveColumnFn resolve, TkrSqlColumnValueFn value,
                                       void* resolveData, void* valueData) {
  resolveFn_ = resolve;
  valueFn_ = value;
  resolveData_ = resolveData;
  valueData_ = valueData;
}

// OptionGet signals success with 0; without an object every option reads as unset.
bool TkrSqlServerObjectOptions::GetOption(const std::string& name, std::string& value) {
  return object_ && object_->OptionGet(name, value) == 0;
}

bool TkrSqlContext::OptionIsOne(const std::string& name) const {
  std::string value;
  return options_ && options_->GetOption(name, value) && value == "1";
}

}  // namespace kr
