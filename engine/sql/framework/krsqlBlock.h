// Statement blocks and the script. A parsed SQL text is one script (TkrSqlBlock) holding its
// statements in text order; compound statements and routine bodies hold statement blocks.
// The script carries the directives of its text (logging, verbose, timeout, options), the
// count of its "?" parameters and their values, and its SqlLog.
//
// Filter use: a condition text wrapped as "SELECT * FROM x WHERE c;" is a script of one
// query; CanServeAsFilter, PrepareFilter, EvaluateFilter and GetFilterValue pass to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrLocaleDescriptor;
class TkrServerStatement;
class TkrExtendableServerObject;

// ---- Statement blocks ----------------------------------------------------------------------

class TkrSqlStatementBlock : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TkrSqlStatementBlock, TkrSqlRootNode)
 public:
  explicit TkrSqlStatementBlock(TkrSqlNode* parent);
  ~TkrSqlStatementBlock() override;

  bool Atomic() const { return atomic_ != 0; }
  void SetAtomic(bool v) { atomic_ = v ? 1 : 0; }
  // Appends a statement (null is ignored); the block takes it. A statement is made under
  // the block (or re-parented by the caller) before it is added.
  void AddStatement(rtl::Owned<TkrSqlRootNode> statement);
  TkrSqlRootNode* LastStatement() const;
  int StatementCount() const { return static_cast<int>(statements_.size()); }
  TkrSqlRootNode* Statement(int i) const { return statements_.at(static_cast<size_t>(i)).get(); }
  // Frees every statement.
  void ClearStatements();

  // ---- New virtual operation ----
  // True for the blocks of routines and loops.
  virtual bool IsRoutineBlock() const { return false; }

  // The database proxy of the block and of every statement.
  void SetDatabase(TkrSqlDatabaseProxy* proxy);

  // ---- Node and statement operations ----
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void Prepare(int phase, TkrSqlContext& context) override;
  // Runs the statements in a scope of their own (the outermost block's is the routine
  // scope), up to the first that answers a non-zero code. An ATOMIC block runs in a
  // transaction of its own, committed when every statement succeeded and rolled back
  // otherwise; it is refused inside an explicit transaction. A nested block may not leave
  // an explicit transaction open that it did not find open.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool Simplify() override;
  void Unprepare() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;
  // Each statement's text followed by the separator.
  std::u16string StatementsText(std::u16string_view separator) const;

 private:
  uint8_t atomic_ = 0;
  std::vector<rtl::Owned<TkrSqlRootNode>> statements_;
};

// ---- The script ----------------------------------------------------------------------------

// An "#OPT" directive of the script: owner word, option name and value (null when none).
class TkrSqlCustomSwitch : public rtl::TObject {
  RTL_CLASS(TkrSqlCustomSwitch, rtl::TObject)
 public:
  TkrSqlCustomSwitch(const TToken* owner, const TToken* name, const TToken* value)
      : Owner(owner), Name(name), Value(value) {}
  const TToken* Owner;
  const TToken* Name;
  const TToken* Value;
};

// One statement of a script as the parser met it: its tokens and its switches.
struct TkrSqlScriptStatement {
  std::int32_t FirstToken = 0;
  std::int32_t LastToken = 0;
  bool DirectiveB = false;         // rows carry copies of BLOB values
  bool DirectiveI = true;          // the statement may use indexes
  bool DirectiveS = true;          // the simplification loop may simplify the statement
  TkrSqlRootNode* Node = nullptr;  // the statement built, null while its kind builds none
};

// Sets a built statement's switches: I and B on it and on every statement nested in it, S on
// it alone.
void krSqlApplySwitches(const TkrSqlScriptStatement& switches, TkrSqlRootNode& statement);

// The value of one "?" parameter.
struct TkrSqlParamValue {
  rtl::Variant Value;
  TkrFieldType DataType = krtBoolean;
  TkrLocaleDescriptor* Locale = nullptr;
  bool Set = false;
};

class TkrSqlBlock : public TkrSqlStatementBlock {
  KR_SQL_NODE_CLASS(TkrSqlBlock, TkrSqlStatementBlock)
 public:
  // A script is the root of its tree: the parent is ignored.
  explicit TkrSqlBlock(TkrSqlNode* parent = nullptr);
  ~TkrSqlBlock() override;

  // ---- What the parser records ----
  // Every "?" of the text adds one parameter.
  void AddParam() { ++paramCount_; }
  int32_t ParamCount() const { return paramCount_; }
  void SetParamCount(int32_t n) { paramCount_ = n; }
  // The "#T" integer token (null: none); its value in milliseconds arms the deadline, and a
  // value reading as -1 arms nothing.
  const TToken* Timeout() const { return timeout_; }
  void SetTimeout(const TToken* t) { timeout_ = t; }
  void AddOption(const TToken* owner, const TToken* name, const TToken* value);
  int OptionCount() const { return static_cast<int>(options_.size()); }
  const TkrSqlCustomSwitch& Option(int i) const { return *options_.at(static_cast<size_t>(i)); }
  // The statements of the text as recognised, built or not, in text order.
  void AddSpan(const TkrSqlScriptStatement& span) { spans_.push_back(span); }
  const std::vector<TkrSqlScriptStatement>& Spans() const { return spans_; }

  // ---- The SqlLog ----
  bool Logging() const { return log_ != nullptr; }
  bool Verbose() const { return verbose_ != 0; }
  // On: the log starts with the engine version line; off: the log is freed.
  void SetLogging(bool value);
  // On: logging on and "Verbose=ON".
  void SetVerbose(bool value);
  // Only while logging: a line indented by two blanks per level (a blank line of one blank
  // for an empty text).
  void LogLine(std::string_view text);
  void LogVerbose(std::string_view text);
  void IncLogIndent() { ++logIndent_; }
  void DecLogIndent() {
    if (logIndent_ > 0) --logIndent_;
  }
  int32_t LogIndent() const { return logIndent_; }
  // Null while logging is off.
  rtl::TStringList* SqlLog() const { return log_.get(); }

  // ---- Parameters ----
  // "Error: Attempt to set parameter on non-parameterized query" without parameters; index
  // counts from 0.
  void SetParam(int32_t index, const rtl::Variant& value, TkrFieldType dataType,
                TkrLocaleDescriptor* locale);
  // "Error: Attempt to get parameter on non-parameterized query" without parameters or
  // values; an unset entry gives Null.
  void GetParam(int32_t index, rtl::Variant& value) const;
  // The value slot of a parameter (index from 0): null before any value was set and for an
  // index out of range. A slot stays where it is for the life of the script.
  TkrSqlParamValue* ParamSlot(int32_t index) const;

  // ---- Options ----
  TkrServerStatement* ServerStatement() const { return serverStatement_; }
  void SetServerStatement(TkrServerStatement* statement) {
    serverStatement_ = statement;
    autoCommitOnDdlStamp_ = 0;
  }
  // The object an "#OPT" owner word names (ASCII case ignored): "statement", "database",
  // "transcontext", "session"; null for any other word or without a server statement.
  TkrExtendableServerObject* OptionOwner(std::string_view word) const;
  // Sets or removes each recorded option on its owner; an unknown owner raises
  // EkrSqlException 8712 "\"%s\" is not a valid option owner".
  void ApplyOptions();

  // ---- Binding and filter use ----
  // A context with the locale and the current time; the proxy on the block and its
  // statements; Prepare(1) of every statement in order.
  void Bind(TkrSqlDatabaseProxy* proxy, TkrLocaleDescriptor* locale);
  // Applies the options, arms the "#T" timeout, refuses data-definition statements inside a
  // transaction (unless the statement option "AUTOCOMMITONDDL" is on, when each commits the
  // transaction first and starts a new one after it), and runs the statements in order up
  // to the first non-zero code, logging each while logging is on. On an exception the
  // database's secondary databases are dropped and an explicit transaction rolled back.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool CanServeAsFilter() override;
  void PrepareFilter(TkrSqlContext& context) override;
  uint8_t EvaluateFilter(TkrSqlContext& context) override;
  void GetFilterValue(TkrSqlContext& context, rtl::Variant& value) override;

  // The logged simplification loop over the statements whose "#S" switch is on; true when
  // some statement changed.
  bool Simplify() override;

  void Assign(const TkrSqlNode& source) override;

  // Set when the script starts executing.
  double StatementDate() const { return statementDate_; }
  double StatementTimestamp() const { return statementTimestamp_; }
  double StatementTimeOfDay() const { return statementTime_; }

 protected:
  std::u16string DoGetSqlText() const override;

 private:
  // The single statement of a filter; raises "Stand-alone SQL statement expected".
  TkrSqlRootNode& StandAlone() const;

  int32_t paramCount_ = 0;
  std::unique_ptr<std::vector<TkrSqlParamValue>> params_;
  int32_t logIndent_ = 0;
  uint8_t verbose_ = 0;
  std::unique_ptr<rtl::TStringList> log_;
  double statementDate_ = 0;
  double statementTimestamp_ = 0;
  double statementTime_ = 0;
  const TToken* timeout_ = nullptr;
  std::vector<std::unique_ptr<TkrSqlCustomSwitch>> options_;
  std::vector<TkrSqlScriptStatement> spans_;
  TkrServerStatement* serverStatement_ = nullptr;
  // The statement's AUTOCOMMITONDDL as looked up at the options stamp noted with it (0: not
  // looked up for this statement).
  bool autoCommitOnDdl_ = false;
  uint64_t autoCommitOnDdlStamp_ = 0;
  // The tree version (krSqlTreeVersion) at which the script was found to declare no
  // variable: the runs after it skip the search while the tree stays as it is.
  uint64_t noDeclarationsAt_ = 0;
  void DeclareVariables(TkrSqlContext& context);
  // Each statement's change of the transaction nesting (+1 a START TRANSACTION, -1 a COMMIT
  // or ROLLBACK, else 0), found again when the tree version or the statement count changed
  // (asked afresh at each statement: a statement's run may change the script).
  std::vector<int8_t> transactionSteps_;
  uint64_t transactionStepsAt_ = 0;
  const std::vector<int8_t>& TransactionSteps();
};

// ---- SET PASSWORDS -------------------------------------------------------------------------

// Changes the password list of the database's session when the script is bound (whatever
// the phase), so it takes effect even if the script never runs. Mode 0 removes every
// password, 1 adds the listed ones, 2 removes the listed ones, 3 removes every password and
// then adds the listed ones.
class TkrSqlSetPasswords : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TkrSqlSetPasswords, TkrSqlRootNode)
 public:
  using TkrSqlRootNode::TkrSqlRootNode;

  uint8_t Mode() const { return mode_; }
  void SetMode(uint8_t mode) { mode_ = mode; }
  // The token's unquoted text.
  void AddPassword(const TToken* token);
  void AddPasswordText(std::string_view text);
  void ClearPasswords() { passwords_.reset(); }
  // Null before the first password.
  const rtl::TStringList* Passwords() const { return passwords_.get(); }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void Prepare(int phase, TkrSqlContext& context) override;
  int32_t Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*& cursor, int32_t&,
                  int32_t&) override {
    cursor = nullptr;
    return 0;
  }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  // The callback is not called for this node.
  void DoForEachNode(TkrSqlNodeCallback, void*, void*, bool) override {}

 private:
  uint8_t mode_ = 0;
  std::unique_ptr<rtl::TStringList> passwords_;
};

// Makes the variables of every DECLARE of the script in the context, before the script is
// bound and before it runs; installed by the procedural statements' unit (null until then).
// False when the script declares none.
extern bool (*gkrSqlDeclareScriptVariables)(TkrSqlNode& root, TkrSqlContext& context);

void krsqlBlock_Initialize();
void krsqlBlock_Finalize();

}  // namespace kr
