// The run-time state of one run of a statement tree: locale and time stamp, local variables,
// the stack of execution scopes that carries BREAK, CONTINUE and RETURN, the row counters of
// the statement that ran last, and the callbacks through which a caller supplies column
// values that do not come from a table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Variants.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrExtendableServerObject;
class TkrLocaleDescriptor;

// Where a statement reads its session's options (inherited values included).
class TkrSqlOptionSource {
 public:
  virtual ~TkrSqlOptionSource() = default;
  // False when the option is not set.
  virtual bool GetOption(const std::string& name, std::string& value) = 0;
};

// The options of a server object (the server session of the bound database).
class TkrSqlServerObjectOptions final : public TkrSqlOptionSource {
 public:
  explicit TkrSqlServerObjectOptions(TkrExtendableServerObject* object) : object_(object) {}
  bool GetOption(const std::string& name, std::string& value) override;

 private:
  TkrExtendableServerObject* object_;
};

// A declared variable or routine parameter (the routine unit).
class TkrSqlParmDef;

enum TkrSqlScopeKind : uint8_t {
  skRoutine = 0,  // the target of RETURN, and the outermost scope of a script
  skBlock = 1,    // a nested statement block
  skLoop = 2,     // the target of BREAK and CONTINUE
};

class TkrSqlExecScope : public TkrObject {
  RTL_CLASS(TkrSqlExecScope, TkrObject)
 public:
  explicit TkrSqlExecScope(TkrSqlScopeKind kind) : kind_(kind) {}

  // Moves to the next statement; true while it is below the end.
  bool Next() { return ++current_ < end_; }
  // Current statement := end, finished.
  void Finish();
  // Loops only: current statement := end, finished unchanged; any other kind raises
  // "Continue is not allowed here".
  void EndPass();

  int32_t Current() const { return current_; }
  int32_t End() const { return end_; }
  void SetEnd(int32_t n) { end_ = n; }
  TkrSqlScopeKind Kind() const { return kind_; }
  bool Finished() const { return finished_; }

 private:
  int32_t current_ = -1;
  int32_t end_ = -1;
  TkrSqlScopeKind kind_;
  bool finished_ = false;
};

// A caller's column: its value index, or -1 when the name is not one of its columns.
using TkrSqlResolveColumnFn = int32_t (*)(void* userData, const std::string& name,
                                          TkrFieldType& dataType, int32_t& units, int32_t& decimals,
                                          TkrLocaleDescriptor*& locale);
using TkrSqlColumnValueFn = void (*)(void* userData, int32_t index, rtl::Variant& value);

class TkrSqlContext : public TkrObject {
  RTL_CLASS(TkrSqlContext, TkrObject)
 public:
  // The locale is not owned (statements: the session's SQL default locale).
  TkrSqlContext(TkrLocaleDescriptor* locale, rtl::TDateTime statementTime);
  ~TkrSqlContext() override;
  TkrSqlContext(const TkrSqlContext&) = delete;
  TkrSqlContext& operator=(const TkrSqlContext&) = delete;

  // ---- Local variables (names compare without regard to case by the locale's rules) ----

  // Names: a sorted list of names, each with its TkrSqlParmDef (not owned) as object. Every
  // variable starts as Null without locale, then gets its declared default.
  void DeclareVariables(const rtl::TStringList& names);
  // Sets the variable to its declared default; the stored locale is kept.
  void InitVariable(std::string_view name);
  void GetValue(std::string_view name, rtl::Variant& value) const;
  void SetValue(std::string_view name, const rtl::Variant& value, TkrLocaleDescriptor* locale);
  // The value slot and the definition; null when unknown or nothing is declared.
  rtl::Variant* FindVariable(std::string_view name, TkrSqlParmDef*& definition);
  int IndexOfVariable(std::string_view name) const;
  TkrLocaleDescriptor* VariableLocale(std::string_view name) const;
  int VariableCount() const { return static_cast<int>(variables_.size()); }

  // ---- Scopes ----

  // The context takes the scope.
  void PushScope(std::unique_ptr<TkrSqlExecScope> scope);
  void PopScope();
  int ScopeCount() const { return static_cast<int>(scopes_.size()); }
  TkrSqlExecScope& Scope(int i) const { return *scopes_.at(static_cast<size_t>(i)); }
  // These four act on the innermost scope; without one they fail an assertion.
  void SetStatementCount(int32_t n);
  bool NextStatement();
  int32_t CurrentStatement() const;
  bool ScopeFinished() const;
  // Each finishes the scopes from the innermost outward up to its target; without a target
  // it raises, leaving the scopes walked finished.
  void BreakLoop();
  void ContinueLoop();
  void ReturnFromRoutine();

  // ---- Run state ----

  // A time stamp asked for lazily is read from the clock at its first use.
  rtl::TDateTime StatementTime() const {
    if (stampPending_) {
      statementTime_ = rtl::Now();
      stampPending_ = false;
    }
    return statementTime_;
  }
  void SetStatementTime(rtl::TDateTime t) {
    statementTime_ = t;
    stampPending_ = false;
  }
  // The time of the next use: what a check or filter asks for each record, which most
  // conditions never read.
  void StampStatementTimeLazily() { stampPending_ = true; }
  // The current local date and time.
  void StampStatementTime();
  TkrLocaleDescriptor* Locale() const { return locale_; }
  // The session options of the bound database (not owned); without one, every option counts
  // as unset.
  void SetOptionSource(TkrSqlOptionSource* source) { options_ = source; }
  TkrSqlOptionSource* OptionSource() const { return options_; }
  // Whether the session option reads "1".
  bool OptionIsOne(const std::string& name) const;

  int32_t rowsAffected = 0;
  int32_t rowsRead = 0;
  uint8_t recordSelector = 0;  // 1 the new record, 2 the old record
  bool reEvaluate = false;     // sub-queries re-run on every evaluation
  bool argumentTyping = false;
  // The event of the running trigger: 1 insert, 2 update, 3 delete; 0 outside a trigger.
  uint8_t triggerEvent = 0;
  // The exception the enclosing CATCH block handles (not owned); null outside one.
  const rtl::Exception* handledException = nullptr;
  // Keeps the message a TRY caught as the handled exception: it stays readable after the
  // TRY, until the next TRY catches.
  void SetCaughtMessage(std::string message) {
    caught_ = std::make_unique<rtl::Exception>(std::move(message));
    handledException = caught_.get();
  }

  // Unique among the contexts of the process: a context made where an earlier one lay is
  // still told apart from it.
  uint64_t Serial() const { return serial_; }

  void SetColumnCallbacks(TkrSqlResolveColumnFn resolve, TkrSqlColumnValueFn value,
                          void* resolveData, void* valueData);
  TkrSqlResolveColumnFn ResolveColumnFn() const { return resolveFn_; }
  TkrSqlColumnValueFn ColumnValueFn() const { return valueFn_; }
  void* ResolveColumnData() const { return resolveData_; }
  void* ColumnValueData() const { return valueData_; }

 private:
  struct Variable {
    rtl::Variant value;
    TkrLocaleDescriptor* locale = nullptr;
  };
  // The position of the name in the sorted list; raises the message with the name when
  // unknown.
  int VariableIndexOrRaise(std::string_view name, std::string_view message) const;
  TkrSqlExecScope& Innermost() const;
  // Finishes the scopes from the innermost outward through the first of the kind; without
  // one raises the message.
  void FinishScopesThrough(TkrSqlScopeKind target, std::string_view message);

  std::vector<Variable> variables_;
  std::unique_ptr<rtl::TStringList> names_;
  std::vector<std::unique_ptr<TkrSqlExecScope>> scopes_;
  TkrSqlResolveColumnFn resolveFn_ = nullptr;
  TkrSqlColumnValueFn valueFn_ = nullptr;
  void* resolveData_ = nullptr;
  void* valueData_ = nullptr;
  mutable rtl::TDateTime statementTime_;
  mutable bool stampPending_ = false;
  TkrLocaleDescriptor* locale_;
  TkrSqlOptionSource* options_ = nullptr;
  std::unique_ptr<rtl::Exception> caught_;
  uint64_t serial_;
};

}  // namespace kr
