/*
 * Builds, binds and runs lists of parsed SQL statements. A block owns its statements in text order
 * and passes tree operations (database, prepare, text, save, load) down to them; the script is the
 * root block and adds options, a timeout, parameters, a log and the filter entry points. Bind
 * comes first: it declares variables, hands the database proxy down and prepares the statements in
 * order. Execute then runs them up to the first non-zero code, with the TkrSqlContext carrying row
 * counts and scopes between levels. The script loops with its own index and pushes no scope, while
 * a block pushes one and steps through the context. SET PASSWORDS does its work while being
 * prepared.
 */
#include "engine/sql/framework/krsqlBlock.h"

#include <cmath>

#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/dictionary/krsrOptionsStamp.h"
#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerStatement.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/statements/krsqlTransactions.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Threads.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// A false answer is remembered by DeclareVariables for as long as the tree version stays the same,
// so a function installed here may answer false only when the tree holds no declaration at all.
bool (*gkrSqlDeclareScriptVariables)(TkrSqlNode& root, TkrSqlContext& context) = nullptr;

// ---- TkrSqlStatementBlock ------------------------------------------------------------------

TkrSqlStatementBlock::TkrSqlStatementBlock(TkrSqlNode* parent) : TkrSqlRootNode(parent) {}

TkrSqlStatementBlock::~TkrSqlStatementBlock() {
  // Called explicitly because the language does not fix the order in which a vector destroys its
  // elements, and the statements have to go newest first.
  ClearStatements();
}

void TkrSqlStatementBlock::ClearStatements() {
  // The newest first: a statement may refer to the ones before it.
  while (!statements_.empty()) statements_.pop_back();
}

void TkrSqlStatementBlock::AddStatement(rtl::Owned<TkrSqlRootNode> statement) {
  if (statement) statements_.push_back(std::move(statement));
}

TkrSqlRootNode* TkrSqlStatementBlock::LastStatement() const {
  return statements_.empty() ? nullptr : statements_.back().get();
}

void TkrSqlStatementBlock::SetDatabase(TkrSqlDatabaseProxy* proxy) {
  TkrSqlRootNode::SetDatabase(proxy);
  for (const auto& s : statements_) s->SetDatabase(proxy);
}

// Makes a deep copy: each statement is cloned with this block as its parent, so the two trees
// share no nodes. The old statements are freed before the source is read, so the source must be
// another block.
void TkrSqlStatementBlock::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlStatementBlock>(source);
  ClearStatements();
  for (const auto& statement : s.statements_)
    AddStatement(krSqlOwnedAs<TkrSqlRootNode>(statement->Clone(this)));
}

// Statements are compared pairwise by position, so two blocks holding the same statements in a
// different order are unequal.
bool TkrSqlStatementBlock::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlStatementBlock*>(&other);
  if (!o || o->statements_.size() != statements_.size()) return false;
  for (size_t i = 0; i < statements_.size(); ++i)
    if (!o->statements_[i]->Equals(statements_[i].get())) return false;
  return true;
}

std::u16string TkrSqlStatementBlock::StatementsText(std::u16string_view separator) const {
  std::u16string text;
  for (const auto& s : statements_) {
    text += s->GetSqlText();
    text += separator;
  }
  return text;
}

std::u16string TkrSqlStatementBlock::DoGetSqlText() const {
  return StatementsText(u"; ");
}

void TkrSqlStatementBlock::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                         bool includeSubqueries) {
  // The block reports itself before its statements, so a callback meets a parent ahead of its
  // children.
  callback(userData, this, data);
  for (const auto& s : statements_) s->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlStatementBlock::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlRootNode::SaveToPSM(writer);
  // LoadFromPSM reads the fields back in exactly this order: base part, count, nodes, atomic flag.
  // A change here needs the same change there, or everything after it in the stream is misread.
  writer.WriteInteger(static_cast<int32_t>(statements_.size()));
  for (const auto& s : statements_) writer.WriteNode(*s);
  writer.WriteBoolean(atomic_ != 0);
}

void TkrSqlStatementBlock::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlRootNode::LoadFromPSM(reader);
  ClearStatements();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    AddStatement(krSqlReadNodeAs<TkrSqlRootNode>(reader, this, false));
  atomic_ = reader.ReadBoolean() ? 1 : 0;
}

void TkrSqlStatementBlock::Prepare(int phase, TkrSqlContext& context) {
  for (const auto& s : statements_) s->Prepare(phase, context);
}

int32_t TkrSqlStatementBlock::Execute(TkrSqlContext& context, uint8_t& liveResult,
                                      TkrAbstractCursor*& cursor, int32_t& rowsRead,
                                      int32_t& rowsAffected) {
  cursor = nullptr;
  // The script pushes no scope of its own, so a block entered with an empty scope stack takes the
  // routine scope, and blocks run inside it get block scopes.
  const bool outermost = context.ScopeCount() == 0;
  context.PushScope(std::make_unique<TkrSqlExecScope>(outermost ? skRoutine : skBlock));
  // Pops the scope on each way out, including the exceptions thrown below before the try is
  // entered and after it is left.
  struct TPopScope {
    TkrSqlContext& context;
    ~TPopScope() { context.PopScope(); }
  } popScope{context};

  TkrSqlDatabaseProxy* proxy = Database();
  // Noted before any statement runs, so that the check at the end can tell a transaction opened
  // inside this block from one the caller already had.
  const bool explicitBefore = proxy && proxy->InExplicitTransaction();
  bool ownsTransaction = false;
  if (Atomic()) {
    if (!proxy) RaiseStatementError("an ATOMIC block needs a database");
    if (proxy->InExplicitTransaction())
      throw rtl::Exception(
          "Error on ATOMIC request. Explicit transaction already in progress - nested "
          "transactions are not supported");
    // Only an answer of 0 makes this block the owner; otherwise it runs without a commit or
    // rollback of its own. While the flag set here is up, a nested ATOMIC block on the same proxy
    // is refused, and a nested plain block finds explicitBefore true and so passes its closing
    // check.
    if (proxy->TryStartTransaction(false, false) == 0) {
      proxy->SetInExplicitTransaction(true);
      ownsTransaction = true;
    }
  }

  int32_t result = 0;
  try {
    context.SetStatementCount(StatementCount());
    context.rowsAffected = 0;
    context.rowsRead = 0;
    while (context.NextStatement()) {
      krTimeoutCheck();
      // The counts start again for each statement and are not summed: a block of two updates
      // touching 3 and 5 rows reports 5.
      rowsRead = 0;
      rowsAffected = 0;
      // The outermost block does not stamp, so its statements go on with the time already in the
      // context. The script stamps that before each of its own statements.
      if (!outermost) context.StampStatementTime();
      result = Statement(context.CurrentStatement())
                   ->Execute(context, liveResult, cursor, rowsRead, rowsAffected);
      context.rowsAffected = rowsAffected;
      context.rowsRead = rowsRead;
      if (result != 0) break;
    }
    if (ownsTransaction) {
      // All or nothing: a statement that failed with a code takes the block's changes with it.
      if (result == 0)
        proxy->Commit();
      else
        proxy->Rollback();
      // The flag and ownership are cleared only after Commit or Rollback has returned. If Commit
      // throws, ownsTransaction is still true and the handler below rolls back.
      proxy->SetInExplicitTransaction(false);
      ownsTransaction = false;
    }
  } catch (...) {
    if (ownsTransaction) {
      try {
        proxy->Rollback();
      } catch (...) {
        // The first failure is the one reported.
      }
      proxy->SetInExplicitTransaction(false);
    }
    throw;
  }
  // An ATOMIC block that owned its transaction has lowered the flag by now, so what is caught here
  // is a transaction that a statement of this block opened and left open. The outermost block is
  // exempt and may leave one open.
  if (!outermost && proxy && proxy->InExplicitTransaction() && !explicitBefore)
    throw rtl::Exception(
        "A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled "
        "back");
  return result;
}

bool TkrSqlStatementBlock::ReferencesTable(const std::string& tableName) {
  for (const auto& s : statements_)
    if (s->ReferencesTable(tableName)) return true;
  return false;
}

bool TkrSqlStatementBlock::ReferencesColumn(const std::string& tableName,
                                            const std::string& fieldName) {
  for (const auto& s : statements_)
    if (s->ReferencesColumn(tableName, fieldName)) return true;
  return false;
}

// Stops at the first statement that changed, so one call makes at most one statement's change and
// the caller repeats until false. With two statements needing one step each, the answers are true,
// true, false.
bool TkrSqlStatementBlock::Simplify() {
  for (const auto& s : statements_)
    if (s->Simplify()) return true;
  return false;
}

void TkrSqlStatementBlock::Unprepare() {
  for (const auto& s : statements_) s->Unprepare();
}

// ---- Switches ----------------------------------------------------------------------------

void krSqlApplySwitches(const TkrSqlScriptStatement& switches, TkrSqlRootNode& statement) {
  statement.SetDirectiveI(switches.DirectiveI);
  statement.SetDirectiveS(switches.DirectiveS);
  statement.SetDirectiveB(switches.DirectiveB);
}

// ---- TkrSqlBlock -------------------------------------------------------------------------

TkrSqlBlock::TkrSqlBlock(TkrSqlNode*) : TkrSqlStatementBlock(nullptr) {}

// The statements are freed here, while the object is still a complete script. Left to the base
// destructor, they would go after the script's own members had already been destroyed; that
// destructor now finds an empty list.
TkrSqlBlock::~TkrSqlBlock() {
  options_.clear();
  log_.reset();
  params_.reset();
  ClearStatements();
}

void TkrSqlBlock::AddOption(const TToken* owner, const TToken* name, const TToken* value) {
  // The switch keeps the three token pointers as given, and ApplyOptions reads through them on
  // each run, so the tokens have to outlive the script's last Execute.
  options_.push_back(std::make_unique<TkrSqlCustomSwitch>(owner, name, value));
}

void TkrSqlBlock::SetLogging(bool value) {
  // Switching on a log that is already on changes nothing, so the lines gathered so far are kept.
  if (value == Logging()) return;
  if (!value) {
    log_.reset();
    return;
  }
  log_ = std::make_unique<rtl::TStringList>();
  // The version number is scaled by 10000: a value of 12345 would print as 1.2345.
  log_->Add(rtl::Format("Engine version: %5.4f %s", {static_cast<double>(krEngineVersion) / 10000.0,
                                                     std::string(krEngineBuildLabel)}));
}

void TkrSqlBlock::SetVerbose(bool value) {
  const bool was = verbose_ != 0;
  verbose_ = value ? 1 : 0;
  // Only the change from off to on touches the log. Switching verbose off leaves logging on with
  // its lines.
  if (value && !was) {
    SetLogging(true);
    LogLine("Verbose=ON");
  }
}

void TkrSqlBlock::LogLine(std::string_view text) {
  if (!log_) return;
  if (text.empty()) {
    log_->Add(" ");
    return;
  }
  std::string line(static_cast<size_t>(2 * logIndent_), ' ');
  line += text;
  log_->Add(line);
}

void TkrSqlBlock::LogVerbose(std::string_view text) {
  if (verbose_) LogLine(text);
}

void TkrSqlBlock::SetParam(int32_t index, const rtl::Variant& value, TkrFieldType dataType,
                           TkrLocaleDescriptor* locale) {
  if (paramCount_ <= 0)
    throw rtl::Exception("Error: Attempt to set parameter on non-parameterized query");
  if (index < 0 || index >= paramCount_)
    throw rtl::Exception(rtl::Format("Parameter index %d out of range", {index}));
  // The array is sized once, from the parameter count at the first value set, and is not resized
  // later. That keeps pointers from ParamSlot valid, and it means the count must be final before
  // the first SetParam.
  if (!params_) params_ = std::make_unique<std::vector<TkrSqlParamValue>>(size_t(paramCount_));
  TkrSqlParamValue& p = (*params_)[static_cast<size_t>(index)];
  p.Value = value;
  p.DataType = dataType;
  p.Locale = locale;
  p.Set = true;
}

void TkrSqlBlock::GetParam(int32_t index, rtl::Variant& value) const {
  if (paramCount_ <= 0 || !params_)
    throw rtl::Exception("Error: Attempt to get parameter on non-parameterized query");
  if (index < 0 || index >= paramCount_)
    throw rtl::Exception(rtl::Format("Parameter index %d out of range", {index}));
  const TkrSqlParamValue& p = (*params_)[static_cast<size_t>(index)];
  if (p.Set)
    value = p.Value;
  else
    value = rtl::Null();
}

TkrSqlParamValue* TkrSqlBlock::ParamSlot(int32_t index) const {
  if (!params_ || index < 0 || index >= static_cast<int32_t>(params_->size())) return nullptr;
  return &(*params_)[static_cast<size_t>(index)];
}

TkrExtendableServerObject* TkrSqlBlock::OptionOwner(std::string_view word) const {
  TkrServerStatement* statement = serverStatement_;
  if (!statement) return nullptr;
  TkrAbstractStatement* abstractStatement = statement;
  TkrAbstractDatabase* database = abstractStatement->Database();
  // Answered before the database is looked at, so "statement" works even when the server statement
  // has no database.
  if (rtl::SameText(word, "statement")) return abstractStatement;
  if (!database) return nullptr;
  if (rtl::SameText(word, "database")) return database;
  if (rtl::SameText(word, "transcontext")) return database->TransContext();
  if (rtl::SameText(word, "session")) return database->Session();
  return nullptr;
}

// Runs at the start of each Execute. Options are applied in recorded order, and the first failure
// raises an exception; those already applied stay in force, as nothing here undoes them. An option
// without a value is removed from its owner.
void TkrSqlBlock::ApplyOptions() {
  for (const auto& option : options_) {
    const std::string owner = TokenUnquotedAnsiString(option->Owner);
    TkrExtendableServerObject* object = OptionOwner(owner);
    if (!object)
      throw EkrSqlException(krErrObjectNotFound,
                            rtl::Format("\"%s\" is not a valid option owner", {owner}));
    const std::string name = TokenUnquotedAnsiString(option->Name);
    int32_t code = 0;
    if (option->Value)
      code = object->DoOptionSet(name, TokenUnquotedAnsiString(option->Value));
    else
      code = object->DoOptionRemove(name);
    if (code != 0) throw EkrSqlException(code);
  }
}

namespace {

// The transaction statements change the nesting the script's DDL guard counts.
int TransactionStep(const TkrSqlRootNode& statement) {
  if (statement.Is<TkrSqlBeginTransaction>()) return 1;
  if (statement.Is<TkrSqlCommitTransaction>() || statement.Is<TkrSqlRollbackTransaction>())
    return -1;
  return 0;
}

// A missing proxy or a missing transaction context counts as no transaction.
bool DatabaseInTransaction(TkrSqlDatabaseProxy* proxy) {
  TkrServerTransContext* transactions = proxy ? proxy->TransContext() : nullptr;
  return transactions && transactions->CurrentTransaction() != nullptr;
}

}  // namespace

int32_t TkrSqlBlock::Execute(TkrSqlContext& context, uint8_t& liveResult,
                             TkrAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected) {
  ApplyOptions();
  if (timeout_) {
    const int32_t ms = TokenAsInteger(timeout_);
    if (ms != -1) krTimeoutStart(static_cast<uint32_t>(ms), true);
  }
  const rtl::TDateTime now = rtl::Now();
  // A date-time holds whole days plus a fraction of a day: 45000.75 gives the date 45000 and the
  // time 0.75, which is 18:00. All three values come from one reading of the clock, so they cannot
  // straddle midnight.
  statementDate_ = std::floor(static_cast<double>(now));
  statementTimestamp_ = now;
  statementTime_ = now - statementDate_;
  cursor = nullptr;
  context.rowsAffected = 0;
  context.rowsRead = 0;
  DeclareVariables(context);

  TkrSqlDatabaseProxy* proxy = Database();
  bool autoCommit = false;
  if (serverStatement_) {
    // Looked up again only after an option anywhere changed.
    if (const uint64_t stamp = krOptionsStamp(); stamp != autoCommitOnDdlStamp_) {
      std::string value;
      // The option is on when the lookup answers 0 and the value starts with something other than
      // '0'. "1" is on; "0" and an empty value are off.
      autoCommitOnDdl_ = serverStatement_->OptionGet("AUTOCOMMITONDDL", value) == 0 &&
                         !value.empty() && value[0] != '0';
      autoCommitOnDdlStamp_ = stamp;
    }
    autoCommit = autoCommitOnDdl_;
  }
  int nesting = DatabaseInTransaction(proxy) ? 1 : 0;
  // Walks the whole script before anything runs, so a refused script has done no work. With no
  // transaction open, START TRANSACTION brings n to 1 and a following CREATE TABLE is refused;
  // with one open, a leading COMMIT brings n to 0 and the CREATE TABLE passes. The exception is
  // thrown outside the try below, so a transaction already open is left as it was.
  if (!autoCommit) {
    int n = nesting;
    for (int i = 0; i < StatementCount(); ++i) {
      TkrSqlRootNode* s = Statement(i);
      const int step = TransactionSteps()[static_cast<size_t>(i)];
      n += step;
      if (step == 0 && n > 0 && s->IsDDL())
        throw rtl::Exception("DDL statements cannot execute while a transaction is active");
    }
  }

  int32_t result = 0;
  try {
    for (int i = 0; i < StatementCount(); ++i) {
      TkrSqlRootNode* s = Statement(i);
      krTimeoutCheck();
      // Decided from the nesting before this statement's own step is added. Nesting is not lowered
      // for the commit, because a new transaction is started after the statement succeeds; a
      // second DDL statement in a row therefore commits first as well.
      const bool commitFirst = autoCommit && nesting >= 1 && s->IsDDL();
      if (autoCommit) nesting += TransactionSteps()[static_cast<size_t>(i)];
      if (commitFirst) proxy->Commit();
      // Earlier statements are released, newest first, before this one executes.
      if (s->ClosesPrecedingStatements())
        for (int k = i - 1; k >= 0; --k) Statement(k)->Unprepare();
      rowsRead = 0;
      rowsAffected = 0;
      uint64_t started = 0;
      if (Logging()) {
        LogLine(std::string(62, '='));
        LogLine(rtl::Format("Executing %s;", {rtl::WideToAnsi(s->GetSqlText())}));
        started = os::GetTickCount64();
      }
      context.StampStatementTime();
      // A non-zero code ends the loop without an exception, so the cleanup in the handler below
      // does not run and an explicit transaction stays open for the caller.
      result = s->Execute(context, liveResult, cursor, rowsRead, rowsAffected);
      context.rowsAffected = rowsAffected;
      context.rowsRead = rowsRead;
      if (Logging()) {
        LogLine(rtl::Format("Rows read:%d Affected:%d", {rowsRead, rowsAffected}));
        LogLine(rtl::Format("Elapsed time (ms):%d",
                            {static_cast<int32_t>(os::GetTickCount64() - started)}));
      }
      // Reached with a zero code only: after a failing DDL statement the transaction committed for
      // it is not replaced.
      if (commitFirst && result == 0) proxy->TryStartTransaction(false, false);
      if (result != 0) break;
    }
  } catch (...) {
    if (proxy) {
      proxy->DropSecondaryDatabases();
      // Does not ask who opened the transaction: one that was already open when the script started
      // is rolled back too.
      if (proxy->InExplicitTransaction()) {
        try {
          proxy->Rollback();
        } catch (...) {
          // The first failure is the one reported.
        }
        proxy->SetInExplicitTransaction(false);
      }
    }
    throw;
  }
  return result;
}

const std::vector<int8_t>& TkrSqlBlock::TransactionSteps() {
  const uint64_t version = krSqlTreeVersion();
  const size_t count = static_cast<size_t>(StatementCount());
  if (version == transactionStepsAt_ && transactionSteps_.size() == count) return transactionSteps_;
  // The stamp is cleared while the steps are rebuilt and set again at the end, so an exception
  // halfway cannot leave a partly filled list that passes for current.
  transactionStepsAt_ = 0;
  transactionSteps_.resize(count);
  for (size_t i = 0; i < count; ++i)
    transactionSteps_[i] = static_cast<int8_t>(TransactionStep(*Statement(static_cast<int>(i))));
  transactionStepsAt_ = version;
  return transactionSteps_;
}

// Only the answer "none declared" is remembered. A script that does declare variables calls the
// function each time, because the variables belong to the context and Bind and each Execute bring
// a different one.
void TkrSqlBlock::DeclareVariables(TkrSqlContext& context) {
  if (!gkrSqlDeclareScriptVariables) return;
  const uint64_t version = krSqlTreeVersion();
  if (version == noDeclarationsAt_) return;
  noDeclarationsAt_ = gkrSqlDeclareScriptVariables(*this, context) ? 0 : version;
}

// The order matters: variables exist before any statement is prepared, and the proxy is set before
// Prepare because SET PASSWORDS raises an error without one. Since statements are prepared in text
// order, a SET PASSWORDS has changed the session's list by the time the statements after it are
// prepared. The context here is local and ends with the call.
void TkrSqlBlock::Bind(TkrSqlDatabaseProxy* proxy, TkrLocaleDescriptor* locale) {
  TkrSqlContext context(locale, rtl::Now());
  DeclareVariables(context);
  SetDatabase(proxy);
  for (int i = 0; i < StatementCount(); ++i) Statement(i)->Prepare(1, context);
}

TkrSqlRootNode& TkrSqlBlock::StandAlone() const {
  if (StatementCount() != 1) throw rtl::Exception("Stand-alone SQL statement expected");
  return *Statement(0);
}

bool TkrSqlBlock::CanServeAsFilter() {
  return StatementCount() == 1 && Statement(0)->CanServeAsFilter();
}

// Does not insist on a single statement: an empty script is passed over and a longer one has just
// its first statement prepared. The count is enforced later, when EvaluateFilter or GetFilterValue
// goes through StandAlone.
void TkrSqlBlock::PrepareFilter(TkrSqlContext& context) {
  if (StatementCount() > 0) Statement(0)->PrepareFilter(context);
}

uint8_t TkrSqlBlock::EvaluateFilter(TkrSqlContext& context) {
  return StandAlone().EvaluateFilter(context);
}

void TkrSqlBlock::GetFilterValue(TkrSqlContext& context, rtl::Variant& value) {
  StandAlone().GetFilterValue(context, value);
}

bool TkrSqlBlock::Simplify() {
  LogVerbose("");
  bool changed = false;
  // Counts across the whole script, so the logged numbers run on: if the first statement took two
  // loops, the second one's first loop is logged as 3.
  int32_t loops = 0;
  for (int i = 0; i < StatementCount(); ++i) {
    TkrSqlRootNode* s = Statement(i);
    if (!s->DirectiveS()) continue;
    LogVerbose("");
    // LogVerbose would drop the line anyway; the test avoids building and converting the
    // statement's text when there is no log.
    if (Logging()) LogVerbose("Simplifying: " + rtl::WideToAnsi(s->GetSqlText()) + ";");
    bool any = false;
    // Repeats until the statement reports no change, so a Simplify that keeps answering true
    // without getting any simpler would never let this loop end.
    while (s->Simplify()) {
      any = true;
      ++loops;
      if (Logging()) {
        LogVerbose(rtl::Format("Simplification Loop %d", {loops}));
        LogVerbose("New form:" + rtl::WideToAnsi(s->GetSqlText()) + ";");
        LogVerbose("");
      }
    }
    if (!any) {
      LogVerbose("  no change");
      LogVerbose("");
    }
    changed = changed || any;
  }
  LogVerbose("");
  return changed;
}

void TkrSqlBlock::Assign(const TkrSqlNode& source) {
  AssignSource<TkrSqlBlock>(source);
  // Only the statements are copied. Parameters, options, timeout, log and server statement stay as
  // they are in this script.
  TkrSqlStatementBlock::Assign(source);
}

// Two statements A and B give "A;B;", with the last one terminated too; a plain block gives "A; B;
// ".
std::u16string TkrSqlBlock::DoGetSqlText() const {
  return StatementsText(u";");
}

// ---- TkrSqlSetPasswords ------------------------------------------------------------------

void TkrSqlSetPasswords::AddPassword(const TToken* token) {
  AddPasswordText(TokenUnquotedAnsiString(token));
}

void TkrSqlSetPasswords::AddPasswordText(std::string_view text) {
  // The list is made together with its first entry, so a list that exists holds at least one
  // password, and null means none.
  if (!passwords_) passwords_ = std::make_unique<rtl::TStringList>();
  passwords_->Add(std::string(text));
}

void TkrSqlSetPasswords::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlSetPasswords>(source);
  mode_ = s.mode_;
  passwords_.reset();
  if (s.passwords_)
    for (int i = 0; i < s.passwords_->Count(); ++i) AddPasswordText(s.passwords_->Strings(i));
}

bool TkrSqlSetPasswords::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlSetPasswords*>(&other);
  if (!o || o->mode_ != mode_) return false;
  if (!passwords_ || !o->passwords_) return !passwords_ && !o->passwords_;
  if (passwords_->Count() != o->passwords_->Count()) return false;
  // Order counts: the same passwords listed in another order make the statements unequal.
  for (int i = 0; i < passwords_->Count(); ++i)
    if (passwords_->Strings(i) != o->passwords_->Strings(i)) return false;
  return true;
}

std::u16string TkrSqlSetPasswords::DoGetSqlText() const {
  std::u16string text = u"SET PASSWORDS";
  if (!passwords_ || passwords_->Count() == 0) return text;
  // Mode 3 has no keyword: it prints as SET PASSWORDS 'a', while mode 1 with the passwords a and
  // b'c prints as SET PASSWORDS ADD 'a', 'b''c'.
  if (mode_ == 1) text += u" ADD";
  if (mode_ == 2) text += u" REMOVE";
  // Separated by commas, as the grammar reads them back (a quote in a password doubled).
  for (int i = 0; i < passwords_->Count(); ++i) {
    text += i ? u", " : u" ";
    std::string quoted = "'";
    for (const char c : passwords_->Strings(i)) {
      quoted += c;
      if (c == '\'') quoted += c;  // read back as the same password
    }
    quoted += '\'';
    text += rtl::AnsiToWide(quoted);
  }
  return text;
}

void TkrSqlSetPasswords::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlRootNode::SaveToPSM(writer);
  writer.WriteInteger(mode_);
  // A missing list is written as a count of 0, and loading a count of 0 leaves the list null
  // again.
  const int32_t count = passwords_ ? passwords_->Count() : 0;
  writer.WriteInteger(count);
  for (int32_t i = 0; i < count; ++i) writer.WriteString(passwords_->Strings(i));
}

void TkrSqlSetPasswords::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlRootNode::LoadFromPSM(reader);
  mode_ = static_cast<uint8_t>(reader.ReadInteger());
  passwords_.reset();
  const int32_t count = reader.ReadCount(4);
  for (int32_t i = 0; i < count; ++i) AddPasswordText(reader.ReadString());
}

void TkrSqlSetPasswords::Prepare(int, TkrSqlContext&) {
  TkrSqlDatabaseProxy* proxy = Database();
  if (!proxy) RaiseStatementError("SET PASSWORDS needs a database");
  // An empty list stands in when no password was given, so the calls below have a valid reference.
  // Mode 3 without passwords then amounts to removing them all.
  static const rtl::TStringList kNone;
  const rtl::TStringList& listed = passwords_ ? *passwords_ : kNone;
  switch (mode_) {
    case 0:
      proxy->RemoveAllPasswords();
      break;
    case 1:
      proxy->AddPasswords(listed);
      break;
    case 2:
      proxy->RemovePasswords(listed);
      break;
    case 3:
      proxy->RemoveAllPasswords();
      proxy->AddPasswords(listed);
      break;
    // Reachable because neither SetMode nor LoadFromPSM checks the range of the mode.
    default:
      RaiseStatementError("unknown SET PASSWORDS mode " + std::to_string(mode_));
  }
}

// ---- Unit --------------------------------------------------------------------------------

void krsqlBlock_Initialize() {
  krSqlRegisterPSMClass(TkrSqlStatementBlock::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlBlock::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlSetPasswords::StaticClassInfo());
}

// Unregisters in the reverse order of krsqlBlock_Initialize; a class added there needs its
// counterpart here.
void krsqlBlock_Finalize() {
  krSqlUnregisterPSMClass(TkrSqlSetPasswords::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlBlock::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlStatementBlock::StaticClassInfo());
}

}  // namespace kr
